#include "output/rtmp/rtmp_pusher_plugin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "core/consume_report.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "core/task_queue_monitor.h"
#include "core/video_packet.h"
#include "gtest/gtest.h"
#include "output/rtmp/rtmp_pusher.h"
#include "testing/log_recorder.h"
#include "testing/nginx_rtmp.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace {

constexpr int kPluginId = 12;
constexpr int kEncoderId = 5;
constexpr int kWaitMs = 5000;

// What the fake pusher saw, shared with the test (the plugin owns the fake).
struct Wire {
  std::mutex mutex;
  bool connected = false;
  // Results of the next Connect calls (then `connect_default`).
  std::vector<int> connect_results;
  int connect_default = 0;
  bool connect_makes_connected = true;
  bool sends_fail = false;
  int connects = 0;
  int disconnects = 0;
  int aborts = 0;
  // "v<type>@<pts>" or "a<type>@<pts>" per frame sent.
  std::vector<std::string> sent;
  RtmpTimeoutCallback timeout_callback = nullptr;
  void* timeout_user = nullptr;
  rtc::Event connect_called{false, false};
};

class FakeRtmp : public IRtmp {
 public:
  explicit FakeRtmp(std::shared_ptr<Wire> wire) : w_(std::move(wire)) {}
  int Connect(const char*,
              RtmpTimeoutCallback cb,
              void* user,
              const char*) override {
    std::lock_guard<std::mutex> lock(w_->mutex);
    ++w_->connects;
    w_->timeout_callback = cb;
    w_->timeout_user = user;
    int r = w_->connect_default;
    if (!w_->connect_results.empty()) {
      r = w_->connect_results.front();
      w_->connect_results.erase(w_->connect_results.begin());
    }
    w_->connected = r == 0 && w_->connect_makes_connected;
    w_->connect_called.Set();
    return r;
  }
  int IsConnected() override {
    std::lock_guard<std::mutex> lock(w_->mutex);
    return w_->connected ? 1 : 0;
  }
  int SendH264(const uint8_t*, int, int type, int64_t pts, int32_t, uint8_t)
      override {
    return Record("v", type, pts);
  }
  int SendHevc(const uint8_t*, int, int type, int64_t pts, int32_t, uint8_t)
      override {
    return Record("h", type, pts);
  }
  int SendAAC(const uint8_t*, int, int type, int64_t pts) override {
    return Record("a", type, pts);
  }
  int SendMetaData(int, int, int, int, int) override { return 1; }
  int ReconnectIfNeeded() override { return 0; }
  int Disconnect() override {
    std::lock_guard<std::mutex> lock(w_->mutex);
    ++w_->disconnects;
    w_->connected = false;
    return 0;
  }
  void SetSendTimeout(int) override {}
  void Abort() override {
    std::lock_guard<std::mutex> lock(w_->mutex);
    ++w_->aborts;
  }
  bool IsTimedOut() override { return false; }

 private:
  int Record(const char* kind, int type, int64_t pts) {
    std::lock_guard<std::mutex> lock(w_->mutex);
    if (w_->sends_fail)
      return 0;
    w_->sent.push_back(kind + std::to_string(type) + "@" + std::to_string(pts));
    return 1;
  }
  std::shared_ptr<Wire> w_;
};

// Receives the key-frame requests.
class Encoder : public PluginInterface {
 public:
  explicit Encoder(MicroCoreHandler* core)
      : PluginInterface(core,
                        kEncoderId,
                        "enc",
                        "en",
                        nullptr,
                        SerialTaskQueue::kModeNoThread) {}
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override {
    if (auto ex = std::dynamic_pointer_cast<ExEventMsg>(msg)) {
      if (ex->event_id == 1)
        ++key_requests;
    }
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  std::atomic<int> key_requests{0};
};

std::shared_ptr<Packet> Video(int type, int64_t pts_us, int size = 8) {
  auto p = std::make_shared<VideoPacket>(size);
  p->packet_type = type;
  p->pts = p->dts = pts_us;
  return p;
}

std::shared_ptr<Packet> Audio(int type, int64_t pts_us) {
  auto p = std::make_shared<AudioPacket>(4);
  p->packet_type = type;
  p->pts = pts_us;
  return p;
}

struct Event {
  uint64_t code;
  int32_t v[4];
};

class RtmpPusherPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.SetNotifyHandler([this](std::shared_ptr<PluginMsg> msg) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto* e = dynamic_cast<EventNotifyReq*>(msg.get())) {
        events_.push_back(
            {static_cast<uint64_t>(e->event_id), {e->value, e->value2, 0, 0}});
      } else if (auto* x = dynamic_cast<ExEventMsg*>(msg.get())) {
        events_.push_back(
            {x->event_id,
             {x->values[0], x->values[1], x->values[2], x->values[3]}});
      }
      return 0;
    });
    wire_ = std::make_shared<Wire>();
    plugin_ = std::make_shared<RtmpPusherPlugin>(
        &core_, kPluginId, "FMLE/3.0",
        [w = wire_] { return std::unique_ptr<IRtmp>(new FakeRtmp(w)); });
    plugin_->SetSleeperForTesting([this](int ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(ms);
    });
    encoder_ = std::make_shared<Encoder>(&core_);
    ASSERT_EQ(0, plugin_->PluginInterface::Init());
    ASSERT_EQ(0, encoder_->Init());
    plugin_->SetTargetPluginId(kEncoderId);
  }
  void TearDown() override {
    plugin_->UnInit();
    encoder_->UnInit();
    core_.UnlinkAll();
  }

  PusherInitReq Req() {
    PusherInitReq req;
    req.connect_retry_count = 3;
    req.reconnect_interval_ms = 2000;
    return req;
  }
  // Init and a connected Start.
  void StartPushing(PusherInitReq req) {
    ASSERT_EQ(0, plugin_->Init(req));
    ASSERT_EQ(0, plugin_->Start("rtmp://127.0.0.1/live/s"));
  }
  void Add(std::shared_ptr<Packet> packet) {
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      plugin_->DataProcess(std::move(packet), nullptr);
    });
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    return wire_->sent;
  }
  void SetSendsFail(bool fail) {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->sends_fail = fail;
  }
  void DropLink() {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->connected = false;
  }
  std::vector<uint64_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint64_t> codes;
    for (const auto& e : events_)
      codes.push_back(e.code);
    return codes;
  }
  std::vector<Event> EventsOf(uint64_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> found;
    for (const auto& e : events_)
      if (e.code == code)
        found.push_back(e);
    return found;
  }
  void ClearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  RtmpPusherContext& ctx() { return *plugin_->context(); }
  // Reads or writes plugin state on the plugin's own thread (its looper
  // may be running turns).
  template <class F>
  auto OnQueue(F f) {
    decltype(f()) result{};
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                            [&] { result = f(); });
    return result;
  }
  int WireCount(int Wire::*field) {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    return (*wire_).*field;
  }

  rtc::ScopedSimulatedClock clock_{1000000};
  MicroCoreHandler core_;
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<RtmpPusherPlugin> plugin_;
  std::shared_ptr<Encoder> encoder_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<int> sleeps_;
};

