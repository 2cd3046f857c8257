#!/usr/bin/env bash
# Times pixpack on a generated ~12-megapixel photo-like image saved as HEIC (heif-enc), WebP
# (cwebp) and TIFF (tiffcp, LZW), against libvips, ImageMagick and Pillow converting the same
# files to JPEG (quality 75, 2x2 chroma subsampling, as pixpack's defaults); Pillow has no HEIF
# reader here. The floor is the format's own decoder alone (heif-convert, dwebp, tiffcp to an
# uncompressed file) plus pixpack's encode of a PPM of the same pixels. Prints the median and
# fastest of the runs, the ratio of medians to pixpack's, and peak memory.
# Usage: formats_bench.sh [runs]   (PIX_BUILD_DIR chooses the build folder, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=${PIX_BUILD_DIR:-build/release}
source bench/lib.sh
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$bin" --target pixpack pixgen >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin/bench/pixgen png 4000 3000 "$work/in.png"
$bin/bench/pixgen ppm 4000 3000 "$work/in.ppm"
heif-enc -q 90 -o "$work/in.heic" "$work/in.png" >/dev/null
cwebp -quiet -q 90 "$work/in.png" -o "$work/in.webp"
vips tiffsave "$work/in.png" "$work/plain.tif"
tiffcp -c lzw "$work/plain.tif" "$work/in.tif"
pillow() {
  echo "/usr/bin/python3 -c \"from PIL import Image; Image.open('$1').convert('RGB').save('$2', quality=75, subsampling=2)\""
}

printf "%-34s %8s %8s %7s %9s\n" case median fastest ratio "peak KB"
p=$bin/compress/pixpack
for fmt in heic webp tif; do
  echo "== $fmt to JPEG ($(stat -c %s "$work/in.$fmt") bytes)"
  case $fmt in
    heic) floor="heif-convert $work/in.heic $work/f.png" ;;
    webp) floor="dwebp -ppm $work/in.webp -o $work/f.ppm" ;;
    tif) floor="tiffcp -c none $work/in.tif $work/f.tif" ;;
  esac
  rows=("pixpack=$p $work/in.$fmt > $work/p.jpg"
    "floor: decoder alone=$floor"
    "floor: pixpack of the PPM=$p $work/in.ppm > $work/pp.jpg"
    "libvips jpegsave=vips jpegsave $work/in.$fmt $work/v.jpg --Q 75"
    "ImageMagick convert=convert $work/in.$fmt -quality 75 -sampling-factor 2x2 $work/m.jpg")
  [ "$fmt" = heic ] || rows+=("Pillow=$(pillow "$work/in.$fmt" "$work/pil.jpg")")
  group "${rows[@]}"
done
