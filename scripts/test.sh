#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first in the default
# preset, then under AddressSanitizer + UndefinedBehaviorSanitizer.
# Usage: scripts/test.sh [preset...]   (default: default asan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(default asan); fi
jobs=$(nproc)
# Lets ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD"

for preset in "${presets[@]}"; do
  echo "== preset ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
done
