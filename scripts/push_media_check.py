"""What a recording of tavo-push carries, read with ffmpeg and plain Python:

- speech_match: how well the decoded sound's 20 ms loudness follows the
  spoken WAV that was pushed (best Pearson correlation over every lag of the
  looped WAV); a silent, garbled or wrongly clocked microphone scores low.
- sync_pairs: the flashes of the synthetic picture and the clicks of the
  microphone (tavo-push --av-marks), each pair made at one capture moment,
  matched in the recording; their offsets are the A/V offset seen there.

Used by push_check.sh; run alone it prints both for a recording:

  python3 scripts/push_media_check.py RECORDING.flv [SPEECH.wav]
"""
import math
import re
import struct
import subprocess
import sys

RATE = 48000
# The click: a 10 ms Hann-shaped burst at 12 kHz (RATE / 4), above the
# spoken WAV's band, starting at its capture moment.
CLICK_SECONDS = 0.010
# Its tone and the two it is told from.
CLICK_BANDS_HZ = (12000, 10000, 14000)
# Loudness windows for the speech match, and the band kept for it (the
# clicks lie above it).
ENVELOPE_SECONDS = 0.020
SPEECH_BAND_HZ = 7000
# Click search: 1 ms steps.
STEP = RATE // 1000


def _pcm(path, audio_filter=None):
    """The first audio stream of `path` as mono 16-bit samples at RATE."""
    cmd = ["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0"]
    if audio_filter:
        cmd += ["-af", audio_filter]
    cmd += ["-ac", "1", "-ar", str(RATE), "-f", "s16le", "-"]
    out = subprocess.run(cmd, capture_output=True).stdout
    n = len(out) // 2
    return struct.unpack("<%dh" % n, out[:2 * n])


def decoded_peak(path, skip=(), margin=0.25):
    """The largest magnitude of the decoded sound, as a fraction of full
    scale, and where it lies (seconds into the decoded sound, None when
    there is none), decoded to floats so that an encoder's overshoot past
    full scale shows (a 16-bit decode would clip it). Samples within
    `margin` seconds of a time in `skip` are left out."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0",
                            "-show_entries", "stream=sample_rate,channels",
                            "-of", "csv=p=0", path],
                           capture_output=True, text=True).stdout.split(",")
    try:
        rate, channels = int(probe[0]), max(int(probe[1]), 1)
    except (IndexError, ValueError):
        rate, channels = RATE, 1
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0",
                          "-f", "f32le", "-c:a", "pcm_f32le", "-"],
                         capture_output=True).stdout
    n = len(out) // 4
    samples = struct.unpack("<%df" % n, out[:4 * n])
    # The stretches kept, in samples, between the left-out windows.
    cut = sorted((max(0, int((c - margin) * rate) * channels),
                  max(0, int((c + margin) * rate + 1) * channels))
                 for c in skip)
    spans, start = [], 0
    for a, b in cut:
        if a > start:
            spans.append((start, min(a, n)))
        start = max(start, b)
    if start < n:
        spans.append((start, n))
    best, at = 0.0, None
    for a, b in spans:
        if b <= a:
            continue
        part = samples[a:b]
        hi, lo = max(part), min(part)
        v = max(hi, -lo)
        if at is None or v > best:
            best = v
            at = a + (part.index(hi) if hi >= -lo else part.index(lo))
    if at is None:
        return 0.0, None
    return best, at // channels / rate


def mark_grid(flashes, seconds):
    """The times of every sync mark in a recording of `seconds`: one each
    whole second of capture, on the flashes' phase, including those whose
    flash was not recorded (a dropped picture still had its click)."""
    if not flashes:
        return []
    # The phase as an angle, so that marks on either side of a whole
    # second of the recording's clock average right.
    x = sum(math.cos(2 * math.pi * f) for f in flashes)
    y = sum(math.sin(2 * math.pi * f) for f in flashes)
    phase = (math.atan2(y, x) / (2 * math.pi)) % 1.0
    return [phase + k for k in range(-1, int(seconds) + 2)]


# Above this the pushed speech carries no sound of its own: what is there
# is the encoder's (or a clipping stage's) image.
HIGH_BAND_HZ = 12000
# The band is cut with a linear-phase FIR (Blackman-Harris window, about
# 100 Hz of transition, over 90 dB down below it): a gentle filter lets
# through a share of the speech between 4 and 12 kHz that outweighs
# anything above 12 kHz, so the figure would follow how loud the
# consonants are against the vowels (which any gain control changes), not
# what lies above the band's edge.
HIGH_BAND_FILTER = ("firequalizer=gain='if(gte(f,%d),0,-150)'"
                    ":delay=0.02:wfunc=bharris:zero_phase=on" % HIGH_BAND_HZ)


def high_band_db(path, skip=(), margin=0.2):
    """Energy above HIGH_BAND_HZ against the whole, in dB, over 20 ms
    windows; windows within `margin` seconds of a time in `skip` (the
    flashes, whose clicks lie in that band) are left out."""
    whole = _pcm(path)
    high = _pcm(path, HIGH_BAND_FILTER)
    win = int(RATE * ENVELOPE_SECONDS)
    e_all = e_high = 0.0
    for i in range(0, min(len(whole), len(high)) - win + 1, win):
        t = i / RATE
        if any(abs(t - c) < margin + ENVELOPE_SECONDS for c in skip):
            continue
        e_all += sum(v * v for v in whole[i:i + win])
        e_high += sum(v * v for v in high[i:i + win])
    if e_all <= 0:
        return None
    return 10 * math.log10(max(e_high, 1e-9) / e_all)


def reference_high_band_db(wav, kbps, scratch):
    """high_band_db of `wav` through ffmpeg's own AAC encoder at `kbps`."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "aac",
                    "-b:a", "%dk" % kbps, scratch], check=True)
    return high_band_db(scratch)


