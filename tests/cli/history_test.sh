#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of runs: each pack records the tree as it is now, and the
# packed folder keeps every run's tree (unpack --run, ls --run, log).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/runs_lib.sh"
umask 022



case_runs() {
  make_tree
  run pack -o packed src
  expect_status 0 first pack
  grep -q 'run 1: 8 files added, 0 changed, 0 moved, 0 removed' err || fail "run 1: $(cat err)"
  cp -a src first
  change_tree
  run pack -o packed src
  expect_status 0 second pack
  grep -q 'run 2: 1 file added, 1 changed, 2 moved, 3 removed' err || fail "run 2: $(cat err)"
  # Nothing was deleted from the folder: the first run's tunes stay.
  [ -e packed/two.zpk ] && [ -e packed/three.zpk ] && [ -e packed/one.zpk ] ||
    fail "a tune of run 1 went: $(ls packed)"

  run unpack -o latest packed
  expect_status 0 unpack of the latest run
  exactly src latest/src
  [ "$(ls latest)" = src ] || fail "more than the tree came back: $(ls latest)"
  run unpack --run 1 -o older packed
  expect_status 0 unpack of run 1
  exactly first older/src
  rm -rf back && run unpack --run 2 -o back packed
  expect_status 0 unpack of run 2, the latest
  exactly src back/src

  "$zpk" log packed > log
  [ "$(awk 'NR > 1 { print $1, $4, $5, $6, $7 }' log)" = "$(printf '1 8 0 0 0\n2 1 1 2 3')" ] ||
    fail "log: $(cat log)"
  "$zpk" log --json packed > log.json
  grep -q '"run": 2, "time_ns": [0-9]*, "added": 1, "changed": 1, "moved": 2, "removed": 3' log.json ||
    fail "log --json: $(cat log.json)"

  # ls of each run lists its tree.
  "$zpk" ls --run 1 packed > ls1
  "$zpk" ls packed > ls2
  while IFS='|' read -r listed path; do
    grep -q " $path\$" "$listed" || fail "$listed lacks $path: $(cat "$listed")"
  done <<'TABLE'
ls1|src/a/two.xm
ls1|src/b/four.it
ls1|src/a/notes.txt
ls2|src/c/four.it
ls2|src/c/renamed.s3m
ls2|src/b/new.it
TABLE
  while IFS='|' read -r listed path; do
    ! grep -q " $path\$" "$listed" || fail "$listed lists $path: $(cat "$listed")"
  done <<'TABLE'
ls1|src/b/new.it
ls2|src/a/two.xm
ls2|src/c/six.s3m
ls2|src/a/notes.txt
TABLE

  run verify packed --against src
  expect_status 0 verify against the tree of the latest run
  run verify packed --against first
  expect_status 1 verify against the tree of run 1
  run unpack --run 3 -o none packed
  expect_status 1 unpack of a run not recorded
  grep -q 'records no run 3 (its runs are 1 to 2)' err || fail "$(cat err)"

  # Nothing changed: nothing written, no run.
  listing packed > before
  run pack -o packed src
  expect_status 0 pack with nothing changed
  grep -q 'no new run: nothing changed' err || fail "$(cat err)"
  listing packed > after
  diff before after > /dev/null || fail "a pack with nothing changed wrote: $(diff before after)"
}

# A pack killed (SIGKILL) while it removes and adds files leaves a folder
# that verifies and unpacks to the tree before it or the tree it recorded.
case_killed_with_removals() {
  "$generate" src/old --modules 12 --sample-kib 128 --seed 3 2> /dev/null
  "$generate" more --modules 24 --sample-kib 256 --seed 4 2> /dev/null
  "$zpk" pack -q --best -o packed src
  cp -a src before
  find src/old -type f | sort | head -4 | xargs rm
  mv more src/new
  set +e
  "$zpk" pack -q --best -j 1 -o packed src 2> pack.err &
  pack=$!
  set -e
  wait_until "pack $pack to take the lock" inside_run "$pack" packed
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -KILL "$pack" 2> /dev/null || true
  set +e
  wait "$pack"
  status=$?
  set -e
  [ "$status" -eq 137 ] || [ "$status" -eq 0 ] || fail "exit $status: $(cat pack.err)"
  run verify packed
  expect_status 0 "verify after the kill (exit $status)"
  run unpack -o out packed
  expect_status 0 unpack after the kill
  if diff -r before out/src > /dev/null; then
    [ "$(grep -c . < <("$zpk" log packed))" -eq 2 ] || fail "the tree before with a run more"
  else
    diff -r src out/src > /dev/null || fail "neither tree: $(diff -rq src out/src | head -5)"
    [ "$(grep -c . < <("$zpk" log packed))" -eq 3 ] || fail "the tree after without its run"
  fi
  run pack -q -o packed src
  expect_status 0 the pack after the kill
  run verify packed --against src
  expect_status 0 verify after the next pack
}

