#!/usr/bin/env python3
"""Independent computation of the complexity analysis (method 9).

Input file: cases, each a text line "w h mode mbs_per_gom gom_count"
followed by w*h bytes of the current luma plane and, for modes 0 and -1,
w*h bytes of the reference. Output: one line per case, "total g0 g1 ...".
SAD against the reference (modes 0, -1) or absolute deviation from each
macroblock's rounded mean (mode -2), per 16x16 macroblock clipped to the
picture; macroblocks in raster order over the picture rounded up.
"""
import sys


def main(path):
    data = open(path, 'rb').read()
    pos = 0
    while pos < len(data):
        end = data.index(b'\n', pos)
        w, h, mode, per_gom, groups = (int(v) for v in data[pos:end].split())
        pos = end + 1
        cur = data[pos:pos + w * h]
        pos += w * h
        ref = None
        if mode != -2:
            ref = data[pos:pos + w * h]
            pos += w * h
        gom = [0] * groups
        total = 0
        mb_w = (w + 15) // 16
        for my in range((h + 15) // 16):
            for mx in range(mb_w):
                pts = [(x, y) for y in range(my * 16, min(h, my * 16 + 16))
                       for x in range(mx * 16, min(w, mx * 16 + 16))]
                if mode == -2:
                    s = sum(cur[y * w + x] for x, y in pts)
                    n = len(pts)
                    mean = (s + n // 2) // n
                    v = sum(abs(cur[y * w + x] - mean) for x, y in pts)
                else:
                    v = sum(abs(cur[y * w + x] - ref[y * w + x])
                            for x, y in pts)
                total += v
                if mode != 0:
                    g = min((my * mb_w + mx) // per_gom, groups - 1)
                    gom[g] += v
        print(' '.join(str(x) for x in [total] + (gom if mode != 0 else [])))


if __name__ == '__main__':
    main(sys.argv[1])
