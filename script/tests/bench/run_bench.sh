#!/usr/bin/env bash
# Runs the script runner's benchmark beside the plain interpreter running the
# same 10,000 short scripts, and prints the ratio of their rates.
set -euo pipefail
bench=${1:?usage: run_bench.sh SCRIPT_BENCH}
here=$(cd "$(dirname "$0")" && pwd)
ours=$("$bench")
echo "runner:    ${ours//$'\n'/$'\n'runner:    }"
if ! command -v lua5.1 >/dev/null; then
  echo "lua5.1 missing: no reference"
  exit 0
fi
ref=$(lua5.1 "$here/reference.lua")
echo "reference: $ref"
rate() { sed -n 's/.*jobs_per_second=\([0-9]*\).*/\1/p' | head -1; }
ours_rate=$(echo "$ours" | head -1 | rate)
ref_rate=$(echo "$ref" | rate)
awk -v a="$ours_rate" -v b="$ref_rate" 'BEGIN { printf "short jobs: runner/reference rate ratio %.3f (reference %.1fx faster)\n", a / b, b / a }'
