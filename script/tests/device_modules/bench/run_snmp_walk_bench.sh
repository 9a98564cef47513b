#!/usr/bin/env bash
# Walks the agent's MIB-2 subtree (version 2c, GETBULK) the given number of
# times through the script table in one luajob run, beside the reference
# bulk-walk tool doing the same walks, against one private snmpd on loopback
# (started by PRIVATE_SNMPD, snmp/tests/support), and prints the ratio of
# their times.
set -euo pipefail
luajob=${1:?usage: run_snmp_walk_bench.sh LUAJOB PRIVATE_SNMPD [WALKS]}
private_snmpd=${2:?usage: run_snmp_walk_bench.sh LUAJOB PRIVATE_SNMPD [WALKS]}
walks=${3:-50}
for tool in /usr/sbin/snmpd /usr/bin/snmpbulkwalk python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing: no benchmark"; exit 0; }
done
dir=$(mktemp -d)
# The helper runs snmpd until its standard input ends.
coproc agent { "$private_snmpd"; }
agent_pid=$agent_PID
agent_in=${agent[1]}
trap 'exec {agent_in}>&-; wait "$agent_pid" 2>/dev/null; rm -rf "$dir"' EXIT
read -r port <&"${agent[0]}"
[[ $port != 0 ]] || { echo "snmpd did not start"; exit 1; }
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
