#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of the zpk tool: cli_test.sh CASE ZPK GENERATOR CORPUS_DIR.
source "$(dirname "$0")/lib.sh"

case_roundtrip() {
  "$generate" src --modules 12 2> /dev/null
  run pack -o packed src
  expect_status 0 pack
  grep -q '12 modules packed, 0 failed' err || fail "pack summary: $(cat err)"
  grep -q $'\r' err && fail "progress drawn although stderr is no terminal"
  [ "$(ls packed/*.zpk | wc -l)" -eq 12 ] || fail "expected 12 tunes"
  records=$(sed -n 's/.*: \([0-9]*\) sample records, \([0-9]*\) library entries.*/\1 \2/p' err)
  read -r record_count entries <<< "$records"
  [ "$entries" -lt "$record_count" ] || fail "shared samples were not shared: $records"
  [ "$(entry_count packed/samples.zrb)" -eq "$entries" ] || fail "library entry count"

  run unpack -o out packed
  expect_status 0 unpack
  same_tree src out
  # The summary counts the library's bytes read beside the tunes'.
  grep -Eq '12 modules rebuilt, 0 failed; [0-9.]+ [kM]?B of tunes \+ [1-9][0-9.]* [kM]?B of library -> ' err ||
    fail "unpack summary: $(cat err)"
  run verify packed --against src
  expect_status 0 verify
  grep -q '12 same as their originals' err || fail "verify summary: $(cat err)"

  # Beside each tune by default; an existing module is kept without -f.
  run unpack packed
  expect_status 0 unpack beside
  same_tree src packed
  run unpack packed
  expect_status 1 unpack over existing modules
  grep -q 'exists' err || fail "no report of the existing module"
  run unpack -f packed
  expect_status 0 unpack -f

  # --verify and --plain: same tunes, a larger library (the default
  # compresses its entries) that decodes alike.
  run pack --plain --verify -o plain src
  expect_status 0 pack --plain --verify
  for tune in packed/*.zpk; do
    cmp -s "$tune" "plain/$(basename "$tune")" || fail "$tune differs with --plain"
  done
  [ "$(stat -c %s packed/samples.zrb)" -lt "$(stat -c %s plain/samples.zrb)" ] ||
    fail "the default library is not smaller than the plain one"
  run unpack -o out2 plain
  expect_status 0 unpack plain
  same_tree src out2
}

# Other files are stored as zstd frames (.zst) when that is smaller, and as
# they are otherwise: the standard tool reads and checks each frame.
case_stored_files_standard() {
  command -v zstd > /dev/null || { echo "no zstd: skipped"; exit 77; }
  mkdir -p src/docs
  seq 1 20000 > src/docs/numbers.txt
  head -c 4096 /dev/urandom > src/noise.bin
  : > src/empty.txt
  run pack -o packed src
  expect_status 0 pack
  local frames=0 stored hex
  for stored in packed/files/*; do
    hex=$(basename "$stored" .zst)
    case $stored in
      *.zst)
        frames=$((frames + 1))
        zstd -q -t "$stored" || fail "zstd -t refuses $stored"
        zstd -q -d -c "$stored" > expanded
        cmp -s expanded src/docs/numbers.txt || fail "$stored expands to other bytes"
        [ "$(stat -c %s "$stored")" -lt "$(stat -c %s src/docs/numbers.txt)" ] || fail "$stored not smaller" ;;
      *) cmp -s "$stored" src/noise.bin || cmp -s "$stored" src/empty.txt || fail "$stored kept as what?" ;;
    esac
    [ "${#hex}" -eq 32 ] || fail "not named by its hash: $stored"
  done
  [ "$frames" -eq 1 ] || fail "expected one frame: $(ls packed/files)"
  [ "$(ls packed/files | wc -l)" -eq 3 ] || fail "expected three stored files: $(ls packed/files)"
  run unpack -o out packed
  expect_status 0 unpack
  same_tree src out
  run verify packed --against src
  expect_status 0 verify --against
}

case_second_batch() {
  "$generate" first --modules 9 --seed 1 2> /dev/null
  "$generate" gen2 --modules 6 --seed 2 2> /dev/null
  mkdir second
  for module in gen2/*; do mv "$module" "second/b-$(basename "$module")"; done
  cp first/tune-00003.it second/again.it  # a copy of a module packed already

  run pack -o packed first
  expect_status 0 first batch
  cp -r packed before
  run pack -v -o packed second
  expect_status 0 second batch
  # The copy shares that module's tune: nothing of it is packed again.
  [ ! -e packed/again.zpk ] || fail "the copy was packed again: $(cat err)"
  grep -q '6 modules packed' err || fail "$(cat err)"
  for tune in before/*.zpk; do
    cmp -s "$tune" "packed/$(basename "$tune")" || fail "$tune changed"
  done
  # Entries are only appended: the old entries are a prefix of the new ones.
  old_size=$(stat -c %s before/samples.zrb)
  [ "$(stat -c %s packed/samples.zrb)" -gt "$old_size" ] || fail "library did not grow"
  cmp -s <(tail -c +13 before/samples.zrb) <(head -c "$old_size" packed/samples.zrb | tail -c +13) ||
    fail "old library entries moved"

  run unpack -o out packed
  expect_status 0 unpack both batches
  same_tree first out
  same_tree second out

  # The first batch again: unchanged, and with -f packed again to the same bytes.
  run pack -o packed first
  expect_status 0 unchanged tunes
  grep -q '0 modules updated, 9 unchanged' err || fail "not all unchanged: $(cat err)"
  run pack -f -o packed first
  expect_status 0 pack -f
  grep -q '(0 new)' err || fail "repacking added entries: $(cat err)"
  for tune in before/*.zpk; do
    cmp -s "$tune" "packed/$(basename "$tune")" || fail "$tune differs when packed again"
  done

  # Name clashes in one batch get deterministic names and are reported.
  mkdir -p clash/a clash/b
  cp first/tune-00000.it clash/a/song.it
  cp first/tune-00001.xm clash/b/SONG.xm
  cp first/tune-00002.s3m clash/b/song-2.s3m
  run pack -o clashed clash
  expect_status 0 clashes
  grep -q 'SONG.xm: name taken, packed as SONG-2.zpk' err || fail "clash report: $(cat err)"
  [ -f clashed/song.zpk ] && [ -f clashed/SONG-2.zpk ] && [ -f clashed/song-2-2.zpk ] ||
    fail "clash names: $(ls clashed)"
  run verify clashed --against clash
  expect_status 0 verify clashes
}

# A library that cannot be written (here: past the file size limit, as on a
# full disk) fails the run, and none of the tunes that need it appear; the
# old library and tunes stay as they were.
# A second unpack into the same folder: without a flag every file there
# fails; with --skip-existing the files there are left as they are and
# counted, those that are not the files packed said, the missing ones
# written, exit 0.  Enough modules that the files are written on threads.
case_unpack_skip_existing() {
  "$generate" src --modules 40 2> /dev/null
  printf 'notes\n' > src/notes.txt
  "$zpk" pack -q -o packed src
  "$zpk" unpack -q -o out packed
  run unpack -o out packed
  expect_status 1 a second unpack
  [ "$(grep -c ': exists (-f overwrites it)$' err)" -eq 41 ] || fail "$(cat err)"

  run unpack --skip-existing -o out packed
  expect_status 0 "unpack --skip-existing over the whole tree"
  grep -qx 'zpk unpack: 41 files there already left as they were (0 differ from the files packed)' err ||
    fail "$(cat err)"
  grep -q '^zpk unpack: 0 modules rebuilt, 0 failed' err || fail "$(cat err)"

  # What is done to the files there: the bytes of each after the unpack.
  local -A after
  while IFS='|' read -r file change kept; do
    case $change in
      edit) printf 'mine\n' > "out/src/$file" ;;
      append) printf 'x' >> "out/src/$file" ;;
      remove) rm "out/src/$file" ;;
      link) cp "src/$file" "copy-$file" && rm "out/src/$file" && ln -s "$PWD/copy-$file" "out/src/$file" ;;
      none) ;;
    esac
    after[$file]=$kept
  done <<'TABLE'
notes.txt|edit|mine
tune-00003.it|append|kept
tune-00007.xm|remove|source
tune-00009.it|link|kept
tune-00000.it|none|source
TABLE
  declare -A before
  for file in "${!after[@]}"; do
    [ -e "out/src/$file" ] && before[$file]=$(cksum < "out/src/$file")
  done
  run unpack --skip-existing -v -o out packed
  expect_status 0 "unpack --skip-existing after changes"
  grep -qx 'zpk unpack: 40 files there already left as they were (3 differ from the files packed)' err ||
    fail "$(cat err)"
  grep -q '^zpk unpack: 1 modules rebuilt, 0 failed' err || fail "$(cat err)"
  for file in "${!after[@]}"; do
    case ${after[$file]} in
      source) cmp -s "src/$file" "out/src/$file" || fail "$file is not the file packed" ;;
      *) [ "$(cksum < "out/src/$file")" = "${before[$file]}" ] || fail "$file was not left as it was" ;;
    esac
  done
  [ "$(cat out/src/notes.txt)" = mine ] && [ -L out/src/tune-00009.it ] || fail "not left as they were"
  for file in notes.txt tune-00003.it tune-00009.it; do
    grep -qx "zpk unpack: out/src/$file: there already, and not the file packed: left as it is (-f overwrites it)" err ||
      fail "$file is not said to differ: $(cat err)"
  done
  grep -qx 'zpk unpack: out/src/tune-00000.it: there already: left as it is' err || fail "$(cat err)"

  run unpack --skip-existing -f -o out packed
  expect_status 2 "--skip-existing with -f"
}

case_library_write_fails() {
  "$generate" first --modules 3 --seed 1 2> /dev/null
  "$generate" gen2 --modules 6 --seed 5 --sample-kib 64 2> /dev/null
  mkdir more
  for module in gen2/*; do mv "$module" "more/b-$(basename "$module")"; done
  run pack -o packed first
  expect_status 0 first batch
  cp -r packed before
  trap '' XFSZ  # a write past the limit then fails with EFBIG
  set +e
  (ulimit -f 256 && exec "$zpk" pack -o packed more) 2> err > stdout
  status=$?
  set -e
  expect_status 1 library write past the limit
  grep -q 'samples.zrb: .*File too large' err || fail "the library failure is not reported: $(cat err)"
  [ "$(grep -c '^zpk pack: more/' err)" -eq 6 ] || fail "every module of the run is reported: $(cat err)"
  diff -r before packed > /dev/null || fail "the packed folder changed: $(ls packed)"
}

case_broken_module() {
  "$generate" src --modules 6 2> /dev/null
  printf 'IMPM this is no module' > src/broken.it
  head -c 100 src/tune-00001.xm > src/truncated.xm
  : > src/empty.s3m
  run pack -o packed src
  expect_status 0 pack with broken modules, kept as they are
  for name in broken.it truncated.xm empty.s3m; do
    grep -q "src/$name: not a valid" err || fail "$name not reported: $(cat err)"
  done
  grep -q '6 modules packed, 0 failed' err || fail "summary: $(cat err)"
  [ ! -e packed/broken.zpk ] || fail "a tune was written for a broken module"
  run unpack -o out packed
  expect_status 0 unpack
  for module in src/tune-*; do cmp -s "$module" "out/src/$(basename "$module")" || fail "$module"; done

  # A missing path and a damaged tune are failures too; the rest goes on.
  run pack -o packed2 missing src/tune-00000.it
  expect_status 1 missing path
  grep -q "missing: cannot read it: No such file or directory" err || fail "$(cat err)"
  [ -f packed2/tune-00000.zpk ] || fail "the good module was not packed"
  head -c 30 packed/tune-00002.zpk > packed/damaged.zpk
  run unpack -o out3 packed
  expect_status 1 damaged tune
  grep -q 'damaged.zpk: a damaged packed tune' err || fail "$(cat err)"
  [ "$(find out3 -type f -name 'tune-*' | wc -l)" -eq 6 ] || fail "the good tunes were not all unpacked"
  # The broken ones are kept as they are.
  for name in broken.it truncated.xm empty.s3m; do
    cmp -s "src/$name" "out3/src/$name" || fail "$name did not come back"
  done
}

case_password() {
  "$generate" src --modules 6 2> /dev/null
  ZPK_PASSWORD=Secret run pack -o packed src
  expect_status 0 pack with password
  grep -qi 'secret' err && fail "the password was printed"
  "$zpk" info packed/samples.zrb | grep -q 'scrambled: true' || fail "library not scrambled"

  # "tesrec" lower-cases to the same letters: the same sum, the same amount.
  printf 'TESREC\n' > same-amount
  run unpack --password-file same-amount -o out packed
  expect_status 0 unpack with the same amount
  same_tree src out
  ZPK_PASSWORD=secret run verify packed --against src
  expect_status 0 verify with the password

  # Without it, or with another amount, the samples come out wrong.
  run unpack -o wrong packed
  for module in src/*; do
    cmp -s "$module" "wrong/src/$(basename "$module")" && fail "$module decoded without the password"
  done
  run verify packed
  expect_status 1 verify without password
  grep -Eq 'wrong (or missing )?password' err || fail "$(cat err)"
  printf 'secreu' > other-amount
  run verify --password-file other-amount packed
  expect_status 1 verify with another amount

  # A scrambled library is not grown without its password, nor a plain one with one.
  "$generate" more --modules 3 --seed 5 2> /dev/null
  for module in more/*; do mv "$module" "more/m-$(basename "$module")"; done
  run pack -o packed more
  expect_status 1 growing without password
  grep -q 'scrambled' err || fail "$(cat err)"
  run pack -o plain src
  ZPK_PASSWORD=secret run pack -o plain more
  expect_status 1 growing a plain library with a password
  run pack --password-file no-such-file -o x src
  expect_status 2 unreadable password file
}

case_threads() {
  "$generate" src --modules 40 --sample-kib 8 2> /dev/null
  for form in "" --compress --best; do
    # shellcheck disable=SC2086
    run pack -j 1 $form -o "one$form" src
    expect_status 0 "-j 1 $form"
    # shellcheck disable=SC2086
    run pack -j 4 $form -o "four$form" src
    expect_status 0 "-j 4 $form"
    # shellcheck disable=SC2086
    run pack $form -o "default$form" src
    expect_status 0 "default threads $form"
    for file in "one$form"/*; do
      if [ "$(basename "$file")" = catalogue.sqlite ]; then
        # The same rows, but for the time each run committed.
        command -v sqlite3 > /dev/null || continue
        rows() {
          sqlite3 "$1" "SELECT * FROM modules; SELECT * FROM entries; SELECT * FROM others;
            SELECT * FROM folders; SELECT id, added, changed, moved, removed, bytes_added FROM runs"
        }
        [ "$(rows "$file")" = "$(rows "four$form/catalogue.sqlite")" ] ||
          fail "$file differs between -j 1 and -j 4"
        continue
      fi
      cmp -s "$file" "four$form/$(basename "$file")" || fail "$file differs between -j 1 and -j 4"
      cmp -s "$file" "default$form/$(basename "$file")" || fail "$file differs with the default -j"
    done
    [ "$(ls "one$form" | wc -l)" -eq 42 ] || fail "expected 40 tunes, the library and the catalogue ($form)"
    run unpack -o "back$form" "one$form"
    expect_status 0 "unpack $form"
    for module in src/*; do
      cmp -s "$module" "back$form/src/$(basename "$module")" || fail "$module does not come back ($form)"
    done
  done
  # LZO1X-999 makes smaller tunes and library than LZO1X-1.
  [ "$(du -sb one--best | cut -f1)" -lt "$(du -sb one--compress | cut -f1)" ] ||
    fail "--best is not smaller than --compress"
}

case_usage() {
  "$generate" src --modules 3 2> /dev/null
  while IFS='|' read -r expected arguments; do
    # shellcheck disable=SC2086
    run $arguments
    expect_status "$expected" "$arguments"
  done <<'TABLE'
2|
2|frobnicate src
2|pack
2|pack --password secret src
2|pack -l ../escape.zrb src
2|pack -l a:b src
2|pack -l abcdefghijklmnopqrstuvwxyz0 src
2|pack -q -v src
2|pack -j many src
2|pack -j -1 src
2|unpack
2|info
2|verify
2|verify a b
0|--help
0|pack --help
0|--version
TABLE
  [ ! -e samples.zrb ] || fail "a usage error did work"
  run pack -o p -l my.lib -q src
  expect_status 0 -l with -q
  [ -f p/my.lib ] && [ ! -s err ] || fail "-q printed: $(cat err)"
}

case_info() {
  "$generate" src --modules 3 2> /dev/null
  "$zpk" pack -q -o packed src
  run info src/tune-00000.it packed/tune-00000.zpk packed/samples.zrb
  expect_status 0 info
  samples=$(grep -c '^    signature: [0-9a-f]\{60\}$' stdout) || true
  records=$(grep -c '^    library index: ' stdout) || true
  [ "$samples" -gt 0 ] && [ "$samples" -eq "$records" ] || fail "samples $samples, records $records"
  grep -q '^type: Impulse Tracker Module$' stdout || fail "module type"
  grep -q '^title: tune-00000$' stdout || fail "title"
  grep -q '^library: samples.zrb$' stdout || fail "library name"
  grep -q '^entries: [1-9]' stdout || fail "entries"
  [ -s err ] && fail "info wrote to stderr: $(cat err)"

  run info --json src/tune-00001.xm missing.it packed/samples.zrb
  expect_status 1 info with a missing file
  grep -q 'missing.it: cannot read it: No such file' err || fail "$(cat err)"
  [ "$(head -c 1 stdout)" = "[" ] && [ "$(grep -c '"kind": ' stdout)" -eq 2 ] || fail "json: $(cat stdout)"
  grep -q '"kind": "library"' stdout && grep -q '"scrambled": false' stdout || fail "json library"
  if command -v python3 > /dev/null; then
    python3 -m json.tool stdout > /dev/null || fail "not valid JSON: $(cat stdout)"
  fi
}

case_corpus() {
  [ -d "$corpus" ] || { echo "no corpus at $corpus: skipped"; exit 77; }
  run pack -o packed "$corpus"
  expect_status 0 pack of the corpus, the refused modules kept as they are
  cp err pack.err
  packed=$(sed -n 's/.*: \([0-9]*\) modules packed, \([0-9]*\) failed/\1/p' pack.err)
  failed=$(grep -c 'kept as it is' pack.err || true)
  [ "$packed" -gt 0 ] || fail "nothing packed"
  # The refused modules compare with the files kept as they are.
  run verify packed --against "$corpus"
  expect_status 0 verify --against the corpus
  cp err verify.err
  grep -q ": $packed tunes decoded, $packed same as their originals" verify.err ||
    fail "verify: $(cat verify.err)"
  run unpack -o out packed
  expect_status 0 unpack corpus
  same_tree "$corpus" out
  packed_bytes=$(du -sb packed | cut -f1)
  echo "corpus: $packed modules packed and rebuilt byte for byte, $failed refused by the handlers"
  echo "corpus: packed folder $packed_bytes bytes; $(grep -o '[0-9.]* [kMG]*B in, .*' pack.err)"
}

"case_$case_name"
