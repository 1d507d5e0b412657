#include "pusher/bitrate_monitor.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/micro_core.h"
#include "core/plugin_interface.h"
#include "gtest/gtest.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/live_pusher_config.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/simulated_clock.h"

namespace engine {
namespace {

// The encoder and output figures the test sets, as the monitor reads them.
struct TestFigures {
  VideoEncodeFigures enc{.real_bps = 1000000, .target_kbps = 1000};
  RtmpSendFigures rtmp;
  int64_t nubo_bw = 0;
  int resets = 0;
  int64_t window_us = 0;
};

class StubPlugin : public FakePlugin {
 public:
  StubPlugin(avcore::MicroCoreHandler* core, int id, TestFigures* figures)
      : FakePlugin(core, id), f_(figures) {}
  VideoEncodeFigures Figures() override { return f_->enc; }
  RtmpSendFigures SendFigures(int64_t window_us) override {
    f_->window_us = window_us;
    return f_->rtmp;
  }
  void ResetStatisticsInfo() override { ++f_->resets; }
  int64_t BandwidthEstimate() override { return f_->nubo_bw; }

 private:
  TestFigures* const f_;
};

// The monitor over figures the test sets.
class BitrateMonitorTest : public ::testing::Test {
 protected:
  BitrateMonitorTest() {
    encoder_ = std::make_shared<StubPlugin>(&core_, 5, &figures_);
    output_ = std::make_shared<StubPlugin>(&core_, 12, &figures_);
    config_.fps = 20;
    config_.minBitrate = 300;
    config_.maxBitrate = 2000;
    config_.initialBitrate = 800;
    config_.videoEncodingWidth = 720;
    config_.videoEncodingHeight = 1280;
  }

  void AttachRtmp() {
    monitor_.SetConfig(config_);
    monitor_.AttachRtmp(encoder_, output_);
  }
  void AttachNubo() {
    monitor_.SetConfig(config_);
    monitor_.AttachNubo(encoder_, output_);
  }
  // A send queue longer than the frame rate with the socket buffer over
  // half full: congested from the third such sample on.
  void Congest(int64_t bandwidth_bps) {
    rtmp_.cached_frames = 30;
    rtmp_.bandwidth_bps = bandwidth_bps;
    rtmp_.socket_buffer_bytes = 1000;
    rtmp_.socket_pending_bytes = 800;
  }
  std::vector<int64_t> Checks(int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i)
      out.push_back(monitor_.Check());
    return out;
  }

