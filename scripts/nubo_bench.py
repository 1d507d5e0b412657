#!/usr/bin/env python3
"""Figures of the nubo push, beside the RTMP push and a kernel TCP flow.

  scripts/nubo_bench.py push [--seconds 60]
      One run each of tavo-push at 544x960 / 20 fps (synthetic camera,
      sine microphone): "nubo://" to the stand-in (test/servers), then
      "rtmp://" to a private nginx, both on 127.0.0.1. Per run: CPU seconds
      (user + sys of tavo-push and its threads, from wait4) per second of
      push, peak RSS, and for nubo the glass-to-server latency p50/p95: the
      video's RTP time is the camera's capture time (ms x 90), so each
      frame's last packet arriving at the stand-in less that time. (The
      RTMP stream's time stamps start at 0, so its latency is the TavoPush
      benchmark's, bench/tavo_push_bench.cc.)

  scripts/nubo_bench.py link [--rates 1000,2000] [--seconds 40]
      In private user and network namespaces (unshare -rn), a tbf on the
      loopback at each rate R (burst 3000, latency 100 ms; the loopback's
      MTU 1500, as a TCP segment larger than the burst would never pass
      the bucket), for each R:
      a nubo push (as above, its own R), then a TCP flow with the kernel's
      BBR through the same tbf. Prints the encoder's steady target / R
      (the mean over the second half of the push of the target it was last
      given), the one-way queueing delay p50/p95 of the video packets (the
      arrival less the capture time, less the run's smallest such figure),
      and for the TCP flow BBR's bandwidth / R and srtt - min RTT (ss -tin,
      sampled every 0.25 s over the flow's second half).

Environment: TAVO_PUSH (default build/rel/tools/tavo-push, a Release
build). With --keep the folder with the logs and captures stays.
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test", "servers"))
import nubo_push_e2e_test as e2e  # noqa: E402

# The RTP time's wrap, in ms of capture time (a 90 kHz clock in 32 bits).
RTP_WRAP_MS = 2 ** 32 / 90.0


def pct(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


def measured(out, argv):
    """Runs argv, then writes its CPU seconds and peak RSS (from wait4) to
    `out`; exits with its status."""
    start = time.monotonic()
    child = subprocess.Popen(argv)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    with open(out, "w") as f:
        f.write("%f %f %d\n" % (usage.ru_utime + usage.ru_stime,
                                time.monotonic() - start, usage.ru_maxrss))
    return child.returncode


def wrapper(work, push, name):
    """An executable that runs tavo-push under `measured`, its figures in
    work/name.usage."""
    path = os.path.join(work, name + ".sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s %s --measure %s %s \"$@\"\n" % (
            sys.executable, os.path.abspath(__file__),
            os.path.join(work, name + ".usage"), push))
    os.chmod(path, 0o755)
    return path


def usage(work, name):
    with open(os.path.join(work, name + ".usage")) as f:
        cpu, wall, rss_kb = f.read().split()
    return float(cpu), float(wall), int(rss_kb)


def frame_delays(pcap):
    """(arrival of each video frame's last packet less its capture time,
    ms) and (the same for every video packet) from the stand-in's pcap."""
    last, packets = {}, []
    for pt, p, t in e2e.inbound_rtp(pcap, with_times=True):
        if pt != e2e.VIDEO_PT or p[0] & 0x20:
            continue
        stamp = struct.unpack("!I", p[4:8])[0]
        delay = (t * 1000.0 - stamp / 90.0) % RTP_WRAP_MS
        if delay > RTP_WRAP_MS / 2:
            continue  # a stamp from the future: not a capture time
        packets.append(delay)
        last[stamp] = delay
    return list(last.values()), packets


def nubo_push(push, work, seconds):
    args = ["--duration", str(seconds), "--resolution", "540p", "--fps",
            "20", "--audio", "sine"]
    return quietly(e2e.push_to_standin, wrapper(work, push, "nubo"), args,
                   work)[0]


def quietly(function, *args):
    """Calls function with tavo-push's lines kept out of the figures (they
    stay in the folder's tavo-push.log)."""
    shown = sys.stdout
    with open(os.devnull, "w") as sink:
        sys.stdout = sink
        try:
            return function(*args)
        finally:
            sys.stdout = shown


