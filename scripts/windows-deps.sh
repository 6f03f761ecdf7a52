#!/usr/bin/env bash
# Builds the agent's libraries for Windows from Debian's own source packages
# with the mingw-w64 toolchain, as static libraries in one prefix outside the
# clone:
#
#   OpenSSL (libssl, libcrypto), libsrtp2, usrsctp, libffi, PCRE2, a minimal
#   libintl of ours, GLib/GIO, libnice, libogg, x264 and libopus; and
#   ffmpeg.exe, the program the agent drives for system sound and its second
#   video source, cut down to what the agent asks of it (bin/ffmpeg.exe).
#
# x264 never goes into agent.exe: only into ffmpeg.exe and the Wine test
# encoder.
#
# zlib is Debian's libz-mingw-w64-dev. Each library is built once and kept
# while its source version and its recipe below (and those of the libraries
# it builds on) are unchanged; delete the prefix to start over. Prints the
# time of each library, and the prefix as the last line; the prefix's
# sources.txt names the source package version of each.
#
#   SOPORTE_WINDEPS_ROOT  where sources, builds and prefixes live
#                         (default /var/cache/soporte)
#   SOPORTE_JOBS          parallel jobs (default 2)
set -eEuo pipefail
trap 'echo "windows-deps: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
root=${SOPORTE_WINDEPS_ROOT:-/var/cache/soporte}
jobs=${SOPORTE_JOBS:-2}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib \
  STRIP=$host-strip WINDRES=$host-windres RC=$host-windres

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

for tool in "$CC" "$CXX" meson ninja nasm cmake pkg-config dpkg-source; do
  command -v "$tool" >/dev/null || {
    echo "windows-deps: $tool is missing (bash scripts/install-deps.sh)" >&2
    exit 1
  }
done
[ -f /usr/$host/lib/libz.a ] || { echo "windows-deps: libz-mingw-w64-dev is missing" >&2; exit 1; }

# Source packages need a deb-src entry for bookworm main.
if ! apt-get source --print-uris -qq openssl >/dev/null 2>&1; then
  echo "deb-src http://deb.debian.org/debian bookworm main" |
    $sudo tee /etc/apt/sources.list.d/bookworm-src.list >/dev/null
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

# One prefix per compiler: a new toolchain starts from nothing.
toolchain=$("$CC" --version | head -1)
prefix="$root/mingw-$(echo "$toolchain" | sha256sum | cut -c1-12)"
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/.stamps" "$root/src" "$root/build"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$host/lib/pkgconfig"
export PKG_CONFIG_PATH=""
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"

cross="$root/build/meson-cross.txt"
cat >"$cross" <<EOF
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkgconfig = 'pkg-config'

[properties]
pkg_config_libdir = ['$prefix/lib/pkgconfig', '/usr/$host/lib/pkgconfig']

[built-in options]
c_args = ['-I$prefix/include']
c_link_args = ['-L$prefix/lib']
cpp_args = ['-I$prefix/include']
cpp_link_args = ['-L$prefix/lib']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF

cmake_toolchain="$root/build/cmake-toolchain.cmake"
cat >"$cmake_toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $WINDRES)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
EOF

meson_build() {  # source folder, build folder, options...
  local src=$1 build=$2
  shift 2
  meson setup "$build" "$src" --cross-file "$cross" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static -Dprefer_static=true \
    --wrap-mode nodownload "$@" >"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  ninja -C "$build" -j "$jobs" install >>"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
}

autotools_build() {  # source folder, build folder, configure options...
  local src=$1 build=$2
  shift 2
  mkdir -p "$build"
  (cd "$build" && "$src/configure" --host=$host --prefix="$prefix" --enable-static \
    --disable-shared "$@") >"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  make -C "$build" -j "$jobs" install >>"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
}

# ---- recipes: build_<name> <source folder> <build folder> ----

build_zlib() { :; }  # Debian's libz-mingw-w64-dev

