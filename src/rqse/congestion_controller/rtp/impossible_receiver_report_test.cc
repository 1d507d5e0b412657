// Receiver reports a broken or hostile peer could send, fed to the sender
// of the closed loop (rqse/testing/send_side_loop.h) among the receiver's
// own: the controller's target must stay within the bounds the loop sets
// and near what the same link gives without them.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"
#include "rqse/testing/send_side_loop.h"

namespace webrtc_qos::test_impossible_receiver_report {

using testing::LinkConfig;
using testing::LoopSample;
using testing::SendSideLoop;

// The loop's controller bounds (LoopStack sets them).
constexpr int64_t kMinBps = 50000;
constexpr int64_t kMaxBps = 2000000;

constexpr int64_t kCleanMs = 6000;         // before the first bad report
constexpr int64_t kBadMs = 4000;           // one bad report every 100 ms
constexpr int64_t kAfterMs = 6000;         // the receiver's own reports alone
constexpr uint32_t kNtpUnitsPerS = 65536;  // compact NTP: 16.16 seconds

struct BadReport {
  const char* name;
  uint8_t fraction_lost;
  uint32_t cumulative_lost;  // 24-bit two's complement on the wire
  uint32_t extended_highest_seq;
  // When the peer says it got our last Sender Report, from now; 0 for none.
  int64_t last_sr_from_now_ms;
  uint32_t delay_since_last_sr;  // compact NTP units
};

std::vector<uint8_t> BuildReport(const BadReport& r, webrtc::Clock* clock) {
  rtcp::ReportBlock block;
  block.SetMediaSsrc(testing::kLoopSenderSsrc);
  block.SetFractionLost(r.fraction_lost);
  EXPECT_TRUE(block.SetCumulativeLost(r.cumulative_lost));
  block.SetExtHighestSeqNum(r.extended_highest_seq);
  if (r.last_sr_from_now_ms != 0) {
    const uint32_t now = static_cast<uint32_t>(
        static_cast<uint64_t>(clock->CurrentNtpTime()) >> 16);
    block.SetLastSr(now + static_cast<uint32_t>(r.last_sr_from_now_ms *
                                                kNtpUnitsPerS / 1000));
  }
  block.SetDelayLastSr(r.delay_since_last_sr);
  rtcp::ReceiverReport rr;
  rr.SetSenderSsrc(testing::kLoopReceiverSsrc);
  rr.AddReportBlock(block);
  std::vector<uint8_t> out(rr.BlockLength());
  size_t index = 0;
  EXPECT_TRUE(rr.Create(out.data(), &index, out.size(), nullptr));
  out.resize(index);
  return out;
}

struct LoopRun {
  std::vector<LoopSample> samples;
  int64_t max_rtt_ms = 0;  // the sender's, from every report it took
};

LoopRun RunLoop(const BadReport* bad) {
  LinkConfig link;
  link.capacity_bps = 1000000;
  SendSideLoop loop(link);
  loop.RunForMs(kCleanMs);
  for (int64_t t = 0; t < kBadMs; t += 100) {
    if (bad) {
      const std::vector<uint8_t> p = BuildReport(*bad, loop.clock());
      loop.reverse().SendRtcp(p.data(), p.size());
    }
    loop.RunForMs(100);
  }
  loop.RunForMs(kAfterMs);
  LoopRun run{loop.samples()};
  int64_t last = 0, avg = 0, min = 0;
  loop.sender()->RTT(testing::kLoopReceiverSsrc, &last, &avg, &min,
                     &run.max_rtt_ms);
  return run;
}

double MeanTarget(const std::vector<LoopSample>& s, int64_t from_ms) {
  double sum = 0;
  int n = 0;
  for (const LoopSample& x : s) {
    if (x.time_ms >= from_ms) {
      sum += static_cast<double>(x.target_bps);
      ++n;
    }
  }
  return n ? sum / n : 0;
}

TEST(ImpossibleReceiverReportTest, TargetStaysWithinItsBounds) {
  const BadReport rows[] = {
      // A Sender Report three hours old, no delay at the peer.
      {"round trip of three hours", 0, 0, 1000, -3 * 3600 * 1000, 0},
      // Held for 18 hours at the peer: the round trip reads as negative.
      {"delay since the report longer than the round trip", 0, 0, 1000, -50,
       18u * 3600 * kNtpUnitsPerS},
      {"last Sender Report in the future", 0, 0, 1000, 30000, 0},
      // Every packet lost and more than were ever sent.
      {"loss over 100 %", 255, 0x7FFFFF, 10, -50, 0},
      // The lowest count the field holds, and the highest sequence.
      {"lost count of minus eight million", 0, 0x800000, 0xFFFFFFFF, -50, 0},
  };
  const std::vector<LoopSample> clean = RunLoop(nullptr).samples;
  const double clean_mean = MeanTarget(clean, kCleanMs);
  ASSERT_GT(clean_mean, 0.6 * 1000000);
  for (const BadReport& row : rows) {
    SCOPED_TRACE(row.name);
    const LoopRun run = RunLoop(&row);
    const std::vector<LoopSample>& s = run.samples;
    // The reports were taken in, not refused before the controller.
    if (row.last_sr_from_now_ms < -3600 * 1000)
      EXPECT_GE(run.max_rtt_ms, -row.last_sr_from_now_ms - 1000);
    ASSERT_EQ(clean.size(), s.size());
    for (const LoopSample& x : s) {
      if (x.time_ms < 1000)
        continue;  // no target before the first feedback
      ASSERT_GE(x.target_bps, kMinBps) << "at " << x.time_ms << " ms";
      ASSERT_LE(x.target_bps, kMaxBps) << "at " << x.time_ms << " ms";
    }
    // Not pushed to either end while the reports come nor after them.
    EXPECT_NEAR(MeanTarget(s, kCleanMs), clean_mean, 0.1 * clean_mean);
    int64_t clean_window = 0, window = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      clean_window = std::max(clean_window, clean[i].window_bytes);
      window = std::max(window, s[i].window_bytes);
    }
    EXPECT_LE(window, 2 * clean_window);
  }
}

}  // namespace webrtc_qos::test_impossible_receiver_report
