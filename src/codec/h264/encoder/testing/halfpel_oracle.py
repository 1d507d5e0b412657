#!/usr/bin/env python3
"""Independent numpy reference for luma sample interpolation (clause
8.4.2.2.1): the half-sample planes over the padded area, with every
position outside the picture clamped to its edge, and the quarter-sample
predictions of Table 8-12's letters.

Reads what the inter-prediction test wrote:
  line 1: width height pad
  line 2: the picture's luma samples, row by row
  lines 3-5: our half-sample planes b, h, j over (height + 2 pad) rows of
             (width + 2 pad) samples, top-left at (-pad, -pad)
  then one line per block: x y mvx mvy | 16 x 16 predicted samples
Prints the first mismatches; exit status 0 when all agree.
"""
import sys

import numpy as np

TAPS = (1, -5, 20, 20, -5, 1)


def clip1(v):
    return np.clip(v, 0, 255)


def main(path):
    lines = open(path).read().strip().split('\n')
    w, h, pad = map(int, lines[0].split())
    pic = np.array(lines[1].split(), dtype=np.int64).reshape(h, w)
    pw, ph = w + 2 * pad, h + 2 * pad
    ext = 3  # beyond the pad, for the filter taps
    ys = np.clip(np.arange(-pad - ext, h + pad + ext), 0, h - 1)
    xs = np.clip(np.arange(-pad - ext, w + pad + ext), 0, w - 1)
    E = pic[np.ix_(ys, xs)]

    def hfilt(a):
        n = a.shape[1] - 5
        return sum(t * a[:, k:k + n] for k, t in enumerate(TAPS))

    def vfilt(a):
        n = a.shape[0] - 5
        return sum(t * a[k:k + n, :] for k, t in enumerate(TAPS))

    # Output index i of a filter over extended positions starts at
    # position -pad - ext + 2, so position -pad is index ext - 2.
    o = ext - 2
    b1 = hfilt(E)                       # rows: extended; cols: shifted
    h1 = vfilt(E)
    j1 = vfilt(b1)
    b = clip1((b1[ext:ext + ph, o:o + pw] + 16) >> 5)
    hh = clip1((h1[o:o + ph, ext:ext + pw] + 16) >> 5)
    j = clip1((j1[o:o + ph, o:o + pw] + 512) >> 10)
    G = E[ext:ext + ph, ext:ext + pw]

    bad = 0
    for name, want, got in (('b', b, lines[2]), ('h', hh, lines[3]),
                            ('j', j, lines[4])):
        ours = np.array(got.split(), dtype=np.int64).reshape(ph, pw)
        diff = np.argwhere(ours != want)
        if len(diff):
            y, x = diff[0]
            print(f'{name} plane differs at ({x - pad}, {y - pad}): ours '
                  f'{ours[y, x]}, reference {want[y, x]}')
            bad += 1

    def at(plane, x, y):
        return plane[y + pad, x + pad]

    for line in lines[5:]:
        head, vals = line.split('|')
        x, y, mvx, mvy = map(int, head.split())
        ours = np.array(vals.split(), dtype=np.int64).reshape(16, 16)
        want = np.zeros((16, 16), dtype=np.int64)
        xf, yf = mvx & 3, mvy & 3
        for r in range(16):
            for c in range(16):
                xi = x + c + (mvx >> 2)
                yi = y + r + (mvy >> 2)
                Gv = at(G, xi, yi)
                bv = at(b, xi, yi)          # half right of G
                hv = at(hh, xi, yi)         # half below G
                jv = at(j, xi, yi)          # centre
                mv = at(hh, xi + 1, yi)     # half below the sample right of G
                sv = at(b, xi, yi + 1)      # half right of the sample below G
                Hs = at(G, xi + 1, yi)
                Ms = at(G, xi, yi + 1)
                letters = {
                    (0, 0): Gv, (2, 0): bv, (0, 2): hv, (2, 2): jv,
                    (1, 0): (Gv + bv + 1) >> 1, (3, 0): (bv + Hs + 1) >> 1,
                    (0, 1): (Gv + hv + 1) >> 1, (0, 3): (hv + Ms + 1) >> 1,
                    (2, 1): (bv + jv + 1) >> 1, (2, 3): (jv + sv + 1) >> 1,
                    (1, 2): (hv + jv + 1) >> 1, (3, 2): (jv + mv + 1) >> 1,
                    (1, 1): (bv + hv + 1) >> 1, (3, 1): (bv + mv + 1) >> 1,
                    (1, 3): (hv + sv + 1) >> 1, (3, 3): (mv + sv + 1) >> 1,
                }
                want[r, c] = letters[(xf, yf)]
        if not np.array_equal(ours, want):
            print(f'prediction at ({x}, {y}) mv ({mvx}, {mvy}) differs')
            bad += 1
        if bad > 10:
            break
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
