/*
 * Drives the live pusher against fake plugins and checks what it asks of them, in which order, and
 * which events reach the application. The fakes append a line to one global journal as the engine
 * calls them, while the App object records the events delivered to the callback given to
 * InitWithConfig. A typical test initialises a pusher, empties both records, makes the call under
 * test, drains the pusher's queue and compares what was recorded. The journal, the list of
 * registered plugin types and the injected start results are process-wide, so the fixture or the
 * test has to put them back.
 */
#include "pusher/native_live_pusher.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_config.h"
#include "core/core_test_util.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/thread.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/testing/fake_plugin.h"
#include "testing/temp_dir.h"

namespace engine {

// Reaches into the pusher to fill a plugin slot directly and to run the canvas step by itself, so
// the canvas tests need no stream input.
class NativeLivePusherTestPeer {
 public:
  // Fills the canvas slot as the stream input does.
  static void AddCanvas(NativeLivePusher& pusher) {
    pusher.slots_.CreateAndInit(NativeLivePusher::kSlotVideoCanvas);
  }
  static void AddSharpener(NativeLivePusher& pusher) {
    pusher.slots_.CreateAndInit(NativeLivePusher::kSlotVideoSharp);
  }
  static int InitVideoCanvasOnQueue(NativeLivePusher& pusher) {
    // The invoke has to finish before this function returns, because the body writes to a local by
    // reference. Starting at 1 keeps a body that never ran apart from the 0 and -2 the tests
    // expect.
    int r = 1;
    pusher.task_queue()->InvokeInternal(RTC_FROM_HERE,
                                        [&] { r = pusher.InitVideoCanvas(); });
    return r;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What the fake plugins did, in order, across all of them.
struct EngineJournal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
  }
  // Hands over what was journaled since the last call and starts afresh. The returned vector is
  // move-constructed while the lock is still held, which leaves the member empty, so an entry
  // lands either in this batch or in the next.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(entries);
  }
};
EngineJournal g_journal;
// What the fakes answer to a capture start and an audio start. A test that sets one of these must
// set it back to 0 itself, since the fixture does not reset them.
std::atomic<int> g_capture_start_result{0};
std::atomic<int> g_audio_start_result{0};

// The fake of every plugin slot: journals what the engine asks of it.
class TestPlugin : public FakePlugin {
 public:
  using FakePlugin::FakePlugin;
  int LinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo> link) override {
    // Written as source>destination, so plugin 4 feeding plugin 13 gives "link 4>13". Links are
    // made on the plugins' own queues, so the position of these entries among the others is not
    // fixed.
    g_journal.Add("link " + std::to_string(link->source()->id()) + ">" +
                  std::to_string(id()));
    return 0;
  }
  int Init() override {
    // Journaled before the base class runs, so the entry is there whatever the base returns. The
    // base still has to be called, as the fake stands in for a working plugin.
    g_journal.Add("init " + std::to_string(id()));
    return PluginInterface::Init();
  }
  int UnInit() override {
    g_journal.Add("uninit " + std::to_string(id()));
    return PluginInterface::UnInit();
  }

  int32_t GetFrameRate() override { return fps.load(); }
  void SetFrameRate(int32_t value) override { fps = value; }
  void FlushQueue() override { ++flushes; }
  int32_t CaptureInit(const avcore::CaptureVideoConfig* p) override {
    g_journal.Add("capture init " + std::to_string(p->width) + "x" +
                  std::to_string(p->height));
    return 0;
  }
  int32_t CaptureStart(int32_t view) override {
    g_journal.Add("capture start " + std::to_string(view));
    // A non-zero value makes the preview start fail after capture init and render setup have
    // already happened, which is what the undo test needs.
    return g_capture_start_result.load();
  }
  int32_t CaptureStop() override {
    g_journal.Add("capture stop");
    return 0;
  }
  int32_t CaptureDestory() override {
    g_journal.Add("capture destroy");
    return 0;
  }
  int SetUp(avcore::RenderSetup* setup) override {
    g_journal.Add("render setup");
    // Marker values that can be followed through the engine: the context comes back as value5 of
    // the context-attached event, and view 7 comes back as the argument of CaptureStart, giving
    // "capture start 7".
    setup->gl_context = 0x1234;
    setup->frame_view_id = 7;
    return 0;
  }
  int TearDown() override {
    g_journal.Add("render teardown");
    return 0;
  }
  int RegisterAudioDataObserver(
      std::shared_ptr<avcore::AudioDataObserver> o) override {
    // Records whether an observer was given, as 1 or 0, not which one.
    g_journal.Add("observer " + std::to_string(o != nullptr));
    return 0;
  }
  int64_t AttachCanvasContext() override {
    g_journal.Add("canvas attach");
    // Differs from the 0x1234 of the render setup, so a test can tell which of the two contexts an
    // attached event carries.
    return 0x77;
  }
  int InitCanvas(int32_t format, int32_t w, int32_t h) override {
    g_journal.Add("canvas init " + std::to_string(format) + " " +
                  std::to_string(w) + "x" + std::to_string(h));
    return 0;
  }
  int Snapshot(int32_t count, int32_t interval) override {
    g_journal.Add("snapshot " + std::to_string(count) + " " +
                  std::to_string(interval));
    return 0;
  }
  // The audio chain: the processor's part journals the chain's step, the
  // device's its own.
  int Create(int sample_rate, int) override {
    g_journal.Add("audio create " + std::to_string(sample_rate));
    return 0;
  }
  int InitDevice(const avcore::AudioDeviceConfig& p) override {
    g_journal.Add("audio init " + std::to_string(p.sample_rate));
    return 0;
  }
  int StartCapture() override {
    g_journal.Add("audio start");
    // The entry is written even when the start is made to fail, so the journal shows the attempt
    // and the undo that follows it.
    return g_audio_start_result.load();
  }
  int StartPlayoutFor(int) override {
    g_journal.Add("audio playout");
    return 0;
  }
  int StopCapture() override {
    g_journal.Add("audio stop");
    return 0;
  }
  int UnInitDevice() override {
    g_journal.Add("audio uninit");
    return 0;
  }

  // Atomic because the engine may read and change the rate on one thread while a test looks at it
  // from another.
  std::atomic<int32_t> fps{25};
  std::atomic<int> flushes{0};
};

