/*
 * Exercises the interactive-mode pusher over its whole life: creation, preview, push, pause,
 * notices, timers and teardown. A scripted engine records the calls made to it, while a recording
 * delegate and a reporter show what reaches the application and the monitoring. Engine results and
 * timers are delivered through queues on a clock that the tests move, so a result is checked after
 * AdvanceMs or after a bounded wait. Tests that look past teardown keep an extra reference to the
 * inner pusher, since destory on the public one ends it without necessarily freeing it. Several
 * checks rely on clearing the journal just before the call of interest.
 */
#include "api/rtc/tavo_rtc_live_pusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/pusher/tavo_view.h"
#include "api/rtc/engine_device_monitor_ios.h"
#include "api/rtc/tavo_rtc_external_input.h"
#include "api/rtc/tavo_rtc_external_input_testing.h"
#include "api/rtc/testing/rtc_pusher_test_support.h"
#include "platform/audio/audio_session.h"
#include "platform/foundation/application.h"
#include "platform/foundation/reachability.h"
#include "testing/log_recorder.h"

namespace tavo::rtc_testing::test_rtc_pusher {

// Journal lines that begin with one of `names`, in order.
std::vector<std::string> LinesOf(const ScriptedRtcEngine& engine,
                                 const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& line : engine.JournalLines()) {
    for (const auto& name : names) {
      if (line.rfind(name + "(", 0) == 0) {
        out.push_back(line);
        // Stops at the first matching name, so a line is listed once even if the caller names the
        // same call twice.
        break;
      }
    }
  }
  return out;
}

