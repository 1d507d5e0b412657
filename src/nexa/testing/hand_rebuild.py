"""Torch rebuilds of the hand networks from their layer tables, in float64
for the tests' comparisons and as float32 ONNX twins for the benchmarks.
The weights of a network come as one flat array (the weight file's values)
with the block sizes and graph node numbers in file order.

  python3 hand_rebuild.py onnx     # from the .npy files the benchmark writes
"""
import numpy as np, torch
import torch.nn.functional as F
torch.set_num_threads(1)
ACT = {0: lambda y: y, 1: F.relu, 2: F.hardswish, 4: F.hardsigmoid}
class Net:
  def __init__(s, name, sizes, nodes):
    w = np.load(name + '.npy').astype(np.float64)
    off = np.cumsum([0] + sizes)
    s.b = {n: torch.from_numpy(w[off[i]:off[i + 1]]) for i, n in enumerate(nodes)}
  def conv(s, x, node, cin, cout, k, st, pad, groups, bias, bn, act, eps=1e-5):
    b = s.b[node]; nw = cout * (cin // groups) * k * k
    W = b[:nw].reshape(cout, cin // groups, k, k); o = nw; B = None
    if bias: B = b[o:o + cout]; o += cout
    y = F.conv2d(x, W, B, st, pad, 1, groups)
    if bn:
      g, be, m, v = [b[o + j * cout:o + (j + 1) * cout] for j in range(4)]
      y = F.batch_norm(y, m, v, g, be, False, 0.0, eps)
    return ACT[act](y)
  def ir(s, x, w, i, o, st, e, res):
    m = i * e
    y = s.conv(x, w, i, m, 1, 1, 0, 1, 0, 1, 2)
    y = s.conv(y, w + 1, m, m, 3, st, 1, m, 0, 1, 2)
    y = s.conv(y, w + 2, m, o, 1, 1, 0, 1, 0, 1, 0)
    return x + y if res else y
  def linear(s, x, node, i, o, bias):
    b = s.b[node]
    return F.linear(x, b[:i * o].reshape(o, i), b[i * o:] if bias else None)
  def bn1d(s, x, node, n):
    b = s.b[node].reshape(4, n)
    g, be, m, v = b[0], b[1], b[2], b[3]
    return (x - m) * g / torch.sqrt(v + 1e-5) + be
def load(name, shape):
  return torch.from_numpy(np.load(name + '.npy').astype(np.float64)).reshape(shape)
def detector(net, x):
  y = net.conv(x, 1, 3, 16, 3, 2, 1, 1, 0, 1, 1); f = {}
  pairs = [(16, 32, 1), (32, 32, 2), (32, 32, 1), (32, 64, 2), (64, 64, 1), (64, 64, 1),
           (64, 64, 1), (64, 128, 2), (128, 128, 1), (128, 128, 1), (128, 256, 2), (256, 256, 1)]
  for k, (i, o, st) in enumerate(pairs):
    y = net.conv(y, 2 + 2 * k, i, i, 3, st, 1, i, 0, 1, 1)
    y = net.conv(y, 3 + 2 * k, i, o, 1, 1, 0, 1, 0, 1, 1); f[45 + 2 * k] = y
  y = net.conv(f[67], 26, 256, 64, 1, 1, 0, 1, 1, 0, 1)
  y = net.conv(y, 27, 64, 64, 3, 2, 1, 64, 1, 0, 1)
  f70 = net.conv(y, 28, 64, 256, 1, 1, 0, 1, 1, 0, 1)
  def head(x, dw, pw, c, o):
    return net.conv(net.conv(x, dw, c, c, 3, 1, 1, c, 1, 0, 1), pw, c, o, 1, 1, 0, 1, 1, 0, 0)
  return {72: head(f[57], 29, 30, 64, 9), 76: head(f[63], 31, 32, 128, 6),
          80: head(f[67], 33, 34, 256, 6), 83: net.conv(f70, 35, 256, 9, 3, 1, 1, 1, 1, 0, 0),
          74: head(f[57], 36, 37, 64, 12), 78: head(f[63], 38, 39, 128, 8),
          82: head(f[67], 40, 41, 256, 8), 84: net.conv(f70, 42, 256, 12, 3, 1, 1, 1, 1, 0, 0)}
def variant0(net, x):
  y = net.conv(x, 1, 3, 64, 3, 2, 1, 1, 0, 1, 2)
  y = net.conv(y, 2, 64, 64, 3, 1, 1, 64, 1, 0, 0)
  y = net.conv(y, 3, 64, 64, 1, 1, 0, 1, 1, 1, 2)
  y = net.conv(y, 4, 64, 32, 1, 1, 0, 1, 0, 1, 2)
  y = net.ir(y, 5, 32, 32, 2, 2, 0)
  for k in range(4): y = net.ir(y, 8 + 3 * k, 32, 32, 1, 2, 1)
  f = net.ir(y, 20, 32, 64, 2, 2, 0)
  z = net.ir(f, 52, 64, 16, 1, 4, 0)
  for k in range(5): z = net.ir(z, 55 + 3 * k, 16, 16, 1, 4, 1)
  z = net.ir(z, 70, 16, 16, 1, 2, 0)
  z = net.conv(z, 73, 16, 16, 3, 2, 1, 1, 0, 1, 2)
  z = net.conv(z, 74, 16, 16, 5, 1, 0, 1, 1, 1, 0)
  theta = net.linear(z.reshape(1, 16), 75, 16, 6, 1)
  grid = F.affine_grid(theta.reshape(1, 2, 3), list(f.shape), align_corners=False)
  y = F.grid_sample(f, grid, 'bilinear', 'zeros', align_corners=False)
  sampled = y
  y = net.ir(y, 23, 64, 64, 1, 4, 0)
  for k in range(5): y = net.ir(y, 26 + 3 * k, 64, 64, 1, 4, 1)
  y = net.ir(y, 41, 64, 32, 1, 2, 0)
  p1 = F.avg_pool2d(y, 10, 10).reshape(1, -1)
  c = net.conv(y, 44, 32, 32, 3, 2, 1, 1, 0, 1, 2)
  p2 = F.avg_pool2d(c, 5, 5).reshape(1, -1)
  c2 = net.conv(c, 45, 32, 32, 3, 2, 1, 1, 1, 1, 0).reshape(1, -1)
  cat = torch.cat([p1, p2, c2], 1)
  h = F.hardswish(net.bn1d(cat, 48, 352))
  h = F.hardswish(net.bn1d(net.linear(h, 49, 352, 128, 1), 50, 128))
  return {136: net.linear(cat, 46, 352, 63, 1), 137: net.linear(cat, 47, 352, 3, 1),
          143: net.linear(h, 51, 128, 50, 1), 173: theta, 174: sampled}
def variant1(net, x, extra):
  def block(x, w, i, k, e, o, se, act, st, pool):
    y = x
    if e != i: y = net.conv(y, w, i, e, 1, 1, 0, 1, 0, 1, act, 1e-3); w += 1
    y = net.conv(y, w, e, e, k, st, (k - 1) // 2, e, 0, 1, act, 1e-3); w += 1
    if se:
      p = F.avg_pool2d(y, pool, pool)
      p = net.conv(p, w, e, se, 1, 1, 0, 1, 1, 0, 1)
      p = net.conv(p, w + 1, se, e, 1, 1, 0, 1, 1, 0, 4)
      y = y * p; w += 2
    y = net.conv(y, w, e, o, 1, 1, 0, 1, 0, 1, 0, 1e-3)
    return x + y if i == o and st == 1 else y
  y = net.conv(x, 1, 3, 16, 3, 2, 1, 1, 0, 1, 2, 1e-3)
  for a in [(2, 16, 3, 16, 16, 8, 1, 2, 56), (6, 16, 3, 72, 24, 0, 1, 2, 0),
            (9, 24, 3, 88, 24, 0, 1, 1, 0), (12, 24, 3, 96, 40, 24, 2, 2, 14),
            (17, 40, 5, 240, 40, 64, 2, 1, 14), (22, 40, 5, 240, 40, 64, 2, 1, 14),
            (27, 40, 5, 120, 48, 32, 2, 1, 14), (32, 48, 5, 144, 48, 40, 2, 1, 14),
            (37, 48, 5, 288, 48, 72, 2, 2, 7), (42, 48, 5, 288, 48, 72, 2, 1, 7),
            (47, 48, 5, 288, 48, 72, 2, 1, 7)]:
    y = block(y, *a)
  f142 = net.conv(y, 52, 48, 288, 1, 1, 0, 1, 0, 1, 2, 1e-3)
  y = net.conv(f142, 53, 288, 32, 1, 1, 0, 1, 0, 1, 2, 1e-3)
  y = net.ir(y, 54, 32, 32, 1, 2, 1)
  y = net.ir(y, 57, 32, 32, 2, 2, 0)
  f151 = net.conv(y, 60, 32, 32, 4, 1, 0, 1, 0, 1, 2, 1e-3)
  hm = net.conv(f142, 61, 288, 21, 1, 1, 0, 1, 0, 0, 0).reshape(21, 49)
  kp = net.linear(F.softmax(hm, 1), 166, 49, 2, 0).reshape(1, 42)
  cat = torch.cat([f151.reshape(1, 32), kp], 1)
  h = F.hardswish(net.bn1d(cat, 62, 74))
  h = F.hardswish(net.bn1d(net.linear(h, 63, 74, 128, 1), 64, 128))
  out = {156: kp, 164: net.linear(h, 65, 128, 50, 1), 165: net.linear(h, 66, 128, 3, 1)}
  if extra: out[168] = net.linear(h, 167, 128, 2, 1)
  return out
def check(name, outs):
  for node, t in outs.items():
    np.save('%s_%d.npy' % (name, node), t.detach().numpy().ravel())


class _Twin(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return tuple(self.fn(x).values())


def onnx():
    """hand_detector.onnx (160x120) and hand_keypoint_v1.onnx and
    hand_keypoint_v2.onnx (224x224), float32, from w<name>.npy with the block
    sizes and nodes in sizes_<name>.npy and nodes_<name>.npy. Opset 10, the
    newest OpenCV 4.6 reads without trouble (hardswish goes out as
    x * HardSigmoid). Variant 0 has no twin: torch exports no affine_grid
    and OpenCV 4.6 reads no GridSample."""
    def net(name):
        n = Net('w' + name, np.load('sizes_' + name + '.npy').astype(int).tolist(),
                np.load('nodes_' + name + '.npy').astype(int).tolist())
        n.b = {k: v.float() for k, v in n.b.items()}
        return n

    with torch.no_grad():
        for name, fn, shape in (
                ('hand_detector', lambda n, x: detector(n, x), (120, 160)),
                ('hand_keypoint_v1', lambda n, x: variant1(n, x, False), (224, 224)),
                ('hand_keypoint_v2', lambda n, x: variant1(n, x, True), (224, 224))):
            n = net(name)
            torch.onnx.export(_Twin(lambda x, n=n, fn=fn: fn(n, x)),
                              torch.zeros(1, 3, *shape), name + '.onnx',
                              opset_version=10)


if __name__ == '__main__':
    onnx()
