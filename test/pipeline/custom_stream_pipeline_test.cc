// The engine's custom stream input with the shipped plugins against nginx
// with the rtmp module on 127.0.0.1: the application's own I420 frames (with
// the sharpener), NV12 pixel buffers (without it) and H.264 packets of its
// own encoder, each with a 48 kHz stereo 1 kHz tone, fed at real time.
// ffprobe and ffmpeg check the recording against the source.
//
// CI runs a small size and rate that keep real time under the sanitizers on
// two cores; TAVO_SOAK=1 (scripts/soak.sh) runs the 1280x720, 25 fps size
// the stream mode is set up for.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "core/cloud_config.h"
#include "core/image_format.h"
#include "core/video_packet.h"
#include "gtest/gtest.h"
#include "platform/media/pixel_buffer.h"
#include "platform/testing/headless_gl.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "render/video_render_plugin.h"
#include "testing/flv_frames.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace engine::test_custom_stream {

constexpr int kAudioRate = 48000;
constexpr double kTwoPi = 6.283185307179586;

// The size, rate and length of a run.
struct StreamShape {
  int width;
  int height;
  int fps;
  int frames;
};

StreamShape Shape() {
  if (getenv("TAVO_SOAK"))
    return {1280, 720, 25, 100};
  return {320, 176, 15, 16};
}

// Application events by id.
struct EventLog {
  std::mutex mutex;
  std::vector<int> ids;  // guarded by mutex
  std::vector<int> values;

  static void OnEvent(int id,
                      avcore::LivePusherCallbackData& data,
                      void* self) {
    auto* log = static_cast<EventLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->ids.push_back(id);
    log->values.push_back(data.values[0]);
  }
  // Waits for `id` with a generous bound: a loaded machine only slows it.
  bool WaitFor(uint64_t id) {
    const int64_t deadline = rtc::TimeMillis() + 20000;
    while (Count(id) == 0) {
      if (rtc::TimeMillis() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  int Count(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(
        std::count(ids.begin(), ids.end(), static_cast<int>(id)));
  }
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `frames` testsrc2 pictures as I420, one after the other.
std::string TestPattern(const std::string& dir, const StreamShape& s) {
  const std::string path = dir + "/source.yuv";
  int code = -1;
  std::string err;
  test::RunProgram(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=" + std::to_string(s.width) + "x" +
           std::to_string(s.height) + ":rate=" + std::to_string(s.fps),
       "-frames:v", std::to_string(s.frames), "-pix_fmt", "yuv420p", "-f",
       "rawvideo", path},
      &code, &err);
  EXPECT_EQ(0, code) << err;
  return ReadWhole(path);
}

// The luma planes of I420 pictures.
std::string Lumas(const std::string& i420, int width, int height) {
  const size_t y = size_t(width) * height;
  const size_t frame = y * 3 / 2;
  std::string out;
  for (size_t at = 0; at + frame <= i420.size(); at += frame)
    out.append(i420, at, y);
  return out;
}

// Luma planes sharpened by ffmpeg's contrast-adaptive sharpening.
std::string CasLumas(const std::string& dir,
                     const std::string& lumas,
                     int width,
                     int height,
                     double strength) {
  const std::string in = dir + "/luma.gray";
  const std::string out = dir + "/luma_cas.gray";
  std::ofstream(in, std::ios::binary).write(lumas.data(), lumas.size());
  int code = -1;
  std::string err;
  test::RunProgram(
      {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray",
       "-s", std::to_string(width) + "x" + std::to_string(height), "-i", in,
       "-vf", "cas=strength=" + std::to_string(strength), "-f", "rawvideo",
       "-pix_fmt", "gray", out},
      &code, &err);
  EXPECT_EQ(0, code) << err;
  return ReadWhole(out);
}

// PSNR of `a` against `b`; with `fit_levels`, against `b` after the gain
// and offset that bring it nearest to `a` (least squares), so that a level
// change alone does not hide how the picture's detail came through.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n, bool fit_levels) {
  double gain = 1, offset = 0;
  if (fit_levels) {
    double sa = 0, sb = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < n; ++i) {
      sa += a[i];
      sb += b[i];
      sbb += double(b[i]) * b[i];
      sab += double(a[i]) * b[i];
    }
    const double var = sbb - sb * sb / n;
    if (var > 0) {
      gain = (sab - sa * sb / n) / var;
      offset = (sa - gain * sb) / n;
    }
  }
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = a[i] - (gain * b[i] + offset);
    sse += d * d;
  }
  if (sse == 0)
    return 100;
  return 10 * std::log10(255.0 * 255.0 * n / sse);
}

