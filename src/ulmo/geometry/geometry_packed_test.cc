// The packed-layout geometry: NCHW operators become one command on NC4HW4
// views, packed inputs are left alone, and Interp and Resize become an
// Interp whose source steps and offsets match a numpy model of the
// coordinate modes.
#include "ulmo/geometry/geometry_packed.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_geometry_packed {

using TensorPtr = std::unique_ptr<Tensor>;

// Runs PackedLayoutGeometry on small tensors and inspects the commands it emits, without executing
// a kernel. The pooling test follows region origins to see which tensor reads which. The Interp
// tests go through Rewrite, which packs an op, runs the geometry and hands back the parameters of
// the emitted op; one compares them with steps and offsets that a Python script computes from the
// same case table, the other expects failure. This fixture supplies the single-threaded CPU
// backend for each GeometryContext.
struct Fixture {
  Fixture() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    // Both downcasts are unchecked, so `info` has to keep selecting the CPU runtime.
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Members are destroyed in reverse order, so the fixture drops its backend reference before the
  // runtime that created it.
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
};

TensorPtr Make(const std::vector<int>& shape, DataFormat layout) {
  TensorPtr t(Tensor::create(
      shape, kFloat32,
      layout == DataFormat::NC4HW4 ? Tensor::CAFFE_C4 : Tensor::CAFFE));
  // Set explicitly because the geometry decides by this field and the tests compare it exactly.
  TensorUtils::describe(t.get())->layout = layout;
  return t;
}

TEST(PackedGeometryTest, WrapsOnlyInputsThatAreNotPacked) {
  Fixture fx;
  PoolParamsT p;
  p.kernelX = p.kernelY = p.strideX = p.strideY = 2;
  const auto op = testkit::packOp(
      OpType::Pooling, testkit::makeParam(OpParameter::PoolParams, p), "pool");
  PackedLayoutGeometry g;
  // The output stays NCHW in both rounds, which shows that the layout of input 0 alone decides
  // whether views are made.
  for (DataFormat layout : {DataFormat::NCHW, DataFormat::NC4HW4}) {
    SCOPED_TRACE(static_cast<int>(layout));
    TensorPtr in = Make({2, 6, 4, 4}, layout);
    TensorPtr out = Make({2, 6, 2, 2}, DataFormat::NCHW);
    GeometryContext ctx(fx.backend, true, 0);
    CommandList list;
    ASSERT_TRUE(
        g.onCompute(testkit::rootOp(op), {in.get()}, {out.get()}, ctx, list));
    ASSERT_EQ(1u, list.body.size());
    const Command& c = list.body[0];
    // Pooling needs no new parameters, so the command points at the caller's op itself; `op` must
    // therefore outlive `list`.
    EXPECT_EQ(testkit::rootOp(op), c.op);
    if (layout == DataFormat::NCHW) {
      // Input view reads the NCHW input; the NCHW output reads the packed one.
      ASSERT_EQ(2u, list.temporaries.size());
      EXPECT_EQ(DataFormat::NC4HW4, TensorUtils::describe(c.inputs[0])->layout);
      EXPECT_EQ(DataFormat::NC4HW4,
                TensorUtils::describe(c.outputs[0])->layout);
      EXPECT_EQ((std::vector<int>{2, 6, 4, 4}), c.inputs[0]->shape());
      EXPECT_EQ(TensorDescription::MEMORY_VIRTUAL,
                TensorUtils::describe(c.inputs[0])->memoryType);
      // On the input side the view reads the caller's tensor: in -> view -> Pooling.
      EXPECT_EQ(in.get(),
                TensorUtils::describe(c.inputs[0])->regions[0].origin);
      // On the output side the direction turns round: Pooling writes the packed temporary, and the
      // caller's output becomes virtual and reads from it.
      EXPECT_EQ(TensorDescription::MEMORY_VIRTUAL,
                TensorUtils::describe(out.get())->memoryType);
      EXPECT_EQ(c.outputs[0],
                TensorUtils::describe(out.get())->regions[0].origin);
    } else {
      // A packed input wraps nothing, even with an NCHW output.
      EXPECT_TRUE(list.temporaries.empty());
      EXPECT_EQ(in.get(), c.inputs[0]);
      EXPECT_EQ(out.get(), c.outputs[0]);
    }
  }
}

