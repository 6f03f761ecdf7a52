#!/usr/bin/env bash
# Installs from Debian's archive what the agent, its tools and its tests
# need, or only some of it:
#
#   bash scripts/install-deps.sh                 everything (the tests, CI)
#   bash scripts/install-deps.sh demo            building the agent and the
#                                                development server
#   bash scripts/install-deps.sh demo technician  and the headless technician
#                                                (Chromium, Node.js)
#
# Safe to run again; waits while another apt or dpkg holds the lock.
set -eEuo pipefail
trap 'echo "install-deps: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR

# Building the agent and the development server.
demo=(
  cmake ninja-build g++ pkg-config
  libboost-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev ca-certificates
  # the WebRTC stack
  libnice-dev libglib2.0-dev libsrtp2-dev libusrsctp-dev
  # the simulated H.264 encoder transform, and Ogg for system sound
  libx264-dev libogg-dev
  # Unicode: ignorable characters, writing systems and look-alikes of
  # technicians' names (the agent and the development server)
  libicu-dev
)
# A technician in headless Chromium, driven from Node.js. Node.js may come
# from elsewhere than Debian (its npm then clashes with Debian's): only ask
# for Debian's when there is none.
technician=(chromium)
command -v npm >/dev/null 2>&1 || technician+=(nodejs npm)
# The rest of what the tests, benchmarks and fuzzers need.
tests=(
  libopus-dev
  # GoogleTest, Google Benchmark; ffmpeg for test streams and coturn as the
  # TURN relay of the end-to-end tests
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg coturn iproute2 util-linux nftables libavcodec-dev libavutil-dev
  # Firefox as the technician's other browser
  firefox-esr
  # the NV12 benchmark's reference
  libyuv-dev
  # the Windows check: mingw-w64, Wine and a virtual X display (and a look
  # at its windows)
  g++-mingw-w64-x86-64-posix wine wine64 xvfb x11-utils
  # the fuzzers: a clang that compiles the tree, with its libFuzzer runtime
  clang-19 libclang-rt-19-dev
  # the code's layout (.clang-format), checked by the tests
  clang-format-14
  # agent.exe: its libraries are built for Windows from Debian's source
  # packages (scripts/windows-deps.sh)
  meson nasm dpkg-dev libz-mingw-w64-dev
  # the Windows package (scripts/windows-package.sh) and its check: the
  # signature (osslsigncode) and agent.exe's version resource read back
  # (wrestool)
  zip unzip python3 osslsigncode icoutils
)

[ $# -eq 0 ] && set -- demo technician tests
packages=()
for group in "$@"; do
  case "$group" in
    demo) packages+=("${demo[@]}") ;;
    technician) packages+=("${technician[@]}") ;;
    tests) packages+=("${tests[@]}") ;;
    *) echo "install-deps: grupo desconocido «$group» (demo, technician, tests)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: todo lo necesario ya está instalado ($*)"
  exit 0
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# At a terminal apt shows its own progress (downloads, then a bar while
# unpacking); in a log, one line per step.
quiet=(-q)
[ -t 1 ] && quiet=(-o Dpkg::Progress-Fancy=1)
apt_run() {
  # apt waits up to 10 minutes for the dpkg lock; retry a few times on top
  # for the lists lock, which that option does not cover.
  for attempt in 1 2 3 4 5; do
    if $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "${quiet[@]}" "$@"; then
      return 0
    fi
    echo "apt-get $1 falló (intento $attempt); reintento en 10 s" >&2
    sleep 10
  done
  echo "install-deps: apt-get $1 falló cinco veces" >&2
  return 1
}
echo "install-deps: instalando ${#missing[@]} paquetes y sus dependencias: ${missing[*]}"
apt_run update
apt_run install -y --no-install-recommends "${missing[@]}"
