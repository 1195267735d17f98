#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# run.sh BUILD_DIR HOST_SOURCE_DIR CONFIG [CC [CFLAGS [CXX [CXXFLAGS [EXAMPLES_DIR [GENERATOR]]]]]]:
# installs the build into a temporary prefix, checks what it holds, and
# builds and runs the C hosts against ZPKDLL (zpkdll.h's and zpk.h's), and the example
# pack_list_rebuild against the collection library, through pkg-config and
# through find_package, with the compilers and flags given (default: cc and
# c++, none; the examples beside HOST_SOURCE_DIR's tests/; the build's
# zpk-gen-collection, which makes the hosts' modules and is not installed).
set -euo pipefail
build=$1 host_source=$2 config=${3:-} cc=${4:-cc} cflags=${5:-} cxx=${6:-c++} cxxflags=${7:-}
examples=${8:-$host_source/../../examples}
generate=${9:-$build/tools/gen-collection/zpk-gen-collection}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset DESTDIR

cmake --install "$build" --prefix "$prefix" ${config:+--config "$config"} > "$work/install.log"

# What the prefix holds, and nothing more (no core library, no test programs).
pc=$(cd "$prefix" && find . -name ZPKDLL.pc)
[ -n "$pc" ] || fail "no ZPKDLL.pc installed"
libdir=$(dirname "$(dirname "${pc#./}")")
version=$("$prefix/bin/zpk" --version | sed -n '1s/^zpk //p')
targets_config=$(tr '[:upper:]' '[:lower:]' <<< "${config:-noconfig}")
expected="bin/zpk
include/zpkdll.h
include/zpk.h
include/zpk/collection.h"
for package in ZPKDLL zpkcollection; do
  expected+="
$libdir/cmake/$package/${package}Config.cmake
$libdir/cmake/$package/${package}ConfigVersion.cmake
$libdir/cmake/$package/${package}Targets-$targets_config.cmake
$libdir/cmake/$package/${package}Targets.cmake
$libdir/lib$package.so
$libdir/lib$package.so.1
$libdir/lib$package.so.$version
$libdir/pkgconfig/$package.pc"
done
expected+="
share/bash-completion/completions/zpk"
# The Python module, where the build says (Debian's dist-packages by default).
python_dir=$(sed -n 's/^ZPK_PYTHON_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$python_dir" ] || fail "no ZPK_PYTHON_DIR in the build's cache"
expected+="
$python_dir/zpk/__init__.py
$python_dir/zpk/_installed.py"
# The man page comes with help2man.
man_page=""
if [ -f "$build/zpk.1" ]; then
  man_page=share/man/man1/zpk.1
  expected+=$'\n'$man_page
else
  echo "no zpk.1 in the build (no help2man): the man page is not checked"
fi
installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$(LC_ALL=C sort <<< "$expected")" ] ||
  fail "installed files differ: $(diff <(LC_ALL=C sort <<< "$expected") - <<< "$installed")"

# Each versioned library: two symlinks to the real file, which names its SONAME.
lib=$prefix/$libdir
for name in libZPKDLL libzpkcollection; do
  [ "$(readlink "$lib/$name.so")" = "$name.so.1" ] || fail "$name.so -> $(readlink "$lib/$name.so")"
  [ "$(readlink "$lib/$name.so.1")" = "$name.so.$version" ] || fail "$name.so.1 -> $(readlink "$lib/$name.so.1")"
  soname=$(readelf -d "$lib/$name.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$name.so.1" ] || fail "the SONAME of $name is '$soname'"
done
# What a host links is the shared library alone.
! grep -rq zpkcore "$lib/cmake" "$lib/pkgconfig" || fail "the core library leaks into the packages"

# One version everywhere: the tool, the library file, the pkg-config file,
# and (checked by the hosts) the header and the library's ZPKVersionNumber.
[[ $version =~ ^1\.[0-9]+\.[0-9]+$ ]] || fail "zpk --version gives '$version'"
"$prefix/bin/zpk" -V | grep -Eq '^LZO [0-9]' || fail "zpk -V names no LZO version"
export PKG_CONFIG_PATH=$lib/pkgconfig
for package in ZPKDLL zpkcollection; do
  [ "$(pkg-config --modversion $package)" = "$version" ] ||
    fail "$package.pc says $(pkg-config --modversion $package), zpk $version"
done

# The man page shows every command zpk lists.
if [ -n "$man_page" ]; then
  page=$(MANWIDTH=120 man -l "$prefix/$man_page" 2> /dev/null)
  commands=$("$prefix/bin/zpk" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
  [ -n "$commands" ] || fail "zpk --help lists no commands"
  for command in $commands; do
    grep -Eq "^ +zpk $command\$" <<< "$page" || fail "the man page has no section for zpk $command"
    grep -Eq "Usage: zpk $command " <<< "$page" || fail "the man page lacks the usage of zpk $command"
  done
  # Each option of each command is a paragraph of its own, and the page
  # names the folder's files, shows examples and points elsewhere.
  grep -Eq '^ +-o, --output DIR \[\.\]$' <<< "$page" || fail "pack -o is no paragraph of its own"
  for section in FILES EXAMPLES 'SEE ALSO'; do
    grep -qx "$section" <<< "$page" || fail "the man page has no $section"
  done
  for file in catalogue.sqlite .catalogue.rows files/ .zpk.lock samples.zrb; do
    grep -Eq "^ +DIR/$file\$" <<< "$page" || fail "FILES does not name DIR/$file"
  done
  ! grep -En 'REQUIRED|Excludes:|TEXT|UINT|Positionals|Subcommands' <<< "$page" ||
    fail "the man page speaks the parser's words"
fi

# A module of each format from the build's generator, for the hosts.
"$generate" "$work/modules" --modules 3 > /dev/null 2>&1
modules=$(find "$work/modules" -type f | LC_ALL=C sort)
[ "$(wc -l <<< "$modules")" -eq 3 ] || fail "expected 3 generated modules: $modules"
run_host() { # HOST NAME: packs and rebuilds each module
  local module n=0
  while IFS= read -r module; do
    n=$((n + 1))
    mkdir -p "$work/$2-$n"
    "$1" "$module" "$work/$2-$n" > "$work/host.out" || fail "the $2 host failed on $module"
    grep -q "^ZPKDLL $version: " "$work/host.out" || fail "the $2 host's header is not $version: $(cat "$work/host.out")"
  done <<< "$modules"
}

# Through pkg-config: the flags name the library alone.
libs=$(pkg-config --libs ZPKDLL)
read -r -a words <<< "$libs"
[ "${#words[@]}" -eq 2 ] && [ "${words[1]}" = -lZPKDLL ] && [[ ${words[0]} == -L* ]] &&
  [ "$(realpath "${words[0]#-L}")" = "$(realpath "$lib")" ] || fail "pkg-config --libs gives '$libs'"
# shellcheck disable=SC2086
"$cc" $cflags -std=c99 -Wall -Wextra -Werror -o "$work/host-pkg-config" "$host_source/host.c" \
  $(pkg-config --cflags ZPKDLL) $libs
LD_LIBRARY_PATH=$lib run_host "$work/host-pkg-config" pkg-config
# shellcheck disable=SC2086
"$cc" $cflags -std=c99 -Wall -Wextra -Werror -o "$work/zpk-host-pkg-config" "$host_source/zpk_host.c" \
  $(pkg-config --cflags ZPKDLL) $libs
LD_LIBRARY_PATH=$lib run_host "$work/zpk-host-pkg-config" zpk-pkg-config

# Through find_package(ZPKDLL CONFIG), in a project of its own.
generator=()
if command -v ninja > /dev/null; then generator=(-G Ninja); fi
cmake -S "$host_source" -B "$work/host-build" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
  > "$work/host-configure.log" || { cat "$work/host-configure.log"; fail "the host project did not configure"; }
cmake --build "$work/host-build" > "$work/host-build.log" || { cat "$work/host-build.log"; fail "the host did not build"; }
run_host "$work/host-build/host" find_package
run_host "$work/host-build/zpk_host" zpk-find_package

# The example of the collection library packs the generated modules, lists
# them and rebuilds them: what it wrote is the modules' tree.
run_example() { # EXAMPLE NAME
  "$1" "$work/$2-packed" "$work/$2-out" "$work/modules" > "$work/example.out" 2>&1 ||
    fail "the $2 example failed: $(cat "$work/example.out")"
  [ "$(grep -c '^module modules/' "$work/example.out")" -eq 3 ] ||
    fail "the $2 example lists other than the 3 modules: $(cat "$work/example.out")"
  diff -r "$work/modules" "$work/$2-out/modules" > /dev/null || fail "the $2 example's rebuilt tree differs"
}
# Through pkg-config: the flags name the library alone (and the folders of
# headers), and the header needs no more than C++17.
libs=$(pkg-config --libs zpkcollection)
read -r -a words <<< "$libs"
[ "${#words[@]}" -eq 2 ] && [ "${words[1]}" = -lzpkcollection ] || fail "pkg-config --libs zpkcollection gives '$libs'"
# shellcheck disable=SC2086
"$cxx" $cxxflags -std=c++17 -Wall -Wextra -Werror -o "$work/example-pkg-config" \
  "$examples/pack_list_rebuild.cpp" $(pkg-config --cflags zpkcollection) $libs
LD_LIBRARY_PATH=$lib run_example "$work/example-pkg-config" pkg-config
# Through find_package(zpkcollection CONFIG): examples/ as a project of its own.
cmake -S "$examples" -B "$work/example-build" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
  > "$work/example-configure.log" || { cat "$work/example-configure.log"; fail "the examples did not configure"; }
cmake --build "$work/example-build" > "$work/example-build.log" ||
  { cat "$work/example-build.log"; fail "the example did not build"; }
run_example "$work/example-build/pack_list_rebuild" find_package
# The installed Python module finds the installed library by itself, packs
# and rebuilds the modules with a session, and reads them back from a
# folder the installed zpk packed.
# A Python not built with the sanitizers cannot load a library that is.
case "$cflags" in *-fsanitize=*) sanitized=1 ;; *) sanitized= ;; esac
if [ -n "$sanitized" ]; then
  echo "a sanitizer build: the installed Python module is not checked"
elif command -v python3 > /dev/null; then
  "$prefix/bin/zpk" pack -q -o "$work/python-packed" "$work/modules"
  (cd "$work" && env -u ZPK_LIBRARY PYTHONPATH="$prefix/$python_dir" PYTHONDONTWRITEBYTECODE=1 \
    LD_LIBRARY_PATH= python3 - "$prefix" "$work/modules" "$work/python-packed" "$version") << 'PYTHON' ||
import os, pathlib, sys
import zpk
prefix, modules, packed, version = sys.argv[1:]
assert zpk.__file__.startswith(prefix), zpk.__file__
assert zpk.version() == version, zpk.version()
files = sorted(p for p in pathlib.Path(modules).rglob("*") if p.is_file())
with zpk.Session() as s:
    s.set_library_name("samples.zrb")
    for path in files:
        assert s.decode(s.encode(path.read_bytes(), path.name)) == path.read_bytes(), path
with zpk.Folder(packed) as folder:
    read = {e.path: folder.read(e.path) for e in folder if e.kind == "module"}
assert read == {p.relative_to(pathlib.Path(modules).parent).as_posix(): p.read_bytes() for p in files}, sorted(read)
try:
    zpk.Folder(modules)
    raise AssertionError("a folder of modules opened as a packed one")
except zpk.Error as error:
    assert error.status == zpk.ZPK_ERROR_NO_FOLDER, error.status
PYTHON
    fail "the installed Python module failed"
else
  echo "no python3: the installed Python module is not checked"
fi
echo "installed $(wc -l <<< "$installed") files; both hosts rebuilt $(wc -l <<< "$modules") modules byte for byte, both examples packed, listed and rebuilt them, and so did the Python module where python3 is"
