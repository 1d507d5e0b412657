// Background music heard in the push: the engine with the shipped plugins,
// the synthetic camera, a virtual microphone playing a 1 kHz tone, and a
// 3 s chirp (200 Hz to 3.5 kHz, MP3, looping) pulled by the playout clock,
// pushed as 44.1 kHz stereo AAC to nginx with the rtmp module. The decoded
// recording shows the chirp once per loop 3 s apart, the tone throughout,
// the volume step, the pause (and the chirp continuing after it) and the
// stop; the audio unit's playout carries the music while it plays. Last,
// voice preset 1 lowers a 200 Hz tone at the microphone to 150 Hz.
//
// CI pushes about 10 s and checks the timing and level figures loosely (see
// the test); TAVO_MUSIC_SECONDS=30 plays more loops and checks them to the
// issue's bounds.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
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
#include "plugins/bgm_player.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "testing/media_probe.h"
#include "testing/music_fixtures.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace engine {
namespace test_music_pipeline {

using Clock = std::chrono::steady_clock;

constexpr double kChirpSeconds = 3.0;
constexpr int kRate = 8000;  // of the analysis

struct Event {
  uint32_t id;
  int32_t v0;
  int32_t v1;
};

class MusicApp {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData& d, void* me) {
    auto* app = static_cast<MusicApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->events_.push_back(
        {static_cast<uint32_t>(id), d.values[0], d.values[1]});
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(events_.begin(), events_.end(),
                      [id](const Event& e) { return e.id == id; }));
  }
  bool WaitFor(uint32_t id, int count, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      if (Count(id) >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

std::vector<float> ToFloat(const std::vector<int16_t>& s) {
  return std::vector<float>(s.begin(), s.end());
}

// Normalised correlation of `x` with `t` at every lag.
std::vector<float> Correlate(const std::vector<float>& x,
                             const std::vector<float>& t) {
  std::vector<float> out;
  if (x.size() < t.size())
    return out;
  double tt = 0;
  for (float v : t)
    tt += double{v} * v;
  out.resize(x.size() - t.size());
  for (size_t lag = 0; lag < out.size(); ++lag) {
    float dot = 0, xx = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      dot += x[lag + i] * t[i];
      xx += x[lag + i] * x[lag + i];
    }
    out[lag] = xx > 0 ? static_cast<float>(dot / std::sqrt(xx * tt)) : 0.0f;
  }
  return out;
}

// Local maxima above `threshold`, at least `spacing` samples apart.
std::vector<size_t> Peaks(const std::vector<float>& c,
                          float threshold,
                          size_t spacing) {
  std::vector<size_t> peaks;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] < threshold)
      continue;
    if (!peaks.empty() && i - peaks.back() < spacing) {
      if (c[i] > c[peaks.back()])
        peaks.back() = i;
      continue;
    }
    peaks.push_back(i);
  }
  return peaks;
}

// Power of the 1 kHz tone and of everything else in [from, to) seconds.
struct Powers {
  double tone = 0;
  double rest = 0;
};
Powers Measure(const std::vector<float>& x, double from, double to) {
  const size_t a = static_cast<size_t>(std::max(0.0, from) * kRate);
  const size_t b = std::min(x.size(), static_cast<size_t>(to * kRate));
  Powers p;
  if (b <= a)
    return p;
  double total = 0, re = 0, im = 0;
  for (size_t i = a; i < b; ++i) {
    const double w = 2 * M_PI * 1000.0 * i / kRate;
    re += x[i] * std::cos(w);
    im += x[i] * std::sin(w);
    total += double{x[i]} * x[i];
  }
  const double n = static_cast<double>(b - a);
  p.tone = 2 * (re * re + im * im) / (n * n);
  p.rest = std::max(0.0, total / n - p.tone);
  return p;
}

