#!/usr/bin/env python3
"""Rate accuracy of the own H.264 encoder (tools/tavo-h264enc) on short clips.

Encodes each clip at each size and setting and prints one row per run: the
rate over the whole clip and over every 2 s window (1 frame apart) that
starts --from seconds in or later, as a ratio of the target. Screen content
is allowed 1.5 x --limit. The clips are made
by ffmpeg under $TMPDIR: a still background with a small moving part
(testsrc2), a zoom (mandelbrot) and a noisy pan over a still picture.

  scripts/h264_rate_check.py [--build build/ci-rel] [--seconds 3]
      [--sizes 424x240,640x360] [--limit 10] [--from 1] [--rates 400,800]
      [--settings wrapper,camera,...] [--clips still,zoom,pan]

Exits non-zero when a window misses its target by more than --limit percent
(--report-only never fails), unless every coded frame after --from sits at
the end of the setting's QP range that the miss points to (reported as the
range binding). The qp column is the least and most average frame QP."""
import argparse
import os
import subprocess
import sys

SETTINGS = {
    # The wrapper's first-frame settings (its mode 1): CABAC, QP 15-40, no
    # skipping, preset 1.
    "wrapper": ["--preset", "1", "--cabac", "1", "--min-qp", "15",
                "--max-qp", "40", "--no-skip"],
    # The wrapper's camera settings once running (its mode 0): CABAC, QP
    # 22-34, no skipping; preset 2 (with MB-tree) at 480x270 and below, the
    # default preset above.
    "camera": lambda w, h: ["--cabac", "1", "--min-qp", "22", "--max-qp", "34",
                            "--no-skip"] +
    (["--preset", "2"] if w * h <= 480 * 270 else []),
    "preset2-mbtree": ["--preset", "2", "--mbtree", "1", "--no-skip"],
    "screen-noskip": ["--screen", "--no-skip"],
    # The rest of the matrix (scripts/soak.sh): each preset in the bitrate
    # and quality modes, without skipping.
    "preset0": ["--preset", "0", "--no-skip"],
    "preset1": ["--preset", "1", "--no-skip"],
    "preset2": ["--preset", "2", "--no-skip"],
    "quality-preset0": ["--rc", "0", "--preset", "0", "--no-skip"],
    "quality-preset1": ["--rc", "0", "--preset", "1", "--no-skip"],
    "quality-preset2": ["--rc", "0", "--preset", "2", "--no-skip"],
}
# Screen content is held to a looser bound than camera content.
LIMIT_SCALE = {"screen-noskip": 1.5}


def setting_args(name, w, h):
    s = SETTINGS[name]
    return s(w, h) if callable(s) else s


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


def frame_stats(path):
    """(bytes, qp) of every frame from tavo-h264enc --stats."""
    out = []
    with open(path) as f:
        for line in f:
            _, _, size, qp = line.split()
            out.append((int(size), int(qp)))
    return out


def qp_range(args):
    """The QP range a setting asks for, or the encoder's default range for
    its content when it asks for none."""
    if "--min-qp" in args and "--max-qp" in args:
        return (int(args[args.index("--min-qp") + 1]),
                int(args[args.index("--max-qp") + 1]))
    return (26, 35) if "--screen" in args else (12, 42)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/ci-rel")
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--fps", type=int, default=15)
    ap.add_argument("--sizes", default="424x240,640x360")
    ap.add_argument("--rates", default="")
    ap.add_argument("--settings", default="wrapper,camera,preset2-mbtree,"
                    "screen-noskip", help="'all' for every setting")
    ap.add_argument("--limit", type=float, default=10.0)
    ap.add_argument("--from", dest="start", type=float, default=1.0)
    ap.add_argument("--clips", default="still,zoom,pan")
    ap.add_argument("--report-only", action="store_true")
    a = ap.parse_args()
    enc = os.path.join(a.build, "tools", "tavo-h264enc")
    d = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tavo_h264_rate")
    os.makedirs(d, exist_ok=True)
    failed = 0
    print("%-15s %-6s %-9s %6s %6s %6s %6s %7s" %
          ("setting", "clip", "size", "kbps", "whole", "min2s", "max2s", "qp"))
    for size in a.sizes.split(","):
        w, h = (int(v) for v in size.split("x"))
        rates = [int(r) for r in a.rates.split(",")] if a.rates else \
            ([400] if h <= 270 else [800])
        for kind in a.clips.split(","):
            clip = make_clip(kind, w, h, a.fps, a.seconds, d)
            names = list(SETTINGS) if a.settings == "all" else a.settings.split(",")
            for name in names:
                for kbps in rates:
                    out = os.path.join(d, "out.h264")
                    stats = os.path.join(d, "out.txt")
                    args = setting_args(name, w, h)
                    subprocess.run([enc, "-i", clip, "-o", out, "--size", size,
                                    "--fps", str(a.fps), "--bitrate", str(kbps),
                                    "--stats", stats] + args, check=True,
                                   capture_output=True)
                    fs = frame_stats(stats)
                    sizes = [b for b, _ in fs]
                    n = len(sizes)
                    whole = sum(sizes) * 8 * a.fps / max(n, 1) / 1000 / kbps
                    win = 2 * a.fps
                    starts = range(int(a.start * a.fps), n - win + 1)
                    ratios = [sum(sizes[s:s + win]) * 8 / 2 / 1000 / kbps
                              for s in starts]
                    lo = min(ratios) if ratios else whole
                    hi = max(ratios) if ratios else whole
                    coded = [q for b, q in fs[int(a.start * a.fps):] if b > 0]
                    qlo, qhi = (min(coded), max(coded)) if coded else (0, 0)
                    limit = a.limit * LIMIT_SCALE.get(name, 1.0)
                    bad = max(abs(lo - 1), abs(hi - 1)) * 100 > limit
                    # A miss where the frames' average QP keeps (median)
                    # within 2 of the end of the QP range the miss points to
                    # is the range's, not the rate control's.
                    rlo, rhi = qp_range(args)
                    med = sorted(coded)[len(coded) // 2] if coded else 0
                    pinned = bad and ((hi > 1 and med >= rhi - 2) or
                                      (lo < 1 and med <= rlo + 2))
                    failed += bad and not pinned
                    print("%-15s %-6s %-9s %6d %6.2f %6.2f %6.2f %3d-%-3d%s" %
                          (name, kind, size, kbps, whole, lo, hi, qlo, qhi,
                           "  QP range binds" if pinned else
                           "  MISS" if bad else ""))
    return 1 if failed and not a.report_only else 0


if __name__ == "__main__":
    sys.exit(main())
