// Convolution models on the Winograd selectors' boundaries: kernels 2 to 8,
// outputs of 1 to 3 pixels, 1 to 5 channels, outputs large enough for the
// biggest unit, and weight blobs that are short, long or non-finite. Each
// run takes the tiled fallback, the Winograd execution or a code; never a
// fault. The same models seed the session fuzzer.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_winograd_bad {

using Seed = testkit::ModelSeed;

struct Shape {
  int kernel = 3, ic = 4, oc = 4, size = 6, pad = 0, group = 1;
  int weightDelta = 0;  // added to the weight count the shapes ask for
  float weightValue = 0.25f;
};

std::vector<uint8_t> Model(const Shape& s) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = s.kernel;
  c.group = s.group;
  c.padX = c.padY = s.pad;
  c.outputCount = s.oc;
  const int count =
      s.oc * (s.ic / s.group) * s.kernel * s.kernel + s.weightDelta;
  conv->weight.assign(count > 0 ? count : 0, s.weightValue);
  conv->bias.assign(s.oc, 1.0f);
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, s.ic, s.size, s.size});
  m.addOp(OpType::Convolution, "conv", {x}, {m.addTensor("y")},
          std::move(param));
  return m.finish();
}

struct Named {
  std::string name;
  Shape shape;
  bool runs;
};

std::vector<Named> Cases() {
  std::vector<Named> cases;
  for (int k = 2; k <= 8; ++k) {
    for (int out = 1; out <= 3; ++out) {
      Shape s;
      s.kernel = k;
      s.size = out + k - 1;
      s.ic = 1 + (k + out) % 5;
      s.oc = 1 + (k * out) % 5;
      cases.push_back(
          {"wino_k" + std::to_string(k) + "_out" + std::to_string(out), s,
           true});
    }
    // Enough positions for the largest unit of each tile size.
    Shape big;
    big.kernel = k;
    big.size = 60 + k - 1;
    big.ic = big.oc = 16;
    cases.push_back({"wino_k" + std::to_string(k) + "_max_unit", big, true});
  }
  Shape s;
  s.size = 1;
  s.pad = 1;  // a one-pixel input in a 3x3 window: every tile at a border
  cases.push_back({"wino_one_pixel_padded", s, true});
  s = Shape();
  s.size = 40;
  s.ic = s.oc = 8;
  s.group = 2;
  cases.push_back({"wino_groups", s, true});
  s.group = 1;
  s.weightDelta = -1;
  cases.push_back({"wino_short_weights", s, false});
  s.weightDelta = 9;
  cases.push_back({"wino_long_weights", s, false});
  s.weightDelta = 0;
  s.weightValue = std::numeric_limits<float>::quiet_NaN();
  cases.push_back({"wino_nan_weights", s, true});
  s.weightValue = std::numeric_limits<float>::infinity();
  cases.push_back({"wino_inf_weights", s, true});
  return cases;
}

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  for (const Named& c : Cases())
    seeds.push_back({c.name, Model(c.shape)});
  return seeds;
}

TEST(WinogradBadModelTest, FallbackWinogradOrCodeNeverAFault) {
  for (const Named& c : Cases()) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const ErrorCode code = testkit::RunModelSeed({c.name, Model(c.shape)});
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.runs)
      EXPECT_EQ(Success, code) << printed;
    else
      EXPECT_NE(Success, code) << printed;
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteWinogradSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(WinogradBadModelTest, DISABLED_WriteWinogradSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(Seeds()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_winograd_bad
}  // namespace Ulmo
