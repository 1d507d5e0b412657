/*
 * Drives the statistics on a simulated clock: events are recorded, time moves past the settling
 * period, and the ratios and spacing of the evaluation are compared with values worked out by
 * hand. The cases cover the sequence wrap, spans that continue from one evaluation to the next,
 * the table cap and the second set.
 */
#include "rqse/rtp_rtcp/recv_packet_statis.h"

#include "gtest/gtest.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace {

TEST(RecvPacketStatisTest, EvaluationCases) {
  struct Case {
    const char* name;
    uint16_t first;
    // 0 means that nothing is left out.
    uint16_t missing;
    int span;
    float loss;
  } cases[] = {
      {"10..19 without 15", 10, 15, 10, 0.1f},
      {"upper half on the first evaluation", 40000, 0, 10, 0.0f},
      {"across the wrap", 65531, 1, 10, 0.1f},
      {"with 0 itself", 65535, 3, 10, 0.1f},
  };
  // The start at 40000 matters because it is not newer than 0, the initial last evaluated number,
  // so it passes only if that number is ignored on the first evaluation. The start at 65531 runs
  // through 65535 to 4, and without 1 that is 9 of 10 received.
  for (const Case& c : cases) {
    rtc::ScopedSimulatedClock clock(100000);
    RecvPacketStatis statis;
    statis.SetMode(1);
    for (int i = 0; i < 10; ++i) {
      const uint16_t s = static_cast<uint16_t>(c.first + i);
      if (s != c.missing || c.missing == 0)
        statis.OnPacket(s, RecvPacketStatis::kReceived);
    }
    // An entry exactly 3000 ms old is still unsettled, hence the extra millisecond.
    clock.AdvanceMs(3001);
    RecvPacketStatis::Result result;
    ASSERT_EQ(statis.GetStatistics(&result), 0) << c.name;
    EXPECT_EQ(result.span, c.span) << c.name;
    EXPECT_FLOAT_EQ(result.loss, c.loss) << c.name;
    EXPECT_FLOAT_EQ(result.share[0], 1.0f - c.loss) << c.name;
  }
}

TEST(RecvPacketStatisTest, SpacingAndSecondEvaluation) {
  rtc::ScopedSimulatedClock clock(100000);
  RecvPacketStatis statis;
  statis.SetMode(1);
  statis.OnPacket(1, RecvPacketStatis::kReceived);
  clock.AdvanceMs(20);
  statis.OnPacket(2, RecvPacketStatis::kReceived);
  clock.AdvanceMs(30);
  statis.OnPacket(3, RecvPacketStatis::kReceived);
  // Recovered and FEC events leave the spacing alone, so the extremes stay at 20 and 30.
  statis.OnPacket(4, RecvPacketStatis::kRecovered);
  statis.OnPacket(5, RecvPacketStatis::kFec);
  clock.AdvanceMs(3001);
  RecvPacketStatis::Result result;
  ASSERT_EQ(statis.GetStatistics(&result), 0);
  EXPECT_EQ(result.max_spacing_ms, 30);
  EXPECT_EQ(result.min_spacing_ms, 20);
  EXPECT_EQ(result.span, 5);
  // 1 to 3 were received and 4 was recovered, which leaves only 5 of the five numbers.
  EXPECT_FLOAT_EQ(result.loss_without_1_2_4, 0.2f);
  EXPECT_FLOAT_EQ(result.share[2], 0.2f);
  // Nothing settled any more: -1, the spacing reset all the same.
  EXPECT_EQ(statis.GetStatistics(&result), -1);
  EXPECT_EQ(result.max_spacing_ms, 0);
  EXPECT_EQ(result.min_spacing_ms, -1);
  // Later numbers continue from the last evaluated one: 6 is counted lost.
  statis.OnPacket(7, RecvPacketStatis::kReceived);
  clock.AdvanceMs(3001);
  ASSERT_EQ(statis.GetStatistics(&result), 0);
  EXPECT_EQ(result.span, 2);
  EXPECT_FLOAT_EQ(result.loss, 0.5f);
}

TEST(RecvPacketStatisTest, TableCapAndSecondSet) {
  rtc::ScopedSimulatedClock clock(100000);
  RecvPacketStatis statis;
  for (int s = 0; s < 3010; ++s)
    statis.OnPacket(static_cast<uint16_t>(s), RecvPacketStatis::kReceived);
  // The cap is tested before inserting and with a strict comparison, so one entry more than 3000
  // gets in.
  EXPECT_EQ(statis.size(), 3001u);

  RecvPacketStatis video;
  video.SetMode(2);
  for (uint16_t picture : {100, 101, 103, 104})
    video.SetSecondSetValue(picture, picture * 3);
  RecvPacketStatis::Result result;
  // The second set is evaluated before the table, so its values are filled in despite the -1:
  // 100..104 spans 5 numbers, 4 are present, and the loss is 1/5.
  EXPECT_EQ(video.GetStatistics(&result), -1);  // the table is empty
  EXPECT_EQ(result.second_set_count, 4);
  EXPECT_FLOAT_EQ(result.second_set_loss, 0.2f);
}

}  // namespace
}  // namespace webrtc_qos
