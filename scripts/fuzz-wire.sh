#!/usr/bin/env bash
# Fuzzes the agent protocol's packet decoder: scripts/fuzz-wire.sh [seconds]
# (default 300). See scripts/fuzz.sh.
exec "$(dirname "$0")/fuzz.sh" wire "${1:-300}"
