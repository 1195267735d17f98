#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of what a packed folder gives back: the bytes as they were
# read, permission bits and modification times, large files in bounded
# memory, and each folder PATH under the name recorded for it.
source "$(dirname "$0")/lib.sh"
umask 022


# A file that grows while pack reads it fails, named, with exit 1, and is
# not recorded: the rest of the run is, and the folder verifies.  A module,
# a small other file and one large enough to be read a piece at a time.
case_changed_while_read() {
  local grow
  grow="$(dirname "$zpk")/grow_on_read.so"
  [ -f "$grow" ] || { echo "no $grow" >&2; exit 77; }
  "$generate" gen --modules 3 2> /dev/null
  for victim in tune-00001.xm notes.txt big.bin; do
    rm -rf src packed back
    cp -r gen src
    printf 'notes\n' > src/notes.txt
    head -c 1000 /dev/urandom > src/other.txt
    truncate -s 20M src/big.bin
    set +e
    ZPK_GROW_ON_READ="$(realpath "src/$victim")" LD_PRELOAD="$grow" \
      ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
      "$zpk" pack -o packed src 2> err > stdout
    status=$?
    set -e
    expect_status 1 "pack while src/$victim grows"
    grep -q "src/$victim: .*changed while it was read" err ||
      fail "$victim is not reported as changed: $(cat err)"
    [ "$(grep -c 'changed while it was read' err)" -eq 1 ] || fail "others reported: $(cat err)"
    run verify packed
    expect_status 0 "verify after src/$victim grew"
    run unpack -o back packed
    expect_status 0 "unpack after src/$victim grew"
    [ ! -e "back/src/$victim" ] || fail "src/$victim was recorded though it changed"
    cmp -s src/other.txt back/src/other.txt && cmp -s src/tune-00000.it back/src/tune-00000.it ||
      fail "the rest of the run did not come back ($victim)"
  done
}

