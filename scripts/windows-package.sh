#!/usr/bin/env bash
# Makes the package a Windows user downloads, soporte-windows.zip, from a
# built agent.exe (the "mingw" preset) and the Windows libraries' prefix
# (scripts/windows-deps.sh). In it, in the folder soporte-windows\:
#
#   agent.exe, ffmpeg.exe   the agent, and beside it the ffmpeg it drives
#                           for the computer's sound and its second video
#                           source (the agent looks beside itself first)
#   LEEME.txt               for the person who runs it
#   licencias\              the licences of everything in the two programs
#   reenlazar\              what the LGPL asks of a statically linked program:
#                           the agent's own object files, every library it
#                           links, and the link command, so that a user can
#                           relink agent.exe with their own GLib or libnice
#
#   SHA256SUMS              the SHA-256 of every other file, as built
#                           (before any signature): what a build of the same
#                           commit gives, byte for byte
#
#   windows-package.sh [options] [mingw build folder] [output folder]
#       (defaults: build-mingw, and the build folder)
#   --fuentes    also writes soporte-windows-fuentes.tar.gz: the source
#                trees (Debian's, with their patches) of the GPL and LGPL
#                code in the package and the recipe that built it, to
#                publish with the zip
#   --firmar CERTIFICADO.pfx
#                signs agent.exe and ffmpeg.exe (Authenticode, SHA-256) with
#                the certificate and key of that PKCS#12 file, whose password
#                is in the environment variable SOPORTE_FIRMA_CLAVE (it
#                reaches osslsigncode through a pipe, never a command line)
#   --sello URL  with --firmar: the RFC 3161 time-stamping server that
#                countersigns, so that the signature outlives the certificate
#
#   SOPORTE_WINDEPS    the libraries' prefix (default: /var/cache/soporte/mingw)
#   SOURCE_DATE_EPOCH  the time given to every file in the zip (default: the
#                      time of the clone's commit)
#
# The same build gives the same zip, byte for byte (when it is not signed:
# a signature is the signer's). Prints the zip's path as its last line.
set -eEuo pipefail
trap 'echo "windows-package: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."

sources=0
cert=""
tsa=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fuentes) sources=1 ;;
    --firmar)
      [ $# -ge 2 ] || { echo "windows-package: --firmar necesita el certificado (.pfx)" >&2; exit 2; }
      cert=$(realpath -- "$2")
      shift ;;
    --sello)
      [ $# -ge 2 ] || { echo "windows-package: --sello necesita la URL del servidor de sellos" >&2; exit 2; }
      tsa=$2
      shift ;;
    -*) echo "windows-package: opción desconocida $1" >&2; exit 2 ;;
    *) args+=("$1") ;;
  esac
  shift
done
if [ -n "$cert" ]; then
  command -v osslsigncode >/dev/null ||
    { echo "windows-package: falta osslsigncode (bash scripts/install-deps.sh)" >&2; exit 1; }
  [ -f "$cert" ] || { echo "windows-package: no existe el certificado $cert" >&2; exit 1; }
  [ -n "${SOPORTE_FIRMA_CLAVE+set}" ] ||
    { echo "windows-package: --firmar lee la contraseña del certificado de SOPORTE_FIRMA_CLAVE" >&2; exit 2; }
elif [ -n "$tsa" ]; then
  echo "windows-package: --sello va con --firmar" >&2
  exit 2
fi
build=$(realpath -m -- "${args[0]:-build-mingw}")
out=$(realpath -m -- "${args[1]:-$build}")
deps=$(realpath -- "${SOPORTE_WINDEPS:-/var/cache/soporte/mingw}")
root=$(dirname "$deps")
host=x86_64-w64-mingw32

agent="$build/cmd/agent/agent.exe"
ffmpeg="$deps/bin/ffmpeg.exe"
for f in "$agent" "$ffmpeg" "$deps/sources.txt"; do
  [ -f "$f" ] || { echo "windows-package: falta $f (scripts/test-windows.sh lo construye)" >&2; exit 1; }
done

stage="$build/package"
pkg="$stage/soporte-windows"
rm -rf "$stage"
mkdir -p "$pkg/licencias" "$pkg/reenlazar/obj" "$pkg/reenlazar/lib" "$out"
cp "$agent" "$ffmpeg" "$pkg/"
# Ready for a signature: the PE checksum filled in and the length a multiple
# of 8, which is what osslsigncode leaves behind when it removes one. Signing
# then only adds, and removing the signature gives back these bytes exactly.
python3 - "$pkg/agent.exe" "$pkg/ffmpeg.exe" <<'EOF'
import struct, sys

