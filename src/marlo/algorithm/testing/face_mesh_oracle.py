#!/usr/bin/env python3
"""An independent model of the face-mask fitting and the landmark
refinement, for the tests.

    face_mesh_oracle.py MAKEUP_ROOT COMMANDS

MAKEUP_ROOT holds the mesh files (mask/, res/resource_std/). Each line of
the COMMANDS file is one command and prints one line:

  fit ELEMENT FLIPPED FACES P ROLL0 .. ROLL{FACES-1} X Y Z ...
      the fitted mesh: "V n v.. T n t.. I n i.." (vertices, texture
      coordinates, indices)
  close FLIPPED N X Y Z ...        the points after closing the mouth
  smooth N M X Y Z ... (N current, then M previous points)
      the current points after smoothing against the previous
  affine SX0 SY0 SX1 SY1 SX2 SY2 TX0 TY0 TX1 TY1 TX2 TY2 X Y
      the point (X, Y) carried by the affine map that takes the three
      source corners to the three target corners, from numpy solving the
      3 x 3 systems

Written from the description with numpy, without looking at the C++: the
box is built in its own frame and rotated with a rotation matrix, the
rings with a centroid from numpy's shoelace sums.
"""

import math
import sys

import numpy as np

ELEMENT_FILES = [("whole", "whole"), ("highlight", "highlight"),
                 ("eyeball", "eyeball"), ("mouth", "mouth"),
                 ("eye_brow", "eye_brow")]


def read_counted(path):
    lines = open(path).read().split("\n")
    n = int(lines[0])
    vals = []
    for l in lines[1:1 + n]:
        vals += [float(p) if p else 0.0 for p in l.split(" ")]
    return vals


def read_regions(path):
    lines = (open(path).read().split("\n") + [""] * 5)[:5]
    out = []
    for l in lines:
        parts = l.split(":")
        n = int(parts[0] or 0)
        items = parts[1:1 + n]
        out.append([[float(v) for v in it.split(",")] for it in items])
    return out


def load(root, element):
    std = np.array(read_counted(root + "/mask/stdface_normalized_280.txt"),
                   dtype=np.float32).reshape(-1, 2)
    tri = [int(v) for v in read_counted(
        root + "/mask/stdface_element_%s.txt" % ELEMENT_FILES[element][0])]
    ext, regions, boxes, rects, origins = read_regions(
        root + "/res/resource_std/%s.txt" % ELEMENT_FILES[element][1])
    return dict(std=std, tri=tri, ext=ext, regions=regions, boxes=boxes,
                rects=rects, origins=origins, element=element)


def pairs(lst):
    lst = [int(v) for v in lst]
    return [(lst[i], lst[i + 1]) for i in range(0, len(lst) - 1, 2)]


def centroid(poly):
    p = np.asarray(poly, dtype=np.float64)
    q = np.roll(p, -1, axis=0)
    cross = p[:, 0] * q[:, 1] - q[:, 0] * p[:, 1]
    a = cross.sum() / 2
    if a == 0:
        return np.array([-1.0, -1.0])
    return np.array([((p[:, 0] + q[:, 0]) * cross).sum() / (6 * a),
                     ((p[:, 1] + q[:, 1]) * cross).sum() / (6 * a)])


