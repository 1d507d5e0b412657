#!/usr/bin/env python3
"""Writes the makeup folder's face-mask meshes and eyebrow parameter files.

    make_face_masks.py OUTPUT_FOLDER    # OUTPUT_FOLDER is marlo_res/makeup

Files (formats as the loader in src/marlo/algorithm/face_mask_mesh.cc reads
them):
  mask/stdface_normalized_280.txt       the standard face, 280 "x y" lines
  mask/stdface_element_<name>.txt       triangles of one element, "a b c"
  res/resource_std/<name>.txt           regions and boxes of one element
  eyebrow/arched.half.txt, eyebrow/arched.whole.txt
                                        26 "x y" template points, then 26
                                        triangle numbers of the whole face

The standard face. A 1 x 1 plane, x to the right, y down, laid out by
simple curves in the 280-point order the detector delivers:
  0-32    jaw: the lower half of an ellipse centred (0.5, 0.45), radii
          (0.4, 0.5), from the left temple through the chin (16) to the
          right temple
  33-42   upper eyebrow edges (5 each), 64-71 lower edges (4 each)
  43-46   nose bridge down x = 0.5, 47-51 nose base, 78-83 nose wings
  52-63   eyes (6 each), 72-77 lid middles and pupils, 104-105 pupils
  84-95   outer lips, 96-103 inner lips (ellipses about (0.5, 0.77))
  106-127 first eye: upper lid left to right (106-116), lower lid left to
          right (117-127), on an ellipse centred (0.33, 0.40), radii
          (0.085, 0.035); 128-149 the second eye about (0.67, 0.40)
  150-175 eyebrows, 13 points each on a parabolic arch
  176-192 upper outer lip, 193-209 upper inner lip (corners 193, 209),
  210-224 lower inner lip, 225-239 lower outer lip
  240-258 first iris contour (radius 0.022) and 259 its centre;
  260-278, 279 the second
Every point is distinct, so a triangulation of any subset exists.

Elements. Every region has origin (0, 0) and extent (1, 1), so texture
coordinates are the standard plane times 1027 for all of them, and each
box's texture rectangle is its quad in that plane at roll 0. The triangle
list of an element is the Delaunay triangulation (Bowyer-Watson, below) of
the texture coordinates the fitting produces for one face of the standard
face: landmark vertices, the three eye rings, the box quads, in the order
the fitting appends them; the triangles are therefore numbered against
exactly the vertices one fitted face has.

Eyebrow parameters. Control point k moves eyebrow landmark 150 + k; its
template point is the moved point in the whole face's texture space, and
its triangle the whole-face triangle that contains it (the nearest one by
centroid when none does). "half" raises each brow by 0.01; "whole" also
arches it by 0.02 at its middle.

Only the Python standard library is used, so the build needs nothing else.
"""

import math
import sys
from pathlib import Path

TEX = 1027.0


def ellipse(cx, cy, rx, ry, a0, a1, n):
    """n points from angle a0 to a1 (radians, y down: +sin goes down)."""
    return [(cx + rx * math.cos(a0 + (a1 - a0) * i / (n - 1)),
             cy + ry * math.sin(a0 + (a1 - a0) * i / (n - 1)))
            for i in range(n)]


def line(p, q, n):
    return [(p[0] + (q[0] - p[0]) * i / (n - 1),
             p[1] + (q[1] - p[1]) * i / (n - 1)) for i in range(n)]


def arch(x0, x1, y, rise, n):
    out = []
    for i in range(n):
        u = i / (n - 1)
        out.append((x0 + (x1 - x0) * u, y - rise * 4 * u * (1 - u)))
    return out


