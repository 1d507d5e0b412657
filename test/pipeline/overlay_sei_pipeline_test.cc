// Overlays and SEI through the whole push: the engine with the real plugins
// and a file-fed camera of uniform grey pushes 720x1280 at 20 fps to nginx
// with the rtmp module, while the application adds a PNG watermark, a
// buffer watermark, hides and shows the watermarks, runs an animated
// add-on, pauses with a still image and sends SEI. The recording is decoded
// and each picture classified at a few probe points.
//
// A loaded machine can stall the render thread for seconds, so each change
// is held until the push shows it went out, not for a span of wall time.
//
// CI runs a compressed timeline; TAVO_OVERLAY_FULL=1 runs the long one.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "core/duv_video_frame.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_file_source.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "render/testing/png_file.h"
#include "testing/media_probe.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace engine {
namespace {

using OverlayClock = std::chrono::steady_clock;

constexpr int kOverlayW = 720, kOverlayH = 1280, kOverlayFps = 20;
// The recording is checked at a quarter of its size.
constexpr int kProbeW = kOverlayW / 4, kProbeH = kOverlayH / 4;
constexpr int kOverlayGrey = 128;
constexpr int kOverlayTolerance = 12;
// Waits on the pipeline: a loaded machine can stall it for seconds.
constexpr int kOverlayWaitMs = 20000;
// Pushed pictures each state of the watermarks is held for.
constexpr int kHeldFrames = 3;
// From adding the add-on to its start.
constexpr std::chrono::milliseconds kAdonDelay{500};

struct OverlayRgb {
  int r, g, b;
};

bool NearRgb(const OverlayRgb& a,
             const OverlayRgb& b,
             int tolerance = kOverlayTolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// Placements, fractions of the output from the top left (centres).
// The PNG watermark: 96x48, left half opaque red, right half blue at half
// alpha; 0.25 of the width wide.
constexpr float kMarkX = 0.25f, kMarkY = 0.15f, kMarkW = 0.25f;
constexpr float kMarkH = kMarkW * kOverlayW * 48 / 96 / kOverlayH;
// The buffer watermark: 32x16 green in rows of 40 whose padding is magenta.
constexpr float kBufX = 0.75f, kBufY = 0.15f, kBufW = 0.2f;
constexpr float kBufH = kBufW * kOverlayW * 16 / 32 / kOverlayH;
// The add-on: red, green, blue frames; square pictures.
constexpr float kAdonX = 0.5f, kAdonY = 0.6f, kAdonW = 0.2f;

// Probe points, in the quarter-size picture.
struct ProbePoint {
  int x, y;
};
constexpr ProbePoint kMarkRed{static_cast<int>(kProbeW * (kMarkX - kMarkW / 4)),
                              static_cast<int>(kProbeH* kMarkY)};
constexpr ProbePoint kMarkBlend{
    static_cast<int>(kProbeW * (kMarkX + kMarkW / 4)),
    static_cast<int>(kProbeH* kMarkY)};
constexpr ProbePoint kBufCentre{static_cast<int>(kProbeW * kBufX),
                                static_cast<int>(kProbeH* kBufY)};
constexpr ProbePoint kAdonCentre{static_cast<int>(kProbeW * kAdonX),
                                 static_cast<int>(kProbeH* kAdonY)};
constexpr ProbePoint kOverlayUntouched[] = {{20, 300}, {160, 20}, {90, 120}};

constexpr OverlayRgb kOverlayRed{255, 0, 0};
constexpr OverlayRgb kOverlayGreen{0, 255, 0};
constexpr OverlayRgb kOverlayBlue{0, 0, 255};
constexpr OverlayRgb kOverlayYellow{255, 255, 0};
constexpr OverlayRgb kOverlayGreyRgb{kOverlayGrey, kOverlayGrey, kOverlayGrey};
// Premultiplied blue at 128/255 over grey.
constexpr OverlayRgb kOverlayBlend{kOverlayGrey * 127 / 255,
                                   kOverlayGrey * 127 / 255,
                                   128 + kOverlayGrey * 127 / 255};

class OverlayApp {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData&, void* me) {
    auto* app = static_cast<OverlayApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->ids_.push_back(static_cast<uint32_t>(id));
    app->cv_.notify_all();
  }
  static void OnSnapshot(std::shared_ptr<duv::VideoFrame> image,
                         void* me,
                         int64_t) {
    auto* app = static_cast<OverlayApp*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->snapshot_ = std::move(image);
    app->cv_.notify_all();
  }
  bool WaitForCount(uint32_t id, size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id)) >=
             count;
    });
  }
  size_t Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(ids_.begin(), ids_.end(), id));
  }
  std::shared_ptr<duv::VideoFrame> WaitForSnapshot(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [&] { return snapshot_ != nullptr; });
    return snapshot_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> ids_;
  std::shared_ptr<duv::VideoFrame> snapshot_;
};

