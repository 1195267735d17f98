#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of growing a packed folder, whose library file is
# appended to in place: grow_test.sh CASE ZPK GENERATOR CORPUS_DIR.
source "$(dirname "$0")/lib.sh"

# Whether the library of folder $2 is larger than $3 bytes (pack $1 appends
# to it), or the pack is over.
library_grew() {
  [ "$(stat -c %s "$2/samples.zrb")" -gt "$3" ] || ended "$1"
}

# Every module unpack rebuilt under $1 is byte for byte an original in src,
# and at least one was; else says which is not.  A recorded module comes
# back under $1/src as its own original; one of a tune that a killed run
# named but did not record comes back under the name the tune gives.
rebuilt_same() {
  local module count=0 originals
  originals=$(find src -type f -exec sha1sum {} + | cut -d' ' -f1 | sort -u)
  while IFS= read -r module; do
    case $module in
      "$1"/src/*) cmp "$module" "src/${module#"$1"/src/}" || return 1 ;;
      *) grep -qx "$(sha1sum < "$module" | cut -d' ' -f1)" <<< "$originals" ||
        { echo "$module is no original"; return 1; } ;;
    esac
    count=$((count + 1))
  done < <(find "$1" -type f)
  [ "$count" -gt 0 ] || { echo "no module rebuilt"; return 1; }
}

# Reads the folder P over and over until the file stop appears: each verify
# passes and each unpack rebuilds every recorded module byte for byte.  What
# fails is appended to reader.fail.
read_over_and_over() {
  local passes=0
  until [ -e stop ]; do
    "$zpk" verify -q P > /dev/null 2> reader.err ||
      { echo "verify during a pack: $(cat reader.err)" >> reader.fail; }
    rm -rf reader.out
    if "$zpk" unpack -q -o reader.out P > /dev/null 2> reader.err; then
      rebuilt_same reader.out > reader.cmp 2>&1 ||
        echo "unpack during a pack: $(cat reader.cmp)" >> reader.fail
    else
      echo "unpack during a pack: $(cat reader.err)" >> reader.fail
    fi
    passes=$((passes + 1))
  done
  echo "$passes" > reader.passes
}

# A pack that grows a folder killed (SIGKILL) at any moment, while other
# processes read the folder, leaves a folder that verifies: the modules the
# killed run did not record have no tune, every recorded one unpacks byte
# for byte, and a later pack completes the collection.
case_killed_while_growing() {
  "$generate" src/first --modules 10 --sample-kib 256 2> /dev/null
  "$generate" more --modules 100 --sample-kib 256 --seed 5 2> /dev/null
  # Compressed at the best level: slow enough for the kills to land inside
  # the run, and the form every grow keeps.
  "$zpk" pack -q --best -j 2 -o P src
  read_over_and_over &
  reader=$!
  trap 'touch stop; wait "$reader" 2> /dev/null; rm -rf "$work"' EXIT
  killed=0
  for round in 1 2 3 4 5 6 7 8; do
    # Each round brings modules of its own, and the ones an earlier killed
    # run may have left unrecorded are packed again.
    mkdir "src/round-$round"
    find more -type f | sort | head -12 | while IFS= read -r module; do
      mv "$module" "src/round-$round/"
    done
    before=$(stat -c %s P/samples.zrb)
    set +e
    "$zpk" pack -q --best -j 1 -o P src 2> pack.err &
    pack=$!
    set -e
    # Killed once inside the run (the lock held) or once the library grows,
    # then after a random part of a second.
    if [ $((round % 2)) -eq 0 ]; then
      wait_until "pack $pack to take the lock" inside_run "$pack" P
    else
      wait_until "pack $pack to grow the library" library_grew "$pack" P "$before"
    fi
    sleep "$((RANDOM % 2)).$((RANDOM % 10))$((RANDOM % 10))"
    kill -KILL "$pack" 2> /dev/null && killed=$((killed + 1))
    set +e
    wait "$pack"
    status=$?
    set -e
    [ "$status" -eq 137 ] || [ "$status" -eq 0 ] || fail "round $round: exit $status: $(cat pack.err)"

    run verify P --against src
    [ "$status" -le 1 ] || fail "round $round: verify exit $status: $(cat err)"
    # Only modules without a tune fail, with the folders the killed run did
    # not record (this round's, and the time of the one it was made in);
    # the summary line aside.
    unexpected=$(grep -v -e '^zpk verify: src/.*: no packed tune for it in P$' \
      -e '^zpk verify: src/round-[0-9]*: a folder not recorded in P$' \
      -e '^zpk verify: src: its modification time differs from the one recorded in P$' \
      -e '^zpk verify: [0-9]* tunes decoded, ' err || true)
    [ -z "$unexpected" ] || fail "round $round: $unexpected"
    rm -rf out
    run unpack -o out P
    expect_status 0 "round $round: unpack"
    rebuilt_same out || fail "round $round: a rebuilt module differs from its original"
  done
  [ "$killed" -gt 0 ] || { echo "every pack ended before its kill: skipped"; exit 77; }

  run pack -q --best -o P src
  expect_status 0 "the pack after the kills"
  run verify P --against src
  expect_status 0 "verify after the last pack"

  touch stop
  wait "$reader"
  [ ! -e reader.fail ] || fail "$(head -5 reader.fail)"
  [ "$(cat reader.passes)" -gt 0 ] || fail "the reader never read the folder"
  echo "$killed of 8 packs killed; the folder read $(cat reader.passes) times meanwhile"
}

"case_$case_name"
