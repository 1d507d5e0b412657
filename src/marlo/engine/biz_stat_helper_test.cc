// Usage statistics: change detection, the event texts, the per-minute and
// ten-minute windows on a simulated clock, and the algorithm hooks from a
// worker thread.
#include "marlo/engine/biz_stat_helper.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/simulated_clock.h"

namespace marlo {
namespace {

// Keeps each event as one "id arguments" string in order of arrival. The vector has no lock, so
// Stat must not run on two threads at once, nor while a test reads the events.
class StatCapture : public BizStatSink {
 public:
  void Stat(const std::string& event,
            const std::string& args,
            bool debug) override {
    EXPECT_FALSE(debug);
    events.push_back(event + " " + args);
  }
  std::vector<std::string> Of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // rfind from position 0 is a starts-with test. The space belongs to the prefix: without it,
      // asking for "2000" would also return the texts of "20004".
      if (e.rfind(id + " ", 0) == 0)
        out.push_back(e.substr(id.size() + 1));
    }
    return out;
  }
  std::vector<std::string> events;
};

class BizStatHelperTest : public ::testing::Test {
 protected:
  // JankCounting also calls this by hand to start over with an empty capture and a new helper,
  // while the clock runs on. The draw is pinned to 1, a value that gets the minute sampled, so the
  // 40003 reports do not depend on chance.
  void SetUp() override {
    capture_ = std::make_shared<StatCapture>();
    helper_ = BizStatHelperApple::Create(capture_);
    helper_->InitWithContext(&entry_);
    helper_->SetRandomDrawForTesting([] { return 1; });
  }
  // One frame `interval_ms` after the previous, drawn in 5 ms.
  void Frame(int64_t interval_us) {
    // The interval is in microseconds. The clock moves first and the start is then set 5000 us
    // back, so the drawing time never adds to the distance between frames.
    clock_.AdvanceUs(interval_us);
    helper_->OnEngineRender(clock_.TimeUs() - 5000, 720, 1280);
  }

  // Members are destroyed in reverse order, so the helper goes first, while its context, the log
  // capture and the clock still exist.
  rtc::ScopedSimulatedClock clock_{100000};
  MarloLogCapture log_;
  TestEntry entry_;
  std::shared_ptr<StatCapture> capture_;
  SharedRef<BizStatHelper> helper_;
};

TEST_F(BizStatHelperTest, SettingsReportOnlyChanges) {
  const std::string kTail = "&re=succ&type=";
  struct SettingCase {
    const char* name;
    std::function<void(BizStatHelper&)> action;
    const char* expected;  // the 20004 text, null when nothing is reported
  };
  // The cases share one helper and run in order, so each depends on the values left by those
  // before it. The second shows that a value is remembered even while reporting is disabled: the
  // same sticker is no change after enabling. The two makeup alpha cases use type 0 and 0.5 alike
  // and both report, so male and female values are remembered apart. Insert new cases with this
  // history in mind.
  const SettingCase kCases[] = {
      {"sticker while disabled",
       [](BizStatHelper& h) {
         h.SetEnabled(false);
         h.OnStickerAdd("s.png");
       },
       nullptr},
      {"same sticker after enabling",
       [](BizStatHelper& h) {
         h.SetEnabled(true);
         h.OnStickerAdd("s.png");
       },
       nullptr},
      {"param 1 at 0.5",
       [](BizStatHelper& h) { h.OnBeautyParamChanged(1, 0.5f); },
       "fu_name=kBTSkinBuffing&para={\"value\":0.500000}&re=succ&type=beauty"
       "&bizsrc="},
      {"param 1 at 0.5 again",
       [](BizStatHelper& h) { h.OnBeautyParamChanged(1, 0.5f); }, nullptr},
      {"param 1 at 0.6",
       [](BizStatHelper& h) { h.OnBeautyParamChanged(1, 0.6f); },
       "fu_name=kBTSkinBuffing&para={\"value\":0.600000}&re=succ&type=beauty"
       "&bizsrc="},
      {"param 22", [](BizStatHelper& h) { h.OnBeautyParamChanged(22, 1); },
       "fu_name=kBTHSV&para={\"value\":1.000000}&re=succ&type=hsv&bizsrc="},
      {"param 0", [](BizStatHelper& h) { h.OnBeautyParamChanged(0, 1); },
       "fu_name=&para={\"value\":1.000000}&re=succ&type=&bizsrc="},
      {"face buffing on",
       [](BizStatHelper& h) { h.OnBeautyTypeSwitch(1, true); },
       "fu_name=kBTFaceBuffing&para={\"enable\":1}&re=succ&type=beauty"
       "&bizsrc="},
      {"type 999", [](BizStatHelper& h) { h.OnBeautyTypeSwitch(999, true); },
       "fu_name=&para={\"enable\":1}&re=succ&type=&bizsrc="},
      {"face shape 8",
       [](BizStatHelper& h) { h.OnFaceShapeParamChanged(8, 0.25f); },
       "fu_name=BigEye&para={\"value\":0.250000}&re=succ&type=faceShape"
       "&bizsrc="},
      {"body shape 9",
       [](BizStatHelper& h) { h.OnBodyShapeParamChanged(9, 1); },
       "fu_name=&para={\"value\":1.000000}&re=succ&type=bodyShape&bizsrc="},
      {"makeup image 0 without paths",
       [](BizStatHelper& h) { h.OnMakeupImageChanged(0, {}, 3); },
       "fu_name=whold&para={\"useNewMaterial\":0,\"blendType\":3}&re=succ"
       "&type=makeup&bizsrc="},
      {"makeup image 0 with a path",
       [](BizStatHelper& h) { h.OnMakeupImageChanged(0, {"m.png"}, 3); },
       "fu_name=whold&para={\"useNewMaterial\":1,\"blendType\":3}&re=succ"
       "&type=makeup&bizsrc="},
      {"male makeup alpha 0",
       [](BizStatHelper& h) { h.OnMakeupAlphaChanged(0, true, 0.5f); },
       "fu_name=whole&para={\"maleAlpha\":0.500000}&re=succ&type=makeup"
       "&bizsrc="},
      {"female makeup alpha 0, same value",
       [](BizStatHelper& h) { h.OnMakeupAlphaChanged(0, false, 0.5f); },
       "fu_name=whole&para={\"alpha\":0.500000}&re=succ&type=makeup"
       "&bizsrc="},
      {"lookup image", [](BizStatHelper& h) { h.OnLutPathChanged("l.png"); },
       "fu_name=kBTLUT&para={\"useNewMaterial\":1}&re=succ&type=lut"
       "&bizsrc="},
      // Separators in a value are encoded; the sticker's path itself is the
      // compared value only.
      {"sticker with separators",
       [](BizStatHelper& h) { h.OnStickerAdd("a&b=c.png"); },
       "fu_name=sticker&para={\"useNewMaterial\":1}&re=succ&type=sticker"
       "&bizsrc="},
  };
  // The message about disabled reporting is logged at level 4, so the threshold has to let that
  // level through for the count below. The previous threshold is put back after the loop.
  const int level = SetMinLogLevelForTesting(4);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = capture_->events.size();
    c.action(*helper_);
    if (!c.expected) {
      EXPECT_EQ(before, capture_->events.size());
      continue;
    }
    // Exactly one new event is required, which makes back() the event of this case and not a
    // leftover of an earlier one.
    ASSERT_EQ(before + 1, capture_->events.size());
    EXPECT_EQ(std::string("20004 ") + c.expected, capture_->events.back());
  }
  SetMinLogLevelForTesting(level);
  EXPECT_EQ(1, log_.Count(4, "BizStatHelper::stat is DISABLE"));
  EXPECT_EQ(1, log_.Count(5, "Assert failed: Unsupported beauty type!"));
}

