#!/usr/bin/python3
"""Where a pushed recording's sound slips against the WAV that was pushed.

The recording's audio is decoded in one piece (as push_check.sh's speech
match reads it, ignoring time stamps) and each half-second step's 1 s
window is placed in the looped WAV by waveform cross-correlation. A steady
lag is a sound path that neither lost nor inserted anything; a step in it
is sound lost (the lag grows) or inserted (it shrinks) at that moment, by
that many milliseconds. Gaps in the audio packets' time stamps are listed
too (a stage that dropped whole packets and kept their time).

  /usr/bin/python3 scripts/audio_lag_scan.py OUT/rec/push.flv OUT/speech.wav
"""
import json
import subprocess
import sys

import numpy as np

RATE = 48000


def pcm(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0",
                          "-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"],
                         capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.float64) / 32768.0


def main(recording, wav):
    x, w = pcm(recording), pcm(wav)
    n, win = len(w), RATE
    looped = np.concatenate([w, w, w])[:n + 2 * win]
    size = 2 * len(looped)
    spectrum = np.fft.rfft(looped, size)
    prev = None
    for start in range(0, len(x) - win + 1, win // 2):
        seg = x[start:start + win]
        if np.sqrt(np.mean(seg ** 2)) < 0.01:
            print("%6.2f s  quiet" % (start / RATE))
            continue
        c = np.fft.irfft(spectrum * np.fft.rfft(seg[::-1], size))[win - 1:win - 1 + n]
        k = int(np.argmax(c))
        score = c[k] / (np.sqrt(np.sum(seg ** 2) * np.sum(looped[k:k + win] ** 2)) + 1e-12)
        lag_ms = ((k - start) % n) * 1000.0 / RATE
        step = ""
        if prev is not None:
            period = n * 1000.0 / RATE
            step = "%+8.2f ms" % ((lag_ms - prev + period / 2) % period - period / 2)
        print("%6.2f s  lag %9.2f ms  corr %.3f %s" % (start / RATE, lag_ms, score, step))
        prev = lag_ms
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                            "packet=pts_time", "-of", "json", recording],
                           capture_output=True, text=True).stdout
    pts = [float(p["pts_time"]) for p in json.loads(probe or "{}").get("packets", [])
           if "pts_time" in p]
    frame = 1024.0 / RATE
    gaps = ["%.3f s: %+.1f ms" % (a, (b - a - frame) * 1000)
            for a, b in zip(pts, pts[1:]) if abs(b - a - frame) > 0.002]
    print("audio packets: %d; %d time stamp gaps%s" %
          (len(pts), len(gaps), (": " + ", ".join(gaps[:10])) if gaps else ""))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
