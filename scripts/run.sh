#!/usr/bin/env bash
# Starts the program from a build folder; arguments after the folder go to the program.
set -euo pipefail
build=$1; shift
exec "$build/app/tirvane-wallpaper" "$@"
