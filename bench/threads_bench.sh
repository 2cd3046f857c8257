#!/usr/bin/env bash
# Times pixpack -threads N against the same file written on one thread (-threads 1), against
# today's one-thread run without the switch, and against the bare-codec harness (the floor of
# one thread), on generated photo-like images of 12, 48 and 189 megapixels, at 1, 2, 4 and 8
# threads, with peak memory and processor time, and -optimize on one thread against 8. Every
# file is checked to be byte-identical to the one-thread file.
# Output goes to /dev/null (standard output) so that the disk does not time the codec.
# Usage: threads_bench.sh [runs] [sizes...]   sizes as WIDTHxHEIGHT, default the three above.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4000x3000 8000x6000 16800x11250)
source bench/lib.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build build/release --target pixpack compress_harness pixgen >/dev/null
bin=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pixpack=$bin/compress/pixpack

threads_header
for size in "${sizes[@]}"; do
  w=${size%x*} h=${size#*x}
  mp=$(( w * h / 1000000 ))MP
  $bin/bench/pixgen ppm "$w" "$h" "$work/in.ppm"
  # Written back before the runs, so that the system's write-back of it does not fall into
  # them (it slowed the runs that came first, many threads most), as for a file made earlier.
  sync "$work/in.ppm"
  read -r floor floor_kb < <(measure $bin/bench/compress_harness "$work/in.ppm" /dev/null)
  floor_cpu=$(cat "$work/cpu")
  read -r plain plain_kb < <(measure $pixpack "$work/in.ppm")
  plain_cpu=$(cat "$work/cpu")
  $pixpack -threads 1 "$work/in.ppm" >"$work/t1.jpg"
  read -r t1 t1_kb < <(measure $pixpack -threads 1 "$work/in.ppm")
  threads_row floor "$floor" "$floor_kb" - "$floor_cpu"
  threads_row plain "$plain" "$plain_kb" - "$plain_cpu"
  for n in 1 2 4 8; do
    $pixpack -threads "$n" "$work/in.ppm" >"$work/tn.jpg"
    cmp -s "$work/tn.jpg" "$work/t1.jpg" || echo "warning: -threads $n wrote another file" >&2
    read -r tn tn_kb < <(measure $pixpack -threads "$n" "$work/in.ppm")
    # The memory budget: one and a half times the one-thread run, and 8 MB a thread.
    threads_row "-threads $n" "$tn" "$tn_kb" $(( plain_kb * 3 / 2 + 8192 * n )) "$(cat "$work/cpu")"
  done
  # Optimized tables: built from every strip's counts, against one thread's -optimize.
  read -r oplain oplain_kb < <(measure $pixpack -optimize "$work/in.ppm")
  $pixpack -optimize -threads 1 "$work/in.ppm" >"$work/o1.jpg"
  $pixpack -optimize -threads 8 "$work/in.ppm" >"$work/o8.jpg"
  cmp -s "$work/o1.jpg" "$work/o8.jpg" || echo "warning: -optimize -threads 8 wrote another file" >&2
  read -r o8 o8_kb < <(measure $pixpack -optimize -threads 8 "$work/in.ppm")
  awk -v i="$mp" -v p="$oplain" -v s="$o8" -v pk="$oplain_kb" -v k="$o8_kb" \
    'BEGIN{printf "%-12s %-12s %8.3f %8s %8.3f %8s %9d\n%-12s %-12s %8.3f %8s %8.3f %8s %9d\n",
           i, "-optimize", p, "", 1, "", pk, i, "-opt -th 8", s, "", s/p, "", k}'
  plain_size=$($pixpack "$work/in.ppm" | wc -c)
  echo "$mp: restart markers add $(( $(wc -c <"$work/t1.jpg") - plain_size )) bytes to $plain_size"
done
