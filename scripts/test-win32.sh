#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Builds ZPKDLL.dll and the host program tests/win32/zpk_host.c for 32-bit
# Windows, checks the DLL's export and import tables, runs the host under
# Wine and its Linux twin (the same source against libZPKDLL.so), and
# compares what they print and every file they write, byte for byte.
#
# Inputs: the modules of ../shared/corpus when it exists, plus small modules
# that tests/win32/make_modules.cpp writes.  Wine runs headless in its own
# prefix, build-win32-test/wineprefix (made on the first run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
host=i686-w64-mingw32

step() { printf '\n=== %s\n' "$*"; }
fail() {
  printf 'test-win32: FAILED: %s\n' "$*" >&2
  exit 1
}

step "build ZPKDLL.dll"
bash scripts/build-win32.sh
dll=$root/build-win32/ZPKDLL.dll

generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi

step "build the host program for Windows and its Linux twin"
if [ ! -f build-win32-host/CMakeCache.txt ]; then
  cmake -S tests/win32 -B build-win32-host "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build build-win32-host -j"$jobs"
if [ ! -f build-win32-linux/CMakeCache.txt ]; then
  cmake -S tests/win32 -B build-win32-linux "${generator[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build build-win32-linux -j"$jobs"
linux_library=$(cat build-win32-linux/library-path.txt)

step "export and import tables of ZPKDLL.dll"
table=$($host-objdump -p "$dll")
# "ordinal name" for every named export: the name table's index plus the base.
exports=$(awk '
  /^Export Address Table -- Ordinal Base/ { base = $NF }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[ \t]*$/ { names = 0 }
  names { gsub(/[][]/, " "); print $1 + base, $NF }' <<< "$table" | sort -n)
expected_exports='1 FreeZPKDll
2 InitZPKDll
3 ZPKConvertMOD
4 ZPKConvertZPK
5 ZPKErrorStr
6 ZPKSetPassword
7 ZPKSetLibraryName
8 ZPKLoadLibrary
9 ZPKSaveLibrary
10 ZPKVersionNumber
11 ZPKConvertMODBuffer
12 ZPKConvertZPKBuffer
13 ZPKFreeBuffer
14 zpk_status_string
15 zpk_session_new
16 zpk_session_free
17 zpk_session_error
18 zpk_session_set_password
19 zpk_session_use_library_file
20 zpk_session_use_library_memory
21 zpk_session_set_library_name
22 zpk_session_save_library
23 zpk_encode
24 zpk_decode
25 zpk_free
26 zpk_describe
27 zpk_version_string
28 zpk_folder_open
29 zpk_folder_count
30 zpk_folder_entry
31 zpk_folder_read
32 zpk_folder_close
33 zpk_folder_error'
printf '%s\n' "$exports"
[ "$exports" = "$expected_exports" ] || fail "named exports differ from the expected table"
# No exports by ordinal alone: as many addresses as names.
addresses=$(awk '/^\tExport Address Table[ \t]+[0-9a-fA-F]+$/ { print $NF; exit }' <<< "$table")
names=$(awk '/^\t\[Name Pointer\/Ordinal\] Table[ \t]+[0-9a-fA-F]+$/ { print $NF; exit }' <<< "$table")
count=$(wc -l <<< "$expected_exports")
[ "$((16#${addresses:-0}))" -eq "$count" ] && [ "$((16#${names:-0}))" -eq "$count" ] ||
  fail "expected $count exports, found ${addresses:-none} addresses and ${names:-none} names"
imports=$(awk '/DLL Name:/ { print $NF }' <<< "$table" | sort -f)
echo "imports:" $imports
[ -n "$imports" ] || fail "no import table"
while read -r dll_name; do
  case "${dll_name,,}" in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll) ;;
    *) fail "ZPKDLL.dll imports $dll_name, which is not a system DLL" ;;
  esac
done <<< "$imports"

