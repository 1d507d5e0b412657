/*
 * Drives the control through its public entry points under a simulated clock and checks the
 * statuses, events and triggers that a recording observer collects. A typical test builds a
 * VdcFixture, feeds it Bandwidth or Frame records, flushes the control's queue and then reads the
 * recordings. The flush is essential: the entry points only post, so an earlier read would race
 * with the queue. Context flags and switches are set before the fixture is built, so the control
 * sees them from its construction on. Expected values rest on the limits in VdcConfig: 640x480, 15
 * fps and 20000 to 600000 bit/s.
 */
#include "rqse/video_dynamic_control/video_dynamic_control_impl.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_video_dynamic_control {

constexpr uint32_t kSsrc = 1111;
constexpr char kLabel[] = "halden_video_camera_large";

// Called on the control's queue; read by the test after a flush.
class RecordingVdcObserver : public VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t ssrc,
                             const UpdateStatusResult& r) override {
    std::lock_guard<std::mutex> hold(mutex);
    statuses.push_back(r);
  }
  // In the tests, `first` is counted as dropped frames and `second` as key frame requests.
  void OnVideoEventStrategy(uint32_t ssrc,
                            const UpdateEventResult& r) override {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(r);
  }
  void OnTriggerBWStragtegy(uint32_t ssrc) override {
    std::lock_guard<std::mutex> hold(mutex);
    triggers.push_back(ssrc);
  }
  // Sums over all events since the observer was created, so callers compare running totals. It
  // locks `mutex` itself, which is not recursive: do not call it while holding the lock.
  int KeyEvents() {
    std::lock_guard<std::mutex> hold(mutex);
    int n = 0;
    for (const auto& e : events)
      n += e.second;
    return n;
  }
  // Guards the three vectors. Tests that read a vector without it rely on a preceding
  // FlushForTesting with nothing posted since.
  std::mutex mutex;
  std::vector<UpdateStatusResult> statuses;
  std::vector<UpdateEventResult> events;
  std::vector<uint32_t> triggers;
};

// The screen variant changes only the label, track kind and screen flag. Both variants share the
// bitrate limits, so a different bitrate for screen comes from the control, not from here.
VideoDynamicControl::EncoderConfig VdcConfig(bool screen) {
  VideoDynamicControl::EncoderConfig c;
  c.ssrc = kSsrc;
  c.stream_label = screen ? "halden_video_screen_share" : kLabel;
  c.track_kind = screen ? 4 : 2;
  c.is_screen = screen ? 1 : 0;
  c.codec = 2;
  c.max_bitrate = 600000;
  c.min_bitrate = 20000;
  c.max_framerate = 15;
  c.max_width = 640;
  c.max_height = 480;
  c.max_pixel_count = 640 * 480;
  return c;
}

VideoDynamicInfo Bandwidth(uint32_t bps) {
  VideoDynamicInfo info;
  info.ssrc = kSsrc;
  info.has_network = true;
  info.out_alloc_media = bps;
  return info;
}

// `length` is in bytes: the default 3000 at 15 fps is 3000 * 8 * 15 = 360000 bit/s. `duration` is
// what GetStats later returns as the encode cost.
VideoDynamicInfo Frame(int64_t capture_ms, uint32_t length = 3000) {
  VideoDynamicInfo info;
  info.ssrc = kSsrc;
  info.has_frame = true;
  info.width = 640;
  info.height = 480;
  info.frame_byte = 30;
  info.length = length;
  info.capture_ms = capture_ms;
  info.duration = 5;
  return info;
}

struct VdcFixture {
  // The control keeps `context` as a raw pointer, so a test must declare the context before the
  // fixture.
  explicit VdcFixture(bool screen = false, rqse_context* context = nullptr)
      : control(VdcConfig(screen), 4, context) {
    control.RegistVideoDynamicObserver(&observer);
  }
  // Waits for the record to be handled, so the caller can advance the clock without changing the
  // time at which this record is seen.
  void Update(const VideoDynamicInfo& info) {
    control.UpdateVidoDynamicInfo(info);
    control.FlushForTesting();
  }
  // Returns a default status when nothing was reported. Check Statuses() first wherever that
  // default could pass for a real report.
  UpdateStatusResult Last() {
    std::lock_guard<std::mutex> hold(observer.mutex);
    return observer.statuses.empty() ? UpdateStatusResult{}
                                     : observer.statuses.back();
  }
  size_t Statuses() {
    std::lock_guard<std::mutex> hold(observer.mutex);
    return observer.statuses.size();
  }
  // Must stay declared before `control`. Members are destroyed in reverse order, so the control
  // stops its queue while the observer its last tasks may call still exists.
  RecordingVdcObserver observer;
  VideoDynamicControlImpl control;
};

