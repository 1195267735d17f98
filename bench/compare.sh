#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# Times zpk against lzop (the same LZO1X compressor) and against
# zpk-pack-floor (bench/pack_floor.cpp: only the reading, writing and syncing
# any durable pack must do) over the same files, one process per command,
# side by side: each round runs every pair of commands back to back, zpk
# first in odd rounds and the other first in even ones, and the tables give
# the medians of the rounds (wall seconds and peak resident memory, from GNU
# time).  The floor is given the tune and library fractions of the module
# bytes that zpk's own pack of the same files wrote.
#
# 1. A collection of real modules, DIR (default ../shared/corpus; the
#    modules that zpk accepts, copied flat):
#      pack --plain -j 1, pack --plain (default threads),
#      pack (entries compressed, the default)              /  lzop -1
#      pack --best                                         /  lzop -9
#      unpack                                              /  lzop -d
#      verify --against                                    /  lzop -t
#      pack --plain -j 1                                   /  floor -j 1
#      pack --plain (default threads)                      /  floor -j 4
#    (unpack and verify read a folder packed --plain, as lzop -1 stores
#    the samples uncompressed too.)
# 2. A generated collection (tools/gen-collection) of MODULES modules of
#    about 0.5 MB: pack --plain -j 1, 2, 4, 8 and default threads / lzop -1,
#    and pack --plain -j 1 / floor -j 1, pack --plain / floor -j 4.
# 3. With -s SIZES instead of 1 and 2, the scale scenario: for each size a
#    generated collection of that many small modules (--sample-kib 8, about
#    33 KB each), and for each command the medians of wall seconds, peak
#    resident memory and bytes written: first pack (and floor -j 4), re-pack
#    with nothing changed (and rsync -an of the same tree to an up-to-date
#    copy of it, the reference), re-pack after adding 1% new modules (into
#    a copy of the packed folder made before it, untimed), one
#    module out (unpack of its tune, and zpk cat where zpk has it), zpk ls,
#    unpack of the whole folder, verify.  Each round runs every command in
#    turn, from a different one each round.  Bytes written are GNU time's
#    %O times 512: Linux's count of the bytes the command's processes (and
#    every process they waited for) dirtied in files for the disk, whole
#    pages (a 300-byte tune counts 4 KiB), as /proc/PID/io's write_bytes;
#    none of the file system's journal and none subtracted for files removed
#    before they reached the disk.
#
#   bench/compare.sh [-r ROUNDS] [-m MODULES] [-d] [-s SIZES] [DIR]
#     -r ROUNDS   rounds per pair (default 5, at least 1)
#     -m MODULES  size of the generated collection (default 2000; 0: none)
#     -d          only unpack and verify --against on the real collection
#     -s SIZES    only the scale scenario, at these sizes (e.g. 1000,10000,50000)
#   ZPK, ZPK_GEN and ZPK_FLOOR override build/tools/zpk/zpk,
#   build/tools/gen-collection/zpk-gen-collection and
#   build/bench/zpk-pack-floor; TMPDIR the folder the files are made in.
#   Needs lzop, GNU time and, for -s, rsync (scripts/setup-debian.sh installs
#   them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=5
modules=2000
decoding_only=
sizes=
while getopts "r:m:ds:" option; do
  case $option in
    r) rounds=$OPTARG ;;
    m) modules=$OPTARG ;;
    d) decoding_only=1 modules=0 ;;
    s) sizes=$OPTARG ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
