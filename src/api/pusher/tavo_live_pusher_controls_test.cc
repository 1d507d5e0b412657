// The settings calls of the public pusher over the real engine, whose
// plugins journal what reaches them.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_push_event.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "api/pusher/tavo_push_debug_log.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "output/output_control.h"
#include "pusher/native_live_pusher.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace tavo_api::test_controls {

// What reached the plugins, one line per call.
struct Journal {
  // Guards all the fields below. Tests take it directly when they change the answers halfway,
  // since plugin calls read the same fields.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The camera's answer to control requests.
  int camera_result = 0;
  // Add-on ids handed out; -1: the render refuses add-ons.
  int next_adon_id = 10;

  // Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
  // recursive.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  // Hands over the lines and leaves the journal empty, so a test can call it just to forget what
  // came before. The result is built before the guard unlocks.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(lines);
  }
  // Lines that start with `prefix`.
  std::vector<std::string> With(const std::string& prefix) {
    // Copies and leaves the journal as it is, so counts keep growing from one check to the next
    // until Take() is called.
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // Searching backwards from position 0 can match only at the start. The prefix is plain text:
      // "adon" also finds "adon-remove", while "wm " with its space leaves out "wmbuf".
      if (l.rfind(prefix, 0) == 0)
        out.push_back(l);
    }
    return out;
  }
};

// One journal for the whole process, created at first use and never deleted, so a plugin still
// running at exit cannot touch a destroyed object.
Journal& J() {
  static auto* journal = new Journal();
  return *journal;
}

// Declared apart from its definition to carry the printf attribute, which lets the compiler check
// the arguments against the format.
std::string Format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf cuts longer text to 255 characters and still ends it with a zero.
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Stands in for the engine's plugins: its overrides write their arguments down as text and give a
// fixed answer or the one set in the journal. The tests compare these lines literally, so changing
// a format here means changing the expectations too.
class JournalPlugin : public engine::FakePlugin {
 public:
  JournalPlugin(avcore::MicroCoreHandler* core, int id)
      : FakePlugin(core, id, "jp") {}

  // The request is journalled before the answer is read, so a refused request leaves a line as
  // well. The lock comes after Add(), which has released it by then.
  int32_t ControlCamera(const avcore::CameraControlReq* req) override {
    J().Add(Format("camera %d %g %g %d", req->type, req->value, req->value2,
                   req->flag));
    std::lock_guard<std::mutex> lock(J().mutex);
    return J().camera_result;
  }
  // The 4.0 is the upper zoom limit that the zoom tests below rely on.
  float QueryCamera(avcore::CameraQuery query) override {
    return query == avcore::CameraQuery::kMaxZoom ? 4.0f : 0.5f;
  }
  int AddWatermarkByBuffer(avcore::WatermarkBufferParams p) override {
    // Seven significant digits are needed for values such as 0.2703125, which the six of a plain
    // %g would round. Of the pixels, just the first four bytes, one RGBA pixel, are shown.
    J().Add(Format("wmbuf %dx%d/%d %.7g %.7g %.7g %.7g px=%u,%u,%u,%u",
                   p.pixel_width, p.pixel_height, p.row_length, p.x, p.y,
                   p.width, p.height, p.pixels[0], p.pixels[1], p.pixels[2],
                   p.pixels[3]));
    return 0;
  }
  int AddWatermark(const avcore::WatermarkParams& p) override {
    J().Add(Format("wm %.7g %.7g %.7g %.7g", p.x, p.y, p.width, p.height));
    return 0;
  }
  int SetWaterMarkVisible(bool visible) override {
    J().Add(Format("visible %d", visible));
    return 0;
  }
  int AddDynamicAdons(avcore::AdonParams* p, int32_t* id) override {
    // Held over both the line and the id, so that they stay in step. The line is pushed directly
    // because Add() would lock the same mutex again.
    std::lock_guard<std::mutex> lock(J().mutex);
    J().lines.push_back(Format("adon %lld", (long long)p->start_time));
    *id = J().next_adon_id < 0 ? -1 : J().next_adon_id++;
    // A refusal yields -1 both as the id and as the result, and next_adon_id stays negative, so
    // refusals go on until a test sets it again.
    return *id < 0 ? -1 : 0;
  }
  int RemoveDynamicAdons(int32_t id) override {
    J().Add(Format("adon-remove %d", id));
    return 0;
  }
  int SetImage(avcore::PushImageParams p) override {
    // A missing pause picture is written as four zeros instead of being dereferenced. Of the
    // network picture only the sizes are shown.
    J().Add(Format("image %dx%d/%d %dx%d/%d px=%u,%u,%u,%u", p.pause_width,
                   p.pause_height, p.pause_row_length, p.network_width,
                   p.network_height, p.network_row_length,
                   p.pause_pixels ? p.pause_pixels[0] : 0,
                   p.pause_pixels ? p.pause_pixels[1] : 0,
                   p.pause_pixels ? p.pause_pixels[2] : 0,
                   p.pause_pixels ? p.pause_pixels[3] : 0));
    return 0;
  }
  void SetVolume(int, int volume) override {
    J().Add(Format("volume %d", volume));
  }
  void SetHeadSetOn(bool on) override { J().Add(Format("headset %d", on)); }
  int Pause() override {
    J().Add("bgm pause");
    return 0;
  }
  int Resume() override {
    J().Add("bgm resume");
    return 0;
  }
  int Stop() override {
    J().Add("bgm stop");
    return 0;
  }
  int Start(const std::string& path, bool, int, int) override {
    J().Add("bgm start " + path);
    return 0;
  }
  // Records the size in bytes and the sending options, not the content.
  int AddSeiInfo(avcore::SeiInfo sei) override {
    J().Add(Format("sei %d repeat=%d delay=%d gdelay=%d", sei.size, sei.repeat,
                   sei.delay_ms, sei.gdelay));
    return 0;
  }
};