TEST_F(RtmpPusherPluginTest, StartOutcomes) {
  struct Case {
    const char* url;
    int connect_result;
    bool makes_connected;
    uint32_t want;
    int want_connects;
  };
  const Case kCases[] = {
      {"rtmp://127.0.0.1/live/s", 0, true, kRtmpEventPushStarted, 1},
      {"rtmps://127.0.0.1/live/s", 0, true, kRtmpErrConnect, 0},
      {"rtmp://127.0.0.1/live/s", 0, false, kRtmpErrConnectStream, 1},
      {"rtmp://127.0.0.1/live/s", -1, true, kRtmpErrOom, 1},
      {"rtmp://127.0.0.1/live/s", -2, true, kRtmpErrSetupUrl, 1},
      {"rtmp://127.0.0.1/live/s", -3, true, kRtmpErrConnect, 1},
      {"rtmp://127.0.0.1/live/s", -4, true, kRtmpErrConnectStream, 1},
  };
  // No rtmp URL ever given: Reconnect refuses at once.
  EXPECT_EQ(-3, plugin_->Reconnect("rtmps://127.0.0.1/live/s"));
  EXPECT_EQ(std::vector<uint64_t>{kRtmpErrReconnectFail}, Codes());
  EXPECT_EQ(0, WireCount(&Wire::connects));
  // Items that are no packets are refused.
  int result = 0;
  plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    result = plugin_->DataProcess(std::make_shared<PluginData>(11), nullptr);
  });
  EXPECT_EQ(-2, result);
  ASSERT_EQ(0, plugin_->Uninit());
  ASSERT_EQ(0, plugin_->Init(Req()));
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.connect_result));
    {
      std::lock_guard<std::mutex> lock(wire_->mutex);
      wire_->connect_default = c.connect_result;
      wire_->connect_makes_connected = c.makes_connected;
      wire_->connects = 0;
    }
    ClearEvents();
    const int r = plugin_->Start(c.url);
    EXPECT_EQ(c.want == kRtmpEventPushStarted ? 0 : static_cast<int>(c.want),
              r);
    EXPECT_EQ(std::vector<uint64_t>{c.want}, Codes());
    EXPECT_EQ(c.want_connects, WireCount(&Wire::connects));
    if (r == 0) {
      EXPECT_EQ(3, ctx().mStatus.load());
      EXPECT_EQ(static_cast<int>(kRtmpErrInvalidState), plugin_->Start(c.url));
      ASSERT_EQ(0, plugin_->Reset());
      EXPECT_EQ(static_cast<int>(kRtmpErrInvalidState), plugin_->Reset());
    } else {
      EXPECT_NE(3, ctx().mStatus.load());
    }
  }
  // Uninit after Reset does not disconnect again; a second Uninit refuses.
  const int disconnects = WireCount(&Wire::disconnects);
  EXPECT_EQ(0, plugin_->Uninit());
  EXPECT_EQ(disconnects, WireCount(&Wire::disconnects));
  EXPECT_EQ(static_cast<int>(kRtmpErrInvalidState), plugin_->Uninit());
  EXPECT_EQ(1, encoder_->key_requests.load()) << "after the one good Start";
}

