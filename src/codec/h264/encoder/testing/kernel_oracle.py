#!/usr/bin/env python3
"""Independent numpy references for the residual kernels and the intra
predictors: clause 8.5.12 (4x4 inverse), 8.5.13 (8x8 inverse), the forward
transforms as matrix products where they have no shifts, the quantiser
formula and clause 8.3's predictions.

Reads records written by the kernel test, one per line:
  <kind> <mode> | <inputs...> | <outputs...>
and prints the first mismatches; exit status 0 when every record agrees.
"""
import sys

import numpy as np

CF4 = np.array([[1, 1, 1, 1], [2, 1, -1, -2], [1, -1, -1, 1], [1, -2, 2, -1]],
               dtype=np.int64)


def idct4_1d(d):  # d: 4 x n (along axis 0)
    e0 = d[0] + d[2]
    e1 = d[0] - d[2]
    e2 = (d[1] >> 1) - d[3]
    e3 = d[1] + (d[3] >> 1)
    return np.stack([e0 + e3, e1 + e2, e1 - e2, e0 - e3])


def idct4(coef, pred):
    c = coef.reshape(4, 4).astype(np.int64)
    f = idct4_1d(c.T).T          # rows
    r = idct4_1d(f)              # columns
    return np.clip(pred.reshape(4, 4) + ((r + 32) >> 6), 0, 255).ravel()


def idct8_1d(d):
    e0 = d[0] + d[4]
    e1 = -d[3] + d[5] - d[7] - (d[7] >> 1)
    e2 = d[0] - d[4]
    e3 = d[1] + d[7] - d[3] - (d[3] >> 1)
    e4 = (d[2] >> 1) - d[6]
    e5 = -d[1] + d[7] + d[5] + (d[5] >> 1)
    e6 = d[2] + (d[6] >> 1)
    e7 = d[3] + d[5] + d[1] + (d[1] >> 1)
    f0 = e0 + e6
    f1 = e1 + (e7 >> 2)
    f2 = e2 + e4
    f3 = e3 + (e5 >> 2)
    f4 = e2 - e4
    f5 = (e3 >> 2) - e5
    f6 = e0 - e6
    f7 = e7 - (e1 >> 2)
    return np.stack([f0 + f7, f2 + f5, f4 + f3, f6 + f1, f6 - f1, f4 - f3,
                     f2 - f5, f0 - f7])


def idct8(coef, pred):
    # coef column-major: c[v][u] = coef[8u + v]
    c = coef.reshape(8, 8).T.astype(np.int64)
    c[0, 0] += 32
    g = idct8_1d(c.T).T          # along u for every row v
    r = idct8_1d(g)              # along v for every column
    return np.clip(pred.reshape(8, 8) + (r >> 6), 0, 255).ravel()


def fdct4(src, pred):
    d = src.reshape(4, 4).astype(np.int64) - pred.reshape(4, 4)
    return (CF4 @ d @ CF4.T).ravel()


def fdct8_1d(s):
    p = [s[i] + s[7 - i] for i in range(4)]
    q = [s[i] - s[7 - i] for i in range(4)]
    a0, a1, a2, a3 = p[0] + p[3], p[1] + p[2], p[0] - p[3], p[1] - p[2]
    a4 = q[1] + q[2] + (q[0] + (q[0] >> 1))
    a5 = q[0] - q[3] - (q[2] + (q[2] >> 1))
    a6 = q[0] + q[3] - (q[1] + (q[1] >> 1))
    a7 = q[1] - q[2] + (q[3] + (q[3] >> 1))
    return np.stack([a0 + a1, a4 + (a7 >> 2), a2 + (a3 >> 1), a5 + (a6 >> 2),
                     a0 - a1, a6 - (a5 >> 2), (a2 >> 1) - a3, (a4 >> 2) - a7])


def fdct8(src, pred):
    d = src.reshape(8, 8).astype(np.int64) - pred.reshape(8, 8)
    h = fdct8_1d(d.T)            # rows first: h[u][y]
    f = fdct8_1d(h.T)            # then columns: f[v][u]
    return f.T.ravel()           # index 8u + v: column-major


def quant(c, f, m):
    level = ((np.abs(c) + f) * m) >> 16
    return np.where(c < 0, -level, level)


def clip1(x):
    return np.clip(x, 0, 255)


