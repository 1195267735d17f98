#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# zpk info on libraries as they are found in the field: damaged, or larger
# than a buffer of 4 GiB.
source "$(dirname "$0")/lib.sh"

# A library one byte short: info says where it is damaged, lists the entries
# that can be read, and fails.
case_info_damaged_library() {
  "$generate" src --modules 3 2> /dev/null
  "$zpk" pack -q -o packed src
  count=$(entry_count packed/samples.zrb)
  truncate -s -1 packed/samples.zrb
  run info -v packed/samples.zrb
  expect_status 1 info of a damaged library
  grep -q "^entries: $count$" stdout || fail "$(cat stdout)"
  last=$((count - 1))
  grep -q "packed/samples.zrb: damaged from entry $last on (byte [0-9]*): only $last of its $count entries can be read" err ||
    fail "$(cat err)"
  [ "$(grep -c '^ *[0-9]* *[0-9]* [0-9a-f]*$' stdout)" -eq "$last" ] || fail "$(cat stdout)"
  run info --json packed/samples.zrb
  expect_status 1 info --json of a damaged library
  grep -q "\"damaged_from_entry\": $last" stdout || fail "$(cat stdout)"
}

# A library of 5 GiB (two entries, sparse on disk): info describes it from
# its entry headers, without reading it whole.
case_info_large_library() {
  python3 - <<'PY'
import struct
size = 5 << 29  # 2.5 GiB per entry
with open("big.zrb", "wb") as f:
    f.write(b"ZRB1" + bytes([1, 24, 0, 0]) + struct.pack("<I", 2))
    for _ in range(2):
        f.write(bytes(30) + struct.pack("<I", size))
        f.seek(size, 1)
    f.truncate()
PY
  run info big.zrb
  expect_status 0 info of a 5 GiB library
  grep -q '^entries: 2$' stdout || fail "$(cat stdout)"
  grep -q "^sample bytes: $((5 << 30))$" stdout || fail "$(cat stdout)"
}

# A folder reached through a symbolic link is walked like any other, once,
# so a link back up the tree ends.
case_linked_folder() {
  "$generate" shared --modules 4 2> /dev/null
  "$generate" src/own --modules 2 --seed 5 2> /dev/null
  for module in src/own/*; do mv "$module" "src/own/own-$(basename "$module")"; done
  ln -s ../shared src/linked
  ln -s .. src/own/up
  run pack -o packed src
  expect_status 0 pack through linked folders
  grep -q '6 modules packed, 0 failed' err || fail "$(cat err)"
  run verify packed --against src
  expect_status 0 verify --against through linked folders
  grep -q '6 same as their originals' err || fail "$(cat err)"
}

# A password file without an end of line (a device, a binary file) is read
# only as far as a password can go.
case_password_file_unbounded() {
  (ulimit -v 400000 && "$zpk" --version > /dev/null) 2> /dev/null ||
    { echo "the tool does not start in 400000 KiB (a sanitizer build?): skipped"; exit 77; }
  "$generate" src --modules 1 2> /dev/null
  set +e
  (ulimit -v 400000 && exec "$zpk" pack --password-file /dev/zero -o packed src) 2> err > stdout
  status=$?
  set -e
  expect_status 2 a password file of endless zeros
  grep -q '/dev/zero: the password file.s first line is longer than 4096 bytes' err || fail "$(cat err)"
  [ ! -e packed ] || fail "pack went on"
}

# A tune whose skeleton stream is damaged cannot be rebuilt: info describes
# its header and fails, saying so.
case_info_damaged_tune() {
  "$generate" src --modules 1 2> /dev/null
  "$zpk" pack -q -o packed src
  python3 - packed/tune-00000.zpk <<'PY'
import struct, sys
path = sys.argv[1]
tune = bytearray(open(path, "rb").read())
length = struct.unpack_from("<I", tune, 41)[0]
struct.pack_into("<I", tune, 41, length - 1)
del tune[45 + length - 1]  # the stream's last byte: it ends inside its end marker
open(path, "wb").write(tune)
PY
  run info packed/tune-00000.zpk
  expect_status 1 info of a tune with a damaged skeleton
  grep -q '^kind: packed tune$' stdout || fail "$(cat stdout)"
  grep -q 'packed/tune-00000.zpk: its skeleton is damaged: it does not expand to its [0-9]* bytes' err ||
    fail "$(cat err)"
}

"case_$case_name"
