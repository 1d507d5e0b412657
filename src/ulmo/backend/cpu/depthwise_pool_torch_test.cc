// Depthwise convolutions and poolings run through sessions at every thread
// count (bit-identical), against torch in float64: conv2d with groups = C
// over kernels 1-5, strides 1-3, dilations 1-2, explicit, valid and same
// padding; max_pool2d and avg_pool2d with count_include_pad true and false.
// Batch 1 and 2 throughout. CI runs small planes with at most 16 channels;
// ULMO_FULL_SWEEP (scripts/soak.sh) runs the full tables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"
#include "ulmo/testing/tolerances.h"

namespace Ulmo {
namespace test_depthwise_pool_torch {

// Being set is enough: the value is not looked at, so even 0 turns the full sweep on.
bool FullSweep() {
  return std::getenv("ULMO_FULL_SWEEP") != nullptr;
}

// The generator is passed by reference and advances with each draw, so the data of a row depends
// on the calls made before it. Reordering calls changes the test data of later rows.
std::vector<float> Random(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// The fixed rows below fill this struct by position, so the field order is part of their meaning:
// sizes as height then width, but kernel, stride and dilation as x then y.
struct DwRow {
  int batch, channels, ih, iw, kx, ky, sx, sy, dx, dy;
  int padMode;  // 0 explicit, 1 valid, 2 same
  int padX, padY;
  bool relu6;
};

// The seed is fixed, so the same arguments give the same table on each run with the same library.
// The fixed rows come first and stay in the result even when count is smaller than their number.
std::vector<DwRow> DepthwiseRows(int count, int maxChannels, int maxSide) {
  std::mt19937 rng(117);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  // Always: the row-transform path (odd width, batch 2, padding 1 and 2),
  // a column, windows wholly in the padding, 5x5 with dilation.
  std::vector<DwRow> rows = {
      {2, 5, 7, 9, 3, 3, 1, 1, 1, 1, 0, 1, 1, false},
      {1, 16, 6, 5, 3, 3, 1, 1, 1, 1, 0, 2, 2, true},
      {2, 3, 9, 1, 1, 3, 1, 2, 1, 1, 0, 0, 1, false},
      {1, 4, 3, 3, 2, 2, 1, 1, 1, 1, 0, 3, 3, false},
      {2, 6, 11, 10, 5, 5, 1, 2, 2, 1, 2, 0, 0, false},
  };
  // A rejected draw adds no row, so the loop counts accepted rows and still reaches the requested
  // number.
  while (static_cast<int>(rows.size()) < count) {
    DwRow r;
    r.batch = pick(1, 2);
    r.channels = pick(1, maxChannels);
    r.ih = pick(1, maxSide);
    r.iw = pick(1, maxSide);
    r.kx = pick(1, 5);
    // One draw in three picks a separate height; otherwise the kernel is square. The stride two
    // lines below works the same way.
    r.ky = pick(0, 2) == 0 ? pick(1, 5) : r.kx;
    r.sx = pick(1, 3);
    r.sy = pick(0, 2) == 0 ? pick(1, 3) : r.sx;
    r.dx = pick(1, 2);
    r.dy = pick(1, 2);
    r.padMode = pick(0, 2);
    r.padX = pick(0, 2);
    r.padY = pick(0, 2);
    r.relu6 = pick(0, 3) == 0;
    // The span of a dilated kernel: 5 taps with dilation 2 cover (5 - 1) * 2 + 1 = 9 pixels.
    const int ex = (r.kx - 1) * r.dx + 1, ey = (r.ky - 1) * r.dy + 1;
    const int w = r.iw + (r.padMode == 0 ? 2 * r.padX : 0);
    const int h = r.ih + (r.padMode == 0 ? 2 * r.padY : 0);
    // Same padding is exempt because it adds what the window needs. For the other modes a span of
    // 9 on a padded width of 8 has no position to stand on.
    if (r.padMode != 2 && (w < ex || h < ey))
      continue;  // no output
    rows.push_back(r);
  }
  return rows;
}

// Holds what has to survive from the session run until the oracle's answers arrive, as a single
// script computes the whole table after the last model has run.
struct Compared {
  std::vector<testkit::Operand> operands;
  std::vector<uint8_t> model;
  testkit::Outcome got;
};

// Runs every case's model, then one script, then compares.
void CompareWithTorch(std::vector<Compared>& cases,
                      test::PyOracle& py,
                      const std::string& script,
                      const std::vector<int>& terms) {
  // The input files must have been put into py before this call, since the script loads them by
  // name. A failed assertion leaves just this helper, so callers should do nothing after it that
  // relies on success.
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "row " << n);
    std::vector<int64_t> shape;
    const std::vector<double> want =
        py.GetAsDoubles("y" + std::to_string(n), &shape);
    // Shapes are compared before values, so a transposed result with the right element count is
    // still caught.
    ASSERT_EQ(std::vector<int>(shape.begin(), shape.end()), cases[n].got.shape);
    const std::vector<float> got = cases[n].got.as<float>();
    ASSERT_EQ(want.size(), got.size());
    size_t bad = 0, first = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      // bad is raised just for elements out of tolerance, and the test for 0 before the increment
      // makes first keep the earliest of them. The tolerance depends on terms[n], the number of
      // kernel taps behind one output.
      if (!testkit::WithinAccumulationTolerance(got[e], want[e], terms[n]) &&
          bad++ == 0) {
        first = e;
      }
    }
    EXPECT_EQ(0u, bad) << "first at " << first << ": " << got[first] << " for "
                       << want[first];
  }
}