// Polls `done` (re-checking the queues' timers) for up to 20 s.
template <typename F>
bool WaitUntil(F done) {
  // The sleep gives the queues' worker threads a chance to run between polls. The time is real,
  // not the tests' clock, so the limit holds even if a timer is stuck.
  for (int i = 0; i < 20000; ++i) {
    if (done())
      return true;
    platform::dispatch_time_source_advanced();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look after the last sleep, so that work finished during it still counts.
  return done();
}

std::shared_ptr<TavoImage> PauseImage(int w, int h) {
  auto image = std::make_shared<TavoImage>();
  image->width = w;
  image->height = h;
  // Four bytes a pixel; the cast comes first so that the product is computed in size_t and not in
  // int. A 6 by 3 image gets 72 bytes.
  image->rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  // A varying pattern instead of one colour, so that a copy with shifted or swapped bytes would
  // differ from the original.
  for (size_t i = 0; i < image->rgba.size(); ++i)
    image->rgba[i] = static_cast<uint8_t>(i % 251);
  for (size_t i = 3; i < image->rgba.size(); i += 4)
    image->rgba[i] = 255;  // opaque, so the premultiplied copy keeps colour
  return image;
}

// Turns a report value into text for comparison. A double gets an "f" in front, so 4.5 becomes
// "f4.500000" and cannot pass for a string or an integer. An integer 11 and a string "11" do give
// the same text. A missing key gives a marker text, where at() would throw.
std::string ReportValue(const TavoLiveMonitorReport& r, const char* key) {
  auto it = r.params.find(key);
  if (it == r.params.end())
    return "<missing>";
  if (auto s = std::get_if<std::string>(&it->second))
    return *s;
  if (auto i = std::get_if<int64_t>(&it->second))
    return std::to_string(*i);
  if (auto d = std::get_if<double>(&it->second))
    return "f" + std::to_string(*d);
  return "bool";
}

class RtcLivePusherTest : public ::testing::Test, public RtcPusherHarness {
 protected:
  // The hooks and the reachability override outlive a single pusher. Resetting them here works
  // even when a test stopped early at a failed assertion, and keeps them out of the next test.
  void TearDown() override {
    TavoRTCLivePusher::setInputHooks({});
    platform::Reachability::SetStatusForTesting(std::nullopt);
  }
};

// ---- Creation and teardown ----

TEST_F(RtcLivePusherTest, CreationRefusesBadConfigurationsAndSetsUp) {
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  // A refused configuration gives null and no engine set-up.
  auto bad = InteractiveConfig();
  bad->setTargetVideoBitrate(99);
  EXPECT_EQ(nullptr, TavoRTCLivePusher::initWithConfig(bad));
  EXPECT_EQ(nullptr, TavoRTCLivePusher::initWithConfig(nullptr));
  EXPECT_TRUE(LinesOf(*engine, {"sharedInstance"}).empty());
  // One message for the low bitrate and one for the null configuration.
  EXPECT_EQ(2, log.Count("[TavoRTCLivePusher]Pusher Init Param Error"));

  // An exception during set-up gives null too.
  TavoRTCLivePusher::setInputHooks(
      {[](TavoRTCLivePusher&) { throw std::runtime_error("set-up"); }, {}});
  // The exception thrown by the hook must stay inside initWithConfig and turn into a null result.
  EXPECT_EQ(nullptr, TavoRTCLivePusher::initWithConfig(InteractiveConfig()));
  // Without this reset the creations below would run into the throwing hook as well.
  TavoRTCLivePusher::setInputHooks({});

  auto config = InteractiveConfig();
  config->videoHardEncoderCodec = 1;
  // Ends the current engine instance, so that the creation below has to set one up and the journal
  // shows it. The journal is cleared afterwards because releasing an engine writes lines too.
  TavoRTCEngineProxy::freeInstance();
  engine->ClearJournal();
  auto made = TavoRTCLivePusher::initWithConfig(config);
  ASSERT_TRUE(made);
  // Creation writes to the caller's own configuration: the 1 set above comes back as 0, and
  // getLivePusherConfig returns that same object.
  EXPECT_EQ(0, config->videoHardEncoderCodec);
  EXPECT_EQ(1, made->getLiveStatus());
  // The engine side holds its delegate as an interface, so it is cast back to compare the object
  // itself.
  EXPECT_EQ(made.get(),
            dynamic_cast<TavoRTCLivePusher*>(
                TavoRTCEngineProxy::sharedInstance()->pusherDelegate().get()));
  EXPECT_EQ(1u, LinesOf(*engine, {"sharedInstance"}).size());
  EXPECT_EQ(config, made->getLivePusherConfig());
  EXPECT_EQ("4.4.8", TavoRTCLivePusher::getSDKVersion());
  EXPECT_TRUE(std::regex_match(
      made->createUUID(),
      std::regex(
          "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ("", made->getTraceId());
  EXPECT_EQ(nullptr, made->getLivePushStatusInfo());
  made->destory();

  // A checker whose push status is past initialisation refuses: null, and
  // the engine is not set up. One at status 1 is taken over as it is.
  engine->ClearJournal();
  // The status checker is handed over by unique_ptr, so the pusher takes ownership of it and its
  // status decides whether creation may go on.
  auto busy = std::make_unique<TavoPusherStatusCheck>();
  busy->setPushStatus(TavoLivePushStatusPushing);
  EXPECT_EQ(nullptr, TavoRTCLivePusher::initWithConfig(InteractiveConfig(),
                                                       std::move(busy)));
  EXPECT_EQ(1, log.Count("TavoLivePusher Has Already Initialized"));
  EXPECT_TRUE(LinesOf(*engine, {"sharedInstance"}).empty());
  auto ready = std::make_unique<TavoPusherStatusCheck>();
  ready->setPushStatus(TavoLivePushStatusInitialized);
  auto again =
      TavoRTCLivePusher::initWithConfig(InteractiveConfig(), std::move(ready));
  ASSERT_TRUE(again);
  EXPECT_EQ(1, again->getLiveStatus());
  again->destory();
}

// Monitors of an engine, registered and removed through the hooks.
struct HookNetworkMonitor : ZephRTCSdk::DeviceMonitor {
  void OnNetworkStateChanged(bool) override {}
  void OnNetworkTypeChanged(int) override {}
};
// The callbacks are empty because the test counts registrations and sends no state changes.
struct HookAppMonitor : ZephRTCSdk::ZephEngineDeviceMonitorIOS {
  void OnApplicationStateChanged(bool) override {}
};

TEST_F(RtcLivePusherTest, HooksRegisterMonitorsOnceAndRemoveThemOnDestory) {
  auto network = std::make_shared<Zeph_RTC_Reachability>();
  auto system = ZephEngineSystemMonitor::init();
  HookNetworkMonitor net_monitor;
  HookAppMonitor app_monitor;
  int created = 0, destroyed = 0;
  // The hooks capture this test's locals by reference and register raw pointers to its monitors.
  // The pushers made here therefore have to be torn down before the test body ends.
  TavoRTCLivePusher::setInputHooks({[&](TavoRTCLivePusher&) {
                                      ++created;
                                      network->setMonitor(&net_monitor);
                                      system->setMonitor(&app_monitor);
                                    },
                                    [&](TavoRTCLivePusher&) {
                                      ++destroyed;
                                      network->removeMonitor(&net_monitor);
                                      system->removeMonitor(&app_monitor);
                                    }});
  // A refused creation registers nothing.
  auto bad = InteractiveConfig();
  bad->setTargetVideoBitrate(99);
  EXPECT_EQ(nullptr, TavoRTCLivePusher::initWithConfig(bad));
  // The configuration is checked before the hook runs, so there is nothing to remove after a
  // refusal.
  EXPECT_EQ(0, created);

  ASSERT_TRUE(Make());
  EXPECT_EQ(1, created);
  EXPECT_EQ(1u, network->getMonitorCount());
  EXPECT_EQ(1u, system->getMonitorCount());
  // The extra reference keeps the inner pusher alive past the public destory, so that destory can
  // be called on it a second time. The removal hook must still have run once.
  auto keep = rtc;
  pusher->destory();
  keep->destory();
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(0u, network->getMonitorCount());
  EXPECT_EQ(0u, system->getMonitorCount());
  pusher.reset();
  rtc.reset();
  last_made.reset();
  // The last reference goes here and the destructor runs. It must not repeat the removal that
  // destory has already done.
  keep.reset();
  EXPECT_EQ(1, destroyed) << "release after destory removes nothing again";
}

// Sees what reaches the input's entry points.
class PusherFrameRecorder : public TavoRTCExternalFrameObserver {
 public:
  // Installs itself and remembers the observer that was there; the destructor puts that one back.
  // Recorders must therefore end in the reverse order of their creation, as local variables do.
  PusherFrameRecorder()
      : previous_(TavoRTCSetExternalFrameObserverForTesting(this)) {}
  ~PusherFrameRecorder() override {
    TavoRTCSetExternalFrameObserverForTesting(previous_);
  }
  void OnVideoData(const uint8_t* data,
                   int width,
                   int height,
                   int size,
                   uint64_t pts,
                   int rotation) override {
    // Frames can come in on other threads while the test reads the list, so writing and reading
    // share this lock.
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back("video " + std::to_string(data != nullptr) + " " +
                     std::to_string(width) + "x" + std::to_string(height) +
                     " " + std::to_string(size) + " " + std::to_string(pts) +
                     " " + std::to_string(rotation));
    // Just the address is kept, to compare it with the sender's buffer. The bytes may be gone
    // after the call, so it must not be read through.
    last_video_ = data;
  }
  void OnPCMData(const uint8_t* data,
                 int size,
                 int rate,
                 int channels,
                 uint64_t pts) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back("audio " + std::to_string(size) + " " +
                     std::to_string(rate) + " " + std::to_string(channels) +
                     " " + std::to_string(pts));
    last_audio_ = data;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  const uint8_t* last_video_ = nullptr;
  const uint8_t* last_audio_ = nullptr;

 private:
  TavoRTCExternalFrameObserver* previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(RtcLivePusherTest, OwnInputTakesFramesAndEndsThePushAtTheFinish) {
  PusherFrameRecorder seen;
  ASSERT_TRUE(Make());
  auto input = rtc->externalInput();
  ASSERT_TRUE(input);
  EXPECT_EQ(-1, rtc->startScreenCapture(std::string()));
  // Off at first; it turns on further down, once a broadcast frame has been taken during a push.
  EXPECT_FALSE(rtc->isCheckSizeForScreen());

  // The public pusher forwards the application's frames to this one.
  const char video[6] = {1, 2, 3, 4, 5, 6};
  const char pcm[4] = {9, 8, 7, 6};
  // Six bytes for a 2 by 2 picture: four of luma and two of chroma.
  pusher->sendVideoData(video, 2, 2, 6, 1234, 90);
  pusher->sendPCMData(pcm, 4, 48000, 2, 5678);
  EXPECT_EQ((std::vector<std::string>{"video 1 2x2 6 1234 90",
                                      "audio 4 48000 2 5678"}),
            seen.Lines());
  // Equal addresses show that the frames pass through both pushers without a copy on the way.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(video), seen.last_video_);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(pcm), seen.last_audio_);

  // Idle: the broadcast's end and its frames are ignored.
  engine->ClearJournal();
  input->observeValueForKeyPath(kTavoScreenFinishKey, ZephFrame{});
  // A 4 by 2 frame with strides of 4: 8 bytes of luma and 4 of chroma make the 12 bytes of data.
  const ZephFrame frame{{"width", int64_t{4}},
                        {"height", int64_t{2}},
                        {"yStride", int64_t{4}},
                        {"uvStride", int64_t{4}},
                        {"data", std::vector<uint8_t>(12, 0x40)}};
  input->observeValueForKeyPath(kTavoScreenVideoFrameKey, frame);
  // Still the two frames sent by the application; the broadcast's frame was dropped because no
  // push is running.
  EXPECT_EQ(2u, seen.Lines().size());
  EXPECT_TRUE(LinesOf(*engine, {"leaveChannel"}).empty());

  // Pushing (joined): frames are read, and the end stops this push.
  engine->SetAutoJoin(0, 0);
  ASSERT_EQ(0, rtc->startPushWithURL(PushURL()));
  // Moves the clock by nothing, which still lets the join result that is already due be delivered.
  // Before that the pusher is not yet pushing.
  AdvanceMs(0);
  ASSERT_TRUE(rtc->isPushing());
  input->observeValueForKeyPath(kTavoScreenVideoFrameKey, frame);
  ASSERT_EQ(3u, seen.Lines().size());
  // The beginning is compared and nothing more, as the test leaves open the size and time stamp
  // that come out of reading the frame.
  EXPECT_EQ(0u, seen.Lines()[2].rfind("video 1 ", 0)) << seen.Lines()[2];
  EXPECT_TRUE(rtc->isCheckSizeForScreen());
  reporter->Clear();
  input->observeValueForKeyPath(kTavoScreenFinishKey, ZephFrame{});
  EXPECT_EQ(6, rtc->getLiveStatus());
  EXPECT_EQ(1u, reporter->WithValue("stopPush").size());
  // One leaveChannel shows that the end of the broadcast went through the normal stop, along with
  // the one report and status 6.
  EXPECT_EQ(1u, LinesOf(*engine, {"leaveChannel"}).size());

  // After destory the input is no longer this pusher's: a late end of
  // broadcast on a kept reference stops nothing and reads nothing.
  ASSERT_EQ(0, rtc->startPushWithURL(PushURL()));
  AdvanceMs(0);
  // Both the pusher and its input stay alive through these references, so the calls below reach
  // real objects and have to be ignored on their state.
  auto keep = rtc;
  pusher->destory();
  EXPECT_EQ(nullptr, keep->externalInput());
  engine->ClearJournal();
  reporter->Clear();
  input->observeValueForKeyPath(kTavoScreenFinishKey, ZephFrame{});
  input->observeValueForKeyPath(kTavoScreenVideoFrameKey, frame);
  EXPECT_TRUE(reporter->WithValue("stopPush").empty());
  EXPECT_EQ(3u, seen.Lines().size());
  // The direct path is closed as well: after destory the pusher drops the application's frames
  // before they reach the input.
  keep->sendVideoData(video, 2, 2, 6, 1, 0);
  EXPECT_EQ(3u, seen.Lines().size());
}

// The end of a broadcast may arrive on the group's thread while the
// application tears the pusher down and releases it: the input's thread
// may hold the last reference, and nothing is touched after it is freed.
TEST_F(RtcLivePusherTest, BroadcastEndRacingTeardownTouchesNothingFreed) {
  ASSERT_TRUE(Make());
  engine->SetAutoJoin(0, 0);
  ASSERT_EQ(0, rtc->startPushWithURL(PushURL()));
  AdvanceMs(0);
  auto input = rtc->externalInput();
  ASSERT_TRUE(input);
  // Both counters are atomic because the group thread and this one use them without a lock.
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  // The thread captures the input but not the pusher, so while it delivers the end of a broadcast,
  // the only thing it can reach the pusher through is the input.
  std::thread group_thread([&] {
    while (!done) {
      input->observeValueForKeyPath(kTavoScreenFinishKey, ZephFrame{});
      ++rounds;
    }
  });
  // Teardown should meet a thread that is already delivering. The checks from here to the join do
  // not return early, because destroying a thread that has not been joined ends the whole process.
  EXPECT_TRUE(WaitUntil([&] { return rounds.load() > 0; }));
  pusher->destory();
  // Drops the references held on the test's side one after the other. If the group thread is
  // inside the pusher at that moment, its own reference has to carry the object to the end of the
  // call.
  pusher.reset();
  rtc.reset();
  last_made.reset();
  const int after = rounds.load();
  // One round may have been under way when the number was read, so a single further round would
  // not prove much. Waiting for at least three more makes sure that some ran entirely after the
  // release.
  EXPECT_TRUE(WaitUntil([&] { return rounds.load() > after + 2; }));
  done = true;
  group_thread.join();
}

TEST_F(RtcLivePusherTest, PublicPusherMakesOneAndTeardownKeepsTwoDelegates) {
  ASSERT_TRUE(Make());
  ASSERT_TRUE(rtc);
  EXPECT_TRUE(pusher->checkLiveInteractiveMode());
  ASSERT_EQ(0, pusher->startPreview(TavoView::initWithFrame({})));
  ASSERT_EQ(0, pusher->startPushWithURL(PushURL()));
  engine->ClearJournal();
  reporter->Clear();

  // Lets the test read the inner pusher's state after the public one has let go of it.
  auto keep = rtc;
  pusher->destory();
  EXPECT_EQ(0, keep->getLiveStatus());
  // Music stopped, room left, preview stopped, then the engine released
  // (whose release leaves once more).
  EXPECT_EQ((std::vector<std::string>{"stopAudioAccompany()", "leaveChannel()",
                                      "stopPreview()", "leaveChannel()",
                                      "destroy()"}),
            LinesOf(*engine, {"stopAudioAccompany", "leaveChannel",
                              "stopPreview", "destroy"}));
  EXPECT_FALSE(keep->infoDelegate());
  EXPECT_FALSE(keep->networkDelegate());
  EXPECT_FALSE(keep->errorDelegate());
  EXPECT_FALSE(keep->bgmDelegate());
  EXPECT_FALSE(keep->customFilterDelegate());
  // Five delegates are cleared and these two remain. Code that runs after destory must not take a
  // set delegate as a sign that the pusher is still in use.
  EXPECT_TRUE(keep->snapshotDelegate());
  EXPECT_TRUE(keep->audioSampleDelegate());
  EXPECT_FALSE(TavoRTCEngineProxy::sharedInstance()->rtcEngine());
  // Nothing reaches the application once the public destory returned.
  const size_t calls = app->Calls().size();
  // The snapshot delegate is still set at this point, so the silence is not owed to a null
  // pointer.
  keep->onPushStarted();
  keep->onSnapshotComplete(nullptr);
  EXPECT_EQ(calls, app->Calls().size());

  // A later interactive pusher builds the engine anew.
  engine->ClearJournal();
  // The engine was released above. A new pusher has to set it up again, which shows as one new
  // sharedInstance line.
  ASSERT_TRUE(Make());
  EXPECT_TRUE(TavoRTCEngineProxy::sharedInstance()->rtcEngine());
  EXPECT_EQ(1u, LinesOf(*engine, {"sharedInstance"}).size());
}

TEST_F(RtcLivePusherTest, FirstTeardownEndsTheSharedEngineForBoth) {
  auto first = TavoRTCLivePusher::initWithConfig(InteractiveConfig());
  auto second = TavoRTCLivePusher::initWithConfig(InteractiveConfig());
  ASSERT_TRUE(first && second);
  // Both pushers use the one shared engine and no count of users holds it: the first destory
  // releases it under the second.
  first->destory();
  first.reset();
  EXPECT_EQ(-4, second->startPreview(TavoView::initWithFrame({})));
  EXPECT_EQ(-4, second->setFlash(true));
  // The URL is a valid one, so -4 tells of the missing engine and not of a refused address.
  EXPECT_EQ(-4, second->startPushWithURL(PushURL()));
  // Teardown has to work without an engine too, since the other pusher has already ended it.
  second->destory();
}

// ---- Preview and push ----

TEST_F(RtcLivePusherTest, PreviewAndPauseRenderModes) {
  // The preview and the pause image map the display mode separately: mode 0 gives 0 for the
  // preview but 1 for the pause. The unlisted mode 7 falls to the defaults, 0 and 2.
  struct Row {
    int display;
    int preview_render;
    int pause_render;
  };
  const Row kRows[] = {{0, 0, 1}, {1, 2, 2}, {2, 3, 3}, {7, 0, 2}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.display);
    auto config = InteractiveConfig();
    config->previewDisplayMode = row.display;
    config->previewMirror = true;
    // pause does nothing without an image, and the lines expected below would be missing.
    config->pauseImg = PauseImage(4, 2);
    auto p = TavoRTCLivePusher::initWithConfig(config);
    ASSERT_TRUE(p);
    engine->ClearJournal();
    ASSERT_EQ(0, p->startPreview(TavoView::initWithFrame({})));
    EXPECT_EQ(2, p->getLiveStatus());
    EXPECT_EQ((std::vector<std::string>{
                  "setLocalViewConfig(canvas(view=set, render=" +
                      std::to_string(row.preview_render) +
                      ", mirror=1, rotation=0), 1)",
                  "startPreview()"}),
              LinesOf(*engine, {"setLocalViewConfig", "startPreview"}));
    // The camera is switched off before the external source is opened, and the journal is compared
    // in that order.
    ASSERT_EQ(0, p->pause());
    EXPECT_EQ(
        (std::vector<std::string>{"enableLocalVideo(NO)",
                                  "setExternalVideoSource(YES, 0, " +
                                      std::to_string(row.pause_render) + ")"}),
        LinesOf(*engine, {"enableLocalVideo", "setExternalVideoSource"}));
    p->destory();
  }
}

TEST_F(RtcLivePusherTest, PreviewAndPushStatusesAndRefusals) {
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  ASSERT_TRUE(Make());
  EXPECT_EQ(-2, rtc->startPreview(nullptr));
  // A refused preview must leave no canvas behind, as later redraws would otherwise work on one
  // without a view.
  EXPECT_FALSE(rtc->stateForTesting().localVideoCanvas);
  ASSERT_EQ(0, rtc->startPreview(TavoView::initWithFrame({})));
  EXPECT_EQ(2, rtc->getLiveStatus());
  engine->Raise(0, 0, [](ZephRtcEngineDelegate& d) {
    d.onFirstLocalVideoFrameDrawn(720, 1280, 0);
  });
  // The engine's notice arrives through a queue. Until it is delivered the status is 2, preview
  // started; the first drawn frame makes it 3.
  AdvanceMs(0);
  EXPECT_EQ(3, rtc->getLiveStatus());
  EXPECT_EQ(
      (std::vector<std::string>{"onPreviewStarted", "onFirstFramePreviewed"}),
      app->Calls());

  // URLs refused before anything changes.
  EXPECT_EQ(-2, rtc->startPushWithURL("rtmp://host/live/a"));
  EXPECT_EQ(-2, rtc->startPushWithURL(std::nullopt));
  EXPECT_EQ(-2, rtc->startPushWithURL(TavoRTCSettings::pushURLPrefix() + "x"));
  EXPECT_EQ(3, rtc->getLiveStatus());
  // The three refused URLs are logged by two different messages. The bracket in the second pattern
  // keeps it from matching the first message, which has a space before "PushURL".
  EXPECT_EQ(2, log.Count("startPushWithURL PushURL Illegality"));
  EXPECT_EQ(1, log.Count("]PushURL Illegality"));
  rtc->getLivePusherConfig()->audioOnly = true;
  // -5 is an answer of its own for this mode, and the status stays at 3 as it does for the refused
  // URLs.
  EXPECT_EQ(-5, rtc->startPushWithURL(PushURL()));
  rtc->getLivePusherConfig()->audioOnly = false;
  EXPECT_EQ(3, rtc->getLiveStatus());

  engine->SetAutoJoin(0, 300);
  ASSERT_EQ(0, pusher->startPushWithURL(PushURL()));
  // The call has returned 0 but the join is still 300 ms away: 4 means the push is starting, and
  // it turns to 5 with the join result.
  EXPECT_EQ(4, rtc->getLiveStatus());
  const auto state = rtc->stateForTesting();
  EXPECT_EQ(PushURL(), state.currentUrl.value_or(""));
  EXPECT_TRUE(std::regex_match(state.pushId, std::regex("[0-9A-F-]{36}")))
      << state.pushId;
  // The blank after the id closes the pattern, so a longer id that merely begins the same way
  // would not match.
  EXPECT_EQ(1, log.Count("StartPush with pushId :" + state.pushId + " "));
  AdvanceMs(300);
  EXPECT_EQ(5, rtc->getLiveStatus());
  // A second join result of the same push changes nothing.
  engine->RaiseJoinResult(0, 0, 0);
  AdvanceMs(0);
  EXPECT_EQ(1, app->Count("onPushStarted"));
  EXPECT_EQ(1u, reporter->WithValue("startPushSuccess").size());

  // A refused publish (no user id) keeps the URL and puts the status back.
  EXPECT_EQ(-2, rtc->startPushWithURL(TavoRTCSettings::pushURLPrefix() +
                                      "room2?sdkAppId=app&token=t"));
  // The publish is refused after the push had begun to start over, so the earlier status 5 has to
  // be restored and not a fixed value.
  EXPECT_EQ(5, rtc->getLiveStatus());
  EXPECT_EQ(PushURL(), rtc->getPushURL());

  EXPECT_EQ(0, rtc->stopPush());
  EXPECT_EQ(6, rtc->getLiveStatus());
  EXPECT_EQ(1u, reporter->WithValue("stopPush").size());
}

TEST_F(RtcLivePusherTest, ReconnectAndRestartReturnTheNewStartsResult) {
  ASSERT_TRUE(Make());
  // Before any start there is no URL: the new start is refused.
  EXPECT_EQ(-2, rtc->reconnectPushAsync());
  EXPECT_EQ(-2, rtc->restartPush());
  ASSERT_EQ(0, rtc->startPushWithURL(PushURL()));
  engine->ClearJournal();
  // The clock is not moved between these calls, so the 0 is the answer of the new start itself and
  // does not wait for a join.
  EXPECT_EQ(0, rtc->reconnectPushAsync());
  EXPECT_EQ(0, rtc->restartPushAsync());
  // Each of the two calls leaves the room and joins again, hence two lines of both kinds.
  EXPECT_EQ(2u, LinesOf(*engine, {"leaveChannel"}).size());
  EXPECT_EQ(2u, LinesOf(*engine, {"joinChannel"}).size());
  EXPECT_EQ(-2, rtc->reconnectPushAsync(std::string("rtmp://elsewhere/a")));
}

// ---- Pause and resume ----

TEST_F(RtcLivePusherTest, PauseHandsTheEngineTheImageAndResumeUndoesIt) {
  auto config = InteractiveConfig();
  ASSERT_TRUE(Make(config));
  // Without a pause image nothing happens.
  engine->ClearJournal();
  // The result is 0 although nothing was done: a caller cannot tell from it whether the video is
  // paused, but isVideoPaused can.
  EXPECT_EQ(0, rtc->pause());
  EXPECT_EQ(0, rtc->resume());
  EXPECT_TRUE(engine->JournalLines().empty());
  EXPECT_FALSE(rtc->stateForTesting().isVideoPaused);

  // The image is put into the configuration after creation and is found by the next pause, as it
  // is read at the time of the call.
  config->pauseImg = PauseImage(6, 3);
  ASSERT_EQ(0, rtc->pause());
  EXPECT_TRUE(rtc->stateForTesting().isVideoPaused);
  auto image = engine->LastExternalImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(7, image->sample.format);
  EXPECT_EQ(0, image->sample.type);
  // Six pixels of four bytes make a stride of 24, and three rows of it the 72 bytes of data.
  EXPECT_EQ(24, image->sample.strideY);
  EXPECT_EQ(6, image->sample.width);
  EXPECT_EQ(3, image->sample.height);
  ASSERT_EQ(72, image->sample.dataLength);
  // Byte for byte the same, which holds because the test image is opaque; with another alpha the
  // premultiplied copy would differ.
  EXPECT_EQ(config->pauseImg->rgba, image->bytes);
  EXPECT_EQ(1, app->Count("onPushPaused"));

  engine->ClearJournal();
  EXPECT_EQ(0, rtc->resume());
  // Resuming switches the camera back on and then closes the external source, the counterparts of
  // the two calls made by pause.
  EXPECT_EQ((std::vector<std::string>{"enableLocalVideo(YES)",
                                      "setExternalVideoSource(NO, 0, 2)"}),
            LinesOf(*engine, {"enableLocalVideo", "setExternalVideoSource"}));
  EXPECT_EQ(1, app->Count("onPushResumed"));
  // pause and resume were each called twice, but the calls without an image made no report.
  EXPECT_EQ(1u, reporter->WithValue("pause").size());
  EXPECT_EQ(1u, reporter->WithValue("resume").size());
}

TEST_F(RtcLivePusherTest, ApplicationActivityPausesOnlyWhilePushing) {
  auto config = InteractiveConfig();
  config->pauseImg = PauseImage(2, 2);
  ASSERT_TRUE(Make(config));
  auto* application = platform::UIApplication::sharedApplication();
  // Not pushing: nothing.
  application->SetApplicationStateForTesting(
      platform::UIApplicationStateInactive);
  // Going back to active also leaves the shared application object in that state for whatever runs
  // next.
  application->SetApplicationStateForTesting(
      platform::UIApplicationStateActive);
  EXPECT_EQ(0, app->Count("onPushPaused"));

  engine->SetAutoJoin(0, 0);
  ASSERT_EQ(0, rtc->startPushWithURL(PushURL()));
  // Activity is acted on once the push has joined, so the join result has to be delivered before
  // the state changes.
  AdvanceMs(0);
  ASSERT_TRUE(rtc->isPushing());
  application->SetApplicationStateForTesting(
      platform::UIApplicationStateInactive);
  EXPECT_TRUE(rtc->stateForTesting().isVideoPaused);
  // Marks that the pause came from the application losing focus. Becoming active again then undoes
  // the pause without a call from the application.
  EXPECT_TRUE(rtc->stateForTesting().videoPausedByResignActive);
  application->SetApplicationStateForTesting(
      platform::UIApplicationStateActive);
  EXPECT_FALSE(rtc->stateForTesting().isVideoPaused);
  EXPECT_EQ(1, app->Count("onPushPaused"));
  EXPECT_EQ(1, app->Count("onPushResumed"));
}

// ---- Notices ----

TEST_F(RtcLivePusherTest, NetworkNoticesReportBeforeTheDelegate) {
  ASSERT_TRUE(Make());
  // Pointers to member functions let one loop send the different notices; a new notice needs just
  // another row.
  struct Row {
    void (TavoRTCLivePusher::*notice)();
    const char* value;
    int group;
    const char* call;
  };
  const Row kRows[] = {
      {&TavoRTCLivePusher::onNetworkPoor, "networkPoor", 2, "onNetworkPoor"},
      {&TavoRTCLivePusher::onConnectRecovery, "networkRecovery", 2,
       "onConnectRecovery"},
      {&TavoRTCLivePusher::onReconnectStart, "reconnectStart", 2,
       "onReconnectStart"},
      {&TavoRTCLivePusher::onReconnectSuccess, "reconnectSuccess", 2,
       "onReconnectSuccess"},
      {&TavoRTCLivePusher::onConnectionLost, "connectionLost", 3,
       "onConnectionLost"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.value);
    // Both recorders are emptied per row, so one report and one delegate call have to come from
    // this notice.
    reporter->Clear();
    app->Clear();
    (rtc.get()->*row.notice)();
    auto reports = reporter->WithValue(row.value);
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(row.group, reports[0].groupType);
    EXPECT_EQ(std::vector<std::string>{row.call}, app->Calls());
  }
  // The push stopped: status and report also without a delegate.
  rtc->setInfoDelegate(nullptr);
  reporter->Clear();
  rtc->onPushStoped();
  // No preview was started in this test and the status still becomes 3: a stopped push sets it
  // without looking at what came before.
  EXPECT_EQ(3, rtc->getLiveStatus());
  EXPECT_EQ(1u, reporter->WithValue("stopPushSuccess").size());
  // Failures reach the application as errors.
  app->Clear();
  // The two failures go to different delegate methods: a failed push to onConnectFail, an engine
  // error to onSDKError.
  rtc->onPushFailed(-1, "start push timeout");
  rtc->onError(5, "bad");
  EXPECT_EQ((std::vector<std::string>{"onConnectFail(-1, start push timeout)",
                                      "onSDKError(5, bad)"}),
            app->Calls());
}

TEST_F(RtcLivePusherTest, StatisticsMapTheRecordByPosition) {
  auto config = InteractiveConfig();
  config->setResolution(TavoLivePushResolution540P);
  ASSERT_TRUE(Make(config));
  ZephRtcStats stats;
  // Each field gets a value of its own, so a result read from a neighbouring position shows up as
  // a wrong number.
  for (int i = 0; i < 8; ++i)
    stats.head[i] = 100 + i;
  // 2^33 is added to lift the tail out of 32 bits. Cutting to the low 32 bits removes it again, so
  // tail[3] must come out as 203 and tail[6] as 206.
  for (int i = 0; i < 7; ++i)
    stats.tail[i] = (int64_t{1} << 33) + 200 + i;
  ZephRtcLocalAudioStats audio;
  audio.num_channel = 2;
  audio.sent_samplerate = 48000;
  audio.sent_bitrate = 64;
  ZephRtcLocalVideoStats video;
  video.capture_fps = 20;
  video.actual_encode_bitrate = 900;
  video.encode_fps = 19;
  video.sent_bitrate = 950;
  video.sent_fps = 18;
  rtc->onPushStatistics(stats, audio, video);
  auto info = app->LastStats();
  ASSERT_TRUE(info);
  // The size comes from the configuration and not from the engine's records, so both sides of the
  // comparison use the same source.
  const TavoSize size = config->getPushResolution();
  EXPECT_EQ(static_cast<int>(size.width), info->videoWidth);
  EXPECT_EQ(static_cast<uint64_t>(size.height), info->videoHeight);
  EXPECT_EQ(2, info->publishType);
  // These two are head[3] and head[7], that is 100 + 3 and 100 + 7.
  EXPECT_EQ(103u, info->totalSizeOfUploadedPackets);
  EXPECT_EQ(107u, info->totalTimeOfUploading);
  EXPECT_EQ(203, info->videoLostRate);  // low 32 bits of the 14th field
  EXPECT_EQ(206, info->rtt);            // and of the 17th
  EXPECT_EQ(20, info->videoCaptureFps);
  EXPECT_EQ(2, info->channel);
  EXPECT_EQ(48000, info->audioSampleRate);
  EXPECT_EQ(900, info->videoEncodedBitrate);
  EXPECT_EQ(19, info->videoEncodedFps);
  EXPECT_EQ(64, info->audioUploadBitrate);
  EXPECT_EQ(950, info->videoUploadBitrate);
  EXPECT_EQ(18, info->videoUploadFps);
}

TEST_F(RtcLivePusherTest, MusicNoticesWriteStatusAndDriveTheProgressTimer) {
  ASSERT_TRUE(Make());
  // The rows share one pusher, so the timer carries over from row to row. It is off after
  // onBGMCompleted, which means that the true for onBGMStoped is a fresh start. The last row's
  // true does not tell a start from a timer left running.
  struct Row {
    void (TavoRTCLivePusher::*notice)();
    int status;
    const char* call;
    bool timer;
  };
  const Row kRows[] = {
      {&TavoRTCLivePusher::onBGMStarted, 1, "onStarted", true},
      {&TavoRTCLivePusher::onBGMPaused, 2, "onPaused", true},
      {&TavoRTCLivePusher::onBGMResumed, 1, "onResumed", true},
      {&TavoRTCLivePusher::onBGMCompleted, 0, "onCompleted", false},
      {&TavoRTCLivePusher::onBGMStoped, 3, "onStoped", true},
      {&TavoRTCLivePusher::onBGMOpenFailed, 0, "onOpenFailed", true},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.call);
    app->Clear();
    (rtc.get()->*row.notice)();
    // The status is read after the notice has been called directly, so it needs no queue and no
    // wait.
    EXPECT_EQ(row.status, rtc->bgmStatus());
    EXPECT_EQ(1, app->Count(row.call));
    EXPECT_EQ(row.timer, rtc->bgmProcessTimerRunning());
  }
}

TEST_F(RtcLivePusherTest, ProgressTicksEverySecondOnTheMainQueue) {
  ASSERT_TRUE(Make());
  // Position and duration get different values, so that swapping the two arguments would be
  // noticed.
  engine->SetResult("getAudioAccompanyCurrentPosition", 1500);
  engine->SetResult("getAudioAccompanyDuration", 9000);
  rtc->startBGMProcessTimer();
  SyncMainQueue();  // the first tick comes at once
  EXPECT_EQ(1, app->Count("onProgress(1500, 9000)"));
  // Stops one millisecond short of the second tick; the next step of 1 ms completes the 1000.
  AdvanceMs(999);
  EXPECT_EQ(1, app->Count("onProgress"));
  AdvanceMs(1);
  EXPECT_EQ(2, app->Count("onProgress"));
  AdvanceMs(1000);
  EXPECT_EQ(3, app->Count("onProgress"));

  // A delegate that does not implement it costs no engine reads.
  app->implements_progress = false;
  engine->ClearJournal();
  // A full second passes and the tick is due, so the missing engine line comes from the delegate
  // check and not from a timer that stood still.
  AdvanceMs(1000);
  EXPECT_TRUE(LinesOf(*engine, {"getAudioAccompanyCurrentPosition"}).empty());
  app->implements_progress = true;

  // After destory the timer still ticks but calls nothing; once the pusher
  // is gone it ends itself.
  std::weak_ptr<TavoRTCLivePusher> weak = rtc;
  pusher->destory();
  // Teardown itself calls the engine, so both records are emptied after it and before the tick.
  app->Clear();
  engine->ClearJournal();
  AdvanceMs(1000);
  EXPECT_TRUE(app->Calls().empty());
  EXPECT_TRUE(engine->JournalLines().empty());
  // All three holders have to go before the weak reference can expire. That it does expire shows
  // that the running timer keeps no lasting reference to the pusher.
  pusher.reset();
  rtc.reset();
  last_made.reset();
  AdvanceMs(1000);
  // The second step checks that nothing comes from a timer whose pusher has already gone.
  AdvanceMs(1000);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(app->Calls().empty());
}

TEST_F(RtcLivePusherTest, FormatMapAndHeadsetCheck) {
  // The inputs 3, 5, 7 and -1 have no entry of their own and give 8, so a negative number is
  // handled like an unknown one.
  const std::pair<int64_t, int> kFormats[] = {
      {0, 3}, {1, 5}, {2, 7}, {3, 8}, {4, 4}, {5, 8}, {6, 2}, {7, 8}, {-1, 8}};
  for (const auto& [in, out] : kFormats)
    EXPECT_EQ(out, TavoRTCLivePusher::convertFormRtcVideoFormat(in)) << in;

  ASSERT_TRUE(Make());
  auto* session = platform::AudioSession::SharedInstance();
  // The audio session is shared by the whole process, so its route is saved here and put back at
  // the end.
  const auto saved = session->currentRoute();
  struct Row {
    std::vector<std::string> outputs;
    bool headset;
    bool bluetooth;
  };
  // Headphones beside Bluetooth A2DP count as a headset but not as Bluetooth in use, while HFP
  // beside the built-in speaker counts as both. An empty route gives false twice, so there need
  // not be a first output.
  const Row kRows[] = {
      {{platform::kAudioSessionPortHeadphones,
        platform::kAudioSessionPortBluetoothA2DP},
       true,
       false},
      {{platform::kAudioSessionPortBuiltInSpeaker,
        platform::kAudioSessionPortBluetoothHFP},
       true,
       true},
      {{platform::kAudioSessionPortBuiltInSpeaker}, false, false},
      {{}, false, false},
  };
  for (const auto& row : kRows) {
    platform::AudioSessionRoute route;
    for (const auto& type : row.outputs)
      route.outputs.push_back({type, type});
    session->SetRouteForTesting(route);
    // EXPECT lets the loop go on after a mismatch, so the saved route is restored in that case
    // too.
    EXPECT_EQ(row.headset, rtc->hasHeadset());
    EXPECT_EQ(row.bluetooth, rtc->isUseBlueTooth());
  }
  session->SetRouteForTesting(saved);
}

TEST_F(RtcLivePusherTest, CountdownNoticeComesFiveSecondsLaterOnAWorker) {
  ASSERT_TRUE(Make());
  rtc->sendReconnectInfoDelegate();
  // The countdown runs on a queue of its own: wait for its ticks (bounded).
  AdvanceMs(4999);
  // The count is down to 0 by 4999 ms, yet the notice has not gone out: it waits for the tick at
  // 5000 ms.
  EXPECT_TRUE(WaitUntil([&] { return rtc->countDownTicksLeft() == 0; }));
  EXPECT_EQ(0, app->Count("onReconnectSuccess"));
  AdvanceMs(1);
  // Waits for at least one call and then checks for exactly one, so that a notice sent twice can
  // be caught.
  EXPECT_TRUE(WaitUntil([&] { return app->Count("onReconnectSuccess") > 0; }));
  EXPECT_EQ(1, app->Count("onReconnectSuccess"));
  EXPECT_FALSE(rtc->countDownTimerRunning());
  // On the countdown's worker: neither this thread nor the main queue's.
  const auto worker = app->ReconnectThread();
  EXPECT_NE(std::this_thread::get_id(), worker);
  std::thread::id main_thread;
  // Reads the id from a block run on the main queue, since the test's own thread need not be the
  // one that serves it.
  platform::dispatch_sync(platform::dispatch_get_main_queue(),
                          [&] { main_thread = std::this_thread::get_id(); });
  EXPECT_NE(main_thread, worker);

  // Cancelled, it never fires.
  app->Clear();
  rtc->sendReconnectInfoDelegate();
  rtc->destoryCountDownTimer();
  // Seven seconds in steps of one, past the five at which the notice would have come.
  for (int i = 0; i < 7; ++i)
    AdvanceMs(1000);
  EXPECT_EQ(0, app->Count("onReconnectSuccess"));
}

TEST_F(RtcLivePusherTest, StartPushReportByQualityMode) {
  // Modes 0 and 1 report fixed bitrates and ignore the 700, 900 and 150 set below; mode 2 reports
  // exactly those.
  struct Row {
    int quality;
    int64_t initial, target, minimum;
  };
  const Row kRows[] = {
      {0, 1000, 1200, 600}, {1, 800, 1000, 300}, {2, 700, 900, 150}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.quality);
    auto config = InteractiveConfig();
    config->qualityMode = row.quality;
    config->setTargetVideoBitrate(900);
    config->setMinVideoBitrate(150);
    config->setInitialVideoBitrate(700);
    // The reported time limit is count times interval in seconds: 3 x 1500 ms = 4500 ms, or 4.5.
    config->connectRetryCount = 3;
    config->connectRetryInterval = 1500.0f;
    config->orientation = row.quality == 1 ? 1 : 0;
    auto p = TavoRTCLivePusher::initWithConfig(config);
    ASSERT_TRUE(p);
    // Creation may report as well; emptied here so that the single report belongs to the call that
    // follows.
    reporter->Clear();
    p->sendStartPushReportAudioDuration(11, 22);
    auto reports = reporter->WithValue("pushConfigInfo");
    ASSERT_EQ(1u, reports.size());
    const auto& r = reports[0];
    EXPECT_EQ(2, r.groupType);
    EXPECT_EQ(std::to_string(row.initial), ReportValue(r, "initVideoBitrate"));
    EXPECT_EQ(std::to_string(row.target), ReportValue(r, "maxVideoBitrate"));
    EXPECT_EQ(std::to_string(row.minimum), ReportValue(r, "minVideoBitrate"));
    EXPECT_EQ("f4.500000", ReportValue(r, "uploadTimeout"));
    const TavoSize size = config->getPushResolution();
    // The reported resolution is the shorter side: the width when upright, the height when the
    // orientation turns the picture on its side.
    const int side =
        static_cast<int>(config->orientation == 0 ? size.width : size.height);
    EXPECT_EQ(std::to_string(side) + "P", ReportValue(r, "resolution"));
    EXPECT_EQ("11", ReportValue(r, "audioUploadTime"));
    p->destory();
  }
}

TEST_F(RtcLivePusherTest, OverdueURLReconnectsOnlyForANewOne) {
  ASSERT_TRUE(Make());
  engine->SetAutoJoin(0, 0);
  ASSERT_EQ(0, rtc->startPushWithURL(PushURL()));
  AdvanceMs(0);
  // The order of the rows matters. The push runs on PushURL(), so that answer brings nothing new;
  // after the last row the current URL is that of room9, and the same answer would cause a join.
  struct Row {
    std::optional<std::string> answer;
    size_t joins;
  };
  const Row kRows[] = {
      {std::nullopt, 0}, {PushURL(), 0}, {PushURL("room9", "u1"), 1}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.answer.value_or("nil"));
    app->overdue_answer = row.answer;
    engine->ClearJournal();
    // Raised by the engine on its thread: the reconnect runs there.
    engine->Raise(1, 0,
                  [](ZephRtcEngineDelegate& d) { d.onAuthInfoWillExpire(); });
    AdvanceMs(0);
    EXPECT_EQ(row.joins, LinesOf(*engine, {"joinChannel"}).size());
  }
  // The reconnect has to store the new URL, otherwise the next expiry would compare against the
  // old one.
  EXPECT_EQ(PushURL("room9", "u1"), rtc->getPushURL());
}

TEST_F(RtcLivePusherTest, NetworkChangesAreLoggedFromTheReachabilityStates) {
  ASSERT_TRUE(Make());
  ::test::LogRecorder log(rtc::LS_VERBOSE, ::test::kFrontEndLogChannel);
  // Each state by its meaning; none changes the pusher.
  for (auto status : {platform::kNotReachable, platform::kReachableViaWWAN,
                      platform::kReachableViaWiFi})
    platform::Reachability::SetStatusForTesting(status);
  EXPECT_EQ(1, log.Count("checkCurrentNetwork NO NETWORK"));
  EXPECT_EQ(1, log.Count("checkCurrentNetwork WWAN"));
  EXPECT_EQ(1, log.Count("checkCurrentNetwork WIFI"));
  // Losing the network is logged but does not move the status, which is still the 1 of a freshly
  // made pusher.
  EXPECT_EQ(1, rtc->getLiveStatus());
}

}  // namespace tavo::rtc_testing::test_rtc_pusher