// The plugin types the engine finds when it makes its plugins.
std::mutex g_types_mutex;
// Guarded by g_types_mutex and read again at each lookup.
std::vector<int> g_types;

// Replaces the list. It also affects a pusher that already exists, since the lookup made in
// Fakes() reads the global and not a copy: a pusher whose init failed for want of a type can
// succeed after a new call here.
void RegisterFakes(const std::vector<int>& types) {
  std::lock_guard<std::mutex> lock(g_types_mutex);
  g_types = types;
}

PluginSet Fakes() {
  // Answers whether a plugin of this type can be made. It captures nothing, so the set it belongs
  // to can be handed to a pusher and outlive this function.
  return FakePluginSet<TestPlugin>([](int type) {
    std::lock_guard<std::mutex> lock(g_types_mutex);
    return std::find(g_types.begin(), g_types.end(), type) != g_types.end();
  });
}

// Type 14 is left out on purpose of the default list; the canvas format test adds it. Type 7 is
// registered, but a plain init does not initialise it.
const std::vector<int> kAllTypes = {0, 1, 2, 3, 4, 5, 6, 7, 13};

// One delivery as the application saw it. The payload is a copy, so it stays readable after the
// callback has returned.
struct Event {
  int id;
  avcore::LivePusherCallbackData data;
  std::string thread;
};

// The application side: records each delivered event.
class App {
 public:
  static void OnEvent(int id, avcore::LivePusherCallbackData& data, void* me) {
    // The pointer is the user data handed to InitWithConfig, so the tests must pass the address of
    // an App along with this callback.
    auto* app = static_cast<App*>(me);
    std::lock_guard<std::mutex> lock(app->mutex_);
    app->events_.push_back({id, data, platform::CurrentThreadName()});
  }
  // The events delivered once everything posted so far has run.
  std::vector<Event> Drain(NativeLivePusher& pusher) {
    // Twice: events that a queued body emits are queued behind it.
    pusher.task_queue()->Flush(true, false);
    // One pass would miss them: the first flush runs the body, the body queues its event, and the
    // second flush delivers that event.
    pusher.task_queue()->Flush(true, false);
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the list out empties it, so a second Drain reports what came after the first. Many
    // tests drain once after init simply to discard the initialised event.
    return std::move(events_);
  }
  // The events delivered so far, without waiting for the queue.
  std::vector<int> Taken() {
    // For checks on what had arrived at a given moment. Draining instead would let late events run
    // and hide that they were late.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> ids;
    for (const auto& e : events_)
      ids.push_back(e.id);
    events_.clear();
    return ids;
  }
  std::vector<int> Ids(NativeLivePusher& pusher) {
    std::vector<int> ids;
    for (const auto& e : Drain(pusher))
      ids.push_back(e.id);
    return ids;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Takes the whole journal and keeps the entries that start with the prefix. The others are lost,
// so two calls in a row cannot pick two kinds out of the same batch. An empty prefix matches
// everything.
std::vector<std::string> Entries(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& entry : g_journal.Take()) {
    if (entry.rfind(prefix, 0) == 0)
      out.push_back(entry);
  }
  return out;
}

// Gives each test a private HOME, a reset cloud configuration, the default plugin types and an
// empty journal.
class NativeLivePusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = getenv("HOME");
    if (home)
      old_home_ = home;
    // Has to come before a pusher is initialised, because init creates its cache folder under
    // HOME.
    setenv("HOME", home_.path().c_str(), 1);
    avcore::CloudConfigManager::ResetForTesting();
    RegisterFakes(kAllTypes);
    // Throws away entries a previous test left behind, for instance from its pusher's destructor.
    g_journal.Take();
  }
  void TearDown() override {
    avcore::CloudConfigManager::ResetForTesting();
    if (old_home_)
      setenv("HOME", old_home_->c_str(), 1);
    RegisterFakes({});
  }
  // Finds the live fake of a type, or returns null if the pusher holds none. The list has empty
  // places for slots without a plugin, hence the null check. The downcast holds because Fakes()
  // makes TestPlugin objects.
  std::shared_ptr<TestPlugin> Plugin(NativeLivePusher& pusher, int type) {
    for (const auto& p : pusher.GetPluginList()) {
      if (p && p->id() == type)
        return std::static_pointer_cast<TestPlugin>(p);
    }
    return nullptr;
  }

  ::test::ScopedTempDir home_;
  std::optional<std::string> old_home_;
  App app_;
};

