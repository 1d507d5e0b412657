#include "rqse/rtp_rtcp/receive_statistics_impl.h"

#include <vector>

#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace {

constexpr uint32_t kRecvStatsSsrc = 0x1234;

RTPHeader RecvStatsHeader(uint16_t seq) {
  RTPHeader header;
  header.sequenceNumber = seq;
  header.timestamp = 90u * seq * 33;
  header.ssrc = kRecvStatsSsrc;
  header.headerLength = 12;
  header.payload_type_frequency = 90000;
  return header;
}

class RecvStatsTest : public ::testing::Test {
 protected:
  RecvStatsTest()
      : clock_(5000),
        stats_(ReceiveStatistics::Create(webrtc::Clock::GetRealTimeClock())) {
    gray_switches.enable_rr_real_sn_private_protocal = false;
  }

  void Receive(std::vector<uint16_t> seqs) {
    for (uint16_t s : seqs) {
      clock_.AdvanceMs(33);
      stats_->IncomingPacket(RecvStatsHeader(s), 1000, false);
    }
  }
  RtcpStatistics Report() {
    RtcpStatistics report;
    EXPECT_TRUE(
        stats_->GetStatistician(kRecvStatsSsrc)->GetStatistics(&report, true));
    return report;
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_;
  std::unique_ptr<ReceiveStatistics> stats_;
};

TEST_F(RecvStatsTest, FractionAndCumulativeLoss) {
  Receive({1, 2, 3, 5, 6, 8, 9, 10});
  RtcpStatistics first = Report();
  EXPECT_EQ(first.fraction_lost, 51);
  EXPECT_EQ(first.packets_lost, 2u);
  EXPECT_EQ(first.extended_highest_sequence_number, 10u);
  RtcpStatistics second = Report();
  EXPECT_EQ(second.fraction_lost, 0);
  EXPECT_EQ(second.packets_lost, 2u);
  // Without reset: the last report as it was.
  RtcpStatistics again;
  ASSERT_TRUE(
      stats_->GetStatistician(kRecvStatsSsrc)->GetStatistics(&again, false));
  EXPECT_EQ(again.packets_lost, 2u);
}

// A report interval across 65535 -> 0 still counts its losses.
TEST_F(RecvStatsTest, IntervalAcrossTheWrapReportsItsLoss) {
  Receive({65530, 65531, 65532, 65533, 65534, 65535});
  EXPECT_EQ(Report().fraction_lost, 0);
  Receive({0, 1, 3, 4, 6, 7, 9});
  const RtcpStatistics report = Report();
  EXPECT_EQ(report.fraction_lost, 3 * 255 / 10);
  EXPECT_EQ(report.packets_lost, 3u);
  EXPECT_EQ(report.extended_highest_sequence_number, 65536u + 9);
}

TEST_F(RecvStatsTest, RestartAndReordering) {
  Receive({1000});
  StreamStatistician* s = stats_->GetStatistician(kRecvStatsSsrc);
  EXPECT_TRUE(s->IsPacketInOrder(1001));
  EXPECT_TRUE(s->IsPacketInOrder(1000 - 60));   // a restart
  EXPECT_FALSE(s->IsPacketInOrder(1000 - 40));  // reordering
  EXPECT_FALSE(s->IsPacketInOrder(1000));
  // Only in-order packets move the highest number.
  Receive({960});
  EXPECT_EQ(Report().extended_highest_sequence_number, 1000u);
  Receive({940});
  EXPECT_EQ(Report().extended_highest_sequence_number, 940u);
}

// FEC counting notifies under the statistics lock and re-enters it.
TEST_F(RecvStatsTest, FecCountingReentersTheLock) {
  struct Counters : StreamDataCountersCallback {
    void DataCountersUpdated(const StreamDataCounters& c, uint32_t) override {
      fec = c.fec.packets;
    }
    uint32_t fec = 0;
  } counters;
  stats_->RegisterRtpStatisticsCallback(&counters);
  stats_->FecPacketReceived(RecvStatsHeader(1), 300);  // unknown SSRC
  EXPECT_EQ(counters.fec, 0u);
  Receive({1});
  stats_->FecPacketReceived(RecvStatsHeader(2), 300);
  EXPECT_EQ(counters.fec, 1u);
  EXPECT_EQ(stats_->GetActiveStatisticians().size(), 1u);
  clock_.AdvanceMs(8000);
  EXPECT_TRUE(stats_->GetActiveStatisticians().empty());
}

TEST_F(RecvStatsTest, PrivateModeReportsRealSequenceNumbers) {
  gray_switches.enable_rr_real_sn_private_protocal = true;
  Receive({1, 2, 3});
  for (uint16_t real = 100; real < 120; ++real) {
    if (real != 105)
      stats_->RRIncomingPacket(real, kRecvStatsSsrc, 1);
  }
  clock_.AdvanceMs(301);
  const RtcpStatistics report = Report();
  EXPECT_EQ(report.packets_lost, 19u);
  EXPECT_EQ(report.extended_highest_sequence_number, 100u * 65536 + 119);
  EXPECT_EQ(report.fraction_lost, 0);
}

TEST_F(RecvStatsTest, PrivateMapFlushesPastItsCap) {
  gray_switches.enable_rr_real_sn_private_protocal = true;
  Receive({1});
  auto* statistician = static_cast<StreamStatisticianImpl*>(
      stats_->GetStatistician(kRecvStatsSsrc));
  for (int real = 0; real < 3001; ++real)
    stats_->RRIncomingPacket(static_cast<uint16_t>(real), kRecvStatsSsrc, 1);
  EXPECT_EQ(statistician->real_sn_map_size(), 3001u);
  ::test::LogRecorder log(rtc::LS_WARNING);
  stats_->RRIncomingPacket(5000, kRecvStatsSsrc, 1);
  EXPECT_EQ(statistician->real_sn_map_size(), 0u);
  EXPECT_EQ(log.Count("too more flush all mapsize:3001"), 1);
}

}  // namespace
}  // namespace webrtc_qos