def standard_face():
    pts = []
    pts += ellipse(0.5, 0.45, 0.4, 0.5, math.pi, 0.0, 33)        # 0-32
    pts += arch(0.20, 0.42, 0.30, 0.03, 5)                        # 33-37
    pts += arch(0.58, 0.80, 0.30, 0.03, 5)                        # 38-42
    pts += line((0.5, 0.40), (0.5, 0.55), 4)                      # 43-46
    pts += line((0.44, 0.62), (0.56, 0.62), 5)                    # 47-51
    pts += ellipse(0.33, 0.40, 0.06, 0.02, 0.3, 0.3 + 2 * math.pi * 5 / 6,
                   6)                                             # 52-57
    pts += ellipse(0.67, 0.40, 0.06, 0.02, 0.3, 0.3 + 2 * math.pi * 5 / 6,
                   6)                                             # 58-63
    pts += arch(0.22, 0.40, 0.315, 0.02, 4)                       # 64-67
    pts += arch(0.60, 0.78, 0.315, 0.02, 4)                       # 68-71
    pts += [(0.331, 0.375), (0.331, 0.425), (0.325, 0.40)]        # 72-74
    pts += [(0.671, 0.375), (0.671, 0.425), (0.665, 0.40)]        # 75-77
    pts += line((0.46, 0.50), (0.43, 0.58), 3)                    # 78-80
    pts += line((0.54, 0.50), (0.57, 0.58), 3)                    # 81-83
    pts += ellipse(0.5, 0.77, 0.14, 0.065, math.pi, 3 * math.pi, 13)[:12]
    pts += ellipse(0.5, 0.77, 0.06, 0.02, math.pi, 3 * math.pi, 9)[:8]
    pts += [(0.335, 0.40), (0.675, 0.40)]                         # 104-105
    assert len(pts) == 106
    for cx in (0.33, 0.67):                                       # 106-149
        pts += ellipse(cx, 0.40, 0.085, 0.035, math.pi, 2 * math.pi, 11)
        pts += ellipse(cx, 0.40, 0.085, 0.035, math.pi * 11 / 12,
                       math.pi / 12, 11)
    pts += arch(0.19, 0.45, 0.31, 0.04, 13)                       # 150-162
    pts += arch(0.55, 0.81, 0.31, 0.04, 13)                       # 163-175
    pts += ellipse(0.5, 0.77, 0.13, 0.055, math.pi, 2 * math.pi, 17)
    pts += ellipse(0.5, 0.77, 0.10, 0.012, math.pi, 2 * math.pi, 17)
    pts += ellipse(0.5, 0.77, 0.10, 0.012, math.pi * 15 / 16, math.pi / 16,
                   15)                                            # 210-224
    pts += ellipse(0.5, 0.77, 0.13, 0.055, math.pi * 15 / 16, math.pi / 16,
                   15)                                            # 225-239
    for cx in (0.33, 0.67):                                       # 240-279
        pts += ellipse(cx, 0.40, 0.022, 0.022, 0.0,
                       2 * math.pi * 18 / 19, 19)
        pts.append((cx, 0.40))
    assert len(pts) == 280
    assert len({(round(x, 6), round(y, 6)) for x, y in pts}) == 280
    return pts


WHOLE, HIGHLIGHT, EYEBALL, MOUTH, EYEBROW = range(5)
NAMES = ["whole", "highlight", "eyeball", "mouth", "eye_brow"]

# Per element: landmark ranges of each region and of each box.
ELEMENTS = {
    WHOLE: ([[106, 128], [128, 150], [0, 106, 150, 240]],
            [[33, 38, 64, 68], [38, 43, 68, 72], [0, 33]]),
    HIGHLIGHT: ([[0, 106]], [[2, 9], [24, 31]]),
    EYEBALL: ([[240, 280], [106, 150]], []),
    MOUTH: ([[176, 240]], [[176, 240]]),
    EYEBROW: ([[106, 128], [128, 150], [150, 176]],
              [[150, 163], [163, 176]]),
}

RING_OFFSETS = [8, 7, 6, 5, 4, 3, 2, 1, 0, 13, 14, 15, 16, 17, 18, 19, 20]


def centroid(poly):
    a = cx = cy = 0.0
    n = len(poly)
    for i in range(n):
        x0, y0 = poly[i]
        x1, y1 = poly[(i + 1) % n]
        c = x0 * y1 - x1 * y0
        a += c
        cx += (x0 + x1) * c
        cy += (y0 + y1) * c
    a *= 0.5
    return (cx / (6 * a), cy / (6 * a))


