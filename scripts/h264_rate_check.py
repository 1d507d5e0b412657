#!/usr/bin/env python3
"""Rate accuracy of the own H.264 encoder (tools/tavo-h264enc) on short clips.

Encodes each clip at each size and setting and prints one row per run: the
rate over the whole clip and over every 2 s window (1 frame apart) that
starts after the first second, as a ratio of the target. The clips are made
by ffmpeg under $TMPDIR: a still background with a small moving part
(testsrc2), a zoom (mandelbrot) and a noisy pan over a still picture.

  scripts/h264_rate_check.py [--build build/ci-rel] [--seconds 3]
      [--sizes 424x240,640x360] [--limit 10]

Exits non-zero when a window misses its target by more than --limit percent
(--report-only never fails)."""
import argparse
import os
import subprocess
import sys

SETTINGS = {
    # The wrapper's settings at each size: CABAC, QP 15-40, no skipping,
    # preset 1.
    "wrapper": ["--preset", "1", "--cabac", "1", "--min-qp", "15",
                "--max-qp", "40", "--no-skip"],
    "preset2-mbtree": ["--preset", "2", "--mbtree", "1", "--no-skip"],
    "screen-noskip": ["--screen", "--no-skip"],
}


def make_clip(kind, w, h, fps, seconds, d):
    path = os.path.join(d, "%s_%dx%d_%ds.yuv" % (kind, w, h, seconds))
    if os.path.exists(path):
        return path
    n = fps * seconds
    if kind == "still":
        src = ["-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" % (w, h, fps)]
        vf = "format=yuv420p"
    elif kind == "zoom":
        src = ["-f", "lavfi", "-i", "mandelbrot=size=%dx%d:rate=%d" % (w, h, fps)]
        vf = "format=yuv420p"
    else:
        photo = os.path.join(d, "photo_%dx%d.png" % (w, h))
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "mandelbrot=size=%dx%d:rate=1:start_scale=0.6" % (w * 2, h * 2),
                        "-frames:v", "1", photo], check=True)
        src = ["-loop", "1", "-i", photo]
        vf = ("noise=alls=8:allf=t,crop=%d:%d:x='%d+t*%d+4*sin(t*7)':"
              "y='%d+t*%d+3*cos(t*5)',format=yuv420p" % (w, h, w // 3, w // 10, h // 4, h // 20))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y"] + src +
                   ["-vf", vf, "-r", str(fps), "-frames:v", str(n), path], check=True)
    return path


def frame_sizes(stream):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v",
                          "-show_entries", "packet=size", "-of", "csv=p=0", stream],
                         check=True, capture_output=True, text=True).stdout
    return [int(x) for x in out.split()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/ci-rel")
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--sizes", default="424x240,640x360")
    ap.add_argument("--rates", default="")
    ap.add_argument("--settings", default=",".join(SETTINGS))
    ap.add_argument("--limit", type=float, default=10.0)
    ap.add_argument("--report-only", action="store_true")
    a = ap.parse_args()
    enc = os.path.join(a.build, "tools", "tavo-h264enc")
    d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tavo_h264_rate")
    os.makedirs(d, exist_ok=True)
    failed = 0
    print("%-15s %-6s %-8s %6s %8s %8s %8s" %
          ("setting", "clip", "size", "kbps", "whole", "min2s", "max2s"))
    for size in a.sizes.split(","):
        w, h = (int(v) for v in size.split("x"))
        rates = [int(r) for r in a.rates.split(",")] if a.rates else \
            ([400] if h <= 270 else [800])
        for kind in ("still", "zoom", "pan"):
            clip = make_clip(kind, w, h, a.fps, a.seconds, d)
            for name in a.settings.split(","):
                for kbps in rates:
                    out = os.path.join(d, "out.h264")
                    subprocess.run([enc, "-i", clip, "-o", out, "--size", size,
                                    "--fps", str(a.fps), "--bitrate", str(kbps)] +
                                   SETTINGS[name], check=True, capture_output=True)
                    sizes = frame_sizes(out)
                    n = len(sizes)
                    whole = sum(sizes) * 8 * a.fps / max(n, 1) / 1000 / kbps
                    win = 2 * a.fps
                    ratios = [sum(sizes[s:s + win]) * 8 / 2 / 1000 / kbps
                              for s in range(a.fps, n - win + 1)]
                    lo = min(ratios) if ratios else whole
                    hi = max(ratios) if ratios else whole
                    bad = max(abs(lo - 1), abs(hi - 1)) * 100 > a.limit
                    failed += bad
                    print("%-15s %-6s %-8s %6d %8.2f %8.2f %8.2f%s" %
                          (name, kind, size, kbps, whole, lo, hi, "  MISS" if bad else ""))
    return 1 if failed and not a.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
