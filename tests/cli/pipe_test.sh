#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# unpack and verify rebuild tunes on several threads: their outputs and
# messages stay those of one thread, in the order of the tunes.
source "$(dirname "$0")/lib.sh"

# The tune each line of err names, in the order of the lines.
tunes_reported() {
  grep -o 'p/tune-[0-9]*\.zpk' err
}

case_rebuild_order() {
  "$generate" src --modules 64 --sample-kib 16 2> /dev/null
  run pack -o p src
  expect_status 0 pack
  # Damaged tunes between good ones: their failures keep their places.
  for n in 00005 00031 00062; do
    head -c 24 "p/tune-$n.zpk" > cut && mv cut "p/tune-$n.zpk"
  done
  (cd p && ls tune-*.zpk | sed 's|^|p/|') > expected
  for command in "unpack -v -o out p" "verify -v --against src p"; do
    # shellcheck disable=SC2086
    run $command
    expect_status 1 "$command with three damaged tunes"
    tunes_reported > got
    diff expected got > /dev/null || fail "$command reports out of order: $(diff expected got | head -5)"
    [ "$(grep -c 'a damaged packed tune: it is cut short' err)" -eq 3 ] || fail "$command: $(cat err)"
  done
  for module in src/*; do
    case $module in *0000[5]*|*00031*|*00062*) continue ;; esac
    cmp -s "$module" "out/src/$(basename "$module")" || fail "$module does not come back"
  done
  [ "$(ls out/src | wc -l)" -eq 61 ] || fail "expected the 61 undamaged modules: $(ls out/src | wc -l)"
}

# With worker threads pack puts the catalogue's rows while the tunes take
# their names; a tune whose name is taken meanwhile is not recorded.
case_name_taken_while_recording() {
  command -v strace > /dev/null && strace -o /dev/null true 2> /dev/null ||
    { echo "strace cannot trace here: skipped"; exit 77; }
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  "$generate" src --modules 12 --sample-kib 4 2> /dev/null
  # Tunes take their names with renameat2, each slowed here; the last one's
  # name is taken once the first has its own (only while it is free:
  # noclobber opens it with O_EXCL), or the run is made again slower.
  delay=300000
  for attempt in 1 2 3 0; do
    [ "$attempt" -gt 0 ] || fail "the run named tune-00011.zpk first three times"
    rm -rf out
    strace -f -o /dev/null -e trace=renameat2 -e inject=renameat2:delay_enter=$delay \
      "$zpk" pack -j 4 -o out src 2> err > stdout &
    tracer=$!
    wait_until "the first tune's name" test -e out/tune-00000.zpk
    (set -C && echo intruder > out/tune-00011.zpk) 2> /dev/null && break
    wait "$tracer" || true
    delay=$((delay * 4))
  done
  set +e
  wait "$tracer"
  status=$?
  set -e
  expect_status 1 "pack with a tune name taken while packing"
  grep -q 'tune-00011.zpk: a file of this name appeared while packing' err || fail "$(cat err)"
  [ "$(cat out/tune-00011.zpk)" = intruder ] || fail "the intruder was replaced"
  run ls out
  expect_status 0 ls
  grep -q 'src/tune-00010.xm' stdout || fail "a published tune is not recorded: $(cat stdout)"
  if grep -q 'tune-00011' stdout; then fail "the tune that did not take its name is recorded"; fi
}

"case_$case_name"
