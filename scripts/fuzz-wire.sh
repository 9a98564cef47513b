#!/usr/bin/env bash
# Fuzzes the agent protocol's packet decoder with libFuzzer.
#   scripts/fuzz-wire.sh [seconds]      (default 300)
# Builds wire_fuzz_decode_packet with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, then runs it on the checked-in
# seed corpus plus a working corpus in fuzz-corpus-work/wire (kept between
# runs). Crashing inputs are written to fuzz-corpus-work/wire-crashes/.
set -euo pipefail

seconds=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
cxx=${FUZZ_CXX:-$(command -v clang++-19 || command -v clang++)}
cc=${FUZZ_CC:-$(command -v clang-19 || command -v clang)}
jobs=${FUZZ_JOBS:-1}

san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
# The decoder links the event types, whose headers use asio's coroutines; the
# packaged asio recognises them under g++ only, so clang is told they exist.
san="$san -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DVA_FUZZ=ON -DVA_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
ninja -C "$build" -j "${FUZZ_BUILD_JOBS:-3}" wire_fuzz_decode_packet

work="$root/fuzz-corpus-work/wire"
crashes="$root/fuzz-corpus-work/wire-crashes"
mkdir -p "$work" "$crashes"
parallel=()
# Several jobs write their output to fuzz-<n>.log in the current folder.
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
exec "$build/protocol/tests/wire/wire_fuzz_decode_packet" \
  -max_total_time="$seconds" -max_len=65536 -timeout=2 -rss_limit_mb=4096 -print_final_stats=1 \
  "${parallel[@]}" -artifact_prefix="$crashes/" \
  "$work" "$root/protocol/tests/wire/fuzz/corpus"
