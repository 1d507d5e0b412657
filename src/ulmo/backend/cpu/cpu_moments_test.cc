// Moments (per-channel mean and population variance of each batch's plane),
// its shape rule, and instance normalisation with given statistics: values
// against numpy-style formulas in double, the padding lanes, the defaults.
// torch checks the pair in deconvolution_torch_test.cc.
#include "ulmo/backend/cpu/cpu_moments.h"

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_cpu_moments {

// The fixed seed makes the values repeat from run to run, and different seeds keep the inputs of
// one test unrelated.
std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// keepDims is left at its default, which the first test relies on when it expects {B, C, 1, 1}.
OpParameterUnion MomentsParam(std::vector<int> axes) {
  MomentsParamsT p;
  p.dims = std::move(axes);
  return testkit::makeParam(OpParameter::MomentsParams, std::move(p));
}

// Runs a one-operator model at several thread counts and compares both outputs with a direct
// computation in double. The channel counts 3, 5 and 6 all leave the last block of four partly
// filled, and the batch of 2 would expose swapped block and batch strides.
TEST(CpuMomentsTest, MeanAndVarianceOfEachPlane) {
  struct Case {
    const char* name;
    std::vector<int> dims;
    bool constant;
  } const kCases[] = {
      {"[1,3,2,2]", {1, 3, 2, 2}, false},
      {"a constant plane", {1, 5, 3, 3}, true},
      {"batch 2", {2, 6, 3, 4}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int B = c.dims[0], C = c.dims[1], P = c.dims[2] * c.dims[3];
    std::vector<float> x = Random(size_t(B) * C * P, 3);
    // 0.375 is exact in binary, and so is the sum of nine copies, 3.375. The mean is therefore
    // exact, and the variance can be compared with 0 without a tolerance.
    if (c.constant)
      std::fill(x.begin(), x.end(), 0.375f);
    const std::vector<testkit::Operand> ops = {testkit::operand(c.dims, x)};
    const auto model =
        testkit::oneOpModel(OpType::Moments, ops, MomentsParam({2, 3}), 2);
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &got, &why)) << why;
    ASSERT_EQ(std::vector<int>({B, C, 1, 1}), got.shape);
    ASSERT_EQ(1u, got.moreBytes.size());
    const std::vector<float> mean = got.as<float>();
    std::vector<float> var(mean.size());
    ASSERT_EQ(var.size() * 4, got.moreBytes[0].size());
    // The second output arrives as raw bytes. The size assertion above keeps this copy within var.
    std::memcpy(var.data(), got.moreBytes[0].data(), got.moreBytes[0].size());
    for (int b = 0; b < B; ++b) {
      for (int ch = 0; ch < C; ++ch) {
        // The operand is in plain batch, channel, plane order: in the {2, 6, 3, 4} case, batch 1
        // channel 2 starts at (6 + 2) * 12 = 96.
        const float* plane = x.data() + (size_t(b) * C + ch) * P;
        double m = 0, v = 0;
        for (int p = 0; p < P; ++p)
          m += plane[p];
        m /= P;
        for (int p = 0; p < P; ++p)
          v += (plane[p] - m) * (plane[p] - m);
        v /= P;
        EXPECT_NEAR(m, mean[b * C + ch], 1e-6) << b << "," << ch;
        if (c.constant)
          EXPECT_EQ(0.0f, var[b * C + ch]);
        else
          EXPECT_NEAR(v, var[b * C + ch], 1e-5) << b << "," << ch;
      }
    }
  }
}

