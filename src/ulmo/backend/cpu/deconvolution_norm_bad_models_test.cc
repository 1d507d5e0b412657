// Broken transposed-convolution and normalisation models end in a code,
// never a fault: zero strides and kernels, weights and biases of the wrong
// length, short depthwise weight and bias inputs, moments without
// parameters or with axes out of range, LRN windows of 0 and wider than
// the channels. They are also the session fuzzer's seeds for these ops.
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_deconvolution_norm_bad_models {

using Seed = testkit::ModelSeed;

struct Deconv {
  OpType type = OpType::Deconvolution;
  int kernel = 3, stride = 1, oc = 4;
  int weightDelta = 0, biasCount = 4;
  // Depthwise weights (and bias) as inputs of these lengths; 0: from the op.
  int weightInput = 0, biasInput = 0;
};

std::vector<uint8_t> DeconvModel(const Deconv& d) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = d.kernel;
  c.strideX = c.strideY = d.stride;
  c.outputCount = d.oc;
  const bool dw = d.type == OpType::DeconvolutionDepthwise;
  const int ic = dw ? d.oc : 3;
  if (d.weightInput == 0) {
    const int count = (dw ? 1 : ic) * d.oc * d.kernel * d.kernel;
    conv->weight.assign(std::max(0, count + d.weightDelta), 0.25f);
    conv->bias.assign(d.biasCount, 1.0f);
  }
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  testkit::ModelBuilder m;
  std::vector<int> in = {m.addInput("x", {1, ic, 5, 5})};
  if (d.weightInput > 0) {
    in.push_back(m.addConst("w", {d.weightInput},
                            std::vector<float>(d.weightInput, 0.5f)));
  }
  if (d.biasInput > 0) {
    in.push_back(
        m.addConst("b", {d.biasInput}, std::vector<float>(d.biasInput, 1.0f)));
  }
  m.addOp(d.type, "deconv", in, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

std::vector<uint8_t> MomentsModel(bool withParams, std::vector<int> axes) {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4, 3, 3});
  OpParameterUnion param;
  if (withParams) {
    MomentsParamsT p;
    p.dims = std::move(axes);
    param = testkit::makeParam(OpParameter::MomentsParams, std::move(p));
  }
  const int mean = m.addTensor("mean"), var = m.addTensor("var");
  m.addOp(OpType::Moments, "moments", {x}, {mean, var}, std::move(param));
  m.addOutputName("mean");
  return m.finish();
}

std::vector<uint8_t> LrnModel(int window) {
  LrnParamsT p;
  p.localSize = window;
  p.alpha = 1.0f;
  p.beta = 0.75f;
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 3, 4, 4});
  m.addOp(OpType::LRN, "lrn", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::LrnParams, std::move(p)));
  return m.finish();
}

std::vector<Seed> BadModels() {
  std::vector<Seed> seeds;
  for (OpType type : {OpType::Deconvolution, OpType::DeconvolutionDepthwise}) {
    const std::string p =
        type == OpType::Deconvolution ? "deconv_" : "dwdeconv_";
    Deconv d;
    d.type = type;
    seeds.push_back({p + "sound", DeconvModel(d)});
    Deconv z = d;
    z.kernel = 0;
    seeds.push_back({p + "kernel_0", DeconvModel(z)});
    z = d;
    z.weightDelta = -1;
    seeds.push_back({p + "weights_short", DeconvModel(z)});
    z = d;
    z.biasCount = 9;
    seeds.push_back({p + "bias_long", DeconvModel(z)});
    z = d;
    z.biasCount = 1;
    seeds.push_back({p + "bias_short", DeconvModel(z)});
  }
  Deconv strided;
  strided.kernel = 6;
  strided.stride = 2;
  seeds.push_back({"deconv_strided_sound", DeconvModel(strided)});
  strided.weightDelta = -7;
  seeds.push_back({"deconv_strided_weights_short", DeconvModel(strided)});
  Deconv dw;
  dw.type = OpType::DeconvolutionDepthwise;
  dw.weightInput = 4 * 9 - 1;
  seeds.push_back({"dwdeconv_weight_input_short", DeconvModel(dw)});
  dw.weightInput = 4 * 9;
  dw.biasInput = 3;
  seeds.push_back({"dwdeconv_bias_input_short", DeconvModel(dw)});
  dw.biasInput = 4;
  seeds.push_back({"dwdeconv_inputs_sound", DeconvModel(dw)});
  seeds.push_back({"moments_sound", MomentsModel(true, {2, 3})});
  seeds.push_back({"moments_no_params", MomentsModel(false, {})});
  seeds.push_back({"moments_axes_out_of_range", MomentsModel(true, {-9, 7})});
  seeds.push_back({"lrn_window_0", LrnModel(0)});
  seeds.push_back({"lrn_window_beyond_channels", LrnModel(7)});
  return seeds;
}

TEST(DeconvolutionNormBadModelTest, RefusedOrRunNeverAFault) {
  // Wrong bias lengths are cut or padded with zeros; moments over axes
  // other than those after the channels are refused (out of range ones
  // too; moments without axes have scalar outputs that cannot hold the
  // channels: refused); a window wider than the channels pads with zeros.
  const std::set<std::string> runs = {
      "deconv_sound",         "dwdeconv_sound",
      "deconv_bias_long",     "dwdeconv_bias_long",
      "deconv_bias_short",    "dwdeconv_bias_short",
      "deconv_strided_sound", "dwdeconv_inputs_sound",
      "moments_sound",        "lrn_window_beyond_channels"};
  for (const Seed& seed : BadModels()) {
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
// --gtest_also_run_disabled_tests --gtest_filter='*WriteDeconvNormSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(DeconvolutionNormBadModelTest, DISABLED_WriteDeconvNormSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(BadModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_deconvolution_norm_bad_models
}  // namespace Ulmo
