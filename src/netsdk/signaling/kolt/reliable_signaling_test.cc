/*
 * Drives RtcpAppSignalReliable from both ends through ReliablePeer, a fake processor that stands
 * in for the transport, the codec and the timer queue. Packets passed to SendMsgForReliable land
 * in `sent`, packets passed to OnReceiveData come up in `received` or provoke ACKs in `sent`, and
 * time-outs are recorded in `armed` without firing. A test that wants a time-out calls
 * TransactionTimeout by hand. The Kolt, Reliable and Ack helpers build the bytes, so the
 * expectations can name exact offsets. Each test creates its simulated clock and log capture
 * before the peer.
 */
#include "netsdk/signaling/kolt/reliable_signaling.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using RelPacket = std::vector<uint8_t>;

// The processor's side of the layer: what went out, what came up, and the
// time-outs armed and cancelled.
class ReliablePeer : public RtcpAppSignalReliableCallback,
                     public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  // The layer is a member and calls back into its owner, so both pointers are set before a test
  // can send or receive anything.
  ReliablePeer() {
    layer.SetCallback(this);
    layer.SetTimeoutHandler(this);
  }

  int SendDataForSignalReliable(const uint8_t* data,
                                size_t length,
                                int,
                                const std::string&,
                                uint16_t) override {
    // The bytes are copied, so a test can compare them after the layer's own buffer has changed.
    sent.emplace_back(data, data + length);
    return 0;
  }
  void RecvDataForSignalReliable(const uint8_t* data, size_t length) override {
    received.emplace_back(data, data + length);
  }
  void OnMsgAcked(uint16_t) override {}
  void OnTransportSnAcked(uint16_t sn) override { acked.push_back(sn); }
  void SendMsgDelayedMs(
      const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& msg,
      int64_t delay_ms) override {
    // Keeps a reference to the message. That holds its address stable and unique, which lets a
    // test compare it with the raw pointers in `removed`.
    armed.push_back({msg, delay_ms});
  }
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override {
    // Stored only for comparing identity; the pointer is not followed.
    removed.push_back(msg);
  }

  struct Armed {
    rtc::scoped_refptr<ReliableSignalingTimeoutMsg> msg;
    int64_t delay_ms;
  };
  RtcpAppSignalReliable layer;
  std::vector<RelPacket> sent, received;
  std::vector<uint16_t> acked;
  std::vector<Armed> armed;
  std::vector<ReliableSignalingTimeoutMsg*> removed;
};

// A version-3 Kolt packet as the codec builds it (16 bytes + items).
RelPacket Kolt(uint16_t msg_id, size_t items = 0) {
  // Byte 12 is the version, which several tests overwrite, and bytes 14 and 15 hold the message
  // id, high byte first.
  RelPacket p = {0x87,
                 204,
                 0,
                 0,
                 1,
                 2,
                 3,
                 4,
                 'H',
                 'E',
                 'B',
                 'T',
                 3,
                 0,
                 static_cast<uint8_t>(msg_id >> 8),
                 static_cast<uint8_t>(msg_id)};
  p.insert(p.end(), items, 0x77);
  // Pads to whole 32-bit words: Kolt(9, 1) has 17 bytes and grows to 20.
  while (p.size() % 4)
    p.push_back(0xFF);
  // RTCP counts the length in words less one, so 20 bytes give 4. Only the low byte is set, which
  // is enough up to 1024 bytes.
  p[3] = static_cast<uint8_t>(p.size() / 4 - 1);
  return p;
}

// What a peer sends: the packet with its reliable head.
RelPacket Reliable(uint16_t sn, uint16_t msg_id) {
  // Four bytes go in right after the version, at offset 13, so the sequence number sits in bytes
  // 15 and 16 and the message id moves from bytes 14 and 15 to 18 and 19.
  RelPacket plain = Kolt(msg_id, 4);
  RelPacket p(plain.begin(), plain.begin() + 13);
  p.insert(p.end(),
           {0x10, 0, static_cast<uint8_t>(sn >> 8), static_cast<uint8_t>(sn)});
  p.insert(p.end(), plain.begin() + 13, plain.end());
  // The insertion adds one word: the 20-byte packet becomes 24 bytes and its length field goes
  // from 4 to 5.
  p[3] = static_cast<uint8_t>(p.size() / 4 - 1);
  return p;
}