TEST_F(RtmpPusherPluginTest, WaitsForKeyFrameAndRebasesTimeStamps) {
  StartPushing(Req());
  Add(Audio(10, 0));  // configuration: queued in any state, sent first
  Add(Video(1, 5000000));
  Add(Audio(6, 5050000));  // held until the key frame sets the base
  Add(Audio(6, 5030000));  // held, then found earlier than it: dropped
  // The key frame was captured before the audio above but comes out of the
  // encoder later, as it does in a real pipeline.
  Add(Video(5, 5040000));
  Add(Audio(6, 5060000));
  Add(Video(1, 5090000));
  while (plugin_->RunTurnForTesting() == 1) {
  }
  // Dropped frames set no base: the key frame that starts the stream is
  // time 0, and nothing is earlier; the audio captured after it is kept.
  // Audio goes first while it leads by less than the limit.
  EXPECT_EQ(
      (std::vector<std::string>{"a10@0", "a6@10", "v5@0", "a6@20", "v1@50"}),
      Sent());
  EXPECT_EQ(1, ctx().mVideoDropCount.load());
  EXPECT_EQ(1, ctx().mAudioDropCount.load());
  // Audio from before the stream's first frame goes at every start: it is
  // counted, not told to the application as lost.
  EXPECT_TRUE(EventsOf(kRtmpEventCongestionDrop).empty());
  // After the start, audio earlier than the base is lost, and told once per
  // run of drops (the run ends when audio is queued again).
  Add(Audio(6, 4000000));
  Add(Audio(6, 4020000));
  EXPECT_TRUE(EventsOf(kRtmpEventCongestionDrop).empty());
  Add(Audio(6, 5100000));
  auto drops = EventsOf(kRtmpEventCongestionDrop);
  ASSERT_EQ(1u, drops.size());
  EXPECT_EQ((std::vector<int64_t>{0, 0, 2, 0}),
            (std::vector<int64_t>{drops[0].v[0], drops[0].v[1], drops[0].v[2],
                                  drops[0].v[3]}));
  // A run still open at the stop is told then.
  Add(Audio(6, 4040000));
  ASSERT_EQ(0, plugin_->Reset());
  drops = EventsOf(kRtmpEventCongestionDrop);
  ASSERT_EQ(2u, drops.size());
  EXPECT_EQ(1, drops[1].v[2]);
  // Not pushing: refused.
  const size_t sent = Sent().size();
  Add(Video(5, 6000000));
  EXPECT_EQ(sent, Sent().size());
}

// The application's sound clock far behind its pictures' (before the
// re-basing of the streaming mode, or a clock that never moves on): all of
// it is from before the stream's start. The start-up share is only counted;
// past it the loss is told every 47 frames.
TEST_F(RtmpPusherPluginTest, AudioWhoseClockStaysBehindIsToldAsLost) {
  StartPushing(Req());
  Add(Video(5, 100000000));
  for (int i = 0; i < 256 + 47 + 3; ++i)
    Add(Audio(6, 1000000 + i * 21333));
  EXPECT_EQ(256 + 47 + 3, ctx().mAudioDropCount.load());
  auto drops = EventsOf(kRtmpEventCongestionDrop);
  ASSERT_EQ(1u, drops.size());
  EXPECT_EQ(47, drops[0].v[2]);
  ASSERT_EQ(0, plugin_->Reset());
  drops = EventsOf(kRtmpEventCongestionDrop);
  ASSERT_EQ(2u, drops.size());
  EXPECT_EQ(3, drops[1].v[2]);
}

// The only key frame went while connecting and the encoder refused the
// start's request (too soon after that key frame): waiting for one asks
// again every 200 ms, and stops once a key frame came.
TEST_F(RtmpPusherPluginTest, WaitingForAKeyFrameAsksForItAgain) {
  StartPushing(Req());
  ASSERT_EQ(1, encoder_->key_requests.load());
  Add(Video(1, 5000000));
  clock_.AdvanceMs(199);
  Add(Video(1, 5040000));
  EXPECT_EQ(1, encoder_->key_requests.load());
  clock_.AdvanceMs(1);
  Add(Video(1, 5080000));
  Add(Video(1, 5120000));
  EXPECT_EQ(2, encoder_->key_requests.load());
  clock_.AdvanceMs(200);
  Add(Video(1, 5160000));
  EXPECT_EQ(3, encoder_->key_requests.load());
  Add(Video(5, 5200000));
  clock_.AdvanceMs(1000);
  Add(Video(1, 5240000));
  EXPECT_EQ(3, encoder_->key_requests.load());
  EXPECT_EQ(5, ctx().mVideoDropCount.load());
}

TEST_F(RtmpPusherPluginTest, AudioOnlyStartsAtTheFirstAudioFrame) {
  PusherInitReq req = Req();
  req.audio_only = 1;
  StartPushing(req);
  Add(Video(5, 1000000));  // handed on, not sent
  Add(Audio(6, 2000000));
  Add(Audio(6, 1990000));  // earlier than the stream's start
  Add(Audio(6, 2023000));
  while (plugin_->RunTurnForTesting() == 1) {
  }
  EXPECT_EQ((std::vector<std::string>{"a6@0", "a6@23"}), Sent());
  EXPECT_EQ(1, ctx().mAudioDropCount.load());
  // Audio only, the first audio frame is the start: an earlier one after it
  // is lost for its time, and told.
  ASSERT_EQ(1u, EventsOf(kRtmpEventCongestionDrop).size());
  EXPECT_EQ(1, EventsOf(kRtmpEventCongestionDrop)[0].v[2]);
}

TEST_F(RtmpPusherPluginTest, ReportsEachPacketOnceWhenItsFateIsKnown) {
  const auto& monitor = plugin_->GetTaskQueue()->monitor();
  ASSERT_TRUE(monitor);
  StartPushing(Req());
  monitor->TakeCountDelta(1, 0);
  monitor->TakeCountDelta(1, 1);
  Add(Video(1, 0));      // refused: waits for a key frame
  Add(Video(5, 40000));  // sent
  SetSendsFail(true);
  Add(Video(1, 80000));  // queued: not reported yet
  EXPECT_EQ(1, monitor->TakeCountDelta(1, 0)) << "handed on";
  EXPECT_EQ(1, monitor->TakeCountDelta(1, 1)) << "dropped";
  ASSERT_EQ(0, plugin_->Reset());  // the flush drops the queued one
  EXPECT_EQ(0, monitor->TakeCountDelta(1, 0));
  EXPECT_EQ(1, monitor->TakeCountDelta(1, 1));
}

