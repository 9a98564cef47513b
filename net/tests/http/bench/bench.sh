#!/usr/bin/env bash
# HTTP client benchmark beside curl: the same 1,000 GETs, plain and over TLS,
# at most 100 in flight, against one local nginx that closes every
# connection (so both clients open one connection per request). Prints wall
# time, CPU time and peak memory of both and the ratios ours/curl, and the
# resident memory of our client after each round.
#
#   bench.sh <http_load binary> [count] [rounds]
set -euo pipefail

load=$1
count=${2:-1000}
rounds=${3:-3}
for p in nginx curl openssl /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "bench: $p is missing, skipped"; exit 0; }
done

dir=$(mktemp -d)
trap 'kill $(cat "$dir/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$dir"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
mkdir -p "$dir/logs"
cat > "$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $dir;
  proxy_temp_path $dir;
  fastcgi_temp_path $dir;
  uwsgi_temp_path $dir;
  scgi_temp_path $dir;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    location / { return 200 "hello from the benchmark server\n"; }
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf"
for _ in $(seq 50); do [[ -s $dir/nginx.pid ]] && break; sleep 0.1; done

# Prints "wall cpu rss_kib" of a command run under GNU time.
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$dir/time" "$@" >"$dir/out" 2>&1 || { cat "$dir/out"; exit 1; }
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$dir/time"
}

run_pair() {
  local name=$1 url=$2
  : >"$dir/curl.cfg"
  for _ in $(seq "$count"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$dir/curl.cfg"; done
  # One process each, doing the same `count` requests per round.
  read -r cw cc cm < <(measure bash -c "for r in \$(seq $rounds); do curl --parallel --parallel-max 100 -s -f --cacert $dir/cert.pem -K $dir/curl.cfg || exit 1; done")
  read -r ow oc om < <(SSL_CERT_FILE=$dir/cert.pem measure "$load" "$url" "$count" 100 "$rounds")
  rss=$(grep rss_kib "$dir/out" | awk '{ print $4 }' | tr '\n' ' ')
  printf '%-5s %6d requests  ours: wall %6.2fs cpu %6.2fs peak %7d KiB | curl: wall %6.2fs cpu %6.2fs peak %7d KiB\n' \
    "$name" $((count * rounds)) "$ow" "$oc" "$om" "$cw" "$cc" "$cm"
  awk -v ow="$ow" -v oc="$oc" -v om="$om" -v cw="$cw" -v cc="$cc" -v cm="$cm" -v n="$name" \
    'BEGIN { printf "%-5s ratios ours/curl: wall %.2f cpu %.2f peak memory %.2f\n", n, ow / cw, oc / cc, om / cm }'
  echo "$name  our resident memory after each round (KiB): $rss"
}

run_pair http "http://127.0.0.1:$port/"
run_pair https "https://127.0.0.1:$tls_port/"