// The power of what is not the tone: from 50 ms stretches, leaving out
// 850 to 1150 Hz, where the tone's coding noise lies (the tone's level moves
// with the capture's gain control).
double RestPower(const std::vector<float>& x, double from) {
  const size_t a = static_cast<size_t>(std::max(0.0, from) * kRate);
  const size_t len = kRate / 20;
  if (a + len > x.size())
    return 0;
  double power = 0;
  for (size_t k = 1; k < len / 2; ++k) {
    const double f = static_cast<double>(k) * kRate / len;
    if (std::abs(f - 1000.0) < 150.0)
      continue;
    double re = 0, im = 0;
    for (size_t i = 0; i < len; ++i) {
      const double w = 2 * M_PI * k * i / len;
      re += x[a + i] * std::cos(w);
      im += x[a + i] * std::sin(w);
    }
    power += 2 * (re * re + im * im) / (double{len} * len);
  }
  return power;
}

double MusicPower(const std::vector<float>& x, double from, double to) {
  double sum = 0;
  int n = 0;
  for (double t = from; t + 0.05 <= to + 1e-9; t += 0.05, ++n)
    sum += RestPower(x, t);
  return n ? sum / n : 0;
}

// A microphone playing a sine whose frequency the test changes.
class SwitchableTone : public platform::AudioInputSource {
 public:
  explicit SwitchableTone(double hz) : hz_(hz) {}
  void set_hz(double hz) { hz_ = hz; }
  void Read(int16_t* dest, size_t frames, size_t channels) override {
    const double step = 2 * M_PI * hz_.load() / 48000.0;
    for (size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<int16_t>(3000 * std::sin(phase_));
      phase_ = std::fmod(phase_ + step, 2 * M_PI);
      for (size_t c = 0; c < channels; ++c)
        dest[i * channels + c] = v;
    }
  }

 private:
  std::atomic<double> hz_;
  double phase_ = 0;  // the I/O thread's
};

// The fundamental in [from, to) s from the autocorrelation's highest peak
// between 80 and 400 Hz.
double FundamentalHz(const std::vector<float>& x, double from, double to) {
  const size_t a = static_cast<size_t>(from * kRate);
  const size_t b = std::min(x.size(), static_cast<size_t>(to * kRate));
  double best = -1;
  size_t best_lag = 0;
  for (size_t lag = kRate / 400; lag <= kRate / 80; ++lag) {
    double sum = 0;
    for (size_t i = a; i + lag < b; ++i)
      sum += double{x[i]} * x[i + lag];
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  if (best_lag == 0)
    return 0;
  // Parabolic refinement around the peak.
  auto at = [&](size_t lag) {
    double sum = 0;
    for (size_t i = a; i + lag < b; ++i)
      sum += double{x[i]} * x[i + lag];
    return sum;
  };
  const double l = at(best_lag - 1), m = best, r = at(best_lag + 1);
  const double shift = (l - r) / (2 * (l - 2 * m + r));
  return kRate / (best_lag + (std::isfinite(shift) ? shift : 0.0));
}

double Db(double ratio) {
  return 10 * std::log10(std::max(ratio, 1e-12));
}

class MusicPipelineTest : public ::testing::Test {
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
    previous_factory_ = webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        [] { return std::make_unique<webrtc::AudioDeviceIOSAdapter>(); });
    platform::testing::UseHeadlessGl();
    layer_ = std::make_unique<platform::DisplayLayer>(92, 160);
  }
  void TearDown() override {
    layer_.reset();
    webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(previous_factory_);
    platform::AudioHardware::SetInputSource(nullptr);
    platform::AudioHardware::SetOutputSink(nullptr);
    platform::AVCaptureDevice::ResetDevicesForTesting();
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  std::unique_ptr<platform::DisplayLayer> layer_;
  webrtc::AudioDeviceModuleImpl::PlatformDeviceFactory previous_factory_;
  MusicApp app_;
};

