// Detection and region models whose counts disagree (locations and priors,
// boxes and anchors, scores and boxes), with regions and boxes outside the
// image or not numbers, pooled sizes of 0, k beyond the row and missing
// parameter lists: each run ends in a code, never a fault. The same models
// seed the session fuzzer.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_detection_bad {

using Seed = testkit::ModelSeed;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Inputs: {dims, packed} as model inputs (zeroed by the runner); constants
// given as float or int32 values.
struct Operand {
  std::vector<int> dims;
  // Integer constants are kept as floats too and converted when the model is built, which is exact
  // for the small counts and indices used here.
  std::vector<float> values;  // empty: a model input
  bool isInt = false;
  bool packed = false;
};

// Operands become in0, in1 and so on in list order, which is the order in which the operator sees
// its inputs. The outputs y0 onwards are added afterwards, so an operator with several results
// needs its count passed here.
std::vector<uint8_t> Model(OpType type,
                           const std::vector<Operand>& operands,
                           OpParameterUnion param = OpParameterUnion(),
                           int outputs = 1) {
  testkit::ModelBuilder m;
  std::vector<int> ins;
  for (size_t i = 0; i < operands.size(); ++i) {
    const Operand& o = operands[i];
    const std::string name = "in" + std::to_string(i);
    // An empty value list is what marks a model input, so a constant with no elements cannot be
    // expressed this way.
    if (o.values.empty()) {
      ins.push_back(m.addInput(name, o.dims, 1, o.packed ? 2 : -1));
    } else if (o.isInt) {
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

// Gives a model input, whose values the runner supplies. The packed flag matters for operators
// that expect channel blocks, while post-processing and the crop images use the plain layout.
Operand In(std::vector<int> dims, bool packed = false) {
  return {std::move(dims), {}, false, packed};
}
// A constant is stored in the model itself, so its values can take part in what is refused, such
// as a NaN region or a short image info.
Operand F(std::vector<int> dims, std::vector<float> v) {
  return {std::move(dims), std::move(v)};
}
// Used for the sizes, limits and indices that operators read as int32.
Operand I(std::vector<int> dims, std::vector<float> v) {
  return {std::move(dims), std::move(v), true};
}

// Each prior needs 4 location values and one score per class. The prior tensor in the seeds holds
// 12 coordinates, hence 3 priors: 8 location values cover just 2 of them, and with 3 classes 2
// scores stand against the 9 required.
OpParameterUnion DetectionOutput(int classes) {
  DetectionOutputParamsT p;
  p.classCount = classes;
  p.nmsThreshold = 0.5f;
  p.keepTopK = 10;
  return testkit::makeParam(OpParameter::DetectionOutputParams, p);
}

// numClasses is fixed at 2, so the sound seeds give 3 score columns, one of them for the
// background. The overflow seed asks for 1275024 detections of 24640 classes, about 3.1 * 10^10
// rows, where an int ends near 2.1 * 10^9. The sound scale list has 4 entries, one per box value.
OpParameterUnion PostProcess(std::vector<float> scales,
                             bool regular,
                             int detections = 3,
                             int classesPerDetection = 1) {
  DetectionPostProcessParamsT p;
  p.maxDetections = detections;
  p.maxClassesPerDetection = classesPerDetection;
  p.numClasses = 2;
  p.iouThreshold = 0.5f;
  p.useRegularNMS = regular;
  p.centerSizeEncoding = std::move(scales);
  return testkit::makeParam(OpParameter::DetectionPostProcessParams, p);
}

// A scale of 1 keeps region coordinates in map pixels. A region row is an image index followed by
// x1, y1, x2, y2, so index 7 on a batch of 1 and corners at 100 on a 4 x 4 map are both outside,
// yet have to run.
OpParameterUnion Roi(int w, int h) {
  RoiPoolingParamsT p;
  p.pooledWidth = w;
  p.pooledHeight = h;
  p.spatialScale = 1.0f;
  return testkit::makeParam(OpParameter::RoiPoolingParams, p);
}

// With blobs there is one ratio and one scale, so one anchor per position: 2 score channels and 4
// delta channels are sound, and 2 delta channels are too few. Without blobs the two lists are
// absent, not empty.
OpParameterUnion Proposal(bool blobs) {
  ProposalParamsT p;
  p.featStride = 16;
  p.baseSize = 16;
  p.afterNmsTopN = 4;
  p.nmsThreshold = 0.7f;
  if (blobs) {
    p.ratios = std::make_unique<BlobT>();
    p.ratios->floatData = {1};
    p.scales = std::make_unique<BlobT>();
    p.scales->floatData = {1};
  }
  return testkit::makeParam(OpParameter::ProposalParams, std::move(p));
}

// The seed passes axis 10000 for a packed input, which must be refused; the operator test in the
// next file expects the same for that axis.
OpParameterUnion ArgMax(int axis, int topK) {
  ArgMaxParamsT p;
  p.axis = axis;
  p.topK = topK;
  return testkit::makeParam(OpParameter::ArgMaxParams, p);
}

// The variance list is the part under test: the seed passes 2 values and must be refused. The
// single minimum size keeps the rest of the parameters filled in.
OpParameterUnion PriorBox(std::vector<float> variances) {
  PriorBoxParamsT p;
  p.minSizes = {30};
  p.variances = std::move(variances);
  return testkit::makeParam(OpParameter::PriorBoxParams, std::move(p));
}

// Each model and whether it must run (true) or be refused (false).
std::vector<std::pair<Seed, bool>> BadModels() {
  // The full image in normalised corner form, so in the seed that uses it just the image index is
  // wrong.
  const std::vector<float> box = {0, 0, 1, 1};
  // The flag sits beside each model, so an entry cannot be added without deciding its outcome. Bad
  // values, such as NaN or a region off the map, are mostly expected to run, while counts that
  // would send a read past the end of a tensor are expected to be refused. A k beyond the row and
  // an image index outside the batch belong to the first group.
  return {
      {{"detout_location_prior_mismatch",
        Model(OpType::DetectionOutput,
              {In({1, 8, 1, 1}, true), In({1, 6, 1, 1}, true),
               In({1, 2, 12, 1}, true)},
              DetectionOutput(2))},
       false},
      {{"detout_short_scores",
        Model(OpType::DetectionOutput,
              {In({1, 12, 1, 1}, true), In({1, 2, 1, 1}, true),
               In({1, 2, 12, 1}, true)},
              DetectionOutput(3))},
       false},
      {{"postprocess_boxes_anchors_mismatch",
        Model(OpType::DetectionPostProcess,
              {In({1, 3, 4}), In({1, 3, 3}), In({2, 4})},
              PostProcess({10, 10, 5, 5}, false), 4)},
       false},
      {{"postprocess_short_scales",
        Model(OpType::DetectionPostProcess,
              {In({1, 2, 4}), In({1, 2, 3}), In({2, 4})},
              PostProcess({10, 10}, false), 4)},
       false},
      {{"postprocess_regular", Model(OpType::DetectionPostProcess,
                                     {In({1, 2, 4}), In({1, 2, 3}), In({2, 4})},
                                     PostProcess({10, 10, 5, 5}, true), 4)},
       false},
      // Detections times classes past an int: refused, not sized negative.
      {{"postprocess_detections_overflow",
        Model(OpType::DetectionPostProcess,
              {In({1, 2, 4}), In({1, 2, 3}), In({2, 4})},
              PostProcess({10, 10, 5, 5}, false, 1275024, 24640), 4)},
       false},
      {{"postprocess_sound", Model(OpType::DetectionPostProcess,
                                   {In({1, 2, 4}), In({1, 2, 3}), In({2, 4})},
                                   PostProcess({10, 10, 5, 5}, false), 4)},
       true},
      {{"roi_region_outside",
        Model(OpType::ROIPooling,
              {In({1, 4, 4, 4}, true), F({1, 5}, {0, 100, 100, 200, 200})},
              Roi(2, 2))},
       true},
      {{"roi_image_outside",
        Model(OpType::ROIPooling,
              {In({1, 4, 4, 4}, true), F({1, 5}, {7, 0, 0, 2, 2})}, Roi(2, 2))},
       true},
      {{"roi_nan_region",
        Model(OpType::ROIPooling,
              {In({1, 4, 4, 4}, true), F({1, 5}, {kNaN, kNaN, 0, kNaN, 2})},
              Roi(2, 2))},
       true},
      // No cells: the plan has nothing to run.
      {{"roi_pooled_0",
        Model(OpType::ROIPooling,
              {In({1, 4, 4, 4}, true), F({1, 5}, {0, 0, 0, 2, 2})}, Roi(0, 2))},
       true},
      {{"roi_pooled_negative",
        Model(OpType::ROIPooling,
              {In({1, 4, 4, 4}, true), F({1, 5}, {0, 0, 0, 2, 2})},
              Roi(2, -3))},
       false},
      {{"crop_box_outside", Model(OpType::CropAndResize,
                                  {In({1, 4, 4, 2}), F({1, 4}, {-1, -1, 3, 3}),
                                   I({1}, {0}), I({2}, {3, 3})})},
       true},
      {{"crop_index_outside",
        Model(OpType::CropAndResize,
              {In({1, 4, 4, 2}), F({1, 4}, box), I({1}, {5}), I({2}, {3, 3})})},
       true},
      {{"crop_nan_box", Model(OpType::CropAndResize,
                              {In({1, 4, 4, 2}), F({1, 4}, {kNaN, 0, kNaN, 1}),
                               I({1}, {0}), I({2}, {2, 2})})},
       true},
      {{"crop_fewer_indices_than_boxes",
        Model(OpType::CropAndResize,
              {In({1, 4, 4, 2}), F({2, 4}, {0, 0, 1, 1, 0, 0, 1, 1}),
               I({1}, {0}), I({2}, {2, 2})})},
       false},
      {{"topk_k_beyond_row",
        Model(OpType::TopKV2, {In({2, 3}), I({1}, {5})}, {}, 2)},
       true},
      {{"nms_nan_boxes",
        Model(OpType::NonMaxSuppressionV2,
              {F({2, 4}, {kNaN, 0, 1, 1, 0, 0, 1, 1}), F({2}, {0.5f, kNaN}),
               I({1}, {3}), F({1}, {0.5f})})},
       true},
      {{"nms_fewer_scores_than_boxes",
        Model(OpType::NonMaxSuppressionV2,
              {F({3, 4}, std::vector<float>(12, 1.0f)), F({1}, {0.5f}),
               I({1}, {3}), F({1}, {0.5f})})},
       false},
      {{"proposal_missing_blobs",
        Model(OpType::Proposal,
              {In({1, 2, 2, 2}, true), In({1, 4, 2, 2}, true),
               F({3}, {100, 100, 1})},
              Proposal(false))},
       false},
      {{"proposal_short_image_info",
        Model(OpType::Proposal,
              {In({1, 2, 2, 2}, true), In({1, 4, 2, 2}, true),
               F({2}, {100, 100})},
              Proposal(true))},
       false},
      {{"proposal_fewer_deltas_than_anchors",
        Model(OpType::Proposal,
              {In({1, 2, 2, 2}, true), In({1, 2, 2, 2}, true),
               F({3}, {100, 100, 1})},
              Proposal(true))},
       false},
      {{"gridsample_grid_one_value",
        Model(OpType::GridSample, {In({1, 4, 3, 3}, true), In({1, 2, 2, 1})})},
       false},
      {{"argmax_packed_whole_axis",
        Model(OpType::ArgMax, {In({1, 4, 2, 2}, true)}, ArgMax(10000, 1))},
       false},
      {{"priorbox_short_variances",
        Model(OpType::PriorBox,
              {In({1, 4, 2, 2}, true), In({1, 3, 8, 8}, true)},
              PriorBox({0.1f, 0.1f}))},
       false},
  };
}

TEST(DetectionBadModelTest, RefusedOrRunNeverAFault) {
  // The list is built once and lives until the loop ends, so binding to its elements by reference
  // copies no model bytes.
  for (const auto& [seed, runs] : BadModels()) {
    SCOPED_TRACE(seed.first);
    testing::internal::CaptureStdout();
    const ErrorCode code = testkit::RunModelSeed(seed);
    // Ends the capture before the checks run, and keeps the operator's own message to explain an
    // unexpected code.
    const std::string printed = testing::internal::GetCapturedStdout();
    if (runs)
      EXPECT_EQ(Success, code) << printed;
    else
      EXPECT_NE(Success, code) << printed;
  }
}

// A fuzzer-found model giving a shape operator no input: the size rules
// and geometry must refuse it, not read an input that is not there.
TEST(DetectionBadModelTest, ShapeOperatorWithoutAnInputIsRefused) {
  // This model is read from the stored corpus and not built here, so the test depends on that file
  // being present.
  const testkit::ModelSeed seed =
      testkit::ReadCorpusSeed(TAVO_ULMO_SCHEMA, "shape_op_without_input");
  // Without this check a missing file could pass: a model of no bytes would be refused as well,
  // for a reason that has nothing to do with the operator.
  ASSERT_FALSE(seed.second.empty());
  testing::internal::CaptureStdout();
  EXPECT_NE(Success, testkit::RunModelSeed(seed));
  // The text is dropped, but the call is still needed, since it ends the capture and restores
  // standard output.
  testing::internal::GetCapturedStdout();
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteDetectionSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(DetectionBadModelTest, DISABLED_WriteDetectionSeeds) {
  // Keeps just the models. The expected outcome has no place in a fuzzer seed, which merely has to
  // be loaded and run.
  std::vector<Seed> seeds;
  for (const auto& entry : BadModels())
    seeds.push_back(entry.first);
  // Fails the run when nothing can be written, so a wrong or unset folder is not mistaken for a
  // refreshed corpus.
  ASSERT_TRUE(testkit::WriteModelSeeds(seeds))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_detection_bad
}  // namespace Ulmo
