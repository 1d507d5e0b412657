// Person segmentation through the runtime double: rotated sizes, the cut
// rectangle, growing the mask, model choice, pooled records that a consumer
// keeps, orientation flags, failing calls and refused frames.
#include "marlo/algorithm/alg_ai_segment.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/air_segment_double.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/testing/test_entry.h"
#include "pose/testing/segment_models.h"
#include "testing/temp_dir.h"

namespace marlo {
namespace algorithm {
namespace {

// The L mask of the double as the runtime would write it for a wr × hr
// upright frame.
cv::Mat SegL(int wr, int hr) {
  // OpenCV takes rows before columns, so the height comes first here and y comes first in at().
  // The comparisons below ask for exact equality with these 0 and 255 values.
  cv::Mat m(hr, wr, CV_8UC1);
  for (int y = 0; y < hr; ++y) {
    for (int x = 0; x < wr; ++x)
      m.at<uint8_t>(y, x) = AirSegmentDouble::InL(x, y, wr, hr) ? 255 : 0;
  }
  return m;
}

// The engine is made without a worker thread, so unless a test makes the kind asynchronous, a
// published record has reached last_ by the time Feed returns. Registering the observer in Start
// is what creates the algorithm, so settings that matter at creation have to be made before it.
class AlgAISegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double's state is static and outlives a test; without the reset, feed counts and failure
    // codes of an earlier test would leak into this one.
    AirSegmentDouble::Reset();
    // The call returns the previous level, which TearDown puts back. Level 4 lets through the
    // destructor line that a test below counts.
    level_ = SetMinLogLevelForTesting(4);
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
    alg_->SetBizFactoryForTesting(
        AlgAISegment::kBizType,
        [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
          return std::make_shared<AlgAISegment>(e, AirSegmentDouble::Api());
        });
  }
  void TearDown() override {
    // Let go while the rest of the fixture still stands, because the observer captures this and
    // writes to last_ and kept_.
    alg_ = nullptr;
    SetMinLogLevelForTesting(level_);
  }
  // Registers an observer that keeps (or only sees) every record.
  AlgAISegment* Start(bool keep) {
    auto func = CreateRef<AlgAiSegmentFunc>(
        engine_.get(), this, [this, keep](const SharedRef<SegmentData>& r) {
          ++delivered_;
          last_ = r;
          // Holding a reference does not reserve a record; the pool goes by the in-use count.
          // last_ takes no count, so its pixels may be rewritten by the next Feed and have to be
          // checked before that.
          if (keep) {
            r->AddInUse();
            kept_.push_back(r);
          }
        });
    EXPECT_TRUE(alg_->RegisterFunc(func));
    return static_cast<AlgAISegment*>(
        alg_->GetAlgorithm(AlgAISegment::kBizType).get());
  }
  void Feed(AlgAISegment* seg,
            int w,
            int h,
            int in_angle = 0,
            int out_angle = 0,
            uint8_t format = kAlgImageRGB) {
    // Clamping to 1 keeps the buffer real for the refused sizes: 0 × 32 still allocates 1 * 32 * 3
    // = 96 bytes, and -4 does not turn into a huge size_t. The input below still carries the raw w
    // and h.
    frame_.assign(static_cast<size_t>(std::max(w, 1)) * std::max(h, 1) * 3, 90);
    auto input =
        CreateRef<AlgInputData>(engine_.get(), frame_.data(), AlgSize{w, h, 0},
                                format, 0, in_angle, 0.f, out_angle, 0, 4);
    seg->Process(input, false);
  }
  static cv::Mat MaskOf(const SharedRef<SegmentData>& r) {
    // The Mat wraps the record's pixels without copying and assumes rows packed at the mask's
    // width. Clone it when the contents must outlast a reuse of the record.
    return cv::Mat(r->mask_size.height, r->mask_size.width, CV_8UC1, r->pixels);
  }

