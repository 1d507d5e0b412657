// Detection and region operators run as single executions on host tensors:
// suppression and top-k selection with their tie rules, region pooling,
// crop-and-resize, detection post-processing, and the refusals of inputs
// that would be read past their ends.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/detection_kernels.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_detection.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_detection_ops {

using TensorPtr = std::unique_ptr<Tensor>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a plain host tensor from a value list. The element type follows T: float gives float32
// and any other type is labelled int32, so T has to be one of those two for the copied bytes to
// make sense.
template <typename T = float>
TensorPtr Plain(const std::vector<int>& shape, const std::vector<T>& values) {
  TensorPtr t(Tensor::create(
      shape, std::is_same_v<T, float> ? kFloat32 : kInt32, nullptr));
  // Zeroed first, so a list that is short or empty leaves the remaining elements at 0. Some tests
  // below rely on this for their outputs.
  std::memset(t->buffer(), 0, t->size());
  if (!values.empty()) {
    // The smaller of the two sizes is copied. A longer list is cut at the end of the tensor, which
    // lets one filler list serve outputs of different shapes.
    std::memcpy(t->buffer(), values.data(),
                std::min<size_t>(t->size(), values.size() * sizeof(T)));
  }
  return t;
}

// A packed [n, c, h, w] tensor from channel-first values.
TensorPtr Packed(const std::vector<int>& shape,
                 const std::vector<float>& nchw) {
  TensorPtr t(Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE_C4));
  // The layout is also written into the descriptor, since the operators under test decide from it
  // how to read the tensor.
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  // Clears the unused lanes as well: 5 channels take two blocks of 4, and the last three lanes of
  // the second have no value of their own.
  std::memset(t->buffer(), 0, t->size());
  const int n = shape[0], c = shape[1], area = shape[2] * shape[3];
  float* p = t->host<float>();
  for (size_t i = 0; i < nchw.size(); ++i) {
    const int b = i / (c * area), ch = i / area % c, a = i % area;
    // Blocks of 4 channels are outermost, then the batch, then the pixel, with the channel's lane
    // innermost. For shape {1, 5, 4, 4}, value 73 is channel 4, pixel 9: block 1, lane 0, so it
    // lands at (16 + 9) * 4 = 100.
    p[((ch / 4 * n + b) * area + a) * 4 + ch % 4] = nchw[i];
  }
  return t;
}

// Reads with the same index formula that Packed writes with, so the two must change together. With
// batch 2 and an area of 6, image 1, channel 4, pixel 2 is at ((2 + 1) * 6 + 2) * 4 = 80.
float PackedAt(const Tensor* t, int b, int ch, int a) {
  const int n = t->length(0), area = t->length(2) * t->length(3);
  return t->host<float>()[((ch / 4 * n + b) * area + a) * 4 + ch % 4];
}

// Gives each test a fresh CPU runtime and backend, and runs operators directly through their
// creators, without a session or size inference. That is why the tests shape their outputs by
// hand, including wrong shapes that a planned model might not produce.
class DetectionOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration fills the creator table that Run looks into, so it has to come before the first
    // lookup.
    registerEngineOnce();
    BackendInfo info;
    // Two threads, so that operators which divide their work do so in these tests too.
    info.numThread = 2;
    runtime_.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend_.reset(static_cast<CPUBackend*>(runtime_->onCreate(nullptr)));
  }

  // Creates the execution of `type` and runs onResize, then onExecute when
  // that succeeded; the first failing code, or Success.
  ErrorCode Run(OpType type,
                OpParameterUnion param,
                const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs,
                std::string* printed = nullptr) {
    // The operator handed to the creator points into these bytes. They are declared before the
    // execution and therefore outlive it.
    const auto bytes = testkit::packOp(type, std::move(param), "op");
    const CPUBackend::Creator* creator =
        CPUBackend::getCreator(static_cast<int32_t>(type));
    // Leaves before the capture begins; returning after it would leave standard output redirected
    // for the rest of the test.
    if (!creator)
      return NotImplemented;
    ::testing::internal::CaptureStdout();
    // A creator may answer with null to decline the operator, which is reported below as
    // NotImplemented. Tests that expect a refusal at creation check for that code.
    std::unique_ptr<Execution> e(creator->onCreate(
        inputs, outputs, testkit::rootOp(bytes), backend_.get()));
    ErrorCode code = e ? e->onResize(inputs, outputs) : NotImplemented;
    // Execution is tried just after a successful resize, as a refused plan may have left its sizes
    // unset.
    if (code == Success)
      code = e->onExecute(inputs, outputs);
    // Messages written through stdio may still sit in its buffer, and would be missing from the
    // captured text without this flush.
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed)
      *printed = out;
    return code;
  }

  // Members are destroyed in reverse order, so the backend goes before the runtime that created
  // it. Swapping these two lines would turn that round.
  std::unique_ptr<CPURuntime> runtime_;
  std::unique_ptr<CPUBackend> backend_;
};