TEST(DepthwisePoolTorchTest, DepthwiseMatchesGroupedConv2d) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  const std::vector<DwRow> rows =
      FullSweep() ? DepthwiseRows(300, 40, 31) : DepthwiseRows(24, 16, 12);
  // Separate from the generator that picks the rows, so the way a row is drawn does not disturb
  // the tensor values.
  std::mt19937 rng(31);
  test::PyOracle py;
  // Sized in full up front, because each pass keeps a reference to its element while filling it.
  std::vector<Compared> cases(rows.size());
  std::vector<int> terms;
  std::string table = "rows = [";
  for (size_t n = 0; n < rows.size(); ++n) {
    const DwRow& r = rows[n];
    SCOPED_TRACE(testing::Message() << "row " << n);
    const std::vector<float> x =
        Random(static_cast<size_t>(r.batch) * r.channels * r.ih * r.iw, rng);
    // One kx x ky filter per channel, laid out as channel, row, column. The same values go to
    // torch with shape {channels, 1, ky, kx}.
    const std::vector<float> w = Random(r.channels * r.kx * r.ky, rng);
    const std::vector<float> b = Random(r.channels, rng);
    auto* conv = new Convolution2DT();
    conv->common = std::make_unique<ConvolutionParamsT>();
    ConvolutionParamsT& c = *conv->common;
    c.kernelX = r.kx;
    c.kernelY = r.ky;
    c.strideX = r.sx;
    c.strideY = r.sy;
    c.dilateX = r.dx;
    c.dilateY = r.dy;
    c.padMode = static_cast<int8_t>(r.padMode);
    c.padX = r.padX;
    c.padY = r.padY;
    c.outputCount = r.channels;
    c.relu6 = r.relu6;
    conv->weight = w;
    conv->bias = b;
    OpParameterUnion param;
    param.type = OpParameter::Convolution2D;
    param.value = conv;
    Compared& k = cases[n];
    k.operands = {testkit::operand({r.batch, r.channels, r.ih, r.iw}, x)};
    k.model = testkit::oneOpModel(OpType::ConvolutionDepthwise, k.operands,
                                  std::move(param));
    std::string why;
    ASSERT_TRUE(
        testkit::sameAtEveryThreadCount(k.model, k.operands, &k.got, &why))
        << why;
    // The output size is taken from the session and the torch padding is worked out from it, so
    // the same padding rule is tested without repeating the size formula here.
    const int oh = k.got.shape[2], ow = k.got.shape[3];
    int left = r.padX, top = r.padY;
    if (r.padMode == 1) {
      left = top = 0;
    } else if (r.padMode == 2) {
      // Half of the total padding, rounded down. Width 10 with 5 taps, dilation 2, stride 1 and
      // output 10 needs 8 + 9 - 10 + 1 = 8 extra columns, so 4 go left and 4 right. An odd total
      // puts the spare one on the right or bottom.
      left = ((r.kx - 1) * r.dx + (ow - 1) * r.sx - r.iw + 1) / 2;
      top = ((r.ky - 1) * r.dy + (oh - 1) * r.sy - r.ih + 1) / 2;
    }
    // The bottom/right padding (negative: a crop) that gives our size.
    const int right = (ow - 1) * r.sx + (r.kx - 1) * r.dx + 1 - r.iw - left;
    // With valid padding, height 6, kernel 3 and stride 2 give 2 rows, and bottom is 2 + 2 + 1 - 6
    // - 0 = -1: the last input row is cropped because no window reaches it.
    const int bottom = (oh - 1) * r.sy + (r.ky - 1) * r.dy + 1 - r.ih - top;
    const std::string i = std::to_string(n);
    ASSERT_TRUE(py.PutFloat32("x" + i, x, {r.batch, r.channels, r.ih, r.iw}));
    ASSERT_TRUE(py.PutFloat32("w" + i, w, {r.channels, 1, r.ky, r.kx}));
    ASSERT_TRUE(py.PutFloat32("b" + i, b, {r.channels}));
    // The order must match the names unpacked in the script's for line: the four paddings, then
    // stride, dilation and groups, each y before x. relu6 is printed as 0 or 1, which Python tests
    // as a truth value.
    table += "(" + std::to_string(left) + "," + std::to_string(right) + "," +
             std::to_string(top) + "," + std::to_string(bottom) + "," +
             std::to_string(r.sy) + "," + std::to_string(r.sx) + "," +
             std::to_string(r.dy) + "," + std::to_string(r.dx) + "," +
             std::to_string(r.channels) + "," + std::to_string(r.relu6) + "),";
    // Each output sums kx * ky products, and the comparison scales its tolerance by that.
    terms.push_back(r.kx * r.ky);
  }
  table += "]\n";
  // The float32 inputs widen to float64 without loss, so both sides start from the same numbers.
  // Padding is applied by F.pad beforehand, because conv2d itself takes no separate left and right
  // amounts and no negative ones.
  const std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      // One thread: small tensors, and a shared machine.
      "torch.set_num_threads(1)\n" +
      table +
      "for n, (l, r, t, b, sy, sx, dy, dx, g, relu6) in enumerate(rows):\n"
      "  x = torch.from_numpy(np.load('x%d.npy' % n)).double()\n"
      "  w = torch.from_numpy(np.load('w%d.npy' % n)).double()\n"
      "  c = torch.from_numpy(np.load('b%d.npy' % n)).double()\n"
      "  y = F.conv2d(F.pad(x, (l, r, t, b)), w, c, stride=(sy, sx),\n"
      "               dilation=(dy, dx), groups=g)\n"
      "  if relu6: y = y.clamp(0, 6)\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y.numpy()))\n";
  CompareWithTorch(cases, py, script, terms);
}

