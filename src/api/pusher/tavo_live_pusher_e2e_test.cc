// The public pusher with its shipped plugins, pushing the synthetic camera
// and a sine microphone to nginx-rtmp on 127.0.0.1: settings changed during
// the push show in the recording and the snapshots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/tavo_live_microphone_input.h"
#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "base/rtc_base/time_utils.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "platform/capture/synthetic_picture.h"
#include "testing/flv_frames.h"
#include "testing/media_probe.h"
#include "testing/music_fixtures.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace tavo_api::test_e2e {

class PushEvents : public TavoLivePusherInfoDelegate,
                   public TavoLivePusherErrorDelegate,
                   public TavoLivePusherSnapshotDelegate {
 public:
  void onSnapshot(TavoLivePusher&,
                  const std::shared_ptr<TavoImage>& image) override {
    std::lock_guard<std::mutex> lock(mutex);
    snapshots.push_back(image);
  }
  size_t SnapshotCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return snapshots.size();
  }
  void onPushStarted(TavoLivePusher&) override { started = true; }
  void onPushStoped(TavoLivePusher&) override { stopped = true; }
  // Warnings of a slow machine (low performance) do not count.
  void onSDKError(TavoLivePusher&, const TavoLivePushError& e) override {
    if (TavoLivePushIsNonFatalWarning(static_cast<uint32_t>(e.errorCode)))
      return;
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(e.errorDescription);
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::vector<std::string> errors;                    // guarded by mutex
  std::vector<std::shared_ptr<TavoImage>> snapshots;  // guarded by mutex
};

