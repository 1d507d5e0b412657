// The TMMBR bounding set, compact NTP round trips and RED
// packets.
#include <cstdint>
#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/red_packet.h"
#include "rqse/rtp_rtcp/time_util.h"
#include "rqse/rtp_rtcp/tmmbr_help.h"

namespace webrtc_qos {
namespace {

using rtcp::TmmbItem;

std::vector<uint32_t> Ssrcs(const std::vector<TmmbItem>& items) {
  std::vector<uint32_t> out;
  for (const TmmbItem& item : items)
    out.push_back(item.ssrc());
  return out;
}

TEST(TmmbrHelpTest, BoundingSetTable) {
  struct Case {
    std::vector<TmmbItem> candidates;
    std::vector<uint32_t> bounding;
  };
  const Case kCases[] = {
      {{}, {}},
      {{TmmbItem(1, 0, 40)}, {}},
      {{TmmbItem(1, 100000, 40)}, {1}},
      {{TmmbItem(1, 300000, 40), TmmbItem(2, 200000, 40)}, {2}},
      // Same overhead and bitrate: the later is removed.
      {{TmmbItem(1, 200000, 40), TmmbItem(2, 200000, 40)}, {1}},
      // Maximum packet rate 2500 against an intersection of 5000.
      {{TmmbItem(1, 100000, 40), TmmbItem(2, 200000, 60)}, {1}},
      // An intersection of 1000: both, in that order.
      {{TmmbItem(1, 100000, 40), TmmbItem(2, 120000, 60)}, {1, 2}},
      // The lowest bitrate first; a lower overhead is removed.
      {{TmmbItem(1, 100000, 60), TmmbItem(2, 200000, 40)}, {1}},
      // Zero bitrates are dropped before anything else.
      {{TmmbItem(1, 0, 10), TmmbItem(2, 100000, 40), TmmbItem(3, 0, 90)}, {2}},
      // The second joins (intersection 1000); the third meets it at 125,
      // below that, so the second is dropped and the third, tried against
      // the first (about 417), joins.
      {{TmmbItem(1, 100000, 40), TmmbItem(2, 120000, 60),
        TmmbItem(3, 125000, 100)},
       {1, 3}},
      // A candidate past the last one's maximum packet rate is left out.
      {{TmmbItem(1, 100000, 40), TmmbItem(2, 150000, 60),
        TmmbItem(3, 160000, 100)},
       {1, 3}},
      // Overhead 0 starts with an unbounded packet rate.
      {{TmmbItem(1, 100000, 0), TmmbItem(2, 110000, 10)}, {1, 2}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Ssrcs(TMMBRHelp::FindBoundingSet(c.candidates)), c.bounding)
        << ::testing::PrintToString(Ssrcs(c.candidates));
  }
  const auto set = TMMBRHelp::FindBoundingSet(
      {TmmbItem(1, 100000, 40), TmmbItem(2, 120000, 60)});
  EXPECT_TRUE(TMMBRHelp::IsOwner(set, 2));
  EXPECT_FALSE(TMMBRHelp::IsOwner(set, 3));
  EXPECT_EQ(TMMBRHelp::CalcMinBitrateBps(set), 100000u);
  EXPECT_EQ(TMMBRHelp::CalcMinBitrateBps({}),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(TMMBRHelp::CalcMinBitrateBps({}), 18446744073709551615u);
}

TEST(TimeUtilTest, CompactNtpRttToMs) {
  const struct {
    uint32_t compact;
    int64_t ms;
  } kCases[] = {{0, 1},
                {32, 1},
                {33, 1},
                {65536, 1000},
                {0x80000000, 32768000},
                {0x80000001, 1},
                {0xFFFFFFFF, 1},
                {6554, 100}};
  for (const auto& c : kCases)
    EXPECT_EQ(CompactNtpRttToMs(c.compact), c.ms) << c.compact;
}

TEST(RedPacketTest, OneBlock) {
  uint8_t header[12] = {0x80, 0x80 | 96, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 2};
  const uint8_t payload[] = {7, 8, 9};
  RedPacket red(12 + 1 + 3);
  red.CreateHeader(header, 12, 100, 96);
  red.AssignPayload(payload, 3);
  EXPECT_EQ(red.length(), 16u);
  EXPECT_EQ(red.data()[1], 0x80 | 100);
  EXPECT_EQ(red.data()[2], 0x12);
  EXPECT_EQ(red.data()[12], 96);
  EXPECT_EQ(red.data()[13], 7);
  EXPECT_EQ(red.data()[15], 9);
  red.ClearMarkerBit();
  EXPECT_EQ(red.data()[1], 100);
}

}  // namespace
}  // namespace webrtc_qos
