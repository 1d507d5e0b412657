#include "rqse/rtp_rtcp/nack_sequence_history.h"

#include <vector>

#include "gtest/gtest.h"

namespace webrtc_qos {
namespace {

struct NackHistoryFigures {
  int32_t single, bursts, packets;
  bool operator==(const NackHistoryFigures&) const = default;
};

NackHistoryFigures NackHistoryRead(const NackSequenceHistory& history) {
  NackHistoryFigures f;
  history.CountRuns(&f.single, &f.bursts, &f.packets);
  EXPECT_EQ(history.SingleLossCount(), f.single);
  EXPECT_EQ(history.BurstCount(), f.bursts);
  EXPECT_EQ(history.BurstPacketCount(), f.packets);
  return f;
}

TEST(NackSequenceHistoryTest, RunsAcrossCases) {
  struct Case {
    const char* name;
    std::vector<uint16_t> nacks;
    NackHistoryFigures figures;
  } cases[] = {
      {"isolated and burst", {10, 11, 12, 20}, {1, 1, 3}},
      {"burst across the wrap", {65534, 65535, 0, 1}, {0, 1, 4}},
      {"duplicates kept once", {7, 7, 8, 8, 30}, {1, 1, 2}},
      {"out of order", {12, 10, 11}, {0, 1, 3}},
      {"wrap then isolated", {65535, 3}, {2, 0, 0}},
  };
  for (const Case& c : cases) {
    NackSequenceHistory history;
    for (uint16_t s : c.nacks)
      history.Insert(s);
    EXPECT_EQ(NackHistoryRead(history), c.figures) << c.name;
  }
}

// Pruning moves the oldest runs into the counters: the figures stay.
TEST(NackSequenceHistoryTest, PruningKeepsTheFigures) {
  NackSequenceHistory history;
  // 50 isolated losses and 25 bursts of 2: 100 numbers.
  uint16_t s = 1000;
  for (int i = 0; i < 50; ++i, s += 2)
    history.Insert(s);
  for (int i = 0; i < 25; ++i, s += 3) {
    history.Insert(s);
    history.Insert(static_cast<uint16_t>(s + 1));
  }
  ASSERT_EQ(history.size(), 100u);
  const NackHistoryFigures before = NackHistoryRead(history);
  EXPECT_EQ(before, (NackHistoryFigures{50, 25, 50}));
  history.Insert(static_cast<uint16_t>(s + 10));  // the 101st
  EXPECT_EQ(history.size(), 100u);
  EXPECT_EQ(NackHistoryRead(history), (NackHistoryFigures{51, 25, 50}));

  // A number after the wrap beyond 0x4000 pushes out every run before the
  // wrap; while the next half starts low, nothing is pruned.
  NackSequenceHistory wrapped;
  for (uint16_t v : {60000, 65534, 65535, 0, 1, 0x4001})
    wrapped.Insert(v);
  EXPECT_EQ(NackHistoryRead(wrapped), (NackHistoryFigures{2, 1, 4}));
  EXPECT_EQ(wrapped.size(), 6u);
  NackSequenceHistory pushed;
  for (uint16_t v : {60000, 65535, 0x4001})
    pushed.Insert(v);
  EXPECT_EQ(NackHistoryRead(pushed), (NackHistoryFigures{3, 0, 0}));
  EXPECT_EQ(pushed.size(), 1u);
}

}  // namespace
}  // namespace webrtc_qos
