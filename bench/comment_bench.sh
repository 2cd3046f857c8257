#!/usr/bin/env bash
# Times the comment tools on a genuine JPEG of about 200 MB: notewrite against cat copying the
# same file in the same run (the tail after the frame header should cost what a plain copy
# costs), and noteread on that file against a small one (it stops at the first scan, so its
# time must not grow with the file). Prints the best times, their ratios and peak memory.
# Usage: bench/comment_bench.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target notewrite noteread comment_bigjpeg >/dev/null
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
