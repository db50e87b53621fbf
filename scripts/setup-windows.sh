#!/usr/bin/env bash
# Installs the Windows cross toolchain and Wine, cross-builds the program's
# dependencies from Debian source packages into one static prefix kept
# outside the checkout, and prepares a Wine prefix for the tests.
#
#   scripts/setup-windows.sh                 everything (resumes where it stopped)
#   scripts/setup-windows.sh --print-prefix  the dependency prefix's folder
#   scripts/setup-windows.sh --print-wineprefix
#
# ZM_WINDOWS_PREFIX and ZM_WINEPREFIX choose the folders; ZM_JOBS the compiles.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
self="$here/scripts/setup-windows.sh"
jobs=${ZM_JOBS:-2}
host=x86_64-w64-mingw32

# Source packages, pinned: the prefix is rebuilt only when one of these (or
# this script) changes. The security suite may not serve a source that the
# main suite has, so each is the version a suite here carries.
sources=(
  zlib=1:1.2.13.dfsg-1
  libpng1.6=1.6.39-2+deb12u5
  freetype=2.12.1+dfsg-5+deb12u4
  fmtlib=9.1.0+ds1-2
  re2=20220601+dfsg-1
  libdmtx=0.7.7-1
  googletest=1.12.1-0.2
  openssl=3.0.20-1~deb12u2
)
# Boost is used from the host's headers (they are the same on every system);
# Boost.JSON and Boost.URL compile from their src.hpp inside the project.
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine64 wine nsis unicode-data
  dpkg-dev cmake ninja-build ccache pkg-config python3 python3-six perl
  libboost1.81-dev
)

key=$(sha256sum <"$self" | cut -c1-12)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/zenvir-mostin"
prefix="${ZM_WINDOWS_PREFIX:-$cache/mingw-$key}"
wineprefix="${ZM_WINEPREFIX:-$cache/wine-$key}"

case "${1:-}" in
  --print-prefix) echo "$prefix"; exit 0 ;;
  --print-wineprefix) echo "$wineprefix"; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--print-prefix|--print-wineprefix]" >&2; exit 2 ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
stamps="$prefix/.stamps"
work="$prefix/.build"
mkdir -p "$stamps" "$work"

# step NAME FUNCTION: runs the function once; its stamp marks it done.
step() {
  local name=$1 fn=$2 start
  if [ -f "$stamps/$name" ]; then
    echo "== $name: done before"
    return
  fi
  start=$(date +%s)
  echo "== $name"
  "$fn"
  touch "$stamps/$name"
  echo "== $name: $(( $(date +%s) - start )) s"
}

version_of() {
  local want=$1 s
  for s in "${sources[@]}"; do
    if [ "${s%%=*}" = "$want" ]; then echo "${s#*=}"; return; fi
  done
  return 1
}