def run_push(args):
    push = os.environ.get("TAVO_PUSH",
                          os.path.join(ROOT, "build/rel/tools/tavo-push"))
    work = tempfile.mkdtemp(prefix="nubo_bench_")
    rows = []
    nubo = os.path.join(work, "nubo")
    os.makedirs(nubo)
    rc = nubo_push(push, nubo, args.seconds)
    cpu, wall, rss = usage(nubo, "nubo")
    frames, _ = frame_delays(os.path.join(nubo, "server.pcap"))
    rows.append(("nubo -> stand-in", rc, cpu / wall, rss, frames))

    rtmp = os.path.join(work, "rtmp")
    os.makedirs(rtmp)
    nginx, port = e2e.start_nginx(rtmp)
    try:
        with open(os.path.join(rtmp, "tavo-push.log"), "w") as log:
            rc = subprocess.run(
                [wrapper(rtmp, push, "rtmp"), "--url",
                 "rtmp://127.0.0.1:%d/live/s1" % port, "--duration",
                 str(args.seconds), "--resolution", "540p", "--fps", "20",
                 "--audio", "sine"],
                env=dict(os.environ, TAVO_CAMERA="synthetic"), stdout=log,
                stderr=subprocess.STDOUT, timeout=args.seconds + 120
            ).returncode
    finally:
        e2e.stop_process(nginx)
    cpu, wall, rss = usage(rtmp, "rtmp")
    rows.append(("rtmp -> nginx", rc, cpu / wall, rss, []))

    print("push of %d s at 544x960 / 20 fps, %s" % (args.seconds, push))
    print("%-18s %4s %10s %9s %22s" % ("run", "exit", "CPU cores",
                                        "peak RSS", "latency p50/p95 ms"))
    for name, rc, cores, rss, frames in rows:
        lat = "%.0f / %.0f (%d frames)" % (pct(frames, 50), pct(frames, 95),
                                          len(frames)) if frames else "-"
        print("%-18s %4d %10.3f %6.1f MB %22s" % (name, rc, cores,
                                                  rss / 1024.0, lat))
    if len(rows) == 2 and rows[1][2] > 0:
        print("nubo / rtmp: CPU %.2f, peak RSS %.2f" % (
            rows[0][2] / rows[1][2], rows[0][3] / float(rows[1][3])))
    if args.keep:
        print("kept in " + work)
    else:
        shutil.rmtree(work)


# --- the shaped link (inside the namespaces) --------------------------------

def tbf(rate_kbit):
    subprocess.run(["tc", "qdisc", "replace", "dev", "lo", "root", "tbf",
                    "rate", "%dkbit" % rate_kbit, "burst", "3000", "latency",
                    "100ms"], check=True)


def targets_over_time(log_path, start_fraction=0.5):
    """The encoder's targets (kbit/s) at the moments they were set, as
    (seconds from the first, kbit/s), from tavo-push's verbose log."""
    found = []
    with open(log_path, errors="replace") as f:
        for m in re.finditer(r"^\[\d+-\d+-\d+ (\d+):(\d+):([\d.]+)\] .*"
                             r"bitrate_control: update bitrate to (\d+)",
                             f.read(), re.M):
            t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + \
                float(m.group(3))
            found.append((t, int(m.group(4))))
    return found


def steady_target(found, start, end):
    """The time-weighted mean of the last target given, over start..end."""
    if not found:
        return float("nan")
    total, weight = 0.0, 0.0
    for i, (t, k) in enumerate(found):
        t0 = max(t, start)
        t1 = min(found[i + 1][0] if i + 1 < len(found) else end, end)
        if t1 > t0:
            total += k * (t1 - t0)
            weight += t1 - t0
    if weight == 0:
        return float(found[-1][1])
    return total / weight