// Builds an ACK as a peer would send it, with the cumulative number in bytes 14 and 15 and
// optional blocks behind. The length field stays zero and nothing is padded, so the tests depend
// on the size passed to OnReceiveData.
RelPacket Ack(uint16_t ack_sn,
              const RelPacket& blocks = {},
              uint8_t flags = 0) {
  RelPacket p = {0x9E,
                 204,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 'A',
                 'C',
                 'K',
                 0,
                 3,
                 flags,
                 static_cast<uint8_t>(ack_sn >> 8),
                 static_cast<uint8_t>(ack_sn)};
  p.insert(p.end(), blocks.begin(), blocks.end());
  return p;
}

// Valid only for a packet that carries the reliable head, so at least 17 bytes. Bytes 1 and 0 at
// these offsets give 256.
uint16_t SnOf(const RelPacket& p) {
  return static_cast<uint16_t>(p[15] << 8 | p[16]);
}

// Sends a version-2 packet, a reliable version-3 packet and an unreliable version-3 packet, then
// feeds the reliable one to a second peer to show that the head comes off again.
TEST(ReliableSignalingTest, HeadInsertedOnlyForVersionThree) {
  rtc::ScopedSimulatedClock clock;
  zephnet_test::ScopedNetsdkLog quiet(-1);
  ReliablePeer peer;
  RelPacket plain = Kolt(9, 1);  // 20 bytes
  plain[12] = 2;
  peer.layer.SendMsgForReliable(plain.data(), plain.size(), true, 0, "t", 9,
                                false);
  RelPacket v3 = Kolt(9, 1);
  peer.layer.SendMsgForReliable(v3.data(), v3.size(), true, 0, "t", 9, false);
  peer.layer.SendMsgForReliable(v3.data(), v3.size(), false, 0, "t", 9, false);
  ASSERT_EQ(3u, peer.sent.size());
  EXPECT_EQ(plain, peer.sent[0]);
  const RelPacket& r = peer.sent[1];
  ASSERT_EQ(24u, r.size());
  EXPECT_EQ(5, r[3]);  // one word more
  // The number is 0 although this was the second send, so the version-2 packet used up none.
  EXPECT_EQ((RelPacket{3, 0x10, 0, 0, 0}),
            RelPacket(r.begin() + 12, r.begin() + 17));
  EXPECT_EQ(RelPacket(v3.begin() + 13, v3.end()),
            RelPacket(r.begin() + 17, r.end()));
  // An unreliable version-3 packet gets a head too, with 0 in place of 0x10. Had none been
  // inserted, the last of these five bytes would be 9, from the message id.
  EXPECT_EQ((RelPacket{3, 0, 0, 0, 0}),
            RelPacket(peer.sent[2].begin() + 12, peer.sent[2].begin() + 17));
  EXPECT_EQ(1u, peer.layer.window().size());  // only the reliable one
  ASSERT_EQ(1u, peer.armed.size());
  EXPECT_EQ(50, peer.armed[0].delay_ms);

  // Coming back, the head is removed before the codec sees it.
  ReliablePeer rx;
  rx.layer.OnReceiveData(r.data(), r.size());
  ASSERT_EQ(1u, rx.received.size());
  EXPECT_EQ(v3, rx.received[0]);
}