TEST_F(RtmpPusherPluginTest, SeiRequestsOwnTheirBuffer) {
  // Refused or taken, the buffer is the plugin's (the sanitizer would
  // report a leak or a double free).
  EXPECT_EQ(static_cast<int>(kRtmpErrInvalidState),
            plugin_->OnServicePusherAddSeiInfoReq(
                static_cast<uint8_t*>(malloc(16)), 16, 1, 0, false, false));
  StartPushing(Req());
  EXPECT_EQ(0, plugin_->OnServicePusherAddSeiInfoReq(
                   static_cast<uint8_t*>(malloc(16)), 16, 1, 0, false, false));
  EXPECT_EQ(
      0, plugin_->OnServicePusherAddSeiInfoReq(nullptr, 0, 1, 0, false, true));
}

TEST_F(RtmpPusherPluginTest, AudioLeadIsBounded) {
  StartPushing(Req());
  SetSendsFail(true);
  Add(Video(5, 0));
  Add(Video(1, 1000000));
  Add(Video(1, 2000000));
  for (int ms = 0; ms <= 1300; ms += 100)
    Add(Audio(6, ms * 1000));
  SetSendsFail(false);
  for (int i = 0; i < 20 && plugin_->RunTurnForTesting() == 1; ++i) {
  }
  const auto sent = Sent();
  auto at = [&](const std::string& s) {
    return std::find(sent.begin(), sent.end(), s) - sent.begin();
  };
  ASSERT_EQ(17u, sent.size());
  // Audio runs at most 300 ms ahead of the last video sent.
  EXPECT_LT(at("v1@1000"), at("a6@1300"));
  EXPECT_LT(at("a6@300"), at("v1@1000")) << "audio up to 300 ahead of 0";
  EXPECT_GT(at("a6@400"), at("v1@1000"));
}

// Audio that arrives before the first key frame is held, 256 packets at
// most (about 6 s): the 257th pushes the oldest out, counted as dropped.
TEST_F(RtmpPusherPluginTest, HeldAudioIsBoundedByDroppingTheOldest) {
  const auto& monitor = plugin_->GetTaskQueue()->monitor();
  ASSERT_TRUE(monitor);
  StartPushing(Req());
  SetSendsFail(true);  // what is queued stays on the queue
  monitor->TakeCountDelta(TaskQueueMonitor::kAudio, kConsumeDropped);
  std::weak_ptr<Packet> oldest;
  for (int i = 0; i < 257; ++i) {
    if (i == 256) {
      EXPECT_EQ(0, ctx().mAudioDropCount.load()) << "256 are held";
      EXPECT_EQ(0, monitor->TakeCountDelta(TaskQueueMonitor::kAudio,
                                           kConsumeDropped));
    }
    auto packet = Audio(6, 1000000 + i * 10000);
    if (i == 0)
      oldest = packet;
    Add(std::move(packet));
  }
  EXPECT_EQ(1, ctx().mAudioDropCount.load());
  EXPECT_EQ(1,
            monitor->TakeCountDelta(TaskQueueMonitor::kAudio, kConsumeDropped));
  EXPECT_TRUE(oldest.expired()) << "the oldest went, not the newest";
  EXPECT_EQ(0u, OnQueue([&] { return ctx().mAudioQueue.size(); }));
  // A key frame captured between the first two: the 256 held, all later
  // than it, are queued against its base, the second one first.
  Add(Video(5, 1005000));
  EXPECT_EQ(1, ctx().mAudioDropCount.load());
  ASSERT_EQ(256u, OnQueue([&] { return ctx().mAudioQueue.size(); }));
  EXPECT_EQ(5, OnQueue([&] { return ctx().mAudioQueue.front()->pts; }));
  EXPECT_EQ(2555, OnQueue([&] { return ctx().mAudioQueue.back()->pts; }));
}

// Held audio that never meets a key frame is dropped when the stream ends
// or starts over, each packet reported once and counted, none kept.
TEST_F(RtmpPusherPluginTest, HeldAudioIsDroppedAndCountedWhenTheStreamEnds) {
  const auto& monitor = plugin_->GetTaskQueue()->monitor();
  ASSERT_TRUE(monitor);
  const struct {
    const char* name;
    std::function<void()> end;
  } kCases[] = {
      {"reset", [&] { ASSERT_EQ(0, plugin_->Reset()); }},
      {"reconnect after link loss",
       [&] {
         DropLink();
         // A turn notices the lost link when something is queued.
         Add(Audio(10, 0));
         plugin_->RunTurnForTesting();
         EXPECT_EQ(1u, EventsOf(kRtmpEventReconnectSuccess).size());
       }},
      {"reconnect call",
       [&] {
         ASSERT_EQ(0, plugin_->Reconnect("rtmp://127.0.0.1/live/s"));
         EXPECT_EQ(1u, EventsOf(kRtmpEventReconnectSuccess).size());
       }},
      {"uninit", [&] { ASSERT_EQ(0, plugin_->Uninit()); }},
  };
  constexpr int kHeld = 5;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartPushing(Req());
    ClearEvents();
    monitor->TakeCountDelta(TaskQueueMonitor::kAudio, kConsumeDropped);
    monitor->TakeCountDelta(TaskQueueMonitor::kAudio, kConsumeHandedOn);
    const int64_t drops_before = ctx().mAudioDropCount.load();
    test::LogRecorder log(rtc::LS_WARNING, test::kFrontEndLogChannel);
    std::vector<std::weak_ptr<Packet>> held;
    for (int i = 0; i < kHeld; ++i) {
      auto packet = Audio(6, 1000000 + i * 20000);
      held.push_back(packet);
      Add(std::move(packet));
    }
    EXPECT_EQ(
        0, monitor->TakeCountDelta(TaskQueueMonitor::kAudio, kConsumeDropped))
        << "held, not yet reported";
    c.end();
    EXPECT_EQ(kHeld, ctx().mAudioDropCount.load() - drops_before);
    EXPECT_EQ(kHeld, monitor->TakeCountDelta(TaskQueueMonitor::kAudio,
                                             kConsumeDropped));
    EXPECT_EQ(
        0, monitor->TakeCountDelta(TaskQueueMonitor::kAudio, kConsumeHandedOn));
    for (const auto& packet : held)
      EXPECT_TRUE(packet.expired());
    EXPECT_EQ(1, log.Count("dropped 5 held audio frames")) << log.Count("");
    // Back to the start for the next case.
    if (ctx().mStatus.load() == 3)
      ASSERT_EQ(0, plugin_->Reset());
    if (ctx().mStatus.load() != 0)
      ASSERT_EQ(0, plugin_->Uninit());
  }
  for (const std::string& sent : Sent())
    EXPECT_NE(0u, sent.rfind("a6", 0)) << sent << " was sent";
}