  MarloLogCapture log_;
  int level_ = 5;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::vector<uint8_t> frame_;
  int delivered_ = 0;
  SharedRef<SegmentData> last_;
  std::vector<SharedRef<SegmentData>> kept_;
};

TEST_F(AlgAISegmentTest, SidewaysFrameIsFedUprightAndCutToTheOutput) {
  // Render info: out rect, offsets and scales; the rotated frame is
  // 128 × 72 at input angle 90.
  struct Case {
    // The sizes follow from the rectangle: a scale of 2 turns 40 × 20 into 20 × 10, and angles a
    // quarter turn apart turn 32 × 64 at (4, 8) into 64 × 32 at (8, 4). The rectangle at x = 100
    // with width 64 would end at 164, past the 128 columns. The sliver lies inside the frame but
    // is half a pixel wide, so it falls back for its size and not its place.
    const char* name;
    int in_angle, out_angle;
    AlgRenderInfo info;
    int x, y, w, h;  // expected cut
  } const kCases[] = {
      {"no output rectangle: whole frame", 90, 90, {}, 0, 0, 128, 72},
      {"inside", 90, 90, {{}, {8, 4, 64, 32}, true, 0, 0, 1, 1}, 8, 4, 64, 32},
      {"offset and scale",
       0,
       0,
       {{}, {4, 2, 40, 20}, true, 4, 2, 2, 2},
       4,
       2,
       20,
       10},
      {"quarter turn swaps",
       90,
       0,
       {{}, {4, 8, 32, 64}, true, 0, 0, 1, 1},
       8,
       4,
       64,
       32},
      {"outside: whole frame",
       90,
       90,
       {{}, {100, 0, 64, 32}, true, 0, 0, 1, 1},
       0,
       0,
       128,
       72},
      {"zero scale: whole frame",
       90,
       90,
       {{}, {8, 4, 64, 32}, true, 0, 0, 0, 0},
       0,
       0,
       128,
       72},
      {"a sliver at an offset: whole frame",
       90,
       90,
       {{}, {60, 10, 0.5f, 20}, true, 0, 0, 1, 1},
       0,
       0,
       128,
       72},
  };
  AlgAISegment* seg = Start(false);
  ASSERT_TRUE(seg);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AlgRenderInfo info = c.info;
    alg_->SetRenderInfoForTesting(info);
    // The raw frame is 72 × 128 at angle 90 and 128 × 72 at angle 0, so the upright size is 128 ×
    // 72 in each case and the preset checks below can be constants.
    const int w = c.in_angle == 90 ? 72 : 128;
    const int h = c.in_angle == 90 ? 128 : 72;
    Feed(seg, w, h, c.in_angle, c.out_angle);
    const AirSegmentDouble::State& s = AirSegmentDouble::state();
    EXPECT_EQ(w, s.width);
    EXPECT_EQ(c.in_angle, s.rotation);
    EXPECT_EQ(128, s.preset_width);
    EXPECT_EQ(72, s.preset_height);
    ASSERT_TRUE(last_);
    EXPECT_EQ(c.w, last_->mask_size.width);
    EXPECT_EQ(c.h, last_->mask_size.height);
    // A view into the full mask, taken at the expected offset. The record holds no offset, so a
    // cut of the right size from the wrong place shows up only in this pixel comparison.
    const cv::Mat want = SegL(128, 72)(cv::Rect(c.x, c.y, c.w, c.h));
    EXPECT_EQ(0, cv::norm(want, MaskOf(last_), cv::NORM_INF));
  }
}

TEST_F(AlgAISegmentTest, FullFrameAt720x1280Angle90) {
  AlgAISegment* seg = Start(false);
  // No render info is set, so the whole upright frame is expected, with width and height exchanged
  // by the quarter turn.
  Feed(seg, 720, 1280, 90, 90);
  ASSERT_TRUE(last_);
  EXPECT_EQ(1280, last_->mask_size.width);
  EXPECT_EQ(720, last_->mask_size.height);
  EXPECT_EQ(0, cv::norm(SegL(1280, 720), MaskOf(last_), cv::NORM_INF));
}