// The window holds 256 unacknowledged packets, so of 258 sends numbers 0 to 255 go out and two
// packets wait.
TEST(ReliableSignalingTest, FullWindowCachesAndReleasesOnePerAck) {
  rtc::ScopedSimulatedClock clock;
  zephnet_test::ScopedNetsdkLog quiet(-1);
  ReliablePeer peer;
  const RelPacket p = Kolt(1);
  for (int i = 0; i < 258; ++i)
    peer.layer.SendMsgForReliable(p.data(), p.size(), true, 0, "", i, true);
  EXPECT_EQ(256, peer.layer.window().size());
  EXPECT_EQ(2u, peer.layer.unsent_size());
  EXPECT_EQ(256u, peer.sent.size());

  // Each ACK packet releases one cached packet, with its own sn.
  const RelPacket ack0 = Ack(0);
  peer.layer.OnReceiveData(ack0.data(), ack0.size());
  ASSERT_EQ(257u, peer.sent.size());
  // Reading 256 here also checks the high byte of the number, which is zero in all earlier
  // packets.
  EXPECT_EQ(256, SnOf(peer.sent.back()));
  EXPECT_EQ(1u, peer.layer.unsent_size());
  const RelPacket ack1 = Ack(1);
  peer.layer.OnReceiveData(ack1.data(), ack1.size());
  EXPECT_EQ(257, SnOf(peer.sent.back()));
  EXPECT_EQ(0u, peer.layer.unsent_size());
  EXPECT_EQ((std::vector<uint16_t>{0, 1}), peer.acked);
  // The acknowledged packets' time-outs were cancelled by identity.
  ASSERT_EQ(2u, peer.removed.size());
  EXPECT_EQ(peer.armed[0].msg.get(), peer.removed[0]);
  EXPECT_EQ(peer.armed[1].msg.get(), peer.removed[1]);

  // Acknowledging everything, across the ring's wrap.
  const RelPacket all = Ack(257);
  // Numbers 0 and 1 are done, so this one ACK clears the 256 packets from 2 to 257.
  peer.layer.OnReceiveData(all.data(), all.size());
  EXPECT_EQ(0, peer.layer.window().size());
  EXPECT_EQ(258u, peer.layer.window().total_acked());
}

// Sends two packets and leaves both unacknowledged, so number 0 stays the oldest while the delays
// of number 1 are measured.
TEST(ReliableSignalingTest, ResendsBackOffSlowerBehindTheOldest) {
  rtc::ScopedSimulatedClock clock;
  zephnet_test::ScopedNetsdkLog quiet(-1);
  ReliablePeer peer;
  const RelPacket p = Kolt(1);
  peer.layer.SendMsgForReliable(p.data(), p.size(), true, 0, "", 1, true);
  peer.layer.SendMsgForReliable(p.data(), p.size(), true, 0, "", 2, true);
  // Fires the time-out n times and collects the delay armed by each. Clearing `armed` first makes
  // entry 0 the one from this round, and at() throws if the layer armed nothing.
  auto delays_after_timeouts = [&](uint16_t sn, uint16_t msg_id, int n) {
    std::vector<int64_t> delays;
    for (int i = 0; i < n; ++i) {
      peer.armed.clear();
      peer.layer.TransactionTimeout(sn, msg_id);
      delays.push_back(peer.armed.at(0).delay_ms);
    }
    return delays;
  };
  // The first delay is 50 ms, as the first test shows. For the oldest packet it doubles to 100 and
  // 200 and then stays there.
  EXPECT_EQ((std::vector<int64_t>{100, 200, 200, 200, 200}),
            delays_after_timeouts(0, 1, 5));
  // Behind the oldest packet the doubling runs on until the sixth time-out reaches 3200, which is
  // then the ceiling.
  EXPECT_EQ((std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 3200, 3200,
                                  3200, 3200, 3200}),
            delays_after_timeouts(1, 2, 11));
  // Each resend went out again.
  EXPECT_EQ(2u + 16, peer.sent.size());
  // An acknowledged packet's late time-out resends nothing and re-arms none.
  const RelPacket ack = Ack(1);
  // The ACK is cumulative, so 1 settles numbers 0 and 1 together.
  peer.layer.OnReceiveData(ack.data(), ack.size());
  peer.armed.clear();
  const size_t before = peer.sent.size();
  peer.layer.TransactionTimeout(1, 2);
  EXPECT_EQ(before, peer.sent.size());
  EXPECT_TRUE(peer.armed.empty());
}

