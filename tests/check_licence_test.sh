#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Every source file names its licence and copyright holder in its first
# lines; the check passes on the tree and catches a file without them.
set -u
root=$1
sources() {
  (cd "$1" && find src include tools tests bench fuzz examples scripts cmake python .ci \
     -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.sh' -o -name '*.bash' \
     -o -name CMakeLists.txt -o -name '*.cmake' -o -name '*.in' -o -name '*.map' -o -name '*.def' -o -name '*.py' \
     -o -path .ci/run \) -print 2> /dev/null; [ -f "$1/CMakeLists.txt" ] && echo CMakeLists.txt)
}
check() {
  local missing=0 file
  while IFS= read -r file; do
    head -4 "$1/$file" | grep -q 'SPDX-License-Identifier: GPL-2.0-or-later' &&
      head -4 "$1/$file" | grep -q 'Copyright (C) [0-9]* The ZPK developers' ||
      { echo "no licence line: $file"; missing=1; }
  done < <(sources "$1")
  return $missing
}
check "$root" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
printf 'int x;\n' > "$work/src/unlabelled.cpp"
check "$work" > /dev/null && { echo "a file without its licence line was not caught"; exit 1; }
exit 0
