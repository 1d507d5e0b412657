// Convolutions that the creator runs by the Winograd method, through
// sessions at every thread count (bit-identical), against torch's conv2d in
// float64: square stride-1 kernels 2-7, pads 0-2, groups 1 and 2, odd
// sizes, batch 2, weights scaled by the fan-in as trained nets have them.
// The error bound is stated per tile size: the transforms' coefficients
// grow with alpha. CI runs the pinned rows; ULMO_FULL_SWEEP
// (scripts/soak.sh) adds random rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_winograd.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_winograd_torch {

// One convolution case. ic and oc are totals over all groups, so both must be multiples of group;
// the weights are then sized with ic / group input channels. Kernel and padding are the same in
// both directions, and only the input may be non-square.
struct Row {
  int batch, ic, oc, size, kernel, pad, group;
  bool relu6;
  // Last and defaulted so that the pinned rows can leave it out. Readers must replace 0 by size
  // before using it.
  int width = 0;  // 0: square
};

// Relative to the sum of |x||w| + |b| over each output's window.
double BoundFor(int alpha) {
  // alpha is unit + kernel - 1, so a 3x3 kernel with unit 4 gives 6 and the tighter bound, while
  // alpha 8 gets 1e-3. Rows that do not use Winograd carry alpha 0 and also fall under the tighter
  // bound.
  return alpha <= 6 ? 1e-4 : 1e-3;
}

