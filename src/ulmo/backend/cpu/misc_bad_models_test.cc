// Models of the rarely used operators with axes and indices out of range,
// zero and NaN steps, extents of 0 or below, hostile fill texts and plugin
// names nobody registered: each run ends in a code, never a fault or a
// format-string read. The same models seed the session fuzzer.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_misc_bad {

using Seed = testkit::ModelSeed;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A model input (zeroed by the runner) when `values` is empty, else a
// constant of float or int32 values.
struct Operand {
  std::vector<int> dims;
  // Holds int32 constants as floats too, which is exact for whole numbers up to 2^24.
  std::vector<float> values;
  bool isInt = false;
  // Read only for model inputs; constants take their type from isInt.
  int dataType = 1;
};

Operand In(std::vector<int> dims, int dataType = 1) {
  return {std::move(dims), {}, false, dataType};
}
Operand F(std::vector<int> dims, std::vector<float> v) {
  return {std::move(dims), std::move(v)};
}
// Setting isInt also keeps an operand without values a constant, where an empty F would become a
// model input.
Operand I(std::vector<int> dims, std::vector<float> v) {
  return {std::move(dims), std::move(v), true};
}

// The default union carries no parameter table, which is what the "without_table" entries rely on.
std::vector<uint8_t> Model(OpType type,
                           const std::vector<Operand>& operands,
                           OpParameterUnion param = OpParameterUnion(),
                           int outputs = 1) {
  testkit::ModelBuilder m;
  std::vector<int> ins;
  for (size_t i = 0; i < operands.size(); ++i) {
    const Operand& o = operands[i];
    const std::string name = "in" + std::to_string(i);
    // Both conditions matter: I({2, 0}, {}) has no values but must stay a constant with zero
    // elements, not turn into an input.
    if (o.values.empty() && !o.isInt) {
      ins.push_back(m.addInput(name, o.dims, o.dataType));
    } else if (o.isInt) {
      // The iterator pair converts each float to int32 on the way. NaN or a value beyond int32 has
      // no defined conversion, so kNaN and 1e12f appear only in F operands.
      ins.push_back(m.addConstInt32(
          name, o.dims,
          std::vector<int32_t>(o.values.begin(), o.values.end())));
    } else {
      ins.push_back(m.addConst(name, o.dims, o.values));
    }
  }
  std::vector<int> outs;
  for (int i = 0; i < outputs; ++i)
    outs.push_back(m.addTensor("y" + std::to_string(i)));
  m.addOp(type, "op", ins, outs, std::move(param));
  return m.finish();
}

// The axis is stored unchecked: 7 is far past the rank of the one-dimensional indices it is used
// with, while -1 and 0 are ordinary choices.
OpParameterUnion OneHot(int axis) {
  OneHotParamsT p;
  p.axis = axis;
  return testkit::makeParam(OpParameter::OneHotParams, p);
}

// Width comes before precision in the arguments, but precision goes into the lower-numbered field:
// AsString("-", 9, 2) stores 2 in param1 and 9 in param4.
OpParameterUnion AsString(const std::string& fill, int width, int precision) {
  AsStringParamsT p;
  p.param0 = 1;
  p.param1 = precision;
  p.param4 = width;
  p.param5 = fill;
  return testkit::makeParam(OpParameter::AsStringParams, p);
}

// The single attribute has a key and nothing else set, so the table is not empty even though the
// type name is the point of the model.
OpParameterUnion Plugin(const std::string& name) {
  PluginParamsT p;
  p.type = name;
  auto a = std::make_unique<AttributeT>();
  a->key = "k";
  p.attributes.push_back(std::move(a));
  return testkit::makeParam(OpParameter::PluginParams, std::move(p));
}

