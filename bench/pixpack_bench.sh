#!/usr/bin/env bash
# Times pixpack against the bare-codec harness on a generated ~12-megapixel photo-like image,
# at the default settings, -progressive, -optimize and -arithmetic, from PPM and from BMP
# (and a bottom-up Targa), and prints time ratios and peak memory. Usage: pixpack_bench.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
source bench/lib.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build build/release --target pixpack compress_harness pixgen >/dev/null
bin=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin/bench/pixgen ppm 4000 3000 "$work/in.ppm"
$bin/bench/pixgen bmp 4000 3000 "$work/in.bmp"
$bin/bench/pixgen tga 4000 3000 "$work/in.tga"

# "codec" is the harness's compression alone, without loading the file; "c-ratio" is pixpack
# against it (pixpack's time includes reading and parsing its input file).
printf "%-18s %8s %8s %6s %8s %8s %9s %9s %6s\n" case pixpack harness ratio codec c-ratio \
  "pix KB" "harn KB" ratio
for mode in default progressive optimize arithmetic; do
  sw=(); [ "$mode" = default ] || sw=("-$mode")
  hm=(); [ "$mode" = default ] || hm=("$mode")
  read -r ht hm_kb < <(measure $bin/bench/compress_harness "$work/in.ppm" "$work/h.jpg" "${hm[@]}")
  ct=$(sort -n "$work/codec" | head -1)
  for src in ppm bmp tga; do
    read -r pt pm_kb < <(measure $bin/compress/pixpack "${sw[@]}" -outfile "$work/p.jpg" "$work/in.$src")
    if [ "$src" = ppm ] && ! cmp -s "$work/p.jpg" "$work/h.jpg"; then
      echo "warning: pixpack and the harness wrote different files for $mode" >&2
    fi
    awk -v c="$mode/$src" -v p="$pt" -v h="$ht" -v k="$ct" -v pm="$pm_kb" -v hm="$hm_kb" \
      'BEGIN{printf "%-18s %8.3f %8.3f %6.3f %8.3f %8.3f %9d %9d %6.3f\n", c, p, h, p/h, k, p/k, pm, hm, pm/hm}'
  done
done
