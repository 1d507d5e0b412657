#include "rqse/video/rtp_streams_synchronizer.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/trace_event.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/video/stream_synchronization.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_stream_sync {

class GraySwitchGuard {
 public:
  GraySwitchGuard() : saved_(gray_switches.Snapshot()) {}
  ~GraySwitchGuard() { gray_switches.Restore(saved_); }

 private:
  GraySwitchValues saved_;
};

void SetSwitches(bool latency_opti, bool avsync_opt, bool video_to_audio) {
  gray_switches.enable_audio_video_latency_opti = latency_opti;
  gray_switches.enable_avsync_opt = avsync_opt;
  gray_switches.enable_sync_video_delay_to_audio = video_to_audio;
}

// Two sender reports one second apart (90 kHz), the latest packet captured
// at the second one, i.e. at `secs` s + `frac` in NTP time.
void Measure(StreamSynchronization::Measurements* m,
             uint32_t secs,
             uint32_t frac,
             int64_t receive_ms) {
  bool fresh = false;
  ASSERT_TRUE(m->rtp_to_ntp.UpdateMeasurements(secs - 1, frac, 0, &fresh));
  ASSERT_TRUE(m->rtp_to_ntp.UpdateMeasurements(secs, frac, 90000, &fresh));
  m->latest_timestamp = 90000;
  m->latest_receive_time_ms = receive_ms;
}

TEST(StreamSynchronizationTest, AveragesThenStepsTowardsTheLaggingStream) {
  GraySwitchGuard guard;
  struct Case {
    bool latency_opti;
    int moved_ms;
  };
  for (const Case& c : {Case{false, 17}, Case{true, 34}}) {
    SCOPED_TRACE(c.latency_opti);
    SetSwitches(c.latency_opti, false, true);
    StreamSynchronization sync(1, 2);
    const int expected_avg[] = {15, 26};
    for (int avg : expected_avg) {
      int audio = -1, video = 100;
      EXPECT_FALSE(sync.ComputeDelays(0, 40, &audio, &video));
      EXPECT_EQ(avg, sync.avg_diff_ms());
      EXPECT_EQ(-1, audio);  // nothing written
      EXPECT_EQ(100, video);
    }
    int audio = -1, video = 100;
    EXPECT_TRUE(sync.ComputeDelays(0, 40, &audio, &video));
    // Video lags: audio gets the step, the average starts over.
    EXPECT_EQ(c.moved_ms, audio);
    EXPECT_EQ(0, video);
    EXPECT_EQ(0, sync.avg_diff_ms());
    EXPECT_EQ(c.moved_ms, sync.extra_audio_delay_ms());
  }
}

TEST(StreamSynchronizationTest, StepsAreClampedAndAudioIsCappedUnderAvsyncOpt) {
  GraySwitchGuard guard;
  for (bool avsync_opt : {false, true}) {
    SCOPED_TRACE(avsync_opt);
    SetSwitches(false, avsync_opt, true);
    StreamSynchronization sync(1, 2);
    int max_audio = 0;
    for (int i = 0; i < 10; ++i) {
      // Average 200, step 800 / 8 = 100, clamped to 80.
      int audio = 0, video = 800;
      ASSERT_TRUE(sync.ComputeDelays(0, 0, &audio, &video));
      if (i == 0)
        EXPECT_EQ(80, audio);
      max_audio = std::max(max_audio, audio);
    }
    EXPECT_EQ(avsync_opt ? 500 : 800, max_audio);
  }
  // Audio lagging: video gets the clamped step.
  SetSwitches(false, false, true);
  StreamSynchronization sync(1, 2);
  int audio = 0, video = 0;
  ASSERT_TRUE(sync.ComputeDelays(0, 800, &audio, &video));
  EXPECT_EQ(80, video);
  EXPECT_EQ(0, audio);
}