def fit(mesh, lm, rolls, flipped):
    el = mesh["element"]
    whole, eyeball, mouth, brow, hl = (el == 0, el == 2, el == 3, el == 4,
                                       el == 1)
    faces = len(rolls)
    P = len(lm) // faces
    V, T, I = [], [], []
    per_face = None
    for f in range(faces):
        L = lm[f * P:(f + 1) * P]
        first = len(V)
        r = rolls[f]
        c, s, cr = abs(math.cos(r)), math.sin(r), math.cos(r)
        fx, fy = 0.8 * (1 - c) + 0.7 * c, 0.7 * (1 - c) + 0.8 * c
        for e, rng in enumerate(mesh["regions"]):
            o = np.array(mesh["origins"][e][:2] if len(mesh["origins"][e]) > 1
                         else mesh["origins"][e] * 2, dtype=np.float32)
            x = np.array(mesh["ext"][e][:2] if len(mesh["ext"][e]) > 1
                         else mesh["ext"][e] * 2, dtype=np.float32)
            tex = lambda j: (mesh["std"][j] - o) * np.float32(1027) / x
            for a, b in pairs(rng):
                idx = list(range(a, b))
                src = idx[::-1] if (eyeball and flipped) else idx
                for m, j in enumerate(src):
                    V.append(L[j])
                    T.append([*tex(idx[m]), 1.0])
            if (whole or brow) and e < 2:
                base = 106 if e == 0 else 128
                offs = [8, 7, 6, 5, 4, 3, 2, 1, 0] + list(range(13, 21))
                ring = np.array([L[base + k][:2] for k in offs])
                rtex = np.array([tex(base + k) for k in offs])
                for k in (1.8, 2.1, 2.4):
                    sc = np.array([k * fx, k * fy])
                    cv = centroid(ring)
                    ct = centroid(rtex)
                    for p in (ring - cv) * sc + cv:
                        V.append([p[0], p[1], 1.0])
                    for p in (rtex - ct) * sc + ct:
                        T.append([p[0], p[1], 1.0])
        quads = []
        nb = len(mesh["boxes"])
        Lxy = np.array([p[:2] for p in L])
        for b, rng in enumerate(mesh["boxes"]):
            pts = [Lxy[k] for a, z in pairs(rng) for k in range(a, z)]
            if len(pts) < 3:
                return V, T, I
            pts = np.array(pts)
            lo, hi = pts.min(0), pts.max(0)
            w, h = hi - lo
            W, H = h * (1 - c) + c * w, w * (1 - c) + c * h
            ctr = (lo + hi) / 2
            if whole and b == nb - 1:
                ctr = (Lxy.min(0) + Lxy.max(0)) / 2
            if whole or brow:
                A, B = ((1 / 3, 1 / 15) if b < 2 else (0.125, 0.1) if b == 2
                        else (1 / 3, 0.1) if b == nb - 1 else (0.1, 0.1))
            elif hl:
                A, B = 1 / 3, 0.1
            elif eyeball:
                A, B = 0.0, 0.0
            else:
                A, B = 0.1, 0.1
            kx = (1.2 if b == 0 else 0.8) if (whole and b < 2) else 1.0
            ky = ((1.4 if flipped else 0.6) if ((whole or brow) and b < 2)
                  else (0.2 if flipped else 1.8) if hl else 1.0)
            x0 = ctr[0] - W / 2 - kx * B * W
            y0 = ctr[1] - H / 2 - ky * A * H
            QW, QH = W * (1 + 2 * B), H * (1 + 2 * A)
            corners = np.array([[0, 0], [1, 0], [0, 1], [1, 1], [.5, 0],
                                [0, .5], [1, .5], [.5, 1]])
            q = np.array([x0, y0]) + corners * np.array([QW, QH])
            rot = np.array([[cr, -s], [s, cr]])
            quads.append((q - ctr) @ rot.T + ctr)
        if not eyeball:
            for b, q in enumerate(quads):
                q = q.copy()
                if flipped:
                    q[[0, 2]] = q[[2, 0]]
                    q[[1, 3]] = q[[3, 1]]
                    q[[4, 7]] = q[[7, 4]]
                if (whole or brow) and b < 2:
                    k = 3 if b == 0 else 2
                    a = Lxy[44]
                    q[k] = [a[0] * (1 - c) + q[k][0] * c,
                            a[1] * c + q[k][1] * (1 - c)]
                for p in q:
                    V.append([p[0], p[1], 1.0])
                tx, ty, tw, th = mesh["rects"][b][:4]
                for u, v in [[0, 0], [1, 0], [0, 1], [1, 1], [.5, 0], [0, .5],
                             [1, .5], [.5, 1]]:
                    T.append([tx + u * tw, ty + v * th, 1.0])
        if mouth:
            groups = [((0, 5), (17, 22), [84, 85]),
                      ((6, 10), (23, 27), [86, 87, 88]),
                      ((11, 16), (28, 33), [88, 89, 90]),
                      ((34, 38), (49, 53), [84, 95]),
                      ((39, 43), (54, 57), [92, 93, 94]),
                      ((44, 48), (58, 63), [90, 91, 92])]
            for s1, s2, lms in groups:
                alpha = min(L[k][2] for k in lms)
                for lo_, hi_ in (s1, s2):
                    for i in range(lo_, hi_ + 1):
                        V[first + i] = [V[first + i][0], V[first + i][1],
                                        alpha]
        if per_face is None:
            per_face = len(V)
        I += [per_face * f + t for t in mesh["tri"]]
    return V, T, I


