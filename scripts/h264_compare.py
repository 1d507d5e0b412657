#!/usr/bin/python3
"""Compares H.264 encoders on the shared clips at matched settings and
writes one CSV: per clip, encoder and QP the encode speed (the encode calls
only, as each encoder measures them), the bits, PSNR of Y, U and V and SSIM
(ffmpeg's filters on the decoded output), then per clip and encoder the
BD-rate against the first encoder (piecewise cubic over 4 points).

  scripts/h264_compare.py --bench build/bench/bench/tavo_bench \
      [--oh264-enc build/bench/tools/h264_ref/oh264_enc] [--keyint 30] \
      [--size 352x288] [--frames 300] [--qps 22,27,32,37] [--cabac] \
      [--clips DIR] [--out h264_compare.csv] \
      [--x264-presets ultrafast,superfast,veryfast] [--our-presets -1,0,1,2]

Encoders: libx264 inside the benchmark binary at each preset asked for
(one reference, no B pictures), the system's installed H.264 library
through its reference tool (when --oh264-enc is given) and, with CAVLC, the
encoder of this project inside the benchmark binary at each of its presets
asked for, whose BD-rate is given against each of the others. A keyint of
0 codes one IDR and then only P pictures. The clips are made by scripts/h264_clips.sh when
DIR holds none of the size asked for. Take both programs from the optimised
benchmark build (bench/CMakeLists.txt): a sanitizer build measures the
sanitizers. Uses Debian's numpy and scipy (hence /usr/bin/python3).

At asked rates instead of QPs, through the command-line encoders (our
tools/tavo-h264enc beside the x264 CLI with --tune zerolatency, one
thread each, rate control on, a single IDR when --keyint is 0; ours in
CABAC as the pusher codes, or CAVLC with --cavlc):

  scripts/h264_compare.py --cli-enc build/ci-rel/tools/tavo-h264enc \
      --rates 400,800,1600,3200 --size 640x360 --frames 150 \
      [--clip-names pan,mandelbrot,testsrc2] [--our-presets 1] \
      [--x264-presets veryfast] [--cavlc]

Bits and PSNR do not depend on the machine's load; the fps column does.

BD-rate of benchmark curves instead (the comparison benchmarks in bench/
that report "kbps" and "psnr" or "psnr_y" per run):

  scripts/h264_compare.py --bd-from-bench runs.json [--bd-point kbps|qp] \
      [--bd-ref X264] [--bd-match size,profile]

A curve is one benchmark with its arguments but the point argument (its
first, or the one named --bd-point). Every curve is compared with each
reference curve (family name containing --bd-ref) whose --bd-match
arguments agree where both have them.
"""

import argparse
import csv
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kw)


def encode_x264(args, clip, out, qp, preset="veryfast"):
    env = dict(os.environ)
    env["TAVO_H264_X264"] = (f"in={clip};out={out};size={args.size};fps=30;"
                             f"qp={qp};cabac={int(args.cabac)};keyint={args.keyint};"
                             f"threads=1;preset={preset}")
    r = run([args.bench, "--benchmark_filter=H264CompareX264",
             "--benchmark_format=csv"], env=env)
    header, row = None, None
    for line in r.stdout.splitlines():
        if line.startswith("name,"):
            header = next(csv.reader([line]))
        elif header and line.startswith('"BM_H264CompareX264'):
            row = next(csv.reader([line]))
    if not row:
        raise SystemExit(f"no x264 result:\n{r.stdout}\n{r.stderr}")
    return float(row[header.index("encode_fps")])


def encode_oh264(args, clip, out, qp, preset=None):
    cmd = [args.oh264_enc, "--size", args.size, "--qp", str(qp),
           "--intra-period", str(args.keyint), "--threads", "1", "--ref", "1"]
    if args.cabac:
        cmd.append("--cabac")
    r = run(cmd + [clip, out])
    times = [int(m.group(1)) for m in re.finditer(r"^frame \d+ (\d+)$",
                                                   r.stdout, re.M)]
    return len(times) / (sum(times) / 1e6) if times else 0.0


def encode_ours(args, clip, out, qp, preset=-1):
    env = dict(os.environ)
    env["TAVO_H264_OURS"] = (f"in={clip};out={out};size={args.size};fps=30;"
                             f"qp={qp};keyint={args.keyint};preset={preset}")
    r = run([args.bench, "--benchmark_filter=H264CompareOurs",
             "--benchmark_format=csv"], env=env)
    header, row = None, None
    for line in r.stdout.splitlines():
        if line.startswith("name,"):
            header = next(csv.reader([line]))
        elif header and line.startswith('"BM_H264CompareOurs'):
            row = next(csv.reader([line]))
    if not row or not row[header.index("encode_fps")]:
        raise SystemExit(f"no result of ours:\n{r.stdout}\n{r.stderr}")
    return float(row[header.index("encode_fps")])


