// The unary activation codes torch also implements — hard swish, GELU in
// its tanh form and exact GELU — through a session against torch's
// functional forms in float32, over a range that crosses hard swish's
// corners and GELU's tails.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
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
namespace test_activation_torch {

using testkit::Operand;
using testkit::Outcome;

int64_t Ulps(float a, float b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
  auto key = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof(i));
    return i < 0 ? static_cast<int64_t>(INT32_MIN) - i
                 : static_cast<int64_t>(i);
  };
  return std::llabs(key(a) - key(b));
}

TEST(ActivationTorchTest, HardSwishAndGeluMatchTorch) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  struct Code {
    int code;
    const char* torch;  // of the float32 tensor x
    // Bound: ulps, or an absolute error (times |x| where `scaled`) where
    // the two forms round differently.
    int64_t ulps;
    double absolute;
    bool scaled = false;
  };
  const Code kCodes[] = {
      {31, "F.hardswish(x)", 1, 0.0},
      // The model's rational tanh (exactly +-1 beyond +-5) against torch's
      // tanh: an absolute difference.
      {32, "F.gelu(x, approximate='tanh')", 0, 2e-4},
      // torch's float32 form adds erf to 1, losing up to half an ulp of 1
      // where erf nears -1 (x below -2): the difference grows with |x|
      // there, while the model keeps the tail's relative accuracy.
      {33, "F.gelu(x)", 8, 0x1p-22, true},
  };
  std::vector<float> x;
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> d(-7.0f, 7.0f);
  for (int i = 0; i < 1000; ++i)
    x.push_back(d(rng));
  // Hard swish's corners and their neighbours, zero of both signs, values
  // far out.
  for (float v : {-3.0f, 3.0f, 0.0f, -0.0f, -40.0f, 40.0f, 1e-6f, -1e-6f}) {
    x.push_back(v);
    x.push_back(std::nextafter(v, 100.0f));
    x.push_back(std::nextafter(v, -100.0f));
  }
  const std::vector<int> dims = {1, static_cast<int>(x.size())};
  test::PyOracle py;
  ASSERT_TRUE(py.Put(
      "x", test::NpyArray::Of<float>({1, static_cast<int64_t>(x.size())}, x)));
  std::string script =
      "import numpy as np, torch\n"
      "import torch.nn.functional as F\n"
      "torch.set_num_threads(1)\n"
      "x = torch.from_numpy(np.load('x.npy'))\n";
  for (const Code& c : kCodes) {
    script += "np.save('y" + std::to_string(c.code) + ".npy', (" + c.torch +
              ").numpy())\n";
  }
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  const std::vector<Operand> operands = {testkit::operand(dims, x)};
  for (const Code& c : kCodes) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    UnaryOpParamsT p;
    p.opType = c.code;
    // One thread count: the element-wise tests sweep them for every code.
    const Outcome got = testkit::runModel(
        testkit::oneOpModel(OpType::UnaryOp, operands,
                            testkit::makeParam(OpParameter::UnaryOpParams, p)),
        operands, 2);
    ASSERT_EQ(Success, got.code);
    const std::vector<float> g = got.as<float>();
    const std::vector<float> w =
        py.Get("y" + std::to_string(c.code)).As<float>();
    ASSERT_EQ(w.size(), g.size());
    int64_t worstUlps = 0;
    double worstAbs = 0.0;
    for (size_t i = 0; i < w.size(); ++i) {
      const double diff = std::fabs(static_cast<double>(g[i]) - w[i]);
      const int64_t ulps = Ulps(w[i], g[i]);
      // Either bound holds element by element.
      const double bound =
          c.scaled ? c.absolute * std::max(1.0, std::fabs(double{x[i]}))
                   : c.absolute;
      EXPECT_TRUE(ulps <= c.ulps || diff <= bound)
          << "x " << x[i] << " torch " << w[i] << " got " << g[i];
      worstUlps = std::max(worstUlps, ulps);
      worstAbs = std::max(worstAbs, diff);
    }
    std::printf("code %d against torch: %lld ulps, %g absolute at worst\n",
                c.code, static_cast<long long>(worstUlps), worstAbs);
  }
}

}  // namespace test_activation_torch
}  // namespace Ulmo
