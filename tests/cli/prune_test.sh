#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of zpk prune: what only older runs need goes, the kept
# runs' trees come back exactly, and a prune stopped at any moment leaves
# the folder as it was or as it makes it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/runs_lib.sh"
umask 022

# Every file of folder $1 with its bytes, mode and time: what a run that
# writes nothing leaves as it was.
snapshot() {
  (cd "$1" && find . -type f -printf '%p %m %T@ ' -exec sha1sum {} \; | LC_ALL=C sort)
}
# The runs zpk log lists for folder $1, one line.
runs_of() {
  "$zpk" log "$1" | awk 'NR > 1 { printf "%s ", $1 }'
}
# The files of folder $1 are exactly those its catalogue names: no tune,
# library or stored file more, and no prune record (SQLite may leave its
# journal, which is its own).
no_strays() {
  local named present
  named=$(sqlite3 "$1/catalogue.sqlite" "SELECT tune FROM modules UNION SELECT tune FROM
    past_modules UNION SELECT name FROM libraries UNION SELECT stored FROM others UNION
    SELECT stored FROM past_others" | LC_ALL=C sort)
  present=$(cd "$1" && find . -type f ! -name catalogue.sqlite ! -name .catalogue.rows \
    ! -name .zpk.lock ! -name catalogue.sqlite-journal | sed 's|^\./||' | LC_ALL=C sort)
  [ "$named" = "$present" ] || fail "$1 holds other files than it names: $(diff <(echo "$named") <(echo "$present"))"
}


# Two runs of src in folder packed ($@: pack's options); first holds the
# tree of run 1.
two_runs() {
  make_tree
  "$zpk" pack -q "$@" -o packed src
  cp -a src first
  change_tree
  "$zpk" pack -q "$@" -o packed src
}

# The sequence a collection goes through, under each form of library: a
# prune keeps the latest run alone, which unpacks exactly; the tunes only
# run 1 needed, its stored text and the entries no kept tune uses are gone,
# the library shrank under a new name, and every kept tune rebuilds.
case_prune_latest() {
  printf 'open sesame\n' > password
  while IFS='|' read -r form options; do
    rm -rf src first packed back gen
    # shellcheck disable=SC2086
    two_runs $options
    local password=()
    [[ $options == *password* ]] && password=(--password-file password)
    before=$(stat -c %s packed/samples.zrb)
    entries_before=$(entry_count packed/samples.zrb)
    run prune packed
    expect_status 0 "$form: prune"
    grep -q '1 run kept, 1 removed' err || fail "$form: $(cat err)"
    grep -q '3 tunes and 1 stored file removed' err || fail "$form: $(cat err)"
    [ "$(runs_of packed)" = "2 " ] || fail "$form: log: $("$zpk" log packed)"
    [ ! -e packed/samples.zrb ] && [ -f packed/samples.zrb-2 ] ||
      fail "$form: the library was not written anew: $(ls packed)"
    [ "$(stat -c %s packed/samples.zrb-2)" -lt "$before" ] || fail "$form: the library did not shrink"
    [ "$(entry_count packed/samples.zrb-2)" -lt "$entries_before" ] || fail "$form: no entry dropped"
    no_strays packed
    run verify "${password[@]}" packed --against src
    expect_status 0 "$form: verify after the prune"
    run unpack "${password[@]}" -o back packed
    expect_status 0 "$form: unpack after the prune"
    exactly src back/src
    run unpack --run 1 -o older packed
    expect_status 1 "$form: unpack of the run pruned"
    grep -q 'records no run 1 (its runs are 2 to 2)' err || fail "$form: $(cat err)"
    # A pack after it grows the library as renamed.
    "$generate" gen3 --modules 1 --seed 13 2> /dev/null
    mv gen3/tune-00000.it src/b/later.it
    run pack "${password[@]}" -o packed src
    expect_status 0 "$form: pack after the prune"
    [ ! -e packed/samples.zrb ] || fail "$form: the pack made another library: $(ls packed)"
    run verify "${password[@]}" packed --against src
    expect_status 0 "$form: verify after the pack"
  done <<'TABLE'
compressed|
plain|--plain
scrambled|--password-file password
TABLE
}

# --keep 2 of three runs keeps the last two, each of whose trees comes back
# exactly; what only run 1 needed is gone.
case_keep_two() {
  two_runs
  cp -a src second
  rm src/c/four.it
  printf 'new text\n' > src/c/text.txt
  "$zpk" pack -q -o packed src
  run prune --keep 2 packed
  expect_status 0 prune --keep 2
  grep -q '2 runs kept, 1 removed' err || fail "$(cat err)"
  [ "$(runs_of packed)" = "2 3 " ] || fail "log: $("$zpk" log packed)"
  no_strays packed
  run unpack --run 2 -o older packed
  expect_status 0 unpack of run 2
  exactly second older/src
  run unpack -o latest packed
  expect_status 0 unpack of run 3
  exactly src latest/src
  run verify packed --against src
  expect_status 0 verify after --keep 2
  # Keeping more runs than there are changes nothing, and --keep 0 is refused.
  snapshot packed > before
  run prune --keep 5 packed
  expect_status 0 prune --keep 5
  [ "$(snapshot packed)" = "$(cat before)" ] || fail "--keep 5 wrote"
  run prune --keep 0 packed
  expect_status 2 prune --keep 0
}

# A prune with nothing to prune writes nothing, neither on a folder of one
# run nor on one pruned already; nor does one on a folder that is no
# packed folder.
case_nothing_to_prune() {
  make_tree
  "$zpk" pack -q -o packed src
  snapshot packed > before
  run prune packed
  expect_status 0 prune of one run
  [ "$(snapshot packed)" = "$(cat before)" ] || fail "a prune of one run wrote: $(ls -la packed)"
  change_tree
  "$zpk" pack -q -o packed src
  "$zpk" prune -q packed
  snapshot packed > before
  run prune packed
  expect_status 0 second prune
  grep -q '0 tunes and 0 stored files removed, 0 tunes rewritten; 0 library entries dropped' err ||
    fail "$(cat err)"
  [ "$(snapshot packed)" = "$(cat before)" ] || fail "a second prune wrote"
  mkdir empty
  run prune empty
  expect_status 1 prune of a folder without a catalogue
  [ -z "$(ls -A empty)" ] || fail "prune wrote into a folder without a catalogue: $(ls -A empty)"
}

# A library is written anew once any entry is unused by the kept tunes;
# with --lazy only once a tenth of them are, and below, the unused entries
# stay in it under its name until a later lazy prune finds that share,
# which then drops them all.  Of 40 modules sharing 113 entries, the first one
# leaves 3 unused, the first twenty 64.
case_compact_share() {
  "$generate" src --modules 40 --seed 5 2> /dev/null
  "$zpk" pack -q -o start src
  mv src base
  first_modules() { find src -type f | LC_ALL=C sort | head -"$1"; }
  while IFS='|' read -r what removed options compacted; do
    rm -rf src P back
    cp -a base src
    cp -a start P
    # shellcheck disable=SC2046
    rm $(first_modules "$removed")
    "$zpk" pack -q -o P src
    entries_before=$(entry_count P/samples.zrb)
    # shellcheck disable=SC2086
    run prune $options P
    expect_status 0 "$what: prune"
    if [ "$compacted" = yes ]; then
      [ ! -e P/samples.zrb ] && [ -f P/samples.zrb-2 ] || fail "$what: not written anew: $(ls P)"
      [ "$(entry_count P/samples.zrb-2)" -lt "$entries_before" ] || fail "$what: no entry dropped"
    else
      [ -f P/samples.zrb ] && [ ! -e P/samples.zrb-2 ] || fail "$what: written anew: $(ls P)"
      [ "$(entry_count P/samples.zrb)" -eq "$entries_before" ] || fail "$what: entries dropped"
      grep -q '0 library entries dropped (3 unused left' err || fail "$what: $(cat err)"
    fi
    [ "$(runs_of P)" = "2 " ] || fail "$what: log: $("$zpk" log P)"
    no_strays P
    run verify P --against src
    expect_status 0 "$what: verify after the prune"
    run unpack -o back P
    expect_status 0 "$what: unpack after the prune"
    exactly src back/src
  done <<'TABLE'
one of forty|1||yes
twenty of forty, --lazy|20|--lazy|yes
one of forty, --lazy|1|--lazy|no
TABLE
  # The three the last row left and those four more modules leave unused
  # make the share: a lazy prune drops them all, so that a full one then
  # finds none.
  # shellcheck disable=SC2046
  rm $(first_modules 4)
  "$zpk" pack -q -o P src
  run prune --lazy P
  expect_status 0 prune past the share
  [ ! -e P/samples.zrb ] && [ -f P/samples.zrb-2 ] || fail "not written anew: $(ls P)"
  no_strays P
  snapshot P > before
  run prune P
  expect_status 0 prune after it
  [ "$(snapshot P)" = "$(cat before)" ] || fail "an unused entry was left: a full prune wrote"
  run verify P --against src
  expect_status 0 verify past the share
}

# A prune killed (SIGKILL) at any moment leaves a folder that verifies and
# unpacks to the latest tree, with run 1 still whole (before) or gone
# (after); the next prune or pack removes what the killed one left.
case_killed_while_pruning() {
  "$generate" src/old --modules 300 --sample-kib 16 --seed 3 2> /dev/null
  "$generate" more --modules 100 --sample-kib 16 --seed 4 2> /dev/null
  "$zpk" pack -q -o start src
  cp -a src first
  find src/old -type f | sort | head -100 | xargs rm
  mv more src/new
  "$zpk" pack -q -o start src
  local killed=0 before=0 after=0
  for round in 1 2 3 4 5 6 7 8; do
    rm -rf P out older
    cp -a start P
    set +e
    "$zpk" prune -q P 2> prune.err &
    prune=$!
    set -e
    # Killed once inside the run (the lock held), then after a random part
    # of a tenth of a second.
    wait_until "prune $prune to take the lock" inside_run "$prune" P
    sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
    kill -KILL "$prune" 2> /dev/null && killed=$((killed + 1))
    set +e
    wait "$prune"
    status=$?
    set -e
    [ "$status" -eq 137 ] || [ "$status" -eq 0 ] || fail "round $round: exit $status: $(cat prune.err)"
    run verify P --against src
    expect_status 0 "round $round: verify after the kill"
    run unpack -o out P
    expect_status 0 "round $round: unpack after the kill"
    exactly src out/src
    case $(runs_of P) in
      "1 2 ")
        before=$((before + 1))
        run unpack --run 1 -o older P
        expect_status 0 "round $round: unpack of run 1 after the kill"
        exactly first older/src ;;
      "2 ") after=$((after + 1)) ;;
      *) fail "round $round: runs $(runs_of P)" ;;
    esac
    # What it left goes with the next run that writes the folder: a pack
    # in odd rounds (which leaves the runs as they are), a prune else.
    if [ $((round % 2)) -eq 1 ]; then
      run pack -o P src
      expect_status 0 "round $round: pack after the kill"
    else
      run prune P
      expect_status 0 "round $round: prune after the kill"
      [ "$(runs_of P)" = "2 " ] || fail "round $round: runs after the prune: $(runs_of P)"
    fi
    no_strays P
    run verify P --against src
    expect_status 0 "round $round: verify after the next run"
  done
  [ "$killed" -gt 0 ] || { echo "every prune ended before its kill: skipped"; exit 77; }
  echo "$killed of 8 prunes killed: $before left the folder as it was, $after as pruned"
}

