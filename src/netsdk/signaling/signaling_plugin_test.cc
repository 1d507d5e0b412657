/*
 * Drives one signaling plugin directly from the test thread and checks what leaves it on both
 * sides. The harness registers recording plugins as engine and transport, whose handlers copy what
 * arrives into one log under its mutex. Tests hand the plugin messages or processor callbacks and
 * read the log at once, so they rely on posts being handled before the call returns. Report timing
 * follows a simulated clock that the tests advance.
 */
#include "netsdk/signaling/signaling_plugin.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/common/dispatcher.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/rtp.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/kolt/trtc_rtcp_app.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

// What reached the engine and the transport, copied on arrival.
struct SigPluginSinkLog {
  std::mutex mutex;
  std::vector<int32_t> engine_ids;
  // Filled together with byte_sizes, so equal indexes describe the same message; engine_ids also
  // holds other ids and does not line up.
  std::vector<int32_t> kinds;      // of 225
  std::vector<size_t> byte_sizes;  // of 225
  std::vector<SignalingStatistic> stats;
  struct Out {
    std::vector<uint8_t> bytes;
    bool discardable;
    uint8_t encrypt, user_disconnect;
  };
  std::vector<Out> transport;
};

class SignalingPluginHarness {
 public:
  SignalingPluginHarness() : plugin(1), engine("NetsdkEngine"), transport("T") {
    engine.on_msg = [this](Msg* m) {
      std::lock_guard<std::mutex> lock(sink.mutex);
      sink.engine_ids.push_back(m->msg_id);
      if (m->msg_id == kMsgSignalingCallback) {
        auto* cb = static_cast<SignalingCallbackMsg*>(m);
        sink.kinds.push_back(cb->kind);
        sink.byte_sizes.push_back(cb->bytes.size());
      }
      if (m->msg_id == kMsgSignalingStatistic)
        sink.stats.push_back(static_cast<SignalingStatisticMsg*>(m)->stats);
    };
    transport.on_msg = [this](Msg* m) {
      // The cast has no id check, so it relies on the plugin posting nothing but byte-data
      // messages to this address.
      auto* b = static_cast<ByteDataMsg*>(m);
      std::lock_guard<std::mutex> lock(sink.mutex);
      sink.transport.push_back(
          {std::vector<uint8_t>(b->buffer->payload(),
                                b->buffer->payload() + b->buffer->size()),
           b->discardable, b->encrypt, b->user_disconnect});
    };
    dispatcher.RegPlugin(&engine, "", kNoThread, 0);
    dispatcher.RegPlugin(&transport, "", kNoThread, 0);
    dispatcher.RegPlugin(&plugin, "", kNoThread, 0);
    plugin.SetEventAddr(engine.GetAddr());
    plugin.SetTransportAddr(transport.GetAddr());
  }
  // The plugin goes first, while both of its targets are still registered. This body runs before
  // the members are destroyed, so the handlers' captured log is still alive.
  ~SignalingPluginHarness() {
    dispatcher.UnregPlugin(&plugin);
    dispatcher.UnregPlugin(&transport);
    dispatcher.UnregPlugin(&engine);
  }
  // Bypasses the dispatcher; the plugin borrows the message for the call, and it is freed on
  // return.
  void Deliver(std::unique_ptr<Msg> msg) { plugin.OnProcessMsg(msg.get()); }

  rtc::ScopedSimulatedClock clock{100000};
  zephnet_test::ScopedNetsdkLog log;
  Dispatcher dispatcher;
  SignalingPlugin plugin;
  zephnet_test::TestPlugin engine, transport;
  SigPluginSinkLog sink;
};

