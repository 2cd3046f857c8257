#!/usr/bin/env bash
# Times PNG input and output on a generated ~12-megapixel photo-like image: pixpack from PNG
# (default settings) and pixunpack -png, each against the bare harness doing the same with the
# same PNG library and codec in one run, and against ImageMagick, GraphicsMagick and libvips
# doing the same job (JPEG quality 75 with 2x2 chroma subsampling; PNG at zlib level 1 with the
# Up filter, which is what pixunpack writes). Our programs write to standard output redirected
# to a file, as the harness and the peers write theirs; the -outfile rows add what a named output
# costs to be flushed to disk before it is put in place. Prints the median and fastest of the runs, the
# ratio of medians to the harness, and peak memory. Usage: png_bench.sh [runs]
# (PIX_BUILD_DIR chooses the build folder, build/release by default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
bin=${PIX_BUILD_DIR:-build/release}
source bench/lib.sh
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$bin" --target pixpack pixunpack png_harness pixgen >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin/bench/pixgen png 4000 3000 "$work/in.png"
$bin/bench/pixgen jpg 4000 3000 "$work/in.jpg"

printf "%-34s %8s %8s %7s %9s\n" case median fastest ratio "peak KB"
h=$bin/bench/png_harness
echo "== PNG to JPEG"
group "harness=$h compress $work/in.png $work/h.jpg" \
  "pixpack=$bin/compress/pixpack $work/in.png > $work/p.jpg" \
  "pixpack -outfile (flushed to disk)=$bin/compress/pixpack -outfile $work/pd.jpg $work/in.png" \
  "ImageMagick convert=convert $work/in.png -quality 75 -sampling-factor 2x2 $work/im.jpg" \
  "GraphicsMagick gm convert=gm convert $work/in.png -quality 75 -sampling-factor 2x2 $work/gm.jpg" \
  "libvips jpegsave=vips jpegsave $work/in.png $work/vips.jpg --Q 75"
cmp -s "$work/p.jpg" "$work/h.jpg" || echo "warning: pixpack and the harness wrote different files" >&2

echo "== JPEG to PNG (zlib level 1, Up filter)"
group "harness=$h decompress $work/in.jpg $work/h.png" \
  "pixunpack -png=$bin/decompress/pixunpack -png $work/in.jpg > $work/p.png" \
  "pixunpack -png -outfile (flushed)=$bin/decompress/pixunpack -png -outfile $work/pd.png $work/in.jpg" \
  "ImageMagick convert=convert $work/in.jpg -quality 12 $work/im.png" \
  "GraphicsMagick gm convert=gm convert $work/in.jpg -quality 12 $work/gm.png" \
  "libvips pngsave=vips pngsave $work/in.jpg $work/vips.png --compression 1 --filter up"
cmp -s "$work/p.png" "$work/h.png" || echo "warning: pixunpack and the harness wrote different files" >&2
ls -l "$work"/*.png | awk '{printf "%-12s %10d bytes\n", $NF, $5}' | sed "s|$work/||"

echo "== JPEG to PNG, the peers at their default settings"
group "harness=$h decompress $work/in.jpg $work/h.png" \
  "ImageMagick convert=convert $work/in.jpg $work/im.png" \
  "GraphicsMagick gm convert=gm convert $work/in.jpg $work/gm.png" \
  "libvips pngsave=vips pngsave $work/in.jpg $work/vips.png"
