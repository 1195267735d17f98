#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# The edit-compile-test loop: configures and builds build/ (as test.sh
# does), then runs the unit and export tests only, without the tool's shell
# cases (cli.*), the install check and the slowest cases (every prefix of a
# file, library files of several MiB read from disk).  Arguments go
# to ctest (e.g. -R Session).  scripts/test.sh runs everything.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" \
  -E '^cli\.|^install$|EveryPrefixOf|^LibraryFileFromDisk\.' "$@"