TEST_F(RtmpPusherPluginTest, CongestionDropsUpToKeyFrame) {
  PusherInitReq req = Req();
  StartPushing(req);
  SetSendsFail(true);
  // 201 frames: key frames at 0, 100 and 170 (31 frames from the end). The
  // turn after the 201st append drops.
  Add(Video(5, 0));
  for (int i = 0; i < 30; ++i)
    Add(Audio(6, int64_t{i} * 300000));
  for (int i = 1; i < 200; ++i)
    Add(Video(i % 100 == 0 || i == 170 ? 5 : 1, int64_t{i} * 50000));
  ClearEvents();
  Add(Video(1, 200 * 50000));
  auto drops = EventsOf(kRtmpEventCongestionDrop);
  ASSERT_EQ(1u, drops.size());
  EXPECT_EQ(201, drops[0].v[0]);
  EXPECT_EQ(31, drops[0].v[1]) << "stops at the key frame with <= 40 left";
  EXPECT_EQ(30, drops[0].v[2]);
  // Audio before the last dropped video (169 * 50 ms = 8450 ms) goes too.
  EXPECT_EQ(1, drops[0].v[3]);
  EXPECT_EQ(170, ctx().mVideoDropCount.load());
  EXPECT_EQ(0, OnQueue([&] { return int{ctx().mWaitKeyFrame}; }));

  // A drop that empties the queue waits for a key frame again, and takes
  // all audio with it. Not connected: no event.
  DropLink();
  {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->connect_default = -3;
  }
  OnQueue([&] { return ctx().mVideoQueueLowWater = 0; });
  for (int i = 0; i < 200; ++i)
    Add(Video(1, 20000000 + int64_t{i} * 50000));
  ClearEvents();
  plugin_->RunTurnForTesting();
  EXPECT_TRUE(EventsOf(kRtmpEventCongestionDrop).empty());
  EXPECT_EQ(1, OnQueue([&] { return int{ctx().mWaitKeyFrame}; }));
  EXPECT_EQ(0u, OnQueue([&] { return ctx().mAudioQueue.size(); }));
  // Such a wait asks the encoder for nothing: the next key frame comes in
  // its time.
  const int requests = encoder_->key_requests.load();
  clock_.AdvanceMs(1000);
  Add(Video(1, 40000000));
  EXPECT_EQ(requests, encoder_->key_requests.load());
}

// While a blocked send or a reconnection holds the plugin's queue, the
// frames it refuses never go out: they count as dropped, with the time
// they span, and the application hears of them once the queue moves again.
TEST_F(RtmpPusherPluginTest, FramesTheHeldQueueRefusesCountAsDropped) {
  StartPushing(Req());
  // 20 fps video and 1024-sample AAC at 48 kHz (21333 µs) set the frames'
  // durations.
  for (int i = 0; i < 10; ++i) {
    Add(Video(i == 0 ? 5 : 1, int64_t{i} * 50000));
    Add(Audio(6, int64_t{i} * 21333));
  }
  ClearEvents();
  const int64_t video_before = ctx().mVideoDropCount.load();
  const int64_t audio_before = ctx().mAudioDropCount.load();
  const UploadFigures before = plugin_->Upload(1000000);
  rtc::Event held(false, false), release(false, false);
  ASSERT_EQ(0, plugin_->GetTaskQueue()->PostTask(
                   CoreTask::create(RTC_FROM_HERE, "hold", kTaskInvoke, [&] {
                     held.Set();
                     release.Wait(kWaitMs);
                   })));
  ASSERT_TRUE(held.Wait(kWaitMs));
  int refused_video = 0, refused_audio = 0;
  for (int i = 10; i < 400; ++i) {
    if (core_.SendData(plugin_, Video(1, int64_t{i} * 50000)) != 0)
      ++refused_video;
    if (core_.SendData(plugin_, Audio(6, int64_t{i} * 21333)) != 0)
      ++refused_audio;
  }
  ASSERT_GT(refused_video, 100);
  ASSERT_GT(refused_audio, 100);
  EXPECT_EQ(refused_video, ctx().mVideoDropCount.load() - video_before);
  EXPECT_EQ(refused_audio, ctx().mAudioDropCount.load() - audio_before);
  const UploadFigures during = plugin_->Upload(1000000);
  EXPECT_NEAR(refused_video * 50,
              during.dropped_video_duration - before.dropped_video_duration,
              refused_video);
  EXPECT_NEAR(refused_audio * 21.333,
              during.dropped_audio_duration - before.dropped_audio_duration,
              refused_audio);
  EXPECT_TRUE(EventsOf(kRtmpEventCongestionDrop).empty());
  release.Set();
  plugin_->RunTurnForTesting();
  EXPECT_EQ(1u, EventsOf(kRtmpEventCongestionDrop).size());
}