// A PNG of w x h pixels, all of one colour.
std::string WritePng(const std::string& dir,
                     const std::string& name,
                     int w,
                     int h,
                     uint8_t r,
                     uint8_t g,
                     uint8_t b,
                     uint8_t a) {
  TavoImage image;
  image.width = w;
  image.height = h;
  // Appends four bytes per pixel, so rgba ends up with w * h * 4 of them. The colour is stored as
  // given, not multiplied by alpha.
  for (int i = 0; i < w * h; ++i)
    image.rgba.insert(image.rgba.end(), {r, g, b, a});
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(image.writePNG(path));
  return path;
}

}  // namespace tavo_api::test_controls

namespace tavo_api::test_controls {

using Peer = TavoLivePusherTestPeer;

// Gives each test its own HOME directory, a reset cloud configuration, an empty journal and
// pushers whose engine runs on JournalPlugin.
class TavoLivePusherControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    Peer::UseShippedPlugins();
    // Must be in place before a test creates its pusher. The predicate accepts whatever id it is
    // asked about.
    Peer::SetPluginSetMaker([] {
      return engine::FakePluginSet<JournalPlugin>([](int) { return true; });
    });
    // The journal outlives single tests, so leftovers are dropped here. Take() locks by itself and
    // therefore has to run before the guard below.
    J().Take();
    std::lock_guard<std::mutex> lock(J().mutex);
    J().camera_result = 0;
    J().next_adon_id = 10;
  }
  void TearDown() override {
    Peer::SetPluginSetMaker([] { return engine::PluginSet(); });
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
  }
  // Returns a pusher whose preview has started, or nullptr if it could not be created, which is
  // why callers assert on the result. A null configuration is passed on as it is.
  std::shared_ptr<TavoLivePusher> Previewing(
      std::shared_ptr<TavoLivePushConfig> config = nullptr) {
    auto p = TavoLivePusher::initWithConfig(std::move(config));
    if (!p)
      return nullptr;
    auto view = TavoView::initWithFrame({{0, 0}, {90, 160}});
    EXPECT_EQ(0, p->startPreview(view));
    // The status is read after draining, so that work queued by startPreview has been handled
    // first.
    Peer::Drain(*p);
    EXPECT_EQ(TavoLivePushStatusPreviewing, p->getLiveStatus());
    return p;
  }
  // Builds on Previewing() and then sets the pushing status by hand, so the tests need no server
  // that answers at the local address.
  std::shared_ptr<TavoLivePusher> Pushing(
      std::shared_ptr<TavoLivePushConfig> config = nullptr) {
    auto p = Previewing(std::move(config));
    if (!p)
      return nullptr;
    EXPECT_EQ(0, p->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
    Peer::Drain(*p);
    p->pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
    return p;
  }

  ::test::ScopedTempDir home_;
  // Empty when HOME was not set, which differs from HOME being set to an empty string.
  std::optional<std::string> old_home_;
};

