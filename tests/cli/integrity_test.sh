#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of what verify checks beyond the tunes: the catalogue's
# rows have an integrity of their own, a folder of other files alone is a
# packed folder, and --against compares the whole tree both ways.
source "$(dirname "$0")/lib.sh"

# src/: two modules, one in a folder below, text files, an empty folder and
# a module its handler refuses (kept as it is).
make_tree() {
  "$generate" gen --modules 2 --seed 3 2> /dev/null
  mkdir -p src/sub src/empty
  mv gen/tune-00000.it src/a.it
  mv gen/tune-00001.xm src/sub/b.xm
  printf 'notes\n' > src/notes.txt
  printf 'deeper\n' > src/sub/t.txt
  printf 'IMPM no module' > src/sub/broken.it
}

need_sqlite3() {
  command -v sqlite3 > /dev/null || { echo "no sqlite3: skipped"; exit 77; }
}

# Nothing was written below $1.
nothing_under() {
  [ -z "$(find "$1" -mindepth 1 2> /dev/null)" ] || fail "$2: written: $(find "$1" -mindepth 1 | head -5)"
}

# A folder of other files alone (and modules its handlers refuse) is a
# packed folder like any other: unpack gives its tree back and verify
# checks it; only a folder with neither tunes nor a catalogue is no folder
# to verify.
case_catalogue_only() {
  mkdir -p src/docs/empty
  printf 'one\n' > src/docs/a.txt
  printf 'IMPM no module' > src/refused.it
  run pack -o packed src
  expect_status 0 pack of other files alone
  [ -z "$(ls packed/*.zpk 2> /dev/null)" ] || fail "tunes: $(ls packed)"
  run unpack -o out packed
  expect_status 0 unpack
  same_tree src out
  grep -q '0 modules rebuilt' err && grep -q '2 restored' err || fail "$(cat err)"
  run verify packed --against src
  expect_status 0 verify
  # Its stored files are checked.
  printf 'x' >> "$(ls packed/files/* | head -1)"
  run verify packed
  expect_status 1 verify of a damaged stored file
  grep -q 'damaged' err || fail "$(cat err)"
  mkdir plain
  run verify plain
  expect_status 1 verify of a folder with neither tunes nor a catalogue
  grep -q 'plain: no packed tunes in it' err || fail "$(cat err)"
}

# Each edit of the catalogue that would change what unpack gives is named by
# verify (with and without --against); unpack refuses the folder rather
# than write a wrong tree, and ls refuses it too.  Each command sees the
# edits of what it reads: one tune unpacked alone its own rows (and the
# others of their bucket) and the seal, ls every row but the entries, which
# it does not read, pack every row but the entries, which it only counts; a
# pack that grows the folder leaves an edit of
# those unsealed.
case_catalogue_edits() {
  need_sqlite3
  make_tree
  "$zpk" pack -q -o good src
  "$generate" gen3 --modules 1 --seed 9 2> /dev/null
  mv gen3/tune-00000.it extra.it
  while IFS='|' read -r edit one ls pack expected; do
    rm -rf packed out && cp -a good packed
    case $edit in
      rm\ *|:\ *) (cd packed && eval "$edit") ;;
      flip) # one byte of a path, in the file itself: src/sub/b.xm -> src/rub/b.xm
        grep -q 'src/sub/b\.xm' packed/catalogue.sqlite || fail "no path to flip"
        perl -0777 -pi -e 's{src/sub/b\.xm}{src/rub/b.xm}g' packed/catalogue.sqlite ;;
      *) sqlite3 packed/catalogue.sqlite "$edit" ;;
    esac
    for command in "verify packed" "verify packed --against src"; do
      # shellcheck disable=SC2086
      run $command
      expect_status 1 "$command after: $edit"
      grep -q -- "$expected" err || fail "$command after $edit: $(cat err)"
    done
    run unpack -o out packed
    expect_status 1 "unpack after: $edit"
    grep -q 'packed: damaged' err || fail "unpack after $edit: $(cat err)"
    nothing_under out "unpack after $edit"
    run ls packed
    if [ "$ls" = seen ]; then
      expect_status 1 "ls after: $edit"
    else
      expect_status 0 "ls after: $edit"
    fi
    # One module out reads its own row's bucket (src/a.it's and
    # src/sub/b.xm's) and the seal: the edits of other tables are for the
    # commands that read them.
    run unpack -o out packed/a.zpk
    if [ "$one" = seen ]; then
      expect_status 1 "unpack of one tune after: $edit"
      nothing_under out "unpack of one tune after $edit"
    else
      expect_status 0 "unpack of one tune after: $edit"
      cmp src/a.it out/src/a.it || fail "unpack of one tune after $edit: $(cat err)"
    fi
    rm -rf out
    if [ "$pack" = seen ]; then
      # Nor does pack grow it: that would seal the edit as packed.
      run pack -o packed src
      expect_status 1 "pack after: $edit"
      grep -q 'packed: damaged: .* not grown' err || fail "pack after $edit: $(cat err)"
    else
      # Rows pack only counts: it grows the folder (new entries after the
      # damaged one), and the edit stays unsealed, for verify to tell.
      cp extra.it src/extra.it
      run pack -o packed src
      expect_status 0 "pack after: $edit"
      rm src/extra.it
      run verify packed
      expect_status 1 "verify after pack after: $edit"
      grep -q -- "$expected" err || fail "verify after pack after $edit: $(cat err)"
    fi
  done <<'TABLE'
