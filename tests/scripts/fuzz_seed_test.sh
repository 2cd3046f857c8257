#!/usr/bin/env bash
# The CI fuzz run is reproducible: scripts/fuzz.sh gives every target a fixed seed of its own,
# the same on every run, and a fresh work folder; FUZZ_SEED sets the seed or, as "random",
# leaves it to libFuzzer and keeps the work folder between runs.
# usage: fuzz_seed_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

first=$(bash scripts/fuzz.sh --print 30)
second=$(bash scripts/fuzz.sh --print 30)
[ "$first" = "$second" ] || fail "two runs differ:"$'\n'"$first"$'\n'"$second"

targets=$(ls fuzz/*_fuzzer.cpp | wc -l)
[ "$(printf '%s\n' "$first" | wc -l)" -eq "$targets" ] || fail "not one line per target: $first"
seeds=$(printf '%s\n' "$first" | sed -n 's/.* -seed=\([0-9]*\) .*/\1/p')
[ "$(printf '%s\n' "$seeds" | wc -l)" -eq "$targets" ] || fail "a target has no seed: $first"
printf '%s\n' "$seeds" | grep -qx 0 && fail "seed 0 lets libFuzzer choose: $first"
[ "$(printf '%s\n' "$seeds" | sort -u | wc -l)" -eq "$targets" ] || fail "targets share seeds"
printf '%s\n' "$first" | grep -q ' build/fuzz/seeded/read_png fuzz/corpus/read_png$' ||
  fail "a seeded run does not work in its own folder: $first"

[ "$(FUZZ_SEED=12345 bash scripts/fuzz.sh --print 30 read_png textprint |
     sed -n 's/.* -seed=\([0-9]*\) .*/\1/p' | sort -u)" = 12345 ] || fail "FUZZ_SEED=12345 ignored"
random=$(FUZZ_SEED=random bash scripts/fuzz.sh --print 30 read_png)
case "$random" in
  *" -seed=0 "*" build/fuzz/work/read_png fuzz/corpus/read_png") ;;
  *) fail "FUZZ_SEED=random: $random" ;;
esac
echo "fuzz seeds: $targets targets, fixed and distinct"
