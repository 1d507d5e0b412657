// Scale on packed tensors: per-channel factor and offset by block and
// batch, zero padding lanes, single values applied to every channel, and
// lists shorter than the channels refused.
#include "ulmo/backend/cpu/cpu_scale.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_cpu_scale {

using TensorPtr = std::unique_ptr<Tensor>;

// Shapes are given as {batch, channels, ...}; the test addresses the storage in blocks of four
// channels.
TensorPtr Packed(const std::vector<int>& shape) {
  TensorPtr t(Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  return t;
}

// Returns the serialized op. The caller keeps these bytes in a local declared before the CPUScale
// built from them, so they outlive it.
std::vector<uint8_t> ScaleOp(std::vector<float> factors,
                             std::vector<float> offsets) {
  ScaleParamsT p;
  p.scaleData = std::move(factors);
  p.biasData = std::move(offsets);
  return testkit::packOp(
      OpType::Scale, testkit::makeParam(OpParameter::ScaleParams, std::move(p)),
      "scale");
}

// Each case builds an op and an executor, compares the resize code and, on success, checks every
// output float, padding lanes included. As the input is all ones, the expected value is simply
// factor plus offset.
TEST(CpuScaleTest, PerChannelByBlockAndBatch) {
  registerEngineOnce();
  BackendInfo info;
  // Three threads do not divide the 4 planes of the first case evenly, and outnumber the 2 planes
  // of the two-dimensional one.
  info.numThread = 3;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::unique_ptr<CPUBackend> backend(
      static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  struct Case {
    const char* name;
    std::vector<float> factors, offsets;
    std::vector<int> shape;
    ErrorCode code;
  };
  const Case kCases[] = {
      {"6 channels, batch 2: padding lanes 0",
       {1, 2, 3, 4, 5, 6},
       {10, 20, 30, 40, 50, 60},
       {2, 6, 2, 3},
       Success},
      {"batch 2 x 3 blocks",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {},
       {2, 12, 1, 2},
       Success},
      {"2 dimensions: area 1", {2, 3, 4}, {1, 1, 1}, {2, 3}, Success},
      {"one factor and one offset for 7 channels",
       {2},
       {0.5f},
       {1, 7, 2, 2},
       Success},
      {"3 factors for 6 channels", {1, 2, 3}, {}, {1, 6, 2, 2}, InputDataError},
      {"2 offsets for 6 channels",
       {1, 2, 3, 4, 5, 6},
       {1, 2},
       {1, 6, 2, 2},
       InputDataError},
      {"no factors", {}, {}, {1, 4, 2, 2}, InputDataError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto op = ScaleOp(c.factors, c.offsets);
    CPUScale e(testkit::rootOp(op), backend.get());
    ASSERT_TRUE(e.valid());
    TensorPtr in = Packed(c.shape), out = Packed(c.shape);
    const int batch = c.shape[0], channels = c.shape[1];
    int area = 1;
    for (size_t i = 2; i < c.shape.size(); ++i)
      area *= c.shape[i];
    const int blocks = (channels + 3) / 4;
    // Every stored float is 1, padding lanes included.
    std::fill(in->host<float>(), in->host<float>() + blocks * batch * area * 4,
              1.0f);
    // The captured text is dropped unchecked; only the returned code is compared.
    testing::internal::CaptureStdout();
    const ErrorCode code = e.onResize({in.get()}, {out.get()});
    testing::internal::GetCapturedStdout();
    // A fatal assertion, so a wrong code ends the whole test and the later cases do not run.
    ASSERT_EQ(c.code, code);
    if (code != Success)
      continue;
    ASSERT_EQ(Success, e.onExecute({in.get()}, {out.get()}));
    // Mirrors the broadcast rule: an absent list gives 0, a single value serves every channel, and
    // a longer list is indexed by channel.
    auto at = [&](std::vector<float> v, int ch) {
      return v.empty() ? 0.0f : v.size() == 1 ? v[0] : v[ch];
    };
    // Plane p = block * batch + n.
    for (int z = 0; z < blocks; ++z) {
      for (int n = 0; n < batch; ++n) {
        // In the first case area is 6, so block 1 of image 1 is plane 3 and starts at float 3 * 6
        // * 4 = 72.
        const float* plane = out->host<float>() + ((z * batch + n) * area) * 4;
        for (int i = 0; i < area; ++i) {
          for (int lane = 0; lane < 4; ++lane) {
            const int ch = 4 * z + lane;
            // With 6 channels, lane 1 of block 1 is channel 5 and wants 6 + 60 = 66. Lanes 2 and 3
            // are padding; their input is 1 too, so a 0 there shows that the padded factors and
            // offsets are 0.
            const float want =
                ch < channels ? at(c.factors, ch) + at(c.offsets, ch) : 0.0f;
            // Exact comparison works because all the factors, offsets and sums here are exactly
            // representable floats.
            EXPECT_EQ(want, plane[4 * i + lane])
                << "block " << z << " batch " << n << " lane " << lane;
          }
        }
      }
    }
  }
}

}  // namespace test_cpu_scale
}  // namespace Ulmo