// Waits for `done` with a generous bound: a loaded machine only slows it.
bool WaitFor(const std::function<bool()>& done) {
  const int64_t deadline = rtc::TimeMillis() + 20000;
  while (!done()) {
    if (rtc::TimeMillis() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A copy taken under the refresh lock: the engine's own refreshes (the media
// report on its queue) write the shared statistics object meanwhile.
uint64_t UploadedFrames(TavoLivePusher& p) {
  auto info = p.getLivePushStatusSnapshot();
  return info ? info->totalFramesOfUploadedVideo : 0;
}

// Whether an SEI unit of the recording carries `text`.
bool SeiCarries(const std::vector<test::FlvFrame>& frames,
                const std::string& text) {
  for (const auto& f : frames) {
    if (!f.video)
      continue;
    size_t at = 0;
    while (at + 4 < f.data.size()) {
      const size_t n = (size_t{f.data[at]} << 24) | (f.data[at + 1] << 16) |
                       (f.data[at + 2] << 8) | f.data[at + 3];
      at += 4;
      if (n == 0 || at + n > f.data.size())
        break;
      const uint8_t* unit = &f.data[at];
      if ((unit[0] & 0x1f) == 6 &&
          std::search(unit, unit + n, text.begin(), text.end()) != unit + n) {
        return true;
      }
      at += n;
    }
  }
  return false;
}

// The largest share of a 100 ms window's power that a tone of `hz` holds.
double LargestToneShare(const std::vector<int16_t>& audio,
                        int rate,
                        double hz) {
  constexpr double kPi = 3.14159265358979323846;
  const size_t n = static_cast<size_t>(rate / 10);
  const double coeff = 2 * std::cos(2 * kPi * hz / rate);
  double best = 0;
  for (size_t at = 0; at + n <= audio.size(); at += n) {
    double s1 = 0, s2 = 0, power = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = audio[at + i];
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
      power += x * x;
    }
    const double magnitude2 = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A tone of amplitude a gives magnitude2 = (a n / 2)^2 and power
    // n a^2 / 2.
    const double tone_power = 2 * magnitude2 / n;
    if (power > 0)
      best = std::max(best, tone_power / power);
  }
  return best;
}

TEST(TavoLivePusherEndToEndTest,
     MessageResolutionMusicSnapshotsAndPauseDuringAPush) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  ::test::ScopedTempDir home;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  setenv("TAVO_CAMERA", "synthetic", 1);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  TavoLiveMicrophoneInput::useSine(440.0, 6000);

  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  // An opaque green square, placed by the configuration.
  TavoImage mark;
  mark.width = mark.height = 40;
  for (int i = 0; i < 40 * 40; ++i)
    mark.rgba.insert(mark.rgba.end(), {0, 255, 0, 255});
  const std::string mark_path = home.path() + "/mark.png";
  ASSERT_TRUE(mark.writePNG(mark_path));
  auto config = TavoLivePushConfig::init();
  config->setResolution(4);  // 544x960
  config->qualityMode = 2;
  config->addWatermarkWithPath(mark_path, 0.1, 0.1, 0.25);
  // Magenta while paused.
  auto paused_image = std::make_shared<TavoImage>();
  paused_image->width = paused_image->height = 16;
  for (int i = 0; i < 16 * 16; ++i)
    paused_image->rgba.insert(paused_image->rgba.end(), {255, 0, 255, 255});
  config->pauseImg = paused_image;
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto events = std::make_shared<PushEvents>();
  pusher->setInfoDelegate(events);
  pusher->setErrorDelegate(events);
  pusher->setSnapshotDelegate(events);
  ASSERT_EQ(
      0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {544, 960}})));
  ASSERT_EQ(0, pusher->startPushWithURL(server->Url("e2e")));
  ASSERT_TRUE(WaitFor([&] { return events->started.load(); }));
  ASSERT_TRUE(WaitFor([&] { return UploadedFrames(*pusher) >= 10; }));
  // Music: a 2 kHz tone, far from the microphone's 440 Hz.
  const std::string music = test::MakeMusicFile(
      home.path(), "music.wav",
      {"-f", "lavfi", "-i", "aevalsrc=0.8*sin(2*PI*2000*t):s=48000:d=5", "-ac",
       "2"});
  ASSERT_FALSE(music.empty());
  EXPECT_EQ(0, pusher->startBGMWithMusicPathAsync(music));

  const std::string message = "tavo-e2e-message";
  EXPECT_EQ(0, pusher->sendMessage(message, 2, 0, false));
  const uint64_t before = UploadedFrames(*pusher);
  pusher->setResolution(5);  // 720x1280 from the next key frame
  EXPECT_TRUE(WaitFor([&] { return UploadedFrames(*pusher) >= before + 20; }));
  pusher->snapshot(3, 500);
  EXPECT_TRUE(WaitFor([&] { return events->SnapshotCount() >= 3; }));
  EXPECT_EQ(0, pusher->pause());
  const uint64_t paused_at = UploadedFrames(*pusher);
  EXPECT_TRUE(
      WaitFor([&] { return UploadedFrames(*pusher) >= paused_at + 10; }));

  EXPECT_EQ(0, pusher->stopPush());
  EXPECT_TRUE(WaitFor([&] { return events->stopped.load(); }));
  pusher->stopPreview();
  pusher->destory();
  pusher.reset();
  TavoLiveMicrophoneInput::useSilence();
  server->Stop();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(std::vector<std::string>{}, events->Errors());
  // The snapshots show the new width (the height follows the preview's
  // aspect) with the watermark at (0.1, 0.1) of it, 0.25 of its width wide
  // (a square mark, so as tall), and they are three different pictures in
  // order by the camera's frame counter. Their due times are 500 ms apart
  // on the wall clock (10 frames at 20 fps), but which frame the render is
  // drawing then depends on how far a loaded machine lets it fall behind
  // and catch up, so the spacing is printed, not asserted.
  ASSERT_EQ(3u, events->SnapshotCount());
  std::vector<int64_t> indices;
  for (const auto& shot : events->snapshots) {
    ASSERT_EQ(720, shot->width);
    ASSERT_GT(shot->height, 0);
    const int w = shot->width, h = shot->height;
    int first = -1, last = -1, top = -1, bottom = -1;
    std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* px = &shot->rgba[(static_cast<size_t>(y) * w + x) * 4];
        // Mirrored back: the front camera's picture is shown mirrored, and
        // the snapshot is what the preview shows.
        luma[static_cast<size_t>(y) * w + (w - 1 - x)] = static_cast<uint8_t>(
            (299 * px[0] + 587 * px[1] + 114 * px[2] + 500) / 1000);
        if (px[0] < 60 && px[1] > 200 && px[2] < 60) {
          if (top < 0)
            top = y;
          bottom = y;
          if (y == top) {
            if (first < 0)
              first = x;
            last = x;
          }
        }
      }
    }
    EXPECT_NEAR(72, first, 4);
    EXPECT_NEAR(252, last, 4);
    EXPECT_NEAR(0.1 * h, top, 4) << "height " << h;
    EXPECT_NEAR(top + 180, bottom, 4) << "height " << h;
    indices.push_back(
        platform::ReadSyntheticPictureIndex(luma.data(), w, w, h));
  }
  ASSERT_EQ(3u, indices.size());
  printf("snapshot frame numbers: %lld %lld %lld\n",
         static_cast<long long>(indices[0]), static_cast<long long>(indices[1]),
         static_cast<long long>(indices[2]));
  for (size_t i = 1; i < indices.size(); ++i) {
    ASSERT_GE(indices[i - 1], 0);
    EXPECT_GE(indices[i] - indices[i - 1], 1) << i;
  }
  const std::string recording = server->Recording("e2e");
  std::vector<test::FlvFrame> frames;
  ASSERT_TRUE(test::ReadFlvFrames(recording, &frames));
  EXPECT_TRUE(SeiCarries(frames, message));
  // 544x960 first, then 720x1280 only: the size changes once, at a key
  // frame, and everything decodes.
  std::vector<std::string> sizes;
  for (const auto& row :
       test::Probe({"-select_streams", "v", "-show_entries",
                    "frame=width,height,key_frame", recording})) {
    const std::string size = row.at("width") + "x" + row.at("height");
    if (sizes.empty() || sizes.back() != size) {
      sizes.push_back(size);
      EXPECT_EQ("1", row.at("key_frame")) << size;
    }
  }
  EXPECT_EQ((std::vector<std::string>{"544x960", "720x1280"}), sizes);
  EXPECT_EQ("", test::DecodeErrors(recording));
  // The microphone's 440 Hz tone is in the audio: measured at its own
  // frequency, since the music alone has energy enough to pass for it.
  const auto audio = test::DecodeAudio(recording, 48000);
  ASSERT_GT(audio.size(), 48000u);
  EXPECT_GT(LargestToneShare(audio, 48000, 440.0), 0.3);
  // The music is heard: some stretch is mostly its tone.
  const double share = LargestToneShare(audio, 48000, 2000.0);
  EXPECT_GT(share, 0.3);
  // The last pictures are the pause image's.
  const std::string rgb = test::DecodeRawVideo(recording, "rgb24", "scale=4:4");
  ASSERT_GE(rgb.size(), 48u);
  const auto* last = reinterpret_cast<const uint8_t*>(rgb.data()) + rgb.size() -
                     48 + (2 * 4 + 2) * 3;
  EXPECT_GT(last[0], 200);
  EXPECT_LT(last[1], 60);
  EXPECT_GT(last[2], 200);
}