TEST_F(NativeLivePusherTest, InitBuildsThePipelineInOrder) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(Fakes());
  avcore::LivePusherConfig config;
  config.audioEncoderProfile = 23;
  config.audioSample = 48000;
  config.width = 540;
  config.height = 960;
  config.videoEncodingWidth = 1;

  // A missing callback is refused with -2 and leaves the pusher untouched, so the proper init
  // right after it still succeeds.
  EXPECT_EQ(-2, pusher.InitWithConfig(config, nullptr, &app_));
  EXPECT_EQ(1u, log.Count("initial with empty callback"));
  ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
  EXPECT_EQ(2, pusher.state());

  // Links are made on the plugins' queues; wait for all three.
  std::vector<std::string> inits;
  // Kept outside the polling body because each poll empties the journal. The init entries may all
  // come with the first poll and the links with later ones, so both lists have to add up across
  // polls.
  std::vector<std::string> links;
  ASSERT_TRUE(avcore::test::WaitUntil([&] {
    for (auto& entry : g_journal.Take())
      if (entry.rfind("init", 0) == 0)
        inits.push_back(entry);
      else if (entry.rfind("link", 0) == 0)
        links.push_back(entry);
    return links.size() >= 3;
  }));
  // The init order is exact, as those calls are made in sequence. The links run on several queues,
  // so they are compared without regard to order.
  EXPECT_THAT(inits, ElementsAre("init 1", "init 0", "init 4", "init 2",
                                 "init 6", "init 13", "init 3", "init 5"));
  EXPECT_THAT(links, ::testing::UnorderedElementsAre("link 0>1", "link 4>13",
                                                     "link 13>6"));
  // The engine's copy is adjusted, the caller's record is not.
  EXPECT_EQ(48000, config.audioSample);
  // Audio profile 23 turns the requested 48000 into 44100. The encoding width of 1 is replaced
  // too, and the encoding size becomes the configured 540x960.
  EXPECT_EQ(44100, pusher.config().audioSample);
  EXPECT_EQ(540, pusher.config().videoEncodingWidth);
  EXPECT_EQ(960, pusher.config().videoEncodingHeight);

  auto events = app_.Drain(pusher);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(static_cast<int>(kEventInitialized), events[0].id);
  EXPECT_EQ("live_pusher_tid", events[0].thread);

  // A second init in state 2 is refused with -4 before it reaches a plugin, which the empty list
  // of init entries confirms.
  EXPECT_EQ(-4, pusher.InitWithConfig(config, &App::OnEvent, &app_));
  EXPECT_EQ(1u, log.Count("initial, but status is illegal ."));
  EXPECT_TRUE(Entries("init").empty());

  EXPECT_EQ("4.4.8", NativeLivePusher::GetSdkVersion());
  // The dump shows the record as the caller passed it: the encoding width reads 1 here although
  // the engine's copy holds 540. The keys are matched letter for letter as they are logged.
  auto dump = log.Matching("do init with config= live.pusher.config.obj[");
  ASSERT_FALSE(dump.empty());
  EXPECT_THAT(dump[0], ::testing::HasSubstr(", videoEncodingWidht=1, "));
  EXPECT_THAT(dump[0], ::testing::HasSubstr(", orientaion=0, "));
  EXPECT_THAT(dump[0], ::testing::HasSubstr(", useSharpForScreenPush=1, "
                                            "enableCrashHandler=1}"));
  // The cache folder is made private under HOME.
  struct stat st;
  ASSERT_EQ(
      0, stat((home_.path() + "/Library/Caches/TavoLivePusher_Cache").c_str(),
              &st));
  // The mask drops the file type bits that st_mode also carries. What remains must be access for
  // the owner alone.
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(NativeLivePusherTest, UnInitReleasesEveryPluginEachCycle) {
  avcore::test::LogRecorder log;
  auto pusher = std::make_unique<NativeLivePusher>(Fakes());
  EXPECT_EQ(-4, pusher->UnInit());
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(0, pusher->InitWithConfig({}, &App::OnEvent, &app_));
    // Holding these pointers keeps the plugins alive past UnInit, so their queues can still be
    // asked whether they stopped. The list has 13 places but only 8 plugins are initialised, hence
    // the null check further down.
    auto plugins = pusher->GetPluginList();
    ASSERT_EQ(13u, plugins.size());
    g_journal.Take();
    EXPECT_EQ(0, pusher->UnInit());
    EXPECT_EQ(1, pusher->state());
    // Every plugin of this cycle, in slot order, its queue stopped.
    std::vector<std::string> uninits;
    for (auto& entry : g_journal.Take()) {
      if (entry.rfind("uninit", 0) == 0)  // links land on their own queues
        uninits.push_back(entry);
    }
    // Release goes by slot and not by the order of init, which began with 1, 0 and 4.
    EXPECT_THAT(uninits,
                ElementsAre("uninit 0", "uninit 1", "uninit 2", "uninit 3",
                            "uninit 4", "uninit 5", "uninit 6", "uninit 13"));
    for (const auto& p : plugins) {
      if (p)
        EXPECT_FALSE(p->GetTaskQueue()->is_valid());
    }
    EXPECT_EQ(-4, pusher->UnInit());
  }
  // One refusal before the first init plus one at the end of each of the two cycles.
  EXPECT_EQ(3u, log.Count("UnInit return invalid state"));
  // Fetched before the pusher is destroyed, so that the state of its queue can be read afterwards.
  auto queue = pusher->task_queue();
  pusher.reset();
  EXPECT_FALSE(queue->is_valid());
}

