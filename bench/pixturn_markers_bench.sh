#!/usr/bin/env bash
# Times pixturn's marker saving on floods of tiny segments: 120,000 APPn segments (~600 KB)
# copied with -copy all and 60,000 COM segments copied with -copy comments, each against
# -copy none on the same file (the codec skips the segments unsaved) in the same run. With a
# second pixturn given, also checks that both write the same bytes.
# Usage: bench/pixturn_markers_bench.sh [runs] [build-dir] [other-pixturn]
# (PIXTURN=path times that pixturn instead of the one built.)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
build=${2:-build/release}
other=${3:-}
source bench/lib.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target pixturn pixgen >/dev/null
turn=${PIXTURN:-$build/transcode/pixturn}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/pixgen" jpg 64 64 "$work/base.jpg"
# Segments of one payload byte each, inserted after SOI: APP0..APP15 in turn, or COM.
flood() {
  python3 - "$work/base.jpg" "$1" "$2" "$3" <<'PY'
import sys
base, kind, count, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
data = open(base, "rb").read()
segs = bytearray()
for i in range(count):
    code = 0xFE if kind == "com" else 0xE0 + i % 16
    segs += bytes([0xFF, code, 0x00, 0x03, 0x41 + i % 26])
open(out, "wb").write(data[:2] + segs + data[2:])
PY
}
flood app 120000 "$work/app.jpg"
flood com 60000 "$work/com.jpg"

report() {
  local name=$1 file=$2 copy=$3 s_none="" s_copy=""
  for _ in $(seq "$runs"); do
    s_none+=" $(elapsed "$turn" -copy none "$file")"
    s_copy+=" $(elapsed "$turn" -copy "$copy" "$file")"
  done
  # shellcheck disable=SC2086
  printf '%-40s %8.3f s   (-copy none %.3f s)   %s bytes\n' "$name: -copy $copy" \
    "$(awk -v n="$(minimum $s_copy)" 'BEGIN{print n / 1e9}')" \
    "$(awk -v n="$(minimum $s_none)" 'BEGIN{print n / 1e9}')" "$(stat -c %s "$file")"
  if [ -n "$other" ]; then
    "$turn" -copy "$copy" "$file" >"$work/a.jpg"
    "$other" -copy "$copy" "$file" >"$work/b.jpg"
    if cmp -s "$work/a.jpg" "$work/b.jpg"; then echo "  same bytes as $other"; else echo "  DIFFERENT bytes from $other"; fi
  fi
}
report "120000 APPn segments" "$work/app.jpg" all
report "60000 COM segments" "$work/com.jpg" comments
