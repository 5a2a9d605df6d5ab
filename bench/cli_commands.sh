#!/usr/bin/env bash
# Wall time of one command against a running service: `zubra3-cli status --json` and
# `zubra3-cli records --json` (a page of 500) run RUNS times each against a service on the
# simulated board, beside curl of the same route in the same run; min / median / max per
# program and the ratio of the medians (goal: the command within 2x of curl).
# Usage: bench/cli_commands.sh [build-dir]   (default build/release; needs curl)
# Environment: RUNS (100), CAPTURE_SECONDS (2: fills the live ring before measuring).
set -euo pipefail

build=${1:-build/release}
cli=$(realpath "$build/zubra3-cli")
runs=${RUNS:-100}
[[ -x "$cli" ]] || { echo "build $cli first (target zubra3-cli)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

work=$(mktemp -d)
export ZUB_USB_BACKEND=sim
cleanup() {
  "$cli" --data-dir "$work" service stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

z() { "$cli" --data-dir "$work" "$@"; }
# A port of its own; should it be taken, the service falls back to a free one and says where.
z --port $((20000 + RANDOM % 30000)) service start
z capture start >/dev/null
sleep "${CAPTURE_SECONDS:-2}"
z capture stop >/dev/null
port=$(<"$work/zubra/state/service.port")
token=$(<"$work/zubra/state/token")
echo "ring: $(z records --limit 500 --json | grep -c '"seq"') records in a page of 500"

# Wall time in microseconds of one run of the command, its output discarded.
elapsed_us() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  echo $(( ${end/./} - ${start/./} ))
}

# "min median max" in microseconds of the numbers on standard input.
stats() {
  sort -n | awk '{ v[NR] = $1 } END { printf "%d %d %d\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

show() {  # label program "min median max"
  read -r min median max <<<"$3"
  awk -v l="$1" -v p="$2" -v a="$min" -v b="$median" -v c="$max" \
    'BEGIN { printf "%-8s %-10s min %7.2f ms  median %7.2f ms  max %7.2f ms\n", l, p, a / 1000, b / 1000, c / 1000 }'
}

compare() {  # label route cli-arguments...
  local label=$1 route=$2
  shift 2
  local cli_times=() curl_times=()
  # Interleaved, so both meet the same machine load.
  for ((i = 0; i < runs; i++)); do
    cli_times+=("$(elapsed_us "$cli" --data-dir "$work" "$@")")
    curl_times+=("$(elapsed_us curl -sS -f -H "Authorization: Bearer $token" "http://127.0.0.1:$port$route")")
  done
  local cli_stats curl_stats
  cli_stats=$(printf '%s\n' "${cli_times[@]}" | stats)
  curl_stats=$(printf '%s\n' "${curl_times[@]}" | stats)
  show "$label" zubra3-cli "$cli_stats"
  show "" curl "$curl_stats"
  awk -v l="$label" -v a="${cli_stats#* }" -v b="${curl_stats#* }" -v n="$runs" \
    'BEGIN { split(a, x, " "); split(b, y, " "); printf "%-8s median zubra3-cli / curl %.2fx over %d runs each\n", l, (y[1] > 0 ? x[1] / y[1] : 0), n }'
}

compare status /api/status status --json
compare records "/api/records?limit=500&max_data=32" records --json --limit 500