TEST_F(NativeLivePusherTest, AFailedInitTakesDownWhatItBuilt) {
  RegisterFakes({0, 1, 2, 3, 4, 5, 6});  // no detect plugin: the link fails
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(Fakes());
  // Plugin 13 sits between 4 and 6 in the chain. Without it the plugins are made and initialised,
  // and the failure shows only when they are linked, so there is a lot to take down.
  const int ret = pusher.InitWithConfig({}, &App::OnEvent, &app_);
  EXPECT_EQ(avcore::MicroCoreHandler::kErrEmptyArgument, ret);
  EXPECT_EQ(1u, log.Count("InitWithConfig() LinkSourceDest is fail. ret "));
  EXPECT_FALSE(pusher.initialized());
  EXPECT_EQ(1, pusher.state());
  auto journal = g_journal.Take();
  // Counting exactly one uninit per type catches both a plugin that was forgotten and one that was
  // released twice.
  for (int type : {0, 1, 2, 3, 4, 5, 6})
    EXPECT_EQ(1, std::count(journal.begin(), journal.end(),
                            "uninit " + std::to_string(type)))
        << type;
  for (const auto& p : pusher.GetPluginList())
    EXPECT_FALSE(p);
  // No link may stay behind, since the next init on the same object builds its links anew.
  EXPECT_EQ(0u, pusher.micro_core()->LinkCount());
  EXPECT_TRUE(app_.Drain(pusher).empty());

  RegisterFakes(kAllTypes);
  EXPECT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  EXPECT_EQ(0, pusher.UnInit());
}

