#!/usr/bin/python3
"""push_media_check.high_band_db reads what lies above 12 kHz and nothing
below it: loud speech-band tones just under the edge read as next to
nothing, a tone above it at its own level, and the skipped moments are
left out.

  python3 scripts/push_media_check_test.py
"""
import math
import os
import struct
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import push_media_check  # noqa: E402

RATE = push_media_check.RATE


def write_wav(path, tones, seconds=0.6, bursts=()):
    """`tones`: (hz, dBFS) pairs summed; `bursts`: (start s, hz, dBFS)
    tone bursts of 50 ms added on top. Everything fades in and out over
    20 ms: a sound cut off at full level spreads over every band."""
    n = int(RATE * seconds)
    ramp = int(RATE * 0.02)

    def fade(i, length):
        k = min(i, length - 1 - i)
        return 1.0 if k >= ramp else 0.5 - 0.5 * math.cos(math.pi * k / ramp)

    samples = []
    for i in range(n):
        t = i / RATE
        v = fade(i, n) * sum(10 ** (db / 20) * math.sin(2 * math.pi * hz * t)
                             for hz, db in tones)
        for start, hz, db in bursts:
            k = i - int(start * RATE)
            if 0 <= k < int(RATE * 0.05):
                v += (fade(k, int(RATE * 0.05)) * 10 ** (db / 20) *
                      math.sin(2 * math.pi * hz * t))
        samples.append(max(-32768, min(32767, round(v * 32767))))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % n, *samples))


class HighBandTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def measure(self, tones, bursts=(), skip=()):
        path = os.path.join(self.dir.name, "tones.wav")
        write_wav(path, tones, bursts=bursts)
        return push_media_check.high_band_db(path, skip, margin=0.05)

    def test_reads_only_what_lies_above_the_edge(self):
        # (tones, low, high) in dB of the whole: speech-band tones at -3 dBFS
        # close under the edge, where a gentle high-pass passes -20 to
        # -13 dB of them; quiet tones above it beside loud ones below.
        cases = [
            ([(1000, -3), (14000, -40)], -38.0, -36.0),
            ([(10000, -3)], None, -80.0),
            ([(11500, -3)], None, -60.0),
            ([(13000, -6)], -1.0, 0.5),
            ([(1000, -3), (11500, -20), (16000, -50)], -48.0, -46.0),
        ]
        for tones, low, high in cases:
            with self.subTest(tones=tones):
                db = self.measure(tones)
                if low is not None:
                    self.assertGreater(db, low)
                self.assertLess(db, high)

    def test_skipped_moments_are_left_out(self):
        # Two 12.5 kHz bursts at -6 dBFS over a 1 kHz tone: counted, they
        # dominate; skipped, the tone alone remains.
        tones = [(1000, -6)]
        bursts = [(0.15, 12500, -6), (0.4, 12500, -6)]
        self.assertGreater(self.measure(tones, bursts), -15.0)
        self.assertLess(self.measure(tones, bursts, skip=(0.175, 0.425)), -80.0)


if __name__ == "__main__":
    unittest.main()
