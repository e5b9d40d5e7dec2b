#!/usr/bin/env bash
# Starts the program from a build folder; arguments after the folder go to the program.
# With a usable X display (DISPLAY) the program runs there, and the desktop host is started on
# it when no desktop host runs yet (it plays the desktop the wallpapers live behind). Without one,
# a private Xvfb with the desktop host is started first; its display number is printed so that
# screenshots can be taken (see README). Everything this script started is ended when the
# program ends.
set -euo pipefail
build=$(cd "$1" && pwd); shift
program="$build/app/tirvane-wallpaper"
host="$build/tools/desktop-host/desktop-host"
# Words that need no display (the help) run at once, without Xvfb or the desktop host.
case "${1:-}" in
    -h|help|--help) exec "$program" "$@" ;;
esac
pids=()
# Newest first: the desktop host ends before its display does, so it never sees the display die.
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

host_running() { xdotool search --class '^Progman$' >/dev/null 2>&1; }

if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
    echo "run: using display $DISPLAY"
    if ! host_running; then
        "$host" --display "$DISPLAY" --monitors "${TW_MONITORS:-$(xdpyinfo | awk '/dimensions:/{print $2; exit}')+0+0}" &
        pids+=($!)
    fi
else
    fifo=$(mktemp -u /tmp/tw-run-XXXXXX)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "${TW_SCREEN:-1920x1080x24}" -nolisten tcp 3>"$fifo" 2>/dev/null &
    pids+=($!)
    read -r number <"$fifo"
    rm -f "$fifo"
    export DISPLAY=":$number"
    echo "run: started Xvfb on display $DISPLAY (pid ${pids[0]})"
    "$host" --display "$DISPLAY" --monitors "${TW_MONITORS:-1920x1080+0+0}" &
    pids+=($!)
fi
for _ in $(seq 50); do host_running && break; sleep 0.1; done
echo "run: program pid follows; stop it with the tray's quit, or: kill <pid>"
"$program" "$@" &
app=$!
echo "run: tirvane-wallpaper pid $app"
wait "$app"