def encode_x264_cli(args, clip, out, kbps, preset="veryfast"):
    keyint = str(args.keyint) if args.keyint > 0 else "infinite"
    r = run(["x264", "--preset", preset, "--tune", "zerolatency",
             "--bitrate", str(kbps), "--threads", "1", "--keyint", keyint,
             "--input-res", args.size, "--fps", "30", "--frames",
             str(args.frames), "-o", out, clip])
    m = re.search(r"^encoded \d+ frames, ([\d.]+) fps", r.stderr, re.M)
    return float(m.group(1)) if m else 0.0


def encode_ours_cli(args, clip, out, kbps, preset=1):
    # Every picture coded, as x264 codes them: a skipped one would leave the
    # decoded pictures out of step with the clip's. CABAC, as the pusher
    # codes (the CLI's own default is CAVLC); --cavlc measures that instead.
    r = run([args.cli_enc, "-i", clip, "-o", out, "--size", args.size,
             "--fps", "30", "--bitrate", str(kbps), "--preset", str(preset),
             "--threads", "1", "--gop", str(args.keyint), "--frames",
             str(args.frames), "--no-skip", "--cabac",
             "0" if args.cavlc else "1"])
    m = re.search(r" fps ([\d.]+) ", r.stdout)
    return float(m.group(1)) if m else 0.0