namespace tavo::rtc_testing::test_rtc_pusher {

// Counts delegate calls that arrive after the public destory returned.
class LateCallDelegate : public RecordingAppDelegate {
 public:
  // Set by the test's thread and read by whichever thread delivers a notice, hence atomic.
  std::atomic<bool> closed{false};
  std::atomic<int> late{0};
  // These overrides replace the recording of the base class, so the notices listed here no longer
  // show up in Calls().
  void onNetworkPoor(TavoLivePusher& p) override { Check(); }
  void onConnectRecovery(TavoLivePusher& p) override { Check(); }
  void onPushStarted(TavoLivePusher& p) override { Check(); }
  void onPushStoped(TavoLivePusher& p) override { Check(); }
  void onStarted(TavoLivePusher& p) override { Check(); }
  void onProgress(TavoLivePusher& p, int64_t, int64_t) override { Check(); }
  void onPushStatistics(TavoLivePusher& p,
                        const TavoLivePushStatsInfo&) override {
    Check();
  }

 private:
  // Calls made before the flag is set are normal and are not counted.
  void Check() {
    if (closed.load())
      ++late;
  }
};

// Application threads, engine threads and the main queue all at once, and
// the public pusher destroyed in the middle (run under TSan by hand or by
// scripts/soak.sh with TAVO_TSAN_AREAS including api_rtc).
TEST_F(RtcLivePusherTest, ConcurrentCallsNoticesAndTeardown) {
  auto late = std::make_shared<LateCallDelegate>();
  // The recorder has to be exchanged before Make, which is where the pusher gets its delegates.
  app = late;
  ASSERT_TRUE(Make());
  engine->SetAutoJoin(0, 0);
  rtc->startBGMProcessTimer();
  std::atomic<bool> stop{false};
  // The seed shifts the volume, so the two threads send different values at the same round. The
  // numbers stay in range, 0 to 99 for the volume and 800 to 899 for the bitrate, so that the
  // calls do real work and are not turned away as bad arguments.
  auto settings = [&](int seed) {
    for (int i = 0; !stop.load(); ++i) {
      pusher->setCaptureVolume((i + seed) % 100);
      pusher->setTargetVideoBitrate(800 + i % 100);
      pusher->setMute(i % 2 == 0);
      pusher->setBGMLoop(i % 3 == 0);
      pusher->getLiveStatus();
      pusher->getPushURL();
      // One round in ten starts and stops a push, which mixes joining and leaving with the setters
      // of the other thread.
      if (i % 10 == 0) {
        pusher->startPushWithURL(PushURL());
        pusher->stopPush();
      }
    }
  };
  auto notices = [&] {
    for (int i = 0; !stop.load(); ++i) {
      // The round number is captured by value, because the notice can run after the loop has moved
      // on.
      engine->Raise(i % 2, 0, [i](ZephRtcEngineDelegate& d) {
        switch (i % 5) {
          case 0:
            d.onNetworkQualityChanged("", 5, 5);
            break;
          case 1:
            d.onNetworkQualityChanged("", 1, 1);
            break;
          case 2:
            d.onRtcStats(ZephRtcStats());
            break;
          case 3:
            d.onAudioAccompanyStateChanged(100, 0);
            break;
          default:
            d.onConnectionRecovery();
        }
      });
      platform::dispatch_time_source_advanced();
      if (i % 50 == 0)
        engine->Drain();
    }
  };
  std::thread a(settings, 1), b(settings, 7), c(notices);
  // Let every thread take part before the teardown, bounded.
  ASSERT_TRUE(WaitUntil(
      [&] { return late->Calls().size() + reporter->Reports().size() > 50; }));
  // The threads go on calling through the public pusher during and after this. It is torn down but
  // must not be released until they have been joined.
  pusher->destory();
  // Set after destory has returned, so a notice that was finishing during the teardown does not
  // count as late.
  late->closed = true;
  // Twenty seconds on the tests' clock give the one-second progress timer many chances to call a
  // delegate it should leave alone.
  for (int i = 0; i < 20; ++i)
    AdvanceMs(1000);
  stop = true;
  a.join();
  b.join();
  c.join();
  // With the threads joined no new notices are raised; what is still queued is delivered now,
  // before the final count is read.
  engine->Drain();
  EXPECT_EQ(0, late->late.load());
}

}  // namespace tavo::rtc_testing::test_rtc_pusher