// Every audio and frame-rate field out of its range is refused when the
// pusher is made; the edges that are accepted push both tracks, never a push
// that reports started and sends nothing.
TEST(TavoLivePusherEndToEndTest, ConfigurationFieldsRefusedOrPushed) {
  struct Case {
    const char* name;
    std::function<void(TavoLivePushConfig&)> change;
    bool pushed;
    int rate = 0;  // the recording's audio rate and channels when pushed
    int channels = 0;
  };
  auto field = [](int TavoLivePushConfig::*f, int v) {
    return [f, v](TavoLivePushConfig& c) { c.*f = v; };
  };
  std::vector<Case> cases;
  for (int v : {0, -48000, 50, 7999, 44000, 192000, 2147483647})
    cases.push_back(
        {"rate", field(&TavoLivePushConfig::audioSampleRate, v), false});
  for (int v : {0, -1, 3, 9})
    cases.push_back(
        {"channels", field(&TavoLivePushConfig::audioChannel, v), false});
  for (int v : {0, -2, 1, 5, 23, 29, 99})
    cases.push_back(
        {"profile", field(&TavoLivePushConfig::audioEncoderProfile, v), false});
  for (int v : {-1, 2, 7})
    cases.push_back(
        {"codec", field(&TavoLivePushConfig::videoHardEncoderCodec, v), false});
  for (int v : {0, -30, 61, 65536, 2000000})
    cases.push_back({"fps", field(&TavoLivePushConfig::fps, v), false});
  for (int v : {0, -2, 61, 2147483647})
    cases.push_back(
        {"gop", field(&TavoLivePushConfig::videoEncodeGop, v), false});
  // The accepted edges, several fields a row.
  cases.push_back({"8000 Hz stereo, 60 fps, 60 s key frames",
                   [](TavoLivePushConfig& c) {
                     c.audioSampleRate = 8000;
                     c.audioChannel = 2;
                     c.fps = 60;
                     c.videoEncodeGop = 60;
                   },
                   true, 8000, 2});
  cases.push_back({"96000 Hz mono, 1 fps, 1 s key frames",
                   [](TavoLivePushConfig& c) {
                     c.audioSampleRate = 96000;
                     c.fps = 1;
                     c.minFps = 1;
                     c.videoEncodeGop = 1;
                   },
                   true, 96000, 1});

  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  ::test::ScopedTempDir home;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  setenv("TAVO_CAMERA", "synthetic", 1);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  TavoLiveMicrophoneInput::useSine(440.0, 6000);
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  std::vector<std::pair<const Case*, std::string>> pushed;
  for (const Case& k : cases) {
    auto config = TavoLivePushConfig::initWithResolution(1);
    k.change(*config);
    SCOPED_TRACE(testing::Message()
                 << k.name << ": rate " << config->audioSampleRate
                 << ", channels " << config->audioChannel << ", profile "
                 << config->audioEncoderProfile << ", codec "
                 << config->videoHardEncoderCodec << ", fps " << config->fps
                 << ", gop " << config->videoEncodeGop);
    auto pusher = TavoLivePusher::initWithConfig(config);
    if (!k.pushed) {
      EXPECT_EQ(nullptr, pusher);
      if (pusher)
        pusher->destory();
      continue;
    }
    ASSERT_NE(nullptr, pusher);
    auto events = std::make_shared<PushEvents>();
    pusher->setInfoDelegate(events);
    pusher->setErrorDelegate(events);
    const std::string stream = "cfg" + std::to_string(pushed.size());
    ASSERT_EQ(
        0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {240, 320}})));
    ASSERT_EQ(0, pusher->startPushWithURL(server->Url(stream)));
    EXPECT_TRUE(WaitFor([&] { return events->started.load(); }));
    // Two pictures (two seconds at 1 fps) and some audio.
    EXPECT_TRUE(WaitFor([&] { return UploadedFrames(*pusher) >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0, pusher->stopPush());
    pusher->stopPreview();
    pusher->destory();
    EXPECT_EQ(std::vector<std::string>{}, events->Errors());
    pushed.push_back({&k, stream});
  }
  TavoLiveMicrophoneInput::useSilence();
  server->Stop();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  for (const auto& [k, stream] : pushed) {
    SCOPED_TRACE(k->name);
    const auto streams = test::ProbeStreams(server->Recording(stream));
    const auto* video = test::FindStream(streams, "video");
    const auto* audio = test::FindStream(streams, "audio");
    ASSERT_TRUE(video);
    ASSERT_TRUE(audio);
    EXPECT_EQ("h264", video->codec);
    EXPECT_EQ("aac", audio->codec);
    EXPECT_EQ(k->rate, audio->sample_rate);
    EXPECT_EQ(k->channels, audio->channels);
  }
}