TEST_F(RtmpPusherPluginTest, SendTimeoutsCountThenReportAndDrop) {
  StartPushing(Req());
  SetSendsFail(true);
  Add(Video(5, 0));
  Add(Video(1, 50000));
  ClearEvents();
  for (int i = 0; i < 10; ++i)
    OnQueue([&] {
      OnQueue([&] {
        wire_->timeout_callback(1000, wire_->timeout_user);
        return 0;
      });
      return 0;
    });
  EXPECT_TRUE(Codes().empty());
  OnQueue([&] {
    wire_->timeout_callback(1000, wire_->timeout_user);
    return 0;
  });
  EXPECT_EQ(std::vector<uint64_t>{kRtmpErrSendTimeout}, Codes());
  plugin_->RunTurnForTesting();
  EXPECT_EQ(1u, EventsOf(kRtmpEventCongestionDrop).size());
  EXPECT_EQ(0, OnQueue([&] { return ctx().mSendTimeoutCount; }));
}

TEST_F(RtmpPusherPluginTest, ReconnectsAfterLinkLoss) {
  StartPushing(Req());
  Add(Video(5, 1000000));
  Add(Audio(6, 1010000));
  SetSendsFail(true);
  Add(Audio(10, 0));  // a configuration still waiting when the link goes
  Add(Video(1, 1050000));
  DropLink();
  {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->connect_results = {-3, 0};
  }
  ClearEvents();
  const int requests = encoder_->key_requests.load();
  SetSendsFail(false);
  plugin_->RunTurnForTesting();
  EXPECT_EQ((std::vector<uint64_t>{kRtmpEventLinkLost, kRtmpEventReconnectStart,
                                   kRtmpEventReconnectSuccess}),
            Codes());
  EXPECT_EQ(-1, EventsOf(kRtmpEventLinkLost)[0].v[1]);
  EXPECT_EQ((std::vector<int>{2000, 4000}), sleeps_);
  EXPECT_EQ(requests + 1, encoder_->key_requests.load());
  EXPECT_EQ(2, ctx().mReconnectAttemptCount.load());
  // The configuration survived the flush; the video did not.
  EXPECT_EQ(0u, OnQueue([&] { return ctx().mVideoQueue.size(); }));
  ASSERT_EQ(1u, OnQueue([&] { return ctx().mAudioQueue.size(); }));
  EXPECT_EQ(10,
            OnQueue([&] { return ctx().mAudioQueue.front()->packet_type; }));
  // Time stamps start again at 0 with a key frame.
  Add(Video(1, 9000000));  // refused, and no base
  Add(Video(5, 9040000));
  plugin_->RunTurnForTesting();
  const auto sent = Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ("a10@0", sent[sent.size() - 2]);
  EXPECT_EQ("v5@0", sent.back());
}

TEST_F(RtmpPusherPluginTest, GivesUpAfterRetryBudget) {
  StartPushing(Req());  // 3 attempts, waits from 2000 ms backing off
  Add(Video(5, 0));
  DropLink();
  {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->connect_default = -3;
  }
  ClearEvents();
  Add(Video(1, 40000));  // its turn finds the link down
  EXPECT_EQ((std::vector<int>{2000, 4000, 8000}), sleeps_);
  EXPECT_EQ((std::vector<uint64_t>{kRtmpEventLinkLost, kRtmpEventReconnectStart,
                                   kRtmpErrReconnectFail}),
            Codes());
  const int connects = WireCount(&Wire::connects);
  Add(Video(1, 80000));
  plugin_->RunTurnForTesting();
  EXPECT_EQ(connects, WireCount(&Wire::connects)) << "no further attempts";

  // The engine's Reconnect with a count of 0 makes one attempt, and a short
  // interval still sleeps a second.
  ASSERT_EQ(0, plugin_->Reset());
  ASSERT_EQ(0, plugin_->Uninit());
  PusherInitReq req = Req();
  req.connect_retry_count = 0;
  req.reconnect_interval_ms = 500;
  ASSERT_EQ(0, plugin_->Init(req));
  sleeps_.clear();
  ClearEvents();
  EXPECT_EQ(static_cast<int>(kRtmpErrReconnectFail),
            plugin_->Reconnect("rtmp://127.0.0.1/live/s"));
  EXPECT_EQ(std::vector<int>{1000}, sleeps_);
  EXPECT_EQ(1u, EventsOf(kRtmpErrReconnectFail).size());
  EXPECT_EQ(static_cast<int>(kRtmpErrReconnectFail),
            plugin_->Reconnect("ftp://x"))
      << "another scheme keeps the rtmp URL in use";
  {
    std::lock_guard<std::mutex> lock(wire_->mutex);
    wire_->connect_default = 0;
  }
  EXPECT_EQ(0, plugin_->Reconnect(""));
  EXPECT_EQ(3, ctx().mStatus.load());
}

TEST(RtmpReconnectWaitTest, BacksOffFromTheIntervalUpToTheCap) {
  struct Case {
    int interval_ms;
    std::vector<int> waits;
  };
  const Case kCases[] = {
      {1000, {1000, 2000, 4000, 8000, 8000}},
      {500, {1000, 2000}},  // a short interval still waits a second
      {3000, {3000, 6000, 8000}},
      {10000, {10000, 10000}},  // a longer interval is never shortened
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.interval_ms);
    std::vector<int> waits;
    for (size_t i = 0; i < c.waits.size(); ++i)
      waits.push_back(RtmpPusherPlugin::ReconnectSleepMs(c.interval_ms,
                                                         static_cast<int>(i)));
    EXPECT_EQ(c.waits, waits);
  }
}

