// Float convolutions with their weights in the model, run through sessions
// at every thread count (bit-identical), against torch's conv2d in float64:
// kernels 1-5, strides 1-3, dilations 1-2, explicit, valid and same padding
// and padding lists, groups 1, 2 and depthwise, odd sizes, batch 1 and 2.
// CI runs a sample of rows; ULMO_FULL_SWEEP (scripts/soak.sh) runs them all.
// Deconvolutions whose weights arrive as inputs (a matrix product, a sum of
// the kernel planes, the bias and the clamp) against torch's
// conv_transpose2d.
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

namespace Ulmo {
namespace test_convolution_torch {

// kPinned fills this by position, so a new or moved field shifts the values of its rows.
struct Row {
  int batch, ic, oc, ih, iw, kx, ky, sx, sy, dx, dy, group;
  int padMode;               // 0 explicit, 1 valid, 2 same
  int padX, padY;            // explicit, without a list
  std::vector<int> padList;  // [top, left, bottom, right] when not empty
  bool relu, relu6;
};

// Draws rows until count of them give an output. The generator is consumed in order, so a 24-row
// call returns the first 24 rows of a 400-row call with the same seed, and a pick added or moved
// changes the rows after it.
std::vector<Row> AllRows(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  std::vector<Row> rows;
  while (static_cast<int>(rows.size()) < count) {
    Row r;
    r.batch = pick(1, 2);
    const int groupKind = pick(0, 3);  // 0, 1: ungrouped; 2: two; 3: depthwise
    const int base = pick(1, 9);
    // Channel counts are built from the group so that both divide by it. With base 3, groupKind 2
    // gives group 2, ic 6 and an even oc, while groupKind 3 makes group, ic and oc all 6.
    r.group = groupKind == 2 ? 2 : groupKind == 3 ? 2 * base : 1;
    r.ic = groupKind == 2 ? 2 * base : groupKind == 3 ? r.group : base;
    r.oc = groupKind == 2   ? 2 * pick(1, 9)
           : groupKind == 3 ? r.group
                            : pick(1, 19);
    r.kx = pick(1, 5);
    r.ky = pick(0, 2) == 0 ? pick(1, 5) : r.kx;
    r.sx = pick(1, 3);
    r.sy = pick(0, 2) == 0 ? pick(1, 3) : r.sx;
    r.dx = pick(1, 2);
    r.dy = pick(1, 2);
    r.ih = pick(1, 23);
    r.iw = pick(1, 23);
    r.padMode = pick(0, 3);
    r.padX = pick(0, 2);
    r.padY = pick(0, 2);
    // A draw of 3 means explicit padding with a list, so padMode itself ends within 0 to 2. Braces
    // evaluate the four picks left to right, which keeps the rows repeatable.
    if (r.padMode == 3) {
      r.padMode = 0;
      r.padList = {pick(0, 2), pick(0, 2), pick(0, 2), pick(0, 2)};
    }
    r.relu = pick(0, 3) == 0;
    r.relu6 = pick(0, 3) == 0;
    // Same padding with a kernel below the stride keeps the negative
    // padding of its arithmetic; every window still lies inside the
    // input, which the reference models by cropping.
    const int ex = (r.kx - 1) * r.dx + 1, ey = (r.ky - 1) * r.dy + 1;
    int w = r.iw, h = r.ih;
    if (r.padMode == 0 && r.padList.empty()) {
      w += 2 * r.padX;
      h += 2 * r.padY;
    } else if (r.padMode == 0) {
      w += r.padList[1] + r.padList[3];
      h += r.padList[0] + r.padList[2];
    }
    // With iw 3, kx 3 and dx 2, ex is 5: valid padding drops the row, while padX 1 makes w 5 and
    // leaves one output column. Same padding is exempt because w and h do not include what it
    // adds.
    if (r.padMode != 2 && (w < ex || h < ey))
      continue;  // no output
    rows.push_back(r);
  }
  return rows;
}

// Works in three passes: the engine runs each row and its inputs are stored for numpy, one Python
// script computes all the references, then a second loop compares. A single script run saves
// importing torch once per row.
TEST(UlmoConvolutionTorchTest, MatchesTorchConv2dAtEveryThreadCount) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  // Presence alone counts: even an empty value turns the sweep on.
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  std::vector<Row> rows = AllRows(115, full ? 400 : 24);
  // Rows every run keeps: pointwise products split by positions and by
  // channels, a column run as a row, kernel rows wholly in the padding,
  // same padding with a kernel below the stride (negative padding).
  const std::vector<Row> kPinned = {
      {1, 12, 20, 40, 32, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, {}, false, true},
      {2, 7, 9, 10, 15, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, {}, true, false},
      {2, 5, 6, 17, 1, 1, 3, 1, 2, 1, 1, 1, 0, 0, 1, {}, false, false},
      {1, 3, 4, 3, 4, 2, 2, 1, 1, 1, 1, 1, 0, 3, 3, {}, false, false},
      {1, 2, 3, 9, 9, 1, 1, 3, 3, 1, 1, 1, 2, 0, 0, {}, false, false},
      {2, 6, 6, 5, 7, 3, 3, 1, 1, 1, 1, 3, 0, 1, 1, {}, false, true},
  };
  // Pinned rows go in front, so a row number in a failure means the same case in the sample and in
  // the full sweep.
  rows.insert(rows.begin(), kPinned.begin(), kPinned.end());
  // One stream of values serves the rows in turn, so resizing a row changes the data of those
  // after it.
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  test::PyOracle py;
  struct Case {
    std::vector<uint8_t> model;
    std::vector<testkit::Operand> operands;
    testkit::Outcome got;
  };
  std::vector<Case> cases(rows.size());
  std::string padTable = "pads = [";
  for (size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    SCOPED_TRACE(testing::Message() << "row " << n);
    std::vector<float> x(static_cast<size_t>(r.batch) * r.ic * r.ih * r.iw);
    // Torch's layout: output channel, input channel within the group, kernel row, kernel column. A
    // 3x3 depthwise row of 6 channels has 6 * 1 * 3 * 3 = 54 weights.
    std::vector<float> w(static_cast<size_t>(r.oc) * (r.ic / r.group) * r.ky *
                         r.kx);
    std::vector<float> b(r.oc);
    for (auto* v : {&x, &w, &b}) {
      for (float& f : *v)
        f = d(rng);
    }
    auto* conv = new Convolution2DT();
    conv->common = std::make_unique<ConvolutionParamsT>();
    ConvolutionParamsT& c = *conv->common;
    c.kernelX = r.kx;
    c.kernelY = r.ky;
    c.strideX = r.sx;
    c.strideY = r.sy;
    c.dilateX = r.dx;
    c.dilateY = r.dy;
    c.group = r.group;
    c.outputCount = r.oc;
    // Counted per group, like the second weight dimension: 6 channels in 3 groups give 2.
    c.inputCount = r.ic / r.group;
    // Row's numbers pass straight into the model, so they have to stay the ones the model format
    // uses.
    c.padMode = static_cast<int8_t>(r.padMode);
    c.padX = r.padX;
    c.padY = r.padY;
    c.pads = r.padList;
    c.relu = r.relu;
    c.relu6 = r.relu6;
    conv->weight = w;
    conv->bias = b;
    OpParameterUnion param;
    param.type = OpParameter::Convolution2D;
    param.value = conv;
    Case& k = cases[n];
    k.operands = {testkit::operand({r.batch, r.ic, r.ih, r.iw}, x)};
    k.model =
        testkit::oneOpModel(OpType::Convolution, k.operands, std::move(param));
    std::string why;
    ASSERT_TRUE(
        testkit::sameAtEveryThreadCount(k.model, k.operands, &k.got, &why))
        << why;
    ASSERT_EQ(4u, k.got.shape.size());
    const int oh = k.got.shape[2], ow = k.got.shape[3];
    // The top/left padding the engine used, and the bottom/right padding
    // (negative: a crop) that gives exactly its output size.
    int left = r.padX, top = r.padY;
    if (!r.padList.empty()) {
      top = r.padList[0];
      left = r.padList[1];
    }
    if (r.padMode == 1) {
      left = top = 0;
    } else if (r.padMode == 2) {
      // Half of the total padding that ow windows need, rounded toward zero; right and bottom take
      // the rest. For the pinned row with iw 9, kx 1 and sx 3, an ow of 3 makes the total 0 + 6 -
      // 9 + 1 = -2, which crops one column on each side.
      left = ((r.kx - 1) * r.dx + (ow - 1) * r.sx - r.iw + 1) / 2;
      top = ((r.ky - 1) * r.dy + (oh - 1) * r.sy - r.ih + 1) / 2;
    }
    // The span of the ow windows, less the input and the left padding. With iw 6, kx 3, sx 2, left
    // 0 and ow 2 it is 2 + 2 + 1 - 6 = -1, which crops the last column that no window reaches.
    // Torch then returns the engine's own height and width, so the check rests on the values.
    const int right = (ow - 1) * r.sx + (r.kx - 1) * r.dx + 1 - r.iw - left;
    const int bottom = (oh - 1) * r.sy + (r.ky - 1) * r.dy + 1 - r.ih - top;
    const std::string i = std::to_string(n);
    ASSERT_TRUE(py.PutFloat32("x" + i, x, {r.batch, r.ic, r.ih, r.iw}));
    ASSERT_TRUE(py.PutFloat32("w" + i, w, {r.oc, r.ic / r.group, r.ky, r.kx}));
    ASSERT_TRUE(py.PutFloat32("b" + i, b, {r.oc}));
    // Same order as the tuple unpacked in the script; the first four follow F.pad, which takes the
    // last dimension first. The final number is the clamp limit: 6 for relu6, which wins when both
    // flags are set, 1e300 for relu, in effect no ceiling, and -1 for no clamp.
    padTable += "(" + std::to_string(left) + "," + std::to_string(right) + "," +
                std::to_string(top) + "," + std::to_string(bottom) + "," +
                std::to_string(r.sy) + "," + std::to_string(r.sx) + "," +
                std::to_string(r.dy) + "," + std::to_string(r.dx) + "," +
                std::to_string(r.group) + "," +
                std::to_string(r.relu6  ? 6.0
                               : r.relu ? 1e300
                                        : -1.0) +
                "),";
  }
  padTable += "]\n";
  // Negative padding makes F.pad crop. In the script, top is the clamp limit and t the padding.
  // The m files hold the same convolution over absolute values, unclamped: the size of the terms
  // that were summed, which scales the error allowed below.
  const std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n" +
      padTable +
      "for n, (l, r, t, b, sy, sx, dy, dx, g, top) in enumerate(pads):\n"
      "  x = torch.from_numpy(np.load('x%d.npy' % n)).double()\n"
      "  w = torch.from_numpy(np.load('w%d.npy' % n)).double()\n"
      "  c = torch.from_numpy(np.load('b%d.npy' % n)).double()\n"
      "  def run(x, w, c):\n"
      "    return F.conv2d(F.pad(x, (l, r, t, b)), w, c, stride=(sy, sx),\n"
      "                    dilation=(dy, dx), groups=g)\n"
      "  y = run(x, w, c)\n"
      "  if top > 0: y = y.clamp(0, top)\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y.numpy()))\n"
      "  np.save('m%d.npy' % n, run(x.abs(), w.abs(), c.abs()).numpy())\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    SCOPED_TRACE(testing::Message()
                 << "row " << n << ": batch " << r.batch << " ic " << r.ic
                 << " oc " << r.oc << " in " << r.ih << "x" << r.iw
                 << " kernel " << r.ky << "x" << r.kx << " stride " << r.sy
                 << "," << r.sx << " dilation " << r.dy << "," << r.dx
                 << " group " << r.group << " padMode " << r.padMode);
    std::vector<int64_t> shape;
    const std::vector<double> want =
        py.GetAsDoubles("y" + std::to_string(n), &shape);
    const std::vector<double> mag = py.GetAsDoubles("m" + std::to_string(n));
    ASSERT_EQ(std::vector<int>(shape.begin(), shape.end()), cases[n].got.shape);
    const std::vector<float> got = cases[n].got.as<float>();
    ASSERT_EQ(want.size(), got.size());
    size_t bad = 0, first = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      // The allowance follows the summed magnitudes, not the result, so terms that cancel do not
      // fail a row: a mag of 2 allows about 2e-4, a mag of 0 still 1e-7. The negated <= also
      // counts a NaN as bad. bad++ runs just on a mismatch, and its old value 0 marks the first.
      if (!(std::fabs(want[e] - got[e]) <= 1e-4 * (mag[e] + 1e-3)) &&
          bad++ == 0) {
        first = e;
      }
    }
    EXPECT_EQ(0u, bad) << "first at " << first << ": " << got[first] << " for "
                       << want[first];
  }
}

