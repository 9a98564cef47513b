#!/usr/bin/env bash
# Runs one libFuzzer target for a while.
#   scripts/fuzz.sh NAME [SECONDS]     (default 300)
#   scripts/fuzz.sh                    lists the names
# Builds the target with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-fuzz/, then runs it on its checked-in seeds plus a working corpus in
# fuzz-corpus-work/NAME (kept between runs). Crashing or slow inputs are
# written to fuzz-corpus-work/NAME-crashes/. The targets and their run options
# are declared with va_fuzz_target in the CMakeLists.txt beside them.
# FUZZ_JOBS=n runs n jobs at once (each writes fuzz-<n>.log in the current
# folder); several calls may run side by side (the build is serialised).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-$(command -v clang++-19 || command -v clang++)}
cc=${FUZZ_CC:-$(command -v clang-19 || command -v clang)}
jobs=${FUZZ_JOBS:-1}

san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
# Code that includes asio's coroutine headers builds too: the packaged asio
# recognises them under g++ only, so clang is told they exist.
san="$san -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"

mkdir -p "$build"
exec 9>"$build/.fuzz-build.lock"
flock 9
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DVA_FUZZ=ON -DVA_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="$san" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

if [[ $# -eq 0 ]]; then
  ls "$build/fuzz-targets"
  exit 0
fi
name=$1
seconds=${2:-300}
manifest="$build/fuzz-targets/$name"
if [[ ! -f $manifest ]]; then
  echo "no fuzz target named '$name'; known: $(ls "$build/fuzz-targets" | tr '\n' ' ')" >&2
  exit 2
fi
target='' program='' seeds='' options=()
# shellcheck disable=SC1090
source "$manifest"
ninja -C "$build" -j "${FUZZ_BUILD_JOBS:-3}" "$target"
flock -u 9
exec 9>&-

# A finding shows function names and source lines only where the sanitizers'
# runtime finds a symbolizer; clang-19's looks for its own version's (the
# llvm-19 package, which setup.sh installs) and otherwise prints raw
# addresses. The one beside the compiler first, then any on PATH.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for candidate in "$("$cxx" -print-prog-name=llvm-symbolizer 2>/dev/null || true)" \
    "$(command -v llvm-symbolizer-19 || true)" "$(command -v llvm-symbolizer || true)"; do
    if [[ $candidate == /* && -x $candidate ]]; then
      export ASAN_SYMBOLIZER_PATH=$candidate
      break
    fi
  done
fi
if [[ -n ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  export UBSAN_SYMBOLIZER_PATH=${UBSAN_SYMBOLIZER_PATH:-$ASAN_SYMBOLIZER_PATH}
else
  echo "fuzz: no llvm-symbolizer found (scripts/setup.sh installs one): a finding shows raw addresses" >&2
fi

work="$root/fuzz-corpus-work/$name"
crashes="$root/fuzz-corpus-work/$name-crashes"
mkdir -p "$work" "$crashes"
parallel=()
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
exec "$program" -max_total_time="$seconds" "${options[@]}" -print_final_stats=1 \
  "${parallel[@]}" -artifact_prefix="$crashes/" "$work" "$seeds"
