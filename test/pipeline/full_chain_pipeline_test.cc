// The whole chain with sound: the synthetic camera and the virtual audio
// device (a spoken WAV as the microphone when espeak-ng is installed, a
// tone otherwise) through the engine, its render, encoders and RTMP
// output into nginx with the rtmp module on 127.0.0.1.
//
// - The server goes away for 3 s mid-push and comes back on the same port:
//   the output reconnects once, and the new recording is whole.
// - The audio in the recording: AAC as configured, no gap, in step with
//   the video, and the speech that went in (its start with the video's is
//   a disabled test until the output keeps early audio).
//
// TAVO_PUSH_SECONDS sets the length of the audio push (6 unless set; 30
// for the full check).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/ios/audio_device_ios_adapter.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/audio/audio_unit.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kW = 368, kH = 640;

// The file's first audio track as mono samples at `rate`.
std::vector<float> DecodeAudio(const std::string& file, int rate) {
  const std::vector<int16_t> pcm = test::DecodeAudio(file, rate);
  return std::vector<float>(pcm.begin(), pcm.end());
}

// The best normalised cross-correlation of `window` against the looped
// `loop` over every lag of one loop period.
double LoopedCorrelationPeak(const std::vector<float>& window,
                             const std::vector<float>& loop) {
  const size_t n = window.size(), period = loop.size();
  if (n == 0 || period == 0)
    return 0;
  std::vector<float> twice(period + n);
  for (size_t i = 0; i < twice.size(); ++i)
    twice[i] = loop[i % period];
  double window_energy = 0;
  for (float x : window)
    window_energy += double{x} * x;
  double loop_energy = 0;  // of twice[lag, lag + n)
  for (size_t i = 0; i < n; ++i)
    loop_energy += double{twice[i]} * twice[i];
  double best = 0;
  for (size_t lag = 0; lag < period; ++lag) {
    const float* y = twice.data() + lag;
    double dot = 0;
    for (size_t i = 0; i < n; ++i)
      dot += window[i] * y[i];
    if (window_energy > 0 && loop_energy > 0)
      best = std::max(best, dot / std::sqrt(window_energy * loop_energy));
    loop_energy += double{y[n]} * y[n] - double{y[0]} * y[0];
  }
  return best;
}

// The loudest sample the device's observer saw: tells a silent microphone
// from audio lost later in the chain.
std::atomic<int> g_observed_peak{0};
std::atomic<int64_t> g_observed_samples{0};
void ObserveAudio(const void* data,
                  size_t samples,
                  size_t bytes_per_sample,
                  size_t channels,
                  uint32_t,
                  void*) {
  if (bytes_per_sample != 2)
    return;
  const auto* s = static_cast<const int16_t*>(data);
  int peak = g_observed_peak.load();
  for (size_t i = 0; i < samples * channels; ++i)
    peak = std::max(peak, std::abs(int{s[i]}));
  g_observed_peak = peak;
  g_observed_samples += static_cast<int64_t>(samples);
}

class FullChainApp {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* app = static_cast<FullChainApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->ids_.push_back(static_cast<uint32_t>(id));
  }
  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  int Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(ids_.begin(), ids_.end(), id));
  }
  bool WaitFor(uint32_t id, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      if (Count(id) > 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
};

class FullChainPipelineTest : public ::testing::Test {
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
    // The platform device on the virtual audio unit, whose microphone a
    // test feeds; without it the module records from the silent recorder.
    previous_factory_ = webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        [] { return std::make_unique<webrtc::AudioDeviceIOSAdapter>(); });
    platform::testing::UseHeadlessGl();
    layer_ = std::make_unique<platform::DisplayLayer>(92, 160);
  }
  void TearDown() override {
    layer_.reset();
    webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous_factory_);
    platform::AudioHardware::SetInputSource(nullptr);
    platform::AVCaptureDevice::ResetDevicesForTesting();
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  // Empty when the peers are there, else why the test cannot run.
  static std::string Missing() {
    std::string missing = test::NginxRtmp::MissingReason();
    return missing.empty() ? test::MediaToolsMissingReason() : missing;
  }

  // A spoken phrase as a 48 kHz mono 16-bit WAV (the audio device's rate);
  // empty without espeak-ng.
  std::string MakeSpeech() {
    if (!test::ProgramAvailable("espeak-ng"))
      return "";
    const std::string raw = home_.path() + "/speech_raw.wav";
    const std::string wav = home_.path() + "/speech.wav";
    int code;
    test::RunProgram({"espeak-ng", "-w", raw,
                      "The quick brown fox jumps over the lazy dog, "
                      "seven times in a row."},
                     &code);
    if (code != 0)
      return "";
    test::RunProgram({"ffmpeg", "-v", "error", "-y", "-i", raw, "-ar", "48000",
                      "-ac", "1", "-c:a", "pcm_s16le", wav},
                     &code);
    return code == 0 ? wav : "";
  }

  // Initialises `pusher` and starts its preview; false when there is no GL
  // context (the test is then skipped).
  bool Preview(NativeLivePusher& pusher,
               const avcore::LivePusherConfig& config) {
    EXPECT_EQ(0, pusher.InitWithConfig(config, &FullChainApp::OnEvent, &app_));
    if (pusher.StartPreview(layer_.get(), 92, 160, true) != 0) {
      EXPECT_EQ(0, pusher.UnInit());
      return false;
    }
    return true;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  std::string PushSound(std::string* speech);

  std::unique_ptr<platform::DisplayLayer> layer_;
  bool no_gl_ = false;
  webrtc::AudioDeviceModuleImpl::PlatformDeviceFactory previous_factory_;
  FullChainApp app_;
};

