#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# zpk mount: the tree a packed folder records, served read-only through
# FUSE, byte for byte.  Skipped where FUSE cannot be used.
source "$(dirname "$0")/lib.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}

mount_pids=()
mount_points=()
# Nothing stays mounted after a case, whatever ended it.
trap 'for point in "${mount_points[@]}"; do fusermount3 -u "$point" 2> /dev/null || true; done
      rm -rf "$work"' EXIT

need_fuse() {
  "$zpk" --help | grep '^  mount ' > /dev/null || skip "zpk is built without FUSE (no libfuse3-dev)"
  [ -r /dev/fuse ] && [ -w /dev/fuse ] || skip "FUSE is not available: no usable /dev/fuse"
  command -v fusermount3 > /dev/null || skip "FUSE is not available: no fusermount3"
}

# Whether the mount at $1 (made by the zpk mount $2) is ready; skips or
# fails when that zpk ended first.
mount_ready() {
  mountpoint -q "$1" && return 0
  kill -0 "$2" 2> /dev/null && return 1
  grep -q 'FUSE is not available' "mount-err-$(basename "$1")" &&
    skip "$(cat "mount-err-$(basename "$1")")"
  fail "zpk mount ended before mounting $1: $(cat "mount-err-$(basename "$1")")"
}

# Mounts with zpk mount ARGS... at the mount point, the last of them (made),
# and waits until it is mounted; its stderr goes to ./mount-err-NAME.  Its
# SIGINT is the default one, as on a terminal (a shell's background job
# ignores it).
start_mount() {
  local point=${*: -1}
  mkdir -p "$point"
  env --default-signal=INT "$zpk" mount "$@" 2> "mount-err-$(basename "$point")" &
  mount_pids+=($!)
  mount_points+=("$point")
  wait_until "the mount at $point" mount_ready "$point" $!
}

# Sends SIGINT to the last mount and waits for it to end: exit 0, unmounted.
stop_mount() {
  local pid=${mount_pids[-1]} point=${mount_points[-1]} status=0
  kill -INT "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "zpk mount ended with $status on SIGINT: $(cat "mount-err-$(basename "$point")")"
  ! mountpoint -q "$point" || fail "$point is still mounted after SIGINT"
  grep -q " $(realpath "$point") " /proc/mounts && fail "$point is still in /proc/mounts"
  unset 'mount_pids[-1]' 'mount_points[-1]'
}

# Modules, other files in folders, an empty folder and modes of all kinds.
make_tree() {
  "$generate" src --modules 24 --sample-kib 8 2> /dev/null
  mkdir -p src/docs/deep src/empty
  echo "read me" > src/docs/README
  head -c 70000 /dev/urandom > src/docs/deep/noise.bin
  : > src/docs/zero
  chmod 600 src/docs/README
  chmod 750 src/docs/deep
  chmod 444 src/tune-00002.s3m
  touch -d '2001-02-03 04:05:06.123456789' src/docs/zero src/empty
}

# Every file and folder under $1 is under $2 with its size (files), its
# permission bits without the write bits, and its modification time.
same_attributes() {
  local path mode size mtime gpath gmode gsize gmtime
  while IFS='|' read -r path mode size mtime && IFS='|' read -r gpath gmode gsize gmtime <&3; do
    [ "$gpath" = "$path" ] || fail "$2 lists $gpath where $1 has $path"
    [ $((0$gmode)) -eq $((0$mode & 07555)) ] || fail "$path: mode $gmode for $mode"
    [ "$gmtime" = "$mtime" ] || fail "$path: time $gmtime for $mtime"
    [ -d "$2/$path" ] || [ "$gsize" = "$size" ] || fail "$path: $gsize bytes for $size"
  done < <(cd "$1" && find . -mindepth 1 -printf '%P|%m|%s|%T@\n' | sort) \
       3< <(cd "$2" && find . -mindepth 1 -printf '%P|%m|%s|%T@\n' | sort)
}

