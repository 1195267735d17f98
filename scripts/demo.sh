#!/usr/bin/env bash
# Builds zpk, then packs a folder of modules, unpacks it again and checks
# every rebuilt module against its original.  Without an argument the folder
# is a small demo collection generated here; with one, it is your folder
# (which is only read).  Everything written goes to a temporary folder.
#   scripts/demo.sh [FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZPK_BUILD_DIR:-$root/build-demo}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "=== build ($build)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZPK_BUILD_TESTS=OFF &&
       cmake --build "$build" -j"$(nproc)" --target zpk zpk-gen-collection; } \
     > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  exit 1
fi
zpk=$build/tools/zpk/zpk

if [ $# -ge 1 ]; then
  collection=$1
else
  collection=$work/collection
  echo "=== generate a demo collection"
  "$build/tools/gen-collection/zpk-gen-collection" "$collection"
fi

echo "=== zpk pack -o packed $collection"
"$zpk" pack -o "$work/packed" "$collection" || true
echo "=== zpk unpack -o unpacked packed"
"$zpk" unpack -o "$work/unpacked" "$work/packed"
echo "=== zpk verify packed --against $collection"
"$zpk" verify "$work/packed" --against "$collection"
