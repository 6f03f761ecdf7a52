#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: the
# release build first, then the unit tests again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
bash scripts/build.sh release
ctest --preset release -j "$jobs"

if [ "${SOPORTE_SANITIZERS:-1}" = "1" ]; then
  for preset in asan tsan; do
    bash scripts/build.sh "$preset"
    ctest --preset "$preset" -j "$jobs" -LE e2e
  done
fi