# Without what neither TLS nor DTLS nor the other libraries use: certificate
# management protocols, message formats and timestamps, engines, and ciphers
# and digests no TLS suite of today offers (about a tenth of its code).
# Without the configuration file either: OpenSSL would read openssl.cnf from
# its build-time folder, which on Windows becomes C:\var\cache\…, a folder
# any user of the computer may create, and the file can load code into the
# agent.
build_openssl() {
  local src=$1 build=$2
  # OpenSSL builds in its source tree.
  cp -a "$src" "$build"
  # Its "built on" date is the source's, not the day of the build: the
  # same source gives the same library.
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)
  export SOURCE_DATE_EPOCH
  (cd "$build" && CC=gcc CXX=g++ AR=ar RANLIB=ranlib RC=windres WINDRES=windres \
    ./Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib \
    no-autoload-config no-engine no-cmp no-cms no-ts no-ct no-srp no-comp no-ui-console no-ec2m \
    no-idea no-camellia no-seed no-aria no-bf no-cast no-rc2 no-rc4 no-rc5 \
    no-md4 no-mdc2 no-whirlpool no-sm2 no-sm3 no-sm4 no-siphash \
    --cross-compile-prefix=$host- CC=gcc-posix CXX=g++-posix) >"$build.log" 2>&1 ||
    { tail -40 "$build.log"; return 1; }
  make -C "$build" -j "$jobs" build_libs >>"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  make -C "$build" install_dev >>"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
}

build_libsrtp2() {
  meson_build "$1" "$2" -Dcrypto-library=openssl -Dcrypto-library-kdf=disabled \
    -Dtests=disabled -Ddoc=disabled
}

build_usrsctp() {
  local src=$1 build=$2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$cmake_toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -Dsctp_build_programs=OFF -Dsctp_build_shared_lib=OFF -Dsctp_werror=OFF \
    >"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  ninja -C "$build" -j "$jobs" install >>"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  # Its .pc file points one folder too deep and misses the socket libraries.
  cat >"$prefix/lib/pkgconfig/usrsctp.pc" <<EOF
prefix=$prefix
Name: usrsctp
Description: SCTP in user space
Version: 0.9.5
Libs: -L\${prefix}/lib -lusrsctp -lws2_32 -liphlpapi
Cflags: -I\${prefix}/include
EOF
}

build_libffi() {
  autotools_build "$1" "$2" --disable-docs --disable-multi-os-directory
}

build_pcre2() {
  CPPFLAGS="$CPPFLAGS -DPCRE2_STATIC" autotools_build "$1" "$2" --disable-pcre2grep-jit \
    --enable-pcre2-8 --disable-pcre2-16 --disable-pcre2-32
}

# GLib wants an intl library even with translations off. Ours returns the
# message it is given.
build_intl() {
  local build=$2
  mkdir -p "$build"
  cat >"$prefix/include/libintl.h" <<'EOF'
#ifndef SOPORTE_LIBINTL_H
#define SOPORTE_LIBINTL_H
#ifdef __cplusplus
extern "C" {
#endif
char* gettext(const char* msgid) __attribute__((format_arg(1)));
char* dgettext(const char* domain, const char* msgid) __attribute__((format_arg(2)));
char* dcgettext(const char* domain, const char* msgid, int category)
    __attribute__((format_arg(2)));
char* ngettext(const char* msgid, const char* plural, unsigned long n)
    __attribute__((format_arg(1))) __attribute__((format_arg(2)));
char* dngettext(const char* domain, const char* msgid, const char* plural, unsigned long n)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char* dcngettext(const char* domain, const char* msgid, const char* plural, unsigned long n,
                 int category) __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char* textdomain(const char* domain);
char* bindtextdomain(const char* domain, const char* dir);
char* bind_textdomain_codeset(const char* domain, const char* codeset);
#ifdef __cplusplus
}
#endif
#endif
EOF
  cat >"$build/intl.c" <<'EOF'
#include <libintl.h>
char* gettext(const char* m) { return (char*)m; }
char* dgettext(const char* d, const char* m) { (void)d; return (char*)m; }
char* dcgettext(const char* d, const char* m, int c) { (void)d; (void)c; return (char*)m; }
char* ngettext(const char* m, const char* p, unsigned long n) { return (char*)(n == 1 ? m : p); }
char* dngettext(const char* d, const char* m, const char* p, unsigned long n) {
  (void)d; return (char*)(n == 1 ? m : p);
}
char* dcngettext(const char* d, const char* m, const char* p, unsigned long n, int c) {
  (void)d; (void)c; return (char*)(n == 1 ? m : p);
}
char* textdomain(const char* d) { return (char*)(d ? d : "messages"); }
char* bindtextdomain(const char* d, const char* dir) { (void)d; return (char*)dir; }
char* bind_textdomain_codeset(const char* d, const char* c) { (void)d; return (char*)c; }
EOF
  "$CC" -O2 -c "$build/intl.c" -I"$prefix/include" -o "$build/intl.o"
  rm -f "$prefix/lib/libintl.a"
  "$AR" rcs "$prefix/lib/libintl.a" "$build/intl.o"
}