  avcore::MicroCoreHandler core_;
  TestFigures figures_;
  VideoEncodeFigures& enc_ = figures_.enc;
  RtmpSendFigures& rtmp_ = figures_.rtmp;
  int64_t& nubo_bw_ = figures_.nubo_bw;
  int& resets_ = figures_.resets;
  int64_t& window_us_ = figures_.window_us;
  std::shared_ptr<StubPlugin> encoder_;
  std::shared_ptr<StubPlugin> output_;
  avcore::LivePusherConfig config_;
  BitrateMonitor monitor_;
};

TEST(BitrateMonitorTables, QualityEntryAndClasses) {
  struct Case {
    int mode, w, h;
    std::optional<QualityRow> row;
  };
  const Case cases[] = {
      {0, 720, 1280, QualityRow{5, 600, 2000, 1500, 20}},
      {0, 1280, 720, QualityRow{5, 600, 2000, 1500, 20}},
      {0, 192, 320, QualityRow{0, 120, 550, 300, 20}},
      {0, 1088, 1920, QualityRow{6, 1200, 2500, 1800, 20}},
      {1, 368, 640, QualityRow{2, 200, 600, 400, 25}},
      {1, 544, 960, QualityRow{4, 300, 1000, 800, 25}},
      {1, 1920, 1088, QualityRow{6, 1200, 2200, 1500, 25}},
      // The smaller class wins when both sides are class sizes.
      {0, 544, 480, QualityRow{3, 300, 1200, 800, 20}},
      {0, 1000, 1000, std::nullopt},
      {0, 0, 0, std::nullopt},
      {2, 720, 1280, std::nullopt},
      {-1, 720, 1280, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " " << c.w << "x" << c.h);
    const auto row = BitrateMonitor::QualityEntry(c.mode, c.w, c.h);
    ASSERT_EQ(row.has_value(), c.row.has_value());
    if (!row)
      continue;
    EXPECT_EQ(row->resolution_class, c.row->resolution_class);
    EXPECT_EQ(row->min_kbps, c.row->min_kbps);
    EXPECT_EQ(row->max_kbps, c.row->max_kbps);
    EXPECT_EQ(row->init_kbps, c.row->init_kbps);
    EXPECT_EQ(row->fps, c.row->fps);
  }
  int32_t w = 0, h = 0;
  EXPECT_TRUE(BitrateMonitor::ClassSize(4, &w, &h));
  EXPECT_EQ(w, 544);
  EXPECT_EQ(h, 960);
  EXPECT_FALSE(BitrateMonitor::ClassSize(-1, &w, &h));
  EXPECT_FALSE(BitrateMonitor::ClassSize(7, &w, &h));
}

TEST_F(BitrateMonitorTest, SilentWhileDetachedOrWithoutConfig) {
  monitor_.SetConfig(std::shared_ptr<const avcore::LivePusherConfig>());
  EXPECT_EQ(monitor_.InitialClass(), -1);
  nubo_bw_ = 100000;
  EXPECT_EQ(monitor_.Check(), 0);
  AttachNubo();
  EXPECT_EQ(monitor_.InitialClass(), 5);
  EXPECT_NE(monitor_.Check(), 0);
  monitor_.Detach();
  EXPECT_FALSE(monitor_.attached());
  EXPECT_EQ(monitor_.Check(), 0);
}

TEST_F(BitrateMonitorTest, NuboSequence) {
  AttachNubo();
  struct Step {
    int64_t bandwidth_bps;
    int64_t expected;
  };
  const Step steps[] = {
      {200000, 200},  // first sample below the minimum: its own value
      {200000, kBitrateSignalNetworkPoor},
      {150000, kBitrateSignalStillPoor},
      {150000, kBitrateSignalStillPoor},
      {900000, kBitrateSignalRecovered},
      {900000, 900},
      {900000, 0},      // same target again
      {5000000, 2000},  // capped at the maximum
      {0, kBitrateSignalNoEstimate},
      {-1, 0},  // unknown estimate
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bandwidth_bps);
    nubo_bw_ = s.bandwidth_bps;
    EXPECT_EQ(monitor_.Check(), s.expected);
  }
  nubo_bw_ = 700000;
  enc_.target_kbps = -1;
  EXPECT_EQ(monitor_.Check(), 0);
}

TEST_F(BitrateMonitorTest, NuboAttachForgetsLastTarget) {
  AttachNubo();
  nubo_bw_ = 700000;
  EXPECT_EQ(monitor_.Check(), 700);
  EXPECT_EQ(monitor_.Check(), 0);
  monitor_.AttachNubo(encoder_, output_);
  EXPECT_EQ(monitor_.Check(), 700);
}

TEST_F(BitrateMonitorTest, RtmpCongestionActsOnEveryFourthCheck) {
  AttachRtmp();
  const int resets_after_attach = resets_;
  EXPECT_EQ(window_us_, 0);
  Congest(600000);  // between the minimum and the 1000 kbit/s target
  // Two samples before the socket counts as overflowing; then it acts on
  // the 1st, 5th and 9th congested check: 95% of what goes through (570)
  // less what sends the 29 frames waiting beyond the first within 10 s
  // (29 x 1000 kbit/s / 20 fps / 10 s = 145).
  EXPECT_EQ(Checks(11),
            (std::vector<int64_t>{0, 0, 425, 0, 0, 0, 425, 0, 0, 0, 425}));
  EXPECT_EQ(resets_ - resets_after_attach, 3);
  EXPECT_EQ(window_us_, config_.bandwidthWindowUs);
}

