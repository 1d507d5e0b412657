// 8-bit models with missing or short scale vectors, extreme zero points and
// bounds, weights shorter than declared, 0-extent and batch-2 inputs: each
// run ends in a code, never a fault. The same models seed the session
// fuzzer.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_int8.h"
#include "ulmo/backend/cpu/cpu_int8_convert.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_int8_bad {

using Seed = testkit::ModelSeed;

// Builds one-operator int8 models from a plain description, runs each one and checks the code it
// ends in. A default Int8Shape describes a well-formed convolution; BadInt8Models copies it,
// changes a few fields and has ConvModel turn it into model bytes, while ConvertModel does the
// same for the float/int8 conversions. The resulting pairs of name and bytes feed both the run
// test and the disabled seed writer, and the run test looks up the expected outcome by name, so
// names and expectations must change together. Two more tests check a stored corpus model and the
// registration table.
struct Int8Shape {
  OpType type = OpType::ConvInt8;
  std::vector<int> input = {1, 6, 5, 5};
  int oc = 6, kernel = 3;
  // Added to the exact weight count: -5 on the default convolution stores 6 * 6 * 3 * 3 - 5 = 319
  // weights while the declared sizes still call for 324.
  int weightDelta = 0;
  int scaleCount = -1;  // -1: one per output channel
  // Negative means one per output channel, as with scaleCount; 0 stores an empty vector.
  int biasCount = -1;
  int8_t inZero = 0, outZero = 0, clampMin = -128, clampMax = 127;
  // A declared input range of [-32, 31]: the Winograd pieces' route.
  bool ranged = false;
};

std::vector<uint8_t> ConvModel(const Int8Shape& s) {
  const bool depthwise = s.type == OpType::DepthwiseConvInt8;
  // A raw pointer, because the parameter union below holds an untyped one and takes over ownership
  // when it is assigned.
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = s.kernel;
  c.padX = c.padY = s.kernel / 2;
  c.outputCount = s.oc;
  const int ic = s.input[1];
  // Depthwise is written as one input channel per group with as many groups as outputs, so the
  // default shape needs 6 * 1 * 3 * 3 = 54 weights.
  c.inputCount = depthwise ? 1 : ic;
  c.group = depthwise ? s.oc : 1;
  conv->int8Params = std::make_unique<QuantParamsT>();
  QuantParamsT& q = *conv->int8Params;
  const int count =
      s.oc * (depthwise ? 1 : ic) * s.kernel * s.kernel + s.weightDelta;
  // The count is signed, so a large negative delta can take it below zero; without this guard it
  // would turn into a huge unsigned size.
  q.weight.assign(count > 0 ? count : 0, 3);
  q.bias.assign(s.biasCount < 0 ? s.oc : s.biasCount, 100);
  q.scale.assign(s.scaleCount < 0 ? s.oc : s.scaleCount, 0.01f);
  q.zeroPoint = s.inZero;
  q.param7 = s.outZero;
  q.clampMin = s.clampMin;
  q.clampMax = s.clampMax;
  OpParameterUnion param;
  // Type and value have to agree, since the union casts the untyped pointer by its type when it
  // packs or frees it.
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  testkit::ModelBuilder m;
  const int x = m.addInput("x", s.input, 6);
  m.addOp(s.type, "q", {x}, {m.addTensor("y")}, std::move(param));
  if (s.ranged) {
    TensorInfoT* info = m.addTensorInfo(x, s.input, 6);
    info->quantInfo = std::make_unique<TensorQuantInfoT>();
    info->quantInfo->scale = 0.05f;
    // Follows inZero while min and max stay fixed, which is how a zero point of 100 ends up
    // outside [-32, 31].
    info->quantInfo->zero = s.inZero;
    info->quantInfo->min = -32;
    info->quantInfo->max = 31;
  }
  return m.finish();
}

