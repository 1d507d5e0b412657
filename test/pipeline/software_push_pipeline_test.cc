// The engine pushing with the software H.264 encoder (encoder mode 1) to
// nginx at small sizes: a bitrate change through the engine moves what the
// server records, and a size change and a stop and new start while pushing
// each give a reconfigure event, an IDR at the new size and a recording
// that decodes without a complaint. Progress is counted in encoded frames,
// never in wall time; a few seconds in all.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "testing/log_recorder.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace engine::test_software_push {

using SwClock = std::chrono::steady_clock;

constexpr char kReconfigureLine[] = "VideoEncoderEventReconfigure event";

class SoftwarePushEvents {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* self = static_cast<SoftwarePushEvents*>(me);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->ids_.push_back(static_cast<uint32_t>(id));
  }
  int Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(ids_.begin(), ids_.end(), id));
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
};

// Polls `done` until it holds or 20 s pass (a generous bound for a loaded
// machine; the conditions are counts, not times).
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = SwClock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (SwClock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::shared_ptr<avcore::VideoEncoderPlugin> FindEncoder(
    NativeLivePusher& pusher) {
  for (const auto& p : pusher.GetPluginList()) {
    if (p && p->id() == kVideoEncoderPlugin)
      return std::dynamic_pointer_cast<avcore::VideoEncoderPlugin>(p);
  }
  return nullptr;
}

struct DecodedFrame {
  int width = 0;
  bool key = false;
  int64_t bytes = 0;
};

// The video frames of a recording in decoding order (no B-frames), with
// the size of the packet each came from.
std::vector<DecodedFrame> Frames(const std::string& file) {
  const auto rows = ::test::Probe(
      {"-select_streams", "v", "-show_entries", "frame=width,key_frame", file});
  const auto packets = ::test::ProbePackets(file, "v");
  std::vector<DecodedFrame> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    DecodedFrame f;
    const auto w = rows[i].find("width");
    const auto k = rows[i].find("key_frame");
    f.width = w == rows[i].end() ? 0 : atoi(w->second.c_str());
    f.key = k != rows[i].end() && k->second == "1";
    f.bytes = i < packets.size() ? packets[i].size : 0;
    out.push_back(f);
  }
  return out;
}

// Mean size of the non-key frames in [from, to).
double MeanPFrameBytes(const std::vector<DecodedFrame>& frames,
                       size_t from,
                       size_t to) {
  int64_t sum = 0, n = 0;
  for (size_t i = from; i < std::min(to, frames.size()); ++i) {
    if (!frames[i].key) {
      sum += frames[i].bytes;
      ++n;
    }
  }
  return n ? static_cast<double>(sum) / n : 0;
}

// The log's warnings and errors, for a failure's message.
std::string WarningLines(const ::test::LogRecorder& log) {
  std::string out;
  for (const std::string& line : log.Lines()) {
    if (line.find("rror") != std::string::npos ||
        line.find("fail") != std::string::npos ||
        line.find("invalid") != std::string::npos)
      out += line;
  }
  return out;
}

class SoftwarePushPipelineTest : public ::testing::Test {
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
  SoftwarePushEvents events_;
};

