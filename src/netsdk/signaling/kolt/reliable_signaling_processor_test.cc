/*
 * Runs the processor against a simulated clock and a callback double that records packets, results
 * and events, so waits of many seconds pass at once. Each test sends commands through the harness,
 * steps the clock in timer ticks and then reads the recorded packets back by subtype and message
 * id. Covered are time-outs, oversized messages, acks with resend order, and the refresh after an
 * address switch, whose token is compared with one computed by Python.
 */
#include "netsdk/signaling/kolt/reliable_signaling_processor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/testing/processor_callback_double.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

// The members are built in order, so the clock runs before the processor exists. The processor
// comes last and is destroyed first, while the callback double it points to is still alive.
struct ReliableHarness {
  ReliableHarness() {
    p.SetCallback(&cb);
    p.set_server_type(0);
  }
  // Moves in whole ticks of 15 ms, so the time is rounded up: Step(500) makes 34 ticks, or 510 ms,
  // while Step(9990) is exactly 666 ticks.
  void Step(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 15) {
      clock.AdvanceMs(15);
      p.OnTimer();
    }
  }
  bool Send(int32_t signal_type,
            uint32_t message_type,
            std::shared_ptr<void> extra,
            bool reliable = true) {
    return p.SendSignaling(signal_type, "kolt://h/live/s", std::move(extra),
                           static_cast<int32_t>(message_type), "inv", reliable,
                           true);
  }
  // Message ids of the packets of one subtype (resends counted once).
  std::set<int> Sent(int sub_type) const {
    std::set<int> ids;
    for (const auto& b : cb.packets) {
      // The low five bits of the first byte hold the subtype, and bytes 18 and 19 the message id,
      // high byte first: 0x00 and 0x64 give 100. The set folds resends, which repeat the id.
      if ((b[0] & 0x1F) == sub_type && b.size() >= 20)
        ids.insert(b[18] << 8 | b[19]);
    }
    return ids;
  }
  bool Reported(const std::string& result) const {
    return std::find(cb.results.begin(), cb.results.end(), result) !=
           cb.results.end();
  }
  rtc::ScopedSimulatedClock clock{1000};
  zephnet_test::ScopedNetsdkLog log;
  zephnet_test::ProcessorCallbackDouble cb;
  ReliableSignalingProcessor p{0};
};

TEST(ReliableProcessorTest, UnansweredCommandsTimeOut) {
  ReliableHarness f;
  f.Send(kolt::kSignalSub, kolt::kSubTypeSub,
         std::make_shared<kolt::SubParam>());
  ASSERT_EQ(1u, f.cb.packets.size());
  EXPECT_EQ(3, f.cb.packets[0][12]);     // version byte
  EXPECT_EQ(0x10, f.cb.packets[0][13]);  // reliable
  // Stops just short of the 10 s connect limit of a first command; the next two ticks reach 10005
  // and 10020 ms and cross it.
  f.Step(9990);
  EXPECT_TRUE(f.cb.results.empty());
  EXPECT_TRUE(f.Sent(kolt::kSubTypeStop).empty());
  f.Step(30);
  // The first command of the processor: withdrawn, then code 8.
  EXPECT_EQ((std::vector<std::string>{"sub:8"}), f.cb.results);
  EXPECT_EQ(1u, f.Sent(kolt::kSubTypeStop).size());
  // Every resend of the layer counted on the command.
  EXPECT_GT(f.cb.resends, 0);
  // sendcnt counts the first send too, hence one more than the resends seen by the callback. The
  // STOP went out only moments ago and has added no resend yet.
  EXPECT_NE(std::string::npos,
            f.log.Find("sub timeout, msgid=100")
                .find("sendcnt=" + std::to_string(f.cb.resends + 1) + " "));

  // A later SUB: 6 at 30000 ms, withdrawn; a SUBU: 6, nothing withdrawn;
  // NOTI and DISC are never reported.
  const std::set<int> first_stop = f.Sent(kolt::kSubTypeStop);
  // Cleared so that the second round is judged alone. The ids of the first STOP were saved above
  // because its resends will show up among the new packets.
  f.cb.results.clear();
  f.cb.packets.clear();
  f.Send(kolt::kSignalSub, kolt::kSubTypeSub,
         std::make_shared<kolt::SubParam>());
  f.Send(kolt::kSignalSubUpdate, kolt::kSubTypeSubUpdate,
         std::make_shared<kolt::SubUpdParam>());
  f.Send(kolt::kSignalNotify, kolt::kSubTypeNotify,
         std::make_shared<kolt::NotifyParam>(), false);
  f.Send(kolt::kSignalDisconnect, kolt::kSubTypeDisconnect,
         std::make_shared<kolt::DisconnectParam>(), false);
  // 29900 is rounded up to 29910 ms, still under the limit of 30000; the following 200 becomes 210
  // and ends at 30120.
  f.Step(29900);
  EXPECT_TRUE(f.cb.results.empty());
  f.Step(200);
  EXPECT_EQ(2u, f.cb.results.size());
  EXPECT_TRUE(f.Reported("sub:6"));
  EXPECT_TRUE(f.Reported("subu:6"));
  std::set<int> stops = f.Sent(kolt::kSubTypeStop);
  for (int id : first_stop)
    stops.erase(id);  // still resent: nobody acknowledges it
  // One new STOP, for the SUB; the SUBU that timed out along with it sends none.
  EXPECT_EQ(1u, stops.size());
  // Long enough for the unanswered STOPs to time out as well: they add no result, and the commands
  // already reported are not reported twice.
  f.Step(60000);
  EXPECT_EQ(2u, f.cb.results.size());
}

