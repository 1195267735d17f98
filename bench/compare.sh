#!/usr/bin/env bash
# Times zpk against lzop (the same LZO1X compressor) over the modules under
# DIR, one process per command and one output file per input, and prints the
# ratios and the sizes:
#   zpk pack -j 1 / lzop -1           zpk pack -j 1 --compress / lzop -1
#   zpk pack / lzop -1 (all cores)    zpk pack --compress / lzop -1
#   zpk pack --best / lzop -9         zpk unpack / lzop -d
# Each command runs RUNS times (default 3) after a warm-up; the median counts.
#   bench/compare.sh DIR [RUNS]      (ZPK=path/to/zpk, default build/tools/zpk/zpk)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: bench/compare.sh DIR [RUNS]}
runs=${2:-3}
zpk=${ZPK:-$root/build/tools/zpk/zpk}
command -v lzop > /dev/null || { echo "lzop is needed (apt-get install lzop)" >&2; exit 2; }
[ -x "$zpk" ] || { echo "no zpk at $zpk (build it, or set ZPK)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -d '' files < <(find "$dir" -type f \( -iname '*.it' -o -iname '*.xm' -o -iname '*.s3m' \) -print0 | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "no modules under $dir" >&2; exit 2; }
input_bytes=$(cat "${files[@]}" | wc -c)

# Median wall seconds of RUNS runs of a command; $work/out is emptied first.
median() {
  local times=() t start
  for ((i = 0; i <= runs; i++)); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    t=$(echo "$(date +%s.%N) - $start" | bc)
    [ "$i" -gt 0 ] && times+=("$t")  # the first run warms the caches
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
size_of() { du -sb "$1" | cut -f1; }
ratio() { echo "scale=3; $1 / $2" | bc; }

declare -A secs bytes
run() {  # name, command...
  local name=$1; shift
  secs[$name]=$(median "$@")
  bytes[$name]=$(size_of "$work/out")
}

run lzop1 lzop -1 -q -f --path="$work/out" "${files[@]}"
run lzop9 lzop -9 -q -f --path="$work/out" "${files[@]}"
run pack1 "$zpk" pack -q -j 1 -o "$work/out" "${files[@]}"
run pack1c "$zpk" pack -q -j 1 --compress -o "$work/out" "${files[@]}"
run pack "$zpk" pack -q -o "$work/out" "${files[@]}"
run packc "$zpk" pack -q --compress -o "$work/out" "${files[@]}"
run best "$zpk" pack -q --best -o "$work/out" "${files[@]}"

# Decompression: each from its own packed folder.
mkdir -p "$work/lzo" "$work/zpk"
lzop -1 -q -f --path="$work/lzo" "${files[@]}"
"$zpk" pack -q -o "$work/zpk" "${files[@]}"
lzo_files=("$work"/lzo/*.lzo)
run lzopd lzop -d -q -f --path="$work/out" "${lzo_files[@]}"
run unpack "$zpk" unpack -q -f -o "$work/out" "$work/zpk"

printf '%d modules, %d bytes, %d runs each (median wall seconds)\n' \
  "${#files[@]}" "$input_bytes" "$runs"
printf '%-28s %9s %12s\n' command seconds "output bytes"
for name in lzop1 lzop9 pack1 pack1c pack packc best lzopd unpack; do
  printf '%-28s %9s %12s\n' "$name" "${secs[$name]}" "${bytes[$name]}"
done
echo
printf 'pack -j 1 / lzop -1            %s\n' "$(ratio "${secs[pack1]}" "${secs[lzop1]}")"
printf 'pack -j 1 --compress / lzop -1 %s\n' "$(ratio "${secs[pack1c]}" "${secs[lzop1]}")"
printf 'pack / lzop -1                 %s\n' "$(ratio "${secs[pack]}" "${secs[lzop1]}")"
printf 'pack --compress / lzop -1      %s\n' "$(ratio "${secs[packc]}" "${secs[lzop1]}")"
printf 'pack --best / lzop -9 (time)   %s\n' "$(ratio "${secs[best]}" "${secs[lzop9]}")"
printf 'pack --best / lzop -1 (size)   %s\n' "$(ratio "${bytes[best]}" "${bytes[lzop1]}")"
printf 'unpack / lzop -d               %s\n' "$(ratio "${secs[unpack]}" "${secs[lzopd]}")"
