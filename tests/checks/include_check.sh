#!/bin/bash
# Holds the tree to its layering: base <- platform/win, platform/webview <- core <- app.
# Usage: include_check.sh SOURCE_ROOT. Prints one line per include that breaks a rule and exits 1
# when there is any.
#   - base/ includes nothing of the project but base/;
#   - platform/ includes neither core/ nor app/; platform/win/ does not include platform/webview/;
#   - core/ does not include app/;
#   - base/, core/ and app/ include no X11 header and no DevTools header of the web-view layer
#     (X11 code lives in platform/ and the desktop host; tests and benchmarks look at the X
#     server as observers and are not held to this).
set -u
root=${1:?usage: include_check.sh SOURCE_ROOT}
cd "$root" || { echo "include check: no folder $root" >&2; exit 2; }

devtools='platform/webview/(cdp_pipe|internal|x11_frames|loopback_relay)\.hpp'
status=0
report() { echo "$1: $2"; status=1; }

while IFS= read -r -d '' file; do
    while IFS= read -r line; do
        inc=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"${line#*:}")
        lineno=${line%%:*}
        where="$file:$lineno"
        case "$file" in
        base/*)
            [[ $inc =~ ^(core|app|platform|tools|tests)/ ]] && report "$where" "base includes $inc" ;;
        platform/*)
            [[ $inc =~ ^(core|app)/ ]] && report "$where" "platform includes $inc"
            [[ $file == platform/win/* && $inc == platform/webview/* ]] && report "$where" "platform/win includes $inc" ;;
        core/*)
            [[ $inc =~ ^app/ ]] && report "$where" "core includes $inc" ;;
        esac
        case "$file" in
        base/* | core/* | app/*)
            [[ $inc =~ ^X11/ ]] && report "$where" "X11 header $inc outside platform/"
            [[ $inc =~ ^$devtools$ ]] && report "$where" "DevTools header $inc outside platform/" ;;
        esac
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file")
done < <(find base core app platform -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 2>/dev/null)

[[ $status == 0 ]] && echo "include check: the layers hold"
exit $status
