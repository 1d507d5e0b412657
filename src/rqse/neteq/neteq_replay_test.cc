#include "rqse/testing/neteq_replay.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"
#include "testing/temp_dir.h"

namespace webrtc_qos::neteq_replay_test {

using testing_neteq::LinkModel;
using testing_neteq::PcmPayload;

std::vector<uint8_t> ReplayPayload(int i) {
  std::vector<int16_t> pcm(320);
  for (size_t k = 0; k < pcm.size(); ++k)
    pcm[k] = static_cast<int16_t>(((i * 320 + static_cast<int>(k)) % 80) * 200 -
                                  8000);
  return PcmPayload(pcm);
}

// Burst loss, Pareto jitter, sender drift and stalls on the simulated clock:
// every pull hands out a block, the loss the statistics report matches the
// trace's, and the delay they report agrees with play time minus send time.
// TAVO_NETEQ_REPLAY_SECONDS lengthens the run (default 20 s of audio).
TEST(NetEqReplayTest, ImpairedLinkKeepsPlaying) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(1000);
  const char* env = getenv("TAVO_NETEQ_REPLAY_SECONDS");
  const int seconds = env ? std::max(1, atoi(env)) : 20;
  LinkModel link;
  link.seed = 61;
  link.loss = 0.03;
  link.burst_start = 0.01;
  link.jitter_scale_ms = 10;
  link.drift_ppm = 50;
  link.stall_every_ms = 7000;
  link.stall_ms = 300;
  const int packets = seconds * 50;
  const auto trace =
      testing_neteq::SimulatedLinkTrace(link, packets, 320, 96, ReplayPayload);
  NetEq::Config config;
  NetEqImpl neteq(config,
                  std::make_shared<testing_neteq::PcmTestDecoderFactory>());
  ASSERT_TRUE(neteq.RegisterPayloadType(96, {"pcm", 16000, 1, {}}));
  const auto r = testing_neteq::RunNetEqReplay(&neteq, trace, &clock,
                                               seconds * 1000 + 500, 5);
  EXPECT_EQ(0, r.failed_pulls);
  EXPECT_EQ(0, r.refused_inserts);
  EXPECT_EQ(static_cast<size_t>(seconds * 100 + 50), r.blocks.size());
  const double sent_lost = 1.0 - static_cast<double>(trace.size()) / packets;
  EXPECT_NEAR(sent_lost, r.mean_loss_rate, 0.02);
  EXPECT_LT(r.mean_expand_rate, 0.2);

  // Delay measured at normal blocks: play time minus the send time of the
  // first sample played (timestamp / 16 on the sender's clock).
  std::vector<int64_t> delays;
  for (const auto& b : r.blocks) {
    if (b.mode == kModeNormal && b.timestamp != 0)
      delays.push_back(b.play_ms - static_cast<int64_t>(b.timestamp / 16));
  }
  ASSERT_GT(delays.size(), r.blocks.size() / 2);
  std::nth_element(delays.begin(), delays.begin() + delays.size() / 2,
                   delays.end());
  const int64_t median = delays[delays.size() / 2];
  // The link's delay plus the buffer's own target.
  EXPECT_NEAR(static_cast<double>(median),
              static_cast<double>(link.base_delay_ms +
                                  r.stats.preferred_buffer_size_ms),
              80.0);

