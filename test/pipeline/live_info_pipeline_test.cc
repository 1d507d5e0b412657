// The status read of the engine against a real push: the synthetic camera
// and the virtual audio device through the shipped plugins into nginx with
// the rtmp module on 127.0.0.1. What GetLiveInfo reports while pushing must
// agree with what ffprobe finds in the recording; the camera and render
// settings reach the real plugins.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "render/video_render_plugin.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

struct Probed {
  double video_fps = 0;
  double video_kbps = 0;
  double audio_fps = 0;  // packets per second
  double audio_bps = 0;
  int64_t bytes = 0;
};

// Packet rates and sizes of the recording between `from` and `to` seconds.
Probed Probe(const std::string& file, double from, double to) {
  Probed p;
  int64_t frames = 0, video_bytes = 0, audio_packets = 0, audio_bytes = 0;
  for (const test::MediaPacket& packet : test::ProbePackets(file)) {
    p.bytes += packet.size;
    if (packet.pts < from || packet.pts >= to)
      continue;
    if (packet.type == 'v') {
      ++frames;
      video_bytes += packet.size;
    } else {
      ++audio_packets;
      audio_bytes += packet.size;
    }
  }
  p.video_fps = frames / (to - from);
  p.video_kbps = video_bytes * 8 / (to - from) / 1000;
  p.audio_fps = audio_packets / (to - from);
  p.audio_bps = audio_bytes * 8 / (to - from);
  return p;
}

// Real time on the Unix epoch for every clock reading: the camera stamps
// its frames with wall-clock time and the audio device with the monotonic
// clock, and the output puts both on one base.
class EpochClock : public rtc::ClockInterface {
 public:
  EpochClock() : previous_(rtc::SetClockForTesting(this)) {}
  ~EpochClock() override { rtc::SetClockForTesting(previous_); }
  int64_t TimeNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  rtc::ClockInterface* const previous_;
};

double Mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

// The hardware encoder's stand-in takes I420 only, not the BGRA pixel
// buffers the render draws for it otherwise: render and encoder agree on
// I420 here.
class I420Render : public avcore::VideoRenderPlugin {
 public:
  using VideoRenderPlugin::VideoRenderPlugin;
  int SetUp(avcore::RenderSetup* setup) override {
    setup->pixel_format = avcore::kEncoderInputMemory;
    return VideoRenderPlugin::SetUp(setup);
  }
};

class I420Encoder : public avcore::VideoEncoderPlugin {
 public:
  I420Encoder(avcore::MicroCoreHandler* core, int id)
      : VideoEncoderPlugin(core, id) {}
  int InitEnc(const avcore::VideoEncoderInitConfig& config) override {
    avcore::VideoEncoderInitConfig i420 = config;
    i420.pixel_format = avcore::kEncoderInputMemory;
    return VideoEncoderPlugin::InitEnc(i420);
  }
};

PluginSet I420PluginSet() {
  PluginSet set = MakeRealPluginSet();
  set.render = [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<avcore::RenderControl>(
        std::make_shared<I420Render>(core, id));
  };
  set.video_encoder = [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<avcore::VideoEncoderControl>(
        std::make_shared<I420Encoder>(core, id));
  };
  return set;
}