# A catalogue that names a tune, library or stored file outside the folder
# (or by an absolute path) is refused before anything is removed; and a
# crafted prune record removes nothing outside the folder, nor any file
# the catalogue names.
case_crafted_names() {
  two_runs
  cp -a packed clean
  mkdir outside
  printf 'my notes\n' > outside/notes.txt
  printf 'my tune\n' > outside/victim.zpk
  while IFS='|' read -r what value sql; do
    rm -rf packed && cp -a clean packed
    sqlite3 packed/catalogue.sqlite "$sql DROP TABLE zpk_seal_buckets; DROP TABLE zpk_seal_tables; DROP TABLE zpk_row_set;"
    rm packed/.catalogue.rows
    before=$(snapshot packed; snapshot outside)
    run prune packed
    expect_status 1 "prune of a catalogue naming $value"
    grep -qF "packed/catalogue.sqlite: damaged or crafted: it records the $what \"$value\"" err ||
      fail "$value: $(cat err)"
    [ "$(snapshot packed; snapshot outside)" = "$before" ] || fail "$value: prune removed or wrote"
  done <<TABLE
tune|../outside/victim.zpk|UPDATE past_modules SET tune = '../outside/victim.zpk' WHERE tune = 'two.zpk';
tune|$work/outside/victim.zpk|UPDATE modules SET tune = '$work/outside/victim.zpk' WHERE tune = 'five.zpk';
library|../outside/notes.txt|UPDATE libraries SET name = '../outside/notes.txt';
path|../outside/notes.txt|UPDATE past_others SET stored = '../outside/notes.txt';
path|$work/outside/notes.txt|UPDATE past_others SET stored = '$work/outside/notes.txt';
TABLE

  rm -rf packed && cp -a clean packed
  stored=$(sqlite3 packed/catalogue.sqlite "SELECT stored FROM others LIMIT 1")
  printf '%s\n' "T ../outside/victim.zpk" "T $work/outside/victim.zpk" "L ../outside/notes.txt" \
    "S files/../../outside/notes.txt" "S $stored" "T one-2.zpk" "L samples.zrb" > packed/.zpk.prune
  run prune packed
  expect_status 0 "prune after a crafted record"
  [ -f outside/notes.txt ] && [ -f outside/victim.zpk ] || fail "a file outside was removed"
  [ ! -e packed/.zpk.prune ] || fail "the record stayed"
  run verify packed --against src
  expect_status 0 verify after a crafted record
}

# A prune of a folder a pack holds fails at once with --no-wait, and else
# waits for it, writing nothing meanwhile.
case_locked() {
  two_runs
  hold_lock() {
    rm -f release
    (exec 9> packed/.zpk.lock && flock 9 && until [ -e release ]; do sleep 0.05; done) &
    holder=$!
    wait_until "the lock to be taken" bash -c '! flock -n packed/.zpk.lock true'
  }
  hold_lock
  snapshot packed > before
  run prune --no-wait packed
  expect_status 1 prune --no-wait of a locked folder
  grep -q 'packed: another pack of this folder is running' err || fail "$(cat err)"
  [ "$(snapshot packed)" = "$(cat before)" ] || fail "prune --no-wait wrote"
  "$zpk" prune packed 2> err &
  waiting=$!
  wait_until "prune to wait for the lock" grep -q 'waiting for another pack of packed' err
  [ "$(snapshot packed)" = "$(cat before)" ] || fail "prune wrote while the folder was locked"
  touch release
  wait "$holder"
  set +e
  wait "$waiting"
  status=$?
  set -e
  expect_status 0 the waiting prune
  [ "$(runs_of packed)" = "2 " ] || fail "the waiting prune did not prune: $(runs_of packed)"
}

"case_$case_name"
