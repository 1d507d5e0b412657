/*
 * Drives KoltSignaling through its public methods and checks what the plugin would see: reported
 * results, message codes and packets. A recording callback stands in for the plugin, and packets
 * are read back with the kolt readers instead of being compared as whole byte strings. Results are
 * checked straight after each command, with no timer call or clock step between, so the tests also
 * fix what has to happen inside the call. Where time is simulated, the clock is created before the
 * signaling object, so the object never reads real time.
 */
#include "netsdk/signaling/kolt/kolt_signaling.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/signaling/kolt/recorder_signaling_processor.h"
#include "netsdk/signaling/kolt/reliable_signaling_processor.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

// Records what the tests look at and drops the rest. Results of all kinds share one list as
// "kind:code", so their order across kinds can be checked too. Update, QoS and mobility calls
// leave no trace, so a test that needs them has to add recording first.
class FacadeCallbackDouble : public SignalingBaseCallback {
 public:
  void OnSubscribeResult(const StreamParam&,
                         int32_t code,
                         const RtpExtensionUriList&,
                         const RtpExtensionUriList&,
                         const std::string&,
                         const SignalCommonStatus&) override {
    results.push_back("sub:" + std::to_string(code));
  }
  void OnSubscribeUpdate(const StreamParam&,
                         int32_t,
                         const std::string&,
                         const SignalCommonStatus&) override {}
  void OnUnsubscribe(const std::string&,
                     int32_t code,
                     const std::string&,
                     const SignalCommonStatus&) override {
    results.push_back("unsub:" + std::to_string(code));
  }
  void OnPublishResult(const StreamParam&,
                       int32_t code,
                       const RtpExtensionUriList&,
                       const RtpExtensionUriList&,
                       const std::string&,
                       const SignalCommonStatus&) override {
    results.push_back("pub:" + std::to_string(code));
  }
  void OnPublishUpdate(const StreamParam&,
                       int32_t,
                       const std::string&,
                       const SignalCommonStatus&) override {}
  void OnUnpublish(const std::string&,
                   int32_t code,
                   const std::string&,
                   const SignalCommonStatus&) override {
    results.push_back("unpub:" + std::to_string(code));
  }
  void OnMessage(const std::string&,
                 int32_t code,
                 const uint8_t*,
                 size_t,
                 int64_t p1,
                 int64_t,
                 const std::string& text) override {
    // Codes pile up in order, while the text and first parameter keep only the newest message.
    messages.push_back(code);
    last_text = text;
    last_param1 = p1;
  }
  void OnSendByteData(const uint8_t* data, size_t size, uint8_t) override {
    // Copies the bytes, since only a pointer and a length are passed and the tests read the packet
    // after the command has returned.
    packets.emplace_back(data, data + size);
  }
  void OnQosMessage(const std::string&,
                    int32_t,
                    rtc::scoped_refptr<QosMsgParamBase>) override {}
  void OnFirstTempResponse() override {}
  void OnMobilityResult(const std::string&,
                        const std::string&,
                        const std::string&,
                        const SignalCommonStatus&) override {}
  void OnSlbIpChange(const std::string&, uint16_t) override {}
  void OnAckCount(int32_t) override {}
  void OnResend() override {}

  std::vector<std::string> results;
  std::vector<int32_t> messages;
  std::vector<std::vector<uint8_t>> packets;
  std::string last_text;
  int64_t last_param1 = 0;
};

// Reads the NOTI request of a sent packet.
class NotifyReader
    : public kolt::TrtcRtcpAppInterface::TrtcRtcpAppHandlerInterface {
 public:
  // The type behind extra_data depends on sub_type, so the cast is valid only after this check.
  // The record is copied because it is read after Parse has returned; any other request leaves the
  // previous one in place.
  void OnRequest(const kolt::SignalingMessage& m) override {
    if (m.sub_type == kolt::kSubTypeNotify)
      notify = *static_cast<const kolt::NotifyParam*>(m.extra_data);
  }
  void OnFinalResponse(const kolt::SignalingMessage&) override {}
  void OnTempResponse(const kolt::SignalingMessage&) override {}
  void OnMobility(const std::string&) override {}
  kolt::NotifyParam notify;
};

