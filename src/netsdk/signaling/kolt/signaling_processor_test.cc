/*
 * Drives the signaling base through a small subclass that records each outgoing message instead of
 * serialising it. Tests push commands in through the gate, feed answers and server requests
 * straight into the handler methods, and then compare the recorded messages, the callback double
 * and the state getters. Message ids are predictable because a new processor starts at 100, so
 * many answers name their id literally. Time moves only when a test advances the simulated clock,
 * and weak pointers show when the processor has let go of a record.
 */
#include "netsdk/signaling/kolt/signaling_processor.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/testing/processor_callback_double.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using kolt::SignalingMessage;

// The least a concrete processor adds: commands through the gate, into
// the sent table, out as messages that are recorded here.
class KoltGatedProcessor : public SignalingProcessor {
 public:
  // Stream mode 1 is what makes an accepted publish without tracks report 9 in the tests below.
  KoltGatedProcessor() : SignalingProcessor(1) {}

  // Holds copies of the fields, because the record behind a message is only borrowed and may be
  // gone when the test looks.
  struct Sent {
    uint32_t sub_type, msg_type;
    uint16_t msg_id;
    std::string tag;
    std::string cookie;  // of a PUB or SUB request
    uint16_t code = 0;   // of a final response
  };

  // The base gate decides first. On false the command was either held or refused, and in both
  // cases nothing may be numbered, stored or sent here.
  bool SendSignaling(int32_t signal_type,
                     const std::string& url,
                     std::shared_ptr<void> extra,
                     int32_t message_type,
                     const std::string& invoke_id,
                     bool record,
                     bool need_callback) override {
    if (!SignalingProcessor::SendSignaling(signal_type, url, extra,
                                           message_type, invoke_id, record,
                                           need_callback)) {
      return false;
    }
    SignalCommand c;
    c.signal_type = signal_type;
    c.url = url;
    c.extra_data = extra;
    c.message_type = message_type;
    c.invoke_id = invoke_id;
    c.need_callback = need_callback;
    c.create_time = 1;
    // Taken only after the gate said yes, so held and refused commands use up no ids and the first
    // one sent gets 100.
    c.msg_id = NextMsgId();
    // Stored before it is posted, so the table already knows the id when an answer comes. The
    // stored copy also shares ownership of `extra`, which keeps the raw pointer passed to
    // PostRequest valid.
    SaveRequest(static_cast<uint16_t>(c.msg_id), c);
    PostRequest(message_type, static_cast<uint16_t>(c.msg_id), extra.get(),
                invoke_id, true);
    return true;
  }

  void SendMessage(const SignalingMessage& m,
                   const std::string& tag,
                   bool,
                   bool) override {
    // The members not listed keep their defaults, so `cookie` stays empty and `code` stays 0 for
    // messages that have neither.
    Sent s{m.sub_type, m.msg_type, m.msg_id, tag};
    // The record is untyped, so message type and sub-type choose the cast. The null check matters
    // because some commands are sent without a record.
    if (m.msg_type == kolt::kMsgTypeRequest && m.extra_data != nullptr) {
      if (m.sub_type == kolt::kSubTypePub)
        s.cookie = static_cast<kolt::PubParam*>(m.extra_data)->session.cookie;
      if (m.sub_type == kolt::kSubTypeSub)
        s.cookie = static_cast<kolt::SubParam*>(m.extra_data)->session.cookie;
    }
    if (m.msg_type == kolt::kMsgTypeFinalResponse && m.extra_data != nullptr)
      s.code = static_cast<kolt::CodeResponse*>(m.extra_data)->code;
    wire.push_back(s);
  }

  using SignalingProcessor::NextMsgId;
  std::vector<Sent> wire;
};

// Member order matters. The clock and log are set up before the processor is built, and the
// processor, declared last, is destroyed first while its callback still exists.
struct KoltProcessorHarness {
  KoltProcessorHarness() { p.SetCallback(&cb); }
  bool Send(int32_t signal_type,
            uint32_t message_type,
            std::shared_ptr<void> extra,
            const char* url = "u") {
    // Moved on, so the harness keeps no reference and the expiry checks see only the processor's
    // copies and the test's own.
    return p.SendSignaling(signal_type, url, std::move(extra),
                           static_cast<int32_t>(message_type), "inv", true,
                           true);
  }
  // Stands in for the codec and calls the handler directly. `record` stays with the caller, often
  // on its stack, and is only lent for the call.
  void Final(uint32_t sub_type, uint16_t msg_id, void* record) {
    SignalingMessage m{msg_id, 7, sub_type, kolt::kMsgTypeFinalResponse,
                       record};
    p.OnFinalResponse(m);
  }
  void Request(uint32_t sub_type, uint16_t msg_id, void* record) {
    SignalingMessage m{msg_id, 7, sub_type, kolt::kMsgTypeRequest, record};
    p.OnRequest(m);
  }
  rtc::ScopedSimulatedClock clock{1000};
  zephnet_test::ScopedNetsdkLog log;
  zephnet_test::ProcessorCallbackDouble cb;
  KoltGatedProcessor p;
};

