#!/usr/bin/env bash
# Fuzzes the SNMP readers: the BER reader (v1/v2c) and the v3 message reader.
#   scripts/fuzz-snmp.sh [seconds] [ber|v3|all]     (default 300 each, all)
# See scripts/fuzz.sh.
set -euo pipefail
seconds=${1:-300}
which=${2:-all}
here=$(dirname "$0")
if [[ $which == ber || $which == all ]]; then "$here/fuzz.sh" snmp-ber "$seconds"; fi
if [[ $which == v3 || $which == all ]]; then "$here/fuzz.sh" snmp-v3 "$seconds"; fi
