#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Fault runs on real-looking collections: wrong passwords, full disks.
source "$(dirname "$0")/lib.sh"

# A library packed with one password, verified with another or none: verify
# blames the password, not the library, even when an entry (here an empty
# sample) reads the same by any password.
case_verify_wrong_password() {
  [ -d "$corpus" ] || { echo "no corpus at $corpus: skipped"; exit 77; }
  mkdir src && cp "$corpus/m/4th_Symmetriad.it" src/
  ZPK_PASSWORD=a run pack -q -o packed src
  expect_status 0 "pack with a password"
  for password in "" b; do
    ZPK_PASSWORD=$password run verify -q packed
    expect_status 1 "verify with password '$password'"
    grep -q 'samples.zrb: no entry has the sample bytes it was packed with: wrong or missing password' err ||
      fail "verify with password '$password' does not blame the password: $(head -3 err)"
    ! grep -q 'is damaged' err || fail "verify with password '$password' calls entries damaged: $(grep -m2 'is damaged' err)"
  done
  ZPK_PASSWORD=A run verify -q packed
  expect_status 0 "verify with the password in upper case"
}

# A first pack killed while its catalogue spilled pages to the disk leaves
# a non-empty file and a hot journal that rolls it back to no tables: the
# next pack makes the catalogue as if there were none.
case_killed_first_catalogue() {
  python3 -c 'import sqlite3' 2> /dev/null || { echo "no python3 sqlite3: skipped"; exit 77; }
  "$generate" src --modules 3 > /dev/null
  mkdir packed
  python3 - <<'PY'
import os, sqlite3
db = sqlite3.connect("packed/catalogue.sqlite", isolation_level=None)
db.execute("PRAGMA cache_size=1")
db.execute("BEGIN IMMEDIATE")
db.execute("CREATE TABLE modules(x)")
for i in range(2000):
    db.execute("INSERT INTO modules VALUES (?)", ("x" * 500,))
os._exit(0)  # killed: neither committed nor rolled back
PY
  [ -s packed/catalogue.sqlite ] && [ -e packed/catalogue.sqlite-journal ] ||
    fail "the fixture left no hot journal"
  run ls packed
  expect_status 1 "ls of a catalogue a killed first run was making"
  grep -q 'no catalogue.sqlite in it' err || fail "ls: $(cat err)"
  run pack -q -o packed src
  expect_status 0 "pack after a killed first run"
  run unpack -q -o back packed
  expect_status 0 "unpack"
  same_tree src back
}

# A disk that fills while the catalogue takes a run's rows, at many points:
# pack fails once for the catalogue (SQLite may have rolled the run back
# already: no commit is tried then), and what the folder held before still
# comes back whole.
case_full_disk_catalogue() {
  [ -d "$corpus" ] || { echo "no corpus at $corpus: skipped"; exit 77; }
  mkdir disk
  mount -t tmpfs -o size=3m tmpfs disk 2> /dev/null || { echo "cannot mount a tmpfs: skipped"; exit 77; }
  umount disk
  trap 'umount "$work/disk" 2> /dev/null || true; rm -rf "$work"' EXIT
  mkdir -p "base/Game One/extras" "base/Game Two" grown/notes
  cp "$corpus"/m/* "base/Game One/"
  cp "$corpus"/*.it "$corpus"/f/* "base/Game Two/"
  echo tracklist > "base/Game One/readme.txt"
  head -c 20000 /dev/urandom > "base/Game One/extras/cover.jpg"
  for i in $(seq 300); do echo "note $i" > "grown/notes/n$i.txt"; done
  local keep free hits=0
  for keep in $(seq 150 5 200); do
    mount -t tmpfs -o size=3m tmpfs disk
    run pack -q -o disk/packed base
    expect_status 0 "pack of the base"
    free=$(df -k disk | awk 'NR == 2 {print $4}')
    head -c $(((free - keep) * 1024)) /dev/zero > disk/filler || true  # a full disk is the point
    run pack -q -o disk/packed base grown
    expect_status 1 "pack onto a full disk ($keep kB left)"
    if grep -q 'catalogue.sqlite: database or disk is full' err; then
      hits=$((hits + 1))
      [ "$(grep -c 'catalogue.sqlite' err)" -eq 1 ] ||
        fail "$keep kB left: the catalogue's failure told more than once: $(grep catalogue.sqlite err)"
    fi
    rm disk/filler
    rm -rf back
    run unpack -q -o back disk/packed
    expect_status 0 "unpack after the failed pack"
    same_tree base back
    umount disk
  done
  [ "$hits" -gt 0 ] || { echo "the disk never filled at the catalogue: skipped"; exit 77; }
}

"case_$case_name"
