#!/usr/bin/env python3
"""CPU of the whole push beside ffmpeg pushing the same stream.

tavo-push (synthetic camera, sine microphone) and ffmpeg (libx264 and AAC)
publish the same picture, size, frame rate, GOP and audio (AAC-LC, 64
kbit/s, 48 kHz mono) to a private nginx (rtmp module, recording everything)
on 127.0.0.1. Each run starts N copies of one program at once, each on its
own stream; the runs alternate between the two programs (the order turns
every round). Per program and N it prints the median CPU seconds per
stream (user + sys of the process and all its threads, from wait4), the
ratio ours / ffmpeg, the peak RSS, and what each side's recordings hold:
video and audio bitrate (bytes of the packets / duration) and frame rate
(frames ffprobe counts / duration), with the CPU per recorded frame beside
(the fair figure when a busy machine keeps one side below its rate).

  scripts/push_cpu_compare.py [--seconds 30]
                              [--sizes 544x960@20,720x1280@30,1280x720@30]
                              [--streams 1,2,4] [--rounds 3] [--profile]
                              [--threads] [--test-source]
                              [--watermark image.png] [--baseline PATH]

Like with like, by default:
- the same picture: before the rounds of each size, one tavo-push is
  recorded; ffmpeg encodes that recording's pictures (decoded to raw I420,
  read looped at the frame rate);
- the same achieved bitrate: ffmpeg is asked for what makes its encoding
  of that picture hold as many bits as tavo-push's recording did (found by
  encoding the picture offline, see match_rate: x264 with a one-second
  buffer stays under its target on a picture that hardly moves, on either
  side; tavo-push's target is printed beside). Every round measures both
  recordings; a pair more than 10% apart is marked, and counted in the
  summary.
With --test-source ffmpeg encodes its own lavfi test picture at tavo-push's
target bitrate instead (the old, unequal comparison: the synthetic camera's
picture costs x264 more).

Sizes are named as the pusher names them: 544x960 is 540p, 720x1280 720p
(portrait), 1280x720 720p landscape (tavo-push --landscape).

Environment: TAVO_PUSH (default build/rel/tools/tavo-push, a Release
build), FFMPEG (default ffmpeg). The ffmpeg side uses libx264's veryfast
preset with zero latency tuning, the encoder the hardware stand-in runs;
--preset changes it. With --keep the folder with the recordings and logs
stays. With --watermark both sides lay the PNG over the picture, a quarter
of its width wide, 5% in from the top-left corner: tavo-push as its
watermark (the picture is then composed on GL, the preview presented every
frame), ffmpeg with its overlay filter.

With --baseline PATH a second tavo-push (an older build, say) runs in every
round too, in turn with the other two, and gets its own rows ("base"):
before and after figures taken under the same load.

Every tavo-push run is also timed from the inside: its CPU when the
server's recording first grows past its header (start-up to the first
packet) and from its last status line to its exit (teardown). With
--threads the CPU of each of its threads is read from /proc while it runs
and printed by thread name (median over the rounds, per second of push).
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
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# tavo-push's --resolution names and the pusher's default video bitrate
# (kbit/s, the basic mode) for each size it pushes; a size wider than tall
# is the same preset pushed landscape.
SIZES = {
    (544, 960): ("540p", 800),
    (720, 1280): ("720p", 1200),
    (1280, 720): ("720p", 1200),
    (368, 640): ("360p", 600),
    (240, 320): ("240p", 600),
}
AUDIO_KBPS = 64
AUDIO_RATE = 48000
GOP_S = 2
# Recordings whose video bitrates differ by more than this are not a like
# for like pair.
RATE_TOLERANCE = 0.10
CLK_TCK = os.sysconf("SC_CLK_TCK")
FLV_HEADER_BYTES = 13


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

    def recording(self, stream):
        return os.path.join(self.rec, stream + ".flv")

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
    if w > h:
        cmd.append("--landscape")
    if watermark:
        cmd += ["--watermark", watermark]
    return cmd


def ffmpeg_cmd(ffmpeg, url, w, h, fps, seconds, preset, kbps, watermark=None,
               picture=None):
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
            "-c:a", "aac", "-profile:a", "aac_low", "-b:a", f"{AUDIO_KBPS}k",
            "-ar", str(AUDIO_RATE), "-ac", "1", "-f", "flv", url]


def record_picture(ffmpeg, tavo_push, nginx, folder, env, w, h, fps, seconds):
    """Raw I420 of what tavo-push pushes at this size, decoded from a
    recording of it, for ffmpeg to encode the same picture; and that
    recording's measures (see recorded)."""
    name = f"picture_{w}x{h}"
    run_group([tavo_cmd(tavo_push, nginx.url(name), w, h, fps, seconds)], env,
              os.path.join(folder, name))
    time.sleep(1)  # nginx closes the recording
    raw = os.path.join(folder, name + ".yuv")
    subprocess.run([ffmpeg, "-nostdin", "-v", "error", "-y", "-i",
                    nginx.recording(name), "-an",
                    "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{w}x{h}",
                    raw], check=True)
    if os.path.getsize(raw) < w * h * 3 // 2 * fps * seconds * 9 // 10:
        sys.exit(f"push_cpu_compare: the recording of {w}x{h} is too short")
    return raw, recorded(nginx.recording(name))


