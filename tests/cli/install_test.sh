#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of zpk's conventions: versions, messages, the progress
# line on terminals, and the bash completion.
source "$(dirname "$0")/lib.sh"
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

case_version() {
  for flag in -V --version; do
    run "$flag"
    expect_status 0 "$flag"
    grep -Eqx 'zpk [0-9]+\.[0-9]+\.[0-9]+' <(sed -n 1p stdout) || fail "$flag: $(cat stdout)"
    grep -Eqx 'LZO [0-9]+\.[0-9]+' <(sed -n 2p stdout) || fail "$flag gives no LZO version: $(cat stdout)"
  done
  # The program is zpk however it was started.
  run --help
  grep -q '^Usage: zpk \[OPTIONS\] COMMAND' stdout || fail "usage line: $(grep Usage stdout)"
  run pack --help
  grep -q '^Usage: zpk pack \[OPTIONS\] PATH' stdout || fail "pack usage line: $(grep Usage stdout)"
}

# " mount" when zpk is built with it (with FUSE).
mount_command() {
  if "$zpk" --help | grep '^  mount ' > /dev/null; then echo " mount"; fi
}

# The help of zpk, of each command and of the collection generator in plain
# words: no types, REQUIRED or Excludes: of the parser, each line within 80
# columns; what an option excludes is said in its own words.
case_help_plain_words() {
  local commands command help
  commands=$("$zpk" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p')
  [ "$(echo $commands)" = "pack unpack info verify cat prune$(mount_command) ls log" ] ||
    fail "commands listed: $commands"
  for command in "" $commands; do
    # shellcheck disable=SC2086
    help=$("$zpk" $command --help)
    while read -r jargon; do
      ! grep -nE -- "$jargon" <<< "$help" || fail "zpk $command --help says $jargon"
    done <<'TABLE'
\<(TEXT|UINT|INT|FLOAT|BOOLEAN)\>
REQUIRED
Excludes:|Needs:
in \[[0-9]
Positionals|Subcommands|SUBCOMMAND
TABLE
    ! grep -nE '.{81}' <<< "$help" || fail "zpk $command --help has lines over 80 columns"
  done
  "$zpk" pack --help | grep -q -- '--plain .*' || fail "no --plain"
  "$zpk" pack --help | grep -Eq 'not with --compress or( |$)' || fail "--plain does not say what it excludes"
  "$generate" --help > help
  ! grep -nE '\<(TEXT|UINT)\>|REQUIRED|in \[[0-9]' help || fail "zpk-gen-collection --help: $(cat help)"
  grep -Eq -- '--modules N \[9\] +How many modules \(1 to 10000000\)' help ||
    fail "zpk-gen-collection --help: $(cat help)"
}

# Every message of a usage error starts with "zpk: " and names the fault.
case_messages() {
  "$generate" src --modules 1 2> /dev/null
  while IFS='|' read -r expected arguments; do
    # shellcheck disable=SC2086
    run $arguments
    expect_status 2 "$arguments"
    grep -qvE '^zpk: ' err && fail "$arguments: a message without the zpk: prefix: $(cat err)"
    grep -qF "zpk: $expected" err || fail "$arguments: expected '$expected', got: $(cat err)"
  done <<'TABLE'
a command is needed|
'frob' is not a zpk command|frob
'frob' is not a zpk command|frob src
unknown option --frob|--frob
unknown option -x.s3m|pack -x.s3m
unknown option -x.s3m|pack src -x.s3m
unknown option --bogus|unpack --bogus src
PATH is required|pack
DIR is required|verify
--threads: Value many not in range|pack -j many src
see 'zpk pack --help'|pack -x.s3m
see 'zpk --help'|frob
TABLE
  # After --, an argument that starts with '-' is a path like any other.
  run pack -o out -- -x.s3m
  expect_status 1 "pack -- -x.s3m"
  grep -q '^zpk pack: -x.s3m: cannot read it' err || fail "pack -- -x.s3m: $(cat err)"
}

# Runs zpk unpack -v on a terminal COLUMNS wide with TERM=$2, its output in ./terminal.
on_terminal() {
  script -qec "stty cols $1 rows 24; TERM=$2 '$zpk' unpack -v -f -o back ${3:-} packed" /dev/null \
    < /dev/null > terminal || fail "unpack on a $1-column $2 terminal failed: $(cat terminal)"
}

case_progress() {
  command -v script > /dev/null || { echo "no script(1)"; exit 77; }
  "$generate" src --modules 6 2> /dev/null
  long=$(printf 'long%.0s' {1..20})-name-end
  mv src/tune-00002.s3m "src/$long.s3m"
  run pack -q -o packed src
  expect_status 0 pack
  # Each redraw, between carriage returns, fits the width and names the file.
  for columns in 40 60 200; do
    on_terminal "$columns" xterm
    lines=$(tr '\r' '\n' < terminal | sed 's/\x1b\[K//g' | grep ' files  ')
    [ -n "$lines" ] || fail "no progress line at $columns columns: $(cat -v terminal)"
    longest=$(awk '{ if (length($0) > m) m = length($0) } END { print m }' <<< "$lines")
    [ "$longest" -lt "$columns" ] || fail "a $longest-character progress line at $columns columns"
  done
  # 200 columns: the bar, and the long name whole; 60: the name cut at its front.
  on_terminal 200 xterm
  grep -qF "] 1/6 files" terminal || fail "no bar at 200 columns: $(cat -v terminal)"
  grep -qF "  packed/$long.zpk" terminal || fail "no file name at 200 columns: $(cat -v terminal)"
  on_terminal 80 xterm
  grep -qE '  \.\.\.[long]+-name-end\.zpk' terminal || fail "no cut name at 80 columns: $(cat -v terminal)"
  # A name of two-byte characters is cut between characters and counted by
  # them; a control character in a name is drawn escaped.
  wide=$(printf '\xc3\xbc%.0s' {1..60})
  mv src/tune-00003.it "src/$wide.it"
  mv src/tune-00004.xm "src/tab"$'\t'"name.xm"
  rm -r packed && run pack -q -o packed src
  expect_status 0 pack again
  on_terminal 80 xterm
  iconv -f UTF-8 -t UTF-8 terminal > /dev/null || fail "a character was cut: $(cat -v terminal)"
  lines=$(tr '\r' '\n' < terminal | sed 's/\x1b\[K//g' | grep ' files  ')
  grep -q "\.\.\.$(printf '\xc3\xbc')*\.zpk" <<< "$lines" || fail "no cut wide name: $lines"
  longest=$(while IFS= read -r line; do LC_ALL=C.UTF-8 wc -m <<< "$line"; done <<< "$lines" | sort -n | tail -n 1)
  [ "$longest" -le 80 ] || fail "a progress line of $((longest - 1)) characters at 80 columns"
  grep -qF '  packed/tab\x09name.zpk' <<< "$lines" || fail "the tab was drawn: $(cat -A <<< "$lines")"
  # No escape codes at all for a dumb terminal, nor with --no-progress.
  on_terminal 80 dumb
  ! grep -q $'\x1b' terminal || fail "escape codes with TERM=dumb: $(cat -v terminal)"
  grep -q "tune-00000.it" terminal || fail "unpack -v said nothing: $(cat -v terminal)"
  on_terminal 80 xterm --no-progress
  ! grep -q $'\x1b' terminal || fail "escape codes with --no-progress: $(cat -v terminal)"
}

# The replies of the bash completion to the words after zpk (the last one
# being completed), one a line.
complete_words() {
  declare -F _zpk > /dev/null || source "$source_dir/tools/zpk/zpk-completion.bash"
  COMP_WORDS=("$zpk" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _zpk
  printf '%s\n' "${COMPREPLY[@]}"
}

# Completion of what the tool's help lists: commands, then each command's options.
case_completion() {
  local expected
  expected=$(echo cat info log ls pack prune unpack verify $(mount_command) | tr ' ' '\n' | sort | tr '\n' ' ')
  [ "$(complete_words "" | sort | tr '\n' ' ')" = "$expected" ] || fail "commands: $(complete_words "")"
  [ "$(complete_words un)" = unpack ] || fail "un: $(complete_words un)"
  complete_words -- | grep -qx -- --version || fail "no --version"
  for command in pack unpack info verify ls cat log prune $(mount_command); do
    options=$(complete_words "$command" -)
    while read -r option; do
      grep -qx -- "$option" <<< "$options" || fail "zpk $command: $option is not completed"
    done < <("$zpk" "$command" --help | grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u)
  done
  [ "$(complete_words pack --comp)" = --compress ] || fail "--comp: $(complete_words pack --comp)"
  mkdir -p somewhere/deeper && touch somefile
  [ "$(complete_words unpack -o some)" = somewhere ] || fail "-o takes folders: $(complete_words unpack -o some)"
  [ "$(complete_words cat some)" = somewhere ] || fail "cat takes a folder: $(complete_words cat some)"
  [ -z "$(complete_words unpack --only some)" ] || fail "--only takes a pattern: $(complete_words unpack --only some)"
  [ -z "$(complete_words unpack --run some)" ] || fail "--run takes a number: $(complete_words unpack --run some)"
  [ "$(complete_words log some)" = somewhere ] || fail "log takes a folder: $(complete_words log some)"
  [ "$(complete_words prune some)" = somewhere ] || fail "prune takes a folder: $(complete_words prune some)"
  [ -z "$(complete_words prune --keep some)" ] || fail "--keep takes a number: $(complete_words prune --keep some)"
  [ "$(complete_words mount some)" = somewhere ] || fail "mount takes folders: $(complete_words mount some)"
  [ -z "$(complete_words mount --cache-mb some)" ] || fail "--cache-mb takes a number: $(complete_words mount --cache-mb some)"
}

# Names completed whole: spaces, quotes typed before them and glob
# characters in the names neither split a reply nor expand it.
case_completion_spaced_names() {
  mkdir -p "my songs/old" "my sets"
  touch "my song.it" "my songs/a b.xm" "[x].it" x.it "it's.mod" plain.txt
  # The words typed after zpk, as the shell reads them; the replies, sorted,
  # joined by |.
  while IFS=';' read -r words expected; do
    local -a typed
    eval "typed=($words)"
    local got
    got=$(complete_words "${typed[@]}" | LC_ALL=C sort | paste -sd '|')
    [ "$got" = "$expected" ] || fail "zpk $words: expected '$expected', got '$got'"
  done <<'TABLE'
pack 'my';my sets|my song.it|my songs
pack 'my\ song';my song.it|my songs
unpack '"my song';my song.it|my songs
info "'my song";my song.it|my songs
pack 'my songs/';my songs/a b.xm|my songs/old
pack 'my\ songs/a';my songs/a b.xm
pack '[';[x].it
pack 'it\'"'"'s';it's.mod
unpack -o 'my';my sets|my songs
verify --against 'my s';my sets|my songs
verify 'my';my sets|my songs
pack --password-file 'my';my sets|my song.it|my songs
TABLE
}

# scripts/demo.sh with the built programs: it keeps what it made, says where,
# and fails when a step fails.
case_demo() {
  demo() {
    set +e
    ZPK=$zpk ZPK_GEN_COLLECTION=$generate bash "$source_dir/scripts/demo.sh" "$@" > demo.out 2>&1
    status=$?
    set -e
  }
  demo out
  expect_status 0 demo
  same_tree out/collection out/rebuilt
  [ -f out/packed/samples.zrb ] && ls out/packed/*.zpk > /dev/null || fail "no packed folder: $(ls -R out)"
  for folder in collection packed rebuilt; do
    grep -q "$PWD/out/$folder ([0-9]* files, [0-9]* bytes)" demo.out || fail "$folder not reported: $(cat demo.out)"
  done
  grep -q '^kind: packed tune' demo.out || fail "no zpk info of a tune: $(cat demo.out)"
  demo out  # again over its own earlier run
  expect_status 0 demo again

  # Your own modules, one broken: it is kept as it is, and both come back.
  mkdir mine && cp out/collection/tune-00000.it mine/ && echo broken > mine/broken.it
  demo -m mine mine-demo
  [ "$status" -eq 0 ] || fail "the demo failed with a broken module kept: $(cat demo.out)"
  grep -q 'broken.it: not a valid .*kept as it is' demo.out || fail "not said: $(cat demo.out)"
  cmp -s mine/tune-00000.it mine-demo/rebuilt/mine/tune-00000.it &&
    cmp -s mine/broken.it mine-demo/rebuilt/mine/broken.it || fail "not rebuilt: $(find mine-demo)"
  [ ! -e mine-demo/collection ] || fail "a collection was generated beside your modules"

  # A folder that holds other things is never emptied.
  mkdir other && touch other/keep
  demo other
  expect_status 2 demo into a foreign folder
  [ -f other/keep ] && [ ! -e other/packed ] || fail "the demo wrote into a foreign folder"
}

"case_$case_name"