case_mount_tree() {
  need_fuse
  make_tree
  run pack -o packed src
  expect_status 0 pack
  start_mount packed m
  diff -r src m/src > /dev/null || fail "the mount differs: $(diff -rq src m/src | head -5)"
  same_attributes src m/src
  [ "$(cd src && find . | sort)" = "$(cd m/src && find . | sort)" ] || fail "find lists other paths"
  [ -d m/src/empty ] && [ -z "$(ls -A m/src/empty)" ] || fail "the empty folder is not there, empty"
  # Pieces at offsets: the first byte, across 4 KiB, the last, past the end.
  local size
  size=$(stat -c %s src/docs/deep/noise.bin)
  while read -r skip count; do
    cmp <(dd if=src/docs/deep/noise.bin bs=1 skip="$skip" count="$count" status=none) \
        <(dd if=m/src/docs/deep/noise.bin bs=1 skip="$skip" count="$count" status=none) ||
      fail "bytes $skip+$count differ"
  done <<TABLE
0 1
4090 12
65535 4097
$((size - 1)) 1
$((size + 10)) 5
TABLE
  # Nothing changes the tree.
  while IFS='|' read -r what command; do
    if (cd m/src && eval "$command") 2> refusal; then fail "$what was not refused"; fi
    grep -q 'Read-only file system' refusal || fail "$what: $(cat refusal)"
  done <<'TABLE'
a new file|touch new
a write|echo more >> docs/README
a truncation|: > docs/README
a new folder|mkdir newdir
a removal|rm docs/README
a folder's removal|rmdir empty
a rename|mv docs/README docs/README2
a mode|chmod 777 docs/README
a time|touch -d 2000-01-01 docs/README
an attribute|python3 -c 'import os; os.setxattr("docs/README", "user.x", b"1")'
TABLE
  diff -r src m/src > /dev/null || fail "the mount changed"
  stop_mount
}

# 8 readers at once, in 4 KiB pieces in their own orders, over a cache
# smaller than the modules: every piece exact.
case_mount_parallel_readers() {
  need_fuse
  command -v python3 > /dev/null || skip "no python3 for the readers"
  "$generate" src --modules 48 --sample-kib 32 2> /dev/null
  run pack -o packed src
  expect_status 0 pack
  start_mount --cache-mb 1 packed m
  python3 - src m/src <<'PY' || fail "a reader got other bytes"
import os, random, sys, threading
source, mounted = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(source))
failures = []
def reader(seed):
    order = random.Random(seed)
    for name in order.sample(names, len(names)):
        expected = open(os.path.join(source, name), "rb").read()
        fd = os.open(os.path.join(mounted, name), os.O_RDONLY)
        try:
            offsets = list(range(0, len(expected) + 4096, 4096))
            order.shuffle(offsets)
            for offset in offsets:
                if os.pread(fd, 4096, offset) != expected[offset:offset + 4096]:
                    failures.append((name, offset))
        finally:
            os.close(fd)
threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(8)]
for thread in threads: thread.start()
for thread in threads: thread.join()
print(failures[:5], file=sys.stderr)
sys.exit(1 if failures else 0)
PY
  stop_mount
}

