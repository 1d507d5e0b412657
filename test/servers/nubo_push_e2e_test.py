"""End to end: tools/tavo-push publishes a "nubo://" URL to the stand-in on
127.0.0.1, through the real signaling, QoS engine, call, RTP and pacing;
the stand-in's receiving role depacketizes the video it records to Annex B,
which `ffmpeg -xerror` must decode whole.

Two uses:
  nubo_push_e2e_test.py --verdict [tavo-push options...]
      scripts/push_check.sh's nubo mode (PUSH_SERVER=nubo, scripts/run.sh
      --nubo): one push to the stand-in, the checks, the same "verdict:"
      line and exit status as the RTMP mode. Environment as push_check.sh's
      (TAVO_PUSH, PUSH_SECONDS, PUSH_FPS_TOLERANCE, PUSH_OUT). It leaves
      video.h264 (what the stand-in received), tavo-push.log and
      trace_ids.txt (what the stand-in's PUB answers gave) in PUSH_OUT.
  nubo_push_e2e_test.py
      the test: that nubo mode, run through scripts/push_check.sh with an
      SEI message of 100 bytes holding 00 00 01, repeat 3; the SEI must
      reach the stand-in exactly, the push's trace id must be the
      stand-in's, and the push must report its start and its stop.
      TAVO_NUBO_PUSH_SECONDS (default 3) lengthens the run. In CI (CI set) a
      missing peer fails; locally it skips.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# What the SDK offers for H.264 and for transport-wide sequence numbers.
VIDEO_PT = 100
TRANSPORT_CC_ID = 5
# The user-data UUID the Nubo output puts before every SEI message.
NUBO_SEI_UUID = bytes([0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                       0x96, 0x75, 0x19, 0xd4, 0x19, 0x81, 0x03, 0x07])
RESOLUTIONS = {"240p": (240, 320), "360p": (368, 640), "540p": (544, 960),
               "720p": (720, 1280), "1080p": (1088, 1920)}


def push_to_standin(push, args, out):
    """Starts the stand-in's Kolt and receiver roles, runs `push` with
    `args` plus the stand-in's URL, and leaves what the stand-in received in
    `out`. Returns (tavo-push's exit status, receiver stats line)."""
    server = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "rtc_standin.py"),
         "--hooks", os.path.join(HERE, "kolt_responder.py"),
         "--pcap", os.path.join(out, "server.pcap")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def command(line):
        server.stdin.write(line + "\n")
        server.stdin.flush()
        return server.stdout.readline().strip()

    try:
        port = int(server.stdout.readline().split()[1].split("=")[1])
        reply = command("receiver on %d %d" % (VIDEO_PT, TRANSPORT_CC_ID))
        if reply != "OK":
            raise RuntimeError("stand-in: " + reply)
        url = "nubo://sfu.test/live/s1@sfu_ip=127.0.0.1&sfu_port=%d" % port
        env = dict(os.environ)
        env.setdefault("TAVO_CAMERA", "synthetic")
        with open(os.path.join(out, "tavo-push.log"), "w") as log:
            # Shown as it comes (as the RTMP mode's tee does) and kept.
            run = subprocess.Popen([push, "--url", url] + args, env=env,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
            for line in run.stdout:
                sys.stdout.write(line)
                sys.stdout.flush()
                log.write(line)
            rc = run.wait(timeout=120)
        stats = command("receiver_stats")
        command("receiver_annexb " + os.path.join(out, "video.h264"))
        trace_ids = command("hook trace_ids")
        with open(os.path.join(out, "trace_ids.txt"), "w") as f:
            f.write(trace_ids[3:] if trace_ids.startswith("OK ") else "")
            f.write("\n")
    finally:
        server.stdin.close()
        server.wait(timeout=20)
        server.stdout.close()
    return rc, stats


def verdict(argv):
    """push_check.sh's nubo mode; the exit status."""
    push = os.environ.get("TAVO_PUSH", "build/run/tools/tavo-push")
    seconds = float(os.environ.get("PUSH_SECONDS", "15"))
    fps_tolerance = float(os.environ.get("PUSH_FPS_TOLERANCE", "0.05"))
    out = os.environ.get("PUSH_OUT") or tempfile.mkdtemp(prefix="nubo_push_")
    os.makedirs(out, exist_ok=True)
    width, height, fps, verbose = 544, 960, 20.0, False
    for i, a in enumerate(argv):
        value = argv[i + 1] if i + 1 < len(argv) else ""
        if a == "--duration":
            seconds = float(value)
        elif a == "--fps":
            fps = float(value)
        elif a == "--resolution":
            width, height = RESOLUTIONS.get(value, (544, 960))
        elif a == "--verbose":
            verbose = True
    if "--duration" not in argv:
        argv = ["--duration", "%d" % seconds] + argv

    problems = []
    rc, stats = push_to_standin(push, argv, out)
    if rc != 0:
        problems.append("tavo-push exited with %s" % rc)
    with open(os.path.join(out, "tavo-push.log"), errors="replace") as f:
        log = f.read().splitlines()
    if not verbose:
        own = re.compile(r"^(tavo-push: |\[ *[0-9]+s\] )")
        foreign = [l for l in log if l.strip() and not own.match(l)]
        if foreign:
            problems.append("tavo-push printed %d lines not its own "
                            "(first: %s)" % (len(foreign), foreign[0][:100]))
    annexb = os.path.join(out, "video.h264")
    rows = []
    if not os.path.exists(annexb) or os.path.getsize(annexb) == 0:
        problems.append("no video received")
    else:
        strict = subprocess.run(
            ["ffmpeg", "-v", "error", "-xerror", "-i", annexb,
             "-f", "null", "-"], capture_output=True, text=True, timeout=120)
        if strict.returncode != 0:
            problems.append("ffmpeg -xerror: %s" % (
                strict.stderr.strip().splitlines() or ["failed"])[0])
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0",
             "-show_entries", "frame=pict_type,width,height",
             "-of", "csv=p=0", annexb],
            capture_output=True, text=True, timeout=120)
        rows = [r.split(",") for r in probe.stdout.split()]
        if rows and rows[0][2:3] != ["I"]:
            problems.append("first frame %s, not I" % rows[0][2:3])
        odd = [r for r in rows if r[:2] != [str(width), str(height)]]
        if odd:
            problems.append("%d pictures not %dx%d (first: %s)" %
                            (len(odd), width, height, "x".join(odd[0][:2])))
    # The push starts a second or two into the run and the receiver drops
    # what it cannot complete: the count is judged loosely, at least 10.
    least = max(10, int((1 - fps_tolerance) * fps * (seconds - 3)))
    if len(rows) < least:
        problems.append("%d frames decoded, fewer than %d" % (len(rows),
                                                              least))
    print("recording: %s (%d bytes)" % (
        annexb, os.path.getsize(annexb) if os.path.exists(annexb) else 0))
    print("picture:   %s" % ("x".join(rows[0][:2]) if rows else "none"))
    print("frames:    %d decoded (at least %d)" % (len(rows), least))
    print("receiver:  %s" % stats)
    print("decode:    %s" % ("clean" if not any(
        p.startswith("ffmpeg") for p in problems) else "errors"))
    if problems:
        print("verdict:   FAIL: " + "; ".join(problems))
        return 1
    print("verdict:   OK")
    return 0


