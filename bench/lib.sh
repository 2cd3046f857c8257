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
# standard error is collected in $work/codec, and the median processor time (user and system
# seconds, which a busy machine inflates less than the wall time) is left in $work/cpu.
measure() {
  local best="" mem="" start end t out cpus=""
  rm -f "$work/codec"
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    out=$(/usr/bin/time -f "%M %U %S" "$@" 2>&1 >/dev/null)
    end=$(date +%s%N)
    read -r mem user sys <<<"$(tail -1 <<<"$out")"
    cpus+="$(awk -v u="$user" -v s="$sys" 'BEGIN{print u + s}') "
    sed -n 's/^codec //p' <<<"$out" >>"$work/codec"
    t=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b - a) / 1e9}')
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  median $cpus >"$work/cpu"
  echo "$best $mem"
}

# /usr/bin/time, installed when missing and allowed.
command -v /usr/bin/time >/dev/null || { [ "$(id -u)" -eq 0 ] && apt-get install -y time >/dev/null; }

# Runs every command of a group in turn, $runs rounds, so that the load of a shared machine
# falls on all of them alike; prints each one's median and fastest time, the ratio of its median
# to the first command's (the harness, or the program measured), and its peak memory.
# Arguments: name=command pairs.
group() {
  local -a names cmds
  local -A times mem
  local i t0 t1
  for pair in "$@"; do
    names+=("${pair%%=*}")
    cmds+=("${pair#*=}")
  done
  for _ in $(seq "$runs"); do
    for i in "${!cmds[@]}"; do
      t0=$(date +%s%N)
      mem[$i]=$(eval "/usr/bin/time -f %M ${cmds[$i]}" 2>&1 >/dev/null | tail -1)
      t1=$(date +%s%N)
      times[$i]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f", (b - a) / 1e9}') "
    done
  done
  local base
  base=$(median ${times[0]})
  for i in "${!cmds[@]}"; do
    awk -v c="${names[$i]}" -v m="$(median ${times[$i]})" -v b="$(minimum ${times[$i]})" \
      -v h="$base" -v k="${mem[$i]}" \
      'BEGIN{printf "%-34s %8.3f %8.3f %7.3f %9d\n", c, m, b, m/h, k}'
  done
}

# The table of the -threads benchmarks: its header, and one row (name seconds peak-kB budget-kB,
# and the processor seconds where given) with the ratios to the one-thread run ($t1), today's
# run ($plain) and the floor ($floor) of the image named $mp.
threads_header() {
  echo "processors this process may use: $(nproc) of $(getconf _NPROCESSORS_ONLN);" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf "%-12s %-12s %8s %8s %8s %8s %9s %9s %4s %6s\n" image run seconds vs-t1 vs-plain \
    vs-floor "peak KB" "budget KB" ok "cpu s"
}
threads_row() {
  awk -v i="$mp" -v n="$1" -v s="$2" -v a="$t1" -v p="$plain" -v f="$floor" -v k="$3" -v b="$4" \
    -v c="${5:--}" \
    'BEGIN{printf "%-12s %-12s %8.3f %8.3f %8.3f %8.3f %9d %9s %4s %6s\n", i, n, s, s/a, s/p, s/f,
           k, b, (b == "-" ? "" : (k <= b ? "yes" : "NO")), c}'
}