namespace tavo::rtc_testing::test_rtc_pusher {

TEST_F(RtcLivePusherTest, MediaNoticesReachTheirDelegates) {
  ASSERT_TRUE(Make());
  std::atomic<int> answers{0};
  // Counts that the answer comes back once and leaves its value open.
  engine->RaiseAudioFrame(0, [&](bool) { ++answers; });
  // A sample without a pixel buffer is not handed out: the answer is NO.
  std::atomic<int> video_no{0};
  engine->RaiseVideoSample(1, [&](bool yes) { video_no += yes ? 0 : 1; });
  // Both media notices were raised without waiting, so their answers are checked after the queues
  // have been served.
  AdvanceMs(0);
  EXPECT_EQ(1, answers.load());
  EXPECT_EQ(1, video_no.load());
  EXPECT_EQ(1, app->Count("onAudioSampleCallback(480)"));
  EXPECT_EQ(0, app->Count("onProcessVideoSampleBuffer"));

  // The filter's texture passes through unless a delegate answers; the
  // detector answers 0 without one.
  EXPECT_EQ(42, rtc->onCustomFilterProcess(42, 16, 16, 9));
  // Taking the detector delegate away leaves the pusher to answer by itself.
  rtc->setCustomDetectorDelegate(nullptr);
  EXPECT_EQ(0, rtc->onDetectorProcess(1, 16, 16, 0, 0, 0));
  // Before teardown a missing image is still passed on, as "nil", so the application learns that
  // the snapshot has ended without one.
  rtc->onSnapshotComplete(nullptr);
  rtc->onUpdateLiveMixTranscodingConfig(false, std::string("busy"));
  EXPECT_EQ(1, app->Count("onSnapshot(nil)"));
  EXPECT_EQ(1, app->Count("onSetLiveMixTranscodingConfig(NO, busy)"));
}

}  // namespace tavo::rtc_testing::test_rtc_pusher