TEST_F(NativeLivePusherTest, EventsAreMappedHeldBackOrRefused) {
  NativeLivePusher pusher(Fakes());
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  app_.Drain(pusher);
  // Wraps the raw pointer at once, so the call sites can write a plain new and the message is
  // freed with its last reference.
  auto send = [&](avcore::PluginMsg* msg) {
    return pusher.events().PluginMsgProcess(
        std::shared_ptr<avcore::PluginMsg>(msg));
  };
  avcore::test::LogRecorder log;

  // Encoder state answers and unknown types never reach the application.
  EXPECT_EQ(
      0, send(new avcore::PluginMsg(avcore::kPluginMsgAudioEncoderStateRsp)));
  for (uint64_t type : {15, 16, 17})
    EXPECT_EQ(-2, send(new avcore::PluginMsg(type))) << type;
  EXPECT_EQ(3u, log.Count("msg type is unknow!"));
  EXPECT_EQ(-2, pusher.events().PluginMsgProcess(nullptr));
  EXPECT_TRUE(app_.Drain(pusher).empty());

  // The restart hold.
  pusher.events().SetRestarting(true);
  // While the hold is on, these two reports return 0 but are not delivered, neither now nor later.
  // The first start report ends the hold and arrives as a restart; the next one, with the hold
  // off, arrives as a plain start.
  EXPECT_EQ(0, send(new avcore::EventNotifyReq(0xf0030908, 0, 0)));
  EXPECT_EQ(0, send(new avcore::EventNotifyReq(0x1000, 0, 0)));
  EXPECT_TRUE(pusher.events().is_restarting());
  EXPECT_EQ(0, send(new avcore::EventNotifyReq(kEventPushStarted, 0, 0)));
  EXPECT_FALSE(pusher.events().is_restarting());
  send(new avcore::EventNotifyReq(kEventPushStarted, 0, 0));
  pusher.events().SetRestarting(true);
  send(new avcore::CaptureEventNotifyReq(
      0x30030901));  // capture: just outside the range
  // Of the two capture reports only 0x30030900 comes through, and after them the hold is off, so
  // the 0x20000000 that follows is delivered as usual.
  send(new avcore::CaptureEventNotifyReq(0x30030900));
  EXPECT_FALSE(pusher.events().is_restarting());
  send(new avcore::CaptureEventNotifyReq(0x20000000));
  // An engine event with its payload, as sent.
  pusher.events().NotifyEvent(0xf0030202, 1, 2, 3, 4, 5, 1LL << 40, "a", "b");

  auto events = app_.Drain(pusher);
  std::vector<int> ids;
  for (const auto& e : events)
    ids.push_back(e.id);
  EXPECT_THAT(ids, ElementsAre(static_cast<int>(kEventPushRestarted),
                               static_cast<int>(kEventPushStarted), 0x30030900,
                               0x20000000, static_cast<int>(0xf0030202)));
  const auto& last = events.back().data;
  EXPECT_THAT(last.values, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(1LL << 40, last.value5);
  EXPECT_EQ("a", last.text0);
  EXPECT_EQ("b", last.text1);

  // Once the application is gone nothing more is delivered.
  pusher.events().ClearEventUserData();
  // Type 16 was refused with -2 above. Now it returns 0, so the absence of an application is
  // noticed before the type is looked at.
  EXPECT_EQ(0, send(new avcore::PluginMsg(16)));
  pusher.events().NotifyEvent(0xf0030203);
  EXPECT_TRUE(app_.Drain(pusher).empty());
}

// The expected rates fit taking 2 from the smaller of the request and the current capture rate.
// Request 30 at capture 25 gives 23, and request 4 at capture 30 gives 2. Requests 2 and 0 would
// leave nothing above zero, so the rate and the event list stay as they were.
TEST_F(NativeLivePusherTest, EncoderFrameRateRequestsCutTheCapture) {
  struct Case {
    int32_t request, capture, min_fps;
    int32_t capture_after;
    std::vector<int> events;
  };
  // Sent ahead of the change when the new rate is below the minimum: 23 against a minimum of 24
  // raises it, 23 against 15 does not.
  const int kLow = static_cast<int>(kEventFpsTooLow);
  const int kFps = static_cast<int>(kEventFpsChanged);
  const Case cases[] = {
      {30, 25, 15, 23, {kFps}},     {30, 25, 24, 23, {kLow, kFps}},
      {4, 30, 15, 2, {kLow, kFps}}, {2, 30, 15, 30, {}},
      {0, 30, 15, 30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    NativeLivePusher pusher(Fakes());
    avcore::LivePusherConfig config;
    config.minFps = c.min_fps;
    ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
    app_.Drain(pusher);
    auto capture = Plugin(pusher, kCaptureVideoPlugin);
    capture->fps = c.capture;
    pusher.events().PluginMsgProcess(
        std::make_shared<avcore::VideoEncoderStateRsp>(kVideoEncoderFpsRequest,
                                                       c.request, 0));
    // Read before the queue is drained, so the cut must be in place by the time the message call
    // returns.
    EXPECT_EQ(c.capture_after, capture->fps);
    auto events = app_.Drain(pusher);
    std::vector<int> ids;
    for (const auto& e : events)
      ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAreArray(c.events));
    if (!events.empty()) {
      // The change event comes last and carries the old and the new rate, 25 and 23 in the first
      // case. A change also flushes the encoder's queue once; where nothing changed there is no
      // event to look at.
      EXPECT_EQ(c.capture, events.back().data.values[0]);
      EXPECT_EQ(c.capture_after, events.back().data.values[1]);
      EXPECT_EQ(1, Plugin(pusher, kVideoEncoderPlugin)->flushes);
    }
  }
}

// Journal entries of the preview steps only (links land asynchronously).
std::vector<std::string> Steps() {
  // Takes the journal as a whole, so entries of other kinds are discarded along with it.
  std::vector<std::string> steps;
  for (auto& entry : g_journal.Take()) {
    if (entry.rfind("capture", 0) == 0 || entry.rfind("render", 0) == 0)
      steps.push_back(entry);
  }
  return steps;
}

TEST_F(NativeLivePusherTest, PreviewStartsAndStopsInOrder) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(Fakes());
  EXPECT_EQ(-4, pusher.StartPreview(nullptr, 0, 0, true));  // state 1
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  app_.Drain(pusher);
  g_journal.Take();

  EXPECT_EQ(0, pusher.StartPreview(&log, 360, 640, true));
  EXPECT_EQ(3, pusher.state());
  // The render setup has to precede the capture start, because the view number 7 passed to the
  // capture comes out of that setup. The capture size is 720x1280 although the view is 360x640, so
  // it does not follow the view.
  EXPECT_THAT(Steps(), ElementsAre("capture init 720x1280", "render setup",
                                   "capture start 7"));
  auto events = app_.Drain(pusher);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(static_cast<int>(kEventGlContextAttachedId), events[0].id);
  EXPECT_EQ(0x1234, events[0].data.value5);
  EXPECT_EQ(static_cast<int>(kEventPreviewStartedId), events[1].id);

  EXPECT_EQ(-4, pusher.StartPreview(nullptr, 0, 0, true));  // state 3
  EXPECT_EQ(2u, log.Count("startPreview return invalid state"));

  EXPECT_EQ(0, pusher.StopPreview());
  // The stop runs on the pusher's queue. Draining here lets it finish, and only then is the
  // journal below complete.
  EXPECT_THAT(app_.Ids(pusher),
              ElementsAre(static_cast<int>(kEventGlContextDetachedId),
                          static_cast<int>(kEventPreviewStoppedId)));
  EXPECT_THAT(Steps(), ElementsAre("capture stop", "capture destroy",
                                   "render teardown"));
  EXPECT_EQ(2, pusher.state());
  // Stopping again only logs.
  EXPECT_EQ(0, pusher.StopPreview());
  // The second stop returns 0 when it is queued; its complaint is logged once the body runs, hence
  // the drain before counting.
  app_.Drain(pusher);
  EXPECT_EQ(1u, log.Count("StopPreviewInternal return invalid param"));
}

TEST_F(NativeLivePusherTest, NoEventArrivesAfterUnInitReturns) {
  NativeLivePusher pusher(Fakes());
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  int view = 0;
  ASSERT_EQ(0, pusher.StartPreview(&view, 360, 640, true));
  app_.Drain(pusher);
  // The stop is posted; its event is raised while UnInit waits.
  EXPECT_EQ(0, pusher.StopPreview());
  EXPECT_EQ(0, pusher.UnInit());
  // Looks without draining: the stopped event must already have been delivered when UnInit
  // returned. The drain that follows then proves that nothing trails behind.
  std::vector<int> ids = app_.Taken();
  EXPECT_THAT(ids,
              ::testing::Contains(static_cast<int>(kEventPreviewStoppedId)));
  EXPECT_TRUE(app_.Ids(pusher).empty());
}