build_glib() {
  local src=$1 build=$2
  # Not prefer_static: a static intl would then want a static iconv, which
  # Windows does not need (GLib uses its own converters there).
  meson setup "$build" "$src" --cross-file "$cross" --prefix "$prefix" --libdir lib \
    --buildtype release --default-library static --wrap-mode nodownload \
    -Dprefer_static=false -Dtests=false -Dinstalled_tests=false -Dman=false \
    -Dgtk_doc=false -Dsysprof=disabled -Dlibmount=disabled -Dselinux=disabled \
    -Dxattr=false -Dlibelf=disabled -Dnls=disabled -Ddtrace=false -Dsystemtap=false \
    -Dglib_debug=disabled >"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  # The libraries and their headers only: GLib's programs (gio, gdbus,
  # gsettings, the schema and resource compilers…) serve nothing here, and
  # each links the whole of GIO.
  ninja -C "$build" -j "$jobs" glib/libglib-2.0.a gobject/libgobject-2.0.a \
    gmodule/libgmodule-2.0.a gthread/libgthread-2.0.a gio/libgio-2.0.a >>"$build.log" 2>&1 ||
    { tail -40 "$build.log"; return 1; }
  meson install -C "$build" --no-rebuild --tags devel >>"$build.log" 2>&1 ||
    { tail -40 "$build.log"; return 1; }
}

build_libnice() {
  meson_build "$1" "$2" -Dcrypto-library=openssl -Dgupnp=disabled -Dgstreamer=disabled \
    -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled -Dgtk_doc=disabled
}

build_libogg() {
  autotools_build "$1" "$2"
}

# 8-bit 4:2:0 only, all the agent encodes: the other depths and formats
# would double the build.
build_x264() {
  local src=$1 build=$2
  mkdir -p "$build"
  (cd "$build" && AS=nasm "$src/configure" --host=$host --cross-prefix=$host- \
    --prefix="$prefix" --enable-static --disable-cli --disable-opencl --bit-depth=8 \
    --chroma-format=420) >"$build.log" 2>&1 ||
    { tail -40 "$build.log"; return 1; }
  make -C "$build" -j "$jobs" install-lib-static >>"$build.log" 2>&1 ||
    { tail -40 "$build.log"; return 1; }
}

# Not fortified: mingw-w64's checked string functions live in libssp, which
# no static link here brings along.
build_opus() {
  CPPFLAGS="$CPPFLAGS -D_FORTIFY_SOURCE=0" autotools_build "$1" "$2" --disable-doc \
    --disable-extra-programs
}

# Only what the agent's two command lines use: the GDI grabber and raw PCM
# in, the pipe protocol, scaling and format conversion (and resampling for
# sound), libx264 and libopus, raw H.264 and Ogg out. Static and stripped:
# one file beside agent.exe, needing nothing but Windows' own DLLs. Without
# the link time in its header: the same sources give the same file.
build_ffmpeg() {
  local src=$1 build=$2
  mkdir -p "$build"
  (cd "$build" && "$src/configure" --prefix="$prefix" --arch=x86_64 --target-os=mingw32 \
    --enable-cross-compile --cross-prefix=$host- --cc="$CC" --cxx="$CXX" --ar="$AR" \
    --ranlib="$RANLIB" --strip="$STRIP" --windres="$WINDRES" --pkg-config=pkg-config \
    --pkg-config-flags=--static --extra-cflags="-I$prefix/include" \
    --extra-ldflags="-L$prefix/lib -static -Wl,--no-insert-timestamp" \
    --disable-everything --disable-autodetect --disable-doc --disable-debug \
    --disable-shared --enable-static --enable-gpl --enable-w32threads \
    --disable-ffplay --disable-ffprobe --enable-ffmpeg \
    --disable-network --disable-postproc --enable-swscale --enable-swresample \
    --enable-libx264 --enable-libopus \
    --enable-indev=gdigrab --enable-decoder=bmp,rawvideo,pcm_f32le,pcm_s16le \
    --enable-demuxer=pcm_f32le,pcm_s16le --enable-protocol=pipe \
    --enable-filter=scale,format,null,aresample,aformat,anull \
    --enable-encoder=libx264,libopus --enable-muxer=h264,ogg) >"$build.log" 2>&1 ||
    { tail -40 "$build.log"; tail -40 "$build/ffbuild/config.log" 2>/dev/null; return 1; }
  # strip writes the time of day into the PE header, unless
  # SOURCE_DATE_EPOCH gives it one: the linker's 0.
  SOURCE_DATE_EPOCH=0 make -C "$build" -j "$jobs" ffmpeg.exe >>"$build.log" 2>&1 ||
    { tail -40 "$build.log"; return 1; }
  mkdir -p "$prefix/bin"
  SOURCE_DATE_EPOCH=0 "$STRIP" -o "$prefix/bin/ffmpeg.exe" "$build/ffmpeg.exe"
}