TEST_F(AlgAISegmentTest, PaddingDilatesLikeOpenCv) {
  AlgAISegment* seg = Start(false);
  alg_->SetRenderInfoForTesting({{}, {8, 4, 40, 30}, true, 0, 0, 1, 1});
  // A negative padding has to act like 0. For positive values the empty kernel means a 3 × 3
  // square, and the padding is the number of passes, so 3 grows the mask by three pixels.
  for (int padding : {-1, 0, 1, 3}) {
    SCOPED_TRACE(padding);
    seg->foreground_padding = padding;
    Feed(seg, 64, 48);
    ASSERT_TRUE(last_);
    // The clone detaches the cut from the full mask. On a plain view, dilate may read the parent's
    // pixels beyond the cut, whereas the job is expected to grow from the cut alone.
    const cv::Mat cut = SegL(64, 48)(cv::Rect(8, 4, 40, 30)).clone();
    cv::Mat want = cut;
    if (padding > 0) {
      cv::dilate(cut, want, cv::Mat(), cv::Point(-1, -1), padding,
                 cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    }
    EXPECT_EQ(0, cv::norm(want, MaskOf(last_), cv::NORM_INF));
    // The L's arm is 12 columns from the cut's edge: growth shows in it.
    EXPECT_EQ(8 + std::max(padding, 0), cv::countNonZero(MaskOf(last_).row(0)));
  }
}

TEST_F(AlgAISegmentTest, PerformanceModeChoosesModelAndSkipping) {
  // Mode 1 gives type 0 and the other modes listed give type 1. Skipping is expected for mode 3
  // even without power saving, and for mode 0 only with it; power saving leaves modes 1 and 2
  // unskipped.
  struct Case {
    int mode;
    bool power_saving;
    int type;
    bool skip;
  } const kCases[] = {{1, false, 0, false}, {1, true, 0, false},
                      {3, false, 1, true},  {0, true, 1, true},
                      {0, false, 1, false}, {2, true, 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.power_saving ? " saving" : ""));
    AirSegmentDouble::Reset();
    // Both settings are read when the context is created, so they precede Start, and the algorithm
    // is torn down at the end of the pass for the next case to get a new one.
    alg_->segment_performance_mode = c.mode;
    alg_->power_saving = c.power_saving;
    Start(false);
    EXPECT_EQ(c.type, AirSegmentDouble::state().type);
    EXPECT_EQ(c.skip, AirSegmentDouble::state().skip);
    EXPECT_NE(std::string::npos,
              AirSegmentDouble::state().folder.find("marlo_res/models/bokeh"));
    alg_->UnRegisterFunc(this);
    EXPECT_FALSE(alg_->GetAlgorithm(AlgAISegment::kBizType));
    EXPECT_EQ(1, AirSegmentDouble::state().destroyed);
  }
  // The log capture is not reset between cases, unlike the double, so this is the total: one line
  // for each of the six.
  EXPECT_EQ(6, log_.Count(4, "~AlgAISegment destroy"));
}

TEST_F(AlgAISegmentTest, KeptRecordIsNeverOverwritten) {
  AlgAISegment* seg = Start(/*keep=*/true);
  Feed(seg, 64, 48);
  ASSERT_EQ(1u, kept_.size());
  SharedRef<SegmentData> first = kept_[0];
  EXPECT_EQ(1, first->InUseCount());  // the pending count is returned
  const std::vector<uint8_t> before(first->pixels, first->pixels + 64 * 48);

  // Zeros differ from the first mask, so a job that wrongly wrote into the kept buffer would fail
  // the comparison below.
  AirSegmentDouble::state().write_mask = false;  // a second mask of zeros
  Feed(seg, 32, 40);
  ASSERT_EQ(2u, kept_.size());
  EXPECT_NE(first.get(), kept_[1].get());
  EXPECT_EQ(2u, seg->TaskCountForTesting());
  EXPECT_EQ(64, first->mask_size.width);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), first->pixels));

  // Once the consumer lets go, the first task serves again.
  first->ReleaseInUse();
  // The counts go back before the references are dropped, since clearing the vector does not
  // release them. The local reference first does not stop the reuse; its in-use count is 0.
  kept_[1]->ReleaseInUse();
  kept_.clear();
  Feed(seg, 64, 48);
  EXPECT_EQ(2u, seg->TaskCountForTesting());
  // Both tasks are free at this point, and the older one is taken.
  EXPECT_EQ(first.get(), last_.get());
}

