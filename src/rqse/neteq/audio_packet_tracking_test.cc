/*
 * Checks the tracker through its log line, the one place where its results show. Sequence numbers
 * are fed in with chosen losses, undecoded packets and ranking gaps; destroying the tracker then
 * forces the report, and the recorded text is compared with the exact counts and ratios.
 */
#include "rqse/neteq/audio_packet_tracking.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/common_types.h"
#include "testing/log_recorder.h"

namespace webrtc_qos::audio_packet_tracking_test {

// The numbers run on through 65535 to 0 when first + count passes the 16-bit range.
struct Seqs {
  uint16_t first;
  int count;
};

// Tracks `count` numbers from `first` (wrapping) except `lost`; decodes all
// tracked ones except `undecoded`; `ranked` carries the ranking extension
// (and marks the gap before it).
std::string RunTracking(uint32_t ssrc,
                        Seqs seqs,
                        const std::set<uint16_t>& lost,
                        const std::set<uint16_t>& undecoded,
                        int ranked_seq = -1) {
  ::test::LogRecorder log(rtc::LS_INFO);
  {
    // Lives in an inner scope so that the destructor has written its report before the log is
    // read.
    AudioPacketTracking tracking(ssrc);
    // Starts at 1 because the tracker takes 0 as no time yet. One step per packet stays far below
    // the report interval, so the destructor alone reports.
    int64_t now = 1;
    for (int i = 0; i < seqs.count; ++i) {
      const uint16_t s = static_cast<uint16_t>(seqs.first + i);
      if (lost.count(s))
        continue;
      RTPHeader h;
      h.sequenceNumber = s;
      // The default of -1 equals no 16-bit number, so no packet is ranked then.
      const bool ranked = s == ranked_seq;
      h.extension.hasAudioRankingLevel = ranked;
      h.extension.audioRankingFlag = ranked;
      tracking.Track(h, ranked);
      if (!undecoded.count(s))
        tracking.MarkDecoded(s, now++);
    }
  }
  std::string report;
  for (const std::string& line : log.Lines()) {
    // The bracket straight after the name skips the line about the first packet, which has other
    // words in between.
    const size_t at = line.find("AudioPacketTracking [");
    if (at != std::string::npos)
      report += line.substr(at);
  }
  return report;
}

// A block's fields are lost, ranked, discarded and flagged. In the first row 3 of 64 are lost
// (0.046875) and 1 is discarded (0.015625). The rows with a whole block missing span three blocks,
// so 64 of 192 gives 0.333333. A flag alone prints nothing, which is why block 256 does not
// appear.
TEST(AudioPacketTrackingTest, ReportsLossRankAndDiscardPerBlock) {
  std::set<uint16_t> block_192;
  for (uint16_t s = 192; s < 256; ++s)
    block_192.insert(s);
  struct Row {
    const char* name;
    Seqs seqs;
    std::set<uint16_t> lost, undecoded;
    int ranked;
    std::string expected;
  } rows[] = {
      {"example",
       {640, 64},
       {650, 651, 652},
       {660},
       -1,
       "AudioPacketTracking [1234], 640:3:0:1:0, loss 0.046875, rank "
       "0.000000, discard 0.015625\n"},
      {"clean stream: no line", {640, 64}, {}, {}, -1, ""},
      // 64-99 come before the first packet: not lost.
      {"first packet 100", {100, 28}, {}, {}, -1, ""},
      {"whole block lost",
       {128, 192},
       block_192,
       {},
       -1,
       "AudioPacketTracking [1234], 192:64:0:0:0, loss 0.333333, rank "
       "0.000000, discard 0.000000\n"},
      {"whole block left out",
       {128, 192},
       block_192,
       {},
       256,
       "AudioPacketTracking [1234], 192:0:64:0:0, loss 0.000000, rank "
       "0.333333, discard 0.000000\n"},
      {"wrap",
       {65472, 128},
       {65500, 5},
       {},
       -1,
       "AudioPacketTracking [1234], 65472:1:0:0:0, 0:1:0:0:0, loss "
       "0.015625, rank 0.000000, discard 0.000000\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.expected,
              RunTracking(1234, r.seqs, r.lost, r.undecoded, r.ranked));
  }
}

// The gap inside a block counts as ranked once the block is evaluated.
TEST(AudioPacketTrackingTest, RankedGapInsideItsBlock) {
  ::test::LogRecorder log(rtc::LS_INFO);
  {
    AudioPacketTracking tracking(7);
    for (uint16_t s = 640; s < 704; ++s) {
      if (s >= 655 && s < 658)
        continue;
      RTPHeader h;
      h.sequenceNumber = s;
      const bool ranked = s == 658;
      h.extension.hasAudioRankingLevel = ranked;
      h.extension.audioRankingFlag = ranked;
      tracking.Track(h, ranked);
      tracking.MarkDecoded(s, 1);
    }
    // Opens block 704 but does not pass its start, so block 640 alone is evaluated and the ratio
    // is 3 of 64.
    RTPHeader next;
    next.sequenceNumber = 704;
    tracking.Track(next, false);
    tracking.MarkDecoded(704, 1);
  }
  EXPECT_EQ(1, log.Count("AudioPacketTracking [7], 640:0:3:0:1, loss "
                         "0.000000, rank 0.046875, discard 0.000000\n"));
}

}  // namespace webrtc_qos::audio_packet_tracking_test