TEST_F(NativeLivePusherTest, AFailedPreviewStartIsUndoneInInsertionOrder) {
  NativeLivePusher pusher(Fakes());
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  app_.Drain(pusher);
  g_journal.Take();
  g_capture_start_result = 7;
  // The caller sees -1 and not the plugin's own 7. The capture never started, so the undo has no
  // "capture stop" and goes straight to destroying the capture and tearing down the renderer.
  EXPECT_EQ(-1, pusher.StartPreview(nullptr, 0, 0, true));
  g_capture_start_result = 0;
  EXPECT_THAT(Steps(), ElementsAre("capture init 720x1280", "render setup",
                                   "capture start 7", "capture destroy",
                                   "render teardown"));
  EXPECT_EQ(2, pusher.state());
  // The attached event had already gone out, so a detached event has to balance it. No started or
  // stopped event appears.
  EXPECT_THAT(app_.Ids(pusher),
              ElementsAre(static_cast<int>(kEventGlContextAttachedId),
                          static_cast<int>(kEventGlContextDetachedId)));
  // And it can be started again.
  EXPECT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
}

TEST_F(NativeLivePusherTest, AudioOnlyPreviewTouchesNoVideo) {
  NativeLivePusher pusher(Fakes());
  avcore::LivePusherConfig config;
  config.audioOnly = true;
  ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
  g_journal.Take();
  EXPECT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  // The preview state is reached all the same, although no capture or render step was taken.
  EXPECT_EQ(3, pusher.state());
  EXPECT_TRUE(Steps().empty());
}

TEST_F(NativeLivePusherTest, SyncCallsRunInlineOnThePusherQueue) {
  NativeLivePusher pusher(Fakes());
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  std::atomic<int> inner{1};
  rtc::Event done(true, false);
  avcore::test::Post(pusher.task_queue(), [&] {
    // Runs on the pusher's own queue. A call that posted its work there and waited would block the
    // very thread meant to run it, so the wait below would time out instead of hanging the test.
    inner = pusher.StartPreview(nullptr, 0, 0, true);
    done.Set();
  });
  ASSERT_TRUE(done.Wait(avcore::test::kWaitMs));
  EXPECT_EQ(0, inner);
  EXPECT_EQ(3, pusher.state());
}

TEST_F(NativeLivePusherTest, ACallOnAStoppedQueueNeverSucceeds) {
  NativeLivePusher pusher(Fakes());
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  pusher.task_queue()->Stop();
  // With the queue stopped the body cannot run. The waiting form reports -4, and the posted forms
  // must return something other than 0 so that the caller does not take the call for done.
  EXPECT_EQ(-4, pusher.StartPreview(nullptr, 0, 0, true));
  EXPECT_NE(0, pusher.StartPreview(nullptr, 0, 0, false));
  EXPECT_NE(0, pusher.StopPreview());
  EXPECT_EQ(-4, pusher.UnInit());
}

// Makes it visible whether the filter ran: texture 10 becomes 11 with it and stays 10 without it.
int32_t AddOne(int32_t texture, int32_t, int32_t, int64_t, void*) {
  return texture + 1;
}
void NoCreate(void*, void*) {}
void NoDestroy(void*) {}

TEST_F(NativeLivePusherTest, HooksSurviveUnInitWithoutTheirUserData) {
  NativeLivePusher pusher(Fakes());
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
    // Set again after every init, as the public object does.
    ASSERT_EQ(
        0, pusher.hooks().SetCustomFilter(&app_, NoCreate, AddOne, NoDestroy));
    // The filter object stays usable after UnInit but no longer calls the application: 10 gives 11
    // while the hook is set and comes back as 10 once the pusher is down. Setting the hook again
    // in the next cycle revives it.
    EXPECT_EQ(11, pusher.hooks().custom_filter()->OnProcess(10, 1, 1, 0));
    ASSERT_EQ(0, pusher.UnInit());
    EXPECT_EQ(10, pusher.hooks().custom_filter()->OnProcess(10, 1, 1, 0));
  }
  // A filter without its process function is refused, even on a pusher that is not initialised.
  EXPECT_EQ(
      -2, pusher.hooks().SetCustomFilter(&app_, NoCreate, nullptr, NoDestroy));
}

TEST_F(NativeLivePusherTest, OneAudioObserverRegisteredEachTime) {
  NativeLivePusher pusher(Fakes());
  auto fn = [](const void*, size_t, size_t, size_t, uint32_t, void*) {};
  EXPECT_EQ(0,
            pusher.hooks().SetAudioDataObserver(fn, &app_));  // no device yet
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  g_journal.Take();
  EXPECT_EQ(0, pusher.hooks().SetAudioDataObserver(fn, &app_));
  // Clearing the callback still registers with the device. The two entries are compared with each
  // other, so what is registered must be present or absent in the same way with and without a
  // callback.
  EXPECT_EQ(0, pusher.hooks().SetAudioDataObserver(nullptr, nullptr));
  std::vector<std::string> observers;
  for (auto& entry : g_journal.Take()) {
    if (entry.rfind("observer", 0) == 0)
      observers.push_back(entry);
  }
  ASSERT_EQ(2u, observers.size());
  EXPECT_EQ(observers[0], observers[1]);
}

