#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds ZPKDLL.dll for 32-bit Windows with Debian's mingw-w64 toolchain and
# leaves it at build-win32/ZPKDLL.dll.  LZO, SQLite and zstd are compiled for
# the target from Debian's own source packages (lzo2, sqlite3, libzstd) and
# linked statically.
#
# Needs: g++-mingw-w64-i686 cmake pkg-config make dpkg-dev libxxhash-dev tcl
# (SQLite's amalgamation is made by its Tcl scripts), and a deb-src entry for
# the Debian archive (added here when missing; that needs root or sudo).
# Reruns reuse the fetched and compiled libraries.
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

# The unpacked source of Debian's source package $1, fetched into
# $out/$1-source on the first run: its folder.  A version the archive's
# index names but no longer serves (a security update moved on) gives way
# to the other versions the index knows.
fetch_source() {
  local package=$1 dir=$out/$1-source
  if ! ls -d "$dir"/*/debian > /dev/null 2>&1; then
    # grep -c reads it all: -q would stop apt-cache with SIGPIPE, a failure here.
    if ! apt-cache showsrc "$package" 2> /dev/null | grep -c "^Package: $package\$" > /dev/null; then
      add_debian_source_entries
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    log "fetching Debian's $package source package"
    local version fetched=0
    if (cd "$dir" && apt-get source -qq "$package" > ../$package-fetch.log 2>&1); then
      fetched=1
    else
      for version in $(apt-cache showsrc "$package" | sed -n 's/^Version: //p'); do
        rm -rf "$dir"
        mkdir -p "$dir"
        if (cd "$dir" && apt-get source -qq "$package=$version" > ../$package-fetch.log 2>&1); then
          fetched=1
          break
        fi
      done
    fi
    if [ "$fetched" -eq 0 ]; then
      log "could not fetch the $package source package; see $out/$package-fetch.log"
      exit 1
    fi
  fi
  dirname "$(ls -d "$dir"/*/debian | head -n 1)"
}

# Where the libraries built for the target are installed: headers, static
# libraries and pkg-config files.
prefix=$out/target

build_lzo() {
  if [ -f "$prefix/lib/liblzo2.a" ] && [ -f "$prefix/lib/pkgconfig/lzo2.pc" ]; then
    return
  fi
  local source
  source=$(fetch_source lzo2)
  local work=$out/lzo-build
  rm -rf "$work"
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

# A pkg-config file for a library installed in the prefix: its name, its
# version, its name for -l.
write_pc() {
  mkdir -p "$prefix/lib/pkgconfig"
  cat > "$prefix/lib/pkgconfig/$1.pc" << PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 compiled for $host from Debian's source package
Version: $2
Libs: -L\${libdir} -l$3
Cflags: -I\${includedir}
PC
}

# SQLite, from the amalgamation its own Tcl scripts make of the package's
# sources (configured for the build machine: the amalgamation is the same C
# for every target), compiled with the cross compiler.  Windows' own
# mutexes make it thread-safe; it loads no extension.
build_sqlite() {
  if [ -f "$prefix/lib/libsqlite3.a" ] && [ -f "$prefix/lib/pkgconfig/sqlite3.pc" ]; then
    return
  fi
  local source
  source=$(fetch_source sqlite3)
  local work=$out/sqlite-build
  rm -rf "$work"
  mkdir -p "$work" "$prefix/include" "$prefix/lib"
  log "compiling SQLite for $host from $(basename "$source")"
  # shellcheck disable=SC2086 # the flags are words
  (cd "$work" &&
    "$source/configure" > configure.log 2>&1 &&
    make sqlite3.c > make.log 2>&1 &&
    "$cc" $target_cflags -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
      -c sqlite3.c -o sqlite3.o > compile.log 2>&1 &&
    "$host-ar" rcs "$prefix/lib/libsqlite3.a" sqlite3.o) || {
    log "SQLite build failed; logs in $work"
    exit 1
  }
  install -m 644 "$work/sqlite3.h" "$work/sqlite3ext.h" "$prefix/include/"
  write_pc sqlite3 "$(cat "$source/VERSION")" sqlite3
}

# zstd's library without its dictionary builder, legacy formats or threads
# (the C interface starts none): its C files compiled as they are.
build_zstd() {
  if [ -f "$prefix/lib/libzstd.a" ] && [ -f "$prefix/lib/pkgconfig/libzstd.pc" ]; then
    return
  fi
  local source
  source=$(fetch_source libzstd)
  local work=$out/zstd-build
  rm -rf "$work"
  mkdir -p "$work" "$prefix/include" "$prefix/lib"
  log "compiling zstd for $host from $(basename "$source")"
  local file objects=()
  for file in "$source"/lib/{common,compress,decompress}/*.c; do
    objects+=("$work/$(basename "$file" .c).o")
    # shellcheck disable=SC2086 # the flags are words
    "$cc" $target_cflags -DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0 -DZSTD_NO_TRACE \
      -I"$source/lib" -I"$source/lib/common" -c "$file" -o "${objects[-1]}" \
      >> "$work/compile.log" 2>&1 || {
      log "zstd build failed; log in $work/compile.log"
      exit 1
    }
  done
  "$host-ar" rcs "$prefix/lib/libzstd.a" "${objects[@]}"
  install -m 644 "$source"/lib/{zstd.h,zstd_errors.h,zdict.h} "$prefix/include/"
  local version
  version=$(sed -nE 's/^#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) +([0-9]+).*/\2/p' \
    "$source/lib/zstd.h" | paste -sd .)
  write_pc libzstd "$version" zstd
}

build_lzo
build_sqlite
build_zstd
# xxHash is used header-only (XXH_INLINE_ALL): Debian's libxxhash-dev header
# is portable C and serves the target as it is.
install -m 644 /usr/include/xxhash.h "$prefix/include/xxhash.h"

generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi
if [ -f "$out/CMakeCache.txt" ]; then generator=(); fi
# -O2 as in the Linux build (GCC 12's -O3 also warns falsely of overflows in
# std::vector inserts).
cmake -S "$root" -B "$out" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DZPK_TARGET_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZPK_BUILD_TESTS=OFF -DZPK_BUILD_TOOLS=OFF -DZPK_BUILD_BENCHMARKS=OFF \
  -DZPK_BUILD_FUZZERS=OFF -DZPK_BUILD_EXAMPLES=OFF > /dev/null
cmake --build "$out" --target ZPKDLL -j"$(nproc)"
test -f "$out/ZPKDLL.dll"
log "built $out/ZPKDLL.dll"
