/*
 * Checks the cache's two bounds, count and age, with hand-made RTP packets and times passed in as
 * plain numbers, so no test waits. The sequence numbers show which packets survived, and captured
 * log lines show the first cached packet and the removal of an aged list.
 */
#include "netsdk/qos/zephrtc_qos/rtp_cache.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "netsdk/common/testing/netsdk_log_capture.h"

namespace zephnet::test_rtp_cache {

// Writes version 2, payload type 96 and a zero timestamp; sequence number and SSRC go in network
// byte order, followed by eight zero payload bytes.
rtc::scoped_refptr<RtpPacket> Packet(uint32_t ssrc, uint16_t seq) {
  uint8_t b[20] = {0x80,
                   96,
                   static_cast<uint8_t>(seq >> 8),
                   static_cast<uint8_t>(seq),
                   0,
                   0,
                   0,
                   0,
                   static_cast<uint8_t>(ssrc >> 24),
                   static_cast<uint8_t>(ssrc >> 16),
                   static_cast<uint8_t>(ssrc >> 8),
                   static_cast<uint8_t>(ssrc)};
  return RtpPacket::Create(b, sizeof(b));
}

TEST(RtpCacheTest, KeepsTheNewestSizePlusOne) {
  zephnet_test::ScopedNetsdkLog log;
  RtpCache cache;
  for (int i = 0; i < 2500; ++i)
    cache.Add(7, 0, Packet(7, static_cast<uint16_t>(i)));
  EXPECT_EQ(cache.packets(7), 2001u);
  EXPECT_EQ(log.Count("[first_frame] cache rtp, packet ssrc 7 seq number 0 "
                      "payload type 96"),
            1);
  const auto kept = cache.Take(7, 0);
  ASSERT_EQ(kept.size(), 2001u);
  // Of the numbers 0 to 2499 the newest 2001 stay, so 0 to 498 are gone.
  EXPECT_EQ(kept.front()->header().sequence_number, 499u);
  EXPECT_EQ(kept.back()->header().sequence_number, 2499u);
  EXPECT_TRUE(cache.empty());
}

// A stream announced 1.5 s after its first packets gets those at most
// 1000 ms old; the list goes either way.
TEST(RtpCacheTest, TakeDeliversOnlyYoungPackets) {
  zephnet_test::ScopedNetsdkLog log;
  RtpCache cache;
  for (int t = 0; t <= 1500; t += 10)
    cache.Add(9, t, Packet(9, static_cast<uint16_t>(t / 10)));
  cache.Add(10, 0, Packet(10, 1));
  const auto young = cache.Take(9, 1500);
  ASSERT_EQ(young.size(), 101u);  // arrivals 500 .. 1500
  EXPECT_EQ(young.front()->header().sequence_number, 50u);
  EXPECT_EQ(cache.packets(9), 0u);
  EXPECT_TRUE(cache.Take(10, 5000).empty());  // all too old, list erased
  EXPECT_TRUE(cache.empty());
}

TEST(RtpCacheTest, AgeingDropsFromTheFrontAndErasesEmptyLists) {
  zephnet_test::ScopedNetsdkLog log;
  RtpCache cache;
  cache.SetLimits(2000, 1000);
  cache.Add(1, 0, Packet(1, 1));
  cache.Add(1, 600, Packet(1, 2));
  cache.Add(2, 100, Packet(2, 1));
  cache.RemoveAgeing(1000);  // age 1000 is not past the limit
  EXPECT_EQ(cache.packets(1), 2u);
  // Now the packets of times 0 and 100 have ages 1101 and 1001 and go; the one of 600 is 501 ms
  // old and stays.
  cache.RemoveAgeing(1101);
  EXPECT_EQ(cache.packets(1), 1u);
  EXPECT_EQ(cache.packets(2), 0u);
  EXPECT_EQ(log.Count("remove ageing rtp buffer, ssrc=2"), 1);
  EXPECT_EQ(cache.ssrcs(), std::vector<uint32_t>{1});
  cache.Drop(1);
  EXPECT_TRUE(cache.empty());

  // Smaller limits from the QoS configuration.
  cache.SetLimits(3, 50);
  for (int i = 0; i < 10; ++i)
    cache.Add(4, i * 10, Packet(4, static_cast<uint16_t>(i)));
  EXPECT_EQ(cache.packets(4), 4u);
  // At 130 the kept packets are 70, 60, 50 and 40 ms old; the limit of 50 is inclusive.
  EXPECT_EQ(cache.Take(4, 130).size(), 2u);  // 60 .. 90 kept; 80, 90 young
}

}  // namespace zephnet::test_rtp_cache