class ConnectFailures : public TavoLivePusherNetworkDelegate {
 public:
  void onConnectFail(TavoLivePusher&, const TavoLivePushError& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(e.errorDescription);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
  std::mutex mutex;
  std::vector<std::string> texts;  // guarded by mutex
};

// A push to a port nobody listens on fails, and the delegate has heard why
// before stopPush returns, every time: the event is delivered before the
// calls return, not raced by the teardown that follows them.
TEST(TavoLivePusherEndToEndTest, RefusedConnectIsHeardBeforeTheStopReturns) {
  ::test::ScopedTempDir home;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  setenv("TAVO_CAMERA", "synthetic", 1);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  TavoLiveMicrophoneInput::useSine(440.0, 6000);
  int port = 0;
  {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    port = ntohs(addr.sin_port);
    close(fd);
  }
  const std::string where = "127.0.0.1:" + std::to_string(port);
  auto config = TavoLivePushConfig::init();
  config->setResolution(1);
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto failures = std::make_shared<ConnectFailures>();
  pusher->setNetworkDelegate(failures);
  ASSERT_EQ(
      0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {240, 320}})));
  for (size_t i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(0, pusher->startPushWithURL("rtmp://" + where + "/live/s"));
    pusher->stopPush();
    const std::vector<std::string> texts = failures->Texts();
    ASSERT_EQ(i, texts.size());
    EXPECT_NE(std::string::npos,
              texts.back().find("cannot connect to " + where))
        << texts.back();
  }
  pusher->stopPreview();
  pusher->destory();
  pusher.reset();
  TavoLiveMicrophoneInput::useSilence();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
}

// A server that takes the connection and never answers holds a start for
// the connect time-out (10 s); a stop from another thread ends it within a
// second, as a stop, not as a failed connect.
TEST(TavoLivePusherEndToEndTest, StopEndsAConnectWithoutAnswerAtOnce) {
  ::test::ScopedTempDir home;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  setenv("TAVO_CAMERA", "synthetic", 1);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  TavoLiveMicrophoneInput::useSine(440.0, 6000);
  // The kernel completes the connection; nobody reads or answers.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), len));
  ASSERT_EQ(0, listen(silent, 4));
  ASSERT_EQ(0, getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string url =
      "rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live/s";
  auto config = TavoLivePushConfig::init();
  config->setResolution(1);
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto failures = std::make_shared<ConnectFailures>();
  pusher->setNetworkDelegate(failures);
  ASSERT_EQ(
      0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {240, 320}})));
  std::atomic<int64_t> start_returned_ms{0};
  std::thread start([&] {
    EXPECT_NE(0, pusher->startPushWithURL(url));
    start_returned_ms = rtc::TimeMillis();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int64_t stop_ms = rtc::TimeMillis();
  EXPECT_EQ(0, pusher->stopPush());
  EXPECT_LT(rtc::TimeMillis() - stop_ms, 1000);
  start.join();
  EXPECT_LT(start_returned_ms - stop_ms, 1000);
  EXPECT_TRUE(failures->Texts().empty()) << failures->Texts().front();
  pusher->stopPreview();
  pusher->destory();
  pusher.reset();
  close(silent);
  TavoLiveMicrophoneInput::useSilence();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
}

// A lowered target bitrate holds for the next ten seconds of the recording
// (TAVO_SOAK=1, scripts/soak.sh). CI pushes three seconds after the change
// and holds the same limit over them.
TEST(TavoLivePusherEndToEndTest, LoweredTargetBitrateHolds) {
  const int seconds = getenv("TAVO_SOAK") ? 10 : 3;
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  ::test::ScopedTempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  setenv("TAVO_CAMERA", "synthetic", 1);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  TavoLiveMicrophoneInput::useSine(440.0, 6000);
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  auto config = TavoLivePushConfig::init();
  config->setResolution(4);  // 544x960
  config->qualityMode = 2;
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto events = std::make_shared<PushEvents>();
  pusher->setInfoDelegate(events);
  ASSERT_EQ(
      0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {544, 960}})));
  ASSERT_EQ(0, pusher->startPushWithURL(server->Url("rate")));
  ASSERT_TRUE(WaitFor([&] { return events->started.load(); }));
  ASSERT_TRUE(WaitFor([&] { return UploadedFrames(*pusher) >= 20; }));
  EXPECT_EQ(0, pusher->setMinVideoBitrate(200));
  EXPECT_EQ(0, pusher->setTargetVideoBitrate(400));
  const uint64_t changed_at = UploadedFrames(*pusher);
  // The window's pictures at 20 fps, and a margin.
  const uint64_t wanted = changed_at + 20 * seconds + 20;
  const int64_t deadline = rtc::TimeMillis() + 60000;
  while (UploadedFrames(*pusher) < wanted && rtc::TimeMillis() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pusher->stopPush();
  WaitFor([&] { return events->stopped.load(); });
  pusher->destory();
  pusher.reset();
  TavoLiveMicrophoneInput::useSilence();
  server->Stop();

  const auto packets = test::ProbePackets(server->Recording("rate"), "v");
  ASSERT_GT(packets.size(), changed_at + 20 * seconds);
  const double from = packets[changed_at].pts;
  int64_t bytes = 0;
  for (size_t i = changed_at; i < packets.size(); ++i) {
    if (packets[i].pts >= from && packets[i].pts < from + seconds)
      bytes += packets[i].size;
  }
  const double kbps = bytes * 8.0 / seconds / 1000.0;
  // The rate before the change, for the record: easy pictures may need
  // less than the first target anyway.
  int64_t before_bytes = 0;
  for (size_t i = 0; i < changed_at; ++i)
    before_bytes += packets[i].size;
  const double before_s = packets[changed_at].pts - packets[0].pts;
  const double before_kbps =
      before_s > 0 ? before_bytes * 8 / before_s / 1000.0 : 0;
  printf("video before the change: %.0f kbit/s, after: %.0f kbit/s\n",
         before_kbps, kbps);
  ::testing::Test::RecordProperty("before_kbps", std::to_string(before_kbps));
  ::testing::Test::RecordProperty("kbps", std::to_string(kbps));
  EXPECT_LE(kbps, 460.0);
}

}  // namespace tavo_api::test_e2e

