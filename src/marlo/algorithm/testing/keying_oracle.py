#!/usr/bin/env python3
"""An independent model of the keying analyses, for the tests.

    keying_oracle.py OUT_DIR COUNT SEED
    keying_oracle.py --matte-bench WIDTH HEIGHT RUNS

Makes COUNT random synthetic backdrops (green, blue or another hue, with
shading, noise and "person" rectangles; a few frames under 2 x 2 pixels)
and writes:
  OUT_DIR/frames.bin    per frame: int32 width, int32 height, int32 blue,
                        float32 split level, float32 colour, float32
                        tolerance, then height x width RGB bytes
  OUT_DIR/expected.txt  per frame: the key gain and the colour-range record
                        (hue, saturation, value, hue low/high, saturation
                        low/high, value low/high, probability) as float32
                        bit patterns in hex; "-" for the record of a frame
                        that is skipped

Written from the description of the two analyses with numpy; OpenCV's
Python binding is used only for the library calls the description names
(bilinear and nearest resize, HSV conversion, inRange, the 3-D histogram).
Every float of the analyses is a float32 and every step rounds to float32,
in the order the description writes it.

With --matte-bench, times a numpy green-screen matte and blend of one
WIDTH x HEIGHT frame and prints milliseconds a frame (for the benchmarks).
"""

import ctypes
import ctypes.util
import os
import struct
import sys

import cv2
import numpy as np

F = np.float32

# The description's powf is the C library's: numpy's float32 power may take
# a vectorised path that differs from it in the last place.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.powf.restype = ctypes.c_float


def powf(x, y):
    return F(_libm.powf(F(x), F(y)))


def bits(v):
    return "%08x" % struct.unpack("<I", struct.pack("<f", float(F(v))))[0]


def unit(v):
    v = F(v)
    if not v >= F(0):  # NaN too
        return F(0)
    return F(1) if v > F(1) else v


# ---- key gain -------------------------------------------------------------


def key_strength(rgb, blue):
    """Half size, then 2 x key - (other two) / 2 x 2, rounded and clipped.
    Red, green, blue: the green key is channel 1, the blue key channel 2."""
    h, w = rgb.shape[:2]
    hw, hh = int(F(w) * F(0.5)), int(F(h) * F(0.5))
    small = cv2.resize(rgb, (hw, hh), interpolation=cv2.INTER_LINEAR)
    r, g, b = (small[..., i].astype(np.float32) for i in range(3))
    key, o1, o2 = (b, r, g) if blue else (g, r, b)
    mix = np.clip(np.rint(o1 * F(0.5) + o2 * F(0.5)), 0, 255)
    return np.clip(np.rint(key * F(2) - mix * F(2)), 0, 255).astype(np.int64)


def key_gain(rgb, blue, level):
    h, w = rgb.shape[:2]
    if h < 2 or w < 2:
        return F(1)
    k = key_strength(rgb, blue)
    # 256 bins over [0, 255): a strength of 255 is not counted.
    hist = np.bincount(k.ravel(), minlength=257)[:256].astype(np.float64)
    hist[255] = 0
    level = F(level)
    if not level >= F(20):
        level = F(20)
    if level > F(60):
        level = F(60)
    s = int(level + F(1))
    screen = hist[s:]
    q = screen.max()
    j = s + int(np.argmax(screen))
    i = int(np.argmax(hist[:s]))
    n = hist.sum()
    share = q / n if n > 0 else 0.0
    if share < 0.01:
        j = 0
    elif share > 0.95:
        i = 255
    l = F(j) + F(i - j) * F(-0.03125)
    l = min(max(l, F(0)), F(255))
    return F(255) / l if l > F(0) else F(1)


# ---- colour range ---------------------------------------------------------


