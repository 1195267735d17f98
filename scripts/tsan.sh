#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds zpk with ThreadSanitizer in build-tsan/ and runs the tool's
# end-to-end tests there, the tests of a file written behind by another
# thread, the executor's and the ordered stage's, and the pack run
# in-process that records its durable steps: packing
# runs worker and writer threads beside the ordered path, and any data race
# among them fails the run, as does one among threads reading one library
# (the library reader's tests), and among the sessions of the C interface
# (zpk.h) that eight threads use at once on the corpus, and among eight
# threads reading one packed folder of zpk.h at once, and through one
# reader of the collection layer.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B "$build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DZPK_BUILD_BENCHMARKS=OFF -DZPK_BUILD_FUZZERS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target zpk zpk-gen-collection zpk_tests zpk_collection_tests zpk_export_tests zpk_folder_tests
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -R '^(cli|AtomicWrite|Runs/PackSteps|LibraryReader|ZpkSessions|ZpkFolder|RecordedReaderTest)\.|^([A-Za-z]+/)?(Executor|TaskGroup|OrderedStage)'
