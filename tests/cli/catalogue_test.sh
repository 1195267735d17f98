#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of the catalogue: the tree and every file come back,
# growing skips what is unchanged, and verify names damage.
source "$(dirname "$0")/lib.sh"

# A ProTracker module with one empty pattern and no sample data: 4-channel
# "M.K.", 1084 bytes of header and 1024 of pattern.
make_mod() {
  { printf '%-20s' "$2"; head -c 930 /dev/zero; printf '\001\177'; head -c 128 /dev/zero
    printf 'M.K.'; head -c 1024 /dev/zero; } > "$1"
}

# src/: two MENU.xm in different folders, a deeper folder, a .mod and text.
make_tree() {
  "$generate" gen --modules 6 --seed 7 2> /dev/null
  mkdir -p src/a src/b src/c/deep
  mv gen/tune-00001.xm src/a/MENU.xm
  mv gen/tune-00004.xm src/b/MENU.xm
  mv gen/tune-00000.it src/c/deep/Song.IT
  mv gen/tune-00002.s3m src/top.s3m
  make_mod src/b/intro.mod intro
  printf 'Music by someone, 1994.\n' > src/readme.txt
  printf 'x%.0s' {1..3000} > src/c/notes.TXT
  : > src/c/empty.nfo
}

# The count that the pack summary gives for a word ("packed", "unchanged", ...).
count_of() {
  grep -oE "[0-9]+ (modules )?$1" err | head -1 | cut -d' ' -f1
}

case_tree() {
  make_tree
  # A module its handler refuses is kept as it is: said, not a failure.
  printf 'IMPM this is no module' > src/c/broken.it
  # Names that differ only in case, with spaces and beyond ASCII.
  cp src/top.s3m src/TOP.s3m && cp src/a/MENU.xm "src/a/Menü Thème ☃.XM"
  # A link to a folder of the tree comes back as a copy of it.
  ln -s ../b src/c/linked
  run pack -o packed src
  expect_status 0 pack
  grep -q 'src/c/broken.it: not a valid .*(kept as it is, not packed)' err &&
    grep -q ' 0 failed' err || fail "the refused module: $(cat err)"
  grep -q 'other files: .*2 \.txt' err || fail "other files not counted by extension: $(cat err)"
  [ -f packed/catalogue.sqlite ] || fail "no catalogue"
  [ -f packed/MENU.zpk ] && [ -f packed/MENU-2.zpk ] || fail "tunes: $(ls packed)"
  run unpack -o back packed
  expect_status 0 unpack
  same_tree src back
  run verify packed --against src
  expect_status 0 verify --against
  printf 'IMPM changed' > src/c/broken.it
  run verify packed --against src
  expect_status 1 verify --against a changed refused module
  grep -q 'src/c/broken.it: differs from the file kept as it is' err || fail "$(cat err)"
  printf 'IMPM this is no module' > src/c/broken.it

  run pack --modules-only -o lean src
  expect_status 0 pack --modules-only
  [ ! -e lean/files ] && grep -q 'other files: .* left out (--modules-only)' err ||
    fail "other files stored with --modules-only: $(cat err)"
  run unpack -o modules --modules-only packed
  expect_status 0 unpack --modules-only
  [ -f modules/src/b/MENU.xm ] && [ ! -e modules/src/readme.txt ] || fail "$(find modules)"
  grep -q 'other files' err || fail "skipped other files not counted: $(cat err)"

  run ls packed
  expect_status 0 ls
  grep -q ' XM .*src/a/MENU.xm$' stdout && grep -q ' IT .*src/c/deep/Song.IT$' stdout ||
    fail "ls: $(cat stdout)"
  run ls --json packed
  expect_status 0 ls --json
  grep -q '"path": "src/b/MENU.xm"' stdout && grep -q '"shared_samples": ' stdout &&
    grep -q '"packed_size": ' stdout || fail "ls --json: $(cat stdout)"
  if command -v python3 > /dev/null; then
    python3 -m json.tool stdout > /dev/null || fail "not valid JSON: $(cat stdout)"
  fi
  run ls src
  expect_status 1 ls of a folder without a catalogue

  # A folder packed into a folder of its own does not store the packed files.
  "$zpk" pack -q -o src/c/packed src
  run pack -o src/c/packed src
  expect_status 0 pack into itself again
  grep -q '(0 stored, 4 unchanged)' err || fail "the packed files were stored: $(cat err)"
}

