#!/usr/bin/env bash
# Installs what the agent, its tools and its tests need from Debian's archive.
# Safe to run again; waits while another apt or dpkg holds the lock.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # libraries
  libboost-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev ca-certificates
  # the WebRTC stack
  libnice-dev libglib2.0-dev libsrtp2-dev libusrsctp-dev
  # the simulated H.264 encoder transform, and Ogg/Opus for system sound
  libx264-dev libogg-dev libopus-dev
  # tests and benchmarks: GoogleTest, Google Benchmark; the technician's side
  # of the end-to-end tests is Debian's Chromium driven from Node.js, with
  # ffmpeg for test streams and coturn as the TURN relay
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  chromium firefox-esr ffmpeg coturn iproute2 util-linux nftables libavcodec-dev libavutil-dev
  # the NV12 benchmark's reference
  libyuv-dev
  # the Windows check: mingw-w64, Wine and a virtual X display
  g++-mingw-w64-x86-64-posix wine wine64 xvfb
  # the fuzzers: a clang that compiles the tree, with its libFuzzer runtime
  clang-19 libclang-rt-19-dev
  # agent.exe: its libraries are built for Windows from Debian's source
  # packages (scripts/windows-deps.sh)
  meson nasm dpkg-dev libz-mingw-w64-dev
)
# Node.js may come from elsewhere than Debian (its npm then clashes with
# Debian's): only ask for Debian's when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_run() {
  # apt waits up to 10 minutes for the dpkg lock; retry a few times on top
  # for the lists lock, which that option does not cover.
  for attempt in 1 2 3 4 5; do
    if $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q "$@"; then
      return 0
    fi
    echo "apt-get $1 falló (intento $attempt); reintento en 10 s" >&2
    sleep 10
  done
  return 1
}
echo "instalando: ${missing[*]}"
apt_run update
apt_run install -y --no-install-recommends "${missing[@]}"