TEST_F(NativeLivePusherTest, CanvasGetsItsContextOnce) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(Fakes());
  avcore::LivePusherConfig config;
  config.width = 480;
  config.height = 640;
  ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
  app_.Drain(pusher);
  // The canvas slot is still empty here, since init does not fill it, and the step is refused with
  // -2.
  EXPECT_EQ(-2, NativeLivePusherTestPeer::InitVideoCanvasOnQueue(pusher));
  EXPECT_EQ(1u, log.Count("InitVideoCanvas():input is error."));

  NativeLivePusherTestPeer::AddCanvas(pusher);
  g_journal.Take();
  // The second round returns 0 as well but must neither attach nor initialise again, so the
  // journal shows one pair and the application gets one event.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(0, NativeLivePusherTestPeer::InitVideoCanvasOnQueue(pusher));
  EXPECT_THAT(Entries("canvas"),
              ElementsAre("canvas attach", "canvas init 3 480x640"));
  auto events = app_.Drain(pusher);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(static_cast<int>(kEventGlContextAttachedId), events[0].id);
  EXPECT_EQ(0x77, events[0].data.value5);
}

// The canvas renders what the encoder takes: I420 for software encoding and
// for the sharpener (screen push), the pixel buffer's format otherwise.
TEST_F(NativeLivePusherTest, CanvasFormatFollowsTheEncoderInputRule) {
  struct Case {
    int encoder_mode;
    bool sharpener;
    bool use_sharp;
    const char* init;
  };
  // Format 5 stands for the I420 case, chosen by encoder mode 1 or by a sharpener together with
  // the use_sharp setting. The last row has the sharpener but the setting is off, so it stays at
  // 3.
  const Case kCases[] = {{0, false, true, "canvas init 3 480x640"},
                         {1, false, true, "canvas init 5 480x640"},
                         {0, true, true, "canvas init 5 480x640"},
                         {0, true, false, "canvas init 3 480x640"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.init) + (c.sharpener ? " sharp" : ""));
    std::vector<int> types = kAllTypes;
    // Without this type AddSharpener would find no plugin to make. It is registered in the first
    // two rows too, which shows that a filled slot counts and not mere registration.
    types.push_back(14);
    RegisterFakes(types);
    NativeLivePusher pusher(Fakes());
    avcore::LivePusherConfig config;
    config.width = 480;
    config.height = 640;
    config.encoderMode = c.encoder_mode;
    config.useSharpForScreenPush = c.use_sharp;
    ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
    app_.Drain(pusher);
    NativeLivePusherTestPeer::AddCanvas(pusher);
    if (c.sharpener)
      NativeLivePusherTestPeer::AddSharpener(pusher);
    g_journal.Take();
    EXPECT_EQ(0, NativeLivePusherTestPeer::InitVideoCanvasOnQueue(pusher));
    EXPECT_THAT(Entries("canvas init"), ElementsAre(c.init));
    app_.Drain(pusher);
  }
}

void RecordSnapshot(std::shared_ptr<duv::VideoFrame>,
                    void* user,
                    int64_t extra) {
  // The user pointer is read as an int, so the callback has to be set with the address of one. Its
  // value tells which registration was called.
  g_journal.Add("image " + std::to_string(*static_cast<int*>(user)) + " " +
                std::to_string(extra));
}

TEST_F(NativeLivePusherTest, SnapshotsOnlyWhilePreviewing) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(Fakes());
  pusher.hooks().Snapshot(1, 0);  // not initialised
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  pusher.hooks().Snapshot(1, 0);  // not previewing
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  g_journal.Take();
  pusher.hooks().Snapshot(3, 100);
  EXPECT_THAT(Entries("snapshot"), ElementsAre("snapshot 3 100"));
  // The two refused calls log different texts, one each, and neither reaches a plugin. The count
  // of 1 also shows that the call made during the preview was not refused.
  EXPECT_EQ(1u, log.Count("Snapshot invalid state"));
  EXPECT_EQ(1u, log.Count("Snapshot return invalid state"));

  int first = 1, second = 2;
  pusher.hooks().SetSnapshotCallback(RecordSnapshot, &first);
  pusher.hooks().SetSnapshotCallback(RecordSnapshot, &second);
  // The later registration replaces the earlier one: only the user value 2 appears, with the 9
  // passed through. The null frame does no harm because the recorder never touches it.
  EXPECT_EQ(0, pusher.hooks().snapshot_callback()->OnSnapshot(nullptr, 9));
  EXPECT_THAT(Entries("image"), ElementsAre("image 2 9"));
}

TEST_F(NativeLivePusherTest, AudioOnlyHasNoSnapshotsOrCanvas) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(Fakes());
  avcore::LivePusherConfig config;
  config.audioOnly = true;
  ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  NativeLivePusherTestPeer::AddCanvas(pusher);
  g_journal.Take();
  // The slot is filled, yet an audio-only pusher returns 0 and leaves the canvas alone. With video
  // and an empty slot the same step returns -2.
  EXPECT_EQ(0, NativeLivePusherTestPeer::InitVideoCanvasOnQueue(pusher));
  pusher.hooks().Snapshot(1, 0);
  EXPECT_EQ(1u, log.Count("Snapshot invalid state"));
  EXPECT_TRUE(Entries("canvas").empty());
}

