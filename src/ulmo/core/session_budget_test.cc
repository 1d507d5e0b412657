// Sessions refuse plans beyond their memory and loop-work budgets before
// allocating or running, and say why; an operator no backend can run fails
// the session with its name instead of a later "not resized".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_session_budget {

std::vector<uint8_t> AddModel(const std::vector<int>& a,
                              const std::vector<int>& b,
                              int format) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", a, 1, format);
  const int y = m.addInput("b", b, 1, format);
  m.addOp(OpType::BinaryOp, "add", {x, y}, {m.addTensor("sum")},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  return m.finish();
}

// A per-channel constant added to a long batch.
std::vector<uint8_t> BatchPlusChannels(int batch) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", {batch, 3, 2, 2}, 1, 0);
  const int c = m.addConst("c", {3, 1, 1}, {1.f, 2.f, 3.f});
  m.addOp(OpType::BinaryOp, "add", {x, c}, {m.addTensor("sum")},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  return m.finish();
}

// `batch` products of 1x1 matrices: one loop of `batch` iterations.
std::vector<uint8_t> ManySmallProducts(int batch) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", {batch, 1, 1}, 1, 0);
  const int y = m.addInput("b", {batch, 1, 1}, 1, 0);
  m.addOp(
      OpType::BatchMatMul, "products", {x, y}, {m.addTensor("y")},
      testkit::makeParam(OpParameter::BatchMatMulParams, BatchMatMulParamsT()));
  return m.finish();
}

// x + (c + d): the constant sum is folded while the session plans.
std::vector<uint8_t> FoldedSum() {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4}, 1, 0);
  const int c = m.addConst("c", {1, 4}, {1.f, 2.f, 3.f, 4.f});
  const int d = m.addConst("d", {1, 4}, {4.f, 3.f, 2.f, 1.f});
  const int cd = m.addTensor("cd");
  m.addOp(OpType::BinaryOp, "constants", {c, d}, {cd},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  m.addOp(OpType::BinaryOp, "add", {x, cd}, {m.addTensor("sum")},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  return m.finish();
}

struct Outcome {
  bool session = false;
  ErrorCode run = NotResized;
  std::string printed;
};

Outcome RunModel(const std::vector<uint8_t>& model, const ResourceBudget& b) {
  Outcome o;
  testing::internal::CaptureStdout();
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(model.data(), model.size()));
  if (net) {
    SessionConfig config;
    config.numThread = 2;
    config.budget = b;
    Session* session = net->createSession(config);
    o.session = session != nullptr;
    if (session)
      o.run = net->runSession(session);
  }
  o.printed = testing::internal::GetCapturedStdout();
  return o;
}

ResourceBudget Budget(int64_t memory, int64_t work, double fold = 1024.0) {
  ResourceBudget b;
  b.memoryBytes = memory;
  b.loopWork = work;
  b.foldMillionOps = fold;
  return b;
}

TEST(SessionBudgetTest, RefusesPlansBeyondTheBudgetBeforeAllocating) {
  const ResourceBudget defaults;
  struct Case {
    const char* name;
    std::vector<uint8_t> model;
    ResourceBudget budget;
    ErrorCode run;
    const char* printed;  // a line the run prints, or ""
  };
  const Case kCases[] = {
      // 16776705 x 12 floats in and out: 1.6 GB against 1 GiB. The
      // broadcast is one region, so planning it takes no time either.
      {"batch beyond 1 GiB", BatchPlusChannels(16776705), defaults, OutOfMemory,
       "of 805281840 bytes for add [While]: the session's memory budget "
       "has"},
      {"batch within", BatchPlusChannels(4097), defaults, Success, ""},
      // One channel padded to four in the packed layout, broadcast both
      // ways: 273 MB a tensor.
      {"packed broadcast", AddModel({1, 1, 1025, 1}, {1, 1, 1, 1, 16641}, 2),
       Budget(256 << 20, defaults.loopWork), OutOfMemory,
       "the session's memory budget has"},
      {"small loop", ManySmallProducts(64), Budget(1 << 20, 1 << 20), Success,
       ""},
      {"loop beyond its work", ManySmallProducts(40000),
       Budget(1 << 30, 1 << 20), OutOfMemory,
       "Can't run a loop of 40000 iterations: "},
      {"no limits", ManySmallProducts(40000), Budget(0, 0, 0), Success, ""},
      {"folding within", FoldedSum(), defaults, Success, ""},
      {"folding beyond its work", FoldedSum(), Budget(1 << 20, 1 << 20, 1e-9),
       OutOfMemory,
       "Can't fold constants at plan time: 0.0 million operations, over the "
       "session's budget of 0.0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunModel(c.model, c.budget);
    // Refused plans keep their session: other shapes may fit.
    ASSERT_TRUE(o.session) << o.printed;
    EXPECT_EQ(c.run, o.run) << o.printed;
    EXPECT_NE(std::string::npos, o.printed.find(c.printed)) << o.printed;
    if (c.run != Success) {
      EXPECT_EQ(std::string::npos, o.printed.find("not resized")) << o.printed;
    }
  }
}

TEST(SessionBudgetTest, OperatorWithoutExecutionFailsTheSessionByName) {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4}, 1, 0);
  m.addOp(OpType::MVN, "stats", {x}, {m.addTensor("y")});
  const std::vector<uint8_t> model = m.finish();
  const Outcome o = RunModel(model, ResourceBudget());
  EXPECT_FALSE(o.session);
  EXPECT_NE(std::string::npos,
            o.printed.find("No backend runs operator stats [MVN]\n"))
      << o.printed;
  // The backend names the missing type once, not once per backend tried.
  const size_t first = o.printed.find("Don't support type [MVN]");
  ASSERT_NE(std::string::npos, first) << o.printed;
  EXPECT_EQ(std::string::npos,
            o.printed.find("Don't support type [MVN]", first + 1));

  // A session planned later (its input shape unknown at creation) reports
  // the same cause when run, not "not resized".
  testkit::ModelBuilder later;
  const int unknown = later.addInput("x", {1, -1}, 1, 0);
  later.addOp(OpType::MVN, "stats", {unknown}, {later.addTensor("y")});
  const std::vector<uint8_t> bytes = later.finish();
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(nullptr, net);
  testing::internal::CaptureStdout();
  Session* session = net->createSession(SessionConfig());
  ASSERT_NE(nullptr, session) << testing::internal::GetCapturedStdout();
  net->resizeTensor(net->getSessionInput(session, nullptr), {1, 4});
  net->resizeSession(session);
  const ErrorCode code = net->runSession(session);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Unsupported, code) << printed;
  EXPECT_NE(std::string::npos,
            printed.find("Can't run session because its resize failed: 2\n"))
      << printed;
}

// Writes the budget models as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteBudgetSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(SessionBudgetTest, DISABLED_WriteBudgetSeeds) {
  testkit::ModelBuilder none;
  const int x = none.addInput("x", {1, 4}, 1, 0);
  none.addOp(OpType::MVN, "stats", {x}, {none.addTensor("y")});
  ASSERT_TRUE(testkit::WriteModelSeeds({
      {"budget_batch_broadcast", BatchPlusChannels(16776705)},
      {"budget_packed_broadcast",
       AddModel({1, 1, 1025, 1}, {1, 1, 1, 1, 16641}, 2)},
      {"budget_many_products", ManySmallProducts(40000000)},
      {"budget_no_execution", none.finish()},
  })) << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_session_budget
}  // namespace Ulmo
