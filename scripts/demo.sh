#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${VA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VA_CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)" --target varagent
"$build/agent/src/main/varagent" --help
