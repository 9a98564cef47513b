#!/usr/bin/env bash
# The cost of one start of a program through the agent's start beside
# posix_spawnp (and a fork of the process, as starts were made before), side
# by side in one run of spawn_bench from a process holding 50 MB of touched
# heap: ROUNDS (5) repetitions of each, interleaved, and their medians. With
# --busy, every core runs a busy loop meanwhile. Prints the medians, the
# ratio of the agent's start to posix_spawnp, and what /usr/bin/time -v
# says of the whole run; the status is 1 where the ratio is above LIMIT
# (1.5). With --without-clone3 LAUNCHER, the run is made where clone3 is
# refused (LAUNCHER: the without_clone3 test program), so that both starts
# take their fall-back to clone.
#
# usage: spawn_bench.sh [--busy] [--without-clone3 LAUNCHER] SPAWN_BENCH
set -euo pipefail

busy=0
under=()
while (($#)); do
  case "$1" in
    --busy) busy=1; shift ;;
    --without-clone3) under=("${2:?--without-clone3 needs the launcher}"); shift 2 ;;
    *) break ;;
  esac
done
bench=${1:?usage: spawn_bench.sh [--busy] [--without-clone3 LAUNCHER] SPAWN_BENCH}
rounds=${ROUNDS:-5}
limit=${LIMIT:-1.5}

work=$(mktemp -d)
loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if ((busy)); then
  for ((i = 0; i < $(nproc); ++i)); do
    bash -c 'while :; do :; done' &
    loops+=($!)
  done
fi

/usr/bin/time -v -o "$work/time" ${under[@]+"${under[@]}"} "$bench" --benchmark_repetitions="$rounds" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5 \
  --benchmark_format=json > "$work/out.json"

status=0
python3 - "$work/out.json" "$limit" <<'PY' || status=1
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
wall, cpu = {}, {}
for r in runs:
    if r.get("run_type") == "iteration":
        name = r["run_name"].split("/")[0]
        wall.setdefault(name, []).append(r["real_time"])
        cpu.setdefault(name, []).append(r["cpu_time"])
med = {name: statistics.median(v) for name, v in wall.items()}
for name, v in wall.items():
    print(f"{name:20} median {med[name]:8.1f} us a start, {statistics.median(cpu[name]):6.1f} us of this "
          f"process's CPU ({', '.join(f'{t:.1f}' for t in v)})")
ratio = med["agent_start"] / med["posix_spawnp_start"]
print(f"agent start / posix_spawnp: {ratio:.2f}; fork / posix_spawnp: "
      f"{med['fork_start'] / med['posix_spawnp_start']:.2f}")
sys.exit(1 if ratio > float(sys.argv[2]) else 0)
PY
awk -F': ' '/Maximum resident|User time|System time|Elapsed/ { print "  " $1 ": " $2 }' "$work/time"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)$( ((busy)) && echo ", every core busy")$( ((${#under[@]})) && echo ", clone3 refused")"
exit $status