  ::test::ScopedTempDir dir;
  ASSERT_TRUE(testing_neteq::WriteWav(dir.path() + "/out.wav", r.audio,
                                      r.sample_rate_hz, r.channels));
  FILE* f = fopen((dir.path() + "/out.wav").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  fseek(f, 0, SEEK_END);
  EXPECT_EQ(static_cast<long>(44 + r.audio.size() * 2), ftell(f));
  fclose(f);
  const std::string json = testing_neteq::StatsJson(r.stats);
  EXPECT_NE(std::string::npos, json.find("\"expand_rate\": "));
  if (env)
    printf("%s sent_loss %f mean_loss %f mean_expand %f median_delay_ms %lld\n",
           json.c_str(), sent_lost, r.mean_loss_rate, r.mean_expand_rate,
           static_cast<long long>(median));
}

// What a buffer that plays every packet a fixed time after the link's
// fastest one would have done with the same trace.
struct FixedBufferOutcome {
  double concealed = 0;  // share of packets lost or late
  int64_t delay_ms = 0;  // play time minus send time
};

FixedBufferOutcome PlayFixed(const std::vector<testing_neteq::ReplayPacket>& t,
                             int packets,
                             int64_t latency_ms) {
  int64_t fastest = INT64_MAX;
  for (const auto& p : t)
    fastest = std::min(fastest, p.arrival_ms - p.send_ms);
  int played = 0;
  for (const auto& p : t)
    played += p.arrival_ms - p.send_ms <= fastest + latency_ms;
  return {1.0 - static_cast<double>(played) / packets, fastest + latency_ms};
}

// The adaptive buffer beside fixed ones on a link of 20-60 ms (packets
// overtake each other), clean and with 5 % loss, each set against the
// smallest fixed buffer that conceals no more than it does. The buffer's
// lateness sum never falls below the latest inter-arrival time plus two
// packets (a packet overtaken by the next one counts one more), and below
// 200 ms the target is lifted to that sum's 30 s maximum: on this link it
// holds 5 packets where 2 would do. So it may play those three packets
// (60 ms) behind that fixed buffer, and half a packet more for where
// between its limits the buffer stands, and not more. 30 s of audio;
// TAVO_NETEQ_DELAY_TABLE_SECONDS for the long table (scripts/soak.sh),
// which prints every row.
TEST(NetEqReplayTest, AdaptiveDelayNearTheFixedBufferThatConcealsAsLittle) {
  const char* env = getenv("TAVO_NETEQ_DELAY_TABLE_SECONDS");
  const int seconds = env ? std::max(1, atoi(env)) : 30;
  std::string report;
  for (const double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    testing::ScopedRqseState state;
    rtc::ScopedSimulatedClock clock(1000);
    LinkModel link;
    link.seed = 107;
    link.loss = loss;
    link.base_delay_ms = 20;
    link.uniform_jitter_ms = 40;
    const int packets = seconds * 50;
    const auto trace = testing_neteq::SimulatedLinkTrace(link, packets, 320, 96,
                                                         ReplayPayload);
    NetEq::Config config;
    NetEqImpl neteq(config,
                    std::make_shared<testing_neteq::PcmTestDecoderFactory>());
    ASSERT_TRUE(neteq.RegisterPayloadType(96, {"pcm", 16000, 1, {}}));
    const auto r = testing_neteq::RunNetEqReplay(&neteq, trace, &clock,
                                                 seconds * 1000 + 500, 5);
    // From the first block that played a packet to the last packet's end
    // (the expand after it is the stream's end, not a loss).
    size_t first = 0;
    while (first < r.blocks.size() && r.blocks[first].mode != kModeNormal)
      ++first;
    ASSERT_LT(first, r.blocks.size());
    size_t last = first;
    const uint32_t end = static_cast<uint32_t>(packets) * 320;
    while (last < r.blocks.size() &&
           static_cast<int32_t>(r.blocks[last].timestamp - end) < 0)
      ++last;
    int expanded = 0;
    std::vector<int64_t> delays;
    for (size_t i = first; i < last; ++i) {
      const auto& b = r.blocks[i];
      expanded += b.mode == kModeExpand;
      if (b.mode == kModeNormal)
        delays.push_back(b.play_ms - static_cast<int64_t>(b.timestamp / 16));
    }
    const double concealed = static_cast<double>(expanded) / (last - first);
    std::nth_element(delays.begin(), delays.begin() + delays.size() / 2,
                     delays.end());
    const int64_t median = delays[delays.size() / 2];
    int64_t match = -1;
    FixedBufferOutcome fixed;
    for (int64_t l = 0; l <= 1000 && match < 0; ++l) {
      fixed = PlayFixed(trace, packets, l);
      if (fixed.concealed <= concealed)
        match = l;
    }
    char line[256];
    snprintf(line, sizeof(line),
             "loss %.0f%%: adaptive median %lld ms, concealed %.4f, target %d "
             "ms; fixed %lld ms buffer: delay %lld ms, concealed %.4f; ",
             loss * 100, static_cast<long long>(median), concealed,
             r.stats.preferred_buffer_size_ms, static_cast<long long>(match),
             static_cast<long long>(fixed.delay_ms), fixed.concealed);
    report += line;
    printf("%s\n", line);
    if (env) {
      for (const int64_t l : {0, 20, 30, 40, 60, 80, 100, 120, 160, 200}) {
        const auto f = PlayFixed(trace, packets, l);
        printf("  fixed %3lld ms: delay %lld ms, concealed %.4f\n",
               static_cast<long long>(l), static_cast<long long>(f.delay_ms),
               f.concealed);
      }
    }
    ASSERT_GE(match, 0);
    EXPECT_LE(r.stats.preferred_buffer_size_ms, 100);
    EXPECT_LE(median, fixed.delay_ms + 70);
    EXPECT_GE(median, fixed.delay_ms - 30);
  }
  ::testing::Test::RecordProperty("report", report);
}

// The trace behind scripts/neteq_fixed_latency.py, which sets the jitter
// buffer beside fixed-latency buffers computed from the same packets: opt-in
// (TAVO_NETEQ_TRACE_DUMP=<dir>; TAVO_NETEQ_REPLAY_SECONDS, default 60). For
// +50 and -50 ppm of sender drift it writes <name>_trace.csv (every packet
// sent, with its arrival or -1 when lost), <name>_blocks.csv (each pulled
// block) and <name>_stats.json (the last read, the mean rates and the
// stutters of the whole run).
TEST(NetEqReplayTest, FixedLatencyTraceDump) {
  const char* dir = getenv("TAVO_NETEQ_TRACE_DUMP");
  if (!dir)
    GTEST_SKIP() << "set TAVO_NETEQ_TRACE_DUMP=<dir> to write the traces";
  const char* env = getenv("TAVO_NETEQ_REPLAY_SECONDS");
  const int seconds = env ? std::max(1, atoi(env)) : 60;
  for (const double drift : {50.0, -50.0}) {
    testing::ScopedRqseState state;
    rtc::ScopedSimulatedClock clock(1000);
    LinkModel link;
    link.seed = 61;
    link.loss = 0.03;
    link.burst_start = 0.01;
    link.jitter_scale_ms = 10;
    link.drift_ppm = drift;
    link.stall_every_ms = 7000;
    link.stall_ms = 300;
    const int packets = seconds * 50;
    const auto trace = testing_neteq::SimulatedLinkTrace(link, packets, 320, 96,
                                                         ReplayPayload);
    NetEq::Config config;
    NetEqImpl neteq(config,
                    std::make_shared<testing_neteq::PcmTestDecoderFactory>());
    ASSERT_TRUE(neteq.RegisterPayloadType(96, {"pcm", 16000, 1, {}}));
    const auto r = testing_neteq::RunNetEqReplay(&neteq, trace, &clock,
                                                 seconds * 1000 + 500, 5);
    const std::string name =
        std::string(dir) + (drift > 0 ? "/drift_p50" : "/drift_m50");
    FILE* f = fopen((name + "_trace.csv").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "seq,send_ms,arrival_ms,timestamp\n");
    std::vector<const testing_neteq::ReplayPacket*> by_seq(packets, nullptr);
    for (const auto& p : trace)
      by_seq[p.seq] = &p;
    for (int i = 0; i < packets; ++i) {
      const auto* p = by_seq[i];
      fprintf(
          f, "%d,%lld,%lld,%u\n", i,
          static_cast<long long>(std::llround(i * 20.0 * (1 + drift * 1e-6))),
          static_cast<long long>(p ? p->arrival_ms : -1),
          static_cast<unsigned>(i * 320));
    }
    fclose(f);
    f = fopen((name + "_blocks.csv").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "play_ms,timestamp,mode,muted\n");
    for (const auto& b : r.blocks) {
      fprintf(f, "%lld,%u,%d,%d\n", static_cast<long long>(b.play_ms),
              b.timestamp, b.mode, b.muted ? 1 : 0);
    }
    fclose(f);
    f = fopen((name + "_stats.json").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f,
            "{\"last\": %s, \"mean_loss_rate\": %f, "
            "\"mean_expand_rate\": %f, \"stutter_count\": %d, "
            "\"stutter_total_ms\": %llu, \"mean_buffer_ms\": %f, "
            "\"mean_target_ms\": %f}\n",
            testing_neteq::StatsJson(r.stats).c_str(), r.mean_loss_rate,
            r.mean_expand_rate, r.stutter_count,
            static_cast<unsigned long long>(r.stutter_total_ms),
            r.mean_buffer_ms, r.mean_target_ms);
    fclose(f);
  }
}

}  // namespace webrtc_qos::neteq_replay_test
