#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Fails when a source includes a layer above its own or one beside it.
#   common <- module, library <- packed <- convert <- collection <- session <- api
#   convert <- words <- session, api: the words of the reasons below the
#   collection, for the tool and the C interface's messages; and
#   collection <- words: the words of the collection's events, for the tool
#   and the C interface's packed folders.
# The tool, the fuzz targets and the benchmarks sit on top, but make their
# own messages: they never include api/, and the core words none but in
# words/ (it returns reasons; no Describe... function elsewhere in src/).
# Usage: check-layers.sh [SOURCE_ROOT]
set -u
root=${1:-$(dirname "$0")/..}
declare -A allowed=(
  [common]="common"
  [module]="common module"
  [library]="common library"
  [packed]="common module library packed"
  [convert]="common module library packed convert"
  [collection]="common module library packed convert collection"
  [words]="common module library packed convert collection words"
  [session]="common module library packed convert collection words session"
  [api]="common module library packed convert collection words session api"
)
status=0
check() {  # check FILE ALLOWED-LAYERS
  local file=$1 layers=" $2 " line target
  while IFS= read -r line; do
    target=${line%%/*}
    [[ -n ${allowed[$target]+x} ]] || continue  # not a layer: system, include/
    if [[ $layers != *" $target "* ]]; then
      echo "${file#"$root"/}: includes $target/ ($line)"
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$file" | sed 's/.*include[[:space:]]*"//; s/".*//')
}
for layer in "${!allowed[@]}"; do
  [[ -d $root/src/$layer ]] || continue
  while IFS= read -r -d '' file; do check "$file" "${allowed[$layer]}"; done \
    < <(find "$root/src/$layer" -name '*.[ch]*' -print0)
done
for entry in "$root"/src/*/; do  # a new folder must be given its place
  entry=$(basename "$entry")
  [[ -n ${allowed[$entry]+x} ]] || { echo "src/$entry/: a folder of no layer"; status=1; }
done
while IFS= read -r line; do
  echo "${line#"$root"/}: a message in the core (the tool words failures)"
  status=1
done < <(grep -rnE --exclude-dir=words 'std::string[[:space:]]+Describe[A-Za-z]*\(' "$root/src")
for folder in tools fuzz bench; do
  [[ -d $root/$folder ]] || continue
  while IFS= read -r -d '' file; do
    check "$file" "common module library packed convert collection words session"
  done < <(find "$root/$folder" -name '*.[ch]*' -print0)
done
exit $status
