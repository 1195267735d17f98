#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# End-to-end tests of the tool's handling of concurrent runs, interruptions,
# unreadable input and its messages: faults_test.sh CASE ZPK GENERATOR CORPUS_DIR.
source "$(dirname "$0")/lib.sh"

# Root reads everything: drop the capabilities that let it, so that a folder
# of mode 000 is unreadable to the tool as to anyone else.
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --bounding-set=-dac_override,-dac_read_search); fi
run_as_user() {
  set +e
  "${as_user[@]}" "$zpk" "$@" 2> err > stdout
  status=$?
  set -e
}

need_strace() {
  command -v strace > /dev/null && strace -o /dev/null true 2> /dev/null ||
    { echo "strace cannot trace here: skipped"; exit 77; }
  # LeakSanitizer aborts under ptrace; a sanitizer build checks leaks in the other cases.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

# Starts zpk ARGS... under strace with the given syscalls delayed (microseconds),
# in the background: $tracer is strace's process, err gets zpk's stderr.  As
# a job of its own (set -m), so that SIGINT is not ignored as in a script's
# background commands.
start_slowed() {
  local calls=$1 delay=$2
  shift 2
  set -m
  strace -f -o /dev/null -e trace="$calls" -e inject="$calls:delay_enter=$delay" \
    "$zpk" "$@" 2> err > stdout &
  tracer=$!
  set +m
}
wait_slowed() {
  set +e
  wait "$tracer"
  status=$?
  set -e
}
# Whether folder $1 holds a file being written by the traced zpk: a
# temporary file there, or one it writes there without a name (open, its
# link "$1/#INODE (deleted)").
holds_temporary() {
  local folder
  ls -A "$1" 2> /dev/null | grep -q 'tmp' && return 0
  folder=$(cd "$1" 2> /dev/null && pwd -P) &&
    ls -l "/proc/$(pgrep -P "$tracer")/fd" 2> /dev/null | grep -qF " $folder/#"
}
wait_for_temporary() {
  wait_until "a temporary file in $1" holds_temporary "$1"
}

# Whether process $1 sleeps waiting for a file lock (its kernel function, where
# /proc tells it).
sleeps_in_lock() {
  local state where
  state=$(sed 's/.*) //' "/proc/$1/stat" 2> /dev/null | cut -d' ' -f1)
  [ "$state" = S ] || return 1
  where=$(cat "/proc/$1/wchan" 2> /dev/null) || return 0
  [ "$where" = 0 ] || [[ $where == *lock* ]]
}
# Whether pack $1, whose stderr is err, waits for the lock of packed.
waits_for_lock() {
  grep -q 'waiting for another pack of packed' err && sleeps_in_lock "$1"
}

# Two packs of one folder: the second waits for the first (or fails at once
# with --no-wait), so neither loses the other's library entries.
case_lock() {
  "$generate" src --modules 4 2> /dev/null
  mkdir packed
  # As another pack of the folder would, until the file release appears.
  hold_lock() {
    rm -f release
    (exec 9> packed/.zpk.lock && flock 9 && until [ -e release ]; do sleep 0.05; done) &
    holder=$!
    wait_until "the lock to be taken" lock_held packed
  }
  release_lock() {
    touch release
    wait "$holder"
  }
  hold_lock
  run pack --no-wait -o packed src
  expect_status 1 --no-wait while the folder is locked
  grep -q 'packed: another pack of this folder is running' err || fail "$(cat err)"
  [ -z "$(ls packed)" ] || fail "--no-wait wrote: $(ls packed)"
  # Without it pack says it waits, and does, writing nothing until the lock is free.
  "$zpk" pack -o packed src 2> err &
  waiting=$!
  wait_until "pack to wait for the lock" waits_for_lock "$waiting"
  [ -z "$(ls packed)" ] || fail "pack wrote while the folder was locked: $(ls packed)"
  release_lock
  set +e
  wait "$waiting"
  status=$?
  set -e
  expect_status 0 waiting pack
  [ "$(grep -c 'waiting for another pack of packed' err)" -eq 1 ] || fail "$(cat err)"
  [ -f packed/samples.zrb ] || fail "the waiting pack wrote no library: $(ls packed)"

  # A pack that waits can be interrupted.
  hold_lock
  set -m  # a job of its own: SIGINT not ignored
  "$zpk" pack -o packed src 2> err &
  waiting=$!
  set +m
  wait_until "pack to wait for the lock" waits_for_lock "$waiting"
  kill -INT "$waiting"
  set +e
  wait "$waiting"
  status=$?
  set -e
  release_lock
  [ "$status" -eq 130 ] || fail "interrupted while waiting: exit $status: $(cat err)"
  grep -q 'interrupted' err || fail "interrupted while waiting: $(cat err)"

  # Two real packs at once, of different modules into one folder.
  "$generate" gen-a --modules 30 --seed 3 2> /dev/null
  "$generate" gen-b --modules 30 --seed 4 2> /dev/null
  mkdir a b
  for module in gen-a/*; do mv "$module" "a/a-$(basename "$module")"; done
  for module in gen-b/*; do mv "$module" "b/b-$(basename "$module")"; done
  "$zpk" pack -q -o both a & first=$!
  "$zpk" pack -q -o both b & second=$!
  wait "$first" || fail "first concurrent pack"
  wait "$second" || fail "second concurrent pack"
  run verify both
  expect_status 0 verify after concurrent packs
  grep -q ': 60 tunes decoded, 0 failed' err || fail "$(cat err)"

  # The lock file need not be writable (another user made it): flock takes a
  # read-only descriptor.
  rm -rf packed && mkdir packed && : > packed/.zpk.lock && chmod 444 packed/.zpk.lock
  run_as_user pack -o packed src
  expect_status 0 pack beside a lock file it cannot write
}

# The library may not take a name the run writes or that reads as a tune or
# a module.
case_library_name() {
  "$generate" src --modules 3 2> /dev/null
  cp src/tune-00000.it src/song.it
  for name in song.zpk tune-00001.ZPK x.zqm a.it b.XM c.s3m d.mod .zpk.lock; do
    run pack -o "p-$name" -l "$name" src
    expect_status 2 "-l $name"
    grep -q "not a library name" err || fail "-l $name: $(cat err)"
    [ ! -e "p-$name" ] || fail "-l $name wrote: $(ls -A "p-$name")"
  done
  run pack -o p -l my.lib src
  expect_status 0 "-l my.lib"
}

# What an interrupted run left in folder $1 is whole, wherever the signal
# landed: no temporary file; of unpack (into out/src) only modules the same
# as their originals; of pack only its lock, files that took their names
# (tunes whose headers and skeletons read, after their library), its store
# and its catalogue (one a commit had not finished rolls back).
left_whole() {
  local name
  while IFS= read -r name; do
    case $1/$name in
      *zpk-tmp*) fail "a temporary file left: $name" ;;
      out/src/*) cmp -s "$1/$name" "src/$name" || fail "an incomplete module left: $name" ;;
      */.zpk.lock | */samples.zrb | */files | */catalogue.sqlite | */catalogue.sqlite-journal) ;;
      */tune-*.zpk)
        [ -f "$1/samples.zrb" ] || fail "a tune left without its library: $name"
        "$zpk" info "$1/$name" > /dev/null 2>&1 || fail "an incomplete tune left: $name" ;;
      *) fail "left: $name" ;;
    esac
  done < <(ls -A "$1")
}

