// Interp on packed tensors: its creator row, the bilinear tables, the four
// resize types against their source pixels, types outside 1 ... 4 refused
// at execution with the output untouched, and an op without its parameter
// table given no execution.
#include "ulmo/backend/cpu/cpu_interp.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_cpu_interp {

using TensorPtr = std::unique_ptr<Tensor>;

TensorPtr Packed(const std::vector<int>& shape) {
  TensorPtr t(Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  return t;
}

struct Fixture {
  Fixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 3;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

TEST(CpuInterpTest, CreatorRowAndMissingTable) {
  Fixture f;
  const auto& order = cpuOpRegistrationOrder();
  ASSERT_GT(order.size(), 9u);
  EXPECT_EQ(30, order[9].type);
  EXPECT_EQ(&registerInterp, order[9].registerFunction);
  const CPUBackend::Creator* creator = CPUBackend::getCreator(30);
  ASSERT_NE(nullptr, creator);
  const auto bare = testkit::packOp(OpType::Interp);
  EXPECT_EQ(nullptr,
            creator->onCreate({}, {}, testkit::rootOp(bare), f.backend.get()));
  InterpParamsT p;
  p.resizeType = 2;
  const auto full = testkit::packOp(
      OpType::Interp, testkit::makeParam(OpParameter::InterpParams, p));
  std::unique_ptr<Execution> e(
      creator->onCreate({}, {}, testkit::rootOp(full), f.backend.get()));
  EXPECT_NE(nullptr, e);
}

TEST(CpuInterpTest, BilinearTables) {
  Fixture f;
  CPUInterp e(f.backend.get(), 0.5f, 2.0f, -0.25f, 0.0f, 2);
  TensorPtr in = Packed({1, 4, 3, 4}), out = Packed({1, 4, 2, 8});
  ASSERT_EQ(Success, e.onResize({in.get()}, {out.get()}));
  const int32_t* wp = e.widthPosition()->host<int32_t>();
  const float* wf = e.widthFactor()->host<float>();
  // Column 0 at -0.25: both neighbours column 0, factor 0.75 (no effect).
  EXPECT_EQ(0, wp[0]);
  EXPECT_EQ(0, wp[1]);
  EXPECT_FLOAT_EQ(0.75f, wf[0]);
  // Column 1 at 0.25: columns 0 and 1, factor 0.25.
  EXPECT_EQ(0, wp[2]);
  EXPECT_EQ(1, wp[3]);
  EXPECT_FLOAT_EQ(0.25f, wf[1]);
  // Column 7 at 3.25: the right neighbour clamps to the last column.
  EXPECT_EQ(3, wp[14]);
  EXPECT_EQ(3, wp[15]);
  // Rows at 0 and 2: the second row's lower neighbour clamps too.
  const int32_t* hp = e.heightPosition()->host<int32_t>();
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 2}),
            std::vector<int32_t>(hp, hp + 4));
  // A second resize rebuilds the tables for the new extents.
  TensorPtr wider = Packed({1, 4, 2, 16});
  ASSERT_EQ(Success, e.onResize({in.get()}, {wider.get()}));
  EXPECT_EQ(32, e.widthPosition()->elementSize());
}

TEST(CpuInterpTest, ResizeTypes) {
  Fixture f;
  struct Case {
    const char* name;
    int type;
    float scale, offset;
    int inW, outW;
    ErrorCode code;
    std::vector<int> columns;  // source column of each output column
  };
  const Case kCases[] = {
      {"nearest, scale 1 copies",
       1,
       1.0f,
       0.0f,
       5,
       5,
       Success,
       {0, 1, 2, 3, 4}},
      {"rounded nearest: 2.5 -> 2, 3.5 -> 3",
       4,
       1.0f,
       2.5f,
       5,
       2,
       Success,
       {2, 3}},
      {"rounded nearest: 2.6 -> 3", 4, 1.0f, 2.6f, 5, 2, Success, {3, 4}},
      {"bilinear at whole positions", 2, 2.0f, 0.0f, 6, 3, Success, {0, 2, 4}},
      {"bicubic at whole positions", 3, 1.0f, 1.0f, 5, 3, Success, {1, 2, 3}},
      {"type 0", 0, 1.0f, 0.0f, 5, 5, Unsupported, {}},
      {"type 5", 5, 1.0f, 0.0f, 5, 5, Unsupported, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Batch 2, 6 channels: planes (block, batch) = 4, rows = 1.
    CPUInterp e(f.backend.get(), c.scale, 1.0f, c.offset, 0.0f, c.type);
    TensorPtr in = Packed({2, 6, 1, c.inW}), out = Packed({2, 6, 1, c.outW});
    const int planes = 4;
    for (int q = 0; q < planes; ++q)
      for (int x = 0; x < c.inW; ++x)
        for (int l = 0; l < 4; ++l)
          in->host<float>()[(q * c.inW + x) * 4 + l] =
              100.0f * q + x + 0.25f * l;
    std::fill(out->host<float>(), out->host<float>() + planes * c.outW * 4,
              -7.0f);
    ASSERT_EQ(Success, e.onResize({in.get()}, {out.get()}));
    ASSERT_EQ(c.code, e.onExecute({in.get()}, {out.get()}));
    for (int q = 0; q < planes; ++q)
      for (int x = 0; x < c.outW; ++x)
        for (int l = 0; l < 4; ++l) {
          const float want =
              c.code == Success ? 100.0f * q + c.columns[x] + 0.25f * l : -7.0f;
          ASSERT_FLOAT_EQ(want, out->host<float>()[(q * c.outW + x) * 4 + l])
              << "plane " << q << " column " << x;
        }
  }
}

}  // namespace test_cpu_interp
}  // namespace Ulmo
