// Convolution and deconvolution models with zero strides, dilations or
// groups, padding beyond the input, padding lists of 0 to 3 entries, short
// weight blobs and malformed quantised blocks: each run ends in a code and
// a message, never a fault. The same models seed the session fuzzer.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_convolution_bad {

using Seed = testkit::ModelSeed;

struct ModelShape {
  OpType type = OpType::Convolution;
  int kernel = 3, stride = 1, dilation = 1, group = 1, pad = 1, oc = 4;
  std::vector<int> padList;
  int weightDelta = 0;  // added to the declared weight count
  int storage = 0;      // a quantised block instead of float weights
  std::vector<uint8_t> block;
  int biasCount = -1;  // -1: one per output channel
};

std::vector<uint8_t> Model(const ModelShape& s) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = s.kernel;
  c.strideX = c.strideY = s.stride;
  c.dilateX = c.dilateY = s.dilation;
  c.group = s.group;
  c.padX = c.padY = s.pad;
  c.pads = s.padList;
  c.outputCount = s.oc;
  const int ic = 4;
  const int count = s.oc * ic * s.kernel * s.kernel + s.weightDelta;
  if (s.storage == 0) {
    conv->weight.assign(count > 0 ? count : 0, 0.25f);
  } else {
    conv->quantBlock = std::make_unique<WeightQuantBlockT>();
    conv->quantBlock->storageType = s.storage;
    conv->quantBlock->buffer.assign(s.block.begin(), s.block.end());
    conv->quantBlock->channelScales.assign(s.oc, 0.5f);
    conv->quantBlock->weightMultiplier = 1.0f;
  }
  conv->bias.assign(s.biasCount < 0 ? s.oc : s.biasCount, 1.0f);
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, ic, 6, 6});
  m.addOp(s.type, "conv", {x}, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

std::vector<Seed> BadConvolutionModels() {
  std::vector<Seed> seeds;
  auto add = [&](const char* name, ModelShape s) {
    seeds.push_back({name, Model(s)});
  };
  ModelShape sound;
  add("conv_sound", sound);
  for (OpType type : {OpType::Convolution, OpType::Deconvolution}) {
    const std::string p = type == OpType::Convolution ? "conv_" : "deconv_";
    ModelShape s;
    s.type = type;
    ModelShape z = s;
    z.stride = 0;
    seeds.push_back({p + "stride_0", Model(z)});
    z = s;
    z.dilation = 0;
    seeds.push_back({p + "dilation_0", Model(z)});
    z = s;
    z.group = 0;
    seeds.push_back({p + "group_0", Model(z)});
    z = s;
    z.pad = 40;
    seeds.push_back({p + "pad_beyond_input", Model(z)});
    for (int n = 1; n <= 3; ++n) {
      z = s;
      z.padList.assign(n, 2);
      seeds.push_back({p + "padlist_" + std::to_string(n), Model(z)});
    }
  }
  ModelShape s;
  s.weightDelta = -5;
  add("conv_short_weights", s);
  s.weightDelta = -36;  // weights of three input channels for four
  add("conv_weights_for_fewer_channels", s);
  s = ModelShape();
  s.kernel = 1;
  s.weightDelta = -1;
  add("conv_1x1_short_weights", s);
  s = ModelShape();
  s.storage = 1;
  s.block = {2, 4, 0, 36, 0, 4, 5, 0xFD, 0, 7, 0x1B};  // indices cut short
  add("conv_codebook_short", s);
  s.block = {5, 4, 0, 36, 0, 1, 0, 1, 0, 1, 0, 4, 5, 0xFD, 0, 7};
  add("conv_codebook_five_extents", s);
  s.storage = 2;
  s.block = {2, 4, 0, 36, 0, 9, 0, 0, 0, 8, 1};  // steps cut short
  add("conv_sparse_short", s);
  s.storage = 4;
  s.block.assign(100, 1);  // 144 codes declared by the shapes
  add("conv_raw_codes_short", s);
  // Two biases for sixteen outputs: the rest are zeros, on the 1x1, the
  // Winograd and the dense tiled paths (a fuzzer-found 8x8 model read the
  // kernels' bias rows past a buffer sized by the two).
  for (int kernel : {1, 3, 8}) {
    s = ModelShape();
    s.kernel = kernel;
    s.pad = kernel == 8 ? 3 : kernel / 2;
    s.oc = 16;
    s.biasCount = 2;
    seeds.push_back({"conv_" + std::to_string(kernel) + "x" +
                         std::to_string(kernel) + "_short_bias",
                     Model(s)});
  }
  return seeds;
}

TEST(ConvolutionBadModelTest, RefusedOrRunNeverAFault) {
  const std::set<std::string> runs = {
      "conv_sound",         "conv_pad_beyond_input", "conv_padlist_2",
      "deconv_padlist_2",   "conv_1x1_short_bias",   "conv_3x3_short_bias",
      "conv_8x8_short_bias"};
  for (const Seed& seed : BadConvolutionModels()) {
    SCOPED_TRACE(seed.first);
    testing::internal::CaptureStdout();
    const ErrorCode code = testkit::RunModelSeed(seed);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (runs.count(seed.first))
      EXPECT_EQ(Success, code) << printed;
    else
      EXPECT_NE(Success, code) << printed;
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteConvolutionSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(ConvolutionBadModelTest, DISABLED_WriteConvolutionSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(BadConvolutionModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_convolution_bad
}  // namespace Ulmo
