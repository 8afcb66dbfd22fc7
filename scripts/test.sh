#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first in the default
# preset, then under AddressSanitizer + UndefinedBehaviorSanitizer.
# Usage: scripts/test.sh [preset...]   (default: default asan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
with_tsan=0
if [ ${#presets[@]} -eq 0 ]; then presets=(default asan); with_tsan=1; fi
jobs=$(nproc)
# Lets ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD"

for preset in "${presets[@]}"; do
  echo "== preset ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
done

# ThreadSanitizer for the threaded code only: the async runtime and the platform layers
# (the labels and test programs below; later threaded libraries add theirs).
tsan_targets=(varnel_base_tests varnel_platform_tests)
tsan_labels='base|platform'
if [ "${with_tsan}" = 1 ]; then
  echo "== preset tsan (${tsan_labels})"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "${jobs}" --target "${tsan_targets[@]}"
  ctest --preset tsan -j "${jobs}" -L "${tsan_labels}"
fi
