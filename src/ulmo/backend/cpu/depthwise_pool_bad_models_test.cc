// Depthwise convolution, pooling, scale and resize models with zero
// strides or kernels, padding at least the kernel (windows wholly in the
// padding), short weight, factor and offset lists, crop-and-resize
// coordinates and 7-dimensional inputs: each run ends in a code, never a
// fault. The same models seed the session fuzzer.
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
namespace test_depthwise_pool_bad {

using Seed = testkit::ModelSeed;

// Wraps one operator in a complete serialized model with a single input x and a single output y.
// The default dims give a 6 x 6 plane with 6 channels, and the helpers below size their weight and
// factor lists to match those channels.
std::vector<uint8_t> OneOp(OpType type,
                           OpParameterUnion param,
                           std::vector<int> dims = {1, 6, 6, 6}) {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", dims);
  m.addOp(type, "op", {x}, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

// The defaults describe a sound 3 x 3 convolution, so a seed changes just the fields it wants
// broken. weightDelta is added to the exact weight count, and a negative value makes the list too
// short.
struct Dw {
  int kernel = 3, stride = 1, dilation = 1, pad = 1, weightDelta = 0;
};

std::vector<uint8_t> Depthwise(const Dw& d) {
  // The table is created with a bare new because the parameter union below takes it as an untyped
  // pointer. param.type must name the same table as param.value, or the pointer is read as the
  // wrong type.
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = d.kernel;
  c.strideX = c.strideY = d.stride;
  c.dilateX = c.dilateY = d.dilation;
  c.padX = c.padY = d.pad;
  c.outputCount = 6;
  // One k x k filter for each of the 6 channels: kernel 3 gives 54 weights, and weightDelta -1
  // leaves 53. Kernel 0 gives an empty list.
  const int count = 6 * d.kernel * d.kernel + d.weightDelta;
  // A negative count would turn into a huge unsigned size in assign, so it is held at 0.
  conv->weight.assign(count > 0 ? count : 0, 0.25f);
  conv->bias.assign(6, 1.0f);
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return OneOp(OpType::ConvolutionDepthwise, std::move(param));
}

// One value serves both directions for kernel, stride and pad. Values are stored unchecked, so
// zero and oversized ones reach the operator as given.
std::vector<uint8_t> Pool(int kernel,
                          int stride,
                          int pad,
                          int kind,
                          std::vector<int> dims = {1, 6, 6, 6}) {
  PoolParamsT p;
  p.kernelX = p.kernelY = kernel;
  p.strideX = p.strideY = stride;
  p.padX = p.padY = pad;
  p.poolType = static_cast<int8_t>(kind);
  return OneOp(OpType::Pooling,
               testkit::makeParam(OpParameter::PoolParams, std::move(p)),
               std::move(dims));
}

// The input has 6 channels, so 6 factors and 6 offsets are sound, and a smaller number leaves some
// channels without a value.
std::vector<uint8_t> Scale(int factors, int offsets) {
  ScaleParamsT p;
  p.scaleData.assign(factors, 2.0f);
  p.biasData.assign(offsets, 1.0f);
  return OneOp(OpType::Scale,
               testkit::makeParam(OpParameter::ScaleParams, std::move(p)));
}

std::vector<uint8_t> Interp(int mode) {
  InterpParamsT p;
  p.widthScale = p.heightScale = 2.0f;
  p.coordinateMode = static_cast<int8_t>(mode);
  p.resizeType = 2;
  return OneOp(OpType::Interp,
               testkit::makeParam(OpParameter::InterpParams, std::move(p)),
               {1, 6, 6, 6});
}

// The names tie each model to the expectations in the test below. A new seed that should run needs
// its name in that list too, since an unlisted one is expected to be refused.
std::vector<Seed> BadModels() {
  std::vector<Seed> seeds;
  seeds.push_back({"dw_sound", Depthwise(Dw())});
  Dw d;
  d.stride = 0;
  seeds.push_back({"dw_stride_0", Depthwise(d)});
  d = Dw();
  d.kernel = 0;
  seeds.push_back({"dw_kernel_0", Depthwise(d)});
  d = Dw();
  d.dilation = 0;
  seeds.push_back({"dw_dilation_0", Depthwise(d)});
  d = Dw();
  // With kernel 3 the first window covers positions -4 to -2, so it touches no input pixel.
  d.pad = 4;
  seeds.push_back({"dw_pad_beyond_kernel", Depthwise(d)});
  d = Dw();
  // The same situation with an even kernel and a stride: the first window covers -3 and -2, the
  // second -1 and 0.
  d.kernel = 2;
  d.stride = 2;
  d.pad = 3;
  seeds.push_back({"dw_pad_beyond_kernel_general", Depthwise(d)});
  d = Dw();
  d.weightDelta = -1;
  seeds.push_back({"dw_short_weights", Depthwise(d)});
  seeds.push_back({"pool_sound", Pool(3, 2, 1, 1)});
  seeds.push_back({"pool_stride_0", Pool(3, 0, 0, 0)});
  seeds.push_back({"pool_kernel_0", Pool(0, 1, 0, 1)});
  seeds.push_back({"pool_pad_beyond_kernel_max", Pool(2, 1, 3, 0)});
  seeds.push_back({"pool_pad_beyond_kernel_avg", Pool(2, 1, 3, 1)});
  seeds.push_back({"pool_7d", Pool(2, 2, 0, 0, {1, 2, 2, 2, 2, 2, 2})});
  // Doubling 1 << 30 gives 2^31, one more than a 32-bit int can hold.
  seeds.push_back({"pool_pad_overflow", Pool(3, 1, 1 << 30, 0)});
  // The kernel area is 2^52, far past an int, and the window is much larger than the 6 x 6 plane.
  // This one is still expected to run.
  seeds.push_back({"pool_huge_kernel_avg", Pool(1 << 26, 1, 0, 1)});
  d = Dw();
  d.pad = 1 << 30;
  seeds.push_back({"dw_pad_overflow", Depthwise(d)});
  seeds.push_back({"scale_sound", Scale(6, 6)});
  seeds.push_back({"scale_short_factors", Scale(3, 6)});
  seeds.push_back({"scale_short_offsets", Scale(6, 2)});
  seeds.push_back({"scale_no_factors", Scale(0, 0)});
  seeds.push_back({"interp_mode_6", Interp(6)});
  return seeds;
}

TEST(DepthwisePoolBadModelTest, RefusedOrRunNeverAFault) {
  const std::set<std::string> runs = {"dw_sound",
                                      "dw_pad_beyond_kernel",
                                      "dw_pad_beyond_kernel_general",
                                      "pool_sound",
                                      "pool_pad_beyond_kernel_max",
                                      "pool_pad_beyond_kernel_avg",
                                      "scale_sound",
                                      "pool_huge_kernel_avg"};
  for (const Seed& seed : BadModels()) {
    SCOPED_TRACE(seed.first);
    // Captured text is shown just when an expectation fails. It has to be collected before the
    // checks, so that the capture is closed again for the next seed.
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
// --gtest_also_run_disabled_tests --gtest_filter='*WriteDepthwisePoolSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(DepthwisePoolBadModelTest, DISABLED_WriteDepthwisePoolSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(BadModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_depthwise_pool_bad
}  // namespace Ulmo
