#!/usr/bin/env bash
# Builds everything, starts the development signaling server and the agent
# connected to it, and shows where a technician connects. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh debug

port="${PORT:-8080}"
code="${CODE:-123456}"
bin=build/debug
server_log=$(mktemp)
web=()
[ -f tools/technician/index.html ] && web=(-web tools/technician)
"$bin/tools/signal-server/signal-server" -listen "127.0.0.1:$port" -code "$code" "${web[@]}" \
  >"$server_log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -f "$server_log"' EXIT
for _ in $(seq 50); do
  grep -q "servidor de señalización" "$server_log" && break
  sleep 0.1
done
cat "$server_log"
echo
if [ ${#web[@]} -gt 0 ]; then
  echo "Técnico: abre http://127.0.0.1:$port/ y usa el código $code"
fi
echo "Técnico por WebSocket: ws://127.0.0.1:$port/ws/tech, mensaje"
echo "  {\"type\":\"join\",\"data\":{\"code\":\"$code\",\"name\":\"Ana\",\"role\":\"control\"}}"
echo
"$bin/cmd/agent/agent" -server "ws://127.0.0.1:$port" -log "" -accept "${ACCEPT:-auto}" "$@"
