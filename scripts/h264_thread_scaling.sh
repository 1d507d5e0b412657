#!/usr/bin/env bash
# How the own H.264 encoder's slice threads scale: one raw clip coded with
# N slices on one thread and on two, pinned to the same two cores, beside
# the control that tells what the machine itself allows — two independent
# one-thread encodes started together, one on each core (on a virtual
# machine two busy vCPUs can slow each other down by half, which no
# threading can win back).
#
#   scripts/h264_thread_scaling.sh CLIP SIZE [CORES] [ROUNDS] [-- ENCODER ARGS]
#
# CORES defaults to the last two (e.g. 6,7), ROUNDS to 5; the encoder runs
# with --fps 30 --preset 1 --bitrate 2000 --slices 4 unless ENCODER ARGS
# are given (then only those and --threads). Runs are interleaved and the
# best of the rounds is kept. Prints the wall times, their ratio, the
# encoder's own time (the encode calls alone), the control, and the load.
# TAVO_H264ENC picks the binary (default build/ci-rel/tools/tavo-h264enc).
set -euo pipefail
clip="${1:?clip}"
size="${2:?size WxH}"
last=$(($(nproc) - 1))
cores="${3:-$((last - 1)),$last}"
rounds="${4:-5}"
shift $(($# < 4 ? $# : 4))
[ "${1:-}" = "--" ] && shift
args=("$@")
[ ${#args[@]} -gt 0 ] ||
  args=(--fps 30 --preset 1 --bitrate 2000 --slices 4)
enc="${TAVO_H264ENC:-build/ci-rel/tools/tavo-h264enc}"
[ -x "$enc" ] || { echo "missing $enc (build the tavo-h264enc target)"; exit 2; }
a="${cores%,*}"
b="${cores#*,}"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# One encode: prints "wall_ms encoder_ms".
encode() {
  local on="$1" threads="$2" t0 out
  t0=$(now_ms)
  out=$(taskset -c "$on" "$enc" -i "$clip" -o /dev/null --size "$size" \
    --threads "$threads" "${args[@]}")
  echo "$(($(now_ms) - t0)) $(awk '{for (i = 1; i < NF; ++i)
    if ($i == "seconds") printf "%d", $(i + 1) * 1000}' <<<"$out")"
}
best() { [ -z "$1" ] || [ "$2" -lt "$1" ] && echo "$2" || echo "$1"; }

w1="" w2="" e1="" e2="" ctl=""
for _ in $(seq "$rounds"); do
  read -r w e < <(encode "$a" 1)
  w1=$(best "$w1" "$w") e1=$(best "$e1" "$e")
  read -r w e < <(encode "$cores" 2)
  w2=$(best "$w2" "$w") e2=$(best "$e2" "$e")
  t0=$(now_ms)
  encode "$a" 1 >/dev/null &
  encode "$b" 1 >/dev/null
  wait
  ctl=$(best "$ctl" $(($(now_ms) - t0)))
done
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
echo "wall, best of $rounds: 1 thread $w1 ms, 2 threads $w2 ms: $(ratio "$w1" "$w2")x"
echo "encode calls alone: $e1 ms / $e2 ms: $(ratio "$e1" "$e2")x"
echo "control: two one-thread encodes at once $ctl ms," \
  "$(ratio "$ctl" "$w1")x of one alone"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