TEST(KoltSignalingTest, ModeSelectsTheProcessor) {
  zephnet_test::ScopedNetsdkLog quiet(-1);
  KoltSignaling reliable(0);
  ASSERT_NE(nullptr,
            dynamic_cast<ReliableSignalingProcessor*>(reliable.processor()));
  EXPECT_EQ(0u, reliable.processor()->stream_mode());
  // Mode 2 rather than 1 shows that the number itself reaches the processor as its stream mode,
  // not just the choice of recorder.
  KoltSignaling recorder(2);
  ASSERT_NE(nullptr,
            dynamic_cast<RecorderSignalingProcessor*>(recorder.processor()));
  EXPECT_EQ(2u, recorder.processor()->stream_mode());
}

TEST(KoltSignalingTest, ConfigurationAndRole) {
  zephnet_test::ScopedNetsdkLog log;
  KoltSignaling s(1);
  SignalConfig c;
  // This interval is not one of the five checked timings, so 0 is accepted and stored as it is.
  c.heartbeat_warn_interval = 0;
  c.sfu_connect_timeout = 777;
  s.RegisterConfig(c);
  EXPECT_EQ(0, s.config()->heartbeat_warn_interval);
  EXPECT_EQ(777, s.config()->sfu_connect_timeout);
  // One checked timing below 1 is enough. c still holds 0 and 777 from above, so 15000 and 10000
  // below prove that the whole record was replaced, not only the bad field.
  c.signal_retransmission_interval = 0;
  s.RegisterConfig(c);
  EXPECT_EQ(15000, s.config()->heartbeat_warn_interval);
  EXPECT_EQ(10000, s.config()->sfu_connect_timeout);
  EXPECT_EQ(100, s.config()->signal_retransmission_interval);
  // One line for two calls: the first record was accepted silently.
  EXPECT_EQ(1, log.Count("invalid signaling config, change to default"));

  s.SetClientRole(3);
  EXPECT_EQ(0, s.processor()->client_role());
  EXPECT_EQ(1, log.Count("client role, original value=3, name="));
  s.SetClientRole(2);
  EXPECT_EQ(2, s.processor()->client_role());
  EXPECT_EQ(1, log.Count("name=audience"));
}

TEST(KoltSignalingTest, StopsAndGoodbyeReportAtOnce) {
  rtc::ScopedSimulatedClock clock(1000);
  zephnet_test::ScopedNetsdkLog quiet(-1);
  KoltSignaling s(1);
  FacadeCallbackDouble cb;
  s.SetCallback(&cb);
  // State 2: the STOP is refused, the caller still hears 0.
  s.Unsubscribe("u", "i");
  s.Unpublish("u", "i");
  // Both results are present with no clock step in between, so they were reported from inside the
  // two calls, in call order.
  EXPECT_EQ((std::vector<std::string>{"unsub:0", "unpub:0"}), cb.results);
  EXPECT_TRUE(cb.packets.empty());
  // Disconnect in state 2: nothing sent, cookie emptied, 12 reported.
  s.Disconnect();
  EXPECT_TRUE(cb.packets.empty());
  EXPECT_EQ((std::vector<int32_t>{12}), cb.messages);
  EXPECT_TRUE(s.processor()->cookie().empty());
}