avcore::LivePusherConfig Config() {
  avcore::LivePusherConfig config;
  config.width = kW;
  config.height = kH;
  config.orientation = 2;
  config.audioSample = 44100;  // not the device's 48 kHz: resampled
  config.audioChannel = 1;
  return config;
}

TEST_F(FullChainPipelineTest, ReconnectsAfterTheServerComesBack) {
  TAVO_REQUIRE_PEERS(Missing());
  platform::AudioHardware::SetInputSource(
      platform::MakeSineSource(440.0, 6000, 48000.0));
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  NativeLivePusher pusher(MakeRealPluginSet());
  if (!Preview(pusher, Config()))
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  const std::string url = server->Url("s");
  ASSERT_EQ(0, pusher.StartPush(url.c_str(), true));
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStarted, 10000))
      << server->ErrorLog();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // Down for 3 s, then back on the same port; the publish after the
  // reconnect overwrites the recording, so keep the first one.
  server->Stop();
  const std::string first = server->folder() + "/first.flv";
  std::filesystem::copy_file(server->Recording("s"), first);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(server->Restart());
  // Generous: the retry sleeps a second, and a loaded machine is slow.
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventReconnectSuccess, 20000))
      << ::testing::PrintToString(app_.ids()) << server->ErrorLog();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(pusher.is_pushing());
  EXPECT_EQ(0, pusher.StopPush());
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStopped, 10000));
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  server->Stop();

  EXPECT_EQ(1, app_.Count(avcore::kRtmpEventLinkLost));
  EXPECT_EQ(1, app_.Count(avcore::kRtmpEventReconnectStart));
  EXPECT_EQ(1, app_.Count(avcore::kRtmpEventReconnectSuccess));
  EXPECT_EQ(0, app_.Count(avcore::kRtmpErrReconnectFail));
  EXPECT_EQ(1, app_.Count(avcore::kRtmpEventPushStarted));

  for (const std::string& file : {first, server->Recording("s")}) {
    SCOPED_TRACE(file);
    const auto streams = test::ProbeStreams(file);
    const test::MediaStream* video_stream = test::FindStream(streams, "video");
    const test::MediaStream* audio_stream = test::FindStream(streams, "audio");
    EXPECT_TRUE(video_stream && video_stream->codec == "h264");
    EXPECT_TRUE(audio_stream && audio_stream->codec == "aac");
    EXPECT_EQ("", test::DecodeErrors(file));
    const auto packets = test::ProbePackets(file);
    const auto video =
        std::find_if(packets.begin(), packets.end(),
                     [](const test::MediaPacket& p) { return p.type == 'v'; });
    ASSERT_NE(packets.end(), video);
    EXPECT_TRUE(video->key) << "the recording starts without a key frame";
    EXPECT_GT(
        std::count_if(packets.begin(), packets.end(),
                      [](const test::MediaPacket& p) { return p.type == 'a'; }),
        50);
  }
}

// Pushes the microphone (speech when espeak-ng is there, else a tone) and
// the camera for TAVO_PUSH_SECONDS (6 unless set) and keeps the recording
// as `home_`/speech.flv; empty when something failed (reported).
std::string FullChainPipelineTest::PushSound(std::string* speech) {
  int seconds = 6;
  if (const char* env = getenv("TAVO_PUSH_SECONDS"))
    seconds = std::max(4, atoi(env));
  *speech = MakeSpeech();
  if (!speech->empty()) {
    platform::AudioHardware::SetInputSource(
        platform::MakeWavLoopSource(*speech));
  } else {
    platform::AudioHardware::SetInputSource(
        platform::MakeSineSource(440.0, 6000, 48000.0));
  }
  auto server = test::NginxRtmp::Start();
  if (!server) {
    ADD_FAILURE() << "nginx did not start";
    return "";
  }
  NativeLivePusher pusher(MakeRealPluginSet());
  if (!Preview(pusher, Config())) {
    no_gl_ = true;
    return "";
  }
  const std::string url = server->Url("s");
  g_observed_peak = 0;
  g_observed_samples = 0;
  EXPECT_EQ(0, pusher.hooks().SetAudioDataObserver(&ObserveAudio, nullptr));
  EXPECT_EQ(0, pusher.StartPush(url.c_str(), true));
  if (!app_.WaitFor(avcore::kRtmpEventPushStarted, 10000)) {
    ADD_FAILURE() << "the push did not start " << server->ErrorLog();
    return "";
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Sound reached the device: a silent recording below is lost later.
  RecordProperty("device_peak", g_observed_peak.load());
  EXPECT_GT(g_observed_peak.load(), 1000);
  EXPECT_EQ(0, pusher.StopPush());
  EXPECT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStopped, 10000));
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  server->Stop();
  const std::string kept = home_.path() + "/speech.flv";
  std::filesystem::copy_file(server->Recording("s"), kept);
  return kept;
}

