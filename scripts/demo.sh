#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the main job on generated samples:
# compress, decompress, transform and comment, PNG included. The results land in out/. The samples come from
# the benchmarks' generator, so its option is on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DPIX_BENCHMARKS=ON >/dev/null
cmake --build build/release -j "$(nproc)"
bin=build/release
mkdir -p out
$bin/bench/pixgen ppm 640 480 out/sample.ppm
$bin/bench/pixgen bmp 640 480 out/sample.bmp
$bin/bench/pixgen tga 640 480 out/sample.tga
$bin/bench/pixgen png 640 480 out/sample.png

# Compress.
$bin/compress/pixpack -quality 85 -outfile out/sample.jpg out/sample.ppm
$bin/compress/pixpack -optimize -outfile out/sample-from-bmp.jpg out/sample.bmp
$bin/compress/pixpack -progressive -outfile out/sample-from-tga.jpg out/sample.tga
$bin/compress/pixpack -outfile out/sample-from-png.jpg out/sample.png
echo "JPEG files: out/sample.jpg out/sample-from-bmp.jpg out/sample-from-tga.jpg out/sample-from-png.jpg"

# Decompress.
$bin/decompress/pixunpack -outfile out/sample-back.ppm out/sample.jpg
$bin/decompress/pixunpack -bmp -outfile out/sample-back.bmp out/sample.jpg
$bin/decompress/pixunpack -gif -outfile out/sample-back.gif out/sample.jpg
$bin/decompress/pixunpack -targa -outfile out/sample-back.tga out/sample.jpg
$bin/decompress/pixunpack -png -outfile out/sample-back.png out/sample.jpg
echo "Decoded images: out/sample-back.ppm out/sample-back.bmp out/sample-back.gif out/sample-back.tga" \
  "out/sample-back.png"

# Transform.
$bin/transcode/pixturn -rotate 90 -outfile out/sample-rot90.jpg out/sample.jpg
$bin/transcode/pixturn -flip horizontal -outfile out/sample-flipped.jpg out/sample.jpg
$bin/transcode/pixturn -crop 320x240+160+112 -outfile out/sample-cropped.jpg out/sample.jpg
echo "Transformed: out/sample-rot90.jpg out/sample-flipped.jpg out/sample-cropped.jpg"

# Comment: insert a comment into the sample JPEG and list it again.
$bin/comment/notewrite -comment "pix sample, 640x480, quality 85" out/sample.jpg > out/sample-noted.jpg
$bin/comment/noteread -verbose out/sample-noted.jpg
echo "Commented JPEG: out/sample-noted.jpg"
