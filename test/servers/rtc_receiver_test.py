#!/usr/bin/env python3
"""Tests of rtc_receiver.py against real peers: ffmpeg makes and decodes the
H.264 the depacketizer rebuilds, tshark reads the feedback it builds. In CI
(CI set) a missing peer fails; locally it skips with a message."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rtc_receiver as rr  # noqa: E402


def need(tool):
    if shutil.which(tool):
        return
    if os.environ.get("CI"):
        raise AssertionError(tool + " is missing")
    raise unittest.SkipTest(tool + " is missing")


def rtp(seq, ts, ssrc, payload, marker=0, ext=None):
    head = struct.pack("!BBHII", 0x90 if ext else 0x80,
                       (marker << 7) | 96, seq, ts, ssrc)
    if ext:
        eid, value = ext
        body = bytes([(eid << 4) | (len(value) - 1)]) + value
        while len(body) % 4:
            body += b"\x00"
        head += struct.pack("!HH", 0xBEDE, len(body) // 4) + body
    return head + payload


def nal_units(annexb):
    out, i = [], 0
    starts = []
    while True:
        j = annexb.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else len(annexb)
        unit = annexb[s:e]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        out.append(unit)
    return out


def packetize(units, mtu=300):
    """Single NAL units, small ones aggregated as STAP-A, large ones as FU-A."""
    payloads = []
    small = [u for u in units if len(u) < 40]
    if len(small) > 1:
        stap = bytes([0x18])
        for u in small:
            stap += struct.pack("!H", len(u)) + u
        payloads.append(stap)
        units = [u for u in units if len(u) >= 40]
    for u in units:
        if len(u) <= mtu:
            payloads.append(u)
            continue
        head, body = u[0], u[1:]
        for k in range(0, len(body), mtu):
            fu_head = head & 0x1F
            if k == 0:
                fu_head |= 0x80
            if k + mtu >= len(body):
                fu_head |= 0x40
            payloads.append(bytes([(head & 0xE0) | 28, fu_head]) +
                            body[k:k + mtu])
    return payloads


def pcap(datagrams, port=5004):
    """A pcap (raw IPv4 link type) of UDP datagrams to 127.0.0.1:port."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228)
    for n, d in enumerate(datagrams):
        udp = struct.pack("!HHHH", 40000, port, 8 + len(d), 0) + d
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), n, 0, 64,
                         17, 0, bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        frame = ip + udp
        out += struct.pack("<IIII", 1, n * 1000, len(frame), len(frame))
        out += frame
    return out


class DepacketizerTest(unittest.TestCase):
    def test_rebuilds_ffmpeg_stream_and_drops_broken_frames(self):
        need("ffmpeg")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "in.h264")
            subprocess.run(
                ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                 "testsrc=size=320x240:rate=10", "-frames:v", "6",
                 "-c:v", "libx264", "-g", "3", "-bsf:v",
                 "h264_mp4toannexb", "-f", "h264", src], check=True)
            with open(src, "rb") as fh:
                data = fh.read()
            units = nal_units(data)
            # Access units: parameter sets and SEI go with the next slice.
            frames, cur = [], []
            for u in units:
                cur.append(u)
                if u[0] & 0x1F in (1, 5):
                    frames.append(cur)
                    cur = []
            self.assertEqual(6, len(frames))
            d = rr.H264Depacketizer()
            seq = 65530  # wraps
            lost_at = None
            for n, f in enumerate(frames):
                ps = packetize(f)
                for k, p in enumerate(ps):
                    if n == 3 and k == 1 and len(ps) > 2:
                        lost_at = seq  # one fragment of the 2nd IDR is lost
                    else:
                        d.push(seq % 65536, int(k == len(ps) - 1), p)
                    seq += 1
            self.assertIsNotNone(lost_at)
            self.assertEqual(1, d.dropped)
            self.assertEqual(5, len(d.frames))
            want = [b"".join(b"\x00\x00\x00\x01" + u for u in f)
                    for i, f in enumerate(frames) if i != 3]
            self.assertEqual(want, d.frames)
            out = os.path.join(tmp, "out.h264")
            with open(out, "wb") as fh:
                fh.write(b"".join(d.frames[:3]))  # the intact first GOP
            r = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", out,
                                "-f", "null", "-"], capture_output=True)
            self.assertEqual(0, r.returncode, r.stderr)