# Whether the run into folder $1 made everything: unpack every module of
# src, pack every tune.
made_all() {
  case $1 in
    out/src) diff -r src out/src > /dev/null ;;
    *) "$zpk" verify -q "$1" --against src > /dev/null 2>&1 ;;
  esac
}

# SIGINT, SIGTERM and SIGHUP remove the run's temporary files and exit 128 + the signal.
case_interrupt() {
  need_strace
  "$generate" src --modules 40 --sample-kib 32 2> /dev/null
  "$zpk" pack -q -o tunes src
  while IFS='|' read -r folder calls signal code arguments; do
    # The calls slowed, so that the signal comes in the middle of the run
    # (unpack's naming calls: the signal finds a file written, not yet
    # named); a run it came too late for (which ended whole, or was ending)
    # is made again slower.
    delay=100000
    for attempt in 1 2 3 0; do
      [ "$attempt" -gt 0 ] || fail "$arguments: the run ended before SIG$signal three times"
      rm -rf packed out
      # shellcheck disable=SC2086
      start_slowed "$calls" "$delay" $arguments
      wait_for_temporary "$folder"
      kill -"$signal" "$(pgrep -P "$tracer")" 2> /dev/null || true
      wait_slowed
      left_whole "$folder"
      [ "$status" -eq "$code" ] && grep -q 'interrupted' err && break
      { [ "$status" -eq 0 ] || [ "$status" -eq "$code" ]; } && made_all "$folder" ||
        fail "$arguments, SIG$signal: exit $status, not $code: $(cat err)"
      delay=$((delay * 4))
    done
  done <<'TABLE'
packed|openat|INT|130|pack -j 1 -o packed src
packed|openat|TERM|143|pack -j 1 -o packed src
packed|openat|HUP|129|pack -j 1 -o packed src
out/src|linkat|INT|130|unpack -o out tunes
out/src|rename,renameat,renameat2|INT|130|unpack -f -o out tunes
TABLE

  # A signal ignored from the start (nohup) stays ignored.
  "$generate" few --modules 8 --sample-kib 32 2> /dev/null
  rm -rf packed
  (trap '' HUP && start_slowed openat 100000 pack -j 1 -o packed few && wait_for_temporary packed &&
   { kill -HUP "$(pgrep -P "$tracer")" 2> /dev/null || true; } && wait_slowed && exit "$status") ||
    fail "SIGHUP under nohup: $(cat err)"
  [ -f packed/samples.zrb ] && [ "$(ls packed | wc -l)" -eq 10 ] || fail "SIGHUP under nohup: $(cat err)"
}