dir=${1:-$root/../shared/corpus}
zpk=${ZPK:-$root/build/tools/zpk/zpk}
gen=${ZPK_GEN:-$root/build/tools/gen-collection/zpk-gen-collection}
floor=${ZPK_FLOOR:-$root/build/bench/zpk-pack-floor}
gnutime=/usr/bin/time
"$gnutime" -f %e true 2> /dev/null || { echo "GNU time is needed (apt-get install time)" >&2; exit 2; }
[ -x "$zpk" ] || { echo "no zpk at $zpk (build it, or set ZPK)" >&2; exit 2; }
[ "$rounds" -ge 1 ] 2> /dev/null || { echo "ROUNDS must be 1 or more" >&2; exit 2; }
if [ -n "$sizes" ]; then
  [[ $sizes =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] ||
    { echo "SIZES is a list of numbers of modules, such as 1000,10000" >&2; exit 2; }
  command -v rsync > /dev/null || { echo "rsync is needed (apt-get install rsync)" >&2; exit 2; }
  [ -x "$gen" ] || { echo "no zpk-gen-collection at $gen (build it, or set ZPK_GEN)" >&2; exit 2; }
else
  command -v lzop > /dev/null || { echo "lzop is needed (apt-get install lzop)" >&2; exit 2; }
  [ -d "$dir" ] || { echo "no folder $dir" >&2; exit 2; }
fi
if [ ! -x "$floor" ]; then
  echo "no zpk-pack-floor at $floor (build it, or set ZPK_FLOOR): no floor rows" >&2
  floor=
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- measuring -------------------------------------------------------------

# measure NAME COMMAND...: empties the output folder, runs setup[NAME] if
# there is one, and syncs (untimed), then runs COMMAND under GNU time and
# appends "seconds kilobytes blocks" to $work/NAME.times: the wall time
# around it to the microsecond (GNU time gives hundredths, too coarse for
# small collections), GNU time's peak resident memory and its count of
# 512-byte blocks written; then runs teardown[NAME] (untimed).  A failing
# command stops the benchmark.
declare -A cmd setup teardown
measure() {
  local name=$1 start end; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  if [ -n "${setup[$name]-}" ]; then ${setup[$name]}; fi
  # Every command starts with nothing left to write: a pack syncs the file
  # system, which would otherwise also wait for the output of the command
  # before it.
  sync
  start=$EPOCHREALTIME
  if ! "$gnutime" -f '%M %O' -o "$work/time" "$@" > /dev/null 2> "$work/stderr"; then
    echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1
  fi
  end=$EPOCHREALTIME
  if [ -n "${teardown[$name]-}" ]; then ${teardown[$name]}; fi
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}') $(tail -n 1 "$work/time")" \
    >> "$work/$name.times"
}
median() {  # NAME COLUMN (1 seconds, 2 kilobytes, 3 blocks written)
  awk -v c="$2" '{print $c}' "$work/$1.times" | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# run_pairs "ZPKNAME OTHERNAME"...: one untimed warm-up round, then ROUNDS
# rounds of every pair, each name's command being cmd[NAME].  Commands are
# split into words: every path in them is free of spaces and patterns.
run_pairs() {
  local round pair a b name
  for ((round = 0; round <= rounds; round++)); do
    for pair in "$@"; do
      read -r a b <<< "$pair"
      for name in $( ((round % 2)) && echo "$a $b" || echo "$b $a"); do
        measure "$name" ${cmd[$name]}
        if ((round == 0)); then rm -f "$work/$name.times"; fi
      done
    done
  done
}
row() {  # LABEL ZPKNAME OTHERNAME OTHERLABEL
  local zs zk ls lk
  zs=$(median "$2" 1) zk=$(median "$2" 2) ls=$(median "$3" 1) lk=$(median "$3" 2)
  printf '%-22s %8.4f %8.1f  %-10s %8.4f %8.1f  %6.2f\n' "$1" "$zs" "$(awk -v k="$zk" 'BEGIN {print k / 1024}')" \
    "$4" "$ls" "$(awk -v k="$lk" 'BEGIN {print k / 1024}')" "$(awk -v a="$zs" -v b="$ls" 'BEGIN {print (b > 0) ? a / b : 0}')"
}
header() {
  printf '%-22s %8s %8s  %-10s %8s %8s  %6s\n' zpk seconds "peak MB" against seconds "peak MB" ratio
}

# floor_fractions SRC PACKED: the floor's options for writing, of SRC's
# bytes, what zpk's pack of SRC into PACKED wrote: the tunes' share and the
# library's.
floor_fractions() {
  local input tunes library
  input=$(find "$1" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  tunes=$(find "$2" -maxdepth 1 -name '*.zpk' -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  library=$(stat -c %s "$2/samples.zrb")
  awk -v i="$input" -v t="$tunes" -v l="$library" \
    'BEGIN {printf "--tune-fraction %.6f --library-fraction %.6f", t / i, (t + l > i) ? 1 - t / i : l / i}'
}

# --- the scale scenario -------------------------------------------------------

# In $work/scale: src, the generated modules (its modification time kept in
# stamp); packed, their packed folder; copy, src's files linked again, for
# rsync; added, the 1% of new modules (other samples: another seed), moved
# into src/added only for the re-pack that takes them.
scale=$work/scale
add_modules() {
  rm -rf "$work/out" && cp -a "$scale/packed" "$work/out" && mv "$scale/added" "$scale/src/added"
}
remove_modules() { mv "$scale/src/added" "$scale/added" && touch -r "$scale/stamp" "$scale/src"; }

scale_fixtures() {  # MODULES
  local file i=0
  rm -rf "$scale" && mkdir -p "$scale/added"
  "$gen" --modules "$1" --sample-kib 8 "$scale/src" > /dev/null 2>&1
  "$gen" --modules $(($1 / 100 > 0 ? $1 / 100 : 1)) --seed 2 --sample-kib 8 "$scale/new" > /dev/null 2>&1
  # Names of their own, so that no tune's name is taken.
  while IFS= read -r -d '' file; do
    mv "$file" "$scale/added/added-$(printf '%05d' $i).${file##*.}"
    i=$((i + 1))
  done < <(find "$scale/new" -type f -print0 | sort -z)
  rm -rf "$scale/new"
  touch -r "$scale/src" "$scale/stamp"
  cp -al "$scale/src" "$scale/copy"
  "$zpk" pack -q -o "$scale/packed" "$scale/src"
}

# scale_rounds MODULES: a warm-up round and ROUNDS rounds of every command,
# each NAME's times in $work/NAME-MODULES.times.
scale_rounds() {
  local n=$1 tune round i key
  local -A c
  local -a names
  names=(first)
  c[first]="$zpk pack -q -o $work/out $scale/src"
  if [ -n "$floor" ]; then
    names+=(floor)
    c[floor]="$floor -j 4 $(floor_fractions "$scale/src" "$scale/packed") -o $work/out $scale/src"
  fi
  tune=$(find "$scale/packed" -maxdepth 1 -name '*.zpk' | sort | sed -n "$((n / 2 + 1))p")
  names+=(same rsync more one)
  c[same]="$zpk pack -q -o $scale/packed $scale/src"
  c[rsync]="rsync -an $scale/src/ $scale/copy/"
  c[more]="$zpk pack -q -o $work/out $scale/src"
  setup[more-$n]=add_modules teardown[more-$n]=remove_modules
  c[one]="$zpk unpack -q -o $work/out $tune"
  if [ -n "$has_cat" ]; then
    # The same module by its recorded path.
    recorded=$("$zpk" ls --json "$scale/packed" | grep -F "\"tune\": \"$(basename "$tune")\"" |
      sed 's/.*"path": "\([^"]*\)".*/\1/')
    if "$zpk" cat "$scale/packed" "$recorded" > /dev/null 2>&1; then
      names+=(cat)
      c[cat]="$zpk cat $scale/packed $recorded"
    else
      echo "zpk cat of $tune's module fails: no zpk cat row" >&2
      has_cat=
    fi
  fi
  names+=(ls unpack verify)
  c[ls]="$zpk ls $scale/packed"
  c[unpack]="$zpk unpack -q -o $work/out $scale/packed"
  c[verify]="$zpk verify -q $scale/packed"
  for ((round = 0; round <= rounds; round++)); do
    for ((i = 0; i < ${#names[@]}; i++)); do
      key=${names[(i + round) % ${#names[@]}]}-$n
      measure "$key" ${c[${key%-*}]}
      if ((round == 0)); then rm -f "$work/$key.times"; fi
    done
  done
}

megabytes() { awk -v b="$1" 'BEGIN {printf "%.1f MB", b / 1048576}'; }
written() {  # BLOCKS: as bytes, KB or MB
  awk -v b="$(($1 * 512))" 'BEGIN {
    if (b >= 1048576) printf "%.1f MB", b / 1048576; else if (b >= 1024) printf "%.0f KB", b / 1024; else printf "%d B", b }'
}
cell() {  # NAME-MODULES [written]: "0.081 s, 14.5 MB" (", 1.2 MB written")
  printf '%.3f s, %s' "$(median "$1" 1)" "$(megabytes "$(($(median "$1" 2 | cut -d. -f1) * 1024))")"
  if [ -n "${2-}" ]; then printf ', %s written' "$(written "$(median "$1" 3 | cut -d. -f1)")"; fi
}
thousands() { echo "$1" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta'; }

if [ -n "$sizes" ]; then
  IFS=, read -r -a counts <<< "$sizes"
  has_cat=
  if "$zpk" --help | grep -qE '^  cat( |$)'; then has_cat=1; fi
  for n in "${counts[@]}"; do
    scale_fixtures "$n"
    bytes[$n]=$(du -sb "$scale/src" | cut -f1)
    scale_rounds "$n"
    rm -rf "$scale"
  done
  printf 'Generated modules of --sample-kib 8; medians of %d rounds, every command after a sync:\n' "$rounds"
  printf 'wall seconds, peak resident memory and, for writing commands, bytes written.\n\n'
  line="| command |"
  rule="|---|"
  for n in "${counts[@]}"; do
    line+=" $(thousands "$n") ($(megabytes "${bytes[$n]}"))"
    [ "$n" = "${counts[-1]}" ] && line+=" modules"
    line+=" |" rule+="---|"
  done
  echo "$line"; echo "$rule"
  table_row() {  # LABEL NAME [written]
    local n line="| $1 |"
    for n in "${counts[@]}"; do line+=" $(cell "$2-$n" "${3-}") |"; done
    echo "$line"
  }
  ratio_row() {  # LABEL NAME REFERENCE
    local n line="| $1 |"
    for n in "${counts[@]}"; do
      line+=" $(awk -v a="$(median "$2-$n" 1)" -v b="$(median "$3-$n" 1)" 'BEGIN {printf "%.2f×", (b > 0) ? a / b : 0}') |"
    done
    echo "$line"
  }
  table_row "first pack" first w
  if [ -n "$floor" ]; then
    table_row "zpk-pack-floor -j 4" floor w
    ratio_row "first pack / floor" first floor
  fi
  table_row "re-pack, nothing changed" same w
  table_row "rsync -an" rsync w
  ratio_row "nothing changed / rsync -an (target ≤ 1.0)" same rsync
  table_row "re-pack, 1% added" more w
  table_row "one module out: unpack of its tune" one
  if [ -n "$has_cat" ]; then table_row "one module out: zpk cat" cat; fi
  table_row "zpk ls" ls
  table_row "unpack" unpack
  table_row "verify" verify
  exit 0
fi

# --- a collection of real modules --------------------------------------------

# Copies the modules under DIR (but its f/ of malformed files) that zpk
# accepts to $work/src, flat, each named by its number and its extension.
stage() {
  local i=0 file base
  mkdir -p "$work/src" "$work/probe"
  while IFS= read -r -d '' file; do
    cp "$file" "$work/src/$(printf '%05d' $i).${file##*.}"
    i=$((i + 1))
  done < <(find "$1" -type f \( -iname '*.it' -o -iname '*.xm' -o -iname '*.s3m' -o -iname '*.mod' \) \
             -not -path '*/f/*' -print0 | sort -z)
  "$zpk" pack -q -j 1 -o "$work/probe" "$work/src" > /dev/null 2>&1 || true
  for file in "$work"/src/*; do
    base=$(basename "$file")
    [ -e "$work/probe/${base%.*}.zpk" ] || rm -f "$file"
  done
  rm -rf "$work/probe"
}

stage "$dir"
mapfile -t files < <(find "$work/src" -type f | sort)
[ ${#files[@]} -gt 0 ] || { echo "no module under $dir that zpk packs" >&2; exit 2; }
input_bytes=$(cat "${files[@]}" | wc -c)

# The packed forms that decompression and checking start from.
mkdir -p "$work/lzo" "$work/zpk"
lzop -1 -q -f --path="$work/lzo" "${files[@]}"
"$zpk" pack -q --plain -o "$work/zpk" "$work/src"
lzo_files=("$work"/lzo/*.lzo)

cmd[pack1]="$zpk pack -q --plain -j 1 -o $work/out $work/src"
cmd[pack]="$zpk pack -q --plain -o $work/out $work/src"
cmd[packc]="$zpk pack -q -o $work/out $work/src"
cmd[best]="$zpk pack -q --best -o $work/out $work/src"
cmd[unpack]="$zpk unpack -q -o $work/out $work/zpk"
cmd[verify]="$zpk verify -q --against $work/src $work/zpk"
cmd[lzop1]="lzop -1 -q -f --path=$work/out ${files[*]}"
cmd[lzop1b]=${cmd[lzop1]}
cmd[lzop1c]=${cmd[lzop1]}
cmd[lzop9]="lzop -9 -q -f --path=$work/out ${files[*]}"
cmd[lzopd]="lzop -d -q -f --path=$work/out ${lzo_files[*]}"
cmd[lzopt]="lzop -t -q ${lzo_files[*]}"
floor_pairs=()
if [ -n "$floor" ]; then
  fractions=$(floor_fractions "$work/src" "$work/zpk")
  cmd[pack1f]=${cmd[pack1]}
  cmd[packf]=${cmd[pack]}
  cmd[floor1]="$floor -j 1 $fractions -o $work/out $work/src"
  cmd[floor4]="$floor -j 4 $fractions -o $work/out $work/src"
  floor_pairs=("pack1f floor1" "packf floor4")
fi

if [ -n "$decoding_only" ]; then
  run_pairs "unpack lzopd" "verify lzopt"
else
  run_pairs "pack1 lzop1" "pack lzop1b" "packc lzop1c" "best lzop9" "unpack lzopd" "verify lzopt" \
    "${floor_pairs[@]}"
fi

printf '%s: %d modules, %d bytes; medians of %d alternating rounds\n' \
  "$dir" "${#files[@]}" "$input_bytes" "$rounds"
header
if [ -z "$decoding_only" ]; then
  row "pack --plain -j 1" pack1 lzop1 "lzop -1"
  row "pack --plain" pack lzop1b "lzop -1"
  row "pack (compressed)" packc lzop1c "lzop -1"
  row "pack --best" best lzop9 "lzop -9"
fi
row "unpack" unpack lzopd "lzop -d"
row "verify --against" verify lzopt "lzop -t"
if [ -z "$decoding_only" ] && [ -n "$floor" ]; then
  row "pack --plain -j 1" pack1f floor1 "floor -j 1"
  row "pack --plain" packf floor4 "floor -j 4"
fi
printf 'sizes: tunes and library %d bytes, lzop -1 %d bytes\n' \
  "$(du -sb "$work/zpk" | cut -f1)" "$(du -sb "$work/lzo" | cut -f1)"

# --- a generated collection: threads ----------------------------------------

[ "$modules" -gt 0 ] || exit 0
[ -x "$gen" ] || { echo "no zpk-gen-collection at $gen (build it, or set ZPK_GEN)" >&2; exit 2; }
rm -rf "$work/src" "$work/lzo" "$work/zpk"
"$gen" --modules "$modules" --sample-kib 128 "$work/gen" > /dev/null 2>&1
mapfile -t files < <(find "$work/gen" -type f | sort)
input_bytes=$(cat "${files[@]}" | wc -c)
pairs=()
for j in 1 2 4 8 0; do
  cmd[j$j]="$zpk pack -q --plain -j $j -o $work/out $work/gen"
  cmd[lzop$j]="lzop -1 -q -f --path=$work/out ${files[*]}"
  pairs+=("j$j lzop$j")
done
if [ -n "$floor" ]; then
  "$zpk" pack -q --plain -o "$work/zpk" "$work/gen"
  fractions=$(floor_fractions "$work/gen" "$work/zpk")
  rm -rf "$work/zpk"
  cmd[j1f]=${cmd[j1]}
  cmd[j0f]=${cmd[j0]}
  cmd[floorg1]="$floor -j 1 $fractions -o $work/out $work/gen"
  cmd[floorg4]="$floor -j 4 $fractions -o $work/out $work/gen"
  pairs+=("j1f floorg1" "j0f floorg4")
fi
run_pairs "${pairs[@]}"

echo
printf 'generated: %d modules, %d bytes; medians of %d alternating rounds\n' \
  "${#files[@]}" "$input_bytes" "$rounds"
header
best=
for j in 1 2 4 8 0; do
  row "pack --plain -j $j$( ((j == 0)) && echo ' (default)')" "j$j" "lzop$j" "lzop -1"
  s=$(median "j$j" 1)
  if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$s; fi
done
if [ -n "$floor" ]; then
  row "pack --plain -j 1" j1f floorg1 "floor -j 1"
  row "pack --plain (default -j)" j0f floorg4 "floor -j 4"
fi
printf 'default threads / best -j: %s\n' "$(awk -v a="$(median j0 1)" -v b="$best" 'BEGIN {printf "%.2f", a / b}')"
