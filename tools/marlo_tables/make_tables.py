#!/usr/bin/env python3
"""Writes the effects engine's look-up tables as PNG files.

    make_tables.py OUTPUT_FOLDER   # skin_prob.png, zeph_white.png, brighten.png

All are 512 x 512 RGBA colour look-up tables in the engine's layout
(src/marlo/component/beauty_filter_component.h): an 8 x 8 grid of 64 x 64
tiles, tile b (row-major from the top left) holding blue level b / 63, and
inside a tile x = red level, y = green level (0..63 from the tile's top
left). Cell (r, g, b) stands for the colour (r, g, b) * 255 / 63.

skin_prob.png: the probability that a colour is skin, in every channel.
  The colour's BT.601 chroma (Cb, Cr, full range, 0..255) is compared with
  a single Gaussian skin-chroma model as published in the skin-detection
  literature: mean (117.43, 156.56), covariance [[160.13, 12.14],
  [12.14, 299.46]]. p = exp(-d^2 / 2), d the Mahalanobis distance, so the
  mean has p = 1 and the one-sigma ellipse p = 0.61. Chroma is meaningless
  in the darkest colours, so p fades linearly to 0 as luma falls from 48 to
  16.

zeph_white.png: a whitening tone curve applied to each channel,
  out = log(1 + (k - 1) x) / log(k) with x in 0..1 and k = 3: monotone,
  0 -> 0 and 1 -> 1, lifting the middle (0.5 -> 0.63) more than the ends.
  The engine reads the whitening table upside down (flip Y), so its rows
  are written bottom-up.

brighten.png: the surface-buffing brightening curve applied to each
  channel, out = x + 0.15 x (1 - x) with x in 0..1: monotone, the ends
  fixed, the middle lifted by at most 0.0375 (one level in 27). Read the
  right way up.

Only the Python standard library is used, so the build needs nothing else.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SIDE = 512
LEVELS = 64
TILES = 8

SKIN_MEAN = (117.43, 156.56)
SKIN_COV = ((160.13, 12.14), (12.14, 299.46))
DARK_LOW, DARK_HIGH = 16.0, 48.0
WHITEN_K = 3.0
BRIGHTEN_LIFT = 0.15


def level(i):
    return i * 255.0 / (LEVELS - 1)


def skin_probability(r, g, b):
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb = 128.0 - 0.168736 * r - 0.331264 * g + 0.5 * b
    cr = 128.0 + 0.5 * r - 0.418688 * g - 0.081312 * b
    (a, bb), (c, d) = SKIN_COV
    det = a * d - bb * c
    inv = ((d / det, -bb / det), (-c / det, a / det))
    x0, x1 = cb - SKIN_MEAN[0], cr - SKIN_MEAN[1]
    d2 = x0 * (inv[0][0] * x0 + inv[0][1] * x1) + x1 * (inv[1][0] * x0 +
                                                        inv[1][1] * x1)
    p = math.exp(-0.5 * d2)
    fade = min(max((y - DARK_LOW) / (DARK_HIGH - DARK_LOW), 0.0), 1.0)
    return p * fade


def whiten(v):
    x = v / 255.0
    return 255.0 * math.log(1.0 + (WHITEN_K - 1.0) * x) / math.log(WHITEN_K)


def brighten(v):
    x = v / 255.0
    return 255.0 * (x + BRIGHTEN_LIFT * x * (1.0 - x))


def byte(v):
    return max(0, min(255, int(round(v))))


def table(cell):
    """Rows of RGBA bytes; cell(r, g, b) gives the (R, G, B) of a cell."""
    rows = []
    for y in range(SIDE):
        row = bytearray()
        tile_row, gi = divmod(y, LEVELS)
        for x in range(SIDE):
            tile_col, ri = divmod(x, LEVELS)
            bi = tile_row * TILES + tile_col
            row += bytes(cell(ri, gi, bi)) + b"\xff"
        rows.append(bytes(row))
    return rows


def write_png(path, rows):
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body +
                struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", SIDE, len(rows), 8, 6, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                     chunk(b"IDAT", zlib.compress(raw, 9)) +
                     chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)

    def skin(ri, gi, bi):
        p = byte(255.0 * skin_probability(level(ri), level(gi), level(bi)))
        return (p, p, p)

    def white(ri, gi, bi):
        return (byte(whiten(level(ri))), byte(whiten(level(gi))),
                byte(whiten(level(bi))))

    def bright(ri, gi, bi):
        return (byte(brighten(level(ri))), byte(brighten(level(gi))),
                byte(brighten(level(bi))))

    write_png(out / "skin_prob.png", table(skin))
    write_png(out / "brighten.png", table(bright))
    write_png(out / "zeph_white.png", list(reversed(table(white))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
