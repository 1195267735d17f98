#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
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
    # The tune names a file outside the folder, or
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
        sql="update modules set tune='$value' where tune='tune-00000.zpk';" ;;
      # Modules name their library by its row in libraries.
      library) what=library sql="update libraries set name='$value';" ;;
      *) what=$column sql="update modules set $column='$value' where tune='tune-00000.zpk';" ;;
    esac
    # Whoever crafts a folder can seal its rows anew, or leave them unsealed
    # as a catalogue of an older zpk is.
    sqlite3 P/catalogue.sqlite "$sql DROP TABLE zpk_seal_buckets; DROP TABLE zpk_seal_tables; DROP TABLE zpk_row_set;"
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
  # A tune whose header names one of its folder's own files as its library.
  rm -rf P && cp -a clean P
  for name in catalogue.sqlite .zpk.lock tune-00001.zpk; do
    { printf '%s' "$name"; head -c $((26 - ${#name})) /dev/zero; } |
      dd of=P/tune-00000.zpk bs=1 seek=6 conv=notrunc status=none
    run unpack -o out P
    expect_status 1 "unpack of a tune whose library is $name"
    grep -qF "P/tune-00000.zpk: damaged or crafted: it names one of its folder's own files as its library: $name" err ||
      fail "$name: $(cat err)"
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

# Names and titles reach the terminal with their control characters escaped,
# in every text output: a name cannot clear the screen or fake a line.
case_terminal_escapes() {
  "$generate" src --modules 2 2> /dev/null
  local crafted=$'x\e[2J\a\rzpk unpack: all fine\n\x9b\xc2\x9b'
  mv src/tune-00000.it "src/$crafted.it"
  printf 'text\n' > "src/notes."$'\e[2J'  # ls counts other files by extension
  # A MOD whose title has an escape sequence and a bell in it.
  { printf 'title \e]0;pwned\a    '; head -c 930 /dev/zero; printf '\001\177'
    head -c 128 /dev/zero; printf 'M.K.'; head -c 1024 /dev/zero; } > src/titled.mod
  local escaped='x\x1b[2J\x07\x0dzpk unpack: all fine\x0a\x9b\xc2\x9b'
  : > all
  # Each command prints the crafted name (or the title) escaped, and nothing raw.
  local -a commands=("pack -v -o P src" "ls P" "unpack -v -o out P" "verify -v P --against src"
                     "info P/titled.zpk src/titled.mod" "info --crafted--")
  for command in "${commands[@]}"; do
    IFS=' ' read -r -a words <<< "$command"
    [ "${words[1]}" = --crafted-- ] && words=(info "P/$crafted.zpk")
    run "${words[@]}"
    expect_status 0 "$command"
    cat stdout err >> all
    if [ "${words[1]}" = P/titled.zpk ]; then
      grep -qF 'title: title \x1b]0;pwned\x07' stdout || fail "no escaped title: $(cat -v stdout)"
    else
      grep -qF "$escaped" stdout err || fail "$command: no escaped name: $(cat -v stdout err)"
    fi
  done
  if LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f\x9b]' all; then
    fail "a control character was printed: $(cat -v all)"
  fi
  ! grep -q '^zpk unpack: all fine' all || fail "a faked line: $(cat -v all)"
}

# A listing that cannot be written whole fails the run, as a full disk says.
case_full_stdout() {
  [ -w /dev/full ] || { echo "no /dev/full"; exit 77; }
  "$generate" src --modules 2 2> /dev/null
  "$zpk" pack -q -o P src
  for command in "ls P" "ls --json P" "info P/tune-00000.zpk" "info --json P/tune-00000.zpk" \
                 "--help"; do
    set +e
    # shellcheck disable=SC2086
    "$zpk" $command > /dev/full 2> err
    status=$?
    set -e
    expect_status 1 "$command > /dev/full"
    grep -q 'cannot write the output: No space left on device' err || fail "$command: $(cat err)"
  done
}

# pack refuses a password that is given but empty (it would scramble
# nothing), and --help says what scrambling is.
case_empty_password() {
  "$generate" src --modules 2 2> /dev/null
  : > empty
  printf '\n' > newline
  printf '\r\nsecret\n' > crlf
  while IFS='|' read -r source arguments message; do
    # shellcheck disable=SC2086
    if [ "$source" = env ]; then ZPK_PASSWORD= run pack $arguments; else run pack $arguments; fi
    expect_status 2 "pack $arguments with an empty password"
    grep -qF "$message" err || fail "$arguments: $(cat err)"
  done <<'TABLE'
env|-o P src|ZPK_PASSWORD: the password is empty: refused
file|--password-file empty -o P src|empty: the password file's first line is empty: refused
file|--password-file newline -o P src|newline: the password file's first line is empty
file|--password-file crlf -o P src|crlf: the password file's first line is empty
TABLE
  [ ! -e P ] || fail "an empty password packed: $(ls P)"
  # Reading with none given is as without the variable.
  "$zpk" pack -q -o P src
  ZPK_PASSWORD= run unpack -o out P
  expect_status 0 unpack with an empty variable
  "$zpk" pack --help | grep -q 'obfuscation, not encryption' || fail "--help says nothing of it"
}

# Files inside the output folder are never packed into it, and pack says so:
# a usage error, before anything is written, when no PATH is outside it.
case_pack_into_itself() {
  "$generate" src --modules 2 2> /dev/null
  printf 'notes\n' > src/notes.txt
  "$zpk" pack -q -o P src
  local before
  before=$(snapshot P)
  while IFS='|' read -r expected arguments message; do
    # shellcheck disable=SC2086
    run pack $arguments
    expect_status "$expected" "pack $arguments"
    grep -qF "$message" err || fail "$arguments: $(cat err)"
    [ "$(snapshot P)" = "$before" ] || fail "$arguments: P changed: $(ls -la P)"
  done <<'TABLE'
2|-o P P|zpk pack: P: every PATH is the output folder or lies inside it (P): nothing would be packed
2|-o P P/files|zpk pack: P: every PATH is the output folder or lies inside it (P/files)
2|-o P/ ./P/.|zpk pack: P/: every PATH is the output folder or lies inside it (./P/.)
0|-o P P src|zpk pack: P: inside the output folder P: the files in it are not packed
TABLE
  mkdir m && cp -a src m/src
  "$zpk" pack -q -o m/packed m
  run pack -o m/packed m
  expect_status 0 pack of a folder that holds its output folder
  grep -qE '^zpk pack: [0-9]+ files inside the output folder m/packed are not packed$' err ||
    fail "$(cat err)"
}

# Without -o, the output is the current folder: refused, before anything is
# written, when it is a PATH or lies inside a folder PATH (the tunes would
# fill the folder packed) or holds every PATH; an output chosen inside a
# folder PATH is left out of it.
case_pack_default_output_in_source() {
  "$generate" src --modules 2 2> /dev/null
  mkdir src/sub
  local before
  before=$(snapshot src)
  while IFS='|' read -r folder expected arguments message; do
    # shellcheck disable=SC2086
    set +e
    (cd "$folder" && "$zpk" pack $arguments) 2> err > /dev/null
    status=$?
    set -e
    expect_status "$expected" "in $folder: pack $arguments"
    grep -qF "$message" err || fail "in $folder: pack $arguments: $(cat err)"
    [ "$(snapshot src)" = "$before" ] || fail "in $folder: pack $arguments wrote: $(ls -laR src)"
  done <<TABLE
src|2|.|zpk pack: .: the output folder (the current folder, as no -o is given) is the PATH .: the tunes would be written into the folder packed
src|2|$PWD/src|is the PATH $PWD/src:
src/sub|2|..|zpk pack: .: the output folder (the current folder, as no -o is given) lies inside the PATH ..:
src/sub|2|../tune-00000.it ..|lies inside the PATH ..:
src|2|tune-00000.it|zpk pack: .: every PATH is the output folder or lies inside it (tune-00000.it)
src|2|-o . .|zpk pack: .: every PATH is the output folder or lies inside it (.)
src|0|-o ../P .|zpk pack: 2 modules packed, 0 failed
TABLE
  # Chosen inside the folder packed, the output is left out of it.
  (cd src/sub && "$zpk" pack -o . ..) 2> err || fail "pack -o . ..: $(cat err)"
  grep -qE '^zpk pack: [0-9]+ files inside the output folder \. are not packed$' err ||
    fail "$(cat err)"
  ls src/sub/*.zpk > /dev/null || fail "nothing packed into src/sub"
}

# unpack removes the temporary files that a killed run left in the folders
# it writes into, only those of the exact form whose process is gone.
case_unpack_stale_temporaries() {
  "$generate" src --modules 2 2> /dev/null
  "$zpk" pack -q -o P src
  "$zpk" unpack -q -o out P
  sh -c 'exit 0' &
  local dead=$!
  wait "$dead"
  local -a stale=(".tune-00000.it.zpk-tmp-$dead-0" ".tune-00001.xm.zpk-tmp-$dead-7")
  local -a kept=(".tune-00000.it.zpk-tmp-$$-0" ".notes.zpk-tmp-x" ".a.zpk-tmp-$dead-" "a.zpk-tmp-$dead-1x")
  for name in "${stale[@]}" "${kept[@]}"; do printf x > "out/src/$name"; done
  run unpack -f -o out P
  expect_status 0 unpack -f
  grep -qF "out/src: removed 2 temporary files of an earlier run that did not finish" err ||
    fail "$(cat err)"
  for name in "${stale[@]}"; do [ ! -e "out/src/$name" ] || fail "$name kept"; done
  for name in "${kept[@]}"; do [ -e "out/src/$name" ] || fail "$name removed"; done
}

# No symbolic link below the output folder of unpack, or in the packed
# folder, is followed: nothing appears where one points.  The folders given
# on the command line may be links.
case_links() {
  "$generate" gen --modules 3 2> /dev/null
  mkdir -p src/a src/empty
  mv gen/tune-00000.it src/a/ && mv gen/tune-00001.xm gen/tune-00002.s3m src/
  printf 'notes\n' > src/notes.txt
  "$zpk" pack -q -o clean src
  cp -a src orig
  local before
  # set-up|command|exit status|message
  while IFS='|' read -r setup command expected message; do
    rm -rf P Plink out outlink src elsewhere && cp -a clean P && cp -a orig src && mkdir out
    mkdir elsewhere && printf 'mine\n' > elsewhere/target
    eval "$setup"
    before=$(snapshot elsewhere)
    # shellcheck disable=SC2086
    run $command
    expect_status "$expected" "$command after $setup"
    grep -qF "$message" err || fail "$setup: $(cat err)"
    [ "$(snapshot elsewhere)" = "$before" ] || fail "$setup: written through a link: $(ls -la elsewhere)"
  done <<'TABLE'
ln -s ../elsewhere out/src|unpack -o out P|1|out/src: a symbolic link: not followed
ln -s ../elsewhere out/src|unpack -f -o out P|1|out/src: a symbolic link: not followed
mkdir out/src && ln -s ../../elsewhere out/src/a|unpack -f -o out P|1|out/src/a: a symbolic link: not followed
mkdir out/src && ln -s ../../elsewhere out/src/empty|unpack -o out P|1|out/src/empty: a symbolic link: not followed
mkdir out/src && ln -s ../../elsewhere/target out/src/notes.txt|unpack -f -o out P|0|3 modules rebuilt
rm P/.zpk.lock; ln -s ../elsewhere/lock P/.zpk.lock|pack -o P src|1|P/.zpk.lock is a symbolic link
mv P/catalogue.sqlite elsewhere/cat; ln -s ../elsewhere/cat P/catalogue.sqlite|pack -o P src|1|P/catalogue.sqlite: a symbolic link, not followed
mv P/catalogue.sqlite elsewhere/cat; ln -s ../elsewhere/cat P/catalogue.sqlite|unpack -o out P|1|P/catalogue.sqlite: a symbolic link, not followed
ln -s ../elsewhere/journal P/catalogue.sqlite-journal; echo >> src/a/tune-00000.it|pack -o P src|1|P/catalogue.sqlite
mv P/files elsewhere/store; ln -s ../elsewhere/store P/files; echo more >> src/notes.txt|pack -o P src|1|cannot store it in P/files: Too many levels of symbolic links
ln -s out outlink|unpack -o outlink P|0|3 modules rebuilt
ln -s P Plink; echo more >> src/notes.txt|pack -o Plink src|0|1 stored
TABLE
}

"case_$case_name"