// Same three passes as the convolution test, but weights and the optional bias are operands, and
// conv->weight and conv->bias stay empty. Torch works out the output size itself here, so the
// shape comparison also checks the engine's size.
TEST(UlmoConvolutionTorchTest, DeconvolutionWithInputWeightsMatchesTorch) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  struct Deconv {
    int batch, ic, oc, ih, iw, kx, ky, sx, sy, padX, padY, outPadX, outPadY;
    bool bias, relu6;
  };
  // Each output padding is below its stride, as torch demands at dilation 1. The first two rows
  // show its effect: 4 inputs at stride 2 give 3 * 2 - 2 + 3 = 7, and 8 with an output padding of
  // 1.
  const Deconv kRows[] = {
      {1, 3, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0, true, false},
      {2, 3, 5, 4, 4, 3, 3, 2, 2, 1, 1, 1, 1, true, false},
      {2, 4, 3, 5, 3, 2, 2, 2, 2, 0, 0, 0, 0, false, false},
      {1, 2, 6, 3, 5, 4, 3, 3, 2, 1, 0, 2, 1, true, true},
      {2, 5, 2, 6, 7, 3, 5, 1, 1, 2, 1, 0, 0, true, false},
      {2, 1, 4, 7, 2, 5, 1, 2, 3, 0, 0, 1, 0, false, true},
  };
  std::mt19937 rng(119);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  test::PyOracle py;
  std::vector<testkit::Outcome> got(std::size(kRows));
  std::string table = "rows = [";
  for (size_t n = 0; n < std::size(kRows); ++n) {
    const Deconv& r = kRows[n];
    SCOPED_TRACE(testing::Message() << "row " << n);
    std::vector<float> x(static_cast<size_t>(r.batch) * r.ic * r.ih * r.iw);
    std::vector<float> w(static_cast<size_t>(r.ic) * r.oc * r.ky * r.kx);
    // Drawn and stored even for rows without a bias, because the script loads a b file for each
    // row.
    std::vector<float> b(r.oc);
    for (auto* v : {&x, &w, &b}) {
      for (float& f : *v)
        f = d(rng);
    }
    auto* conv = new Convolution2DT();
    conv->common = std::make_unique<ConvolutionParamsT>();
    ConvolutionParamsT& c = *conv->common;
    c.kernelX = r.kx;
    c.kernelY = r.ky;
    c.strideX = r.sx;
    c.strideY = r.sy;
    c.padX = r.padX;
    c.padY = r.padY;
    c.outputCount = r.oc;
    c.inputCount = r.ic;
    c.relu6 = r.relu6;
    // Height comes first here, unlike the x-first fields. Rows without output padding leave the
    // list empty, so that form is run too.
    if (r.outPadX || r.outPadY)
      c.outputPadding = {r.outPadY, r.outPadX};
    OpParameterUnion param;
    param.type = OpParameter::Convolution2D;
    param.value = conv;
    std::vector<testkit::Operand> operands = {
        testkit::operand({r.batch, r.ic, r.ih, r.iw}, x),
        testkit::operand({r.ic, r.oc, r.ky, r.kx}, w)};
    if (r.bias)
      operands.push_back(testkit::operand({r.oc}, b));
    const auto model =
        testkit::oneOpModel(OpType::Deconvolution, operands, std::move(param));
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands, &got[n], &why))
        << why;
    const std::string i = std::to_string(n);
    ASSERT_TRUE(py.PutFloat32("x" + i, x, {r.batch, r.ic, r.ih, r.iw}));
    ASSERT_TRUE(py.PutFloat32("w" + i, w, {r.ic, r.oc, r.ky, r.kx}));
    ASSERT_TRUE(py.PutFloat32("b" + i, b, {r.oc}));
    table += "(" + std::to_string(r.sy) + "," + std::to_string(r.sx) + "," +
             std::to_string(r.padY) + "," + std::to_string(r.padX) + "," +
             std::to_string(r.outPadY) + "," + std::to_string(r.outPadX) + "," +
             (r.bias ? "True" : "False") + "," + (r.relu6 ? "True" : "False") +
             "),";
  }
  table += "]\n";
  // The bias flag decides whether c is used, in the magnitude run as well. The clamp touches y
  // alone, so m keeps the unclamped scale.
  const std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      "torch.set_num_threads(1)\n" +
      table +
      "for n, (sy, sx, py, px, oy, ox, bias, relu6) in enumerate(rows):\n"
      "  x = torch.from_numpy(np.load('x%d.npy' % n)).double()\n"
      "  w = torch.from_numpy(np.load('w%d.npy' % n)).double()\n"
      "  c = torch.from_numpy(np.load('b%d.npy' % n)).double()\n"
      "  def run(x, w, c):\n"
      "    return F.conv_transpose2d(x, w, c if bias else None,\n"
      "        stride=(sy, sx), padding=(py, px), output_padding=(oy, ox))\n"
      "  y = run(x, w, c)\n"
      "  if relu6: y = y.clamp(0, 6)\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y.numpy()))\n"
      "  np.save('m%d.npy' % n, run(x.abs(), w.abs(), c.abs()).numpy())\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < std::size(kRows); ++n) {
    SCOPED_TRACE(testing::Message() << "row " << n);
    std::vector<int64_t> shape;
    const std::vector<double> want =
        py.GetAsDoubles("y" + std::to_string(n), &shape);
    const std::vector<double> mag = py.GetAsDoubles("m" + std::to_string(n));
    ASSERT_EQ(std::vector<int>(shape.begin(), shape.end()), got[n].shape);
    const std::vector<float> y = got[n].as<float>();
    ASSERT_EQ(want.size(), y.size());
    size_t bad = 0, first = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      if (!(std::fabs(want[e] - y[e]) <= 1e-4 * (mag[e] + 1e-3)) &&
          bad++ == 0) {
        first = e;
      }
    }
    EXPECT_EQ(0u, bad) << "first at " << first << ": " << y[first] << " for "
                       << want[first];
  }
}

}  // namespace test_convolution_torch
}  // namespace Ulmo