namespace tavo_api::test_e2e {

// The mean luma of a block of a 544x960 gray picture.
double MixBlockMean(const uint8_t* f, int x0, int y0, int w, int h) {
  double sum = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x)
      sum += f[y * 544 + x];
  }
  return sum / (w * h);
}

// The streaming test's three phases, told apart in the recording by the
// main picture's brightness (its phase's base plus up to 27) and by the
// application's tone (440 Hz, then 660 Hz once the mixed streams are gone).
enum MixPhase { kMixed = 0, kMirrored = 1, kRemoved = 2 };
constexpr int kPhaseLuma[] = {40, 100, 160};

// Per recorded picture: its phase (from the main picture, clear of the
// mixed view) and the corner of the mixed view the marker shows in (0 top
// left, 1 top right, 2 bottom left, 3 bottom right; -1 when the view does
// not show). The view covers x 0.65 to 0.95 of 544 and, 0.3 wide at 4:3 on
// 9:16, 0.1275 of 960 from y 0.05; while shown its middle and three
// corners are dark.
std::vector<std::pair<int, int>> MixPhasesAndCorners(const std::string& gray) {
  constexpr size_t kFrameBytes = 544 * 960;
  constexpr int kX = 354, kY = 48, kW = 163, kH = 122;
  std::vector<std::pair<int, int>> out;
  for (size_t k = 0; k + kFrameBytes <= gray.size(); k += kFrameBytes) {
    const auto* f = reinterpret_cast<const uint8_t*>(gray.data()) + k;
    const double main = MixBlockMean(f, 50, 600, 100, 100);
    const int phase = main < 85 ? kMixed : main < 145 ? kMirrored : kRemoved;
    int corner = -1;
    if (MixBlockMean(f, kX + kW * 3 / 8, kY + kH * 3 / 8, kW / 4, kH / 4) <
        50) {
      // Blocks inside each corner sixteenth, clear of its edges.
      for (int c = 0; c < 4; ++c) {
        const int x = (c & 1) ? kX + kW - 30 : kX + 10;
        const int y = (c & 2) ? kY + kH - 22 : kY + 7;
        const double mean = MixBlockMean(f, x, y, 20, 15);
        if (mean > 180 && corner == -1) {
          corner = c;
        } else if (mean >= 50) {
          corner = -1;
          break;
        }
      }
    }
    out.emplace_back(phase, corner);
  }
  return out;
}

