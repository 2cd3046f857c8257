#!/usr/bin/env bash
# Times pixpack against the bare-codec harness on a generated ~12-megapixel photo-like image,
# at the default settings, -progressive, -optimize and -arithmetic, from PPM and from BMP
# (and a bottom-up Targa), and prints time ratios and peak memory. Usage: pixpack_bench.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
command -v /usr/bin/time >/dev/null || { [ "$(id -u)" -eq 0 ] && apt-get install -y time >/dev/null; }
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target pixpack compress_harness pixgen >/dev/null
bin=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
$bin/bench/pixgen ppm 4000 3000 "$work/in.ppm"
$bin/bench/pixgen bmp 4000 3000 "$work/in.bmp"
$bin/bench/pixgen tga 4000 3000 "$work/in.tga"

# best wall time (s) over the runs of one command, and its peak RSS (KB); a "codec S" line
# that the command prints on standard error is kept in $work/codec (best of the runs)
measure() {
  local best="" mem="" start end t out
  rm -f "$work/codec"
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    out=$(/usr/bin/time -f "%M" "$@" 2>&1 >/dev/null)
    mem=$(tail -1 <<<"$out")
    sed -n 's/^codec //p' <<<"$out" >>"$work/codec"
    end=$(date +%s%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b - a) / 1e9}')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best $mem"
}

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
