#include "rqse/rtp_rtcp/receive_statistics_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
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

// The sender's padding re-sends recent media packets with their own
// numbers: copies of a received number are not received packets, or they
// would hide the loss. A copy of a missing number (a retransmission) fills
// its gap once; copies of the newest and of a number just before a jump
// count as copies too.
TEST_F(RecvStatsTest, CopiesOfReceivedNumbersDoNotHideLoss) {
  struct RecvStatsCopies {
    const char* name;
    std::vector<uint16_t> seqs;
    uint8_t fraction;
    uint32_t lost;
  };
  const RecvStatsCopies kCases[] = {
      {"no copies", {1, 2, 3, 5, 6, 8, 9, 10}, 51, 2},
      {"each received thrice",
       {1, 1, 1, 2, 2, 2, 3, 3, 3, 5, 5, 5, 6, 6, 8, 9, 8, 9, 10, 10, 2},
       51,
       2},
      {"a retransmission fills its gap",
       {1, 2, 3, 5, 6, 4, 4, 8, 9, 10, 2},
       25,
       1},
  };
  uint32_t ssrc = 0x7700;
  for (const RecvStatsCopies& c : kCases) {
    SCOPED_TRACE(c.name);
    RTPHeader header = RecvStatsHeader(0);
    header.ssrc = ++ssrc;
    for (uint16_t seq : c.seqs) {
      header.sequenceNumber = seq;
      header.timestamp = 90u * seq * 33;
      stats_->IncomingPacket(header, 200, false);
    }
    RtcpStatistics report;
    ASSERT_TRUE(stats_->GetStatistician(ssrc)->GetStatistics(&report, true));
    EXPECT_EQ(c.fraction, report.fraction_lost);
    EXPECT_EQ(c.lost, report.packets_lost);
    EXPECT_EQ(10u, report.extended_highest_sequence_number);
  }
  // Padding may copy a packet from far back in the sender's history (more
  // than the reordering allowance behind): a copy of a received number is
  // still a copy, not the stream starting again, and the loss after it is
  // counted. 1..100 with 50 and 90 lost, a copy of 10 after 100, then
  // 101..120 with 110 lost: 3 lost.
  {
    RTPHeader header = RecvStatsHeader(0);
    header.ssrc = ++ssrc;
    std::vector<uint16_t> seqs;
    for (uint16_t n = 1; n <= 100; ++n) {
      if (n != 50 && n != 90)
        seqs.push_back(n);
    }
    seqs.push_back(10);
    for (uint16_t n = 101; n <= 120; ++n) {
      if (n != 110)
        seqs.push_back(n);
    }
    for (uint16_t seq : seqs) {
      header.sequenceNumber = seq;
      stats_->IncomingPacket(header, 200, false);
    }
    RtcpStatistics report;
    ASSERT_TRUE(stats_->GetStatistician(ssrc)->GetStatistics(&report, true));
    EXPECT_EQ(3u, report.packets_lost);
    EXPECT_EQ(120u, report.extended_highest_sequence_number);
  }
  // Numbers come round again after 2^16: a number of the last round is not
  // a copy. 70000 packets in order, every tenth sent twice: no loss.
  RTPHeader header = RecvStatsHeader(0);
  header.ssrc = ++ssrc;
  for (uint32_t n = 0; n < 70000; ++n) {
    header.sequenceNumber = static_cast<uint16_t>(n);
    stats_->IncomingPacket(header, 200, false);
    if (n % 10 == 0)
      stats_->IncomingPacket(header, 200, false);
  }
  RtcpStatistics report;
  ASSERT_TRUE(stats_->GetStatistician(ssrc)->GetStatistics(&report, true));
  EXPECT_EQ(0u, report.packets_lost);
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
  // Far behind: a late packet or a copy, until the next one follows it.
  EXPECT_FALSE(s->IsPacketInOrder(1000 - 60));
  EXPECT_FALSE(s->IsPacketInOrder(1000 - 40));  // reordering
  EXPECT_FALSE(s->IsPacketInOrder(1000));
  // Only in-order packets move the highest number.
  Receive({960});
  EXPECT_EQ(Report().extended_highest_sequence_number, 1000u);
  Receive({940});
  EXPECT_EQ(Report().extended_highest_sequence_number, 1000u);
  // The stream started again: the packet after the far one follows it.
  EXPECT_TRUE(s->IsPacketInOrder(941));
  Receive({941});
  EXPECT_EQ(Report().extended_highest_sequence_number, 941u);
}