TEST_F(BitrateMonitorTest, RtmpSendDelayCountsAsCongestion) {
  AttachRtmp();
  rtmp_.cached_frames = 30;
  rtmp_.bandwidth_bps = 500000;
  rtmp_.socket_send_delay_ms = 150;
  EXPECT_EQ(Checks(3), (std::vector<int64_t>{0, 0, 475 - 145}));
}

// The link seems to carry the target, yet the queue does not go down: the
// sent rate is read above what leaves the host (bursts into the socket),
// and the encoder sits just under it. Waiting would keep the frames
// queued until the output drops them; the target goes below the link by
// what sends them within 10 s, unless the surplus does that already. The
// bytes in the socket's buffer wait as well as the queued frames.
TEST_F(BitrateMonitorTest, RtmpStandingQueueStepsBelowTheLink) {
  struct Case {
    int64_t bandwidth_bps, real_bps;
    int target_kbps;
    int frames;
    int socket_bytes;
    int64_t want;
  };
  // 39 frames of 24 kbit over 10 s: 93.6 kbit/s to spare is needed.
  const Case cases[] = {
      {520000, 480000, 500, 40, 800, 381},  // 40 kbit/s spare: 475 - 93.6
      {700000, 480000, 500, 40, 800, 0},    // 220 kbit/s spare: drains alone
      {520000, 480000, 300, 40, 800, 0},    // at the minimum already
      // Few frames in the queue, but 33 frames' worth in the socket's
      // buffer: 37 waiting beyond the first, 88.8 kbit/s.
      {520000, 480000, 500, 5, 100000, 386},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.bandwidth_bps << " " << c.real_bps << " " << c.target_kbps
                 << " " << c.frames << " " << c.socket_bytes);
    BitrateMonitor monitor;
    monitor.SetConfig(config_);
    monitor.AttachRtmp(encoder_, output_);
    Congest(c.bandwidth_bps);
    rtmp_.cached_frames = c.frames;
    rtmp_.socket_pending_bytes = c.socket_bytes;
    rtmp_.socket_buffer_bytes = 1000;
    enc_.real_bps = c.real_bps;
    enc_.target_kbps = c.target_kbps;
    std::vector<int64_t> results;
    for (int i = 0; i < 3; ++i)
      results.push_back(monitor.Check());
    EXPECT_EQ(results, (std::vector<int64_t>{0, 0, c.want}));
  }
}

TEST_F(BitrateMonitorTest, RtmpBelowMinimumIsHeldBackThenReported) {
  config_.minBitrate = 1000;  // equal to the encoder's target
  config_.bitrateControlTicks = 3;
  AttachRtmp();
  Congest(400000);
  std::vector<int64_t> results = Checks(2 + 4 * 4);
  // Three held-back actions, the fourth passes the signal on.
  std::vector<int64_t> nonzero;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] != 0)
      nonzero.push_back(static_cast<int64_t>(i));
  }
  EXPECT_EQ(nonzero, (std::vector<int64_t>{14}));
  EXPECT_EQ(results[14], kBitrateSignalNetworkPoor);
  // Once passed on, the signal is not repeated.
  for (int64_t r : Checks(20))
    EXPECT_EQ(r, 0);

  // The link clears: one queued frame, no socket trouble, and a ramp above
  // the initial bitrate reports the recovery.
  rtmp_ = RtmpSendFigures{.cached_frames = 1, .bandwidth_bps = 1000000};
  EXPECT_EQ(monitor_.Check(), kBitrateSignalRecovered);
}

TEST_F(BitrateMonitorTest, RtmpMinimumTargetWhenNotAtMinimum) {
  AttachRtmp();
  Congest(100000);
  EXPECT_EQ(Checks(3), (std::vector<int64_t>{0, 0, 300}));
}

