#!/usr/bin/env bash
# Runs the demo for about a minute without a terminal and checks what it
# shows: every scheduled item produced a value, the link cut lost no event
# (those the server had not acknowledged went to the cache and arrived), the agent
# stopped cleanly (status 0 after SIGTERM, no crash report), and no process
# of the demo is left afterwards. Needs root (ICMP); exits 77
# (skipped) without it.
set -uo pipefail
source_dir=${VA_SOURCE_DIR:?}
binary_dir=${VA_BINARY_DIR:?}
duration=${VA_DEMO_DURATION:-60}
# Items every 10 s (20 s for the slow ones): a missing run then stands out
# from a run that merely took a few seconds longer on a busy machine.
interval=${VA_DEMO_INTERVAL:-10}

if [[ $(id -u) -ne 0 ]]; then
  echo "demo test: needs root for the ICMP items; skipped"
  exit 77
fi

python=/usr/bin/python3
[[ -x $python ]] || python=python3

out=$(mktemp /tmp/varagent-demo-test.XXXXXX)
VA_SKIP_SETUP=1 VA_SKIP_BUILD=1 VA_BUILD_DIR="$binary_dir" \
  bash "$source_dir/scripts/demo.sh" --duration "$duration" --interval "$interval" >"$out" 2>&1
status=$?
work=$(sed -n 's/^== files in \(.*\):$/\1/p' "$out" | tail -n 1)
fail() {
  echo "demo test: $*"
  echo "---- demo output ($out)"
  cat "$out"
  [[ -n $work ]] && echo "---- demo files kept in $work"
  exit 1
}
((status == 0)) || fail "the demo ended with status $status"
# The agent's stop is part of the check: status 0 after SIGTERM, no crash.
grep -q '^== agent (at the end): stopped cleanly (status 0)$' "$out" || fail "the agent did not stop cleanly"
[[ -n $work && -f $work/summary.json ]] || fail "no summary written"

# No process of the demo may outlive it.
left=""
while read -r pid; do
  [[ -n $pid ]] || continue
  if kill -0 "$pid" 2>/dev/null; then left+=" $pid($(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null))"; fi
done <"$work/pids"
left+=$("$python" - "$work" <<'PY'
import os, sys
work = sys.argv[1].encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read()
    except OSError:
        continue
    if int(pid) != os.getpid() and work in cmdline:
        shown = cmdline.replace(bytes(1), b" ").decode(errors="replace").strip()
        print(f" {pid}({shown})", end="")
PY
)
[[ -z $left ]] || fail "processes left:$left"

"$python" - "$work/summary.json" "$(cat "$work"/xdg/varagent/logs/* 2>/dev/null | sed -n 's/.* Cached \([0-9]*\) events to .*/\1/p' | awk '{s+=$1} END {print s+0}')" <<'PY' || fail "the account does not hold"
import json, sys
s = json.load(open(sys.argv[1]))
agent_cached = int(sys.argv[2])
problems = []
if s["items"] < 10:
    problems.append(f"only {s['items']} items scheduled")
if s["silent_items"]:
    problems.append("no value from: " + ", ".join(s["silent_items"]))
if s["lost"]:
    problems.append(f"{s['lost']} events lost outside the cut: {s['gaps']}")
if s["lost_in_flight"]:
    problems.append(f"{s['lost_in_flight']} events lost at the cut: {s['gaps']}")
if not s["cut"] or not s["back"]:
    problems.append("the link was never cut and restored")
if s["cached"] == 0 or agent_cached == 0:
    problems.append(f"no events went through the cache (server saw {s['cached']}, agent cached {agent_cached})")
elif s["cached"] > agent_cached:
    problems.append(f"the server counted {s['cached']} cached events, the agent cached {agent_cached}")
left = s["left_in_agent_cache"]
if left is None:
    problems.append("the events left in the agent's cache were not counted")
elif s["cached"] + left < agent_cached:
    problems.append(f"the agent cached {agent_cached} events, but {s['cached']} came from its cache "
                    f"and {left} are left in it")
print(f"demo test: {s['items']} items, {s['delivered']} events delivered, {s['cached']} from the cache "
      f"(the agent cached {agent_cached}), {left} still in the agent's cache, {s['lost_in_flight']} lost at the cut")
for p in problems:
    print("demo test: " + p)
sys.exit(1 if problems else 0)
PY
rm -rf "$work" "$out"