// Follows the gate from state 2 through 1 to 0, then shows that server type 0 bypasses it.
TEST(SignalingProcessorTest, CookieGateHoldsAndReleases) {
  KoltProcessorHarness f;
  auto unpub = std::make_shared<kolt::StopParam>();
  std::weak_ptr<void> refused = unpub;
  // State 2: unsub, unpub and DISC are refused with nothing on the wire,
  // and their records are not kept.
  EXPECT_FALSE(f.Send(kolt::kSignalUnpub, kolt::kSubTypeStop, unpub));
  EXPECT_FALSE(f.Send(kolt::kSignalUnsub, kolt::kSubTypeStop, nullptr));
  EXPECT_FALSE(
      f.Send(kolt::kSignalDisconnect, kolt::kSubTypeDisconnect, nullptr));
  // Drops the test's own reference. If the weak pointer expires now, the refused command left no
  // copy behind.
  unpub.reset();
  EXPECT_TRUE(refused.expired());
  EXPECT_TRUE(f.p.wire.empty());

  // A publish moves to 1; a subscribe then waits; DISC is refused.
  auto pub = std::make_shared<kolt::PubParam>();
  EXPECT_TRUE(f.Send(kolt::kSignalPub, kolt::kSubTypePub, pub));
  EXPECT_EQ(1u, f.p.cookie_state());
  auto sub = std::make_shared<kolt::SubParam>();
  EXPECT_FALSE(f.Send(kolt::kSignalSub, kolt::kSubTypeSub, sub));
  EXPECT_FALSE(
      f.Send(kolt::kSignalDisconnect, kolt::kSubTypeDisconnect, nullptr));
  // SendSignaling returns false for held and refused commands alike, so the list size tells them
  // apart: the subscribe is in it, the DISC is not.
  EXPECT_EQ(1u, f.p.hold_on_size());
  ASSERT_EQ(1u, f.p.wire.size());
  const uint16_t pub_id = f.p.wire[0].msg_id;
  EXPECT_EQ(100, pub_id);

  // The 601 sets the cookie: the publish again and the subscribe leave
  // with it, no ack for the 601.
  kolt::PubResponse cookie;
  cookie.code = 601;
  cookie.session.cookie = "c00k";
  f.Final(kolt::kSubTypePub, pub_id, &cookie);
  EXPECT_EQ(0u, f.p.cookie_state());
  EXPECT_EQ(1, f.cb.connected);
  // Three messages: the first publish, the same publish again with the cookie, and the subscribe
  // that was held.
  ASSERT_EQ(3u, f.p.wire.size());
  EXPECT_EQ(kolt::kSubTypePub, f.p.wire[1].sub_type);
  EXPECT_EQ("c00k", f.p.wire[1].cookie);
  EXPECT_EQ(kolt::kSubTypeSub, f.p.wire[2].sub_type);
  EXPECT_EQ("c00k", f.p.wire[2].cookie);
  EXPECT_EQ(0u, f.p.hold_on_size());
  // The 601 is an intermediate step, so the caller has not yet been told any result for its
  // publish.
  EXPECT_TRUE(f.cb.results.empty());

  // The success answer: ack, result.
  kolt::PubResponse ok;
  ok.code = 200;
  ok.session.head.rtp_ext = {1, 3, 4, 2};
  // Addressed to the id of the repeated publish rather than to pub_id, since the 601 already
  // answered that one.
  f.Final(kolt::kSubTypePub, f.p.wire[1].msg_id, &ok);
  ASSERT_EQ(4u, f.p.wire.size());
  EXPECT_EQ(kolt::kMsgTypeFinalResponseAck, f.p.wire[3].msg_type);
  EXPECT_EQ("finalresp-ack", f.p.wire[3].tag);
  // Stream mode 1 with no tracks: "signal ok without stream".
  EXPECT_EQ((std::vector<std::string>{"pub:9"}), f.cb.results);
  EXPECT_EQ(2u, f.cb.audio_exts);
  std::weak_ptr<void> pub_record = pub;
  // The answered command has left the sent table, so the test holds the last reference.
  pub.reset();
  EXPECT_TRUE(pub_record.expired());

  // server_type 0: nothing is ever held.
  KoltProcessorHarness g;
  g.p.set_server_type(0);
  EXPECT_TRUE(g.Send(kolt::kSignalPub, kolt::kSubTypePub,
                     std::make_shared<kolt::PubParam>()));
  EXPECT_TRUE(g.Send(kolt::kSignalSub, kolt::kSubTypeSub,
                     std::make_shared<kolt::SubParam>()));
  EXPECT_EQ(2u, g.p.wire.size());
  EXPECT_EQ(0u, g.p.hold_on_size());
}