// Checks only the inferred shape, type and layout; no kernel runs here. Listed axes shrink to 1 or
// disappear, depending on keepDims: {1, 8, 4, 4} with axes 1 and 2 becomes {1, 1, 1, 4} or {1, 4}.
// An axis that matches no dimension, including a negative one, leaves the shape alone.
TEST(CpuMomentsTest, ShapeRule) {
  struct Case {
    const char* name;
    std::vector<int> in;
    bool hasAxes;
    std::vector<int> axes;
    int keepDims;  // -1 absent
    std::vector<int> want;
    DataFormat layout;
  } const kCases[] = {
      {"axes [1,2], keep absent",
       {1, 8, 4, 4},
       true,
       {1, 2},
       -1,
       {1, 1, 1, 4},
       DataFormat::NC4HW4},
      {"axes [1,2], keep false",
       {1, 8, 4, 4},
       true,
       {1, 2},
       0,
       {1, 4},
       DataFormat::NC4HW4},
      {"axis -1 matches nothing",
       {2, 3, 4, 5},
       true,
       {-1},
       -1,
       {2, 3, 4, 5},
       DataFormat::NC4HW4},
      {"axis 7 matches nothing",
       {2, 3, 4, 5},
       true,
       {7},
       0,
       {2, 3, 4, 5},
       DataFormat::NC4HW4},
      {"no axes", {2, 3, 4, 5}, false, {}, -1, {}, DataFormat::NCHW},
  };
  registerEngineOnce();
  const auto computer = createMomentsSizeComputer();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MomentsParamsT p;
    if (c.hasAxes)
      p.dims = c.axes;
    if (c.keepDims >= 0)
      p.keepDims = static_cast<int8_t>(c.keepDims);
    // The case with neither axes nor keepDims packs an op without any parameter table, which must
    // give an empty shape and the NCHW layout.
    const auto op = testkit::packOp(
        OpType::Moments,
        c.hasAxes || c.keepDims >= 0
            ? testkit::makeParam(OpParameter::MomentsParams, std::move(p))
            : OpParameterUnion(),
        "m");
    std::unique_ptr<Tensor> in(Tensor::create(c.in, kFloat32));
    // The outputs start with a wrong shape and type, so the checks below pass only if the size
    // computer rewrites both.
    std::unique_ptr<Tensor> mean(Tensor::create({9}, kInt32));
    std::unique_ptr<Tensor> var(Tensor::create({9}, kInt32));
    ASSERT_TRUE(computer->onComputeSize(testkit::rootOp(op), {in.get()},
                                        {mean.get(), var.get()}));
    for (Tensor* t : {mean.get(), var.get()}) {
      EXPECT_EQ(c.want, t->shape());
      EXPECT_EQ(kFloat32, t->getType());
      EXPECT_EQ(c.layout, TensorUtils::describe(t)->layout);
    }
  }
  // Two outputs are required.
  const auto op = testkit::packOp(OpType::Moments, MomentsParam({2}), "m");
  std::unique_ptr<Tensor> in(Tensor::create({1, 2, 3, 3}, kFloat32));
  std::unique_ptr<Tensor> mean(Tensor::create({1}, kFloat32));
  EXPECT_FALSE(
      computer->onComputeSize(testkit::rootOp(op), {in.get()}, {mean.get()}));
}

// Calls the creator and onResize directly, without a session, to show that a refused temporary is
// reported as OutOfMemory at resize time and not later in the run.
TEST(CpuMomentsTest, RefusedTemporaryFailsTheResize) {
  registerEngineOnce();
  BackendInfo info;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::unique_ptr<CPUBackend> backend(
      static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  const auto op = testkit::packOp(OpType::Moments, MomentsParam({2, 3}), "m");
  // 8 GiB of squared differences: beyond the session's memory.
  std::unique_ptr<Tensor> x(
      Tensor::create({2, 4, 16384, 16384}, kFloat32, Tensor::CAFFE_C4));
  TensorUtils::describe(x.get())->layout = DataFormat::NC4HW4;
  std::unique_ptr<Tensor> mean(Tensor::create({2, 4, 1, 1}, kFloat32));
  std::unique_ptr<Tensor> var(Tensor::create({2, 4, 1, 1}, kFloat32));
  std::unique_ptr<Execution> e(CPUBackend::getCreator(105)->onCreate(
      {x.get()}, {mean.get(), var.get()}, testkit::rootOp(op), backend.get()));
  ASSERT_NE(nullptr, e);
  // Output printed during the resize is captured and dropped, as its text is not part of the
  // check.
  testing::internal::CaptureStdout();
  EXPECT_EQ(OutOfMemory, e->onResize({x.get()}, {mean.get(), var.get()}));
  testing::internal::GetCapturedStdout();
}

// Instance normalisation straight on the execution: inputs in NC4HW4 with
// the padding lanes filled with garbage, statistics of exactly B x C
// values.
struct InstanceNormRun {
  InstanceNormRun(int B, int C, int P, const InstanceNormParamsT& params) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 3;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
    op = testkit::packOp(OpType::InstanceNorm,
                         testkit::makeParam(OpParameter::InstanceNormParams,
                                            InstanceNormParamsT(params)),
                         "in");
    // The layout is set by hand because at() addresses these tensors as blocks of four channels.
    auto packed = [&](std::vector<int> shape) {
      std::unique_ptr<Tensor> t(
          Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE_C4));
      TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
      return t;
    };
    x = packed({B, C, 1, P});
    y = packed({B, C, 1, P});
    // The statistics are plain {B, C} tensors, so the value for batch b and channel c is at b * C
    // + c, the order in which the test copies them in.
    mean.reset(Tensor::create({B, C}, kFloat32, nullptr));
    var.reset(Tensor::create({B, C}, kFloat32, nullptr));
    TensorUtils::describe(mean.get())->layout = DataFormat::NCHW;
    TensorUtils::describe(var.get())->layout = DataFormat::NCHW;
    std::fill_n(x->host<float>(), x->size() / 4, 1e6f);
    // No expected padding value is -7, so a padding lane the kernel fails to write shows up.
    std::fill_n(y->host<float>(), y->size() / 4, -7.0f);
    exec.reset(CPUBackend::getCreator(11)->onCreate(
        {x.get(), mean.get(), var.get()}, {y.get()}, testkit::rootOp(op),
        backend.get()));
  }
  // Lane (b, c, p) of an NC4HW4 {B, C, 1, P} tensor.
  static float& at(Tensor* t, int b, int c, int p) {
    const int B = t->length(0), P = t->length(3);
    // With B = 2 and P = 5, lane (1, 5, 3) is at ((1 * 2 + 1) * 5 + 3) * 4 + 1 = 73.
    return t->host<float>()[((size_t(c / 4) * B + b) * P + p) * 4 + c % 4];
  }
  // Members are destroyed in reverse order: the execution goes before the tensors, op bytes and
  // backend it was created with, and the backend before its runtime. Keep this order when adding
  // fields.
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
  std::vector<uint8_t> op;
  std::unique_ptr<Tensor> x, y, mean, var;
  std::unique_ptr<Execution> exec;
};

