#!/usr/bin/env bash
# End-to-end tests of a packed folder as untrusted input: names read from a
# catalogue or a tune are checked before anything is opened, written or
# removed by them, nothing is written through a link below the output
# folder, and what reaches the terminal is escaped.
source "$(dirname "$0")/lib.sh"

# A listing of every file under the folders given, with its checksum (and
# every link with its target), to tell whether anything there changed.
snapshot() {
  find "$@" -printf '%p %y %l\n' | sort
  find "$@" -type f -exec cksum {} + | sort
}

# pack, unpack and verify of a folder whose catalogue was edited: each edit
# is an error that names the catalogue as damaged or crafted, and neither the
# folder nor anything outside it changes.
case_crafted_catalogue() {
  "$generate" src --modules 3 2> /dev/null
  "$zpk" pack -q -o clean src
  mkdir outside
  printf 'my notes\n' > outside/notes.txt
  printf 'my tune\n' > outside/victim.zpk
  local -a edits=(
    # The tune (the records follow it) names a file outside the folder, or
    # one of the folder's own files.
    "tune=$work/outside/notes.txt"
    'tune=../outside/notes.txt'
    'tune=samples.zrb'
    'tune=catalogue.sqlite'
    'tune=.zpk.lock'
    'tune=files'
    'tune=sub/tune-00000.zpk'
    'tune=.'
    # A tune that a run supersedes (its module is now refused, so kept as it
    # is) names a file outside.
    'superseded=../outside/victim.zpk'
    # The library and the recorded path.
    'library=../outside/notes.txt'
    'path=../../outside/x.it'
    "path=$work/outside/x.it"
  )
  cp -a src orig
  for edit in "${edits[@]}"; do
    local column=${edit%%=*} value=${edit#*=} what sql before
    rm -rf P src && cp -a clean P && cp -a orig src
    case $column in
      tune|superseded)
        what=tune
        sql="update modules set tune='$value' where tune='tune-00000.zpk';
             update records set tune='$value' where tune='tune-00000.zpk';" ;;
      *) what=$column sql="update modules set $column='$value' where tune='tune-00000.zpk';" ;;
    esac
    # Whoever crafts a folder can seal its rows anew, or leave them unsealed
    # as a catalogue of an older zpk is.
    sqlite3 P/catalogue.sqlite "$sql DROP TABLE zpk_row_hashes; DROP TABLE zpk_row_set;"
    rm P/.catalogue.rows
    if [ "$column" = superseded ]; then printf 'IMPM no module' > src/tune-00000.it; fi
    before=$(snapshot P outside)
    run pack -o P src
    expect_status 1 "pack after the edit $edit"
    grep -qF "P/catalogue.sqlite: damaged or crafted: it records the $what \"$value\"" err ||
      fail "$edit: $(cat err)"
    [ "$(snapshot P outside)" = "$before" ] || fail "$edit: pack changed: $(ls -la P outside)"
    run unpack -o out P
    expect_status 1 "unpack after the edit $edit"
    grep -qF "P/catalogue.sqlite: damaged or crafted: it records the $what" err ||
      fail "$edit: unpack: $(cat err)"
    run verify P
    expect_status 1 "verify after the edit $edit"
    [ "$(snapshot P outside)" = "$before" ] || fail "$edit: unpack or verify changed the folders"
    [ ! -e x.it ] && [ -z "$(find out -name x.it)" ] || fail "$edit: written outside"
    rm -rf out
  done
}

# User files with the names of a packed folder's own files come back when
# unpacked elsewhere, and unpacking into the packed folder itself (with -f,
# with or without -o) never writes over the folder's own files.
case_unpack_in_place() {
  "$generate" music --modules 2 2> /dev/null
  mkdir -p a/files
  local own=(samples.zrb catalogue.sqlite .catalogue.rows .zpk.lock tune-00000.zpk)
  for name in "${own[@]}"; do printf 'a user file named %s\n' "$name" > "a/$name"; done
  printf 'in a folder named files\n' > a/files/note.txt
  run pack -o P music "${own[@]/#/a/}" a/files
  expect_status 0 pack
  run unpack -o back P
  expect_status 0 unpack elsewhere
  for name in "${own[@]}"; do cmp -s "a/$name" "back/$name" || fail "$name did not come back"; done
  cmp -s a/files/note.txt back/files/note.txt || fail "files/note.txt did not come back"
  local before
  before=$(snapshot P/samples.zrb P/catalogue.sqlite P/.catalogue.rows P/.zpk.lock P/*.zpk P/files)
  for output in '' '-o P'; do
    # shellcheck disable=SC2086
    run unpack -f $output P
    expect_status 1 "unpack -f $output in place"
    for name in "${own[@]}" files/note.txt; do
      grep -qF "P/$name: not written: unpacking into the packed folder itself" err ||
        fail "$name: $(cat err)"
    done
    [ "$(snapshot P/samples.zrb P/catalogue.sqlite P/.catalogue.rows P/.zpk.lock P/*.zpk P/files)" = "$before" ] ||
      fail "unpack -f $output overwrote the packed folder's own files"
    cmp -s music/tune-00001.xm P/music/tune-00001.xm || fail "the modules did not come back in place"
  done
  run verify P
  expect_status 0 verify after unpacking in place
}

"case_$case_name"