# Whether at least $1 temporary files are in packed.
temporaries_at_least() {
  [ "$(ls -A packed 2> /dev/null | grep -c 'zpk-tmp')" -ge "$1" ]
}

# A signal while many threads are making tunes: none of them makes a
# temporary file after the cleanup looked.
case_interrupt_busy() {
  "$generate" src --modules 600 2> /dev/null
  interrupted=0
  # The signal once the run's first temporary file is there, and once more
  # and more tunes wait for their names.
  for written in 1 10 50 150; do
    rm -rf packed
    set +e
    "$zpk" pack -q -j 4 --best -o packed src 2> err &
    pid=$!
    wait_until "$written tunes being written" temporaries_at_least "$written"
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    set -e
    left=$(ls -A packed | grep 'zpk-tmp' | head -3 || true)
    [ -z "$left" ] || fail "interrupted with $written tunes written, left: $left"
    [ "$status" -eq 143 ] || { expect_status 0 "a pack the signal came too late for"; continue; }
    interrupted=$((interrupted + 1))
  done
  [ "$interrupted" -gt 0 ] || { echo "every pack finished before its signal: skipped"; exit 77; }
}

# A pack removes the temporary files that dead runs left in its folder, and
# only those.
case_stale_temporaries() {
  "$generate" src --modules 3 2> /dev/null
  mkdir packed
  sh -c 'exit 0' &
  dead=$!
  wait "$dead"
  printf x > "packed/.tune-00000.zpk.zpk-tmp-$dead-0"
  printf x > "packed/.samples.zrb.zpk-tmp-$dead-1"
  printf x > "packed/.song.it.zpk-tmp-$$-0"  # its process still runs
  printf x > "packed/.notes.zpk-tmp-x"       # not a name the tool makes
  run pack -o packed src
  expect_status 0 pack
  grep -q 'removed 2 temporary files of an earlier run' err || fail "$(cat err)"
  [ ! -e "packed/.tune-00000.zpk.zpk-tmp-$dead-0" ] && [ ! -e "packed/.samples.zrb.zpk-tmp-$dead-1" ] ||
    fail "stale files kept: $(ls -A packed)"
  [ -e "packed/.song.it.zpk-tmp-$$-0" ] && [ -e "packed/.notes.zpk-tmp-x" ] ||
    fail "files of a live process or of nobody were removed: $(ls -A packed)"
}

# Makes file $1 holding "intruder" only while the name is free (noclobber
# opens it with O_EXCL): true when it was made before anyone else's.
take_name_first() {
  (set -C && echo intruder > "$1") 2> /dev/null
}

