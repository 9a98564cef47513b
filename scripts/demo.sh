#!/usr/bin/env bash
# The agent at work, on loopback only. Builds, then starts the peers its
# items talk to (a small HTTP server, a TLS server, snmpd with its own
# configuration), the relay and the demo server node, and runs the agent
# pointed at that relay. The server schedules an item of every kind that
# gives something to watch here (not AgentPing nor Host) and prints one line
# per event and, every few seconds, the latest value of every item. Midway
# the relay is stopped for a few seconds: the agent keeps its events in its
# cache and sends them once it is back.
#
#   scripts/demo.sh                  run until Ctrl-C
#   scripts/demo.sh --duration 60    run 60 seconds, then stop (non-interactive)
#   scripts/demo.sh --stop-cycles 20 start and stop the agent 20 times, each
#                                    time while its items are running
#
# Every value is whole seconds (digits only: "1m" is refused).
# Options: --cut-at SECONDS (default: half the duration, or 30), --cut-for
# SECONDS (default 8), --interval SECONDS (default 5), --every-module (the
# server adds Lua items that use every script module). Environment:
# VA_BUILD_DIR, VA_CMAKE_ARGS, VA_SKIP_SETUP=1, VA_SKIP_BUILD=1.
# Every file (logs, packets, the account as JSON) stays in a folder under
# /tmp, named at the end. Nothing leaves 127.0.0.1 and ::1.
#
# The agent must stop cleanly: told to stop with SIGTERM it has to end with
# status 0 within 20 seconds and write no "PANIC", "fatal signal" or
# sanitizer report; otherwise the script says so and ends with status 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

duration=0
cut_at=""
cut_for=8
interval=5
stop_cycles=0
server_args=()
usage() {
  echo "usage: $0 [--duration S] [--cut-at S] [--cut-for S] [--interval S] [--stop-cycles N] [--every-module]" >&2
  exit 2
}
# The value of a numeric option: whole seconds (or a count), digits only, so
# that "1m" or "1.5" is refused rather than read as something else.
number() {  # option, value
  if [[ ! ${2-} =~ ^[0-9]+$ ]]; then
    if [[ $1 == --stop-cycles ]]; then
      echo "$0: $1 takes a count, such as $1 20; got '${2-}'" >&2
    else
      echo "$0: $1 takes whole seconds, digits only, such as $1 60 for a minute; got '${2-}'" >&2
    fi
    usage
  fi
  echo "$((10#$2))"
}
while (($#)); do
  case $1 in
    --duration) duration=$(number "$1" "${2-}") || exit 2; shift 2 ;;
    --cut-at) cut_at=$(number "$1" "${2-}") || exit 2; shift 2 ;;
    --cut-for) cut_for=$(number "$1" "${2-}") || exit 2; shift 2 ;;
    --interval) interval=$(number "$1" "${2-}") || exit 2; shift 2 ;;
    --stop-cycles) stop_cycles=$(number "$1" "${2-}") || exit 2; shift 2 ;;
    --every-module) server_args+=(--every-module); shift ;;
    *) usage ;;
  esac
done
if [[ -z $cut_at ]]; then
  if ((duration > 0)); then cut_at=$((duration / 2)); else cut_at=30; fi
fi

