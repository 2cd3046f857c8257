# Timing helpers shared by the benchmark scripts (sourced, not run).

# Nanoseconds taken by "$@", its standard output discarded.
elapsed() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $((t1 - t0))
}

# The smallest and the median of the numbers given.
minimum() { printf '%s\n' "$@" | sort -n | head -1; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Peak resident memory (kB) of "$@".
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# "best-seconds peak-kB" over $runs runs of "$@"; a "codec S" line that the command prints on
# standard error is collected in $work/codec.
measure() {
  local best="" mem="" start end t out
  rm -f "$work/codec"
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    out=$(/usr/bin/time -f "%M" "$@" 2>&1 >/dev/null)
    end=$(date +%s%N)
    mem=$(tail -1 <<<"$out")
    sed -n 's/^codec //p' <<<"$out" >>"$work/codec"
    t=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b - a) / 1e9}')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best $mem"
}

# /usr/bin/time, installed when missing and allowed.
command -v /usr/bin/time >/dev/null || { [ "$(id -u)" -eq 0 ] && apt-get install -y time >/dev/null; }
