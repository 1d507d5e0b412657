/*
 * Drives the overlay through its public calls and compares the texts, frames and alphas it keeps,
 * with the clock, refresh timer and hardware readings under the test's control. The overlay is one
 * instance per process, so the fixture resets it before and after a test. A refresh runs when a
 * test takes the tick the window last handed to the scheduler and calls it. The pusher tests add a
 * temporary HOME and fake plugins, and check when an init installs a data source and what drops
 * it. The last suite needs a process where nothing has asked for the instance yet.
 */
#include "api/pusher/debug/tavo_push_floating_window.h"

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "api/pusher/tavo_push_debug_log.h"
#include "core/cloud_config.h"
#include "gtest/gtest.h"
#include "platform/foundation/application.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace tavo_debug::test_overlay {

using Window = TavoPushFloatingWindow;

// The overlay with a hand-driven refresh timer and fixed CPU and memory.
class OverlayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the tick instead of running it, so time moves when the test says so. There is one
    // slot: a newly scheduled tick replaces the one before it.
    Window::setScheduler([this](int64_t delay_ms, std::function<void()> t) {
      EXPECT_EQ(Window::kRefreshIntervalMs, delay_ms);
      pending_ = std::move(t);
    });
    Window::setHardwareReader([this] { return hardware_; });
    Window::setScreenBounds({375, 812});
    window_ = Window::sharedInstance();
    window_->resetForTesting();
  }
  // The scheduler and the reader capture this fixture, and the window outlives it, so both must be
  // unhooked before the fixture is destroyed.
  void TearDown() override {
    window_->resetForTesting();
    Window::setScheduler(nullptr);
    Window::setHardwareReader(nullptr);
  }
  // One 3 s tick of the refresh timer, as the main queue would run it.
  void Tick() {
    // The clock moves first, so the tick sees a time 3 s later than the previous one.
    clock_.AdvanceMs(Window::kRefreshIntervalMs);
    // Taken out of the slot before it runs, because the tick schedules its successor, which
    // assigns pending_ while the tick is still executing.
    auto tick = std::move(pending_);
    pending_ = nullptr;
    // A failed ASSERT here returns from Tick, not from the calling test, which carries on.
    ASSERT_TRUE(tick) << "no refresh scheduled";
    tick();
  }
  // Formats in local time, so the expected stamps follow the time zone of the machine running the
  // test. Milliseconds are cut off by the division.
  static std::string Clock(int64_t ms) {
    const time_t s = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&s, &local);
    char buf[16];
    strftime(buf, sizeof(buf), "%H:%M:%S", &local);
    return buf;
  }

  rtc::ScopedSimulatedClock clock_{1'700'000'001'000};
  Window* window_ = nullptr;
  std::function<void()> pending_;
  // CPU and memory, in that order. The reader looks here on each call, so a test changes the next
  // reading by assigning this pair.
  std::pair<float, float> hardware_{12.5f, 100.0f};
};

TEST_F(OverlayFixture, LogPageStampsTimeAndThread) {
  window_->addDebugLog("before the overlay exists");
  window_->show();
  const std::string t1 = Clock(1'700'000'001'000);
  // The main queue call takes a plain function pointer and a void*, so the lambda cannot capture
  // and the window travels in this struct. It may live on the stack because the call waits.
  struct Ctx {
    Window* w;
  } ctx{window_};
  platform::RunOnMainQueueAndWait(
      [](void* c) { static_cast<Ctx*>(c)->w->addDebugLog("first"); }, &ctx);
  clock_.AdvanceMs(1000);
  const std::string t2 = Clock(1'700'000'002'000);
  // Joined at once, so "second" is in the log before the next call and the order of lines is
  // fixed.
  std::thread([&] { window_->addDebugLog("second"); }).join();
  window_->addDebugLog(std::nullopt);
  const std::string text = window_->logText();
  // The text stops before the second thread's number, which is not known in advance. It is parsed
  // from the log, and the whole text is then rebuilt with it, which also proves that the early
  // line and the nullopt left nothing behind.
  const std::string head =
      "Start Debug...\n\n[" + t1 + "]<thread:1> first\n\n[" + t2 + "]<thread:";
  // rfind with position 0 tests for a prefix. It is an ASSERT because the substr below would throw
  // on a text shorter than head.
  ASSERT_EQ(0u, text.rfind(head, 0)) << text;
  const int other = std::stoi(text.substr(head.size()));
  EXPECT_GE(other, 2);
  EXPECT_EQ(head + std::to_string(other) + "> second\n", text);
  window_->clearLog();
  EXPECT_EQ("Start Debug...\n", window_->logText());
}