class LiveInfoPipelineTest : public ::testing::Test {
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
  static void OnEvent(int, avcore::LivePusherCallbackData&, void*) {}

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(LiveInfoPipelineTest, StatusAgreesWithTheRecording) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  if (getenv("TAVO_PUSH_DEBUG"))
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_VERBOSE);
  platform::testing::UseHeadlessGl();
  EpochClock clock;
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  platform::DisplayLayer layer(92, 160);

  avcore::LivePusherConfig config;
  config.width = 368;
  config.height = 640;
  config.orientation = 2;
  config.audioSample = 48000;
  NativeLivePusher pusher(I420PluginSet());
  ASSERT_EQ(0, pusher.InitWithConfig(config, &OnEvent, nullptr));
  if (pusher.StartPreview(&layer, 92, 160, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  // The settings reach the real capture and render plugins.
  EXPECT_EQ(0, pusher.camera().SetCameraZoom(1.0f));
  EXPECT_EQ(0, pusher.camera().SetFlash(false));
  pusher.video().SetPreviewMirror(false);
  EXPECT_FALSE(pusher.config().previewMirror);

  avcore::LivePushStatusInfo info;
  ASSERT_EQ(0, pusher.GetLiveInfo(&info));
  EXPECT_EQ(0, info.isPushing);
  EXPECT_EQ(0, info.totalSizeOfUploadedPackets);

  ASSERT_EQ(0, pusher.StartPush(server->Url("s").c_str(), true));
  const auto pushed_at = Clock::now();
  // The output connects on its own queue.
  const auto connect_deadline = pushed_at + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(0, pusher.GetLiveInfo(&info));
  } while (info.totalSizeOfUploadedPackets == 0 &&
           Clock::now() < connect_deadline);
  ASSERT_GT(info.totalSizeOfUploadedPackets, 0) << server->ErrorLog();
  // Once a second after two settling seconds.
  std::vector<double> fps, video_kbps, audio_fps, audio_bps;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int s = 0; s < 4; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(0, pusher.GetLiveInfo(&info));
    fps.push_back(info.videoEncodedFps);
    video_kbps.push_back(info.videoEncodedBitrate);
    audio_fps.push_back(info.audioEncodedFps);
    audio_bps.push_back(info.audioEncodedBitrate);
  }
  ASSERT_EQ(0, pusher.GetLiveInfo(&info));
  EXPECT_EQ(1, info.isPushing);
  EXPECT_EQ(368, info.videoWidth);
  EXPECT_EQ(640, info.videoHeight);
  EXPECT_GT(info.totalFramesOfUploadedVideo, 0);
  EXPECT_GT(info.videoUploadBitrate, 0);
  EXPECT_NE(std::string::npos, info.statusText.find(",mrtmp"));
  const int64_t sent_bytes = info.totalSizeOfUploadedPackets;
  EXPECT_EQ(0, pusher.StopPush());
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  server->Stop();

  // The four readings each give the encoder's last whole second, so they
  // cover the four seconds before the last one, less up to a second. The
  // recording ends at the stop, right after it: compare the same span,
  // counted back from the recording's end (counting from its start would
  // add the time the connection took, which varies with the load).
  double end = 0;
  for (const test::MediaPacket& packet :
       test::ProbePackets(server->Recording("s")))
    if (packet.type == 'v')
      end = std::max(end, packet.pts);
  ASSERT_GT(end, 5.0);
  const Probed probed = Probe(server->Recording("s"), end - 4.5, end - 0.5);
  RecordProperty("status_fps", std::to_string(Mean(fps)));
  RecordProperty("probe_fps", std::to_string(probed.video_fps));
  RecordProperty("status_video_kbps", std::to_string(Mean(video_kbps)));
  RecordProperty("probe_video_kbps", std::to_string(probed.video_kbps));
  RecordProperty("status_audio_bps", std::to_string(Mean(audio_bps)));
  RecordProperty("probe_audio_bps", std::to_string(probed.audio_bps));
  EXPECT_NEAR(probed.video_fps, Mean(fps), probed.video_fps * 0.1);
  EXPECT_NEAR(probed.video_kbps, Mean(video_kbps), probed.video_kbps * 0.1);
  EXPECT_NEAR(probed.audio_fps, Mean(audio_fps), probed.audio_fps * 0.1);
  // The virtual microphone is silent, so AAC stays far below the configured
  // 64 kbit/s: the status must give what was sent, not the setting.
  EXPECT_NEAR(probed.audio_bps, Mean(audio_bps), probed.audio_bps * 0.1);
  // Sent before the stop: at most what the recording holds, and close to it.
  EXPECT_NEAR(static_cast<double>(probed.bytes),
              static_cast<double>(sent_bytes), probed.bytes * 0.1);
}

}  // namespace
}  // namespace engine
