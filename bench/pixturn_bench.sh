#!/usr/bin/env bash
# Times pixturn on a generated ~12-megapixel photo-like JPEG (-rotate 90, -flip horizontal,
# -transpose, -crop, -progressive) against the bare-codec harness that reads the coefficients
# and writes them back unchanged (progressively for -progressive), in the same run, and prints
# the time ratios and peak memory. Usage: bench/pixturn_bench.sh [runs] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${2:-build/release}
source bench/lib.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target pixturn transcode_harness pixgen >/dev/null
turn=$build/transcode/pixturn
harness=$build/bench/transcode_harness

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/pixgen" jpg 4000 3000 "$work/in.jpg"
cat "$work/in.jpg" >/dev/null  # into the page cache

copy() { "$harness" copy "$work/in.jpg" "$work/h.jpg"; }
copy_prog() { "$harness" progressive "$work/in.jpg" "$work/hp.jpg"; }
names=("-rotate 90" "-flip horizontal" "-transpose" "-crop 3000x2000+500+500" "-progressive")
# Blocks of the destination workspace each needs (6 blocks per 16x16 iMCU of 4:2:0): the
# rotations a whole 188x250-iMCU image, the crop 188x126 iMCUs (3004x2004 after aligning its
# origin to the iMCU grid); the in-place flip and the plain re-encoding none.
ws_blocks=(282000 0 282000 142128 0)
# shellcheck disable=SC2086
run_turn() { "$turn" $1 -outfile "$work/t.jpg" "$work/in.jpg"; }

declare -a samples
h_samples="" hp_samples=""
# The harness and the transforms alternate so that all meet the same machine state. Both the
# fastest run and the median are reported: on a shared machine either alone can mislead.
for ((round = 0; round < runs; round++)); do
  h_samples+=" $(elapsed copy)"
  hp_samples+=" $(elapsed copy_prog)"
  for ((i = 0; i < ${#names[@]}; i++)); do
    samples[i]+=" $(elapsed run_turn "${names[i]}")"
  done
done
# shellcheck disable=SC2086
{
  h_ns=$(minimum $h_samples) h_med=$(median $h_samples)
  hp_ns=$(minimum $hp_samples) hp_med=$(median $hp_samples)
}

h_kb=$(peak "$harness" copy "$work/in.jpg" "$work/h.jpg")
hp_kb=$(peak "$harness" progressive "$work/in.jpg" "$work/hp.jpg")
printf "input: %s, %.1f MB\n" "4000x3000 4:2:0 quality 90" "$(stat -c %s "$work/in.jpg" | awk '{print $1 / 1e6}')"
printf "%-30s %7.3f s (median %.3f s)  peak %6d kB\n" "harness copy" \
  "$(awk -v n="$h_ns" 'BEGIN{print n/1e9}')" "$(awk -v n="$h_med" 'BEGIN{print n/1e9}')" "$h_kb"
printf "%-30s %7.3f s (median %.3f s)  peak %6d kB\n" "harness progressive" \
  "$(awk -v n="$hp_ns" 'BEGIN{print n/1e9}')" "$(awk -v n="$hp_med" 'BEGIN{print n/1e9}')" "$hp_kb"
for ((i = 0; i < ${#names[@]}; i++)); do
  # shellcheck disable=SC2086
  kb=$(peak "$turn" ${names[i]} -outfile "$work/t.jpg" "$work/in.jpg")
  ref_ns=$h_ns ref_med=$h_med ref_kb=$h_kb
  if [ "${names[i]}" = "-progressive" ]; then ref_ns=$hp_ns ref_med=$hp_med ref_kb=$hp_kb; fi
  # shellcheck disable=SC2086
  best=$(minimum ${samples[i]}) med=$(median ${samples[i]})
  # Memory is compared with the harness's peak plus the workspace: one coefficient image more
  # is what a transform that cannot work in place must hold.
  awk -v name="pixturn ${names[i]}" -v ns="$best" -v med="$med" -v kb="$kb" -v rns="$ref_ns" \
    -v rmed="$ref_med" -v rkb="$ref_kb" -v ws="${ws_blocks[i]}" 'BEGIN {
      wkb = ws * 128 / 1024
      printf "%-30s %7.3f s (median %.3f s)  peak %6d kB  time ratio %.3f, of medians %.3f (goal 1.15)  memory ratio %.2f to harness, %.2f to harness + workspace (%d kB)\n",
             name, ns / 1e9, med / 1e9, kb, ns / rns, med / rmed, kb / rkb, kb / (rkb + wkb), wkb }'
done
