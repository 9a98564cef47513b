#!/usr/bin/env bash
# Walks the agent's MIB-2 subtree (version 2c, GETBULK) the given number of
# times through the script table in one luajob run, beside the reference
# bulk-walk tool doing the same walks, against one private snmpd on loopback,
# and prints the ratio of their times.
set -euo pipefail
luajob=${1:?usage: run_snmp_walk_bench.sh LUAJOB [WALKS]}
walks=${2:-50}
for tool in /usr/sbin/snmpd /usr/bin/snmpbulkwalk python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing: no benchmark"; exit 0; }
done
dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'rocommunity public 127.0.0.1\nsysName bench-host\n' > "$dir/snmpd.conf"
SNMP_PERSISTENT_DIR="$dir" MIBS= /usr/sbin/snmpd -f -C -c "$dir/snmpd.conf" -Lf "$dir/log" -p "$dir/pid" \
  "udp:127.0.0.1:$port" &
agent=$!
trap 'kill $agent 2>/dev/null; wait $agent 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 50); do
  MIBS= snmpget -v2c -c public -t 0.2 -r 0 "127.0.0.1:$port" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 && break
  sleep 0.1
done
ref_count=$(MIBS= snmpbulkwalk -v2c -c public -Cr10 -On "127.0.0.1:$port" 1.3.6.1.2.1 | grep -c '^\.')

cat > "$dir/walk.lua" <<LUA
local o = {address = '127.0.0.1', snmpPort = $port, snmpVersion = 2, snmpCommunity = 'public'}
local n
for _ = 1, $walks do
  n = #snmp.walkex(o, '1.3.6.1.2.1', true)
end
return n
LUA
start=$(date +%s.%N)
ours_count=$("$luajob" --set lua.timeout=600 "$dir/walk.lua" | sed -n 's/.*"value":\([0-9]*\).*/\1/p')
mid=$(date +%s.%N)
for _ in $(seq "$walks"); do
  MIBS= snmpbulkwalk -v2c -c public -Cr10 -On "127.0.0.1:$port" 1.3.6.1.2.1 >/dev/null
done
end=$(date +%s.%N)
awk -v a="$start" -v b="$mid" -v c="$end" -v w="$walks" -v n="$ours_count" -v r="$ref_count" 'BEGIN {
  ours = b - a; ref = c - b
  printf "script table: %d walks of %s OIDs in %.2f s\n", w, n, ours
  printf "reference:    %d walks of %s OIDs in %.2f s\n", w, r, ref
  printf "walks: script/reference time ratio %.3f\n", ours / ref
}'
