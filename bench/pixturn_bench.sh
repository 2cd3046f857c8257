#!/usr/bin/env bash
# Times pixturn and measures its peak memory for every transform, a crop and the lossless
# re-encodings, on a generated photo-like 4:2:0 JPEG of 12 megapixels (4000x3000) and on one of
# 189 megapixels (16800x11250), against the bare-codec harness that reads the coefficients and
# writes them back unchanged (progressively for -progressive), in the same run. Prints median
# times, the median ratio of each case to the harness run just before it, peak memory and its
# ratio, with their goals.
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

# "nanoseconds peak-kB" of one run of "$@", its standard output written to the file OUT.
# pixturn writes to standard output here, as the harness writes its file: a named -outfile is
# also flushed to disk before it is put in place, a cost of its own that durable() shows.
sample() {
  local out=$1 t0 t1
  shift
  t0=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/peak" "$@" >"$out"
  t1=$(date +%s%N)
  echo "$((t1 - t0)) $(tail -1 "$work/peak")"
}

# bench WIDTH HEIGHT RUNS: one size, every case.
bench() {
  local width=$1 height=$2 n=$3 in=$work/in.jpg
  "$build/bench/pixgen" jpg "$width" "$height" "$in"
  cat "$in" >/dev/null  # into the page cache
  local -a times refs ratios kbs ref_kbs
  local s r round i mode
  # Each case runs right after the harness (its progressive mode for -progressive), so that
  # the pair meets the same machine state; the ratio of each pair is taken, and the median of
  # those ratios is the figure to read. The fastest runs' ratio is shown beside it: on a
  # shared machine either alone can mislead.
  for ((round = 0; round < n; round++)); do
    for ((i = 0; i < ${#names[@]}; i++)); do
      mode=copy
      [ "${names[i]}" = "-progressive" ] && mode=progressive
      r=$(sample /dev/null "$harness" "$mode" "$in" "$work/h.jpg")
      # shellcheck disable=SC2086
      s=$(sample "$work/t.jpg" "$turn" ${names[i]} "$in")
      refs[i]+=" ${r% *}" times[i]+=" ${s% *}" ref_kbs[i]=${r#* } kbs[i]=${s#* }
      ratios[i]+=" $(awk -v a="${s% *}" -v b="${r% *}" 'BEGIN{printf "%.4f", a / b}')"
    done
  done
  rm -f "$work/t.jpg" "$work/h.jpg"
  printf "input: %dx%d (%.0f MP) 4:2:0 quality 90, %.1f MB; %d runs of each case and of the harness before it\n" \
    "$width" "$height" "$(awk -v w="$width" -v h="$height" 'BEGIN{print w * h / 1e6}')" \
    "$(stat -c %s "$in" | awk '{print $1 / 1e6}')" "$n"
  for ((i = 0; i < ${#names[@]}; i++)); do
    # shellcheck disable=SC2086
    awk -v name="pixturn ${names[i]}" -v m="$(median ${times[i]})" -v hm="$(median ${refs[i]})" \
      -v b="$(minimum ${times[i]})" -v hb="$(minimum ${refs[i]})" -v ratio="$(median ${ratios[i]})" \
      -v k="${kbs[i]}" -v hk="${ref_kbs[i]}" -v g="$(goal "${names[i]}")" -v mg="$memory_goal" 'BEGIN {
        printf "%-32s %7.3f s, harness %7.3f s (medians)  time %.3f (goal %s; fastest runs %.3f)  peak %7d kB, harness %7d kB  memory %.3f (goal %s)\n",
               name, m / 1e9, hm / 1e9, ratio, g, b / hb, k, hk, k / hk, mg }'
  done
  durable "$in" "$n"
  rm -f "$in"
}

# durable IN RUNS: what writing -rotate 90 through a named -outfile (a temporary file flushed to
# disk, then renamed into place) costs beyond writing the same bytes to standard output.
durable() {
  local in=$1 n=$2 round named=() piped=()
  for ((round = 0; round < n; round++)); do
    piped+=("$(sample "$work/t.jpg" "$turn" -rotate 90 "$in" | cut -d' ' -f1)")
    named+=("$(sample /dev/null "$turn" -rotate 90 -outfile "$work/t.jpg" "$in" | cut -d' ' -f1)")
  done
  rm -f "$work/t.jpg"
  awk -v a="$(median "${named[@]}")" -v b="$(median "${piped[@]}")" 'BEGIN {
    printf "pixturn -rotate 90 -outfile: %.3f s against %.3f s to standard output (+%.1f ms to make it durable)\n",
           a / 1e9, b / 1e9, (a - b) / 1e6 }'
}

bench 4000 3000 "$runs"
if ((runs_large > 0)); then
  echo
  bench 16800 11250 "$runs_large"
fi