// Covers answers that end a command quietly, match no command, break the connection or are only
// temporary.
TEST(SignalingProcessorTest, FinalResponses) {
  KoltProcessorHarness f;
  f.Send(kolt::kSignalPub, kolt::kSubTypePub,
         std::make_shared<kolt::PubParam>());
  kolt::PubResponse repeat;
  repeat.code = 409;
  f.Final(kolt::kSubTypePub, 100, &repeat);
  EXPECT_EQ(1u, f.p.wire.size());  // no ack
  EXPECT_TRUE(f.cb.results.empty());
  // The 409 still closes the command: its entry is gone although nobody was told.
  EXPECT_EQ(0u, f.p.sent_size());

  // A late answer to something never saved.
  kolt::CodeResponse code{200, ""};
  // Only id 100 has been given out, so 555 cannot match a stored command.
  f.Final(kolt::kSubTypeStop, 555, &code);
  EXPECT_EQ(1, f.log.Count("recv unsaved msg, msgid=555 subtype=STOP"));

  kolt::CodeResponse busy{503, ""};
  // The sent table is empty here, so heartbeat answers are recognised by sub-type and not by id. A
  // single 503 is enough to report the connection as broken.
  f.Final(kolt::kSubTypeHeartbeat, 1, &busy);
  EXPECT_EQ(1, f.log.Count("Keep alive failed once, code=503"));
  EXPECT_EQ((std::vector<int32_t>{-1}), f.cb.broken);

  // Temporary responses: the first raises OnFirstTempResponse once.
  kolt::ByteBuffer trace = {'t', 'r'};
  SignalingMessage temp{100, 0, kolt::kSubTypePub, kolt::kMsgTypeTempResponse,
                        &trace};
  // Id 100 was already closed by the 409, so temporary responses do not depend on a stored command
  // either. The payload bytes become the trace id.
  f.p.OnTempResponse(temp);
  f.p.OnTempResponse(temp);
  EXPECT_EQ(1, f.cb.first_temp);
  EXPECT_EQ("tr", f.p.trace_id());

  // NWRF: 200 with no refresh running changes nothing, 404 reports -10.
  KoltProcessorHarness g;
  // Without the gate both refreshes leave at once, taking ids 100 and 101, which the two answers
  // below refer to.
  g.p.set_server_type(0);
  g.Send(kolt::kSignalRefresh, kolt::kSubTypeRefresh,
         std::make_shared<kolt::ByteBuffer>());
  g.Send(kolt::kSignalRefresh, kolt::kSubTypeRefresh,
         std::make_shared<kolt::ByteBuffer>());
  kolt::RefreshResponse refresh;
  refresh.code = 200;
  g.Final(kolt::kSubTypeRefresh, 100, &refresh);
  EXPECT_TRUE(g.cb.mobility_sends.empty());
  EXPECT_TRUE(g.cb.broken.empty());
  refresh.code = 404;
  g.Final(kolt::kSubTypeRefresh, 101, &refresh);
  EXPECT_EQ((std::vector<int32_t>{-10}), g.cb.broken);
  EXPECT_EQ(2u, g.p.cookie_state());
}

