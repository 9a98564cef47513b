#!/usr/bin/env bash
# Starts the agent under the demo's server and peers with an item of every
# kind (and a Lua item per script module) and stops it with SIGTERM while its
# items are in the middle of their runs, again and again: every stop must end
# with status 0 and no crash or sanitizer report. Needs root (ICMP, sshd);
# exits 77 (skipped) without it.
set -uo pipefail
source_dir=${VA_SOURCE_DIR:?}
binary_dir=${VA_BINARY_DIR:?}
cycles=${VA_STOP_CYCLES:-20}
interval=${VA_STOP_INTERVAL:-4}

if [[ $(id -u) -ne 0 ]]; then
  echo "stop test: needs root for the ICMP and SSH items; skipped"
  exit 77
fi

out=$(mktemp /tmp/varagent-stop-test.XXXXXX)
VA_SKIP_SETUP=1 VA_SKIP_BUILD=1 VA_BUILD_DIR="$binary_dir" \
  bash "$source_dir/scripts/demo.sh" --stop-cycles "$cycles" --interval "$interval" --every-module >"$out" 2>&1
status=$?
work=$(sed -n 's/^== files in \(.*\):$/\1/p' "$out" | tail -n 1)
fail() {
  echo "stop test: $*"
  echo "---- output ($out)"
  cat "$out"
  [[ -n $work ]] && echo "---- files kept in $work"
  exit 1
}
grep -E '^== (agent \(|clean stops)' "$out"
((status == 0)) || fail "the run ended with status $status"
grep -q "^== clean stops: $cycles of $cycles\$" "$out" || fail "not every stop was clean"
# Every kind the server schedules was in the plan (no peer was left out).
grep -q 'left out:' "$work/server.out" && fail "items were left out: $(grep 'left out:' "$work/server.out")"
rm -rf "$work" "$out"