TEST(ReliableSignalingTest, ReceiverAcksSacksAndNacks) {
  rtc::ScopedSimulatedClock clock;
  zephnet_test::ScopedNetsdkLog quiet(-1);
  // The four ACK shapes, byte for byte.
  const RelPacket kNoBlocks = {0x9E, 204, 0,    4,    0,    0,   0,
                               0,    'A', 'C',  'K',  0,    3,   0x00,
                               0,    0,   0x00, 0xFF, 0xFF, 0xFF};
  // Flag 0x80 announces a SACK block of three bytes: the first number held beyond the gap (2) and
  // a mask. The last byte is the NACK count, zero here.
  const RelPacket kSack = {0x9E, 204, 0, 4,    0, 0, 0, 0, 'A',  'C',
                           'K',  0,   3, 0x80, 0, 0, 0, 2, 0x00, 0x00};
  // Number 3 has now arrived as well and sets the lowest mask bit, which stands for the block's
  // start plus one.
  const RelPacket kSack2 = {0x9E, 204, 0, 4,    0, 0, 0, 0, 'A',  'C',
                            'K',  0,   3, 0x80, 0, 0, 0, 2, 0x01, 0x00};
  // Flag 0x40 adds the NACK: a count of 1, then an item with start 1 and mask 0x0001, so 1 and 2
  // are both missing.
  const RelPacket kSackNack = {0x9E, 204, 0,    5, 0, 0,    0, 0,
                               'A',  'C', 'K',  0, 3, 0xC0, 0, 0,
                               0,    3,   0x00, 1, 0, 1,    0, 1};
  {
    ReliablePeer rx;
    // Leaves out only number 1. These answers carry a SACK but no NACK, while the gap of two
    // numbers in the next block gets both.
    for (uint16_t sn : {0, 2, 3}) {
      const RelPacket p = Reliable(sn, 100 + sn);
      rx.layer.OnReceiveData(p.data(), p.size());
    }
    ASSERT_EQ(3u, rx.sent.size());
    EXPECT_EQ(kNoBlocks, rx.sent[0]);
    EXPECT_EQ(kSack, rx.sent[1]);
    EXPECT_EQ(kSack2, rx.sent[2]);
    // Delivery is in order, so 2 and 3 are held back until 1 arrives.
    EXPECT_EQ(1u, rx.received.size());
  }
  {
    ReliablePeer rx;
    for (uint16_t sn : {0, 3}) {
      const RelPacket p = Reliable(sn, 100 + sn);
      rx.layer.OnReceiveData(p.data(), p.size());
    }
    EXPECT_EQ(kSackNack, rx.sent[1]);
    const RelPacket one = Reliable(1, 101);
    rx.layer.OnReceiveData(one.data(), one.size());
    EXPECT_EQ(2u, rx.received.size());  // 0 and 1; 2 still missing
    EXPECT_EQ(1, rx.sent.back()[15]);
    const RelPacket two = Reliable(2, 102);
    rx.layer.OnReceiveData(two.data(), two.size());
    // Number 2 closes the gap and brings the held number 3 up with it.
    ASSERT_EQ(4u, rx.received.size());
    EXPECT_EQ(102, rx.received[2][15]);
    EXPECT_EQ(103, rx.received[3][15]);
    // The answer to number 2 still says 2 although 3 was delivered too; the next answers say 3.
    EXPECT_EQ(2, rx.sent.back()[15]);
    // A duplicate behind, and a packet 1001 ahead: dropped, answered with
    // expected - 1.
    for (uint16_t sn : {1, 4 + 1001}) {
      const RelPacket p = Reliable(sn, 1);
      rx.layer.OnReceiveData(p.data(), p.size());
      EXPECT_EQ(4u, rx.received.size());
      EXPECT_EQ(20u, rx.sent.back().size());
      EXPECT_EQ(3, rx.sent.back()[15]);
    }
    // A plain version-2 packet passes unchanged.
    RelPacket plain = Kolt(5);
    plain[12] = 2;
    rx.layer.OnReceiveData(plain.data(), plain.size());
    EXPECT_EQ(plain, rx.received.back());
  }
}

// A peer choosing its numbers to make gaps (alternating 17 and 1) keeps
// each missing number listed once: the list and the held packets stay
// bounded, and every packet is answered.
TEST(ReliableSignalingTest, GapsAPeerRepeatsAreListedOnce) {
  rtc::ScopedSimulatedClock clock;
  zephnet_test::ScopedNetsdkLog quiet(-1);
  ReliablePeer rx;
  const RelPacket seventeen = Reliable(17, 1);
  const RelPacket one = Reliable(1, 1);
  for (int i = 0; i < 5000; ++i) {
    const RelPacket& p = i % 2 ? one : seventeen;
    rx.layer.OnReceiveData(p.data(), p.size());
  }
  // Number 0 never arrives. With 1 and 17 held, the numbers that can be missing are 0 and 2 to 16,
  // sixteen in all.
  EXPECT_LE(rx.layer.nack_list_size(), 16u);
  EXPECT_EQ(2u, rx.layer.store_size());
  EXPECT_EQ(5000u, rx.sent.size());
}

