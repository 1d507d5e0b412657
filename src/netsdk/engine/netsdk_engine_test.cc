/*
 * These tests cover the engine's life cycle and its message routing: what start wires together,
 * what stop and reset undo, and how messages from plugins become user callbacks. Signaling and QoS
 * are doubles that record what they receive. A message posted to the engine is handled on the
 * thread it shares with signaling, while QoS runs on another, so results are mostly polled for.
 * Stop and reset do their own waiting, and what they promise on return is checked directly.
 */
#include "netsdk/engine/netsdk_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/dns/dns_plugin.h"
#include "netsdk/testing/engine_doubles.h"
#include "netsdk/transport/transport.h"
#include "netsdk/transport/transport_plugin.h"

namespace zephnet {
namespace {

using zephnet_test::RecordingCallback;
using zephnet_test::ScopedEngineDoubles;
using zephnet_test::ScopedNetsdkLog;

// Handlers run on the engine's threads, so the tests poll for their effects. It gives up after
// 1000 sleeps of 2 ms by default, then looks one last time.
bool WaitUntilEngine(const std::function<bool()>& done, int timeout_ms = 2000) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

bool Contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// One engine built with the doubles; stopped at the end when still running.
struct EngineFixture {
  // Only builds the engine; each test calls `Start` itself, after setting its hooks and with the
  // callback it needs.
  explicit EngineFixture(ConfigMap config = {}) {
    EngineConfig engine_config;
    engine_config.config = std::move(config);
    engine = std::make_unique<NetsdkEngine>(engine_config, /*rtc_mode=*/false);
  }
  // Stopping an engine that is off returns 0 and changes nothing, so a test may leave the engine
  // unstarted or stop it itself.
  ~EngineFixture() { engine->Stop(); }