TEST_F(SoftwarePushPipelineTest, RateSizeAndRestartWhilePushing) {
  TAVO_REQUIRE_PEERS(::test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(::test::MediaToolsMissingReason());
  platform::testing::UseHeadlessGl();
  auto server = ::test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  platform::DisplayLayer layer(60, 80);
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);

  avcore::LivePusherConfig config;
  config.width = 240;
  config.height = 320;
  config.orientation = 2;
  config.audioSample = 48000;
  config.encoderMode = 1;
  // Only the test moves the rate.
  config.enableBitrateControl = false;
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(
      0, pusher.InitWithConfig(config, &SoftwarePushEvents::OnEvent, &events_));
  if (pusher.StartPreview(&layer, 60, 80, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  auto encoder = FindEncoder(pusher);
  ASSERT_TRUE(encoder);
  auto frames = [&] { return encoder->GetStatistics().total_frames; };
  auto reconfigures = [&] { return log.Count(kReconfigureLine); };

  ASSERT_EQ(0, pusher.StartPush(server->Url("a").c_str(), true));
  // The wrapper is made at 128x128 and reconfigured for the first frame.
  ASSERT_TRUE(WaitUntil([&] { return frames() >= 20; })) << server->ErrorLog();
  EXPECT_GE(reconfigures(), 1);
  const int target_before = encoder->GetStatistics().target_bitrate_kbps;

  // The engine's rate change reaches the encoder (SetRates).
  pusher.video().SetMinVideoBitrate(40);
  pusher.video().SetMaxVideoBitrate(60);
  const int64_t rate_changed_at = frames();
  EXPECT_EQ(50, encoder->GetStatistics().target_bitrate_kbps);
  ASSERT_GE(target_before, 200) << "too close to the lowered rate to tell";
  ASSERT_TRUE(WaitUntil([&] { return frames() >= rate_changed_at + 25; }));

  // A size change while pushing: a reconfigure event and an IDR.
  const int reconfigures_before_resize = reconfigures();
  pusher.video().ChangeResolution(176, 320);
  ASSERT_TRUE(
      WaitUntil([&] { return reconfigures() > reconfigures_before_resize; }));
  const int64_t resized_at = frames();
  ASSERT_TRUE(WaitUntil([&] { return frames() >= resized_at + 10; }));

  // Stop, then start again on another stream: the new encoder is
  // reconfigured for its first frame and starts with an IDR.
  ASSERT_EQ(0, pusher.StopPush());
  ASSERT_TRUE(WaitUntil(
      [&] { return events_.Count(avcore::kRtmpEventPushStopped) >= 1; }));
  const int reconfigures_before_restart = reconfigures();
  ASSERT_EQ(0, pusher.StartPush(server->Url("b").c_str(), true))
      << WarningLines(log);
  ASSERT_TRUE(WaitUntil([&] {
    return reconfigures() > reconfigures_before_restart;
  })) << server->ErrorLog();
  const int64_t restarted_at = frames();
  ASSERT_TRUE(WaitUntil([&] { return frames() >= restarted_at + 10; }));
  EXPECT_EQ(0, pusher.StopPush());
  ASSERT_TRUE(WaitUntil(
      [&] { return events_.Count(avcore::kRtmpEventPushStopped) >= 2; }));
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  server->Stop();

  const std::string first = server->Recording("a");
  const std::string second = server->Recording("b");
  for (const std::string& file : {first, second}) {
    SCOPED_TRACE(file);
    EXPECT_EQ("", ::test::DecodeErrors(file));
    const auto streams = ::test::ProbeStreams(file);
    const ::test::MediaStream* video = ::test::FindStream(streams, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ("h264", video->codec);
  }

  const auto a = Frames(first);
  ASSERT_GT(a.size(), 40u);
  // Where the size changed in the recording: the first 176-wide picture,
  // an IDR.
  const auto resized = std::find_if(
      a.begin(), a.end(), [](const DecodedFrame& f) { return f.width == 176; });
  ASSERT_NE(a.end(), resized);
  EXPECT_TRUE(resized->key);
  EXPECT_EQ(240, a.front().width);
  EXPECT_TRUE(a.front().key);
  const size_t resize_index = static_cast<size_t>(resized - a.begin());
  EXPECT_TRUE(std::all_of(
      resized, a.end(), [](const DecodedFrame& f) { return f.width == 176; }));

  // The recorded rate moved: P pictures after the change (a few frames of
  // slack for the encoder's queue and rate control) are far smaller than
  // before it. Per picture, so that the frame pace does not matter.
  const size_t change = static_cast<size_t>(rate_changed_at);
  ASSERT_LT(change + 8, resize_index);
  const double before = MeanPFrameBytes(a, 3, change);
  const double after = MeanPFrameBytes(a, change + 8, resize_index);
  RecordProperty("p_bytes_before", std::to_string(before));
  RecordProperty("p_bytes_after", std::to_string(after));
  EXPECT_LT(after, before * 0.6) << before << " -> " << after;

  const auto b = Frames(second);
  ASSERT_FALSE(b.empty());
  EXPECT_TRUE(b.front().key);
  EXPECT_EQ(176, b.front().width);
}

}  // namespace engine::test_software_push
