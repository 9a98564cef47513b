#!/usr/bin/env bash
# The CPU cost of print in a job beside the lua5.1 interpreter, side by side
# in one run: 1,000,000 print("line", i) to the null device and to a file,
# each measured with /usr/bin/time -v (user + system time), the job (through
# luajob) and the interpreter in turn, median of ROUNDS (5). With --busy,
# every core runs a busy loop meanwhile. Prints the medians and their ratio;
# the status is 1 where a ratio is above LIMIT (1.3).
#
# usage: print_bench.sh [--busy] LUAJOB
set -euo pipefail

busy=0
if [[ "${1:-}" == "--busy" ]]; then
  busy=1
  shift
fi
luajob=${1:?usage: print_bench.sh [--busy] LUAJOB}
rounds=${ROUNDS:-5}
limit=${LIMIT:-1.3}

work=$(mktemp -d)
loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo 'for i = 1, 1000000 do print("line", i) end' > "$work/print.lua"

if ((busy)); then
  for ((i = 0; i < $(nproc); ++i)); do
    bash -c 'while :; do :; done' &
    loops+=($!)
  done
fi

# The CPU seconds (user + system) of one run of "$@", its output to $sink.
cpu_of() {
  /usr/bin/time -v -o "$work/time" "$@" > "$sink"
  awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f\n", s }' "$work/time"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

status=0
for sink in /dev/null "$work/out.txt"; do
  : > "$work/job" && : > "$work/lua"
  for ((r = 0; r < rounds; ++r)); do
    cpu_of "$luajob" --set lua.timeout=600 "$work/print.lua" >> "$work/job"
    cpu_of lua5.1 "$work/print.lua" >> "$work/lua"
  done
  job=$(median < "$work/job")
  lua=$(median < "$work/lua")
  ratio=$(awk -v a="$job" -v b="$lua" 'BEGIN { printf "%.2f", a / b }')
  name=$([[ $sink == /dev/null ]] && echo "null device" || echo "file")
  echo "print to the $name: job $job s, lua5.1 $lua s, ratio $ratio" \
    "(job: $(tr '\n' ' ' < "$work/job"); lua5.1: $(tr '\n' ' ' < "$work/lua"))"
  if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then status=1; fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)$( ((busy)) && echo ", every core busy")"
exit $status