TEST_F(TavoLivePusherControlsTest,
       ZoomAddsIncrementsAndHandsTheCameraTheFactor) {
  auto p = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, p);
  // Before the preview the camera calls are refused.
  EXPECT_EQ(-4, p->setZoom(1.0f));
  // The getters that return a float report a refusal as the error code itself, here -4.0.
  EXPECT_EQ(-4.0f, p->getMaxZoom());
  EXPECT_EQ(-4.0f, p->getCurrentExposure());
  EXPECT_EQ(-4, p->switchCamera());
  EXPECT_FLOAT_EQ(1.0f, p->getCurrentZoom());
  // The first pusher is released before the next one is created; a plain assignment would keep
  // both alive for a while.
  p.reset();

  p = Previewing();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(4.0f, p->getMaxZoom());
  struct Case {
    float increment;
    int result;
    float factor;
  } const kCases[] = {
      {2.5f, 0, 3.5f},  {1.0f, -2, 3.5f}, {-3.0f, -2, 3.5f},
      {5.0f, -2, 3.5f}, {-2.0f, 0, 1.5f},
  };
  // The cases build on each other. From 1.0, +2.5 gives 3.5; +1 would give 4.5, above the limit of
  // 4; -3 would give 0.5, below 1; +5 would give 8.5; -2 gives 1.5. A refused step leaves the
  // factor alone, so reordering the rows changes the results.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.increment);
    // Cleared for each case, so that a refused step can be shown to make no camera call.
    J().Take();
    EXPECT_EQ(c.result, p->setZoom(c.increment));
    EXPECT_FLOAT_EQ(c.factor, p->getCurrentZoom());
    const auto calls = J().With("camera 3 ");
    if (c.result == 0) {
      // The camera gets the new absolute factor, not the increment.
      EXPECT_EQ(std::vector<std::string>{Format("camera 3 %g 0 0", c.factor)},
                calls);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

TEST_F(TavoLivePusherControlsTest, CameraTypeAndTorchFollowEvenARefusedCall) {
  auto p = Previewing();
  ASSERT_NE(nullptr, p);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_EQ(1, p->config()->cameraType);
  EXPECT_EQ(0, p->switchCamera());
  // The type flips between 1 and 0. The second switch flips it back to 1 although the camera
  // answers -1: the stored value does not wait for the answer.
  EXPECT_EQ(0, p->config()->cameraType);
  EXPECT_EQ(1, log.Count("value:switchCamera isFrontCamera=0"));
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    // From here on the camera refuses, but its calls are still journalled. That separates a -1
    // from the camera from a -2 given before it is asked.
    J().camera_result = -1;
  }
  EXPECT_EQ(-1, p->switchCamera());
  EXPECT_EQ(1, p->config()->cameraType);
  EXPECT_EQ(1, log.Count("value:switchCamera isFrontCamera=1"));
  EXPECT_EQ(-1, p->setFlash(true));
  EXPECT_TRUE(Peer::Flash(*p));

  // Focus: negatives are refused, no upper bound.
  J().Take();
  EXPECT_EQ(-2, p->focusCameraAtAdjustedPoint({-0.1, 0.5}, true));
  // NaN and infinities are refused too, and never reach the camera.
  EXPECT_EQ(-2, p->focusCameraAtAdjustedPoint({std::nan(""), 0.5}, true));
  EXPECT_EQ(-2, p->focusCameraAtAdjustedPoint({0.5, HUGE_VAL}, true));
  EXPECT_EQ(-2, p->setExposure(std::nanf("")));
  EXPECT_EQ(-1, p->focusCameraAtAdjustedPoint({2.0, 0.5}, true));
  // One line for all the calls since the journal was cleared: the point (2.0, 0.5) got through and
  // the camera refused it, while the calls answered with -2 left no trace.
  EXPECT_EQ(std::vector<std::string>{"camera 2 2 0.5 1"}, J().With("camera"));
}

TEST_F(TavoLivePusherControlsTest, AudioOnlyRefusesCameraCalls) {
  auto config = TavoLivePushConfig::init();
  config->audioOnly = true;
  auto p = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, p);
  // The status is set by hand so that the -4 cannot come from a missing preview. The log lines
  // below confirm that audio only was the reason.
  p->pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_EQ(-4, p->switchCamera());
  EXPECT_EQ(-4.0f, p->getSupportedMaxExposure());
  EXPECT_EQ(1, log.Count("switchCamera audio only"));
  EXPECT_EQ(1, log.Count("getSupportedMaxExposure audio only"));
  // Unlike a refusal by the camera, this one leaves the camera type as it was.
  EXPECT_EQ(1, p->config()->cameraType);
}