TEST(DetectionKernelsTest, SuppressionKeepsTheBestOfEachOverlap) {
  // Boxes are four corner values each, one after another, so a case holds four times as many box
  // values as scores. kept lists box indices in the order of selection.
  struct Case {
    const char* name;
    std::vector<float> boxes, scores;
    int maxOutputs;
    float iou, scoreThreshold;
    std::vector<int32_t> kept;
  };
  // The threshold case uses boxes 2 wide that overlap by 1: intersection 1, union 3, IoU 1/3, and
  // equality does not suppress. For the four equal scores, taking 0 off the heap lifts 1 to the
  // top and puts 3 in its place, so 3 leaves before 2. A score must exceed the score threshold,
  // which shuts out NaN and -inf even at -FLT_MAX.
  const Case kCases[] = {
      {"identical boxes 0.9 / 0.8 at 0.5",
       {0, 0, 1, 1, 0, 0, 1, 1},
       {0.8f, 0.9f},
       10,
       0.5f,
       -FLT_MAX,
       {1}},
      {"disjoint boxes at threshold 0",
       {0, 0, 1, 1, 2, 2, 3, 3},
       {0.5f, 0.7f},
       10,
       0.0f,
       -FLT_MAX,
       {1, 0}},
      {"a degenerate box neither suppresses nor is suppressed",
       {0, 0, 0, 1, 0, 0, 1, 1},
       {0.9f, 0.8f},
       10,
       0.0f,
       -FLT_MAX,
       {0, 1}},
      {"swapped bounds are the same box",
       {1, 1, 0, 0, 0, 0, 1, 1},
       {0.9f, 0.8f},
       10,
       0.5f,
       -FLT_MAX,
       {0}},
      {"IoU exactly at the threshold keeps both",
       {0, 0, 2, 1, 1, 0, 3, 1},
       {0.9f, 0.8f},
       10,
       1.0f / 3.0f,
       -FLT_MAX,
       {0, 1}},
      {"max outputs 0", {0, 0, 1, 1}, {0.9f}, 0, 0.5f, -FLT_MAX, {}},
      {"max outputs above the box count",
       {0, 0, 1, 1, 5, 5, 6, 6},
       {0.1f, 0.2f},
       100,
       0.5f,
       -FLT_MAX,
       {1, 0}},
      {"NaN and -inf scores are no candidates",
       {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5},
       {kNaN, -kInf, 0.1f},
       10,
       0.5f,
       -FLT_MAX,
       {2}},
      {"equal scores follow the heap: left child first",
       {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7},
       {0.5f, 0.5f, 0.5f, 0.5f},
       10,
       0.5f,
       -FLT_MAX,
       {0, 1, 3, 2}},
      {"score threshold is strict",
       {0, 0, 1, 1, 2, 2, 3, 3},
       {0.3f, 0.31f},
       10,
       0.5f,
       0.3f,
       {1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stale 42 shows that the result is cleared first. It would stay at the front if
    // selections were just appended, and the case with max outputs 0 would not come back empty.
    std::vector<int32_t> kept = {42};
    suppressOverlappingBoxes(c.boxes.data(), c.scores.data(),
                             static_cast<int>(c.scores.size()), c.maxOutputs,
                             &kept, c.iou, c.scoreThreshold);
    EXPECT_EQ(c.kept, kept);
  }
}

TEST(DetectionKernelsTest, TopKOrdersByValueThenIndex) {
  // The value written into slots past the end of a short row. Their index is -1, so a caller can
  // tell them from a real element.
  constexpr float kLow = std::numeric_limits<float>::lowest();
  struct Case {
    const char* name;
    std::vector<float> row;
    int k;
    std::vector<float> values;
    std::vector<int32_t> indices;
  };
  // In {5, 1, 5, 7} the 7 comes first, then the two fives by position, giving indices 3, 0, 2.
  // When ties meet the cut, as in {1, 3, 3, 3} with k 2, the earlier positions 1 and 2 stay and 3
  // is dropped.
  const Case kCases[] = {
      {"{5, 1, 5, 7}, k 3", {5, 1, 5, 7}, 3, {7, 5, 5}, {3, 0, 2}},
      {"ties at the boundary keep the earlier",
       {1, 3, 3, 3},
       2,
       {3, 3},
       {1, 2}},
      {"k above the row: lowest and -1 after it",
       {2, 1},
       3,
       {2, 1, kLow},
       {0, 1, -1}},
      {"k equal to the row", {0, -1, 4}, 3, {4, 0, -1}, {2, 0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Filled with 99, a value that no case expects, so a slot that was not written shows up in the
    // comparison.
    std::vector<float> values(c.k, 99.0f);
    std::vector<int32_t> indices(c.k, 99);
    topKFloat(static_cast<int>(c.row.size()), 1, c.row.data(), c.k,
              indices.data(), values.data());
    EXPECT_EQ(c.values, values);
    EXPECT_EQ(c.indices, indices);
    // The rows hold whole numbers, so the integer version sees the same order and the same ties.
    // Just the indices are compared, because the filler value of a short row differs between the
    // two types.
    std::vector<int32_t> ints(c.row.begin(), c.row.end());
    std::vector<int32_t> intValues(c.k);
    topKInt32(static_cast<int>(ints.size()), 1, ints.data(), c.k,
              indices.data(), intValues.data());
    EXPECT_EQ(c.indices, indices);
  }
  // k <= 0 writes nothing.
  const float row[] = {1, 2};
  // Both start at 7 and must still be 7 after the calls with k 0 and k -3, which also shows that a
  // negative k is not turned into a large count.
  float value = 7;
  int32_t index = 7;
  topKFloat(2, 1, row, 0, &index, &value);
  topKFloat(2, 1, row, -3, &index, &value);
  EXPECT_EQ(7, index);
  EXPECT_EQ(7.0f, value);
}

TEST_F(DetectionOpsTest, TopKV2FirstMaximumAndRefusals) {
  // k = 1: equal maxima at 2 and 9 of a row of 12 give 2; a row of 3 is
  // scanned from element 0.
  {
    std::vector<float> data(12, 0.0f);
    // Two equal maxima far apart, so a scan that works on several elements at a time must still
    // report the earlier one.
    data[2] = data[9] = 5.0f;
    // k is passed as an input tensor, not as a parameter, so its value is known just when the
    // operator runs.
    auto x = Plain({1, 12}, data);
    auto k = Plain<int32_t>({1}, {1});
    auto v = Plain({1, 1}, std::vector<float>{0});
    auto i = Plain<int32_t>({1, 1}, {0});
    ASSERT_EQ(Success,
              Run(OpType::TopKV2, {}, {x.get(), k.get()}, {v.get(), i.get()}));
    EXPECT_EQ(2, i->host<int32_t>()[0]);
    EXPECT_EQ(5.0f, v->host<float>()[0]);
  }
  {
    // The first row has its maximum 3 at index 1. The second has 9 at both ends and must give 0,
    // which fails if element 0 is skipped or a later tie wins.
    auto x = Plain({2, 3}, std::vector<float>{1, 3, 2, 9, -1, 9});
    auto k = Plain<int32_t>({1}, {1});
    auto v = Plain({2, 1}, std::vector<float>{0, 0});
    auto i = Plain<int32_t>({2, 1}, {0, 0});
    ASSERT_EQ(Success,
              Run(OpType::TopKV2, {}, {x.get(), k.get()}, {v.get(), i.get()}));
    EXPECT_EQ((std::vector<int32_t>{1, 0}),
              std::vector<int32_t>(i->host<int32_t>(), i->host<int32_t>() + 2));
  }
  // An unsupported type is refused, not reported as done.
  {
    // Created without values, as the refusal depends on the element type and not on the contents.
    TensorPtr x(
        Tensor::create({1, 4}, ElementType(ElementType::kInt, 8), nullptr));
    auto k = Plain<int32_t>({1}, {2});
    auto v = Plain({1, 2}, std::vector<float>{0, 0});
    auto i = Plain<int32_t>({1, 2}, {0, 0});
    std::string printed;
    EXPECT_EQ(Unsupported, Run(OpType::TopKV2, {}, {x.get(), k.get()},
                               {v.get(), i.get()}, &printed));
    EXPECT_NE(std::string::npos,
              printed.find("TopKV2 data type not supported"));
  }
  // Outputs planned smaller than rows x k are refused.
  {
    // Two rows with k 3 need 6 slots in each output, but the outputs have 2. Writing the result
    // would run past their end, so the call must fail before that.
    auto x = Plain({2, 4}, std::vector<float>(8, 1.0f));
    auto k = Plain<int32_t>({1}, {3});
    auto v = Plain({2, 1}, std::vector<float>{0, 0});
    auto i = Plain<int32_t>({2, 1}, {0, 0});
    EXPECT_EQ(InputDataError,
              Run(OpType::TopKV2, {}, {x.get(), k.get()}, {v.get(), i.get()}));
  }
}

TEST_F(DetectionOpsTest, NonMaxSuppressionV2WritesSelectionOrder) {
  // Boxes 0 and 1 share an area of 1 out of a union of 1.1, an IoU of about 0.91, well above 0.5.
  // By score the order is box 1, box 2, box 0, so box 1 removes box 0 and box 2 stands alone.
  auto boxes =
      Plain({3, 4}, std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1.1f, 5, 5, 6, 6});
  auto scores = Plain({3}, std::vector<float>{0.5f, 0.9f, 0.7f});
  auto limit = Plain<int32_t>({1}, {3});
  auto iou = Plain({1}, std::vector<float>{0.5f});
  // -7 is no valid index, so a slot the operator did not write can be recognised.
  auto out = Plain<int32_t>({3}, {-7, -7, -7});
  ASSERT_EQ(Success, Run(OpType::NonMaxSuppressionV2, {},
                         {boxes.get(), scores.get(), limit.get(), iou.get()},
                         {out.get()}));
  // Box 0 is suppressed by box 1; the slot after the selection is untouched.
  EXPECT_EQ(
      (std::vector<int32_t>{1, 2, -7}),
      std::vector<int32_t>(out->host<int32_t>(), out->host<int32_t>() + 3));
  // Fewer scores than boxes would be read past the end.
  auto short_scores = Plain({2}, std::vector<float>{0.5f, 0.9f});
  EXPECT_EQ(InputDataError,
            Run(OpType::NonMaxSuppressionV2, {},
                {boxes.get(), short_scores.get(), limit.get(), iou.get()},
                {out.get()}));
}

// The width comes before the height here, while tensor shapes put the height first.
OpParameterUnion RoiParam(int pooledW, int pooledH, float scale) {
  RoiPoolingParamsT p;
  p.pooledWidth = pooledW;
  p.pooledHeight = pooledH;
  p.spatialScale = scale;
  return testkit::makeParam(OpParameter::RoiPoolingParams, p);
}

TEST_F(DetectionOpsTest, ROIPoolingCellsAndOutsideRegions) {
  // One image of 5 channels (a second, padded block) on a 4 x 4 map whose
  // value is 100 * channel + 10 * row + column.
  std::vector<float> map(5 * 16);
  // Each value spells out its own position: 421 is channel 4, row 2, column 1. A wrong pixel, row
  // or channel can be read off a failure directly.
  for (int c = 0; c < 5; ++c) {
    for (int a = 0; a < 16; ++a)
      map[c * 16 + a] = 100.0f * c + 10.0f * (a / 4) + a % 4;
  }
  auto x = Packed({1, 5, 4, 4}, map);
  struct Case {
    const char* name;
    std::vector<float> region;
    float scale;
    std::vector<float> channel4;  // 2 x 2 cells of channel 4
  };
  // For the whole map each cell covers 2 x 2 pixels, and its maximum is the lower right one: 411,
  // 413, 431 and 433. A coordinate of 7.9 scaled by 0.0625 is 0.49, which rounds to pixel 0, hence
  // 400. Regions that select nothing give 0 rather than an error.
  const Case kCases[] = {
      {"one pixel fills all four cells",
       {0, 1, 2, 1, 2},
       1.0f,
       {421, 421, 421, 421}},
      {"whole map in quarters", {0, 0, 0, 3, 3}, 1.0f, {411, 413, 431, 433}},
      {"outside the map gives 0", {0, 10, 10, 12, 12}, 1.0f, {0, 0, 0, 0}},
      {"7.9 x 0.0625 rounds to 0",
       {0, 7.9f, 7.9f, 7.9f, 7.9f},
       0.0625f,
       {400, 400, 400, 400}},
      {"image index outside the batch gives 0",
       {1, 0, 0, 3, 3},
       1.0f,
       {0, 0, 0, 0}},
      {"negative image index gives 0", {-1, 0, 0, 3, 3}, 1.0f, {0, 0, 0, 0}},
      {"NaN image index gives 0", {kNaN, 0, 0, 3, 3}, 1.0f, {0, 0, 0, 0}},
      {"huge coordinates clamp",
       {0, 1e30f, -1e30f, kInf, kNaN},
       1.0f,
       {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto regions = Plain({1, 5}, c.region);
    TensorPtr out(
        Tensor::create({1, 5, 2, 2}, kFloat32, nullptr, Tensor::CAFFE_C4));
    TensorUtils::describe(out.get())->layout = DataFormat::NC4HW4;
    // Filled with a large non-zero pattern, so cells expected to be 0 pass just when the operator
    // has written them.
    std::memset(out->buffer(), 0x7f, out->size());
    ASSERT_EQ(Success, Run(OpType::ROIPooling, RoiParam(2, 2, c.scale),
                           {x.get(), regions.get()}, {out.get()}));
    // Channel 4 is the first lane of the second block, so this also checks that the block step is
    // right on the input and on the output.
    for (int a = 0; a < 4; ++a)
      EXPECT_EQ(c.channel4[a], PackedAt(out.get(), 0, 4, a)) << "cell " << a;
  }
  // Pooled sizes below 1 are refused at resize.
  auto regions = Plain({1, 5}, std::vector<float>{0, 0, 0, 1, 1});
  TensorPtr out(
      Tensor::create({1, 5, 1, 1}, kFloat32, nullptr, Tensor::CAFFE_C4));
  // Run directly, a pooled width of 0 reaches the resize step of the operator, which has to reject
  // it before dividing a region into that many cells.
  EXPECT_EQ(InputDataError, Run(OpType::ROIPooling, RoiParam(0, 2, 1.0f),
                                {x.get(), regions.get()}, {out.get()}));
  EXPECT_EQ(InputDataError, Run(OpType::ROIPooling, RoiParam(2, -1, 1.0f),
                                {x.get(), regions.get()}, {out.get()}));
  // Rows of fewer than 5 values would be read past their end.
  auto narrow = Plain({1, 4}, std::vector<float>{0, 0, 0, 1});
  EXPECT_EQ(InputDataError, Run(OpType::ROIPooling, RoiParam(1, 1, 1.0f),
                                {x.get(), narrow.get()}, {out.get()}));
}

// In the cases below method 0 interpolates between pixels and method 1 takes the nearest. The
// extrapolation value fills samples that fall outside the image.
OpParameterUnion CropParam(float extrapolation, int method) {
  CropAndResizeParamsT p;
  p.extrapolationValue = extrapolation;
  p.method = static_cast<int8_t>(method);
  return testkit::makeParam(OpParameter::CropAndResizeParams, p);
}

TEST_F(DetectionOpsTest, CropAndResizeSamplesAndExtrapolates) {
  // Two images of 11 x 3 pixels, depth 2: value = 1000 * image + 10 * row +
  // column, the second channel negated.
  const int h = 11, w = 3;
  std::vector<float> image(2 * h * w * 2);
  // Stored as image, row, column, depth. The second channel is the negative of the first, so
  // mixing up the two depth values cannot go unnoticed.
  for (int b = 0; b < 2; ++b) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const float v = 1000.0f * b + 10.0f * y + x;
        image[((b * h + y) * w + x) * 2] = v;
        image[((b * h + y) * w + x) * 2 + 1] = -v;
      }
    }
  }
  auto img = Plain({2, h, w, 2}, image);
  // Takes the crop size from the output tensor, so one helper serves cases of different sizes. The
  // depth of 2 is written into the index and must match the images above.
  auto at = [&](const Tensor* out, int b, int y, int x, int c) {
    const int ch = out->length(1), cw = out->length(2);
    return out->host<float>()[((b * ch + y) * cw + x) * 2 + c];
  };
  // Each check is a row, a column and the expected value of channel 0, all kept as floats so that
  // they fit one list.
  struct Case {
    const char* name;
    std::vector<float> box;
    int index, cropH, cropW, method;
    // (row, column, expected channel 0)
    std::vector<std::vector<float>> checks;
  };
  // Normalised coordinates are multiplied by size - 1, here 10 for rows. Height 1 samples the
  // middle of 0.2 and 0.6, row 4, giving 40. With y2 = 1.2 the three rows sit at 0, 6 and 12, and
  // 12 is past row 10. In the last single-pixel cases 0.25 lands on 2.5, read as row 3, and 0.05
  // on 0.5, halfway between 0 and 10.
  const Case kCases[] = {
      {"(0, 0, 1, 1) at image size copies",
       {0, 0, 1, 1},
       1,
       h,
       w,
       0,
       {{0, 0, 1000}, {10, 2, 1102}, {4, 1, 1041}}},
      {"crop height 1 samples the centre",
       {0.2f, 0, 0.6f, 1},
       0,
       1,
       3,
       0,
       {{0, 0, 40}, {0, 2, 42}}},
      {"y2 = 1.2 on height 11: rows past 10 extrapolate",
       {0, 0, 1.2f, 1},
       0,
       3,
       3,
       0,
       {{0, 0, 0}, {1, 1, 61}, {2, 0, -5}}},
      {"box index -1 leaves zeros",
       {0, 0, 1, 1},
       -1,
       2,
       2,
       0,
       {{0, 0, 0}, {1, 1, 0}}},
      {"box index past the batch leaves zeros",
       {0, 0, 1, 1},
       2,
       2,
       2,
       0,
       {{0, 0, 0}}},
      {"nearest at 2.5 reads row 3",
       {0.25f, 0, 0.25f, 0},
       0,
       1,
       1,
       1,
       {{0, 0, 30}}},
      {"bilinear between rows", {0.05f, 0, 0.05f, 0}, 0, 1, 1, 0, {{0, 0, 5}}},
      {"NaN box extrapolates",
       {kNaN, 0, 1, 1},
       0,
       2,
       2,
       0,
       {{0, 0, -5}, {1, 1, -5}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto boxes = Plain({1, 4}, c.box);
    auto index = Plain<int32_t>({1}, {c.index});
    auto size = Plain<int32_t>({2}, {c.cropH, c.cropW});
    // Starts at zero while the extrapolation value is -5. A box with a bad image index must leave
    // the zeros in place, which tells it apart from a box that was sampled outside its image.
    auto out = Plain({1, c.cropH, c.cropW, 2}, std::vector<float>{});
    ASSERT_EQ(Success, Run(OpType::CropAndResize, CropParam(-5.0f, c.method),
                           {img.get(), boxes.get(), index.get(), size.get()},
                           {out.get()}));
    for (const auto& k : c.checks) {
      const int y = static_cast<int>(k[0]), x = static_cast<int>(k[1]);
      EXPECT_FLOAT_EQ(k[2], at(out.get(), 0, y, x, 0)) << y << "," << x;
      // Extrapolated samples hold the same -5 in both channels, so the negation check does not
      // apply to them. For a cleared 0 it does, as -0 compares equal to 0.
      if (k[2] != -5.0f)
        EXPECT_FLOAT_EQ(-k[2], at(out.get(), 0, y, x, 1)) << y << "," << x;
    }
  }
}

// Detections times classes per detection gives the number of output rows, so the outputs have to
// be sized with the same two numbers. classes leaves out the background column.
OpParameterUnion PostProcessParam(int maxDetections,
                                  int maxClasses,
                                  int classes,
                                  std::vector<float> scales,
                                  bool regular = false,
                                  float iou = 0.5f,
                                  float scoreThreshold = 0.0f) {
  DetectionPostProcessParamsT p;
  p.maxDetections = maxDetections;
  p.maxClassesPerDetection = maxClasses;
  p.numClasses = classes;
  p.centerSizeEncoding = std::move(scales);
  p.useRegularNMS = regular;
  p.iouThreshold = iou;
  p.nmsScoreThreshold = scoreThreshold;
  return testkit::makeParam(OpParameter::DetectionPostProcessParams, p);
}

// Owns the four output tensors of one call and fills them with -9, which is no valid coordinate,
// class, score or count. After a refusal the tests look for that value to see that nothing was
// written.
struct PostProcessOutputs {
  TensorPtr boxes, classes, scores, count;
  // rows must be at least maxDetections * maxClasses. The tests use 2 * 2 = 4.
  explicit PostProcessOutputs(int rows)
      : boxes(Plain({1, rows, 4}, std::vector<float>(rows * 4, -9.0f))),
        classes(Plain({1, rows}, std::vector<float>(rows, -9.0f))),
        scores(Plain({1, rows}, std::vector<float>(rows, -9.0f))),
        count(Plain({1}, std::vector<float>{-9.0f})) {}
  // The order is the one the operator expects for its outputs. The pointers are borrowed, so the
  // struct has to outlive the call that uses them.
  std::vector<Tensor*> all() const {
    return {boxes.get(), classes.get(), scores.get(), count.get()};
  }
  std::vector<float> Values(const TensorPtr& t) const {
    return std::vector<float>(t->host<float>(),
                              t->host<float>() + t->elementSize());
  }
};

TEST_F(DetectionOpsTest, DetectionPostProcessDecodesAndKeepsBestClasses) {
  // Two boxes far apart, encodings 0: each decodes to its anchor's box.
  auto encodings = Plain({1, 2, 4}, std::vector<float>(8, 0.0f));
  // An anchor is a centre followed by a size. The first, centre 0.5 and size 0.2, spans 0.4 to
  // 0.6, and the second, centre 3 and size 1, spans 2.5 to 3.5. They do not overlap, so
  // suppression removes neither.
  auto anchors =
      Plain({2, 4}, std::vector<float>{0.5f, 0.5f, 0.2f, 0.2f, 3, 3, 1, 1});
  // A background column, then 3 classes.
  auto predictions = Plain(
      {1, 2, 4},
      std::vector<float>{0.99f, 0.1f, 0.7f, 0.3f, 0.99f, 0.6f, 0.2f, 0.1f});
  PostProcessOutputs out(4);
  ASSERT_EQ(Success, Run(OpType::DetectionPostProcess,
                         PostProcessParam(2, 2, 3, {10, 10, 5, 5}),
                         {encodings.get(), predictions.get(), anchors.get()},
                         out.all()));
  const std::vector<float> boxes = out.Values(out.boxes);
  const float kFirst[] = {0.4f, 0.4f, 0.6f, 0.6f};
  // The first detection fills two rows, one for each of its two best classes, and both rows repeat
  // the same box.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(kFirst[i], boxes[i]);
    EXPECT_FLOAT_EQ(kFirst[i], boxes[4 + i]);
  }
  // Offset 8 is the start of the third row, where the second box begins.
  EXPECT_FLOAT_EQ(2.5f, boxes[8]);
  // Classes are numbered without the background column. Box 0 scores 0.1, 0.7, 0.3 and so gives
  // classes 1 and 2; box 1 scores 0.6, 0.2, 0.1 and gives 0 and 1. The background's 0.99 must not
  // appear.
  EXPECT_EQ((std::vector<float>{1, 2, 0, 1}), out.Values(out.classes));
  EXPECT_EQ((std::vector<float>{0.7f, 0.3f, 0.6f, 0.2f}),
            out.Values(out.scores));
  // The count is in output rows, two for each of the two boxes.
  EXPECT_EQ(4.0f, out.count->host<float>()[0]);

  // No score above the threshold: 0 detections.
  PostProcessOutputs none(4);
  // The threshold of 0.8 is above the best real score, 0.7. The background columns at 0.99 would
  // pass it, so a count of 0 also shows that they are ignored.
  ASSERT_EQ(
      Success,
      Run(OpType::DetectionPostProcess,
          PostProcessParam(2, 2, 3, {10, 10, 5, 5}, false, 0.5f, 0.8f),
          {encodings.get(), predictions.get(), anchors.get()}, none.all()));
  EXPECT_EQ(0.0f, none.count->host<float>()[0]);
}

TEST_F(DetectionOpsTest, DetectionPostProcessRefusals) {
  // These tensors are shared by the cases, each of which swaps in a single wrong one. With 2
  // classes the sound predictions have 3 columns, and fewClasses has just 1.
  auto encodings = Plain({1, 2, 4}, std::vector<float>(8, 0.0f));
  auto anchors = Plain({2, 4}, std::vector<float>(8, 1.0f));
  auto oneAnchor = Plain({1, 4}, std::vector<float>(4, 1.0f));
  auto narrowAnchors = Plain({2, 3}, std::vector<float>(6, 1.0f));
  auto narrowBoxes = Plain({1, 2, 3}, std::vector<float>(6, 0.0f));
  auto predictions = Plain({1, 2, 3}, std::vector<float>(6, 0.5f));
  auto fewClasses = Plain({1, 2, 1}, std::vector<float>(2, 0.5f));
  // The tensor pointers are borrowed from the locals above, so the table must not outlive them.
  struct Case {
    const char* name;
    Tensor *encodings, *predictions, *anchors;
    std::vector<float> scales;
    bool regular;
    ErrorCode code;
    const char* printed;
  };
  const Case kCases[] = {
      {"regular mode",
       encodings.get(),
       predictions.get(),
       anchors.get(),
       {10, 10, 5, 5},
       true,
       Unsupported,
       "TODO, use regular NMS to process decoded boxes!"},
      {"fewer anchors than boxes",
       encodings.get(),
       predictions.get(),
       oneAnchor.get(),
       {10, 10, 5, 5},
       false,
       InputDataError,
       "Check failed: numBoxes == numAnchors ==> \"the number of input boxes "
       "should be equal to the number of anchors!\""},
      {"3 values per box",
       narrowBoxes.get(),
       predictions.get(),
       anchors.get(),
       {10, 10, 5, 5},
       false,
       InputDataError,
       "Check failed: boxCoordNum >= 4 ==> \"input box encoding ERROR!\""},
      {"3 values per anchor",
       encodings.get(),
       predictions.get(),
       narrowAnchors.get(),
       {10, 10, 5, 5},
       false,
       InputDataError,
       "Check failed: anchorsCoordNum == 4 ==> \"input anchors ERROR!\""},
      {"3 scales",
       encodings.get(),
       predictions.get(),
       anchors.get(),
       {10, 10, 5},
       false,
       InputDataError,
       ""},
      {"fewer class columns than classes",
       encodings.get(),
       fewClasses.get(),
       anchors.get(),
       {10, 10, 5, 5},
       false,
       InputDataError,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PostProcessOutputs out(4);
    std::string printed;
    EXPECT_EQ(c.code, Run(OpType::DetectionPostProcess,
                          PostProcessParam(2, 2, 2, c.scales, c.regular),
                          {c.encodings, c.predictions, c.anchors}, out.all(),
                          &printed));
    EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    // The untouched -9 shows that the refusal came before the count was written, so a caller
    // cannot mistake it for an empty result.
    EXPECT_EQ(-9.0f, out.count->host<float>()[0]);
  }
}

// uniform goes into softmaxThreshold; with 4 channels it makes the selector skip scores that do
// not reach 1/4. values asks for the maxima to be written after their positions.
OpParameterUnion ArgMaxParam(int axis,
                             int topK = 0,
                             int values = 0,
                             int uniform = 0) {
  ArgMaxParamsT p;
  p.axis = axis;
  p.topK = topK;
  p.outMaxVal = values;
  p.softmaxThreshold = uniform;
  return testkit::makeParam(OpParameter::ArgMaxParams, p);
}

TEST_F(DetectionOpsTest, ArgMaxArgMinPlainFirstPosition) {
  // outShape is the input shape without the searched axis, and expected follows it in row order.
  struct Case {
    const char* name;
    OpType type;
    std::vector<int> shape;
    std::vector<float> values;
    int axis;
    std::vector<int> outShape;
    std::vector<int32_t> expected;
  };
  // Ties go to the first position, so (2, 5, 5) gives 1 and the row {7, 3, 7} gives 0. Along the
  // middle axis of the last case the pairs compared are 5 and 3, 1 and 2, 0 and -1, 0 and 8, which
  // gives 1, 0, 1, 0.
  const Case kCases[] = {
      {"(2, 5, 5) gives 1",
       OpType::ArgMax,
       {1, 3, 1},
       {2, 5, 5},
       1,
       {1, 1},
       {1}},
      {"arg-min of equal values gives 0",
       OpType::ArgMin,
       {1, 3, 1},
       {4, 4, 4},
       1,
       {1, 1},
       {0}},
      {"axis -1 of a 4-D input",
       OpType::ArgMax,
       {1, 1, 2, 3},
       {1, 9, 2, 7, 3, 7},
       -1,
       {1, 1, 2},
       {1, 0}},
      {"arg-min along the middle",
       OpType::ArgMin,
       {2, 2, 2},
       {5, 1, 3, 2, 0, 0, -1, 8},
       1,
       {2, 2},
       {1, 0, 1, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto x = Plain(c.shape, c.values);
    // Four fillers are passed for each shape and Plain drops those that do not fit. -5 is no
    // position, so a slot left unwritten fails the comparison.
    auto y = Plain<int32_t>(c.outShape, std::vector<int32_t>(4, -5));
    ASSERT_EQ(Success, Run(c.type, ArgMaxParam(c.axis), {x.get()}, {y.get()}));
    EXPECT_EQ(c.expected,
              std::vector<int32_t>(y->host<int32_t>(),
                                   y->host<int32_t>() + c.expected.size()));
  }
}

TEST_F(DetectionOpsTest, ArgMaxPackedTopK) {
  // Channels {0.5, 0.1, 0.3, 0.1} with the uniform threshold 0.25: two
  // candidates for top 3, so the third position and value are 0.
  auto x = Packed({1, 4, 1, 1}, {0.5f, 0.1f, 0.3f, 0.1f});
  // Six channels: three positions followed by three values. They spread over two packed blocks, so
  // the values start in the middle of the first.
  TensorPtr y(
      Tensor::create({1, 6, 1, 1}, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(y.get())->layout = DataFormat::NC4HW4;
  // A non-zero fill, so the expected zeros for the missing third candidate have to be written by
  // the operator.
  std::memset(y->buffer(), 0x7f, y->size());
  ASSERT_EQ(Success,
            Run(OpType::ArgMax, ArgMaxParam(0, 3, 1, 1), {x.get()}, {y.get()}));
  // Positions 0 and 2 pass the threshold with 0.5 and 0.3, while the two channels at 0.1 do not.
  // Positions are stored as floats, as they share a tensor with the values.
  const float kExpected[] = {0, 2, 0, 0.5f, 0.3f, 0};
  for (int c = 0; c < 6; ++c)
    EXPECT_EQ(kExpected[c], PackedAt(y.get(), 0, c, 0)) << c;
  // The whole-tensor axis is not implemented for the selector: refused at
  // planning.
  std::string printed;
  // The code alone could also come from an operator that has no creator, so the message is checked
  // as well.
  EXPECT_EQ(NotImplemented, Run(OpType::ArgMax, ArgMaxParam(10000, 2),
                                {x.get()}, {y.get()}, &printed));
  EXPECT_NE(std::string::npos,
            printed.find("error in argmax, not implemented error."));
}

TEST(GridSampleKernelsTest, CoordinatesAndInterpolation) {
  registerEngineOnce();
  const CoreFunctionTable* core = getCoreFunctionTable();
  // The entries are function pointers that may be null, and calling one would end the whole test
  // program, so the test stops here instead.
  ASSERT_NE(nullptr, core->gridSampleComputeCoordinates);
  ASSERT_NE(nullptr, core->gridSampleInterpolate);
  // Corners: -1 and 1 map to the first and last pixel centres with
  // alignCorners, to the outer edges without.
  const float grid[] = {-1, -1, 1, 1};
  float xy[4];
  // The map is 3 high and 4 wide. With aligned corners a coordinate g becomes (g + 1) / 2 * (size
  // - 1), so 1 gives x 3 and y 2. Without, it is ((g + 1) * size - 1) / 2, so -1 gives -0.5 and 1
  // gives 3.5 and 2.5.
  core->gridSampleComputeCoordinates(xy, grid, 3, 4, 1, 2, 4, true);
  EXPECT_EQ((std::vector<float>{0, 0, 3, 2}), std::vector<float>(xy, xy + 4));
  core->gridSampleComputeCoordinates(xy, grid, 3, 4, 1, 2, 4, false);
  EXPECT_EQ((std::vector<float>{-0.5f, -0.5f, 3.5f, 2.5f}),
            std::vector<float>(xy, xy + 4));
  // One row of 4 pixels, lane k of pixel x holds 10 (x + 1) + k.
  float plane[16];
  // Pixels 0 to 3 hold 10, 20, 30 and 40 in lane 0, and the lane number is added in the others.
  for (int x = 0; x < 4; ++x)
    for (int k = 0; k < 4; ++k)
      plane[4 * x + k] = 10.0f * (x + 1) + k;
  struct Case {
    const char* name;
    float x;
    bool nearest, zeroPadding;
    float lane0;
  };
  // At 2.25 the result is 0.75 * 30 + 0.25 * 40 = 32.5. At -0.5 half of the weight falls outside:
  // zero padding gives 5, while border padding reads pixel 0 for both halves and gives 10. NaN and
  // 1e30 must end in a valid pixel or in 0 before they serve as an index.
  const Case kCases[] = {
      {"x = 2.25: 0.75 p2 + 0.25 p3", 2.25f, false, true, 32.5f},
      {"x = -0.5, zero padding: half of p0", -0.5f, false, true, 5.0f},
      {"x = -0.5, border: p0", -0.5f, false, false, 10.0f},
      {"integer x is the pixel", 3.0f, false, true, 40.0f},
      {"nearest at 1.5 reads pixel 2", 1.5f, true, true, 30.0f},
      {"nearest past the edge, zero padding", 4.0f, true, true, 0.0f},
      {"nearest past the edge, border", 9.0f, true, false, 40.0f},
      {"NaN, zero padding", kNaN, false, true, 0.0f},
      {"huge, border", 1e30f, false, false, 40.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The y coordinate is 0 on a plane one row high, so just x decides the result.
    const float at[2] = {c.x, 0.0f};
    float out[4] = {-1, -1, -1, -1};
    core->gridSampleInterpolate(out, plane, at, 1, 4, 1, c.nearest,
                                c.zeroPadding);
    EXPECT_FLOAT_EQ(c.lane0, out[0]);
  }
}

// The tests pass mode 1 for nearest sampling, which keeps the expected values whole pixels.
OpParameterUnion GridParam(int mode, int padding, bool align) {
  GridSampleParamsT p;
  p.mode = static_cast<int8_t>(mode);
  p.paddingMode = static_cast<int8_t>(padding);
  p.alignCorners = align;
  return testkit::makeParam(OpParameter::GridSampleParams, p);
}

TEST_F(DetectionOpsTest, GridSampleEachBatchUsesItsOwnGrid) {
  // Batch 2, 5 channels (two blocks), 2 x 3 images; image b channel c pixel
  // (y, x) = 100 b + 10 c + 3 y + x. Nearest, align corners: the grid picks
  // whole pixels.
  std::vector<float> image(2 * 5 * 6);
  // One image has 5 * 6 = 30 values and one channel 6. Value 57 is image 1, channel 4, pixel 3,
  // and holds 143.
  for (size_t i = 0; i < image.size(); ++i) {
    const int b = i / 30, c = i / 6 % 5, a = i % 6;
    image[i] = 100.0f * b + 10.0f * c + a;
  }
  auto x = Packed({2, 5, 2, 3}, image);
  // Batch 0 reads (x 2, y 0) then (x 0, y 1); batch 1 the other way.
  auto grid = Plain({2, 1, 2, 2}, std::vector<float>{1, -1, -1, 1,  //
                                                     -1, 1, 1, -1});
  TensorPtr y(
      Tensor::create({2, 5, 1, 2}, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(y.get())->layout = DataFormat::NC4HW4;
  ASSERT_EQ(Success, Run(OpType::GridSample, GridParam(1, 0, true),
                         {x.get(), grid.get()}, {y.get()}));
  // One channel from each packed block, so a grid that is applied to the first block alone would
  // be noticed.
  for (int c : {0, 4}) {
    SCOPED_TRACE(c);
    // The grid point (1, -1) is x 2, y 0, pixel 2, and (-1, 1) is x 0, y 1, pixel 3. Image 1 has
    // the two points swapped, so using the first grid for both images would give its values in the
    // wrong order.
    EXPECT_EQ(10.0f * c + 2, PackedAt(y.get(), 0, c, 0));
    EXPECT_EQ(10.0f * c + 3, PackedAt(y.get(), 0, c, 1));
    EXPECT_EQ(100.0f + 10.0f * c + 3, PackedAt(y.get(), 1, c, 0));
    EXPECT_EQ(100.0f + 10.0f * c + 2, PackedAt(y.get(), 1, c, 1));
  }
  // A grid that does not match the output is refused.
  auto small = Plain({2, 1, 1, 2}, std::vector<float>(4, 0.0f));
  EXPECT_EQ(InputDataError, Run(OpType::GridSample, GridParam(1, 0, true),
                                {x.get(), small.get()}, {y.get()}));
  // Without the core routines the execution cannot be made.
  CoreFunctionTable* table = getCoreFunctionTable();
  // The table is shared by the whole process, so the entry is saved first and put back straight
  // after the run, ahead of the checks. Later tests would otherwise find no interpolation routine.
  const auto saved = table->gridSampleInterpolate;
  table->gridSampleInterpolate = nullptr;
  std::string printed;
  const ErrorCode code = Run(OpType::GridSample, GridParam(1, 0, true),
                             {x.get(), grid.get()}, {y.get()}, &printed);
  table->gridSampleInterpolate = saved;
  EXPECT_EQ(NotImplemented, code);
  EXPECT_NE(std::string::npos,
            printed.find("Don't has function for CPUGridSample"));
}

// Stride and base size are fixed at 16, so a single anchor of ratio 1 and scale 1 tiles the image
// without overlap. The number of anchors per position is ratios times scales, and the score and
// delta channels have to agree with it.
OpParameterUnion ProposalParam(std::vector<float> ratios,
                               std::vector<float> scales,
                               int preNms,
                               int postNms,
                               float threshold,
                               int minSize = 0) {
  ProposalParamsT p;
  p.featStride = 16;
  p.baseSize = 16;
  p.preNmsTopN = preNms;
  p.afterNmsTopN = postNms;
  p.nmsThreshold = threshold;
  p.minSize = minSize;
  p.ratios = std::make_unique<BlobT>();
  p.ratios->floatData = std::move(ratios);
  p.scales = std::make_unique<BlobT>();
  p.scales->floatData = std::move(scales);
  return testkit::makeParam(OpParameter::ProposalParams, std::move(p));
}

TEST(ProposalAnchorsTest, RatiosAndScales) {
  struct Case {
    const char* name;
    std::vector<float> ratios, scales, anchors;
  };
  // The base box runs from 0 to 16 with its centre at 8. Scale 8 makes it 128 wide: 8 - 64 = -56
  // to 72. Ratio 0.5 gives a width of sqrt(256 / 0.5), about 22.6, rounded to 23, and a height of
  // 11.5 rounded to 12, so x runs from -3.5 to 19.5 and y from 2 to 14.
  const Case kCases[] = {
      {"ratio 1, scale 8", {1}, {8}, {-56, -56, 72, 72}},
      {"ratio 0.5: w 23, h 12", {0.5f}, {1}, {-3.5f, 2, 19.5f, 14}},
      {"ratios <= 0 are skipped", {0, -1, 1}, {1}, {0, 0, 16, 16}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Kept in a local because the parameters read below point into these bytes.
    const auto op = testkit::packOp(OpType::Proposal,
                                    ProposalParam(c.ratios, c.scales, 0, 0, 0));
    EXPECT_EQ(c.anchors,
              proposalAnchors(testkit::rootOp(op)->main_as_ProposalParams()));
  }
}

TEST_F(DetectionOpsTest, ProposalKeepsBestBoxesWithinTheOutput) {
  // One anchor (0, 0, 16, 16) at two positions 16 apart, zero deltas: boxes
  // (0, 0, 16, 16) scoring 0.3 and (16, 0, 32, 16) scoring 0.9.
  auto scores = Packed({1, 2, 1, 2}, {0, 0, 0.3f, 0.9f});
  // Zero deltas leave each anchor where it is, so the resulting boxes can be read off the anchor
  // positions.
  auto deltas = Packed({1, 4, 1, 2}, std::vector<float>(8, 0.0f));
  auto info = Plain({3}, std::vector<float>{100, 100, 1});
  struct Case {
    const char* name;
    int rows, preNms, minSize;
    std::vector<float> expected;  // x1 of each row, -1 for a cleared row
  };
  // The boxes meet at x = 16 without overlapping, so suppression keeps both and the best one, x1 =
  // 16, comes first. With one output row the second must be dropped and not written past the end.
  // A minimum size of 20 excludes both, since they are 16 wide.
  const Case kCases[] = {
      {"pre-NMS above the candidates sorts all", 3, 100, 0, {16, 0, -1}},
      {"pre-NMS 1 keeps the best", 3, 1, 0, {16, -1, -1}},
      {"more kept than rows: only the rows", 1, 100, 0, {16}},
      {"under the minimum size: none", 2, 100, 20, {-1, -1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TensorPtr boxes(
        Tensor::create({c.rows, 5, 1, 1}, kFloat32, nullptr, Tensor::CAFFE_C4));
    TensorUtils::describe(boxes.get())->layout = DataFormat::NC4HW4;
    // Starts at -7, so the check for 0 in the unused rows shows that the operator clears them.
    auto best = Plain({c.rows, 1, 1, 1}, std::vector<float>(c.rows, -7));
    ASSERT_EQ(Success,
              Run(OpType::Proposal,
                  ProposalParam({1}, {1}, c.preNms, 5, 0.7f, c.minSize),
                  {scores.get(), deltas.get(), info.get()},
                  {boxes.get(), best.get()}));
    for (int j = 0; j < c.rows; ++j) {
      SCOPED_TRACE(j);
      // A row is a batch entry of the packed output with 5 channels: the image index, then x1, y1,
      // x2, y2. Channel 4 is in the second block.
      const bool set = c.expected[j] >= 0;
      EXPECT_EQ(0.0f, PackedAt(boxes.get(), j, 0, 0));
      EXPECT_EQ(set ? c.expected[j] : 0.0f, PackedAt(boxes.get(), j, 1, 0));
      EXPECT_EQ(set ? 16.0f : 0.0f, PackedAt(boxes.get(), j, 4, 0));
      // The score is tied to the box by its x1: the box at 16 has 0.9 and the one at 0 has 0.3.
      // This fails if boxes and scores are sorted separately.
      EXPECT_EQ(set ? (c.expected[j] > 0 ? 0.9f : 0.3f) : 0.0f,
                best->host<float>()[j]);
    }
  }
  // Two identical anchors: the second box is dropped below IoU 1; the scores
  // output is optional.
  auto twin = Packed({1, 4, 1, 1}, {0, 0, 0.5f, 0.4f});
  auto twinDeltas = Packed({1, 8, 1, 1}, std::vector<float>(8, 0.0f));
  TensorPtr boxes(
      Tensor::create({2, 5, 1, 1}, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(boxes.get())->layout = DataFormat::NC4HW4;
  // Two equal scales give two identical anchors with IoU 1, which is above 0.99, so just the one
  // scoring 0.5 remains. The pre-NMS limit of 0 does not empty the result here.
  ASSERT_EQ(Success,
            Run(OpType::Proposal, ProposalParam({1}, {1, 1}, 0, 5, 0.99f),
                {twin.get(), twinDeltas.get(), info.get()}, {boxes.get()}));
  // Channel 3 is x2: 16 for the box that was kept, and 0 for the cleared second row.
  EXPECT_EQ(16.0f, PackedAt(boxes.get(), 0, 3, 0));
  EXPECT_EQ(0.0f, PackedAt(boxes.get(), 1, 3, 0));
  // Creation is refused without ratios, or with fewer than 3 image values.
  ProposalParamsT bare;
  // The output count is set so that the absent ratios and scales are what leads to the refusal.
  bare.afterNmsTopN = 1;
  auto shortInfo = Plain({2}, std::vector<float>{100, 100});
  // Both refusals come from creation, where a null execution is turned into NotImplemented by Run,
  // and not from resize.
  EXPECT_EQ(
      NotImplemented,
      Run(OpType::Proposal,
          testkit::makeParam(OpParameter::ProposalParams, std::move(bare)),
          {scores.get(), deltas.get(), info.get()}, {boxes.get()}));
  EXPECT_EQ(NotImplemented,
            Run(OpType::Proposal, ProposalParam({1}, {1}, 0, 5, 0.7f),
                {scores.get(), deltas.get(), shortInfo.get()}, {boxes.get()}));
}

OpParameterUnion DetectionOutputParam(int classes, float nms, int keepTopK) {
  DetectionOutputParamsT p;
  p.classCount = classes;
  p.nmsThreshold = nms;
  p.keepTopK = keepTopK;
  return testkit::makeParam(OpParameter::DetectionOutputParams, p);
}

TEST_F(DetectionOpsTest, DetectionOutputSuppressesPerClass) {
  // Priors (0, 0, 2, 1), (1, 0, 3, 1) (IoU 1/3 with the first) and
  // (3, 0, 4, 1) (touching the second); variances (0.1, 0.1, 0.2, 0.2).
  std::vector<float> prior = {0, 0, 2, 1, 1, 0, 3, 1, 3, 0, 4, 1};
  // The prior tensor has two channels of 12 values: the three boxes first, then four variances for
  // each box, in the same order.
  for (int i = 0; i < 3; ++i)
    prior.insert(prior.end(), {0.1f, 0.1f, 0.2f, 0.2f});
  auto priors = Packed({1, 2, 12, 1}, prior);
  // Prior 0 moves right by 0.1 x 1 x width 2 = 0.2 when dx = 1.
  std::vector<float> offsets(12, 0.0f);
  // The zero offsets are packed before the first one is changed below, so the two tensors differ
  // in that single value.
  auto location = Packed({1, 12, 1, 1}, offsets);
  offsets[0] = 1.0f;
  auto moved = Packed({1, 12, 1, 1}, offsets);
  // Two classes: background, then scores 0.9, 0.8, 0.7.
  auto confidence = Packed({1, 6, 1, 1}, {0.1f, 0.9f, 0.2f, 0.8f, 0.3f, 0.7f});
  struct Case {
    const char* name;
    Tensor* location;
    int classes;
    float nms;
    int keepTopK;
    std::vector<float> scores;
    float firstXmin;
  };
  // Priors 0 and 1 have IoU 1/3. At a threshold of 1/3 both stay, and at 0 prior 1 goes while
  // prior 2, which shares no area with prior 0, stays. In the last case prior 0 moves to 0.2 and
  // its IoU with prior 1 is 1.2 / 2.8, about 0.43, still below 0.9.
  const Case kCases[] = {
      {"one class: nothing scanned", location.get(), 1, 0.5f, 10, {}, 0},
      {"keep-top-k 0: no rows", location.get(), 2, 0.5f, 0, {}, 0},
      {"IoU equal to the threshold keeps both",
       location.get(),
       2,
       1.0f / 3.0f,
       10,
       {0.9f, 0.8f, 0.7f},
       0},
      {"touching boxes intersect 0",
       location.get(),
       2,
       0.0f,
       10,
       {0.9f, 0.7f},
       0},
      {"keep-top-k 1 keeps the best", location.get(), 2, 0.5f, 1, {0.9f}, 0},
      {"offsets move the box",
       moved.get(),
       2,
       0.9f,
       10,
       {0.9f, 0.8f, 0.7f},
       0.2f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The tensor is made for 10 rows, and the operator then lowers its length to the rows it
    // found.
    TensorPtr out(
        Tensor::create({1, 1, 10, 6}, kFloat32, nullptr, Tensor::CAFFE_C4));
    TensorUtils::describe(out.get())->layout = DataFormat::NC4HW4;
    ASSERT_EQ(Success,
              Run(OpType::DetectionOutput,
                  DetectionOutputParam(c.classes, c.nms, c.keepTopK),
                  {c.location, confidence.get(), priors.get()}, {out.get()}));
    // Stops the case on a wrong row count, as the loop below would otherwise read rows that hold
    // no result.
    ASSERT_EQ(static_cast<int>(c.scores.size()), out->length(2));
    const float* rows = out->host<float>();
    for (size_t h = 0; h < c.scores.size(); ++h) {
      // Each of the 6 columns takes a packed group of 4 floats, so a row is 24 floats long. Column
      // 0 is the class, column 1 at offset 4 the score, and column 2 at offset 8 the left edge.
      EXPECT_EQ(1.0f, rows[h * 24]);
      EXPECT_FLOAT_EQ(c.scores[h], rows[h * 24 + 4]);
    }
    if (!c.scores.empty())
      EXPECT_FLOAT_EQ(c.firstXmin, rows[2 * 4]);
  }
  // Locations that do not match the priors.
  auto wrong = Packed({1, 8, 1, 1}, std::vector<float>(8, 0.0f));
  TensorPtr out(
      Tensor::create({1, 1, 10, 6}, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(out.get())->layout = DataFormat::NC4HW4;
  std::string printed;
  // 8 location values describe 2 boxes, while the prior tensor has 3.
  EXPECT_EQ(Unsupported,
            Run(OpType::DetectionOutput, DetectionOutputParam(2, 0.5f, 10),
                {wrong.get(), confidence.get(), priors.get()}, {out.get()},
                &printed));
  EXPECT_NE(std::string::npos,
            printed.find("Error for CPUDetection output, location and pribox "
                         "not match"));
  // Fewer scores than priors x classes would be read past their end.
  EXPECT_EQ(InputDataError,
            Run(OpType::DetectionOutput, DetectionOutputParam(3, 0.5f, 10),
                {location.get(), confidence.get(), priors.get()}, {out.get()}));
}

// Pins some operators to fixed places in the registration order, so inserting or moving a row
// above them fails here.
TEST(DetectionOpsRegistrationTest, RowsFilledAtTheirPositions) {
  registerEngineOnce();
  const struct {
    size_t row;
    OpType type;
  } kRows[] = {
      {0, OpType::CropAndResize},        {6, OpType::DetectionPostProcess},
      {28, OpType::ROIPooling},          {29, OpType::TopKV2},
      {44, OpType::NonMaxSuppressionV2},
  };
  const auto& order = cpuOpRegistrationOrder();
  for (const auto& r : kRows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    // Stops before the index is used, because reading past the end of the table would be
    // undefined.
    ASSERT_LT(r.row, order.size());
    EXPECT_EQ(static_cast<int32_t>(r.type), order[r.row].type);
    EXPECT_NE(nullptr, order[r.row].registerFunction);
    // A row in the table does not by itself show that the operator was registered, so the creator
    // is looked up too.
    EXPECT_NE(nullptr, CPUBackend::getCreator(static_cast<int32_t>(r.type)));
  }
}

}  // namespace test_detection_ops
}  // namespace Ulmo