for path in sys.argv[1:]:
    data = bytearray(open(path, "rb").read())
    data += bytes(-len(data) % 8)
    at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64  # OptionalHeader.CheckSum
    struct.pack_into("<I", data, at, 0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", data, at, (total + len(data)) & 0xFFFFFFFF)
    open(path, "wb").write(data)
EOF

# Windows' Notepad of old shows a file without CR LF as one line.
crlf() { sed 's/$/\r/'; }

crlf >"$pkg/LEEME.txt" <<'EOF'
Soporte remoto: el programa que le pide su técnico
===================================================

1. Descomprima la carpeta entera (por ejemplo en el Escritorio).
   agent.exe y ffmpeg.exe tienen que quedar juntos en la misma carpeta.
2. Haga doble clic en agent.exe. Si Windows avisa de que el programa no es
   conocido, pulse «Más información» y «Ejecutar de todas formas» solo si
   lo ha descargado del enlace que le dio su técnico.
3. Se abre una ventana pequeña con su código de soporte. Díctelo a su
   técnico.
4. Antes de que el técnico vea su pantalla o use su ratón y su teclado, la
   ventana se lo pregunta. Diga que sí solo a quien usted ha llamado.
5. En cualquier momento puede pulsar «Quitar el control» (el técnico sigue
   viendo, pero ya no mueve nada) o «Terminar asistencia» (todo se cierra).

ffmpeg.exe es el programa que convierte el sonido de su equipo (y, si el
técnico lo elige, la imagen) para enviarlo; sin él el técnico le ve pero no
oye su equipo.

No se instala nada ni se cambia nada en su equipo: para quitarlo, borre la
carpeta. Lo que ocurre queda anotado en %TEMP%\ZelfoSoporte\soporte.log.

Cómo saber que es el programa auténtico: haga clic con el botón derecho en
agent.exe, elija «Propiedades» y mire la pestaña «Firmas digitales»: debe
figurar quien le dio el programa. La pestaña «Detalles» muestra el producto
y, en «Versión del producto», la versión y el código fuente (commit) del que
se compiló. SHA256SUMS tiene
la suma SHA-256 de cada archivo tal como salió de la compilación, antes de
firmarlo: quien compile ese mismo código obtiene exactamente esos archivos.

Licencias: en la carpeta «licencias». agent.exe y ffmpeg.exe son dos
programas distintos. ffmpeg.exe es software libre bajo la licencia GPL
(versión 2 o posterior) y agent.exe contiene bibliotecas bajo la LGPL; la
carpeta «reenlazar» tiene lo necesario para volver a enlazar agent.exe con
otra versión de ellas. Quien le haya dado este paquete debe darle también,
si lo pide, el código fuente de esas partes.
EOF

# ---- licences: each library's copyright file, and the licence texts ----
# The libraries built from Debian's source packages (name and source
# version, as windows-deps.sh recorded them) and what comes from Debian's
# mingw-w64 packages and headers.
while read -r name version; do
  [ "$version" = ours ] && continue
  src="$root/src/$version"
  [ -f "$src/debian/copyright" ] ||
    { echo "windows-package: falta $src/debian/copyright" >&2; exit 1; }
  cp "$src/debian/copyright" "$pkg/licencias/$name.txt"
done <"$deps/sources.txt"
# x264 only reaches the package inside ffmpeg.exe.
for doc in libz-mingw-w64-dev:zlib mingw-w64-common:mingw-w64 \
           gcc-mingw-w64-base:gcc-runtime libboost1.74-dev:boost \
           nlohmann-json3-dev:nlohmann-json libspdlog-dev:spdlog libfmt-dev:fmt; do
  cp "/usr/share/doc/${doc%%:*}/copyright" "$pkg/licencias/${doc#*:}.txt"
done
for text in GPL-2 GPL-3 LGPL-2.1 Apache-2.0; do
  cp "/usr/share/common-licenses/$text" "$pkg/licencias/$text.txt"
done
crlf >"$pkg/licencias/LEEME.txt" <<'EOF'
Licencias de lo que contiene este paquete
-----------------------------------------

agent.exe enlaza de forma estática: OpenSSL (Apache-2.0), libsrtp2 (BSD),
usrsctp (BSD), libffi (MIT), PCRE2 (BSD), GLib y libnice (LGPL 2.1 o
posterior; libnice también MPL 1.1), libogg (BSD), zlib, el entorno de
ejecución de mingw-w64 y de GCC (con su excepción de biblioteca de
ejecución), y usa las cabeceras de Boost, nlohmann-json, spdlog y fmt.

ffmpeg.exe es FFmpeg compilado con libx264 y libopus: por libx264 el
programa entero se distribuye bajo la GPL (versión 2 o posterior).
FFmpeg es LGPL 2.1 o posterior con partes GPL; x264 es GPL 2 o posterior;
libopus es BSD.

agent.exe no contiene código de FFmpeg ni de x264: arranca ffmpeg.exe como
un programa aparte y le habla por tuberías, así que la GPL de ffmpeg.exe no
se extiende a agent.exe.

Cada archivo NOMBRE.txt es el aviso de derechos de autor y licencia de esa
biblioteca tal como lo publica Debian; los textos completos de las
licencias están en GPL-2.txt, GPL-3.txt, LGPL-2.1.txt y Apache-2.0.txt.
EOF

# ---- the relink kit: agent.exe's own link, with every input beside it ----
# The link command as the build ran it; each object, archive and library
# it names is copied in and named by its place in the kit.
link=$(ninja -C "$build" -t commands cmd/agent/agent.exe | tail -1)
python3 - "$build" "$deps" "$pkg/reenlazar" "$link" <<'EOF'
import os, shlex, shutil, subprocess, sys

build, deps, kit, line = sys.argv[1:]
libdirs = [os.path.join(deps, "lib"), "/usr/x86_64-w64-mingw32/lib"]
# Where Windows' own import libraries and the compiler's runtime live: the
# same toolchain on the relinking machine has them.
toolchain_dirs = [os.path.realpath(d) for d in
                  ("/usr/x86_64-w64-mingw32/lib", "/usr/lib/gcc/x86_64-w64-mingw32")]
cmd = shlex.split(line.replace(": && ", "").replace(" && :", ""))
out = ["x86_64-w64-mingw32-g++-posix"]
copied = {}

def take(path, kind):
    full = path if os.path.isabs(path) else os.path.join(build, path)
    name = os.path.basename(full)
    if kind == "obj":
        # Our own archives keep the module's folder in their name: two
        # modules could have archives of the same name.
        rel = os.path.relpath(full, build)
        name = rel.replace(os.sep, "_") if not rel.startswith("..") else name
    dest = os.path.join(kind, name)
    # The same archive can be named twice by different paths (through a
    # symbolic link or "..").
    real = os.path.realpath(full)
    if copied.get(dest, real) != real:
        sys.exit(f"windows-package: dos archivos para {dest}")
    if dest not in copied:
        copied[dest] = real
        shutil.copy2(full, os.path.join(kit, dest))
        # Debug sections are most of an archive's size and no link needs them.
        # -D: archive members without times or owners.
        subprocess.run(["x86_64-w64-mingw32-strip", "--strip-debug", "-D",
                        os.path.join(kit, dest)], check=True)
    return dest

def toolchain(path):
    real = os.path.realpath(path)
    return any(real.startswith(d + os.sep) for d in toolchain_dirs)

skip = 0
for i, t in enumerate(cmd[1:]):
    if skip:
        skip -= 1
        continue
    if t == "-o":
        out += ["-o", "agent.exe"]
        skip = 1
    elif t.startswith("-Wl,--out-implib") or t.startswith("-Wl,--major-image-version"):
        continue
    elif t.startswith("-L"):
        continue
    elif t.endswith((".obj", ".o", ".res")):  # .res: the compiled resources
        out.append(take(t, "obj"))
    elif t.endswith(".a"):
        full = t if os.path.isabs(t) else os.path.join(build, t)
        base = os.path.basename(full)
        if toolchain(full) and base != "libz.a" and base.startswith("lib"):
            out.append("-l" + base[3:-2])
            continue
        inside = not os.path.relpath(os.path.realpath(full), build).startswith("..")
        out.append(take(t, "obj" if inside else "lib"))
    elif t.startswith("-l"):
        # Windows' own import libraries stay with the toolchain; zlib,
        # which Debian packages for mingw-w64, comes along.
        dirs = libdirs if t == "-lz" else libdirs[:1]
        lib = next((os.path.join(d, f"lib{t[2:]}.a") for d in dirs
                    if os.path.isfile(os.path.join(d, f"lib{t[2:]}.a"))), None)
        out.append(take(lib, "lib") if lib else t)
    else:
        out.append(t)

with open(os.path.join(kit, "enlazar.sh"), "w") as f:
    f.write("#!/bin/sh\n# Vuelve a enlazar agent.exe con lo que hay en obj/ y lib/.\n"
            "cd \"$(dirname \"$0\")\" && exec " + shlex.join(out) + "\n")
os.chmod(os.path.join(kit, "enlazar.sh"), 0o755)
EOF
crlf >"$pkg/reenlazar/LEEME.txt" <<EOF
Volver a enlazar agent.exe
--------------------------

agent.exe lleva GLib y libnice (LGPL) enlazadas de forma estática. Aquí está
lo necesario para enlazarlo de nuevo con otra versión de ellas:

  obj/         los archivos objeto del propio agente (main.cc.obj, sus
               recursos agent.rc.res y una biblioteca estática por módulo)
  lib/         todas las bibliotecas que enlaza, tal como se compilaron
               (libglib-2.0.a, libgio-2.0.a, libgobject-2.0.a, libnice.a y
               las demás)
  enlazar.sh   la orden de enlace tal como se ejecutó

Con el compilador mingw-w64 de GCC (x86_64-w64-mingw32-g++-posix, en Debian
el paquete g++-mingw-w64-x86-64-posix; en Windows, el de MSYS2), sustituya
en lib/ la biblioteca que quiera por la suya, compilada para la misma
interfaz, y ejecute enlazar.sh: el resultado es agent.exe en esta carpeta.

Las bibliotecas se compilaron con scripts/windows-deps.sh a partir de estos
paquetes fuente de Debian:

$(grep -v ' ours$' "$deps/sources.txt" | sed 's/^/  /')

con este compilador (paquetes de Debian):

$(dpkg-query -W gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    mingw-w64-x86-64-dev 2>/dev/null | sed 's/^/  /')
EOF

# ---- checksums, signatures, and the zip ----
# The hashes of what the build made, before any signature: a build of the
# same commit gives the same lines (README: checking a download).
(cd "$pkg" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs -d '\n' sha256sum) >"$stage/SHA256SUMS"
mv "$stage/SHA256SUMS" "$pkg/SHA256SUMS"

if [ -n "$cert" ]; then
  product=$(sed -n 's/^#define SOPORTE_PRODUCT "\(.*\)"$/\1/p' \
    "$build/cmd/agent/generated/agent_version.h")
  stamp=()
  [ -n "$tsa" ] && stamp=(-ts "$tsa")
  for exe in agent.exe ffmpeg.exe; do
    # The password through a pipe: it shows in no process list and no log.
    osslsigncode sign -pkcs12 "$cert" -readpass <(printf '%s' "$SOPORTE_FIRMA_CLAVE") \
      -h sha256 -n "${product:-agent.exe}" "${stamp[@]}" \
      -in "$pkg/$exe" -out "$pkg/$exe.firmado" >"$stage/firma.log" 2>&1 ||
      { cat "$stage/firma.log" >&2; echo "windows-package: no se pudo firmar $exe" >&2; exit 1; }
    mv "$pkg/$exe.firmado" "$pkg/$exe"
  done
  echo "windows-package: agent.exe y ffmpeg.exe firmados con $(basename "$cert")" >&2
fi

# Nothing of the machine or the moment in the zip: every entry with the
# commit's time (in UTC: zip stores local time), the same modes whatever
# the umask, in one order whatever the file system's.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}
chmod -R u=rwX,go=rX "$pkg"
chmod 755 "$pkg/reenlazar/enlazar.sh"
find "$pkg" -exec touch -h -d "@$epoch" {} +
(cd "$stage" && rm -f soporte-windows.zip &&
  find soporte-windows -print | LC_ALL=C sort | TZ=UTC zip -q -X -@ soporte-windows.zip)
mv "$stage/soporte-windows.zip" "$out/soporte-windows.zip"

if [ "$sources" = 1 ]; then
  # The corresponding source of the GPL and LGPL code in the package: the
  # trees the libraries were built from, and the recipe.
  list=()
  while read -r name version; do
    case "$name" in
      ffmpeg|x264|opus|glib|libnice) list+=("src/$version") ;;
    esac
  done <"$deps/sources.txt"
  cp scripts/windows-deps.sh "$stage/windows-deps.sh"
  tar -czf "$out/soporte-windows-fuentes.tar.gz" -C "$root" "${list[@]}" \
    -C "$stage" windows-deps.sh
  echo "windows-package: fuentes en $out/soporte-windows-fuentes.tar.gz" >&2
fi
size=$(stat -c %s "$out/soporte-windows.zip")
sum=$(sha256sum "$out/soporte-windows.zip" | cut -d' ' -f1)
echo "windows-package: soporte-windows.zip $((size / 1024)) KiB, SHA-256 $sum" >&2
echo "$out/soporte-windows.zip"
