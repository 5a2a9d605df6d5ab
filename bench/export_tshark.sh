#!/usr/bin/env bash
# JSON-lines export end to end through the command line against tshark's JSON output of the same
# packets. bench_export_traffic writes about 73 MB of high-speed traffic (20,000 microframes:
# SOF, NAKed interrupt polls on one endpoint, 512-byte bulk IN on another) as cache segments and,
# for the reference, as a LINKTYPE_USB_2_0 pcap of the same packets. A service on the simulated
# board adopts the segments; after one export to warm it, `zubra3-cli export --format jsonl
# --max-data 1024` (the whole process) and `tshark -r … -T ek` are timed interleaved, REPS times,
# each writing a fresh file on the same disk, and the ratio is printed per repetition. Every
# export must write the same bytes as the first (and as GOLDEN, a file from another build, when
# given). Goal: the smallest ratio at least 100 on a quiet machine.
# Usage: bench/export_tshark.sh [build-dir]   (default build/release; tshark comes with scripts/setup)
# Environment: REPS (3), MICROFRAMES (20000), WORK (a folder for the files, default a fresh one
# under /tmp), GOLDEN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
cli=$(realpath "$build/zubra3-cli")
writer="$build/bench/bench_export_traffic"
reps=${REPS:-3}
microframes=${MICROFRAMES:-20000}
[[ -x "$cli" ]] || { echo "build $cli first (target zubra3-cli)" >&2; exit 1; }
[[ -x "$writer" ]] || { echo "build $writer first (target bench_export_traffic)" >&2; exit 1; }
command -v tshark >/dev/null || bash "$root/scripts/setup"
command -v tshark >/dev/null || { echo "tshark is not installed (bash scripts/setup)" >&2; exit 1; }

work=$(mktemp -d "${WORK:-/tmp}/zub-export-tshark.XXXXXX")
data="$work/data"
cleanup() {
  ZUBRA_CACHE_DIR="$work/cache" "$cli" --data-dir "$data" service stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "load: $(uptime)"
"$writer" "$work/cache" "$work/usb.pcap" "$microframes"
echo "pcap: $(stat -c %s "$work/usb.pcap") bytes; tshark: $(tshark --version 2>/dev/null | head -1)"

export ZUB_USB_BACKEND=sim
export ZUBRA_CACHE_DIR="$work/cache"
z() { "$cli" --data-dir "$data" "$@"; }
# A port of its own; should it be taken, the service falls back to a free one and says where.
z --port $((20000 + RANDOM % 30000)) service start
cat "$work/usb.pcap" "$work"/cache/seg-* >/dev/null
z export --format jsonl --max-data 1024 --dest "$work/first.jsonl" >/dev/null
first_sum=$(sha256sum <"$work/first.jsonl")
if [[ -n "${GOLDEN:-}" ]]; then
  cmp "$work/first.jsonl" "$GOLDEN" && echo "export output equals $GOLDEN"
fi
echo "export: $(stat -c %s "$work/first.jsonl") bytes of JSON lines"
rm -f "$work/first.jsonl"

# Wall time in microseconds of one run of the command, its standard output to file $1.
elapsed_us() {
  local out=$1
  shift
  local start=$EPOCHREALTIME
  "$@" >"$out" 2>/dev/null
  local end=$EPOCHREALTIME
  echo $(( ${end/./} - ${start/./} ))
}

min_ratio=
for ((i = 1; i <= reps; i++)); do
  export_us=$(elapsed_us /dev/null "$cli" --data-dir "$data" export --format jsonl --max-data 1024 --dest "$work/export.jsonl")
  [[ "$(sha256sum <"$work/export.jsonl")" == "$first_sum" ]] || { echo "repetition $i: the export's output changed" >&2; exit 1; }
  rm -f "$work/export.jsonl"
  tshark_us=$(elapsed_us "$work/tshark.ek" tshark -r "$work/usb.pcap" -T ek)
  tshark_bytes=$(stat -c %s "$work/tshark.ek")
  rm -f "$work/tshark.ek"
  ratio=$(awk -v t="$tshark_us" -v e="$export_us" 'BEGIN { printf "%.1f", t / e }')
  awk -v i="$i" -v e="$export_us" -v t="$tshark_us" -v r="$ratio" -v b="$tshark_bytes" \
    'BEGIN { printf "repetition %d: zubra3-cli export %7.3f s   tshark -T ek %7.3f s (%d bytes)   ratio %sx\n", i, e / 1e6, t / 1e6, b, r }'
  if [[ -z "$min_ratio" ]] || awk -v a="$ratio" -v b="$min_ratio" 'BEGIN { exit !(a < b) }'; then min_ratio=$ratio; fi
done
echo "smallest ratio tshark / zubra3-cli export: ${min_ratio}x over $reps repetitions"
echo "load: $(uptime)"