# Without -f, a name taken while the run writes its file is not replaced.
case_no_replace() {
  need_strace
  "$generate" src --modules 1 2> /dev/null
  "$zpk" pack -q -o packed src
  while IFS='|' read -r folder name arguments; do
    # The renames slowed, so that the name is taken between the file's
    # writing and its naming; a run that named it first is tried again slower.
    delay=1500000
    for attempt in 1 2 3 0; do
      [ "$attempt" -gt 0 ] || fail "$arguments: the run named $name first three times"
      rm -rf out repacked
      mkdir -p "$folder"
      # shellcheck disable=SC2086
      start_slowed rename,renameat,renameat2,link,linkat "$delay" $arguments
      wait_for_temporary "$folder"
      take_name_first "$folder/$name" && break
      wait_slowed
      delay=$((delay * 4))
    done
    wait_slowed
    [ "$status" -eq 1 ] || fail "$arguments: exit $status: $(cat err)"
    [ "$(cat "$folder/$name")" = intruder ] || fail "$arguments replaced $name"
    grep -q "$name: a file of this name appeared while" err || fail "$arguments: $(cat err)"
  done <<'TABLE'
out/src|tune-00000.it|unpack -o out packed
repacked|tune-00000.zpk|pack -o repacked src
TABLE
}

