#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/app.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/telephone_event_queue.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtcpNackStatsTest, CountsRequestsAndNewOnes) {
  RtcpNackStats stats;
  for (uint16_t sn : {10, 10, 12, 11})
    stats.ReportRequest(sn);
  EXPECT_EQ(stats.requests(), 4u);
  EXPECT_EQ(stats.unique_requests(), 2u);
  EXPECT_EQ(stats.max_sequence_number(), 12);

  RtcpNackStats wrap;
  wrap.ReportRequest(65530);
  wrap.ReportRequest(5);
  EXPECT_EQ(wrap.unique_requests(), 2u);
  EXPECT_EQ(wrap.max_sequence_number(), 5);

  // Exactly half the number space apart: newer only when larger.
  RtcpNackStats half;
  half.ReportRequest(100);
  half.ReportRequest(100 + 0x8000);
  EXPECT_EQ(half.unique_requests(), 2u);
  half.ReportRequest(100);
  EXPECT_EQ(half.unique_requests(), 2u);
}

class Collector : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    packets.emplace_back(data, data + length);
  }
  std::vector<Bytes> packets;
};

// Exposes the protected framing helpers.
class FixedBlock : public rtcp::RtcpPacket {
 public:
  explicit FixedBlock(size_t length) : length_(length) {}
  size_t BlockLength() const override { return length_; }
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override {
    if (*index + length_ > max_length)
      return false;
    CreateHeader(1, 201, HeaderLength(), packet, index);
    *index += length_ - 4;
    return true;
  }
  using RtcpPacket::CreateHeader;
  using RtcpPacket::CreateHeaderWithPadding;
  using RtcpPacket::HeaderLength;

 private:
  size_t length_;
};

TEST(RtcpPacketTest, Framing) {
  EXPECT_EQ(FixedBlock(28).HeaderLength(), 6u);
  uint8_t buffer[8] = {};
  size_t pos = 0;
  FixedBlock::CreateHeader(1, 201, 7, buffer, &pos);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x81, 0xC9, 0x00, 0x07}));
  EXPECT_EQ(pos, 4u);
  FixedBlock::CreateHeaderWithPadding(31, 205, 0x1234, true, buffer, &pos);
  EXPECT_EQ(Bytes(buffer + 4, buffer + 8), (Bytes{0xBF, 0xCD, 0x12, 0x34}));

  Collector collector;
  uint8_t out[64];
  EXPECT_TRUE(FixedBlock(28).BuildExternalBuffer(out, sizeof(out), &collector));
  ASSERT_EQ(collector.packets.size(), 1u);
  EXPECT_EQ(collector.packets[0].size(), 28u);
  EXPECT_FALSE(FixedBlock(28).BuildExternalBuffer(out, 20, &collector));
  EXPECT_EQ(collector.packets.size(), 1u);
}

TEST(RtcpPacketTest, AppStartsEmptyAndSerialises) {
  rtcp::App app;
  EXPECT_EQ(app.sub_type(), 0);
  EXPECT_EQ(app.ssrc(), 0u);
  EXPECT_EQ(app.name(), 0u);
  EXPECT_TRUE(app.data().empty());

  app.SetSubType(3);
  app.SetSsrc(0x01020304);
  app.SetName(0x41424344);
  const uint8_t data[] = {9, 8, 7, 6};
  app.SetData(data, 4);
  Collector collector;
  uint8_t out[64];
  ASSERT_TRUE(app.BuildExternalBuffer(out, sizeof(out), &collector));
  ASSERT_EQ(collector.packets.size(), 1u);
  EXPECT_EQ(collector.packets[0], (Bytes{0x83, 204, 0, 3, 1, 2, 3, 4, 'A', 'B',
                                         'C', 'D', 9, 8, 7, 6}));
}

TEST(TelephoneEventQueueTest, BoundedFifo) {
  TelephoneEventQueue queue;
  EXPECT_FALSE(queue.PendingEvents());
  TelephoneEvent event;
  EXPECT_FALSE(queue.NextEvent(&event));
  for (uint8_t key = 0; key < 20; ++key)
    EXPECT_TRUE(queue.AddEvent({100, 101, key, 10}));
  EXPECT_FALSE(queue.AddEvent({100, 101, 99, 10}));
  for (uint8_t key = 0; key < 20; ++key) {
    ASSERT_TRUE(queue.NextEvent(&event));
    EXPECT_EQ(event.key, key);
    EXPECT_EQ(event.duration_ms, 100);
  }
  EXPECT_FALSE(queue.PendingEvents());
  EXPECT_FALSE(queue.NextEvent(&event));
}

TEST(TelephoneEventQueueTest, AddAndTakeOnTwoThreads) {
  TelephoneEventQueue queue;
  std::thread producer([&] {
    for (int key = 0; key < 200; ++key) {
      while (!queue.AddEvent({0, 0, static_cast<uint8_t>(key), 0}))
        std::this_thread::yield();
    }
  });
  int next = 0;
  TelephoneEvent event;
  while (next < 200) {
    if (queue.NextEvent(&event)) {
      ASSERT_EQ(event.key, static_cast<uint8_t>(next));
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_FALSE(queue.PendingEvents());
}

}  // namespace
}  // namespace webrtc_qos