TEST(KoltSignalingTest, PublishAndNotifyOnTheWire) {
  rtc::ScopedSimulatedClock clock(1000);
  zephnet_test::ScopedNetsdkLog quiet(-1);
  KoltSignaling s(1);
  FacadeCallbackDouble cb;
  s.SetCallback(&cb);
  // Join info is delivered before the publish, which then sends its packet within the call.
  JoinInfoMsg join;
  s.ReceiveJoinInfo(&join);  // server_type 0
  StreamParam stream;
  stream.url = "kolt://h/live/a";
  stream.stream_mode = 1;
  // The tracks are filled by index, so the count has to be set separately to match.
  stream.audio_track_count = 1;
  stream.audio_tracks[0].track_label = "au";
  stream.audio_tracks[0].codec = 1000;
  stream.audio_tracks[0].sample_rate = 48000;
  stream.audio_tracks[0].channels = 2;
  stream.audio_tracks[0].descs.push_back(TrackDesc(42));
  StreamPubMsg pub(stream);
  pub.requested_exts = {{1, 3}};
  EXPECT_EQ(0, s.Publish(&pub, "inv"));
  ASSERT_EQ(1u, cb.packets.size());
  // The client never reads PUB requests: look at the items directly.
  const std::vector<uint8_t>& p = cb.packets[0];
  // Skips the 12 fixed bytes of an RTCP APP packet: the header word, the SSRC and the
  // four-character name. The items start after them, led by a head that holds the version.
  kolt::TLVReader items(p.data() + 12, p.size() - 12, /*has_head=*/true);
  EXPECT_EQ(2, items.version);
  EXPECT_EQ("kolt://h/live/a", items.ReadString(3));
  uint8_t mode = 0;
  EXPECT_EQ(0, items.ReadU8(12, &mode));
  EXPECT_EQ(1, mode);
  // Items 4 and 23 are blocks with their own layout: each is taken out as plain bytes first and
  // then decoded by its own reader. The ASSERTs stop the test before an absent block would be
  // decoded.
  kolt::ByteBuffer sdp_bytes, session_bytes;
  ASSERT_EQ(0, items.ReadBytes(4, &sdp_bytes));
  kolt::MiniSdp sdp;
  kolt::ReadMiniSdp(sdp_bytes.data(), sdp_bytes.size(), &sdp);
  ASSERT_EQ(1u, sdp.audio_tracks.size());
  EXPECT_EQ(42u, sdp.audio_tracks[0].ssrc);
  ASSERT_EQ(0, items.ReadBytes(23, &session_bytes));
  kolt::SessionBlock session;
  kolt::ReadSessionBlock(session_bytes.data(), session_bytes.size(), &session);
  EXPECT_EQ(1, session.head.flag);
  // The requested extension pair {1, 3} arrives as these two bytes in the session head.
  EXPECT_EQ((kolt::ByteBuffer{1, 3}), session.head.rtp_ext);

  NotifyReader reader;
  kolt::TrtcRtcpApp app;
  app.SetHandler(&reader);

  // Modify codec: items 1 + 4 with remove_ns, else 1 + 2; four copies.
  for (int remove_ns : {1, 0}) {
    // Without this, packets[0] would still be the packet of the pass before.
    cb.packets.clear();
    auto mc = QosMsgParamModifyCodec::Create();
    mc->msid = "v";
    mc->remove_ns = remove_ns;
    mc->ssrc = 9;
    NotifySendMsg msg(mc);
    EXPECT_EQ(0, s.SendRtcpNotify(&msg));
    ASSERT_EQ(4u, cb.packets.size());
    ASSERT_TRUE(app.Parse(cb.packets[0].data(), cb.packets[0].size()));
    EXPECT_EQ(3, reader.notify.notify_type);
    const uint8_t tag = remove_ns ? 4 : 2;
    // Each item is a type byte, a two-byte big-endian length and the value. With remove_ns 1 the
    // body is 01 00 01 'v' 04 00 01 01; with 0 the fifth byte is 02. The ssrc 9 does not appear.
    EXPECT_EQ((kolt::ByteBuffer{1, 0, 1, 'v', tag, 0, 1, 1}),
              reader.notify.body);
  }
  // An upstream record goes out only with msg_code 3, so 1 has to come back as -1.
  auto up = QosMsgParamUpStream::Create();
  up->msg_code = 1;
  NotifySendMsg refused(up);
  EXPECT_EQ(-1, s.SendRtcpNotify(&refused));
}

}  // namespace
}  // namespace zephnet