DELETE FROM modules WHERE path = 'src/a.it'|seen|seen|seen|rows of table modules with id 0 to 63: 1 was deleted
DELETE FROM others WHERE path = 'src/notes.txt'|unseen|seen|seen|rows of table others: 1 was deleted
DELETE FROM folders|unseen|seen|seen|rows of table folders: [0-9]* were deleted
UPDATE modules SET path = 'src/other.it' WHERE path = 'src/a.it'|seen|seen|seen|rows of table modules with id 0 to 63 changed
UPDATE others SET size = size + 1 WHERE path = 'src/notes.txt'|unseen|seen|seen|rows of table others changed
flip|seen|seen|seen|rows of table modules with id 0 to 63 changed
INSERT INTO folders (path) VALUES ('src/new')|unseen|seen|seen|rows of table folders: 1 was added
INSERT INTO entries SELECT library, 500, hash, module, signature, offset FROM entries WHERE entry = 0|unseen|unseen|seen|rows of table entries with library 1, entry 448 to 511: 1 was added
DELETE FROM entries WHERE entry = 0|unseen|unseen|seen|rows of table entries with library 1, entry 0 to 63: 1 was deleted
UPDATE entries SET hash = zeroblob(16) WHERE entry = 0|unseen|unseen|unseen|rows of table entries with library 1, entry 0 to 63 changed
DELETE FROM others; DELETE FROM zpk_seal_buckets WHERE tbl = 'others'|unseen|seen|seen|rows were deleted or added
UPDATE zpk_seal_buckets SET rows = rows + 1 WHERE tbl = 'modules'|seen|seen|seen|rows of table modules with id 0 to 63: 1 was deleted
PRAGMA user_version = 1|seen|seen|seen|rows were deleted or added
DROP TABLE zpk_seal_buckets; DROP TABLE zpk_seal_tables; DROP TABLE zpk_row_set|seen|seen|seen|the hashes of its rows are gone
DELETE FROM modules; DELETE FROM libraries; DELETE FROM entries; DELETE FROM others; DELETE FROM folders|seen|seen|seen|rows of table modules with id 0 to 63: [0-9]* were deleted
rm catalogue.sqlite|seen|seen|seen|catalogue.sqlite: missing or empty
: > catalogue.sqlite|seen|seen|seen|catalogue.sqlite: missing or empty
rm .catalogue.rows|seen|seen|seen|the record of its rows beside it, is missing
: > .catalogue.rows|seen|seen|seen|the record of its rows beside it, is damaged
TABLE
  # A folder with neither a catalogue nor its record is one packed without
  # a catalogue (by the C interface): its tunes verify and unpack.
  rm -rf packed && cp -a good packed
  rm -r packed/catalogue.sqlite packed/.catalogue.rows packed/files
  run verify packed
  expect_status 0 verify of tunes without a catalogue
  run unpack -o out packed
  expect_status 0 unpack of tunes without a catalogue
}

