#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# zpk with ProTracker MOD modules, and zpk info's text and JSON forms.
source "$(dirname "$0")/lib.sh"

# Writes the bytes of each \x.. escape given.
bytes() { printf '%b' "$*"; }
zeros() { head -c "$1" /dev/zero; }
# Deterministic sample data: the decimal numbers from $1 on, $2 bytes of them.
sample_data() {
  local digits
  digits=$(seq "$1" $(($1 + $2)) | tr -d '\n')
  printf '%s' "${digits:0:$2}"
}

# mkmod OUT TITLE TAG SAMPLE...: a 4-channel module with one pattern and one
# sample per SAMPLE file (lengths even); TAG "" writes a 15-sample module.
mkmod() {
  local out=$1 title=$2 tag=$3
  shift 3
  local count=31
  [ -n "$tag" ] || count=15
  {
    printf '%s' "$title"
    zeros $((20 - ${#title}))
    local n=0
    for file in "$@"; do
      local words=$(($(stat -c %s "$file") / 2))
      zeros 22
      bytes "\\x$(printf %02x $((words >> 8)))\\x$(printf %02x $((words & 255)))"
      bytes '\x00\x40\x00\x00\x00\x01'  # finetune, volume 64, no loop
      n=$((n + 1))
    done
    zeros $((30 * (count - n)))
    bytes '\x01\x7f'  # song length 1, restart
    zeros 128         # orders: pattern 0
    printf '%s' "$tag"
    sample_data 7 1024  # the pattern
    cat "$@"
  } > "$out"
}

entries_of() { "$zpk" info "$1" | sed -n 's/^entries: //p'; }

case_mod_pack() {
  sample_data 1 2000 > drums
  sample_data 500 1000 > bass
  sample_data 900 600 > lead
  mkdir src
  mkmod src/first.mod first M.K. drums bass
  mkmod src/SECOND.MOD second 8CHN drums  # 8 channels: the pattern is too short
  mkmod src/second.MOD second FLT4 drums lead
  mkmod src/soundtracker.mod old "" bass lead
  mkmod src/cut.mod cut M.K. lead drums
  head -c -500 src/cut.mod > src/short.mod && rm src/cut.mod  # last sample cut short
  rm src/SECOND.MOD

  run pack -o packed src
  expect_status 0 pack
  grep -q ': 4 modules packed, 0 failed' err || fail "$(cat err)"
  # drums, bass, lead and the cut drums, each stored once, and one empty entry
  # for every empty sample slot.
  "$zpk" info packed/samples.zrb > library.txt
  grep -q '^entries: 5$' library.txt && grep -q '^sample bytes: 5100$' library.txt ||
    fail "not shared: $(cat library.txt)"

  run unpack -o out packed
  expect_status 0 unpack
  for module in first.mod second.mod soundtracker.mod short.mod; do
    original=$(find src -iname "$module")
    cmp "$original" "out/$original" || fail "$module differs after the round trip"
  done
  run verify packed --against src
  expect_status 0 verify
  grep -q '4 tunes decoded, 4 same as their originals' err || fail "$(cat err)"

  run info src/first.mod src/soundtracker.mod packed/first.zpk
  expect_status 0 info
  grep -q '^type: MOD Module$' stdout || fail "type: $(cat stdout)"
  grep -q '^tag: M.K.$' stdout && grep -q '^channels: 4$' stdout && grep -q '^patterns: 1$' stdout ||
    fail "layout: $(cat stdout)"
  grep -q '^layout: 15 samples, no tag' stdout || fail "15 samples: $(cat stdout)"
  grep -q '^sample count: 31$' stdout && grep -q '^sample count: 15$' stdout || fail "samples"
  grep -q '^title: first$' stdout || fail "the tune's title: $(cat stdout)"

  # An 8-channel tag whose patterns are not all there is refused.
  mkdir bad && mkmod bad/wide.mod wide 8CHN drums
  head -c 3000 bad/wide.mod > bad/wide2.mod && rm bad/wide.mod
  run pack -o badpacked bad
  expect_status 0 pack of a module whose patterns are cut, kept as it is
  grep -q "wide2.mod: not a valid MOD module: its order list names patterns the file does not hold" err ||
    fail "$(cat err)"
}

case_mod_corpus() {
  [ -d "$corpus/mod" ] || { echo "no corpus at $corpus: skipped"; exit 77; }
  mkdir src
  cp "$corpus"/mod/* src/
  find "$corpus/f" -iname '*.mod' -exec cp {} src/ \;
  run pack -o packed src
  [ "$status" -le 1 ] || fail "pack exit $status"
  cp err pack.err
  packed=$(sed -n 's/.*: \([0-9]*\) modules packed, \([0-9]*\) failed/\1/p' pack.err)
  refused=$(grep -c 'kept as it is' pack.err || true)
  [ "$packed" -gt 0 ] || fail "nothing packed"
  run verify packed --against src
  grep -q ": $packed tunes decoded, $packed same as their originals" err || fail "verify: $(cat err)"
  run unpack -o out packed
  expect_status 0 unpack
  # The refused modules come back too, kept as they are.
  same_tree src out
  # Each variant is packed as a tune, none kept as it is.
  for module in Gaffeltruck play_hmn_bad_loop_index play_hmn_bad_megaarp \
      pattern_jump_octalyser_break pattern_loop_octalyser pattern_loop_octalyser_breakjump \
      pattern_loop_dt_breakjump pattern_loop_dt essai_18 load_mod_shift_base_finetune \
      dragonf crystals fairli; do
    [ -f "packed/$module.zpk" ] || fail "$module.mod not packed: $(grep "$module" pack.err)"
    ! grep -q "src/$module.mod: .*kept as it is" pack.err || fail "$module.mod kept as it is"
  done
  "$zpk" info src/crystals.mod | grep -q '^channels: 8$' || fail "crystals.mod: not 8 channels"
  # Every module kept as it is says why, an Ice Tracker module as one.
  if grep 'kept as it is' pack.err | grep -v 'src/[^:]*: [a-zA-Z].* (kept as it is, not packed)$'; then
    fail "a refusal without its reason"
  fi
  grep -q 'src/order_of_death_ii.mod: an Ice Tracker module (IT10 or MTN at offset 1464), which is not read' \
    pack.err || fail "order_of_death_ii.mod: $(grep order_of_death pack.err)"
  # info gives a refused module the reason pack gives.
  run info src/order_of_death_ii.mod
  grep -qx 'zpk info: src/order_of_death_ii.mod: an Ice Tracker module (IT10 or MTN at offset 1464), which is not read' \
    err || fail "info of a refused module: $(cat err)"
  echo "mod corpus: $packed rebuilt byte for byte, $refused refused:"
  grep -v 'name taken' pack.err | sed -n 's/^zpk pack: src\/\([^:]*\): \(.*\)/  \1: \2/p'
}

case_info_json() {
  "$generate" src --modules 3 2> /dev/null
  cp src/tune-00000.it "src/Müller.it"
  cp src/tune-00001.xm "src/$(printf 'bad\xffname').xm"
  "$zpk" pack -q -o packed src
  run info --json src/Müller.it src/bad*name.xm packed/tune-00002.zpk packed/samples.zrb missing.s3m
  expect_status 1 info with a missing file
  [ "$(grep -c '"schema": 1' stdout)" -eq 5 ] || fail "one object per input: $(cat stdout)"
  grep -q '"file": "src/Müller.it"' stdout || fail "UTF-8 name: $(grep Mü stdout)"
  grep -q '"file": "src/bad\\ufffdname.xm"' stdout || fail "invalid UTF-8: $(grep bad stdout)"
  grep -q '"file": "missing.s3m",' stdout && grep -q '"error": "cannot read it' stdout ||
    fail "failed input: $(cat stdout)"
  grep -q '"title": "tune-00002' stdout || fail "tune title"
  # Keys are snake_case.
  keys=$(grep -o '"[^"]*": ' stdout | sort -u)
  grep -q ' ' <<< "${keys//\": /}" && fail "a key with a space: $keys"
  grep -q '"file_size": ' stdout && grep -q '"library_index": ' stdout || fail "keys: $keys"
  # XM samples show the shape of their headers and say how they are signed.
  grep -q '"signature_form": "byte-wise: XM samples' stdout || fail "XM signature form"
  if grep -q '"channels": 0' stdout || grep -q '"bits": 0' stdout; then
    fail "a shape of 0 shown: $(cat stdout)"
  fi
  if command -v python3 > /dev/null; then
    python3 -c 'import json,sys; d=json.load(open("stdout", encoding="utf-8")); sys.exit(len(d) != 5)' ||
      fail "not valid JSON of 5 objects: $(cat stdout)"
  fi
}

case_info_compressed_it() {
  [ -d "$corpus" ] || { echo "no corpus at $corpus: skipped"; exit 77; }
  # The first corpus IT module with a compressed sample.
  for module in "$corpus"/*.it "$corpus"/m/*.it; do
    [ -f "$module" ] || continue
    run info --json "$module"
    if grep -q '"compressed": true' stdout; then
      grep -q '"signature_form": "byte-wise, on the compressed bytes as stored' stdout ||
        fail "compressed IT sample: $(cat stdout)"
      return 0
    fi
  done
  echo "no compressed IT sample in the corpus: skipped"
  exit 77
}

case_info_verbose() {
  "$generate" src --modules 4 2> /dev/null
  "$zpk" pack -q -o packed src
  entries=$(entries_of packed/samples.zrb)
  run info packed/samples.zrb
  expect_status 0 info
  grep -q '^entry list:' stdout && fail "entries listed without -v"
  run info -v packed/samples.zrb
  expect_status 0 info -v
  listed=$(grep -c '^ *[0-9]\+ \+[0-9]\+ [0-9a-f]\{60\}$' stdout) || true
  [ "$listed" -eq "$entries" ] || fail "$listed lines for $entries entries: $(cat stdout)"
  run info packed/tune-00000.zpk
  grep -q '^title: tune-00000' stdout || fail "tune title: $(cat stdout)"
}

"case_$case_name"
