#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test in the Release build and in the
# AddressSanitizer + UndefinedBehaviorSanitizer build, and the suites of the threaded code
# (ctest label "parallel") in a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
cmake --build build/release -j "$jobs"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIX_SANITIZE=ON -DBUILD_TESTING=ON
cmake --build build/sanitize -j "$jobs"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIX_TSAN=ON -DBUILD_TESTING=ON
cmake --build build/tsan -j "$jobs"
echo "== Release tests"
ctest --test-dir build/release --output-on-failure -j "$jobs"
echo "== Sanitizer tests"
# A sanitizer report ends the program with status 99, which no test expects of a program.
ASAN_OPTIONS=detect_leaks=1:exitcode=99 UBSAN_OPTIONS=print_stacktrace=1:exitcode=99 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
echo "== ThreadSanitizer tests of the parallel code"
# halt_on_error: a data race ends the program with status 66, which no test expects.
TSAN_OPTIONS=halt_on_error=1:exitcode=66 ctest --test-dir build/tsan --output-on-failure -L parallel -j "$jobs"
echo "== Install and package"
bash scripts/package_check.sh