TEST_F(MusicPipelineTest, MusicIsHeardInTheRecording) {
  TAVO_REQUIRE_PEERS(::test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(::test::MediaToolsMissingReason());
  int loops = 2;
  if (const char* env = getenv("TAVO_MUSIC_SECONDS"))
    loops = std::max(2, atoi(env) / 3 - 1);
  // A linear chirp: phase 2 pi (f0 t + (f1 - f0) t^2 / (2 T)).
  const std::string chirp = ::test::MakeMusicFile(
      home_.path(), "chirp.mp3",
      {"-f", "lavfi", "-i",
       "aevalsrc=0.7*sin(2*PI*(200*t+550*t*t)):s=44100:d=3", "-ac", "2", "-b:a",
       "192k"});
  ASSERT_FALSE(chirp.empty());
  auto mic = std::make_shared<SwitchableTone>(1000.0);
  platform::AudioHardware::SetInputSource(mic);
  auto playout = std::make_shared<platform::AudioMemorySink>();
  platform::AudioHardware::SetOutputSink(playout);
  auto server = ::test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";

  avcore::LivePusherConfig config;
  config.width = 368;
  config.height = 640;
  config.audioSample = 44100;
  config.audioChannel = 2;
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(0, pusher.InitWithConfig(config, &MusicApp::OnEvent, &app_));
  if (pusher.StartPreview(layer_.get(), 92, 160, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  const std::string url = server->Url("m");
  ASSERT_EQ(0, pusher.StartPush(url.c_str(), true));
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStarted, 1, 10000))
      << server->ErrorLog();
  const auto pushed_at = Clock::now();
  auto since_push = [&] {
    return std::chrono::duration<double>(Clock::now() - pushed_at).count();
  };

  pusher.audio().SetBackgroundMusicVolume(4);
  pusher.audio().setBGMLoop(true);
  pusher.audio().startBGMAsync(chirp.c_str());
  ASSERT_TRUE(app_.WaitFor(avcore::kEventMusicStarted, 1, 5000));
  const double started_at = since_push();
  // The next to last loop before the pause turns to half the volume
  // halfway; the last one back to the full volume, and pauses a second in.
  ASSERT_TRUE(app_.WaitFor(avcore::kEventMusicCompleted, loops - 1,
                           static_cast<int>(loops * 3000 + 2000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  pusher.audio().SetBackgroundMusicVolume(2);
  ASSERT_TRUE(app_.WaitFor(avcore::kEventMusicCompleted, loops, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pusher.audio().SetBackgroundMusicVolume(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const size_t playout_while_playing = playout->samples().size();
  pusher.audio().pauseBGM();
  const double paused_at = since_push();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  pusher.audio().resumeBGM();
  const double resumed_at = since_push();
  ASSERT_TRUE(app_.WaitFor(avcore::kEventMusicCompleted, loops + 1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pusher.audio().stopBGM();
  ASSERT_TRUE(app_.WaitFor(avcore::kEventMusicStopped, 1, 3000));
  const double stopped_at = since_push();
  // A missing file: the error event, and the push goes on.
  const std::string missing = home_.path() + "/missing.mp3";
  pusher.audio().startBGMAsync(missing.c_str());
  ASSERT_TRUE(app_.WaitFor(avcore::kEventMusicOpenFailed, 1, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  pusher.audio().stopBGM();
  // Voice preset 1 on a 200 Hz tone at the microphone.
  const double voice_at = since_push();
  mic->set_hz(200.0);
  EXPECT_EQ(0, pusher.audio().SetVoiceChangerPreMode(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double pushed_for = since_push();
  EXPECT_EQ(0, pusher.StopPush());
  ASSERT_TRUE(app_.WaitFor(avcore::kRtmpEventPushStopped, 1, 10000));
  EXPECT_FALSE(pusher.audio().bgm_playing());
  EXPECT_EQ(0, pusher.UnInit());
  server->Stop();

  // Events: started, progress each second with the duration, completed and
  // started at each loop, paused, resumed, stopped.
  std::vector<uint32_t> music;
  for (const Event& e : app_.events()) {
    if (e.id == avcore::kEventMusicStopped)
      break;  // the missing file's progress has no duration
    if (e.id == avcore::kEventMusicProgress) {
      EXPECT_EQ(0, e.v0 % 1000);
      EXPECT_NEAR(3000, e.v1, 30);
    }
  }
  for (const Event& e : app_.events()) {
    if ((e.id & 0xffffff00u) == 0xf0030300u && e.id != 0xf0030306u)
      music.push_back(e.id);
  }
  // The first playout request, in the device's format rather than the
  // configured one, restarts the music in that format.
  if (music.size() > 1 && music[0] == avcore::kEventMusicStarted &&
      music[1] == avcore::kEventMusicStarted) {
    music.erase(music.begin());
  }
  std::vector<uint32_t> want = {avcore::kEventMusicStarted};
  for (int i = 0; i < loops; ++i) {
    want.push_back(avcore::kEventMusicCompleted);
    want.push_back(avcore::kEventMusicStarted);
  }
  for (uint32_t id : {avcore::kEventMusicPaused, avcore::kEventMusicPaused,
                      avcore::kEventMusicStarted, avcore::kEventMusicResumed,
                      avcore::kEventMusicCompleted, avcore::kEventMusicStarted,
                      avcore::kEventMusicStopped}) {
    want.push_back(static_cast<uint32_t>(id));
  }
  const size_t stop_at =
      std::find(music.begin(), music.end(), avcore::kEventMusicStopped) -
      music.begin();
  EXPECT_EQ(want, std::vector<uint32_t>(
                      music.begin(),
                      music.begin() + std::min(stop_at + 1, music.size())));
  EXPECT_GE(app_.Count(avcore::kEventMusicProgress),
            static_cast<int>((stopped_at - started_at) - 2));

  // The playout carried the music while it played.
  const std::vector<int16_t> out = playout->samples();
  ASSERT_GT(playout_while_playing, 0u);
  double out_power = 0;
  for (size_t i = 0; i < playout_while_playing; ++i)
    out_power += static_cast<double>(out[i]) * out[i];
  EXPECT_GT(out_power / playout_while_playing, 1000.0 * 1000.0);

  // The recording, mono at 8 kHz.
  const std::vector<float> rec =
      ToFloat(::test::DecodeS16(server->Recording("m"), kRate, 1));
  ASSERT_GT(rec.size(), static_cast<size_t>(pushed_for - 1) * kRate);
  // The chirp's first 0.2 s as the template.
  std::vector<float> head(kRate / 5);
  for (size_t i = 0; i < head.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    head[i] = static_cast<float>(std::sin(2 * M_PI * (200 * t + 550 * t * t)));
  }
  const std::vector<float> corr = Correlate(rec, head);
  const std::vector<size_t> peaks = Peaks(corr, 0.35f, 2 * kRate);
  std::string corr_trace;  // the best match per half second, for a failure
  for (size_t w = 0; w + kRate / 2 <= corr.size(); w += kRate / 2) {
    const float m =
        *std::max_element(corr.begin() + w, corr.begin() + w + kRate / 2);
    corr_trace += std::to_string(w / (kRate / 2) * 0.5).substr(0, 4) + ":" +
                  std::to_string(m).substr(0, 4) + " ";
  }
  // One per loop start (the first may begin before the recording's audio,
  // and fades in): A and B, 3 s apart, and C, after the pause.
  ASSERT_GE(peaks.size(), static_cast<size_t>(loops + 1))
      << ::testing::PrintToString(peaks) << " " << corr_trace;
  ASSERT_LE(peaks.size(), static_cast<size_t>(loops + 2))
      << ::testing::PrintToString(peaks);
  const size_t n = peaks.size();
  // Playout pulls reach the player through the pusher queue; when it is
  // busy the mixer runs the music source dry (the music is stretched) or
  // later drops what arrives too far ahead. Under the sanitizers on a
  // loaded machine that reaches tens of ms, so the CI run checks the
  // figures loosely and the long run (TAVO_MUSIC_SECONDS) strictly.
  const bool strict = getenv("TAVO_MUSIC_SECONDS") != nullptr;
  const double late_allowed = strict ? 0.020 : 0.5;
  const double early_allowed = strict ? 0.020 : 0.5;
  // Loop starts after the first (whose start restarts in the device's
  // format and fades in), up to B.
  for (size_t i = n == static_cast<size_t>(loops + 2) ? 2 : 1; i + 1 < n; ++i) {
    const double spacing = static_cast<double>(peaks[i] - peaks[i - 1]) / kRate;
    fprintf(stderr, "loop %zu: %.3f s\n", i, spacing);
    RecordProperty("loop_" + std::to_string(i) + "_s",
                   std::to_string(spacing).substr(0, 5));
    EXPECT_GE(spacing, kChirpSeconds - early_allowed);
    EXPECT_LE(spacing, kChirpSeconds + late_allowed);
  }
  const double a = static_cast<double>(peaks[n - 3]) / kRate;
  const double b = static_cast<double>(peaks[n - 2]) / kRate;
  const double c = static_cast<double>(peaks[n - 1]) / kRate;
  // After the pause the chirp continues where it stopped (less what the
  // stretches above add).
  const double pause_len = c - b - kChirpSeconds;
  EXPECT_NEAR(resumed_at - paused_at, pause_len, late_allowed + 0.15);
  // Volume 2 against 4 over the same stretch of chirp.
  const double step =
      Db(MusicPower(rec, a + 2.0, a + 2.8) /
         MusicPower(rec, c - kChirpSeconds + 2.0, c - kChirpSeconds + 2.8));
  fprintf(stderr, "volume 2 against 4: %.2f dB\n", step);
  RecordProperty("volume_step_db", std::to_string(step).substr(0, 5));
  EXPECT_NEAR(-6.0, step, strict ? 1.0 : 2.5);
  // The pause, about a second into B, found in the recording: 100 ms after
  // the music drops it is 40 dB down, and the tone stays.
  // (The reference: B's music after the resume, at volume 4, away from the
  // tone's band, which the chirp crosses 0.6 to 0.9 s into a loop.)
  const double playing =
      MusicPower(rec, c - kChirpSeconds + 1.7, c - kChirpSeconds + 2.4);
  // The music's return ends the quiet run: two loud 50 ms stretches (a
  // single one is a burst of the codec's noise).
  double quiet_from = 0, quiet_to = 0;
  int loud = 0;
  for (double t = b + 0.9; t + 0.05 < c; t += 0.05) {
    const bool quiet = RestPower(rec, t) < playing / 100;
    if (quiet && quiet_from == 0)
      quiet_from = t;
    loud = quiet ? 0 : loud + 1;
    if (quiet_from != 0 && loud == 2) {
      quiet_to = t - 0.05;
      break;
    }
  }
  ASSERT_GT(quiet_from, 0.0);
  EXPECT_NEAR(resumed_at - paused_at, quiet_to - quiet_from,
              strict ? 0.15 : 0.3);
  const double paused = MusicPower(rec, quiet_from + 0.1, quiet_to - 0.05);
  fprintf(stderr, "pause: %.2f s quiet (asked %.2f s), %.1f dB down\n",
          quiet_to - quiet_from, resumed_at - paused_at, Db(playing / paused));
  EXPECT_GT(Db(playing / paused), strict ? 40.0 : 30.0)
      << playing << " vs " << paused;
  // After the stop, 0.3 s into C, the chirp is gone: from 0.3 s after the
  // stop event at the latest, as a stalled pusher queue can hold the stop
  // (or stretch C) on a loaded machine.
  const double gone_from = std::max(c + 0.7, stopped_at + 0.3);
  const double gone = MusicPower(rec, gone_from, gone_from + 0.4);
  EXPECT_GT(Db(playing / gone), strict ? 40.0 : 30.0)
      << playing << " vs " << gone;
  // The lowered voice: 0.75 x 200 Hz, over the last second before the end.
  const double rec_end = rec.size() / double{kRate};
  const double f0 = FundamentalHz(rec, rec_end - 1.1, rec_end - 0.1);
  fprintf(stderr, "voice preset 1: %.1f Hz\n", f0);
  RecordProperty("voice_f0_hz", std::to_string(f0).substr(0, 5));
  EXPECT_NEAR(150.0, f0, 150.0 * 0.03);
  // The tone throughout, until the voice phase.
  for (double t = 0.5; t + 0.5 < voice_at - 0.5; t += 0.5) {
    EXPECT_GT(Measure(rec, t, t + 0.5).tone, 300.0 * 300.0 / 2)
        << "no tone at " << t << " s";
  }
}

}  // namespace test_music_pipeline
}  // namespace engine