// The streaming mode with the shipped plugins: sample buffers from the
// application (NV12 '420f' pictures, float stereo sound) at real time, with
// a mixed 3 kHz tone and a mixed 320x240 picture whose marker shows in the
// view's corner. Three phases: mixed; the view mirrored; both mixed streams
// removed. Each phase is fed until the render has composed at least
// `frames` of its pictures (a slow machine feeds longer rather than
// recording too little of a phase). A render slower than its input (the
// first pictures compile its shaders; ASan on a busy machine) lags by up
// to two seconds before it drops what waits, and a change reaches it ahead
// of the pictures it has not drawn yet: so each change waits until every
// picture fed before it has left the render, and the stop until every
// composed picture has gone out. The recording is judged by what each
// picture and stretch of sound says of its phase, not by its time. CI
// feeds 10 pictures a phase (20 after the removal); TAVO_SOAK=1
// (scripts/soak.sh) 100.
TEST(TavoLivePusherEndToEndTest, StreamingSampleBuffersAndMixedAudio) {
  const int frames = getenv("TAVO_SOAK") ? 100 : 10;
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  ::test::ScopedTempDir home;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  // The repeat timer sends the last picture again while feeding pauses, as
  // it does at each boundary: a picture of the phase before, drawn after
  // the change, would count for the next phase.
  TavoLivePusherTestPeer::SetStreamingTimerPeriodMs(3600 * 1000);
  struct RestoreTimer {
    ~RestoreTimer() { TavoLivePusherTestPeer::SetStreamingTimerPeriodMs(50); }
  } restore_timer;
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";

  auto config = TavoLivePushConfig::initWithResolution(4);  // 544x960
  config->externMainStream = true;
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto events = std::make_shared<PushEvents>();
  pusher->setInfoDelegate(events);
  pusher->setErrorDelegate(events);
  ASSERT_EQ(
      0, pusher->startPreview(TavoView::initWithFrame({{0, 0}, {544, 960}})));
  ASSERT_EQ(0, pusher->startPushWithURL(server->Url("stream")));
  ASSERT_TRUE(WaitFor([&] { return events->started.load(); }));

  constexpr double kPi = 3.14159265358979323846;
  const int mix = pusher->addMixAudio(1, 1, 48000);
  ASSERT_GE(mix, 0);
  // A 320x240 I420 stream, black with a white marker in its top-left
  // sixteenth, at x 0.65, y 0.05, 0.3 wide (height from the picture).
  const int mix_video =
      pusher->addMixVideo(5, 320, 240, 0, 0.65f, 0.05f, 0.3f, 0.3f, true);
  ASSERT_GE(mix_video, 0);
  std::vector<uint8_t> marked(320 * 240 * 3 / 2, 128);
  memset(marked.data(), 16, 320 * 240);
  for (int y = 0; y < 60; ++y)
    memset(&marked[y * 320], 235, 80);
  const int64_t start = rtc::TimeMillis();
  int64_t sample = 0;
  int i = 0;
  // One picture and 50 ms of sound at their due time.
  auto feed = [&](int phase) {
    const int64_t due = start + i * 50;
    while (rtc::TimeMillis() < due)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The phase's brightness, moving so the encoder has work.
    auto picture =
        TavoPixelBuffer::create(544, 960, TavoPixelBuffer::kNV12Full);
    if (!picture)
      return false;
    for (size_t p = 0; p < picture->planeCount(); ++p) {
      memset(picture->baseAddressOfPlane(p),
             p == 0 ? kPhaseLuma[phase] + (i % 10) * 3 : 128,
             picture->bytesPerRowOfPlane(p) * picture->heightOfPlane(p));
    }
    pusher->sendVideoSampleBuffer(
        TavoSampleBuffer::videoSampleBuffer(picture, due, 1000));
    // The application's tone as float stereo, and the mixed 3 kHz tone
    // while it lasts.
    const double hz = phase == kRemoved ? 660.0 : 440.0;
    TavoAudioStreamDescription d;
    d.sampleRate = 48000;
    d.channelsPerFrame = 2;
    d.bitsPerChannel = 32;
    d.formatFlags = 1;  // float
    std::vector<uint8_t> floats(2400 * 2 * 4);
    std::vector<int16_t> tone(2400);
    for (int n = 0; n < 2400; ++n, ++sample) {
      const float v = 0.2f * std::sin(2 * kPi * hz * sample / 48000.0);
      memcpy(&floats[(n * 2) * 4], &v, 4);
      memcpy(&floats[(n * 2 + 1) * 4], &v, 4);
      tone[n] = static_cast<int16_t>(
          12000 * std::sin(2 * kPi * 3000.0 * sample / 48000.0));
    }
    pusher->sendAudioSampleBuffer(
        TavoSampleBuffer::audioSampleBuffer(d, {floats}, due, 1000),
        TavoSampleBuffer::kTypeAudioApp);
    if (phase != kRemoved) {
      pusher->inputMixVideoData(
          mix_video,
          static_cast<int64_t>(reinterpret_cast<intptr_t>(marked.data())), 320,
          240, 320, static_cast<int>(marked.size()), due * 1000, 0);
      pusher->inputMixAudioData(
          mix, static_cast<int64_t>(reinterpret_cast<intptr_t>(tone.data())),
          4800, due * 1000);
    }
    ++i;
    return true;
  };
  // Every picture fed has left the render when it returns.
  auto run_phase = [&](int phase, int least) {
    const int64_t from = TavoLivePusherTestPeer::ComposedPictures(*pusher);
    for (int n = 1; n <= 20 * least; ++n) {
      if (!feed(phase))
        return false;
      if (n < least)
        continue;
      TavoLivePusherTestPeer::WaitForFedPictures(*pusher);
      if (TavoLivePusherTestPeer::ComposedPictures(*pusher) - from >= least)
        break;
    }
    return true;
  };
  const uint64_t uploaded_before = UploadedFrames(*pusher);
  const int64_t composed_before =
      TavoLivePusherTestPeer::ComposedPictures(*pusher);
  ASSERT_TRUE(run_phase(kMixed, frames));
  // Asked twice, it turns once.
  pusher->setMixVideoMirror(mix_video, true);
  pusher->setMixVideoMirror(mix_video, true);
  ASSERT_TRUE(run_phase(kMirrored, frames));
  pusher->removeMixVideo(mix_video);
  pusher->removeMixAudio(mix);
  ASSERT_TRUE(run_phase(kRemoved, 2 * frames));
  // The stop drops what the encoder has not taken: let the last phase's
  // pictures go out first.
  TavoLivePusherTestPeer::WaitForFedPictures(*pusher, /*output=*/true);
  printf(
      "fed %d pictures in %lld ms, %lld composed, %llu gone out\n", i,
      static_cast<long long>(rtc::TimeMillis() - start),
      static_cast<long long>(TavoLivePusherTestPeer::ComposedPictures(*pusher) -
                             composed_before),
      static_cast<unsigned long long>(UploadedFrames(*pusher) -
                                      uploaded_before));
  EXPECT_EQ(0, pusher->stopPush());
  pusher->destory();
  pusher.reset();
  server->Stop();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(std::vector<std::string>{}, events->Errors());

  const std::string recording = server->Recording("stream");
  const auto streams = test::ProbeStreams(recording);
  const test::MediaStream* video = test::FindStream(streams, "video");
  ASSERT_NE(nullptr, video);
  EXPECT_EQ(544, video->width);
  EXPECT_EQ(960, video->height);
  EXPECT_EQ("", test::DecodeErrors(recording));

  // Pictures: the marker at the bottom right (the view's creation mirrors
  // and flips it: the source's top left turned half round) while mixed,
  // at the bottom left once mirrored, and no view after the removal. The
  // view may show late. Every picture fed before a change was drawn before
  // it, and the mirror is applied before the call returns, so every later
  // picture shows it.
  std::string err;
  const auto seen =
      MixPhasesAndCorners(test::DecodeRawVideo(recording, "gray", "", &err));
  std::string line[3];
  for (const auto& [phase, corner] : seen)
    line[phase] += corner < 0 ? '-' : static_cast<char>('0' + corner);
  printf("corners while mixed: %s\n  mirrored: %s\n  removed: %s\n",
         line[0].c_str(), line[1].c_str(), line[2].c_str());
  for (int p = kMixed; p <= kRemoved; ++p)
    ASSERT_GE(line[p].size(), 3u) << "phase " << p << " barely recorded";
  // No picture of a phase was drawn after the next change: none of the
  // mixed phase shows the mirror, none of the mirrored phase lacks the
  // view once it showed.
  const std::string& mixed = line[kMixed];
  const std::string& mirrored = line[kMirrored];
  EXPECT_GE(std::count(mixed.begin(), mixed.end(), '3'), 3) << mixed;
  EXPECT_EQ(std::string::npos, mixed.find_first_not_of("3-")) << mixed;
  EXPECT_GE(std::count(mirrored.begin(), mirrored.end(), '2'), 3) << mirrored;
  EXPECT_EQ(std::string::npos,
            mirrored.find_first_not_of('2', mirrored.find('2')))
      << mirrored;
  EXPECT_EQ(std::string(line[kRemoved].size(), '-'), line[kRemoved])
      << "the view outlived its removal";

  // Sound, in 100 ms windows: the mixed tone while the application's is
  // 440 Hz, never once it is 660 Hz. The window where 660 Hz first leads
  // and the one after may still hold sound from before the removal.
  const auto audio = test::DecodeAudio(recording, 48000);
  constexpr size_t kWindow = 4800;
  auto share = [&](size_t w, double hz) {
    const std::vector<int16_t> part(audio.begin() + w * kWindow,
                                    audio.begin() + (w + 1) * kWindow);
    return LargestToneShare(part, 48000, hz);
  };
  const size_t windows = audio.size() / kWindow;
  size_t removed_at = windows;
  for (size_t w = 0; w < windows && removed_at == windows; ++w) {
    if (share(w, 660.0) > 0.5)
      removed_at = w;
  }
  ASSERT_LT(removed_at + 4, windows) << "too little sound after the removal";
  double tone_before = 0, app_before = 0, tone_after = 0;
  for (size_t w = 0; w < removed_at; ++w) {
    tone_before = std::max(tone_before, share(w, 3000.0));
    app_before = std::max(app_before, share(w, 440.0));
  }
  for (size_t w = removed_at + 2; w < windows; ++w)
    tone_after = std::max(tone_after, share(w, 3000.0));
  printf(
      "windows %zu, 660 Hz from %zu; 3 kHz share %.2f before, %.3f after; "
      "440 Hz %.2f\n",
      windows, removed_at, tone_before, tone_after, app_before);
  EXPECT_GT(tone_before, 0.3);
  EXPECT_GT(app_before, 0.1);
  EXPECT_LT(tone_after, 0.05);
}