// The text is split the way a receiver would do it, at "&" and then at the first "=". Encoded, it
// yields path, pct and an empty bizsrc. Left as it is, "a&b=c.png" would break into path=a and
// b=c.png and give four fields.
TEST_F(BizStatHelperTest, ValuesWithSeparatorsKeepTheTextParseable) {
  helper_->stat("30000", {{"path", "a&b=c.png"}, {"pct", "100%"}});
  ASSERT_EQ(1u, capture_->events.size());
  EXPECT_EQ("30000 path=a%26b%3Dc.png&pct=100%25&bizsrc=", capture_->events[0]);
  std::map<std::string, std::string> fields;
  std::stringstream in(capture_->Of("30000")[0]);
  for (std::string pair; std::getline(in, pair, '&');)
    fields[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  EXPECT_EQ(3u, fields.size());
}

TEST_F(BizStatHelperTest, EngineLifeAndTheMinuteReport) {
  const int64_t start = clock_.TimeUs();
  // 12500 us is 12.5 ms, reported as dur=12: the fraction is cut off, not rounded.
  clock_.AdvanceUs(12500);
  helper_->OnEngineInit(start, true);
  const int64_t init = clock_.TimeUs();
  ASSERT_EQ(1u, capture_->Of("20001").size());
  // No device on the test context: versions 0.
  EXPECT_EQ("dur=12&glv=0&re=succ&slv=0&bizsrc=", capture_->Of("20001")[0]);

  // Type 0 is switched on and type 4 off; the report's para lists only what is on. Its second
  // entry comes from the algorithm kind marked in the loop.
  helper_->OnBeautyTypeSwitch(0, true);
  helper_->OnBeautyTypeSwitch(4, false);
  // A steady 30 frames per second until the first minute report.
  Frame(0);
  // The bound allows 1830 frames of 33333 us, about 61 s, so a working helper ends the loop by its
  // report and a broken one cannot hang the test.
  for (int i = 0; i < 30 * 61 && capture_->Of("40003").empty(); ++i) {
    Frame(33333);
    // One 8 ms pass for every 30 frames still has to give adur=8.000000, so the figure is per pass
    // and is not spread over the frames.
    if (i % 30 == 0) {
      helper_->MarkAlgUsed(2);
      helper_->AddAlgDuration(clock_.TimeUs() - 8000);
    }
  }
  ASSERT_EQ(1u, capture_->Of("40003").size());
  const std::string report = capture_->Of("40003")[0];
  SCOPED_TRACE(report);
  ASSERT_EQ(0u, report.rfind("adur=8.000000&dur=60&fps=", 0));
  // stod stops at the "&" after the number. The range leaves room for frames that do not line up
  // with whole seconds: 30 intervals of 33333 us are 10 us short of one.
  const double fps = std::stod(report.substr(report.find("fps=") + 4));
  EXPECT_GE(fps, 29.5);
  EXPECT_LE(fps, 30.0);
  EXPECT_NE(std::string::npos,
            report.find("&para={\"kBTSkinBuffing\":\"on\",\"FaceShape\":\"on\"}"
                        "&rdur=5.000000&rs=720x1280&bizsrc="));

  // The lifetime in 20002 counts from the moment OnEngineInit was called, not from the start time
  // passed to it.
  clock_.AdvanceUs(3000000);
  helper_->OnEngineDestroy();
  EXPECT_EQ((std::vector<std::string>{
                "dur=" + std::to_string((clock_.TimeUs() - init) / 1000) +
                "&bizsrc="}),
            capture_->Of("20002"));
}

TEST_F(BizStatHelperTest, SamplingDrawsTwoInTen) {
  int next = 0;
  // Over ten draws the counter returns each value from 1 to 10 once, so the number of reports
  // equals the number of values that select a minute. The last 5 of the 605 seconds pass the tenth
  // boundary and stay well short of an eleventh.
  helper_->SetRandomDrawForTesting([&next] { return ++next; });
  helper_->OnEngineInit(clock_.TimeUs(), true);
  // One frame a second for ten minutes and a bit: ten minute boundaries.
  Frame(0);
  for (int s = 0; s < 605; ++s)
    Frame(1000000);
  EXPECT_EQ(10, next);
  EXPECT_EQ(2u, capture_->Of("40003").size());
  // The ten-minute report, not sampled.
  EXPECT_EQ((std::vector<std::string>{"bj=0&dur=600&jan=0&bizsrc="}),
            capture_->Of("40004"));
}

TEST_F(BizStatHelperTest, JankCounting) {
  struct JankCase {
    int64_t steady_ms;
    int64_t last_ms;
    int jank;
    int big;
  };
  // At a steady 33 ms, 90 ms is a jank and 130 ms counts as both jank and big jank. 80 ms counts
  // as neither although it is more than twice the pace, so a relative test alone would not do. Nor
  // would a fixed limit: a steady 100 ms is longer than 90 ms and still no jank.
  const JankCase kCases[] = {{33, 90, 1, 0},
                             {33, 130, 1, 1},
                             {33, 80, 0, 0},
                             {33, 33, 0, 0},
                             // Steady slow frames are no janks, also while
                             // fewer than three intervals are known.
                             {100, 100, 0, 0},
                             {1000, 1000, 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.last_ms);
    // A new helper per case clears the counts and the remembered intervals, which would otherwise
    // carry the previous case's pace into this one.
    SetUp();
    Frame(0);
    for (int i = 0; i < 3; ++i)
      Frame(c.steady_ms * 1000);
    Frame(c.last_ms * 1000);
    EXPECT_EQ(c.jank, helper_->jank_count());
    EXPECT_EQ(c.big, helper_->big_jank_count());
  }
}

// After 30 s of frames comes a gap longer than a minute. Had the old minute gone on, a report
// would come with the frame after the gap or soon after; instead a full 60 s must pass from that
// frame. The expected rate is 59 / 60 = 0.983333.
TEST_F(BizStatHelperTest, LongPauseRestartsTheMinuteWithoutAReport) {
  Frame(0);
  for (int s = 0; s < 30; ++s)
    Frame(1000000);
  Frame(61000000);
  for (int s = 0; s < 59; ++s)
    Frame(1000000);
  EXPECT_TRUE(capture_->Of("40003").empty());
  Frame(1000000);
  ASSERT_EQ(1u, capture_->Of("40003").size());
  // The frames of the 59 completed seconds since the restart.
  EXPECT_NE(std::string::npos, capture_->Of("40003")[0].find("&fps=0.983333&"));
}

TEST_F(BizStatHelperTest, AlgorithmHooksFromAWorker) {
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread worker([&] {
    while (!stop.load()) {
      helper_->MarkAlgUsed(5);
      helper_->AddAlgDuration(0);
      ++passes;
    }
  });
  Frame(0);
  // 130 frames of 0.5 s make 65 s, enough to cross one minute boundary while the worker keeps
  // calling the hooks.
  for (int s = 0; s < 130; ++s) {
    // At least one algorithm pass between frames, as in a running engine.
    for (int seen = passes.load(); passes.load() == seen;)
      std::this_thread::yield();
    Frame(500000);
  }
  // The worker is joined before the assertions: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  stop = true;
  worker.join();
  ASSERT_FALSE(capture_->Of("40003").empty());
  EXPECT_NE(std::string::npos,
            capture_->Of("40003")[0].find("\"LucetHand\":\"on\""));
}

}  // namespace
}  // namespace marlo