TEST_F(OverlayFixture, DataListListsTheSnapshotOrEmptyData) {
  // Fields not set here must show as 0 in the expected text. The distinct small values 3 and 7
  // show that each lands on its own line.
  TavoPushDebugInfo info;
  info.url = "rtmp://h/live/s";
  info.cpu = 12.5f;
  info.memory = 80.25f;
  info.resolution = "540P";
  info.audioChannel = 1;
  info.samplerate = 48000;
  info.audioEncoderMode = 1;
  info.videoEncoderMode = 1;
  info.allUploadBitrate = 864;
  info.videoUploadBitrate = 800;
  info.audioUploadBitrate = 64;
  info.videoWidth = 544;
  info.videoHeight = 960;
  info.audioEncodeBuffer = 3;
  info.latestUploadSendTime = 7;
  const std::string expected =
      "URL : rtmp://h/live/s\n"
      "\n<System Data>\n"
      "CPU : 12.50%          MEM : 80.25MB\n"
      "\n<Basic Data>\n"
      "Channel : 1, SampleRate: 48000\n"
      "AudioEncoderMode : 1\n"
      "VideoEncoderMode : 1\n"
      "RES : 540P          UploadBitrate : 864kb/s\n"
      "VideoUploadBitrate : 800kb/s          AudioUploadBitrate : 64kb/s\n"
      "Width : 544, Heigth: 960\n"
      "AudioEncodeBitrate: 0, VideoEncodeBitrate: 0\n"
      "\n<Queue Buffer>\n"
      "VideoRender : 0\n"
      "VideoEncode : 0          AudioEncode : 3\n"
      "VideoUpload : 0          AudioUpload : 0\n"
      "\n<FPS>\n"
      "VideoCapture : 0          VideoRender : 0\n"
      "VideoEncode : 0          VideoUpload : 0\n"
      "\n<Drop Packet>\n"
      "VideoUpload : 0          AudioUpload : 0\n"
      "\n<Bitrate Control>\n"
      "AudioUploadLast : 0 Kbps\n"
      "VideoUploadLast : 0 Kbps\n"
      "BufferSizeLast : 0\n"
      "SendTimeLast : 7\n";
  EXPECT_EQ(expected, TavoPushFloatingWindow::dataListTextFor(info));

  window_->show();
  Tick();
  EXPECT_EQ("Empty Data", window_->dataListText());
  int calls = 0;
  // Captures locals by reference, so it must be replaced or dropped before the test returns; the
  // next startUpdateDebugData does that.
  window_->startUpdateDebugData([&] {
    ++calls;
    return std::make_shared<TavoPushDebugInfo>(info);
  });
  Tick();
  EXPECT_EQ(expected, window_->dataListText());
  // The chart page took the same snapshot, though it is not open.
  EXPECT_EQ(5u,
            window_->chartView()->withChart(TavoPushDebugChartView::kVideoFps,
                                            [](const TavoPushLineChartView& v) {
                                              return v.primitives().size();
                                            }));
  window_->startUpdateDebugData([] { return nullptr; });  // replaces
  Tick();
  EXPECT_EQ("Empty Data", window_->dataListText());
  // One refresh ran while the first source was installed, so one call: installing does not pull an
  // extra snapshot, and a replaced source is not asked again.
  EXPECT_EQ(1, calls);
  // Removed: the timer's next tick is stale and the data source is gone.
  window_->remove();
  EXPECT_FALSE(window_->hasDebugData());
  // A tick already handed to the scheduler cannot be called back by remove, so it has to find out
  // for itself that it is out of date and end the chain.
  auto stale = std::move(pending_);
  ASSERT_TRUE(stale);
  stale();
  EXPECT_FALSE(pending_) << "a removed overlay schedules nothing";
}