def bbr_flow(rate_kbit, seconds):
    """A TCP flow with the kernel's BBR through the shaped loopback: BBR's
    bandwidth / R and srtt - min RTT (ms) sampled with ss over its second
    half."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]
    stop = threading.Event()

    def sink():
        conn, _ = server.accept()
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()

    reader = threading.Thread(target=sink)
    reader.start()
    client = socket.socket()
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"bbr")
    client.connect(("127.0.0.1", port))
    local = client.getsockname()[1]

    def source():
        chunk = b"\0" * 65536
        while not stop.is_set():
            try:
                client.send(chunk)
            except OSError:
                return

    writer = threading.Thread(target=source)
    writer.start()
    bws, queues = [], []
    begin = time.monotonic()
    while time.monotonic() - begin < seconds:
        time.sleep(0.25)
        if time.monotonic() - begin < seconds / 2:
            continue
        text = subprocess.run(
            ["ss", "-tin", "src", "127.0.0.1:%d" % local],
            capture_output=True, text=True).stdout
        bw = re.search(r"bbr:\(bw:([\d.]+)([KMG]?)bps", text)
        rtt = re.search(r" rtt:([\d.]+)/", text)
        minrtt = re.search(r"minrtt:([\d.]+)", text)
        if bw:
            scale = {"": 1e-3, "K": 1, "M": 1e3, "G": 1e6}[bw.group(2)]
            bws.append(float(bw.group(1)) * scale / rate_kbit)
        if rtt and minrtt:
            queues.append(float(rtt.group(1)) - float(minrtt.group(1)))
    stop.set()
    # A reset, not a FIN behind megabytes still queued at the shaped rate.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                      struct.pack("ii", 1, 0))
    client.shutdown(socket.SHUT_RDWR)  # wakes the writer
    writer.join()
    client.close()
    reader.join()
    server.close()
    return bws, queues


def run_link_inside(args):
    push = os.environ["TAVO_PUSH"]
    print("link: R, nubo target/R, nubo queueing p50/p95 ms, tbf drops, "
          "BBR bw/R, BBR srtt-minrtt p50/p95 ms")
    for rate in [int(r) for r in args.rates.split(",")]:
        work = os.path.join(args.inside, "r%d" % rate)
        os.makedirs(work)
        tbf(rate)
        before = tc_drops()
        rc, _ = quietly(
            e2e.push_to_standin, push, ["--duration", str(args.seconds), "--resolution", "540p",
                   "--fps", "20", "--audio", "sine", "--verbose"], work)
        dropped, sent = [a - b for a, b in zip(tc_drops(), before)]
        found = targets_over_time(os.path.join(work, "tavo-push.log"))
        start = found[0][0] if found else 0
        target = steady_target(found, start + args.seconds / 2.0,
                               start + args.seconds)
        _, packets = frame_delays(os.path.join(work, "server.pcap"))
        half = packets[len(packets) // 2:]
        base = min(packets) if packets else 0
        queue = [d - base for d in half]
        tbf(rate)
        bws, rtts = bbr_flow(rate, min(args.seconds, 20))
        print("link: %d kbit/s  exit %d  target/R %.2f  queueing %.0f / "
              "%.0f ms  drops %d of %d  |  BBR bw/R %.2f  srtt-minrtt %.1f "
              "/ %.1f ms" % (
                  rate, rc, target / rate, pct(queue, 50), pct(queue, 95),
                  dropped, dropped + sent,
                  statistics.median(bws) if bws else float("nan"),
                  pct(rtts, 50), pct(rtts, 95)))
        sys.stdout.flush()


def tc_drops():
    text = subprocess.run(["tc", "-s", "qdisc", "show", "dev", "lo"],
                          capture_output=True, text=True).stdout
    m = re.search(r"Sent \d+ bytes (\d+) pkt \(dropped (\d+)", text)
    return (int(m.group(2)), int(m.group(1))) if m else (0, 0)


def run_link(args):
    push = os.environ.get("TAVO_PUSH",
                          os.path.join(ROOT, "build/rel/tools/tavo-push"))
    work = tempfile.mkdtemp(prefix="nubo_link_")
    env = dict(os.environ, TAVO_PUSH=push, TAVO_CAMERA="synthetic")
    run = subprocess.run(
        ["unshare", "-rn", "sh", "-c",
         "ip link set lo up mtu 1500 && exec \"$@\"",
         "sh", sys.executable, os.path.abspath(__file__), "link", "--rates",
         args.rates, "--seconds", str(args.seconds), "--inside", work],
        env=env, capture_output=True, text=True,
        timeout=len(args.rates.split(",")) * (args.seconds + 200))
    sys.stdout.write("".join(line for line in run.stdout.splitlines(True)
                             if line.startswith("link:")))
    if run.returncode != 0:
        sys.stdout.write(run.stdout[-3000:] + run.stderr[-3000:])
    if args.keep:
        print("kept in " + work)
    else:
        shutil.rmtree(work)
    return run.returncode


def main():
    # The logs and recordings written here may carry stream keys: they are
    # the user's alone.
    os.umask(0o077)
    if sys.argv[1:2] == ["--measure"]:
        return measured(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("row", choices=("push", "link"))
    parser.add_argument("--seconds", type=int, default=0)
    parser.add_argument("--rates", default="1000,2000")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.row == "push":
        args.seconds = args.seconds or 60
        return run_push(args)
    args.seconds = args.seconds or 40
    if args.inside:
        return run_link_inside(args)
    return run_link(args)


if __name__ == "__main__":
    sys.exit(main() or 0)