// One row of the scale table, fed both to the geometry and to the Python model. For a Resize the
// fields `mode`, `align`, `half` and `resizeType` do not reach the op.
struct ScaleCase {
  const char* name;
  OpType type;
  int mode;
  bool align, half;
  int resizeType;
  int hin, win, hout, wout;
  // In NCHW order, so [2] is the height scale and [3] the width scale. Rewrite copies it into a
  // tensor of four floats, so it must not be longer than that.
  std::vector<float> given;  // a float scale input when not empty
};

// Runs the geometry on NC4HW4 tensors; the rewritten Interp's table.
bool Rewrite(const ScaleCase& c,
             CommandList* list,
             const InterpParams** out,
             std::string* printed) {
  Fixture fx;
  std::vector<uint8_t> op;
  if (c.type == OpType::Resize) {
    // Resize carries no parameters, so the emitted Interp can take its scales from nothing but the
    // tensor shapes.
    op = testkit::packOp(OpType::Resize, OpParameterUnion(), "resize");
  } else {
    InterpParamsT p;
    p.coordinateMode = static_cast<int8_t>(c.mode);
    p.alignCorners = c.align;
    p.halfPixelCenters = c.half;
    p.resizeType = c.resizeType;
    op = testkit::packOp(OpType::Interp,
                         testkit::makeParam(OpParameter::InterpParams, p),
                         "interp");
  }
  TensorPtr in = Make({1, 4, c.hin, c.win}, DataFormat::NC4HW4);
  TensorPtr o = Make({1, 4, c.hout, c.wout}, DataFormat::NC4HW4);
  TensorPtr scale(Tensor::create({4}, kFloat32, nullptr));
  std::vector<Tensor*> inputs = {in.get()};
  if (!c.given.empty()) {
    std::copy(c.given.begin(), c.given.end(), scale->host<float>());
    inputs.push_back(scale.get());
  }
  GeometryContext ctx(fx.backend, true, 0);
  PackedLayoutGeometry g;
  // Capturing keeps the geometry's message for the caller to compare; it has to end before the
  // function returns.
  testing::internal::CaptureStdout();
  const bool ok =
      g.onCompute(testkit::rootOp(op), inputs, {o.get()}, ctx, *list);
  *printed = testing::internal::GetCapturedStdout();
  if (ok) {
    // The input checks happen here because the tensors die on return. `*out` points into the
    // emitted op, so callers may read it only while `list` lives; on failure it is left unchanged.
    const Command& command = list->body.at(0);
    EXPECT_EQ(OpType::Interp, command.op->type());
    EXPECT_EQ(1u, command.inputs.size()) << "the scale input is dropped";
    EXPECT_STREQ(c.type == OpType::Resize ? "resize" : "interp",
                 command.op->name()->c_str());
    *out = mainAsInterp(command.op);
  }
  return ok;
}