install_packages() {
  local missing=() p update=0
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    # The same mirrors and suites as the binary entries, for source packages.
    $sudo tee /etc/apt/sources.list.d/zenvir-mostin-src.sources >/dev/null <<'EOF2'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF2
    update=1
  fi
  if [ ${#missing[@]} -gt 0 ] || [ $update = 1 ]; then $sudo apt-get update -q; fi
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# fetch NAME: the unpacked source of the pinned version, in $work/NAME.
fetch() {
  local name=$1 version dir
  version=$(version_of "$name")
  dir="$work/$name"
  rm -rf "$dir" && mkdir -p "$dir"
  if ! (cd "$dir" && apt-get source -q "$name=$version" >apt-source.log 2>&1); then
    cat "$dir/apt-source.log" >&2
    echo "the source of $name $version cannot be fetched; versions offered now:" >&2
    apt-cache showsrc "$name" | grep '^Version' >&2 || true
    return 1
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

cc="$host-gcc-posix"
cxx="$host-g++-posix"
cmake_cross=(
  -G Ninja
  -DCMAKE_SYSTEM_NAME=Windows
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_RC_COMPILER="$host-windres"
  -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS="-D_WIN32_WINNT=0x0601" -DCMAKE_CXX_FLAGS="-D_WIN32_WINNT=0x0601"
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
)

# cmake_install SOURCE ARGS...: configures, builds and installs with CMake.
cmake_install() {
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-windows" "${cmake_cross[@]}" "$@" >"$src/configure.log" 2>&1 ||
    { cat "$src/configure.log" >&2; return 1; }
  nice cmake --build "$src/build-windows" -j "$jobs" >"$src/build.log" 2>&1 ||
    { tail -50 "$src/build.log" >&2; return 1; }
  cmake --install "$src/build-windows" >/dev/null
}

# Debian's tarball has no makefile for this target: its files compile as they are.
build_zlib() {
  local src
  src=$(fetch zlib)
  mkdir -p "$src/obj" "$prefix/lib" "$prefix/include" "$prefix/lib/pkgconfig"
  (cd "$src" && for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
      inftrees trees uncompr zutil; do
    $cc -O2 -D_WIN32_WINNT=0x0601 -c "$f.c" -o "obj/$f.o"
  done)
  rm -f "$prefix/lib/libz.a"
  $host-ar rcs "$prefix/lib/libz.a" "$src"/obj/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
  local version
  version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$src/zlib.h")
  pc zlib "$version" "-lz" >"$prefix/lib/pkgconfig/zlib.pc"
}

# pc NAME VERSION LIBS: a pkg-config file of the prefix.
pc() {
  printf 'prefix=%s\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\n\nName: %s\nDescription: %s\nVersion: %s\nCflags: -I${includedir}\nLibs: -L${libdir} %s\n' \
    "$prefix" "$1" "$1" "$2" "$3"
}

build_libpng() {
  local src
  src=$(fetch libpng1.6)
  cmake_install "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON -DPNG_HARDWARE_OPTIMIZATIONS=OFF
}

build_freetype() {
  local src
  src=$(fetch freetype)
  # Its gzip support uses our zlib, not a private copy whose symbols clash with it.
  cmake_install "$src" -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
    -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}

build_fmt() {
  local src
  src=$(fetch fmtlib)
  cmake_install "$src" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
}

# The tarball drops RE2's generated Unicode tables; they are made again from
# the Unicode data files Debian ships, not from the network.
build_re2() {
  local src ucd=/usr/share/unicode
  src=$(fetch re2)
  (cd "$src/re2" &&
    sed -i "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$ucd\"|" unicode.py &&
    python3 make_unicode_casefold.py >unicode_casefold.cc &&
    python3 make_unicode_groups.py >unicode_groups.cc &&
    perl make_perl_groups.pl >perl_groups.cc)
  cmake_install "$src" -DRE2_BUILD_TESTING=OFF
  [ -f "$prefix/lib/pkgconfig/re2.pc" ] || pc re2 "${src##*-}" "-lre2" >"$prefix/lib/pkgconfig/re2.pc"
}

# One C file that includes the rest, and no install rules.
build_dmtx() {
  local src version
  src=$(fetch libdmtx)
  version=$(version_of libdmtx)
  mkdir -p "$prefix/lib/pkgconfig"
  (cd "$src" && $cc -O2 -D_WIN32_WINNT=0x0601 -c dmtx.c -o dmtx.o)
  rm -f "$prefix/lib/libdmtx.a"
  $host-ar rcs "$prefix/lib/libdmtx.a" "$src/dmtx.o"
  cp "$src/dmtx.h" "$prefix/include/"
  pc libdmtx "${version%%-*}" "-ldmtx" >"$prefix/lib/pkgconfig/libdmtx.pc"
}

# Windows' own threads, not the pthreads emulation: GoogleTest has native code for them.
build_gtest() {
  local src
  src=$(fetch googletest)
  cmake_install "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
}

build_openssl() {
  local src
  src=$(fetch openssl)
  (cd "$src" &&
    CC=gcc-posix ./Configure mingw64 no-shared no-tests no-module --cross-compile-prefix=$host- \
      --prefix="$prefix" --libdir=lib -D_WIN32_WINNT=0x0601 >configure.log 2>&1 &&
    nice make -j "$jobs" build_libs >build.log 2>&1 &&
    make install_dev >install.log 2>&1) || { tail -50 "$src"/*.log >&2; return 1; }
}

# The host's Boost headers, seen from inside the prefix (the find paths stop there).
link_boost() {
  mkdir -p "$prefix/include"
  ln -sfn /usr/include/boost "$prefix/include/boost"
}

# A prefix of the tests' own: no menu entries, no Mono or Gecko installers,
# and Wine's links to the user's folders point into it. (Wine writes its own
# APPDATA into HKCU\Volatile Environment at the start of every session: a test
# that gives its own deletes it within the session.)
prepare_wine() {
  rm -rf "$wineprefix"
  mkdir -p "$wineprefix/home"
  HOME="$wineprefix/home" WINEPREFIX="$wineprefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d" /usr/lib/wine/wine64 wineboot -i
  HOME="$wineprefix/home" WINEPREFIX="$wineprefix" /usr/lib/wine/wineserver -w
}

total=$(date +%s)
# Checked every time: the machine may be new while the cached prefix is not.
start=$(date +%s)
echo "== packages"
install_packages
echo "== packages: $(( $(date +%s) - start )) s"
step boost link_boost
step zlib build_zlib
step libpng build_libpng
step freetype build_freetype
step fmt build_fmt
step re2 build_re2
step dmtx build_dmtx
step gtest build_gtest
step openssl build_openssl
if [ ! -f "$stamps/cleaned" ]; then
  rm -rf "$work"
  touch "$stamps/cleaned"
fi
if [ ! -f "$wineprefix/.zm-ready" ]; then
  start=$(date +%s)
  echo "== wine prefix"
  prepare_wine
  touch "$wineprefix/.zm-ready"
  echo "== wine prefix: $(( $(date +%s) - start )) s"
fi
# The default prefixes of earlier versions of this script are of no more use.
if [ -z "${ZM_WINDOWS_PREFIX:-}" ] && [ -z "${ZM_WINEPREFIX:-}" ]; then
  for old in "$cache"/mingw-* "$cache"/wine-*; do
    case "$old" in "$prefix" | "$wineprefix" | "$cache/mingw-*" | "$cache/wine-*") ;; *) rm -rf "$old" ;; esac
  done
fi
echo "dependencies: $prefix ($(du -sh "$prefix" | cut -f1)); Wine prefix: $wineprefix; $(( $(date +%s) - total )) s"
