#!/usr/bin/env bash
# Builds the agent and the development server, starts the server (serving the
# technician page) and the agent on a simulated desktop with two monitors,
# and prints where a technician connects. On a machine without a display, or
# with HEADLESS=1, a headless Chromium technician goes through that page too
# and leaves screenshots and figures. Ctrl+C stops everything it started.
#
# Installs only what this needs (scripts/install-deps.sh demo, and
# technician for the headless technician, in the background while
# compiling), and builds in build/demo-release (release, without tests or
# benchmarks).
set -eEuo pipefail
trap 'echo "demo: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."

began=$SECONDS
step() { echo; echo "== [$((SECONDS - began)) s] $*"; }

headless=0
if [ "${HEADLESS:-}" = 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${HEADLESS:-}" != 0 ]; }; then
  headless=1
fi

step "1/3 paquetes de Debian (demo)"
bash scripts/install-deps.sh demo
# The headless technician (Chromium and its driver) downloads while the
# programs compile, at the lowest priority so that unpacking takes only what
# the compiler leaves: the address a person needs comes first, the headless
# technician after it.
if [ $headless = 1 ]; then
  technician_log=$(mktemp /tmp/soporte-demo-technician.XXXXXX)
  nice -n 19 ionice -c 3 bash -c '
    set -e
    bash scripts/install-deps.sh technician
    if [ ! -d internal/rtc/tests/e2e/node_modules/playwright-core ]; then
      echo "npm: el controlador de Chromium (playwright-core)"
      npm ci --prefix internal/rtc/tests/e2e --no-audit --no-fund --loglevel=error
    fi' >"$technician_log" 2>&1 &
  technician=$!
  echo "el técnico sin pantalla (Chromium) se instala mientras se compila; su registro: $technician_log"
fi

# Only what runs: the two programs, optimized for building quickly (-O1, no
# debug information: about two thirds of the release build's compile time;
# what runs hot at run time is x264 and the hand-vectorized conversion), and
# each library's files compiled together (a unity build: the headers they
# share are read and their code generated once). The benchmark and the
# Windows package use the release build.
bin=build/demo-release
step "2/3 compilando el agente y el servidor en $bin"
cmake --preset release -B "$bin" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DSOPORTE_TESTS=OFF -DSOPORTE_BENCHMARKS=OFF \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$bin" --target agent signal-server
step "3/3 arrancando el servidor y el agente"
port="${PORT:-8080}"
code="${CODE:-123456}"
work=$(mktemp -d /tmp/soporte-demo.XXXXXX)
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$work/server.log" "$work/server.events" "$work/state.json" "$work/state.json.tmp"
  rmdir "$work" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

SOPORTE_EVENTS="$work/server.events" \
  "$bin/tools/signal-server/signal-server" -listen "127.0.0.1:$port" -code "$code" -web tools/technician \
  >"$work/server.log" 2>&1 &
pids+=($!)
until grep -q '"event":"listening"' "$work/server.events" 2>/dev/null; do
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/server.log"; echo "demo: el servidor no arrancó" >&2; exit 1; }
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

if [ $headless = 1 ]; then
  echo "el técnico sin pantalla entra cuando termine de instalarse ($technician_log)"
  if wait "$technician"; then
    cat "$technician_log"
    rm -f "$technician_log"
    shots="${SHOTS:-$PWD/build/demo}"
    # Given this script's process, the technician tells the demo's own
    # processor time from the rest of the machine's.
    node scripts/demo-technician.mjs "$port" "$code" "$shots" "$work/state.json" $$ &
    pids+=($!)
    wait "${pids[2]}" || echo "el técnico sin pantalla ha fallado" >&2
  else
    cat "$technician_log"
    echo "demo: no se pudo instalar el técnico sin pantalla; el agente sigue esperando a uno" >&2
  fi
fi
echo "Ctrl+C para terminar."
status=0
wait "${pids[1]}" || status=$?
echo "demo: el agente terminó (estado $status)" >&2
exit "$status"