TEST(StreamSynchronizationTest, RelativeDelayRange) {
  struct Case {
    uint32_t audio_secs;
    uint32_t audio_frac;
    int64_t video_receive_ms;
    bool ok;
    int relative;
  };
  // Both captured at the same instant; audio received at 1000 ms.
  // 0x4BC6A7F0 is 0.296 s: audio captured 2^32 ms after video.
  const Case kCases[] = {
      {101, 0, 11000, true, 10000},
      {101, 0, 11001, false, 10001},
      {101, 0, -9000, true, -10000},
      {101, 0, -9001, false, -10001},
      {101 + 4294967, 0x4BC6A7F0u, 1005, false, 2147483647},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.video_receive_ms);
    StreamSynchronization::Measurements audio, video;
    Measure(&audio, c.audio_secs, c.audio_frac, 1000);
    Measure(&video, 101, 0, c.video_receive_ms);
    int relative = 0;
    EXPECT_EQ(c.ok, StreamSynchronization::ComputeRelativeDelay(audio, video,
                                                                &relative));
    EXPECT_EQ(c.relative, relative);
  }
  // Without a fitted line nothing is computed.
  StreamSynchronization::Measurements empty, video;
  Measure(&video, 101, 0, 1000);
  int relative = 7;
  EXPECT_FALSE(
      StreamSynchronization::ComputeRelativeDelay(empty, video, &relative));
  EXPECT_EQ(7, relative);
}

// A stream with sender reports at NTP seconds 100 and 101 (90 kHz), whose
// latest packet was captured at the second one.
class FakeSyncStream : public Syncable {
 public:
  explicit FakeSyncStream(int id) : id_(id) {}
  int id() const override { return id_; }
  std::optional<Info> GetInfo() const override {
    if (reports_ == 0)
      return std::nullopt;
    Info info;
    info.latest_receive_time_ms = receive_ms_;
    info.latest_received_capture_timestamp = 90000;
    // One report per call to Report: the estimator needs two.
    info.capture_time_ntp_secs = reports_ == 1 ? 100 : 101;
    info.capture_time_source_clock = reports_ == 1 ? 0 : 90000;
    info.current_delay_ms = current_delay_ms_;
    return info;
  }
  uint32_t GetPlayoutTimestamp() const override { return playout_timestamp_; }
  void SetMinimumPlayoutDelay(int delay_ms) override {
    min_delays_.push_back(delay_ms);
  }

  void Report() { ++reports_; }
  int id_;
  int reports_ = 0;
  int64_t receive_ms_ = 0;
  int current_delay_ms_ = 0;
  uint32_t playout_timestamp_ = 0;
  std::vector<int> min_delays_;
};

std::mutex g_sync_trace_mutex;
std::vector<std::string> g_sync_trace_names;
const unsigned char kSyncTraceOn = 1;

const unsigned char* SyncTraceCategory(const char*) {
  return &kSyncTraceOn;
}

void RecordSyncTrace(char phase,
                     const unsigned char*,
                     const char* name,
                     unsigned long long,
                     int,
                     const char**,
                     const unsigned char*,
                     const unsigned long long*,
                     unsigned char) {
  std::lock_guard<std::mutex> lock(g_sync_trace_mutex);
  g_sync_trace_names.push_back(std::string(1, phase) + name);
}

class SyncTracer {
 public:
  SyncTracer() {
    Clear();
    webrtc::SetupEventTracer(&SyncTraceCategory, &RecordSyncTrace);
  }
  ~SyncTracer() { webrtc::SetupEventTracer(nullptr, nullptr); }
  size_t Count() {
    std::lock_guard<std::mutex> lock(g_sync_trace_mutex);
    return g_sync_trace_names.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(g_sync_trace_mutex);
    g_sync_trace_names.clear();
  }
};

// Video 100 ms, audio 40 ms current delay, captured and received together.
struct SyncPair {
  SyncPair() : sync(&video) {
    video.current_delay_ms_ = 100;
    audio.current_delay_ms_ = 40;
    audio.receive_ms_ = 101050;
    video.Report();
    audio.Report();
  }
  // Pairs the streams; the first pass has one sender report per stream, too
  // few to estimate capture times, so it stops before any computation.
  void Pair() {
    sync.ConfigureSync(&audio);
    NewVideoPass();
    video.Report();
    audio.Report();
  }
  // One pass with a new video packet.
  void NewVideoPass() {
    audio.receive_ms_ += 1;
    video.receive_ms_ = audio.receive_ms_;
    sync.Process();
  }
  FakeSyncStream video{7};
  FakeSyncStream audio{9};
  RtpStreamsSynchronizer sync;
};

