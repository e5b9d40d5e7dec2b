#!/usr/bin/env bash
# The CI build: a build folder of its own with every compiler warning an error, then the tests.
set -euo pipefail
build=${1:-build-ci}
jobs=${JOBS:-3}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build" && ./tests/run_reaped ctest --output-on-failure --timeout 600 -j "$jobs"
