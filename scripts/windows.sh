#!/usr/bin/env bash
# agent.exe at work under Wine, for a developer without Windows. Builds what
# is missing (the Windows libraries, agent.exe, the stand-in H.264 encoder
# transform, the development server), starts a virtual screen (Xvfb), the
# development server and agent.exe on that screen, and shows where a
# technician connects: the technician sees and controls the virtual screen.
# Ctrl+C stops everything. Options after the script go to agent.exe.
#
#   PORT, CODE      the server's port (8080) and support code (123456)
#   ACCEPT          the agent's -accept (auto)
#   SCREEN          the virtual screen (1920x1080x24)
set -eEuo pipefail
trap 'echo "windows: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
SOPORTE_WINDEPS=$(bash scripts/windows-deps.sh)
export SOPORTE_WINDEPS

build=$(realpath -m -- "${SOPORTE_MINGW_BUILD:-build-mingw}")
cmake --preset mingw -B "$build" >/dev/null
cmake --build "$build" --target agent h264mft -j 2
cmake --preset debug >/dev/null
cmake --build --preset debug --target signal-server -j 2

port=${PORT:-8080}
code=${CODE:-123456}
screen=${SCREEN:-1920x1080x24}
wine_dir="$build/wine"
source scripts/wine-env.sh
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  wine_cleanup
}
trap cleanup EXIT
wine_register_encoder "$build/internal/winsim/h264mft.dll"

server_log="$wine_dir/server.log"
web=()
[ -f tools/technician/index.html ] && web=(-web tools/technician)
build/debug/tools/signal-server/signal-server -listen "127.0.0.1:$port" -code "$code" "${web[@]}" \
  >"$server_log" 2>&1 &
server=$!
for _ in $(seq 50); do
  grep -q "servidor de señalización" "$server_log" && break
  sleep 0.1
done
cat "$server_log"
echo
[ ${#web[@]} -gt 0 ] && echo "Técnico: abre http://127.0.0.1:$port/ y usa el código $code"
echo "Pantalla virtual: DISPLAY=$DISPLAY ($screen)"
echo
wine "$build/cmd/agent/agent.exe" -server "ws://127.0.0.1:$port" -log "" \
  -accept "${ACCEPT:-auto}" "$@" &
agent=$!
# agent.exe is a windowed program: started from Linux it has no console
# under Wine, and Ctrl+C does not reach it. The script ends it.
trap 'kill -TERM "$agent" 2>/dev/null || true' INT TERM
wait "$agent" || wait "$agent" || true
