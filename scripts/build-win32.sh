#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds ZPKDLL.dll for 32-bit Windows with Debian's mingw-w64 toolchain and
# leaves it at build-win32/ZPKDLL.dll.  LZO is compiled for the target from
# Debian's own lzo2 source package and linked statically.
#
# Needs: g++-mingw-w64-i686 cmake pkg-config make dpkg-dev libxxhash-dev, and a deb-src
# entry for the Debian archive (added here when missing; that needs root or
# sudo).  Reruns reuse the fetched and compiled LZO.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-win32
host=i686-w64-mingw32
cc=$host-gcc-win32
target_cflags="-O2 -msse2 -mfpmath=sse"

log() { printf 'build-win32: %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Source entries for the machine's own Debian archive, so apt-get source
# fetches from the repository its binary packages come from: "deb-src" joins
# "deb" in the Types of deb822 entries, and one-line entries get deb-src twins.
add_debian_source_entries() {
  local added=0 file lines
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && grep -Eq '^URIs:.*/debian(-security)?/?( |$)' "$file" || continue
    grep -q '^Types: deb$' "$file" || continue
    as_root sed -i 's/^Types: deb$/Types: deb deb-src/' "$file"
    added=1
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    lines=$(sed -nE 's#^deb( \[[^]]*\])? ([^ ]*/debian(-security)?/?) (.*)$#deb-src\1 \2 \4#p' "$file")
    [ -n "$lines" ] || continue
    printf '%s\n' "$lines" | as_root tee -a "$file" > /dev/null
    added=1
  done
  if [ "$added" -eq 0 ]; then
    log "no Debian archive entry in /etc/apt to add a deb-src entry for"
    exit 1
  fi
  log "added deb-src entries for the Debian archive"
  as_root apt-get update -qq
}

fetch_lzo_source() {
  local dir=$out/lzo-source
  if ! ls -d "$dir"/lzo2-*/configure > /dev/null 2>&1; then
    if ! apt-cache showsrc lzo2 2> /dev/null | grep -q '^Package: lzo2'; then
      add_debian_source_entries
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    log "fetching Debian's lzo2 source package"
    (cd "$dir" && apt-get source -qq lzo2 > /dev/null)
  fi
  ls -d "$dir"/lzo2-*/ | head -n 1
}

build_lzo() {
  local prefix=$out/lzo
  if [ -f "$prefix/lib/liblzo2.a" ] && [ -f "$prefix/lib/pkgconfig/lzo2.pc" ]; then
    return
  fi
  local source
  source=$(fetch_lzo_source)
  local work=$out/lzo-build
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  log "compiling LZO for $host from $(basename "$source")"
  (cd "$work" &&
    "$source/configure" --host="$host" --prefix="$prefix" \
      --disable-shared --enable-static CC="$cc" CFLAGS="$target_cflags" > configure.log 2>&1 &&
    make -j"$(nproc)" > make.log 2>&1 &&
    make install > install.log 2>&1) || {
    log "LZO build failed; logs in $work"
    exit 1
  }
}

build_lzo
# xxHash is used header-only (XXH_INLINE_ALL): Debian's libxxhash-dev header
# is portable C and serves the target as it is.
install -m 644 /usr/include/xxhash.h "$out/lzo/include/xxhash.h"

generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi
if [ -f "$out/CMakeCache.txt" ]; then generator=(); fi
# -O2 as in the Linux build (GCC 12's -O3 also warns falsely of overflows in
# std::vector inserts).
cmake -S "$root" -B "$out" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DZPK_TARGET_PREFIX="$out/lzo" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZPK_BUILD_TESTS=OFF -DZPK_BUILD_TOOLS=OFF -DZPK_BUILD_BENCHMARKS=OFF \
  -DZPK_BUILD_FUZZERS=OFF > /dev/null
cmake --build "$out" --target ZPKDLL -j"$(nproc)"
test -f "$out/ZPKDLL.dll"
log "built $out/ZPKDLL.dll"