TEST_F(BitrateMonitorTest, RtmpRampUpWhenTheQueueIsEmpty) {
  AttachRtmp();
  rtmp_ = RtmpSendFigures{.cached_frames = 1, .bandwidth_bps = 500000};
  enc_.target_kbps = 500;  // below the initial 800: +10%
  EXPECT_EQ(Checks(5), (std::vector<int64_t>{550, 0, 0, 0, 550}));
  enc_.target_kbps = 1990;  // above the initial: +20, capped at the maximum
  EXPECT_EQ(Checks(4), (std::vector<int64_t>{0, 0, 0, 2000}));
  enc_.target_kbps = 900;
  EXPECT_EQ(Checks(4), (std::vector<int64_t>{0, 0, 0, 920}));
  // Each step resets the output's statistics, so the send rate is unknown
  // for a window after it: the ramp keeps its pace all the same.
  rtmp_.bandwidth_bps = -1;
  enc_.target_kbps = 500;
  EXPECT_EQ(Checks(8), (std::vector<int64_t>{0, 0, 0, 550, 0, 0, 0, 550}));
  // A congested queue waits for the rate.
  Congest(-1);
  EXPECT_EQ(Checks(8), std::vector<int64_t>(8, 0));
}

TEST_F(BitrateMonitorTest, RtmpUncontrollableEncoderReportsControlFail) {
  config_.bitrateControlTicks = 0;
  AttachRtmp();
  Congest(1200000);         // the link carries more than the target...
  enc_.real_bps = 1800000;  // ...and the encoder overshoots it by 80%
  // Two misses are tolerated, the third is reported.
  EXPECT_EQ(Checks(2 + 9), (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 kBitrateSignalControlFail}));
}

TEST_F(BitrateMonitorTest, RtmpBadFiguresGiveNothing) {
  AttachRtmp();
  Congest(500000);
  struct Case {
    int64_t real_bps;
    int32_t target_kbps;
    int64_t bandwidth_bps;
  };
  // No output yet, an unknown link rate, and no target (no divisor).
  const Case cases[] = {{0, 1000, 500000},
                        {1000000, 1000, -1},
                        {1000000, 0, 500000},
                        {1000000, -5, 500000}};
  for (const Case& c : cases) {
    enc_.real_bps = c.real_bps;
    enc_.target_kbps = c.target_kbps;
    rtmp_.bandwidth_bps = c.bandwidth_bps;
    for (int64_t r : Checks(6))
      EXPECT_EQ(r, 0);
  }
}

TEST_F(BitrateMonitorTest, RtmpUnknownSocketBufferNeverOverflows) {
  AttachRtmp();
  Congest(500000);
  rtmp_.socket_buffer_bytes = 0;
  for (int64_t r : Checks(8))
    EXPECT_EQ(r, 0);
}

TEST_F(BitrateMonitorTest, AutoResolutionStepsDownAndUp) {
  config_.enableAutoResolution = true;
  config_.minBitrate = 200;
  AttachNubo();       // 720x1280: initial and current class 5
  nubo_bw_ = 900000;  // below class 4's initial 1000 kbit/s
  EXPECT_EQ(monitor_.Check(), 900);
  EXPECT_EQ(monitor_.Check(), kBitrateSignalStepDown);

  // The engine moves to 544x960; plenty of bandwidth asks to go back up.
  config_.videoEncodingWidth = 544;
  config_.videoEncodingHeight = 960;
  monitor_.SetConfig(config_);
  EXPECT_EQ(monitor_.InitialClass(), 5);
  EXPECT_EQ(monitor_.CurrentClass(), 4);
  nubo_bw_ = 1500000;  // at least class 4's maximum 1400 kbit/s
  EXPECT_EQ(monitor_.Check(), 1500);
  nubo_bw_ = 1600000;
  EXPECT_EQ(monitor_.Check(), kBitrateSignalStepUp);

  // Never above the initial class.
  config_.videoEncodingWidth = 720;
  config_.videoEncodingHeight = 1280;
  monitor_.SetConfig(config_);
  nubo_bw_ = 3000000;
  EXPECT_EQ(Checks(3), (std::vector<int64_t>{2000, 0, 0}));
}

