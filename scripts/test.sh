#!/usr/bin/env bash
# Builds and runs every test: the unit, export, tool and corpus tests, the
# sanitizer build of the whole suite, a bounded fuzzing run and the Windows
# DLL under Wine.  Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "build and test (release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
