#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Installs everything the project needs on a Debian 12 machine (run as root,
# or it uses sudo).  Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# The Windows build and its test need the 32-bit Wine and the sources of
# Debian's LZO package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
if [ -f /etc/apt/sources.list.d/debian.sources ] &&
   ! grep -q '^Types:.*deb-src' /etc/apt/sources.list.d/debian.sources; then
  $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  cmake ninja-build g++ pkg-config git ca-certificates \
  liblzo2-dev libsqlite3-dev libzstd-dev libxxhash-dev help2man libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev \
  clang-14 libclang-rt-14-dev llvm-14 \
  lzop zstd time rsync dpkg-dev strace procps sqlite3 tcl libfuse3-dev fuse3 \
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32 \
  > /dev/null
