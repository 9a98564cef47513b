#!/usr/bin/env bash
# Fuzzes the SNMP BER reader with libFuzzer.
#   scripts/fuzz-snmp.sh [seconds]      (default 300)
# Builds snmp_fuzz_ber_reader with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, then runs it on the checked-in
# seed corpus plus a working corpus in fuzz-corpus-work/snmp-ber (kept between
# runs). Crashing inputs are written to fuzz-corpus-work/snmp-ber-crashes/.
set -euo pipefail

seconds=${1:-300}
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
ninja -C "$build" -j "${FUZZ_BUILD_JOBS:-4}" snmp_fuzz_ber_reader

work="$root/fuzz-corpus-work/snmp-ber"
crashes="$root/fuzz-corpus-work/snmp-ber-crashes"
mkdir -p "$work" "$crashes"
parallel=()
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
exec "$build/snmp/tests/ber/snmp_fuzz_ber_reader" \
  -max_total_time="$seconds" -max_len=65507 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  "${parallel[@]}" -artifact_prefix="$crashes/" \
  "$work" "$root/snmp/tests/ber/fuzz/corpus"