def quality(args, clip, stream, work):
    decoded = os.path.join(work, "decoded.yuv")
    run(["ffmpeg", "-v", "error", "-xerror", "-i", stream, "-f", "rawvideo",
         "-pix_fmt", "yuv420p", "-y", decoded])
    # PSNR pairs pictures in order: one missing shifts every later pair.
    w, h = (int(v) for v in args.size.split("x"))
    pictures = os.path.getsize(decoded) // (w * h * 3 // 2)
    if pictures != min(args.frames, os.path.getsize(clip) // (w * h * 3 // 2)):
        raise SystemExit(f"{stream}: {pictures} pictures decoded, "
                         f"{args.frames} coded")
    raw = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", args.size]
    r = subprocess.run(
        ["ffmpeg", "-hide_banner"] + raw + ["-i", decoded] + raw +
        ["-i", clip, "-lavfi", "[0:v][1:v]psnr;[0:v][1:v]ssim", "-f", "null",
         "-"], capture_output=True, text=True)
    psnr = re.search(r"PSNR y:([\d.inf]+) u:([\d.inf]+) v:([\d.inf]+)", r.stderr)
    ssim = re.search(r"SSIM .*All:([\d.]+)", r.stderr)
    if not psnr or not ssim:
        raise SystemExit(f"no quality figures for {stream}:\n{r.stderr}")
    return [float(v) for v in psnr.groups()] + [float(ssim.group(1))]


def bd_rate(ref, test):
    """Average bit-rate difference in percent at equal PSNR-Y: log-rate as a
    piecewise cubic (monotone) function of PSNR, integrated over the PSNR
    range both cover."""
    import numpy as np
    from scipy.interpolate import PchipInterpolator
    from scipy.integrate import quad

    def curve(points):
        pts = sorted(points, key=lambda p: p[1])
        return (PchipInterpolator([p[1] for p in pts],
                                  [math.log10(p[0]) for p in pts]),
                pts[0][1], pts[-1][1])

    f_ref, lo_r, hi_r = curve(ref)
    f_test, lo_t, hi_t = curve(test)
    lo, hi = max(lo_r, lo_t), min(hi_r, hi_t)
    if hi <= lo:
        return float("nan")
    diff = (quad(f_test, lo, hi)[0] - quad(f_ref, lo, hi)[0]) / (hi - lo)
    return (np.power(10, diff) - 1) * 100


def split_bench_name(name, point):
    """("family", {arg: value}, point value, curve key) of a benchmark
    name such as BM_X/size:720/qp:22 or BM_X/500/-1 (args then a0, a1...)."""
    parts = name.split("/")
    family, args, order = parts[0], {}, []
    for i, part in enumerate(parts[1:]):
        if part.startswith(("iterations:", "real_time", "min_time")):
            continue
        key, _, value = part.rpartition(":")
        key = key or f"a{i}"
        args[key] = value
        order.append(key)
    point_key = point if point in args else (order[0] if order else None)
    rest = [f"{k}:{args[k]}" for k in order if k != point_key]
    return family, args, args.get(point_key), "/".join([family] + rest)


def bd_from_bench(args):
    import json
    with open(args.bd_from_bench) as f:
        runs = json.load(f)["benchmarks"]
    curves = {}
    for r in runs:
        if r.get("error_occurred") or r.get("run_type") == "aggregate":
            continue
        psnr = r.get("psnr", r.get("psnr_y"))
        if psnr is None or not r.get("kbps"):
            continue
        family, named, point, key = split_bench_name(r["name"], args.bd_point)
        c = curves.setdefault(key, {"family": family, "args": named,
                                    "points": []})
        c["points"].append((float(r["kbps"]), float(psnr)))
    match = [m for m in args.bd_match.split(",") if m]
    refs = {k: c for k, c in curves.items() if args.bd_ref in c["family"]}
    print("curve,reference,points,bd_rate_pct")
    for key, c in sorted(curves.items()):
        if key in refs or len(c["points"]) < 3:
            continue
        for ref_key, ref in sorted(refs.items()):
            if any(m in c["args"] and m in ref["args"] and
                   c["args"][m] != ref["args"][m] for m in match):
                continue
            if len(ref["points"]) < 3:
                continue
            bd = bd_rate(ref["points"], c["points"])
            print(f"{key},{ref_key},{len(c['points'])},{bd:.2f}", flush=True)
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bd-from-bench")
    ap.add_argument("--bd-point", default="")
    ap.add_argument("--bd-ref", default="X264")
    ap.add_argument("--bd-match", default="")
    ap.add_argument("--bench")
    ap.add_argument("--oh264-enc")
    ap.add_argument("--keyint", type=int, default=30)
    ap.add_argument("--size", default="352x288")
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--qps", default="22,27,32,37")
    ap.add_argument("--cabac", action="store_true")
    ap.add_argument("--cavlc", action="store_true",
                    help="rate mode: code ours in CAVLC (default CABAC)")
    ap.add_argument("--clips", default=os.path.join(tempfile.gettempdir(),
                                                    "h264_clips"))
    ap.add_argument("--out", default="h264_compare.csv")
    ap.add_argument("--x264-presets", default="veryfast")
    ap.add_argument("--our-presets", default="-1")
    ap.add_argument("--cli-enc")
    ap.add_argument("--rates", default="")
    ap.add_argument("--clip-names", default="")
    args = ap.parse_args(argv)
    if args.bd_from_bench:
        return bd_from_bench(args)
    if not args.bench and not args.cli_enc:
        ap.error("--bench or --cli-enc is required")
    if args.cli_enc and not args.rates:
        ap.error("--cli-enc codes at --rates")
    # The points: QPs through the benchmark binary, or asked rates.
    qps = [int(q) for q in (args.rates or args.qps).split(",")]

    clips = sorted(os.path.join(args.clips, f) for f in os.listdir(args.clips)
                   if f.endswith(f"_{args.size}.yuv")) \
        if os.path.isdir(args.clips) else []
    if not clips:
        run(["bash", os.path.join(HERE, "h264_clips.sh"), args.clips,
             args.size, str(args.frames)])
        clips = sorted(os.path.join(args.clips, f)
                       for f in os.listdir(args.clips)
                       if f.endswith(f"_{args.size}.yuv"))
    names = [n for n in args.clip_names.split(",") if n]
    if names:
        clips = [c for c in clips
                 if os.path.basename(c)[:-len(f"_{args.size}.yuv")] in names]

    cli = bool(args.cli_enc)
    encoders = [(f"x264-{p}", encode_x264_cli if cli else encode_x264, p)
                for p in args.x264_presets.split(",")]
    if args.oh264_enc and not cli:
        encoders.append(("openh264", encode_oh264, None))
    others = [e[0] for e in encoders]
    # The benchmark binary codes ours in CAVLC only; the CLI in CABAC
    # unless --cavlc.
    with_ours = cli or not args.cabac
    ours = [f"ours{p}" for p in args.our_presets.split(",")] \
        if with_ours else []
    encoders += [(f"ours{p}", encode_ours_cli if cli else encode_ours, int(p))
                 for p in args.our_presets.split(",") if with_ours]
    rows = []
    points = {}
    with tempfile.TemporaryDirectory() as work:
        for clip in clips:
            name = os.path.basename(clip)[:-len(f"_{args.size}.yuv")]
            for enc, encode, preset in encoders:
                for qp in qps:
                    stream = os.path.join(work, f"{enc}.h264")
                    fps = encode(args, clip, stream, qp, preset)
                    bits = os.path.getsize(stream) * 8
                    y, u, v, ssim = quality(args, clip, stream, work)
                    rows.append([name, enc, qp, f"{fps:.1f}", bits,
                                 f"{y:.3f}", f"{u:.3f}", f"{v:.3f}",
                                 f"{ssim:.5f}", ""])
                    points.setdefault((name, enc), []).append((bits, y))
                    print(",".join(str(c) for c in rows[-1]), flush=True)
            pairs = [(others[0], enc) for enc in others[1:]]
            pairs += [(ref, enc) for enc in ours for ref in others]
            for ref_enc, enc in pairs:
                bd = bd_rate(points[(name, ref_enc)], points[(name, enc)])
                rows.append([name, f"{enc} vs {ref_enc}", "", "", "", "", "",
                             "", "", f"{bd:.2f}"])
                print(f"{name} {enc} BD-rate against {ref_enc}: "
                      f"{bd:.2f}%", flush=True)
    with open(args.out, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["clip", "encoder", "kbps_asked" if cli else "qp",
                    "encode_fps", "bits", "psnr_y",
                    "psnr_u", "psnr_v", "ssim", "bd_rate_pct"])
        w.writerows(rows)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
