#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# One file, or some, out of a packed folder: zpk cat and unpack --only read
# the rows, tunes and library entries of what they give back, and nothing
# else.
source "$(dirname "$0")/lib.sh"

# A tree of modules in folders (${1:-6} in src/a), other files, an empty
# folder, and folders with their own modes and times; packed into P.
make_packed() {
  "$generate" src/a --modules "${1:-6}" --sample-kib 4 --seed 1 2> /dev/null
  "$generate" src/a/deep --modules 3 --sample-kib 4 --seed 2 2> /dev/null
  "$generate" src/b --modules 3 --sample-kib 4 --seed 3 2> /dev/null
  printf 'notes\n' > src/a/notes.txt
  printf 'read me\n' > src/readme.txt
  head -c 100000 /dev/urandom > src/b/noise.bin
  mkdir -p src/empty
  chmod 0750 src/a/deep
  chmod 0700 src/b
  touch -d '2001-02-03 04:05:06' src/a/deep src/b src/empty
  touch -d '2002-02-03 04:05:06' src/a
  run pack -o P src
  expect_status 0 pack
}

# Every recorded file comes out of cat as its bytes; what is no recorded
# file fails (exit 1), naming it, and writes nothing.
case_cat_each_file() {
  make_packed
  local count=0
  while IFS= read -r file; do
    run cat P "$file"
    expect_status 0 "cat $file"
    cmp -s stdout "$file" || fail "cat $file gave other bytes"
    count=$((count + 1))
  done < <(find src -type f | sort)
  [ "$count" -eq 15 ] || fail "$count files in the tree"
  while IFS='|' read -r path message; do
    run cat P "$path"
    expect_status 1 "cat $path"
    [ ! -s stdout ] || fail "cat $path wrote $(wc -c < stdout) bytes"
    grep -qF "$message" err || fail "cat $path: $(cat err)"
  done <<TABLE
src/nothing.it|zpk cat: P: no file is recorded as src/nothing.it
src/a|zpk cat: P: no file is recorded as src/a
src/empty|zpk cat: P: no file is recorded as src/empty
a/notes.txt|zpk cat: P: no file is recorded as a/notes.txt
TABLE
  run cat src src/readme.txt
  expect_status 1 "cat of a folder that is no packed folder"
  # stdout that cannot be written fails the run, said.
  if [ -w /dev/full ]; then
    set +e
    "$zpk" cat P src/a/notes.txt > /dev/full 2> err
    status=$?
    set -e
    expect_status 1 "cat to a full disk"
    grep -q 'zpk cat: cannot write the output' err || fail "$(cat err)"
  fi
  # A stored file whose bytes are damaged fails.
  local stored
  stored=$(sqlite3 P/catalogue.sqlite "SELECT stored FROM others WHERE path = 'src/b/noise.bin'")
  [ -f "P/$stored" ] || fail "no stored file $stored"
  chmod u+w "P/$stored"
  printf 'XXXX' | dd of="P/$stored" bs=1 seek=500 conv=notrunc status=none
  run cat P src/b/noise.bin
  expect_status 1 "cat of a damaged stored file"
  grep -q 'src/b/noise.bin: ' err || fail "$(cat err)"
}

