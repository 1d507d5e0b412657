// Models whose matrix products disagree in their inner extent, hold empty
// or very large extents, or whose loop tables name slots and views the
// tensors do not have: each run ends in a code, never a fault. The same
// models seed the session fuzzer.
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
namespace test_matmul_bad {

using Seed = testkit::ModelSeed;

std::vector<uint8_t> Product(OpType type,
                             const std::vector<int>& a,
                             const std::vector<int>& b) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", a, 1, 0);
  const int y = m.addInput("b", b, 1, 0);
  OpParameterUnion param;
  if (type == OpType::BatchMatMul)
    param = testkit::makeParam(OpParameter::BatchMatMulParams,
                               BatchMatMulParamsT());
  else
    param = testkit::makeParam(OpParameter::MatMulParams, MatMulParamsT());
  m.addOp(type, "op", {x, y}, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

std::vector<uint8_t> Dense(const std::vector<int>& in, int outputs, int count) {
  InnerProductParamsT p;
  p.outputCount = outputs;
  p.weight.assign(count, 0.25f);
  p.bias.assign(outputs > 0 ? outputs : 0, 1.0f);
  testkit::ModelBuilder m;
  const int x = m.addInput("a", in, 1, 0);
  m.addOp(OpType::InnerProduct, "op", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::InnerProductParams, p));
  return m.finish();
}

// A While with one binary command over views of the given offset and
// steps; iteration count 4 over inputs of 8 floats. A model's own While
// cannot be sized (only geometry builds runnable loops): these seed the
// fuzzer's mutations of loop tables, whose resize checks the tests of the
// loop execution cover.
std::vector<uint8_t> Loop(int slot, int offset, int step, int views) {
  LoopParamsT loop;
  loop.tensorCount = 3;
  loop.inputIndexes = {0, 1};
  loop.outputIndexes = {2};
  loop.loopCount = 4;
  auto c = std::make_unique<RegionCommandT>();
  c->op = std::make_unique<OpT>();
  c->op->type = OpType::BinaryOp;
  BinaryOpParamsT add;
  c->op->main = testkit::makeParam(OpParameter::BinaryOpParams, add);
  for (int i = 0; i < views; ++i) {
    auto v = std::make_unique<ViewInfoT>();
    v->offset = i == 1 ? offset : 0;
    v->stride = {0, 0, 1};
    c->views.push_back(std::move(v));
  }
  c->indexes = {2, 0, slot};
  c->steps = {2, step, 2};
  c->size = {1, 1, 2};
  loop.commands.push_back(std::move(c));
  testkit::ModelBuilder m;
  const int x = m.addInput("a", {8}, 1, 0);
  const int y = m.addInput("b", {8}, 1, 0);
  m.addOp(OpType::While, "loop", {x, y}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::LoopParams, std::move(loop)));
  return m.finish();
}

std::vector<Seed> BadMatrixModels() {
  std::vector<Seed> seeds;
  seeds.push_back(
      {"mm_inner_mismatch", Product(OpType::MatMul, {2, 3}, {4, 5})});
  seeds.push_back({"mm_batch_mismatch",
                   Product(OpType::BatchMatMul, {2, 2, 3}, {3, 3, 5})});
  seeds.push_back({"mm_empty", Product(OpType::MatMul, {0, 4}, {4, 3})});
  seeds.push_back(
      {"mm_batch_empty", Product(OpType::BatchMatMul, {0, 2, 4}, {4, 3})});
  seeds.push_back(
      {"mm_long_row", Product(OpType::MatMul, {1, 1 << 20}, {1 << 20, 1})});
  seeds.push_back(
      {"mm_huge_output", Product(OpType::MatMul, {1 << 20, 1}, {1, 1 << 20})});
  seeds.push_back({"mm_batch_broadcast",
                   Product(OpType::BatchMatMul, {2, 1, 2, 3}, {1, 4, 3, 2})});
  seeds.push_back({"ip_sound", Dense({2, 3, 4, 4}, 10, 480)});
  seeds.push_back({"ip_short_weights", Dense({1, 3, 4, 4}, 10, 470)});
  seeds.push_back({"ip_no_outputs", Dense({2, 8}, 0, 16)});
  seeds.push_back({"loop_sound", Loop(1, 0, 2, 3)});
  seeds.push_back({"loop_slot_outside", Loop(5, 0, 2, 3)});
  seeds.push_back({"loop_two_views", Loop(1, 0, 2, 2)});
  seeds.push_back({"loop_view_past_end", Loop(1, 3, 2, 3)});
  seeds.push_back({"loop_negative_offset", Loop(1, -2, 2, 3)});
  return seeds;
}

TEST(MatrixBadModelTest, RefusedOrRunNeverAFault) {
  const std::set<std::string> runs = {"mm_empty", "mm_batch_empty",
                                      "mm_long_row", "mm_batch_broadcast",
                                      "ip_sound"};
  for (const Seed& seed : BadMatrixModels()) {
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
// --gtest_also_run_disabled_tests --gtest_filter='*WriteMatrixSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(MatrixBadModelTest, DISABLED_WriteMatrixSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(BadMatrixModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_matmul_bad
}  // namespace Ulmo