case_grow() {
  make_tree
  run pack -o packed src
  expect_status 0 first pack
  modules=$(find src -name '*.xm' -o -name '*.it' -o -name '*.IT' -o -name '*.s3m' -o -name '*.mod' | wc -l)
  cp -r packed before

  # A second identical pack changes nothing and packs nothing.
  run pack -o packed src
  expect_status 0 identical pack
  [ "$(count_of packed)" -eq 0 ] && [ "$(count_of unchanged)" -ge "$modules" ] ||
    fail "not all unchanged: $(cat err)"
  diff -r before packed > /dev/null || fail "an identical pack changed the folder"

  # A touched module is hashed and found unchanged; one changed module and
  # one new one are packed.
  touch src/top.s3m
  cp gen/tune-00003.it src/c/deep/Song.IT
  cp gen/tune-00005.s3m src/a/NEW.s3m
  run pack -o packed src
  expect_status 0 grow
  [ "$(count_of packed)" -eq 1 ] && [ "$(count_of updated)" -eq 1 ] &&
    [ "$(count_of unchanged)" -eq $((modules - 1)) ] && [ "$(count_of failed)" -eq 0 ] ||
    fail "counts after growing: $(cat err)"
  grep -q 'of the collection' err || fail "no ratio of the folder to the collection: $(cat err)"
  run unpack -o back packed
  expect_status 0 unpack after growing
  same_tree src back

  # A recorded tune that has gone is made again.
  rm packed/MENU-2.zpk
  run pack -o packed src
  expect_status 0 pack after a tune was removed
  [ "$(count_of updated)" -eq 1 ] && [ -f packed/MENU-2.zpk ] || fail "not made again: $(cat err)"

  # A module its handler now refuses is kept as it is instead of its tune,
  # and the other way round: one record of each path.
  cp src/top.s3m good.s3m
  printf 'SCRM no more' > src/top.s3m
  run pack -o packed src
  expect_status 0 pack of a module now refused
  # Its tune stays, for the run before; unpack does not make it a stray module.
  [ -e packed/top.zpk ] || fail "the tune of the run before went"
  run unpack -o back3 packed
  expect_status 0 unpack
  same_tree src back3
  [ ! -e back3/top.s3m ] || fail "a tune of the run before came back as a module of its own"
  cp good.s3m src/top.s3m
  run pack -o packed src
  expect_status 0 pack of a module no longer refused
  run unpack -o back4 packed
  expect_status 0 unpack
  same_tree src back4
}