def _envelope(samples):
    """Loudness in dB of each 20 ms window, 50 dB of range below the peak."""
    win = int(RATE * ENVELOPE_SECONDS)
    energies = []
    for i in range(0, len(samples) - win + 1, win):
        block = samples[i:i + win]
        energies.append(sum(v * v for v in block) / win)
    if not energies:
        return []
    floor = max(max(energies) * 1e-5, 1.0)
    return [10 * math.log10(e + floor) for e in energies]


def _pearson(a, b):
    n = len(a)
    ma, mb = sum(a) / n, sum(b) / n
    da = math.sqrt(sum((x - ma) ** 2 for x in a))
    db = math.sqrt(sum((y - mb) ** 2 for y in b))
    if da == 0 or db == 0:
        return 0.0
    return sum((x - ma) * (y - mb) for x, y in zip(a, b)) / (da * db)


def speech_match(recording, speech_wav):
    """(best correlation, lag in seconds into the WAV) of the recording's
    loudness with the looped WAV's; (0, 0) when either is empty or flat."""
    band = "lowpass=f=%d,lowpass=f=%d" % (SPEECH_BAND_HZ, SPEECH_BAND_HZ)
    ref = _envelope(_pcm(speech_wav, band))
    got = _envelope(_pcm(recording, band))
    if not ref or len(got) < 2:
        return 0.0, 0.0
    best, best_lag = 0.0, 0
    for lag in range(len(ref)):
        looped = [ref[(lag + i) % len(ref)] for i in range(len(got))]
        c = _pearson(looped, got)
        if c > best:
            best, best_lag = c, lag
    return best, best_lag * ENVELOPE_SECONDS


def _band_energy(samples, hz):
    """Energy at `hz` in each 1 ms step: the samples mixed down by the
    tone and summed over the step."""
    period = RATE // math.gcd(int(hz), RATE)
    cos = [math.cos(2 * math.pi * hz * n / RATE) for n in range(period)]
    sin = [math.sin(2 * math.pi * hz * n / RATE) for n in range(period)]
    energy = []
    for start in range(0, len(samples) - STEP + 1, STEP):
        i = q = 0.0
        for n in range(start, start + STEP):
            i += samples[n] * cos[n % period]
            q += samples[n] * sin[n % period]
        energy.append(i * i + q * q)
    return energy