def match_rate(ffmpeg, folder, picture, w, h, fps, preset, want_kbps):
    """What to ask ffmpeg for so that its recording of `picture` holds
    `want_kbps` of video: x264 with a one-second buffer stays under its
    target on a picture that hardly moves (each GOP's key frame is capped
    by the buffer, the other pictures cost little), by its own amount.
    Encodes the picture (as fast as it goes, not pushed) and scales the ask
    by what came out, up to four times, until within 3%."""
    ask = max(100, round(want_kbps))
    out = os.path.join(folder, "match.flv")
    for _ in range(4):
        subprocess.run(
            [ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "rawvideo",
             "-pix_fmt", "yuv420p", "-s", f"{w}x{h}", "-r", str(fps),
             "-i", picture, "-an", "-c:v", "libx264", "-preset", preset,
             "-tune", "zerolatency", "-b:v", f"{ask}k", "-maxrate",
             f"{ask}k", "-bufsize", f"{ask}k", "-g", str(fps * GOP_S),
             "-f", "flv", out], check=True)
        got = recorded(out)["video_kbps"]
        if got <= 0 or abs(got - want_kbps) <= 0.03 * want_kbps:
            break
        ask = max(100, round(ask * want_kbps / got))
    return ask


def read_cpu_s(pid):
    """user + sys CPU seconds of a running process (all its threads)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return None


def read_threads(pid):
    """{tid: (name, CPU seconds)} of a running process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[tid] = (name, (int(fields[11]) + int(fields[12])) / CLK_TCK)
    return out


