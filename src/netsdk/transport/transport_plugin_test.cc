#include "netsdk/transport/transport_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"
#include "netsdk/transport/socket/socket_transport.h"
#include "netsdk/transport/testing/standin.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using zephnet_test::TestPlugin;

rtc::scoped_refptr<avbase::Buffer> Buf(const std::string& bytes) {
  return CopyToBuffer(bytes.data(), bytes.size());
}

// What reached one of the plugin's peers, as text.
struct Sink {
  TestPlugin plugin;
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<TransportStatistic> stats;
  std::vector<TransportEvent> events;
  std::vector<uint64_t> silences;

  // Turns each message into its id plus a few fields, such as "104:evt=30:err=111", and keeps
  // typed copies beside it. The lock is needed because a WebSocket transport delivers from its own
  // thread while the test reads.
  explicit Sink(const char* name) : plugin(name) {
    plugin.on_msg = [this](Msg* m) {
      std::lock_guard<std::mutex> lock(mutex);
      std::string s = std::to_string(m->msg_id);
      if (auto* b = dynamic_cast<ByteDataMsg*>(m))
        s += ":received=" + std::to_string(b->received);
      if (auto* r = dynamic_cast<RtcpMsg*>(m))
        s += ":app=" + std::to_string(r->application);
      if (auto* st = dynamic_cast<TransportStatisticMsg*>(m))
        stats.push_back(st->stats);
      if (auto* e = dynamic_cast<TransportEventMsg*>(m)) {
        events.push_back(e->event);
        s += ":evt=" + std::to_string(e->event.evt) +
             ":err=" + std::to_string(e->event.err_no);
      }
      if (auto* n = dynamic_cast<TransportNotRecvDataMsg*>(m))
        silences.push_back(n->event.nrpd);
      seen.push_back(s);
    };
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
    stats.clear();
    events.clear();
    silences.clear();
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  // Counts entries that begin with `prefix`; rfind with position 0 can match nowhere else. "103"
  // therefore does not count "10003:app=0".
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const std::string& s : seen)
      n += s.rfind(prefix, 0) == 0;
    return n;
  }
};

class TransportPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = zephnet_test::Standin::Start();
    if (!server_)
      TAVO_REQUIRE_PEERS("python3 cannot run the stand-in server");
  }
  // By default no thread is used, and the tests read the sinks straight after a call without
  // waiting. Given a thread type, the plugin runs on the thread named h26_trans, which another
  // plugin can join by using the same name.
  void Register(uint32_t type = kNoThread) {
    for (Plugin* p : {static_cast<Plugin*>(&events_.plugin),
                      static_cast<Plugin*>(&sig_.plugin),
                      static_cast<Plugin*>(&media_.plugin)})
      dispatcher_.RegPlugin(p, "", kNoThread, 0);
    dispatcher_.RegPlugin(&plugin_, type == kNoThread ? "" : "h26_trans", type,
                          0);
    plugin_.SetEventAddr(events_.plugin.GetAddr());
    plugin_.SetSignalingProcessor(sig_.plugin.GetAddr());
    plugin_.SetMediaDataProcessor(media_.plugin.GetAddr());
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp skipped or failed, so the missing server has to be
    // handled again.
    if (!server_)
      return;
    // The plugin under test goes first, since it is the one that posts to the other three.
    dispatcher_.UnregPlugin(&plugin_);
    for (Plugin* p : {static_cast<Plugin*>(&events_.plugin),
                      static_cast<Plugin*>(&sig_.plugin),
                      static_cast<Plugin*>(&media_.plugin)})
      dispatcher_.UnregPlugin(p);
  }
  void ConnectMsg(int32_t type, const std::string& url = "") {
    TransportConnectMsg m;
    m.server = "127.0.0.1";
    m.port = static_cast<uint32_t>(server_->port(type == 0 ? "udp" : "raw"));
    m.url = url;
    m.trans_type = type;
    m.config = config_;
    plugin_.OnProcessMsg(&m);
  }
  void SendBytes(const std::string& bytes, bool user_disconnect = false) {
    ByteDataMsg m(Buf(bytes));
    m.user_disconnect = user_disconnect;
    plugin_.OnProcessMsg(&m);
  }

  std::unique_ptr<zephnet_test::Standin> server_;
  Dispatcher dispatcher_;
  Sink events_{"Events"};
  Sink sig_{"Signaling"};
  Sink media_{"Media"};
  TransportPlugin plugin_;
  TransConfig config_;
};