TEST_F(BitrateMonitorTest,
       AutoResolutionNeverBelowClassTwoNorForUnlistedSizes) {
  config_.enableAutoResolution = true;
  config_.minBitrate = 100;
  config_.videoEncodingWidth = 368;  // class 2
  config_.videoEncodingHeight = 640;
  AttachNubo();
  for (int64_t bw : {150000, 140000, 130000, 120000}) {
    nubo_bw_ = bw;
    EXPECT_EQ(monitor_.Check(), bw / 1000);
  }

  // An initial class above 2 but a current size outside the table.
  BitrateMonitor other;
  config_.videoEncodingWidth = 720;
  config_.videoEncodingHeight = 1280;
  other.SetConfig(config_);
  config_.videoEncodingWidth = 1000;
  config_.videoEncodingHeight = 1000;
  other.SetConfig(config_);
  EXPECT_EQ(other.CurrentClass(), -1);
  other.AttachNubo(encoder_, output_);
  for (int64_t bw : {150000, 140000, 5000000, 1500000}) {
    nubo_bw_ = bw;
    EXPECT_EQ(other.Check(), std::min<int64_t>(bw, 2000000) / 1000);
  }
}

TEST_F(BitrateMonitorTest, ScreenPushStatisticsReplaceTheEncoders) {
  rtc::ScopedSimulatedClock clock(1000);
  auto info = std::make_shared<avcore::ExternVideoPacketInfo>(20, 1000);
  monitor_.SetExternPacketInfo(info);
  monitor_.SetExternPacketInfo(nullptr);  // ignored
  AttachRtmp();
  enc_ = VideoEncodeFigures{};  // the encoder plugin idles in a screen push
  rtmp_ = RtmpSendFigures{.cached_frames = 1, .bandwidth_bps = 900000};
  // 20 frames of 5000 bytes over 1.25 s: 640 kbit/s.
  for (int i = 0; i < 20; ++i) {
    info->RecordFrame(5000, 720, 1280, i * 50, 1);
    clock.AdvanceMs(62);
  }
  clock.AdvanceMs(10);
  // 640 kbit/s sent of a 1000 kbit/s target, above the initial 800: +20.
  EXPECT_EQ(monitor_.Check(), 1020);
}

TEST(ExternVideoPacketInfoTest, CountsFramesOverOneSecondWindows) {
  rtc::ScopedSimulatedClock clock(5000);
  avcore::ExternVideoPacketInfo info(15, 1200);
  EXPECT_EQ(info.Snapshot().target_kbps, 1200);
  EXPECT_EQ(info.Snapshot().real_bps, 0);
  for (int i = 0; i < 10; ++i) {
    info.RecordFrame(1000, 640, 368, i, 1);
    info.RecordFrame(99999, 640, 368, i,
                     avcore::ExternVideoPacketInfo::kUncountedFrameType);
    clock.AdvanceMs(100);
  }
  clock.AdvanceMs(100);  // 1.1 s since the first frame
  VideoEncodeFigures f = info.Snapshot();
  EXPECT_EQ(f.total_frames, 10);
  EXPECT_EQ(f.fps, 9);  // 10 frames in 1100 ms
  EXPECT_EQ(f.real_bps, 10 * 8000 * 1000 / 1100);
  EXPECT_EQ(f.width, 640);
  EXPECT_EQ(f.height, 368);
  info.SetTargetBitrate(700);
  clock.AdvanceMs(200);  // inside the next window: the figures stay
  f = info.Snapshot();
  EXPECT_EQ(f.target_kbps, 700);
  EXPECT_EQ(f.fps, 9);
}

TEST_F(BitrateMonitorTest, ReadsTheAttachedControls) {
  TestFigures other_figures;
  other_figures.enc =
      VideoEncodeFigures{.real_bps = 400000, .target_kbps = 400};
  other_figures.rtmp =
      RtmpSendFigures{.cached_frames = 1, .bandwidth_bps = 400000};
  auto encoder = std::make_shared<StubPlugin>(&core_, 5, &other_figures);
  auto output = std::make_shared<StubPlugin>(&core_, 12, &other_figures);
  BitrateMonitor monitor;
  monitor.SetConfig(config_);
  monitor.AttachRtmp(encoder, output);
  EXPECT_EQ(monitor.Check(), 440);
  EXPECT_EQ(other_figures.resets, 2);  // at attach and after the step
}

}  // namespace
}  // namespace engine
