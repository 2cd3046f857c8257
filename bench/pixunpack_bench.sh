#!/usr/bin/env bash
# Times pixunpack against the bare-codec decode harness on a ~12-megapixel photo-like JPEG:
# to PPM, -scale 1/2, -fast, -bmp, -gif and -colors 256, and prints time ratios and peak
# memory. The harness decodes to memory; pixunpack writes to /dev/null in the first row (its
# own cost against the codec's) and to a file in a temporary folder in the others, whose time
# includes the kernel's cost of storing the file; the last row shows that cost alone.
# Usage: pixunpack_bench.sh [runs]   (PIX_BUILD_DIR chooses the build folder, build/release
# by default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
bin=${PIX_BUILD_DIR:-build/release}
source bench/lib.sh
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$bin" --target pixunpack decompress_harness pixgen >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin/bench/pixgen jpg 4000 3000 "$work/in.jpg"

printf "%-14s %9s %9s %7s %10s %10s %7s\n" case pixunpack harness ratio "pix KB" "harn KB" ratio
run_case() {  # name, pixunpack switches, harness switches (each one word, split here), output
  local name=$1 sw=$2 hs=$3 out=${4:-$work/out}
  read -r ht hm_kb < <(measure $bin/bench/decompress_harness decode "$work/in.jpg" $hs)
  read -r pt pm_kb < <(measure $bin/decompress/pixunpack $sw -outfile "$out" "$work/in.jpg")
  awk -v c="$name" -v p="$pt" -v h="$ht" -v pm="$pm_kb" -v hm="$hm_kb" \
    'BEGIN{printf "%-14s %9.3f %9.3f %7.3f %10d %10d %7.3f\n", c, p, h, p/h, pm, hm, pm/hm}'
}
run_case "ppm /dev/null" "" "" /dev/null
run_case ppm "" ""
run_case "scale 1/2" "-scale 1/2" "-scale 1/2"
run_case fast "-fast" "-fast"
run_case bmp "-bmp" ""
run_case gif "-gif" "-gif"
run_case "colors 256" "-colors 256" "-colors 256"
read -r dt _ < <(measure dd if=/dev/zero of="$work/dd" bs=12000 count=3000)
awk -v d="$dt" 'BEGIN{printf "%-14s %9.3f   (writing a file of the PPM size, 36000000 bytes)\n", "dd", d}'
echo "(bmp keeps the whole image, $((4000 * 3 * 3000 / 1024)) KB of rows, until it can write them bottom-up)"