TEST_F(TransportPluginTest, DemuxRoutesByTheFirstTwoBytes) {
  Register();
  zephnet_test::ScopedNetsdkLog log;
  struct Case {
    std::string bytes;
    const char* sig;
    const char* media;
  };
  // Three bytes with version 2 are too short for the RTCP checks and count as RTP, while ten zero
  // bytes are refused. 0x8d 0xcc is an application packet of subtype 13 and goes to signaling, as
  // protection is off. 0xc8 and 0xcd are 200 and 205, inside the RTCP range; 0x60 is 96 and means
  // RTP.
  const Case cases[] = {
      {std::string("\x80\x60\x00", 3), "", "10002"},
      {std::string(10, '\0'), "", ""},
      {std::string("\x8d\xcc") + std::string(10, '\0'), "10001:received=1", ""},
      {std::string("\x81\xc8") + std::string(26, '\0'), "", "10003:app=0"},
      {std::string("\x81\xcd") + std::string(10, '\0'), "", "10003:app=0"},
      {std::string("\x80\x60") + std::string(20, '\1'), "", "10002"},
  };
  for (const Case& k : cases) {
    sig_.Clear();
    media_.Clear();
    // No transport is connected, so StatisticInfo returns at once and no statistics message mixes
    // with the routed one.
    plugin_.OnReceiveRtpRtcp(Buf(k.bytes));
    EXPECT_EQ(std::string(k.sig), sig_.Seen().empty() ? "" : sig_.Seen()[0]);
    EXPECT_EQ(std::string(k.media),
              media_.Seen().empty() ? "" : media_.Seen()[0]);
  }
  EXPECT_EQ(1, log.Count("Receive unknown packet"));
}

TEST_F(TransportPluginTest, CountsAndReportsStatisticsEachInterval) {
  Register();
  rtc::ScopedSimulatedClock sim;
  // The clock must be well past 0: the filters read a stored time of 0 as "none", and the first
  // report needs a clock above the interval.
  sim.AdvanceMs(50000);
  zephnet_test::ScopedNetsdkLog log;
  config_.ioThread = 0;
  ConnectMsg(0);
  // One millisecond over the interval, because a report needs more than 1000 ms, not exactly 1000.
  sim.AdvanceMs(1001);
  plugin_.OnReceiveRtpRtcp(Buf(std::string(10, '\0')));  // not counted
  plugin_.OnReceiveRtpRtcp(
      Buf(std::string("\x80\x60") + std::string(18, '\0')));
  // The first report came with the first counted packet.
  ASSERT_EQ(1u, events_.stats.size());
  EXPECT_EQ(1u, events_.stats[0].trp);
  EXPECT_EQ(20u, events_.stats[0].trb);
  EXPECT_EQ(0u, sig_.Count("103"));  // not a signaling packet
  // Five bytes sent at the same simulated time as the first report, so they wait for the next
  // period and appear there as sp=1 sb=5.
  SendBytes(
      "\x80\x60"
      "abc");
  sim.AdvanceMs(1001);
  // Subtype 13 makes this a signaling packet, which is why this report is also copied to the
  // signaling plugin. Its 12 bytes join the earlier 20 to give the total of 32.
  plugin_.OnReceiveRtpRtcp(
      Buf(std::string("\x8d\xcc") + std::string(10, '\0')));
  ASSERT_EQ(2u, events_.stats.size());
  const TransportStatistic s = events_.stats[1];
  EXPECT_EQ(1u, s.psp);
  EXPECT_EQ(5u, s.psb);
  EXPECT_EQ(1u, s.prp);
  EXPECT_EQ(12u, s.prb);
  EXPECT_EQ(2u, s.trp);
  // The signaling copy carries only the period's received packets.
  ASSERT_EQ(1u, sig_.stats.size());
  EXPECT_EQ(1u, sig_.stats[0].prp);
  EXPECT_EQ(0u, sig_.stats[0].trp + sig_.stats[0].psp + sig_.stats[0].prb);
  EXPECT_EQ(1, log.Count("trans_stats:period[sp=1 sb=5 sf=0, rp=1 rb=12], "
                         "total[sp=1 sb=5 sf=0, rp=2 rb=32]"));
}

