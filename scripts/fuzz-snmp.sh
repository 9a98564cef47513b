#!/usr/bin/env bash
# Fuzzes the SNMP readers with libFuzzer: the BER reader (v1/v2c) and the v3
# message reader (user-based security: HMAC, time window, decryption, PDU).
#   scripts/fuzz-snmp.sh [seconds] [ber|v3|all]     (default 300 each, all)
# Builds the targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, then runs each on its checked-in
# seed corpus plus a working corpus in fuzz-corpus-work/<target> (kept between
# runs). Crashing inputs are written to fuzz-corpus-work/<target>-crashes/.
set -euo pipefail

seconds=${1:-300}
which=${2:-all}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
cxx=${FUZZ_CXX:-$(command -v clang++-19 || command -v clang++)}
cc=${FUZZ_CC:-$(command -v clang-19 || command -v clang)}
jobs=${FUZZ_JOBS:-1}

san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DVA_FUZZ=ON -DVA_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ninja -C "$build" -j "${FUZZ_BUILD_JOBS:-4}" snmp_fuzz_ber_reader snmp_fuzz_v3_reader

parallel=()
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")

# run <binary> <work name> <seed corpus>
run() {
  local work="$root/fuzz-corpus-work/$2"
  local crashes="$root/fuzz-corpus-work/$2-crashes"
  mkdir -p "$work" "$crashes"
  "$1" -max_total_time="$seconds" -max_len=65507 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    "${parallel[@]}" -artifact_prefix="$crashes/" "$work" "$3"
}

if [[ $which == ber || $which == all ]]; then
  run "$build/snmp/tests/ber/snmp_fuzz_ber_reader" snmp-ber "$root/snmp/tests/ber/fuzz/corpus"
fi
if [[ $which == v3 || $which == all ]]; then
  run "$build/snmp/tests/usm/snmp_fuzz_v3_reader" snmp-v3 "$root/snmp/tests/usm/fuzz/corpus"
fi