# A catalogue made before its rows were sealed reads as it did, and the
# next pack into it seals them; so does one of version 4 that holds the
# tables of its seal (a hash per row) without their rows: the pack drops
# them as it seals the rows anew.
case_older_catalogue() {
  need_sqlite3
  make_tree
  "$zpk" pack -q -o packed src
  sqlite3 packed/catalogue.sqlite 'DROP TABLE zpk_seal_buckets; DROP TABLE zpk_seal_tables; DROP TABLE zpk_row_set;
    CREATE TABLE zpk_row_hashes(tbl TEXT NOT NULL, key BLOB NOT NULL, hash BLOB NOT NULL,
      PRIMARY KEY(tbl, key)) WITHOUT ROWID;
    CREATE TABLE zpk_row_tables(tbl TEXT PRIMARY KEY, hash BLOB NOT NULL) WITHOUT ROWID;
    ALTER TABLE modules DROP COLUMN title; ALTER TABLE modules DROP COLUMN channels;
    ALTER TABLE modules DROP COLUMN run; ALTER TABLE others DROP COLUMN run;
    ALTER TABLE folders DROP COLUMN run; DROP TABLE runs; DROP TABLE past_modules;
    DROP TABLE past_others; DROP TABLE past_folders;
    PRAGMA user_version = 4'
  rm packed/.catalogue.rows
  run verify packed --against src
  expect_status 0 verify of an older catalogue
  "$generate" gen3 --modules 1 --seed 9 2> /dev/null
  mv gen3/tune-00000.it src/more.it
  printf 'more\n' > src/more.txt
  run pack -o packed src
  expect_status 0 pack into an older catalogue
  [ "$(sqlite3 packed/catalogue.sqlite "PRAGMA user_version; SELECT count(*) FROM sqlite_master WHERE name = 'zpk_row_hashes'")" = "$(printf '7\n0')" ] ||
    fail "not moved to version 7"
  [ -s packed/.catalogue.rows ] || fail "no record of the rows"
  run verify packed --against src
  expect_status 0 verify after the pack
  sqlite3 packed/catalogue.sqlite "DELETE FROM others WHERE path = 'src/more.txt'"
  run verify packed
  expect_status 1 verify after an edit of the sealed rows
  grep -q 'rows of table others: 1 was deleted' err || fail "$(cat err)"
}

