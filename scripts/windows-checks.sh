#!/usr/bin/env bash
# The Windows checks under Wine and a virtual X display, run by
# scripts/test-windows.sh inside a loopback-only network namespace: the
# platform modules' tests, then the whole agent.exe against the development
# signaling server (its Linux build).
#
#   windows-checks.sh <mingw build folder> <Linux build folder>
set -eEuo pipefail
trap 'echo "windows-checks: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."
# Folders relative to the clone or absolute; absolute from here on, for the
# programs that run elsewhere.
build=$(realpath -m -- "$1")
linux=$(realpath -m -- "$2")
agent="$build/cmd/agent/agent.exe"
runs="$build/wine-runs"
rm -rf "$runs"
mkdir -p "$runs"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  wine_cleanup
}
wine_dir="$build/wine"
source scripts/wine-env.sh
trap cleanup EXIT

# ---- the platform modules' tests --------------------------------------------
ctest --test-dir "$build" -R '^(win|screen|wincap|input|ui)\.|^Command\.' \
  --output-on-failure --timeout 120

# ---- agent.exe ----------------------------------------------------------------
failures=0
fail() {
  echo "FALLO: $*" >&2
  failures=$((failures + 1))
}

# Waits until a line of the file matches the extended regular expression.
waitFor() {
  local file=$1 re=$2 seconds=${3:-60}
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    grep -Eq -- "$re" "$file" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "no apareció «$re» en $file en $seconds s:" >&2
  tail -n 20 "$file" >&2 || true
  return 1
}

# startServer name [options…]: the development server on a free port
# (sets port; the certificate of -tls-self-signed is in $cert).
startServer() {
  local name=$1
  shift
  local events="$runs/$name.server-events"
  SOPORTE_EVENTS="$events" \
    "$linux/tools/signal-server/signal-server" -listen 127.0.0.1:0 -code 123456 "$@" \
    >"$runs/$name.server" 2>&1 &
  pids+=($!)
  waitFor "$events" '"event":"listening"' 30
  port=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["port"])' "$events")
  cert=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline()).get("certificate",""))' "$events")
}

# startAgent name [options…]: agent.exe in the background (sets agentPid);
# its standard error is in $runs/name.agent.
startAgent() {
  local name=$1
  shift
  wine "$agent" "$@" >"$runs/$name.out" 2>"$runs/$name.agent" &
  agentPid=$!
  pids+=("$agentPid")
}

# Ends agent.exe the way its user does, with the window's "Terminar
# asistencia" (Ctrl+C needs a console, which a windowed program started
# from Linux has none of under Wine); sets status.
endAgent() {
  wine "$build/internal/win/press.exe" "Terminar asistencia" >/dev/null 2>&1 ||
    fail "no se pudo pulsar «Terminar asistencia»"
  status=0
  wait "$agentPid" || status=$?
}

echo "== agent.exe -h, and a bad option"
"$linux/cmd/agent/agent" -h >"$runs/help.linux" 2>/dev/null || true
status=0
wine "$agent" -h >"$runs/help.windows" 2>/dev/null || status=$?
[ "$status" -eq 0 ] || fail "-h terminó con $status"
# The usage line names the program as it was started.
sed -i 's/^Usage of agent\.exe:$/Usage of agent:/' "$runs/help.windows"
cmp -s "$runs/help.linux" "$runs/help.windows" ||
  fail "la ayuda difiere: $(diff "$runs/help.linux" "$runs/help.windows" | head -5)"
[ -s "$runs/help.windows" ] || fail "-h no escribió nada"
# The help's first line names the build.
grep -q "^Soporte remoto .* (commit $(git rev-parse HEAD)" "$runs/help.windows" ||
  fail "la ayuda no da la versión y el commit: $(head -1 "$runs/help.windows")"
status=0
wine "$agent" -nope >/dev/null 2>"$runs/bad-option" || status=$?
[ "$status" -eq 2 ] || fail "una opción desconocida terminó con $status, no 2"
grep -q 'flag provided but not defined: -nope' "$runs/bad-option" ||
  fail "una opción desconocida no se explica"