TEST(PackedGeometryTest, InterpScalesMatchTheCoordinateModel) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  // Some rows traced: aligned corners 4 -> 7 step by 3/6 = 0.5, and 4 -> 1 steps by 0 rather than
  // dividing by zero. Half pixel 5 -> 2 steps by 2.5 from 2.5 * 0.5 - 0.5 = 0.75. Mode 5 with 2 ->
  // 4 steps by 0.5 from 0.25. A given scale of 2 in mode 1 yields 1/2, not the aligned 3/7.
  const ScaleCase kCases[] = {
      {"align corners 4 -> 7", OpType::Interp, 0, true, false, 2, 4, 4, 7, 7},
      {"align corners 4 -> 1", OpType::Interp, 0, true, false, 2, 4, 4, 1, 1},
      {"half pixel ignored for type 1", OpType::Interp, 0, true, true, 1, 4, 4,
       7, 7},
      {"half pixel, type 2", OpType::Interp, 0, false, true, 2, 3, 5, 7, 2},
      {"asymmetric", OpType::Interp, 0, false, false, 2, 5, 3, 2, 9},
      {"mode 3, one output row", OpType::Interp, 3, false, false, 2, 4, 6, 1,
       5},
      {"mode 5, 2 -> 4", OpType::Interp, 5, false, false, 1, 2, 2, 4, 4},
      {"mode 1 keeps given scales",
       OpType::Interp,
       1,
       false,
       false,
       2,
       4,
       4,
       8,
       8,
       {1, 1, 2, 4}},
      {"mode 2 with given scales",
       OpType::Interp,
       2,
       false,
       false,
       2,
       4,
       4,
       8,
       8,
       {1, 1, 3, 0.5f}},
      {"Resize 3 -> 6", OpType::Resize, 0, false, false, 0, 3, 3, 6, 6},
  };
  test::PyOracle py;
  std::string table = "cases = [";
  for (const ScaleCase& c : kCases) {
    // Zero stands for "no scale given"; the script tests it with `if g`.
    const float gh = c.given.empty() ? 0 : c.given[2];
    const float gw = c.given.empty() ? 0 : c.given[3];
    // Resize travels as mode 4, which the script treats as the plain ratio with offset 0.
    // std::to_string prints six decimals, so a given scale needing more would reach the model
    // rounded.
    table += "(" + std::to_string(c.type == OpType::Resize ? 4 : c.mode) + "," +
             std::to_string(c.align) + "," + std::to_string(c.half) + "," +
             std::to_string(c.resizeType) + "," + std::to_string(c.hin) + "," +
             std::to_string(c.win) + "," + std::to_string(c.hout) + "," +
             std::to_string(c.wout) + "," + std::to_string(gh) + "," +
             std::to_string(gw) + "),";
  }
  table += "]\n";
  // Output pixel o reads source coordinate offset + o * step.
  const std::string script =
      "import numpy as np\n" + table +
      "rows = []\n"
      "for mode, align, half, rt, hin, win, hout, wout, gh, gw in cases:\n"
      "  if mode == 0:\n"
      "    mode = 2 if (half and rt != 1) else (1 if align else 4)\n"
      "  def axis(n_in, n_out, g):\n"
      "    ratio = (1.0 / g) if g else n_in / n_out\n"
      "    if mode == 1:\n"
      "      if g: return ratio, 0.0\n"
      "      return (0.0 if n_out == 1 else (n_in - 1) / (n_out - 1)), 0.0\n"
      "    if mode == 2: return ratio, ratio * 0.5 - 0.5\n"
      "    if mode == 3:\n"
      "      if n_out < 2: return (ratio if g else 0.0), 0.0\n"
      "      return ratio, ratio * 0.5 - 0.5\n"
      "    if mode == 5: return ratio, ratio * 0.5\n"
      "    return ratio, 0.0\n"
      "  hs, ho = axis(hin, hout, gh)\n"
      "  ws, wo = axis(win, wout, gw)\n"
      "  rows.append([hs, ws, wo, ho])\n"
      "np.save('s.npy', np.array(rows, dtype=np.float64))\n";
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  const std::vector<double> want = py.GetAsDoubles("s");
  // Each case yields four numbers; checking the total first keeps the indexing below in range.
  ASSERT_EQ(4 * std::size(kCases), want.size());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const ScaleCase& c = kCases[i];
    SCOPED_TRACE(c.name);
    CommandList list;
    const InterpParams* p = nullptr;
    std::string printed;
    ASSERT_TRUE(Rewrite(c, &list, &p, &printed)) << printed;
    ASSERT_NE(nullptr, p);
    // The script's row order is height step, width step, width offset, height offset: the width
    // offset comes before the height offset, as in Scales.
    EXPECT_NEAR(want[4 * i], p->heightScale(), 1e-6);
    EXPECT_NEAR(want[4 * i + 1], p->widthScale(), 1e-6);
    EXPECT_NEAR(want[4 * i + 2], p->widthOffset(), 1e-6);
    EXPECT_NEAR(want[4 * i + 3], p->heightOffset(), 1e-6);
    // A Resize has no type of its own to pass on, and its Interp must come out as type 2.
    EXPECT_EQ(c.type == OpType::Resize ? 2 : c.resizeType, p->resizeType());
  }
}

TEST(PackedGeometryTest, CropAndResizeCoordinatesFailTheResize) {
  // Mode 6 is refused with a message and 7 lies above the known modes; for 7 the printed text is
  // not compared.
  for (int mode : {6, 7}) {
    SCOPED_TRACE(mode);
    const ScaleCase c = {"", OpType::Interp, mode, false, false, 2, 4, 4, 8, 8};
    CommandList list;
    const InterpParams* p = nullptr;
    std::string printed;
    EXPECT_FALSE(Rewrite(c, &list, &p, &printed));
    // A refused op must not leave a partial command behind.
    EXPECT_TRUE(list.body.empty());
    if (mode == 6) {
      EXPECT_EQ(
          "Don't support CoordinateTransformationMode_TensorflowCropAndResize "
          "currently\n",
          printed);
    }
  }
}

}  // namespace test_geometry_packed
}  // namespace Ulmo