TEST(ReliableSignalingTest, MalformedAcksAndShortPackets) {
  rtc::ScopedSimulatedClock clock;
  // Named and kept, unlike in the other tests, because this test counts log lines.
  zephnet_test::ScopedNetsdkLog log;
  ReliablePeer peer;
  const RelPacket p = Kolt(1);
  for (int i = 0; i < 3; ++i)
    peer.layer.SendMsgForReliable(p.data(), p.size(), true, 0, "", i, true);
  const size_t sent = peer.sent.size();

  // 18 bytes with SACK and NACK flags: the cumulative part only.
  RelPacket short_ack = Ack(0, {0, 2}, 0xC0);
  // The SACK block needs three bytes and has two. Number 0 is still acknowledged, which leaves two
  // of the three packets in the window.
  peer.layer.OnReceiveData(short_ack.data(), short_ack.size());
  EXPECT_EQ(2, peer.layer.window().size());
  EXPECT_EQ(sent, peer.sent.size());

  // A NACK whose count claims more items than there are: only whole items.
  RelPacket nack = Ack(0, {200, 0, 1, 0, 0x01, 0, 9}, 0x40);
  // The count says 200, but after the first item (start 1, mask 0x0001, so numbers 1 and 2) only
  // half an item follows.
  peer.layer.OnReceiveData(nack.data(), nack.size());
  ASSERT_EQ(sent + 2, peer.sent.size());  // sn 1 and 2
  EXPECT_EQ(1, SnOf(peer.sent[sent]));
  EXPECT_EQ(2, SnOf(peer.sent[sent + 1]));
  // A NACK for an sn gone from the window: a warning, nothing sent.
  RelPacket gone = Ack(0, {1, 0, 0, 0, 0}, 0x40);
  peer.layer.OnReceiveData(gone.data(), gone.size());
  EXPECT_EQ(sent + 2, peer.sent.size());
  EXPECT_EQ(1, log.Count("recv nack start sn is 0,can not find msg."));

  // A version-3 packet with no room for its head and payload head.
  ReliablePeer rx;
  RelPacket runt = Reliable(0, 1);
  // Cuts the 24-byte packet one byte before the end of its sequence number, while the version byte
  // still says 3.
  runt.resize(16);
  rx.layer.OnReceiveData(runt.data(), runt.size());
  EXPECT_TRUE(rx.received.empty());
  EXPECT_TRUE(rx.sent.empty());
  RelPacket unknown = Kolt(1);
  unknown[12] = 7;
  rx.layer.OnReceiveData(unknown.data(), unknown.size());
  EXPECT_TRUE(rx.received.empty());
  EXPECT_EQ(1, log.Count("this is not support version,version=7"));
}

TEST(ReliableSignalingTest, ResetRestartsBothDirectionsAtZero) {
  rtc::ScopedSimulatedClock clock;
  zephnet_test::ScopedNetsdkLog quiet(-1);
  ReliablePeer peer;
  const RelPacket p = Kolt(1);
  for (int i = 0; i < 3; ++i)
    peer.layer.SendMsgForReliable(p.data(), p.size(), true, 0, "", i, true);
  // Number 5 is held behind the gap at 2, so Reset has something to drop in the receiving
  // direction as well.
  for (uint16_t sn : {0, 1, 5}) {
    const RelPacket r = Reliable(sn, 1);
    peer.layer.OnReceiveData(r.data(), r.size());
  }
  peer.layer.Reset();
  EXPECT_EQ(0, peer.layer.window().size());
  EXPECT_EQ(0u, peer.layer.store_size());
  peer.sent.clear();
  peer.received.clear();
  peer.layer.SendMsgForReliable(p.data(), p.size(), true, 0, "", 9, true);
  EXPECT_EQ(0, SnOf(peer.sent.at(0)));
  const RelPacket zero = Reliable(0, 1);
  // Without the reset, number 0 would be an old duplicate and would not be delivered.
  peer.layer.OnReceiveData(zero.data(), zero.size());
  EXPECT_EQ(1u, peer.received.size());
}

}  // namespace
}  // namespace zephnet
