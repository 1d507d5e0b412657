// The pooling execution: padding and count-mode resolution, the split of
// planes over workers, batch-2 values through sessions against the window
// rules in double, and the int8 path. torch checks the values where its
// semantics match (depthwise_pool_torch_test.cc).
#include "ulmo/backend/cpu/cpu_pool.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_cpu_pool {

using TensorPtr = std::unique_ptr<Tensor>;

// A CPU runtime and backend with a chosen number of threads, for tests that drive an execution
// directly without a session. The backend is declared after the runtime, so it is destroyed first,
// while the runtime that made it still exists.
struct Fixture {
  explicit Fixture(int threads) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// Makes a tensor in the four-channel block layout that the execution reads, with the shape given
// as N, C, H, W. The execution takes host memory as it finds it, so a test writes its values in
// packed order.
TensorPtr Packed(const std::vector<int>& shape, ElementType type = kFloat32) {
  TensorPtr t(Tensor::create(shape, type, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  return t;
}

// A square pooling window in short form. The defaults describe a 3x3 maximum with stride 1 and no
// padding, so a case edits only what it is about.
struct Pool {
  int kernel = 3, stride = 1, pad = 0;
  int padType = 0;  // 0 explicit, 1 valid, 2 same
  bool average = false, global = false, field11 = false;
  int countMode = 0;
};

// Writes the same kernel, stride and padding to both axes. The pads list is filled only for
// field11, because onResize looks at whether the list exists and not at what it holds.
OpParameterUnion Param(const Pool& p) {
  PoolParamsT t;
  t.kernelX = t.kernelY = p.kernel;
  t.strideX = t.strideY = p.stride;
  t.padX = t.padY = p.pad;
  t.padType = static_cast<int8_t>(p.padType);
  t.poolType = p.average ? 1 : 0;
  t.isGlobal = p.global;
  t.countMode = static_cast<int8_t>(p.countMode);
  if (p.field11)
    t.pads = {p.pad, p.pad, p.pad, p.pad};
  return testkit::makeParam(OpParameter::PoolParams, std::move(t));
}

// Checks the Job that onResize derives, then runs the execution once to see that it succeeds with
// that Job. The pooled values are not compared here; BatchTwoValuesAtEveryThreadCount does that.
TEST(CpuPoolTest, ResolvesPaddingModesAndWork) {
  struct Case {
    const char* name;
    Pool pool;
    std::vector<int> in, out;
    int threads;
    // The expected Job values. Only the X fields are compared, which is enough because Param gives
    // both axes the same numbers and the images are square.
    int kernel, padX, padMode, planes;
  };
  auto pool = [](auto edit) {
    Pool p;
    edit(p);
    return p;
  };
  const Case kCases[] = {
      {"same, kernel 3, stride 2, width 8",
       pool([](Pool& p) {
         // Same padding needs (4 - 1) * 2 + 3 - 8 = 1 extra column; half of that rounds down to
         // padX 0.
         p.stride = 2;
         p.padType = 2;
       }),
       {1, 4, 8, 8},
       {1, 4, 4, 4},
       1,
       3,
       0,
       2,
       1},
      {"same, kernel 2, stride 2, width 7",
       pool([](Pool& p) {
         // Again one column is missing, 3 * 2 + 2 - 7 = 1, so padX is 0 although the last window
         // reaches past the image.
         p.kernel = p.stride = 2;
         p.padType = 2;
       }),
       {1, 4, 7, 7},
       {1, 4, 4, 4},
       1,
       2,
       0,
       2,
       1},
      {"global 7x7 whatever the fields say",
       pool([](Pool& p) {
         // Kernel 2 and pad 1 are set on purpose: the global flag must replace them with 7 and 0.
         p.global = true;
         p.kernel = 2;
         p.pad = 1;
       }),
       {1, 4, 7, 7},
       {1, 4, 1, 1},
       1,
       7,
       0,
       0,
       1},
      {"explicit padding with field 11 hands over mode 1",
       pool([](Pool& p) {
         // Mode 0 becomes 1 because the pads list exists, while the pad of 1 is kept.
         p.pad = 1;
         p.field11 = true;
       }),
       {1, 4, 4, 4},
       {1, 4, 4, 4},
       1,
       3,
       1,
       1,
       1},
      {"4 threads over 6 planes",
       pool([](Pool& p) {}),
       {2, 12, 5, 5},
       {2, 12, 3, 3},
       4,
       3,
       0,
       0,
       6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture fx(c.threads);
    const auto op = testkit::packOp(OpType::Pooling, Param(c.pool), "pool");
    TensorPtr in = Packed(c.in), out = Packed(c.out);
    std::unique_ptr<Execution> e(
        CPUBackend::getCreator(static_cast<int>(OpType::Pooling))
            ->onCreate({in.get()}, {out.get()}, testkit::rootOp(op),
                       fx.backend.get()));
    ASSERT_NE(nullptr, e);
    ASSERT_EQ(Success, e->onResize({in.get()}, {out.get()}));
    // The reference points into the execution, so it is valid only while e lives.
    const CPUPool::Job& j = static_cast<CPUPool*>(e.get())->job();
    EXPECT_EQ(c.kernel, j.kernelX);
    EXPECT_EQ(c.padX, j.padX);
    EXPECT_EQ(c.padMode, j.padMode);
    EXPECT_EQ(c.planes, j.planes);
    EXPECT_EQ(c.threads, j.threads);
    ASSERT_EQ(Success, e->onExecute({in.get()}, {out.get()}));
  }
  // Strides of 0 divide nothing: the execution refuses them.
  Fixture fx(1);
  // The pool is not global, since a global one would replace the zero stride with the input size
  // before the check.
  Pool zero;
  zero.stride = 0;
  const auto op = testkit::packOp(OpType::Pooling, Param(zero), "pool");
  TensorPtr in = Packed({1, 4, 4, 4}), out = Packed({1, 4, 2, 2});
  std::unique_ptr<Execution> e(
      CPUBackend::getCreator(static_cast<int>(OpType::Pooling))
          ->onCreate({in.get()}, {out.get()}, testkit::rootOp(op),
                     fx.backend.get()));
  EXPECT_EQ(InputDataError, e->onResize({in.get()}, {out.get()}));
}

// The window rules in double over NCHW, with the padding the execution
// resolved (explicit here) and the count of the resolved mode.
std::vector<double> Expected(const std::vector<float>& x,
                             int n,
                             int c,
                             int h,
                             int w,
                             const Pool& p,
                             int oh,
                             int ow) {
  // A global window takes the image width for both axes, so a global case needs a square input.
  const int k = p.global ? w : p.kernel, s = p.global ? w : p.stride;
  const int pad = p.global ? 0 : p.pad;
  // These two lines repeat the execution's mode choice. An explicit count mode wins; otherwise
  // handed mode 0 counts padding (mode 1) and any other handed mode counts only pixels inside the
  // image (mode 2).
  const int handed = p.padType == 0 && p.field11 ? 1 : p.padType;
  const int mode = p.countMode ? p.countMode : (handed != 0 ? 2 : 1);
  std::vector<double> y;
  for (int i = 0; i < n * c; ++i) {
    const float* plane = x.data() + static_cast<size_t>(i) * h * w;
    for (int oy = 0; oy < oh; ++oy) {
      for (int ox = 0; ox < ow; ++ox) {
        const int y0 = oy * s - pad, x0 = ox * s - pad;
        double sum = 0, best = -16777216.0;
        int inside = 0;
        for (int r = 0; r < k; ++r) {
          for (int q = 0; q < k; ++q) {
            const int yy = y0 + r, xx = x0 + q;
            const bool in = yy >= 0 && yy < h && xx >= 0 && xx < w;
            // Positions outside the image read the nearest edge pixel. This matters only for a
            // maximum whose window lies wholly in the padding: with kernel 2 and pad 2 the first
            // window covers rows and columns -2 and -1, and all four reads give pixel (0, 0). A
            // window that touches the image gets no value it does not already contain.
            const float v =
                plane[std::clamp(yy, 0, h - 1) * w + std::clamp(xx, 0, w - 1)];
            best = std::max(best, double{v});
            if (in) {
              sum += v;
              ++inside;
            }
          }
        }
        // Mode 1 counts cells up to the end of the padding and no further. For a 3x3 window with
        // pad 1 at the corner of a 5x4 image, y0 and x0 are -1, so the count is (2 + 1) * (2 + 1)
        // = 9, while only 4 cells are inside.
        const int padded =
            (std::min(y0 + k, h + pad) - y0) * (std::min(x0 + k, w + pad) - x0);
        const int count = mode == 1 ? padded : inside;
        // An average with nothing to count is 0, which avoids a division by zero.
        y.push_back(!p.average ? best : count < 1 ? 0.0 : sum / count);
      }
    }
  }
  return y;
}

// Compares session results with Expected for two images. Most channel counts are not multiples of
// 4, so the last block of each image is only partly filled, and a wrong plane offset would show up
// in the second image.
TEST(CpuPoolTest, BatchTwoValuesAtEveryThreadCount) {
  struct Case {
    const char* name;
    Pool pool;
    int channels, h, w;
  };
  auto pool = [](auto edit) {
    Pool p;
    edit(p);
    return p;
  };
  const Case kCases[] = {
      {"average 3x3, pad 1, mode 0: corners / 9", pool([](Pool& p) {
         p.average = true;
         p.pad = 1;
       }),
       6, 5, 4},
      {"the same with field 11: corners / 4", pool([](Pool& p) {
         p.average = true;
         p.pad = 1;
         p.field11 = true;
       }),
       5, 4, 6},
      {"count mode 2 over explicit padding", pool([](Pool& p) {
         // With pad 2 the corner window covers rows and columns -2 to 0, so just one pixel counts
         // and the average equals that pixel.
         p.average = true;
         p.pad = 2;
         p.stride = 2;
         p.countMode = 2;
       }),
       3, 7, 7},
      {"max with windows wholly in the padding", pool([](Pool& p) {
         p.kernel = 2;
         p.pad = 2;
       }),
       4, 3, 5},
      {"global average 7x7", pool([](Pool& p) {
         p.average = true;
         p.global = true;
       }),
       9, 7, 7},
      {"max 3x3 stride 2, 16 wide (4-pixel runs)",
       pool([](Pool& p) { p.stride = 2; }), 8, 9, 33},
  };
  // The fixed seed makes failures repeatable. The generator runs on through the cases, so adding
  // or reordering a case changes the inputs of those after it.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int n = 2;
    std::vector<float> x(static_cast<size_t>(n) * c.channels * c.h * c.w);
    for (float& v : x)
      v = d(rng);
    const std::vector<testkit::Operand> operands = {
        testkit::operand({n, c.channels, c.h, c.w}, x)};
    const auto model =
        testkit::oneOpModel(OpType::Pooling, operands, Param(c.pool));
    testkit::Outcome got;
    std::string why;
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, operands, &got, &why))
        << why;
    ASSERT_EQ(4u, got.shape.size());
    // The output height and width are taken from the session's result, and Expected computes
    // exactly that many windows.
    const std::vector<double> want = Expected(
        x, n, c.channels, c.h, c.w, c.pool, got.shape[2], got.shape[3]);
    const std::vector<float> y = got.as<float>();
    ASSERT_EQ(want.size(), y.size());
    // The tolerance is absolute near zero and grows with the value, as float sums are compared
    // with double ones.
    for (size_t i = 0; i < y.size(); ++i)
      ASSERT_NEAR(want[i], y[i], 1e-5 * (1 + std::fabs(want[i]))) << i;
  }
}

// One 2x2 window over four pixels of four channels, stored pixel by pixel. Channel 0 holds -128,
// -90, -128, -128 and gives -90; channel 2 holds -128, 7, -128, -3 and gives 7. The negative
// results show that the maximum does not start from 0, and channel 3 that the lowest value, -128,
// survives.
TEST(CpuPoolTest, Int8InputsTakeTheInt8Functions) {
  Fixture fx(2);
  Pool p;
  p.kernel = p.stride = 2;
  const auto op = testkit::packOp(OpType::Pooling, Param(p), "pool");
  TensorPtr in = Packed({1, 4, 2, 2}, kInt8), out = Packed({1, 4, 1, 1}, kInt8);
  const int8_t values[16] = {-128, -128, -128, -128, -90,  -128, 7,  -128,
                             -128, -100, -128, -128, -128, -128, -3, -128};
  std::copy(values, values + 16, in->host<int8_t>());
  std::unique_ptr<Execution> e(
      CPUBackend::getCreator(static_cast<int>(OpType::Pooling))
          ->onCreate({in.get()}, {out.get()}, testkit::rootOp(op),
                     fx.backend.get()));
  ASSERT_EQ(Success, e->onResize({in.get()}, {out.get()}));
  ASSERT_EQ(Success, e->onExecute({in.get()}, {out.get()}));
  EXPECT_EQ((std::vector<int8_t>{-90, -100, 7, -128}),
            std::vector<int8_t>(out->host<int8_t>(), out->host<int8_t>() + 4));
}

}  // namespace test_cpu_pool
}  // namespace Ulmo