// A server that refuses every publish (the stream name is taken): each
// attempt fails in a round trip, every attempt is made, and the push ends
// with the failure event instead of hanging on a connect time-out.
// Statistics polled meanwhile on another thread read nothing a
// reconnection frees.
TEST(RtmpPusherPluginServerTest, ReconnectionMeetsAServerRefusingEveryPublish) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  RtmpPusher holder;
  ASSERT_EQ(
      0, holder.Connect(server->Url("taken").c_str(), nullptr, nullptr, "v"));
  MicroCoreHandler core;
  std::mutex mutex;
  std::vector<int64_t> codes;
  std::vector<std::string> texts;
  core.SetNotifyHandler([&](std::shared_ptr<PluginMsg> msg) {
    if (auto* e = dynamic_cast<EventNotifyReq*>(msg.get())) {
      std::lock_guard<std::mutex> lock(mutex);
      codes.push_back(e->event_id);
      texts.push_back(e->text);
    }
    return 0;
  });
  auto plugin = std::make_shared<RtmpPusherPlugin>(&core, 40, "FMLE/3.0");
  ASSERT_EQ(0, plugin->PluginInterface::Init());
  std::vector<int> sleeps;
  plugin->SetSleeperForTesting([&](int ms) { sleeps.push_back(ms); });
  PusherInitReq req;
  req.connect_retry_count = 5;
  req.reconnect_interval_ms = 1000;
  req.send_timeout_ms = 3000;
  ASSERT_EQ(0, plugin->Init(req));
  // The statistics are read on another thread all through the reconnection,
  // whose connects make and free the client's sessions.
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) {
      plugin->GetSocketBufferOverflow();
      plugin->GetSocketSendDelayMs();
      plugin->GetSocketSendBufferSize();
      std::this_thread::yield();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(static_cast<int>(kRtmpErrReconnectFail),
            plugin->Reconnect(server->Url("taken")));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  polling = false;
  poller.join();
  // Five refusals, each well within the 10 s connect time-out.
  EXPECT_LT(ms, 5000);
  EXPECT_EQ((std::vector<int>{1000, 2000, 4000, 8000, 8000}), sleeps);
  EXPECT_EQ(5, plugin->context()->mReconnectAttemptCount.load());
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(
        (std::vector<int64_t>{kRtmpEventReconnectStart, kRtmpErrReconnectFail}),
        codes);
    // The failure says why: the server's own refusal.
    EXPECT_NE(std::string::npos,
              texts.back().find("server refused publish "
                                "(NetStream.Publish.BadName"))
        << texts.back();
    codes.clear();
    texts.clear();
  }
  // A first publish to the taken name fails as soon as the server refuses
  // it, well within the send time-out, with the same reason.
  const auto first_at = std::chrono::steady_clock::now();
  EXPECT_EQ(static_cast<int>(kRtmpErrConnectStream),
            plugin->Start(server->Url("taken")));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - first_at)
                .count(),
            req.send_timeout_ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ((std::vector<int64_t>{kRtmpErrConnectStream}), codes);
    EXPECT_NE(std::string::npos, texts.back().find("NetStream.Publish.BadName"))
        << texts.back();
  }
  EXPECT_EQ(1, holder.IsConnected());
  plugin->UnInit();
}

// A stop's abort can reach the output after the push has checked for a
// stop but before the output's own start has begun its connect: the start
// must still end at once, not after the connect time-out. A new push is
// not aborted by an earlier one's stop.
TEST(RtmpPusherPluginServerTest, AbortBeforeTheStartReachesItsConnectEndsIt) {
  TAVO_REQUIRE_PEERS(test::NginxRtmp::MissingReason());
  auto server = test::NginxRtmp::Start();
  ASSERT_TRUE(server) << "nginx did not start";
  // The kernel completes the connection; nobody answers.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), len));
  ASSERT_EQ(0, listen(silent, 4));
  ASSERT_EQ(0, getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len));
  MicroCoreHandler core;
  auto plugin = std::make_shared<RtmpPusherPlugin>(&core, 41, "FMLE/3.0");
  ASSERT_EQ(0, plugin->PluginInterface::Init());
  PusherInitReq req;
  req.connect_retry_count = 0;
  ASSERT_EQ(0, plugin->Init(req));
  plugin->AbortConnect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(0, plugin->Start("rtmp://127.0.0.1:" +
                             std::to_string(ntohs(addr.sin_port)) + "/live/s"));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count(),
            2000);
  EXPECT_EQ(0, plugin->StopWorking());
  plugin->Reset();
  // The next push: aborted before it was set up, it still connects.
  plugin->AbortConnect();
  ASSERT_EQ(0, plugin->Init(req));
  EXPECT_EQ(0, plugin->Start(server->Url("after")));
  EXPECT_EQ(0, plugin->StopWorking());
  plugin->UnInit();
  close(silent);
}

TEST_F(RtmpPusherPluginTest, StopWorkingInterruptsReconnection) {
  // Real sleeps of 3 s per attempt, ten attempts: the stop must not wait.
  auto wire = std::make_shared<Wire>();
  auto plugin = std::make_shared<RtmpPusherPlugin>(
      &core_, kPluginId + 1, "FMLE/3.0",
      [wire] { return std::unique_ptr<IRtmp>(new FakeRtmp(wire)); });
  ASSERT_EQ(0, plugin->PluginInterface::Init());
  PusherInitReq req;
  req.connect_retry_count = 10;
  req.reconnect_interval_ms = 3000;
  ASSERT_EQ(0, plugin->Init(req));
  ASSERT_EQ(0, plugin->Start("rtmp://127.0.0.1/live/s"));
  plugin->GetTaskQueue()->InvokeInternal(
      RTC_FROM_HERE, [&] { plugin->DataProcess(Video(5, 0), nullptr); });
  {
    std::lock_guard<std::mutex> lock(wire->mutex);
    wire->connected = false;
    wire->connect_default = -3;
  }
  rtc::Event started(false, false);
  plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    core_.SetNotifyHandler([&](std::shared_ptr<PluginMsg> msg) {
      auto* e = dynamic_cast<EventNotifyReq*>(msg.get());
      if (e && e->event_id == kRtmpEventReconnectStart)
        started.Set();
      return 0;
    });
  });
  // The next turn (the looper's, or this data task's) starts reconnecting
  // and sleeps.
  core_.SendData(plugin, Video(1, 40000));
  ASSERT_TRUE(started.Wait(kWaitMs));
  EXPECT_EQ(0, plugin->StopWorking());
  {
    std::lock_guard<std::mutex> lock(wire->mutex);
    EXPECT_EQ(0, wire->connects - 1) << "no attempt after the stop";
    EXPECT_GE(wire->aborts, 1);
  }
  EXPECT_TRUE(plugin->context()->mStopWorking.load());
  plugin->UnInit();
}

