#!/usr/bin/env python3
"""tavo-push for 60 s at 720p/20 fps with --effects smooth=0.7,white=0.5,
beside the same run without effects, one after the other to one local
nginx. Prints each run's frame rate (frames in the recording over its
length), the push's CPU ms per frame, and with effects the per-second mean
effect ms per frame (p50/p95) against the 33 ms budget of a 720p/30 push.
Target: the frame rate with effects within 10 % of the rate without.

  TAVO_PUSH=build/ci-rel/tools/tavo-push python3 bench/effects_push_bench.py
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "scripts"))
from effects_push_check import start_nginx  # noqa: E402

SECONDS = int(os.environ.get("PUSH_SECONDS", "60"))


def frames_and_length(recording):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=nb_read_frames:format=duration", "-of",
         "default=nw=1", recording],
        check=True, capture_output=True, text=True).stdout
    frames = int(re.search(r"nb_read_frames=(\d+)", out).group(1))
    length = float(re.search(r"duration=([\d.]+)", out).group(1))
    return frames, length


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))]


def run(tavo_push, port, rec, name, effects):
    cmd = [tavo_push, "--url", f"rtmp://127.0.0.1:{port}/live/{name}",
           "--duration", str(SECONDS), "--resolution", "720p", "--fps", "20"]
    if effects:
        cmd += ["--effects", effects]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=SECONDS + 60,
                         env=dict(os.environ, EGL_PLATFORM="surfaceless"))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if out.returncode != 0:
        raise RuntimeError(f"{name}: tavo-push exited {out.returncode}:\n"
                           f"{out.stdout[-2000:]}{out.stderr[-2000:]}")
    cpu_ms = 1000 * ((after.ru_utime - before.ru_utime) +
                     (after.ru_stime - before.ru_stime))
    frames, length = frames_and_length(os.path.join(rec, f"{name}.flv"))
    effect_ms = [float(m) for m in
                 re.findall(r"effects=([\d.]+) ms/frame", out.stdout)]
    return frames / length, cpu_ms / max(frames, 1), effect_ms


def main():
    tavo_push = os.environ.get("TAVO_PUSH", "build/ci-rel/tools/tavo-push")
    work = tempfile.mkdtemp(prefix="effects_push_bench_")
    nginx, port, rec = start_nginx(work)
    try:
        plain = run(tavo_push, port, rec, "plain", None)
        fx = run(tavo_push, port, rec, "fx", "smooth=0.7,white=0.5")
    finally:
        nginx.terminate()
        nginx.wait(10)
    shutil.rmtree(work, ignore_errors=True)
    print(f"without effects: {plain[0]:.2f} fps, {plain[1]:.1f} CPU ms/frame")
    print(f"with effects:    {fx[0]:.2f} fps, {fx[1]:.1f} CPU ms/frame")
    if fx[2]:
        print(f"effect ms/frame (per-second means): "
              f"p50 {percentile(fx[2], 0.5):.2f}, "
              f"p95 {percentile(fx[2], 0.95):.2f} (budget 33 ms)")
    ratio = fx[0] / plain[0]
    print(f"frame rate with effects / without: {ratio:.3f} "
          f"({'met' if ratio >= 0.9 else 'NOT met'}: within 10 %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