TEST_F(NativeLivePusherTest, AudioCaptureRunsFromInitToUnInit) {
  NativeLivePusher pusher(Fakes());
  avcore::LivePusherConfig config;
  config.audioEncoderProfile = 23;
  ASSERT_EQ(0, pusher.InitWithConfig(config, &App::OnEvent, &app_));
  // Init itself starts the audio, before any preview. The rate follows from profile 23; with the
  // default settings it is 32000, as the failed start below shows.
  EXPECT_THAT(Entries("audio"),
              ElementsAre("audio create 44100", "audio init 44100",
                          "audio start", "audio playout"));
  ASSERT_EQ(0, pusher.StartPreview(nullptr, 0, 0, true));
  g_journal.Take();
  ASSERT_EQ(0, pusher.UnInit());
  std::vector<std::string> order;
  for (auto& entry : g_journal.Take()) {
    // Links may still land at this point, so they are left out before the order is compared.
    if (entry.rfind("link", 0) != 0)
      order.push_back(entry);
  }
  ASSERT_GE(order.size(), 6u);
  // UnInit ends a running preview by itself. Audio goes first, then capture and renderer, and only
  // after that are the plugins released, beginning with slot 0.
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 6),
              ElementsAre("audio stop", "audio uninit", "capture stop",
                          "capture destroy", "render teardown", "uninit 0"));
}

TEST_F(NativeLivePusherTest, AFailedAudioStartUndoesTheInit) {
  avcore::test::LogRecorder log;
  NativeLivePusher pusher(Fakes());
  g_audio_start_result = 0x10005005;
  // Unlike a failed preview start, the plugin's own code is passed on to the caller unchanged.
  EXPECT_EQ(0x10005005, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  g_audio_start_result = 0;
  EXPECT_EQ(1u, log.Count("InitWithConfig StartAudioCapture return "));
  // The empty prefix keeps the whole journal. Audio starts after plugins 1 and 0 are up and before
  // the rest are made, so just those two are released and no link was made yet. Playout is
  // requested even though the capture start failed.
  EXPECT_THAT(Entries(""), ElementsAre("init 1", "init 0", "audio create 32000",
                                       "audio init 32000", "audio start",
                                       "audio playout", "audio stop",
                                       "audio uninit", "uninit 0", "uninit 1"));
  EXPECT_FALSE(pusher.initialized());
  for (const auto& p : pusher.GetPluginList())
    EXPECT_FALSE(p);
  EXPECT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
}

// Application threads call in while plugin threads report; run under the
// thread sanitizer too.
TEST_F(NativeLivePusherTest, CallsFromManyThreadsWhileEventsFlow) {
  // Reports sent before the reporter waits for their delivery. A reporter
  // that never waits outruns the pusher queue whenever its thread gets more
  // of the cores than the queue's: the backlog then reaches the queue's
  // command limit and the application's own calls are dropped with the
  // events.
  constexpr int kReportsInFlight = 64;
  NativeLivePusher pusher(Fakes());
  ASSERT_EQ(0, pusher.InitWithConfig({}, &App::OnEvent, &app_));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // a plugin thread reporting
    // Counts from 1 so that the first wait comes after a full batch of 64 rounds and not right at
    // the start.
    for (int i = 1; !stop; ++i) {
      pusher.events().PluginMsgProcess(
          std::make_shared<avcore::EventNotifyReq>(0x30000001, 0, 0));
      pusher.events().PluginMsgProcess(
          std::make_shared<avcore::VideoEncoderStateRsp>(
              kVideoEncoderFpsRequest, 30, 0));
      pusher.hooks().custom_filter()->OnProcess(1, 2, 2, 0);
      if (i % kReportsInFlight == 0)
        pusher.task_queue()->Flush(true, false);
    }
  });
  threads.emplace_back([&] {  // the application driving the preview
    for (int i = 0; i < 50; ++i) {
      // Alternates between waiting and posted starts. The results are not checked, since they
      // depend on how the threads interleave.
      pusher.StartPreview(nullptr, 0, 0, i % 2 == 0);
      pusher.hooks().Snapshot(1, 0);
      pusher.StopPreview();
    }
  });
  threads.emplace_back([&] {  // the application setting its hooks
    for (int i = 0; i < 200; ++i) {
      pusher.hooks().SetCustomFilter(&app_, NoCreate, AddOne, NoDestroy);
      pusher.events().SetRestarting(i % 3 == 0);
      pusher.hooks().SetAudioDataObserver(nullptr, nullptr);
    }
  });
  // These two run a fixed number of rounds and end by themselves. The reporter is told to stop
  // only afterwards, so it keeps reporting throughout their calls, and it is joined before UnInit.
  threads[1].join();
  threads[2].join();
  stop = true;
  threads[0].join();
  EXPECT_EQ(0, pusher.UnInit());
  EXPECT_FALSE(app_.Drain(pusher).empty());
}

TEST(NativeLivePusherTableTest, StatisticsSelection) {
  NativeLivePusher pusher(Fakes());
  // One row per statistics type, one character per column from left to right. The first row,
  // "00101011", says that type 0 selects columns 2, 4, 6 and 7.
  const char* rows[] = {"00101011", "00101011", "00000011", "10101011",
                        "00000111", "01010111", "01010111", "00000011",
                        "10000011", "01000111", "00000000", "11011111",
                        "11011111", "00010111", "00000011"};
  for (int type = 0; type < 15; ++type) {
    std::string got;
    for (int column = 0; column < 8; ++column)
      got += StatisticsLooper::Selected(type, column) ? '1' : '0';
    EXPECT_EQ(rows[type], got) << type;
  }
}

}  // namespace
}  // namespace engine