# A pack killed at any step of its commit leaves a folder that verifies
# (as it was, or as the pack made it), and the next pack goes on from it.
# The kill comes as the call starts: before the record of the rows takes
# its new name, before the catalogue's journal goes (the commit), and before
# the record names the committed rows alone.  A first run renames (rename)
# the library, then the record twice; a run that grows the folder by one
# file renames the record twice (a stored file is renamed in its open
# folder, by renameat).  The record then has as many lines as the table
# says (0: none).
case_killed_commit() {
  command -v strace > /dev/null && strace -o /dev/null true 2> /dev/null ||
    { echo "strace cannot trace here: skipped"; exit 77; }
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  "$generate" gen --modules 1 2> /dev/null
  local n=0
  while IFS='|' read -r first calls when lines; do
    n=$((n + 1))
    rm -rf packed src && mkdir packed src
    cp gen/* src/
    if [ "$first" = grow ]; then
      printf 'base\n' > src/base.txt
      "$zpk" pack -q -o packed src
    fi
    printf 'file %s\n' "$n" > "src/new-$n.txt"
    local journal=()
    [ "$calls" = unlink ] && journal=(-P "$PWD/packed/catalogue.sqlite-journal")
    set +e
    strace -f -o /dev/null "${journal[@]}" -e trace="$calls" -e inject="$calls:signal=KILL:when=$when" \
      "$zpk" pack -q -j 1 -o "$PWD/packed" src 2> err
    status=$?
    set -e
    local what="$first, killed at $calls $when"
    [ "$status" -ne 0 ] || fail "$what: the pack was not killed"
    run verify packed
    expect_status 0 "verify ($what)"
    [ "$(cat packed/.catalogue.rows 2> /dev/null | wc -l)" -eq "$lines" ] ||
      fail "$what: not killed where meant: $(cat packed/.catalogue.rows 2> /dev/null)"
    run unpack -o "out-$n" packed
    expect_status 0 "unpack ($what)"
    run pack -o packed src
    expect_status 0 "the next pack ($what)"
    run verify packed --against src
    expect_status 0 "verify --against after the next pack ($what)"
  done <<'TABLE'
first|rename|2|0
first|unlink|1|3
first|rename|3|3
grow|rename|1|2
grow|unlink|1|3
grow|rename|2|3
TABLE
}

# verify --against compares the whole tree both ways: every file and folder
# of SRC must be recorded with the same bytes, time and mode, every recorded
# one must be in SRC.
case_against_tree() {
  make_tree
  "$zpk" pack -q -o packed src
  run verify packed --against src
  expect_status 0 verify --against the tree packed
  grep -q '2 same as their originals, 0 failed' err || fail "$(cat err)"
  cp -a src orig
  while IFS='|' read -r change expected; do
    rm -rf src && cp -a orig src
    eval "$change"
    run verify packed --against src
    expect_status 1 "verify --against after: $change"
    grep -q -- "$expected" err || fail "after $change: $(cat err)"
  done <<'TABLE'
printf 'changed\n' > src/notes.txt|src/notes.txt: differs from the file kept as it is in packed
rm src/sub/t.txt|src/sub/t.txt: recorded in packed, but not in src
printf 'new\n' > src/new.txt|src/new.txt: not in packed (no file is recorded as src/new.txt)
rm src/sub/broken.it|src/sub/broken.it: recorded in packed, but not in src
rmdir src/empty|src/empty: recorded in packed, but not in src
mkdir src/sub/hollow|src/sub/hollow: an empty folder not recorded in packed
cp src/a.it src/sub/copy.it|src/sub/copy.it: no packed tune for it in packed
rm src/a.it|packed/a.zpk: the tune of src/a.it, which is not in src
mv src/sub/b.xm src/b.xm|packed/b.zpk: the tune of src/sub/b.xm, which is not in src
touch -d 2001-01-01 src/notes.txt|src/notes.txt: its modification time differs from the one recorded
touch -d 2001-01-01 src/a.it|src/a.it: its modification time differs from the one recorded
touch -d 2001-01-01 src/sub|src/sub: its modification time differs from the one recorded
chmod 0700 src/empty|src/empty: its permission bits differ
mkdir src/more && printf 'x\n' > src/more/x.txt|src/more: a folder not recorded in packed
TABLE
  # A folder packed into SRC itself holds no copy of its own files, and is
  # not in SRC's tree for verify either.
  rm -rf src && cp -a orig src
  "$zpk" pack -q -o src/sub/packed src
  run verify src/sub/packed --against src
  expect_status 0 verify --against the tree the folder lies in
  # Folders packed from inside SRC are compared below SRC's own name.
  rm -rf src && cp -a orig src
  "$zpk" pack -q -o inner src/sub
  run verify inner --against src/sub
  expect_status 0 verify --against the folder packed
  run verify inner --against src
  expect_status 1 verify --against the folder above it
  grep -q 'src/notes.txt: not in inner' err && ! grep -q 'b.xm' err || fail "$(cat err)"
}

"case_$case_name"
