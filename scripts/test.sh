#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds and runs every test: the unit, export, tool and corpus tests, the
# sanitizer build of the whole suite, the tool under ThreadSanitizer, a
# bounded fuzzing run and the Windows DLL under Wine.  Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir build --output-on-failure -j"$jobs" | tee "$log"

step "the whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
bash scripts/sanitize.sh

step "the tool's threads under ThreadSanitizer"
bash scripts/tsan.sh

step "fuzzing every parser (45 seconds per target, all at once)"
bash scripts/fuzz.sh 45

step "the 32-bit Windows DLL under Wine, against the Linux library"
bash scripts/test-win32.sh

# The suite's count, as the closing line.
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
skipped=$(grep -c '\*\*\*Skipped' "$log" || true)
printf '\ntests: %d passed, 0 failed, %d skipped\n' "$((total - skipped))" "$skipped"
