#!/usr/bin/env bash
# Builds the Windows code with mingw-w64 (the "mingw" preset) and runs its
# platform tests under Wine with a virtual X display. Installs nothing: it
# needs g++-mingw-w64-x86-64-posix, wine and xvfb (scripts/install-deps.sh).
# Exits non-zero when a build step or a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SOPORTE_MINGW_BUILD:-build-mingw}
tests='^(win|screen|wincap|input|ui)\.|^Command\.'
targets=(win_test screen_test wincap_test input_test ui_test base_test)

for tool in x86_64-w64-mingw32-g++-posix wine wineserver Xvfb; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool is missing" >&2; exit 1; }
done

cmake --preset mingw -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j 2

# A private Wine prefix and home inside the build folder; no Mono or Gecko.
export WINEPREFIX="$PWD/$build/wine/prefix"
export HOME="$PWD/$build/wine/home"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"

# A free display number for Xvfb; -noreset keeps it up between clients.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1920x1080x24 -noreset -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$display"

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 1 50); do
  [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] || { echo "test-windows: no Wine prefix" >&2; exit 1; }
fi
# One wine server for the whole run instead of one per test program.
wineserver -p
# Without a window manager, unmanaged windows close at once instead of
# waiting two seconds for the manager.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1

ctest --test-dir "$build" -R "$tests" --output-on-failure --timeout 120
