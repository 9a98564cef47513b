#!/usr/bin/env bash
# Fuzzes the expression parser with libFuzzer.
#   scripts/fuzz-expr.sh [seconds]      (default 300)
# Builds expr_fuzz_parse with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, then runs it on the checked-in
# seed corpus plus a working corpus in fuzz-corpus-work/expr (kept between
# runs). Crashing or slow inputs are written to fuzz-corpus-work/expr-crashes/.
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
ninja -C "$build" expr_fuzz_parse

work="$root/fuzz-corpus-work/expr"
crashes="$root/fuzz-corpus-work/expr-crashes"
mkdir -p "$work" "$crashes"
parallel=()
# Several jobs write their output to fuzz-<n>.log in the current folder.
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
exec "$build/core/tests/expr/expr_fuzz_parse" \
  -max_total_time="$seconds" -max_len=4096 -timeout=2 -rss_limit_mb=2048 -print_final_stats=1 \
  "${parallel[@]}" -artifact_prefix="$crashes/" \
  "$work" "$root/core/tests/expr/fuzz/corpus"
