#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds zpk, then packs a folder of modules, unpacks it again and checks
# every rebuilt module against its original, leaving everything it made in
# DIR (default ./zpk-demo): collection/ (a small demo collection generated
# here, unless -m names your own folder of modules, which is only read),
# packed/ (the tunes and their library) and rebuilt/ (the whole tree again).
#   scripts/demo.sh [-m MODULES] [DIR]
# Exits non-zero when pack, unpack or verify fails, or the rebuilt tree
# differs from the collection (after running them all).
# ZPK and ZPK_GEN_COLLECTION name built programs to use instead of building.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: scripts/demo.sh [-m MODULES] [DIR]" >&2
  exit 2
}

modules=""
while getopts m: option; do
  case $option in
    m) modules=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || usage
demo=${1:-zpk-demo}
[ -z "$modules" ] || [ -d "$modules" ] || { echo "demo: $modules is not a folder" >&2; exit 2; }

# DIR is emptied of an earlier run only when that run made it (its marker).
marker=.zpk-demo
if [ -e "$demo" ] && [ ! -e "$demo/$marker" ] && [ -n "$(ls -A "$demo")" ]; then
  echo "demo: $demo exists and holds no earlier demo: give an empty or new folder" >&2
  exit 2
fi
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
touch "$demo/$marker"
rm -rf "$demo/collection" "$demo/packed" "$demo/rebuilt" "$demo/build.log"

zpk=${ZPK:-}
generate=${ZPK_GEN_COLLECTION:-}
if [ -z "$zpk" ] || { [ -z "$modules" ] && [ -z "$generate" ]; }; then
  build=${ZPK_BUILD_DIR:-$root/build-demo}
  echo "=== build ($build)"
  if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZPK_BUILD_TESTS=OFF &&
         cmake --build "$build" -j"$(nproc)" --target zpk zpk-gen-collection; } \
       > "$demo/build.log" 2>&1; then
    cat "$demo/build.log"
    exit 1
  fi
  rm -f "$demo/build.log"
  zpk=$build/tools/zpk/zpk
  generate=$build/tools/gen-collection/zpk-gen-collection
fi

collection=$demo/collection
if [ -n "$modules" ]; then
  collection=$(cd "$modules" && pwd)
else
  echo "=== generate a demo collection in $collection"
  "$generate" "$collection"
fi

# Each step runs whatever the one before gave; the first failure sets the exit.
result=0
step() {
  echo "=== zpk $*"
  local status=0
  "$zpk" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "demo: zpk $1 failed (exit $status)" >&2
    [ "$result" -ne 0 ] || result=$status
  fi
}
step pack -o "$demo/packed" "$collection"
step unpack -o "$demo/rebuilt" "$demo/packed"
step verify "$demo/packed" --against "$collection"
# The whole tree comes back: unpack puts it under its folder's own name.
echo "=== diff -r $collection $demo/rebuilt/$(basename "$collection")"
if ! diff -r "$collection" "$demo/rebuilt/$(basename "$collection")"; then
  echo "demo: the rebuilt tree differs from the collection" >&2
  [ "$result" -ne 0 ] || result=1
fi

size() {
  if [ -d "$1" ]; then
    printf '%s files, %s bytes' "$(find "$1" -type f | wc -l)" \
      "$(find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"
  else
    printf 'missing'
  fi
}
echo "=== what the demo left"
printf '%-11s %s (%s)\n' "modules:" "$collection" "$(size "$collection")" \
  "packed:" "$demo/packed" "$(size "$demo/packed")" \
  "rebuilt:" "$demo/rebuilt" "$(size "$demo/rebuilt")"
tune=$(find "$demo/packed" -name '*.zpk' 2> /dev/null | LC_ALL=C sort | head -n 1)
if [ -n "$tune" ]; then
  echo "=== zpk info $tune"
  "$zpk" info "$tune" || true
fi
exit "$result"