# cat reads the rows of its path alone: a damaged row, a missing tune and a
# damaged library entry of other files leave it as it was.
case_cat_reads_its_own_alone() {
  command -v sqlite3 > /dev/null || { echo "no sqlite3: skipped"; exit 77; }
  # Enough entries before src/b's that a walk from their nearest recorded
  # head does not pass the damaged one.
  # More modules than a bucket of the seal holds, so that rows of other
  # buckets can be damaged.
  make_packed 70
  local module other=src/readme.txt entry offset
  module=$(cd src/b && ls *.* | grep -v noise | head -1)
  module=src/b/$module
  # An entry that module does not use, before its own (packed later).
  entry=$(sqlite3 P/catalogue.sqlite "SELECT min(e.entry) FROM entries e JOIN modules m ON m.id = e.module WHERE m.path LIKE 'src/a/%'")
  [ "$(sqlite3 P/catalogue.sqlite "SELECT count(*) FROM entries e JOIN modules m ON m.id = e.module WHERE m.path LIKE 'src/b/%' AND e.entry < 128")" = 0 ] ||
    fail "src/b's entries are not far enough from entry $entry"
  offset=$(sqlite3 P/catalogue.sqlite "SELECT offset FROM entries WHERE entry = $entry")
  [ -n "$offset" ] || fail "no offset recorded for entry $entry"
  chmod u+w P/samples.zrb
  # Its length: a walk of the library stops there.
  printf 'XXXX' | dd of=P/samples.zrb bs=1 seek=$((offset + 30)) conv=notrunc status=none
  # Rows of modules sealed in another bucket than the one cat reads.
  local damaged
  damaged=$(sqlite3 P/catalogue.sqlite "UPDATE modules SET size = size + 1 WHERE path LIKE 'src/a/%'
      AND id / 64 != (SELECT id / 64 FROM modules WHERE path = '$module'); SELECT changes()")
  [ "$damaged" -gt 0 ] || fail "no module row lies in another bucket than $module's"
  rm "P/$(sqlite3 P/catalogue.sqlite "SELECT tune FROM modules WHERE path LIKE 'src/a/%' AND path NOT LIKE 'src/a/deep/%' LIMIT 1")"
  for path in "$module" "$other"; do
    run cat P "$path"
    expect_status 0 "cat $path beside damage of others"
    cmp -s stdout "$path" || fail "cat $path gave other bytes"
  done
  # The damaged ones themselves fail: the rows as not sealed, the folder damaged.
  sqlite3 P/catalogue.sqlite "UPDATE others SET size = size + 1 WHERE path = 'src/a/notes.txt';
    UPDATE modules SET size = size + 1 WHERE path LIKE 'src/a/deep/%'"
  for path in src/a/notes.txt "src/a/deep/$(ls src/a/deep | head -1)"; do
    run cat P "$path"
    expect_status 1 "cat of $path, whose row was changed"
    grep -q 'changed since it was packed' err || fail "$path: $(cat err)"
  done
  run unpack -o whole P
  expect_status 1 "unpack of the whole damaged folder"
}

# unpack -o - would make a folder named -: refused, pointing at cat.
case_unpack_to_stdout_refused() {
  make_packed
  run unpack -o - P
  expect_status 2 "unpack -o -"
  grep -q 'zpk cat DIR PATH' err || fail "$(cat err)"
  [ ! -e ./- ] || fail "a folder named - was made"
}

# --only brings back what its patterns choose (and what lies below a folder
# chosen), with the recorded folders on the way as recorded; nothing else.
case_unpack_only_patterns() {
  make_packed
  local a_mods deep_mods b_mods
  a_mods=$(cd src && find a -maxdepth 1 -type f ! -name '*.txt' | sort | tr '\n' ' ')
  deep_mods=$(cd src && find a/deep -type f | sort | tr '\n' ' ')
  b_mods=$(cd src && find b -type f ! -name noise.bin | sort | tr '\n' ' ')
  # Patterns (;-separated) | the files that come back below out/src, and
  # the folders; empty folders end in /.
  while IFS='|' read -r patterns expected; do
    rm -rf out
    local arguments=()
    IFS=';' read -ra list <<< "$patterns"
    for pattern in "${list[@]}"; do arguments+=(--only "$pattern"); done
    run unpack "${arguments[@]}" -o out P
    expect_status 0 "unpack --only $patterns"
    got=$(cd out/src && find . -mindepth 1 \( -type f -o -type d -empty \) | sed 's|^\./||' |
      while read -r f; do [ -d "$f" ] && echo "$f/" || echo "$f"; done | sort | tr '\n' ' ')
    want=$(for f in $expected; do echo "$f"; done | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "--only $patterns: got '$got', expected '$want'"
    for f in $expected; do
      [ -d "src/$f" ] || cmp -s "src/$f" "out/src/$f" || fail "--only $patterns: $f differs"
    done
  done <<TABLE
src/readme.txt|readme.txt
src/a/*.txt|a/notes.txt
src/*/*.txt|a/notes.txt
**/*.txt|a/notes.txt readme.txt
src/a/deep|$deep_mods
src/a/deep/**|$deep_mods
src/a/*.??|$(for f in $a_mods; do case $f in *.xm | *.it) echo "$f" ;; esac; done | tr '\n' ' ')
src/b|$b_mods b/noise.bin
src/empty|empty/
src/b/noise.bin;src/readme.txt;src/readme.txt|b/noise.bin readme.txt
src/a/deep/*;src/a/*.txt|$deep_mods a/notes.txt
**|$a_mods a/notes.txt $deep_mods $b_mods b/noise.bin readme.txt empty/
TABLE
  # The folders on the way have their recorded modes and times.
  rm -rf out
  run unpack --only 'src/a/deep/*' --only src/b/noise.bin -o out P
  expect_status 0 "unpack --only of files in folders with modes"
  for folder in a a/deep b; do
    [ "$(stat -c '%a %Y' "src/$folder")" = "$(stat -c '%a %Y' "out/src/$folder")" ] ||
      fail "$folder: $(stat -c '%a %Y' "out/src/$folder"), recorded $(stat -c '%a %Y' "src/$folder")"
  done
  # A pattern that matches nothing fails, named; the others still come back.
  rm -rf out
  run unpack --only src/readme.txt --only 'src/c/**' --only 'SRC/readme.txt' -o out P
  expect_status 1 "unpack --only with patterns that match nothing"
  grep -qF 'zpk unpack: src/c/**: this pattern matches no recorded path' err &&
    grep -qF 'zpk unpack: SRC/readme.txt: this pattern matches no recorded path' err ||
    fail "$(cat err)"
  [ "$(cd out && find . -type f)" = ./src/readme.txt ] || fail "$(find out)"
}

# --only reads the tunes and library entries of what it chooses: tunes
# missing and entries damaged elsewhere in the folder do not stop it.
case_unpack_only_reads_chosen_alone() {
  command -v sqlite3 > /dev/null || { echo "no sqlite3: skipped"; exit 77; }
  make_packed 40
  local entry offset
  entry=$(sqlite3 P/catalogue.sqlite "SELECT min(e.entry) FROM entries e JOIN modules m ON m.id = e.module WHERE m.path LIKE 'src/a/%'")
  [ "$(sqlite3 P/catalogue.sqlite "SELECT count(*) FROM entries e JOIN modules m ON m.id = e.module WHERE m.path LIKE 'src/b/%' AND e.entry < 128")" = 0 ] ||
    fail "src/b's entries are not far enough from entry $entry"
  offset=$(sqlite3 P/catalogue.sqlite "SELECT offset FROM entries WHERE entry = $entry")
  [ -n "$offset" ] || fail "no offset recorded for entry $entry"
  chmod u+w P/samples.zrb
  # Its length: a walk of the library stops there.
  printf 'XXXX' | dd of=P/samples.zrb bs=1 seek=$((offset + 30)) conv=notrunc status=none
  rm "P/$(sqlite3 P/catalogue.sqlite "SELECT tune FROM modules WHERE path LIKE 'src/a/deep/%' LIMIT 1")"
  run unpack --only 'src/b/**' -o out P
  expect_status 0 "unpack --only src/b beside a damaged entry and a missing tune"
  diff -r src/b out/src/b > /dev/null || fail "src/b did not come back: $(diff -rq src/b out/src/b)"
  run unpack -o whole P
  expect_status 1 "unpack of the whole folder"
  grep -q 'missing' err || fail "$(cat err)"
}

# ls lists every recorded file once, with its type, and for a module its
# tune, channels and title; GLOBs choose them as unpack --only does.
case_ls_files() {
  make_packed
  run ls P
  expect_status 0 ls
  while IFS= read -r file; do
    line=$(grep -F " $file" stdout | grep -E " $file\$") || fail "$file not listed: $(cat stdout)"
    [ "$(wc -l <<< "$line")" -eq 1 ] || fail "$file listed more than once"
    # Samples Shared Size(2) Packed(2) Ratio Type Chn Tune Title Path
    set -- $line
    case $file in
      *.txt | *.bin)
        [ "$8 $9 ${10}" = "other - -" ] || fail "$file: $line" ;;
      *)
        stem=$(basename "${file%.*}")
        ext=${file##*.}
        [ "$8" = "${ext^^}" ] && [ "$9" = 4 ] && [ "${11}" = "$stem" ] && [[ ${10} == *.zpk ]] ||
          fail "$file: $line" ;;
    esac
  done < <(find src -type f)
  tail -1 stdout | grep -q ' 12 modules, 3 other files$' || fail "totals: $(tail -1 stdout)"
  # GLOBs (;-separated) | the paths listed.
  while IFS='|' read -r patterns expected; do
    IFS=';' read -ra list <<< "$patterns"
    run ls P "${list[@]}"
    expect_status 0 "ls $patterns"
    got=$(sed '1d;$d' stdout | awk '{print $NF}' | sort | tr '\n' ' ')
    want=$(for f in $expected; do echo "$f"; done | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "ls $patterns: got '$got', expected '$want'"
  done <<TABLE
src/readme.txt|src/readme.txt
**/*.txt|src/a/notes.txt src/readme.txt
src/b|$(cd src && find b -type f | sed 's|^|src/|' | tr '\n' ' ')
src/a/deep/*.xm;src/b/*.bin|$(cd src && ls a/deep/*.xm | sed 's|^|src/|') src/b/noise.bin
TABLE
  run ls P 'src/zzz/**'
  expect_status 1 "ls of a pattern that matches nothing"
  grep -qF 'zpk ls: src/zzz/**: this pattern matches no recorded path' err || fail "$(cat err)"
  command -v python3 > /dev/null || return 0
  run ls --json P
  expect_status 0 ls --json
  python3 - stdout <<'PY' || fail "ls --json: $(cat stdout)"
import json, sys
listing = json.load(open(sys.argv[1]))
assert listing["schema"] == 1, listing["schema"]
files = {f["path"]: f for f in listing["files"]}
assert len(files) == 15, len(files)
for path, f in files.items():
    if path.endswith((".txt", ".bin")):
        assert f["kind"] == "other" and "tune" not in f and f["packed_size"] > 0, f
    else:
        assert f["kind"] == "module" and f["type"] == path.rsplit(".", 1)[1].upper(), f
        assert f["tune"].endswith(".zpk") and f["channels"] == 4, f
        assert f["title"] == path.rsplit("/", 1)[1].rsplit(".", 1)[0], f
        assert f["samples"] >= f["shared_samples"] >= 0 and f["packed_size"] > 0, f
PY
}

"case_$case_name"