// The bounding box of the pixels near `colour` in RGBA rows (top-down), as
// fractions of the picture; nullopt when there are none.
struct RedBox {
  float x0, y0, x1, y1;
};
std::optional<RedBox> RedBoxOf(const uint8_t* rgba,
                               int stride,
                               int w,
                               int h,
                               const OverlayRgb& colour) {
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = rgba + y * stride + x * 4;
      if (NearRgb({p[0], p[1], p[2]}, colour, 40)) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  }
  if (x1 < 0)
    return std::nullopt;
  return RedBox{float(x0) / w, float(y0) / h, float(x1 + 1) / w,
                float(y1 + 1) / h};
}

void ExpectRedHalfAtTheOverlayMark(const std::optional<RedBox>& box,
                                   const char* what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(box) << "no red";
  // The left half of the watermark's rectangle.
  EXPECT_NEAR(kMarkX - kMarkW / 2, box->x0, 0.02);
  EXPECT_NEAR(kMarkX, box->x1, 0.02);
  EXPECT_NEAR(kMarkY - kMarkH / 2, box->y0, 0.02);
  EXPECT_NEAR(kMarkY + kMarkH / 2, box->y1, 0.02);
}

// Whether the preview's last picture shows `colour` at `at`.
bool PreviewShows(const platform::DisplayLayer& layer,
                  ProbePoint at,
                  const OverlayRgb& colour) {
  const auto image = layer.LastPresented();
  if (image.width != kProbeW || image.height != kProbeH)
    return false;
  const uint8_t* p = &image.rgba[(at.y * image.width + at.x) * 4];
  return NearRgb({p[0], p[1], p[2]}, colour, 40);
}

