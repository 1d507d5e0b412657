// ELU, Selu and Threshold rewritten into element-wise commands and a
// Select: the command counts of each rewrite, and the values of whole
// sessions at 1 to 8 threads against the closed forms.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_activation_rewrites {

// Also supplies the parameters of the Threshold cases, where alpha carries the threshold.
OpParameterUnion Elu(float alpha) {
  EluParamsT p;
  p.alpha = alpha;
  return testkit::makeParam(OpParameter::EluParams, p);
}
OpParameterUnion Selu(float scale, float alpha) {
  SeluParamsT p;
  p.scale = scale;
  p.alpha = alpha;
  return testkit::makeParam(OpParameter::SeluParams, p);
}

// Calls each geometry computer directly, without a session, so that the emitted command list can
// be inspected.
TEST(ActivationRewritesTest, CommandCountsAndMissingTables) {
  registerEngineOnce();
  BackendInfo info;
  info.numThread = 1;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::shared_ptr<Backend> backend(runtime->onCreate(nullptr));
  struct Case {
    OpType type;
    OpParameterUnion param;
    // The expected answer of onCompute. When it is false, the command count is not looked at.
    bool ok;
    size_t commands;  // the Select included
  };
  // The refused rows have no parameters at all, or in the Selu row a table of another op's type,
  // which must not be read as Selu's. The array is not const because packOp takes each param by
  // move.
  Case kCases[] = {
      {OpType::ELU, Elu(1.0f), true, 5},
      {OpType::Selu, Selu(2.0f, 0.5f), true, 6},
      {OpType::Threshold, Elu(0.5f), true, 2},
      {OpType::ELU, {}, false, 0},
      {OpType::Selu, Elu(1.0f), false, 0},
      {OpType::Threshold, {}, false, 0},
  };
  for (Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const auto bytes = testkit::packOp(c.type, std::move(c.param));
    std::unique_ptr<Tensor> x(Tensor::create({2, 3}, kFloat32));
    std::unique_ptr<Tensor> y(Tensor::create({2, 3}, kFloat32));
    GeometryContext context(backend, false, 0);
    CommandList list;
    const GeometryComputer* computer =
        GeometryComputer::search(static_cast<int>(c.type), 0);
    ASSERT_EQ(c.ok, computer->onCompute(testkit::rootOp(bytes), {x.get()},
                                        {y.get()}, context, list));
    if (!c.ok)
      continue;
    // Has to stop the test on a mismatch: calling back() on an empty list is undefined.
    ASSERT_EQ(c.commands, list.body.size());
    EXPECT_EQ(OpType::Select, list.body.back().op->type());
    // The Select writes the caller's output itself, so it needs no temporary: ELU has 5 commands
    // and 4 temporaries, Threshold 2 and 1.
    EXPECT_EQ(y.get(), list.body.back().outputs[0]);
    // One temporary per command that writes one; the mask is int32.
    EXPECT_EQ(c.commands - 1, list.temporaries.size());
    EXPECT_EQ(kInt32, list.body.back().inputs[0]->getType());
  }
}

TEST(ActivationRewritesTest, SessionsMatchTheClosedForms) {
  // 0 and 0.5 sit exactly on the branch points of ELU and Threshold, where a wrong comparison
  // would show; 0.6 lies just above the threshold.
  const std::vector<float> x = {-3.0f, -1.0f, -0.25f, 0.0f, 0.5f, 0.6f, 2.0f};
  struct Case {
    const char* name;
    OpType type;
    OpParameterUnion param;
    // A plain function pointer accepts only lambdas without captures, so each closed form repeats
    // its constants. For Selu the factor below zero is 2 * 0.5 = 1.
    float (*expected)(float);
  };
  Case kCases[] = {
      {"ELU alpha 1", OpType::ELU, Elu(1.0f),
       [](float v) { return v > 0 ? v : std::exp(v) - 1.0f; }},
      {"ELU without alpha gives 0 below", OpType::ELU, Elu(0.0f),
       [](float v) { return v > 0 ? v : 0.0f; }},
      {"Selu scale 2 alpha 0.5", OpType::Selu, Selu(2.0f, 0.5f),
       [](float v) { return v > 0 ? 2.0f * v : 1.0f * (std::exp(v) - 1.0f); }},
      {"Threshold 0.5 is strict", OpType::Threshold, Elu(0.5f),
       [](float v) { return v > 0.5f ? 1.0f : 0.0f; }},
  };
  for (Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<testkit::Operand> ops = {
        testkit::operand({static_cast<int>(x.size())}, x)};
    const auto model = testkit::oneOpModel(c.type, ops, std::move(c.param));
    testkit::Outcome y;
    std::string why;
    // The values are compared once, after the runs at the various thread counts have been found to
    // agree.
    ASSERT_TRUE(testkit::sameAtEveryThreadCount(model, ops, &y, &why)) << why;
    const std::vector<float> got = y.as<float>();
    ASSERT_EQ(x.size(), got.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // The tolerance is absolute up to magnitude 1 and relative above it: Selu at x = 2 expects 4
      // and allows 8e-6.
      const float want = c.expected(x[i]);
      EXPECT_NEAR(want, got[i], 2e-6f * std::max(1.0f, std::fabs(want)))
          << "x = " << x[i];
    }
  }
}

}  // namespace test_activation_rewrites
}  // namespace Ulmo