# A catalogue of version 5 (no runs), made from one of this version, reads
# as one run and is moved to version 7 by the next pack: what it held is
# run 1.
case_version5_catalogue() {
  command -v sqlite3 > /dev/null || { echo "no sqlite3" >&2; exit 77; }
  make_tree
  "$zpk" pack -q -o packed src
  cp -a src first
  sqlite3 packed/catalogue.sqlite 'DROP TABLE zpk_seal_buckets; DROP TABLE zpk_seal_tables;
    DROP TABLE zpk_row_set; ALTER TABLE modules DROP COLUMN run;
    ALTER TABLE others DROP COLUMN run; ALTER TABLE folders DROP COLUMN run; DROP TABLE runs;
    DROP TABLE past_modules; DROP TABLE past_others; DROP TABLE past_folders;
    PRAGMA user_version = 5'
  rm packed/.catalogue.rows
  "$zpk" log packed > log
  [ "$(awk 'NR > 1 { print $1, $2, $3, $4 }' log)" = "1 - 8 0" ] || fail "log: $(cat log)"
  run unpack -o back packed
  expect_status 0 unpack of a version 5 catalogue
  exactly src back/src
  change_tree
  run pack -o packed src
  expect_status 0 pack into a version 5 catalogue
  grep -q 'run 2: ' err || fail "$(cat err)"
  [ "$(sqlite3 packed/catalogue.sqlite 'PRAGMA user_version')" = 7 ] || fail "not moved to 7"
  run unpack --run 1 -o older packed
  expect_status 0 unpack of its run 1
  exactly first older/src
  run verify packed --against src
  expect_status 0 verify after the move
}

# One generated module (of seed $1) at src/x/same.it and src/y/same.it,
# the second with its own mode and time.
two_copies() {
  "$generate" gen --modules 1 --seed "$1" 2> /dev/null
  mkdir -p src/x src/y
  cp gen/tune-00000.it src/x/same.it
  cp gen/tune-00000.it src/y/same.it
  chmod 0600 src/y/same.it
  touch -d '1999-01-01' src/y/same.it
}

# Two byte-identical modules at two paths both come back, each with its own
# mode and time, and a run that removes one keeps the other.
case_identical_modules() {
  two_copies 21
  run pack -o packed src
  expect_status 0 pack of two identical modules
  run unpack -o back packed
  expect_status 0 unpack
  exactly src back/src
  rm src/x/same.it
  run pack -o packed src
  expect_status 0 pack after one copy went
  grep -q 'run 2: 0 files added, 0 changed, 0 moved, 1 removed' err || fail "$(cat err)"
  rm -rf back && run unpack -o back packed
  exactly src back/src
}

# Modules of the same bytes share one tune: each path its row, with its
# own mode and time; a copy added later takes the tune, one removed leaves
# it to the others, one changed gets a tune of its own.  Every run's tree
# comes back exactly.
case_shared_tune() {
  two_copies 23
  tunes() { find packed -maxdepth 1 -name '*.zpk' | wc -l; }
  # step: what changes in src, the tunes then, what the run line says.
  while IFS='|' read -r step change count line; do
    eval "$change"
    run pack -o packed src
    expect_status 0 "pack: $step"
    [ "$(tunes)" -eq "$count" ] || fail "$step: $(tunes) tunes, not $count"
    grep -q "$line" err || fail "$step: $(cat err)"
    rm -rf back && run unpack -o back packed
    expect_status 0 "unpack: $step"
    exactly src back/src
    cp -a src "tree-$step"
    run verify packed --against src
    expect_status 0 "verify: $step"
  done <<'STEPS'
two|:|1|run 1: 2 files added
third|mkdir -p src/z; cp -p src/x/same.it src/z/same.it; chmod 0640 src/z/same.it|1|run 2: 1 file added, 0 changed
removed|rm src/x/same.it|1|run 3: 0 files added, 0 changed, 0 moved, 1 removed
changed|"$generate" gen2 --modules 1 --seed 25 2> /dev/null; cp gen2/tune-00000.it src/y/same.it|2|run 4: 0 files added, 1 changed
STEPS
  local run=1
  for step in two third removed changed; do
    rm -rf older && run unpack --run "$run" -o older packed
    expect_status 0 "unpack --run $run"
    exactly "tree-$step" older/src
    run=$((run + 1))
  done
  # ls: each path its line, the two left naming one tune.
  "$zpk" ls packed > listed
  shared=$(awk '/src\/z\/same.it/ { print $0 }' listed)
  [ -n "$shared" ] || fail "ls: $(cat listed)"
  [ "$(grep -c 'same' listed)" -eq 2 ] || fail "ls: $(cat listed)"
  # One tune named: every path still recorded for it comes back.
  tune=$(sqlite3 packed/catalogue.sqlite "SELECT tune FROM modules WHERE path = 'src/z/same.it'")
  rm -rf one && run unpack -o one "packed/$tune"
  expect_status 0 unpack of the shared tune
  [ "$(cd one && find . -type f)" = ./src/z/same.it ] || fail "$(cd one && find . -type f)"
  cmp src/z/same.it one/src/z/same.it || fail "not the module"
}

# A damaged tune that two paths share is told once, naming both.
case_damaged_shared_tune() {
  "$generate" gen --modules 1 --seed 24 2> /dev/null
  mkdir -p src/x src/y
  cp gen/tune-00000.it src/x/same.it
  cp gen/tune-00000.it src/y/same.it
  "$zpk" pack -q -o packed src
  tune=$(ls packed/*.zpk)
  size=$(stat -c %s "$tune")
  printf '\x55' | dd of="$tune" bs=1 seek=$((size - 2)) conv=notrunc 2> /dev/null
  run verify packed --against src
  expect_status 1 verify of a damaged tune
  [ "$(grep -c "^zpk verify: $tune" err)" -eq 1 ] || fail "$(cat err)"
  grep -q "src/x/same.it, src/y/same.it" err || fail "$(cat err)"
}

"case_$case_name"
