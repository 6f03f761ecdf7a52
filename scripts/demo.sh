#!/usr/bin/env bash
# Builds everything, starts the development signaling server and the agent
# connected to it, and shows where a technician connects. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release

port="${PORT:-8080}"
code="${CODE:-123456}"
bin=build/release
server_log=$(mktemp)
"$bin/tools/signal-server/signal-server" -listen "127.0.0.1:$port" -code "$code" \
  -web tools/technician >"$server_log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$server_log"' EXIT
for _ in $(seq 50); do
  grep -q "servidor de señalización" "$server_log" && break
  sleep 0.1
done
cat "$server_log"
echo
echo "Técnico: abre http://127.0.0.1:$port/ y usa el código $code"
echo "(o conéctate por WebSocket a ws://127.0.0.1:$port/ws/tech)"
echo
"$bin/cmd/agent/agent" -server "ws://127.0.0.1:$port" -log "" -accept "${ACCEPT:-auto}" "$@"
