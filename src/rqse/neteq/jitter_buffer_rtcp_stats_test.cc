/*
 * Checks the reception figures in three ways: by hand-computed reports around the sequence wrap,
 * by a transit time that alternates by a fixed amount, and by random traces compared with a Python
 * reference. The random test feeds each packet to the class and writes the same event to a script,
 * so both sides see one order of packets and reports. The reference runs once at the end over the
 * whole script, and its output is matched line by line with the stored reports.
 */
#include "rqse/neteq/jitter_buffer_rtcp_stats.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos::rtcp_stats_test {

// Order of the fields: fraction lost, cumulative lost, extended highest sequence number, jitter.
// The reference's lines are parsed in the same order.
std::string Report(JitterBufferRtcpStats* s, bool no_reset) {
  NetEqRtcpStatistics r;
  s->GetStatistics(no_reset, &r);
  std::ostringstream out;
  out << int{r.fraction_lost} << " " << r.cumulative_lost << " "
      << r.extended_max_sequence_number << " " << r.jitter;
  return out.str();
}

TEST(JitterBufferRtcpStatsTest, EdgeCases) {
  JitterBufferRtcpStats s;
  s.Init(65534);
  EXPECT_EQ("0 0 65534 0", Report(&s, true));  // nothing received yet
  // The wrap adds one cycle, so sequence number 1 reads 65536 + 1 = 65537. Equal timestamps and
  // arrival times keep the jitter at 0.
  for (uint16_t seq : {65534, 65535, 0, 1})
    s.Update(seq, seq * 160u, seq * 160u);
  EXPECT_EQ("0 0 65537 0", Report(&s, false));

  // A reordered older packet and a duplicate: received exceeds expected.
  s.Update(0, 0, 0);
  s.Update(1, 160, 160);
  EXPECT_EQ("0 0 65537 0", Report(&s, false));

  // 2 of 4 lost since the last report; the two extra copies before hide
  // them from the cumulative count. A no-reset report repeats, the next
  // one starts afresh.
  s.Update(3, 3 * 160, 3 * 160);
  s.Update(5, 5 * 160, 5 * 160);
  // Expected is now 65541 - 65534 + 1 = 8 and 8 packets have arrived, so the total shows no loss.
  // Since the last reset report 4 were expected and 2 came: (2 << 8) / 4 = 128.
  EXPECT_EQ("128 0 65541 0", Report(&s, true));
  EXPECT_EQ("128 0 65541 0", Report(&s, false));
  s.Update(6, 6 * 160, 6 * 160);
  EXPECT_EQ("0 0 65542 0", Report(&s, false));
}

TEST(JitterBufferRtcpStatsTest, JitterFollowsTransitChanges) {
  JitterBufferRtcpStats s;
  s.Init(0);
  // Every change is 80 in size, with alternating sign. The integer filter stops climbing at 1273,
  // where (1280 - 1273 + 8) >> 4 is 0, and 1273 >> 4 reads 79; hence the tolerance.
  for (uint16_t seq = 0; seq < 200; ++seq)
    s.Update(seq, seq * 160u, seq * 160u + (seq % 2 ? 80 : 0));
  NetEqRtcpStatistics r;
  s.GetStatistics(true, &r);
  EXPECT_NEAR(80.0, r.jitter, 2.0);  // every transit step is 80
}

// Random traces with loss, reordering, duplicates, arrival jitter and the
// sequence wrap, checked report by report against the RFC 3550 reference.
TEST(JitterBufferRtcpStatsTest, MatchesTheRfc3550Reference) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  std::ostringstream script;
  std::vector<std::string> ours;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    // Starts of 65100 to 65400 put the wrap within the first 436 of the 3000 sequence numbers.
    const uint16_t start = static_cast<uint16_t>(65000 + seed * 100);
    JitterBufferRtcpStats s;
    s.Init(start);
    script << "I " << start << "\n";
    std::vector<uint16_t> pending;
    for (int n = 0; n < 3000; ++n) {
      const uint16_t seq = static_cast<uint16_t>(start + n);
      if (u(rng) < 0.05)
        continue;  // lost
      pending.push_back(seq);
      if (u(rng) < 0.03)
        pending.push_back(seq);  // duplicate
      if (pending.size() >= 2 && u(rng) < 0.05)
        std::swap(pending[pending.size() - 1], pending[pending.size() - 2]);
      // At most two packets stay queued, so a packet can be delivered some steps after its own;
      // the arrival time below follows the step n, which turns that delay into jitter.
      while (pending.size() > 2 || (pending.size() && u(rng) < 0.5)) {
        const uint16_t p = pending.front();
        pending.erase(pending.begin());
        // Derived from the packet's 16-bit distance from the start, so a duplicate repeats its
        // timestamp and the sequence wrap causes no jump.
        const uint32_t ts = static_cast<uint16_t>(p - start) * 160u + 12345u;
        const uint32_t arrival =
            n * 160u + static_cast<uint32_t>(u(rng) * 400) + 999u;
        s.Update(p, ts, arrival);
        script << "P " << p << " " << ts << " " << arrival << "\n";
      }
      if (n % 250 == 249) {
        const bool no_reset = u(rng) < 0.3;
        ours.push_back(Report(&s, no_reset));
        // One R line per stored report keeps the reference's output in step with `ours`.
        script << "R " << (no_reset ? 1 : 0) << "\n";
      }
    }
  }
  ::test::ScopedTempDir dir;
  const std::string in = dir.path() + "/trace.txt";
  FILE* f = fopen(in.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.str().c_str(), f);
  fclose(f);
  int code = -1;
  const std::string out = ::test::RunProgram(
      {"/bin/sh", "-c",
       "python3 '" + std::string(TAVO_SOURCE_DIR) +
           "/src/rqse/neteq/rfc3550_reception.py' < '" + in + "'"},
      &code);
  ASSERT_EQ(0, code) << out;
  std::istringstream lines(out);
  std::string line;
  for (const std::string& mine : ours) {
    SCOPED_TRACE(mine);
    ASSERT_TRUE(std::getline(lines, line));
    unsigned f1, l1, e1, j1, f2, l2, e2, j2;
    ASSERT_EQ(4, sscanf(mine.c_str(), "%u %u %u %u", &f1, &l1, &e1, &j1));
    ASSERT_EQ(4, sscanf(line.c_str(), "%u %u %u %u", &f2, &l2, &e2, &j2));
    EXPECT_EQ(f2, f1);
    EXPECT_EQ(l2, l1);
    EXPECT_EQ(e2, e1);
    // Q4 integer filter beside the RFC's floating-point one.
    EXPECT_NEAR(double(j2), double(j1), 1.0);
  }
}

}  // namespace webrtc_qos::rtcp_stats_test