TEST_F(RtmpPusherPluginTest, HistoriesAndBitrates) {
  EXPECT_EQ("[]", plugin_->GetVideoQueueHistory());
  EXPECT_EQ("[]", plugin_->GetAudioQueueHistory());
  EXPECT_EQ("[]", plugin_->GetVideoSendFpsHistory());
  EXPECT_EQ(-1, plugin_->GetLatestVideoBitRate(1000000));
  StartPushing(Req());
  for (int i = 0; i < 15; ++i) {
    Add(Video(i == 0 ? 5 : 1, int64_t{i} * 1000000));
    clock_.AdvanceMs(1000);
  }
  Add(Video(1, 15000000));
  EXPECT_EQ("[0,0,0,0,0,0,0,0,0,0]", plugin_->GetVideoQueueHistory());
  const std::string fps = plugin_->GetVideoSendFpsHistory();
  EXPECT_EQ(9, std::count(fps.begin(), fps.end(), ',')) << "10 entries";
  EXPECT_EQ(-1, plugin_->GetLatestVideoBitRate(30000000)) << "too long";
  EXPECT_EQ(0, plugin_->GetLatestVideoBitRate(500000)) << "under a second";
  EXPECT_EQ(64, plugin_->GetLatestVideoBitRate(2000000)) << "8 B/s";

  // Cumulative bytes pass 2 GiB without wrapping.
  for (int i = 0; i < 3; ++i) {
    auto big = std::make_shared<VideoPacket>(0);
    big->packet_type = 1;
    big->pts = 16000000 + int64_t{i} * 1000000;
    big->size = 1 << 30;  // the fake does not read the payload
    Add(big);
    clock_.AdvanceMs(1000);
  }
  Add(Video(1, 19000000));
  EXPECT_EQ(std::numeric_limits<int32_t>::max(),
            plugin_->GetLatestVideoBitRate(2000000))
      << "two 1 GiB frames in two seconds saturate";
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(1000);
    Add(Video(1, 20000000 + int64_t{i} * 1000000));
  }
  EXPECT_EQ(64, plugin_->GetLatestVideoBitRate(2000000))
      << "after 3 GiB in all";
  EXPECT_GT(ctx().mBytesSent.load(), int64_t{3} << 30);
  plugin_->ResetStatisticsInfo();
  EXPECT_EQ(-1, plugin_->GetLatestVideoBitRate(1000000));
}

// 25 video frames a second (a 4000-byte key frame each second, 500 bytes
// otherwise) and 50 audio frames of 4 bytes: every second of the stream
// holds 128000 bits of video and 1600 of audio, wherever it starts. Read at
// several phases against the frames, including on a frame's own instant,
// each reading must be that second's bits: none lost where a window turns
// over, none divided by more time than they took.
TEST_F(RtmpPusherPluginTest, SendBitratesCountEachSecondsBytes) {
  StartPushing(Req());
  const int kPhasesMs[] = {0, 10, 500, 990};
  for (int ms = 0; ms <= 5000; ms += 10) {
    if (ms % 40 == 0) {
      const bool key = ms % 1000 == 0;
      Add(Video(key ? 5 : 1, int64_t{ms} * 1000, key ? 4000 : 500));
    }
    if (ms % 20 == 0)
      Add(Audio(6, int64_t{ms} * 1000));
    if (ms >= 1000 &&
        std::count(std::begin(kPhasesMs), std::end(kPhasesMs), ms % 1000) > 0) {
      SCOPED_TRACE(ms);
      EXPECT_EQ(128000, plugin_->GetCurrentVideoSendBitrate());
      EXPECT_EQ(1600, plugin_->GetCurrentAudioSendBitrate());
    }
    clock_.AdvanceMs(10);
  }
  // The last frames, sent at 5.00 s, leave the window at 6.00 s.
  clock_.AdvanceMs(980);
  EXPECT_EQ(4000 * 8, plugin_->GetCurrentVideoSendBitrate());
  clock_.AdvanceMs(10);
  EXPECT_EQ(0, plugin_->GetCurrentVideoSendBitrate());
  EXPECT_EQ(0, plugin_->GetCurrentAudioSendBitrate());
}

TEST_F(RtmpPusherPluginTest, FirstFrameEventCarriesBothDelays) {
  StartPushing(Req());
  ClearEvents();
  const int64_t now_us = clock_.TimeUs();
  Add(Video(5, now_us - 30000));  // 30 ms old
  Add(Audio(6, now_us - 20000));  // 20 ms old
  auto first = EventsOf(kRtmpEventFirstFrame);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(20, first[0].v[0]);
  EXPECT_EQ(30, first[0].v[1]);
  Add(Video(1, now_us));
  Add(Audio(6, now_us));
  EXPECT_EQ(1u, EventsOf(kRtmpEventFirstFrame).size());
}

}  // namespace
}  // namespace avcore