// The times of each track: audio by dts (its frames), video sorted.
struct Tracks {
  std::vector<double> audio, video;
};
Tracks ReadTracks(const std::string& file) {
  Tracks t;
  for (const test::MediaPacket& p : test::ProbePackets(file))
    (p.type == 'a' ? t.audio : t.video)
        .push_back(p.type == 'a' ? p.dts : p.pts);
  std::sort(t.video.begin(), t.video.end());
  return t;
}

TEST_F(FullChainPipelineTest, AudioArrivesWholeAndMatchesTheSpeech) {
  TAVO_REQUIRE_PEERS(Missing());
  std::string speech;
  const std::string file = PushSound(&speech);
  if (no_gl_)
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  ASSERT_FALSE(file.empty());
  const avcore::LivePusherConfig config = Config();
  const auto streams = test::ProbeStreams(file);
  const test::MediaStream* video_stream = test::FindStream(streams, "video");
  const test::MediaStream* audio_stream = test::FindStream(streams, "audio");
  ASSERT_TRUE(audio_stream);
  EXPECT_EQ("aac", audio_stream->codec);
  EXPECT_EQ(config.audioSample, audio_stream->sample_rate);
  EXPECT_EQ(config.audioChannel, audio_stream->channels);
  EXPECT_TRUE(video_stream && video_stream->codec == "h264");
  EXPECT_EQ("", test::DecodeErrors(file));

  const Tracks t = ReadTracks(file);
  const std::vector<double>& audio = t.audio;
  ASSERT_GT(audio.size(), 20u);
  ASSERT_GT(t.video.size(), 20u);
  RecordProperty("av_start_ms",
                 std::to_string((audio.front() - t.video.front()) * 1000));
  // The tracks end together: neither drifts from the other over the push
  // (100 ms, plus a frame of each at the stop).
  const double frame = 1024.0 / config.audioSample;
  RecordProperty("av_end_ms",
                 std::to_string((audio.back() - t.video.back()) * 1000));
  EXPECT_NEAR(audio.back(), t.video.back(), 0.1 + frame + 1.0 / 20);

  // No gap: every AAC frame follows the last by one frame (FLV times are
  // whole milliseconds).
  double widest = 0;
  for (size_t i = 1; i < audio.size(); ++i) {
    const double step = audio[i] - audio[i - 1];
    widest = std::max(widest, step);
    EXPECT_GT(step, 0) << "at " << audio[i];
    EXPECT_LE(step, frame + 0.0011) << "audio gap at " << audio[i];
  }
  RecordProperty("widest_audio_step_ms", std::to_string(widest * 1000));
  // And the frames' samples fill the span they cover.
  EXPECT_NEAR(audio.back() - audio.front(), (audio.size() - 1) * frame, 0.01);

  TAVO_REQUIRE_PEERS(speech.empty()
                         ? "espeak-ng missing: the speech match is not checked"
                         : "");
  // What came out against what went in, at 8 kHz: the loudest second of the
  // recording past its first second (the gain control settles) against
  // every lag of the looped input.
  constexpr int kRate = 8000;
  const std::vector<float> input = DecodeAudio(speech, kRate);
  const std::vector<float> output = DecodeAudio(file, kRate);
  ASSERT_GT(input.size(), static_cast<size_t>(kRate));
  ASSERT_GT(output.size(), static_cast<size_t>(3 * kRate));
  size_t best_at = kRate;
  double best_energy = -1;
  for (size_t at = kRate; at + kRate <= output.size(); at += kRate / 2) {
    double e = 0;
    for (size_t i = at; i < at + kRate; ++i)
      e += double{output[i]} * output[i];
    if (e > best_energy) {
      best_energy = e;
      best_at = at;
    }
  }
  const std::vector<float> window(output.begin() + best_at,
                                  output.begin() + best_at + kRate);
  const double peak = LoopedCorrelationPeak(window, input);
  RecordProperty("speech_correlation_peak", std::to_string(peak));
  EXPECT_GT(peak, 0.5);
}

// Audio starts with the video. Disabled: the output drops audio that
// reaches it before the first key frame even when it was captured after
// that frame, so the recording's audio starts one video-encode latency late
// (250-350 ms here).
TEST_F(FullChainPipelineTest, AudioStartsWithTheVideo) {
  TAVO_REQUIRE_PEERS(Missing());
  std::string speech;
  const std::string file = PushSound(&speech);
  if (no_gl_)
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  ASSERT_FALSE(file.empty());
  const Tracks t = ReadTracks(file);
  ASSERT_FALSE(t.audio.empty() || t.video.empty());
  EXPECT_NEAR(t.audio.front(), t.video.front(), 0.1);
}

}  // namespace
}  // namespace engine
