// The engine pushing through the shipped plugins to a real server: the
// synthetic camera and the virtual audio device, render, encoders and the
// RTMP output, into nginx with the rtmp module on 127.0.0.1. The push runs
// for TAVO_PUSH_SECONDS (6 unless set, about 20 s for the whole test; 30
// for the full check), then pauses for 3 s on a pause picture, resumes,
// restarts and stops. ffprobe and ffmpeg check both recordings against
// what the engine and its plugins reported.
//
// A second run pushes through a throttled link (about 50 s);
// TAVO_PUSH_DEBUG=1 prints the log lines of that run.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "render/video_render_plugin.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"
#include "testing/throttle_proxy.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPushW = 368, kPushH = 640;

// The mean colour of every picture in the file, in decoding order (no
// B-frames: presentation order too).
std::vector<std::array<int, 3>> Colours(const std::string& file) {
  const std::string rgb = test::DecodeRawVideo(file, "rgb24", "scale=8:8");
  std::vector<std::array<int, 3>> colours;
  constexpr size_t kFrame = 8 * 8 * 3;
  for (size_t at = 0; at + kFrame <= rgb.size(); at += kFrame) {
    std::array<int, 3> sum = {0, 0, 0};
    for (size_t i = 0; i < kFrame; ++i)
      sum[i % 3] += static_cast<uint8_t>(rgb[at + i]);
    for (int& c : sum)
      c /= 64;
    colours.push_back(sum);
  }
  return colours;
}

bool IsRed(const std::array<int, 3>& c) {
  return c[0] > 160 && c[1] < 90 && c[2] < 90;
}

class PushPipelineApp {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* app = static_cast<PushPipelineApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->ids_.push_back(static_cast<uint32_t>(id));
  }
  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  bool WaitFor(uint32_t id, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(ids_.begin(), ids_.end(), id) != ids_.end())
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
};

// `want` appears in `ids` in this order (other events in between).
bool InOrder(const std::vector<uint32_t>& ids,
             const std::vector<uint32_t>& want) {
  size_t at = 0;
  for (uint32_t id : ids) {
    if (at < want.size() && id == want[at])
      ++at;
  }
  return at == want.size();
}

template <typename T>
std::shared_ptr<T> FindPlugin(NativeLivePusher& pusher, int type) {
  for (const auto& p : pusher.GetPluginList()) {
    if (p && p->id() == type)
      return std::dynamic_pointer_cast<T>(p);
  }
  return nullptr;
}

double PushMean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

class PushPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    platform::AVCaptureDevice::SetDevicesForTesting(
        {platform::AVCaptureDevice::Create(
            "Back Camera", "synthetic:back",
            platform::AVCaptureDevicePositionBack,
            platform::AVCaptureDevice::SyntheticFormats(),
            &platform::CreateSyntheticFrameSource)});
  }
  void TearDown() override {
    platform::AVCaptureDevice::ResetDevicesForTesting();
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  PushPipelineApp app_;
};

