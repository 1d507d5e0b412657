// Models whose element-wise operators disagree with their inputs in count,
// width or type, lack their tables, or carry NaN and infinite data: each
// run ends in a code (also under the value check), never a fault. The same
// models seed the session fuzzer.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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
namespace test_elementwise_bad {

using Seed = testkit::ModelSeed;

OpParameterUnion Binary(int kind) {
  BinaryOpParamsT p;
  p.opType = kind;
  return testkit::makeParam(OpParameter::BinaryOpParams, p);
}

// Builds a graph of one operator with two inputs and returns it serialised. Shapes and type codes
// are given separately for each side, so that a seed can make them disagree.
std::vector<uint8_t> TwoInputs(OpType type,
                               std::vector<int> a,
                               int ta,
                               std::vector<int> b,
                               int tb,
                               OpParameterUnion param) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", a, ta);
  const int y = m.addInput("b", b, tb);
  m.addOp(type, "op", {x, y}, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

// Same with one input. Seeds that need a packed input pass a format; the others leave it at -1.
std::vector<uint8_t> OneInput(OpType type,
                              std::vector<int> dims,
                              int dataType,
                              OpParameterUnion param,
                              int format = -1) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", dims, dataType, format);
  m.addOp(type, "op", {x}, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

// The names are more than labels: the test below looks some of them up to decide which answer to
// expect, and a name it does not list must be refused. Renaming a seed or adding one that should
// run means changing that list too.
std::vector<Seed> BadElementwiseModels() {
  std::vector<Seed> seeds;
  seeds.push_back({"ew_binary_types",
                   TwoInputs(OpType::BinaryOp, {4}, 1, {4}, 3, Binary(0))});
  // Both sides carry the same type code, so a refusal is about the type itself and not about a
  // mismatch.
  seeds.push_back({"ew_binary_int16",
                   TwoInputs(OpType::BinaryOp, {4}, 5, {4}, 5, Binary(0))});
  // Shapes and types agree here, leaving the absent parameter table as the only defect.
  seeds.push_back(
      {"ew_binary_no_table", TwoInputs(OpType::BinaryOp, {4}, 1, {4}, 1, {})});
  {
    // A packed operand counts 4 elements where the plain output holds 1.
    testkit::ModelBuilder m;
    const int x = m.addInput("a", {1, 1, 1, 1}, 1, 2);
    const int y = m.addInput("b", {1, 1, 1, 1, 1}, 1);
    m.addOp(OpType::BinaryOp, "op", {x, y}, {m.addTensor("y")}, Binary(0));
    seeds.push_back({"ew_binary_packed_against_plain", m.finish()});
  }
  {
    testkit::ModelBuilder m;
    const int x = m.addInput("a", {5}, 3);
    // FillInputs sets x to ones, so the run meets three zero divisors, a -1 and a 2, and is still
    // expected to succeed.
    const int zero = m.addConstInt32("zero", {5}, {0, 0, -1, 0, 2});
    m.addOp(OpType::BinaryOp, "op", {x, zero}, {m.addTensor("y")}, Binary(7));
    seeds.push_back({"ew_binary_divide_by_zero", m.finish()});
  }
  {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    testkit::ModelBuilder m;
    const int x = m.addInput("a", {4});
    // The odd values sit in a constant because FillInputs overwrites the inputs with 0.5.
    const int c = m.addConst("c", {4}, {nan, inf, -inf, 1.0f});
    m.addOp(OpType::BinaryOp, "op", {x, c}, {m.addTensor("y")}, Binary(0));
    seeds.push_back({"ew_binary_nan_inf", m.finish()});
  }
  {
    // Broadcasts the execution cannot repeat itself: read through views.
    testkit::ModelBuilder m;
    // Each side has to be repeated along a different axis to reach {3, 4}, so neither operand
    // already has the output's shape.
    const int x = m.addInput("a", {3, 1});
    const int c = m.addConst("c", {1, 4}, {-1.0f, 0.0f, 1.0f, 2.0f});
    m.addOp(OpType::BinaryOp, "op", {x, c}, {m.addTensor("y")}, Binary(10));
    seeds.push_back({"ew_binary_broadcast", m.finish()});
  }
  {
    testkit::ModelBuilder m;
    const int x = m.addInput("a", {1, 3, 2, 2}, 1, 2);
    // Lines up from the right with {1, 3, 2, 2}: one value per channel, repeated over rows and
    // columns. Three channels also leave one padding lane in the packed operand.
    const int c = m.addConst("c", {3, 1, 1}, {1.0f, 2.0f, 3.0f});
    m.addOp(OpType::BinaryOp, "op", {x, c}, {m.addTensor("y")}, Binary(2));
    seeds.push_back({"ew_binary_packed_broadcast", m.finish()});
  }
  {
    EltwiseParamsT p;
    p.type = 1;
    testkit::ModelBuilder m;
    const int x = m.addInput("a", {4});
    m.addOp(OpType::Eltwise, "op", {x}, {m.addTensor("y")},
            testkit::makeParam(OpParameter::EltwiseParams, p));
    seeds.push_back({"ew_eltwise_one_input", m.finish()});
    seeds.push_back(
        {"ew_eltwise_sizes",
         TwoInputs(OpType::Eltwise, {4}, 1, {2}, 1,
                   testkit::makeParam(OpParameter::EltwiseParams, p))});
  }
  {
    // The condition and y hold 6 elements and x only 2, and x and y also differ in type.
    testkit::ModelBuilder m;
    const int c = m.addInput("c", {2, 3}, 3);
    const int x = m.addInput("x", {2}, 1);
    const int y = m.addInput("y", {2, 3}, 5);
    m.addOp(OpType::Select, "op", {c, x, y}, {m.addTensor("out")});
    seeds.push_back({"ew_select_counts", m.finish()});
  }
  {
    CastParamsT p;
    // Matches the input's own type code, so the table and the tensor do not contradict each other.
    p.srcType = 5;
    p.dstType = 1;
    seeds.push_back({"ew_cast_int16",
                     OneInput(OpType::Cast, {4}, 5,
                              testkit::makeParam(OpParameter::CastParams, p))});
  }
  {
    UnaryOpParamsT p;
    p.opType = 99;
    seeds.push_back(
        {"ew_unary_code",
         OneInput(OpType::UnaryOp, {4}, 1,
                  testkit::makeParam(OpParameter::UnaryOpParams, p))});
    // The first model is already serialised, so p can be reused. The operator code is now one that
    // other types may use, which leaves the input's type as the point under test.
    p.opType = 0;
    seeds.push_back(
        {"ew_unary_int8",
         OneInput(OpType::UnaryOp, {4}, 6,
                  testkit::makeParam(OpParameter::UnaryOpParams, p))});
  }
  {
    AxisParamsT p;
    // The input has two dimensions, so axis 7 is far out of range.
    p.axis = 7;
    seeds.push_back({"ew_softmax_axis",
                     OneInput(OpType::Softmax, {2, 3}, 1,
                              testkit::makeParam(OpParameter::AxisParams, p))});
  }
  {
    PReluParamsT p;
    // The count agrees with the six channels but only three slopes are stored, so trusting the
    // count would read three floats past the end.
    p.slopeCount = 6;
    p.slopes = {0.1f, 0.2f, 0.3f};
    seeds.push_back(
        {"ew_prelu_short",
         OneInput(OpType::PReLU, {1, 6, 2, 2}, 1,
                  testkit::makeParam(OpParameter::PReluParams, p), 2)});
  }
  seeds.push_back({"ew_relu6_int32", OneInput(OpType::ReLU6, {5}, 3, {})});
  seeds.push_back(
      {"ew_tanh_packed", OneInput(OpType::TanH, {1, 3, 4, 5}, 1, {}, 2)});
  return seeds;
}

// Gives every input a defined value (0.5, or 1 for integers), so that a
// run's answer never depends on what the allocator left in the input.
void FillInputs(const Session& session) {
  for (const auto& [name, tensor] : session.getInputAll()) {
    uint8_t* at = tensor->buffer();
    const int size = tensor->size();
    // An input without storage is passed over, which lets the run itself report the problem.
    if (!at || size <= 0)
      continue;
    const ElementType type = tensor->getType();
    const int bytes = type.bytes();
    // Steps by whole elements and stops when a full one no longer fits, so nothing is written past
    // the buffer.
    for (int i = 0; i + bytes <= size; i += bytes) {
      if (type.code == ElementType::kFloat && bytes == 4) {
        const float half = 0.5f;
        std::memcpy(at + i, &half, 4);
      } else {
        std::memset(at + i, 0, bytes);
        at[i] = 1;  // little-endian
      }
    }
  }
}

// Runs each model with flags 0 and 1, where 1 turns on the value check. Loading has to succeed in
// both; a refusal may come from creating the session or from running it.
TEST(ElementwiseBadModelTest, RefusedOrRunNeverAFault) {
  for (const Seed& seed : BadElementwiseModels()) {
    for (uint64_t flags : {0u, 1u}) {
      SCOPED_TRACE(seed.first + " flags " + std::to_string(flags));
      testing::internal::CaptureStdout();
      std::unique_ptr<Interpreter> net(Interpreter::createFromBuffer(
          seed.second.data(), seed.second.size()));
      ASSERT_TRUE(net);
      BackendSettings settings;
      settings.flags = flags;
      SessionConfig config;
      config.numThread = 2;
      // The config holds only a pointer, so settings is declared in the same scope and stays alive
      // through the session's creation and run.
      config.backendConfig = &settings;
      Session* session = net->createSession(config);
      // Stands when no session could be created, so that outcome counts as a refusal below.
      ErrorCode code = NotResized;
      if (session) {
        FillInputs(*session);
        code = net->runSession(session);
      }
      // Ends the capture before the next pass starts another, since googletest allows one stdout
      // capture at a time. The text is shown only if a check fails.
      const std::string printed = testing::internal::GetCapturedStdout();
      // Data faults run (NaN and infinity fail only the value check);
      // the rest are refused with a code.
      if (seed.first == "ew_binary_nan_inf") {
        // The same data gives two answers: NaN and infinity pass through an ordinary run and are
        // reported only under the value check.
        EXPECT_EQ(flags == 1 ? InvalidValue : Success, code) << printed;
      } else if (seed.first == "ew_binary_packed_against_plain") {
        // Either answer, as long as nothing is written past the output.
      } else if (seed.first == "ew_binary_divide_by_zero" ||
                 seed.first == "ew_binary_broadcast" ||
                 seed.first == "ew_binary_packed_broadcast" ||
                 seed.first == "ew_tanh_packed") {
        EXPECT_EQ(Success, code) << printed;
      } else {
        EXPECT_NE(Success, code) << printed;
      }
    }
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteElementwiseSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
// A fuzzer-found model whose Softmax is given no input tensor: the plan
// must refuse it, not read an input that is not there.
TEST(ElementwiseBadModelTest, SoftmaxWithoutAnInputIsRefused) {
  const testkit::ModelSeed seed =
      testkit::ReadCorpusSeed(TAVO_ULMO_SCHEMA, "softmax_without_input");
  // Without this, a seed that could not be read might be refused for being empty, and the test
  // would pass without trying the model.
  ASSERT_FALSE(seed.second.empty());
  testing::internal::CaptureStdout();
  EXPECT_NE(Success, testkit::RunModelSeed(seed));
  testing::internal::GetCapturedStdout();
}

TEST(ElementwiseBadModelTest, DISABLED_WriteElementwiseSeeds) {
  // Writes the same list that the test above runs, so the fuzzer's seeds and the tested models
  // stay in step.
  ASSERT_TRUE(testkit::WriteModelSeeds(BadElementwiseModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_elementwise_bad
}  // namespace Ulmo
