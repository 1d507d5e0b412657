#!/usr/bin/env python3
"""An independent model of the automatic filter's analysis, for the tests.

    autofilter_oracle.py MANIFEST
    autofilter_oracle.py --rates RECORDS

Each MANIFEST line: name width height has_exif iso brightness rgb_file
lut_file (or "-"). rgb_file holds width x height RGB bytes, rows top to
bottom; lut_file 512 x 512 bytes of skin probability. Prints one line per
picture: the name and the twelve features in record order (refL refA refB
castScore meanA meanB meanL stdL gradient hasExif isoSpeed brightness).

With --rates, each RECORDS line is one features record (the twelve fields
in order); prints after each the three correction rates (lRate aRate bRate)
of the auto-filter component, starting from 0, a record whose step is not
finite skipped.

Written from the description of the analysis with numpy and OpenCV's Python
binding: scale the shorter side to 240 (bilinear), weigh each pixel by the
skin probability (gain 4, ceiling 1, below 0.2 cleared) or by 1 in a dark
scene (EXIF brightness below -1), measure CIELab after a 3 x 3 box filter.
"""

import sys

import cv2
import numpy as np

REF_L, REF_A, REF_B = 70.0, 14.1, 9.8
EPS = 1e-6


def scaled_size(cols, rows):
    if rows < cols:
        return int(np.float32(cols) * np.float32(240) / np.float32(rows) +
                   np.float32(0.5)), 240
    return 240, int(np.float32(rows) * np.float32(240) / np.float32(cols) +
                    np.float32(0.5))


def weights(small, lut, has_exif, brightness):
    if has_exif and brightness < -1.0:
        return np.ones(small.shape[:2], np.float64)
    if lut is None:
        return np.zeros(small.shape[:2], np.float64)
    r = small[:, :, 0].astype(np.int64)
    g = small[:, :, 1].astype(np.int64)
    b = small[:, :, 2].astype(np.float32)
    k = np.floor(b * np.float32(63) / np.float32(255)).astype(np.int64)
    row = (g >> 2) + 64 * (k // 8)
    col = (r >> 2) + 64 * (k % 8)
    w = lut[row, col].astype(np.float32) / np.float32(255) * np.float32(4)
    w = np.minimum(w, np.float32(1.0))
    w[w < np.float32(0.2)] = 0
    return w.astype(np.float64)


def analyse(rgb, lut, has_exif, iso, brightness):
    rows, cols = rgb.shape[:2]
    w_size = scaled_size(cols, rows)
    small = cv2.resize(rgb, w_size, interpolation=cv2.INTER_LINEAR)
    w = weights(small, lut, has_exif, brightness)
    lab = cv2.cvtColor(small, cv2.COLOR_RGB2Lab).astype(np.float32)
    lab = cv2.blur(lab, (3, 3), borderType=cv2.BORDER_REFLECT_101)
    L = lab[:, :, 0].astype(np.float64) * 100.0 / 255.0
    a = lab[:, :, 1].astype(np.float64) - 128.0
    b = lab[:, :, 2].astype(np.float64) - 128.0
    d = w.sum() + EPS
    mean_l = (w * L).sum() / d
    mean_a = (w * a).sum() / d
    mean_b = (w * b).sum() / d
    std_l = np.sqrt((w * (L - mean_l) ** 2).sum() / d)
    mad_a = (w * np.abs(a - mean_a)).sum() / d
    mad_b = (w * np.abs(b - mean_b)).sum() / d
    cast = np.hypot(mean_a - REF_A, mean_b - REF_B) / (np.hypot(mad_a, mad_b) +
                                                       EPS)
    Lf = L.astype(np.float32)
    gx = cv2.Sobel(Lf, cv2.CV_32F, 1, 0, ksize=3,
                   borderType=cv2.BORDER_REFLECT_101).astype(np.float64)
    gy = cv2.Sobel(Lf, cv2.CV_32F, 0, 1, ksize=3,
                   borderType=cv2.BORDER_REFLECT_101).astype(np.float64)
    gradient = (w * np.sqrt((gx ** 2 + gy ** 2) / 10000.0)).sum() / d
    return [REF_L, REF_A, REF_B, cast, mean_a, mean_b, mean_l, std_l,
            gradient, has_exif, iso, brightness]


def rates(path):
    l_rate = a_rate = b_rate = np.float32(0)
    for line in open(path):
        (ref_l, ref_a, ref_b, cast, mean_a, mean_b, mean_l, _, _, has_exif,
         _, brightness) = [float(x) for x in line.split()]
        with np.errstate(divide="ignore", invalid="ignore"):
            d = np.float32(mean_l) - np.float32(ref_l)
            step_a = step_b = np.float32(0)
            if not (has_exif and brightness < -1) and cast > 1:
                k = np.float32(1.0 - np.exp(1.0 - cast))
                step_a = k * (np.float32(mean_a) - np.float32(ref_a)) / \
                    np.float32(100) * np.float32(0.4)
                step_b = k * (np.float32(mean_b) - np.float32(ref_b)) / \
                    np.float32(100) * np.float32(0.4)
            den = np.float32(mean_l) if d > 0 else np.float32(100) - \
                np.float32(mean_l)
            l_step = d / den * np.float32(0.4)
        if np.isfinite(l_step) and np.isfinite(step_a) and \
                np.isfinite(step_b):
            l_rate = l_step + l_rate * np.float32(0.6)
            a_rate = a_rate * np.float32(0.6) + step_a
            b_rate = b_rate * np.float32(0.6) + step_b
        print(repr(float(l_rate)), repr(float(a_rate)), repr(float(b_rate)))
    return 0


def main():
    if sys.argv[1] == "--rates":
        return rates(sys.argv[2])
    for line in open(sys.argv[1]):
        name, w, h, has_exif, iso, bright, rgb_file, lut_file = line.split()
        w, h = int(w), int(h)
        rgb = np.fromfile(rgb_file, np.uint8).reshape(h, w, 3)
        lut = None
        if lut_file != "-":
            lut = np.fromfile(lut_file, np.uint8).reshape(512, 512)
        f = analyse(rgb, lut, int(has_exif), int(iso), float(bright))
        print(name, " ".join(repr(float(v)) for v in f))
    return 0


if __name__ == "__main__":
    sys.exit(main())
