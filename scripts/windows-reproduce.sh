#!/usr/bin/env bash
# Shows that the Windows build is reproducible: builds agent.exe, ffmpeg.exe
# and soporte-windows.zip twice from one commit, each time in a fresh clone
# in another folder, at another time, with another umask and time zone, and
# compares the two byte for byte. Prints the SHA-256 of each file of each
# build; exits 1 when a file differs.
#
#   windows-reproduce.sh [--rapido] [commit] [folder]
#       (defaults: HEAD, and /tmp/soporte-reproduce; the folder is emptied)
#
# The first build takes the libraries and ffmpeg.exe from the machine's
# cache (scripts/windows-deps.sh, which built each from nothing at its own
# time); the second builds them all again from nothing, in its own empty
# folder that a private mount namespace puts at /var/cache/soporte, where
# every build of them lives (the folder is part of the build, as the
# compiler is: OpenSSL and GLib keep it in their code), so that the cache
# and other builds are left alone. That needs root, and about half an hour
# on two cores. --rapido takes them from the cache both times: it compares
# agent.exe and the zip alone, in a few minutes.
#
# The zip's files are compared unsigned: a signature is the signer's, not the
# build's (README: checking a download).
set -eEuo pipefail
trap 'echo "windows-reproduce: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/.."

quick=0
args=()
for a in "$@"; do
  case "$a" in
    --rapido) quick=1 ;;
    -*) echo "windows-reproduce: opción desconocida $a" >&2; exit 2 ;;
    *) args+=("$a") ;;
  esac
done
commit=$(git rev-parse --verify "${args[0]:-HEAD}^{commit}")
work=$(realpath -m -- "${args[1]:-/tmp/soporte-reproduce}")
clone=$(pwd)
cache=/var/cache/soporte
if [ "$quick" = 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "windows-reproduce: sin --rapido hace falta root (unshare -m)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
echo "windows-reproduce: commit $commit en $work" >&2

# build <name> <umask> <time zone> <libraries: cache or nuevas>: one build
# into $work/<name>/.
build() {
  local name=$1 mask=$2 zone=$3 libraries=$4
  # Folder names of different lengths: a path that leaks in changes sizes.
  local dir="$work/$name"
  mkdir -p "$dir/out"
  git clone -q --no-checkout "$clone" "$dir/soporte-$name"
  git -C "$dir/soporte-$name" checkout -q --detach "$commit"
  local steps="
    set -e
    cd '$dir/soporte-$name'
    prefix=\$(bash scripts/windows-deps.sh)
    export SOPORTE_WINDEPS=\$prefix
    cmake --preset mingw -B '$dir/compilado' >/dev/null
    cmake --build '$dir/compilado' --target agent -j \${SOPORTE_JOBS:-2}
    bash scripts/windows-package.sh '$dir/compilado' '$dir/out' >/dev/null
    cp '$dir/compilado/cmd/agent/agent.exe' \"\$prefix/bin/ffmpeg.exe\" '$dir/out/'
  "
  local start=$SECONDS
  if [ "$libraries" = cache ]; then
    (umask "$mask" && TZ=$zone bash -c "$steps") >"$dir/build.log" 2>&1
  else
    mkdir -p "$dir/cache" "$cache"
    (umask "$mask" && TZ=$zone unshare -m bash -c \
      "mount --make-rprivate / && mount --bind '$dir/cache' '$cache' && $steps") \
      >"$dir/build.log" 2>&1
  fi || { tail -30 "$dir/build.log" >&2; echo "windows-reproduce: la compilación $name falló" >&2; exit 1; }
  echo "windows-reproduce: compilación $name en $((SECONDS - start)) s" >&2
}

build a 022 UTC cache
if [ "$quick" = 1 ]; then
  build segunda 077 America/Bogota cache
else
  build segunda 077 America/Bogota nuevas
fi

status=0
for f in agent.exe ffmpeg.exe soporte-windows.zip; do
  a=$(sha256sum "$work/a/out/$f" | cut -d' ' -f1)
  b=$(sha256sum "$work/segunda/out/$f" | cut -d' ' -f1)
  if [ "$a" = "$b" ]; then
    echo "iguales   $a  $f"
  else
    echo "DISTINTOS $a  $f (primera)"
    echo "          $b  $f (segunda)"
    status=1
  fi
done
if [ "$status" != 0 ]; then
  # Which of the zip's files differ, for whoever looks into it.
  for n in a segunda; do
    mkdir -p "$work/$n/zip" && unzip -q -o "$work/$n/out/soporte-windows.zip" -d "$work/$n/zip"
  done
  diff -rq "$work/a/zip" "$work/segunda/zip" >&2 || true
  echo "windows-reproduce: las dos compilaciones difieren (en $work)" >&2
fi
exit "$status"
