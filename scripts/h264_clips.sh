#!/usr/bin/env bash
# Makes the shared test clips of the H.264 encoder as planar I420 with
# ffmpeg's generators: a test pattern, a fractal zoom, HD bars with noise, a
# pan over a picture and a scrolling text (screen content).
#
#   scripts/h264_clips.sh <out dir> [WxH] [frames]
#
# CI uses QCIF or CIF and at most 30 frames (the defaults: CIF, 30); 720p
# and 1080p clips of 300 frames are for benchmarks. Files are named
# <name>_<W>x<H>.yuv.
set -euo pipefail

out=${1:?usage: $0 <out dir> [WxH] [frames]}
size=${2:-352x288}
frames=${3:-30}
mkdir -p "$out"
w=${size%x*}
h=${size#*x}

make_clip() {
  local name=$1 graph=$2
  ffmpeg -v error -f lavfi -i "$graph" -frames:v "$frames" -pix_fmt yuv420p \
    -f rawvideo -y "$out/${name}_${size}.yuv"
}

make_clip testsrc2 "testsrc2=size=$size:rate=30"
make_clip mandelbrot "mandelbrot=size=$size:rate=30"
make_clip bars_noise "smptehdbars=size=$size:rate=30,noise=alls=12:allf=t"
# A picture twice the clip's size, drawn by a generator, panned along a sine
# path.
make_clip pan "cellauto=size=$((2 * w))x$((2 * h)):rate=30:rule=110,\
crop=$w:$h:x='($w/2)*(1+sin(t))':y='($h/2)*(1+cos(0.7*t))'"
# Screen content: a line of dark text scrolling up on white.
font=$(fc-match -f '%{file}' monospace 2>/dev/null || true)
if [ -n "$font" ]; then
  make_clip scroller "color=white:size=$size:rate=30,\
drawtext=fontfile=$font:fontsize=$((h / 12)):fontcolor=black:\
text='int main() { return encode(frame); }':x=8:y=h-mod(t*60\,h+th)"
else
  echo "h264_clips: no font for the scroller clip" >&2
fi
ls -1 "$out"/*_"$size".yuv
