#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs every target for
# SECONDS (default 60), all targets at once, so the run takes about SECONDS
# of wall time however many targets there are.  Each target starts from the
# seeds made from the test fixtures, its regression inputs, the matching
# files of the module corpus (../shared/corpus, when there) and every
# EXTRA_SEED_DIR.  Exits non-zero when any target finds a fault; the input
# that shows it is kept in build-fuzz/artifacts/<target>/.
#
# Usage: scripts/fuzz.sh [SECONDS] [EXTRA_SEED_DIR...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
extra_seed_dirs=()
for dir in "$@"; do extra_seed_dirs+=("$(realpath "$dir")"); done

targets=(it_load s3m_load xm_load mod_load packed_decode library_read roundtrip compact stored)
build=$root/build-fuzz
corpus=${ZPK_CORPUS:-$root/../shared/corpus}
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all"

cmake -S . -B "$build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DZPK_LIBFUZZER=ON -DZPK_BUILD_TESTS=OFF -DZPK_BUILD_TOOLS=OFF \
  -DZPK_BUILD_BENCHMARKS=OFF -DZPK_CORPUS_DIR="$corpus" > /dev/null
cmake --build "$build" -j"$(nproc)" --target zpk_fuzz_seeds "${targets[@]/#/zpk_fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
rm -rf "$build/seeds" "$build/corpus-seeds" "$build/logs"
"$build/fuzz/zpk_fuzz_seeds" "$build/seeds"

# The corpus modules each target starts from: those of its format.
link_corpus() {  # target, extensions...
  local dir=$build/corpus-seeds/$1
  mkdir -p "$dir"
  shift
  [ -d "$corpus" ] || return 0
  for extension in "$@"; do
    find "$corpus" -type f -iname "*.$extension" -print0 |
      while IFS= read -r -d '' file; do
        ln -sf "$file" "$dir/$(printf '%s' "$file" | md5sum | cut -c1-16).$extension"
      done
  done
}
link_corpus it_load it
link_corpus s3m_load s3m
link_corpus xm_load xm
link_corpus mod_load mod
link_corpus roundtrip it s3m xm mod
link_corpus packed_decode
link_corpus library_read
link_corpus compact
link_corpus stored

mkdir -p "$build/logs"
pids=()
for target in "${targets[@]}"; do
  work=$build/corpus/$target       # grows from run to run
  artifacts=$build/artifacts/$target/
  mkdir -p "$work" "$artifacts"
  seed_dirs=("$build/seeds/$target" "$build/corpus-seeds/$target")
  [ -d "fuzz/regressions/$target" ] && seed_dirs+=("$root/fuzz/regressions/$target")
  # An input counts as a hang after a minute: every target runs at once,
  # on a machine that may have two cores and other work.
  "$build/fuzz/zpk_fuzz_$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$work" "${seed_dirs[@]}" "${extra_seed_dirs[@]}" > "$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '\n%-14s %12s %8s %8s  %s\n' target executions cov ft result
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$build/logs/$target.log
  status=0
  wait "${pids[$i]}" || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1)
  cov=$(awk '{print $2}' <<< "$coverage")
  ft=$(awk '{print $4}' <<< "$coverage")
  result=ok
  if [ "$status" -ne 0 ]; then
    failed=1
    result="FAULT (exit $status), see $log"
    for artifact in "$build/artifacts/$target"/*; do
      [ -e "$artifact" ] && result+=$'\n'"    reproduce: $build/fuzz/zpk_fuzz_$target $artifact"
    done
  fi
  printf '%-14s %12s %8s %8s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit "$failed"
