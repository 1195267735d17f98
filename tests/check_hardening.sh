#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# check_hardening.sh BINARY...: each ELF binary carries what the hardening
# flags give: full RELRO (a GNU_RELRO segment, every symbol bound at start),
# a position-independent executable or shared object, the stack protector's
# guard, and in an executable the checked (_FORTIFY_SOURCE) forms of the C
# library's calls.  A shared library's calls here all have sizes the
# compiler cannot know, which only their plain forms take: no mark of
# _FORTIFY_SOURCE is left in it to read.
set -uo pipefail
failed=0
fail() {
  echo "FAIL: $1: $2" >&2
  failed=1
}
for binary in "$@"; do
  headers=$(readelf --wide --file-header --program-headers --dynamic "$binary") ||
    { fail "$binary" "readelf cannot read it"; continue; }
  symbols=$(readelf --wide --dyn-syms "$binary")
  grep -q 'GNU_RELRO' <<< "$headers" || fail "$binary" "no RELRO segment"
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<< "$headers" ||
    fail "$binary" "symbols are bound lazily (no BIND_NOW)"
  grep -Eq 'Type: +DYN ' <<< "$headers" || fail "$binary" "not position-independent"
  grep -q ' __stack_chk_fail' <<< "$symbols" || fail "$binary" "no stack protector"
  if grep -q 'Requesting program interpreter' <<< "$headers"; then
    grep -Eq '\(FLAGS_1\).*PIE' <<< "$headers" || fail "$binary" "an executable that is not PIE"
    grep -Eq ' __[a-z0-9_]+_chk(@| |$)' <<< "$symbols" || fail "$binary" "no checked C library call"
  fi
done
exit $failed