class Watch(threading.Thread):
    """Follows one tavo-push while it runs: its CPU when the server's
    recording first grows past what the publish alone writes (the first
    packet in), its CPU at its last status line (the stop begins), and,
    with `threads`, each thread's CPU by name."""

    def __init__(self, proc, recording, seconds, threads):
        super().__init__(daemon=True)
        self.proc = proc
        self.recording = recording
        self.last_line = f"[{seconds:4d}s]"
        self.threads = threads
        self.first_packet_cpu = None
        self.stop_cpu = None
        self.per_thread = {}  # tid -> (name, CPU s), the last reading
        self.lines = []

    def read_output(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace")
            self.lines.append(line)
            if self.stop_cpu is None and line.startswith(self.last_line):
                self.stop_cpu = read_cpu_s(self.proc.pid)

    def run(self):
        reader = threading.Thread(target=self.read_output, daemon=True)
        reader.start()
        next_threads = 0.0
        while alive(self.proc.pid):
            if self.first_packet_cpu is None:
                try:
                    size = os.path.getsize(self.recording)
                except OSError:
                    size = 0
                # The publish alone leaves the FLV header (13 bytes); the
                # first audio or video tag grows the file past it.
                if size > FLV_HEADER_BYTES:
                    self.first_packet_cpu = read_cpu_s(self.proc.pid)
            now = time.time()
            if self.threads and now >= next_threads:
                got = read_threads(self.proc.pid)
                if got:
                    self.per_thread.update(got)
                next_threads = now + 0.25
            time.sleep(0.005)
        reader.join(5)


def alive(pid):
    """Whether a child still runs, leaving it to be reaped by wait4."""
    try:
        return os.waitid(os.P_PID, pid,
                         os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


def run_group(cmds, env, log_prefix, watch=None):
    """Starts every command at once; returns [(cpu_s, maxrss_kb, rc, w)],
    w the Watch of a tavo-push run (`watch` = (recordings, seconds,
    threads)), else None."""
    procs = []
    watches = []
    for i, cmd in enumerate(cmds):
        if watch:
            p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            w = Watch(p, watch[0][i], watch[1], watch[2])
            w.start()
        else:
            log = open(f"{log_prefix}.{i}.log", "w")
            p = subprocess.Popen(cmd, env=env, stdout=log,
                                 stderr=subprocess.STDOUT)
            log.close()
            w = None
        procs.append(p)
        watches.append(w)
    out = []
    for i, (p, w) in enumerate(zip(procs, watches)):
        if w:
            w.join()
            with open(f"{log_prefix}.{i}.log", "w") as log:
                log.writelines(w.lines)
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.append((ru.ru_utime + ru.ru_stime, ru.ru_maxrss, p.returncode, w))
    return out


def recorded(path):
    """{frames, fps, video_kbps, audio_kbps, seconds} of a recording."""
    empty = {"frames": 0, "fps": 0.0, "video_kbps": 0.0, "audio_kbps": 0.0,
             "seconds": 0.0}
    if not os.path.exists(path):
        return empty
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "packet=codec_type,size,pts_time:format=duration", "-of", "json",
         path], capture_output=True, text=True)
    try:
        info = json.loads(r.stdout)
        duration = float(info["format"]["duration"])
    except (KeyError, ValueError):
        return empty
    sizes = {"video": 0, "audio": 0}
    frames = 0
    for pkt in info.get("packets", []):
        kind = pkt.get("codec_type")
        if kind in sizes:
            sizes[kind] += int(pkt.get("size", 0))
            frames += kind == "video"
    if duration <= 0:
        return empty
    return {"frames": frames, "fps": frames / duration,
            "video_kbps": sizes["video"] * 8 / duration / 1000,
            "audio_kbps": sizes["audio"] * 8 / duration / 1000,
            "seconds": duration}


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


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    # The logs and recordings written here may carry stream keys: they are
    # the user's alone.
    os.umask(0o077)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--sizes", default="544x960@20,720x1280@30,1280x720@30")
    ap.add_argument("--streams", default="1,2,4")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--preset", default="veryfast")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--test-source", action="store_true",
                    help="ffmpeg encodes its own lavfi test picture at the"
                    " pusher's target bitrate (simpler to encode than"
                    " tavo-push's picture: not like with like)")
    ap.add_argument("--same-picture", action="store_true",
                    help=argparse.SUPPRESS)  # the default now
    ap.add_argument("--watermark", metavar="PNG",
                    help="both sides lay this image over the picture")
    ap.add_argument("--threads", action="store_true",
                    help="print tavo-push's CPU by thread name")
    ap.add_argument("--baseline", metavar="PATH",
                    help="also run this tavo-push in every round (its own"
                    " rows, marked base)")
    ap.add_argument("--profile", action="store_true",
                    help="then push once more under perf and print where"
                    " tavo-push's CPU goes (threads, libraries, functions)")
    a = ap.parse_args()

    tavo_push = os.environ.get("TAVO_PUSH",
                               os.path.join(ROOT, "build/rel/tools/tavo-push"))
    ffmpeg = os.environ.get("FFMPEG", "ffmpeg")
    baseline = a.baseline
    for tool in (tavo_push, ffmpeg, "ffprobe", "nginx") + (
            (baseline,) if baseline else ()):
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
    asked = {}  # (w, h, fps) -> (tavo target, ffmpeg asked) kbit/s
    try:
        for w, h, fps in sizes:
            picture = None
            target = SIZES[(w, h)][1]
            ffmpeg_kbps = target
            if not a.test_source:
                picture, cal = record_picture(ffmpeg, tavo_push, nginx,
                                              folder, env, w, h, fps,
                                              a.seconds)
                ffmpeg_kbps = match_rate(ffmpeg, folder, picture, w, h, fps,
                                         a.preset, cal["video_kbps"])
                print(f"# {w}x{h}@{fps}: tavo-push's target {target} kbit/s,"
                      f" its recording {cal['video_kbps']:.0f} kbit/s video,"
                      f" {cal['audio_kbps']:.0f} audio, {cal['fps']:.2f} fps:"
                      f" ffmpeg is asked {ffmpeg_kbps} kbit/s", flush=True)
            asked[(w, h, fps)] = (target, ffmpeg_kbps)
            for n in streams:
                for rnd in range(a.rounds):
                    order = ["tavo", "ffmpeg"]
                    if baseline:
                        order.append("base")
                        order = order[rnd % 3:] + order[:rnd % 3]
                    elif rnd % 2:
                        order.reverse()
                    for prog in order:
                        names = [f"{prog}_{w}x{h}_{n}_{rnd}_{i}"
                                 for i in range(n)]
                        watch = None
                        if prog in ("tavo", "base"):
                            cmds = [tavo_cmd(tavo_push if prog == "tavo"
                                             else baseline, nginx.url(s), w, h,
                                             fps, a.seconds, watermark)
                                    for s in names]
                            watch = ([nginx.recording(s) for s in names],
                                     a.seconds, a.threads)
                        else:
                            cmds = [ffmpeg_cmd(ffmpeg, nginx.url(s), w, h, fps,
                                               a.seconds, a.preset,
                                               ffmpeg_kbps, watermark, picture)
                                    for s in names]
                        load_before = os.getloadavg()[0]
                        t0 = time.time()
                        got = run_group(cmds, env,
                                        os.path.join(folder, names[0]), watch)
                        wall = time.time() - t0
                        time.sleep(1)  # nginx closes the recordings
                        recs = [recorded(nginx.recording(s)) for s in names]
                        frames = sum(r["frames"] for r in recs)
                        cpu = sum(c for c, _, _, _ in got)
                        row = {
                            "cpu_per_stream": cpu / n,
                            # Comparable when a loaded machine keeps one
                            # side below its frame rate.
                            "cpu_ms_per_frame": cpu * 1000 / max(frames, 1),
                            "rss_mb": max(r for _, r, _, _ in got) / 1024.0,
                            "fps": min(r["fps"] for r in recs),
                            "video_kbps": statistics.mean(
                                r["video_kbps"] for r in recs),
                            "audio_kbps": statistics.mean(
                                r["audio_kbps"] for r in recs),
                            "failed": sum(1 for _, _, rc, _ in got if rc != 0),
                            "wall": wall,
                            # Other work on the machine slows both sides
                            # and wakes the encoders' threads later.
                            "load": max(load_before, os.getloadavg()[0]),
                        }
                        watches = [wt for _, _, _, wt in got if wt]
                        if watches:
                            total = [c for c, _, _, _ in got]
                            row["startup"] = med(wt.first_packet_cpu
                                                 for wt in watches)
                            row["teardown"] = med(
                                (t - wt.stop_cpu) if wt.stop_cpu is not None
                                and t is not None else None
                                for wt, t in zip(watches, total))
                            threads = {}
                            for wt in watches:
                                for name, c in wt.per_thread.values():
                                    threads[name] = threads.get(name, 0) + c
                            row["threads"] = {k: v / n
                                              for k, v in threads.items()}
                        results.setdefault((w, h, fps, n, prog), []).append(row)
                        extra = ""
                        if "startup" in row:
                            extra = (f", start-up {row['startup']:.2f} +"
                                     f" teardown {row['teardown']:.2f} CPU s")
                        print(f"# {prog:6s} {w}x{h}@{fps} N={n} round {rnd + 1}:"
                              f" {row['cpu_per_stream']:.2f} CPU s/stream,"
                              f" {row['rss_mb']:.0f} MB,"
                              f" video {row['video_kbps']:.0f} kbit/s,"
                              f" audio {row['audio_kbps']:.0f} kbit/s,"
                              f" {row['fps']:.2f} fps recorded,"
                              f" {row['cpu_ms_per_frame']:.1f} CPU ms/frame,"
                              f" {row['failed']} failed, {wall:.1f} s wall,"
                              f" load {row['load']:.1f}{extra}",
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
          " (min..max), " + ("ffmpeg's test picture at tavo-push's target"
                             if a.test_source else
                             "the same picture at the same achieved bitrate")
          + (f", watermark {a.watermark}" if watermark else ""))
    print("size@fps      N  tavo CPU s/stream  ffmpeg CPU s/stream  ratio"
          "   tavo RSS MB  ffmpeg RSS MB (ratio)  tavo fps  ffmpeg fps"
          "  video kbit/s tavo/ffmpeg (asked)  audio kbit/s"
          "  CPU ms/frame tavo/ffmpeg (ratio)")
    mismatched = 0
    for w, h, fps in sizes:
        for n in streams:
            for prog in ["tavo"] + (["base"] if baseline else []):
                t = results[(w, h, fps, n, prog)]
                f = results[(w, h, fps, n, "ffmpeg")]
                tc = [r["cpu_per_stream"] for r in t]
                fc = [r["cpu_per_stream"] for r in f]
                tm = [r["cpu_ms_per_frame"] for r in t]
                fm = [r["cpu_ms_per_frame"] for r in f]
                ratio = med(tc) / max(med(fc), 1e-9)
                tr = med(r["rss_mb"] for r in t)
                fr = med(r["rss_mb"] for r in f)
                tv = med(r["video_kbps"] for r in t)
                fv = med(r["video_kbps"] for r in f)
                target, ffmpeg_kbps = asked[(w, h, fps)]
                for rt, rf in zip(t, f):
                    if abs(rt["video_kbps"] - rf["video_kbps"]) > \
                            RATE_TOLERANCE * max(rt["video_kbps"],
                                                 rf["video_kbps"]):
                        mismatched += 1
                mark = " base" if prog == "base" else ""
                print(f"{w}x{h}@{fps:<3d} {n:2d}{mark}  "
                      f"{med(tc):6.2f} ({min(tc):.2f}..{max(tc):.2f})"
                      f"  {med(fc):6.2f} ({min(fc):.2f}..{max(fc):.2f})"
                      f"  {ratio:5.2f}x"
                      f"  {tr:9.0f}  {fr:13.0f} ({tr / max(fr, 1e-9):.2f}x)"
                      f"  {med(r['fps'] for r in t):8.2f}"
                      f"  {med(r['fps'] for r in f):10.2f}"
                      f"  {tv:.0f}/{fv:.0f} ({target}/{ffmpeg_kbps})"
                      f"  {med(r['audio_kbps'] for r in t):.0f}/"
                      f"{med(r['audio_kbps'] for r in f):.0f}"
                      f"  {med(tm):.1f}/{med(fm):.1f}"
                      f" ({med(tm) / max(med(fm), 1e-9):.2f}x)")
                print(f"{'':17s}tavo-push start-up to the first packet"
                      f" {med(r.get('startup') for r in t):.2f} CPU s,"
                      " teardown"
                      f" {med(r.get('teardown') for r in t):.2f} CPU s")
                if a.threads:
                    names = sorted({k for r in t
                                    for k in r.get("threads", {})},
                                   key=lambda k: -med(r["threads"].get(k, 0)
                                                      for r in t))
                    whole = med(tc)
                    print(f"{'':17s}tavo-push CPU by thread (CPU s per second"
                          " of push, share of the process):")
                    for name in names:
                        v = med(r["threads"].get(name, 0) for r in t)
                        if v < 0.005 * a.seconds:
                            continue
                        print(f"{'':19s}{name:16s} {v / a.seconds:6.3f}"
                              f"  {100 * v / max(whole, 1e-9):5.1f}%")
    loads = [r["load"] for rows in results.values() for r in rows]
    print(f"machine load (1-minute average) during the runs: "
          f"{min(loads):.1f}..{max(loads):.1f} on {os.cpu_count()} CPUs")
    if mismatched:
        print(f"{mismatched} round pair(s) more than"
              f" {RATE_TOLERANCE:.0%} apart in video bitrate: not like with"
              " like")
    failures = sum(r["failed"] for rows in results.values() for r in rows)
    if failures:
        print(f"{failures} push(es) exited with an error (logs kept with"
              " --keep)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