TEST_F(TavoLivePusherControlsTest, BitrateBoundsOrderAndQualityMode) {
  auto custom = TavoLivePushConfig::init();
  // Mode 2 is the custom mode, in which the bitrate setters accept values; the second pusher below
  // shows the refusal without it.
  custom->qualityMode = 2;
  auto p = TavoLivePusher::initWithConfig(custom);
  ASSERT_NE(nullptr, p);
  // Read before the loop, because the accepted cases move both bounds.
  const int target = custom->targetVideoBitrate();
  const int min = custom->minVideoBitrate();
  struct Case {
    bool is_target;
    int kbps;
    int result;
  } const kCases[] = {
      {true, 99, -2},     {true, 5001, -2},    {false, 99, -2},
      {false, 5001, -2},  {true, min - 1, -2}, {false, target + 1, -2},
      {false, target, 0}, {true, target, 0},   {true, 5000, 0},
      {false, 100, 0},    {true, 100, 0},
  };
  // The order matters. The minimum may equal the target, so it is first raised to it. Later the
  // target can drop to 100 only because the row before has lowered the minimum to 100.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.is_target << " " << c.kbps);
    EXPECT_EQ(c.result, c.is_target ? p->setTargetVideoBitrate(c.kbps)
                                    : p->setMinVideoBitrate(c.kbps));
  }
  // The custom mode cannot be chosen through the setter, even on a pusher that was configured with
  // it.
  EXPECT_EQ(-2, p->setQualityMode(2));
  EXPECT_EQ(-2, p->setQualityMode(99));
  EXPECT_EQ(-2, p->setQualityMode(-1));
  EXPECT_EQ(0, p->setQualityMode(1));

  // Outside the custom mode a bitrate in range is refused (-4).
  auto q = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, q);
  // The two calls show the order of the checks: 5000 passes the range and fails on the mode, 5001
  // already fails on the range.
  EXPECT_EQ(-4, q->setTargetVideoBitrate(5000));
  EXPECT_EQ(-2, q->setTargetVideoBitrate(5001));
}

TEST_F(TavoLivePusherControlsTest, PushResolutionTable) {
  auto p = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, p);
  struct Case {
    int index;
    double w, h;
  } const kCases[] = {{0, 192, 320},   {1, 240, 320},  {2, 368, 640},
                      {3, 480, 640},   {4, 544, 960},  {5, 720, 1280},
                      {6, 1088, 1920}, {7, 720, 1280}, {8, 192, 320},
                      {-1, 192, 320}};
  // The indexes 8 and -1 lie outside the table and get the size of index 0, not an error.
  for (const auto& c : kCases)
    EXPECT_EQ((TavoSize{c.w, c.h}), p->getPushResolution(c.index)) << c.index;
  p->setResolution(6);
  EXPECT_EQ(6, p->config()->resolution());
  p->config()->orientation = 1;
  // Orientation 1 swaps the sides: index 5 was 720x1280 in the loop above.
  EXPECT_EQ((TavoSize{1280, 720}), p->getPushResolution(5));
}

TEST_F(TavoLivePusherControlsTest,
       PreviewStartInstallsStillImagesAndWatermarks) {
  ::test::ScopedTempDir dir;
  // A half-transparent red picture: the engine gets it premultiplied.
  const std::string mark =
      WritePng(dir.path(), "m.png", 100, 50, 200, 0, 0, 128);
  auto config = TavoLivePushConfig::init();
  config->setResolution(5);  // 720x1280
  // The engine gets the centre, not the corner: x is 0.1 + 0.5 / 2 = 0.35 and y is 0.2 + 0.140625
  // / 2 = 0.2703125. The red arrives as 200 x 128 / 255, about 100.
  config->addWatermarkWithPath(mark, 0.1, 0.2, 0.5);
  config->addWatermarkWithPath(dir.path() + "/missing.png", 0.1, 0.2, 0.5);
  auto pause = std::make_shared<TavoImage>();
  pause->width = 2;
  pause->height = 2;
  pause->rgba.assign(16, 0);
  pause->rgba[0] = 255;
  pause->rgba[3] = 255;
  config->pauseImg = pause;
  auto p = Previewing(config);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(std::vector<std::string>{"image 2x2/2 0x0/0 px=255,0,0,255"},
            J().With("image"));
  // 720 x (50 x 0.5 / 100) / 1280 = 0.140625; the centre is half of it
  // below the top. The unreadable picture reaches nothing.
  EXPECT_EQ(std::vector<std::string>{"wmbuf 100x50/100 0.35 0.2703125 0.5 "
                                     "0.140625 px=100,0,0,128"},
            J().With("wmbuf"));
  // This height is the width times the picture's own ratio, 0.2 x 50 / 100 = 0.1. The shape of the
  // video does not enter, unlike in the height handed to the engine above.
  EXPECT_DOUBLE_EQ(0.1, p->getWatermarkHeightWithPath(mark, 0.2));
  EXPECT_EQ(0, p->getWatermarkHeightWithPath(dir.path() + "/missing.png", 1));
  // The configured picture that could not be read holds a place too, so with a limit of three
  // there is room for one more.
  EXPECT_EQ(2, Peer::WatermarkCount(*p));

  // One more fits; an unreadable one is refused and not counted; then the
  // fourth fails.
  EXPECT_EQ(-2,
            p->addWatermarkWithPath(dir.path() + "/missing.png", 0, 0, 0.1));
  EXPECT_EQ(2, Peer::WatermarkCount(*p));
  EXPECT_EQ(0, p->addWatermarkWithPath(mark, 0, 0, 0.1));
  EXPECT_EQ(-1, p->addWatermarkWithPath(mark, 0, 0, 0.1));
  // The journal has not been cleared: one line is from the preview start, the other from the
  // accepted call. The refused calls added none.
  EXPECT_EQ(2u, J().With("wmbuf").size());
  p->setWatermarkVisible(false);
  EXPECT_EQ(std::vector<std::string>{"visible 0"}, J().With("visible"));

  // A preview restart applies the configuration's watermarks again.
  EXPECT_EQ(0, p->stopPreview());
  // Draining before the journal is cleared keeps late lines of the old preview out of the counts
  // below.
  Peer::Drain(*p);
  J().Take();
  EXPECT_EQ(0, p->startPreview(TavoView::initWithFrame({{0, 0}, {90, 160}})));
  Peer::Drain(*p);
  // Back from three to two: the watermark added during the first preview is not carried over, just
  // the two from the configuration.
  EXPECT_EQ(2, Peer::WatermarkCount(*p));
  EXPECT_EQ(1u, J().With("wmbuf").size());
  EXPECT_EQ(1u, J().With("image").size());
}