// A message whose packet outgrows the 4096-byte buffer never reaches the
// reliable layer: an error line, nothing sent or resent.
TEST(ReliableProcessorTest, OversizedMessageIsDroppedWithAnError) {
  ReliableHarness f;
  auto huge = std::make_shared<kolt::PubParam>();
  // The url alone is longer than the 4096 bytes of the packet buffer, so the message cannot fit
  // whatever the other fields take.
  huge->url.assign(5000, 'x');
  f.Send(kolt::kSignalPub, kolt::kSubTypePub, huge);
  // Gives a resend time to fire, had the message been armed after all.
  f.Step(500);
  EXPECT_TRUE(f.cb.packets.empty());
  EXPECT_EQ(0, f.cb.resends);
  EXPECT_EQ(1, f.log.Count("message too long, dropped"));
}

TEST(ReliableProcessorTest, AnAckStopsResendsAndEqualDueTimesKeepOrder) {
  ReliableHarness f;
  f.Send(kolt::kSignalPub, kolt::kSubTypePub,
         std::make_shared<kolt::PubParam>());
  f.Send(kolt::kSignalPubUpdate, kolt::kSubTypePubUpdate,
         std::make_shared<kolt::PubUpdParam>());
  // Both armed at the same time for 50 ms: resent in that order.
  f.cb.packets.clear();
  // Four ticks: 45 ms is too early, and at 60 ms both messages are due in the same OnTimer call,
  // so the packet order shows the queue order.
  f.Step(60);
  ASSERT_EQ(2u, f.cb.packets.size());
  EXPECT_EQ(kolt::kSubTypePub, f.cb.packets[0][0] & 0x1F);
  EXPECT_EQ(kolt::kSubTypePubUpdate, f.cb.packets[1][0] & 0x1F);
  // An ACK of both from the server: no more resends, queue empty.
  const std::vector<uint8_t> ack = {0x9E, 204, 0, 4, 0, 0, 0, 0,    'A',  'C',
                                    'K',  0,   3, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF};
  auto* counted = avbase::AdoptMallocBuffer(std::malloc(ack.size()),
                                            static_cast<uint32_t>(ack.size()));
  std::memcpy(counted->data(), ack.data(), ack.size());
  ByteDataMsg msg{rtc::scoped_refptr<avbase::Buffer>(counted)};
  counted->Release();  // the maker's reference; the message holds its own
  // Any value but 0 passes the guard of OnReceiveSignalingData; the length that is parsed comes
  // from the buffer, not from this field.
  msg.received = 1;
  EXPECT_EQ(0, f.p.OnReceiveSignalingData(&msg));
  EXPECT_EQ(0u, f.p.timeout_queue_size());
  f.cb.packets.clear();
  // Leaves ample time for the 50 ms resends, so an empty set shows that the ack removed the
  // time-out and did not merely delay it.
  f.Step(1000);
  EXPECT_TRUE(f.Sent(kolt::kSubTypePub).empty());
  EXPECT_EQ(-1, f.p.OnReceiveSignalingData(nullptr));
}