TEST(VideoDynamicControlTest, BandwidthUpdatesSetTheTarget) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  const struct {
    const char* name;
    bool screen;
    std::vector<uint32_t> bandwidths;
    int32_t br;
    // Empty means the row makes no check on the log.
    const char* line;
  } kCases[] = {
      {"small change from 0 ignored", false, {20000}, 0, ""},
      {"30000 taken", false, {20000, 30000}, 30000, ""},
      {"0 switches video off",
       false,
       {500000, 0},
       0,
       "Video suspend state changed to: suspended"},
      {"back on at the bitrate before",
       false,
       {600000, 0, 200000},
       600000,
       "Video suspend state changed to: not suspended"},
      {"screen raised to 50000", true, {20000}, 50000, ""},
      {"clamped to the maximum", false, {900000}, 600000, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created per row and before the fixture, so a suspend line logged by an earlier row cannot
    // satisfy this one.
    tavo_test::ScopedLogCapture log;
    VdcFixture f(c.screen);
    for (uint32_t bps : c.bandwidths)
      f.Update(Bandwidth(bps));
    ASSERT_GT(f.Statuses(), 0u);  // the first update reports, forced
    EXPECT_EQ(c.br, f.Last().br);
    EXPECT_EQ(c.br, f.control.GetStats().bitrate);
    EXPECT_EQ(c.br != 0 ? 1u : 0u, f.control.GetStatus().allowed);
    if (*c.line)
      EXPECT_TRUE(log.Contains(c.line)) << log.All();
  }
}

TEST(VideoDynamicControlTest, IntraVbcmAndRepeatedStatus) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  rqse_context context;
  testing::ScopedRqseState context_state(&context);
  // Has to be in place before the fixture is built, because the control holds its subscription
  // list in a const pointer fixed at construction.
  context.subscription_list = std::make_unique<KoltSubscriptionList>();
  context.subscription_list->OnPublishUpdate({{0, kLabel, 1}});
  VdcFixture f(false, &context);
  f.Update(Bandwidth(0));
  f.control.OnReceivedIntraFrameRequest(kSsrc, false);
  f.control.FlushForTesting();
  // The request that starts the push is answered although video has no
  // share yet: the subscriber needs a picture to begin with.
  EXPECT_EQ(1, f.observer.KeyEvents());
  // The request started the push: the bandwidth strategy runs again.
  EXPECT_EQ(std::vector<uint32_t>{kSsrc}, f.observer.triggers);

  f.Update(Bandwidth(500000));
  f.control.OnReceivedIntraFrameRequest(kSsrc, false);
  f.control.OnReceivedIntraFrameRequest(kSsrc, true);
  f.control.FlushForTesting();
  // Cumulative: one from the first request plus one for either flag value.
  EXPECT_EQ(3, f.observer.KeyEvents());
  EXPECT_EQ(1u, f.observer.triggers.size());  // already pushing

  const size_t before = f.Statuses();
  f.Update(Frame(1000));
  clock.AdvanceMs(100);
  f.Update(Frame(1100));
  // Frames change nothing that a status carries.
  const size_t after_frames = f.Statuses();
  // Tolerates one report for the two frames together; the exact counts below start from
  // `after_frames` instead.
  EXPECT_LE(after_frames, before + 1);
  f.control.OnReceivedVBCM(kSsrc, 1);
  f.control.FlushForTesting();
  ASSERT_EQ(after_frames + 1, f.Statuses());
  EXPECT_EQ(1, f.Last().remove_ns);
  EXPECT_EQ(500000, f.Last().br);
  f.control.OnReceivedVBCM(kSsrc, 1);  // identical, but forced
  f.control.FlushForTesting();
  EXPECT_EQ(after_frames + 2, f.Statuses());
}

