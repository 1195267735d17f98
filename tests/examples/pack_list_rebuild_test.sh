#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# pack_list_rebuild_test.sh EXAMPLE CORPUS_DIR: runs the example
# examples/pack_list_rebuild on a folder of a few corpus modules (one of each
# format, and a text file) and checks what it lists and that what it rebuilt
# is their bytes.  Exit 77 (skipped) without the corpus.
set -euo pipefail
example=$1 corpus=${2:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
if [ -z "$corpus" ] || [ ! -d "$corpus" ]; then
  echo "no corpus at '$corpus': the example is not run"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first two modules of each format at the corpus's top, and a MOD.
mkdir -p "$work/songs/more"
for pattern in '*.it' '*.xm' '*.s3m'; do
  find "$corpus" -maxdepth 1 -type f -name "$pattern" | LC_ALL=C sort | head -2 |
    while IFS= read -r module; do cp -p "$module" "$work/songs/"; done
done
find "$corpus/mod" -maxdepth 1 -type f -name '*.mod' | LC_ALL=C sort | head -1 |
  while IFS= read -r module; do cp -p "$module" "$work/songs/more/"; done
echo "not a module" > "$work/songs/more/notes.txt"
modules=$(cd "$work" && find songs -type f ! -name '*.txt' | LC_ALL=C sort)
[ "$(wc -l <<< "$modules")" -ge 7 ] || fail "too few corpus modules: $modules"

"$example" "$work/packed" "$work/out" "$work/songs" > "$work/stdout" 2> "$work/stderr" ||
  fail "the example failed: $(cat "$work/stdout" "$work/stderr")"
# Only details and notes: nothing failed.
! grep -q '^failure ' "$work/stderr" || fail "failure events: $(cat "$work/stderr")"

# Every module and file is listed under its recorded path, with its size, and
# the folders too.
while IFS= read -r path; do
  size=$(stat -c %s "$work/$path")
  grep -Eq "^(module|file) $path: $size bytes" "$work/stdout" ||
    fail "$path ($size bytes) is not listed: $(cat "$work/stdout")"
done < <(cd "$work" && find songs -type f | LC_ALL=C sort)
grep -qx 'folder songs' "$work/stdout" && grep -qx 'folder songs/more' "$work/stdout" ||
  fail "the folders are not listed: $(cat "$work/stdout")"
grep -q '^file songs/more/notes.txt: ' "$work/stdout" || fail "notes.txt is not listed as a file"

# What it rebuilt, in memory and into the folder, is the bytes packed.
grep -Eq '^songs/[^ ]+: [0-9]+ bytes in memory, the same as ' "$work/stdout" ||
  fail "no module was rebuilt in memory: $(cat "$work/stdout")"
diff -r "$work/songs" "$work/out/songs" > "$work/diff" || fail "the rebuilt tree differs: $(cat "$work/diff")"
echo "the example packed, listed and rebuilt $(wc -l <<< "$modules") modules byte for byte"
