#!/usr/bin/env python3
"""An independent model of the face detector's geometry, for the tests.

    face_geometry_oracle.py COMMANDS

Each line of the COMMANDS file is one command; each prints one line of numbers:

  transform ANGLE W H VALID SX SY OX OY FLIP X Y
      one result point rotated by the output angle about the centre of the
      W x H algorithm image, shifted, then (VALID 1) mapped into the render
      target: prints x y.
  anchor PITCH YAW ROLL X0 Y0 ... X105 Y105
      the seven anchor matrices of one face: 7 x 16 numbers, each matrix
      row by row.
  rig PITCH YAW ROLL X0 Y0 ... X105 Y105
      the seven rig matrices of one face (every kind wanted), as above.
  expression PITCH X0 Y0 ... X105 Y105
      one frame of the first face for the expression tests (histories carry
      over from line to line; "expression_reset" starts afresh): prints the
      codes that fire, or "-" for none.

Written from the description with numpy: rotations about x, y and z are
the usual right-handed ones for column vectors, Euler = Rx Ry Rz, T(c) a
translation to (c, 0), S(s) a uniform scale, products taken left to right.
"""

import math
import sys

import numpy as np


def rx(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]])


def ry(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, 0, s, 0], [0, 1, 0, 0], [-s, 0, c, 0], [0, 0, 0, 1]])


def rz(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])


def t(c):
    m = np.eye(4)
    m[0, 3], m[1, 3] = c[0], c[1]
    return m


def s(sx, sy=None, sz=None):
    sy = sx if sy is None else sy
    sz = sx if sz is None else sz
    return np.diag([sx, sy, sz, 1.0])


def chain(*ms):
    out = np.eye(4)
    for m in ms:
        out = out @ m
    return out


def mid(a, b):
    return (a + b) / 2


def dist(a, b):
    return float(np.linalg.norm(a - b))


def brows(p, sign):
    d = p[105] - p[104]
    n = sign * np.array([-d[1], d[0]]) / np.linalg.norm(d)
    a = dist(p[87], mid(p[104], p[105]))
    s1 = 0.7 + min(max(dist(p[0], p[52]) / a / 3, 0.0), 0.4)
    s2 = 0.7 + min(max(dist(p[32], p[61]) / a / 3, 0.0), 0.4)
    return p[52] + s1 * a * n, p[61] + s2 * a * n


def anchor(pose, p):
    al, be, ga = pose
    r = chain(rx(al), ry(be), rz(ga))
    f = 1 / max(0.5, abs(math.cos(be)))
    q0, q1 = brows(p, 1)
    q2, q3 = mid(p[4], p[82]), mid(p[28], p[83])
    b3 = min(max(be, -0.5235988), 0.5235988)
    chin = mid(p[8], p[24])
    h = 0.8 * dist(p[8], p[24])
    return [
        chain(t(mid(q0, q1)), r, s(0.5 * f * dist(q0, q1))),
        chain(t((p[43][0], mid(p[52], p[61])[1])),
              s(0.5 * f * dist(p[52], p[61])), r),
        chain(t((p[46][0], mid(p[46], p[49])[1])),
              s(0.5 * f * dist(p[82], p[83])), r),
        chain(t((p[5] + p[27] + q2 + q3) / 4),
              s(0.5 * dist(p[5], p[27]) / max(0.58, abs(math.cos(b3)))),
              ry(b3), rz(ga)),
        chain(t(mid(p[84], p[90])), s(0.5 * f * dist(p[84], p[90])), r),
        chain(t(p[16]), s(1.4 * f * dist(p[13], p[19])), ry(be), rz(ga)),
        chain(t((chin[0] + h * math.sin(ga), chin[1] - h * math.cos(ga))),
              s(1.4 * dist(p[8], p[24])), rz(ga)),
    ]