echo "== agent.exe: programa de ventana, con versión, manifiesto e icono"
# A double-click opens no console beside the window.
subsystem=$(x86_64-w64-mingw32-objdump -p "$agent" | grep '^Subsystem')
[[ "$subsystem" == *"(Windows GUI)" ]] || fail "agent.exe no es un programa de ventana: $subsystem"
# The version resource, read back from the file, names the same build as -h.
wrestool -x --raw --type=16 "$agent" >"$runs/version.bin"
python3 - "$runs/version.bin" "$(head -1 "$runs/help.windows")" >"$runs/version.txt" <<'PY' ||
import struct, sys

data = open(sys.argv[1], "rb").read()

def node(at):  # VS_VERSIONINFO's nodes: length, value length, type, key, value, children
    length, size, text = struct.unpack_from("<HHH", data, at)
    end = at + 6
    while data[end:end + 2] != b"\0\0":
        end += 2
    key = data[at + 6:end].decode("utf-16-le")
    value_at = (end + 2 + 3) & ~3
    value_end = value_at + (size * 2 if text else size)
    value = data[value_at:value_end]
    children, child = [], (value_end + 3) & ~3
    while child < at + length:
        children.append(node(child))
        child = (child + children[-1][3] + 3) & ~3
    return key, value, children, length

root = node(0)
fixed = struct.unpack_from("<13I", root[1])
assert fixed[0] == 0xFEEF04BD
strings = {}
for block in root[2]:
    if block[0] == "StringFileInfo":
        for table in block[2]:
            for key, value, _, _ in table[2]:
                strings[key] = value.decode("utf-16-le").rstrip("\0")
for key in sorted(strings):
    print(f"{key}: {strings[key]}")
binary = f"{fixed[2] >> 16}.{fixed[2] & 0xFFFF}.{fixed[3] >> 16}"
line = f"{strings['ProductName']} {strings['FileVersion']} (commit {strings['Commit']})"
ok = (line == sys.argv[2] and binary == strings["FileVersion"]
      and strings["ProductVersion"] == f"{strings['FileVersion']}+{strings['Commit']}"
      and strings["CompanyName"] in strings["ProductName"]
      and strings["OriginalFilename"] == "agent.exe" and strings["FileDescription"])
sys.exit(0 if ok else 1)
PY
  fail "el recurso de versión no dice lo que -h: $(tr '\n' ';' <"$runs/version.txt")"
wrestool -x --raw --type=24 "$agent" >"$runs/manifest.xml"
for want in Microsoft.Windows.Common-Controls 'level="asInvoker"' 'uiAccess="false"' \
            PerMonitorV2 true/pm 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
  grep -q -- "$want" "$runs/manifest.xml" || fail "el manifiesto no dice $want"
