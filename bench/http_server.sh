#!/usr/bin/env bash
# Loads the service's HTTP server with wrk on loopback: GET /api/health of a test handler,
# one request per connection, the server pinned to two cores, wrk on two others; then the same
# load against a minimal thread-per-connection reference server for comparison.
# Usage: bench/http_server.sh [build-dir] (default build/release). Needs wrk.
set -euo pipefail

build=${1:-build/release}
program="$build/bench/bench_http_server"
duration=${DURATION:-10s}
connections=${CONNECTIONS:-256}
port_service=${PORT_SERVICE:-19231}
port_reference=${PORT_REFERENCE:-19232}
token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef

[[ -x "$program" ]] || { echo "build $program first (target bench_http_server)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

server_pid=
cleanup() { [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; true; }
trap cleanup EXIT

run() {  # name port [--reference]
  local name=$1 port=$2
  taskset -c 0,1 "$program" --serve "$port" ${3:-} &
  server_pid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  echo "== $name: $connections connections, $duration"
  # wrk keeps connections alive by default; the server answers one request per connection.
  taskset -c 2,3 wrk -t 2 -c "$connections" -d "$duration" --latency \
    -H "Connection: close" -H "Authorization: Bearer $token" -H "Host: 127.0.0.1:$port" \
    "http://127.0.0.1:$port/api/health"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  server_pid=
}

run "service server" "$port_service"
run "reference server" "$port_reference" --reference