def rig(pose, p):
    al, be, ga = pose
    r = chain(rx(al), ry(be), rz(ga))
    base = dist(p[0], p[32]) / 440.0
    sc = s(base / max(0.6, abs(math.cos(0.8 * be))),
           base / max(0.8, abs(math.cos(0.8 * al))), 1.0)
    q0, q1 = brows(p, -1)
    chin = mid(p[8], p[24])
    h = 0.8 * dist(p[8], p[24])
    b3 = min(max(be, -0.5235988), 0.5235988)
    return [
        chain(t(mid(q0, q1)), r, sc),
        chain(t((p[43][0], mid(p[52], p[61])[1])), r, sc),
        chain(t(mid(p[46], p[49])), r, sc),
        chain(t(mid(p[5], p[27])), ry(b3), rz(ga), sc),
        chain(t(mid(p[84], p[90])), r, sc),
        chain(t(p[16]), r, sc),
        chain(t((chin[0] - h * math.sin(ga), chin[1] + h * math.cos(ga))),
              rz(ga), sc),
    ]


def transform(v):
    angle, w, h, valid, sx, sy, ox, oy, flip, x, y = v
    if angle != 0:
        r = (360 - int(angle)) % 360
        th = r / 180 * math.pi
        shift = {270: (h - w) / 2, 90: (w - h) / 2}.get(r, 0.0)
        cx, cy = w / 2, h / 2
        dx, dy = x - cx, y - cy
        x = cx + dx * math.cos(th) - dy * math.sin(th) + shift
        y = cy + dx * math.sin(th) + dy * math.cos(th) + shift
    if valid:
        hh = int(sy * h)
        x = x * sx - ox
        y = (hh - y * sy if flip else y * sy) - oy
    return [x, y]


class Expressions:
    """Five expression tests over a sliding history of each test's values."""

    def __init__(self):
        self.hist = {1: [], 2: [], 3: [], 5: []}
        self.streak = {1: 0, 3: 0}

    @staticmethod
    def averages(hist, cur, start):
        if not hist:
            return np.array(cur)
        return (start + np.sum(hist, axis=0)) / len(hist)

    def remember(self, code, cur, keep):
        h = self.hist[code]
        if len(h) >= keep:
            h.pop(0)
        h.append(cur)

    def frame(self, pitch, p):
        def d(i, j):
            return float(np.linalg.norm(p[i] - p[j]))

        codes = []
        v = np.array([(d(54, 56) + d(53, 57)) / (2 * d(52, 55)),
                      (d(60, 62) + d(59, 63)) / (2 * d(58, 61))])
        avg = self.averages(self.hist[1], v, 0.0001)
        if np.any((avg - v) / avg > 0.35):
            if self.streak[1] % 2 == 0:
                codes.append(1)
            self.streak[1] += 1
        else:
            self.streak[1] = 0
        self.remember(1, v, 8)
        v = np.array([d(5, 82), d(27, 83)])
        avg = self.averages(self.hist[2], v, 0.00001)
        if np.any(np.abs(v - avg) / avg > 0.5):
            codes.append(2)
        self.remember(2, v, 5)
        v = np.array([d(65, 72) + d(66, 72), d(69, 75) + d(70, 75)]) / (
            2 * d(55, 58))
        avg = self.averages(self.hist[3], v, 0.00001)
        if np.any((v - avg) / avg > 0.15):
            if self.streak[3] % 3 == 0 and pitch > -0.5:
                codes.append(3)
            self.streak[3] += 1
        else:
            self.streak[3] = 0
        self.remember(3, v, 3)
        if d(98, 102) / d(47, 51) > 0.4:
            codes.append(4)
        v = np.array([d(97, 94), d(99, 92), d(98, 93)])
        avg = self.averages(self.hist[5], v, 0.00001)
        rel = np.abs(v - avg) / avg
        if rel[2] > 0.15 and rel[1] + rel[0] + 2 * rel[2] > 0.6:
            codes.append(5)
        self.remember(5, v, 3)
        return codes


def main():
    expressions = Expressions()
    for line in open(sys.argv[1]):
        words = line.split()
        if not words:
            continue
        v = [float(x) for x in words[1:]]
        if words[0] == "expression_reset":
            expressions = Expressions()
            continue
        if words[0] == "expression":
            codes = expressions.frame(v[0], np.array(v[1:]).reshape(106, 2))
            print(" ".join(str(c) for c in codes) if codes else "-")
            continue
        if words[0] == "transform":
            out = transform(v)
        else:
            pose, p = v[:3], np.array(v[3:]).reshape(106, 2)
            ms = anchor(pose, p) if words[0] == "anchor" else rig(pose, p)
            out = [x for m in ms for x in m.reshape(16)]
        print(" ".join("%.9g" % x for x in out))


if __name__ == "__main__":
    main()