// Mean PSNR of each decoded luma against `reference`'s picture it shows:
// the one of `plain` nearest to it, searched onwards from the previous
// match as far as the lost pictures reach (a lost picture shifts the rest).
double MeanPsnr(const std::string& decoded,
                const std::string& plain,
                const std::string& reference,
                size_t plane,
                bool fit_levels) {
  const size_t shown = decoded.size() / plane;
  const size_t sources = plain.size() / plane;
  const size_t lost = sources > shown ? sources - shown : 0;
  double total = 0;
  size_t counted = 0;
  size_t next = 0;
  for (size_t k = 0; k < shown; ++k) {
    const auto* d =
        reinterpret_cast<const uint8_t*>(decoded.data()) + k * plane;
    size_t best = next;
    double best_psnr = -1;
    for (size_t j = next >= 2 ? next - 2 : 0;
         j <= next + lost + 2 && j < sources; ++j) {
      const double p =
          Psnr(d, reinterpret_cast<const uint8_t*>(plain.data()) + j * plane,
               plane, true);
      if (p > best_psnr) {
        best_psnr = p;
        best = j;
      }
    }
    if (best_psnr < 0)
      continue;
    next = best + 1;
    total += Psnr(
        d, reinterpret_cast<const uint8_t*>(reference.data()) + best * plane,
        plane, fit_levels);
    ++counted;
  }
  return counted ? total / counted : 0;
}

