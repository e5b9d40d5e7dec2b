#!/bin/bash
# Holds the tree to its layering: base <- platform/win, platform/webview <- core <- app.
# Usage: include_check.sh SOURCE_ROOT. Prints one line per include that breaks a rule and exits 1
# when there is any.
#   - base/ includes nothing of the project but base/;
#   - platform/ includes neither core/ nor app/; platform/win/ does not include platform/webview/;
#   - core/ does not include app/;
#   - the web-view engines (chromium_*, test_engine) reach the framework through engine_host.hpp,
#     never its internals (internal.hpp);
#   - base/, core/ and app/ include no X11 header and no DevTools header of the web-view layer
#     (X11 code lives in platform/ and the desktop host; tests and benchmarks look at the X
#     server as observers and are not held to this).
set -u
root=${1:?usage: include_check.sh SOURCE_ROOT}
cd "$root" || { echo "include check: no folder $root" >&2; exit 2; }

dirs=()
for d in base core app platform; do [[ -d $d ]] && dirs+=("$d"); done
[[ ${#dirs[@]} == 0 ]] && { echo "include check: no source folders in $root" >&2; exit 2; }

# One pass: "file:line:text" of every include line, judged by one awk program.
grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "${dirs[@]}" |
awk '
{
    split($0, p, ":"); file = p[1]; where = p[1] ":" p[2]
    inc = $0; sub(/^[^:]*:[^:]*:/, "", inc)
    sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]/, "", inc); sub(/[>"].*$/, "", inc)
    if (file ~ /^base\// && inc ~ /^(core|app|platform|tools|tests)\//) bad(where, "base includes " inc)
    if (file ~ /^platform\// && inc ~ /^(core|app)\//) bad(where, "platform includes " inc)
    if (file ~ /^platform\/win\// && inc ~ /^platform\/webview\//) bad(where, "platform/win includes " inc)
    if (file ~ /^core\// && inc ~ /^app\//) bad(where, "core includes " inc)
    if (file ~ /^platform\/webview\/(chromium_|test_engine)/ && inc == "platform/webview/internal.hpp")
        bad(where, "engine includes the framework internals " inc)
    if (file ~ /^(base|core|app)\//) {
        if (inc ~ /^X11\//) bad(where, "X11 header " inc " outside platform/")
        if (inc ~ /^platform\/webview\/(cdp_pipe|internal|chromium_internal|x11_frames|loopback_relay)\.hpp$/)
            bad(where, "DevTools header " inc " outside platform/")
    }
}
function bad(where, what) { print where ": " what; failed = 1 }
END { if (failed) exit 1; print "include check: the layers hold" }
'
