// The naive references against numpy, which computes the same definitions
// with its own array operations (padding, sliding windows, einsum).
#include "nexa/testing/naive_reference.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

using nexa_test::ConvShape;
using nexa_test::Planes;

// Fills the planes from the caller's generator and advances it, so successive calls give different
// data and the order of the calls decides which case gets which values.
Planes RandomPlanes(int c, int h, int w, std::mt19937* rng) {
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  Planes p{c, h, w, {}};
  p.v.resize(static_cast<size_t>(c) * h * w);
  for (double& x : p.v)
    x = d(*rng);
  return p;
}

TEST(NaiveReferenceTest, ConvolutionPoolingAndSamplingAgreeWithNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // The fixed seed gives the same inputs on each run, so a mismatch can be reproduced.
  std::mt19937 rng(17);
  struct ConvCase {
    int c, h, w;
    // The initializers follow the field order of ConvShape, x before y, although the input extents
    // above are height before width. The fourth case is an input 6 high and 1 wide under a kernel
    // 1 wide and 3 high, with vertical stride 2 and padding 1, so its output is 3 high and 1 wide.
    ConvShape s;
  };
  // Widths 1, 2, 5, 7, 13; strides, padding, dilation and groups 1 / C.
  const ConvCase kConv[] = {
      {3, 7, 5, {4, 3, 3, 1, 1, 1, 1, 1, 1, 1}},
      {4, 13, 7, {4, 3, 3, 2, 2, 1, 1, 1, 1, 4}},
      {2, 5, 13, {3, 5, 5, 2, 1, 2, 2, 1, 1, 1}},
      {2, 6, 1, {2, 1, 3, 1, 2, 0, 1, 1, 1, 1}},
      {8, 9, 9, {8, 3, 3, 1, 1, 2, 2, 2, 2, 8}},
      {1, 2, 2, {1, 3, 3, 1, 1, 1, 1, 1, 1, 1}},
  };
  test::PyOracle py;
  // The script grows as the cases are built and runs once at the end. For each tap, conv slices
  // the padded input at that tap's offset and adds the whole weighted patch to the output. The
  // slice stops one past its last wanted row: 13 rows with kernel 3, stride 2 and padding 1 give
  // oh = 7, and tap ky = 1 takes rows 1, 3, ... 13, exactly seven.
  std::string script =
      "import numpy as np\n"
      "def conv(x, w, b, s):\n"
      "  co, kw, kh, sx, sy, px, py, dx, dy, g = s\n"
      "  c, h, wd = x.shape\n"
      "  xp = np.pad(x, ((0, 0), (py, py), (px, px)))\n"
      "  oh = (h + 2 * py - dy * (kh - 1) - 1) // sy + 1\n"
      "  ow = (wd + 2 * px - dx * (kw - 1) - 1) // sx + 1\n"
      "  out = np.zeros((co, oh, ow))\n"
      "  cig, cog = c // g, co // g\n"
      "  for o in range(co):\n"
      "    gi = o // cog\n"
      "    for ky in range(kh):\n"
      "      for kx in range(kw):\n"
      "        patch = xp[gi * cig:(gi + 1) * cig,\n"
      "                   ky * dy:ky * dy + sy * (oh - 1) + 1:sy,\n"
      "                   kx * dx:kx * dx + sx * (ow - 1) + 1:sx]\n"
      "        out[o] += np.einsum('chw,c->hw', patch, w[o, :, ky, kx])\n"
      "    out[o] += b[o]\n"
      "  return out\n";
  // Results wait here until the script has run; entry i is compared with the array saved as y
  // followed by i.
  std::vector<Planes> expected;
  for (size_t i = 0; i < std::size(kConv); ++i) {
    const ConvCase& c = kConv[i];
    Planes in = RandomPlanes(c.c, c.h, c.w, &rng);
    // Each output channel has weights only for its own group's inputs, so the second case, with 4
    // groups, needs 4 * 1 * 3 * 3 = 36 values.
    std::vector<double> w(static_cast<size_t>(c.s.out_channels) *
                          (c.c / c.s.groups) * c.s.kernel_h * c.s.kernel_w);
    // The numpy function adds b[o] unconditionally, so each case here supplies a bias; the torch
    // test below covers the empty one.
    std::vector<double> b(static_cast<size_t>(c.s.out_channels));
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (double& x : w)
      x = d(rng);
    for (double& x : b)
      x = d(rng);
    const std::string n = std::to_string(i);
    py.Put("x" + n, in.v, {c.c, c.h, c.w});
    py.Put("w" + n, w,
           {c.s.out_channels, c.c / c.s.groups, c.s.kernel_h, c.s.kernel_w});
    py.Put("b" + n, b, {c.s.out_channels});
    const ConvShape& s = c.s;
    // The tuple must list its ten values in the order conv unpacks them, kernel width before
    // height; a swap would go unnoticed wherever both axes share the same value.
    script +=
        "np.save('y" + n + ".npy', conv(np.load('x" + n + ".npy'), np.load('w" +
        n + ".npy'), np.load('b" + n + ".npy'), (" +
        std::to_string(s.out_channels) + "," + std::to_string(s.kernel_w) +
        "," + std::to_string(s.kernel_h) + "," + std::to_string(s.stride_x) +
        "," + std::to_string(s.stride_y) + "," + std::to_string(s.pad_x) + "," +
        std::to_string(s.pad_y) + "," + std::to_string(s.dilation_x) + "," +
        std::to_string(s.dilation_y) + "," + std::to_string(s.groups) + ")))\n";
    expected.push_back(nexa_test::Conv2d(in, w, b, c.s));
  }

  // Pooling (padding ignored by max, not counted by the average).
  Planes pool_in = RandomPlanes(3, 7, 9, &rng);
  // The extents repeat those given to RandomPlanes above, because v is flat and carries no shape
  // of its own.
  py.Put("p", pool_in.v, {3, 7, 9});
  // Padding with negative infinity keeps the border from winning a maximum. For the average the
  // border is zero, and the divisor is the window sum over a padded plane of ones, which counts
  // only real taps: a corner window of 3 x 3 with padding 1 divides by 4.
  script +=
      "from numpy.lib.stride_tricks import sliding_window_view as win\n"
      "p = np.load('p.npy')\n"
      "def pool(x, k, s, pad, kind):\n"
      "  fill = -np.inf if kind == 'max' else 0.0\n"
      "  xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)), "
      "constant_values=fill)\n"
      "  ones = np.pad(np.ones(x.shape[1:]), pad)\n"
      "  w = win(xp, (k, k), axis=(1, 2))[:, ::s, ::s]\n"
      "  if kind == 'max':\n"
      "    return w.max(axis=(3, 4))\n"
      "  n = win(ones, (k, k))[::s, ::s].sum(axis=(2, 3))\n"
      "  return w.sum(axis=(3, 4)) / n\n"
      "np.save('pmax.npy', pool(p, 3, 2, 1, 'max'))\n"
      "np.save('pavg.npy', pool(p, 3, 2, 1, 'avg'))\n";
  Planes pmax = nexa_test::Pool2d(pool_in, nexa_test::PoolKind::kMax, 3, 2, 1);
  Planes pavg =
      nexa_test::Pool2d(pool_in, nexa_test::PoolKind::kAverage, 3, 2, 1);

  // Bilinear samples at positions inside, on and outside the plane.
  std::vector<double> xs = {-0.75, -0.25, 0.0, 0.5, 3.3, 7.99, 8.0, 8.5};
  // The plane is 7 high, so 6.0 lies on the last row with no weight on the row outside, while 6.6
  // takes 0.4 of row 6 and 0.6 of zero. At -0.5 row 0 counts half.
  std::vector<double> ys = {-0.5, 0.0, 2.25, 6.0, 6.6};
  std::vector<double> samples;
  // y is the outer loop here and in the script, so both lists of samples line up by index.
  for (double y : ys)
    for (double x : xs)
      samples.push_back(nexa_test::BilinearSample(pool_in, 1, x, y));
  py.Put("sx", xs, {static_cast<int64_t>(xs.size())});
  py.Put("sy", ys, {static_cast<int64_t>(ys.size())});
  // Indices move by one to allow for the border. The range check is needed because numpy would
  // take a negative index as counting from the far end instead of failing.
  script +=
      "img = np.pad(p[1], 1)\n"  // zero border one pixel wide
      "out = []\n"
      "for y in np.load('sy.npy'):\n"
      "  for x in np.load('sx.npy'):\n"
      "    x0, y0 = np.floor(x), np.floor(y)\n"
      "    ax, ay = x - x0, y - y0\n"
      "    def at(yy, xx):\n"
      "      yy, xx = int(yy) + 1, int(xx) + 1\n"
      "      ok = 0 <= yy < img.shape[0] and 0 <= xx < img.shape[1]\n"
      "      return img[yy, xx] if ok else 0.0\n"
      "    out.append((1 - ay) * ((1 - ax) * at(y0, x0) + ax * at(y0, x0 + 1)) "
      "+\n"
      "               ay * ((1 - ax) * at(y0 + 1, x0) + ax * at(y0 + 1, x0 + "
      "1)))\n"
      "np.save('bil.npy', np.array(out))\n";

  std::string error;
  // A failed script leaves no results worth comparing, so the test stops here and prints the error
  // text.
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<int64_t> shape;
    std::vector<double> got = py.GetAsDoubles("y" + std::to_string(i), &shape);
    // The sizes must match before the element loop indexes both vectors, hence an assertion that
    // ends the test.
    ASSERT_EQ(expected[i].v.size(), got.size());
    ASSERT_EQ(3u, shape.size());
    EXPECT_EQ(expected[i].height, shape[1]);
    EXPECT_EQ(expected[i].width, shape[2]);
    // Both sides add the same products in a different order, so a small tolerance is used instead
    // of exact equality.
    for (size_t k = 0; k < got.size(); ++k)
      ASSERT_NEAR(expected[i].v[k], got[k], 1e-12) << k;
  }
  for (auto [name, ref] : {std::pair{"pmax", &pmax}, {"pavg", &pavg}}) {
    std::vector<double> got = py.GetAsDoubles(name);
    ASSERT_EQ(ref->v.size(), got.size()) << name;
    for (size_t k = 0; k < got.size(); ++k)
      ASSERT_NEAR(ref->v[k], got[k], 1e-12) << name << " " << k;
  }
  std::vector<double> got = py.GetAsDoubles("bil");
  ASSERT_EQ(samples.size(), got.size());
  for (size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(samples[k], got[k], 1e-12) << k;
}

}  // namespace