# A scrambled library grows only with its own password; a password that
# would scramble nothing is refused.
case_password_grow() {
  "$generate" src --modules 6 2> /dev/null
  "$generate" gen2 --modules 3 --seed 5 2> /dev/null
  mkdir more
  for module in gen2/*; do mv "$module" "more/m-$(basename "$module")"; done
  ZPK_PASSWORD=secret run pack -o packed src
  expect_status 0 pack with a password
  cp -r packed before
  for password in secreu a zzzzzzzz; do
    ZPK_PASSWORD=$password run pack -o packed more
    expect_status 1 "growing with another password ($password)"
    grep -q "packed/samples.zrb: the password is not the library's" err || fail "$(cat err)"
    diff -r before packed > /dev/null || fail "$password: the folder changed: $(ls packed)"
  done
  ZPK_PASSWORD=TESREC run pack -o packed more  # lower-cased, the same sum
  expect_status 0 growing with the same password
  ZPK_PASSWORD=secret run verify packed
  expect_status 0 verify after growing

  printf '2\n' > fifty  # "2" is 50
  while IFS='|' read -r variable arguments; do
    # shellcheck disable=SC2086
    ZPK_PASSWORD=$variable run $arguments
    expect_status 2 "$arguments with a password of sum 50"
    grep -q 'would not scramble anything' err || fail "$arguments: $(cat err)"
  done <<'TABLE'
2|pack -o fresh src
d|pack -o fresh src
|pack --password-file fifty -o fresh src
TABLE
  [ ! -e fresh ] || fail "a refused password packed: $(ls fresh)"
}

# A wrong or missing password fails the tunes whose samples come out wrong,
# and nothing wrong is written; so does a library that is not the tunes' own.
case_wrong_password() {
  "$generate" src --modules 6 2> /dev/null
  ZPK_PASSWORD=secret "$zpk" pack -q -o packed src
  for password in "" secreu; do
    rm -rf out
    ZPK_PASSWORD=$password run unpack -o out packed
    expect_status 1 "unpack with password '$password'"
    reported=$(grep -c 'does not match its library entry: wrong or missing password' err) || true
    written=$(find out -type f 2> /dev/null | wc -l)
    [ "$reported" -gt 0 ] && [ $((reported + written)) -eq 6 ] ||
      fail "'$password': $reported reported, $written written: $(cat err)"
    # Every module written (under its recorded folder) is its original.
    while IFS= read -r module; do
      cmp -s "$module" "src/$(basename "$module")" || fail "'$password': wrong $module written"
    done < <(find out -type f 2> /dev/null)
  done
  # Its scrambled flag cleared, the library reads as a plain one of other tunes.
  cp -r packed foreign
  printf '\0' | dd of=foreign/samples.zrb bs=1 seek=6 conv=notrunc status=none
  for command in "unpack -o out2" verify; do
    # shellcheck disable=SC2086
    run $command foreign
    expect_status 1 "$command with a library of other tunes"
    grep -q 'foreign/tune-[0-9]*.zpk: .*the library does not belong to the tune' err || fail "$(cat err)"
  done
  # The recorded folders may be made; no module is written into them.
  [ -z "$(find out2 -type f 2> /dev/null)" ] ||
    fail "modules written from a foreign library: $(find out2 -type f)"
}

# A library cut short: the tunes that need only intact entries decode, the
# others fail naming the entry; verify reports the damage; pack does not grow it.
case_damaged_library() {
  "$generate" src --modules 6 2> /dev/null
  "$generate" gen2 --modules 2 --seed 5 2> /dev/null
  mkdir more
  for module in gen2/*; do mv "$module" "more/m-$(basename "$module")"; done
  "$zpk" pack -q -o packed src
  head -c -1 packed/samples.zrb > short && mv short packed/samples.zrb
  cp -r packed before
  run unpack -o out packed
  expect_status 1 unpack with a library one byte short
  reported=$(grep -c ': sample [0-9]* (library entry [0-9]*): the library entry is damaged' err) ||
    true
  written=$(find out -type f 2> /dev/null | wc -l)
  [ "$reported" -gt 0 ] && [ "$written" -gt 0 ] && [ $((reported + written)) -eq 6 ] ||
    fail "$reported reported, $written written: $(cat err)"
  for module in out/src/*; do cmp -s "$module" "src/$(basename "$module")" || fail "$module"; done
  run verify packed --against src
  expect_status 1 verify of a damaged library
  grep -q "packed/samples.zrb: damaged from entry [0-9]* on (byte [0-9]*): only" err || fail "$(cat err)"
  grep -q "$written same as their originals" err || fail "$(cat err)"
  run pack -o packed more
  expect_status 1 growing a damaged library
  grep -q 'packed/samples.zrb: the library is damaged from entry [0-9]* on: it is not grown' err ||
    fail "$(cat err)"
  diff -r before packed > /dev/null || fail "the damaged folder changed"
}

# Only regular files are read: FIFOs, devices and link loops are refused at
# once, given directly or found in a folder, and the rest goes on.
case_not_regular() {
  "$generate" src --modules 2 2> /dev/null
  mkfifo src/pipe.it fifo.zpk
  ln -s /dev/zero src/zero.xm
  ln -s /dev/zero zero.s3m
  ln -s loop.it loop.it
  # Each run is given two minutes: reading a FIFO would block, /dev/zero never end.
  run_timed() {
    set +e
    timeout 120 "$zpk" "$@" 2> err > stdout
    status=$?
    set -e
  }
  run_timed pack -o packed src
  expect_status 1 pack of a folder with a FIFO and a device
  grep -q 'src/pipe.it: not a regular file but a FIFO: refused' err || fail "$(cat err)"
  grep -q 'src/zero.xm: not a regular file but a character device: refused' err || fail "$(cat err)"
  grep -q '2 modules packed, 2 failed' err || fail "$(cat err)"
  run_timed pack -o direct src/pipe.it zero.s3m loop.it src/tune-00000.it
  expect_status 1 pack of non-regular files given directly
  grep -q 'src/pipe.it: not a regular file but a FIFO: refused' err || fail "$(cat err)"
  grep -q 'zero.s3m: not a regular file but a character device: refused' err || fail "$(cat err)"
  grep -q 'loop.it: cannot read it: Too many levels of symbolic links' err || fail "$(cat err)"
  grep -q '1 modules packed, 3 failed' err || fail "$(cat err)"
  run_timed unpack -o out fifo.zpk direct
  expect_status 1 unpack of a FIFO
  grep -q 'fifo.zpk: not a regular file but a FIFO: refused' err || fail "$(cat err)"
  [ -f out/tune-00000.it ] || fail "the good tune was not unpacked"
}

# Running out of memory fails that tune, reported, and the run goes on.
case_out_of_memory() {
  limit=80000  # KiB of address space: the tool and a small tune fit, not a 58 MB module twice
  (ulimit -v "$limit" && "$zpk" --version > /dev/null) 2> /dev/null ||
    { echo "the tool does not start in $limit KiB (a sanitizer build?): skipped"; exit 77; }
  "$generate" gen --modules 2 --sample-kib 20000 2> /dev/null
  "$generate" small --modules 1 --seed 3 2> /dev/null
  "$zpk" pack -q -o big gen/tune-00001.xm
  "$zpk" pack -q -o little small
  for command in "unpack -o out big little" "verify big"; do
    set +e
    # shellcheck disable=SC2086
    (ulimit -v "$limit" && exec "$zpk" $command) 2> err > stdout
    status=$?
    set -e
    expect_status 1 "$command short of memory"
    grep -q 'big/tune-00001.zpk: not enough memory to ' err || fail "$command: $(cat err)"
    grep -q '1 failed' err || fail "$command: $(cat err)"
  done
  cmp -s small/tune-00000.it out/small/tune-00000.it || fail "the small tune was not unpacked"
}

# A folder that cannot be read is reported and counts as failed.
case_unreadable_folder() {
  "$generate" src/open --modules 3 2> /dev/null
  "$generate" src/locked --modules 2 --seed 7 2> /dev/null
  chmod 000 src/locked
  run_as_user pack -o packed src
  expect_status 1 pack with an unreadable folder
  grep -q 'src/locked: cannot read the folder: Permission denied' err || fail "$(cat err)"
  grep -q '3 modules packed, 1 failed' err || fail "$(cat err)"
  run_as_user verify packed --against src
  expect_status 1 verify --against with an unreadable folder
  grep -q 'src/locked: cannot read the folder: Permission denied' err || fail "$(cat err)"
  grep -q '3 same as their originals, 1 failed' err || fail "$(cat err)"
  chmod 755 src/locked
}

# verify: a folder without tunes fails; --against matches modules of one name
# to their tunes whatever order pack took them in.
case_verify_matching() {
  mkdir empty
  run verify empty
  expect_status 1 verify of a folder without tunes
  grep -q 'empty: no packed tunes in it' err || fail "$(cat err)"

  "$generate" gen --modules 2 2> /dev/null
  mkdir -p src/a src/b
  set -- gen/*
  cp "$1" "src/a/song.${1##*.}"
  cp "$2" "src/b/song.${2##*.}"
  run pack -o packed src/b src/a  # src/b's song is song.zpk, src/a's song-2.zpk
  expect_status 0 pack in the other order
  run verify packed --against src
  expect_status 0 verify against the folder
  grep -q '2 same as their originals, 0 failed' err || fail "$(cat err)"
  # A module that changed since (its last byte) is still told apart, as itself.
  printf '\x7f' | dd of="src/a/song.${1##*.}" bs=1 seek=$(($(stat -c %s "$1") - 1)) \
    conv=notrunc status=none
  run verify packed --against src
  expect_status 1 verify against a changed module
  grep -q 'packed/song-2.zpk: the rebuilt module differs from src/a/song' err || fail "$(cat err)"
  [ "$(grep -c 'differs' err)" -eq 1 ] || fail "$(cat err)"
}

# A new library's entries are compressed unless --plain; growing keeps the
# library's compression unless told otherwise, and says when it changes it.
case_compression_mode() {
  for seed in 1 2 3 4; do
    "$generate" "gen$seed" --modules 3 --seed "$seed" 2> /dev/null
    mkdir "batch$seed"
    for module in "gen$seed"/*; do mv "$module" "batch$seed/b$seed-$(basename "$module")"; done
  done
  while IFS='|' read -r folder batch options compressed note; do
    # shellcheck disable=SC2086
    run pack $options -o "$folder" "$batch"
    expect_status 0 "$folder $batch $options"
    "$zpk" info "$folder/samples.zrb" | grep -q "^compressed: $compressed$" ||
      fail "$folder $batch $options: library not compressed: $compressed"
    if [ -n "$note" ]; then grep -q "$note" err || fail "$batch: no note: $(cat err)"
    else grep -q 'from now on' err && fail "$batch: a change was reported: $(cat err)"; fi
  done <<'TABLE'
packed|batch1||true|
packed|batch2||true|
packed|batch3|--plain|false|samples.zrb: its entries are stored uncompressed from now on
packed|batch4||false|
plain|batch1|--plain|false|
plain|batch2|--compress|true|samples.zrb: its entries are stored LZO-compressed from now on
TABLE
  run unpack -o out packed
  expect_status 0 unpack
  for seed in 1 2 3 4; do same_tree "batch$seed" out; done
  run unpack -o out-plain plain
  expect_status 0 unpack of the folder begun plain
  for seed in 1 2; do same_tree "batch$seed" out-plain; done
  run pack --plain --compress -o x batch1
  expect_status 2 --plain with --compress
}

# The tool's messages name the file and the reason in its own terms.
case_failure_messages() {
  # A run that writes nothing names no library and no wrapped-around size.
  mkdir bad
  printf 'IMPM this is no module' > bad/x.it
  run pack -o packed bad
  expect_status 0 pack of broken modules only, kept as they are
  cp err all.err
  grep -q 'no library written' err || fail "$(cat err)"
  grep -q '18446744' err && fail "summary: $(cat err)"
  grep -q 'in packed/samples.zrb' err && fail "names a library that is not there: $(cat err)"

  # A library that cannot be grown says why: read-only in a read-only
  # folder, so that it can neither grow in place nor be written anew.
  "$generate" src --modules 3 2> /dev/null
  "$generate" gen2 --modules 3 --seed 2 2> /dev/null
  mkdir more
  for module in gen2/*; do mv "$module" "more/m-$(basename "$module")"; done
  "$zpk" pack -q -o packed src
  chmod 444 packed/samples.zrb
  chmod 555 packed
  run_as_user pack -o packed more
  chmod 755 packed
  chmod 644 packed/samples.zrb
  expect_status 1 growing in a read-only folder
  cat err >> all.err
  grep -q 'packed/samples.zrb: cannot write the library: Permission denied' err || fail "$(cat err)"
  if unshare -m true 2> /dev/null; then
    mkdir small
    set +e
    unshare -m bash -c "mount -t tmpfs -o size=256k tmpfs small && '$zpk' pack -q -o small src &&
                        cp -r small small-before && '$zpk' pack -o small more" 2> err > stdout
    status=$?
    set -e
    expect_status 1 growing on a full disk
    cat err >> all.err
    grep -q 'small/samples.zrb: cannot write the library: No space left on device' err ||
      fail "$(cat err)"
  else
    echo "no mount namespace: the full disk is not tried"
  fi

  # Unpacking and verifying: a damaged tune, a missing library.
  "$zpk" pack -q -o lone src/tune-00000.it
  head -c 30 packed/tune-00001.zpk > packed/damaged.zpk
  rm lone/samples.zrb
  run unpack -o out packed/damaged.zpk lone
  expect_status 1 unpack of a damaged tune and one without its library
  cat err >> all.err
  grep -q 'damaged.zpk: a damaged packed tune: it is cut short' err || fail "$(cat err)"
  grep -q 'tune-00000.zpk: cannot read its library lone/samples.zrb: No such file' err ||
    fail "$(cat err)"
  # Each kind of unreadable tune says which it is.
  mkdir odd
  cp packed/tune-00001.zpk odd/outside.zpk  # names "../samples.zrb", NUL-padded to 26 bytes
  printf '../samples.zrb\0\0\0\0\0\0\0\0\0\0\0\0' |
    dd of=odd/outside.zpk bs=1 seek=6 conv=notrunc status=none
  cp packed/tune-00001.zpk odd/newer.zpk  # revision 15
  printf '\017' | dd of=odd/newer.zpk bs=1 seek=5 conv=notrunc status=none
  printf 'ZPK' > odd/short.zpk
  printf 'IMPM this is no tune' > odd/other.zpk
  run unpack -o out5 odd
  expect_status 1 unpack of unreadable tunes
  cat err >> all.err
  for message in 'outside.zpk: it names a library outside its folder: ../samples.zrb' \
                 'newer.zpk: a packed tune of a newer layout (version 1 revision 15)' \
                 'short.zpk: not a packed tune: shorter than its header' \
                 'other.zpk: not a packed tune$'; do
    grep -q "$message" err || fail "$message: $(cat err)"
  done
  if grep -E "Couldn't|Not a ZPK|Can't convert|No Error|Not Inited|Wrong Version" all.err; then
    fail "status strings of the C interface in the tool's messages"
  fi
}

"case_$case_name"