TEST_F(PushPipelineTest, PushPauseResumeRestartStopAgainstNginx) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  int seconds = 6;
  if (const char* env = getenv("TAVO_PUSH_SECONDS"))
    seconds = std::max(4, atoi(env));
  platform::testing::UseHeadlessGl();
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  platform::DisplayLayer layer(92, 160);

  avcore::LivePusherConfig config;
  config.width = kPushW;
  config.height = kPushH;
  config.orientation = 2;
  config.audioSample = 48000;
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(0, pusher.InitWithConfig(config, &PushPipelineApp::OnEvent, &app_));
  // The quality table sets the rates of the size.
  EXPECT_EQ(20, pusher.config().fps);
  EXPECT_EQ(600, pusher.config().initialBitrate);
  if (pusher.StartPreview(&layer, 92, 160, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  auto render =
      FindPlugin<avcore::VideoRenderPlugin>(pusher, kVideoRenderPlugin);
  auto encoder =
      FindPlugin<avcore::VideoEncoderPlugin>(pusher, kVideoEncoderPlugin);
  ASSERT_TRUE(render && encoder);
  // The pause picture: plain red. Setting images is not the engine's yet.
  auto image = std::make_shared<avcore::RenderSetImageReq>();
  image->pause_width = image->pause_height = 16;
  image->pause_row_length = 16;  // pixels
  image->pause_pixels = static_cast<uint8_t*>(malloc(16 * 16 * 4));
  for (int i = 0; i < 16 * 16; ++i) {
    const uint8_t red[4] = {255, 0, 0, 255};
    memcpy(image->pause_pixels + i * 4, red, 4);
  }
  image->width = image->height = 1;
  ASSERT_EQ(0, render->SetImage(image));

  const std::string url = server->Url("s");
  ASSERT_EQ(0, pusher.StartPush(url.c_str(), true));
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStarted, 10000))
      << server->ErrorLog();
  const auto pushed_at = Clock::now();
  auto rtmp = FindPlugin<avcore::RtmpPusherPlugin>(pusher, kRtmpPusherPlugin);
  auto audio =
      FindPlugin<avcore::AudioEncoderPlugin>(pusher, kAudioEncoderPlugin);
  ASSERT_TRUE(rtmp && audio);

  // After a settling while: the frames the engine's once-a-second pass saw
  // the output take, over the time its passes covered, and the encoder's
  // own rate once a second.
  const int64_t pushed_ms = rtc::TimeMillis();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  std::vector<double> video_kbps;
  int64_t frames_seen = 0, first_pass_ms = 0, last_pass_ms = 0, passes = -1;
  auto next_rate = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() - pushed_at < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto f = pusher.looper().figures();
    if (f.passes != passes) {
      if (passes < 0) {
        first_pass_ms = f.time_ms;
      } else {
        frames_seen += f.output_fps;
        last_pass_ms = f.time_ms;
      }
      passes = f.passes;
    }
    if (Clock::now() >= next_rate) {
      video_kbps.push_back(encoder->GetStatistics().encoded_bps / 1000.0);
      next_rate += std::chrono::seconds(1);
    }
  }
  ASSERT_GT(last_pass_ms, first_pass_ms);
  const double engine_fps =
      frames_seen * 1000.0 / (last_pass_ms - first_pass_ms);
  // The same span in the recording's time, which starts with the push.
  const double measured_from = (first_pass_ms - pushed_ms) / 1000.0;
  const double measured_to = (last_pass_ms - pushed_ms) / 1000.0;

  const int64_t audio_packet_rate = audio->getAudioEncoderInfo(1);
  pusher.Pause();
  const double paused_at =
      std::chrono::duration<double>(Clock::now() - pushed_at).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(0, pusher.Resume(true));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t sent_bytes = rtmp->context()->mBytesSent.load();

  // Restart with a pause between stop and start, in which the first
  // recording is complete and kept: the second publish overwrites it.
  ASSERT_EQ(0, pusher.Restart(false, 1000));
  const auto stop_deadline = Clock::now() + std::chrono::seconds(10);
  while (rtmp->context()->mStatus.load() == 3 && Clock::now() < stop_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string first = server->folder() + "/first.flv";
  std::filesystem::copy_file(server->Recording("s"), first);
  ASSERT_TRUE(app_.WaitFor(kEventPushRestarted, 15000)) << server->ErrorLog();
  EXPECT_TRUE(pusher.is_pushing());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(0, pusher.StopPush());
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStopped, 10000));
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  EXPECT_FALSE(pusher.is_pushing());
  server->Stop();

  const std::vector<uint32_t> ids = app_.ids();
  EXPECT_TRUE(InOrder(ids, {static_cast<uint32_t>(kEventInitialized),
                            static_cast<uint32_t>(kEventPreviewStartedId),
                            avcore::kRtmpEventPushStarted,
                            static_cast<uint32_t>(engine::kEventPushPausedId),
                            static_cast<uint32_t>(engine::kEventPushResumedId),
                            static_cast<uint32_t>(kEventPushRestarted),
                            avcore::kRtmpEventPushStopped,
                            static_cast<uint32_t>(kEventPreviewStoppedId)}))
      << ::testing::PrintToString(ids);
  // The encoder came up for each start; the second start is told as the
  // restart, not as a new push.
  EXPECT_EQ(
      2, std::count(ids.begin(), ids.end(),
                    static_cast<uint32_t>(engine::kEventVideoEncoderReadyId)));
  EXPECT_EQ(1,
            std::count(ids.begin(), ids.end(),
                       static_cast<uint32_t>(avcore::kRtmpEventPushStarted)));
  EXPECT_GE(std::count(ids.begin(), ids.end(),
                       static_cast<uint32_t>(engine::kEventMediaInfoId)),
            seconds / 2 - 1);

  for (const std::string& file : {first, server->Recording("s")}) {
    SCOPED_TRACE(file);
    const auto streams = test::ProbeStreams(file);
    EXPECT_EQ(2u, streams.size());
    const test::MediaStream* video = test::FindStream(streams, "video");
    const test::MediaStream* audio = test::FindStream(streams, "audio");
    ASSERT_TRUE(video && audio);
    EXPECT_EQ("h264", video->codec);
    EXPECT_EQ(368, video->width);
    EXPECT_EQ(640, video->height);
    EXPECT_EQ("aac", audio->codec);
    EXPECT_EQ("", test::DecodeErrors(file));
  }

  // The engine's figures against the first recording.
  const auto packets = test::ProbePackets(first);
  ASSERT_FALSE(packets.empty());
  int64_t frames = 0, video_bytes = 0, all_bytes = 0;
  double audio_first = -1, audio_last = 0;
  int64_t audio_packets = 0;
  for (const test::MediaPacket& p : packets) {
    all_bytes += p.size;
    if (p.type == 'a') {
      if (audio_first < 0)
        audio_first = p.pts;
      audio_last = p.pts;
      ++audio_packets;
      continue;
    }
    if (p.pts >= measured_from && p.pts < measured_to) {
      ++frames;
      video_bytes += p.size;
    }
  }
  const double span = measured_to - measured_from;
  const double probe_fps = frames / span;
  const double probe_video_kbps = video_bytes * 8 / span / 1000;
  const double probe_audio_rate = audio_packets / (audio_last - audio_first);
  RecordProperty("engine_fps", std::to_string(engine_fps));
  RecordProperty("probe_fps", std::to_string(probe_fps));
  RecordProperty("engine_video_kbps", std::to_string(PushMean(video_kbps)));
  RecordProperty("probe_video_kbps", std::to_string(probe_video_kbps));
  EXPECT_NEAR(probe_fps, engine_fps, probe_fps * 0.1);
  EXPECT_NEAR(probe_video_kbps, PushMean(video_kbps), probe_video_kbps * 0.1);
  EXPECT_NEAR(probe_audio_rate, static_cast<double>(audio_packet_rate),
              probe_audio_rate * 0.1);
  EXPECT_NEAR(static_cast<double>(all_bytes), static_cast<double>(sent_bytes),
              all_bytes * 0.1);

  // The pause picture went out while paused, the camera before and after
  // (half a second of slack at each edge).
  std::vector<double> video_pts;
  for (const test::MediaPacket& p : packets) {
    if (p.type == 'v')
      video_pts.push_back(p.pts);
  }
  const auto colours = Colours(first);
  ASSERT_EQ(video_pts.size(), colours.size());
  int red_before = 0, red_during = 0, during = 0, red_after = 0;
  for (size_t i = 0; i < colours.size(); ++i) {
    const double t = video_pts[i];
    const bool red = IsRed(colours[i]);
    if (t < paused_at - 0.5) {
      red_before += red;
    } else if (t > paused_at + 0.5 && t < paused_at + 2.5) {
      ++during;
      red_during += red;
    } else if (t > paused_at + 3.5) {
      red_after += red;
    }
  }
  EXPECT_EQ(0, red_before);
  EXPECT_GT(during, 20);
  EXPECT_EQ(during, red_during);
  EXPECT_EQ(0, red_after);
}

