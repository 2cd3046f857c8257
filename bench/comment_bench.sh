#!/usr/bin/env bash
# Times the comment tools on a genuine JPEG of about 200 MB: notewrite against cat copying the
# same file in the same run (the tail after the frame header should cost what a plain copy
# costs), and noteread on that file against a small one (it stops at the first scan, so its
# time must not grow with the file). Prints the best times, their ratios and peak memory.
# Then, on a photo of about 3 MB, where start-up counts as much as the copy: notewrite against
# cat and noteread against head -c 65536, each run directly by hyperfine (no shell between).
# Usage: bench/comment_bench.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target notewrite noteread comment_bigjpeg pixgen >/dev/null
nw=$build/comment/notewrite
nr=$build/comment/noteread
source bench/lib.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/comment_bigjpeg" 7680 7680 "$work/big.jpg"
"$build/bench/comment_bigjpeg" 512 512 "$work/small.jpg"
cat "$work/big.jpg" >/dev/null  # into the page cache

min() { (($1 < $2)) && echo "$1" || echo "$2"; }

copy_cat() { cat "$work/big.jpg" >"$work/cat.jpg"; }
copy_notewrite() { "$nw" -comment "benchmark comment" "$work/big.jpg" >"$work/nw.jpg"; }
# Many noteread runs per sample, so that the figure is not lost in the clock's noise.
list_big() { for ((k = 0; k < 50; k++)); do "$nr" -verbose "$work/big.jpg" >/dev/null; done; }
list_small() { for ((k = 0; k < 50; k++)); do "$nr" -verbose "$work/small.jpg" >/dev/null; done; }

# The two copies alternate so that both meet the same machine state; the previous outputs
# are removed beforehand, so that freeing their blocks is not timed.
cat_ns=999999999999 nw_ns=999999999999 big_ns=999999999999 small_ns=999999999999
for round in 1 2 3 4 5 6 7; do
  rm -f "$work/cat.jpg" "$work/nw.jpg"
  cat_ns=$(min "$cat_ns" "$(elapsed copy_cat)")
  nw_ns=$(min "$nw_ns" "$(elapsed copy_notewrite)")
  big_ns=$(min "$big_ns" "$(elapsed list_big)")
  small_ns=$(min "$small_ns" "$(elapsed list_small)")
done
"$nr" -raw "$work/nw.jpg" | grep -qx "benchmark comment" || { echo "comment missing" >&2; exit 1; }

awk -v big="$(stat -c %s "$work/big.jpg")" -v small="$(stat -c %s "$work/small.jpg")" \
    -v cat_ns="$cat_ns" -v nw_ns="$nw_ns" -v big_ns="$big_ns" -v small_ns="$small_ns" \
    -v cat_kb="$(peak cat "$work/big.jpg")" \
    -v nw_kb="$(peak "$nw" -comment "benchmark comment" "$work/big.jpg")" \
    -v nr_kb="$(peak "$nr" -verbose "$work/big.jpg")" 'BEGIN {
  printf "input: %.0f MB JPEG; small input for noteread: %.0f kB\n", big / 1e6, small / 1e3
  printf "cat        %7.3f s             peak %6d kB\n", cat_ns / 1e9, cat_kb
  printf "notewrite  %7.3f s             peak %6d kB   time ratio to cat %.2f (limit 1.30)\n",
         nw_ns / 1e9, nw_kb, nw_ns / cat_ns
  printf "noteread   %7.3f ms on %.0f MB, %.3f ms on %.0f kB   peak %6d kB   ratio %.2f\n",
         big_ns / 50e6, big / 1e6, small_ns / 50e6, small / 1e3, nr_kb, big_ns / small_ns
}'

# The photo. hyperfine runs each command some tens of times in a row; the commands take turns
# over many short rounds so that all meet the same machine state (long rounds let a change of
# load fall on one command only), and the median of each command's round medians is compared,
# next to its fastest run.
command -v hyperfine >/dev/null || { [ "$(id -u)" -eq 0 ] && apt-get install -y hyperfine >/dev/null; }
"$build/bench/pixgen" jpg 3700 2775 "$work/photo.jpg"
photo_cases=("cat $work/photo.jpg" "$nw -comment benchmark\ comment $work/photo.jpg"
  "head -c 65536 $work/photo.jpg" "$nr -verbose $work/photo.jpg")
rounds=15
for ((round = 1; round <= rounds; round++)); do
  for ((i = 0; i < ${#photo_cases[@]}; i++)); do
    hyperfine -N --warmup 5 --runs 40 --output "$work/out.jpg" \
      --export-json "$work/photo-$i-$round.json" "${photo_cases[i]}" >/dev/null 2>&1
  done
done
python3 - "$work" "$(stat -c %s "$work/photo.jpg")" "$rounds" <<'PY'
import json, statistics, sys
work, size, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def figures(i):
    runs = [json.load(open(f"{work}/photo-{i}-{r}.json"))["results"][0] for r in range(1, rounds + 1)]
    return (statistics.median(r["median"] for r in runs) * 1e3, min(r["min"] for r in runs) * 1e3)
(cat, cat_min), (nw, nw_min), (head, head_min), (nr, nr_min) = (figures(i) for i in range(4))
print(f"photo: {size / 1e6:.1f} MB JPEG (3700x2775)")
print(f"cat            {cat:6.3f} ms median, {cat_min:6.3f} ms fastest")
print(f"notewrite      {nw:6.3f} ms median, {nw_min:6.3f} ms fastest   ratio to cat {nw / cat:.2f}, "
      f"fastest {nw_min / cat_min:.2f} (limit 1.15)")
print(f"head -c 65536  {head:6.3f} ms median, {head_min:6.3f} ms fastest")
print(f"noteread       {nr:6.3f} ms median, {nr_min:6.3f} ms fastest   ratio to head {nr / head:.2f}, "
      f"fastest {nr_min / head_min:.2f} (limit 1.5 ms, or 1.2 of head)")
PY