  // Declared before the engine, so the doubles are built first and outlive it.
  ScopedEngineDoubles doubles;
  std::unique_ptr<NetsdkEngine> engine;
};

TEST(NetsdkEngineTest, StartRegistersWiresAndConfiguresThePlugins) {
  ScopedNetsdkLog log;
  // The callback is declared before the fixture and so outlives it: the engine is stopped before
  // the object it calls goes away.
  RecordingCallback cb;
  EngineFixture f(ConfigMap{{"timer_interval", "5"}});
  // Only the address counts: the same pointer has to arrive at QoS in the life message.
  int audio_factory = 0;
  ASSERT_EQ(0, f.engine->Start(&audio_factory, &cb, nullptr, nullptr));
  EXPECT_EQ(kEngineStarted, f.engine->engine_state());
  auto* sig = f.doubles.signaling;
  auto* qos = f.doubles.qos;
  ASSERT_TRUE(sig && qos);

  // Addresses: engine ← everyone's events; QoS between engine, transport
  // and signaling; the transport's signaling packets go to signaling.
  EXPECT_EQ(f.engine->GetAddr(), sig->event_addr());
  EXPECT_EQ(f.engine->transport_plugin()->GetAddr(), sig->transport_addr());
  EXPECT_EQ(f.engine->GetAddr(), f.engine->transport_plugin()->event_addr());
  EXPECT_EQ(f.engine->GetAddr(), f.engine->dns_plugin()->sink_addr());
  EXPECT_EQ(f.engine->GetAddr(), f.engine->dns_plugin()->event_addr());
  EXPECT_EQ(f.engine->GetAddr(), qos->event_addr());
  EXPECT_EQ(f.engine->GetAddr(), qos->media_data_processor());
  EXPECT_EQ(f.engine->transport_plugin()->GetAddr(),
            qos->buffer_data_processor());
  EXPECT_EQ(sig->GetAddr(), qos->signaling_processor());
  EXPECT_EQ(1, log.Count("this plug=" + qos->name() +
                         ", signaling plug=" + sig->name()));

  // Threads: engine and signaling share one with a 15 ms tick; transport
  // and QoS share another whose tick is the smaller asked for; DNS has none.
  ASSERT_NE(nullptr, f.engine->thread());
  EXPECT_EQ(f.engine->thread(), sig->thread());
  EXPECT_EQ(15, f.engine->thread()->period_ms());
  EXPECT_EQ(f.engine->transport_plugin()->thread(), qos->thread());
  EXPECT_NE(f.engine->thread(), qos->thread());
  // This is the configured `timer_interval` of 5. The engine's own thread keeps its 15 ms tick
  // whatever that setting says.
  EXPECT_EQ(5, qos->thread()->period_ms());
  EXPECT_EQ(static_cast<uint32_t>(kNoThread),
            f.engine->dns_plugin()->thread_type());

  // 303 (start, factory, no receivers → read modes 1), 228 and 304.
  ASSERT_TRUE(WaitUntilEngine([&] {
    return Contains(qos->record.ids(), kMsgQosConfig) &&
           Contains(sig->record.ids(), kMsgSignalingConfig);
  }));
  // The whole list is compared, so the order counts as well: the life message comes before the
  // configuration, with nothing else between or after them.
  EXPECT_EQ((std::vector<int32_t>{kMsgQosHandlerLife, kMsgQosConfig}),
            qos->record.ids());
  auto lives = qos->record.lives();
  ASSERT_EQ(1u, lives.size());
  EXPECT_EQ(1, lives[0].create);
  EXPECT_EQ(&audio_factory, lives[0].audio_factory);
  EXPECT_EQ(1, lives[0].audio_mode);
  EXPECT_EQ(1, lives[0].video_mode);
  EXPECT_EQ(f.engine->config().signal.sfu_connect_timeout,
            sig->record.signal_configs().at(0).sfu_connect_timeout);

  // A transport event reaches the user on the engine's (= signaling's) thread.
  auto event = std::make_unique<TransportEventMsg>();
  event->event.evt = kNetEventTransportConnect;
  f.engine->transport_plugin()->PostMsg(std::move(event), /*to_event=*/true);
  ASSERT_TRUE(WaitUntilEngine([&] { return !cb.events().empty(); }));
  EXPECT_EQ(std::vector<int32_t>{kNetEventTransportConnect}, cb.events());
  // The user is called on the engine's thread and not on the one that called `Start`, so a real
  // callback has to be ready for that.
  EXPECT_EQ(sig->record.thread(), cb.event_thread());
  EXPECT_NE(std::this_thread::get_id(), cb.event_thread());
}

TEST(NetsdkEngineTest, StartTwiceAndStopUnstartedAreHarmless) {
  ScopedNetsdkLog log;
  EngineFixture f;
  EXPECT_EQ(0, f.engine->Stop());
  EXPECT_EQ(1, log.Count("Engine is off working, state=0"));
  EXPECT_EQ(0, log.Count("Stop netsdk engine done"));

  ASSERT_EQ(0, f.engine->Start(nullptr, nullptr, nullptr, nullptr));
  // The dispatcher is shared by the whole process, so the count is compared with an earlier one
  // and not with a fixed number.
  const size_t plugins = Dispatcher::Instance().PluginCount();
  // A second start also returns 0, but registers nothing; only the log line tells the two apart.
  EXPECT_EQ(0, f.engine->Start(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, log.Count("only support to start once, state=1"));
  EXPECT_EQ(plugins, Dispatcher::Instance().PluginCount());
}

TEST(NetsdkEngineTest, StopDisconnectsSignalingFirstThenUnregistersAll) {
  ScopedNetsdkLog log;
  EngineFixture f;
  auto* sig = f.doubles.signaling;
  auto* qos = f.doubles.qos;
  // The signaling plugin's queue is worked off before Stop goes on, so its
  // disconnect has been handled before the plugins are unregistered.
  std::string transport_told_at_disconnect = "unset";
  sig->on_msg = [&](Msg* m) {
    if (m->msg_id == kMsgSignalingDisconnect)
      transport_told_at_disconnect = log.Find("Stop plugins");
  };
  const size_t before = Dispatcher::Instance().PluginCount();
  ASSERT_EQ(0, f.engine->Start(nullptr, nullptr, nullptr, nullptr));
  // Start registers five plugins, the engine among them, and the count after Stop has to be back
  // at `before`.
  EXPECT_EQ(before + 5, Dispatcher::Instance().PluginCount());
  EXPECT_EQ(0, f.engine->Stop());
  EXPECT_TRUE(Contains(sig->record.ids(), kMsgSignalingDisconnect));
  EXPECT_EQ("", transport_told_at_disconnect);
  EXPECT_EQ(kEngineOff, f.engine->engine_state());
  EXPECT_EQ(before, Dispatcher::Instance().PluginCount());
  EXPECT_EQ(1, log.Count("Stop netsdk engine done"));

  // Later messages to the engine go nowhere.
  EXPECT_EQ(-1, qos->PostMsgTo(std::make_unique<TransportStatisticMsg>(),
                               f.engine->GetAddr()));
  // Stopping twice is the unstarted case.
  EXPECT_EQ(0, f.engine->Stop());
  EXPECT_EQ(1, log.Count("Engine is off working, state=0"));
}

// Enters a publish stream in the table without sending a request, so a test can choose its status.
// The result can be null, and the callers assert on it.
StreamInfoRef AddPublish(NetsdkEngine& engine,
                         const std::string& url,
                         const std::string& trace,
                         int32_t status) {
  StreamParam param;
  StreamInfoRef stream =
      engine.streams().GenStreamInfoRef(1, kServicePublish, url, param, trace);
  if (stream)
    stream->SetStatus(status);
  return stream;
}

// Stream a still waits for its answer and stream b is already working. Reset therefore calls back
// once, with -13 and a's trace id, but removes both streams.
TEST(NetsdkEngineTest, ResetAnswersRequestsInFlightWhileItWaits) {
  ScopedNetsdkLog log;
  RecordingCallback cb;
  EngineFixture f;
  ASSERT_EQ(0, f.engine->Start(nullptr, &cb, nullptr, nullptr));
  ASSERT_TRUE(AddPublish(*f.engine, "nubo://sfu.test/live/a", "pub-a",
                         kStreamRequestSent));
  ASSERT_TRUE(
      AddPublish(*f.engine, "nubo://sfu.test/live/b", "pub-b", kStreamWorking));
  ASSERT_EQ(2u, f.engine->streams().StreamCount());

  f.engine->Reset();
  // Already there when Reset returns: it came while Reset waited.
  auto results = cb.results();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ("pub", results[0].kind);
  EXPECT_EQ(-13, results[0].code);
  EXPECT_EQ("pub-a", results[0].trace_id);
  // The answer came on the engine's thread while the test's own thread was held in `Reset`, so
  // that call must not be made from the engine's thread.
  EXPECT_EQ(f.doubles.signaling->record.thread(), results[0].thread);
  EXPECT_EQ(0u, f.engine->streams().StreamCount());
  // Unlike Stop, a reset leaves the engine started.
  EXPECT_EQ(kEngineStarted, f.engine->engine_state());
  EXPECT_EQ(1, log.Count("cb cost for onpub="));
  EXPECT_EQ(1, log.Count("finish reset callback, total size=1, cb_cnt=1"));
  // QoS works on another thread and Reset does not promise that it is done, so this one is polled.
  EXPECT_TRUE(WaitUntilEngine([&] {
    return Contains(f.doubles.qos->record.ids(), kMsgIdPluginReset);
  }));
}

TEST(NetsdkEngineTest, ResetWithoutCallbackStillResets) {
  ScopedNetsdkLog log;
  EngineFixture f;
  ASSERT_EQ(0, f.engine->Start(nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(AddPublish(*f.engine, "nubo://sfu.test/live/a", "pub-a",
                         kStreamRequestSent));
  f.engine->Reset();
  EXPECT_EQ(1, log.Count("invalid callback"));
  EXPECT_EQ(0u, f.engine->streams().StreamCount());
  // No polling here: signaling has already handled its disconnect when `Reset` returns.
  EXPECT_TRUE(
      Contains(f.doubles.signaling->record.ids(), kMsgSignalingDisconnect));
  EXPECT_EQ(1, log.Count("reset netsdk engine, done"));

  // Reset of a stopped engine changes nothing.
  f.engine->Stop();
  // The first reset logged its "done" line; without clearing it, the count of 0 below would fail.
  log.Clear();
  f.engine->Reset();
  EXPECT_EQ(1, log.Count("Engine is off working, state=0"));
  EXPECT_EQ(0, log.Count("reset netsdk engine, done"));
}

TEST(NetsdkEngineTest, ByteDataIsHandedOnAndUnknownIdsAreLogged) {
  ScopedNetsdkLog log;
  EngineFixture f;
  ASSERT_EQ(0, f.engine->Start(nullptr, nullptr, nullptr, nullptr));
  // The transport has nothing connected, so it says so when the bytes come;
  // that it got them at all shows the engine passed on a message of its own.
  rtc::scoped_refptr<avbase::Buffer> bytes = CopyToBuffer("abc", 3);
  auto* sig = f.doubles.signaling;
  // Addressed to the engine directly, in place of the event address the other tests use.
  sig->PostMsgTo(std::make_unique<ByteDataMsg>(bytes), f.engine->GetAddr());
  EXPECT_TRUE(WaitUntilEngine(
      [&] { return log.Count("invalid state when process bytedata") == 1; }));

  // An id the engine has no case for is logged and dropped, and the engine carries on.
  sig->PostMsgTo(std::make_unique<Msg>(4242), f.engine->GetAddr());
  EXPECT_TRUE(WaitUntilEngine([&] {
    return log.Count("invalid msgid for netsdk engine, msgId=4242") == 1;
  }));
}

TEST(NetsdkEngineTest, StatsEventsCarryTheEngineCounters) {
  ScopedNetsdkLog log;
  // `OnMediaEvents` runs on the engine's thread while the test polls, hence the atomics. `done` is
  // set last, so once the test sees it, both values are there. The cast holds because the media
  // event posted below carries a `NetStats`.
  struct StatsCallback : RecordingCallback {
    void OnMediaEvents(NetEventBase* e) override {
      auto* stats = static_cast<NetStats*>(e);
      trb = stats->trb;
      total_sc = stats->signaling.total_sc;
      done = true;
    }
    std::atomic<uint64_t> trb{0};
    std::atomic<int64_t> total_sc{0};
    std::atomic<bool> done{false};
  } cb;
  EngineFixture f;
  ASSERT_EQ(0, f.engine->Start(nullptr, &cb, nullptr, nullptr));
  auto* qos = f.doubles.qos;
  auto trans = std::make_unique<TransportStatisticMsg>();
  trans->stats.trb = 1234;
  qos->PostMsgTo(std::move(trans), f.engine->GetAddr());
  auto sig_stats = std::make_unique<SignalingStatisticMsg>();
  sig_stats->stats.total_sc = 77;
  qos->PostMsgTo(std::move(sig_stats), f.engine->GetAddr());
  // Posted after the two statistics, so the engine has stored both by then. This `NetStats` starts
  // out with defaults, so the 1234 and 77 the user sees were filled in by the engine.
  qos->PostMsgTo(
      std::make_unique<MediaStatsEventMsg>(std::make_unique<NetStats>()),
      f.engine->GetAddr());
  ASSERT_TRUE(WaitUntilEngine([&] { return cb.done.load(); }));
  EXPECT_EQ(1234u, cb.trb.load());
  EXPECT_EQ(77, cb.total_sc.load());
}

TEST(NetsdkEngineTest, SignalingCallbacksBecomeEvents) {
  ScopedNetsdkLog log;
  RecordingCallback cb;
  EngineFixture f;
  ASSERT_EQ(0, f.engine->Start(nullptr, &cb, nullptr, nullptr));
  auto* sig = f.doubles.signaling;
  // Posts one signaling callback as the plugin would, to its event address, which is the engine.
  auto post = [&](int32_t kind, int64_t param1) {
    auto m = std::make_unique<SignalingCallbackMsg>("nubo://sfu.test/live/s");
    m->kind = kind;
    m->param1 = param1;
    sig->PostMsg(std::move(m), /*to_event=*/true);
  };
  // 2 starts an address switch that 1 with -10 ends.
  const int32_t kinds[] = {0, 5, 6, 2, 1, 4, 7, 8, 9, 10, 11, 12, 13, 14, 99};
  for (int32_t kind : kinds)
    post(kind, kind == 1 ? -10 : 0);
  // A last event marks the end of the sequence.
  auto end = std::make_unique<TransportEventMsg>();
  end->event.evt = kNetEventTransportConnect;
  sig->PostMsg(std::move(end), true);
  // Nine events are the eight from signaling plus the marker. Fifteen callbacks went in, so at
  // least seven of them gave the user nothing. The marker is posted last, so once it has arrived
  // none of the others can still be on the way.
  ASSERT_TRUE(WaitUntilEngine([&] { return cb.events().size() == 9; }));
  EXPECT_EQ((std::vector<int32_t>{21, 24, 24, 16, 22, 26, 25, 28,
                                  kNetEventTransportConnect}),
            cb.events());
  EXPECT_EQ(1, log.Count("begin ip switching"));
  EXPECT_EQ(1, log.Count("end ip switching for mobility fail"));
  EXPECT_FALSE(f.engine->ip_switching());
  EXPECT_EQ(1, log.Count("receive temporary response."));
  // QoS is told on its own thread, so its four notices can arrive after the user's last event.
  ASSERT_TRUE(WaitUntilEngine([&] {
    const std::vector<int32_t> ids = f.doubles.qos->record.ids();
    return std::count(ids.begin(), ids.end(), kMsgQosNotify) == 4;
  }));
}

}  // namespace
}  // namespace zephnet