def close_mouth(pts, flipped):
    pts = np.array(pts, dtype=np.float64).reshape(-1, 280, 3)
    for F in pts:
        poly = np.concatenate([F[193:210, :2], F[224:209:-1, :2]])
        x, y = poly[:, 0], poly[:, 1]
        area = abs(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y)) / 2
        d2 = ((F[193, :2] - F[209, :2]) ** 2).sum()
        if d2 <= 0:
            continue
        t = area / (0.3 * d2)
        if t >= 0.25:
            continue
        U, Lo = F[176:193, 1].sum(), F[225:240, 1].sum()
        v = F[193, 1] + F[209, 1]
        ok = (v < U / 8.5 and v > Lo / 7.5) if flipped else (
            v > U / 8.5 and v < Lo / 7.5)
        if not ok:
            continue
        w = 1.0 if t < 0.1 else 1 - (t - 0.1) / 0.15
        P, Q = F[194:209, :2].copy(), F[210:225, :2].copy()
        M = (P + Q) / 2
        F[194:209, :2] = P * (1 - w) + M * w
        F[210:225, :2] = Q * (1 - w) + M * w
    return pts.reshape(-1, 3)


def smooth(cur, prev):
    cur = np.array(cur, dtype=np.float64).reshape(-1, 280, 3)
    prev = np.array(prev, dtype=np.float64).reshape(-1, 280, 3)
    if prev.size == 0:
        return cur.reshape(-1, 3)

    def box(F):
        p = F[[0, 16, 32], :2]
        lo, hi = p.min(0), p.max(0)
        return lo, hi, np.prod(hi - lo)

    pb = [box(F) for F in prev]
    for F in cur:
        lo, hi, area = box(F)
        r = 0.1 * (hi[0] - lo[0])
        for g, (plo, phi, parea) in enumerate(pb):
            iw, ih = np.minimum(hi, phi) - np.maximum(lo, plo)
            if iw <= 0 or ih <= 0:
                continue
            inter = iw * ih
            if inter / (parea + area - inter + 0.0001) < 0.5:
                continue
            d = np.linalg.norm(F[70:87, :2] - prev[g, 70:87, :2], axis=1)
            a = np.where(d >= r, 1.0, d / r if r > 0 else 1.0)[:, None]
            F[70:87, :2] = prev[g, 70:87, :2] * (1 - a) + F[70:87, :2] * a
            break
    return cur.reshape(-1, 3)


def fmt(vals):
    return " ".join("%.7g" % v for v in vals)


def main():
    root = sys.argv[1]
    meshes = {}
    out = []
    for line in open(sys.argv[2]):
        f = line.split()
        if not f:
            continue
        if f[0] == "fit":
            el, flipped, faces, P = (int(v) for v in f[1:5])
            rolls = [float(v) for v in f[5:5 + faces]]
            vals = [float(v) for v in f[5 + faces:]]
            lm = [vals[i:i + 3] for i in range(0, len(vals), 3)]
            if el not in meshes:
                meshes[el] = load(root, el)
            V, T, I = fit(meshes[el], lm, rolls, bool(flipped))
            V = [v for p in V for v in p]
            T = [v for p in T for v in p]
            out.append("V %d %s T %d %s I %d %s" % (
                len(V), fmt(V), len(T), fmt(T), len(I),
                " ".join(str(i) for i in I)))
        elif f[0] == "close":
            flipped, n = int(f[1]), int(f[2])
            out.append(fmt(close_mouth([float(v) for v in f[3:3 + 3 * n]],
                                       bool(flipped)).ravel()))
        elif f[0] == "affine":
            v = [float(x) for x in f[1:]]
            src = np.array(v[0:6]).reshape(3, 2)
            dst = np.array(v[6:12]).reshape(3, 2)
            a = np.hstack([src, np.ones((3, 1))])
            m = np.linalg.solve(a, dst)  # rows: x, y, 1 -> target
            out.append(fmt(np.array([v[12], v[13], 1.0]) @ m))
        elif f[0] == "smooth":
            n, m = int(f[1]), int(f[2])
            vals = [float(v) for v in f[3:]]
            out.append(fmt(smooth(vals[:3 * n], vals[3 * n:3 * n + 3 * m])
                           .ravel()))
    print("\n".join(out))


if __name__ == "__main__":
    main()