// A receiver's picture request reaches the encoder whatever share the
// allocator has given video: the encoder may already be running (a push
// ignores a rate of 0), and a dropped request leaves the receiver without
// pictures until the next periodic key frame.
TEST(VideoDynamicControlTest, PictureRequestsAreAnsweredWhateverTheShare) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  const struct {
    const char* name;
    std::vector<uint32_t> shares;
  } kCases[] = {
      {"no share fed yet", {}},
      {"a share of 0", {0}},
      {"share taken back to 0", {500000, 0}},
      {"a share given", {500000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VdcFixture f;
    for (uint32_t bps : c.shares)
      f.Update(Bandwidth(bps));
    f.control.OnReceivedIntraFrameRequest(kSsrc, false);  // PLI / FIR
    f.control.OnReceivedIntraFrameRequest(kSsrc, true);   // the receiver's own
    f.control.FlushForTesting();
    // Held for the whole loop, which is why the keys are summed here and not through KeyEvents().
    std::lock_guard<std::mutex> hold(f.observer.mutex);
    int keys = 0;
    for (const UpdateEventResult& e : f.observer.events) {
      keys += e.second;
      if (e.second)
        EXPECT_EQ(kSsrc, e.value);
    }
    // The two requests arrive at the same simulated time, yet both must be answered: they are not
    // merged into one key frame.
    EXPECT_EQ(2, keys);
  }
}

TEST(VideoDynamicControlTest, GopInfoAsksForKeyFramesInItsWindow) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  VdcFixture f;
  f.Update(Bandwidth(500000));
  f.control.SetGopInfo(10000, 2000);
  f.control.FlushForTesting();
  std::vector<int64_t> key_times;
  // Already includes the key frame asked for by SetGopInfo, so `key_times` gets only the later
  // ones.
  int keys = f.observer.KeyEvents();
  // Runs 4 s past the 10 s window to show that the requests stop there.
  for (int i = 0; i < 140; ++i) {  // 14 s of frames every 100 ms
    clock.AdvanceMs(100);
    f.Update(Frame(clock.TimeMs()));
    const int now_keys = f.observer.KeyEvents();
    if (now_keys != keys)
      key_times.push_back(clock.TimeMs() - 100000);
    keys = now_keys;
  }
  // One at SetGopInfo, then about every 2 s until 10 s.
  EXPECT_EQ((std::vector<int64_t>{2100, 4200, 6300, 8400}), key_times);
  EXPECT_EQ(5, keys);
}

TEST(VideoDynamicControlTest, QpRangeAndLayersBySwitches) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  const struct {
    const char* name;
    bool screen;
    void (*set)();
    int min_qp, max_qp, layers;
  } kCases[] = {
      {"camera", false, [] {}, 22, 34, 3},
      {"camera sccopt", false,
       [] { gray_switches.enable_video_mirtal_sccopt = true; }, 8, 34, 3},
      {"camera tlweights", false,
       [] { gray_switches.enable_video_openh264_tlweights = 1; }, 15, 34, 3},
      {"camera maxqp 0", false,
       [] { gray_switches.enable_video_mirtal_camera_maxqp = true; }, 22, 42,
       3},
      {"camera maxqp 3", false,
       [] {
         gray_switches.enable_video_mirtal_camera_maxqp = true;
         gray_switches.video_camera_maxqp_idx = 3;
       },
       22, 30, 3},
      {"screen", true,
       [] { gray_switches.enable_adaptive_num_temp_layer = false; }, 26, 34, 3},
      {"screen scc and maxqp", true,
       [] {
         // Off to keep the layer count at 3; the last row turns it on and expects 2.
         gray_switches.enable_adaptive_num_temp_layer = false;
         gray_switches.enable_video_openh264_scc = 1;
         gray_switches.mirtal_screen_maxqp = true;
       },
       15, 45, 3},
      // The last reported frame rate (none yet) is not above 9.
      {"screen adaptive layers", true,
       [] { gray_switches.enable_adaptive_num_temp_layer = true; }, 26, 34, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Scoped to the row, so switches set by one row do not carry over to the next.
    testing::ScopedRqseState row_state;
    c.set();
    VdcFixture f(c.screen);
    f.Update(Bandwidth(500000));
    EXPECT_EQ(c.min_qp, f.Last().min_qp);
    EXPECT_EQ(c.max_qp, f.Last().max_qp);
    EXPECT_EQ(c.layers, f.Last().svc_layers);
  }
}

TEST(VideoDynamicControlTest, FixedParametersPinTheStatus) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  rqse_context context;
  testing::ScopedRqseState context_state(&context);
  context.fixed_encoder_params = true;
  VdcFixture f(false, &context);
  f.Update(Bandwidth(200000));
  const UpdateStatusResult s = f.Last();
  // The 200000 fed above is ignored in favour of the configured maximum.
  EXPECT_EQ(600000, s.br);
  EXPECT_EQ(15, s.fps);
  EXPECT_EQ(640, s.w);
  EXPECT_EQ(480, s.h);
  EXPECT_EQ(1, s.svc_layers);
  EXPECT_EQ(0, s.fast_qp);
  // Frames far over the target: never a drop.
  for (int i = 0; i < 60; ++i) {
    clock.AdvanceMs(66);
    // 60000 bytes at 15 fps is 7.2 Mbit/s, twelve times the 600000 target.
    f.Update(Frame(clock.TimeMs(), 60000));
  }
  std::lock_guard<std::mutex> hold(f.observer.mutex);
  for (const auto& e : f.observer.events)
    EXPECT_EQ(0, e.first);
}

