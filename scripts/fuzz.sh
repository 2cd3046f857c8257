#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for SECONDS (default 30), as many at once as there are
# processors, each starting from its seed corpus. Any finding (crash, sanitizer report, leak,
# slow input, memory above the limit) fails the run; the input that caused it is kept under
# build/fuzz/findings/<target>/ and the target's log under build/fuzz/logs/.
#
# usage: scripts/fuzz.sh [SECONDS [TARGET...]]   (targets by name, e.g. read_bmp; default all;
#        SECONDS 0 only builds)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPIX_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
[ "$seconds" -gt 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/fuzz/*_fuzzer; do
    name=$(basename "$program")
    targets+=("${name%_fuzzer}")
  done
fi
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/${t}_fuzzer" ] || { echo "no fuzz target $t" >&2; exit 1; }
done

mkdir -p "$build/logs"
run_target() {
  local t=$1
  # Inputs the run adds go to work/<target>; the seeds in the tree are only read.
  mkdir -p "$build/work/$t" "$build/findings/$t"
  "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    "$build/work/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
}

start=$SECONDS
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

failed=0
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ -n "$(ls -A "$build/findings/$t")" ] || ! grep -q '^Done ' "$log"; then
    echo "$t: FINDING (see $log and $build/findings/$t/)"
    tail -n 40 "$log"
    failed=1
  else
    echo "$t: ${runs:-?} runs, ${speed:-?} exec/s, clean"
  fi
done
echo "fuzzing took $((SECONDS - start)) s"
exit $failed
