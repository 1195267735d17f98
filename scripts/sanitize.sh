#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds the whole project with AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer in build-asan/ and runs every test there (the fuzz
# targets' replays included).  Any sanitizer report ends its test with a
# failure, so the script fails on the first report.
#
# Usage: scripts/sanitize.sh [CXX]   (default g++; clang++-14 works too)
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${1:-g++}
case "$cxx" in
  clang*) cc=${cxx/clang++/clang} ;;
  *) cc=${cxx/g++/gcc} ;;
esac
build=build-asan
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all"
# clang links its sanitizer runtime into executables only; the shared
# library must take the shared runtime.
case "$cxx" in clang*) flags+=" -shared-libsan" ;; esac

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=report_objects=1

cmake -S . -B "$build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DZPK_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
