#!/usr/bin/env bash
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

"case_$case_name"