struct PoolRow {
  int batch, channels, ih, iw, kernel, stride, pad;
  int kind;  // 0 max, 1 average counting padding, 2 average inside only
};

TEST(DepthwisePoolTorchTest, PoolingMatchesMaxAndAvgPool2d) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  std::mt19937 pickRng(118);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(pickRng);
  };
  const int count = FullSweep() ? 300 : 24, maxSide = FullSweep() ? 40 : 12;
  const int maxChannels = FullSweep() ? 40 : 16;
  // These rows are present in both sweeps: the two ways of counting padding on the same shape, a
  // wide plane without padding, and a padded maximum with an even kernel.
  std::vector<PoolRow> rows = {
      {2, 6, 7, 7, 3, 2, 1, 1},
      {2, 6, 7, 7, 3, 2, 1, 2},
      {1, 5, 9, 33, 3, 2, 0, 0},
      {2, 3, 6, 6, 2, 2, 1, 0},
  };
  while (static_cast<int>(rows.size()) < count) {
    PoolRow r;
    r.batch = pick(1, 2);
    r.channels = pick(1, maxChannels);
    r.kernel = pick(1, 5);
    r.stride = pick(1, 3);
    r.pad = pick(0, r.kernel / 2);  // torch's bound
    // Sides start at the kernel size, so each row has at least one output and no draw needs
    // rejecting.
    r.ih = pick(r.kernel, maxSide);
    r.iw = pick(r.kernel, maxSide);
    r.kind = pick(0, 2);
    rows.push_back(r);
  }
  std::mt19937 rng(32);
  test::PyOracle py;
  std::vector<Compared> cases(rows.size());
  std::vector<int> terms;
  std::string table = "rows = [";
  for (size_t n = 0; n < rows.size(); ++n) {
    const PoolRow& r = rows[n];
    SCOPED_TRACE(testing::Message() << "row " << n);
    const std::vector<float> x =
        Random(static_cast<size_t>(r.batch) * r.channels * r.ih * r.iw, rng);
    PoolParamsT p;
    p.kernelX = p.kernelY = r.kernel;
    p.strideX = p.strideY = r.stride;
    p.padX = p.padY = r.pad;
    // Both averages share pool type 1 and differ just in countMode, which takes the kind as it
    // stands.
    p.poolType = r.kind == 0 ? 0 : 1;
    p.countMode = static_cast<int8_t>(r.kind);
    // Sizes round down, as torch does by default: width 33 with kernel 3 and stride 2 gives 30 / 2
    // + 1 = 16 columns.
    p.ceilMode = false;
    Compared& k = cases[n];
    k.operands = {testkit::operand({r.batch, r.channels, r.ih, r.iw}, x)};
    k.model = testkit::oneOpModel(
        OpType::Pooling, k.operands,
        testkit::makeParam(OpParameter::PoolParams, std::move(p)));
    std::string why;
    ASSERT_TRUE(
        testkit::sameAtEveryThreadCount(k.model, k.operands, &k.got, &why))
        << why;
    ASSERT_TRUE(py.PutFloat32("x" + std::to_string(n), x,
                              {r.batch, r.channels, r.ih, r.iw}));
    // Unpacked in the script as k, s, p, kind, so both places must change together.
    table += "(" + std::to_string(r.kernel) + "," + std::to_string(r.stride) +
             "," + std::to_string(r.pad) + "," + std::to_string(r.kind) + "),";
    terms.push_back(r.kernel * r.kernel);
  }
  table += "]\n";
  // Kind 1 divides by the full kernel area, kind 2 by the pixels inside the image. At a corner of
  // a 3 x 3 window with padding 1 that means 9 against 4.
  const std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      // One thread: small tensors, and a shared machine.
      "torch.set_num_threads(1)\n" +
      table +
      "for n, (k, s, p, kind) in enumerate(rows):\n"
      "  x = torch.from_numpy(np.load('x%d.npy' % n)).double()\n"
      "  if kind == 0: y = F.max_pool2d(x, k, s, p)\n"
      "  else: y = F.avg_pool2d(x, k, s, p, count_include_pad=(kind == 1))\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y.numpy()))\n";
  CompareWithTorch(cases, py, script, terms);
}

}  // namespace test_depthwise_pool_torch
}  // namespace Ulmo
