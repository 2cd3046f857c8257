#!/usr/bin/env bash
# Times pixunpack -threads N on a restart-marked file (pixpack -restart 1, a marker every MCU
# row) against the same decode on one thread (-threads 1), against today's one-thread run
# without the switch, and against the bare-codec harness decoding into memory (the floor of one
# thread), on generated photo-like images of 12, 48 and 189 megapixels, at 1, 2, 4 and 8
# threads, with peak memory. Every output is checked to be byte-identical to the one-thread one.
# Output goes to /dev/null (standard output) so that the disk does not time the codec.
# Usage: pardecode_bench.sh [runs] [sizes...]   sizes as WIDTHxHEIGHT, default the three above.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4000x3000 8000x6000 16800x11250)
source bench/lib.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build build/release --target pixpack pixunpack decompress_harness pixgen >/dev/null
bin=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pixunpack=$bin/decompress/pixunpack

threads_header
for size in "${sizes[@]}"; do
  w=${size%x*} h=${size#*x}
  mp=$(( w * h / 1000000 ))MP
  $bin/bench/pixgen ppm "$w" "$h" "$work/in.ppm"
  $bin/compress/pixpack -restart 1 -outfile "$work/in.jpg" "$work/in.ppm"
  rm -f "$work/in.ppm"
  read -r floor floor_kb < <(measure $bin/bench/decompress_harness decode "$work/in.jpg")
  read -r plain plain_kb < <(measure $pixunpack "$work/in.jpg")
  one=$($pixunpack -threads 1 "$work/in.jpg" | md5sum)
  read -r t1 t1_kb < <(measure $pixunpack -threads 1 "$work/in.jpg")
  threads_row floor "$floor" "$floor_kb" -
  threads_row plain "$plain" "$plain_kb" -
  for n in 1 2 4 8; do
    [ "$($pixunpack -threads "$n" "$work/in.jpg" | md5sum)" = "$one" ] ||
      echo "warning: -threads $n wrote another image" >&2
    read -r tn tn_kb < <(measure $pixunpack -threads "$n" "$work/in.jpg")
    # The memory budget: one and a half times the one-thread run, and 8 MB a thread.
    threads_row "-threads $n" "$tn" "$tn_kb" $(( plain_kb * 3 / 2 + 8192 * n ))
  done
done