TEST_F(OverlayFixture, PanelShowsValuesAndColouredChanges) {
  window_->show();
  // Before the first refresh the label holds a placeholder with one decimal and no sign, unlike
  // the "+0.00" of a real zero change.
  EXPECT_EQ("0.0", window_->changeCPULabel().text);
  struct PanelStep {
    float cpu;
    const char* now;
    const char* change;
    const char* color;
  };
  // Changes are measured against the previous reading, starting from 0: 0 to 30 gives +30.00, 30
  // to 25 gives -5.00, and 25 to 25 gives +0.00. No change counts as a rise, hence the plus sign
  // and red.
  const PanelStep kSteps[] = {
      {30, "30.00", "+30.00", "red"},  // the first shows the whole value
      {25, "25.00", "-5.00", "green"},
      {25, "25.00", "+0.00", "red"},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.now);
    hardware_ = {s.cpu, 50};
    Tick();
    EXPECT_EQ(s.now, window_->currentCPULabel().text);
    EXPECT_EQ(s.change, window_->changeCPULabel().text);
    EXPECT_EQ(s.color, window_->changeCPULabel().color);
  }
  EXPECT_EQ("50.00", window_->currentMemLabel().text);
  EXPECT_EQ("+0.00", window_->changeMemLabel().text);
  const auto texts = window_->panelTexts();
  // Nine grid cells plus four buttons. The first cell is the application name, which depends on
  // the process, so the comparison below starts at the second.
  ASSERT_EQ(13u, texts.size());
  EXPECT_EQ((std::vector<std::string>{
                "当前", "变化", "CPU(%)", "25.00", "+0.00", "MEM(MB)", "50.00",
                "+0.00", "一", "日志查看", "数据列表", "图表调试"}),
            std::vector<std::string>(texts.begin() + 1, texts.end()));
  EXPECT_STREQ("调试", Window::ballTitle());
}

// Lines from several threads while the refresh runs: each kept once, in
// each writer's order.
TEST_F(OverlayFixture, LinesFromThreadsDuringRefreshes) {
  window_->show();
  window_->startUpdateDebugData(
      [] { return std::make_shared<TavoPushDebugInfo>(); });
  auto writer = [&](const char* tag) {
    for (int i = 0; i < 200; ++i)
      window_->addDebugLog(std::string(tag) + std::to_string(i));
  };
  std::thread a(writer, "a"), b(writer, "b");
  // Calls the refresh directly rather than through Tick, so the clock stands still while refreshes
  // overlap the two writers.
  for (int i = 0; i < 20; ++i)
    window_->updateTimerAction();
  a.join();
  b.join();
  const std::string text = window_->logText();
  for (const char* tag : {"a", "b"}) {
    size_t at = 0;
    for (int i = 0; i < 200; ++i) {
      // Searching on from the last match enforces the writer's order. The "> " in front and the
      // newline behind keep "a1" from matching inside "a10". The 400 lines stay well under
      // kMaxLogEntries, so none may be trimmed.
      at = text.find(std::string("> ") + tag + std::to_string(i) + "\n", at);
      ASSERT_NE(std::string::npos, at) << tag << i;
    }
  }
}

TEST_F(OverlayFixture, BallPanelPagesHitTestAndDrag) {
  window_->show();
  EXPECT_EQ(0, window_->currentActiveView());
  // The ball starts at the left edge with its top at half the screen height, 812 / 2 = 406.
  EXPECT_EQ((TavoRect{{0, 406}, {50, 50}}), window_->ballFrame());
  // The ball's frame and a 10-point border take touches.
  EXPECT_TRUE(window_->hitTest({59, 430}));
  // The right limit is 50 + 10 = 60, so 59 is in and 61 is out. The top limit is 406 - 10 = 396,
  // so 397 is in and 395 is out.
  EXPECT_FALSE(window_->hitTest({61, 430}));
  EXPECT_TRUE(window_->hitTest({25, 397}));
  EXPECT_FALSE(window_->hitTest({25, 395}));

  // Dragged 100 points right, the hidden panel travels along.
  const TavoRect panel = window_->panelFrame();
  window_->touchesMoved(100, 0);
  window_->touchesEnded();
  EXPECT_EQ(100, window_->ballFrame().origin.x);
  EXPECT_EQ(panel.origin.x + 100, window_->panelFrame().origin.x);
  EXPECT_FALSE(window_->lastMoveAnimated());
  window_->touchesMoved(20, 0);  // at 120 on a 375-point screen: stays
  window_->touchesEnded();
  EXPECT_EQ(120, window_->ballFrame().origin.x);
  EXPECT_FALSE(window_->lastMoveAnimated());
  // A drag step follows the finger even off the screen, 120 - 140 = -20; the correction waits for
  // touchesEnded.
  window_->touchesMoved(-140, 0);  // dropped at -20: back to 3
  EXPECT_EQ(-20, window_->ballFrame().origin.x);
  window_->touchesEnded();
  EXPECT_EQ(3, window_->ballFrame().origin.x);
  EXPECT_TRUE(window_->lastMoveAnimated());
  // Far off screen, each axis is brought back by itself.
  window_->touchesMoved(5000, -9000);
  window_->touchesEnded();
  // x would be 5003 and stops at 375 - 50 - 3 = 322, so the right edge keeps its 3 points. y would
  // be far negative and stops at 3.
  EXPECT_EQ((TavoRect{{322, 3}, {50, 50}}), window_->ballFrame());

  window_->tapBall();
  EXPECT_EQ(1, window_->currentActiveView());
  const TavoRect p = window_->panelFrame();
  // The panel travelled with the ball through those drags, so opening it must bring its own,
  // different frame back inside the 3-point margin.
  EXPECT_GE(p.origin.x, 3);
  EXPECT_LE(p.origin.x + p.size.width, 372);
  EXPECT_GE(p.origin.y, 3);
  EXPECT_EQ(p.origin.x - 10, window_->activeFrame().origin.x);

  window_->openPage(Window::kLogPage);
  EXPECT_EQ(2, window_->currentActiveView());
  // A 45-point margin for a 320-point wide screen, scaled to 375: 52.734375. That value is exact
  // in binary, so the frames can be compared with ==.
  const double margin = 45.0 * 375 / 320;
  EXPECT_EQ((TavoRect{{0, margin}, {375, 812 - 2 * margin}}),
            window_->pageFrame());
  EXPECT_EQ((TavoRect{{-10, margin - 10}, {395, 812 - 2 * margin + 20}}),
            window_->activeFrame());
  window_->addDebugLog("kept");
  // Hidden with the page open and shown again: same page, same log.
  const std::string log = window_->logText();
  window_->remove();
  // The point lies inside the open page's frame, so it is being hidden that lets the touch
  // through.
  EXPECT_FALSE(window_->hitTest({100, 300}));
  window_->show();
  EXPECT_EQ(Window::kLogPage, window_->currentPage());
  EXPECT_EQ(log, window_->logText());
  // Leaving goes back one level at a time: page to panel, then panel to ball.
  window_->closePage();
  window_->tapPanelBack();
  EXPECT_EQ(0, window_->currentActiveView());
}