TEST(RtpStreamsSynchronizerTest, AudioMinimumOnlyWithItsSwitch) {
  GraySwitchGuard guard;
  rtc::ScopedSimulatedClock clock(1000);
  for (bool video_to_audio : {false, true}) {
    SCOPED_TRACE(video_to_audio);
    SetSwitches(false, false, video_to_audio);
    SyncPair p;
    p.NewVideoPass();  // idle: no audio partner yet
    EXPECT_EQ(0, p.sync.AverageDifferenceForTesting());
    p.Pair();
    EXPECT_EQ(0, p.sync.AverageDifferenceForTesting());
    for (int i = 0; i < 3; ++i)
      p.NewVideoPass();
    EXPECT_EQ(std::vector<int>{0}, p.video.min_delays_);
    EXPECT_EQ(video_to_audio ? std::vector<int>{17} : std::vector<int>{},
              p.audio.min_delays_);

    int64_t offset = 0;
    double freq = 0;
    RtpStreamsSynchronizer::LastSyncValues last;
    p.audio.playout_timestamp_ = 90000;
    ASSERT_TRUE(
        p.sync.GetStreamSyncOffsetInMs(90000 - 900, 0, &offset, &freq, &last));
    EXPECT_EQ(17, last.target_audio_delay_ms);
    EXPECT_EQ(60, last.sync_offset_ms);  // 100 - 40 + 0
    EXPECT_EQ(40, last.audio_current_delay_ms);
    EXPECT_EQ(0, last.relative_delay_ms);
    EXPECT_EQ(10, offset);  // audio plays 10 ms of capture ahead
    EXPECT_DOUBLE_EQ(90.0, freq);
    // A frame rendered 25 ms from now counts as captured that much later.
    ASSERT_TRUE(p.sync.GetStreamSyncOffsetInMs(90000 - 900, clock.TimeMs() + 25,
                                               &offset, &freq, &last));
    EXPECT_EQ(-15, offset);
  }
}

TEST(RtpStreamsSynchronizerTest, NoNewVideoNoWorkAndSamePartnerKeepsAverage) {
  GraySwitchGuard guard;
  rtc::ScopedSimulatedClock clock(1000);
  SetSwitches(false, false, true);
  SyncTracer tracer;
  SyncPair p;
  p.Pair();
  EXPECT_EQ(0u, tracer.Count());
  p.NewVideoPass();
  EXPECT_EQ(3u, tracer.Count());
  EXPECT_EQ(15, p.sync.AverageDifferenceForTesting());
  tracer.Clear();
  p.sync.Process();  // the same video packet
  EXPECT_EQ(0u, tracer.Count());
  EXPECT_EQ(15, p.sync.AverageDifferenceForTesting());

  p.sync.ConfigureSync(&p.audio);
  EXPECT_EQ(15, p.sync.AverageDifferenceForTesting());
  FakeSyncStream other(11);
  p.sync.ConfigureSync(&other);
  EXPECT_EQ(0, p.sync.AverageDifferenceForTesting());
  p.sync.ConfigureSync(nullptr);
  int64_t offset = 0;
  double freq = 0;
  RtpStreamsSynchronizer::LastSyncValues last;
  last.sync_offset_ms = -3;
  EXPECT_FALSE(p.sync.GetStreamSyncOffsetInMs(0, 0, &offset, &freq, &last));
  EXPECT_EQ(-3, last.sync_offset_ms);
}

// With one sender report per stream no capture time can be estimated:
// only the avsync switch goes on, on the current delays alone.
TEST(RtpStreamsSynchronizerTest, AvsyncOptWorksWithoutCaptureEstimates) {
  GraySwitchGuard guard;
  rtc::ScopedSimulatedClock clock(1000);
  for (bool avsync_opt : {false, true}) {
    SCOPED_TRACE(avsync_opt);
    SetSwitches(false, avsync_opt, true);
    SyncPair p;
    p.sync.ConfigureSync(&p.audio);
    for (int i = 0; i < 3; ++i)
      p.NewVideoPass();
    EXPECT_EQ(avsync_opt ? std::vector<int>{0} : std::vector<int>{},
              p.video.min_delays_);
    EXPECT_EQ(avsync_opt ? std::vector<int>{17} : std::vector<int>{},
              p.audio.min_delays_);
  }
}

TEST(RtpStreamsSynchronizerTest, ProcessIntervalFollowsTheLatencySwitch) {
  GraySwitchGuard guard;
  rtc::ScopedSimulatedClock clock(1000);
  FakeSyncStream video(1);
  RtpStreamsSynchronizer sync(&video);
  SetSwitches(false, false, false);
  clock.AdvanceMs(300);
  EXPECT_EQ(700, sync.TimeUntilNextProcess());
  SetSwitches(true, false, false);
  EXPECT_EQ(200, sync.TimeUntilNextProcess());
  sync.Process();
  EXPECT_EQ(500, sync.TimeUntilNextProcess());
}

}  // namespace test_stream_sync
}  // namespace webrtc_qos