// Works in three passes: run each row through the engine and store its inputs for Python, compute
// all references in one script, then compare. Results are kept in cases between the passes, under
// the same index as rows.
TEST(UlmoWinogradTorchTest, MatchesTorchConv2dAtEveryThreadCount) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  // Pinned: every kernel size, each tile size 4, 6 and 8 at least twice,
  // borders wider than a unit, groups, odd and non-square sizes.
  std::vector<Row> rows = {
      {2, 8, 12, 17, 3, 1, 1, false},      {1, 16, 16, 29, 3, 1, 1, true, 23},
      {1, 16, 16, 16, 2, 0, 1, false, 13}, {2, 32, 32, 17, 2, 1, 2, false},
      {1, 8, 8, 21, 4, 2, 1, false},       {1, 10, 6, 19, 5, 2, 1, false},
      {2, 6, 8, 16, 5, 0, 2, true},        {1, 8, 12, 18, 6, 1, 1, false, 15},
      {1, 8, 8, 17, 7, 2, 1, false},       {2, 4, 6, 12, 7, 1, 2, false, 13},
      {1, 20, 24, 40, 3, 1, 1, false, 33},
  };
  // Only the variable's presence counts; even an empty value turns the sweep on.
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  // Separate from the generator that fills the tensors, so drawing random rows does not change the
  // data of the pinned ones.
  std::mt19937 pickRng(1210);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(pickRng);
  };
  for (int n = 0; full && n < 150; ++n) {
    Row r;
    r.batch = pick(1, 2);
    r.group = pick(1, 2);
    // Drawing channels per group keeps the later divisions exact: group 2 with a draw of 5 gives
    // 10 channels, 5 in each group.
    r.ic = r.group * pick(2, 12);
    r.oc = r.group * pick(2, 12);
    r.kernel = pick(2, 7);
    r.pad = pick(0, 2);
    // At least kernel + 1, so an unpadded output still has 2 pixels a side: 8 - 7 + 1 for kernel
    // 7.
    r.size = pick(r.kernel + 1, 41);
    r.width = pick(r.kernel + 1, 41);
    r.relu6 = pick(0, 3) == 0;
    rows.push_back(r);
  }

  registerEngineOnce();
  BackendInfo info;
  info.numThread = 1;
  // Used only to ask chooseUnit for its choice; the sessions below do not receive it. The runtime
  // is declared before the backend so that the backend is destroyed first.
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::unique_ptr<Backend> backend(runtime->onCreate());

  // One stream feeds all rows in order, so inserting or resizing a row changes the data of those
  // after it. Random rows are appended last for that reason too.
  std::mt19937 rng(33);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  test::PyOracle py;
  struct Case {
    std::vector<testkit::Operand> operands;
    testkit::Outcome got;
    int alpha = 0;
  };
  std::vector<Case> cases(rows.size());
  std::string table = "rows = [";
  int winograd = 0;
  for (size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    const int width = r.width ? r.width : r.size;
    SCOPED_TRACE(testing::Message() << "row " << n);
    const int icg = r.ic / r.group;
    // With 16 channels per group and a 3x3 kernel, the fan-in is 144 and weights lie within 1/12
    // of zero.
    const float scale =
        1.0f / std::sqrt(static_cast<float>(icg * r.kernel * r.kernel));
    std::vector<float> x(static_cast<size_t>(r.batch) * r.ic * r.size * width);
    std::vector<float> w(static_cast<size_t>(r.oc) * icg * r.kernel * r.kernel);
    std::vector<float> b(r.oc);
    for (float& v : x)
      v = d(rng);
    for (float& v : w)
      v = scale * d(rng);
    for (float& v : b)
      v = 0.1f * d(rng);
    // Handed over to param.value below; the generated union owns the object from then on and
    // deletes it according to its type.
    auto* conv = new Convolution2DT();
    conv->common = std::make_unique<ConvolutionParamsT>();
    ConvolutionParamsT& c = *conv->common;
    c.kernelX = c.kernelY = r.kernel;
    c.group = r.group;
    c.outputCount = r.oc;
    c.inputCount = icg;
    c.padX = c.padY = r.pad;
    c.relu6 = r.relu6;
    // Copied, not moved, because w and b are written out for the reference later.
    conv->weight = w;
    conv->bias = b;
    // The unit the creator takes for one group's shapes.
    const int oh = r.size + 2 * r.pad - r.kernel + 1;
    // For the pinned 29x23 input with kernel 3 and pad 1, this gives 23 and oh gives 29.
    const int ow = width + 2 * r.pad - r.kernel + 1;
    {
      // chooseUnit takes the serialized parameters, and the root pointer refers into this
      // builder's buffer, so the builder must outlive the call.
      flatbuffers::FlatBufferBuilder fbb;
      fbb.Finish(ConvolutionParams::Pack(fbb, &c));
      std::unique_ptr<Tensor> in(Tensor::create({r.batch, icg, r.size, width},
                                                kFloat32, Tensor::CAFFE_C4));
      std::unique_ptr<Tensor> out(Tensor::create(
          {r.batch, r.oc / r.group, oh, ow}, kFloat32, Tensor::CAFFE_C4));
      const int unit = CPUConvolutionWinograd::chooseUnit(
          flatbuffers::GetRoot<ConvolutionParams>(fbb.GetBufferPointer()),
          in.get(), out.get(), 1, backend.get());
      // A unit of 1 or less counts as not running by Winograd and is recorded as alpha 0.
      cases[n].alpha = unit > 1 ? unit + r.kernel - 1 : 0;
    }
    // 11 is the number of pinned rows at the head of the list and must follow it when one is added
    // or removed. Random rows may take another method.
    if (n < 11)
      EXPECT_NE(0, cases[n].alpha) << "pinned rows run by the Winograd method";
    winograd += cases[n].alpha != 0;
    OpParameterUnion param;
    param.type = OpParameter::Convolution2D;
    param.value = conv;
    // The reference stays valid because cases got its full size before the loop and never grows.
    Case& k = cases[n];
    k.operands = {testkit::operand({r.batch, r.ic, r.size, width}, x)};
    const auto model =
        testkit::oneOpModel(OpType::Convolution, k.operands, std::move(param));
    std::string why;
    ASSERT_TRUE(
        testkit::sameAtEveryThreadCount(model, k.operands, &k.got, &why))
        << why;
    const std::string i = std::to_string(n);
    ASSERT_TRUE(py.PutFloat32("x" + i, x, {r.batch, r.ic, r.size, width}));
    // The second dimension is channels per group, which is the weight layout conv2d expects when
    // groups is above 1.
    ASSERT_TRUE(py.PutFloat32("w" + i, w, {r.oc, icg, r.kernel, r.kernel}));
    ASSERT_TRUE(py.PutFloat32("b" + i, b, {r.oc}));
    // The tuple order must match the script's (p, g, relu6). The first pinned row becomes
    // "(1,1,False),"; sizes are not listed since the script gets them from the loaded arrays.
    table += "(" + std::to_string(r.pad) + "," + std::to_string(r.group) + "," +
             (r.relu6 ? "True" : "False") + "),";
  }
  table += "]\n";
  RecordProperty("winograd_rows", winograd);
  // One script serves all rows, so torch is loaded once. The second convolution, on absolute
  // values, yields the sum of |x||w| + |b| for each output, which scales the error; it is not
  // clamped even for relu6 rows.
  const std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      "torch.set_num_threads(1)\n" +
      table +
      "for n, (p, g, relu6) in enumerate(rows):\n"
      "  x = torch.from_numpy(np.load('x%d.npy' % n)).double()\n"
      "  w = torch.from_numpy(np.load('w%d.npy' % n)).double()\n"
      "  c = torch.from_numpy(np.load('b%d.npy' % n)).double()\n"
      "  y = F.conv2d(x, w, c, padding=p, groups=g)\n"
      "  if relu6: y = y.clamp(0, 6)\n"
      "  np.save('y%d.npy' % n, np.ascontiguousarray(y.numpy()))\n"
      "  m = F.conv2d(x.abs(), w.abs(), c.abs(), padding=p, groups=g)\n"
      "  np.save('m%d.npy' % n, m.numpy())\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (size_t n = 0; n < rows.size(); ++n) {
    const Row& r = rows[n];
    SCOPED_TRACE(testing::Message()
                 << "row " << n << ": batch " << r.batch << " ic " << r.ic
                 << " oc " << r.oc << " in " << r.size << "x"
                 << (r.width ? r.width : r.size) << " kernel " << r.kernel
                 << " pad " << r.pad << " group " << r.group << " alpha "
                 << cases[n].alpha);
    std::vector<int64_t> shape;
    const std::vector<double> want =
        py.GetAsDoubles("y" + std::to_string(n), &shape);
    const std::vector<double> mag = py.GetAsDoubles("m" + std::to_string(n));
    ASSERT_EQ(std::vector<int>(shape.begin(), shape.end()), cases[n].got.shape);
    const std::vector<float> got = cases[n].got.as<float>();
    ASSERT_EQ(want.size(), got.size());
    const double bound = BoundFor(cases[n].alpha);
    double worst = 0;
    for (size_t e = 0; e < want.size(); ++e) {
      // The added 1e-3 keeps the quotient finite where the magnitude is zero. A difference of 2e-5
      // at magnitude 0.2 gives about 1e-4.
      const double rel = std::fabs(want[e] - got[e]) / (mag[e] + 1e-3);
      if (!(rel <= worst))
        worst = rel;
    }
    EXPECT_LE(worst, bound);
  }
}

}  // namespace test_winograd_torch
}  // namespace Ulmo