TEST_F(TransportPluginTest, SilenceAlarmsEveryFiveSecondsAndAClosingReport) {
  Register();
  rtc::ScopedSimulatedClock sim;
  sim.AdvanceMs(50000);
  config_.ioThread = 0;
  ConnectMsg(0);
  sim.AdvanceMs(1001);
  // Silence is not counted until something has been received, so one packet comes first.
  plugin_.OnReceiveRtpRtcp(
      Buf(std::string("\x80\x60") + std::string(18, '\0')));
  // Each round adds the 1000 ms interval, not the 1001 ms that passed. The 5th, 10th and 15th
  // rounds reach the rising threshold; the 16th brings the silence to 16000 without an alarm.
  for (int i = 0; i < 16; ++i) {
    sim.AdvanceMs(1001);
    plugin_.OnTime();
  }
  EXPECT_EQ((std::vector<uint64_t>{5000, 10000, 15000}), events_.silences);
  sim.AdvanceMs(1001);
  // A packet ends the silence, and the closing report gives its whole length of 16000 ms.
  plugin_.OnReceiveRtpRtcp(
      Buf(std::string("\x80\x60") + std::string(18, '\0')));
  EXPECT_EQ((std::vector<uint64_t>{5000, 10000, 15000, 16000}),
            events_.silences);
}

TEST_F(TransportPluginTest, ErrorEventsAreFilteredAndStatusBecomesEvent31) {
  Register();
  rtc::ScopedSimulatedClock sim;
  sim.AdvanceMs(50000);
  config_.ioThread = 0;
  ConnectMsg(0);
  events_.Clear();
  // The second 111 comes 300 ms after the first, inside the 500 ms window, and is dropped. 104 is
  // a different code and passes at once.
  plugin_.OnTransportEvent(kTransEventError, "127.0.0.1", 1, 2, 111);
  sim.AdvanceMs(300);
  plugin_.OnTransportEvent(kTransEventError, "127.0.0.1", 1, 2, 111);
  sim.AdvanceMs(300);
  plugin_.OnTransportEvent(kTransEventError, "127.0.0.1", 1, 2, 104);
  EXPECT_EQ(
      (std::vector<std::string>{"104:evt=30:err=111", "104:evt=30:err=104"}),
      events_.Seen());
  events_.Clear();
  // The type defaults to connected, which becomes event 31 and is the one kind that carries buffer
  // sizes and the descriptor.
  TransportStatus st;
  st.server_ip = "127.0.0.1";
  st.recv_cache = 10;
  st.recv_buf = 20;
  st.fd = 9;
  plugin_.OnTransportStatus(st);
  ASSERT_EQ(1u, events_.events.size());
  EXPECT_EQ(31, events_.events[0].evt);
  EXPECT_EQ(10, events_.events[0].rbc);
  EXPECT_EQ(20, events_.events[0].rbs);
  EXPECT_EQ(9, events_.events[0].ls);

  events_.Clear();
  // The unknown type posts error 6 after the old transport has been destroyed, so the connect that
  // follows starts from none.
  ConnectMsg(7);  // unknown type
  ConnectMsg(0);
  config_.recvBuf = 1;
  TransportConnectMsg bad;
  bad.server = "no-such-address";
  bad.port = 1;
  plugin_.OnProcessMsg(&bad);
  // Connect failures are not filtered, so all three pass at the same simulated time. The failed
  // address accounts for two: 22 is reported from below the plugin, then 7 by the plugin's own
  // Connect. The good connect between them adds no event.
  EXPECT_EQ((std::vector<std::string>{"104:evt=29:err=6", "104:evt=29:err=22",
                                      "104:evt=29:err=7"}),
            events_.Seen());
}

TEST_F(TransportPluginTest, SwitchAndChangeOfTheUdpSocket) {
  Register();
  zephnet_test::ScopedNetsdkLog log;
  config_.ioThread = 0;
  ConnectMsg(0);
  // One packet from each socket, because the server learns of a UDP client only by hearing from
  // it.
  SendBytes(
      "\x80\x60"
      "1");
  TransportSocketChangeMsg change;
  change.mode = 0;
  plugin_.OnProcessMsg(&change);
  SendBytes(
      "\x80\x60"
      "2");
  // Real time for the server process to read both packets before it is asked.
  usleep(50000);
  std::string clients = server_->Command("udp_clients");
  // The answer separates clients with commas, so one comma means two clients: the old and the new
  // local port.
  EXPECT_EQ(2u, std::count(clients.begin(), clients.end(), ',') + 1u)
      << clients;
  // Taken after the switch, so it is the new socket's port that the remote change must leave
  // alone.
  const uint32_t local =
      static_cast<SocketTransport*>(plugin_.transport())->local_port();
  // A remote change keeps the socket.
  change.mode = 1;
  change.server = "127.0.0.1";
  change.port = server_->port("udp2");
  plugin_.OnProcessMsg(&change);
  plugin_.OnTime();
  EXPECT_EQ(local,
            static_cast<SocketTransport*>(plugin_.transport())->local_port());
  EXPECT_EQ(0, log.Count("not support to switch udp port"));
}