// Stores the scales exactly as passed, without fitting their number to the channels, so the caller
// decides whether the vector is sound, short or empty.
std::vector<uint8_t> ConvertModel(OpType type,
                                  const std::vector<int>& input,
                                  std::vector<float> scales,
                                  int8_t lo,
                                  int8_t hi) {
  auto* q = new QuantParamsT();
  q->conversionScales = std::move(scales);
  q->clampMin = lo;
  q->clampMax = hi;
  OpParameterUnion param;
  param.type = OpParameter::QuantParams;
  param.value = q;
  testkit::ModelBuilder m;
  const int x = m.addInput("x", input, type == OpType::FloatToInt8 ? 1 : 6);
  m.addOp(type, "q", {x}, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

std::vector<Seed> BadInt8Models() {
  std::vector<Seed> seeds;
  // Takes the shape by value and builds the model at once, so later changes to the caller's
  // variable don't reach seeds already added.
  auto add = [&](const std::string& name, Int8Shape s) {
    seeds.push_back({name, ConvModel(s)});
  };
  for (OpType type : {OpType::ConvInt8, OpType::DepthwiseConvInt8}) {
    const std::string p =
        type == OpType::ConvInt8 ? "convint8_" : "dwconvint8_";
    Int8Shape s;
    s.type = type;
    add(p + "sound", s);
    Int8Shape z = s;
    z.weightDelta = -5;
    add(p + "short_weights", z);
    // Each variant starts again from the sound shape; without this reset the faults would pile up
    // and a refusal could come from an earlier one.
    z = s;
    z.scaleCount = 0;
    add(p + "no_scales", z);
    z = s;
    // Two scales for six output channels: neither empty nor complete.
    z.scaleCount = 2;
    add(p + "short_scales", z);
    z = s;
    z.biasCount = 3;
    add(p + "short_bias", z);
    z = s;
    z.inZero = -128;
    z.outZero = 127;
    z.clampMin = 127;
    z.clampMax = -128;  // bounds the wrong way round
    add(p + "extreme_zero_points", z);
    z = s;
    z.input = {1, 6, 0, 5};
    add(p + "zero_extent", z);
    z = s;
    z.input = {2, 6, 5, 3};
    add(p + "batch_2", z);
  }
  // The same faults on the route that cuts the kernel into Winograd
  // pieces, and inputs that make it fall back to the direct path.
  Int8Shape w;
  // The type stays at its default, ConvInt8, for this whole group.
  w.ranged = true;
  w.input = {1, 6, 7, 6};
  add("convint8_winograd_sound", w);
  Int8Shape z = w;
  // Padding and weights follow the kernel: 5 / 2 = 2 on each side and 6 * 6 * 5 * 5 = 900 weights,
  // so this model is still well formed.
  z.kernel = 5;
  add("convint8_winograd_kernel_5", z);
  z = w;
  z.weightDelta = -7;
  add("convint8_winograd_short_weights", z);
  z = w;
  z.scaleCount = 2;
  add("convint8_winograd_short_scales", z);
  z = w;
  z.inZero = 100;  // outside the range: the direct path
  add("convint8_winograd_zero_point_outside", z);
  z = w;
  z.clampMin = 127;
  z.clampMax = -128;
  add("convint8_winograd_bounds_reversed", z);
  z = w;
  z.input = {2, 6, 7, 6};
  add("convint8_winograd_batch_2", z);
  z = w;
  z.input = {1, 6, 0, 6};
  add("convint8_winograd_zero_extent", z);
  z = w;
  z.input = {1, 6, 1, 1};
  add("convint8_winograd_one_pixel", z);
  // Six channels, so the single scale of the sound models is accepted for all of them, while three
  // scales are neither one nor six and must be refused.
  const std::vector<int> shape = {2, 6, 3, 3};
  for (OpType type : {OpType::FloatToInt8, OpType::Int8ToFloat}) {
    const std::string p =
        type == OpType::FloatToInt8 ? "floattoint8_" : "int8tofloat_";
    seeds.push_back(
        {p + "sound", ConvertModel(type, shape, {0.5f}, -128, 127)});
    seeds.push_back(
        {p + "no_scales", ConvertModel(type, shape, {}, -128, 127)});
    seeds.push_back(
        {p + "short_scales", ConvertModel(type, shape, {1, 2, 3}, -128, 127)});
    // Also passes its bounds the wrong way round, 5 and -5.
    seeds.push_back(
        {p + "zero_extent", ConvertModel(type, {1, 6, 0, 3}, {0.5f}, 5, -5)});
  }
  return seeds;
}

TEST(Int8BadModelTest, RefusedOrRunNeverAFault) {
  // Names whose run must end in Success. A model missing from this set is expected to be refused,
  // unless its name contains "zero_extent", for which either code passes.
  const std::set<std::string> runs = {"convint8_sound",
                                      "dwconvint8_sound",
                                      "convint8_batch_2",
                                      "dwconvint8_batch_2",
                                      "convint8_extreme_zero_points",
                                      "dwconvint8_extreme_zero_points",
                                      "convint8_winograd_sound",
                                      "convint8_winograd_kernel_5",
                                      "convint8_winograd_zero_point_outside",
                                      "convint8_winograd_bounds_reversed",
                                      "convint8_winograd_batch_2",
                                      "convint8_winograd_one_pixel",
                                      "floattoint8_sound",
                                      "int8tofloat_sound"};
  for (const Seed& seed : BadInt8Models()) {
    SCOPED_TRACE(seed.first);
    // The output is held back and shown only when a check fails. It is fetched before the checks,
    // so the capture has ended by the time they run.
    testing::internal::CaptureStdout();
    const ErrorCode code = testkit::RunModelSeed(seed);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (runs.count(seed.first))
      EXPECT_EQ(Success, code) << printed;
    else if (seed.first.find("zero_extent") == std::string::npos)
      EXPECT_NE(Success, code) << printed;
  }
}

// A fuzzer-found model whose padding rule puts the depthwise window's top
// above the input: the padded copy would have started before its buffer.
TEST(Int8BadModelTest, NegativePaddingIsRefused) {
  const Seed seed =
      testkit::ReadCorpusSeed(TAVO_ULMO_SCHEMA, "dwconvint8_negative_top_pad");
  // Fatal, so that a seed that could not be read is not mistaken for a refused model.
  ASSERT_FALSE(seed.second.empty());
  testing::internal::CaptureStdout();
  const ErrorCode code = testkit::RunModelSeed(seed);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(Success, code);
  // A non-Success code alone could come from some other refusal; the printed text ties it to the
  // padding.
  EXPECT_NE(std::string::npos, printed.find("negative padding")) << printed;
}

// Scans the whole table for each type instead of stopping at the first match, so a missing row (0
// found) and a duplicate (2 found) both fail, as does a type paired with another function.
TEST(Int8BadModelTest, CreatorRowsAreFilled) {
  const std::pair<int32_t, bool (*)()> kRows[] = {
      {514, registerInt8ToFloat},
      {513, registerDepthwiseConvInt8},
      {515, registerFloatToInt8},
      {517, registerConvInt8},
  };
  const auto& order = cpuOpRegistrationOrder();
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.first);
    int found = 0;
    for (const CPUOpRegistration& r : order) {
      if (r.type == row.first) {
        ++found;
        EXPECT_EQ(row.second, r.registerFunction);
      }
    }
    EXPECT_EQ(1, found);
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteInt8Seeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(Int8BadModelTest, DISABLED_WriteInt8Seeds) {
  // Writes the sound models too, not just the faulty ones.
  ASSERT_TRUE(testkit::WriteModelSeeds(BadInt8Models()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_int8_bad
}  // namespace Ulmo