TEST(SignalingPluginTest, MessagesAndStatistics) {
  SignalingPluginHarness h;
  h.Deliver(std::make_unique<Msg>(2));
  EXPECT_EQ(0, h.log.Count("invalid msgId"));
  h.Deliver(std::make_unique<Msg>(4));
  EXPECT_EQ(1, h.log.Count("invalid msgId=4"));

  // Changes 5000 ms apart report once, 5001 ms apart twice.
  h.plugin.OnResend();  // first report (nothing reported before)
  h.clock.AdvanceMs(5000);
  h.plugin.OnResend();
  EXPECT_EQ(1, h.log.Count("sig_stats:"));
  h.clock.AdvanceMs(1);
  h.plugin.OnResend();
  EXPECT_EQ(2, h.log.Count("sig_stats:"));
  // The resend at 5000 ms was counted but not reported, so this period covers it and the one at
  // 5001 ms: total 3 less the 1 already reported gives 2.
  EXPECT_EQ(1, h.log.Count("sig_stats:period[sc=0 ac=0 rtc=2 rc=0], "
                           "total[sc=0 ac=0 rtc=3 rc=0]"));
  ASSERT_EQ(2u, h.sink.stats.size());
  EXPECT_EQ(2, h.sink.stats[1].period_rtc);
  EXPECT_EQ(3, h.sink.stats[1].total_rtc);

  // Acks: the first 0 after a reset counts one, a repeat nothing; the
  // sequence numbers wrap at 65536.
  struct AckCase {
    std::vector<int32_t> acks;
    int64_t total;
  };
  // The expected steps start from -1 after a reset, so ack 0 adds 1 and 65530 adds 65531. Across
  // the wrap the step is 2 + 65536 - 65535 = 3, and the late 65534 adds nothing.
  const AckCase kAcks[] = {
      {{0, 0}, 1},
      // 65530 (+65531), 65535 (+5), 2 past the wrap (+3), 65534 older, 5 (+3)
      {{65530, 65535, 2, 65534, 5}, 65531 + 5 + 3 + 3},
  };
  for (const AckCase& c : kAcks) {
    h.Deliver(std::make_unique<PluginResetMsg>());
    h.clock.AdvanceMs(6000);
    for (int32_t ack : c.acks)
      h.plugin.OnAckCount(ack);
    // Moves past the report interval so that the resend triggers a new report, whose total then
    // includes the case's last ack.
    h.clock.AdvanceMs(6000);
    h.plugin.OnResend();
    EXPECT_EQ(c.total, h.sink.stats.back().total_ac);
  }

  // An event without bytes posts no copy.
  h.plugin.OnMessage("", 5, nullptr, 9, 0, 0, "");
  uint8_t one = 1;
  h.plugin.OnMessage("", 5, &one, 1, 0, 0, "");
  // Both events reach the engine; with a null pointer the stated size of 9 is ignored and the copy
  // stays empty.
  ASSERT_EQ(2u, h.sink.byte_sizes.size());
  EXPECT_EQ(0u, h.sink.byte_sizes[0]);
  EXPECT_EQ(1u, h.sink.byte_sizes[1]);
}

TEST(SignalingPluginTest, PacketsLeaveWithTheirFlags) {
  SignalingPluginHarness h;
  kolt::TrtcRtcpApp app;
  // The record travels as void*, so its type must match the sub type: a ByteBuffer for refresh, a
  // DisconnectParam for disconnect, one byte for heartbeat.
  auto build = [&](uint32_t sub_type, void* record) {
    kolt::SignalingMessage m{1, 0, sub_type, kolt::kMsgTypeRequest, record};
    std::vector<uint8_t> p(4096);
    p.resize(app.Build(m, p.data(), p.size(), 2));
    return p;
  };
  kolt::ByteBuffer url = {'r'};
  kolt::DisconnectParam bye;
  uint8_t role = 1;
  const auto nwrf = build(kolt::kSubTypeRefresh, &url);
  const auto disc = build(kolt::kSubTypeDisconnect, &bye);
  const auto hebt = build(kolt::kSubTypeHeartbeat, &role);
  // All three are sent with flag 0, so the differences checked below come from the packets
  // themselves.
  h.plugin.OnSendByteData(nwrf.data(), nwrf.size(), 0);
  h.plugin.OnSendByteData(disc.data(), disc.size(), 0);
  h.plugin.OnSendByteData(hebt.data(), hebt.size(), 0);
  ASSERT_EQ(3u, h.sink.transport.size());
  EXPECT_EQ(0, h.sink.transport[0].encrypt);
  EXPECT_TRUE(h.sink.transport[0].discardable);
  EXPECT_FALSE(h.sink.transport[1].discardable);
  EXPECT_EQ(1, h.sink.transport[1].user_disconnect);
  EXPECT_EQ(1, h.sink.transport[2].encrypt);
  // Although encrypt is 1, the bytes are unchanged: the plugin marks the packet and leaves its
  // content alone.
  EXPECT_EQ(hebt, h.sink.transport[2].bytes);
}

TEST(SignalingPluginTest, ServerNotificationIsAnsweredAndReported) {
  SignalingPluginHarness h;
  // A server NOTI (upstream report) arriving from the transport.
  kolt::TrtcRtcpApp server;
  kolt::NotifyParam noti;
  noti.notify_type = 2;
  noti.body = {1, 0, 2, 0, 40};
  kolt::SignalingMessage m{77, 0, kolt::kSubTypeNotify, kolt::kMsgTypeRequest,
                           &noti};
  std::vector<uint8_t> p(4096);
  p.resize(server.Build(m, p.data(), p.size(), 2));
  auto in = std::make_unique<ByteDataMsg>(
      MakeCountedBuffer(p.data(), static_cast<int32_t>(p.size())));
  in->received = 1;
  h.Deliver(std::move(in));
  ASSERT_EQ(1u, h.sink.kinds.size());
  EXPECT_EQ(7, h.sink.kinds[0]);
  // Answered with a 200 final response carrying the same msg id.
  ASSERT_GE(h.sink.transport.size(), 1u);
  const auto& answer = h.sink.transport[0].bytes;
  EXPECT_EQ(0x80 | kolt::kSubTypeNotify, answer[0]);
  EXPECT_EQ(kolt::kMsgTypeFinalResponse, answer[13]);
  // The id 77 fits in one byte, so checking a single byte of the field is enough here.
  EXPECT_EQ(77, answer[15]);
}

}  // namespace
}  // namespace zephnet