class ReceiverStatsTest(unittest.TestCase):
    def test_loss_wrap_and_jitter(self):
        s = rr.ReceiverStats(0x1234, 90000)
        t = 0.0
        for seq in [65534, 65535, 0, 2, 3]:  # 1 lost across the wrap
            s.update(seq, int(t * 90000), t + (0.01 if seq == 2 else 0))
            t += 0.04
        self.assertEqual(65536 + 3, s.extended_max())
        self.assertEqual(6, s.expected())
        self.assertEqual(1, s.lost())
        self.assertEqual(256 // 6, s.take_fraction_lost())
        self.assertEqual(0, s.take_fraction_lost())  # nothing new
        self.assertGreater(s.jitter, 0)
        block = s.report_block(1.0)
        self.assertEqual(24, len(block))
        ssrc, frac, lost3, ext = struct.unpack_from("!IB3sI", block)
        self.assertEqual((0x1234, 0, 1, 65539),
                         (ssrc, frac, int.from_bytes(lost3, "big"), ext))


class FeedbackTest(unittest.TestCase):
    def test_tshark_reads_the_feedback(self):
        need("tshark")
        arrivals = {100: 1_000_000, 101: 1_000_500, 102: None,
                    103: 1_080_000, 104: 1_010_000}
        nack = rr.build_nack(1, 2, [10, 12, 30])
        stats = rr.ReceiverStats(2, 90000)
        stats.update(5, 0, 0.0)
        packets = [
            rr.build_rr(1, [stats.report_block(0.0)]),
            rr.build_twcc(1, 2, 7, arrivals),
            nack,
            rr.build_pli(1, 2),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "fb.pcap")
            with open(path, "wb") as fh:
                fh.write(pcap(packets))
            r = subprocess.run(
                ["tshark", "-r", path, "-d", "udp.port==5004,rtcp", "-V",
                 "-o", "rtcp.heuristic_rtcp:TRUE"],
                capture_output=True, text=True)
            self.assertEqual(0, r.returncode, r.stderr)
            text = r.stdout
            self.assertNotIn("transportcc_bad", text)
            self.assertNotIn("Malformed", text)
            self.assertIn("Transport-cc", text.replace("Transport-CC",
                                                        "Transport-cc"))
            self.assertIn("Packet Status Count: 5", text)
            self.assertIn("Feedback Packets Count: 7", text)
            self.assertIn("Generic negative acknowledgement", text)
            self.assertIn("Picture Loss Indication", text)

    def test_twcc_bytes_the_cpp_parser_test_reads(self):
        # src/rqse/rtp_rtcp/rtcp_packet/transport_feedback_test.cc
        # (ReadsTheStandInsFeedback) parses exactly these bytes.
        got = rr.build_twcc(1, 2, 7, {100: 1_000_000, 101: 1_000_500,
                                      102: None, 103: 1_080_000,
                                      104: 1_010_000})
        self.assertEqual(
            "8fcd000700000001000000020064000500000f0720020001"
            "4002a002013efee8", got.hex())

    def test_nack_bitmask_and_rtp_parse(self):
        nack = rr.build_nack(1, 2, [10, 12, 26, 27, 10])
        self.assertEqual(struct.pack("!HHHH", 10, 0b10 | 1 << 15, 27, 0),
                         nack[12:])
        head, payload = rr.parse_rtp(rtp(7, 900, 5, b"xy", 1, (3, b"\x01\x02")))
        self.assertEqual((7, 900, 5, 1, b"\x01\x02", b"xy"),
                         (head["seq"], head["ts"], head["ssrc"],
                          head["marker"], head["ext"][3], payload))
        self.assertIsNone(rr.parse_rtp(b"\x80\x60"))


class PaddingTest(unittest.TestCase):
    def padding(self, seq, tseq):
        p = bytearray(rtp(seq, 900, 5, b"\0" * 223 + b"\xe0", 0,
                          (3, struct.pack("!H", tseq))))
        p[0] |= 0x20
        return bytes(p)

    def test_padding_on_its_own_numbers_fills_them(self):
        # Probes take numbers of their own, which the media continues
        # after: no gap, no NACK, the frames whole.
        r = rr.Receiver(96, 3)
        out = r.feed(rtp(1, 900, 5, b"\x65\x88", 1, (3, b"\x00\x01")), 0)
        for k in range(3):
            out += r.feed(self.padding(2 + k, 2 + k), 1000 * (k + 1))
        out += r.feed(rtp(5, 4500, 5, b"\x41\x9a", 1, (3, b"\x00\x05")),
                      5000)
        self.assertEqual([], out)
        d = r.depack[5]
        self.assertEqual((2, 0), (len(d.frames), d.dropped))
        self.assertEqual((5, 0), (r.stats[5].expected(), r.stats[5].lost()))
        self.assertEqual([1, 2, 3, 4, 5], sorted(r.arrivals))
        self.assertEqual((2, 0), (r.media[5], r.repeats.get(5, 0)))

    def test_a_repeated_number_is_dropped_as_a_real_receiver_does(self):
        # Media behind padding that took its number is lost to the
        # receiver; the transport-wide feedback still has its arrival.
        r = rr.Receiver(96, 3)
        r.feed(rtp(1, 900, 5, b"\x65\x88", 1, (3, b"\x00\x01")), 0)
        r.feed(self.padding(2, 2), 1000)
        r.feed(rtp(2, 4500, 5, b"\x41\x9a", 1, (3, b"\x00\x03")), 2000)
        self.assertEqual((1, 1), (r.media[5], r.repeats[5]))
        self.assertEqual(1, len(r.depack[5].frames))
        self.assertEqual([1, 2, 3], sorted(r.arrivals))


class ReorderTest(unittest.TestCase):
    """Video goes to the depacketizer in sequence-number order."""

    IDR = b"\x65\x88"
    FU_START = b"\x7c\x85" + b"\x11" * 20
    FU_END = b"\x7c\x45" + b"\x22" * 20

    def kinds(self, packets):
        return [(p[1], p[0] & 0x1F) for p in packets]

    def test_retransmission_fills_its_gap_and_late_copies_are_dropped(self):
        r = rr.Receiver(96, 3)
        out = r.feed(rtp(1, 0, 5, self.IDR, 1), 0)
        out += r.feed(rtp(3, 4500, 5, self.FU_END, 1), 10000)   # 2 lost
        self.assertEqual([(rr.RTCP_RTPFB, 1)], self.kinds(out))
        self.assertEqual(1, len(r.depack[5].frames))
        # The resend comes; then a second copy of it, and of 1.
        out = r.feed(rtp(2, 4500, 5, self.FU_START, 0), 60000)
        out += r.feed(rtp(2, 4500, 5, self.FU_START, 0), 70000)
        out += r.feed(rtp(1, 0, 5, self.IDR, 1), 80000)
        out += r.tick(900000)
        d = r.depack[5]
        self.assertEqual((2, 0), (len(d.frames), d.dropped))
        self.assertNotIn((rr.RTCP_PSFB, 1), self.kinds(out))
        self.assertEqual(b"\0\0\0\1\x65" + b"\x11" * 20 + b"\x22" * 20,
                         d.frames[1])

    def test_a_gap_never_filled_is_given_up_with_a_pli(self):
        r = rr.Receiver(96, 3)
        r.feed(rtp(1, 0, 5, self.IDR, 1), 0)
        r.feed(rtp(3, 4500, 5, self.FU_END, 1), 10000)
        r.feed(rtp(4, 9000, 5, self.IDR, 1), 20000)
        # Asked again while it waits, then given up.
        self.assertIn((rr.RTCP_RTPFB, 1), self.kinds(r.tick(200000)))
        out = r.tick(600000)
        self.assertIn((rr.RTCP_PSFB, 1), self.kinds(out))
        d = r.depack[5]
        self.assertEqual((2, 1), (len(d.frames), d.dropped))

    def test_a_number_padding_took_is_no_gap(self):
        def padding(seq):
            p = bytearray(rtp(seq, 0, 5, b"\0" * 223 + b"\xe0", 0))
            p[0] |= 0x20
            return bytes(p)
        r = rr.Receiver(96, 3)
        r.feed(rtp(1, 0, 5, self.IDR, 1), 0)
        r.feed(padding(2), 1000)
        out = r.feed(rtp(3, 4500, 5, self.IDR, 1), 2000)
        d = r.depack[5]
        self.assertEqual((2, 0), (len(d.frames), d.dropped))
        self.assertNotIn((rr.RTCP_PSFB, 1), self.kinds(out))


class StandinReceiverTest(unittest.TestCase):
    """The stand-in in its receiving-server role, over UDP on 127.0.0.1."""

    def setUp(self):
        here = os.path.dirname(os.path.abspath(__file__))
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(here, "rtc_standin.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.server.stdout.readline().split()
        self.port = int(ready[1].split("=")[1])
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))

    def tearDown(self):
        self.server.stdin.close()
        self.server.wait(timeout=20)
        self.server.stdout.close()
        self.sock.close()

    def command(self, line):
        self.server.stdin.write(line + "\n")
        self.server.stdin.flush()
        return self.server.stdout.readline().strip()

    def send(self, seq, payload, marker=0, tseq=None):
        ext = (3, struct.pack("!H", tseq)) if tseq is not None else None
        self.sock.sendto(rtp(seq, seq * 3000, 0xABCD, payload, marker, ext),
                         ("127.0.0.1", self.port))

    def feedback(self, want, timeout=20.0):
        """RTCP packet types (with FMT) received until `want` is seen."""
        seen = []
        end = time.monotonic() + timeout
        while want not in seen and time.monotonic() < end:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                data, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                break
            seen.append((data[1], data[0] & 0x1F))
        return seen

    def test_answers_like_a_receiving_server(self):
        self.assertEqual("OK", self.command("receiver on 96 3"))
        idr = bytes([0x65]) + b"\x11" * 50
        self.send(1, idr, marker=1, tseq=10)
        self.send(2, idr, marker=1, tseq=11)
        self.send(4, idr, marker=1, tseq=13)  # 3 lost: a NACK at once
        self.assertIn((rr.RTCP_RTPFB, 1), self.feedback((rr.RTCP_RTPFB, 1)))
        # The frame whose packet was lost could not be completed: a PLI
        # once the gap is given up (no resend comes); the transport-wide
        # feedback may come before it.
        seen = self.feedback((rr.RTCP_PSFB, 1))
        self.assertIn((rr.RTCP_PSFB, 1), seen)
        if (rr.RTCP_RTPFB, 15) not in seen:
            seen += self.feedback((rr.RTCP_RTPFB, 15))
        self.assertIn((rr.RTCP_RTPFB, 15), seen)
        # Feedback only: the media is not echoed back.
        self.assertNotIn(0x80 | 96, [kind for kind, _ in seen])
        self.assertEqual("OK", self.command("receiver_report"))
        self.assertIn((rr.RTCP_RR, 1), self.feedback((rr.RTCP_RR, 1)))
        stats = self.command("receiver_stats")
        self.assertEqual("OK %d:4:1:" % 0xABCD, stats[:len("OK 43981:4:1:")])
        # Silent: nothing received is counted, nothing is answered.
        self.assertEqual("OK", self.command("silent 60000"))
        before = int(self.command("udp_count").split()[1])
        self.send(5, idr, marker=1, tseq=14)
        self.send(7, idr, marker=1, tseq=16)  # a gap, yet no NACK
        end = time.monotonic() + 20
        while (int(self.command("udp_count").split()[1]) < before + 2 and
               time.monotonic() < end):
            time.sleep(0.005)
        self.assertEqual(stats, self.command("receiver_stats"))
        self.assertNotIn((rr.RTCP_RTPFB, 1),
                         self.feedback((rr.RTCP_RTPFB, 1), timeout=0.2))


if __name__ == "__main__":
    unittest.main()
