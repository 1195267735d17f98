#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Shared set-up and helpers of the zpk end-to-end tests, sourced by each test
# script: SCRIPT CASE ZPK GENERATOR CORPUS_DIR.  Each case works in a fresh
# temporary folder; exit 77 means skipped.  With --list instead, a script
# names its cases (its case_ functions), one a line, for CMake to register.
set -euo pipefail

if [ "${1:-}" = --list ]; then
  sed -nE 's/^case_([A-Za-z0-9_]+)\(\).*/\1/p' "$0"
  exit 0
fi

case_name=$1
zpk=$2
generate=$3
corpus=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset ZPK_PASSWORD

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits for an event: until the command "${@:2}" succeeds, looked at every
# 50 ms, for at most two minutes (a busy machine is slow, not stopped);
# fails naming $1 when it never does.
wait_until() {
  local what=$1 deadline=$((SECONDS + 120))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "waited two minutes for $what"
    sleep 0.05
  done
}

# Runs zpk, keeping stdout in ./stdout, stderr in ./err and the exit code in $status.
run() {
  set +e
  "$zpk" "$@" 2> err > stdout
  status=$?
  set -e
}

expect_status() {
  [ "$status" -eq "$1" ] || { cat err >&2; fail "expected exit $1, got $status: ${*:2}"; }
}

# Every module under $1 has a byte-identical twin of the same name in $2.
same_modules() {
  local count=0
  while IFS= read -r module; do
    cmp -s "$module" "$2/$(basename "$module")" || fail "$module differs after the round trip"
    count=$((count + 1))
  done < <(find "$1" -type f \( -name '*.it' -o -name '*.xm' -o -name '*.s3m' \))
  [ "$count" -gt 0 ] || fail "no modules under $1"
}

# The tree under $1 came back whole below $2, as unpack rebuilds it from a
# catalogue: $2/$(basename $1) holds the same files, byte for byte.
same_tree() {
  local back
  back="$2/$(basename "$1")"
  diff -r "$1" "$back" > /dev/null || fail "$1 did not come back whole: $(diff -rq "$1" "$back" | head -5)"
}

# The number of library entries, from zpk info.
entry_count() {
  "$zpk" info "$1" | sed -n 's/^entries: //p'
}

# The tree under $1 as find sees it: path, type, permission bits and
# modification time (nanoseconds) of everything, the folder itself included.
listing() {
  (cd "$1" && find . -printf '%p %y %m %T@\n' | LC_ALL=C sort)
}
# The tree $1 came back exactly under $2: bytes, modes and times.
exactly() {
  diff -r "$1" "$2" > /dev/null || fail "$2 is not $1: $(diff -rq "$1" "$2" | head -5)"
  [ "$(listing "$1")" = "$(listing "$2")" ] ||
    fail "$2 is not $1: $(diff <(listing "$1") <(listing "$2") | head -5)"
}
# Whether process $1 has ended (a zombie counts as ended).
ended() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | cut -d' ' -f1) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}
# Whether another process holds the lock of folder $1.
lock_held() {
  ! flock -n "$1/.zpk.lock" true
}
# Whether the run $1 on folder $2 (a pack or a prune) is inside its run (it
# holds the lock) or is over.
inside_run() {
  lock_held "$2" || ended "$1"
}
