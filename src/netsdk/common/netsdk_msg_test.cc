/*
 * Pins down what other layers assume about the SDK's messages: record layouts, the id each listed
 * message carries, and the starting values of selected fields. The compile-time assertions stop
 * the build before any test runs if a record changes size. The tests then construct messages and
 * read their public fields directly, without posting them. One test also runs a message through a
 * plugin's posting check, which ties the discardable flag to what a sender may post.
 */
#include "netsdk/common/netsdk_msg.h"

#include <functional>
#include <memory>
#include <type_traits>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/plugin.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"

namespace zephnet {
namespace {

// The shapes other layers rely on.
static_assert(sizeof(SignalConfig) == 8 * sizeof(int32_t));
// Twelve 4-byte fields make 48 bytes, so adding, removing or widening a field fails the build
// here. Swapping two fields of the same type goes unnoticed.
static_assert(sizeof(TransConfig) == 12 * sizeof(int32_t));
static_assert(sizeof(QosConfig) == 4 * sizeof(int32_t));
static_assert(sizeof(UserConfig) == 6 * sizeof(int32_t));
// The exact type is compared because a size check alone would accept an unsigned id.
static_assert(std::is_same_v<decltype(Msg::msg_id), int32_t>);
static_assert(std::is_same_v<decltype(Msg::discardable), bool>);
// With its virtual destructor this type is not trivially copyable, so it must not be copied or
// cleared as raw bytes.
static_assert(std::is_polymorphic_v<SignalCommonStatus>);

// Builds each message through its own factory, so a wrong id points to one constructor. The table
// is written by hand, so a new message type is checked only once it has a row here.
TEST(MsgCatalogueTest, IdsClassesAndDiscardable) {
  // Must outlive the loop below, because the [&] factories hold a reference to it and read it when
  // called.
  const StreamParam stream;
  const std::pair<std::function<std::unique_ptr<Msg>()>, int32_t> kCases[] = {
      {[] { return std::make_unique<PluginResetMsg>(); }, 3},
      {[] { return std::make_unique<TransportConnectMsg>(); }, 101},
      {[] { return std::make_unique<TransportDisConnectMsg>(); }, 102},
      {[] { return std::make_unique<TransportStatisticMsg>(); }, 103},
      {[] { return std::make_unique<TransportEventMsg>(); }, 104},
      {[] { return std::make_unique<TransportReconnectMsg>(); }, 105},
      {[] { return std::make_unique<TransportNotRecvDataMsg>(); }, 106},
      {[] { return std::make_unique<TransportSocketChangeMsg>(); }, 107},
      {[] { return std::make_unique<SignalingDisconnectMsg>(); }, 202},
      {[] { return std::make_unique<JoinInfoMsg>(); }, 203},
      {[&] { return std::make_unique<SignalingSubResult>(stream); }, 221},
      {[&] { return std::make_unique<SignalingPubResult>(stream); }, 222},
      {[] { return std::make_unique<SignalingUnsubResult>("u"); }, 223},
      {[] { return std::make_unique<SignalingUnpubResult>("u"); }, 224},
      {[] { return std::make_unique<SignalingCallbackMsg>("u"); }, 225},
      {[&] { return std::make_unique<SignalingSubUpdateResult>(stream); }, 226},
      {[&] { return std::make_unique<SignalingPubUpdateResult>(stream); }, 227},
      {[] { return std::make_unique<SignalingConfigMsg>(SignalConfig()); },
       228},
      {[] { return std::make_unique<SignalingClientRoleMsg>(1); }, 229},
      {[] { return std::make_unique<SignalingMobilityResult>(); }, 230},
      {[] { return std::make_unique<SignalingSlbIpChangeMsg>(); }, 231},
      {[] { return std::make_unique<SignalingStatisticMsg>(); }, 251},
      {[] { return std::make_unique<QosNotifyMsg>(nullptr, "t"); }, 301},
      {[] { return std::make_unique<QosHandlerLifeMsg>(); }, 303},
      {[] { return std::make_unique<QosConfigMsg>(QosConfig()); }, 304},
      {[] { return std::make_unique<QosUserConfigMsg>(UserConfig()); }, 305},
      {[] { return std::make_unique<QosNetChangeMsg>(1); }, 309},
      {[] { return std::make_unique<DnsGetIpMsg>("h", "t"); }, 601},
      {[] { return std::make_unique<DnsResultMsg>(); }, 603},
      {[] { return std::make_unique<SrtpSetKeyMsg>(); }, 701},
      {[] { return std::make_unique<SrtpInitFailMsg>(); }, 703},
      {[] { return std::make_unique<SrtpStatsMsg>(); }, 704},
      {[] { return std::make_unique<SrtpEventMsg>(); }, 705},
      {[] { return std::make_unique<SrtpPubUpdateMsg>(); }, 706},
      {[] { return std::make_unique<SrtpSubUpdateMsg>(); }, 707},
      {[] { return std::make_unique<SrtpPubRemoveTrackMsg>(); }, 708},
      {[] { return std::make_unique<ByteDataMsg>(nullptr); }, 10001},
      {[] { return std::make_unique<RtpMsg>(nullptr); }, 10002},
      {[] { return std::make_unique<RtcpMsg>(nullptr); }, 10003},
      {[] { return std::make_unique<VideoPacketMsg>(0, "", nullptr); }, 10004},
      {[] { return std::make_unique<AudioPacketMsg>(0, "", nullptr); }, 10005},
      {[] { return std::make_unique<NotifySendMsg>(nullptr); }, 10006},
      {[&] { return std::make_unique<StreamSubMsg>(stream); }, 10101},
      {[&] { return std::make_unique<StreamPubMsg>(stream); }, 10102},
      {[&] { return std::make_unique<StreamSubUpdateMsg>(stream); }, 10103},
      {[&] { return std::make_unique<StreamPubUpdateMsg>(stream); }, 10104},
      {[] { return std::make_unique<StreamUnsubMsg>("u"); }, 10105},
      {[] { return std::make_unique<StreamUnpubMsg>("u"); }, 10106},
      {[] { return std::make_unique<MediaCodecEventMsg>(nullptr); }, 10201},
      {[] { return std::make_unique<MediaStreamEventMsg>(nullptr); }, 10202},
      {[] { return std::make_unique<MediaStatsEventMsg>(nullptr); }, 10203},
  };
  for (const auto& [make, id] : kCases) {
    // Adds the id to a failure report, which would otherwise show the same source line for every
    // row.
    SCOPED_TRACE(id);
    std::unique_ptr<Msg> msg = make();
    EXPECT_EQ(id, msg->msg_id);
    // Only media (10001-10005) may be dropped or refused as media.
    EXPECT_EQ(id >= 10001 && id <= 10005, msg->discardable);
    // The flag is stored in the message while IsDiscardableMsgId works from the id alone, so the
    // two must agree: 10005 gives true in both, 10006 false.
    EXPECT_EQ(msg->discardable, IsDiscardableMsgId(id));
  }
}

// The flag, not the id, decides whether the media switch stops a message: the same ByteDataMsg is
// refused, then accepted once its flag is cleared.
TEST(MsgCatalogueTest, ByteDataFlagsAndASenderMayClearDiscardable) {
  auto buffer = MakeCountedBuffer(nullptr, 4);
  auto msg = std::make_unique<ByteDataMsg>(buffer);
  EXPECT_EQ(0, msg->received);
  EXPECT_EQ(0, msg->from_qos);
  EXPECT_EQ(0, msg->encrypt);
  EXPECT_EQ(0, msg->sender_flag);
  EXPECT_EQ(0, msg->user_disconnect);
  // Equal pointers show that the message shares the caller's buffer instead of copying its bytes.
  EXPECT_EQ(buffer.get(), msg->buffer.get());

  zephnet_test::ScopedNetsdkLog log;
  zephnet_test::TestPlugin sender;
  // General posting stays on, so the refusal below comes from the media switch alone.
  sender.SetMediaMessagePostEnable(false);
  EXPECT_FALSE(sender.CheckMsgPostEnable(*msg));
  msg->discardable = false;  // e.g. a disconnect packet that must leave
  EXPECT_TRUE(sender.CheckMsgPostEnable(*msg));
}

TEST(MsgCatalogueTest, RtcpStartsAsEncryptedNonApplication) {
  // A null source with size 8 gives a zero-filled buffer of 8 bytes. The two flags start with
  // opposite values, so a sender that means otherwise must set them.
  RtcpMsg rtcp(MakeCountedBuffer(nullptr, 8));
  EXPECT_EQ(0, rtcp.application);
  EXPECT_EQ(1, rtcp.encrypted);
  EXPECT_EQ(8, rtcp.buffer->size());
}

TEST(MsgCatalogueTest, AnswersKeepTheRequestTraceAndStreamsAreCopies) {
  DnsGetIpMsg request("media.example", "trace-7");
  EXPECT_EQ(2000, request.timeout_ms);
  // The answer is built from the request, so its receiver can match it by trace id and URL.
  DnsResultMsg result(request);
  EXPECT_EQ("trace-7", result.trace_id);
  EXPECT_EQ("media.example", result.url);

  StreamParam stream;
  stream.url = "nubo://h/s";
  StreamPubMsg pub(stream);
  // A change to the caller's record after construction must not reach the message, which holds its
  // own copy.
  stream.url = "changed";
  EXPECT_EQ("nubo://h/s", pub.stream.url);

  SignalingUnpubResult unpub("u");
  EXPECT_EQ(-1, unpub.result);
  SignalingCallbackMsg callback("u");
  EXPECT_EQ(1, callback.kind);

  JoinInfoMsg join;
  // Braces fill JoinInfo by position, so the order must match its declaration: 7 lands in the
  // fifth field, timestamp, and the last string in v. A string field added before timestamp would
  // meet the 7 and break the build.
  join.join = {"appid",     "channelid", "userid", "nonce", 7,
               "sessionid", "url",       "slb_ip", "v"};
  EXPECT_EQ(7, join.join.timestamp);
  EXPECT_EQ("v", join.join.v);
}

}  // namespace
}  // namespace zephnet