def box_quad(element, b, count, pts):
    """The box's quad (x0, y0, width, height) at roll 0, before any corner
    is pulled toward the nose."""
    ranges = ELEMENTS[element][1][b]
    sel = [pts[k] for i in range(0, len(ranges) - 1, 2)
           for k in range(ranges[i], ranges[i + 1])]
    xs = [p[0] for p in sel]
    ys = [p[1] for p in sel]
    w, h = max(xs) - min(xs), max(ys) - min(ys)
    cx, cy = (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2
    if element == WHOLE and b == count - 1:
        cx = (min(p[0] for p in pts) + max(p[0] for p in pts)) / 2
        cy = (min(p[1] for p in pts) + max(p[1] for p in pts)) / 2
    if element in (WHOLE, EYEBROW):
        a, m = ((1 / 3, 1 / 15) if b < 2 else (0.125, 0.1) if b == 2
                else (1 / 3, 0.1) if b == count - 1 else (0.1, 0.1))
    elif element == HIGHLIGHT:
        a, m = 1 / 3, 0.1
    else:
        a, m = 0.1, 0.1
    kx = (1.2 if b == 0 else 0.8) if element == WHOLE and b < 2 else 1.0
    ky = 0.6 if element in (WHOLE, EYEBROW) and b < 2 else (
        1.8 if element == HIGHLIGHT else 1.0)
    x0 = cx - w / 2 - kx * m * w
    y0 = cy - h / 2 - ky * a * h
    return (x0, y0, w * (1 + 2 * m), h * (1 + 2 * a))


def element_tex(element, pts):
    """Texture coordinates of one fitted face, in vertex order."""
    regions, boxes = ELEMENTS[element]
    out = []
    for e, r in enumerate(regions):
        for i in range(0, len(r) - 1, 2):
            out += [(pts[k][0] * TEX, pts[k][1] * TEX)
                    for k in range(r[i], r[i + 1])]
        if element in (WHOLE, EYEBROW) and e < 2:
            base = 106 if e == 0 else 128
            ring = [(pts[base + o][0] * TEX, pts[base + o][1] * TEX)
                    for o in RING_OFFSETS]
            c = centroid(ring)
            for k in (1.8, 2.1, 2.4):
                out += [((x - c[0]) * k * 0.7 + c[0],
                         (y - c[1]) * k * 0.8 + c[1]) for x, y in ring]
    if element != EYEBALL:
        for b in range(len(boxes)):
            x, y, w, h = [v * TEX for v in box_quad(element, b, len(boxes),
                                                     pts)]
            out += [(x, y), (x + w, y), (x, y + h), (x + w, y + h),
                    (x + w / 2, y), (x, y + h / 2), (x + w, y + h / 2),
                    (x + w / 2, y + h)]
    return out


def circumcircle(a, b, c):
    d = 2 * (a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) +
             c[0] * (a[1] - b[1]))
    if abs(d) < 1e-12:
        return None
    ux = ((a[0] ** 2 + a[1] ** 2) * (b[1] - c[1]) +
          (b[0] ** 2 + b[1] ** 2) * (c[1] - a[1]) +
          (c[0] ** 2 + c[1] ** 2) * (a[1] - b[1])) / d
    uy = ((a[0] ** 2 + a[1] ** 2) * (c[0] - b[0]) +
          (b[0] ** 2 + b[1] ** 2) * (a[0] - c[0]) +
          (c[0] ** 2 + c[1] ** 2) * (b[0] - a[0])) / d
    return (ux, uy, (a[0] - ux) ** 2 + (a[1] - uy) ** 2)