# A damaged library entry fails the modules that use it, each told once;
# a wrong password fails every module; the rest stays readable.
case_mount_damaged_entry() {
  need_fuse
  "$generate" src --modules 24 --sample-kib 8 2> /dev/null
  echo other > src/notes.txt
  run pack --plain -o packed src
  expect_status 0 pack
  # One byte of the first entry's samples (after its 46 bytes of header).
  local byte
  byte=$(od -An -tu1 -j 60 -N1 packed/samples.zrb)
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
    dd of=packed/samples.zrb bs=1 seek=60 conv=notrunc status=none
  run verify packed
  grep -o 'tune-[0-9]*\.zpk' err | sed 's/\.zpk$//' | sort -u > damaged
  [ -s damaged ] || fail "verify names no tune of the damaged entry: $(cat err)"
  start_mount packed m
  local module name told damaged_count=0
  for module in src/*.*; do
    name=$(basename "$module")
    if grep -qx "${name%.*}" damaged; then
      damaged_count=$((damaged_count + 1))
      if cat "m/$module" > /dev/null 2> read-err; then fail "$module read from a damaged entry"; fi
      grep -q 'Input/output error' read-err || fail "$module: $(cat read-err)"
      told=$(grep -c "${name%.*}" mount-err-m) || fail "$name not told: $(cat mount-err-m)"
      # Told on the first open, not again.
      if cat "m/$module" > /dev/null 2> read-err; then fail "$module read on a second open"; fi
      grep -q 'Input/output error' read-err || fail "$module: $(cat read-err)"
      [ "$(grep -c "${name%.*}" mount-err-m)" -eq "$told" ] || fail "$name told again: $(cat mount-err-m)"
    else
      cmp -s "$module" "m/$module" || fail "$module, whose entries are sound, differs"
    fi
  done
  [ "$damaged_count" -lt 24 ] || fail "every module uses the damaged entry: nothing left to read"
  stop_mount

  # Packed with a password, mounted without: the listing is there, no module
  # reads; the other file does.
  echo 'secret' > password
  run pack --password-file password -o scrambled src
  expect_status 0 pack
  start_mount scrambled w
  [ "$(ls w/src | wc -l)" -eq 25 ] || fail "the listing needs no password: $(ls w/src)"
  if cat w/src/tune-00000.it > /dev/null 2> read-err; then fail "read without the password"; fi
  grep -q 'Input/output error' read-err || fail "$(cat read-err)"
  cmp -s src/notes.txt w/src/notes.txt || fail "the other file is not read"
  stop_mount
  start_mount --password-file password scrambled w
  diff -r src w/src > /dev/null || fail "with the password the mount differs"
  stop_mount
}

# --run N shows that run's tree, the latest by default; a pack while
# mounted changes nothing shown.
case_mount_runs() {
  need_fuse
  make_tree
  run pack -o packed src
  expect_status 0 pack
  cp -a src first
  cp src/tune-00003.it src/tune-00000.it
  rm src/tune-00005.s3m src/docs/README
  echo added > src/docs/added
  run pack -o packed src
  expect_status 0 "second pack"
  start_mount --run 1 packed one
  diff -r first one/src > /dev/null || fail "run 1 differs: $(diff -rq first one/src | head -5)"
  same_attributes first one/src
  stop_mount
  start_mount packed latest
  cp -a src second
  # Packed again while mounted: the listing of the mount's start stays, and
  # a file that changed since is refused, not given with other bytes.
  echo changed > src/docs/added
  run pack -o packed src
  expect_status 0 "third pack"
  [ "$(stat -c %s latest/src/docs/added)" -eq 6 ] || fail "the listing changed"
  diff -rq second latest/src > differences 2>&1 && fail "a changed file was read"
  [ "$(cat differences)" = "diff: latest/src/docs/added: Input/output error" ] ||
    fail "not only the changed file fails: $(cat differences)"
  grep -q 'changed in .* since it was mounted' mount-err-latest || fail "$(cat mount-err-latest)"
  stop_mount
}

# fusermount3 -u ends a mount in the foreground (exit 0), and one with
# --daemon, which returned once mounted.
case_mount_unmounted() {
  need_fuse
  "$generate" src --modules 4 --sample-kib 4 2> /dev/null
  "$zpk" pack -q -o packed src
  start_mount packed m
  fusermount3 -u m
  local status=0
  wait "${mount_pids[-1]}" || status=$?
  [ "$status" -eq 0 ] || fail "zpk mount ended with $status: $(cat mount-err-m)"
  mkdir d
  mount_points+=(d)
  run mount --daemon packed d
  grep -q 'FUSE is not available' err && skip "$(cat err)"
  expect_status 0 "mount --daemon"
  mountpoint -q d || fail "--daemon returned before mounting"
  diff -r src d/src > /dev/null || fail "the daemon's mount differs"
  fusermount3 -u d
  ! mountpoint -q d || fail "still mounted"
}

# What is not a packed folder, or not a mount point, is told: exit 1.
case_mount_refusals() {
  need_fuse
  mkdir plain nowhere-parent
  while IFS='|' read -r what args message; do
    set +e
    # shellcheck disable=SC2086
    "$zpk" mount $args 2> err
    status=$?
    set -e
    [ "$status" -eq 1 ] || fail "$what: exit $status: $(cat err)"
    grep -q "$message" err || fail "$what: $(cat err)"
  done <<'TABLE'
no packed folder|plain nowhere-parent|no catalogue
no such folder|missing nowhere-parent|no catalogue
TABLE
  "$generate" src --modules 2 --sample-kib 4 2> /dev/null
  "$zpk" pack -q -o packed src
  run mount packed no/such/point
  expect_status 1 "a missing mount point"
  grep -q 'no/such/point' err || fail "$(cat err)"
}

# Other files are read by ranges: 8 readers at once, and pieces at and
# across the store's frame boundaries (1 MiB) and the end, of a file kept in
# frames and of one kept as it is, every byte exact; a damaged frame fails
# the reads that need it (told once), not the others.  Each mount reads
# through its own page cache, so that its reads reach the store.
case_mount_other_ranges() {
  need_fuse
  command -v python3 > /dev/null || skip "no python3 for the readers"
  "$generate" src --modules 4 --sample-kib 4 2> /dev/null
  mkdir src/files
  seq 1 700000 > src/files/text
  head -c 3000000 /dev/urandom > src/files/noise
  run pack -o packed src
  expect_status 0 pack
  local frames
  frames=$(ls packed/files/*.zst)
  [ "$(echo "$frames" | wc -l)" -eq 1 ] || fail "not one stored file in frames: $(ls packed/files)"
  start_mount packed readers
  python3 - src/files readers/src/files <<'PY' || fail "a reader got other bytes"
import os, random, sys, threading
source, mounted = sys.argv[1], sys.argv[2]
failures = []
def reader(seed):
    order = random.Random(seed)
    for name in order.sample(["text", "noise"], 2):
        expected = open(os.path.join(source, name), "rb").read()
        fd = os.open(os.path.join(mounted, name), os.O_RDONLY)
        try:
            for _ in range(60):
                offset = order.randrange(len(expected) + 10)
                size = order.randrange(1, 300000)
                if os.pread(fd, size, offset) != expected[offset:offset + size]:
                    failures.append((name, offset, size))
        finally:
            os.close(fd)
threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(8)]
for thread in threads: thread.start()
for thread in threads: thread.join()
print(failures[:5], file=sys.stderr)
sys.exit(1 if failures else 0)
PY
  stop_mount
  start_mount packed m
  local file size skip count
  for file in text noise; do
    size=$(stat -c %s "src/files/$file")
    while read -r skip count; do
      cmp <(dd if="src/files/$file" iflag=skip_bytes,count_bytes skip="$skip" count="$count" bs=64K status=none) \
          <(dd if="m/src/files/$file" iflag=skip_bytes,count_bytes skip="$skip" count="$count" bs=64K status=none) ||
        fail "$file: bytes $skip+$count differ"
    done <<TABLE
0 1
1048575 2
1048576 1048576
1048000 3000000
$((size - 1)) 1
$((size - 5000)) 100000
$((size + 10)) 5
TABLE
  done
  cmp -s src/files/text m/src/files/text || fail "text read whole differs"
  stop_mount

  # A byte of the frames' last 200 changed.
  cp -a packed damaged
  frames=damaged/files/$(basename "$frames")
  size=$(stat -c %s "$frames")
  printf '\x00\xff' | dd of="$frames" bs=1 seek=$((size - 200)) conv=notrunc status=none
  start_mount damaged d
  cmp <(head -c 1048576 src/files/text) <(head -c 1048576 d/src/files/text) || fail "the sound frames differ"
  local round
  for round in 1 2; do
    if dd if=d/src/files/text iflag=skip_bytes skip=$(($(stat -c %s src/files/text) - 100)) \
         of=/dev/null status=none 2> read-err; then
      fail "the damaged frame was read"
    fi
    grep -q 'Input/output error' read-err || fail "$(cat read-err)"
  done
  [ "$(grep -c 'src/files/text' mount-err-d)" -eq 1 ] || fail "not told once: $(cat mount-err-d)"
  cmp -s src/files/noise d/src/files/noise || fail "the other file fails too"
  stop_mount
}

# A large other file (200 MB) is read through the mount without being held:
# the mount's peak resident memory stays far below the file's size.
case_mount_large_other_file() {
  need_fuse
  # A sanitizer's runtime keeps freed memory aside: its peak is its own.
  # (gcc links the runtime as a shared library, clang into the program.)
  ! { ldd "$zpk" 2> /dev/null | grep -q 'libasan\|libtsan' ||
    grep -aq '__asan_init\|__tsan_init' "$zpk"; } || skip "a sanitizer build"
  mkdir src
  seq 1 24000000 > src/big
  run pack -o packed src
  expect_status 0 pack
  start_mount packed m
  cmp src/big m/src/big || fail "the large file differs"
  local size peak
  size=$(stat -c %s src/big)
  cmp <(tail -c 5000 src/big) <(dd if=m/src/big iflag=skip_bytes skip=$((size - 5000)) status=none) ||
    fail "its end differs"
  peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/${mount_pids[-1]}/status")
  [ "$peak" -lt $((size / 1024 / 4)) ] ||
    fail "zpk mount peaked at $peak KiB reading a file of $((size / 1024)) KiB"
  stop_mount
}

# The corpus, when there is one, mounts byte for byte.
case_mount_corpus() {
  need_fuse
  [ -d "$corpus" ] || skip "no corpus at $corpus"
  run pack -o packed "$corpus"
  [ "$status" -le 1 ] || fail "pack of the corpus: $(cat err)"
  start_mount packed m
  local name
  name=$(basename "$(realpath "$corpus")")
  run unpack -o back packed
  diff -r back/"$name" m/"$name" > /dev/null || fail "the mount differs from unpack"
  stop_mount
}

"case_$case_name"
