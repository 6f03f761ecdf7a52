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

# ---- what a user is given to trust ----
# Reproducible, the cheap part (scripts/windows-reproduce.sh builds twice
# from nothing): the same build packaged again gives the same zip, and the
# same objects linked again the same agent.exe.
start=$SECONDS
trust="$build/confianza"
rm -rf "$trust"
mkdir -p "$trust"
bash scripts/windows-package.sh "$build" "$trust" >/dev/null 2>&1
cmp "$build/soporte-windows.zip" "$trust/soporte-windows.zip" ||
  { echo "test-windows: el mismo paquete hecho dos veces difiere" >&2; exit 1; }
link=$(ninja -C "$build" -t commands cmd/agent/agent.exe | tail -1)
(cd "$build" && eval "${link//cmd\/agent\/agent.exe/confianza\/agent.exe}")
cmp "$build/cmd/agent/agent.exe" "$trust/agent.exe" ||
  { echo "test-windows: agent.exe enlazado dos veces difiere" >&2; exit 1; }

# Signed with a certificate made here and thrown away, the way a distributor
# signs with theirs: both programs verify against it, a changed byte breaks
# the signature, and without it the programs are what the build made.
openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Soporte (firma de prueba)" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$trust/firma.key" -out "$trust/firma.pem" 2>/dev/null
SOPORTE_FIRMA_CLAVE=$(openssl rand -hex 16)
export SOPORTE_FIRMA_CLAVE
openssl pkcs12 -export -inkey "$trust/firma.key" -in "$trust/firma.pem" \
  -out "$trust/firma.pfx" -passout env:SOPORTE_FIRMA_CLAVE
bash scripts/windows-package.sh --firmar "$trust/firma.pfx" "$build" >/dev/null 2>"$trust/paquete.log" ||
  { cat "$trust/paquete.log" >&2; exit 1; }
unset SOPORTE_FIRMA_CLAVE
mkdir -p "$trust/firmado" "$trust/sin-firma"
unzip -q "$build/soporte-windows.zip" -d "$trust/firmado"
unzip -q "$trust/soporte-windows.zip" -d "$trust/sin-firma"
signed="$trust/firmado/soporte-windows"
for exe in agent.exe ffmpeg.exe; do
  osslsigncode verify -CAfile "$trust/firma.pem" -in "$signed/$exe" >"$trust/$exe.verify" 2>&1 ||
    { cat "$trust/$exe.verify" >&2; echo "test-windows: la firma de $exe no se verifica" >&2; exit 1; }
  osslsigncode remove-signature -in "$signed/$exe" -out "$trust/$exe.sin-firma" >/dev/null
  cmp "$trust/$exe.sin-firma" "$trust/sin-firma/soporte-windows/$exe" ||
    { echo "test-windows: $exe sin su firma no es el compilado" >&2; exit 1; }
done
# One byte of the code changed, past the headers.
cp "$signed/agent.exe" "$trust/cambiado.exe"
python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[4096] ^= 0xFF
open(sys.argv[1], "wb").write(d)' "$trust/cambiado.exe"
if osslsigncode verify -CAfile "$trust/firma.pem" -in "$trust/cambiado.exe" >/dev/null 2>&1; then
  echo "test-windows: agent.exe cambiado sigue verificándose" >&2
  exit 1
fi
# The checksums in the zip are those of the build, signed or not.
cmp "$signed/SHA256SUMS" "$trust/sin-firma/soporte-windows/SHA256SUMS"
(cd "$trust/sin-firma/soporte-windows" && sha256sum --quiet -c SHA256SUMS)
echo "test-windows: reproducible y firmado, comprobado en $((SECONDS - start)) s"

exec unshare -n sh -c 'ip link set lo up && exec bash scripts/windows-checks.sh "$0" "$1"' \
  "$build" "$linux"
