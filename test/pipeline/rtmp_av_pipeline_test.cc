// Audio and video through one RTMP pusher plugin to a real server: test
// pattern frames -> video encoder plugin, a 1 kHz tone -> audio encoder
// plugin (AAC), both -> RTMP pusher plugin -> nginx with the rtmp module,
// recording. ffprobe and ffmpeg check that both streams made it, in order,
// starting together.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "core/audio_frame.h"
#include "core/duv_frame.h"
#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "encoders/audio_encoder.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/synthetic_picture.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"

namespace avcore {
namespace {

constexpr int kAvWidth = 272;
constexpr int kAvHeight = 480;
constexpr int kAvFps = 20;
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kBlockSamples = kSampleRate / 100;  // 10 ms
constexpr int64_t kStartUs = 1000000;             // media time of frame 0

// Frame `index` of the test pattern as an I420 pipeline frame.
std::shared_ptr<duv::VideoFrame> AvPatternFrame(uint32_t index) {
  std::vector<uint8_t> y(kAvWidth * kAvHeight);
  std::vector<uint8_t> uv(kAvWidth * kAvHeight / 2);
  platform::RenderSyntheticPictureNV12(index, kAvFps, kAvWidth, kAvHeight,
                                       y.data(), kAvWidth, uv.data(), kAvWidth);
  const int32_t strides[4] = {kAvWidth, kAvWidth / 2, kAvWidth / 2, 0};
  auto frame = std::make_shared<duv::VideoFrame>(
      kAvWidth, kAvHeight, strides, kImageFormatI420,
      kStartUs + int64_t{index} * 1000000 / kAvFps, 0);
  uint8_t* u = frame->data + kAvWidth * kAvHeight;
  uint8_t* v = u + kAvWidth * kAvHeight / 4;
  memcpy(frame->data, y.data(), y.size());
  for (int i = 0; i < kAvWidth * kAvHeight / 4; ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
  return frame;
}

// 10 ms block `index` of an interleaved 1 kHz tone, on the video's clock.
std::shared_ptr<duv::DUVAudioFrame> ToneBlock(int64_t index) {
  const int64_t t = kStartUs + index * 10000;
  auto frame =
      avbase::AudioFrame::Create(kBlockSamples * kChannels * 2, 1, kChannels,
                                 kSampleRate, kBlockSamples, -1, t, t, t);
  auto* pcm = reinterpret_cast<int16_t*>(frame->data());
  for (int i = 0; i < kBlockSamples; ++i) {
    const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * i / 48.0));
    for (int ch = 0; ch < kChannels; ++ch)
      pcm[i * kChannels + ch] = s;
  }
  return std::make_shared<duv::DUVAudioFrame>(frame);
}

class RtmpAvPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
    TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
    server_ = test::NginxRtmp::Start();
    ASSERT_TRUE(server_) << "nginx did not start";

    video_ = std::make_shared<VideoEncoderPlugin>(&core_, 5);
    audio_ = std::make_shared<AudioEncoderPlugin>(&core_, 6);
    pusher_ = std::make_shared<RtmpPusherPlugin>(&core_, 12,
                                                 "FMLE/3.0 (compatible; tavo)");
    ASSERT_EQ(0, video_->Init());
    ASSERT_EQ(0, audio_->Init());
    ASSERT_EQ(0, pusher_->PluginInterface::Init());
    pusher_->SetTargetPluginId(5);
    ASSERT_EQ(0, core_.LinkSourceDest(video_, pusher_, nullptr));
    ASSERT_EQ(0, core_.LinkSourceDest(audio_, pusher_, nullptr));

