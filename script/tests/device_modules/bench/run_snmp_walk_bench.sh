#!/usr/bin/env bash
# Walks one fixed table (version 2c, GETBULK, 10 per request) the given number
# of times through the script table in one luajob run, beside the reference
# bulk-walk tool doing the same walks, against one private snmpd on loopback
# (started by PRIVATE_SNMPD, snmp/tests/support). The table is served from a
# file, so both sides walk the very same rows (a live subtree such as MIB-2
# changes between walks). Five rounds; prints the median time of each side and
# their ratio, and fails when the two sides do not see the same number of rows.
set -euo pipefail
luajob=${1:?usage: run_snmp_walk_bench.sh LUAJOB PRIVATE_SNMPD [WALKS] [ROWS]}
private_snmpd=${2:?usage: run_snmp_walk_bench.sh LUAJOB PRIVATE_SNMPD [WALKS] [ROWS]}
walks=${3:-20}
rows=${4:-1000}
rounds=5
for tool in /usr/sbin/snmpd /usr/bin/snmpbulkwalk python3; do
  command -v "$tool" >/dev/null || { echo "$tool missing: no benchmark"; exit 0; }
done
dir=$(mktemp -d)
# The helper runs snmpd with ROWS table rows until its standard input ends.
coproc agent { "$private_snmpd" "$rows"; }
agent_pid=$agent_PID
agent_in=${agent[1]}
trap 'exec {agent_in}>&-; wait "$agent_pid" 2>/dev/null; rm -rf "$dir"' EXIT
read -r port <&"${agent[0]}"
[[ $port != 0 ]] || { echo "snmpd did not start"; exit 1; }
root=1.3.6.1.4.1.99999.5
ref_count=$(MIBS= snmpbulkwalk -v2c -c public -Cr10 -On "127.0.0.1:$port" "$root" | grep -c '^\.')

cat > "$dir/walk.lua" <<LUA
local o = {address = '127.0.0.1', snmpPort = $port, snmpVersion = 2, snmpCommunity = 'public', snmpMaxBulkItems = 10}
local n
for _ = 1, $walks do
  n = #snmp.walkex(o, '$root', true)
end
return n
LUA
ours_times=() ref_times=()
for _ in $(seq "$rounds"); do
  start=$(date +%s.%N)
  ours_count=$("$luajob" --set lua.timeout=600 "$dir/walk.lua" | sed -n 's/.*"value":\([0-9]*\).*/\1/p')
  mid=$(date +%s.%N)
  for _ in $(seq "$walks"); do
    MIBS= snmpbulkwalk -v2c -c public -Cr10 -On "127.0.0.1:$port" "$root" >/dev/null
  done
  end=$(date +%s.%N)
  ours_times+=("$(awk -v a="$start" -v b="$mid" 'BEGIN { print b - a }')")
  ref_times+=("$(awk -v b="$mid" -v c="$end" 'BEGIN { print c - b }')")
done
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
ours=$(median "${ours_times[@]}")
ref=$(median "${ref_times[@]}")
awk -v o="$ours" -v r="$ref" -v w="$walks" -v n="$ours_count" -v m="$ref_count" -v k="$rounds" 'BEGIN {
  printf "median of %d rounds\n", k
  printf "script table: %d walks of %s OIDs in %.2f s\n", w, n, o
  printf "reference:    %d walks of %s OIDs in %.2f s\n", w, m, r
  printf "walks: script/reference time ratio %.3f\n", o / r
}'
[ "$ours_count" = "$ref_count" ] || { echo "the two sides walked different numbers of OIDs"; exit 1; }
