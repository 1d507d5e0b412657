"""The face networks rebuilt in torch from their layer tables, reading the
same flat weight files the builders read (block sizes handed in, so that
the block order is checked rather than assumed).

The tests run them in float64 and compare every bound output; the
benchmarks export them to ONNX for OpenCV's DNN module.

Run in the folder that holds the .npy inputs:
  python3 face_rebuild.py check
  python3 face_rebuild.py onnx 240x180 320x240 ...
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F


class Blocks:
    """Block i of a flat weight vector, by the running offsets of `sizes`."""

    def __init__(self, w, sizes):
        self.w = w
        self.off = np.cumsum([0] + list(sizes))

    def __call__(self, i):
        return self.w[int(self.off[i]):int(self.off[i + 1])]


def _conv(blk, x, i, cin, cout, k, s, groups, bias, bn, act):
    b = blk(i)
    nw = cout * (cin // groups) * k * k
    W = b[:nw].reshape(cout, cin // groups, k, k)
    o = nw
    B = None
    if bias:
        B = b[o:o + cout]
        o += cout
    y = F.conv2d(x, W, B, s, 1 if k == 3 else 0, 1, groups)
    if bn:
        g, be, m, v = [b[o + j * cout:o + (j + 1) * cout] for j in range(4)]
        y = F.batch_norm(y, m, v, g, be, False, 0.0, 1e-5)
    if act == "relu":
        return F.relu(y)
    if act == "relu6":
        return F.relu6(y)
    if act == "hswish":
        return y * F.relu6(y + 3) / 6
    return y


def detector(w, sizes, x):
    """The 8 head outputs: scores of the four levels, then boxes."""
    blk = Blocks(w, sizes)

    def conv(x, i, cin, cout, k, s, groups, bias, bn, act):
        # The detector's table counts blocks from 1.
        return _conv(blk, x, i - 1, cin, cout, k, s, groups, bias, bn,
                     "relu" if act else None)

    def sep(x, i, cin, cout, s):
        y = conv(x, i, cin, cin, 3, s, cin, 0, 1, 1)
        return conv(y, i + 1, cin, cout, 1, 1, 1, 0, 1, 1)

    def head(x, i, j, c, o):
        return conv(conv(x, i, c, c, 3, 1, c, 1, 0, 1), j, c, o, 1, 1, 1, 1,
                    0, 0)

    y = conv(x, 1, 3, 16, 3, 2, 1, 0, 1, 1)
    y = sep(y, 2, 16, 16, 1)
    y = sep(y, 4, 16, 16, 2)
    y = sep(y, 6, 16, 16, 1)
    y = sep(y, 8, 16, 32, 2)
    y = sep(y, 10, 32, 32, 1)
    y = sep(y, 12, 32, 32, 1)
    f0 = sep(y, 14, 32, 32, 1)
    y = sep(f0, 16, 32, 64, 2)
    y = sep(y, 18, 64, 64, 1)
    f1 = sep(y, 20, 64, 64, 1)
    y = sep(f1, 22, 64, 128, 2)
    f2 = sep(y, 24, 128, 128, 1)
    y = conv(f2, 26, 128, 32, 1, 1, 1, 1, 0, 1)
    y = conv(y, 27, 32, 32, 3, 2, 32, 1, 0, 1)
    f3 = conv(y, 28, 32, 128, 1, 1, 1, 1, 0, 1)
    return [head(f0, 29, 30, 32, 6), head(f1, 31, 32, 64, 4),
            head(f2, 33, 34, 128, 4), conv(f3, 35, 128, 6, 3, 1, 1, 1, 0, 0),
            head(f0, 36, 37, 32, 12), head(f1, 38, 39, 64, 8),
            head(f2, 40, 41, 128, 8), conv(f3, 42, 128, 12, 3, 1, 1, 1, 0, 0)]


# Landmark outputs: main (scores, points, angles, confidence), option A
# (points, scores), option B (points, scores); these pass a sigmoid.
LANDMARK_SIGMOID = (0, 3, 5, 7)


def landmarks(w, sizes, x, option_a=True, option_b=True):
    """Pre-activation outputs of the main network and the options on."""
    blk = Blocks(w, sizes)

    def conv(x, i, cin, cout, k, s, groups, bias, act):
        return _conv(blk, x, i, cin, cout, k, s, groups, bias, 1, act)

    def ir(x, i, cin, cout, s, t, res):
        m = cin * t
        y = conv(x, i, cin, m, 1, 1, 1, 0, "relu6")
        y = conv(y, i + 1, m, m, 3, s, m, 0, "relu6")
        y = conv(y, i + 2, m, cout, 1, 1, 1, 0, None)
        return x + y if res else y

    def lin(v, i, fin, fout):
        b = blk(i)
        return F.linear(v, b[:fin * fout].reshape(fout, fin), b[fin * fout:])

    def vec(y):
        return y.reshape(1, -1)

    y = conv(x, 0, 3, 16, 3, 2, 1, 0, "hswish")
    y = conv(y, 1, 16, 16, 3, 1, 16, 1, "hswish")
    y = ir(y, 2, 16, 16, 2, 2, 0)
    for k in range(4):
        y = ir(y, 5 + 3 * k, 16, 16, 1, 2, 1)
    y = ir(y, 17, 16, 32, 2, 2, 0)
    y = ir(y, 20, 32, 32, 1, 4, 0)
    for k in range(4):
        y = ir(y, 23 + 3 * k, 32, 32, 1, 4, 1)
    fm = y
    y = ir(fm, 35, 32, 16, 1, 2, 0)
    z = conv(y, 38, 16, 32, 3, 2, 1, 0, "hswish")
    c = torch.cat([vec(F.avg_pool2d(y, 12)), vec(F.avg_pool2d(z, 6)),
                   vec(conv(z, 39, 32, 128, 6, 1, 1, 1, None))], 1)
    main = [lin(c, 40, 176, 106), lin(c, 41, 176, 212), lin(c, 42, 176, 3),
            lin(c, 43, 176, 1)]
    a = []
    if option_a:
        y = ir(fm, 44, 32, 4, 1, 2, 0)
        z = conv(y, 47, 4, 8, 3, 2, 1, 0, "hswish")
        c = torch.cat([vec(F.avg_pool2d(y, 12)), vec(F.avg_pool2d(z, 6)),
                       vec(conv(z, 48, 8, 32, 6, 1, 1, 1, None))], 1)
        a = [lin(c, 49, 44, 80), lin(c, 50, 44, 40)]
    b = []
    if option_b:
        y = ir(fm, 51, 32, 32, 1, 2, 0)
        z = conv(y, 54, 32, 16, 3, 2, 1, 0, "hswish")
        l = lin(main[1][:, 168:208], 56, 40, 20)
        l = l * F.relu6(l + 3) / 6
        c = torch.cat([vec(F.avg_pool2d(y, 12)), vec(F.avg_pool2d(z, 6)),
                       vec(conv(z, 55, 16, 8, 6, 1, 1, 1, None)), l], 1)
        b = [lin(c, 57, 76, 268), lin(c, 58, 76, 134)]
    return main + a + b


def check():
    """Float64 outputs of both networks for the test's inputs: d<k>_<i>.npy
    for each detector input dx<k>.npy,
    l<i>.npy (after the sigmoids) and ls<i>.npy (the largest magnitude
    before them)."""
    def load(name):
        return torch.from_numpy(np.load(name).astype(np.float64))

    dw, lw = load("dw.npy"), load("lw.npy")
    dsizes = np.load("dsizes.npy").tolist()
    lsizes = np.load("lsizes.npy").tolist()
    k = 0
    while os.path.exists("dx%d.npy" % k):
        for i, o in enumerate(detector(dw, dsizes, load("dx%d.npy" % k))):
            np.save("d%d_%d.npy" % (k, i), o.numpy())
        k += 1
    for i, o in enumerate(landmarks(lw, lsizes, load("lx.npy"))):
        np.save("ls%d.npy" % i, np.array([o.abs().max().item()]))
        if i in LANDMARK_SIGMOID:
            o = torch.sigmoid(o)
        np.save("l%d.npy" % i, o.numpy())


class _Net(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return tuple(self.fn(x))


def onnx(sizes):
    """detector_<W>x<H>.onnx for each (W, H) and landmark_{main,a,b}.onnx,
    float32 as OpenCV runs them, from dw.npy, dsizes.npy, lw.npy and
    lsizes.npy. The outputs are taken before the sigmoids (a few hundred
    values; the time is in the convolutions). Opset 10: OpenCV 4.6 reads
    Clip (relu6) only with its bounds as attributes."""
    def load(name):
        return torch.from_numpy(np.load(name).astype(np.float32))

    dw, lw = load("dw.npy"), load("lw.npy")
    dsizes = np.load("dsizes.npy").tolist()
    lsizes = np.load("lsizes.npy").tolist()
    with torch.no_grad():
        for width, height in sizes:
            net = _Net(lambda x: detector(dw, dsizes, x))
            torch.onnx.export(net, torch.zeros(1, 3, height, width),
                              "detector_%dx%d.onnx" % (width, height),
                              opset_version=10)
        for name, a, b in (("main", False, False), ("a", True, False),
                           ("b", False, True)):
            net = _Net(lambda x, a=a, b=b: landmarks(lw, lsizes, x, a, b))
            torch.onnx.export(net, torch.zeros(1, 3, 96, 96),
                              "landmark_%s.onnx" % name, opset_version=10)


if __name__ == "__main__":
    torch.set_num_threads(1)
    if sys.argv[1] == "check":
        check()
    else:
        onnx([tuple(int(v) for v in a.split("x")) for a in sys.argv[2:]])