    VideoEncoderInitConfig vconfig;
    vconfig.width = kAvWidth;
    vconfig.height = kAvHeight;
    vconfig.fps = kAvFps;
    vconfig.gop_frames = 2 * kAvFps;
    vconfig.bitrate_kbps = 800;
    vconfig.max_bitrate_kbps = 1000;
    ASSERT_EQ(0, video_->InitEnc(vconfig));
    PusherInitReq req;
    req.audio_only = 0;
    req.connect_retry_count = 5;
    req.reconnect_interval_ms = 1000;
    ASSERT_EQ(0, pusher_->Init(req));
    ASSERT_EQ(0, pusher_->Start(server_->Url("av")));
    // The configuration packet goes out once the pusher takes packets.
    avbase::AudioEncoderConfig aconfig;
    aconfig.codec = avbase::kAudioCodecAac;
    aconfig.sample_rate = kSampleRate;
    aconfig.channels = kChannels;
    aconfig.bitrate = 96000;
    ASSERT_EQ(0, audio_->InitEnc(&aconfig));
  }

  void TearDown() override {
    if (!video_)
      return;
    audio_->UnInitEnc();
    video_->UnInitEnc();
    pusher_->StopWorking();
    pusher_->Reset();
    pusher_->Uninit();
    audio_->UnInit();
    video_->UnInit();
    pusher_->UnInit();
    core_.UnlinkAll();
  }

  // Until the pusher has taken the first video packet (audio before it
  // would be dropped while the pusher waits for a key frame).
  bool WaitForFirstVideo() {
    for (int spins = 0; spins < 3000; ++spins) {
      bool seen = false;
      pusher_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
        seen = pusher_->context()->mFirstVideoPts != kRtmpNoPts;
      });
      if (seen)
        return true;
      rtc::Event(false, false).Wait(1);
    }
    return false;
  }

  // Waits until both queues are empty and the encoders idle.
  void Settle() {
    for (int spins = 0; spins < 5000; ++spins) {
      bool idle = false;
      pusher_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
        idle = pusher_->context()->mVideoQueue.empty() &&
               pusher_->context()->mAudioQueue.empty();
      });
      if (idle && video_->GetTaskQueue()->PendingDataTasks() == 0 &&
          audio_->GetTaskQueue()->PendingDataTasks() == 0 &&
          pusher_->GetTaskQueue()->PendingDataTasks() == 0)
        return;
      rtc::Event(false, false).Wait(2);
    }
  }

  std::unique_ptr<test::NginxRtmp> server_;
  MicroCoreHandler core_;
  std::shared_ptr<VideoEncoderPlugin> video_;
  std::shared_ptr<AudioEncoderPlugin> audio_;
  std::shared_ptr<RtmpPusherPlugin> pusher_;
};

TEST_F(RtmpAvPipelineTest, RecordingHoldsAlignedH264AndAac) {
  constexpr int kFrames = 3 * kAvFps;
  constexpr int kBlocksPerFrame = 100 / kAvFps;
  ASSERT_EQ(0, core_.SendData(video_, AvPatternFrame(0)));
  ASSERT_TRUE(WaitForFirstVideo());
  int64_t block = 0;
  // Both media in step at real time, as a capture would deliver them.
  for (uint32_t i = 0; i < kFrames; ++i) {
    if (i > 0)
      ASSERT_EQ(0, core_.SendData(video_, AvPatternFrame(i)));
    for (int b = 0; b < kBlocksPerFrame; ++b, ++block)
      ASSERT_EQ(0, core_.SendData(audio_, ToneBlock(block)));
    rtc::Event(false, false).Wait(1000 / kAvFps);
  }
  Settle();
  // Releasing the video encoder completes the frames it still holds.
  ASSERT_EQ(0, video_->UnInitEnc());
  Settle();
  EXPECT_EQ(0, pusher_->context()->mVideoDropCount.load());
  EXPECT_EQ(0, pusher_->context()->mAudioDropCount.load());
  ASSERT_EQ(0, pusher_->Reset());
  server_->Stop();
  const std::string rec = server_->Recording("av");

  const auto streams = test::ProbeStreams(rec);
  ASSERT_EQ(2u, streams.size()) << server_->ErrorLog();
  const test::MediaStream* video = test::FindStream(streams, "video");
  const test::MediaStream* audio = test::FindStream(streams, "audio");
  ASSERT_TRUE(video);
  ASSERT_TRUE(audio);
  EXPECT_EQ("h264", video->codec);
  EXPECT_EQ("aac", audio->codec);
  EXPECT_EQ(kSampleRate, audio->sample_rate);
  EXPECT_EQ(kChannels, audio->channels);
  EXPECT_NEAR(video->start_time, audio->start_time, 0.1);

  for (const char* type : {"v", "a"}) {
    SCOPED_TRACE(type);
    const auto packets = test::ProbePackets(rec, type);
    // About 3 s of media: 60 pictures, about 140 AAC frames.
    ASSERT_GT(packets.size(), size_t{2 * kAvFps});
    double last_dts = -1;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_GT(packets[i].dts, last_dts) << "packet " << i;
      last_dts = packets[i].dts;
    }
  }

  EXPECT_EQ("", test::DecodeErrors(rec));
}

}  // namespace
}  // namespace avcore