def pred4(mode, top, left, corner):
    p = {}
    for x in range(8):
        p[(x, -1)] = top[x]
    for y in range(4):
        p[(-1, y)] = left[y]
    p[(-1, -1)] = corner
    if mode == 12 or mode == 13:   # no top-right: repeat the fourth sample
        for x in range(4, 8):
            p[(x, -1)] = top[3]
        mode = 3 if mode == 12 else 7
    out = np.zeros((4, 4), dtype=np.int64)
    for y in range(4):
        for x in range(4):
            if mode == 0:
                v = p[(x, -1)]
            elif mode == 1:
                v = p[(-1, y)]
            elif mode == 2:
                v = (sum(top[:4]) + sum(left) + 4) >> 3
            elif mode == 3:
                if x == 3 and y == 3:
                    v = (p[(6, -1)] + 3 * p[(7, -1)] + 2) >> 2
                else:
                    v = (p[(x + y, -1)] + 2 * p[(x + y + 1, -1)] +
                         p[(x + y + 2, -1)] + 2) >> 2
            elif mode == 4:
                if x > y:
                    v = (p[(x - y - 2, -1)] + 2 * p[(x - y - 1, -1)] +
                         p[(x - y, -1)] + 2) >> 2
                elif x < y:
                    v = (p[(-1, y - x - 2)] + 2 * p[(-1, y - x - 1)] +
                         p[(-1, y - x)] + 2) >> 2
                else:
                    v = (p[(0, -1)] + 2 * p[(-1, -1)] + p[(-1, 0)] + 2) >> 2
            elif mode == 5:
                z = 2 * x - y
                if z >= 0 and z % 2 == 0:
                    v = (p[(x - (y >> 1) - 1, -1)] + p[(x - (y >> 1), -1)] +
                         1) >> 1
                elif z >= 0:
                    v = (p[(x - (y >> 1) - 2, -1)] +
                         2 * p[(x - (y >> 1) - 1, -1)] +
                         p[(x - (y >> 1), -1)] + 2) >> 2
                elif z == -1:
                    v = (p[(-1, 0)] + 2 * p[(-1, -1)] + p[(0, -1)] + 2) >> 2
                else:
                    v = (p[(-1, y - 1)] + 2 * p[(-1, y - 2)] +
                         p[(-1, y - 3)] + 2) >> 2
            elif mode == 6:
                z = 2 * y - x
                if z >= 0 and z % 2 == 0:
                    v = (p[(-1, y - (x >> 1) - 1)] + p[(-1, y - (x >> 1))] +
                         1) >> 1
                elif z >= 0:
                    v = (p[(-1, y - (x >> 1) - 2)] +
                         2 * p[(-1, y - (x >> 1) - 1)] +
                         p[(-1, y - (x >> 1))] + 2) >> 2
                elif z == -1:
                    v = (p[(-1, 0)] + 2 * p[(-1, -1)] + p[(0, -1)] + 2) >> 2
                else:
                    v = (p[(x - 1, -1)] + 2 * p[(x - 2, -1)] +
                         p[(x - 3, -1)] + 2) >> 2
            elif mode == 7:
                i = x + (y >> 1)
                if y % 2 == 0:
                    v = (p[(i, -1)] + p[(i + 1, -1)] + 1) >> 1
                else:
                    v = (p[(i, -1)] + 2 * p[(i + 1, -1)] + p[(i + 2, -1)] +
                         2) >> 2
            elif mode == 8:
                z = x + 2 * y
                i = y + (x >> 1)
                if z > 5:
                    v = p[(-1, 3)]
                elif z == 5:
                    v = (p[(-1, 2)] + 3 * p[(-1, 3)] + 2) >> 2
                elif z % 2 == 0:
                    v = (p[(-1, i)] + p[(-1, i + 1)] + 1) >> 1
                else:
                    v = (p[(-1, i)] + 2 * p[(-1, i + 1)] + p[(-1, i + 2)] +
                         2) >> 2
            elif mode == 9:
                v = (sum(left) + 2) >> 2
            elif mode == 10:
                v = (sum(top[:4]) + 2) >> 2
            else:
                v = 128
            out[y, x] = v
    return out.ravel()


def plane(n, top, left, corner, factor):
    t = np.concatenate([[corner], top]).astype(np.int64)   # t[x + 1]
    l = np.concatenate([[corner], left]).astype(np.int64)
    h = n // 2
    H = sum((i + 1) * (t[h + i + 1] - t[h - 2 - i + 1]) for i in range(h))
    V = sum((i + 1) * (l[h + i + 1] - l[h - 2 - i + 1]) for i in range(h))
    a = 16 * (left[n - 1] + top[n - 1])
    b = (factor * H + 32) >> 6
    c = (factor * V + 32) >> 6
    y, x = np.mgrid[0:n, 0:n]
    return clip1((a + b * (x - (h - 1)) + c * (y - (h - 1)) + 16) >> 5).ravel()