TEST_F(TransportPluginTest, WebsocketSendsCountOnceAndRefuseUdpSwitch) {
  Register();
  rtc::ScopedSimulatedClock sim;
  sim.AdvanceMs(50000);
  zephnet_test::ScopedNetsdkLog log;
  // Has no effect on how sends are counted here: poll mode applies to UDP alone, so a WebSocket
  // send is counted through OnDataSent and nowhere else.
  config_.ioThread = 0;
  ConnectMsg(1, "nubo://standin.test/raw/echo");
  TransportSocketChangeMsg change;
  // The refusal only logs. The WebSocket stays connected, and the send below goes through it.
  plugin_.OnProcessMsg(&change);
  EXPECT_EQ(1, log.Count("not support to switch udp port"));
  SendBytes(
      "\x80\x60"
      "ws");
  // The loop runs on real time; its report arrives through OnDataSent.
  for (int i = 0; i < 200 && media_.Count("10002") == 0; ++i)
    usleep(5000);
  ASSERT_EQ(1u, media_.Count("10002"));  // echoed back and demultiplexed
  sim.AdvanceMs(1001);
  plugin_.OnTime();
  ASSERT_FALSE(events_.stats.empty());
  // The last report is read, as earlier ones may have gone out before the echo arrived. A total of
  // one sent packet shows that the send was not counted twice.
  const TransportStatistic s = events_.stats.back();
  EXPECT_EQ(1u, s.tsp);
  EXPECT_EQ(0u, s.tsf);
  EXPECT_EQ(1u, s.trp);
  // Ends the loop thread while the simulated clock still stands.
  TransportDisConnectMsg bye;
  plugin_.OnProcessMsg(&bye);
}

TEST_F(TransportPluginTest,
       WebsocketFailuresWithinHoldOffGiveOneEventAndTwoReloads) {
  Register(kThreadWithoutTimer);
  // Short hold-off so that the connected event is out of the way; pings
  // keep the connection alive meanwhile.
  config_.wsPingTimeout = 300;
  config_.wsPingPangInterval = 50;
  auto connect = std::make_unique<TransportConnectMsg>();
  connect->server = "127.0.0.1";
  connect->port = static_cast<uint32_t>(server_->port("raw"));
  connect->url = "nubo://standin.test/raw/echo";
  connect->trans_type = 1;
  connect->config = config_;
  plugin_.DeliverMsg(std::move(connect));
  plugin_.WaitMsgsProcessed();
  for (int i = 0; i < 200 && events_.Count("104:evt=31") == 0; ++i)
    usleep(5000);
  ASSERT_EQ(1u, events_.Count("104:evt=31"));
  // 400 ms is longer than the 300 ms hold-off begun by the connected event; any sooner and the
  // first error below would be dropped.
  usleep(400000);
  events_.Clear();
  // Both failures come before the plugin thread gets to the first reload,
  // as when they arrive together: a plugin sharing the thread holds it.
  TestPlugin blocker("Blocker");
  std::atomic<bool> hold{true};
  std::atomic<bool> holding{false};
  // The flags are captured by reference, so the blocker must be unregistered before they go out of
  // scope.
  blocker.on_msg = [&](Msg*) {
    holding = true;
    while (hold.load())
      usleep(1000);
  };
  dispatcher_.RegPlugin(&blocker, "h26_trans", kThreadWithoutTimer, 0);
  blocker.DeliverMsg(std::make_unique<zephnet_test::CountedMsg>(9000));
  // Waits until the blocker really occupies the shared thread; otherwise a reload could run
  // between the two failures.
  for (int i = 0; i < 1000 && !holding; ++i)
    usleep(1000);
  ASSERT_TRUE(holding.load());
  // Both calls run on the test's thread. The second repeats code 5 inside both windows, so its
  // event is dropped, yet each call queues a reconnect because that step ignores the filters.
  plugin_.OnTransportEvent(kTransEventError, "127.0.0.1", 1, 0, 5);
  plugin_.OnTransportEvent(kTransEventError, "127.0.0.1", 1, 0, 5);
  hold = false;
  plugin_.WaitMsgsProcessed();
  dispatcher_.UnregPlugin(&blocker);
  const std::vector<std::string> seen = events_.Seen();
  // The second reload comes well within the hold-off that the first one started, and still counts,
  // because reload results are exempt from it.
  EXPECT_EQ(1u, events_.Count("104:evt=30")) << seen.size();
  EXPECT_EQ(2u, events_.Count("104:evt=32:err=0"));
}

}  // namespace
}  // namespace zephnet
