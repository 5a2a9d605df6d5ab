#!/usr/bin/env bash
# Loads the service's HTTP server with wrk on loopback: GET /api/health of a test handler behind
# the Host and peer-user guard, one request per connection. Each load runs against the service's
# server, then against nginx (one worker, a small JSON file, "Connection: close") and a minimal
# thread-per-connection server, all in the same run; the ratio to nginx is printed per load.
# Every server is pinned to the same cores (taskset) and wrk to others, so all meet the same load
# and the figures move less with what else the machine runs.
# Usage: bench/http_server.sh [build-dir]   (default build/release; needs wrk and nginx)
# Environment: DURATION (10s), SERVER_CPUS (0,1), WRK_CPUS (2,3), LOADS ("8 64 256"),
# BACKLOG (listen backlog of every server, 128), REFERENCE (1: also the thread-per-connection server).
set -euo pipefail

build=${1:-build/release}
program="$build/bench/bench_http_server"
duration=${DURATION:-10s}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
loads=${LOADS:-8 64 256}
backlog=${BACKLOG:-128}
reference=${REFERENCE:-1}
port=${PORT:-19231}
token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef

[[ -x "$program" ]] || { echo "build $program first (target bench_http_server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (bash scripts/setup)" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx" ]] || { echo "nginx is not installed (bash scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The same body the service's health route gives, as a file nginx serves.
mkdir -p "$work/www/api"
printf '{"control_protocol":1,"name":"Zubra","ok":true,"pid":4242,"service":"zubra","uptime_s":12.5,"version":"0.1.0"}' \
  >"$work/www/api/health"
chmod -R a+rX "$work/www"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$port backlog=$backlog;
    root $work/www;
  }
}
CONF

start_server() {  # kind
  case $1 in
    service) taskset -c "$server_cpus" "$program" --serve "$port" --backlog "$backlog" 2>/dev/null & ;;
    reference) taskset -c "$server_cpus" "$program" --serve "$port" --reference --backlog "$backlog" 2>/dev/null & ;;
    nginx) taskset -c "$server_cpus" "$nginx" -p "$work" -c "$work/nginx.conf" 2>/dev/null & ;;
  esac
  server_pid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return; sleep 0.1; done
  echo "$1 did not start listening on 127.0.0.1:$port" >&2
  exit 1
}

declare -A rate
run() {  # kind connections
  local kind=$1 connections=$2
  start_server "$kind"
  # wrk keeps connections alive unless told otherwise; every server here answers one request per connection.
  local out
  out=$(taskset -c "$wrk_cpus" wrk -t 2 -c "$connections" -d "$duration" --latency \
    -H "Connection: close" -H "Authorization: Bearer $token" -H "Host: 127.0.0.1:$port" \
    "http://127.0.0.1:$port/api/health")
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
  local rps p50 p99 errors non2xx
  rps=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  p50=$(awk '$1=="50%"{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  errors=$(grep -o 'Socket errors:.*' <<<"$out" || echo "Socket errors: none")
  non2xx=$(grep -o 'Non-2xx or 3xx responses: [0-9]*' <<<"$out" || echo "Non-2xx or 3xx responses: 0")
  rate[$kind]=$rps
  printf '%-9s c=%-4s %10s req/s  p50 %-9s p99 %-9s %s; %s\n' "$kind" "$connections" "$rps" "$p50" "$p99" "$errors" "$non2xx"
}

summary=()
for connections in $loads; do
  run service "$connections"
  run nginx "$connections"
  [[ "$reference" == 1 ]] && run reference "$connections"
  summary+=("$(awk -v c="$connections" -v s="${rate[service]}" -v n="${rate[nginx]}" \
    'BEGIN { printf "c=%-4s service/nginx %.2fx", c, (n > 0 ? s / n : 0) }')")
done
printf '%s\n' "${summary[@]}"