TEST_F(OverlayFixture, DimmingAfterTenSecondsUntilTouched) {
  window_->show();
  Tick();  // 3 s
  Tick();  // 6 s
  Tick();  // 9 s
  EXPECT_EQ(1.0f, window_->ballAlpha());
  // Dimming is decided in a refresh, not when the 10 s run out, so it shows at the tick at 13 s.
  clock_.AdvanceMs(1000);  // exactly 10 s before the next tick... +3 = 13
  Tick();
  EXPECT_EQ(0.5f, window_->ballAlpha());
  EXPECT_EQ(0.5f, window_->panelAlpha());
  // A touch on the ball and a drag step bring it back.
  EXPECT_TRUE(window_->hitTest({25, 430}));
  window_->touchesMoved(1, 0);
  EXPECT_EQ(1.0f, window_->ballAlpha());
  // Three ticks make 9 s since the drag step, still bright; the fourth makes 12 s and dims.
  for (int i = 0; i < 3; ++i)
    Tick();
  EXPECT_EQ(1.0f, window_->ballAlpha()) << "9 s after the touch";
  Tick();
  EXPECT_EQ(0.5f, window_->ballAlpha());
  // A page on screen is never dimmed.
  window_->tapBall();
  window_->openPage(Window::kTextPage);
  // Five ticks are 15 s without a touch, past the limit. The views were dimmed just before, so
  // opening the page must also have restored full alpha.
  for (int i = 0; i < 5; ++i)
    Tick();
  EXPECT_EQ(1.0f, window_->panelAlpha());
}

// The pusher's side: the overlay flag, the data source and its snapshots.
class PusherOverlayTest : public OverlayFixture {
 public:
  // Public because HiddenOverlayTest, which does not derive from this fixture, uses it too.
  class DebugNullPlugin : public engine::FakePlugin {
   public:
    DebugNullPlugin(avcore::MicroCoreHandler* core, int id)
        : FakePlugin(core, id, "nl") {}
  };

