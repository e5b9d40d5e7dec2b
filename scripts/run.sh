#!/usr/bin/env bash
# Starts the program from a build folder; arguments after the folder go to the program.
# With a usable X display (DISPLAY) the program runs there; it brings its own desktop layer (the
# desktop host) when none serves the display. Without one, a private Xvfb is started first
# (with the monitors of TW_MONITORS, "WxH+X+Y,...", as RandR monitors); its display number is
# printed so that screenshots can be taken (see README). Everything this script started is
# ended when the program ends.
set -euo pipefail
build=$(cd "$1" && pwd); shift
program="$build/app/tirvane-wallpaper"
# Words that need no display (the help) run at once, without Xvfb.
case "${1:-}" in
    -h|help|--help) exec "$program" "$@" ;;
esac
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
    echo "run: using display $DISPLAY"
else
    fifo=$(mktemp -u /tmp/tw-run-XXXXXX)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "${TW_SCREEN:-1920x1080x24}" -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
    pids+=($!)
    read -r number <"$fifo"
    rm -f "$fifo"
    export DISPLAY=":$number"
    unset WAYLAND_DISPLAY
    echo "run: started Xvfb on display $DISPLAY (pid ${pids[0]})"
    if [[ -n "${TW_MONITORS:-}" ]]; then
        IFS=, read -ra monitors <<<"$TW_MONITORS"
        for i in "${!monitors[@]}"; do
            # WxH+X+Y as RandR wants it: W/mmWxH/mmH+X+Y, the first monitor holding the screen's output.
            m=${monitors[i]}
            w=${m%%x*}; rest=${m#*x}; h=${rest%%[+-]*}; pos=${rest#"$h"}
            output=none; ((i == 0)) && output=screen
            xrandr --setmonitor "TW-$((i + 1))" "$w/$((w / 4))x$h/$((h / 4))$pos" "$output" >/dev/null
        done
    fi
fi
echo "run: program pid follows; stop it with the tray's quit, or: kill <pid>"
"$program" "$@" &
app=$!
echo "run: tirvane-wallpaper pid $app"
wait "$app"