namespace {

// torch's convolution, for the parameters easiest to get wrong (stride,
// asymmetric padding and dilation, groups).
TEST(NaiveReferenceTest, ConvolutionAgreesWithTorch) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  std::mt19937 rng(23);
  const struct {
    int c, h, w;
    // The first case differs between the axes in stride, padding and dilation: its 9 x 7 input
    // gives height (9 - 2 - 1) / 1 + 1 = 7 and width (7 + 2 - 4 - 1) / 2 + 1 = 3. Exchanging x and
    // y anywhere would change these extents.
    ConvShape s;
  } kCases[] = {
      {4, 9, 7, {8, 3, 3, 2, 1, 1, 0, 2, 1, 2}},
      {6, 8, 8, {6, 5, 5, 2, 2, 2, 2, 1, 1, 6}},
      {3, 5, 13, {2, 1, 3, 1, 2, 0, 1, 1, 2, 1}},
  };
  test::PyOracle py;
  std::string script =
      "import numpy as np\nimport torch\nimport torch.nn.functional as F\n";
  std::vector<Planes> expected;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    Planes in = RandomPlanes(c.c, c.h, c.w, &rng);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> w(static_cast<size_t>(c.s.out_channels) *
                          (c.c / c.s.groups) * c.s.kernel_h * c.s.kernel_w);
    for (double& x : w)
      x = d(rng);
    const std::string n = std::to_string(i);
    // The leading 1 is the batch axis, which moves height and width to positions 2 and 3 of the
    // result shape checked below.
    py.Put("x" + n, in.v, {1, c.c, c.h, c.w});
    py.Put("w" + n, w,
           {c.s.out_channels, c.c / c.s.groups, c.s.kernel_h, c.s.kernel_w});
    const ConvShape& s = c.s;
    // torch takes its pairs as vertical then horizontal, the reverse of the field order in
    // ConvShape, so y is written first.
    script += "y = F.conv2d(torch.from_numpy(np.load('x" + n +
              ".npy')), torch.from_numpy(np.load('w" + n + ".npy')), stride=(" +
              std::to_string(s.stride_y) + "," + std::to_string(s.stride_x) +
              "), padding=(" + std::to_string(s.pad_y) + "," +
              std::to_string(s.pad_x) + "), dilation=(" +
              std::to_string(s.dilation_y) + "," +
              std::to_string(s.dilation_x) +
              "), groups=" + std::to_string(s.groups) + ")\n" + "np.save('y" +
              n + ".npy', y.numpy())\n";
    // The empty bias matches the conv2d call above, which passes none.
    expected.push_back(nexa_test::Conv2d(in, w, {}, c.s));
  }
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<int64_t> shape;
    std::vector<double> got = py.GetAsDoubles("y" + std::to_string(i), &shape);
    ASSERT_EQ(4u, shape.size());
    EXPECT_EQ(expected[i].height, shape[2]);
    EXPECT_EQ(expected[i].width, shape[3]);
    ASSERT_EQ(expected[i].v.size(), got.size());
    for (size_t k = 0; k < got.size(); ++k)
      ASSERT_NEAR(expected[i].v[k], got[k], 1e-12) << k;
  }
}

}  // namespace