done
# The icon in every size from the taskbar's to Explorer's largest.
wrestool -x --type=14 "$agent" >"$runs/icon.ico"
sizes=$(icotool -l "$runs/icon.ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | tr '\n' ' ')
[ "$sizes" = "16 20 24 32 40 48 64 256 " ] || fail "el icono de agent.exe tiene los tamaños $sizes"

echo "== agent.exe abierto como con un doble clic, y desde una consola"
# Started the way Explorer starts it (ShellExecute, through start): its
# window and no console window beside it (a console program gets one,
# conhost's), and the manifest in effect: Common Controls 6 comes from the
# side-by-side store, where only a manifest sends Windows for it.
startServer doble
WINEDEBUG=+loaddll wine start /unix "$agent" -server "ws://127.0.0.1:$port" -name doble-clic \
  -log "$(winepath -w "$runs/doble.log")" 2>"$runs/doble.trace"
if waitFor "$runs/doble.log" 'registrado — código de sesión: 123456'; then
  windows=$(xwininfo -root -tree)
  grep -q '"Soporte remoto Zelfo": ("agent.exe"' <<<"$windows" || fail "doble clic: no se ve la ventana"
  if grep -q '("conhost.exe"' <<<"$windows"; then fail "doble clic: se abre una consola"; fi
  grep -Eiq 'Loaded L".*winsxs.*common-controls_6595b64144ccf1df_6\.0\.[^"]*comctl32\.dll"' \
    "$runs/doble.trace" || fail "el manifiesto no pide Common Controls 6: $(grep -i comctl32 "$runs/doble.trace")"
  wine "$build/internal/win/press.exe" "Terminar asistencia" >/dev/null 2>&1 ||
    fail "doble clic: no se pudo pulsar «Terminar asistencia»"
  waitFor "$runs/doble.log" 'agente detenido' || fail "doble clic: el agente no se detuvo en orden"
else
  fail "doble clic: el agente no se registró"
fi
# From a console program (cmd): the help arrives where its output goes.
wine cmd /c "$(winepath -w "$agent")" -h >"$runs/help.cmd" 2>/dev/null || true
grep -q '^  -server string' "$runs/help.cmd" || fail "desde cmd, -h no escribe: $(head -3 "$runs/help.cmd")"

echo "== ws://: registro, registro en la carpeta temporal, fin desde la ventana"
startServer ws
# The user's temporary folder: Wine 8 says C:\users\<name>\Temp.
temp=$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
temp=$(winepath -u "$temp" 2>/dev/null)
rm -rf "$temp/ZelfoSoporte"
startAgent ws -server "ws://127.0.0.1:$port" -name wine
log=""
for _ in $(seq 1 300); do
  [ -f "$temp/ZelfoSoporte/soporte.log" ] && log="$temp/ZelfoSoporte/soporte.log" && break
  sleep 0.2
done
if [ -z "$log" ]; then
  fail "no hay registro en la carpeta temporal del usuario"
elif waitFor "$log" 'registrado — código de sesión: 123456'; then
  endAgent
  [ "$status" -eq 0 ] || fail "fin: el agente terminó con $status"
  grep -q 'agente detenido' "$log" || fail "fin: el agente no se detuvo en orden"
  if grep -q $'\r' "$log"; then fail "el registro tiene CR LF"; fi
else
  fail "ws://: el agente no se registró"
fi

# tlsCase name want url [reason]: agent.exe dials url until it registers
# (want "registra") or gives up on the connection once (want "rechaza", with
# a reason matching the extended regular expression).
tlsCase() {
  local name=$1 want=$2 url=$3 reason=${4:-}
  startAgent "$name" -server "$url" -log ""
  if ! waitFor "$runs/$name.agent" 'registrado — código de sesión|reintento'; then
    fail "$name: ni se registró ni falló"
    endAgent
    return 0
  fi
  endAgent
  local got=rechaza
  grep -q 'registrado — código de sesión' "$runs/$name.agent" && got=registra
  if [ "$got" != "$want" ]; then
    fail "$name: $got, no $want: $(grep -m1 'reintento' "$runs/$name.agent" || true)"
  elif [ -n "$reason" ] && ! grep -Eq -- "$reason" "$runs/$name.agent"; then
    fail "$name: el motivo no es «$reason»: $(grep -m1 'reintento' "$runs/$name.agent")"
  fi
  return 0
}

# trust store file.pem: adds a certificate to one of the user's stores, the
# way a user or an administrator does on Windows.
trust() {
  sed '/-----/d' "$2" | base64 -d >"${2%.pem}.der"
  wine "$build/internal/win/trust-cert.exe" "$1" "$(winepath -w "${2%.pem}.der")" ||
    fail "no se pudo añadir $(basename "$2") al almacén $1"
}

# makeCert name cn extensions [issuer]: a P-256 key and certificate in
# $runs/name.key and name.pem, self-signed or signed by the issuer's.
makeCert() {
  local name=$1 cn=$2 ext=$3 issuer=${4:-}
  local sign=(-signkey "$runs/$name.key")
  [ -n "$issuer" ] && sign=(-CA "$runs/$issuer.pem" -CAkey "$runs/$issuer.key")
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$cn" \
    -keyout "$runs/$name.key" -out "$runs/$name.csr" 2>/dev/null
  printf '%b\n' "$ext" >"$runs/$name.ext"
  openssl x509 -req -in "$runs/$name.csr" "${sign[@]}" -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -extfile "$runs/$name.ext" -out "$runs/$name.pem" 2>/dev/null
}

# Certificates left in this prefix's stores by earlier runs go first, so
# each case starts from what it adds itself. (Wine copies the host's roots
# into the machine's store again in every process that opens it.)
for location in HKCU HKLM; do
  for store in ROOT CA Disallowed; do
    wine reg delete "$location\Software\Microsoft\SystemCertificates\\$store" /f >/dev/null 2>&1 || true
  done
done

echo "== wss:// con un certificado que el almacén no reconoce, y con -insecure"
startServer wss -tls-self-signed
tlsCase untrusted rechaza "wss://127.0.0.1:$port" 'certificate verify failed.*0x800B0109'
startAgent insecure -server "wss://127.0.0.1:$port" -log "" -insecure
waitFor "$runs/insecure.agent" 'registrado — código de sesión' || fail "wss:// -insecure: no se registró"
endAgent

echo "== wss:// con el certificado en el almacén raíz, y por un nombre que no es el suyo"
# The development server's certificate is made for 127.0.0.1.
cp "$cert" "$runs/server.pem"
trust ROOT "$runs/server.pem"
tlsCase trusted registra "wss://127.0.0.1:$port"
tlsCase other-name rechaza "wss://localhost:$port" 'certificate verify failed.*0x800B010F'

echo "== wss:// con un certificado de confianza hecho para otro nombre"
makeCert otro otro.example 'subjectAltName=DNS:otro.example'
trust ROOT "$runs/otro.pem"
startServer otro -tls-cert "$runs/otro.pem" -tls-key "$runs/otro.key"
tlsCase other-cert rechaza "wss://127.0.0.1:$port" 'certificate verify failed.*IP address mismatch'

echo "== wss:// con una autoridad intermedia del almacén CA, que el servidor no envía"
# A root the user trusts, an intermediate authority in the user's CA store,
# and a server that sends only its own certificate: Windows finds the
# intermediate, as it does for every program.
ca='basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash'
makeCert raiz 'Raíz de prueba' "$ca"
makeCert intermedia 'Intermedia de prueba' "$ca\nauthorityKeyIdentifier=keyid" raiz
makeCert hoja 127.0.0.1 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid' intermedia
trust ROOT "$runs/raiz.pem"
trust CA "$runs/intermedia.pem"
startServer solo-hoja -tls-cert "$runs/hoja.pem" -tls-key "$runs/hoja.key"
tlsCase ca-store registra "wss://127.0.0.1:$port"

echo "== wss:// con la cadena entera enviada por el servidor"
cat "$runs/hoja.pem" "$runs/intermedia.pem" >"$runs/cadena.pem"
startServer cadena -tls-cert "$runs/cadena.pem" -tls-key "$runs/hoja.key"
tlsCase chain registra "wss://127.0.0.1:$port"
# (Wine's chain engine does not read the Disallowed store, so the
# administrator's distrust, which Windows honours, cannot be shown here.)

echo "== un técnico en Chromium: consentimiento, vídeo H.264, entrada, fin desde la ventana; el que controla no puede responder la pregunta"
wine_register_encoder "$build/internal/winsim/h264mft.dll"
SOPORTE_AGENT_EXE="$agent" SOPORTE_PRESS_EXE="$build/internal/win/press.exe" \
  "$linux/cmd/agent/tests/agent_e2e_test" --gtest_filter=Visit.WindowsAgentUnderWine:Visit.WindowsQuestionIgnoresTheController ||
  fail "el técnico en Chromium"

# ---- the package, and what it brings beside agent.exe ------------------------
echo "== el paquete: contenido, ffmpeg.exe, reenlazado"
zip="$build/soporte-windows.zip"
pkg="$runs/paquete/soporte-windows"
mkdir -p "$runs/paquete"
unzip -q "$zip" -d "$runs/paquete"
for f in agent.exe ffmpeg.exe LEEME.txt licencias/LEEME.txt licencias/GPL-2.txt \
         licencias/LGPL-2.1.txt licencias/glib.txt licencias/libnice.txt licencias/ffmpeg.txt \
         licencias/x264.txt licencias/opus.txt reenlazar/LEEME.txt reenlazar/enlazar.sh \
         reenlazar/lib/libglib-2.0.a reenlazar/lib/libnice.a; do
  [ -s "$pkg/$f" ] || fail "el paquete no trae $f"
done
# The package's agent.exe is the build's: without its signature, if it has
# one, the same bytes but for the PE checksum, which packaging fills in.
rm -f "$runs/agent-paquete.exe"
osslsigncode remove-signature -in "$pkg/agent.exe" -out "$runs/agent-paquete.exe" >/dev/null 2>&1 ||
  cp "$pkg/agent.exe" "$runs/agent-paquete.exe"
python3 - "$runs/agent-paquete.exe" "$agent" <<'PY' || fail "el agent.exe del paquete no es el compilado"
import struct, sys
packaged, built = (bytearray(open(p, "rb").read()) for p in sys.argv[1:])
at = struct.unpack_from("<I", built, 0x3C)[0] + 24 + 64  # OptionalHeader.CheckSum
packaged[at:at + 4] = built[at:at + 4]
sys.exit(0 if packaged == built else 1)
PY
# ffmpeg.exe offers what the agent's two command lines use, and no more
# than Windows' own DLLs.
wine "$pkg/ffmpeg.exe" -hide_banner -devices >"$runs/ffmpeg.devices" 2>&1 || true
wine "$pkg/ffmpeg.exe" -hide_banner -encoders >"$runs/ffmpeg.encoders" 2>&1 || true
wine "$pkg/ffmpeg.exe" -hide_banner -muxers >"$runs/ffmpeg.muxers" 2>&1 || true
grep -q ' gdigrab ' "$runs/ffmpeg.devices" || fail "ffmpeg.exe sin gdigrab"
grep -q ' libx264 ' "$runs/ffmpeg.encoders" || fail "ffmpeg.exe sin libx264"
grep -q ' libopus ' "$runs/ffmpeg.encoders" || fail "ffmpeg.exe sin libopus"
grep -Eq ' h264 +raw H.264' "$runs/ffmpeg.muxers" || fail "ffmpeg.exe sin la salida h264"
grep -Eq ' ogg ' "$runs/ffmpeg.muxers" || fail "ffmpeg.exe sin la salida ogg"
x86_64-w64-mingw32-objdump -p "$pkg/ffmpeg.exe" | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' |
  grep -Ev '^(kernel32|user32|gdi32|advapi32|msvcrt|ws2_32|bcrypt|ole32|oleaut32|shell32|shlwapi|psapi|secur32|winmm|api-ms-win-.*)\.dll$' \
  >"$runs/ffmpeg.dlls" && fail "ffmpeg.exe pide DLL que Windows no trae: $(tr '\n' ' ' <"$runs/ffmpeg.dlls")"
# The relink kit links an agent.exe that runs.
if (cd "$pkg/reenlazar" && sh enlazar.sh) >"$runs/relink.log" 2>&1; then
  wine "$pkg/reenlazar/agent.exe" -h >"$runs/help.relinked" 2>/dev/null || true
  sed -i 's/^Usage of agent\.exe:$/Usage of agent:/' "$runs/help.relinked"
  cmp -s "$runs/help.linux" "$runs/help.relinked" || fail "el agent.exe reenlazado no da la ayuda"
else
  fail "reenlazar/enlazar.sh: $(tail -3 "$runs/relink.log")"
fi

echo "== ffmpeg.exe en un rectángulo del escritorio, y uno fuera de él"
# A white window on the lower right quarter of the screen: the rectangle
# over it comes out white, the one at the origin black.
wine "$build/tools/wine/target.exe" 960 540 480 270 2>"$runs/target.err" &
target=$!
pids+=("$target")
waitFor "$runs/target.err" 'target: ready' 60
area() {  # name x y w h: a few pictures of the rectangle, decoded here
  local name=$1
  shift
  wine "$build/tools/wine/capture-area.exe" "$pkg/ffmpeg.exe" "$@" 5 \
    "$(winepath -w "$runs/$name.h264")" >"$runs/$name.json" 2>"$runs/$name.err" || true
}
# The mean of the first picture's red, green and blue (0..255).
mean() {
  ffmpeg -v error -i "$1" -vf "scale=1:1:flags=area,format=rgb24" -frames:v 1 -f rawvideo - |
    od -An -tu1 | awk '{print $1, $2, $3}'
}
size() { ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$1"; }
area white 960 540 480 270
area black 0 0 480 270
if grep -q '"pictures":5' "$runs/white.json" && grep -q '"pictures":5' "$runs/black.json"; then
  [ "$(size "$runs/white.h264")" = "480,270" ] || fail "rectángulo: $(size "$runs/white.h264"), no 480x270"
  read -r r g b < <(mean "$runs/white.h264")
  [ "$r" -gt 200 ] && [ "$g" -gt 200 ] && [ "$b" -gt 200 ] ||
    fail "el rectángulo de la ventana blanca sale $r,$g,$b"
  read -r r g b < <(mean "$runs/black.h264")
  [ "$r" -lt 60 ] && [ "$g" -lt 60 ] && [ "$b" -lt 60 ] || fail "el rectángulo del origen sale $r,$g,$b"
else
  fail "rectángulo: $(cat "$runs/white.json" "$runs/black.json") $(tail -3 "$runs/white.err")"
fi
# Past the screen's edge: ffmpeg refuses, says why, and the capture ends
# with its exit status and no picture.
area outside 1800 1000 480 270
grep -q '"pictures":0,"error":"exit status' "$runs/outside.json" ||
  fail "un rectángulo fuera de la pantalla: $(cat "$runs/outside.json")"
grep -q '^.*\[ffmpeg\] ' "$runs/outside.err" || fail "ffmpeg no explicó el rechazo: $(cat "$runs/outside.err")"
kill "$target" 2>/dev/null || true
wait "$target" 2>/dev/null || true

echo "== sonido: la tubería del agente, ffmpeg.exe y el lector Ogg, con un tono de 440 Hz"
if wine "$build/tools/wine/sound-chain.exe" "$pkg/ffmpeg.exe" 3 >"$runs/sound.json" 2>"$runs/sound.err"; then
  python3 - "$runs/sound.json" <<'PY' || fail "sonido: $(cat "$runs/sound.json")"
import json, sys
r = json.load(open(sys.argv[1]))
# 3 s of sound in 20 ms packets (the first and last may differ: the
# encoder's lead-in and the end of the stream).
ok = (r["packets"] >= 140 and r["of20ms"] >= r["packets"] - 2
      and abs(r["peakHz"] - 440) <= 3 and r["levelDb"] > -30)
sys.exit(0 if ok else 1)
PY
else
  fail "sound-chain: $(cat "$runs/sound.json") $(tail -3 "$runs/sound.err")"
fi

echo "== el técnico en Chromium con la fuente de vídeo ffmpeg"
SOPORTE_AGENT_EXE="$agent" SOPORTE_PACKAGE_DIR="$pkg" \
  SOPORTE_TARGET_EXE="$build/tools/wine/target.exe" \
  "$linux/tools/wine/wine_e2e_test" || fail "la fuente de vídeo ffmpeg en Chromium"

if [ "$failures" -gt 0 ]; then
  echo "windows-checks: $failures fallos (salidas en $runs)" >&2
  exit 1
fi
echo "windows-checks: todo correcto"