def _decoded_audio(recording):
    """The recording's sound as mono samples at RATE, and where each decoded
    frame starts: (first sample, presentation time in s) in order. Time
    comes from the frames, so a gap in the stream does not shift what
    follows it."""
    cmd = ["ffmpeg", "-v", "info", "-nostats", "-hide_banner", "-i", recording,
           "-map", "0:a:0", "-af", "ashowinfo", "-ac", "1", "-ar", str(RATE),
           "-f", "s16le", "-"]
    run = subprocess.run(cmd, capture_output=True)
    n = len(run.stdout) // 2
    samples = struct.unpack("<%dh" % n, run.stdout[:2 * n])
    frames = []
    at = 0.0
    for line in run.stderr.decode(errors="replace").splitlines():
        m = re.search(r"pts_time:(\S+).*rate:(\d+).*nb_samples:(\d+)", line)
        if not m or m.group(1) == "NOPTS":
            continue
        frames.append((int(round(at)), float(m.group(1))))
        at += int(m.group(3)) * RATE / int(m.group(2))
    return samples, frames


def _time_of(frames, index):
    """Presentation time of decoded sample `index`."""
    lo, hi = 0, len(frames) - 1
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if frames[mid][0] <= index:
            lo = mid
        else:
            hi = mid - 1
    start, pts = frames[lo]
    return pts + (index - start) / RATE


def _click_near(bands, times, around):
    """Start time of the click within half a second of `around`, or None.

    `bands` holds the 1 ms energies at the click's tone and at two tones
    beside it. The capture chain lets a click through at full strength
    during speech but some 20 dB lower in a pause, where speech nearby can
    leave as much at 12 kHz, so a click is told by being a pure tone: in a
    burst-long stretch, twenty times the energy of either neighbour (what
    speech and coding leave there is broadband, about as strong in all
    three)."""
    tone, below, above = bands
    burst = int(round(CLICK_SECONDS * 1000))
    best, best_sum = None, 0.0
    for k, t in enumerate(times):
        if t < around - 0.5 or t > around + 0.5:
            continue
        level = sum(tone[k:k + burst])
        beside = max(sum(below[k:k + burst]), sum(above[k:k + burst]))
        # Audible: above a tenth of the weakest click seen in a pause.
        if level > best_sum and level >= 20 * beside and level >= 3e8:
            best, best_sum = k, level
    if best is None:
        return None
    # Its energy's centre lies half a burst after its start.
    span = range(max(0, best - burst // 2),
                 min(len(tone), best + burst + burst // 2))
    total = sum(tone[k] for k in span)
    centre = sum(times[k] * tone[k] for k in span) / total
    return centre - CLICK_SECONDS / 2


def flash_times(recording):
    """Presentation times (s) of the pictures whose middle is flashed."""
    side = "trunc(min(iw\\,ih)/12/2)*2"
    probe = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", recording, "-map", "0:v:0", "-vf",
         "crop=w=%s:h=%s,signalstats,"
         "metadata=mode=print:key=lavfi.signalstats.YLOW:file=-" % (side, side),
         "-f", "null", "-"], capture_output=True, text=True)
    times = []
    pts = None
    for line in probe.stdout.splitlines():
        if "pts_time:" in line:
            pts = float(line.split("pts_time:")[1].split()[0])
        elif line.startswith("lavfi.signalstats.YLOW=") and pts is not None:
            # The flash is full white; nothing else in the pattern comes
            # near it (the brightest bar is at 75%).
            if float(line.split("=")[1]) >= 220:
                times.append(pts)
            pts = None
    return times


def sync_pairs(recording):
    """(pairs of (flash time, click offset in s), flash times, clicks
    heard). Each flash is paired with the click heard within half a second
    of it."""
    flashes = flash_times(recording)
    samples, frames = _decoded_audio(recording)
    bands = [_band_energy(samples, hz) for hz in CLICK_BANDS_HZ]
    # The middle of each 1 ms step on the recording's clock.
    times = [_time_of(frames, k * STEP + STEP // 2) for k in range(len(bands[0]))]
    pairs = []
    for v in flashes:
        a = _click_near(bands, times, v) if frames else None
        if a is not None:
            pairs.append((v, a - v))
    return pairs, flashes, len(pairs)


def main():
    recording = sys.argv[1]
    if len(sys.argv) > 2:
        c, lag = speech_match(recording, sys.argv[2])
        print("speech match: %.3f at %.2f s into the WAV" % (c, lag))
    pairs, flashes, clicks = sync_pairs(recording)
    print("flashes %d, clicks heard near them %d" % (len(flashes), clicks))
    for v, off in pairs:
        print("  %7.3f s  %+6.1f ms" % (v, off * 1000))


if __name__ == "__main__":
    main()
