#!/usr/bin/env python3
"""CPU of the whole push beside ffmpeg pushing the same stream.

tavo-push (synthetic camera, sine microphone) and ffmpeg (a lavfi test
picture and a sine, libx264 and AAC) publish the same size, frame rate,
video and audio bitrates and GOP to a private nginx (rtmp module, recording
everything) on 127.0.0.1. Each run starts N copies of one program at once,
each on its own stream; the runs alternate between the two programs (the
order turns every round). Per program and N it prints the median CPU
seconds per stream (user + sys of the process and all its threads, from
wait4), the ratio ours / ffmpeg, the peak RSS and the frame rate of the
recordings (frames ffprobe counts / their duration) with the CPU per
recorded frame beside (the fair figure when a busy machine keeps one side
below its rate).

  scripts/push_cpu_compare.py [--seconds 30] [--sizes 544x960@20,720x1280@30]
                              [--streams 1,2,4] [--rounds 3] [--profile]
                              [--same-picture]
                              [--watermark image.png]

Environment: TAVO_PUSH (default build/rel/tools/tavo-push, a Release
build), FFMPEG (default ffmpeg). The ffmpeg side uses libx264's veryfast
preset with zero latency tuning, the encoder the hardware stand-in runs;
--preset changes it. Both sides then set the same x264 options but for
key frames (forced every GOP by our session, scene cuts off). The synthetic
camera's picture costs x264 more than ffmpeg's test source; with
--same-picture ffmpeg encodes tavo-push's own picture instead (decoded from
one recorded push per size, read raw). With --keep the folder with the
recordings and logs stays. With --watermark both sides lay the PNG over the
picture, a quarter of its width wide, 5% in from the top-left corner:
tavo-push as its watermark (the picture is then composed on GL, the preview
presented every frame), ffmpeg with its overlay filter.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# tavo-push's --resolution names and the pusher's default video bitrate
# (kbit/s, the basic mode) for each size it pushes.
SIZES = {
    (544, 960): ("540p", 800),
    (720, 1280): ("720p", 1200),
    (368, 640): ("360p", 600),
    (240, 320): ("240p", 600),
}
AUDIO_KBPS = 64
AUDIO_RATE = 48000
GOP_S = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, folder):
        self.folder = folder
        self.rec = os.path.join(folder, "rec")
        os.makedirs(self.rec, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process off;
worker_processes 1;
error_log {folder}/error.log info;
pid {folder}/nginx.pid;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events {{ worker_connections 256; }}
rtmp {{
  server {{
    listen 127.0.0.1:{self.port};
    application live {{
      live on;
      record all;
      record_path {self.rec};
    }}
  }}
}}
""")
        self.proc = subprocess.Popen(
            ["nginx", "-p", folder + "/", "-c", conf, "-e",
             os.path.join(folder, "error.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), 0.2):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        sys.exit("push_cpu_compare: nginx did not start")

    def url(self, stream):
        return f"rtmp://127.0.0.1:{self.port}/live/{stream}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # finishes the recordings
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# Where --watermark puts the image, as fractions of the picture's width and
# height (tavo-push places it the same way).
WATERMARK_AT = 0.05
WATERMARK_WIDTH = 0.25


def tavo_cmd(tavo_push, url, w, h, fps, seconds, watermark=None):
    cmd = [tavo_push, "--url", url, "--duration", str(seconds),
           "--resolution", SIZES[(w, h)][0], "--fps", str(fps),
           "--audio", "sine"]
    if watermark:
        cmd += ["--watermark", watermark]
    return cmd


def ffmpeg_cmd(ffmpeg, url, w, h, fps, seconds, preset, watermark=None,
               picture=None):
    kbps = SIZES[(w, h)][1]
    overlay = []
    if watermark:
        # The still image looped at the stream's rate, scaled once to its
        # width on the picture.
        overlay = ["-loop", "1", "-framerate", str(fps), "-i", watermark,
                   "-filter_complex",
                   f"[2:v]scale={round(w * WATERMARK_WIDTH)}:-1[mark];"
                   f"[0:v][mark]overlay={round(w * WATERMARK_AT)}:"
                   f"{round(h * WATERMARK_AT)}:shortest=1[v]",
                   "-map", "[v]", "-map", "1:a"]
    if picture:
        # Looped, so that a recording a little short still fills the push.
        video_in = ["-stream_loop", "-1", "-f", "rawvideo",
                    "-pix_fmt", "yuv420p", "-s", f"{w}x{h}", "-r", str(fps),
                    "-i", picture]
    else:
        video_in = ["-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={fps}"]
    return [ffmpeg, "-nostdin", "-v", "error", "-re"] + video_in + [
            "-re", "-f", "lavfi",
            "-i", f"sine=frequency=440:sample_rate={AUDIO_RATE}",
            *overlay,
            "-t", str(seconds),
            "-c:v", "libx264", "-preset", preset, "-tune", "zerolatency",
            "-pix_fmt", "yuv420p", "-b:v", f"{kbps}k",
            "-maxrate", f"{kbps}k", "-bufsize", f"{kbps}k",
            "-g", str(fps * GOP_S), "-threads", "0",
            "-c:a", "aac", "-b:a", f"{AUDIO_KBPS}k", "-ar", str(AUDIO_RATE),
            "-ac", "1", "-f", "flv", url]


def record_picture(ffmpeg, tavo_push, nginx, folder, env, w, h, fps, seconds):
    """Raw I420 of what tavo-push pushes at this size, decoded from a
    recording of it, for ffmpeg to encode the same picture."""
    name = f"picture_{w}x{h}"
    run_group([tavo_cmd(tavo_push, nginx.url(name), w, h, fps, seconds)], env,
              os.path.join(folder, name))
    time.sleep(1)  # nginx closes the recording
    raw = os.path.join(folder, name + ".yuv")
    subprocess.run([ffmpeg, "-nostdin", "-v", "error", "-y", "-i",
                    os.path.join(nginx.rec, name + ".flv"), "-an",
                    "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{w}x{h}",
                    raw], check=True)
    if os.path.getsize(raw) < w * h * 3 // 2 * fps * seconds * 9 // 10:
        sys.exit(f"push_cpu_compare: the recording of {w}x{h} is too short")
    return raw


def run_group(cmds, env, log_prefix):
    """Starts every command at once; returns [(cpu_s, maxrss_kb, rc)]."""
    procs = []
    for i, cmd in enumerate(cmds):
        log = open(f"{log_prefix}.{i}.log", "w")
        procs.append(subprocess.Popen(cmd, env=env, stdout=log,
                                      stderr=subprocess.STDOUT))
        log.close()
    out = []
    for p in procs:
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.append((ru.ru_utime + ru.ru_stime, ru.ru_maxrss, p.returncode))
    return out


def recorded_video(path):
    """(frames, frames a second) of a recording's video."""
    if not os.path.exists(path):
        return 0, 0.0
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
         "-show_entries", "stream=nb_read_packets:format=duration",
         "-of", "json", path], capture_output=True, text=True)
    try:
        info = json.loads(r.stdout)
        frames = int(info["streams"][0]["nb_read_packets"])
        duration = float(info["format"]["duration"])
        return frames, frames / duration if duration > 0 else 0.0
    except (KeyError, IndexError, ValueError):
        return 0, 0.0


def profile(folder, cmd, env):
    if not shutil.which("perf"):
        print("# perf is missing: no profile")
        return
    data = os.path.join(folder, "perf.data")
    with open(os.path.join(folder, "profile.log"), "w") as log:
        subprocess.run(["perf", "record", "-F", "499", "-o", data, "--"] + cmd,
                       env=env, stdout=log, stderr=subprocess.STDOUT)
    for sort, rows in (("comm", 12), ("dso", 12), ("comm,dso", 15),
                       ("sym", 25)):
        r = subprocess.run(["perf", "report", "-i", data, "--stdio",
                            "--no-children", "--sort", sort,
                            "--percent-limit", "0.5"],
                           capture_output=True, text=True)
        lines = [ln for ln in r.stdout.splitlines()
                 if ln.strip() and not ln.startswith("#")]
        print(f"\n# tavo-push profile by {sort} (top {rows}):")
        for ln in lines[:rows]:
            print(ln.rstrip())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--sizes", default="544x960@20,720x1280@30")
    ap.add_argument("--streams", default="1,2,4")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--preset", default="veryfast")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--same-picture", action="store_true",
                    help="ffmpeg encodes the picture tavo-push pushed (decoded"
                    " from a recording of it) instead of its test source,"
                    " which is simpler to encode")
    ap.add_argument("--watermark", metavar="PNG",
                    help="both sides lay this image over the picture")
    ap.add_argument("--profile", action="store_true",
                    help="then push once more under perf and print where"
                    " tavo-push's CPU goes (threads, libraries, functions)")
    a = ap.parse_args()

    tavo_push = os.environ.get("TAVO_PUSH",
                               os.path.join(ROOT, "build/rel/tools/tavo-push"))
    ffmpeg = os.environ.get("FFMPEG", "ffmpeg")
    for tool in (tavo_push, ffmpeg, "ffprobe", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"push_cpu_compare: {tool} is missing")
    watermark = os.path.abspath(a.watermark) if a.watermark else None
    if watermark and not os.path.isfile(watermark):
        sys.exit(f"push_cpu_compare: cannot read {a.watermark}")
    if not os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"):
        sys.exit("push_cpu_compare: nginx's rtmp module is missing")

    sizes = []
    for item in a.sizes.split(","):
        dims, fps = item.split("@")
        w, h = (int(v) for v in dims.split("x"))
        if (w, h) not in SIZES:
            sys.exit(f"push_cpu_compare: tavo-push has no size {w}x{h}")
        sizes.append((w, h, int(fps)))
    streams = [int(n) for n in a.streams.split(",")]

    env = dict(os.environ)
    env["TAVO_CAMERA"] = "synthetic"
    if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
        env.setdefault("EGL_PLATFORM", "surfaceless")

    folder = tempfile.mkdtemp(prefix="push_cpu_compare.")
    nginx = Nginx(folder)
    results = {}  # (w, h, fps, n, program) -> list of per-round dicts
    try:
        for w, h, fps in sizes:
            picture = None
            if a.same_picture:
                picture = record_picture(ffmpeg, tavo_push, nginx, folder, env,
                                         w, h, fps, a.seconds)
            for n in streams:
                for rnd in range(a.rounds):
                    order = ["tavo", "ffmpeg"]
                    if rnd % 2:
                        order.reverse()
                    for prog in order:
                        names = [f"{prog}_{w}x{h}_{n}_{rnd}_{i}"
                                 for i in range(n)]
                        if prog == "tavo":
                            cmds = [tavo_cmd(tavo_push, nginx.url(s), w, h,
                                             fps, a.seconds, watermark)
                                    for s in names]
                        else:
                            cmds = [ffmpeg_cmd(ffmpeg, nginx.url(s), w, h, fps,
                                               a.seconds, a.preset, watermark,
                                               picture)
                                    for s in names]
                        load_before = os.getloadavg()[0]
                        t0 = time.time()
                        got = run_group(cmds, env,
                                        os.path.join(folder, names[0]))
                        wall = time.time() - t0
                        time.sleep(1)  # nginx closes the recordings
                        videos = [recorded_video(os.path.join(nginx.rec,
                                                              s + ".flv"))
                                  for s in names]
                        fpss = [f for _, f in videos]
                        frames = sum(n_f for n_f, _ in videos)
                        cpu = sum(c for c, _, _ in got)
                        row = {
                            "cpu_per_stream": cpu / n,
                            # Comparable when a loaded machine keeps one
                            # side below its frame rate.
                            "cpu_ms_per_frame": cpu * 1000 / max(frames, 1),
                            "rss_mb": max(r for _, r, _ in got) / 1024.0,
                            "fps": min(fpss),
                            "failed": sum(1 for _, _, rc in got if rc != 0),
                            "wall": wall,
                            # Other work on the machine slows both sides
                            # and wakes the encoders' threads later.
                            "load": max(load_before, os.getloadavg()[0]),
                        }
                        results.setdefault((w, h, fps, n, prog), []).append(row)
                        print(f"# {prog:6s} {w}x{h}@{fps} N={n} round {rnd + 1}:"
                              f" {row['cpu_per_stream']:.2f} CPU s/stream,"
                              f" {row['rss_mb']:.0f} MB,"
                              f" {row['fps']:.2f} fps recorded,"
                              f" {row['cpu_ms_per_frame']:.1f} CPU ms/frame,"
                              f" {row['failed']} failed, {wall:.1f} s wall,"
                              f" load {row['load']:.1f}",
                              flush=True)
        if a.profile:
            w, h, fps = sizes[0]
            profile(folder, tavo_cmd(tavo_push, nginx.url("profile"), w, h,
                                     fps, a.seconds, watermark), env)
    finally:
        nginx.stop()
        if not a.keep:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"# recordings and logs: {folder}")

    print(f"\n{a.seconds} s pushes, medians of {a.rounds} interleaved rounds"
          " (min..max)" + (f", watermark {a.watermark}" if watermark else ""))
    print("size@fps      N  tavo CPU s/stream  ffmpeg CPU s/stream  ratio"
          "   tavo RSS MB  ffmpeg RSS MB  tavo fps  ffmpeg fps"
          "  CPU ms/frame tavo/ffmpeg (ratio)")
    for w, h, fps in sizes:
        for n in streams:
            t = results[(w, h, fps, n, "tavo")]
            f = results[(w, h, fps, n, "ffmpeg")]
            tc = [r["cpu_per_stream"] for r in t]
            fc = [r["cpu_per_stream"] for r in f]
            tm = [r["cpu_ms_per_frame"] for r in t]
            fm = [r["cpu_ms_per_frame"] for r in f]
            ratio = statistics.median(tc) / max(statistics.median(fc), 1e-9)
            print(f"{w}x{h}@{fps:<3d} {n:2d}  "
                  f"{statistics.median(tc):6.2f} ({min(tc):.2f}..{max(tc):.2f})"
                  f"  {statistics.median(fc):6.2f} ({min(fc):.2f}..{max(fc):.2f})"
                  f"  {ratio:5.2f}x"
                  f"  {statistics.median(r['rss_mb'] for r in t):9.0f}"
                  f"  {statistics.median(r['rss_mb'] for r in f):13.0f}"
                  f"  {statistics.median(r['fps'] for r in t):8.2f}"
                  f"  {statistics.median(r['fps'] for r in f):10.2f}"
                  f"  {statistics.median(tm):.1f}/{statistics.median(fm):.1f}"
                  f" ({statistics.median(tm) / max(statistics.median(fm), 1e-9):.2f}x)")
    loads = [r["load"] for rows in results.values() for r in rows]
    print(f"machine load (1-minute average) during the runs: "
          f"{min(loads):.1f}..{max(loads):.1f} on {os.cpu_count()} CPUs")
    failures = sum(r["failed"] for rows in results.values() for r in rows)
    if failures:
        print(f"{failures} push(es) exited with an error (logs kept with"
              " --keep)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