// What cannot be drawn is refused at once with -2, uses no place and
// reaches nothing; after destory the call is refused with -4.
TEST_F(TavoLivePusherControlsTest, WatermarksThatCannotBeDrawnAreRefused) {
  ::test::ScopedTempDir dir;
  const std::string mark = WritePng(dir.path(), "m.png", 8, 8, 1, 2, 3, 255);
  const std::string fifo = dir.path() + "/fifo.png";
  // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here.
  // Reading /dev/zero would never reach an end. Both check that a path is not simply opened and
  // read.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const double nan = std::nan("");
  struct Case {
    std::string path;
    double x, y, w;
  };
  const Case kCases[] = {
      {fifo, 0, 0, 0.1},
      {dir.path() + "/missing.png", 0, 0, 0.1},
      {"/dev/zero", 0, 0, 0.1},
      {WritePng(dir.path(), "wide.png", 2049, 1, 1, 2, 3, 255), 0, 0, 0.1},
      {mark, nan, 0, 0.1},
      {mark, 0, -0.1, 0.1},
      {mark, 1.5, 0, 0.1},
      {mark, 0, 0, 0},
      {mark, 0, 0, nan},
      {mark, 0, 0, 1.5},
  };
  auto p = Previewing();
  ASSERT_NE(nullptr, p);
  J().Take();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.path << " " << c.x << " " << c.y << " " << c.w);
    // The time limit is part of the contract: a refusal must not wait on the file. The steady
    // clock is not affected by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-2, p->addWatermarkWithPath(c.path, c.x, c.y, c.w));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(1));
  }
  EXPECT_EQ(0, Peer::WatermarkCount(*p));
  EXPECT_TRUE(J().With("wmbuf").empty());
  // The edges are drawn.
  EXPECT_EQ(0, p->addWatermarkWithPath(mark, 1, 1, 1));
  EXPECT_EQ(1u, J().With("wmbuf").size());
  p->destory();
  // The same picture with valid values, so the -4 can come only from the destroyed state.
  EXPECT_EQ(-4, p->addWatermarkWithPath(mark, 0, 0, 0.1));
}

TEST_F(TavoLivePusherControlsTest, ViewWatermarksNeedPreviewBounds) {
  ::test::ScopedTempDir dir;
  const std::string mark = WritePng(dir.path(), "v.png", 20, 10, 1, 2, 3, 255);
  auto p = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, p);
  // An empty view gives the preview bounds of 0x0, and the positions of a view watermark are
  // relative to those bounds.
  auto host = TavoView::initWithFrame({{0, 0}, {0, 0}});
  p->startPreview(host);
  Peer::Drain(*p);
  // 0x0 bounds: nothing to divide by, nothing reaches the engine.
  p->addWaterMarkWithPath(mark, 0, 0, 10, 0);
  // The space in the prefix selects the AddWatermark lines and leaves the "wmbuf" lines out.
  EXPECT_TRUE(J().With("wm ").empty());
}