def center_color(hsv, lower, size, bin_scale):
    work = hsv.copy()
    shift = int(F(256) - lower[0])
    work[..., 0] = ((work[..., 0].astype(np.int64) + shift) % 256).astype(
        np.uint8)
    lo = (0.0, float(lower[1]), float(lower[2]))
    hi = (float(size[0] - F(1)), float(lower[1] + size[1] - F(1)),
          float(lower[2] + size[2] - F(1)))
    mask = cv2.inRange(work, lo, hi)
    g = int(F(bin_scale) * F(16))
    hist = cv2.calcHist([work], [0, 1, 2], mask, [g, g, g], [
        0.0,
        float(size[0]),
        float(lower[1]),
        float(lower[1] + size[1]),
        float(lower[2]),
        float(lower[2] + size[2]),
    ])
    flat = hist.reshape(g, g * g)
    at = int(np.argmax(flat))  # the first maximum, row by row
    y, x = divmod(at, g * g)
    peak = float(flat[y, x])
    gf = F(g)
    hue = np.fmod((F(y) + F(0.5)) * size[0] / gf + lower[0] + F(256), F(256))
    sat = (F(x // g) + F(0.5)) * size[1] / gf + lower[1]
    val = (F(x % g) + F(0.5)) * size[2] / gf + lower[2]
    return (F(hue), F(sat), F(val)), peak, hist


def range_edge(p, m, d, e, a, f):
    hard0 = F(0.1) * p[m] * f
    avg_thr = a * F(0.68) * f
    if m + d == e:
        return m
    thr = (avg_thr + hard0) * F(0.5)
    hard = F(0.05) * thr
    i = m + d
    last, cur = p[m], p[i]
    if cur < hard:
        return m
    while True:
        with np.errstate(all="ignore"):
            steep = cur < thr and powf(thr / cur, cur / last) > F(2.2)
        if steep:
            return i - d
        if i + d == e:
            return i
        nxt = p[i + d]
        if nxt < hard:
            return i
        last, cur, i = cur, nxt, i + d


def peak_range(profile, f):
    p = [F(v) for v in profile]
    n = len(p)
    a = F(sum(float(v) for v in p) / n)
    m = int(np.argmax(np.array(p, np.float32)))
    return (range_edge(p, m, -1, -1, a, f), range_edge(p, m, +1, n, a, f), m)


def bounds(lo_bin, hi_bin, lower, size, floor):
    u = F(0.0625)
    lo = F(lo_bin) * size * u + lower
    if lo < floor:
        lo = F(floor)
    elif lo > F(255):
        lo = F(255)
    hi = (F(hi_bin) + F(0.9)) * size * u + lower
    hi = max(hi, lo)
    hi = min(hi, F(255))
    return lo, hi


def color_range(hist, lower, size, t):
    a = hist.reshape(16, 256)  # hue x (saturation x 16 + value), a view
    k = F(1.0 - float(t))
    f = F(4) * (k - F(0.5)) + F(1) if k >= F(0.5) else F(1.6) * k + F(0.2)
    hl, hh, _ = peak_range(a.sum(axis=1), f)
    a[:hl] = 0
    a[hh + 1:] = 0
    sv = a.sum(axis=0).reshape(16, 16)  # saturation x value
    sl, sh, sp = peak_range(sv.sum(axis=1), F(1.5) * f)
    sv[:sl] = 0
    sv[sh + 1:] = 0
    vl, vh, vp = peak_range(sv.sum(axis=0), f)
    cube = a.reshape(16, 16, 16)
    cube[:, :sl, :] = 0
    cube[:, sh + 1:, :] = 0
    cube[:, :, :vl] = 0
    cube[:, :, vh + 1:] = 0
    hl2, hh2, hp2 = peak_range(a.sum(axis=1), f)
    u = F(0.0625)
    hue = (F(hl2) * size[0] * u + lower[0],
           (F(hh2) + F(0.9)) * size[0] * u + lower[0])
    sat = bounds(sl, sh, lower[1], size[1], 36)
    val = bounds(vl, vh, lower[2], size[2], 40)
    centre = ((F(hp2) + F(0.5)) * size[0] * u + lower[0],
              (F(sp) + F(0.5)) * size[1] * u + lower[1],
              (F(vp) + F(0.5)) * size[2] * u + lower[2])
    return (hue, sat, val), centre


def clampf(v, lo, hi):
    return F(lo) if v < F(lo) else (F(hi) if v > F(hi) else F(v))


def estimate_background(rgb, colour, tolerance):
    h, w = rgb.shape[:2]
    if h < 2 or w < 2:
        return None
    c, t = unit(colour), unit(tolerance)
    s = F(240) / F(min(h, w))
    if s < F(1):
        wh, ww = int(F(h) * s), int(F(w) * s)
        small = cv2.resize(rgb, (ww, wh), interpolation=cv2.INTER_NEAREST)
    else:
        wh, ww, small = h, w, rgb
    hsv = cv2.cvtColor(small, cv2.COLOR_RGB2HSV_FULL)
    c1, p1, _ = center_color(hsv, (F(255) * c - F(32), F(48), F(48)),
                             (F(64), F(208), F(208)), 0.5)
    weight = ((t - F(0.5)) * F(2) + F(1) if t >= F(0.5) else
              t * F(1.2) + F(0.4))
    lower = (F(255) * c - F(40), clampf(c1[1] - F(56), 0, 144),
             clampf(c1[2] - F(72), 0, 112))
    size = (F(80), F(112), F(144))
    _, _, fine = center_color(hsv, lower, size, 1.0)
    ranges, c2 = color_range(fine, lower, size, t)
    i = weight * F(p1) / (F(wh * ww) * F(0.03))
    i = min(i, F(1))
    q = clampf((c2[1] - F(20)) / F(20), 0, 1)
    p = powf(i * q, F(1.3))
    d = F(255)
    return [c2[0] / d, c2[1] / d, c2[2] / d, ranges[0][0] / d,
            ranges[0][1] / d, ranges[1][0] / d, ranges[1][1] / d,
            ranges[2][0] / d, ranges[2][1] / d, F(p)]


# ---- synthetic backdrops --------------------------------------------------


def hue_rgb(hue_deg, sat, val):
    """An RGB colour of a hue in degrees (saturation and value 0..255)."""
    px = np.array([[[int(hue_deg / 360.0 * 255) % 256, sat, val]]], np.uint8)
    return cv2.cvtColor(px, cv2.COLOR_HSV2RGB_FULL)[0, 0].astype(np.float64)


def make_frame(rng):
    kind = rng.choice(["green", "blue", "other"], p=[0.4, 0.3, 0.3])
    if rng.random() < 0.03:
        w, h = int(rng.integers(0, 3)), int(rng.integers(0, 3))
    elif rng.random() < 0.06:
        # Shorter side above 240: analysed at a reduced size.
        w, h = int(rng.integers(241, 300)), int(rng.integers(241, 330))
    else:
        w, h = int(rng.integers(2, 160)), int(rng.integers(2, 160))
    if kind == "green":
        base = np.array([40, 185, 60], np.float64) + rng.normal(0, 15, 3)
        colour, blue = F(0.33333299), rng.random() < 0.1
    elif kind == "blue":
        base = np.array([30, 70, 200], np.float64) + rng.normal(0, 15, 3)
        colour, blue = F(240.0 / 360.0), rng.random() < 0.9
    else:
        deg = float(rng.uniform(0, 360))
        base = hue_rgb(deg, int(rng.integers(60, 255)),
                       int(rng.integers(60, 255)))
        colour = F(deg / 360.0) if rng.random() < 0.8 else F(rng.random())
        blue = rng.random() < 0.5
    img = np.zeros((h, w, 3), np.float64)
    img[...] = base
    if h > 0 and w > 0:
        # Soft shading across the frame.
        yy, xx = np.mgrid[0:h, 0:w]
        shade = 0.75 + 0.35 * (xx / max(w - 1, 1)) * rng.random() + \
            0.2 * (yy / max(h - 1, 1)) * rng.random()
        img *= shade[..., None]
        # "Persons": skin and cloth rectangles.
        for _ in range(int(rng.integers(0, 4))):
            pw = int(rng.integers(1, max(2, w // 2)))
            ph = int(rng.integers(1, max(2, h // 2)))
            px = int(rng.integers(0, max(1, w - pw)))
            py = int(rng.integers(0, max(1, h - ph)))
            colour_patch = (np.array([225, 175, 145]) if rng.random() < 0.5
                            else rng.uniform(0, 255, 3))
            img[py:py + ph, px:px + pw] = colour_patch
        img += rng.normal(0, float(rng.uniform(0, 14)), img.shape)
    frame = np.clip(np.rint(img), 0, 255).astype(np.uint8)
    r = rng.random()
    level = F(35) if r < 0.6 else F(rng.uniform(0, 100))
    r = rng.random()
    tolerance = (F(0) if r < 0.15 else F(0.5) if r < 0.3 else
                 F(1) if r < 0.4 else F(rng.random()))
    return frame, bool(blue), level, colour, tolerance


def matte(rgb, gain, table, background):
    """The green-screen matte and blend on the CPU: strength x gain through
    the smoothing table, a 3 x 3 minimum, a 3 x 3 Gaussian, the blend."""
    f = rgb.astype(np.float32) / F(255)
    strength = np.maximum(2 * f[..., 1] - f[..., 0] - f[..., 2], 0) * gain
    index = np.clip(np.rint(strength * 255), 0, 255).astype(np.int64)
    person = 1 - table[index]
    person = cv2.erode(person, np.ones((3, 3), np.uint8))
    person = cv2.GaussianBlur(person, (3, 3), 0)
    return (background * (1 - person[..., None]) +
            f * person[..., None])


def matte_bench(w, h, runs):
    import time
    rng = np.random.default_rng(1)
    rgb = np.clip(rng.normal((60, 170, 80), 3, (h, w, 3)), 0,
                  255).astype(np.uint8)
    rgb[h // 4:3 * h // 4, w // 3:2 * w // 3] = (225, 175, 145)
    table = np.linspace(0, 1, 256, dtype=np.float32)
    background = np.zeros((h, w, 3), np.float32)
    matte(rgb, F(1.2), table, background)
    start = time.perf_counter()
    for _ in range(runs):
        matte(rgb, F(1.2), table, background)
    print("%.3f" % ((time.perf_counter() - start) * 1000 / runs))
    return 0


def main():
    if sys.argv[1] == "--matte-bench":
        return matte_bench(int(sys.argv[2]), int(sys.argv[3]),
                           int(sys.argv[4]))
    out_dir, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(seed)
    with open(os.path.join(out_dir, "frames.bin"), "wb") as frames, \
            open(os.path.join(out_dir, "expected.txt"), "w") as expected:
        for _ in range(count):
            frame, blue, level, colour, tolerance = make_frame(rng)
            h, w = frame.shape[:2]
            frames.write(struct.pack("<iiifff", w, h, int(blue), level,
                                     colour, tolerance))
            frames.write(np.ascontiguousarray(frame).tobytes())
            gain = key_gain(frame, blue, level)
            record = estimate_background(frame, colour, tolerance)
            fields = ["-"] if record is None else [bits(v) for v in record]
            expected.write(" ".join([bits(gain)] + fields) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
