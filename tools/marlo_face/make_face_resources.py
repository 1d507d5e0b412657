#!/usr/bin/env python3
"""Writes the face-buffing resources from a synthetic canonical face.

    make_face_resources.py OUTPUT_FOLDER
        # lucet_texcoord_240.txt, face.png, white_teeth_64.png, lips_64.png,
        # highlight.png

The canonical face is a 106-point layout in a unit square (x to the right,
y down, the face about 0.9 wide), built below from a few shapes: the jaw
(points 0-32) is the lower half of an ellipse from the left temple through
the chin (16) to the right temple; brows (33-37 and 38-42 upper, 64-67 and
68-71 lower), the nose bridge (43-46) and base (47-51), the eyes (52-57,
72-74, 104 left; 58-63, 75-77, 105 right, mirrored), the nose sides
(78-83) and the lips (84-95 outer, 96-103 inner) are placed by hand on
that frame. The right half mirrors the left about x = 0.5. Every triangle
of the face-mask mesh keeps a positive area in this layout; the few that
join the two brows across the forehead overlap their neighbours (about 1 %
of the mesh's area), which only decides which of two texture coordinates
a pixel there takes.

lucet_texcoord_240.txt: the number 240, then the 106 points as (u, v) =
  (x, y), one pair a line.

face.png (256 x 256 RGBA) in that (u, v) space, row 0 at v = 0. Four
  region weights, each 1 at a region's centre falling smoothly to 0 at its
  edge (an ellipse with a soft outer 30 %): under-eye bags, eyes, mid-face
  (the cheeks and the folds beside the nose and mouth), lips and mouth.
  The engine premultiplies alpha when it loads an image, so alpha is 1 and
  the four share three channels:
    r = max(bags, eyes), g = mid-face, b = max(mouth, eyes).
  Eyes lie far from the mouth, so min(r, b) gives the eyes back, r - eyes
  the bags and b - eyes the mouth.

white_teeth_64.png (64 x 64): a tone curve read by column (x = input level
  0..1): out = x + k x (1 - x), k 0.25 for red and green and 0.4 for blue,
  which lifts and cools the teeth; the ends are kept.

lips_64.png (64 x 64): lip colours read by column (the colour parameter,
  0..1): deep red, rose, coral, plum, interpolated linearly.

highlight.png (256 x 256 RGBA): the face highlight the beauty compose lays
  over each face with an overlay blend. Unlike the pictures above it is
  addressed by the makeup meshes, in the makeup folder's standard plane
  (tools/marlo_makeup/make_face_masks.py: x to the right, y down, the jaw
  an ellipse about (0.5, 0.45) of radii (0.4, 0.5), the eyes at y = 0.40),
  row 0 at v = 0. Grey 128 leaves a pixel as it is under an overlay; the
  forehead, the nose bridge, both cheekbones and the chin rise towards 0.85
  with the soft region weights above, so only those places brighten.

Only the Python standard library is used, so the build needs nothing else.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

FACE_SIDE = 256
TABLE_SIDE = 64


def canonical_points():
    p = [None] * 106
    for k in range(33):
        t = math.pi * k / 32.0
        p[k] = (0.5 - 0.45 * math.cos(t), 0.40 + 0.58 * math.sin(t))
    left = {
        33: (0.15, 0.335), 34: (0.21, 0.27), 35: (0.28, 0.255),
        36: (0.35, 0.26), 37: (0.42, 0.28),
        64: (0.21, 0.305), 65: (0.28, 0.29), 66: (0.35, 0.295),
        67: (0.41, 0.31),
        52: (0.20, 0.40), 53: (0.245, 0.375), 72: (0.29, 0.365),
        54: (0.335, 0.375), 55: (0.38, 0.40), 56: (0.335, 0.42),
        73: (0.29, 0.43), 57: (0.245, 0.42), 74: (0.25, 0.40),
        104: (0.29, 0.40),
        78: (0.44, 0.42), 80: (0.43, 0.55), 82: (0.36, 0.64),
        47: (0.40, 0.66), 48: (0.45, 0.68),
        84: (0.36, 0.80), 85: (0.41, 0.77), 86: (0.46, 0.76),
        95: (0.41, 0.84), 94: (0.455, 0.86),
        96: (0.39, 0.80), 97: (0.45, 0.79), 103: (0.45, 0.81),
    }
    mirror = {37: 38, 36: 39, 35: 40, 34: 41, 33: 42,
              67: 68, 66: 69, 65: 70, 64: 71,
              55: 58, 54: 59, 72: 75, 53: 60, 52: 61, 57: 62, 73: 76,
              56: 63, 74: 77, 104: 105,
              78: 79, 80: 81, 82: 83, 47: 51, 48: 50,
              84: 90, 85: 89, 86: 88, 95: 91, 94: 92,
              96: 100, 97: 99, 103: 101}
    for i, (x, y) in left.items():
        p[i] = (x, y)
        p[mirror[i]] = (1.0 - x, y)
    centre = {43: (0.5, 0.33), 44: (0.5, 0.42), 45: (0.5, 0.51),
              46: (0.5, 0.60), 49: (0.5, 0.69), 87: (0.5, 0.765),
              93: (0.5, 0.865), 98: (0.5, 0.79), 102: (0.5, 0.815)}
    for i, xy in centre.items():
        p[i] = xy
    assert all(q is not None for q in p)
    return p


def region(u, v, cx, cy, rx, ry):
    d = math.hypot((u - cx) / rx, (v - cy) / ry)
    if d >= 1.0:
        return 0.0
    return min(1.0, (1.0 - d) / 0.3)


def both_sides(u, v, cx, cy, rx, ry):
    return max(region(u, v, cx, cy, rx, ry),
               region(u, v, 1.0 - cx, cy, rx, ry))


def byte(x):
    return max(0, min(255, int(round(255.0 * x))))


def write_png(path, width, rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body +
                struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, len(rows), 8, 6, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                     chunk(b"IDAT", zlib.compress(raw, 9)) +
                     chunk(b"IEND", b""))


def face_image():
    rows = []
    for y in range(FACE_SIDE):
        v = (y + 0.5) / FACE_SIDE
        row = bytearray()
        for x in range(FACE_SIDE):
            u = (x + 0.5) / FACE_SIDE
            bags = both_sides(u, v, 0.29, 0.47, 0.085, 0.035)
            mid = max(both_sides(u, v, 0.29, 0.62, 0.11, 0.10),
                      both_sides(u, v, 0.40, 0.72, 0.05, 0.08))
            mouth = region(u, v, 0.5, 0.81, 0.15, 0.065)
            eyes = both_sides(u, v, 0.29, 0.40, 0.10, 0.05)
            row += bytes((byte(max(bags, eyes)), byte(mid),
                          byte(max(mouth, eyes)), 255))
        rows.append(row)
    return rows


def teeth_curve():
    row = bytearray()
    for x in range(TABLE_SIDE):
        level = x / (TABLE_SIDE - 1.0)
        out = [level + k * level * (1.0 - level) for k in (0.25, 0.25, 0.4)]
        row += bytes([byte(c) for c in out] + [255])
    return [row] * TABLE_SIDE


LIP_COLOURS = [(0.62, 0.08, 0.14), (0.80, 0.32, 0.42), (0.90, 0.45, 0.35),
               (0.45, 0.12, 0.30)]


def lip_colours():
    row = bytearray()
    steps = len(LIP_COLOURS) - 1
    for x in range(TABLE_SIDE):
        t = x / (TABLE_SIDE - 1.0) * steps
        i = min(int(t), steps - 1)
        f = t - i
        a, b = LIP_COLOURS[i], LIP_COLOURS[i + 1]
        row += bytes([byte(a[c] + (b[c] - a[c]) * f) for c in range(3)] +
                     [255])
    return [row] * TABLE_SIDE


# Highlight regions in the makeup standard plane: centre and radii.
HIGHLIGHTS = [(0.50, 0.17, 0.15, 0.07),   # forehead
              (0.50, 0.54, 0.035, 0.12),  # nose bridge
              (0.29, 0.54, 0.08, 0.04),   # cheekbones
              (0.71, 0.54, 0.08, 0.04),
              (0.50, 0.89, 0.07, 0.03)]   # chin


def highlight_image():
    rows = []
    for y in range(FACE_SIDE):
        v = (y + 0.5) / FACE_SIDE
        row = bytearray()
        for x in range(FACE_SIDE):
            u = (x + 0.5) / FACE_SIDE
            w = max(region(u, v, *h) for h in HIGHLIGHTS)
            level = 128 + int(round(w * (217 - 128)))
            row += bytes((level, level, level, 255))
        rows.append(row)
    return rows


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    lines = ["240"] + ["%.6f %.6f" % q for q in canonical_points()]
    (out / "lucet_texcoord_240.txt").write_text("\n".join(lines) + "\n")
    write_png(out / "face.png", FACE_SIDE, face_image())
    write_png(out / "white_teeth_64.png", TABLE_SIDE, teeth_curve())
    write_png(out / "lips_64.png", TABLE_SIDE, lip_colours())
    write_png(out / "highlight.png", FACE_SIDE, highlight_image())
    return 0


if __name__ == "__main__":
    sys.exit(main())
