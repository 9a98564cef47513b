#!/usr/bin/env bash
# The agent on loopback: builds, starts the relay and a demo server node,
# writes a data directory whose agent.cfg names that node, runs the agent
# pointed at the relay, and prints every packet the server receives from the
# agent (announce, pings, events of the scheduled items, test results) until
# Ctrl-C. Nothing leaves 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -z "${VA_SKIP_SETUP:-}" ]]; then "$root/scripts/setup.sh"; fi
build=${VA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target varagent varrelay demo_server

work=$(mktemp -d /tmp/varagent-demo.XXXXXX)
pids=()
cleanup() {
  trap - INT TERM EXIT
  # The agent first, so that it closes its session cleanly.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo
  echo "== last lines of the agent's log ($work/xdg/varagent/logs)"
  tail -n 15 "$work"/xdg/varagent/logs/* 2>/dev/null || true
  echo "== demo files kept in $work"
}
trap cleanup INT TERM EXIT

wait_line() {  # file, pattern: the first line of the file matching the pattern
  for _ in $(seq 1 200); do
    if line=$(grep -m1 -E "$2" "$1" 2>/dev/null); then echo "$line"; return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

"$build/tools/varrelay/varrelay" --address 127.0.0.1 --port 0 >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
relay_url=$(wait_line "$work/relay.out" '^http://')
echo "relay:  $relay_url"

"$build/tools/demo/demo_server" --relay "$relay_url" --interval "${VA_DEMO_INTERVAL:-5}" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
node_id=$(wait_line "$work/server.out" '^node ' | cut -d' ' -f2)
echo "server: node $node_id"

mkdir -p "$work/xdg/varagent"
cat >"$work/xdg/varagent/agent.cfg" <<CFG
uuid = "$(cat /proc/sys/kernel/random/uuid)"
server_node_id = "$node_id"
CFG
echo "agent:  data directory $work/xdg/varagent"

XDG_CONFIG_HOME="$work/xdg" VARAGENT_RELAY_URL="$relay_url" \
  "$build/agent/src/main/varagent" run >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
pids=("$agent_pid" "$server_pid" "$relay_pid")

echo "== packets the server receives (Ctrl-C to stop)"
tail -n +2 -f "$work/server.out" --pid "$agent_pid"
