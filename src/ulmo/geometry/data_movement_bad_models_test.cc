// Models of the data-movement and reduction operators with empty extents,
// out-of-range axes, negative and oversized pads, blocks and steps of 0,
// crop boxes past the input and mixed element widths: each run ends in a
// code, never a fault. The same models seed the session fuzzer.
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
namespace test_data_movement_bad {

using Seed = testkit::ModelSeed;

// Input "x" of `dims` (float, or `dataType`), int32 constants, one op.
std::vector<uint8_t> Model(OpType type,
                           const std::vector<int>& dims,
                           const std::vector<std::vector<int32_t>>& consts,
                           OpParameterUnion param = OpParameterUnion(),
                           int dataType = 1,
                           int extraInputs = 0) {
  // Inputs reach the op in the order x, extra inputs, constants. Operators tell their inputs apart
  // by position, so a case lists its constants in the order its operator reads them.
  testkit::ModelBuilder m;
  std::vector<int> ins = {m.addInput("x", dims, dataType, 0)};
  // Extra inputs keep the extents of x but take type code 6 instead of dataType. With one extra
  // input, a Concat gets two equal shapes whose element types differ.
  for (int i = 0; i < extraInputs; ++i)
    ins.push_back(m.addInput("x" + std::to_string(i), dims, 6, 0));
  // Constants are flat: the shape is the length of the vector, so a case makes one too short just
  // by listing fewer values.
  for (size_t i = 0; i < consts.size(); ++i) {
    ins.push_back(m.addConstInt32("c" + std::to_string(i),
                                  {static_cast<int>(consts[i].size())},
                                  consts[i]));
  }
  m.addOp(type, "op", ins, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

template <typename T>
OpParameterUnion P(OpParameter tag, T t) {
  return testkit::makeParam(tag, std::move(t));
}

// The test below compares these names to choose the expected outcome, so renaming a seed changes
// what is demanded of it.
std::vector<Seed> BadDataMovementModels() {
  AxisParamsT axis5;
  axis5.axis = 5;
  PaddingParamsT reflect;
  reflect.mode = 1;
  DepthSpaceParamsT block0;
  CropParamsT crop;
  crop.axis = 1;
  crop.offsets = {7};
  ReductionParamsT reduceFar;
  reduceFar.dims = {9};
  // Two gamma values meet rows of 4, the last extent of {2, 3, 4}. Beta has the same length as
  // gamma, so gamma is not dropped for want of a matching beta.
  LayerNormParamsT shortGamma;
  shortGamma.axis = {0};
  shortGamma.gamma = {1, 1};
  shortGamma.beta = {0, 0};
  std::vector<Seed> seeds;
  seeds.push_back(
      {"dm_concat_axis_outside",
       Model(OpType::Concat, {2, 3}, {}, P(OpParameter::AxisParams, axis5))});
  seeds.push_back({"dm_concat_mixed_widths", Model(OpType::Concat, {2, 3}, {},
                                                   OpParameterUnion(), 1, 1)});
  seeds.push_back(
      {"dm_pad_negative", Model(OpType::Padding, {2, 3}, {{-1, 0, 0, 0}})});
  // Pads come in before/after pairs per axis. Each extent still fits an int32, 2^30 + 2 and 2^30 +
  // 3, but their product is near 2^60.
  seeds.push_back({"dm_pad_oversized",
                   Model(OpType::Padding, {2, 3}, {{0, 1 << 30, 0, 1 << 30}})});
  // The pad of 3 before axis 1 equals its extent; mode 1 can mirror at most 2 elements there.
  seeds.push_back(
      {"dm_pad_reflect_wide", Model(OpType::Padding, {2, 3}, {{0, 0, 3, 0}},
                                    P(OpParameter::PaddingParams, reflect))});
  seeds.push_back(
      {"dm_pad_empty", Model(OpType::Padding, {0, 3}, {{1, 1, 1, 1}})});
  seeds.push_back(
      {"dm_depth_block0", Model(OpType::DepthToSpace, {1, 8, 2, 2}, {},
                                P(OpParameter::DepthSpaceParams, block0))});
  seeds.push_back(
      {"dm_space_batch_block0",
       Model(OpType::SpaceToBatchND, {1, 1, 4, 4}, {{0, 2}, {0, 0, 0, 0}})});
  seeds.push_back({"dm_space_batch_short_pads",
                   Model(OpType::SpaceToBatchND, {1, 1, 4, 4}, {{2, 2}, {0}})});
  seeds.push_back({"dm_strided_step0", Model(OpType::StridedSlice, {5, 6},
                                             {{0, 0}, {5, 6}, {1, 0}})});
  // Begin, end and step are in range here; the seven dimensions are what gets it refused.
  seeds.push_back(
      {"dm_strided_7d",
       Model(OpType::StridedSlice, {1, 1, 1, 1, 1, 1, 1}, {{0}, {1}, {1}})});
  seeds.push_back(
      {"dm_crop_past_end", Model(OpType::Crop, {1, 3, 8, 8}, {},
                                 P(OpParameter::CropParams, crop), 1, 0)});
  // Axis 0 starts at 3 and takes 2, so it would end at 5 on an extent of 4.
  seeds.push_back({"dm_slicetf_past_end",
                   Model(OpType::SliceTf, {4, 5}, {{3, 0}, {2, 5}})});
  seeds.push_back({"dm_tile_empty", Model(OpType::Tile, {0, 3}, {{2, 2}})});
  // Of the rows 9, -4 and 2, just the last lies inside the extent of 5.
  seeds.push_back(
      {"dm_gather_outside", Model(OpType::Gather, {5, 3}, {{9, -4, 2}})});
  seeds.push_back(
      {"dm_gathernd_outside", Model(OpType::GatherND, {4, 5}, {{7, 9}})});
  seeds.push_back(
      {"dm_reverse_axis_outside", Model(OpType::Reverse, {2, 3}, {{4}})});
  seeds.push_back({"dm_reduce_axis_outside",
                   Model(OpType::Reduction, {2, 3}, {},
                         P(OpParameter::ReductionParams, reduceFar))});
  seeds.push_back({"dm_reduce_empty", Model(OpType::Reduction, {0, 3}, {{0}})});
  seeds.push_back({"dm_layer_norm_short_gamma",
                   Model(OpType::LayerNorm, {2, 3, 4}, {},
                         P(OpParameter::LayerNormParams, shortGamma))});
  return seeds;
}

TEST(DataMovementBadModelTest, RefusedOrRunNeverAFault) {
  for (const Seed& seed : BadDataMovementModels()) {
    SCOPED_TRACE(seed.first);
    // Refusals print messages, which are captured and dropped. The capture has to be closed within
    // the same pass, as gtest allows one stdout capturer at a time.
    testing::internal::CaptureStdout();
    const ErrorCode code = testkit::RunModelSeed(seed);
    testing::internal::GetCapturedStdout();
    // Gathers outside the data copy zeros; an empty padding or reduction
    // runs; the rest are refused.
    const bool runs = seed.first == "dm_gather_outside" ||
                      seed.first == "dm_gathernd_outside";
    // There are three outcomes: the gathers must succeed, the three empty-extent seeds may end in
    // either code, and the others must fail. A new seed lands in the last group unless its name is
    // added here.
    if (runs)
      EXPECT_EQ(Success, code);
    else if (seed.first != "dm_pad_empty" && seed.first != "dm_reduce_empty" &&
             seed.first != "dm_tile_empty")
      EXPECT_NE(Success, code);
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteDataMovementSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(DataMovementBadModelTest, DISABLED_WriteDataMovementSeeds) {
  // Taking the list from the same function as the test keeps the fuzzer seeds and the tested
  // models identical.
  ASSERT_TRUE(testkit::WriteModelSeeds(BadDataMovementModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_data_movement_bad
}  // namespace Ulmo
