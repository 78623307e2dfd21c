#!/usr/bin/env bash
# Requests per second of a trivial route (GET answering a small JSON message)
# over keep-alive TLS 1.3, loaded by wrk on loopback, beside nginx serving a
# static reply of the same size over TLS 1.3 with the same certificate and the
# same number of cores. Prints both rates and their ratio.
#
#   bench/https_vs_nginx.sh            (after scripts/bootstrap and a build)
#
# Settings (environment): BUILD (build tree, default build), CORES (cores for
# each server, default 4), WRK_THREADS (default 4), CONNECTIONS (default 64),
# DURATION (per measurement, default 10s), ROUNDS (default 2; the best round
# counts), PORT (first of two ports, default 18443).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
cores=${CORES:-4}
wrk_threads=${WRK_THREADS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
rounds=${ROUNDS:-2}
port=${PORT:-18443}
nginx_port=$((port + 1))

for tool in wrk nginx taskset openssl curl; do
  command -v "$tool" >/dev/null || { echo "https_vs_nginx: $tool not found (run scripts/bootstrap)" >&2; exit 1; }
done
if [ $((2 * cores + wrk_threads)) -gt "$(nproc)" ]; then
  echo "https_vs_nginx: needs $((2 * cores + wrk_threads)) cores, has $(nproc)" >&2
  exit 1
fi
cmake --build "$build" --target https_bench_server >"${TMPDIR:-/tmp}/https_bench_build.log" 2>&1 ||
  { cat "${TMPDIR:-/tmp}/https_bench_build.log" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# One EC P-256 certificate for both servers.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 1 2>/dev/null
chmod 644 "$tmp/key.pem"

# Each server on cores of its own, wrk on the next ones.
ours_cpus="0-$((cores - 1))"
nginx_cpus="$cores-$((2 * cores - 1))"
wrk_cpus="$((2 * cores))-$((2 * cores + wrk_threads - 1))"

taskset -c "$ours_cpus" "$build/bench/https_bench_server" "127.0.0.1:$port" \
  "$tmp/cert.pem" "$tmp/key.pem" 2>"$tmp/ours.log" &
pids+=($!)

body=$(curl -sk --retry 20 --retry-connrefused --retry-delay 0 "https://127.0.0.1:$port/v1/version")
[ -n "$body" ] || { echo "https_vs_nginx: the server does not answer" >&2; cat "$tmp/ours.log" >&2; exit 1; }

mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $cores;
worker_cpu_affinity auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 90s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / {
      default_type application/json;
      return 200 '$body';
    }
  }
}
CONF
taskset -c "$nginx_cpus" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' \
  2>"$tmp/nginx.log" &
pids+=($!)
nginx_body=$(curl -sk --retry 20 --retry-connrefused --retry-delay 0 "https://127.0.0.1:$nginx_port/v1/version")
[ "$nginx_body" = "$body" ] || { echo "https_vs_nginx: nginx does not answer alike" >&2; cat "$tmp/nginx.log" >&2; exit 1; }

# Requests per second of one wrk run against a port.
measure() {
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" -d"$2" \
    "https://127.0.0.1:$1/v1/version" | awk '/^Requests\/sec:/ {print $2}'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b) ? a : b}'; }

measure "$port" 2s >/dev/null
measure "$nginx_port" 2s >/dev/null
ours=0
theirs=0
for _ in $(seq "$rounds"); do
  ours=$(best "$ours" "$(measure "$port" "$duration")")
  theirs=$(best "$theirs" "$(measure "$nginx_port" "$duration")")
done

echo "reply body: ${#body} bytes; TLS 1.3 keep-alive; $cores cores per server; wrk $wrk_threads threads, $connections connections, $duration x $rounds"
printf 'ostrel  %12.0f requests/s\n' "$ours"
printf 'nginx   %12.0f requests/s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio ostrel/nginx: %.2f\n", a / b}'