TEST(ReliableProcessorTest, MobilityRefreshCarriesTheToken) {
  TAVO_REQUIRE_PEERS(::test::PyOracle::MissingReason({"hashlib"}));
  ReliableHarness f;
  f.Send(kolt::kSignalPub, kolt::kSubTypePub,
         std::make_shared<kolt::PubParam>());
  kolt::PubResponse ok;
  ok.code = 200;
  kolt::MiniSdpAudioTrack track;
  track.enable = 1;
  ok.mini_sdp.audio_tracks.push_back(track);
  // Answers the PUB sent above, the first command of this processor and so message id 100. The 200
  // brings the cookie state to 0, without which OnMobility would return at once.
  kolt::SignalingMessage m{100, 0, kolt::kSubTypePub,
                           kolt::kMsgTypeFinalResponse, &ok};
  f.p.OnFinalResponse(m);
  ASSERT_EQ(0u, f.p.cookie_state());

  JoinInfo j;
  // One distinct character per field makes the order of the parts readable in the token input; the
  // "m" passed to BuildRefresh is nonce2 and lands between slb_ip and sessionid.
  j.appid = "a";
  j.channelid = "c";
  j.userid = "u";
  j.nonce = "n";
  j.timestamp = 5;
  j.slb_ip = "s";
  j.sessionid = "i";
  j.url = "kolt://h/live/x?old=1";
  j.v = "2";
  f.p.ReceiveJoinInfo(j);
  std::string input, url;
  ASSERT_TRUE(f.p.BuildRefresh("m", &input, &url));
  EXPECT_EQ("acun5smi", input);
  const std::string prefix =
      "kolt://h/live/x?appid=a&channelid=c&userid=u&nonce=n&timestamp=5&vip=s"
      "&sessionid=i&token=";
  // Also shows that the old query of the join url is gone. The token that follows is 64 characters
  // long, two hex digits for each of the 32 digest bytes.
  ASSERT_EQ(0u, url.find(prefix));
  const std::string token = url.substr(prefix.size(), 64);
  EXPECT_EQ("&v=2", url.substr(prefix.size() + 64));

  // The same digest from Python's hashlib.
  ::test::PyOracle py;
  ASSERT_TRUE(
      py.Run("import hashlib\nopen('t.txt','w').write(hashlib."
             "sha256(b'acun5smi').hexdigest())\n"));
  std::ifstream in(py.folder() + "/t.txt");
  std::stringstream digest;
  digest << in.rdbuf();
  EXPECT_EQ(digest.str(), token);

  // The switch sends the refresh; its 200 reports the mobility result.
  f.cb.events.clear();
  f.p.OnMobility("m");
  EXPECT_EQ((std::vector<int32_t>{2}), f.cb.events);
  ASSERT_EQ(1u, f.Sent(kolt::kSubTypeRefresh).size());
  // The id is read from the packet itself, since the answer below must name the refresh that was
  // really sent.
  const int refresh_id = *f.Sent(kolt::kSubTypeRefresh).begin();
  kolt::RefreshResponse done;
  done.code = 200;
  kolt::SignalingMessage r{static_cast<uint16_t>(refresh_id), 0,
                           kolt::kSubTypeRefresh, kolt::kMsgTypeFinalResponse,
                           &done};
  f.p.OnFinalResponse(r);
  EXPECT_EQ((std::vector<int32_t>{1}), f.cb.mobility_sends);

  // An empty nonce2 while connected loses the signal; in state 2 nothing.
  f.p.OnMobility("");
  EXPECT_EQ((std::vector<int32_t>{-10}), f.cb.broken);
  // The first call has already moved the processor out of state 0, so this one returns early and
  // the loss is reported once.
  f.p.OnMobility("");
  EXPECT_EQ(1u, f.cb.broken.size());
}

}  // namespace
}  // namespace zephnet