 protected:
  void SetUp() override {
    OverlayFixture::SetUp();
    // Copied into a string, since the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* home = getenv("HOME"))
      old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    TavoLivePusherTestPeer::UseShippedPlugins();
    TavoLivePusherTestPeer::SetPluginSetMaker([] {
      return engine::FakePluginSet<DebugNullPlugin>([](int) { return true; });
    });
    TavoPushDebugLog::clearLines();
  }
  void TearDown() override {
    // Comes first because an installed data source owns its pusher. A test that ended early may
    // have left one, and it should go before the plugin maker and configuration are reset.
    TavoLivePusher::hideDebugView();
    TavoPushDebugLog::setSink(nullptr);
    TavoPushDebugLog::clearLines();
    TavoLivePusherTestPeer::SetPluginSetMaker(
        [] { return engine::PluginSet(); });
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
    OverlayFixture::TearDown();
  }
  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(PusherOverlayTest, ShowThenInitFeedsSnapshotsWithTheUrl) {
  // Must come before the init: a pusher installs its data source during init, and only if the
  // overlay has been asked for by then.
  TavoLivePusher::showDebugView();
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  EXPECT_TRUE(window_->hasDebugData());
  EXPECT_NE(std::string::npos, window_->logText().find("> Pusher Init, "));
  Tick();
  // The source is already working before any push, so the URL line is there but empty.
  EXPECT_EQ(0u, window_->dataListText().rfind("URL : \n", 0));
  ASSERT_EQ(0,
            pusher->startPreview(TavoView::initWithFrame({{0, 0}, {96, 160}})));
  ASSERT_EQ(0, pusher->startPushWithURL("rtmp://127.0.0.1:1/live/s"));
  TavoLivePusherTestPeer::Drain(*pusher);
  auto info = pusher->debugInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ("rtmp://127.0.0.1:1/live/s", info->url);
  EXPECT_EQ(info->videoUploadBitrate + info->audioUploadBitrate,
            info->allUploadBitrate);
  Tick();
  EXPECT_EQ(0u, window_->dataListText().rfind(
                    "URL : rtmp://127.0.0.1:1/live/s\n", 0));

  // Installed, the data source keeps the pusher alive; hiding the overlay
  // drops it and the pusher with it.
  std::weak_ptr<TavoLivePusher> weak = pusher;
  pusher->stopPush();
  pusher.reset();
  EXPECT_FALSE(weak.expired());
  TavoLivePusher::hideDebugView();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(window_->hasDebugData());
}

TEST_F(PusherOverlayTest, InitBeforeShowOrShowAgainFeedsNothing) {
  auto early = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, early);
  TavoLivePusher::showDebugView();
  EXPECT_FALSE(window_->hasDebugData());
  // Log lines do not go through the data source, so this one reaches the log page while the data
  // list stays empty.
  early->pause();  // writes a debug line, refused or not
  Tick();
  EXPECT_EQ("Empty Data", window_->dataListText());
  EXPECT_NE(std::string::npos, window_->logText().find("> Pause\n"));
  early->destory();

  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  EXPECT_TRUE(window_->hasDebugData());
  TavoLivePusher::hideDebugView();
  TavoLivePusher::showDebugView();
  EXPECT_FALSE(window_->hasDebugData()) << "only an init installs it";
  Tick();
  EXPECT_EQ("Empty Data", window_->dataListText());
  // destory removes whichever data source is installed.
  auto last = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, last);
  EXPECT_TRUE(window_->hasDebugData());
  // The installed source belongs to last, yet destory on the older pusher drops it: the window
  // holds a single source and does not check whose it is.
  pusher->destory();
  EXPECT_FALSE(window_->hasDebugData());
  last->destory();
}

// Never shown: a pusher's whole life leaves no overlay and no line. Its own
// suite, so that its process has not shown the overlay before.
TEST(HiddenOverlayTest, NoShowNoWindowNoLines) {
  // resetForTesting does not help here, as the question is whether the instance was ever made. The
  // fixture's SetUp makes it, so any earlier fixture test in this process leads to the skip.
  if (Window::instanceExists())
    GTEST_SKIP() << "another suite in this process showed the overlay";
  ::test::ScopedTempDir home;
  const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  TavoLivePusherTestPeer::UseShippedPlugins();
  TavoLivePusherTestPeer::SetPluginSetMaker([] {
    return engine::FakePluginSet<PusherOverlayTest::DebugNullPlugin>(
        [](int) { return true; });
  });
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  ASSERT_NE(nullptr, pusher);
  // Results are ignored from here on; what counts is that these paths run without creating the
  // window or writing a line.
  pusher->startPreview(TavoView::initWithFrame({{0, 0}, {96, 160}}));
  pusher->startPushWithURL("rtmp://127.0.0.1:1/live/s");
  TavoLivePusherTestPeer::Drain(*pusher);
  pusher->switchCamera();
  pusher->stopPush();
  pusher->destory();
  EXPECT_FALSE(Window::instanceExists());
  EXPECT_TRUE(TavoPushDebugLog::lines().empty());
  // The maker is process-wide, so it is put back for whatever runs next.
  TavoLivePusherTestPeer::SetPluginSetMaker([] { return engine::PluginSet(); });
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace tavo_debug::test_overlay