case_damage() {
  make_tree
  "$zpk" pack -q -o packed src
  cp -r packed good
  # One byte in the middle of the first entry's samples (12-byte header,
  # 30-byte signature and 4-byte size before them).
  flip() {
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1")
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
      dd of="$1" bs=1 seek="$2" conv=notrunc status=none
  }
  flip packed/samples.zrb 60
  run verify packed
  expect_status 1 verify of a damaged library
  grep -q 'samples.zrb: entry 0 is damaged.*used by [^ ]*\.zpk' err || fail "entry not named: $(cat err)"
  # Its module is not as recorded: rebuilt again with every sample checked,
  # it names the sample, and the rest come back.
  run unpack -o back0 packed
  expect_status 1 unpack of a damaged library
  grep -q 'cannot rebuild its module: sample 0 (library entry 0)' err || fail "sample not named: $(cat err)"
  [ -f back0/src/readme.txt ] || fail "the rest was not unpacked"

  # Bytes that no rebuilt module depends on are checked too: the scrambled
  # flag, an entry's signature, a tune's padding and trailer.
  for at in 6 17; do
    rm -r packed && cp -r good packed
    flip packed/samples.zrb $at
    run verify packed
    expect_status 1 "verify of a library damaged at byte $at"
    grep -q 'samples.zrb: .*damaged' err || fail "byte $at not named: $(cat err)"
  done
  # Entry 0's signature damaged (byte 17), its samples whole: each module's
  # recorded hash vouches for what it rebuilds to, and all come back.
  run unpack -o back17 packed
  expect_status 0 unpack of a library with a damaged signature
  same_tree src back17
  # In a compressed library, the end of an entry's LZO1X stream, which the
  # expander reads past (entry 0: packed size at 42, the stream from 46).
  "$zpk" pack -q --compress -o compressed src
  stream=$(od -An -tu4 -j 42 -N4 compressed/samples.zrb | tr -d ' ')
  flip compressed/samples.zrb $((46 + stream - 2))
  run verify compressed
  expect_status 1 verify of a damaged stream end
  grep -q 'samples.zrb: entry 0 is damaged' err || fail "stream end not named: $(cat err)"
  for at in 20 $(($(stat -c %s good/MENU-2.zpk) - 1)); do
    rm -r packed && cp -r good packed
    flip packed/MENU-2.zpk $at
    run verify packed
    expect_status 1 "verify of a tune damaged at byte $at"
    grep -q 'MENU-2.zpk: .*damaged' err || fail "byte $at not named: $(cat err)"
  done

  rm -r packed && cp -r good packed
  tune=packed/MENU-2.zpk
  flip "$tune" $(($(stat -c %s "$tune") - 14))  # its last record's library index
  run verify packed
  expect_status 1 verify of a damaged tune
  grep -q 'MENU-2.zpk' err || fail "tune not named: $(cat err)"
  run unpack -o back packed
  expect_status 1 unpack of a damaged tune
  [ ! -e back/src/b/MENU.xm ] || fail "a damaged tune's module was written"
  [ -f back/src/a/MENU.xm ] || fail "the good tunes were not unpacked"

  # A missing tune and a damaged stored file are named too.
  rm -r packed && cp -r good packed
  rm packed/Song.zpk
  stored=$(ls packed/files/* | head -1)
  flip "$stored" 0
  run verify packed
  expect_status 1 verify of a folder missing a tune
  grep -q 'Song.zpk: missing.*src/c/deep/Song.IT' err && grep -q 'damaged' err ||
    fail "missing tune or damaged file not named: $(cat err)"
  run unpack -o back2 packed
  expect_status 1 unpack of a folder missing a tune
  grep -q 'Song.zpk: missing' err || fail "$(cat err)"

  rm -r packed && cp -r good packed
  run verify packed
  expect_status 0 verify of a sound folder
}

# A folder packed before catalogues existed (or through the C interface)
# unpacks as before, and a pack into it records what it finds.
case_without_catalogue() {
  make_tree
  "$zpk" pack -q -o packed src
  rm packed/catalogue.sqlite packed/.catalogue.rows
  rm -r packed/files
  run unpack -o flat packed
  expect_status 0 unpack without a catalogue
  same_modules src/a flat
  run verify packed --against src
  expect_status 0 verify without a catalogue

  run pack -o packed src
  expect_status 0 pack into a folder without a catalogue
  [ "$(grep -c 'no catalogue' err)" -eq 1 ] || fail "not said once: $(cat err)"
  [ "$(count_of packed)" -eq 0 ] || fail "tunes were not adopted: $(cat err)"
  run unpack -o back packed
  expect_status 0 unpack after the catalogue was made
  same_tree src back

  cp gen/tune-00005.s3m src/c/more.s3m
  run pack -o packed src
  expect_status 0 grow
  [ "$(count_of packed)" -eq 1 ] || fail "$(cat err)"
}

# A run stopped before its catalogue was committed leaves tunes that the
# next run adopts when they rebuild to the module, or replaces.
case_interrupted() {
  make_tree
  "$zpk" pack -q -o packed src
  cp packed/catalogue.sqlite old-catalogue
  cp packed/.catalogue.rows old-record
  cp gen/tune-00005.s3m src/a/NEW.s3m
  cp gen/tune-00003.it src/c/other.it
  "$zpk" pack -q -o packed src
  # As if stopped before the commit (and the record of its rows).
  cp old-catalogue packed/catalogue.sqlite
  cp old-record packed/.catalogue.rows
  cp packed/NEW.zpk new-tune
  "$generate" gen9 --modules 1 --seed 99 2> /dev/null
  cp gen9/tune-00000.it src/c/other.it  # changed since
  run pack -o packed src
  expect_status 0 pack after an interrupted run
  cmp -s packed/NEW.zpk new-tune || fail "the adopted tune was written again"
  [ "$(count_of packed)" -eq 1 ] || fail "the changed module was not packed: $(cat err)"
  run unpack -o back packed
  expect_status 0 unpack
  same_tree src back
}

# Folders come back too, the empty ones included.
# A pack with nothing changed writes nothing: every file of the packed
# folder (catalogue, record of its rows, lock, library, tunes, stored files)
# keeps its inode, size and time.
case_nothing_changed() {
  make_tree
  mkdir -p src/empty shared
  printf 'shared\n' > shared/linked.txt
  ln -s ../../shared src/c/shared
  run pack -o packed src
  expect_status 0 first pack
  run pack -o packed src
  expect_status 0 second pack
  listing() { find packed -printf '%p %y %i %s %T@\n' | sort; }
  listing > before
  [ "$(grep -c ' f ' before)" -gt 5 ] || fail "too few files packed: $(cat before)"
  grep -q '^packed/catalogue.sqlite ' before && grep -q '^packed/.catalogue.rows ' before ||
    fail "no catalogue: $(cat before)"
  run pack -o packed src
  expect_status 0 pack with nothing changed
  [ "$(count_of unchanged)" = 5 ] || fail "not all unchanged: $(cat err)"
  grep -q '(0 stored, 4 unchanged)' err || fail "other files not unchanged: $(cat err)"
  listing > after
  diff before after >&2 || fail "the packed folder changed"
}

case_empty_folders() {
  make_tree
  mkdir -p src/empty "src/a/only folders/inner" "src/c/deep/ü"
  run pack -o packed src
  expect_status 0 pack
  run unpack -o back packed
  expect_status 0 unpack
  same_tree src back
  # An empty PATH comes back as an empty folder.
  mkdir nothing
  run pack -o packed nothing
  expect_status 0 pack of an empty folder
  run unpack -o back2 packed
  [ -d back2/nothing ] && same_tree src back2 || fail "$(find back2)"
  run unpack -o lean --modules-only packed
  [ ! -e lean/src/empty ] || fail "--modules-only made the empty folders"
}

# Two PATHs of the same last folder name are recorded under distinct names;
# two file PATHs of the same name cannot both be recorded.
case_same_root() {
  make_tree
  mkdir -p one/src two/src/x
  cp src/top.s3m one/src/ && cp src/b/MENU.xm two/src/top.s3m.xm
  printf 'one\n' > one/src/notes.txt && printf 'two\n' > two/src/notes.txt
  # A link to a file of the tree is a file of its own, also with several PATHs.
  ln -s notes.txt one/src/link.txt && ln -s ../top.s3m.xm two/src/x/link.xm
  run pack -o packed src one/src two/src
  expect_status 0 pack
  grep -q 'one/src: recorded as src-2' err && grep -q 'two/src: recorded as src-3' err ||
    fail "the new names are not said: $(cat err)"
  run unpack -o back packed
  expect_status 0 unpack
  diff -r src back/src > /dev/null && diff -r one/src back/src-2 > /dev/null &&
    diff -r two/src back/src-3 > /dev/null || fail "$(find back)"
  run pack -o packed src one/src two/src
  expect_status 0 pack again
  [ "$(count_of packed)" -eq 0 ] || fail "not unchanged: $(cat err)"

  cp one/src/notes.txt notes.txt && cp src/top.s3m top.s3m
  run pack -o flat notes.txt two/src/notes.txt top.s3m one/src/top.s3m
  expect_status 1 pack of two files of one name
  grep -q 'two/src/notes.txt: another file of this run is recorded as notes.txt' err &&
    grep -q 'one/src/top.s3m: another file of this run is recorded as top.s3m' err ||
    fail "$(cat err)"
  run unpack -o flatback flat
  cmp notes.txt flatback/notes.txt && cmp top.s3m flatback/top.s3m || fail "the first ones"
}

# ls --json writes valid JSON whatever the bytes of the names.
case_ls_names() {
  "$generate" src --modules 2 2> /dev/null
  mv src/tune-00000.it "src/$(printf 'caf\xe9 \x01"\\').it"
  mv src/tune-00001.xm "src/Müller ☃.xm"
  "$zpk" pack -q -o packed src
  run ls --json packed
  expect_status 0 ls --json
  grep -q '"path": "src/caf\\ufffd \\u0001\\"\\\\.it"' stdout &&
    grep -q '"path": "src/Müller ☃.xm"' stdout || fail "$(cat stdout)"
  if command -v python3 > /dev/null; then
    python3 -c 'import json,sys; json.load(open("stdout", encoding="utf-8"))' ||
      fail "not valid JSON: $(cat stdout)"
  fi
  # Their tunes are ones every reader takes: the tree comes back whole.
  run unpack -o out packed
  expect_status 0 unpack
  same_tree src out
}

"case_$case_name"
