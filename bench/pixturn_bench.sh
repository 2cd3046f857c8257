#!/usr/bin/env bash
# Times pixturn and measures its peak memory for every transform, a crop and the lossless
# re-encodings, on a generated photo-like 4:2:0 JPEG of 12 megapixels (4000x3000) and on one of
# 189 megapixels (16800x11250), against the bare-codec harness that reads the coefficients and
# writes them back unchanged (progressively for -progressive), in the same run. Prints the
# fastest and median times, peak memory and both ratios to the harness with their goals.
# Usage: bench/pixturn_bench.sh [runs] [build-dir] [runs-at-189-MP]
# (default 5 runs, build/release, 1 run at 189 MP; 0 there skips that size, which needs about
# 2 GB of memory and a minute per run of all cases)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${2:-build/release}
runs_large=${3:-1}
source bench/lib.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target pixturn transcode_harness pixgen >/dev/null
turn=$build/transcode/pixturn
harness=$build/bench/transcode_harness

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The transforms that need a destination image of their own (the four transposing ones, the
# vertical flip, 180 degrees, a crop) and those that work in place or re-encode only.
names=("-rotate 90" "-rotate 270" "-transpose" "-transverse" "-rotate 180" "-flip vertical"
  "-flip horizontal" "-crop 3000x2000+500+500" "-progressive")
# Time goal to the harness: the rotations may cost a transposition more, the rest a copy.
goal() { case $1 in -rotate\ 9* | -rotate\ 27* | -trans*) echo 1.10 ;; *) echo 1.05 ;; esac; }
memory_goal=1.15

# "nanoseconds peak-kB" of one run of "$@", its output discarded.
sample() {
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null
  t1=$(date +%s%N)
  echo "$((t1 - t0)) $(tail -1 "$work/peak")"
}

# bench WIDTH HEIGHT RUNS: one size, every case.
bench() {
  local width=$1 height=$2 n=$3 in=$work/in.jpg
  "$build/bench/pixgen" jpg "$width" "$height" "$in"
  cat "$in" >/dev/null  # into the page cache
  local -a times kbs
  local h="" hp="" h_kb=0 hp_kb=0 s round i
  # The harness and the cases alternate so that all meet the same machine state. Both the
  # fastest run and the median are reported: on a shared machine either alone can mislead.
  for ((round = 0; round < n; round++)); do
    s=$(sample "$harness" copy "$in" "$work/h.jpg")
    h+=" ${s% *}" h_kb=${s#* }
    s=$(sample "$harness" progressive "$in" "$work/hp.jpg")
    hp+=" ${s% *}" hp_kb=${s#* }
    for ((i = 0; i < ${#names[@]}; i++)); do
      # shellcheck disable=SC2086
      s=$(sample "$turn" ${names[i]} -outfile "$work/t.jpg" "$in")
      times[i]+=" ${s% *}" kbs[i]=${s#* }
    done
  done
  rm -f "$work/t.jpg" "$work/h.jpg" "$work/hp.jpg"
  printf "input: %dx%d (%.0f MP) 4:2:0 quality 90, %.1f MB; %d runs\n" "$width" "$height" \
    "$(awk -v w="$width" -v h="$height" 'BEGIN{print w * h / 1e6}')" \
    "$(stat -c %s "$in" | awk '{print $1 / 1e6}')" "$n"
  # shellcheck disable=SC2086
  local h_best=$(minimum $h) h_med=$(median $h) hp_best=$(minimum $hp) hp_med=$(median $hp)
  awk -v b="$h_best" -v m="$h_med" -v k="$h_kb" -v pb="$hp_best" -v pm="$hp_med" -v pk="$hp_kb" \
    'BEGIN { printf "%-32s %8.3f s  median %8.3f s  peak %8d kB\n", "harness copy", b / 1e9, m / 1e9, k
             printf "%-32s %8.3f s  median %8.3f s  peak %8d kB\n", "harness progressive", pb / 1e9, pm / 1e9, pk }'
  for ((i = 0; i < ${#names[@]}; i++)); do
    local rb=$h_best rm=$h_med rk=$h_kb
    if [ "${names[i]}" = "-progressive" ]; then rb=$hp_best rm=$hp_med rk=$hp_kb; fi
    # shellcheck disable=SC2086
    awk -v name="pixturn ${names[i]}" -v b="$(minimum ${times[i]})" -v m="$(median ${times[i]})" \
      -v k="${kbs[i]}" -v rb="$rb" -v rm="$rm" -v rk="$rk" -v g="$(goal "${names[i]}")" \
      -v mg="$memory_goal" 'BEGIN {
        printf "%-32s %8.3f s  median %8.3f s  peak %8d kB  time %.3f, median %.3f (goal %s)  memory %.3f (goal %s)\n",
               name, b / 1e9, m / 1e9, k, b / rb, m / rm, g, k / rk, mg }'
  done
  rm -f "$in"
}

bench 4000 3000 "$runs"
if ((runs_large > 0)); then
  echo
  bench 16800 11250 "$runs_large"
fi
