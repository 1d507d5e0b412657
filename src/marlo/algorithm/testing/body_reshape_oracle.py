#!/usr/bin/env python3
"""An independent model of the body reshaping's control pairs, for tests.

    body_reshape_oracle.py COMMANDS

Each COMMANDS line builds one list of (source, target) pairs and prints it
on one line as sx sy tx ty per pair:
    ring cx cy R k W H
    pull cx cy dirx diry n R k d
    band p0x p0y p1x p1y p2x p2y f W
    torso W H left right outerLeft outerRight centreX top bottom waistY
          waistAmount legWidthAmount legLengthAmount

Written from the description of the head ring, the side pull with its
local translation warp, the band squeeze and the torso grid, in double
precision (the tests compare with a tolerance).
"""

import math
import sys

C30, S30 = 0.866025388, 0.5


def ring(cx, cy, r, k, w, h):
    d, a = 1.65 * r, 2.2 * r
    dk = d * k
    out = []

    def pair(s, t):
        out.append((s, t))

    pair((cx, cy - d), (cx, cy - dk))
    pair((cx, cy + d), (cx, cy + dk))
    pair((cx - d, cy), (cx - dk, cy))
    pair((cx + d, cy), (cx + dk, cy))
    for p, ok in (((cx, cy - a), cy - a >= 0), ((cx, cy + a), cy + a < h),
                  ((cx - a, cy), cx - a >= 0), ((cx + a, cy), cx + a < w)):
        if ok:
            pair(p, p)
    for c, s in ((C30, S30), (S30, C30)):
        for sx, sy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
            pair((cx + sx * c * d, cy + sy * s * d),
                 (cx + sx * c * dk, cy + sy * s * dk))
        for sx, sy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
            x, y = cx + sx * c * a, cy + sy * s * a
            okx = x >= 0 if sx < 0 else x < w
            oky = y >= 0 if sy < 0 else y < h
            if okx and oky:
                pair((x, y), (x, y))
    return out


def warp(p, c, m, r2, r, m2):
    dx2, dy2 = (p[0] - c[0]) ** 2, (p[1] - c[1]) ** 2
    l = math.sqrt(dx2 + dy2)
    if l >= r:
        return p
    ax = (r2 - dx2) / (m2[0] + (r2 + 1e-7 - dx2))
    ay = (r2 - dy2) / (m2[1] + (r2 + 1e-7 - dy2))
    f = 1 - l / r
    return (p[0] - (m[0] - c[0]) * ax * ax * f,
            p[1] - (m[1] - c[1]) * ay * ay * f)


def pull(cx, cy, dx, dy, n, big_r, k, d):
    n = int(n)
    s = 0.55 * big_r * d
    m = (cx + s * dx, cy + s * dy)
    r = d * 2 * big_r
    m2 = ((m[0] - cx) ** 2, (m[1] - cy) ** 2)
    w = abs(k - 1)
    out = []
    for i in range(-n, n + 1):
        for j in range(-n, n + 1):
            p = (cx - i * big_r / n, cy - j * big_r / n)
            src = p if k <= 1 else (2 * cx - p[0], 2 * cy - p[1])
            tgt = src
            if abs(i) < n and abs(j) < n:
                q = warp(p, (cx, cy), m, r * r, r, m2)
                t = ((1 - w) * p[0] + w * q[0], (1 - w) * p[1] + w * q[1])
                tgt = t if k <= 1 else (2 * cx - t[0], 2 * cy - t[1])
            out.append((src, tgt))
    return out


def band(p0x, p0y, p1x, p1y, p2x, p2y, f, w):
    dx, dy = p2x - p0x, p2y - p0y
    sx, sy = int(dx / 5), int(dy / 5)
    if not (p0x > 1 and p2x < w - 2 and sx > 7 and sy > 7 and
            p0x < p1x < p2x and dx > 0):
        return []
    h = p1x - p0x
    ratio = (p2x - ((1 - f) * p0x + f * p1x)) / (p2x - p1x)
    out = []
    u = 0
    while u < dx:
        tx = p0x + f * u if u <= h else p2x - (p2x - u - p0x) * ratio
        v = 0
        while v < dy:
            out.append(((p0x + u, p0y + v), (tx, p0y + v)))
            v += sy
        u += sx
    return out


def torso(w, h, left, right, ol, orr, cx, top, bottom, waist, wa, lwa, lla):
    mw = min(max(1 + wa, 0.75), 1.25)
    my = min(max(1 + lla, 0.5), 1.5)
    mx = min(max(1 + lwa, 0.5), 1.5)
    step = int(max(w, h) / 10)
    if step < 1:
        return []
    bnd = 2 * step
    out = []
    for y in range(0, int(math.ceil(h)), step):
        ty = y
        if top <= y <= waist:
            u = 1 - (y - top) * (1 - mw) / (waist - top) if waist > top else 1
        elif waist < y <= bottom:
            u = mw
        elif bottom > 0 and y > bottom:
            u = mx
            ty = bottom + (y - bottom) * my
        else:
            continue
        for x in range(0, int(math.ceil(w)), step):
            if left <= x <= cx:
                out.append(((x, y), (cx + u * (x - cx), ty)))
            elif ol <= x < left:
                out.append(((x, y), (ol + (x - ol) * (cx - ol - u *
                                                     (cx - left)) /
                                     (left - ol), ty)))
            elif ol - bnd < x < ol:
                out.append(((x, y), (x, ty)))
            if cx <= x <= right:
                out.append(((x, y), (cx + u * (x - cx), ty)))
            elif right < x <= orr:
                out.append(((x, y), (orr + (x - orr) * (orr - cx - u *
                                                       (right - cx)) /
                                     (orr - right), ty)))
            elif orr < x < orr + bnd:
                out.append(((x, y), (x, ty)))
    return out


def main():
    kinds = {"ring": ring, "pull": pull, "band": band, "torso": torso}
    with open(sys.argv[1]) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            pairs = kinds[words[0]](*[float(v) for v in words[1:]])
            print(" ".join("%.9g %.9g %.9g %.9g" % (s[0], s[1], t[0], t[1])
                           for s, t in pairs))


if __name__ == "__main__":
    main()
