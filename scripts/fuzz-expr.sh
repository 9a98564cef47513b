#!/usr/bin/env bash
# Fuzzes the expression parser: scripts/fuzz-expr.sh [seconds] (default 300).
# See scripts/fuzz.sh.
exec "$(dirname "$0")/fuzz.sh" expr "${1:-300}"
