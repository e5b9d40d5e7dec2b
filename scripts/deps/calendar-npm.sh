#!/usr/bin/env bash
# The npm packages the calendar's tests compare the lunar conversion with (tests/reference),
# installed from the committed lock; nothing is fetched once they are in place.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../tests/reference" && pwd)
[[ -f "$dir/node_modules/.package-lock.json" && "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]] && exit 0
if ! command -v npm >/dev/null; then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm
fi
echo "installing npm packages in $dir"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