def pred16(mode, top, left, corner):
    if mode == 0:
        return np.tile(top, 16)
    if mode == 1:
        return np.repeat(left, 16)
    if mode == 2:
        return np.full(256, (top.sum() + left.sum() + 16) >> 5)
    if mode == 3:
        return plane(16, top, left, corner, 5)
    if mode == 4:
        return np.full(256, (left.sum() + 8) >> 4)
    if mode == 5:
        return np.full(256, (top.sum() + 8) >> 4)
    return np.full(256, 128)


def predc(mode, top, left, corner):
    out = np.zeros((8, 8), dtype=np.int64)
    if mode == 0:
        for by in range(2):
            for bx in range(2):
                st = top[4 * bx:4 * bx + 4].sum()
                sl = left[4 * by:4 * by + 4].sum()
                if bx == by:
                    v = (st + sl + 4) >> 3
                elif bx == 1:
                    v = (st + 2) >> 2
                else:
                    v = (sl + 2) >> 2
                out[4 * by:4 * by + 4, 4 * bx:4 * bx + 4] = v
        return out.ravel()
    if mode == 1:
        return np.repeat(left, 8)
    if mode == 2:
        return np.tile(top, 8)
    if mode == 3:
        return plane(8, top, left, corner, 34)
    if mode == 4:
        out[:4, :] = (left[:4].sum() + 2) >> 2
        out[4:, :] = (left[4:].sum() + 2) >> 2
        return out.ravel()
    if mode == 5:
        out[:, :4] = (top[:4].sum() + 2) >> 2
        out[:, 4:] = (top[4:].sum() + 2) >> 2
        return out.ravel()
    return np.full(64, 128)


H4 = np.array([[1, 1, 1, 1], [1, 1, -1, -1], [1, -1, -1, 1], [1, -1, 1, -1]],
              dtype=np.int64)
H8 = np.kron(np.array([[1, 1], [1, -1]]), np.kron(np.array([[1, 1], [1, -1]]),
             np.array([[1, 1], [1, -1]]))).astype(np.int64)


def costs(mode, a, b):
    """mode: 0 SAD, 1 SSD, 2 SATD of a w x h block (w, h from the sizes
    table), 3 the 16x16 cost of four 8x8 Hadamards."""
    d = a.reshape(16, 16) - b.reshape(16, 16)
    if mode == 3:
        s = sum(np.abs(H8 @ d[y:y + 8, x:x + 8] @ H8.T).sum()
                for y in (0, 8) for x in (0, 8))
        return np.array([(s + 2) >> 2])
    size, kind = mode // 4, mode % 4
    w, h = [(16, 16), (16, 8), (8, 16), (8, 8), (4, 4), (8, 4), (4, 8)][size]
    d = d[:h, :w]
    if kind == 0:
        return np.array([np.abs(d).sum()])
    if kind == 1:
        return np.array([(d * d).sum()])
    s = 0
    for y in range(0, h, 4):
        for x in range(0, w, 4):
            s += (np.abs(H4 @ d[y:y + 4, x:x + 4] @ H4.T).sum() + 1) >> 1
    return np.array([s])


def check(kind, mode, ins, outs):
    a = np.array(ins, dtype=np.int64)
    if kind == 'cost':
        return costs(mode, a[:256], a[256:512])
    if kind == 'idct4':
        return idct4(a[:16], a[16:32])
    if kind == 'idct8':
        return idct8(a[:64], a[64:128])
    if kind == 'fdct4':
        return fdct4(a[:16], a[16:32])
    if kind == 'fdct8':
        return fdct8(a[:64], a[64:128])
    if kind == 'quant':
        return quant(a[0::3], a[1::3], a[2::3])
    if kind == 'pred4':
        return pred4(mode, a[:8], a[8:12], a[12])
    if kind == 'pred16':
        return pred16(mode, a[:16], a[16:32], a[32])
    if kind == 'predc':
        return predc(mode, a[:8], a[8:16], a[16])
    raise ValueError(kind)


def main():
    bad = 0
    n = 0
    with open(sys.argv[1]) as f:
        for line in f:
            head, ins, outs = line.split('|')
            kind, mode = head.split()
            want = check(kind, int(mode), [int(v) for v in ins.split()],
                         [int(v) for v in outs.split()])
            got = np.array([int(v) for v in outs.split()], dtype=np.int64)
            n += 1
            if want.shape != got.shape or not np.array_equal(want, got):
                bad += 1
                if bad <= 5:
                    print('mismatch %s %s\n  in  %s\n  got %s\n  want %s' %
                          (kind, mode, ins.strip(), got.tolist(),
                           want.tolist()))
    print('%d records, %d mismatches' % (n, bad))
    sys.exit(1 if bad or n == 0 else 0)


if __name__ == '__main__':
    main()