# ---- the libraries: name, Debian source package ("-" for none), deps ----
libraries=(
  "openssl openssl"
  "libsrtp2 libsrtp2 openssl"
  "usrsctp libusrsctp"
  "libffi libffi"
  "pcre2 pcre2"
  "intl -"
  "glib glib2.0 libffi pcre2 intl"
  "libnice libnice glib openssl"
  "libogg libogg"
  "x264 x264"
  "opus opus"
  "ffmpeg ffmpeg x264 opus"
)

# Patches of Debian's that do not fit a Windows build.
unpatch_glib() {
  local src=$1
  patch -R -p1 -d "$src" -s <"$src/debian/patches/debian/02_gettext-desktopfiles-ubuntu.patch"
  patch -R -p1 -d "$src" -s <"$src/debian/patches/01_gettext-desktopfiles.patch"
}

declare -A keyOf
manifest=()
common=$(cat "$cross" "$cmake_toolchain"; declare -f meson_build autotools_build)
total_start=$SECONDS
for entry in "${libraries[@]}"; do
  read -r name package deps <<<"$entry"
  version="ours"
  if [ "$package" != "-" ]; then
    version=$(apt-get source --print-uris -qq "$package" | awk '/\.dsc/ {print $2}' | sed 's/\.dsc$//')
    [ -n "$version" ] || { echo "windows-deps: no source package $package" >&2; exit 1; }
  fi
  key=$( {
    echo "$version"
    echo "$common"
    declare -f "build_$name"
    declare -f "unpatch_$name" 2>/dev/null || true
    for d in $deps; do echo "${keyOf[$d]}"; done
  } | sha256sum | cut -c1-16)
  keyOf[$name]=$key
  manifest+=("$name $version")
  stamp="$prefix/.stamps/$name"
  if [ "$(cat "$stamp" 2>/dev/null)" = "$key" ]; then
    echo "windows-deps: $name ($version) ya está" >&2
    continue
  fi
  echo "windows-deps: $name ($version)…" >&2
  start=$SECONDS
  src="-"
  if [ "$package" != "-" ]; then
    src="$root/src/$version"
    if [ ! -d "$src" ]; then
      rm -rf "$src.tmp" && mkdir -p "$src.tmp"
      (cd "$src.tmp" && apt-get source -qq --download-only "$package" >/dev/null 2>&1)
      dpkg-source -q -x "$src.tmp/$version.dsc" "$src.tmp/tree" >/dev/null
      if declare -F "unpatch_$name" >/dev/null; then "unpatch_$name" "$src.tmp/tree"; fi
      mv "$src.tmp/tree" "$src"
      rm -rf "$src.tmp"
    fi
  fi
  rm -f "$stamp"
  rm -rf "$root/build/$name"
  # The processor time too: on a busy machine the wall time says little.
  cpu=$( { TIMEFORMAT='%0U %0S'; time "build_$name" "$src" "$root/build/$name" >&3 2>&3; } 3>&2 2>&1)
  rm -rf "$root/build/$name"
  echo "$key" >"$stamp"
  read -r user sys <<<"$cpu"
  echo "windows-deps: $name en $((SECONDS - start)) s (procesador: $((user + sys)) s)" >&2
done
echo "windows-deps: listo en $((SECONDS - total_start)) s" >&2
# What each library was built from, for the package's licences and sources.
printf '%s\n' "${manifest[@]}" >"$prefix/sources.txt"
# A fixed name for the newest prefix, for presets and scripts.
ln -sfn "$prefix" "$root/mingw"
echo "$prefix"