// Covers a partly filled second block with two batches, and each optional parameter left out. The
// reference is computed in double from the unpacked values.
TEST(CpuInstanceNormTest, NormalisesWithGivenStatistics) {
  struct Case {
    const char* name;
    int B, C, P;
    bool gamma, beta, epsilon;
  } const kCases[] = {
      {"C = 6, batch 2", 2, 6, 5, true, true, true},
      {"epsilon absent", 1, 4, 3, true, true, false},
      {"gamma absent: beta everywhere", 1, 3, 4, false, true, true},
      {"gamma and beta absent", 1, 3, 4, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InstanceNormParamsT p;
    p.channels = c.C;
    const auto g = Random(c.C, 1), bt = Random(c.C, 2);
    if (c.gamma)
      p.gamma = g;
    if (c.beta)
      p.beta = bt;
    if (c.epsilon)
      p.epsilon = 0.25f;
    InstanceNormRun run(c.B, c.C, c.P, p);
    ASSERT_NE(nullptr, run.exec);
    const auto xv = Random(size_t(c.B) * c.C * c.P, 4);
    const auto mv = Random(size_t(c.B) * c.C, 5);
    auto vv = Random(size_t(c.B) * c.C, 6);
    // Random also returns negative numbers. A variance must not be negative, or the square root
    // below could be NaN.
    for (float& v : vv)
      v = std::fabs(v);
    for (int b = 0; b < c.B; ++b) {
      for (int ch = 0; ch < c.C; ++ch) {
        // Only real channels are overwritten, so the padding lanes of x keep the 1e6 from the
        // constructor.
        for (int q = 0; q < c.P; ++q)
          InstanceNormRun::at(run.x.get(), b, ch, q) =
              xv[(size_t(b) * c.C + ch) * c.P + q];
      }
    }
    std::copy(mv.begin(), mv.end(), run.mean->host<float>());
    std::copy(vv.begin(), vv.end(), run.var->host<float>());
    const std::vector<Tensor*> ins = {run.x.get(), run.mean.get(),
                                      run.var.get()};
    ASSERT_EQ(Success, run.exec->onResize(ins, {run.y.get()}));
    ASSERT_EQ(Success, run.exec->onExecute(ins, {run.y.get()}));
    // An absent epsilon must act as 0.001.
    const double eps = c.epsilon ? 0.25 : 0.001;
    for (int b = 0; b < c.B; ++b) {
      // The bound is rounded up to whole blocks: C = 6 visits channels 0 to 7, and 6 and 7 are
      // checked as padding.
      for (int ch = 0; ch < (c.C + 3) / 4 * 4; ++ch) {
        for (int q = 0; q < c.P; ++q) {
          const float got = InstanceNormRun::at(run.y.get(), b, ch, q);
          if (ch >= c.C) {
            // Padding lanes: zero gamma and beta, whatever the input held.
            EXPECT_EQ(0.0f, got);
            continue;
          }
          const size_t s = size_t(b) * c.C + ch;
          // A missing gamma counts as 0, not 1, so the normalised input vanishes and only beta is
          // left.
          const double gamma = c.gamma ? g[ch] : 0.0;
          const double beta = c.beta ? bt[ch] : 0.0;
          // For x = 2, mean 1, variance 0.75, epsilon 0.25, gamma 2 and beta 0.5 this gives 1 / 1
          // * 2 + 0.5 = 2.5.
          const double want =
              (xv[s * c.P + q] - mv[s]) / std::sqrt(vv[s] + eps) * gamma + beta;
          // The tolerance grows with the expected value, and the added 1 keeps it usable near
          // zero.
          EXPECT_NEAR(want, got, 1e-5 * (1 + std::fabs(want)));
        }
      }
    }
  }
  InstanceNormParamsT p;
  p.channels = 4;
  // A batch of 0 has no values to normalise, and the run must still report Success.
  InstanceNormRun empty(0, 4, 3, p);
  const std::vector<Tensor*> ins = {empty.x.get(), empty.mean.get(),
                                    empty.var.get()};
  EXPECT_EQ(Success, empty.exec->onExecute(ins, {empty.y.get()}));
}

}  // namespace test_cpu_moments
}  // namespace Ulmo
