#!/usr/bin/env bash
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
    [ "$(grep -c 'not a packed tune, or a damaged one' err)" -eq 3 ] || fail "$command: $(cat err)"
  done
  for module in src/*; do
    case $module in *0000[5]*|*00031*|*00062*) continue ;; esac
    cmp -s "$module" "out/src/$(basename "$module")" || fail "$module does not come back"
  done
  [ "$(ls out/src | wc -l)" -eq 61 ] || fail "expected the 61 undamaged modules: $(ls out/src | wc -l)"
}

"case_$case_name"