// The picture units (NAL types 1 and 5) of length-prefixed access units.
std::vector<std::vector<uint8_t>> SliceUnits(
    const std::vector<test::FlvFrame>& frames) {
  std::vector<std::vector<uint8_t>> units;
  for (const auto& f : frames) {
    if (!f.video)
      continue;
    size_t at = 0;
    while (at + 4 <= f.data.size()) {
      const size_t n = (size_t{f.data[at]} << 24) | (f.data[at + 1] << 16) |
                       (f.data[at + 2] << 8) | f.data[at + 3];
      at += 4;
      if (n == 0 || at + n > f.data.size())
        break;
      const int type = f.data[at] & 0x1f;
      if (type == 1 || type == 5)
        units.emplace_back(f.data.begin() + at, f.data.begin() + at + n);
      at += n;
    }
  }
  return units;
}

// The same of an Annex B stream (4-byte start codes, as the encoder writes).
std::vector<std::vector<uint8_t>> AnnexBSliceUnits(
    const std::vector<uint8_t>& bytes) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 &&
        bytes[i + 3] == 1) {
      starts.push_back(i);
    }
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k] + 4;
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    const int type = begin < end ? (bytes[begin] & 0x1f) : 0;
    if (type == 1 || type == 5)
      units.emplace_back(bytes.begin() + begin, bytes.begin() + end);
  }
  return units;
}