// Server requests may be repeated. These checks separate what is answered from what is acted on,
// and show when an id is forgotten.
TEST(SignalingProcessorTest, ServerRequestsAnsweredOnceActedOnce) {
  KoltProcessorHarness f;
  kolt::TLVWriter body;
  // Builds the notification body as one item with tag 1 and value 30, bytes 1, 0, 2, 0, 30. It
  // comes back below as rtt_ms 30.
  body.WriteU16(1, 30);
  kolt::NotifyParam noti;
  noti.notify_type = 2;
  noti.body.assign(body.Data().begin(), body.Data().end());
  f.Request(kolt::kSubTypeNotify, 7, &noti);
  f.Request(kolt::kSubTypeNotify, 7, &noti);
  // Answered twice (the first answer may be lost), acted on once.
  ASSERT_EQ(2u, f.p.wire.size());
  for (const auto& s : f.p.wire) {
    EXPECT_EQ(kolt::kSubTypeNotify, s.sub_type);
    EXPECT_EQ(kolt::kMsgTypeFinalResponse, s.msg_type);
    EXPECT_EQ(200, s.code);
    EXPECT_EQ(7, s.msg_id);
  }
  // The 7 is the reported event and only happens to equal the message id: the DISC below has id 9
  // and is reported as 4.
  EXPECT_EQ((std::vector<int32_t>{7}), f.cb.events);
  ASSERT_TRUE(f.cb.qos);
  EXPECT_EQ(30, static_cast<QosMsgParamUpStream*>(f.cb.qos.get())->rtt_ms);

  // STOP: answered 200, reported to nobody.
  kolt::StopParam stop{"u", 3, ""};
  f.Request(kolt::kSubTypeStop, 8, &stop);
  EXPECT_EQ(3u, f.p.wire.size());
  EXPECT_EQ(kolt::kSubTypeStop, f.p.wire.back().sub_type);
  EXPECT_EQ(1u, f.cb.events.size());

  // DISC: reported as 4, never answered; a repeat still clears keepalive.
  f.p.SetKeepaliveNow();
  kolt::DisconnectParam disc{0, "bye"};
  f.Request(kolt::kSubTypeDisconnect, 9, &disc);
  EXPECT_EQ(0, f.p.keepalive_time());
  EXPECT_EQ(4, f.cb.events.back());
  EXPECT_EQ("bye", std::string(f.cb.last_bytes.begin(), f.cb.last_bytes.end()));
  // Stamped again, so that the zero after the repeat proves the repeat cleared it and is not left
  // over from the first DISC.
  f.p.SetKeepaliveNow();
  f.Request(kolt::kSubTypeDisconnect, 9, &disc);
  EXPECT_EQ(0, f.p.keepalive_time());
  EXPECT_EQ(3u, f.p.wire.size());
  EXPECT_EQ(2u, f.cb.events.size());

  // Forgotten only when another request is stored 4001 ms later.
  f.clock.AdvanceMs(4001);
  // Id 10 is new, so it is reported as the third event, and storing it drops the expired ids. Id 7
  // then counts as new again and gives the fourth. Sent without id 10 in between, it would still
  // be taken for a repeat.
  f.Request(kolt::kSubTypeNotify, 10, &noti);
  f.Request(kolt::kSubTypeNotify, 7, &noti);
  EXPECT_EQ(4u, f.cb.events.size());
}

