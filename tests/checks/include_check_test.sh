#!/bin/bash
# The include check passes a tree that keeps the layers and names each kind of break.
set -u
check=$(dirname "$0")/include_check.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# case NAME FILE INCLUDE EXPECTED-TEXT (INCLUDE: <x> or "x", or a whole line) ("" when the tree must pass)
case_() {
    local name=$1 file=$2 inc=$3 expect=$4 tree=$tmp/$1
    mkdir -p "$tree"/{base,core,app,platform/win,platform/webview}
    echo '#include "base/result.hpp"' > "$tree/core/ok.cpp"
    echo '#include "core/ok.hpp"' > "$tree/app/ok.cpp"
    echo '#include <X11/Xlib.h>' > "$tree/platform/win/ok.cpp"
    mkdir -p "$(dirname "$tree/$file")"
    if [[ $inc == [\<\"]* ]]; then echo "#include $inc"; else echo "$inc"; fi >> "$tree/$file"
    out=$(bash "$check" "$tree" 2>&1); rc=$?
    if [[ -z $expect ]]; then
        [[ $rc == 0 ]] || { echo "FAIL $name: a sound tree was refused: $out"; failures=$((failures + 1)); }
    elif [[ $rc != 1 || $out != *"$file:"*"$expect"* ]]; then
        echo "FAIL $name: expected \"$file: ... $expect\" and exit 1, got $rc: $out"; failures=$((failures + 1))
    fi
}

case_ sound app/b.cpp '"platform/webview/webview.hpp"' ''
case_ sound_x11 platform/webview/t.cpp '<X11/Xutil.h>' ''
case_ core_app core/a.cpp '"app/startup/state.hpp"' 'core includes app/startup/state.hpp'
case_ platform_core platform/win/w.cpp '"core/media_url.hpp"' 'platform includes core/media_url.hpp'
case_ platform_app platform/webview/v.hpp '"app/tray.hpp"' 'platform includes app/tray.hpp'
case_ win_webview platform/win/w.cpp '"platform/webview/webview.hpp"' 'platform/win includes platform/webview/webview.hpp'
case_ engine_host platform/webview/chromium_x.cpp '"platform/webview/engine_host.hpp"' ''
case_ engine_internals platform/webview/chromium_x.cpp '"platform/webview/internal.hpp"' 'engine includes the framework internals platform/webview/internal.hpp'
case_ base_core base/r.hpp '"core/json/json.hpp"' 'base includes core/json/json.hpp'
case_ app_x11 app/players/m.cpp '<X11/Xlib.h>' 'X11 header X11/Xlib.h outside platform/'
case_ core_x11 core/system/s.cpp '  #  include <X11/extensions/Xrandr.h>' 'X11 header X11/extensions/Xrandr.h outside platform/'
case_ app_devtools app/x.cpp '"platform/webview/cdp_pipe.hpp"' 'DevTools header platform/webview/cdp_pipe.hpp outside platform/'

if bash "$check" "$tmp/missing" >/dev/null 2>&1; then echo "FAIL missing: a missing folder passed"; failures=$((failures + 1)); fi
[[ $failures == 0 ]] && echo "include check test: all cases hold"
exit $(( failures > 0 ))
