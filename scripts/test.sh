#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
# Extra arguments go to ctest (for example: -L values).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${VA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VA_CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
cd "$build"
# Long soak runs, fuzzers and benchmarks are started by their own commands, not here.
ctest --output-on-failure -j "$(nproc)" -LE 'soak|fuzz|bench|demo' "$@"
# The demo runs for a minute against live peers and checks its timing (which
# runs went missing across a link cut): it runs once, alone, after the suite,
# where a busy small machine cannot starve it. Not when a subset was asked for.
if (($# == 0)); then
  ctest --output-on-failure -L demo
fi