// One connection goes through silence, warning, recovery and break, so each step depends on the
// time added up before it.
TEST(SignalingProcessorTest, HeartbeatsWarnRecoverAndBreak) {
  KoltProcessorHarness f;
  f.p.set_server_type(0);
  f.Send(kolt::kSignalPub, kolt::kSubTypePub,
         std::make_shared<kolt::PubParam>());
  kolt::PubResponse ok;
  ok.code = 200;
  kolt::MiniSdpAudioTrack track;
  // An enabled track makes the publish report 0 instead of 9.
  track.enable = 1;
  ok.mini_sdp.audio_tracks.push_back(track);
  f.Final(kolt::kSubTypePub, 100, &ok);
  // Heartbeats are not sent in state 2, so the rest of the test needs the accepted publish first.
  ASSERT_EQ(0u, f.p.cookie_state());
  EXPECT_EQ((std::vector<std::string>{"pub:0"}), f.cb.results);
  f.p.SetKeepaliveNow();
  f.p.wire.clear();
  // 15 ms timer steps, silence from the server.
  auto run = [&](int64_t ms) {
    // Rounds up to whole ticks: run(10000) takes 667 steps, 10005 ms.
    for (int64_t t = 0; t < ms; t += 15) {
      f.clock.AdvanceMs(15);
      f.p.OnTimer();
    }
  };
  run(6000);
  int heartbeats = 0;
  for (const auto& s : f.p.wire)
    heartbeats += s.sub_type == kolt::kSubTypeHeartbeat;
  // With the first on the tick at 15 ms, the next two fall at 2025 and 4035 ms. The fourth would
  // come at 6045 ms, after this run.
  EXPECT_EQ(3, heartbeats);  // at 0 and every 2000 ms after
  EXPECT_TRUE(f.cb.events.empty());
  run(10000);  // 16 s of silence
  EXPECT_EQ((std::vector<int32_t>{13}), f.cb.events);
  run(10000);  // one warning per interval
  EXPECT_EQ((std::vector<int32_t>{13}), f.cb.events);
  run(6000);
  // About 32 s of silence have passed. The first warning came between 6 and 16 s and the second
  // between 26 and 32 s.
  EXPECT_EQ((std::vector<int32_t>{13, 13}), f.cb.events);
  kolt::CodeResponse alive{200, ""};
  f.Final(kolt::kSubTypeHeartbeat, 1, &alive);
  // Gives the timer two ticks after the answer before the recovery event 14 is checked.
  run(30);
  EXPECT_EQ((std::vector<int32_t>{13, 13, 14}), f.cb.events);
  EXPECT_TRUE(f.cb.broken.empty());
  // The answer restarted the count of silence, so the earlier 32 s do not add to these 90 s.
  run(90100);
  EXPECT_EQ((std::vector<int32_t>{-11}), f.cb.broken);
  EXPECT_EQ(2u, f.p.cookie_state());
  // In state 2 no heartbeat goes out.
  f.p.wire.clear();
  run(5000);
  EXPECT_TRUE(f.p.wire.empty());
}

TEST(SignalingProcessorTest, MsgIdsSkipOutstandingCommands) {
  KoltProcessorHarness f;
  f.p.set_server_type(0);
  f.Send(kolt::kSignalPub, kolt::kSubTypePub,
         std::make_shared<kolt::PubParam>());  // id 100, unanswered
  // Id 100 is taken, so these calls give 101 to 65535 (65435 ids) and then 0 to 99 (100 ids),
  // 65535 in total.
  for (int i = 0; i < 65535; ++i)
    f.p.NextMsgId();
  // The counter is back at 100: the outstanding id is skipped.
  EXPECT_EQ(101, f.p.NextMsgId());
}

TEST(SignalingProcessorTest, ExtraDataFreedOnceOnEveryPath) {
  // Declared outside the block so they can still be checked after the harness is destroyed.
  std::weak_ptr<void> held, sent, cleared;
  {
    KoltProcessorHarness f;
    auto pub = std::make_shared<kolt::PubParam>();
    auto sub = std::make_shared<kolt::SubParam>();
    sent = pub;
    held = sub;
    // Moved in, so from here on only the processor's copies keep the two records alive: the
    // publish as sent, the subscribe as held.
    f.Send(kolt::kSignalPub, kolt::kSubTypePub, std::move(pub));
    f.Send(kolt::kSignalSub, kolt::kSubTypeSub, std::move(sub));
    EXPECT_FALSE(held.expired());
    f.p.Reset();
    EXPECT_TRUE(held.expired());
    EXPECT_TRUE(sent.expired());

    // ClearSignaling("") frees held commands only while server_type is 1.
    auto a = std::make_shared<kolt::PubParam>();
    auto b = std::make_shared<kolt::SubParam>();
    cleared = b;
    // Reset also put the gate back: the publish is not held, and only the subscribe waits, hence
    // the size of 1 below.
    f.Send(kolt::kSignalPub, kolt::kSubTypePub, std::move(a));
    f.Send(kolt::kSignalSub, kolt::kSubTypeSub, std::move(b));
    f.p.set_server_type(0);
    f.p.ClearSignaling("");
    EXPECT_EQ(1u, f.p.hold_on_size());
    EXPECT_FALSE(cleared.expired());
    f.p.set_server_type(1);
    f.p.ClearSignaling("");
    EXPECT_EQ(0u, f.p.hold_on_size());
    EXPECT_TRUE(cleared.expired());

    auto last = std::make_shared<kolt::PubParam>();
    sent = last;
    // Clears the earlier publish first, so this one is again the first command and is sent instead
    // of held.
    f.p.Reset();
    f.Send(kolt::kSignalPub, kolt::kSubTypePub, std::move(last));
  }
  // Destruction releases what was still outstanding.
  EXPECT_TRUE(sent.expired());
}

}  // namespace
}  // namespace zephnet
