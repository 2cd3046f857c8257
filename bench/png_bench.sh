#!/usr/bin/env bash
# Times PNG input and output on a generated ~12-megapixel photo-like image: pixpack from PNG
# (default settings) and pixunpack -png, each against the bare harness doing the same with the
# same PNG library and codec in one run, and against ImageMagick, GraphicsMagick and libvips
# doing the same job (JPEG quality 75 with 2x2 chroma subsampling; PNG at zlib level 1 with the
# Up filter, which is what pixunpack writes). Prints the median and fastest of the runs, the
# ratio of medians to the harness, and peak memory. Usage: png_bench.sh [runs]
# (PIX_BUILD_DIR chooses the build folder, build/release by default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
bin=${PIX_BUILD_DIR:-build/release}
source bench/lib.sh
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bin" --target pixpack pixunpack png_harness pixgen >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin/bench/pixgen png 4000 3000 "$work/in.png"
$bin/bench/pixgen jpg 4000 3000 "$work/in.jpg"

# "median fastest peak-kB" over $runs runs of "$@".
timed() {
  local times=() mem t0 t1
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    mem=$(/usr/bin/time -f "%M" "$@" 2>&1 >/dev/null | tail -1)
    t1=$(date +%s%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f", (b - a) / 1e9}')")
  done
  echo "$(median "${times[@]}") $(minimum "${times[@]}") $mem"
}

printf "%-28s %8s %8s %7s %9s\n" case median fastest ratio "peak KB"
row() {  # name, harness median, command...
  local name=$1 base=$2
  shift 2
  read -r med best kb < <(timed "$@")
  awk -v c="$name" -v m="$med" -v b="$best" -v h="$base" -v k="$kb" \
    'BEGIN{printf "%-28s %8.3f %8.3f %7.3f %9d\n", c, m, b, m/h, k}'
}

echo "== PNG to JPEG"
read -r hc _ _ < <(timed $bin/bench/png_harness compress "$work/in.png" "$work/h.jpg")
row harness "$hc" $bin/bench/png_harness compress "$work/in.png" "$work/h.jpg"
row pixpack "$hc" $bin/compress/pixpack -outfile "$work/p.jpg" "$work/in.png"
cmp -s "$work/p.jpg" "$work/h.jpg" || echo "warning: pixpack and the harness wrote different files" >&2
row "ImageMagick convert" "$hc" convert "$work/in.png" -quality 75 -sampling-factor 2x2 "$work/im.jpg"
row "GraphicsMagick gm convert" "$hc" gm convert "$work/in.png" -quality 75 -sampling-factor 2x2 "$work/gm.jpg"
row "libvips jpegsave" "$hc" vips jpegsave "$work/in.png" "$work/vips.jpg" --Q 75

echo "== JPEG to PNG"
read -r hd _ _ < <(timed $bin/bench/png_harness decompress "$work/in.jpg" "$work/h.png")
row harness "$hd" $bin/bench/png_harness decompress "$work/in.jpg" "$work/h.png"
row "pixunpack -png" "$hd" $bin/decompress/pixunpack -png -outfile "$work/p.png" "$work/in.jpg"
cmp -s "$work/p.png" "$work/h.png" || echo "warning: pixunpack and the harness wrote different files" >&2
row "ImageMagick convert" "$hd" convert "$work/in.jpg" -quality 12 "$work/im.png"
row "GraphicsMagick gm convert" "$hd" gm convert "$work/in.jpg" -quality 12 "$work/gm.png"
row "libvips pngsave" "$hd" vips pngsave "$work/in.jpg" "$work/vips.png" --compression 1 --filter up
ls -l "$work"/*.png | awk '{printf "%-12s %10d bytes\n", $NF, $5}' | sed "s|$work/||"