# Permission bits and modification times of every file and folder come back
# (set-id and sticky bits not), and no file is stored more readable than it
# was: a content stored for a 0644 file and a 0600 one is kept 0600.
case_modes_and_times() {
  "$generate" src --modules 3 2> /dev/null
  mkdir -p src/empty src/sub/deeper
  printf 'secret\n' > src/secret.txt && cp src/secret.txt src/public-copy.txt
  printf '#!/bin/sh\necho hi\n' > src/sub/run.sh
  printf 'read only\n' > src/sub/deeper/ro.txt
  truncate -s 12M src/sub/big.bin
  chmod 0600 src/secret.txt src/tune-00001.xm
  chmod 0755 src/sub/run.sh
  chmod 0444 src/sub/deeper/ro.txt
  chmod 0640 src/sub/big.bin
  chmod 0700 src/empty
  chmod 0750 src/sub
  chmod 2755 src/sub/deeper
  local stamp=1
  while IFS= read -r path; do
    touch -d "@$((1000000000 + stamp * 86400)).$((stamp * 111111111 % 1000000000))" "$path"
    stamp=$((stamp + 1))
  done < <(find src -depth)
  run pack -o packed src
  expect_status 0 pack
  for stored in packed/files/*; do
    if cmp -s "$stored" src/secret.txt; then
      [ "$(stat -c %a "$stored")" = 600 ] || fail "secret stored $(stat -c %a "$stored")"
    fi
    if cmp -s "$stored" src/sub/big.bin; then
      [ "$(stat -c %a "$stored")" = 640 ] || fail "big.bin stored $(stat -c %a "$stored")"
    fi
  done
  run unpack -o back packed
  expect_status 0 unpack
  # The set-id bit of src/sub/deeper is not given back.
  listing src | sed 's|^\./sub/deeper d 2755 |./sub/deeper d 755 |' > expected
  listing back/src > got
  diff expected got > /dev/null || fail "not as packed: $(diff expected got | head -10)"
  cmp src/sub/big.bin back/src/sub/big.bin || fail "big.bin"
  run verify packed --against src
  expect_status 0 verify --against
  chmod 0644 src/secret.txt src/tune-00001.xm
  run verify packed --against src
  expect_status 1 verify --against after chmod
  grep -q 'src/secret.txt: its permission bits differ' err &&
    grep -q 'src/tune-00001.xm: its permission bits differ' err || fail "$(cat err)"
}

# A catalogue of version 2 (no modes, folder times or roots) unpacks as
# before, its files made by the umask; a pack into it upgrades it.
case_version2_catalogue() {
  command -v sqlite3 > /dev/null || { echo "no sqlite3" >&2; exit 77; }
  "$generate" src --modules 2 2> /dev/null
  printf 'secret\n' > src/secret.txt && chmod 0600 src/secret.txt src/tune-00000.it
  mkdir src/empty
  run pack -o packed src
  expect_status 0 pack
  # As that zpk made it: its tables, each sample record a row of its own,
  # and without the seal of its rows either.
  local hex=0123456789ABCDEF index='' nibble
  for nibble in 1 0 3 2 5 4 7 6; do  # little-endian: the last byte's high nibble first
    index="($index * 16 + instr('$hex', substr(hex(m.records), 8 * n.i + $((nibble + 1)), 1)) - 1)"
    index=${index/#(\ \* 16 + /(}
  done
  sqlite3 packed/catalogue.sqlite "
    CREATE TABLE m2(tune TEXT PRIMARY KEY, path TEXT UNIQUE, size INTEGER NOT NULL,
      mtime_ns INTEGER NOT NULL, hash BLOB NOT NULL, library TEXT NOT NULL, type TEXT NOT NULL,
      tune_size INTEGER NOT NULL, added_bytes INTEGER NOT NULL, tune_hash BLOB);
    INSERT INTO m2 SELECT m.tune, m.path, m.size, m.mtime_ns, m.hash, l.name, m.type,
      m.tune_size, m.added_bytes, m.tune_hash FROM modules m JOIN libraries l ON l.id = m.library;
    CREATE TABLE records(tune TEXT NOT NULL, position INTEGER NOT NULL, entry INTEGER NOT NULL,
      PRIMARY KEY(tune, position));
    CREATE INDEX records_by_entry ON records(entry);
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
    INSERT INTO records SELECT m.tune, n.i, $index FROM modules m JOIN n ON n.i < length(m.records) / 4;
    CREATE TABLE e2(library TEXT NOT NULL, entry INTEGER NOT NULL, hash BLOB NOT NULL,
      tune TEXT NOT NULL, signature BLOB, PRIMARY KEY(library, entry));
    INSERT INTO e2 SELECT l.name, e.entry, e.hash, coalesce(m.tune, ''), e.signature
      FROM entries e JOIN libraries l ON l.id = e.library LEFT JOIN modules m ON m.id = e.module;
    CREATE TABLE o2(path TEXT PRIMARY KEY, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
      hash BLOB NOT NULL, stored TEXT NOT NULL, form TEXT NOT NULL, stored_size INTEGER NOT NULL);
    INSERT INTO o2 SELECT path, size, mtime_ns, hash, stored, form, stored_size FROM others;
    CREATE TABLE f2(path TEXT PRIMARY KEY);
    INSERT INTO f2 SELECT path FROM folders;
    DROP TABLE modules; DROP TABLE entries; DROP TABLE others; DROP TABLE folders;
    DROP TABLE roots; DROP TABLE libraries; DROP TABLE zpk_seal_buckets; DROP TABLE zpk_seal_tables; DROP TABLE zpk_row_set;
    DROP TABLE runs; DROP TABLE past_modules; DROP TABLE past_others; DROP TABLE past_folders;
    ALTER TABLE m2 RENAME TO modules; ALTER TABLE e2 RENAME TO entries;
    ALTER TABLE o2 RENAME TO others; ALTER TABLE f2 RENAME TO folders;
    PRAGMA user_version = 2" || fail "no version 2 catalogue made"
  [ "$(sqlite3 packed/catalogue.sqlite 'SELECT count(*) FROM records')" -gt 0 ] || fail "no records"
  rm packed/.catalogue.rows
  run verify packed
  expect_status 0 verify of a version 2 catalogue
  run unpack -o back packed
  expect_status 0 unpack of a version 2 catalogue
  [ "$(stat -c %a back/src/secret.txt back/src/tune-00000.it)" = "$(printf '644\n644')" ] &&
    [ -d back/src/empty ] && cmp src/secret.txt back/src/secret.txt ||
    fail "$(stat -c '%n %a' back/src/*)"
  run pack -o packed src
  expect_status 0 pack into a version 2 catalogue
  [ "$(sqlite3 packed/catalogue.sqlite 'PRAGMA user_version')" = 7 ] || fail "not upgraded"
  run unpack -o again packed
  expect_status 0 unpack of the upgraded catalogue
  [ "$(stat -c %a again/src/secret.txt again/src/tune-00000.it)" = "$(printf '600\n600')" ] ||
    fail "the modes are not recorded on upgrading: $(stat -c '%n %a' again/src/*)"
}

# A large other file goes through pack, unpack and verify in memory that
# does not grow with it (peak resident set, in KiB, from GNU time).
case_bounded_memory() {
  [ -x /usr/bin/time ] || { echo "no GNU time" >&2; exit 77; }
  "$generate" src --modules 3 2> /dev/null
  truncate -s 300M src/video.bin
  printf 'not only zeros' | dd of=src/video.bin bs=1 seek=200000000 conv=notrunc status=none
  local bound=$((100 * 1024)) peak
  for command in "pack -o packed src" "verify packed" "verify packed --against src" \
                 "unpack -o back packed"; do
    # shellcheck disable=SC2086
    /usr/bin/time -f %M -o peak "$zpk" $command 2> err > stdout ||
      { cat err >&2; fail "zpk $command"; }
    peak=$(tail -1 peak)
    [ "$peak" -lt "$bound" ] || fail "zpk $command peaked at $peak KiB for a 300 MiB file"
  done
  cmp src/video.bin back/src/video.bin || fail "video.bin did not come back"
}

# A folder PATH keeps the name recorded for its resolved path whatever the
# order of the PATHs; a new one takes the first free name.
case_roots_by_path() {
  "$generate" gen --modules 6 --seed 3 2> /dev/null
  mkdir -p a/music b/music c/music
  mv gen/tune-00000.it gen/tune-00001.xm a/music/ && printf 'a\n' > a/music/notes.txt
  mv gen/tune-00002.s3m gen/tune-00003.it b/music/ && printf 'b\n' > b/music/notes.txt
  mv gen/tune-00004.xm c/music/
  run pack -o packed a/music b/music
  expect_status 0 first pack
  run pack -o packed b/music ./a/../a/music/
  expect_status 0 pack with the PATHs swapped
  [ "$(count_of packed)" = 0 ] || fail "packed again: $(cat err)"
  run pack -o packed c/music a/music
  expect_status 0 pack with a new folder first
  grep -q 'c/music: recorded as music-3' err || fail "$(cat err)"
  run unpack -o back packed
  expect_status 0 unpack
  diff -r a/music back/music > /dev/null && diff -r b/music back/music-2 > /dev/null &&
    diff -r c/music back/music-3 > /dev/null || fail "the trees are mixed: $(cd back && find . | sort)"
}

# The count that the pack summary gives for a word.
count_of() {
  grep -oE "[0-9]+ (modules )?$1" err | head -1 | cut -d' ' -f1
}

"case_$case_name"
