#!/usr/bin/env bash
# Sizes and times of pixturn's lossless re-encodings on a fixed set of photo-like JPEG files:
# -optimize, -optimize -progressive and -smallest, with the bytes -smallest saves over each and
# its time against one progressive re-encode, in the same run.
# The set: the generated photo-like image at 12 and 2 megapixels, four plasma fractals with
# fixed seeds, and ImageMagick's built-in pictures, each compressed by pixpack at quality 75 and
# 90 (4:2:0), and at 90 in 4:4:4.
# Usage: bench/pixturn_smallest_bench.sh [runs] [build-dir]   (default 3 runs, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${2:-build/release}
source bench/lib.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target pixturn pixpack pixgen >/dev/null
turn=$build/transcode/pixturn
pack=$build/compress/pixpack
command -v convert >/dev/null || { echo "needs ImageMagick's convert (package imagemagick)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/pixgen" ppm 4000 3000 "$work/photo12.ppm"
"$build/bench/pixgen" ppm 1600 1200 "$work/photo2.ppm"
for seed in 1 2 3 4; do
  convert -size 1600x1200 -seed "$seed" plasma:fractal -blur 0x1 "$work/plasma$seed.ppm"
done
for name in rose wizard logo granite; do
  convert "$name:" -resize 1024x1024 "$work/$name.ppm"
done
files=()
for ppm in "$work"/*.ppm; do
  base=${ppm%.ppm}
  "$pack" -quality 75 "$ppm" >"$base-q75.jpg"
  "$pack" -quality 90 "$ppm" >"$base-q90.jpg"
  "$pack" -quality 90 -sample 1x1 "$ppm" >"$base-q90-444.jpg"
  files+=("$base-q75.jpg" "$base-q90.jpg" "$base-q90-444.jpg")
done

# The fastest of $runs runs of "$@", in seconds.
best_time() {
  local t best=""
  for _ in $(seq "$runs"); do
    t=$(elapsed "$@")
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v t="$best" 'BEGIN{printf "%.4f", t / 1e9}'
}

printf '%-22s %10s %10s %10s %9s %9s %7s\n' file optimize progressive smallest "vs opt" "vs prog" time
{
  for f in "${files[@]}"; do
    opt=$("$turn" -optimize "$f" | wc -c)
    prog=$("$turn" -optimize -progressive "$f" | wc -c)
    small=$("$turn" -smallest "$f" | wc -c)
    t_prog=$(best_time "$turn" -optimize -progressive "$f")
    t_small=$(best_time "$turn" -smallest "$f")
    echo "$(basename "$f" .jpg) $opt $prog $small $t_prog $t_small"
  done
} | awk '{
    vo = ($4 - $2) * 100 / $2; vp = ($4 - $3) * 100 / $3; tr = $6 / $5
    printf "%-22s %10d %10d %10d %+8.2f%% %+8.2f%% %6.2fx\n", $1, $2, $3, $4, vo, vp, tr
    so += vo; sp += vp; st += tr; n++
  } END {
    printf "mean: -smallest %+.2f%% against -optimize, %+.2f%% against -optimize -progressive, ", so / n, sp / n
    printf "in %.2f times the time of one progressive re-encode\n", st / n
  }'
