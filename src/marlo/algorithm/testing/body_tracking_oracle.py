#!/usr/bin/env python3
"""An independent model of the body key-point tracking, for the tests.

    body_tracking_oracle.py FRAMES

Each FRAMES line is one frame: width height, then 18 triples x y accuracy
(the frame's key points, y not flipped). For every frame it runs the three
stages (intake with the motion statistics, recovery of lost points on a
steady body, the jitter hold) and the hand-over that ends the contour
stage, and prints one line: the skip mark, then the 18 current points,
the 18 smoothed points and the 18 previous points (x y each; "e" for an
empty list).

Written from the description of the stages with single-precision values
where the description keeps them in single precision.
"""

import math
import sys

import numpy as np

F = np.float32
HEAD = [0, 14, 15, 16, 17]
TORSO = [1, 2, 5, 8, 11]
TRACK = [0, 1, 2, 5, 8, 11, 14, 15, 16, 17]


def dist(a, b):
    dx = F(a[0] - b[0])
    dy = F(a[1] - b[1])
    return F(math.sqrt(F(dx * dx + dy * dy)))


class Tracker:
    def __init__(self):
        self.prev = []
        self.smooth = []

    def frame(self, w, h, pts):
        w, h = F(w), F(h)
        cur, valid = [], []
        dprev, vprev, dsm, vsm = [], [], [], []
        mdp = [F(0), F(0)]
        mds = [F(0), F(0)]
        maxp = meanp = F(0)
        np_ = ns = usable = 0
        have_prev = len(self.prev) == 18
        have_sm = len(self.smooth) == 18
        for x, y, acc in pts:
            fx = F(x)
            if acc >= 1 and fx >= 1 and fx < w - 1:
                p = (fx, F(y))
                valid.append(1)
                cur.append(p)
                usable += 1
                k = len(cur) - 1
                if have_prev and self.prev[k][0] > 0:
                    d = dist(self.prev[k], p)
                    v = (F(p[0] - self.prev[k][0]), F(p[1] - self.prev[k][1]))
                    dprev.append(d)
                    vprev.append(v)
                    mdp = [F(mdp[0] + v[0]), F(mdp[1] + v[1])]
                    maxp = max(maxp, d)
                    meanp = F(meanp + d)
                    np_ += 1
                else:
                    dprev.append(F(-1))
                    vprev.append(None)
                if have_sm and self.smooth[k][0] > 0:
                    d = dist(self.smooth[k], p)
                    v = (F(p[0] - self.smooth[k][0]),
                         F(p[1] - self.smooth[k][1]))
                    dsm.append(d)
                    vsm.append(v)
                    mds = [F(mds[0] + v[0]), F(mds[1] + v[1])]
                    ns += 1
                else:
                    dsm.append(F(-1))
                    vsm.append(None)
            else:
                valid.append(0)
                cur.append((F(0), F(0)))
                dprev.append(F(-1))
                dsm.append(F(-1))
                vprev.append(None)
                vsm.append(None)
        if valid[2] and valid[5]:
            s = dist(cur[2], cur[5])
        elif valid[1] and valid[5]:
            s = F(2 * dist(cur[1], cur[5]))
        elif valid[1] and valid[2]:
            s = F(2 * dist(cur[1], cur[2]))
        else:
            s = F(0)
        if np_:
            mdp = [F(mdp[0] / F(np_)), F(mdp[1] / F(np_))]
            meanp = F(meanp / F(np_))
        if not self.prev:
            self.prev = list(cur)
        if usable < 3 or s == 0:
            self.prev, self.smooth = [], []
            return 1, cur
        # Recovery.
        if len(self.prev) == 18 and maxp < F(F(0.16) * s) and \
                meanp < F(F(0.1) * s):
            for k in TRACK:
                if valid[k] == 0 and self.prev[k][0] > 0:
                    p = (F(self.prev[k][0] + mdp[0]),
                         F(self.prev[k][1] + mdp[1]))
                    cur[k] = p
                    valid[k] = 1
                    dprev[k] = dist(self.prev[k], p)
                    vprev[k] = tuple(mdp)
                    if len(self.smooth) == 18 and self.smooth[k][0] > 0:
                        dsm[k] = dist(self.smooth[k], p)
                        vsm[k] = (F(p[0] - self.smooth[k][0]),
                                  F(p[1] - self.smooth[k][1]))
        if sum(valid[k] for k in HEAD) < 3 and \
                sum(valid[k] for k in TORSO) < 3:
            return 1, cur
        # Jitter hold.
        sum_d = 0.0
        ax = ay = bx = by = 0.0
        n_s = n_p = still = 0
        for k in TRACK:
            if dsm[k] >= 0:
                sum_d += float(dsm[k])
                ax += float(vsm[k][0])
                ay += float(vsm[k][1])
                n_s += 1
            if dprev[k] >= 0:
                bx += float(vprev[k][0])
                by += float(vprev[k][1])
                n_p += 1
                if dsm[k] >= 0 and float(dprev[k]) < 0.3 * float(s):
                    still += 1
        if still > 2:
            m = sum_d / n_s
            a = math.hypot(ax / n_s, ay / n_s)
            b = math.hypot(bx / n_p, by / n_p)
            if a * 1.2 < m and b < 2 * m and m < 0.1 * float(s):
                for k in TRACK:
                    if cur[k][0] > 0:
                        self.smooth[k] = (
                            F(F(F(0.8) * self.smooth[k][0]) +
                              F(F(0.2) * cur[k][0])),
                            F(F(F(0.8) * self.smooth[k][1]) +
                              F(F(0.2) * cur[k][1])))
                        cur[k] = self.prev[k]
        else:
            self.prev = list(cur)
            self.smooth = list(cur)
        # Hand-over at the end of the contour stage.
        self.prev = list(cur)
        if len(self.smooth) == 18:
            for k in range(18):
                if self.smooth[k][0] == 0 and cur[k][0] > 0:
                    self.smooth[k] = cur[k]
        return 0, cur


def points(ps):
    if not ps:
        return "e"
    return " ".join("%.6g %.6g" % (float(x), float(y)) for x, y in ps)


def main():
    t = Tracker()
    with open(sys.argv[1]) as f:
        for line in f:
            v = [int(x) for x in line.split()]
            if not v:
                continue
            pts = [tuple(v[2 + 3 * k:5 + 3 * k]) for k in range(18)]
            skip, cur = t.frame(v[0], v[1], pts)
            print("%d | %s | %s | %s" % (skip, points(cur), points(t.smooth),
                                         points(t.prev)))


if __name__ == "__main__":
    main()