TEST_F(TavoLivePusherControlsTest, DynamicWatermarksCountOnlyLiveIds) {
  auto p = Previewing();
  ASSERT_NE(nullptr, p);
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    // Makes the plugin refuse. Four refusals are one more than the three places, so counting them
    // would show up in the calls after this.
    J().next_adon_id = -1;
  }
  // Refusals do not use up the places.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(-1, p->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
  EXPECT_EQ(0u, Peer::DynamicWatermarkCount(*p));
  {
    std::lock_guard<std::mutex> lock(J().mutex);
    J().next_adon_id = 10;
  }
  {
    // The add-on's start is the base clock's time in microseconds.
    rtc::ScopedSimulatedClock clock(1'700'000'000'000);
    J().Take();
    EXPECT_EQ(10, p->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
    EXPECT_EQ(std::vector<std::string>{"adon 1700000000000000"},
              J().With("adon"));
  }
  EXPECT_EQ(11, p->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
  EXPECT_EQ(12, p->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
  // With 10, 11 and 12 alive all the places are taken. This call never reaches the plugin:
  // otherwise it would use up 13, which is handed out later.
  EXPECT_EQ(-1, p->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
  // An id never handed out frees nothing.
  p->removeDynamicWaterMark(99);
  EXPECT_EQ(-1, p->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
  // Removing a live id reaches the engine and frees its place; the next add-on gets a new id, 13,
  // not 11 again.
  p->removeDynamicWaterMark(11);
  EXPECT_EQ(std::vector<std::string>{"adon-remove 11"},
            J().With("adon-remove"));
  EXPECT_EQ(13, p->addDynamicWaterMarkImageDataWithPath("a", 0, 0, 1, 1));
  // A new preview starts with no add-ons.
  EXPECT_EQ(0, p->stopPreview());
  Peer::Drain(*p);
  EXPECT_EQ(0, p->startPreview(TavoView::initWithFrame({{0, 0}, {90, 160}})));
  Peer::Drain(*p);
  EXPECT_EQ(0u, Peer::DynamicWatermarkCount(*p));
}

TEST_F(TavoLivePusherControlsTest, VolumesReachTheEngineOnlyOnALevelChange) {
  auto p = Previewing();
  ASSERT_NE(nullptr, p);
  struct Case {
    int volume;
    int result;
    const char* engine;  // "" for no call
  } const kCases[] = {
      {101, -2, ""},       {-1, -2, ""},        {55, 0, ""},
      {60, 0, "volume 6"}, {15, 0, "volume 1"}, {5, 0, ""},
      {0, 0, "volume 0"},  {20, 0, "volume 2"}, {100, 0, "volume 10"}};
  // The engine works in steps of ten. The volume starts at 50, so 55 is still level 5 and causes
  // no call; 60 gives 6 and 15 gives 1. The 5 is accepted without a call, and the 0 after it does
  // reach the engine. Each row depends on the ones before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.volume);
    J().Take();
    EXPECT_EQ(c.result, p->setCaptureVolume(c.volume));
    const auto calls = J().With("volume");
    EXPECT_EQ(*c.engine ? std::vector<std::string>{c.engine}
                        : std::vector<std::string>{},
              calls);
  }
  // The pairs mark the upper ends: 7 is the last voice mode and 8 the last reverb mode.
  EXPECT_EQ(-2, p->setAudioEffectVoiceChangeMode(8));
  EXPECT_EQ(0, p->setAudioEffectVoiceChangeMode(7));
  EXPECT_EQ(-2, p->setAudioEffectReverbMode(9));
  EXPECT_EQ(0, p->setAudioEffectReverbMode(8));
  EXPECT_EQ(-1, p->setLiveMixTranscodingConfig({}));
}

TEST_F(TavoLivePusherControlsTest, VideoOnlyRefusesAudioCallsInTheirOrder) {
  auto config = TavoLivePushConfig::init();
  config->videoOnly = true;
  auto p = TavoLivePusher::initWithConfig(config);
  ASSERT_NE(nullptr, p);
  p->pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
  // Music is marked as playing, so that stopBGMAsync cannot be refused merely because there is
  // nothing to stop.
  p->bgmTypeChangedWithStatus(TavoLivePushBGMStatusPlaying);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  // Bounds come before every state rule.
  EXPECT_EQ(-2, p->setCaptureVolume(101));
  EXPECT_EQ(-4, p->setCaptureVolume(60));
  EXPECT_EQ(-4, p->setBGMVolume(60));
  EXPECT_EQ(-4, p->stopBGMAsync());
  EXPECT_EQ(-4, p->startBGMWithMusicPathAsync("/m/a.mp3"));
  EXPECT_EQ(-4, p->setAudioEffectReverbMode(1));
  // Each refused call logs its own name, which ties the -4 to the video-only rule.
  for (const char* line :
       {"setCaptureVolume Video Only", "setBGMVolume Video Only",
        "stopBGMAsync Video Only", "startBGMWithMusicPathAsync Video Only",
        "setAudioEffectReverbMode Video Only"}) {
    EXPECT_EQ(1, log.Count(line)) << line;
  }
  EXPECT_TRUE(J().With("volume").empty());
  EXPECT_TRUE(J().With("bgm").empty());
}

TEST_F(TavoLivePusherControlsTest,
       MusicStartWhilePausedResumesStopsThenStarts) {
  auto p = Previewing();
  ASSERT_NE(nullptr, p);
  test::LogRecorder log(rtc::LS_VERBOSE, test::kFrontEndLogChannel);
  EXPECT_EQ(-2, p->startBGMWithMusicPathAsync(std::nullopt));
  // Not playing: no pause.
  TavoPushDebugLog::setDebugViewShown(true);
  // Lines of earlier calls are dropped, so the comparison below sees those of pauseBGM alone.
  TavoPushDebugLog::clearLines();
  EXPECT_EQ(-4, p->pauseBGM());
  const auto lines = TavoPushDebugLog::lines();
  TavoPushDebugLog::setDebugViewShown(false);
  EXPECT_EQ((std::vector<std::string>{"PauseBGM", "PauseBGM Sequence Error"}),
            lines);

  EXPECT_EQ(0, p->startBGMWithMusicPathAsync("/m/a.mp3"));
  Peer::Drain(*p);
  // The text is matched literally, spelling included. Both volumes are still at their starting
  // value of 50.
  EXPECT_EQ(1, log.Count("value:playBGM captureVolume=50 bgmVolumw=50 "
                         "isOpen=true useVantelPlayer=false"));
  // The pause is reported by hand; the journal is cleared afterwards so that the lines of the
  // first start do not mix with the second.
  p->bgmTypeChangedWithStatus(TavoLivePushBGMStatusPaused);
  J().Take();
  EXPECT_EQ(0, p->startBGMWithMusicPathAsync("/m/b.mp3"));
  Peer::Drain(*p);
  std::vector<std::string> order;
  // Keeps the music and headset lines in the order they arrived and drops the rest, such as volume
  // calls, whose place does not matter here.
  for (const auto& l : J().Take()) {
    if (l.rfind("bgm", 0) == 0 || l.rfind("headset", 0) == 0)
      order.push_back(l);
  }
  EXPECT_EQ((std::vector<std::string>{"bgm resume", "bgm stop", "headset 0",
                                      "bgm start /m/b.mp3"}),
            order);
  // Only a start from no music is reported as a play.
  EXPECT_EQ(1, log.Count("value:playBGM captureVolume"));
}

TEST_F(TavoLivePusherControlsTest, MessagesCountUtf8BytesAndNeedAPush) {
  auto p = Previewing();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(-4, p->sendMessage("x", 1, 0, false));
  // Destroys the previewing pusher before Pushing() creates the next one.
  p.reset();
  p = Pushing();
  ASSERT_NE(nullptr, p);
  // 1334 characters of three bytes make 4002 bytes, over the limit of 4000, although the number of
  // characters is far below it.
  std::string cjk;
  for (int i = 0; i < 1334; ++i)
    cjk += "\xe4\xb8\xad";  // U+4E2D, three bytes
  struct Case {
    std::optional<std::string> msg;
    int result;
  } const kCases[] = {{std::string(4000, 'a'), 0},
                      {std::string(4001, 'a'), -2},
                      {cjk, -2},
                      {std::string(), 0},
                      {std::nullopt, -2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.msg ? c.msg->size() : -1);
    EXPECT_EQ(c.result, p->sendMessage(c.msg, 3, 0, false));
  }
  EXPECT_EQ(-2, p->sendMessage("m", -1, 0, false));
  EXPECT_EQ(-2, p->sendMessage("m", 3, -1, false));
  Peer::Drain(*p);
  // One line for the whole table: the empty message is accepted with 0 but nothing is sent for it,
  // and the refused ones do not get this far.
  EXPECT_EQ(std::vector<std::string>{"sei 4000 repeat=3 delay=0 gdelay=0"},
            J().With("sei"));

  // The delay information goes out as a message of its own.
  J().Take();
  // Raised through the engine's own event path, so no sendMessage call is involved. The repeat of
  // 10 and gdelay=1 tell the result from an application message.
  Peer::Engine(*p)->events().NotifyEvent(kTavoEventPushDelayInfo, 11, 22, 33,
                                         44);
  Peer::Drain(*p);
  EXPECT_EQ(std::vector<std::string>{"sei 13 repeat=10 delay=0 gdelay=1"},
            J().With("sei"));
}

TEST_F(TavoLivePusherControlsTest, SnapshotsGoToTheDelegateOnlyWhenOneIsSet) {
  auto p = Previewing();
  ASSERT_NE(nullptr, p);
  p->snapshot(0, 100);  // nothing
  // Two pixels of four bytes make a row of 8 bytes.
  const int32_t strides[4] = {8, 8, 8, 8};
  auto frame = std::make_shared<duv::VideoFrame>(
      2, 2, strides, avcore::kImageFormatRGBA, 0, 0);
  memset(frame->data, 7, frame->size);
  // Watches the frame without keeping it alive. The move below gives away the one strong
  // reference, so an expired pointer proves that nothing has kept the frame.
  std::weak_ptr<duv::VideoFrame> weak = frame;
  // Without a delegate the frame is released at once.
  Peer::DeliverSnapshot(*p, std::move(frame));
  EXPECT_TRUE(weak.expired());

  struct Shots : TavoLivePusherSnapshotDelegate {
    void onSnapshot(TavoLivePusher&,
                    const std::shared_ptr<TavoImage>& image) override {
      // The delivery may come on another thread than the test's, hence the lock around the list
      // and the wake-up after it.
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(image);
      cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<TavoImage>> images;
  };
  auto shots = std::make_shared<Shots>();
  p->setSnapshotDelegate(shots);
  frame = std::make_shared<duv::VideoFrame>(2, 2, strides,
                                            avcore::kImageFormatRGBA, 0, 0);
  memset(frame->data, 9, frame->size);
  Peer::DeliverSnapshot(*p, std::move(frame));
  std::unique_lock<std::mutex> lock(shots->mutex);
  // The predicate is checked before waiting, so a picture delivered before this line is not
  // missed. The 20 seconds are an upper limit, not a delay.
  ASSERT_TRUE(shots->cv.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return !shots->images.empty(); }));
  EXPECT_EQ(2, shots->images[0]->width);
  // 2 x 2 pixels of four bytes are 16 bytes, all with the 9 written into the frame.
  EXPECT_EQ(std::vector<uint8_t>(16, 9), shots->images[0]->rgba);
}

// Application threads change settings while engine events arrive; the
// sanitizers judge the stored values.
TEST_F(TavoLivePusherControlsTest, SettersAndEventsFromSeveralThreads) {
  auto config = TavoLivePushConfig::init();
  // Without the custom mode the bitrate calls in the loop would be refused and their stored value
  // would never change.
  config->qualityMode = 2;
  auto p = Pushing(config);
  ASSERT_NE(nullptr, p);
  auto* engine = Peer::Engine(*p);
  constexpr int kRounds = 40;
  // Run by both threads on the same pusher. The seed shifts the parity, so in the same round one
  // thread zooms in by 0.5 and the other out. The captures by reference hold because both threads
  // are joined before the test ends.
  auto setters = [&](int seed) {
    for (int i = 0; i < kRounds; ++i) {
      p->setZoom((i + seed) % 2 ? 0.5f : -0.5f);
      p->switchCamera();
      p->setFlash(i % 2);
      p->setPushMirror(i % 2);
      p->setTargetVideoBitrate(1000 + i);
      // The remainder modulo 101 keeps the volumes within 0 to 100, so these calls pass the bounds
      // check.
      p->setCaptureVolume((i * 7 + seed) % 101);
      p->setBGMVolume((i * 3) % 101);
      p->getCurrentZoom();
    }
  };
  std::thread a(setters, 0);
  std::thread b(setters, 1);
  for (int i = 0; i < kRounds; ++i) {
    // The events come from the test's thread while the other two are changing settings.
    engine->events().NotifyEvent(kTavoEventPushDelayInfo, i);
    engine->events().NotifyEvent(kTavoEventPreviewStarted);
  }
  // Joined before draining, so that no setter can queue more work afterwards.
  a.join();
  b.join();
  Peer::Drain(*p);
  // The final factor depends on how the threads interleave, but as steps out of range are refused
  // it must end between 1 and the camera's limit of 4.
  const float zoom = p->getCurrentZoom();
  EXPECT_GE(zoom, 1.0f);
  EXPECT_LE(zoom, 4.0f);
}

}  // namespace tavo_api::test_controls