TEST_F(AlgAISegmentTest, UpsideDownFollowsOutputAngleAndRenderFlip) {
  // At 0 and 180 the flag is "angle is 180" exclusive-or "render flip": 180 with a flip cancels
  // out. The two quarter turns expect false, one with the flip and one without.
  struct Case {
    int out_angle;
    bool flip_y;
    bool upside_down;
  } const kCases[] = {{180, false, true}, {180, true, false},
                      {0, true, true},    {0, false, false},
                      {90, false, false}, {270, true, false}};
  AlgAISegment* seg = Start(false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.out_angle) + (c.flip_y ? " flip" : ""));
    alg_->render_flip_y = c.flip_y;
    Feed(seg, 16, 16, c.out_angle, c.out_angle);
    ASSERT_TRUE(last_);
    EXPECT_EQ(c.upside_down, last_->upside_down);
    EXPECT_EQ(c.out_angle, last_->output_angle);
  }
}

TEST_F(AlgAISegmentTest, FailedOrRefusedFramesPublishNothing) {
  AlgAISegment* seg = Start(/*keep=*/true);
  Feed(seg, 32, 32);
  ASSERT_EQ(1, delivered_);
  SharedRef<SegmentData> held = kept_[0];
  const std::vector<uint8_t> before(held->pixels, held->pixels + 32 * 32);

  // A failing runtime: the task ends, nothing is published, the held
  // record is intact and the next frame is taken again.
  AirSegmentDouble::state().fail_code = 1;
  AirSegmentDouble::state().write_mask = false;
  Feed(seg, 32, 32);
  Feed(seg, 32, 32);
  // One good feed and two failing ones. The second failure reaching the runtime shows that the
  // first gave up its pending place.
  EXPECT_EQ(3, AirSegmentDouble::state().feeds);
  EXPECT_EQ(1, delivered_);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), held->pixels));
  EXPECT_EQ(1, held->InUseCount());

  // Frames that cannot be read never reach the runtime.
  struct Case {
    int w, h;
    uint8_t format;
    const char* line;
  } const kCases[] = {{0, 32, kAlgImageRGB, "invalid input data size: 0x32"},
                      {32, -4, kAlgImageRGB, "invalid input data size: 32x-4"},
                      {32, 32, kAlgImageNV12, "invalid input data format: 30"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    Feed(seg, c.w, c.h, 0, 0, c.format);
    // The count stays at 3 because these frames are refused before the runtime is called.
    EXPECT_EQ(3, AirSegmentDouble::state().feeds);
    EXPECT_EQ(1, log_.Count(5, c.line));
  }
  AirSegmentDouble::state().fail_code = 0;
  Feed(seg, 32, 32);
  EXPECT_EQ(2, delivered_);
}

TEST_F(AlgAISegmentTest, WorkerJobPublishesOffTheFrameThread) {
  alg_->SetBizAsync(AlgAISegment::kBizType, true);
  AlgAISegment* seg = Start(false);
  Feed(seg, 40, 30);
  // last_ is written on the worker here, so the job has to be over before the test reads it.
  seg->StopWorker();
  ASSERT_TRUE(last_);
  EXPECT_EQ(40, last_->mask_size.width);
  EXPECT_EQ(0, last_->InUseCount());
}