def delaunay(points):
    """Bowyer-Watson: triangles (i, j, k) over `points`, counter-clockwise
    in the y-down plane as seen on screen."""
    n = len(points)
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    span = max(max(xs) - min(xs), max(ys) - min(ys)) * 20
    mx, my = (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2
    pts = list(points) + [(mx - span, my - span), (mx + span, my - span),
                          (mx, my + span)]
    tris = {(n, n + 1, n + 2): circumcircle(*pts[n:n + 3])}
    for i in range(n):
        p = pts[i]
        bad = [t for t, cc in tris.items()
               if (p[0] - cc[0]) ** 2 + (p[1] - cc[1]) ** 2 < cc[2]]
        edges = {}
        for t in bad:
            for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
                key = tuple(sorted(e))
                edges[key] = edges.get(key, 0) + 1
            del tris[t]
        for (a, b), count in edges.items():
            if count == 1:
                cc = circumcircle(pts[a], pts[b], p)
                if cc:
                    tris[(a, b, i)] = cc
    out = []
    for t in tris:
        if max(t) >= n:
            continue
        a, b, c = (pts[k] for k in t)
        cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
        out.append(t if cross > 0 else (t[0], t[2], t[1]))
    return sorted(out)


def contains(tri, p):
    (ax, ay), (bx, by), (cx, cy) = tri
    d = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy)
    u = ((by - cy) * (p[0] - cx) + (cx - bx) * (p[1] - cy)) / d
    v = ((cy - ay) * (p[0] - cx) + (ax - cx) * (p[1] - cy)) / d
    return u >= 0 and v >= 0 and u + v <= 1


def write_counted(path, lines):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("%d\n" % len(lines) + "".join(l + "\n" for l in lines))


def fmt(v):
    return ("%.6f" % v).rstrip("0").rstrip(".")


def main():
    out = Path(sys.argv[1])
    pts = standard_face()
    write_counted(out / "mask/stdface_normalized_280.txt",
                  ["%s %s" % (fmt(x), fmt(y)) for x, y in pts])
    whole = None
    for element in range(5):
        tex = element_tex(element, pts)
        keys = {(round(x, 3), round(y, 3)) for x, y in tex}
        assert len(keys) == len(tex), NAMES[element]
        tris = delaunay(tex)
        if element == WHOLE:
            whole = (tex, tris)
        write_counted(out / ("mask/stdface_element_%s.txt" % NAMES[element]),
                      ["%d %d %d" % t for t in tris])
        regions, boxes = ELEMENTS[element]
        rects = [box_quad(element, b, len(boxes), pts)
                 for b in range(len(boxes))]
        n = len(regions)
        region_lines = [
            "%d:" % n + ":".join(["1,1"] * n),
            "%d:" % n + ":".join(",".join(map(str, r)) for r in regions),
            "%d" % len(boxes) + "".join(
                ":" + ",".join(map(str, b)) for b in boxes),
            "%d" % len(boxes) + "".join(
                ":" + ",".join(fmt(v * TEX) for v in r) for r in rects),
            "%d:" % n + ":".join(["0,0"] * n),
        ]
        path = out / ("res/resource_std/%s.txt" % NAMES[element])
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(l + "\n" for l in region_lines))

    tex, tris = whole
    for name, arch_rise in (("half", 0.0), ("whole", 0.02)):
        targets = []
        for k in range(26):
            x, y = pts[150 + k]
            u = (k % 13) / 12
            targets.append((x * TEX,
                            (y - 0.01 - arch_rise * 4 * u * (1 - u)) * TEX))
        numbers = []
        for p in targets:
            hit = [i for i, t in enumerate(tris)
                   if contains([tex[j] for j in t], p)]
            if not hit:
                def dist(i):
                    cx = sum(tex[j][0] for j in tris[i]) / 3
                    cy = sum(tex[j][1] for j in tris[i]) / 3
                    return (cx - p[0]) ** 2 + (cy - p[1]) ** 2
                hit = [min(range(len(tris)), key=dist)]
            numbers.append(hit[0])
        path = out / ("eyebrow/arched.%s.txt" % name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(
            "".join("%s %s\n" % (fmt(x), fmt(y)) for x, y in targets) +
            "".join("%d\n" % t for t in numbers))


if __name__ == "__main__":
    main()
