#!/usr/bin/env python3
"""An independent model of the body warp mesh's radial-basis fit.

Reads from the file named by its argument: "rows cols n lam sigma", then
a line of rows*cols grid node pairs (row by row), a line of n source pairs and a line of n target
pairs, all normalised to 0..1. Prints the fitted grid, one node per line.

Written from the description of the fit with numpy and scipy: weights from
scipy.linalg.cho_solve on K + lam*I with K[i][j] = exp(-|s_i - s_j|^2 /
sigma^2) (exponent clamped at -40) and right-hand side targets - sources;
inner coordinates move by the field and are clamped to 0..1, the first and
last columns keep their x, the first and last rows their y.
"""

import sys

import numpy as np
from scipy.linalg import cho_factor, cho_solve


def kernel(a, b, sigma):
    d2 = ((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2)
    return np.exp(np.maximum(-d2 / (sigma * sigma), -40.0))


def main():
    with open(sys.argv[1]) as f:
        lines = f.read().split("\n")
    rows, cols, n = (int(v) for v in lines[0].split()[:3])
    lam, sigma = (float(v) for v in lines[0].split()[3:5])
    grid = np.array(lines[1].split(), dtype=np.float64).reshape(rows, cols, 2)
    src = np.array(lines[2].split(), dtype=np.float64).reshape(n, 2)
    dst = np.array(lines[3].split(), dtype=np.float64).reshape(n, 2)
    k = kernel(src, src, sigma) + lam * np.eye(n)
    w = cho_solve(cho_factor(k), dst - src)
    flat = grid.reshape(-1, 2)
    moved = flat + kernel(flat, src, sigma) @ w
    moved = np.clip(moved, 0.0, 1.0).reshape(rows, cols, 2)
    out = grid.copy()
    out[:, 1:cols - 1, 0] = moved[:, 1:cols - 1, 0]
    out[1:rows - 1, :, 1] = moved[1:rows - 1, :, 1]
    for node in out.reshape(-1, 2):
        print("%.9g %.9g" % (node[0], node[1]))


if __name__ == "__main__":
    main()