// The real runtime through the same job, on the runtime's tiny test model
// (the mask is the frame's third byte through a sigmoid): the published
// sizes of an upright and a sideways frame, a kept record left alone by the
// next frame, and a runtime without a usable model publishing nothing.
TEST_F(AlgAISegmentTest, RealRuntimeOnATinyModel) {
  test::ScopedTempDir models;
  ASSERT_TRUE(pose_testing::WriteModel(models.path(), 1,
                                       pose_testing::TinySegmenter(32, 24)));
  alg_->SetBizFactoryForTesting(
      AlgAISegment::kBizType, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgAISegment>(e, DefaultAirSegmentApi());
      });
  alg_->SetAlgModelPath(AlgAISegment::kBizType, models.path());
  AlgAISegment* seg = Start(/*keep=*/true);
  ASSERT_TRUE(seg);
  // The person is where the third byte is 255: the left half of the
  // upright frame.
  auto feed = [&](int w, int h, int angle) {
    // The sideways frame is 48 × 64, and row y becomes upright column 63 - y. Rows 32 to 63 are
    // therefore lit, which gives upright columns 31 down to 0.
    frame_.assign(static_cast<size_t>(w) * h * 3, 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Upright column of (x, y) after the clockwise quarter turn.
        const int upright_x = angle == 90 ? h - 1 - y : x;
        frame_[(static_cast<size_t>(y) * w + x) * 3 + 2] =
            upright_x < (angle == 90 ? h : w) / 2 ? 255 : 0;
      }
    }
    seg->Process(
        CreateRef<AlgInputData>(engine_.get(), frame_.data(), AlgSize{w, h, 0},
                                kAlgImageRGB, 0, angle, 0.f, angle, 0, 4),
        false);
  };
  feed(64, 48, 0);
  ASSERT_EQ(1, delivered_);
  SharedRef<SegmentData> first = kept_[0];
  EXPECT_EQ(64, first->mask_size.width);
  EXPECT_EQ(48, first->mask_size.height);
  const cv::Mat upright = MaskOf(first).clone();
  // Columns 8 and 56 lie well inside the two halves. Loose bounds are used because a sigmoid does
  // not reach exactly 0 or 1.
  EXPECT_GT(upright.at<uint8_t>(24, 8), 200);
  EXPECT_LT(upright.at<uint8_t>(24, 56), 50);

  feed(48, 64, 90);
  ASSERT_EQ(2, delivered_);
  EXPECT_NE(first.get(), kept_[1].get());
  EXPECT_EQ(64, kept_[1]->mask_size.width);
  EXPECT_EQ(48, kept_[1]->mask_size.height);
  EXPECT_GT(MaskOf(kept_[1]).at<uint8_t>(24, 8), 200);
  EXPECT_LT(MaskOf(kept_[1]).at<uint8_t>(24, 56), 50);
  EXPECT_EQ(0, cv::norm(upright, MaskOf(first), cv::NORM_INF));
  for (const SharedRef<SegmentData>& r : kept_)
    r->ReleaseInUse();
  kept_.clear();

  // No model in the folder: the runtime answers 1 and nothing is published.
  test::ScopedTempDir empty;
  // Destroys the algorithm that seg points to, so seg must not be used again until Start hands out
  // a new one below.
  alg_ = nullptr;
  alg_ = CreateRef<AlgEngine>(engine_.get());
  alg_->SetBizFactoryForTesting(
      AlgAISegment::kBizType, [](AlgEngine* e) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgAISegment>(e, DefaultAirSegmentApi());
      });
  alg_->SetAlgModelPath(AlgAISegment::kBizType, empty.path());
  seg = Start(false);
  ASSERT_TRUE(seg);
  feed(64, 48, 0);
  // Still the two records from the first half of the test; delivered_ is not reset.
  EXPECT_EQ(2, delivered_);
  EXPECT_EQ(1, log_.Count(5, "air_feed_frame failed: 1"));
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
