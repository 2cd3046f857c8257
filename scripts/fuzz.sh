#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for SECONDS (default 30), as many at once as there are
# processors, each starting from its seed corpus. Any finding (crash, sanitizer report, leak,
# slow input, memory above the limit) fails the run; the input that caused it is kept under
# build/fuzz/findings/<target>/ and the target's log under build/fuzz/logs/.
#
# Each target's run has a fixed random seed of its own (from its name), so that the same
# build fuzzes the same way on every machine and a finding reproduces with the command the
# script prints. FUZZ_SEED=N gives every target seed N instead; FUZZ_SEED=random lets libFuzzer
# choose one per run (for longer campaigns; the seed chosen is still printed).
#
# usage: scripts/fuzz.sh [--print] [SECONDS [TARGET...]]   (targets by name, e.g. read_bmp;
#        default all; SECONDS 0 only builds; --print only prints each target's command line,
#        building nothing, for the targets named)
set -euo pipefail
cd "$(dirname "$0")/.."
print_only=false
if [ "${1:-}" = --print ]; then
  print_only=true
  shift
fi
seconds=${1:-30}
shift || true
build=build/fuzz
if ! $print_only; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DPIX_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
fi
[ "$seconds" -gt 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzzer}")
  done
fi
for t in "${targets[@]}"; do
  $print_only || [ -x "$build/fuzz/${t}_fuzzer" ] || { echo "no fuzz target $t" >&2; exit 1; }
done

# The seed of a target's run: FUZZ_SEED, or one from the target's name (cksum's CRC, never 0,
# which libFuzzer takes for "choose one"); 0 for FUZZ_SEED=random.
seed_of() {
  case "${FUZZ_SEED:-}" in
    random) echo 0 ;;
    '') echo $(( $(printf '%s' "$1" | cksum | cut -d' ' -f1) % 2147483646 + 1 )) ;;
    *) echo "$FUZZ_SEED" ;;
  esac
}

mkdir -p "$build/logs"
# Leaks inside the system libraries that the targets call, not in this code (fuzz/lsan.supp
# names them and why), are not findings.
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The fuzzer's command line for target $1, one argument a line, its work folder last but one.
fuzzer_command() {
  local t=$1 work="$build/work/$1"
  [ "$(seed_of "$t")" = 0 ] || work="$build/seeded/$t"
  printf '%s\n' "$build/fuzz/${t}_fuzzer" -seed="$(seed_of "$t")" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=1024 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t/" "$work" "fuzz/corpus/$t"
}
if $print_only; then
  for t in "${targets[@]}"; do fuzzer_command "$t" | paste -sd' '; done
  exit 0
fi

run_target() {
  local t=$1
  # Inputs the run adds go to work/<target>, kept between runs; the seeds in the tree are only
  # read. A seeded run starts from the tree's corpus alone, in a folder of its own emptied
  # first, so that what earlier runs kept does not change it.
  local command
  mapfile -t command < <(fuzzer_command "$t")
  local work=${command[${#command[@]} - 2]}
  [ "$(seed_of "$t")" = 0 ] || rm -rf "$work"
  mkdir -p "$work" "$build/findings/$t"
  "${command[@]}" >"$build/logs/$t.log" 2>&1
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
  # The seed libFuzzer used: the one given, or the one it chose.
  seed=$(sed -n 's/^INFO: Seed: *//p' "$log" | head -1)
  if [ -n "$(ls -A "$build/findings/$t")" ] || ! grep -q '^Done ' "$log"; then
    echo "$t: FINDING with seed ${seed:-?} (see $log and $build/findings/$t/)"
    tail -n 40 "$log"
    echo "to run the same again: rm -rf $build/seeded/$t && mkdir -p $build/seeded/$t &&" \
      "$build/fuzz/${t}_fuzzer -seed=${seed:-?} -runs=${runs:-1000000} -timeout=10" \
      "-rss_limit_mb=1024 $build/seeded/$t fuzz/corpus/$t"
    failed=1
  else
    echo "$t: seed ${seed:-?}, ${runs:-?} runs, ${speed:-?} exec/s, clean"
  fi
done
echo "fuzzing took $((SECONDS - start)) s"
exit $failed