step "inputs"
work=$root/build-win32-test
run=$work/run
rm -rf "$run"
mkdir -p "$run/input modules" "$run/windows out" "$run/linux out"
build-win32-linux/make_modules "$run/input modules"
corpus=$root/../shared/corpus
if [ -d "$corpus" ]; then
  corpus=$(cd "$corpus" && pwd)
  # Flattened into one folder: m/rhino sting.xm becomes m-rhino sting.xm.
  while IFS= read -r -d '' file; do
    name=${file#./}
    ln -s "$corpus/$name" "$run/input modules/${name//\//-}"
  done < <(cd "$corpus" && find . -type f \( -iname '*.it' -o -iname '*.xm' -o -iname '*.s3m' \) -print0)
else
  echo "no corpus at ../shared/corpus: only the generated modules"
fi
(cd "$run/input modules" && ls -1 | LC_ALL=C sort) > "$run/modules.txt"
echo "$(wc -l < "$run/modules.txt") modules"

# A packed folder made on Linux by zpk pack (its paths start with the
# source's name, "folder source/"), at a path with spaces and
# non-ASCII letters (the Windows host reaches it through the wide calls):
# the modules, other files, a nested folder, names with spaces and
# non-ASCII UTF-8.  Its damaged copy has every tune overwritten in its
# middle.
tool=$root/build/tools/zpk/zpk
if [ ! -x "$tool" ]; then
  cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build build --target zpk -j"$jobs"
fi
source_tree="$run/folder source"
packed="$run/packed ♫ folder"
damaged="$run/damaged folder"
mkdir -p "$source_tree/modules" "$source_tree/sub folder/nested ünïcode"
cp -L "$run/input modules"/* "$source_tree/modules/"
printf 'notes of the collection\n' > "$source_tree/read me.txt"
# Larger other files: stored as several zstd frames, and as they are.
seq 1 400000 > "$source_tree/sub folder/counting.txt"
head -c 1500000 /dev/urandom > "$source_tree/sub folder/noise.bin"
printf 'élan, naïve, 音楽 ♫\n' > "$source_tree/sub folder/nested ünïcode/café ♫.txt"
first_module=$(head -n 1 "$run/modules.txt")
cp -L "$run/input modules/$first_module" "$source_tree/sub folder/nested ünïcode/Ünï $first_module"
(cd "$source_tree" && ZPK_PASSWORD="Tr4cker PASS" "$tool" pack -q -o "$packed" .) > "$run/pack.txt" 2>&1 ||
  fail "zpk pack failed: see $run/pack.txt"
# Names that are plain on POSIX systems and lead elsewhere on Windows.
for odd in "colon:time 12:30.txt" "backslash:back\\slash.txt"; do
  mkdir -p "$run/${odd%%:*} source"
  printf 'a name of one system\n' > "$run/${odd%%:*} source/${odd#*:}"
  (cd "$run/${odd%%:*} source" && "$tool" pack -q -o "$run/${odd%%:*} packed" .) >> "$run/pack.txt" 2>&1 ||
    fail "zpk pack of ${odd#*:} failed: see $run/pack.txt"
done
cp -a "$packed" "$damaged"
tunes=0
while IFS= read -r -d '' tune; do
  size=$(stat -c %s "$tune")
  printf 'damaged!' | dd of="$tune" bs=1 seek=$((size / 2)) conv=notrunc status=none
  tunes=$((tunes + 1))
done < <(find "$damaged" -type f -iname '*.zpk' -print0)
[ "$tunes" -gt 0 ] || fail "no tune in the packed folder"

step "Linux twin"
set +e
build-win32-linux/zpk_host "$linux_library" "$run/input modules" "$run/modules.txt" \
  "$run/linux out" "$packed" "$run" "$damaged" > "$run/linux.txt"
linux_status=$?
set -e
tail -n 1 "$run/linux.txt"

step "Windows host under Wine"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEARCH=win32
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer prompts
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k 2> /dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  started=$(date +%s)
  wineboot --init > /dev/null 2>&1 || fail "wineboot could not make the prefix"
  wineserver -w
  echo "new Wine prefix in $(($(date +%s) - started)) s"
fi
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
set +e
wine build-win32-host/zpk_host.exe "$(windows_path "$dll")" \
  "$(windows_path "$run/input modules")" "$(windows_path "$run/modules.txt")" \
  "$(windows_path "$run/windows out")" "$(windows_path "$packed")" \
  "$(windows_path "$run")" "$(windows_path "$damaged")" \
  > "$run/windows.txt" 2> "$run/windows-stderr.txt"
windows_status=$?
set -e
# The calling-convention check prints to stderr: it has no Linux twin.
grep 'argument bytes' "$run/windows-stderr.txt" || true
tail -n 1 "$run/windows.txt"

step "compare"
[ "$linux_status" -eq 0 ] || fail "the Linux twin failed (exit $linux_status): see $run/linux.txt"
[ "$windows_status" -eq 0 ] ||
  fail "the Windows host failed (exit $windows_status): see $run/windows.txt and windows-stderr.txt"
if ! cmp "$run/linux.txt" "$run/windows.txt"; then
  diff -u "$run/linux.txt" "$run/windows.txt" | head -n 40
  fail "the Windows host printed other lines than the Linux twin"
fi
if ! diff -r "$run/linux out" "$run/windows out" > "$run/file-diff.txt"; then
  head -n 20 "$run/file-diff.txt"
  fail "the Windows host wrote other files than the Linux twin"
fi
echo "identical: $(wc -l < "$run/windows.txt") lines, $(find "$run/windows out" -type f | wc -l) files"