if [[ -z "${VA_SKIP_SETUP:-}" ]]; then "$root/scripts/setup.sh"; fi
build=${VA_BUILD_DIR:-$root/build}
if [[ -z "${VA_SKIP_BUILD:-}" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VA_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j "$(nproc)" --target varagent varrelay demo_server testserver
fi

# The system's Python (the one scripts/setup.sh installs) starts fastest.
python=/usr/bin/python3
[[ -x $python ]] || python=python3

work=$(mktemp -d /tmp/varagent-demo.XXXXXX)
chmod 700 "$work"
pids=()        # the peers, stopped by PID at the end
started_pids=()  # every process started here, for the check that none is left
agent_pid=""
server_pid=""
relay_pid=""
tail_pid=""

agent_failures=0  # agent stops that were not clean

# The agent's stop: SIGTERM, then its exit status (KILL after 20 s counts as a
# failure). Its output must hold no crash report. Says what went wrong.
stop_agent() {  # label
  local pid=$agent_pid status=0 label=$1
  [[ -n $pid ]] || return 0
  agent_pid=""
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    echo "== agent ($label): did not stop within 20 s after SIGTERM"
    agent_failures=$((agent_failures + 1))
  fi
  wait "$pid" 2>/dev/null || status=$?
  local crash
  crash=$(grep -h -m3 -E 'PANIC|fatal signal|Sanitizer|runtime error:|corrupted|double free' \
    "$work/agent.out" "$work/agent.err" 2>/dev/null)
  if ((status != 0)) || [[ -n $crash ]]; then
    echo "== agent ($label): ended with status $status after SIGTERM${crash:+; its output says:}"
    [[ -n $crash ]] && sed 's/^/   /' <<<"$crash"
    agent_failures=$((agent_failures + 1))
    return 1
  fi
  echo "== agent ($label): stopped cleanly (status 0)"
}

stop_pid() {  # pid: TERM, then wait for it (KILL after 5 s)
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  trap - INT TERM HUP PIPE EXIT
  set +e  # a closed output must not cut the clean-up short
  echo
  echo "== stopping"
  # The agent first, so that it closes its session cleanly; then the server,
  # which prints its account; the peers last.
  stop_agent "at the end"
  sleep 0.3
  stop_pid "$tail_pid"
  stop_pid "$server_pid"
  stop_pid "$relay_pid"
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  if [[ -f $work/server.out ]]; then
    sed -n '/== account at the end/,$p' "$work/server.out"
  fi
  printf '%s\n' "${started_pids[@]}" >"$work/pids"
  echo "== files in $work:"
  echo "   server.out      the events as printed above"
  echo "   packets.log     every packet the agent sent, as received"
  echo "   summary.json    the account of delivered, cached and lost events"
  echo "   xdg/varagent    the agent's data folder: agent.cfg, logs/, cache/"
  echo "   peers/          the peers' configurations and logs"
  if ((agent_failures > 0)); then
    echo "== the agent did not stop cleanly $agent_failures time(s); see $work/agent.err"
    exit 1
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

wait_line() {  # file, pattern: the first line of the file matching the pattern
  local line
  for _ in $(seq 1 200); do
    if line=$(grep -m1 -E "$2" "$1" 2>/dev/null); then echo "$line"; return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}

free_port() {  # tcp|udp: a port free on 127.0.0.1 (and ::1) now
  "$python" - "$1" <<'PY'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
for _ in range(50):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    try:
        s6 = socket.socket(socket.AF_INET6, kind)
        s6.bind(("::1", port))
        s6.close()
    except OSError:
        s.close()
        continue
    s.close()
    print(port)
    break
PY
}

wait_tcp() {  # port: until something listens on 127.0.0.1:port
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Each peer runs in a session of its own (setsid execs it in place, so the
# PID is the peer's): Ctrl-C reaches this script alone, which then stops the
# agent before the peers it talks to.
start() {  # name, command...: starts a peer in the background
  local name=$1
  shift
  setsid "$@" >"$work/peers/$name.out" 2>"$work/peers/$name.err" </dev/null &
  pids+=("$!")
  started_pids+=("$!")
}

mkdir -p "$work/peers" "$work/www"
peers="{"

# A small HTTP server with one JSON document.
printf '{"service":"demo","status":"ok","checks":3}\n' >"$work/www/status.json"
start http "$python" -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0
if line=$(wait_line "$work/peers/http.out" 'port [0-9]+'); then
  http_port=$(sed -E 's/.* port ([0-9]+).*/\1/' <<<"$line")
  peers+="\"http_port\":$http_port,"
  echo "http:   127.0.0.1:$http_port"
fi

# A TLS server with a certificate of its own, made for this run.
if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=demo.localhost" -addext "subjectAltName=DNS:demo.localhost" \
  -keyout "$work/peers/tls.key" -out "$work/peers/tls.crt" >/dev/null 2>&1; then
  tls_port=$(free_port tcp)
  start tls openssl s_server -quiet -www -accept "127.0.0.1:$tls_port" \
    -cert "$work/peers/tls.crt" -key "$work/peers/tls.key"
  if wait_tcp "$tls_port"; then
    peers+="\"tls_port\":$tls_port,"
    echo "tls:    127.0.0.1:$tls_port"
  fi
fi

# snmpd with its own configuration, listening on loopback only; the
# community is made for this run.
if [[ -x /usr/sbin/snmpd ]]; then
  snmp_port=$(free_port udp)
  community="demo-$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  mkdir -p "$work/peers/snmp"
  cat >"$work/peers/snmp/snmpd.conf" <<CONF
rocommunity $community 127.0.0.1
rocommunity6 $community ::1
sysName demo-device
sysLocation loopback
sysContact demo@localhost
createUser user
rouser user noauth
CONF
  chmod 600 "$work/peers/snmp/snmpd.conf"
  start snmpd env SNMP_PERSISTENT_DIR="$work/peers/snmp" MIBS= /usr/sbin/snmpd -f -C \
    -c "$work/peers/snmp/snmpd.conf" -Lf "$work/peers/snmp/snmpd.log" \
    "udp:127.0.0.1:$snmp_port,udp6:[::1]:$snmp_port"
  peers+="\"snmp_port\":$snmp_port,\"snmp_community\":\"$community\",\"snmp_v3_user\":\"user\","
  echo "snmpd:  127.0.0.1:$snmp_port (udp)"
fi

# A network device that answers on telnet.
start telnet "$python" -u "$root/tools/demo/telnet_device.py"
if telnet_port=$(wait_line "$work/peers/telnet.out" '^[0-9]+$'); then
  peers+="\"telnet_port\":$telnet_port,"
  echo "telnet: 127.0.0.1:$telnet_port"
fi

# sshd with its own configuration and host key, and a demo account made for
# this run. The account exists only inside a private mount namespace, where
# /etc is an overlay whose passwd and shadow hold it (and a fresh /run gives
# sshd its privilege-separation folder): the machine's own accounts and
# configuration are never touched. (An overlay of the folder, not a bind
# mount of the two files: a bind mount would fall away as soon as anything
# on the machine rewrites /etc/passwd.)
ssh_user=vademo
if [[ $(id -u) -eq 0 && -x /usr/sbin/sshd ]] && command -v unshare >/dev/null &&
  ! getent passwd "$ssh_user" >/dev/null; then
  ssh_dir="$work/peers/ssh"
  mkdir -p "$ssh_dir/etc-upper" "$ssh_dir/etc-work"
  ssh_uid=64000
  while getent passwd "$ssh_uid" >/dev/null; do ssh_uid=$((ssh_uid + 1)); done
  ssh_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  ssh_hash=$(openssl passwd -6 -stdin <<<"$ssh_password")
  ssh_port=$(free_port tcp)
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
  cat >"$ssh_dir/sshd_config" <<CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
StrictModes no
AllowUsers $ssh_user
MaxStartups 50
CONF
  start sshd unshare --mount --propagation private /bin/sh -c \
    'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc &&
     echo "$2:x:$3:65534:demo account:/tmp:/bin/sh" >>/etc/passwd &&
     echo "$2:$4:19000:0:99999:7:::" >>/etc/shadow &&
     mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd &&
     exec /usr/sbin/sshd -D -f "$1/sshd_config" -E "$1/sshd.log"' \
    sh "$ssh_dir" "$ssh_user" "$ssh_uid" "$ssh_hash"
  if wait_tcp "$ssh_port"; then
    peers+="\"ssh_port\":$ssh_port,\"ssh_user\":\"$ssh_user\",\"ssh_password\":\"$ssh_password\","
    echo "sshd:   127.0.0.1:$ssh_port (account $ssh_user, only inside its own mount namespace)"
  fi
fi

peers="${peers%,}}"
printf '%s\n' "$peers" >"$work/peers.json"
chmod 600 "$work/peers.json"

# The relay on a fixed port, so that it can be stopped and started again.
relay_port=$(free_port tcp)
start_relay() {
  setsid "$build/tools/varrelay/varrelay" --address 127.0.0.1 --port "$relay_port" \
    >>"$work/relay.out" 2>>"$work/relay.err" </dev/null &
  relay_pid=$!
  started_pids+=("$relay_pid")
}
start_relay
relay_url="http://127.0.0.1:$relay_port"
wait_line "$work/relay.out" '^http://' >/dev/null
echo "relay:  $relay_url"

setsid "$build/tools/demo/demo_server" --relay "$relay_url" --interval "$interval" --peers "$work/peers.json" \
  "${server_args[@]}" \
  --packets "$work/packets.log" --summary "$work/summary.json" \
  --agent-cache "$work/xdg/varagent/cache/events.cache" >"$work/server.out" 2>"$work/server.err" </dev/null &
server_pid=$!
started_pids+=("$server_pid")
node_id=$(wait_line "$work/server.out" '^node ' | cut -d' ' -f2)
echo "server: node $node_id"

mkdir -p "$work/xdg/varagent"
cat >"$work/xdg/varagent/agent.cfg" <<CFG
uuid = "$(cat /proc/sys/kernel/random/uuid)"
server_node_id = "$node_id"
CFG
echo "agent:  data folder $work/xdg/varagent"

start_agent() {
  XDG_CONFIG_HOME="$work/xdg" VARAGENT_RELAY_URL="$relay_url" \
    setsid "$build/agent/src/main/varagent" run >"$work/agent.out" 2>"$work/agent.err" </dev/null &
  agent_pid=$!
  started_pids+=("$agent_pid")
}

if ((stop_cycles > 0)); then
  # Each run lasts long enough for the session to start and the items to be
  # in the middle of their runs (the server schedules them at once, every
  # interval), and the stop falls at a different point of the runs each time.
  echo "== $stop_cycles stops of the agent while its items run"
  for cycle in $(seq 1 "$stop_cycles"); do
    start_agent
    sleep "$((interval + 1 + cycle % 4)).$((cycle * 37 % 10))"
    if ! stop_agent "stop $cycle of $stop_cycles"; then
      mkdir -p "$work/failed-stops"
      cp "$work/agent.out" "$work/failed-stops/agent-$cycle.out"
      cp "$work/agent.err" "$work/failed-stops/agent-$cycle.err"
    fi
  done
  echo "== clean stops: $((stop_cycles - agent_failures)) of $stop_cycles"
  exit 0
fi

start_agent

if ((duration > 0)); then
  echo "== events as the server receives them (for $duration s)"
else
  echo "== events as the server receives them (Ctrl-C to stop)"
fi
tail -n +2 -f "$work/server.out" &
tail_pid=$!

started=$SECONDS
sleep "$cut_at"
kill -USR1 "$server_pid"
stop_pid "$relay_pid"
sleep "$cut_for"
start_relay
kill -USR2 "$server_pid"

if ((duration > 0)); then
  left=$((duration - (SECONDS - started)))
  if ((left > 0)); then sleep "$left"; fi
else
  while kill -0 "$agent_pid" 2>/dev/null; do sleep 1; done
  echo "== the agent has stopped; see $work/agent.err"
fi
