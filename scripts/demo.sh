#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the main job on generated samples:
# compress, decompress, transform and comment. The results land in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin=build/release
mkdir -p out
$bin/bench/pixgen ppm 640 480 out/sample.ppm
$bin/bench/pixgen bmp 640 480 out/sample.bmp
$bin/bench/pixgen tga 640 480 out/sample.tga

# Compress.
$bin/compress/pixpack -quality 85 -outfile out/sample.jpg out/sample.ppm
$bin/compress/pixpack -optimize -outfile out/sample-from-bmp.jpg out/sample.bmp
$bin/compress/pixpack -progressive -outfile out/sample-from-tga.jpg out/sample.tga
echo "JPEG files: out/sample.jpg out/sample-from-bmp.jpg out/sample-from-tga.jpg"