// Waits until the preview shows `colour` at `at` (`shown`) or stops
// showing it.
bool WaitForPreview(const platform::DisplayLayer& layer,
                    ProbePoint at,
                    const OverlayRgb& colour,
                    bool shown,
                    int timeout_ms) {
  const auto end = OverlayClock::now() + std::chrono::milliseconds(timeout_ms);
  while (PreviewShows(layer, at, colour) != shown) {
    if (OverlayClock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the push output has taken in `frames` pictures captured
// after the call began. Whatever the render applied before the call shows
// in all of them: it draws the camera's pictures in the order they come.
bool WaitForPushedFrames(NativeLivePusher& pusher, int frames, int timeout_ms) {
  const auto end = OverlayClock::now() + std::chrono::milliseconds(timeout_ms);
  avcore::LivePushStatusInfo info;
  if (pusher.GetLiveInfo(&info) != 0)
    return false;
  // Both on the capture clock, in ms. The output reports the decode time of
  // the picture it took in last, which is never later than the picture's
  // own time, and takes them in in the order they were captured.
  int64_t after = info.currentlyVideoCapturePts;
  for (int i = 0; i < frames; ++i) {
    while (info.beforeAdjustVideoPts <= after) {
      if (OverlayClock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (pusher.GetLiveInfo(&info) != 0)
        return false;
    }
    after = info.beforeAdjustVideoPts;
  }
  return true;
}

class OverlaySeiPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
  }
  void TearDown() override {
    platform::AVCaptureDevice::ResetDevicesForTesting();
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  bool WriteSolidPng(const std::string& path,
                     int w,
                     int h,
                     const OverlayRgb& c) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = uint8_t(c.r);
      px[i + 1] = uint8_t(c.g);
      px[i + 2] = uint8_t(c.b);
      px[i + 3] = 255;
    }
    return avcore::testing::WriteRgbaPng(path, px.data(), w, h);
  }

  ::test::ScopedTempDir home_;
  ::test::ScopedTempDir dir_;
  std::optional<std::string> old_home_;
  OverlayApp app_;
};

// What a recorded picture shows at the probe points.
struct OverlaySeen {
  bool mark = false;         // red and the blend in place
  bool mark_absent = false;  // grey where the watermark would be
  bool buffer = false;
  char adon = '-';  // 'r', 'g', 'b', '-' grey, '?' other
  bool paused = false;
  bool untouched = true;
  bool magenta = false;
};

TEST_F(OverlaySeiPipelineTest, OverlaysAndSeiInTheRecording) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  TAVO_REQUIRE_PEERS(test::MediaToolsMissingReason());
  platform::testing::UseHeadlessGl();
  const bool full = getenv("TAVO_OVERLAY_FULL") != nullptr;
  const double pause_s = full ? 3.0 : 1.5;
  const double adon_s = full ? 16.0 : 5.0;

  // A grey camera.
  const std::string y4m = dir_.path() + "/grey.y4m";
  int code = -1;
  std::string err;
  test::RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "color=c=0x808080:s=720x1280:r=20", "-frames:v", "2",
                    "-pix_fmt", "yuv420p", "-y", y4m},
                   &code, &err);
  ASSERT_EQ(0, code) << err;
  auto camera = platform::CreateFileCaptureDevice(
      y4m, "Grey", "file:grey", platform::AVCaptureDevicePositionBack, nullptr);
  ASSERT_TRUE(camera);
  platform::AVCaptureDevice::SetDevicesForTesting({camera});

  // The pictures.
  const std::string mark = dir_.path() + "/mark.png";
  {
    std::vector<uint8_t> px(96 * 48 * 4);
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 96; ++x) {
        uint8_t* p = &px[(y * 96 + x) * 4];
        if (x < 48) {
          p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
        } else {
          p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 128;
        }
      }
    }
    ASSERT_TRUE(avcore::testing::WriteRgbaPng(mark, px.data(), 96, 48));
  }
  const std::string adon = dir_.path() + "/adon";
  ASSERT_EQ(0, mkdir(adon.c_str(), 0700));
  ASSERT_TRUE(WriteSolidPng(adon + "/f0.png", 16, 16, kOverlayRed));
  ASSERT_TRUE(WriteSolidPng(adon + "/f1.png", 16, 16, kOverlayGreen));
  ASSERT_TRUE(WriteSolidPng(adon + "/f2.png", 16, 16, kOverlayBlue));
  ASSERT_TRUE(::test::WriteStringToFile(
      adon + "/config.json",
      R"({"pid":1,"fid":1,"du":0.6,"type":0,"x":0,"y":0,"w":1,"h":1,)"
      R"("a":0,"fx":0,"fy":0,"fw":0,"fh":0,"n":"f","c":0,"pExtend":0,)"
      R"("extendSection":0,"frameArry":[{"time":0,"pic":0},)"
      R"({"time":0.2,"pic":1},{"time":0.4,"pic":2}],"timeArry":[]})"));

  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  avcore::LivePusherConfig config;
  config.width = kOverlayW;
  config.height = kOverlayH;
  config.fps = kOverlayFps;
  config.pushMirror = false;
  config.previewMirror = false;
  config.audioSample = 48000;
  platform::DisplayLayer layer(kOverlayW / 4, kOverlayH / 4);
  NativeLivePusher pusher(MakeRealPluginSet());
  ASSERT_EQ(0, pusher.InitWithConfig(config, &OverlayApp::OnEvent, &app_));
  pusher.hooks().SetSnapshotCallback(&OverlayApp::OnSnapshot, &app_);
  if (pusher.StartPreview(&layer, kOverlayW / 4, kOverlayH / 4, true) != 0) {
    EXPECT_EQ(0, pusher.UnInit());
    TAVO_REQUIRE_PEERS(
        platform::testing::NoGlReason("the render plugin has none"));
  }
  ASSERT_EQ(0, pusher.StartPush(server->Url("o").c_str(), true));
  ASSERT_TRUE(app_.WaitForCount(avcore::kRtmpEventPushStarted, 1, 15000))
      << server->ErrorLog();
  const auto t0 = OverlayClock::now();
  auto at = [&](OverlayClock::time_point from, double s) {
    std::this_thread::sleep_until(
        from + std::chrono::milliseconds(static_cast<int64_t>(s * 1000)));
  };

  pusher.overlays().AddWaterMark(mark.c_str(), kMarkW, kMarkH, kMarkX, kMarkY);
  {
    // Rows of 40 pixels, 32 of picture.
    avcore::PixelBlock buffer(static_cast<uint8_t*>(malloc(40 * 16 * 4)));
    for (int i = 0; i < 40 * 16; ++i) {
      uint8_t* p = buffer.get() + i * 4;
      const bool pad = i % 40 >= 32;
      p[0] = pad ? 255 : 0, p[1] = pad ? 0 : 255, p[2] = pad ? 255 : 0;
      p[3] = 255;
    }
    pusher.overlays().AddWaterMarkBuffer(std::move(buffer), 32, 16, 40, kBufX,
                                         kBufY, kBufW, kBufH);
  }

  // Snapshot and preview while the watermark shows. The render's first
  // pictures with overlays can take seconds on a loaded machine (the GL
  // driver compiles its shaders on the CPU).
  at(t0, 0.5);
  pusher.hooks().Snapshot(1, 0);
  const auto shot = app_.WaitForSnapshot(kOverlayWaitMs);
  ASSERT_TRUE(shot);
  const auto preview = layer.LastPresented();

  // SEI: 100 bytes holding the three start-code-like runs.
  std::vector<char> sei(100);
  for (size_t i = 0; i < sei.size(); ++i)
    sei[i] = static_cast<char>(0x40 + i);
  const uint8_t kRuns[] = {0, 0, 0, 0x11, 0, 0, 1, 0x22, 0, 0, 3};
  memcpy(sei.data() + 10, kRuns, sizeof(kRuns));
  pusher.overlays().AddSeiInfo(sei.data(), static_cast<int>(sei.size()), 3, 0,
                               false, false);

  // Shown, hidden, shown again: each held until pictures made with it went
  // out, which a stalled render or encoder would otherwise leave out.
  ASSERT_TRUE(WaitForPushedFrames(pusher, 1, kOverlayWaitMs));
  pusher.overlays().SetWaterMarkVisible(false);
  ASSERT_TRUE(
      WaitForPreview(layer, kMarkRed, kOverlayRed, false, kOverlayWaitMs));
  ASSERT_TRUE(WaitForPushedFrames(pusher, kHeldFrames, kOverlayWaitMs));
  pusher.overlays().SetWaterMarkVisible(true);
  ASSERT_TRUE(
      WaitForPreview(layer, kMarkRed, kOverlayRed, true, kOverlayWaitMs));
  ASSERT_TRUE(WaitForPushedFrames(pusher, 1, kOverlayWaitMs));

  // The add-on starts after the watermarks came back.
  const auto adon_t = OverlayClock::now() + kAdonDelay;
  const int64_t adon_start_us =
      std::chrono::duration_cast<std::chrono::microseconds>(
          (std::chrono::system_clock::now() + kAdonDelay).time_since_epoch())
          .count();
  // The preview is drawn as frames come, on the wall clock: the add-on's
  // colour there, with the time of each new picture, gives its period.
  struct Sample {
    double t;  // from the add-on's start
    char colour;
  };
  std::vector<Sample> samples;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    int64_t presents = layer.PresentCount();
    while (sampling) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (layer.PresentCount() == presents)
        continue;
      presents = layer.PresentCount();
      const auto image = layer.LastPresented();
      if (image.width != kProbeW || image.height != kProbeH)
        continue;
      const uint8_t* p =
          &image.rgba[(kAdonCentre.y * image.width + kAdonCentre.x) * 4];
      const OverlayRgb c{p[0], p[1], p[2]};
      samples.push_back(
          {std::chrono::duration<double>(OverlayClock::now() - adon_t).count(),
           NearRgb(c, kOverlayRed, 40)     ? 'r'
           : NearRgb(c, kOverlayGreen, 40) ? 'g'
                                           : '-'});
    }
  });
  // Joined on every way out, a failed assertion included.
  struct Joiner {
    std::atomic<bool>& running;
    std::thread& thread;
    void Stop() {
      running = false;
      if (thread.joinable())
        thread.join();
    }
    ~Joiner() { Stop(); }
  } sampler_joiner{sampling, sampler};
  const int adon_id = pusher.overlays().AddAnimatedImages(
      adon.c_str(), adon_start_us, 600000, 0, false, kAdonX, kAdonY, kAdonW,
      kAdonW);
  ASSERT_GT(adon_id, 0);
  at(adon_t, adon_s);
  pusher.overlays().RemoveAnimatedImages(adon_id);
  sampler_joiner.Stop();
  // Gone from the pictures before the pause.
  ASSERT_TRUE(WaitForPreview(layer, kAdonCentre, kOverlayGreyRgb, true,
                             kOverlayWaitMs));
  ASSERT_TRUE(WaitForPushedFrames(pusher, 1, kOverlayWaitMs));
  const auto pause_t = OverlayClock::now();
  {
    avcore::PixelBlock yellow(static_cast<uint8_t*>(malloc(36 * 64 * 4)));
    for (int i = 0; i < 36 * 64; ++i) {
      uint8_t* p = yellow.get() + i * 4;
      p[0] = 255, p[1] = 255, p[2] = 0, p[3] = 255;
    }
    pusher.overlays().AddPushImage(std::move(yellow), 36, 64, 36, nullptr, 0, 0,
                                   0);
  }
  EXPECT_EQ(0, pusher.Pause());
  at(pause_t, pause_s);
  EXPECT_EQ(0, pusher.Resume(true));
  at(pause_t, pause_s + 1.0);
  ASSERT_EQ(0, pusher.StopPush());
  ASSERT_TRUE(app_.WaitForCount(avcore::kRtmpEventPushStopped, 1, 15000));
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  server->Stop();
  EXPECT_EQ(1u, app_.Count(avcore::kRtmpEventSeiSent));

  // The snapshot (RGBA rows) and the preview show the watermark where the
  // recording does, upright.
  ExpectRedHalfAtTheOverlayMark(
      RedBoxOf(shot->data, shot->strides[0], shot->width, shot->height,
               kOverlayRed),
      "snapshot");
  ExpectRedHalfAtTheOverlayMark(
      RedBoxOf(preview.rgba.data(), preview.width * 4, preview.width,
               preview.height, kOverlayRed),
      "preview");

  // Every picture decodes.
  const std::string file = server->Recording("o");
  EXPECT_EQ("", test::DecodeErrors(file));
  const std::string raw =
      test::DecodeRawVideo(file, "rgb24",
                           "scale=" + std::to_string(kProbeW) + ":" +
                               std::to_string(kProbeH) + ":flags=neighbor",
                           &err);
  ASSERT_EQ("", err);
  const size_t frame_bytes = size_t(kProbeW) * kProbeH * 3;
  const size_t frames = raw.size() / frame_bytes;
  // Each picture's time: a loaded machine pushes fewer than 20 a second, so
  // the checks go by the recording's own clock.
  std::vector<double> pts;
  for (const auto& p : test::ProbePackets(file, "v"))
    pts.push_back(p.pts);
  std::sort(pts.begin(), pts.end());
  ASSERT_EQ(frames, pts.size());
  ASSERT_GT(frames, 20u);
  const double interval = (pts.back() - pts.front()) / double(frames - 1);
  std::vector<OverlaySeen> seen(frames);
  for (size_t f = 0; f < frames; ++f) {
    const auto* px =
        reinterpret_cast<const uint8_t*>(raw.data()) + f * frame_bytes;
    auto at_point = [&](ProbePoint p) {
      const uint8_t* q = px + (p.y * kProbeW + p.x) * 3;
      return OverlayRgb{q[0], q[1], q[2]};
    };
    OverlaySeen& s = seen[f];
    s.mark = NearRgb(at_point(kMarkRed), kOverlayRed) &&
             NearRgb(at_point(kMarkBlend), kOverlayBlend);
    s.mark_absent = NearRgb(at_point(kMarkRed), kOverlayGreyRgb) &&
                    NearRgb(at_point(kMarkBlend), kOverlayGreyRgb);
    s.buffer = NearRgb(at_point(kBufCentre), kOverlayGreen);
    const OverlayRgb a = at_point(kAdonCentre);
    s.adon = NearRgb(a, kOverlayRed)       ? 'r'
             : NearRgb(a, kOverlayGreen)   ? 'g'
             : NearRgb(a, kOverlayBlue)    ? 'b'
             : NearRgb(a, kOverlayGreyRgb) ? '-'
                                           : '?';
    // The still image goes out through the render's own colour conversion
    // and the encoder at its most saturated: a looser match.
    s.paused = NearRgb(at_point({90, 160}), kOverlayYellow, 30) &&
               NearRgb(at_point(kMarkRed), kOverlayYellow, 30);
    for (ProbePoint p : kOverlayUntouched)
      s.untouched =
          s.untouched && (s.paused || NearRgb(at_point(p), kOverlayGreyRgb));
    for (size_t i = 0; i < frame_bytes && !s.magenta; i += 3)
      s.magenta = px[i] > 200 && px[i + 1] < 60 && px[i + 2] > 200;
  }

  std::string marks, adons;
  for (size_t f = 0; f < frames; ++f) {
    const OverlaySeen& s = seen[f];
    EXPECT_FALSE(s.magenta) << "padding shows in frame " << f;
    EXPECT_TRUE(s.untouched) << "frame " << f;
    marks += s.paused ? 'P' : s.mark ? 'M' : s.mark_absent ? '_' : '?';
    adons += s.adon;
    if (!s.paused && s.mark)
      EXPECT_TRUE(s.buffer) << "frame " << f;
  }
  SCOPED_TRACE("watermark " + marks);
  SCOPED_TRACE("add-on " + adons);
  SCOPED_TRACE("frame interval " + std::to_string(interval));
  auto span = [&](size_t from, size_t to) { return pts[to] - pts[from]; };
  // Shown, hidden while visible is false (in at least the pictures the
  // test waited for), shown again. (The recording's first second or two
  // can carry times of the camera's nominal rate rather than of the wall
  // clock, so only spans later on are timed.)
  const size_t shown = marks.find('M');
  ASSERT_NE(std::string::npos, shown);
  const size_t hidden_from = marks.find('_', shown);
  ASSERT_NE(std::string::npos, hidden_from);
  const size_t hidden_to = marks.find_first_not_of('_', hidden_from);
  ASSERT_NE(std::string::npos, hidden_to);
  EXPECT_EQ('M', marks[hidden_to]);
  EXPECT_GE(hidden_to - hidden_from, static_cast<size_t>(kHeldFrames));
  // The still image for the pause, with no overlay, then the overlays.
  const size_t pause_from = marks.find('P');
  ASSERT_NE(std::string::npos, pause_from);
  const size_t pause_to = marks.find_first_not_of('P', pause_from);
  ASSERT_NE(std::string::npos, pause_to);
  EXPECT_NEAR(pause_s, span(pause_from, pause_to), 0.3 + interval);
  EXPECT_EQ(std::string::npos, marks.find('P', pause_to));
  EXPECT_NE(std::string::npos, marks.find('M', pause_to));

  // The add-on: absent until its start (after the watermarks came back),
  // then red, green, blue cycles of one cycle plus the gap after the last
  // frame (0.6 + 0.2 s), then gone.
  // The render thread's longest stall, seen as the longest gap between
  // previews: the add-on runs on the render clock, so frames composed
  // after a stall of a phase's length (0.2 s) rightly skip that phase, as
  // do pictures recorded that far apart.
  double present_gap = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    present_gap = std::max(present_gap, samples[i].t - samples[i - 1].t);
  SCOPED_TRACE("longest preview gap " + std::to_string(present_gap));
  auto may_skip = [&](size_t f) {
    return present_gap >= 0.15 || pts[f] - pts[f - 1] >= 0.15;
  };
  const size_t first = adons.find_first_not_of('-');
  ASSERT_NE(std::string::npos, first);
  ASSERT_GT(first, 0u);
  EXPECT_GE(first, hidden_to);
  EXPECT_NE('?', adons[first]);
  if (!may_skip(first)) {
    EXPECT_EQ('r', adons[first]) << "frame " << first;
  }
  // Red, green, blue in turn; a cycle begins where the colour steps back.
  auto phase = [](char c) { return c == 'r' ? 0 : c == 'g' ? 1 : 2; };
  size_t cycle_count = 0;
  for (size_t f = first + 1; f < pause_from; ++f) {
    EXPECT_NE('?', adons[f]) << "frame " << f;
    const char now = adons[f], before = adons[f - 1];
    if (now == before || now == '-' || now == '?' || before == '-' ||
        before == '?') {
      continue;
    }
    cycle_count += phase(now) < phase(before);
    if (!may_skip(f)) {
      EXPECT_EQ((phase(before) + 1) % 3, phase(now)) << "frame " << f;
    }
  }
  EXPECT_GE(cycle_count, 5u);
  // The period on the preview's wall clock: red comes back every cycle and
  // gap, give or take one preview picture.
  std::vector<double> starts;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].colour == 'r' && samples[i - 1].colour != 'r')
      starts.push_back(samples[i].t);
  }
  ASSERT_GE(starts.size(), 5u);
  EXPECT_NEAR(0.0, starts.front(), 0.1 + present_gap);
  // A red phase lasts 0.2 s: previews further apart than that can miss
  // one, so two starts seen may lie whole periods apart.
  for (size_t i = 1; i < starts.size(); ++i) {
    const double apart = starts[i] - starts[i - 1];
    const double periods = std::max(1.0, std::round(apart / 0.8));
    EXPECT_LE(std::abs(apart - 0.8 * periods), present_gap + 0.02)
        << "cycle " << i << ": " << apart;
  }
  // Removed, and gone from the pushed pictures, before the pause.
  EXPECT_EQ('-', adons[pause_from - 1]);
  for (size_t f = pause_from; f < frames; ++f) {
    if (!seen[f].paused)
      EXPECT_EQ('-', seen[f].adon) << "frame " << f;
  }

  // Three SEI messages of payload type 5 carrying the UUID and the bytes.
  int trace_code = -1;
  std::string trace;
  test::RunProgram({"ffmpeg", "-v", "trace", "-i", file, "-map", "0:v", "-c:v",
                    "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                   &trace_code, &trace);
  ASSERT_EQ(0, trace_code);
  // Each message: its payload type, then the UUID and the payload bytes,
  // one line each ("name[i] ... = value").
  const uint8_t kUuid[16] = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                             0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};
  auto value_after = [&](size_t p) {
    const size_t eq = trace.find("= ", p);
    return std::stoi(trace.substr(eq + 2, 4));
  };
  int ours = 0;
  for (size_t p = trace.find("last_payload_type_byte"); p != std::string::npos;
       p = trace.find("last_payload_type_byte", p + 1)) {
    if (value_after(p) != 5)
      continue;
    std::vector<uint8_t> uuid, data;
    size_t q = p;
    for (int i = 0; i < 16; ++i) {
      q = trace.find("uuid_iso_iec_11578[" + std::to_string(i) + "]", q);
      ASSERT_NE(std::string::npos, q);
      uuid.push_back(static_cast<uint8_t>(value_after(q)));
    }
    if (!std::equal(uuid.begin(), uuid.end(), kUuid))
      continue;  // the encoder's own message
    ++ours;
    for (size_t i = 0; i < sei.size(); ++i) {
      q = trace.find("user_data_payload_byte[" + std::to_string(i) + "]", q);
      ASSERT_NE(std::string::npos, q);
      data.push_back(static_cast<uint8_t>(value_after(q)));
    }
    EXPECT_EQ(std::vector<uint8_t>(sei.begin(), sei.end()), data);
  }
  EXPECT_EQ(3, ours);
}

}  // namespace
}  // namespace engine
