#!/usr/bin/env bash
# Checks that every include between modules points the allowed way:
#   core -> nothing; platform -> core; transport, net -> core, platform;
#   snmp -> core, platform, net; collector -> core, platform, net, snmp;
#   protocol -> core, collector; script -> core, platform, net, snmp, collector;
#   update -> core, platform, transport, protocol; agent -> all of these;
#   tools -> anything.
# A module's tests may include their own module and what it may include, and
# the peers in tools/ (relay, test server) that live tests start.
# Inside collector and script the folders under src/ ("rooms") are layered
# too (see `rooms`): a listed room includes only the listed rooms below it.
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

# The rooms of a module, bottom up, each with the rooms it may include. A
# folder not listed here is not judged, nor are includes of one.
rooms() {
  case "$1" in
    collector) echo "events: agent_info: source:events scheduler:events,source kinds:events,source,agent_info" ;;
    script) echo "api: core_modules:api net_modules:api device_modules:api runtime:api,core_modules,net_modules,device_modules lua_source:api,runtime" ;;
  esac
}

check_rooms() {
  local root=$1 module=$2 bad=0
  local table
  table=$(rooms "$module")
  [[ -n "$table" && -d "$root/$module/src" ]] || return 0
  # (No include of a room at all is no offence: grep's "no match" is not one.)
  { grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"'"$module"'/src/[^"/]+/' "$root/$module/src" \
      --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' 2>/dev/null || true; } |
    awk -v root="$root/$module/src/" -v module="$module" -v table="$table" '
      BEGIN {
        n = split(table, rows, " ")
        for (i = 1; i <= n; i++) {
          split(rows[i], kv, ":"); listed[kv[1]] = 1
          m = split(kv[2], below, ","); for (j = 1; j <= m; j++) ok[kv[1] "/" below[j]] = 1
        }
      }
      {
        file = $0; sub(/:.*/, "", file)
        rest = substr($0, length(file) + 2)
        line = rest; sub(/:.*/, "", line)
        text = substr(rest, length(line) + 2)
        rel = substr(file, length(root) + 1)
        room = rel; sub(/\/.*/, "", room)
        target = text; sub(/^[^"]*"[^\/]*\/src\//, "", target); sub(/\/.*/, "", target)
        if (room == target || !(room in listed) || !(target in listed) || ((room "/" target) in ok)) next
        printf "%s/src/%s:%s: %s may not include %s: %s\n", module, rel, line, room, target, text
        bad = 1
      }
      END { exit bad }' || bad=1
  return $bad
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
    check_rooms "$root" "$module" || bad=1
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
  mkdir -p "$tmp/collector/src/events" "$tmp/collector/src/scheduler"
  printf '#include "collector/src/events/event.hpp"\n' >"$tmp/collector/src/scheduler/s.cpp"
  printf '#include "collector/src/b/b.hpp"\n' >"$tmp/collector/src/events/e.cpp"
  if ! check_tree "$tmp" >/dev/null; then
    echo "self-test: an allowed tree was refused"
    return 1
  fi
  for offence in 'core/src/a/a.cpp:#include "collector/src/b/b.hpp"' \
                 'collector/src/events/f.hpp:#include "collector/src/scheduler/s.hpp"' \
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
