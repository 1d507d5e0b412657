#include "codec/h264/encoder/slice_balance.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using WelsEnc::SSliceLoad;

std::vector<SSliceLoad> Loads(const std::vector<int32_t>& mbs,
                              const std::vector<uint32_t>& us,
                              const std::vector<int32_t>& percent = {}) {
  std::vector<SSliceLoad> out(mbs.size());
  for (size_t i = 0; i < mbs.size(); ++i) {
    out[i].iMbCount = mbs[i];
    out[i].uiConsumeTimeUs = i < us.size() ? us[i] : 0;
    out[i].iComplexityPercent = i < percent.size() ? percent[i] : 0;
  }
  return out;
}

// Shares follow each slice's speed: a slice that took four times as long
// per macroblock gets a quarter of the others' share. Slow slices (here
// over 400 us a macroblock) keep their proportions rather than all
// rounding to a speed of 0, which would leave every share 0 and hand
// nearly the whole picture to the last slice. A slice too quick to time
// counts as the fastest there can be.
TEST(SliceBalanceTest, ComplexityFollowsSpeed) {
  const struct {
    const char* name;
    std::vector<uint32_t> us;
    std::vector<int32_t> want;
  } cases[] = {
      {"even", {1000, 1000, 1000, 1000}, {24, 24, 24, 27}},
      {"first slow", {4000, 1000, 1000, 1000}, {7, 30, 30, 33}},
      {"all slow", {30000, 10000, 10000, 10000}, {10, 29, 29, 33}},
      {"first untimed", {0, 1000, 1000, 1000}, {100, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SSliceLoad> l = Loads({24, 24, 24, 27}, c.us);
    WelsEnc::ComputeSliceComplexity(l.data(), 4);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(l[i].iComplexityPercent, c.want[i]) << "slice " << i;
  }
}

// The spread leaves the last slice's own term out but not its time from
// the total, so a slow last slice still moves the boundaries (otherwise a
// picture whose work sits in its last slice would never be balanced); the
// threshold loosens as slices are added.
TEST(SliceBalanceTest, SpreadAgainstThreshold) {
  const struct {
    std::vector<uint32_t> us;
    float spread;  // < 0: no figure
    bool moves;
  } cases[] = {
      {{1000, 1000, 1000, 1000}, 0.0f, false},
      {{1000, 1000, 1000, 9000}, 0.144338f, true},
      {{3000, 1000, 1000, 1000}, 0.138193f, true},
      {{1100, 1000}, 0.016836f, false},
      {{1200, 1000}, 0.032141f, true},
      {{0, 0, 0, 0}, -1.0f, false},
      {{}, -1.0f, false},
  };
  for (const auto& c : cases) {
    const int32_t n = static_cast<int32_t>(c.us.size());
    SCOPED_TRACE(std::to_string(n) + " slices, first " +
                 (n ? std::to_string(c.us[0]) : std::string("-")));
    std::vector<SSliceLoad> l =
        Loads(std::vector<int32_t>(c.us.size(), 10), c.us);
    const float r = WelsEnc::SliceTimeSpread(l.data(), n);
    EXPECT_NEAR(r, c.spread, 1e-5f);
    EXPECT_EQ(r > WelsEnc::SliceBalanceThreshold(n), c.moves);
  }
  EXPECT_EQ(WelsEnc::SliceBalanceThreshold(1), 1.0f);
  for (int32_t n : {2, 3})
    EXPECT_EQ(WelsEnc::SliceBalanceThreshold(n), 0.020001f) << n;
  for (int32_t n : {4, 7})
    EXPECT_EQ(WelsEnc::SliceBalanceThreshold(n), 0.021501f) << n;
  for (int32_t n : {8, 35})
    EXPECT_EQ(WelsEnc::SliceBalanceThreshold(n), 0.032001f) << n;
}

// New counts for a 99-macroblock picture 11 wide: without rate control
// each slice holds at least a row; with it every slice but the last holds
// whole groups. Odd or single slice counts, too few macroblocks for the
// groups or for a row a slice keep the slices as they are.
TEST(SliceBalanceTest, NewRunsKeepTheirLimits) {
  const struct {
    const char* name;
    std::vector<int32_t> percent;
    int32_t mbs, min_mbs, group;
    std::vector<int32_t> want;  // empty: unchanged
  } cases[] = {
      {"shares", {7, 30, 30, 33}, 99, 11, 0, {11, 30, 30, 28}},
      {"two", {60, 40}, 99, 11, 0, {59, 40}},
      {"first takes all", {100, 0, 0, 0}, 99, 11, 0, {66, 11, 11, 11}},
      {"rows of 11", {40, 20, 20, 20}, 99, 11, 11, {33, 11, 11, 44}},
      {"groups of 22", {7, 30, 30, 33}, 99, 11, 22, {22, 22, 22, 33}},
      {"groups fill the picture", {25, 25, 25, 25}, 99, 11, 25, {}},
      {"too few rows", {25, 25, 25, 25}, 30, 11, 0, {}},
      {"odd", {30, 30, 40}, 99, 11, 0, {}},
      {"one", {100}, 99, 11, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = static_cast<int32_t>(c.percent.size());
    std::vector<SSliceLoad> l =
        Loads(std::vector<int32_t>(c.percent.size(), 1), {}, c.percent);
    std::vector<int32_t> runs(c.percent.size(), -1);
    const bool moved = WelsEnc::DynamicSliceRuns(l.data(), n, c.mbs, c.min_mbs,
                                                 c.group, runs.data());
    EXPECT_EQ(moved, !c.want.empty());
    if (moved)
      EXPECT_EQ(runs, c.want);
  }
}

}  // namespace
