"""End to end: tools/tavo-push publishes a "nubo://" URL to the stand-in on
127.0.0.1 for a few seconds, through the real signaling, QoS engine, call,
RTP and pacing; the stand-in's receiving role depacketizes the video it
records to Annex B, which `ffmpeg -xerror` must decode whole. TAVO_PUSH
names the tavo-push binary; TAVO_NUBO_PUSH_SECONDS (default 3) lengthens
the run. In CI (CI set) a missing peer fails; locally it skips."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# What the SDK offers for H.264 and for transport-wide sequence numbers.
VIDEO_PT = 100
TRANSPORT_CC_ID = 5


def need(tool):
    if shutil.which(tool) or os.path.exists(tool):
        return
    if os.environ.get("CI"):
        raise AssertionError("%s is missing" % tool)
    raise unittest.SkipTest("%s is missing" % tool)


class NuboPushEndToEnd(unittest.TestCase):
    def test_published_video_decodes(self):
        push = os.environ.get("TAVO_PUSH", "")
        need(push or "tavo-push")
        need("ffmpeg")
        need("ffprobe")
        seconds = os.environ.get("TAVO_NUBO_PUSH_SECONDS", "3")
        work = tempfile.mkdtemp(prefix="nubo_push_")
        server = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "rtc_standin.py"),
             "--hooks", os.path.join(HERE, "kolt_responder.py"),
             "--pcap", os.path.join(work, "server.pcap")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def command(line):
            server.stdin.write(line + "\n")
            server.stdin.flush()
            return server.stdout.readline().strip()

        try:
            port = int(server.stdout.readline().split()[1].split("=")[1])
            self.assertEqual(
                "OK", command("receiver on %d %d" % (VIDEO_PT,
                                                     TRANSPORT_CC_ID)))
            env = dict(os.environ, TAVO_CAMERA="synthetic")
            url = ("nubo://sfu.test/live/s1@sfu_ip=127.0.0.1&sfu_port=%d" %
                   port)
            with open(os.path.join(work, "push.log"), "w") as log:
                run = subprocess.run(
                    [push, "--url", url, "--duration", seconds,
                     "--audio", "sine"],
                    env=env, stdout=log, stderr=subprocess.STDOUT,
                    timeout=120)
            self.assertEqual(0, run.returncode, "see %s/push.log" % work)
            # ssrc:expected:lost:jitter:frames:dropped per SSRC.
            stats = command("receiver_stats")
            self.assertTrue(stats.startswith("OK "), stats)
            frames = max(int(s.split(":")[4])
                         for s in stats[3:].split(";") if s)
            self.assertGreater(frames, 0, stats)
            annexb = os.path.join(work, "video.h264")
            self.assertTrue(command("receiver_annexb " + annexb)
                            .startswith("OK"))
        finally:
            server.stdin.close()
            server.wait(timeout=20)
            server.stdout.close()
        decode = subprocess.run(
            ["ffmpeg", "-v", "error", "-xerror", "-i", annexb,
             "-f", "null", "-"], capture_output=True, text=True, timeout=60)
        self.assertEqual(0, decode.returncode, decode.stderr)
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0",
             "-show_entries", "frame=pict_type,width,height",
             "-of", "csv=p=0", annexb],
            capture_output=True, text=True, timeout=60)
        rows = [r.split(",") for r in probe.stdout.split()]
        self.assertGreaterEqual(len(rows), 10, probe.stdout)
        self.assertEqual(["544", "960", "I"], rows[0])
        self.assertTrue(all(r[:2] == ["544", "960"] for r in rows))
        shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
