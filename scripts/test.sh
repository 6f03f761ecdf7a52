#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: every
# test (end-to-end tests against headless Chromium included) under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows code built
# with mingw-w64 and tested under Wine, then the threaded core under
# ThreadSanitizer, and last each fuzzer from its seeds for a bounded time.
set -eEuo pipefail
trap 'echo "test: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The Windows libraries build (or are found in their cache) beside the Linux
# build: their configure scripts and downloads leave a core idle that the
# other build's compiler fills. The suite waits for them, to have the
# machine to itself.
windeps_log=$(mktemp /tmp/soporte-windeps.XXXXXX)
bash scripts/windows-deps.sh >"$windeps_log" 2>&1 &
windeps=$!
trap 'kill "$windeps" 2>/dev/null || true; rm -f "$windeps_log"' EXIT
windeps_done() {
  local status=0
  wait "$windeps" || status=$?
  cat "$windeps_log" >&2
  [ "$status" = 0 ] || { echo "test: las bibliotecas de Windows fallaron" >&2; exit "$status"; }
}

# The end-to-end tests' browser drivers (Chromium and Firefox themselves
# come from Debian).
npm ci --prefix internal/rtc/tests/e2e --no-audit --no-fund --loglevel=error
npm ci --prefix tools/technician/tests --no-audit --no-fund --loglevel=error

# The code's layout (.clang-format), before anything is built: a file that
# differs is named with the lines that would change.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format-14 --dry-run -Werror

jobs=$(nproc)
# The whole suite, end-to-end tests included, under AddressSanitizer and
# UndefinedBehaviorSanitizer.
bash scripts/build.sh asan
windeps_done
ctest --preset asan -j "$jobs"

# ---- Windows: the libraries built for Windows (or reused from their cache),
# agent.exe, and the checks under Wine. The development server and the Linux
# agent of the build above are the other side of the checks.
SOPORTE_LINUX_BUILD=build/asan bash scripts/test-windows.sh
# ---- end of Windows

# The task kit, the WebSocket layer, the development server and the
# estimator again under ThreadSanitizer. (A ThreadSanitizer build of the whole
# tree does not fit in CI's time; run `cmake --preset tsan` by hand for it.)
if [ "${SOPORTE_TSAN:-1}" = "1" ]; then
  bash scripts/build.sh tsan \
    "-DSOPORTE_ONLY=internal/base;internal/protocol;internal/wsock;internal/agent/stream;tools/signal-server"
  ctest --preset tsan -j "$jobs"
fi

# ---- Fuzzing ----
# Every parser of outside input under libFuzzer, each target from its
# committed seeds for a bounded time (clang-19; see scripts/fuzz.sh).
if [ "${SOPORTE_FUZZ:-1}" = "1" ]; then
  bash scripts/fuzz.sh
fi
