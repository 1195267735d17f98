#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# unpack writes its files on writer threads: what each file comes to, and
# every message, stay those of writing the files one after another.
source "$(dirname "$0")/lib.sh"

# The module file of src named tune-$1.*
module_of() {
  (cd src && ls "tune-$1".*)
}

# Files that fail on the writers (names taken before the run) between tunes
# that fail before they are written (cut short): each tune gets one line, in
# the order of the tunes, and only the free names are written.
case_write_outcomes_in_order() {
  "$generate" src --modules 48 --sample-kib 4 2> /dev/null
  run pack -o p src
  expect_status 0 pack
  head -c 24 p/tune-00012.zpk > cut && mv cut p/tune-00012.zpk
  mkdir -p out/src
  echo kept > "out/src/$(module_of 00003)"
  mkdir "out/src/$(module_of 00009)"
  ln -s nowhere "out/src/$(module_of 00020)"
  run unpack -v -o out p
  expect_status 1 "unpack with three names taken and a cut tune"
  while IFS='|' read -r tune message; do
    grep -qF "$message" err || fail "tune $tune: no '$message' in: $(cat err)"
  done <<TABLE
00003|out/src/$(module_of 00003): exists (-f overwrites it)
00009|out/src/$(module_of 00009): exists (-f overwrites it)
00012|p/tune-00012.zpk: a damaged packed tune: it is cut short
00020|out/src/$(module_of 00020): a file of this name appeared while unpacking: kept
TABLE
  # The first tune each line names, in order: every tune once.
  awk 'match($0, /tune-[0-9]+/) { print substr($0, RSTART, RLENGTH) }' err > got
  seq -f 'tune-%05g' 0 47 > expected
  diff expected got > /dev/null || fail "lines out of the tunes' order: $(diff expected got | head -5)"
  grep -q ': 44 modules rebuilt, 4 failed' err || fail "$(cat err)"
  [ "$(cat "out/src/$(module_of 00003)")" = kept ] && [ -d "out/src/$(module_of 00009)" ] &&
    [ "$(readlink "out/src/$(module_of 00020)")" = nowhere ] || fail "a taken name was replaced"
  for module in src/*; do
    case $module in *-00003.* | *-00009.* | *-00012.* | *-00020.*) continue ;; esac
    cmp -s "$module" "out/$module" || fail "$module does not come back"
  done
  [ -z "$(ls -A out/src | grep tmp)" ] || fail "temporary files left: $(ls -A out/src)"
}

# Two folders record modules under the same paths: the later tune's file
# fails as an existing one, or with -f replaces the earlier's, as in turn.
case_same_path_twice() {
  "$generate" a/src --modules 24 --sample-kib 4 --seed 1 2> /dev/null
  "$generate" b/src --modules 24 --sample-kib 4 --seed 2 2> /dev/null
  cmp -s a/src/tune-00000.it b/src/tune-00000.it && fail "the two seeds gave the same module"
  run pack -o pa a/src
  expect_status 0 pack a
  run pack -o pb b/src
  expect_status 0 pack b
  run unpack -o out pa pb
  expect_status 1 "unpack of two folders with the same paths"
  [ "$(grep -c ': exists (-f overwrites it)' err)" -eq 24 ] || fail "$(cat err)"
  diff -r a/src out/src > /dev/null || fail "the earlier folder's modules were not kept"
  run unpack -f -o out pa pb
  expect_status 0 "unpack -f of two folders with the same paths"
  diff -r b/src out/src > /dev/null || fail "the later folder's modules did not replace them"
}

# Where a file written without a name cannot be given one (no /proc, a file
# system that refuses), it is written as a temporary file that is renamed.
case_unnamed_refused() {
  command -v strace > /dev/null && strace -o /dev/null true 2> /dev/null ||
    { echo "strace cannot trace here: skipped"; exit 77; }
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  "$generate" src --modules 24 --sample-kib 4 2> /dev/null
  run pack -o p src
  expect_status 0 pack
  for error in ENOENT EPERM; do
    rm -rf out
    # A trace file per thread (trace.TID), so that each call is on one line.
    rm -f trace.*
    strace -ff -o trace -e trace=linkat,renameat2 -e inject=linkat:error=$error \
      "$zpk" unpack -o out p 2> err > stdout || fail "unpack with linkat failing ($error): $(cat err)"
    grep -q "^linkat(.*$error.*INJECTED" trace.* || fail "linkat was not refused: $(cat trace.* | head -3)"
    diff -r src out/src > /dev/null || fail "linkat failing ($error): modules differ"
    [ -z "$(ls -A out/src | grep tmp)" ] || fail "temporary files left: $(ls -A out/src)"
  done
}

"case_$case_name"