def need(tool):
    if shutil.which(tool) or os.path.exists(tool):
        return
    if os.environ.get("CI"):
        raise AssertionError("%s is missing" % tool)
    raise unittest.SkipTest("%s is missing" % tool)


def sei_payloads(annexb):
    """The user-data-unregistered SEI payloads ffmpeg's trace_headers shows
    in `annexb`: one bytes object (UUID first) per SEI message."""
    trace = subprocess.run(
        ["ffmpeg", "-v", "trace", "-i", annexb, "-c", "copy",
         "-bsf:v", "trace_headers", "-f", "null", "-"],
        capture_output=True, text=True, timeout=120)
    found, current = [], None
    for line in trace.stderr.splitlines():
        m = re.search(r"(uuid_iso_iec_11578|user_data_payload_byte)"
                      r"\[(\d+)\]\s+[01]+ = +(\d+)\s*$", line)
        if m:
            name, index, value = m.group(1), int(m.group(2)), int(m.group(3))
            if name.startswith("uuid") and index == 0:
                current = bytearray()
                found.append(current)
            if current is not None:
                current.append(value)
    return [bytes(p) for p in found]


class NuboPushEndToEnd(unittest.TestCase):
    def test_push_check_nubo_mode_with_sei_and_trace_id(self):
        push = os.environ.get("TAVO_PUSH", "")
        need(push or "tavo-push")
        for tool in ("ffmpeg", "ffprobe", "espeak-ng"):
            need(tool)
        seconds = os.environ.get("TAVO_NUBO_PUSH_SECONDS", "3")
        work = tempfile.mkdtemp(prefix="nubo_push_")
        # 100 bytes with a start code inside: the output's emulation
        # prevention must keep it one NAL unit, and the depacketized
        # stream must give the bytes back exactly.
        sei = bytes([0x00, 0x00, 0x01]) + bytes(range(3, 100))
        env = dict(os.environ, TAVO_PUSH=push, PUSH_SERVER="nubo",
                   PUSH_SECONDS=seconds, PUSH_OUT=work,
                   PUSH_FPS_TOLERANCE="0.5")
        run = subprocess.run(
            ["bash", os.path.join(ROOT, "scripts", "push_check.sh"),
             "--sei", sei.hex(), "--sei-repeat", "3"],
            env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(0, run.returncode, run.stdout + run.stderr)
        self.assertIn("verdict:   OK", run.stdout)
        with open(os.path.join(work, "tavo-push.log")) as f:
            log = f.read()
        # The delegate calls of 0xf0030901 and 0xf0030902, in that order.
        self.assertRegex(log, r"push started(.|\n)*push stopped")
        self.assertIn("tavo-push: SEI of 100 bytes: 0\n", log)
        # The trace id is the one the stand-in's PUB answer gave.
        with open(os.path.join(work, "trace_ids.txt")) as f:
            given = [t for t in f.read().strip().split(",") if t]
        self.assertEqual(1, len(given), given)
        self.assertIn("tavo-push: trace id %s\n" % given[0], log)
        # The encoder may add SEI of its own (under another UUID).
        payloads = [p for p in sei_payloads(os.path.join(work, "video.h264"))
                    if p.startswith(NUBO_SEI_UUID)]
        self.assertEqual([NUBO_SEI_UUID + sei] * 3, payloads)
        shutil.rmtree(work)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--verdict"]:
        sys.exit(verdict(sys.argv[2:]))
    unittest.main()