// The screen push with the bridge's extension program as the application's
// extension: it encodes 1170x2532 screens into 592x1280 H.264 and hands
// each picture over as a frame file announced on the notify bus, with its
// sound; then "FinishBroadcast" in the shared defaults stops the push. The
// pictures reach the recording once each, in order, with slices byte for
// byte as the extension encoded them, and the recording decodes.
TEST(TavoLivePusherEndToEndTest, ScreenPushFromTheExtensionProgram) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  ::test::ScopedTempDir home;
  ::test::ScopedTempDir groups;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  const std::string old_root = ZephAppGroup::root();
  ZephAppGroup::setRoot(groups.path());
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";

  auto config = TavoLivePushConfig::initWithResolution(5);
  config->externMainStream = true;
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto events = std::make_shared<PushEvents>();
  pusher->setInfoDelegate(events);
  pusher->setErrorDelegate(events);
  const std::string group = "group.tavo.e2e";
  ASSERT_EQ(0, pusher->startScreenCapture(group));
  ASSERT_EQ(0, pusher->startPushWithURL(server->Url("screen")));
  ASSERT_TRUE(WaitFor([&] { return events->started.load(); }));

  constexpr int kFrames = 12;
  const std::string dump = home.path() + "/ext.h264";
  int code = -1;
  std::string err;
  std::string out;
  std::thread extension([&] {
    out = test::RunProgram(
        {TAVO_SCREENSHARE_EXT, "--frame-files", "--root", groups.path(),
         "--group", group, "--frames", std::to_string(kFrames), "--fps", "10",
         "--dump", dump, "--await-bitrate", "--timeout", "20"},
        &code, &err);
  });
  // The engine's bitrate target for the screen reaches the extension,
  // which sets its encoder to it (and ends the broadcast only then).
  const std::string first_frame =
      groups.path() + "/" + group + "/" + std::string(kZephVideoFrameFileName);
  EXPECT_TRUE(WaitFor([&] { return access(first_frame.c_str(), F_OK) == 0; }));
  pusher->updateScreenEncoderBitrate(900000);
  extension.join();
  EXPECT_NE(std::string::npos, out.find("bitrate=900000\n")) << out;
  EXPECT_EQ(0, code) << out << err;
  EXPECT_NE(std::string::npos,
            out.find("frames=" + std::to_string(kFrames) + "\n"))
      << out;
  // "FinishBroadcast" ended the push (and with it the extension).
  EXPECT_TRUE(WaitFor([&] { return events->stopped.load(); }));
  pusher->destory();
  pusher.reset();
  server->Stop();
  ZephAppGroup::setRoot(old_root);
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(std::vector<std::string>{}, events->Errors());

  std::ifstream in(dump, std::ios::binary);
  const std::vector<uint8_t> encoded((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
  const auto sent = AnnexBSliceUnits(encoded);
  ASSERT_GE(sent.size(), static_cast<size_t>(kFrames));
  const std::string recording = server->Recording("screen");
  std::vector<test::FlvFrame> frames;
  ASSERT_TRUE(test::ReadFlvFrames(recording, &frames));
  size_t pictures = 0;
  for (const auto& f : frames)
    pictures += f.video ? 1 : 0;
  // The stop may end the push before the last picture or two were sent;
  // nothing is doubled, reordered or changed.
  EXPECT_GE(pictures, static_cast<size_t>(kFrames - 2));
  EXPECT_LE(pictures, static_cast<size_t>(kFrames));
  const auto pushed = SliceUnits(frames);
  ASSERT_FALSE(pushed.empty());
  ASSERT_LE(pushed.size(), sent.size());
  for (size_t i = 0; i < pushed.size(); ++i)
    EXPECT_TRUE(pushed[i] == sent[i]) << "slice " << i;
  const auto streams = test::ProbeStreams(recording);
  const test::MediaStream* video = test::FindStream(streams, "video");
  ASSERT_NE(nullptr, video);
  EXPECT_EQ(592, video->width);
  EXPECT_EQ(1280, video->height);
  EXPECT_EQ("", test::DecodeErrors(recording));
}

// Sample buffers that say which way is up: 960x544 pictures captured
// sideways (orientation attachment 6) with a bright block in their
// bottom-left corner push upright as 544x960, the block in the top-left
// corner (turned a quarter clockwise).
TEST(TavoLivePusherEndToEndTest, SampleBufferOrientationAttachments) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  ::test::ScopedTempDir home;
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  avcore::CloudConfigManager::ResetForTesting();
  TavoLivePusherTestPeer::UseShippedPlugins();
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  auto config = TavoLivePushConfig::initWithResolution(4);  // 544x960
  config->externMainStream = true;
  auto pusher = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, pusher);
  auto events = std::make_shared<PushEvents>();
  pusher->setInfoDelegate(events);
  pusher->setErrorDelegate(events);
  ASSERT_EQ(0, pusher->startPushWithURL(server->Url("turned")));
  ASSERT_TRUE(WaitFor([&] { return events->started.load(); }));
  const int64_t start = rtc::TimeMillis();
  // Sixteen pictures at least, and more (same content) until eight have
  // gone out: on a busy machine the first encodes can take a second.
  for (int i = 0; i < 16 || (UploadedFrames(*pusher) < 8 && i < 400); ++i) {
    const int64_t due = start + i * 50;
    while (rtc::TimeMillis() < due)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto picture =
        TavoPixelBuffer::create(960, 544, TavoPixelBuffer::kNV12Full);
    ASSERT_NE(nullptr, picture);
    uint8_t* y = picture->baseAddressOfPlane(0);
    const size_t row = picture->bytesPerRowOfPlane(0);
    for (size_t r = 0; r < 544; ++r)
      memset(y + r * row, r >= 408 ? 0 : 30, 960);
    for (size_t r = 408; r < 544; ++r) {
      memset(y + r * row, 235, 240);
      memset(y + r * row + 240, 30, 720);
    }
    memset(picture->baseAddressOfPlane(1), 128,
           picture->bytesPerRowOfPlane(1) * picture->heightOfPlane(1));
    auto sample = TavoSampleBuffer::videoSampleBuffer(picture, due, 1000);
    sample->setOrientation(6);
    pusher->sendVideoSampleBuffer(sample);
  }
  EXPECT_EQ(0, pusher->stopPush());
  pusher->destory();
  pusher.reset();
  server->Stop();
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(std::vector<std::string>{}, events->Errors());

  const std::string recording = server->Recording("turned");
  const auto streams = test::ProbeStreams(recording);
  const test::MediaStream* video = test::FindStream(streams, "video");
  ASSERT_NE(nullptr, video);
  EXPECT_EQ(544, video->width);
  EXPECT_EQ(960, video->height);
  EXPECT_EQ("", test::DecodeErrors(recording));
  // 4x4 cells of 136x240: the block fills the top-left one.
  const std::string cells =
      test::DecodeRawVideo(recording, "gray", "scale=4:4");
  ASSERT_GE(cells.size(), 16u);
  const auto* last =
      reinterpret_cast<const uint8_t*>(cells.data()) + cells.size() - 16;
  EXPECT_GT(last[0], 150);
  EXPECT_LT(last[3], 80);
  EXPECT_LT(last[12], 80);
  EXPECT_LT(last[15], 80);
}

}  // namespace tavo_api::test_e2e