// Each model and whether it must run (true) or be refused (false).
std::vector<std::pair<Seed, bool>> BadModels() {
  // Odd values are not always refused: zero steps, a NaN limit and indices outside the output must
  // still end in Success. The refusals mostly concern sizes. A range from 0 to 1e12 in steps of 1
  // would need 1e12 elements, more than int32 can count. In the slice mismatch, one index picks a
  // row of a {2, 3} output, so the update needs 3 values but brings 2. An unravel extent of 0
  // would mean dividing by zero. The fill texts hold printf conversions, which must not reach a
  // format string.
  return {
      {{"range_zero_step",
        Model(OpType::Range, {F({}, {0}), F({}, {10}), F({}, {0})})},
       true},
      {{"range_int_zero_step",
        Model(OpType::Range, {I({}, {0}), I({}, {5}), I({}, {0})})},
       true},
      {{"range_nan_limit",
        Model(OpType::Range, {F({}, {0}), F({}, {kNaN}), F({}, {1})})},
       true},
      {{"range_past_int32",
        Model(OpType::Range, {F({}, {0}), F({}, {1e12f}), F({}, {1})})},
       false},
      {{"linspace_negative_count",
        Model(OpType::LinSpace, {F({}, {0}), F({}, {1}), I({}, {-3})})},
       false},
      {{"scatter_nd_empty_tuples",
        Model(OpType::ScatterNd, {I({2, 0}, {}), F({2}, {1, 2}), I({1}, {4})})},
       false},
      {{"scatter_nd_slice_mismatch",
        Model(OpType::ScatterNd,
              {I({1, 1}, {0}), F({1, 2}, {1, 2}), I({2}, {2, 3})})},
       false},
      {{"scatter_nd_indices_outside",
        Model(OpType::ScatterNd,
              {I({3, 1}, {-1, 4, 99}), F({3}, {1, 2, 3}), I({1}, {4})})},
       true},
      {{"scatter_nd_negative_extent",
        Model(OpType::ScatterNd, {I({1, 1}, {0}), F({1}, {1}), I({1}, {-4})})},
       false},
      {{"one_hot_axis_out_of_range",
        Model(OpType::OneHot,
              {I({2}, {0, 1}), I({}, {3}), F({}, {1}), F({}, {0})}, OneHot(7))},
       false},
      {{"one_hot_negative_depth",
        Model(OpType::OneHot,
              {I({2}, {0, 1}), I({}, {-2}), F({}, {1}), F({}, {0})},
              OneHot(-1))},
       false},
      {{"one_hot_indices_outside",
        Model(OpType::OneHot,
              {I({3}, {-5, 3, 1000}), I({}, {3}), F({}, {1}), F({}, {0})},
              OneHot(0))},
       true},
      {{"unravel_zero_extent",
        Model(OpType::UnravelIndex, {I({2}, {1, 5}), I({2}, {3, 0})})},
       false},
      {{"unravel_negative_extent",
        Model(OpType::UnravelIndex, {I({1}, {1}), I({2}, {-3, 4})})},
       false},
      {{"segment_ids_jump_and_fall",
        Model(OpType::Segment,
              {F({3, 2}, {1, 2, 3, 4, 5, 6}), I({3}, {0, 5, 1})})},
       true},
      {{"band_part_vector", Model(OpType::MatrixBandPart,
                                  {F({3}, {1, 2, 3}), I({}, {0}), I({}, {0})})},
       false},
      {{"as_string_plain",
        Model(OpType::AsString, {In({2, 3})}, AsString("-", 9, 2))},
       true},
      {{"as_string_fill_s",
        Model(OpType::AsString, {F({2}, {1, 2})}, AsString("%s", 3, 1))},
       false},
      {{"as_string_fill_n",
        Model(OpType::AsString, {F({2}, {1, 2})}, AsString("%n", 3, 1))},
       false},
      {{"as_string_fill_wide",
        Model(OpType::AsString, {F({2}, {1, 2})}, AsString("%999999d", 3, 1))},
       false},
      {{"as_string_huge_width", Model(OpType::AsString, {F({2}, {1, 2})},
                                      AsString("", 999999999, 999999999))},
       false},
      {{"plugin_unregistered",
        Model(OpType::Plugin, {In({2})}, Plugin("nobody_registered_this"))},
       false},
      {{"set_diff_float",
        Model(OpType::SetDiff1D, {F({2}, {1, 2}), F({1}, {1})})},
       false},
      {{"unique_float", Model(OpType::Unique, {F({3}, {1, 1, 2})})}, false},
      {{"where_uint8_input", Model(OpType::Where, {In({2, 3}, 4)})}, true},
      {{"elu_without_table", Model(OpType::ELU, {In({4})})}, false},
      {{"threshold_without_table", Model(OpType::Threshold, {In({4})})}, false},
  };
}

// The trace names the model in a failure message, since all models share the same two checks.
TEST(MiscBadModelTest, RefusedOrRunNeverAFault) {
  for (const auto& [seed, runs] : BadModels()) {
    SCOPED_TRACE(seed.first);
    // Captures what the run prints so that it appears only beside a failed check; the text is
    // collected before the checks, which ends the capture.
    testing::internal::CaptureStdout();
    const ErrorCode code = testkit::RunModelSeed(seed);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A refusal may carry any code but Success, so a changed error code does not fail the test.
    if (runs)
      EXPECT_EQ(Success, code) << printed;
    else
      EXPECT_NE(Success, code) << printed;
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteMiscSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(MiscBadModelTest, DISABLED_WriteMiscSeeds) {
  // Drops the expected outcomes, because the writer takes only pairs of name and bytes.
  std::vector<Seed> seeds;
  for (const auto& entry : BadModels())
    seeds.push_back(entry.first);
  ASSERT_TRUE(testkit::WriteModelSeeds(seeds))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_misc_bad
}  // namespace Ulmo
