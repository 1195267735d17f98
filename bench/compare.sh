#!/usr/bin/env bash
# Times zpk against lzop (the same LZO1X compressor) over the same files, one
# process per command, side by side: each round runs every pair of commands
# back to back, zpk first in odd rounds and lzop first in even ones, and the
# tables give the medians of the rounds (wall seconds and peak resident
# memory, from GNU time).
#
# 1. A collection of real modules, DIR (default ../shared/corpus; the
#    modules that zpk accepts, copied flat):
#      pack -j 1, pack (default threads), pack --compress  /  lzop -1
#      pack --best                                         /  lzop -9
#      unpack                                              /  lzop -d
#      verify --against                                    /  lzop -t
# 2. A generated collection (tools/gen-collection) of MODULES modules of
#    about 0.5 MB: pack -j 1, 2, 4, 8 and default threads / lzop -1.
#
#   bench/compare.sh [-r ROUNDS] [-m MODULES] [-d] [DIR]
#     -r ROUNDS   rounds per pair (default 5, at least 1)
#     -m MODULES  size of the generated collection (default 2000; 0: none)
#     -d          only unpack and verify --against on the real collection
#   ZPK and ZPK_GEN override build/tools/zpk/zpk and
#   build/tools/gen-collection/zpk-gen-collection.  Needs lzop and GNU time
#   (scripts/setup-debian.sh installs both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=5
modules=2000
decoding_only=
while getopts "r:m:d" option; do
  case $option in
    r) rounds=$OPTARG ;;
    m) modules=$OPTARG ;;
    d) decoding_only=1 modules=0 ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
dir=${1:-$root/../shared/corpus}
zpk=${ZPK:-$root/build/tools/zpk/zpk}
gen=${ZPK_GEN:-$root/build/tools/gen-collection/zpk-gen-collection}
gnutime=/usr/bin/time
command -v lzop > /dev/null || { echo "lzop is needed (apt-get install lzop)" >&2; exit 2; }
"$gnutime" -f %e true 2> /dev/null || { echo "GNU time is needed (apt-get install time)" >&2; exit 2; }
[ -x "$zpk" ] || { echo "no zpk at $zpk (build it, or set ZPK)" >&2; exit 2; }
[ "$rounds" -ge 1 ] 2> /dev/null || { echo "ROUNDS must be 1 or more" >&2; exit 2; }
[ -d "$dir" ] || { echo "no folder $dir" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- measuring -------------------------------------------------------------

# measure NAME COMMAND...: empties the output folder and syncs (untimed), then runs
# COMMAND under GNU time and appends "seconds kilobytes" to $work/NAME.times:
# the wall time around it to the microsecond (GNU time gives hundredths,
# too coarse for small collections) and GNU time's peak resident memory.
# A failing command stops the benchmark.
measure() {
  local name=$1 start end; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  # Every command starts with nothing left to write: a pack syncs the file
  # system, which would otherwise also wait for the output of the command
  # before it.
  sync
  start=$EPOCHREALTIME
  if ! "$gnutime" -f '%M' -o "$work/time" "$@" > /dev/null 2> "$work/stderr"; then
    echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1
  fi
  end=$EPOCHREALTIME
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}') $(tail -n 1 "$work/time")" \
    >> "$work/$name.times"
}
median() {  # NAME COLUMN (1 seconds, 2 kilobytes)
  awk -v c="$2" '{print $c}' "$work/$1.times" | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# run_pairs "ZPKNAME LZOPNAME"...: one untimed warm-up round, then ROUNDS
# rounds of every pair, each name's command being cmd[NAME].  Commands are
# split into words: every path in them is free of spaces and patterns.
declare -A cmd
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
row() {  # LABEL ZPKNAME LZOPNAME
  local zs zk ls lk
  zs=$(median "$2" 1) zk=$(median "$2" 2) ls=$(median "$3" 1) lk=$(median "$3" 2)
  printf '%-22s %8.4f %8.1f  %-10s %8.4f %8.1f  %6.2f\n' "$1" "$zs" "$(awk -v k="$zk" 'BEGIN {print k / 1024}')" \
    "$4" "$ls" "$(awk -v k="$lk" 'BEGIN {print k / 1024}')" "$(awk -v a="$zs" -v b="$ls" 'BEGIN {print (b > 0) ? a / b : 0}')"
}
header() {
  printf '%-22s %8s %8s  %-10s %8s %8s  %6s\n' zpk seconds "peak MB" lzop seconds "peak MB" ratio
}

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
"$zpk" pack -q -o "$work/zpk" "$work/src"
lzo_files=("$work"/lzo/*.lzo)

cmd[pack1]="$zpk pack -q -j 1 -o $work/out $work/src"
cmd[pack]="$zpk pack -q -o $work/out $work/src"
cmd[packc]="$zpk pack -q --compress -o $work/out $work/src"
cmd[best]="$zpk pack -q --best -o $work/out $work/src"
cmd[unpack]="$zpk unpack -q -o $work/out $work/zpk"
cmd[verify]="$zpk verify -q --against $work/src $work/zpk"
cmd[lzop1]="lzop -1 -q -f --path=$work/out ${files[*]}"
cmd[lzop1b]=${cmd[lzop1]}
cmd[lzop1c]=${cmd[lzop1]}
cmd[lzop9]="lzop -9 -q -f --path=$work/out ${files[*]}"
cmd[lzopd]="lzop -d -q -f --path=$work/out ${lzo_files[*]}"
cmd[lzopt]="lzop -t -q ${lzo_files[*]}"

if [ -n "$decoding_only" ]; then
  run_pairs "unpack lzopd" "verify lzopt"
else
  run_pairs "pack1 lzop1" "pack lzop1b" "packc lzop1c" "best lzop9" "unpack lzopd" "verify lzopt"
fi

printf '%s: %d modules, %d bytes; medians of %d alternating rounds\n' \
  "$dir" "${#files[@]}" "$input_bytes" "$rounds"
header
if [ -z "$decoding_only" ]; then
  row "pack -j 1" pack1 lzop1 "lzop -1"
  row "pack" pack lzop1b "lzop -1"
  row "pack --compress" packc lzop1c "lzop -1"
  row "pack --best" best lzop9 "lzop -9"
fi
row "unpack" unpack lzopd "lzop -d"
row "verify --against" verify lzopt "lzop -t"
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
  cmd[j$j]="$zpk pack -q -j $j -o $work/out $work/gen"
  cmd[lzop$j]="lzop -1 -q -f --path=$work/out ${files[*]}"
  pairs+=("j$j lzop$j")
done
run_pairs "${pairs[@]}"

echo
printf 'generated: %d modules, %d bytes; medians of %d alternating rounds\n' \
  "${#files[@]}" "$input_bytes" "$rounds"
header
best=
for j in 1 2 4 8 0; do
  row "pack -j $j$( ((j == 0)) && echo ' (default)')" "j$j" "lzop$j" "lzop -1"
  s=$(median "j$j" 1)
  if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$s; fi
done
printf 'default threads / best -j: %s\n' "$(awk -v a="$(median j0 1)" -v b="$best" 'BEGIN {printf "%.2f", a / b}')"