// The share of the signal's power that a tone of `hz` holds (Goertzel).
double ToneShare(const std::vector<int16_t>& audio, double hz) {
  double energy = 0;
  double s1 = 0, s2 = 0;
  const double c = 2 * std::cos(kTwoPi * hz / kAudioRate);
  for (int16_t x : audio) {
    energy += double(x) * x;
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return energy > 0 ? 2 * power / (audio.size() * energy) : 0;
}

// The hardware encoder's stand-in takes I420 memory only: without the
// sharpener the render and encoder would otherwise agree on pixel buffers.
class StreamI420Render : public avcore::VideoRenderPlugin {
 public:
  using VideoRenderPlugin::VideoRenderPlugin;
  int SetUp(avcore::RenderSetup* setup) override {
    setup->pixel_format = avcore::kEncoderInputMemory;
    return VideoRenderPlugin::SetUp(setup);
  }
};

class StreamI420Encoder : public avcore::VideoEncoderPlugin {
 public:
  StreamI420Encoder(avcore::MicroCoreHandler* core, int id)
      : VideoEncoderPlugin(core, id) {}
  int InitEnc(const avcore::VideoEncoderInitConfig& config) override {
    avcore::VideoEncoderInitConfig i420 = config;
    i420.pixel_format = avcore::kEncoderInputMemory;
    return VideoEncoderPlugin::InitEnc(i420);
  }
};

PluginSet StreamPlugins(bool i420_only) {
  PluginSet set = MakeRealPluginSet();
  if (!i420_only)
    return set;
  set.render = [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<avcore::RenderControl>(
        std::make_shared<StreamI420Render>(core, id));
  };
  set.video_encoder = [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<avcore::VideoEncoderControl>(
        std::make_shared<StreamI420Encoder>(core, id));
  };
  return set;
}

class CustomStreamPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
    TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
    if (getenv("TAVO_PUSH_DEBUG"))
      rtc::LogMessage::SetConsoleSeverity(rtc::LS_VERBOSE);
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    platform::testing::UseHeadlessGl();
    server_ = test::NginxRtmp::Start();
    ASSERT_TRUE(server_) << "nginx did not start";
  }
  void TearDown() override {
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  avcore::LivePusherConfig Config(const StreamShape& s, bool sharpen) {
    avcore::LivePusherConfig config;
    config.width = config.videoEncodingWidth = s.width;
    config.height = config.videoEncodingHeight = s.height;
    config.fps = s.fps;
    config.videoFormat = avcore::kImageFormatI420;
    config.audioSample = kAudioRate;
    config.audioChannel = 2;
    config.initialBitrate = config.maxBitrate = 4000;
    config.minBitrate = 1000;
    config.pushMirror = false;
    config.previewMirror = false;
    config.useSharpForScreenPush = sharpen;
    config.enableBitrateControl = false;
    return config;
  }

  // One picture interval of the 1 kHz stereo tone.
  void FeedTone(NativeLivePusher& pusher, const StreamShape& s, int64_t pts) {
    const int samples = kAudioRate / s.fps;
    const size_t bytes = size_t(samples) * 2 * sizeof(int16_t);
    auto* pcm = static_cast<int16_t*>(malloc(bytes));
    for (int n = 0; n < samples; ++n, ++tone_at_) {
      const auto v = static_cast<int16_t>(
          8000 * std::sin(kTwoPi * 1000.0 * tone_at_ / kAudioRate));
      pcm[2 * n] = pcm[2 * n + 1] = v;
    }
    pusher.stream().InputStreamAudioData(pcm, static_cast<int>(bytes),
                                         kAudioRate, 2, pts);
  }

  // Calls `feed(i, pts_us)` for every picture at its real time and feeds
  // the tone beside it.
  template <typename Feed>
  void FeedRealTime(NativeLivePusher& pusher, const StreamShape& s, Feed feed) {
    const int64_t start = rtc::TimeMicros();
    for (int i = 0; i < s.frames; ++i) {
      const int64_t due = start + int64_t{i} * 1000000 / s.fps;
      const int64_t now = rtc::TimeMicros();
      if (now < due)
        std::this_thread::sleep_for(std::chrono::microseconds(due - now));
      feed(i, due);
      FeedTone(pusher, s, due);
    }
  }

  // Waits until what was fed has left the pipeline: every picture through
  // the output (sent or dropped there) and the audio up to what the mixer
  // (a block) and the encoder (a partial frame and its two frames of delay)
  // keep back. A stop cuts off whatever is still on its way, and a loaded
  // machine can lag by more than the whole feed (the first picture alone
  // took over a second under the sanitizers), key picture included. Past
  // a generous bound the checks judge what came out.
  static void WaitForOutput(NativeLivePusher& pusher, const StreamShape& s) {
    const int64_t samples = int64_t{s.frames} * (kAudioRate / s.fps);
    const int64_t units = (samples - 4 * 1024) / 1024;
    const int64_t deadline = rtc::TimeMillis() + 20000;
    while (rtc::TimeMillis() < deadline) {
      avcore::LivePushStatusInfo info;
      if (pusher.GetLiveInfo(&info) == 0 &&
          info.videoFrameCounter >= s.frames &&
          info.audioFrameCounter >= units) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static void Stop(NativeLivePusher& pusher) {
    EXPECT_EQ(0, pusher.StopPushStream());
    pusher.StopPreviewStream();
    pusher.DestroyStream();
  }

  // The recording's stream layout, picture count, A/V start and tone.
  void ExpectStreamAndTone(const std::string& rec, const StreamShape& s) {
    const auto streams = test::ProbeStreams(rec);
    const test::MediaStream* video = test::FindStream(streams, "video");
    const test::MediaStream* audio = test::FindStream(streams, "audio");
    ASSERT_NE(nullptr, video) << server_->ErrorLog();
    ASSERT_NE(nullptr, audio);
    EXPECT_EQ("h264", video->codec);
    EXPECT_EQ(s.width, video->width);
    EXPECT_EQ(s.height, video->height);
    EXPECT_EQ(kAudioRate, audio->sample_rate);
    EXPECT_EQ(2, audio->channels);
    EXPECT_EQ("", test::DecodeErrors(rec));
    double first_video = NAN, first_audio = NAN;
    int pictures = 0;
    for (const test::MediaPacket& p : test::ProbePackets(rec)) {
      if (p.type == 'v') {
        ++pictures;
        if (std::isnan(first_video))
          first_video = p.pts;
      } else if (p.type == 'a' && std::isnan(first_audio)) {
        first_audio = p.pts;
      }
    }
    EXPECT_NEAR(s.frames, pictures, 2);
    EXPECT_NEAR(first_video, first_audio, 0.1);
    const std::vector<int16_t> sound = test::DecodeAudio(rec, kAudioRate);
    ASSERT_GT(sound.size(), size_t{kAudioRate / 2});
    const double tone = ToneShare(sound, 1000);
    RecordProperty("tone_share_1k", std::to_string(tone));
    EXPECT_GT(tone, 0.5);
    for (double other : {500.0, 1500.0, 3000.0})
      EXPECT_LT(ToneShare(sound, other), 0.05) << other << " Hz";
  }

  std::string DecodedLumas(const std::string& rec, const StreamShape& s) {
    std::string err;
    const std::string raw = test::DecodeRawVideo(rec, "yuv420p", "", &err);
    EXPECT_EQ("", err);
    return Lumas(raw, s.width, s.height);
  }

  ::test::ScopedTempDir home_;
  ::test::ScopedTempDir work_;
  std::optional<std::string> old_home_;
  std::unique_ptr<test::NginxRtmp> server_;
  EventLog events_;
  int64_t tone_at_ = 0;
};

// Raw I420 with the sharpener: the pictures arrive sharpened as ffmpeg's
// filter sharpens them at the plugin's strength.
TEST_F(CustomStreamPipelineTest, RawI420IsSharpenedOnItsWay) {
  const StreamShape s = Shape();
  const std::string source = TestPattern(work_.path(), s);
  const size_t frame_bytes = size_t(s.width) * s.height * 3 / 2;
  ASSERT_EQ(frame_bytes * s.frames, source.size());
  {
    NativeLivePusher pusher(StreamPlugins(false));
    ASSERT_EQ(0,
              pusher.InitStream(Config(s, true), &EventLog::OnEvent, &events_));
    if (pusher.StartPreviewStream(nullptr, 0, 0, false) != 0) {
      pusher.DestroyStream();
      TAVO_REQUIRE_PEERS(
          platform::testing::NoGlReason("the render plugin has none"));
    }
    ASSERT_EQ(0, pusher.StartPushStream(server_->Url("raw").c_str()));
    // Pictures before the connection would be lost with the key picture.
    ASSERT_TRUE(events_.WaitFor(kEventPushStarted)) << server_->ErrorLog();
    FeedRealTime(pusher, s, [&](int i, int64_t pts) {
      void* block = malloc(frame_bytes);
      memcpy(block, source.data() + i * frame_bytes, frame_bytes);
      pusher.stream().InputStreamVideoData(block, static_cast<int>(frame_bytes),
                                           pts, s.width, s.height, s.width, 0);
    });
    EXPECT_EQ(0, pusher.stream().stream_size_drops());
    WaitForOutput(pusher, s);
    Stop(pusher);
  }
  server_->Stop();
  const std::string rec = server_->Recording("raw");
  ExpectStreamAndTone(rec, s);

  const size_t plane = size_t(s.width) * s.height;
  const std::string plain = Lumas(source, s.width, s.height);
  const std::string sharp =
      CasLumas(work_.path(), plain, s.width, s.height, 0.75);
  ASSERT_EQ(plain.size(), sharp.size());
  const std::string decoded = DecodedLumas(rec, s);
  ASSERT_GT(decoded.size(), plane);
  // Video range in, video range out: judged without a level fit; the
  // fitted figure is recorded beside it to tell level faults from detail.
  RecordProperty("psnr_sharpened_fitted",
                 std::to_string(MeanPsnr(decoded, plain, sharp, plane, true)));
  const double to_sharp = MeanPsnr(decoded, plain, sharp, plane, false);
  const double to_plain = MeanPsnr(decoded, plain, plain, plane, false);
  RecordProperty("psnr_sharpened", std::to_string(to_sharp));
  RecordProperty("psnr_plain", std::to_string(to_plain));
  EXPECT_GT(to_sharp, 32.0);
  EXPECT_GT(to_sharp, to_plain);
}

// NV12 pixel buffers without the sharpener: the pictures arrive as fed.
TEST_F(CustomStreamPipelineTest, Nv12PixelBuffersArriveAsFed) {
  const StreamShape s = Shape();
  const std::string source = TestPattern(work_.path(), s);
  const size_t plane = size_t(s.width) * s.height;
  const size_t frame_bytes = plane * 3 / 2;
  ASSERT_EQ(frame_bytes * s.frames, source.size());
  {
    NativeLivePusher pusher(StreamPlugins(true));
    avcore::LivePusherConfig config = Config(s, false);
    config.videoFormat = avcore::kImageFormatNV12;
    ASSERT_EQ(0, pusher.InitStream(config, &EventLog::OnEvent, &events_));
    if (pusher.StartPreviewStream(nullptr, 0, 0, false) != 0) {
      pusher.DestroyStream();
      TAVO_REQUIRE_PEERS(
          platform::testing::NoGlReason("the render plugin has none"));
    }
    ASSERT_EQ(0, pusher.StartPushStream(server_->Url("nv12").c_str()));
    // Pictures before the connection would be lost with the key picture.
    ASSERT_TRUE(events_.WaitFor(kEventPushStarted)) << server_->ErrorLog();
    FeedRealTime(pusher, s, [&](int i, int64_t pts) {
      platform::CVPixelBufferRef buffer = nullptr;
      ASSERT_EQ(0,
                platform::CVPixelBufferCreate(
                    s.width, s.height,
                    platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                    nullptr, &buffer));
      platform::CVPixelBufferLockBaseAddress(buffer, 0);
      const auto* y =
          reinterpret_cast<const uint8_t*>(source.data()) + i * frame_bytes;
      const uint8_t* u = y + plane;
      const uint8_t* v = u + plane / 4;
      auto* luma = static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
      auto* chroma = static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
      const size_t luma_row =
          platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
      const size_t chroma_row =
          platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
      for (int r = 0; r < s.height; ++r)
        memcpy(luma + r * luma_row, y + r * s.width, s.width);
      for (int r = 0; r < s.height / 2; ++r) {
        for (int c = 0; c < s.width / 2; ++c) {
          chroma[r * chroma_row + 2 * c] = u[r * s.width / 2 + c];
          chroma[r * chroma_row + 2 * c + 1] = v[r * s.width / 2 + c];
        }
      }
      platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
      const int32_t strides[4] = {static_cast<int32_t>(luma_row),
                                  static_cast<int32_t>(chroma_row), 0, 0};
      pusher.stream().InputStreamPixelBuffer(buffer, s.width, s.height, strides,
                                             pts, 0);
    });
    WaitForOutput(pusher, s);
    Stop(pusher);
  }
  server_->Stop();
  const std::string rec = server_->Recording("nv12");
  ExpectStreamAndTone(rec, s);
  const std::string plain = Lumas(source, s.width, s.height);
  const std::string decoded = DecodedLumas(rec, s);
  ASSERT_GT(decoded.size(), plane);
  // Without a level fit, as above ('420v' buffers are video range).
  RecordProperty("psnr_fitted",
                 std::to_string(MeanPsnr(decoded, plain, plain, plane, true)));
  const double psnr = MeanPsnr(decoded, plain, plain, plane, false);
  RecordProperty("psnr", std::to_string(psnr));
  EXPECT_GE(psnr, 35.0);
}

// The NAL units of length-prefixed access units that carry a picture
// (types 1 and 5).
std::vector<std::string> PictureUnits(const std::vector<test::FlvFrame>& frames,
                                      std::vector<int64_t>* times_ms) {
  std::vector<std::string> units;
  for (const test::FlvFrame& f : frames) {
    if (!f.video)
      continue;
    for (size_t at = 0; at + 4 <= f.data.size();) {
      const size_t n = (size_t{f.data[at]} << 24) | (f.data[at + 1] << 16) |
                       (f.data[at + 2] << 8) | f.data[at + 3];
      at += 4;
      if (n == 0 || at + n > f.data.size())
        break;
      const int type = f.data[at] & 0x1f;
      if (type == 1 || type == 5) {
        units.emplace_back(reinterpret_cast<const char*>(&f.data[at]), n);
        times_ms->push_back(f.ts_ms + f.cts_ms);
      }
      at += n;
    }
  }
  return units;
}

// The application's own H.264 (libx264, laid out as the encoder plugin's
// packets) goes to the output untouched; on a screen push the live
// information reads its figures and the bitrate control's target reaches
// the application. One key picture at the start keeps the rate even, so
// that a one-second reading and the recording can be compared.
TEST_F(CustomStreamPipelineTest, EncodedInputReachesTheServerUntouched) {
  StreamShape s = Shape();
  s.frames = std::max(s.frames, 3 * s.fps);  // the control needs a few ticks
  const std::string flv = work_.path() + "/encoded.flv";
  int code = -1;
  std::string err;
  test::RunProgram(
      {"ffmpeg",
       "-v",
       "error",
       "-y",
       "-f",
       "lavfi",
       "-i",
       "testsrc2=size=" + std::to_string(s.width) + "x" +
           std::to_string(s.height) + ":rate=" + std::to_string(s.fps),
       "-frames:v",
       std::to_string(s.frames),
       "-c:v",
       "libx264",
       "-preset",
       "ultrafast",
       "-bf",
       "0",
       "-g",
       std::to_string(2 * s.fps),
       "-b:v",
       "800k",
       "-maxrate",
       "800k",
       "-bufsize",
       "400k",
       "-f",
       "flv",
       flv},
      &code, &err);
  ASSERT_EQ(0, code) << err;
  std::vector<test::FlvFrame> media;
  ASSERT_TRUE(test::ReadFlvFrames(flv, &media));
  std::vector<test::FlvFrame> video;
  for (const test::FlvFrame& f : media)
    if (f.video)
      video.push_back(f);
  ASSERT_EQ(size_t(s.frames), video.size());

  std::vector<double> info_fps, info_kbps;
  {
    NativeLivePusher pusher(StreamPlugins(false));
    avcore::LivePusherConfig config = Config(s, false);
    config.enableBitrateControl = true;
    config.bitrateControlTicks = 1;
    config.initialBitrate = 800;
    config.maxBitrate = 1000;
    config.minBitrate = 300;
    ASSERT_EQ(0, pusher.InitStream(config, &EventLog::OnEvent, &events_));
    if (pusher.StartPreviewStream(nullptr, 0, 0, false) != 0) {
      pusher.DestroyStream();
      TAVO_REQUIRE_PEERS(
          platform::testing::NoGlReason("the render plugin has none"));
    }
    pusher.video().SetIosScreenPusherFlag();
    auto screen = pusher.video().extern_video_info();
    ASSERT_TRUE(screen);
    screen->SetTargetBitrate(800);
    ASSERT_EQ(0, pusher.StartPushStream(server_->Url("enc").c_str()));
    // Pictures before the connection would be lost with the key picture.
    ASSERT_TRUE(events_.WaitFor(kEventPushStarted)) << server_->ErrorLog();
    const int64_t first_ms = video[0].ts_ms;
    FeedRealTime(pusher, s, [&](int i, int64_t pts) {
      const test::FlvFrame& f = video[i];
      // The pictures' own spacing, from the feeding's start.
      const int64_t dts =
          pts + (f.ts_ms - first_ms) * 1000 - int64_t{i} * 1000000 / s.fps;
      void* data = malloc(f.data.size());
      memcpy(data, f.data.data(), f.data.size());
      pusher.stream().InputEncodedVideoData(
          data, static_cast<int>(f.data.size()), dts + f.cts_ms * 1000, dts,
          f.type == 5 ? avcore::kVideoPacketKey : avcore::kVideoPacketDelta,
          s.width, s.height);
      // The status gives the last whole second it measured: read once
      // those seconds lie past the key picture at the start.
      if (i * 10 >= s.fps * 22) {
        avcore::LivePushStatusInfo info;
        ASSERT_EQ(0, pusher.GetLiveInfo(&info));
        info_fps.push_back(info.videoEncodedFps);
        info_kbps.push_back(info.videoEncodedBitrate);
      }
    });
    // The control runs once a second on its own timer: a loaded machine
    // may need longer than the media lasts.
    const int64_t deadline = rtc::TimeMillis() + 20000;
    while (events_.Count(kEventScreenBitrateId) == 0 &&
           rtc::TimeMillis() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    WaitForOutput(pusher, s);
    Stop(pusher);
  }
  server_->Stop();
  const std::string rec = server_->Recording("enc");
  ExpectStreamAndTone(rec, s);
  EXPECT_GE(events_.Count(kEventScreenBitrateId), 1);

  // Byte for byte, with their times.
  std::vector<test::FlvFrame> recorded;
  ASSERT_TRUE(test::ReadFlvFrames(rec, &recorded));
  std::vector<int64_t> sent_ms, got_ms;
  const std::vector<std::string> sent = PictureUnits(video, &sent_ms);
  const std::vector<std::string> got = PictureUnits(recorded, &got_ms);
  ASSERT_EQ(sent.size(), got.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k], got[k]) << "unit " << k;
    EXPECT_NEAR(sent_ms[k] - sent_ms[0], got_ms[k] - got_ms[0], 1)
        << "unit " << k;
  }

  // The status against ffprobe's reading of the recording after its first
  // second (the key picture's).
  ASSERT_FALSE(info_fps.empty());
  const auto packets = test::ProbePackets(rec, "v");
  ASSERT_GT(packets.size(), size_t(2 * s.fps));
  int64_t bytes = 0;
  int pictures = 0;
  double from = NAN, to = 0;
  for (const test::MediaPacket& p : packets) {
    if (p.pts - packets[0].pts < 1.0)
      continue;
    if (std::isnan(from))
      from = p.pts;
    to = p.pts;
    bytes += p.size;
    ++pictures;
  }
  ASSERT_GT(pictures, 1);
  const double span = (to - from) * pictures / (pictures - 1);
  const double probe_fps = pictures / span;
  const double probe_kbps = bytes * 8 / span / 1000;
  double fps = 0, kbps = 0;
  for (size_t k = 0; k < info_fps.size(); ++k) {
    fps += info_fps[k] / info_fps.size();
    kbps += info_kbps[k] / info_kbps.size();
  }
  RecordProperty("status_fps", std::to_string(fps));
  RecordProperty("probe_fps", std::to_string(probe_fps));
  RecordProperty("status_kbps", std::to_string(kbps));
  RecordProperty("probe_kbps", std::to_string(probe_kbps));
  EXPECT_NEAR(probe_fps, fps, probe_fps * 0.1);
  EXPECT_NEAR(probe_kbps, kbps, probe_kbps * 0.1);
}

}  // namespace engine::test_custom_stream
