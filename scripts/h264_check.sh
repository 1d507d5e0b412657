#!/usr/bin/env bash
# Checks an H.264 stream against the encoder's reconstruction: decodes it
# with ffmpeg (stopping at the first error) and with the reference decoder
# tool, compares both with the reconstruction (md5, and the first differing
# frame, plane and macroblock), and dumps the stream's syntax with ffmpeg's
# trace_headers beside the stream (<stream>.trace.txt).
#
#   scripts/h264_check.sh <stream.h264> <recon.yuv> <width>x<height> [oh264_dec]
#
# The decoder tool defaults to build/ci/tools/h264_ref/oh264_dec. Exits 0 when
# both decoders give the reconstruction byte for byte.
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,10p' "$0" >&2
  exit 2
fi
stream=$1
recon=$2
size=$3
root="$(cd "$(dirname "$0")/.." && pwd)"
tool=${4:-$root/build/ci/tools/h264_ref/oh264_dec}
width=${size%x*}
height=${size#*x}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -hide_banner -i "$stream" -c copy -bsf:v trace_headers -f null - \
  2> "$stream.trace.txt" || true

# First difference of two I420 files, or nothing when equal.
first_difference() {
  python3 - "$1" "$2" "$width" "$height" <<'PY'
import sys
a, b = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
w, h = int(sys.argv[3]), int(sys.argv[4])
cw, ch = (w + 1) // 2, (h + 1) // 2
frame = w * h + 2 * cw * ch
n = min(len(a), len(b))
at = next((i for i in range(n) if a[i] != b[i]), None)
if at is None:
    if len(a) != len(b):
        print(f"sizes differ: {len(a)} bytes ({len(a) // frame} frames) "
              f"against {len(b)} ({len(b) // frame})")
    sys.exit(0)
f, off = divmod(at, frame)
if off < w * h:
    plane, x, y, mb = "Y", off % w, off // w, 16
else:
    off -= w * h
    plane = "U" if off < cw * ch else "V"
    off %= cw * ch
    plane, x, y, mb = plane, off % cw, off // cw, 8
print(f"frame {f} plane {plane} macroblock ({x // mb}, {y // mb}) sample "
      f"({x}, {y}): {a[at]} expected, {b[at]} found")
PY
}

status=0
check() {
  local name=$1 out=$2
  local diff
  diff=$(first_difference "$recon" "$out")
  if [ -n "$diff" ]; then
    echo "$name: differs from the reconstruction" \
         "(md5 $(md5sum < "$recon" | cut -c1-32) against" \
         "$(md5sum < "$out" | cut -c1-32)): $diff"
    status=1
  else
    echo "$name: equal ($(md5sum < "$out" | cut -c1-32))"
  fi
}

if ffmpeg -v error -xerror -err_detect explode -i "$stream" \
     -f rawvideo -pix_fmt yuv420p -y "$work/ffmpeg.yuv"; then
  check ffmpeg "$work/ffmpeg.yuv"
else
  echo "ffmpeg: decoding failed"
  status=1
fi
if "$tool" "$stream" "$work/tool.yuv"; then
  check "decoder tool" "$work/tool.yuv"
else
  echo "decoder tool: decoding failed"
  status=1
fi
echo "syntax: $stream.trace.txt"
exit $status
