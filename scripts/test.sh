#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: the
# release build first (with the end-to-end tests against headless Chromium),
# then the Windows code built with mingw-w64 and tested under Wine, then the
# unit tests again under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The end-to-end tests' browser driver (Chromium itself comes from Debian).
npm ci --prefix internal/rtc/tests/e2e --no-audit --no-fund --loglevel=error

jobs=$(nproc)
bash scripts/build.sh release
ctest --preset release -j "$jobs"

bash scripts/test-windows.sh

if [ "${SOPORTE_SANITIZERS:-1}" = "1" ]; then
  for preset in asan tsan; do
    bash scripts/build.sh "$preset"
    ctest --preset "$preset" -j "$jobs" -LE e2e
  done
fi
