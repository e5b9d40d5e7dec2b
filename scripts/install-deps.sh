#!/usr/bin/env bash
# Installs every Debian package (and the few npm packages) the build, the program and the tests need.
# Package lists live in scripts/deps/*.apt (one name a line, '#' comments), so each
# module declares what it needs next to the others. Quick when all are present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(cat "$here"/deps/*.apt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Packages from npm: each module's step in scripts/deps/*.sh, after the Debian packages.
for step in "$here"/deps/*.sh; do
  [[ -e "$step" ]] && bash "$step"
done