// Adaptive bitrate against a thin uplink, judged by what reached the
// server. The link is capped at 400 kbit/s under the 600 kbit/s target:
// the video in the recording is under the cap within 15 s and keeps every
// frame. The cap is lifted: the target climbs 30% above it within 30 s and
// the recorded video passes it.
// Then the link collapses: the send queue crosses its mark, whole groups
// of pictures are dropped, counted and reported. The recording decodes
// cleanly throughout. About 55 s.
TEST_F(PushPipelineTest, BitrateFollowsAThrottledLink) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  if (getenv("TAVO_PUSH_DEBUG"))
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_DEBUG);
  constexpr int64_t kCapBps = 400000;
  constexpr double kCapKbps = kCapBps / 1000.0;
  // Long enough to see the video under the cap for a while; longer and
  // the ramp's probes above the link would count against it.
  constexpr int kCappedSeconds = 20;
  // The plain pattern costs the encoder too few bits to outrun the link
  // when it has few cores (about 380 kbit/s at a 700 target on two):
  // grain makes it reach its target as a camera's picture does.
  platform::SetSyntheticCaptureGrain(12);
  struct GrainOff {
    ~GrainOff() { platform::SetSyntheticCaptureGrain(0); }
  } grain_off;
  platform::testing::UseHeadlessGl();
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  auto proxy = test::ThrottleProxy::Start(server->port());
  ASSERT_TRUE(proxy);
  proxy->SetRate(kCapBps);

  platform::DisplayLayer layer(92, 160);
  avcore::LivePusherConfig config;
  config.width = kPushW;
  config.height = kPushH;
  config.orientation = 2;
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(0, pusher.InitWithConfig(config, &PushPipelineApp::OnEvent, &app_));
  if (pusher.StartPreview(&layer, 92, 160, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  auto encoder =
      FindPlugin<avcore::VideoEncoderPlugin>(pusher, kVideoEncoderPlugin);
  ASSERT_TRUE(encoder);
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(proxy->port()) + "/live/t";
  ASSERT_EQ(0, pusher.StartPush(url.c_str(), true));
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStarted, 10000));
  auto rtmp = FindPlugin<avcore::RtmpPusherPlugin>(pusher, kRtmpPusherPlugin);
  ASSERT_TRUE(rtmp);
  // The recording's time starts with the push.
  const auto pushed_at = Clock::now();
  RTC_LOG(LS_INFO) << "push started";
  auto since_push = [&] {
    return std::chrono::duration<double>(Clock::now() - pushed_at).count();
  };
  auto target = [&] { return encoder->GetStatistics().target_bitrate_kbps; };
  EXPECT_EQ(600, target());

  std::this_thread::sleep_for(std::chrono::seconds(kCappedSeconds));
  const int capped_target = target();
  proxy->SetRate(0);
  const double lifted_at = since_push();

  // Up again: wait for the engine's target to pass the cap well, then a
  // little longer so that the recording holds those frames.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (target() < kCapKbps * 1.3 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int climbed_target = target();
  const double climbed_after = since_push() - lifted_at;
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The link collapses: far below the lowest target, so the queue grows
  // past its mark.
  const int64_t drops_before = rtmp->context()->mVideoDropCount.load();
  proxy->SetRate(40000);
  const double collapsed_at = since_push();
  const bool dropped = app_.WaitFor(avcore::kRtmpEventCongestionDrop, 20000);
  const int64_t drops = rtmp->context()->mVideoDropCount.load() - drops_before;

  EXPECT_EQ(0, pusher.StopPush());
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStopped, 10000));
  EXPECT_EQ(0, pusher.UnInit());
  server->Stop();
  const std::string recording = server->Recording("t");
  EXPECT_EQ("", test::DecodeErrors(recording));

  // Video bytes and frames per second of recording time.
  const int seconds = static_cast<int>(collapsed_at) + 1;
  std::vector<int64_t> bytes(seconds, 0), frames(seconds, 0);
  for (const test::MediaPacket& p : test::ProbePackets(recording, "v")) {
    const int at = static_cast<int>(p.pts);
    if (p.pts >= 0 && at < seconds) {
      bytes[at] += p.size;
      ++frames[at];
    }
  }
  if (getenv("TAVO_PUSH_DEBUG")) {
    for (int t = 0; t < seconds; ++t) {
      printf("%d s: %lld kbit/s, %lld frames\n", t,
             static_cast<long long>(bytes[t] * 8 / 1000),
             static_cast<long long>(frames[t]));
    }
  }
  // kbit/s over the 3 s from `from`.
  auto kbps = [&](int from) {
    return std::accumulate(bytes.begin() + from, bytes.begin() + from + 3,
                           int64_t{0}) *
           8 / 3000.0;
  };
  const int lifted = static_cast<int>(lifted_at);
  // Under the cap from here to the lift, every 3 s of it.
  int under = lifted - 3;
  while (under > 0 && kbps(under - 1) < kCapKbps)
    --under;
  const double under_kbps =
      std::accumulate(bytes.begin() + under, bytes.begin() + lifted,
                      int64_t{0}) *
      8 / 1000.0 / std::max(1, lifted - under);
  // The best 3 s the recording holds after the lift.
  int up = lifted + 1;
  for (int t = up; t + 3 <= seconds; ++t) {
    if (kbps(t) > kbps(up))
      up = t;
  }
  const double up_kbps = kbps(up);

  RecordProperty("capped_target_kbps", capped_target);
  RecordProperty("under_cap_after_s", under + 3);
  RecordProperty("under_cap_kbps", std::to_string(under_kbps));
  RecordProperty("climbed_target_kbps", climbed_target);
  RecordProperty("climbed_after_s", std::to_string(climbed_after));
  RecordProperty("climbed_kbps", std::to_string(up_kbps));
  RecordProperty("congestion_drops", std::to_string(drops));
  printf(
      "under the cap after %d s (%.0f kbit/s), target %d kbit/s %.1f s after "
      "the lift (recorded up to %.0f kbit/s), %lld frames dropped, drop event "
      "%s\n",
      under + 3, under_kbps, climbed_target, climbed_after, up_kbps,
      static_cast<long long>(drops), dropped ? "seen" : "missing");

  // Nothing to follow unless the encoder outran the link at first (a
  // machine too slow to encode the picture at the target is not a test).
  double before_kbps = 0;
  for (int t = 0; t < under; ++t)
    before_kbps = std::max(before_kbps, kbps(t));
  EXPECT_GT(before_kbps, kCapKbps)
      << "the pushed video never outran the link; target " << capped_target
      << " kbit/s at the lift";
  // The windows counted end 3 s after their start: the last one to reach
  // the cap ends within 15 s of the push, and none after it up to the lift
  // reaches it.
  EXPECT_LE(under + 3, 15) << "video over the cap until " << under + 2 << " s";
  EXPECT_LT(kbps(lifted - 3), kCapKbps) << "video over the cap at the lift";
  EXPECT_LT(capped_target, kCapKbps);
  // Up again: the engine's target well above the cap within 30 s, and the
  // recording above it (the encoder stays some 10% under its target).
  EXPECT_LE(climbed_after, 30);
  EXPECT_GE(climbed_target, kCapKbps * 1.3);
  EXPECT_GT(up_kbps, kCapKbps);
  // No group of pictures dropped until the link collapsed: no second of
  // the recording short of half its frames (a loaded machine paces the
  // camera unevenly, a drop takes up to a key frame).
  for (int t = 1; t + 1 < seconds; ++t)
    EXPECT_GE(frames[t], 10) << "at " << t << " s";
  EXPECT_TRUE(dropped);
  EXPECT_GT(drops, 0);
  EXPECT_GT(rtmp->context()->mDropEventCount.load(), 0);
  EXPECT_TRUE(InOrder(app_.ids(),
                      {static_cast<uint32_t>(engine::kEventBitrateChangedId),
                       avcore::kRtmpEventCongestionDrop}));
}

}  // namespace
}  // namespace engine
