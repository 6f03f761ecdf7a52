#!/usr/bin/env bash
# Builds the agent and the development server, starts the server (serving the
# technician page) and the agent on a simulated desktop with two monitors,
# and prints where a technician connects. On a machine without a display, or
# with HEADLESS=1, a headless Chromium technician goes through that page too
# and leaves screenshots and figures. Ctrl+C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Only what runs: a release build of the two programs.
cmake --preset release >/dev/null
cmake --build --preset release --target agent signal-server

port="${PORT:-8080}"
code="${CODE:-123456}"
bin=build/release
work=$(mktemp -d /tmp/soporte-demo.XXXXXX)
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$work/server.log" "$work/state.json" "$work/state.json.tmp"
  rmdir "$work" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

"$bin/tools/signal-server/signal-server" -listen "127.0.0.1:$port" -code "$code" -web tools/technician \
  >"$work/server.log" 2>&1 &
pids+=($!)
until grep -q "servidor de señalización" "$work/server.log"; do
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/server.log"; exit 1; }
  sleep 0.1
done

# The agent reads the local user's answers from this terminal (ACCEPT=ask).
SOPORTE_SIM="monitors=1920x1080,1280x1024 animate=on stamp=on keyboard=es state=$work/state.json" \
  "$bin/cmd/agent/agent" -server "ws://127.0.0.1:$port" -log "" -name "PC-DEMO" \
  -accept "${ACCEPT:-auto}" "$@" <&0 &
pids+=($!)

echo
echo "Técnico: abre http://127.0.0.1:$port/?code=$code y usa el código $code"
echo

if [ "${HEADLESS:-}" = 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${HEADLESS:-}" != 0 ]; }; then
  [ -d internal/rtc/tests/e2e/node_modules/playwright-core ] ||
    npm ci --prefix internal/rtc/tests/e2e --no-audit --no-fund --loglevel=error
  shots="${SHOTS:-$PWD/build/demo}"
  node scripts/demo-technician.mjs "$port" "$code" "$shots" "$work/state.json" &
  pids+=($!)
  wait "${pids[2]}" || echo "el técnico sin pantalla ha fallado" >&2
fi
echo "Ctrl+C para terminar."
wait "${pids[1]}"
