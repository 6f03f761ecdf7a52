#!/usr/bin/env bash
# The Windows check: builds the agent's libraries and ffmpeg.exe for Windows
# (once; then reused from their cache, scripts/windows-deps.sh), builds the
# Windows code and the whole agent.exe with mingw-w64 (the "mingw" preset),
# makes the package a user downloads (scripts/windows-package.sh), and runs
# it all under Wine with a virtual X display inside a loopback-only network
# namespace (scripts/windows-checks.sh). Needs what scripts/install-deps.sh
# installs; exits non-zero when a build step or a check fails.
#
#   SOPORTE_MINGW_BUILD  the Windows build folder (default build-mingw)
#   SOPORTE_LINUX_BUILD  a Linux build folder with the development server, the
#                        agent and its end-to-end test (default: build/debug,
#                        built if missing); the browser driver's packages must
#                        be installed (npm ci --prefix internal/rtc/tests/e2e)
set -eEuo pipefail
trap 'echo "test-windows: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."

build=${SOPORTE_MINGW_BUILD:-build-mingw}
targets=(win_test screen_test wincap_test input_test ui_test base_test
         agent h264mft trust-cert press tone target capture-area sound-chain)

for tool in x86_64-w64-mingw32-g++-posix wine wineserver Xvfb unshare; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool is missing" >&2; exit 1; }
done

start=$SECONDS
SOPORTE_WINDEPS=$(bash scripts/windows-deps.sh)
export SOPORTE_WINDEPS
echo "test-windows: bibliotecas en $((SECONDS - start)) s"

linux=${SOPORTE_LINUX_BUILD:-}
if [ -z "$linux" ]; then
  linux=build/debug
  cmake --preset debug >/dev/null
  cmake --build --preset debug --target signal-server agent agent_e2e_test wine_e2e_test -j 2
fi

start=$SECONDS
cmake --preset mingw -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j 2
size=$(stat -c %s "$build/cmd/agent/agent.exe")
echo "test-windows: agent.exe $((size / 1024)) KiB, compilado en $((SECONDS - start)) s"
size=$(stat -c %s "$SOPORTE_WINDEPS/bin/ffmpeg.exe")
echo "test-windows: ffmpeg.exe $((size / 1024)) KiB"
start=$SECONDS
bash scripts/windows-package.sh "$build" >/dev/null
echo "test-windows: paquete en $((SECONDS - start)) s"

exec unshare -n sh -c 'ip link set lo up && exec bash scripts/windows-checks.sh "$0" "$1"' \
  "$build" "$linux"
