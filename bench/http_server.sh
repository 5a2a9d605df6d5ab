#!/usr/bin/env bash
# Loads the service's HTTP server with wrk on loopback: GET /api/health of a test handler behind
# the Host and peer-user guard, one request per connection, the server pinned to two cores and
# wrk to two others. Each load runs against the service's server and then against a minimal
# thread-per-connection reference server in the same run, for comparison:
#   - latency: 8 and 16 connections (throughput and p99 at a moderate queue);
#   - stress: 256 connections (no request may fail or time out).
# Usage: bench/http_server.sh [build-dir]   (default build/release; needs wrk)
# Environment: DURATION (10s), SERVER_CPUS (0,1), WRK_CPUS (2,3), LOADS ("8 16 256"),
# BACKLOG (listen backlog of both servers, 128).
set -euo pipefail

build=${1:-build/release}
program="$build/bench/bench_http_server"
duration=${DURATION:-10s}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2,3}
loads=${LOADS:-8 16 256}
backlog=${BACKLOG:-128}
port=${PORT:-19231}
token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef

[[ -x "$program" ]] || { echo "build $program first (target bench_http_server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

server_pid=
cleanup() { if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

run() {  # label connections [--reference]
  local label=$1 connections=$2
  taskset -c "$server_cpus" "$program" --serve "$port" ${3:-} --backlog "$backlog" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  # wrk keeps connections alive unless told otherwise; the server answers one request per connection.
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
  printf '%-9s c=%-4s %10s req/s  p50 %-9s p99 %-9s %s; %s\n' "$label" "$connections" "$rps" "$p50" "$p99" "$errors" "$non2xx"
}

for connections in $loads; do
  run service "$connections"
  run reference "$connections" --reference
done