// What a peer writes as sequence numbers must not make the loss: a jump
// either way (a relay shifting every number from some packet on) is the
// stream going on from there, a stray number is no packet of the stream,
// a real burst of losses still counts. These statistics are what the RTCP
// report blocks carry, and the sender's loss-based bitrate reads them.
TEST_F(RecvStatsTest, LossStaysTrueWhenAPeersNumbersJump) {
  // `count` packets numbered from `first`, each shifted by `shift` from
  // the `from`th packet on, those whose index is in `lost` left out.
  auto stream = [](uint16_t first, int count, int from, int shift,
                   std::vector<int> lost) {
    std::vector<uint16_t> seqs;
    for (int i = 0; i < count; ++i) {
      if (std::find(lost.begin(), lost.end(), i) != lost.end())
        continue;
      seqs.push_back(
          static_cast<uint16_t>(first + i + (i >= from ? shift : 0)));
    }
    return seqs;
  };
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint32_t lost;
  };
  std::vector<Case> cases = {
      {"jump forward", stream(1, 300, 50, 20000, {10, 120, 121}), 3},
      {"jump back", stream(1, 300, 50, -20000, {10, 200}), 2},
      {"jump back by less than a wrap", stream(55786, 400, 20, -8502, {22}), 1},
      {"jump forward by less than a dropout", stream(1, 300, 50, 2000, {100}),
       2001},
      {"clean wrap", stream(65500, 300, 0, 0, {20, 40, 60}), 3},
      {"a burst of 200 lost",
       stream(1, 500, 0, 0,
              [] {
                std::vector<int> burst;
                for (int i = 100; i < 300; ++i)
                  burst.push_back(i);
                return burst;
              }()),
       200},
  };
  // Stray copies 1000 to 30000 away either way, every tenth packet.
  std::vector<uint16_t> strays;
  const int offsets[] = {1000, -1000, 5000, -12000, 30000, -30000, 2999};
  for (int i = 0; i < 600; ++i) {
    if (i == 77 || i == 301 || i == 302 || i == 555)
      continue;
    strays.push_back(static_cast<uint16_t>(1 + i));
    if (i % 10 == 5)
      strays.push_back(static_cast<uint16_t>(1 + i + offsets[i / 10 % 7]));
  }
  cases.push_back({"stray copies", strays, 4});
  uint32_t ssrc = 0x8800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPHeader header = RecvStatsHeader(0);
    header.ssrc = ++ssrc;
    for (uint16_t seq : c.seqs) {
      header.sequenceNumber = seq;
      header.timestamp = 90u * seq * 33;
      stats_->IncomingPacket(header, 200, false);
    }
    RtcpStatistics report;
    ASSERT_TRUE(stats_->GetStatistician(ssrc)->GetStatistics(&report, true));
    EXPECT_EQ(c.lost, report.packets_lost);
    EXPECT_EQ(static_cast<uint8_t>(c.lost * 255 / (c.seqs.size() + c.lost)),
              report.fraction_lost);
  }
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

// The NTP time of the last packet moves with in-order packets only: a late
// one (a retransmission) says nothing about when the stream was last heard.
TEST_F(RecvStatsTest, LastReceiveTimeNtpFollowsInOrderPackets) {
  Receive({1, 2});
  StreamStatistician* s = stats_->GetStatistician(kRecvStatsSsrc);
  ASSERT_NE(nullptr, s);
  uint32_t secs = 0, frac = 0;
  s->LastReceiveTimeNtp(&secs, &frac);
  const webrtc::NtpTime at_2 =
      webrtc::Clock::GetRealTimeClock()->CurrentNtpTime();
  EXPECT_EQ(at_2.ToMs(), webrtc::NtpTime(secs, frac).ToMs());
  clock_.AdvanceMs(500);
  stats_->IncomingPacket(RecvStatsHeader(1), 1000, true);
  s->LastReceiveTimeNtp(&secs, &frac);
  EXPECT_EQ(at_2.ToMs(), webrtc::NtpTime(secs, frac).ToMs());
  Receive({3});
  s->LastReceiveTimeNtp(&secs, &frac);
  EXPECT_EQ(at_2.ToMs() + 533, webrtc::NtpTime(secs, frac).ToMs());
}