TEST(VideoDynamicControlTest, OvershootIsDroppedAndCounted) {
  testing::ScopedRqseState state;
  // Keeps resolution and frame rate adaptation out of the run, leaving frame drops as the response
  // to overshoot.
  gray_switches.adapt_resolution_framerate = false;
  rtc::ScopedSimulatedClock clock(100000);
  VdcFixture f;
  f.Update(Bandwidth(300000));
  int drops = 0;
  for (int i = 0; i < 100; ++i) {
    clock.AdvanceMs(66);
    // The loop feeds every frame even after a drop was asked for, so the input stays at four times
    // the 300000 target throughout.
    f.Update(Frame(clock.TimeMs(), 10000));  // 1.2 Mbit/s at 15 fps
  }
  {
    std::lock_guard<std::mutex> hold(f.observer.mutex);
    for (const auto& e : f.observer.events)
      drops += e.first;
  }
  EXPECT_GT(drops, 40);
  EXPECT_EQ(drops, f.control.total_drops_for_testing());
  const VideoDynamicStats stats = f.control.GetStats();
  EXPECT_EQ(640, stats.actual_width);
  EXPECT_EQ(5, stats.encode_cost_ms);
  EXPECT_EQ(0, f.control.GetStats().encode_cost_ms);  // read and cleared
}

// Log lines thin out by the call's view of the network: statuses every
// 3000 ms when it is good, 1000 ms otherwise; events every 1500 / 500 ms.
TEST(VideoDynamicControlTest, LogIntervalsFollowTheNetwork) {
  testing::ScopedRqseState state;
  for (bool good : {true, false}) {
    SCOPED_TRACE(good);
    rtc::ScopedSimulatedClock clock(100000);
    rqse_context context;
    testing::ScopedRqseState context_state(&context);
    context.g_is_network_ok = good;
    tavo_test::ScopedLogCapture log;
    VdcFixture f(false, &context);
    f.Update(Bandwidth(500000));
    for (int i = 1; i <= 30; ++i) {  // 3 s in 100 ms steps
      clock.AdvanceMs(100);
      // Alternates between 2 and 1. A VBCM forces a status at every step, so only the log interval
      // limits the number of lines.
      f.control.OnReceivedVBCM(kSsrc, static_cast<uint8_t>(i % 2 + 1));
      f.control.OnReceivedIntraFrameRequest(kSsrc, true);
      f.control.FlushForTesting();
    }
    int status_lines = 0, event_lines = 0;
    for (const std::string& l : log.lines) {
      status_lines += l.find("up_status ssrc:") != std::string::npos;
      event_lines += l.find("up_event ssrc:") != std::string::npos;
    }
    EXPECT_EQ(good ? 2 : 4, status_lines);  // at 0 and 3000 / every 1000
    // Good: 100 and 1600, as 3100 is past the end. Otherwise: 100, 600, 1100, 1600, 2100 and 2600.
    EXPECT_EQ(good ? 2 : 6, event_lines);   // from 100: every 1500 / 500
  }
}

// Frames and requests still queued when the control goes: none runs on the
// destroyed control (ASan).
TEST(VideoDynamicControlTest, DestroyedWithWorkInFlight) {
  testing::ScopedRqseState state;
  for (int round = 0; round < 20; ++round) {
    // Declared before the control so that it outlives the tasks still running during reset().
    RecordingVdcObserver observer;
    auto control =
        std::make_unique<VideoDynamicControlImpl>(VdcConfig(false), 4, nullptr);
    control->RegistVideoDynamicObserver(&observer);
    control->UpdateVidoDynamicInfo(Bandwidth(500000));
    for (int i = 0; i < 30; ++i) {
      control->UpdateVidoDynamicInfo(Frame(i * 66, 8000));
      control->OnReceivedIntraFrameRequest(kSsrc, false);
    }
    // No flush before this: up to 61 updates and requests may still be queued or running.
    // Repeating it for 20 rounds varies how far the queue has got.
    control.reset();
  }
}

}  // namespace test_video_dynamic_control
}  // namespace webrtc_qos
