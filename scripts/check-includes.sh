#!/usr/bin/env bash
# Checks that every include between modules points the allowed way:
#   core -> nothing; platform -> core; transport, net -> core, platform;
#   snmp -> core, platform, net; collector -> core, platform, net, snmp;
#   protocol -> core, collector; script -> core, platform, net, snmp, collector;
#   update -> core, platform, transport, protocol; agent -> all of these;
#   tools -> anything.
# A module's tests may include their own module and what it may include, and
# the peers in tools/ (relay, test server) that live tests start.
#   scripts/check-includes.sh [root]     (default: this repository)
#   scripts/check-includes.sh --self-test
# Prints each offending line as file:line: include, and fails when there is one.
set -euo pipefail

modules="core platform transport net snmp collector protocol script update agent tools"

allowed() {
  case "$1" in
    core) echo "" ;;
    platform) echo "core" ;;
    transport | net) echo "core platform" ;;
    snmp) echo "core platform net" ;;
    collector) echo "core platform net snmp" ;;
    protocol) echo "core collector" ;;
    script) echo "core platform net snmp collector" ;;
    update) echo "core platform transport protocol" ;;
    agent) echo "core platform transport net snmp collector protocol script update" ;;
    tools) echo "$modules" ;;
  esac
}

check_tree() {
  local root=$1 bad=0 module
  for module in $modules; do
    [[ -d "$root/$module" ]] || continue
    # One pass per module: file:line:text of every quoted include with a
    # folder, judged by awk (a process per line would be slow on a busy machine).
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$root/$module" \
        --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' 2>/dev/null |
      awk -v root="$root/" -v module="$module" -v modules="$modules" -v allowed="$module $(allowed "$module")" '
        BEGIN {
          n = split(modules, m, " "); for (i = 1; i <= n; i++) known[m[i]] = 1
          n = split(allowed, a, " "); for (i = 1; i <= n; i++) ok[a[i]] = 1
        }
        {
          file = $0; sub(/:.*/, "", file)
          rest = substr($0, length(file) + 2)
          line = rest; sub(/:.*/, "", line)
          text = substr(rest, length(line) + 2)
          target = text; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
          if (!(target in known) || (target in ok)) next
          rel = substr(file, length(root) + 1)
          # Tests may start the peers in tools/.
          if (target == "tools" && index(rel, module "/tests/") == 1) next
          printf "%s:%s: %s may not include %s: %s\n", rel, line, module, target, text
          bad = 1
        }
        END { exit bad }' || bad=1
  done
  return $bad
}

self_test() {
  local tmp
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  mkdir -p "$tmp/core/src/a" "$tmp/collector/src/b" "$tmp/collector/tests/b" "$tmp/tools/x"
  printf '#include "core/src/a/a.hpp"\n#include <vector>\n' >"$tmp/collector/src/b/b.cpp"
  printf '#include "collector/src/b/b.hpp"\n#include "snmp/src/c/c.hpp"\n' >"$tmp/collector/tests/b/t.cpp"
  printf '#include "agent/src/main/host.hpp"\n' >"$tmp/tools/x/x.cpp"
  mkdir -p "$tmp/core/tests/a" && printf '#include "tools/x/x.hpp"\n' >"$tmp/core/tests/a/peer.cpp"
  if ! check_tree "$tmp" >/dev/null; then
    echo "self-test: an allowed tree was refused"
    return 1
  fi
  for offence in 'core/src/a/a.cpp:#include "collector/src/b/b.hpp"' \
                 'collector/src/b/c.cpp:  #  include "protocol/src/wire/packet.hpp"' \
                 'collector/tests/b/u.cpp:#include "agent/src/main/kinds.hpp"' \
                 'core/src/a/peer.cpp:#include "tools/x/x.hpp"'; do
    local path=${offence%%:*}
    printf '%s\n' "${offence#*:}" >"$tmp/$path"
    if check_tree "$tmp" >/dev/null; then
      echo "self-test: an include against the arrows passed: $offence"
      return 1
    fi
    rm "$tmp/$path"
  done
  echo "self-test passed"
}

if [[ "${1:-}" == "--self-test" ]]; then
  self_test
  exit
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if check_tree "$root"; then
  echo "include rules hold"
else
  exit 1
fi
