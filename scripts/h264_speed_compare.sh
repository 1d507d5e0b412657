#!/usr/bin/env bash
# Speed and rate of the own H.264 encoder (tools/tavo-h264enc) beside the
# x264 CLI on the same raw clip, one thread each, pinned to one core.
#
#   scripts/h264_speed_compare.sh [BUILD_DIR] [SIZE] [KBPS] [PRESET] [X264_PRESET]
#
# Defaults: build/ci-rel, 1280x720, 2000 kbit/s, preset 1, veryfast. The
# clip is a hand-held pan over a still picture with sensor noise (90
# frames at 30 fps), made once by ffmpeg under $TMPDIR. Prints one line per
# encoder: fps of the encode alone (ours) or as x264 reports it, achieved
# kbit/s, and the ratio of our fps to x264's.
set -euo pipefail
build="${1:-build/ci-rel}"
size="${2:-1280x720}"
kbps="${3:-2000}"
preset="${4:-1}"
xpreset="${5:-veryfast}"
core="${SPEED_CORE:-$(($(nproc) - 1))}"
enc="$build/tools/tavo-h264enc"
[ -x "$enc" ] || { echo "missing $enc (build the tavo-h264enc target)"; exit 2; }
command -v x264 >/dev/null || { echo "missing x264 (scripts/deps.sh)"; exit 2; }
w="${size%x*}"
h="${size#*x}"
dir="${TMPDIR:-/tmp}/tavo_h264_speed"
mkdir -p "$dir"
clip="$dir/pan_${size}.yuv"
if [ ! -s "$clip" ]; then
  ffmpeg -loglevel error -y -f lavfi \
    -i "mandelbrot=size=$((w * 2))x$((h * 2)):rate=1:start_scale=0.6" \
    -frames:v 1 "$dir/photo_${size}.png"
  ffmpeg -loglevel error -y -loop 1 -i "$dir/photo_${size}.png" \
    -vf "noise=alls=6:allf=t,crop=$w:$h:x='$((w / 3))+t*60+8*sin(t*7)':y='$((h / 4))+t*20+6*cos(t*5)',format=yuv420p" \
    -r 30 -frames:v 90 "$clip"
fi
ours=$(taskset -c "$core" "$enc" -i "$clip" -o "$dir/ours.h264" --size "$size" \
  --fps 30 --bitrate "$kbps" --preset "$preset" --threads 1)
x264_line=$(taskset -c "$core" x264 --preset "$xpreset" --tune zerolatency \
  --bitrate "$kbps" --threads 1 --input-res "$size" --fps 30 \
  -o "$dir/x264.h264" "$clip" 2>&1 | grep '^encoded')
ffmpeg -v error -i "$dir/ours.h264" -f null - || { echo "ours: decode errors"; exit 1; }
ours_fps=$(echo "$ours" | awk '{print $10}')
x264_fps=$(echo "$x264_line" | awk '{print $4}')
echo "ours   preset $preset: $ours"
echo "x264   $xpreset+zerolatency: $x264_line"
awk -v a="$ours_fps" -v b="$x264_fps" 'BEGIN { printf "fps ratio ours/x264: %.2f\n", a / b }'