TEST(NullReceiveStatisticsTest, ReceivesNothing) {
  ReceiveStatistics* null = NullObjectReceiveStatistics();
  EXPECT_EQ(null, NullObjectReceiveStatistics());
  null->IncomingPacket(RecvStatsHeader(1), 1000, false);
  null->RRIncomingPacket(1, kRecvStatsSsrc, 0);
  EXPECT_TRUE(null->GetActiveStatisticians().empty());
  EXPECT_EQ(nullptr, null->GetStatistician(kRecvStatsSsrc));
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

// The report values against an RFC 3550 (A.1, A.3, A.8) reference fed the
// same packets: fraction lost and cumulative loss exact (the fraction is
// scaled by 255 where the RFC takes 256, so within 1 of its value), the
// extended highest number exact, the jitter within rounding.
TEST_F(RecvStatsTest, ReportValuesMatchTheRfcReference) {
  TAVO_REQUIRE_PEERS(::test::PyOracle::MissingReason({}));
  struct RecvStatsEvent {
    int seq;  // -1: a report
    uint32_t ts;
    int64_t gap_ms;
  };
  struct Scenario {
    std::vector<RecvStatsEvent> events;
    bool jitter;  // reordered packets move only the RFC's jitter
  };
  std::vector<Scenario> scenarios;
  auto packets = [](std::vector<int> seqs, int base, Scenario* sc) {
    // Timestamps follow the sending order, across the wrap too.
    for (int q : seqs) {
      sc->events.push_back(
          {q, 3000u * static_cast<uint16_t>(q - base + 8), 33});
    }
  };
  {
    Scenario sc{{}, true};
    packets({1, 2, 3, 5, 6, 8, 9, 10}, 1, &sc);
    sc.events.push_back({-1, 0, 0});
    sc.events.push_back({-1, 0, 0});
    scenarios.push_back(sc);
  }
  {
    Scenario sc{{}, true};  // an interval across the wrap
    packets({65530, 65531, 65532, 65533, 65534, 65535}, 65530, &sc);
    sc.events.push_back({-1, 0, 0});
    packets({0, 1, 3, 4, 6, 7, 9}, 65530, &sc);
    sc.events.push_back({-1, 0, 0});
    scenarios.push_back(sc);
  }
  {
    Scenario sc{{}, false};  // reordering inside each interval
    packets({100, 101, 103, 102, 105, 104, 106}, 100, &sc);
    sc.events.push_back({-1, 0, 0});
    packets({107, 108, 110, 111, 113, 112}, 100, &sc);
    sc.events.push_back({-1, 0, 0});
    scenarios.push_back(sc);
  }
  {
    // 900 packets from 65000 with about 5 % loss and uneven arrival,
    // reported every 100 packets.
    Scenario sc{{}, true};
    uint32_t lcg = 12345;
    auto next = [&lcg]() {
      lcg = lcg * 1103515245u + 12345u;
      return (lcg >> 16) & 0x7FFF;
    };
    for (int n = 0; n < 900; ++n) {
      const int gap = 13 + static_cast<int>(next() % 41);  // 13..53 ms
      if (next() % 100 >= 5) {
        sc.events.push_back({(65000 + n) % 65536,
                             1800u * static_cast<uint32_t>(n),
                             static_cast<int64_t>(gap)});
      }
      if (n % 100 == 99)
        sc.events.push_back({-1, 0, 0});
    }
    scenarios.push_back(sc);
  }

  std::ostringstream input;
  std::vector<RtcpStatistics> ours;
  std::vector<bool> compare_jitter;
  uint32_t ssrc = 0x9000;
  for (const Scenario& sc : scenarios) {
    ++ssrc;
    auto stats = ReceiveStatistics::Create(webrtc::Clock::GetRealTimeClock());
    input << "S 90000\n";
    for (const RecvStatsEvent& e : sc.events) {
      if (e.seq < 0) {
        RtcpStatistics report;
        ASSERT_TRUE(stats->GetStatistician(ssrc)->GetStatistics(&report, true));
        ours.push_back(report);
        compare_jitter.push_back(sc.jitter);
        input << "R\n";
        continue;
      }
      clock_.AdvanceMs(e.gap_ms);
      RTPHeader header = RecvStatsHeader(static_cast<uint16_t>(e.seq));
      header.ssrc = ssrc;
      header.timestamp = e.ts;
      stats->IncomingPacket(header, 1000, false);
      input << "P " << e.seq << " " << e.ts << " " << clock_.TimeMs() << "\n";
    }
  }

  ::test::PyOracle py;
  {
    std::ofstream f(py.folder() + "/in.txt");
    f << input.str();
  }
  std::string error;
  ASSERT_TRUE(py.Run(std::string("import runpy\nrunpy.run_path('") +
                         TAVO_SOURCE_DIR +
                         "/src/rqse/rtp_rtcp/receive_statistics_oracle.py', "
                         "run_name='__main__')\n",
                     &error))
      << error;
  std::ifstream out(py.folder() + "/out.txt");
  for (size_t r = 0; r < ours.size(); ++r) {
    SCOPED_TRACE(r);
    int f255 = -1, f256 = -1;
    int64_t lost = -1, highest = -1;
    double jitter = -1;
    ASSERT_TRUE(out >> f255 >> f256 >> lost >> highest >> jitter);
    EXPECT_EQ(ours[r].fraction_lost, f255);
    EXPECT_LE(std::abs(ours[r].fraction_lost - f256), 1);
    EXPECT_EQ(static_cast<int64_t>(ours[r].packets_lost), lost);
    EXPECT_EQ(static_cast<int64_t>(ours[r].extended_highest_sequence_number),
              highest);
    if (compare_jitter[r])
      EXPECT_NEAR(ours[r].jitter, jitter, 1.5);
  }
}

}  // namespace
}  // namespace webrtc_qos
