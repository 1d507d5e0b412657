#!/usr/bin/python3
"""How far AAC-LC at 64 kbit/s mono 48 kHz decodes past the input's peak.

Speech from espeak-ng, normalised, held at 0.708 (-3 dBFS) three ways:
scaled, twice as loud through a look-ahead limiter, and twice as loud with
its tops flattened; and music-like tones (notes of five harmonics, a note a
second) at the same peak. Each is encoded from ten start offsets (the frames
fall differently against the onsets) by the SDK's adapter (the fast search
with its own rate hold) and by the ffmpeg command-line encoder (the default
search, the engine's own rate control), decoded with ffmpeg, and compared:
  worst/median: decoded peak / input peak over the offsets;
  p95frm, >1.1frm, >1.3frm: per 1024-sample frame (frames above 0.3 of the
  ceiling), the frame's decoded peak / its input peak;
  >=0.99: decoded samples at or past 0.99 of full scale;
  snr: waveform SNR in dB, median over the offsets; kbps: payload bit rate
  (ADTS headers left out), median; kmin/kmax: the lowest and highest rate
  over any 2 s (94 frames) of any offset.

From the worktree root:
  /usr/bin/python3 tools/aac_overshoot/aac_overshoot.py [extra ffmpeg options]
e.g. "-aac_coder fast" adds a row for the engine's fast quantiser search
under the engine's own rate control (low peaks, but its bit rate runs well
past 64 kbit/s on loud speech).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.ndimage import minimum_filter1d

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CEIL = 0.708
TEXT = ("This is the live pusher speaking. One, two, three, four, five. "
        "The quick brown fox jumps over the lazy dog.")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def limit(sig, look=240, release=4800):
    need = np.minimum(1.0, CEIL / np.maximum(np.abs(sig), 1e-9))
    g = minimum_filter1d(need, size=2 * look + 1)
    out = np.empty_like(g)
    cur, a = 1.0, 1 - 1.0 / release
    for i, v in enumerate(g):
        cur = v if v < cur else a * cur + (1 - a) * v
        out[i] = cur
    return np.minimum(sig * out, CEIL)


def main():
    tmp = tempfile.mkdtemp()
    enc = os.path.join(tmp, 'encode_pcm')
    run(['g++', '-std=c++20', '-O2', '-I', os.path.join(ROOT, 'src'),
         os.path.join(ROOT, 'tools/aac_overshoot/encode_pcm.cc'),
         os.path.join(ROOT, 'src/platform/codec/aac_enc.cc'), '-o', enc,
         '-lavcodec', '-lavutil'])
    wav = os.path.join(tmp, 's.wav')
    run(['espeak-ng', '-w', wav, TEXT])
    raw = run(['ffmpeg', '-v', 'error', '-i', wav, '-ar', '48000', '-ac', '1',
               '-f', 's16le', '-'], capture_output=True).stdout
    x = np.frombuffer(raw, '<i2').astype(np.float64) / 32768
    x /= np.max(np.abs(x))
    t = np.arange(8 * 48000) / 48000
    tones = np.zeros_like(t)
    for k, f in enumerate([220, 277, 330, 440, 392, 294, 247, 523]):
        env = np.exp(-3 * (t - k)) * ((t >= k) & (t < k + 1))
        for h in range(1, 6):
            tones += env * np.sin(2 * np.pi * f * h * t) / h
    signals = {'scaled': x * CEIL, 'limited2x': limit(2 * x),
               'clip2x': np.clip(2 * x, -CEIL, CEIL),
               'tones': tones / np.max(np.abs(tones)) * CEIL}
    ff = ['ffmpeg', '-v', 'quiet', '-y', '-f', 's16le', '-ar', '48000', '-ac',
          '1', '-i']
    out_opts = ['-c:a', 'aac', '-b:a', '64k', '-ac', '1', '-ar', '48000']
    encoders = {'sdk adapter': lambda i, o: [enc, i, o],
                'ffmpeg': lambda i, o: ff + [i] + out_opts + [o]}
    for extra in sys.argv[1:]:
        encoders['ffmpeg ' + extra] = (
            lambda e: lambda i, o: ff + [i] + out_opts + e.split() + [o])(extra)
    offsets = [0, 128, 256, 384, 512, 640, 768, 896, 16320, 33000]
    pcm, aac = os.path.join(tmp, 'in.raw'), os.path.join(tmp, 'out.aac')
    print('%-10s %-22s %7s %7s %7s %7s %7s %7s %6s %6s %6s %6s' %
          ('signal', 'encoder', 'worst', 'median', 'p95frm', '>1.1frm',
           '>1.3frm', '>=0.99', 'snr', 'kbps', 'kmin', 'kmax'))
    for sname, sig in signals.items():
        for ename, cmd in encoders.items():
            ratios, frames, full, snrs, rates, windows = [], [], 0, [], [], []
            for off in offsets:
                s = sig[off:]
                open(pcm, 'wb').write(np.round(s * 32767).astype('<i2').tobytes())
                run(cmd(pcm, aac), stderr=subprocess.DEVNULL)
                d = np.frombuffer(run(['ffmpeg', '-v', 'error', '-f', 'aac', '-i',
                                       aac, '-f', 'f32le', '-ac', '1', '-'],
                                      capture_output=True).stdout,
                                  np.float32).astype(np.float64)
                n = min(len(s), 96000)
                lag = max([0, 1024, 2048], key=lambda L: np.dot(d[L:L + n], s[:n])
                          if L + n <= len(d) else -1e9)
                dd = d[lag:lag + len(s)]
                ss = s[:len(dd)]
                ratios.append(np.max(np.abs(dd)) / np.max(np.abs(s)))
                full += int(np.sum(np.abs(dd) >= 0.99))
                snrs.append(10 * np.log10(np.sum(ss**2) / np.sum((dd - ss)**2)))
                b, sizes = open(aac, 'rb').read(), []
                while len(b) >= 7:  # ADTS: the unit's length, header included
                    n = ((b[3] & 3) << 11) | (b[4] << 3) | (b[5] >> 5)
                    sizes.append((n - 7) * 8)
                    b = b[n:]
                rates.append(sum(sizes) / (len(s) / 48000) / 1000)
                windows += list(np.convolve(sizes, np.ones(94), 'valid') /
                                (94 * 1024 / 48000) / 1000)
                for f in range(0, len(ss) - 1024, 1024):
                    a = np.max(np.abs(ss[f:f + 1024]))
                    if a > 0.3 * CEIL:
                        frames.append(np.max(np.abs(dd[f:f + 1024])) / a)
            fr = np.array(frames)
            print('%-10s %-22s %7.3f %7.3f %7.3f %7.3f %7.3f %7d %6.1f %6.1f '
                  '%6.1f %6.1f' %
                  (sname, ename, max(ratios), np.median(ratios),
                   np.percentile(fr, 95), np.mean(fr > 1.1), np.mean(fr > 1.3),
                   full, np.median(snrs), np.median(rates), min(windows),
                   max(windows)), flush=True)


if __name__ == '__main__':
    main()
