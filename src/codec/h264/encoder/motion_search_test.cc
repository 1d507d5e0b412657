// The integer pattern searches on cost surfaces built to show their stops
// and tie rules, and the numbers of the helpers around them.
#include "codec/h264/encoder/motion_search.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/sample_costs.h"

namespace h264_testing::motion_search_test {

using WelsEnc::IntegerCost;
using WelsEnc::SearchResult;
using WelsEnc::SearchWindow;

const SearchWindow kWide{-64, -64, 64, 64};

// A surface of listed points over a constant floor; counts its calls.
struct Surface {
  uint32_t floor = 1000;
  std::map<std::pair<int32_t, int32_t>, uint32_t> points;
  int32_t calls = 0;
  IntegerCost Cost() {
    return [this](int32_t x, int32_t y) {
      ++calls;
      const auto it = points.find({x, y});
      return it == points.end() ? floor : it->second;
    };
  }
};

TEST(MotionSearchTest, BothPatternsWalkABowlToItsFloor) {
  const IntegerCost bowl = [](int32_t x, int32_t y) {
    return static_cast<uint32_t>(10 * (std::abs(x - 9) + std::abs(y + 6)));
  };
  const SearchResult d = WelsEnc::DiamondSearch(bowl, kWide, 0, 0, bowl(0, 0));
  EXPECT_EQ(d.iMvX, 9);
  EXPECT_EQ(d.iMvY, -6);
  EXPECT_EQ(d.uiCost, 0u);
  const SearchResult h = WelsEnc::HexagonSearch(bowl, kWide, 0, 0, bowl(0, 0));
  EXPECT_EQ(h.iMvX, 9);
  EXPECT_EQ(h.iMvY, -6);
  EXPECT_EQ(h.uiCost, 0u);
  // The diamond takes one sample per step (up before right on a tie of
  // gains) and stops after 16.
  const SearchResult far =
      WelsEnc::DiamondSearch(bowl, kWide, -20, 0, bowl(-20, 0));
  EXPECT_EQ(far.iSteps, 16);
  EXPECT_EQ(far.iMvX, -10);
  EXPECT_EQ(far.iMvY, -6);
}

TEST(MotionSearchTest, TiesNeverMoveASearch) {
  // Flat: the start stays for both patterns.
  Surface flat;
  flat.floor = 50;
  SearchResult r = WelsEnc::DiamondSearch(flat.Cost(), kWide, 3, 4, 50);
  EXPECT_EQ(std::make_pair(r.iMvX, r.iMvY), std::make_pair(3, 4));
  EXPECT_EQ(r.iSteps, 1);
  r = WelsEnc::HexagonSearch(flat.Cost(), kWide, 3, 4, 50);
  EXPECT_EQ(std::make_pair(r.iMvX, r.iMvY), std::make_pair(3, 4));
  EXPECT_EQ(r.iSteps, 1);  // no hexagon point won: only the square ran

  // Two hexagon points at the same cost: the lower index, (-2, 0) before
  // (2, 0). Two square points alike: (0, -1) before (0, 1).
  Surface s;
  s.points[{-2, 0}] = 40;
  s.points[{2, 0}] = 40;
  r = WelsEnc::HexagonSearch(s.Cost(), kWide, 0, 0, 100);
  EXPECT_EQ(std::make_pair(r.iMvX, r.iMvY), std::make_pair(-2, 0));
  Surface sq;
  sq.points[{0, -1}] = 10;
  sq.points[{0, 1}] = 10;
  r = WelsEnc::HexagonSearch(sq.Cost(), kWide, 0, 0, 20);
  EXPECT_EQ(std::make_pair(r.iMvX, r.iMvY), std::make_pair(0, -1));
  EXPECT_EQ(r.uiCost, 10u);
}

TEST(MotionSearchTest, HexagonWalksOnFiveTimesWithoutGainThenStops) {
  // Only (-2, 0) beats the start; past it the walk goes on left five times
  // and the sixth fruitless step ends it.
  Surface s;
  s.points[{-2, 0}] = 50;
  SearchResult r = WelsEnc::HexagonSearch(s.Cost(), kWide, 0, 0, 100);
  EXPECT_EQ(std::make_pair(r.iMvX, r.iMvY), std::make_pair(-2, 0));
  EXPECT_EQ(r.uiCost, 50u);
  EXPECT_EQ(r.iNoGainMoves, 5);
  EXPECT_EQ(r.iSteps, 1 + 6);
  EXPECT_EQ(s.calls, 6 + 6 * 3 + 8);

  // A better point past the ridge is found by walking on: (-12, 0) lies
  // five no-gain moves left of (-2, 0).
  Surface ridge;
  ridge.points[{-2, 0}] = 50;
  ridge.points[{-14, 0}] = 5;
  r = WelsEnc::HexagonSearch(ridge.Cost(), kWide, 0, 0, 100);
  EXPECT_EQ(std::make_pair(r.iMvX, r.iMvY), std::make_pair(-14, 0));

  // A centre outside the window does not walk at all.
  const SearchWindow narrow{-1, -1, 1, 1};
  Surface out;
  out.points[{-2, 0}] = 50;
  r = WelsEnc::HexagonSearch(out.Cost(), narrow, 0, 0, 100);
  EXPECT_EQ(r.iNoGainMoves, 0);
  EXPECT_EQ(r.iSteps, 1);
}

TEST(MotionSearchTest, HelperNumbers) {
  // Vector costs at QP 51: lambda 58 times the code's bits.
  const WelsEnc::MvdCostTable t51(51, 4 * 64);
  EXPECT_EQ(t51.Cost(0), 58u);
  EXPECT_EQ(t51.Cost(1), 174u);
  EXPECT_EQ(t51.Cost(-1), 174u);
  // Far beyond the table (a wild predictor): its edge, never past it.
  EXPECT_EQ(t51.Cost(1 << 20), t51.Cost(256));
  EXPECT_EQ(t51.Cost(-(1 << 20)), t51.Cost(-256));
  EXPECT_EQ(WelsEnc::MvdLambda(0), 1);
  EXPECT_EQ(WelsEnc::MvdLambda(26), 4);
  EXPECT_EQ(WelsEnc::MvdLambda(29), 6);

  // Predicted skip cost: only skipped neighbours count, unscaled; a lone
  // skipped match gives its cost, else the median, or the maximum on the
  // fast path.
  {
    const WelsEnc::SadNeighbour skip_a{true, true, 300},
        coded_b{true, false, 500}, skip_c{true, true, 200},
        skip_b{true, true, 700}, gone{};
    EXPECT_EQ(WelsEnc::PredictSkipSad(skip_a, gone, gone, gone, false), 300);
    EXPECT_EQ(WelsEnc::PredictSkipSad(coded_b, skip_b, gone, coded_b, false),
              700);  // B alone matches
    EXPECT_EQ(WelsEnc::PredictSkipSad(skip_a, coded_b, skip_c, gone, false),
              200);  // median of 300, 0, 200
    EXPECT_EQ(WelsEnc::PredictSkipSad(skip_a, coded_b, skip_c, gone, true),
              300);
    // No top-right: the top-left stands in for it.
    EXPECT_EQ(WelsEnc::PredictSkipSad(skip_a, skip_b, gone, skip_c, false),
              300);
  }
  // Predicted SAD: one usable neighbour of 1000 gives 906.
  WelsEnc::SadNeighbour a{true, true, 1000}, none{};
  EXPECT_EQ(WelsEnc::PredictSad(a, none, none, none), 906);
  WelsEnc::SadNeighbour b{true, true, 300}, c{true, true, 700};
  EXPECT_EQ(WelsEnc::PredictSad(a, b, c, none), (58 * 700 + 32) >> 6);

  // Partition hint: one loud block, and four alike.
  int32_t var = 0;
  const int32_t loud[4] = {6400, 0, 0, 0};
  EXPECT_EQ(WelsEnc::InterPartitionHint(loud, &var), 8);
  EXPECT_EQ(var, 7500);
  const int32_t alike[4] = {900, 900, 900, 900};
  EXPECT_EQ(WelsEnc::InterPartitionHint(alike, &var), 15);

  // The intra gate opens at 150: 4x4 means 7 and 11 over zeros give 150;
  // 1, 7 and 11 give 149.
  uint8_t blk[256] = {};
  const auto paint = [&blk](int32_t b, uint8_t v) {
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x)
        blk[((b / 4) * 4 + y) * 16 + (b % 4) * 4 + x] = v;
  };
  paint(0, 7);
  paint(1, 11);
  EXPECT_EQ(WelsEnc::IntraComplexity(blk, 16), 150);
  EXPECT_TRUE(WelsEnc::IsIntraComplex(blk, 16));
  paint(2, 1);
  EXPECT_EQ(WelsEnc::IntraComplexity(blk, 16), 149);
  EXPECT_FALSE(WelsEnc::IsIntraComplex(blk, 16));

  // Refinement rounds: setting 3 has no half rounds and three quarter ones.
  EXPECT_EQ(WelsEnc::SubPelRounds(3).iHalf, 0);
  EXPECT_EQ(WelsEnc::SubPelRounds(3).iQuarter, 3);
  EXPECT_EQ(WelsEnc::SubPelRounds(1).iHalf, 1);

  // SATD of all-one differences.
  uint8_t src[16], ref[16];
  for (int32_t i = 0; i < 16; ++i) {
    src[i] = 101;
    ref[i] = 100;
  }
  EXPECT_EQ(WelsEnc::kSatdFuncs[WelsEnc::BLOCK_4x4](src, 4, ref, 4), 8);

  // The window of a corner macroblock and of one deep inside.
  const SearchWindow corner = WelsEnc::MacroblockWindow(0, 0, 11, 9, 64);
  EXPECT_EQ(corner.iMinX, -16);
  EXPECT_EQ(corner.iMaxX, 64);
  const SearchWindow last = WelsEnc::MacroblockWindow(10, 8, 11, 9, 64);
  EXPECT_EQ(last.iMaxX, 16);
  EXPECT_EQ(last.iMinY, -64);
}

TEST(MotionSearchTest, DecisionMarginsAreStrict) {
  const struct {
    int32_t a, b;
    bool search_beats_skip, split_wins;
  } kCases[] = {
      {1002, 1000, false, false},  // exactly 1.002x: skip stays
      {1003, 1000, true, false},
      {11, 10, true, false},  // exactly 1.1x: the 8x8 block stays whole
      {12, 10, true, true},
      {0, 0, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(WelsEnc::SearchBeatsSkip(c.a, c.b), c.search_beats_skip);
    EXPECT_EQ(WelsEnc::SubPartitionsWin(c.a, c.b), c.split_wins);
  }
}

TEST(MotionSearchTest, PruningThresholds) {
  const struct {
    int32_t quadrant, total;
    bool keep;
  } kLuma[] = {{4, 6, true}, {3, 20, false}, {9, 5, false}, {5, 5, false}};
  for (const auto& c : kLuma)
    EXPECT_EQ(WelsEnc::KeepLumaQuadrant(c.quadrant, c.total), c.keep)
        << c.quadrant << " of " << c.total;
  EXPECT_FALSE(WelsEnc::KeepChromaAc(6));
  EXPECT_TRUE(WelsEnc::KeepChromaAc(7));
  // Block costs: a level above 1 is worth 9; single ones by the zeros
  // before them.
  const struct {
    int32_t levels[16];
    int32_t cost;
  } kBlocks[] = {
      {{2}, 9},
      {{1}, 3},
      {{0, 1}, 2},
      {{0, 0, 0, 0, 0, 0, 1}, 0},
      {{1, 0, 0, -1}, 3 + 2},
      {{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3}, 9},
      {{}, 0},
  };
  for (const auto& b : kBlocks)
    EXPECT_EQ(WelsEnc::CoefficientCost(b.levels, 16), b.cost) << b.cost;
}

// The cost taken from a block's raster levels equals the cost of the block
// scanned: every pattern of single levels (signs mixed), with and without
// the DC in the scan, and a larger level at each position.
TEST(MotionSearchTest, BlockCostFromRasterMatchesScannedCost) {
  static constexpr int32_t kZz[16] = {0, 1,  4,  8,  5, 2,  3,  6,
                                      9, 12, 13, 10, 7, 11, 14, 15};
  const auto check = [&](const int32_t* raster, bool ac_only) {
    int32_t scanned[16];
    const int32_t first = ac_only ? 1 : 0;
    for (int32_t i = first; i < 16; ++i)
      scanned[i - first] = raster[kZz[i]];
    return WelsEnc::CoefficientCostOfBlock(raster, ac_only) ==
           WelsEnc::CoefficientCost(scanned, 16 - first);
  };
  int32_t failures = 0;
  for (uint32_t m = 0; m < 0x10000u; ++m) {
    int32_t raster[16];
    for (int32_t i = 0; i < 16; ++i)
      raster[i] = ((m >> i) & 1) ? ((m >> (i ^ 5)) & 1 ? -1 : 1) : 0;
    failures += !check(raster, false);
    raster[0] = 0;
    failures += !check(raster, true);
  }
  EXPECT_EQ(failures, 0);
  for (int32_t pos = 0; pos < 16; ++pos) {
    for (const int32_t big : {2, -2, 300}) {
      int32_t raster[16] = {0, 0, 0, 0, 0, 1};
      raster[pos] = big;
      EXPECT_TRUE(check(raster, false)) << pos << " " << big;
      if (pos > 0)
        EXPECT_TRUE(check(raster, true)) << pos << " " << big;
    }
  }
}

// A quarter-sample surface of listed points over a floor; counts calls.
struct QuarterSurface {
  int32_t floor = 1000;
  std::map<std::pair<int32_t, int32_t>, int32_t> points;
  int32_t calls = 0;
  WelsEnc::SubPelCost Cost() {
    return [this](int32_t x, int32_t y) {
      ++calls;
      const auto it = points.find({x, y});
      return it == points.end() ? floor : it->second;
    };
  }
};

TEST(MotionSearchTest, RefinementRoundsCostInSatdFromSettingTwo) {
  // SAD would walk left, SATD walks right: from setting 2 the rounds
  // follow SATD, and the start is costed again in SATD (its SAD cost 500
  // would otherwise beat every SATD point).
  const struct {
    int32_t refine;
    int32_t x, y;  // where the refinement ends
    int32_t cost;
    bool satd;
    int32_t rounds;
    int32_t satd_calls;  // a round after the first skips the way back
  } kCases[] = {
      {1, -1, 0, 300, false, 0, 0},    // half step (none better), quarter left
      {2, 1, 0, 700, true, 1, 1 + 4},  // one quarter round
      {3, 3, 0, 500, true, 3, 1 + 4 + 3 + 3},
      {4, 2, 0, 600, true, 2, 1 + 4 + 3},
      {6, 0, 0, 800, true, 0, 1},  // no rounds: the start in SATD
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("iSubPelRefine " + std::to_string(c.refine));
    QuarterSurface sad, satd;
    sad.points = {{{-1, 0}, 300}};
    satd.points = {{{0, 0}, 800},
                   {{1, 0}, 700},
                   {{2, 0}, 600},
                   {{3, 0}, 500},
                   {{4, 0}, 400}};
    satd.floor = 900;
    const WelsEnc::SubPelResult r =
        WelsEnc::RefineSubPel(c.refine, sad.Cost(), satd.Cost(), 0, 0, 500);
    EXPECT_EQ(r.iMvX, c.x);
    EXPECT_EQ(r.iMvY, c.y);
    EXPECT_EQ(r.iCost, c.cost);
    EXPECT_EQ(r.bSatd, c.satd);
    EXPECT_EQ(r.iQuarterRounds, c.rounds);
    EXPECT_EQ(satd.calls, c.satd_calls);
  }
  // Without a SATD cost the rounds stay on SAD; a start that cannot be
  // predicted is not refined.
  QuarterSurface sad;
  sad.points = {{{1, 0}, 50}};
  const WelsEnc::SubPelResult r =
      WelsEnc::RefineSubPel(3, sad.Cost(), {}, 0, 0, 60);
  EXPECT_EQ(r.iMvX, 1);
  EXPECT_FALSE(r.bSatd);
  const WelsEnc::SubPelResult none =
      WelsEnc::RefineSubPel(3, sad.Cost(), sad.Cost(), 4, 4, INT32_MAX);
  EXPECT_EQ(none.iCost, INT32_MAX);
  EXPECT_EQ(none.iMvX, 4);
}

TEST(MotionSearchTest, QuarterRoundsKeepOffTheWayBack) {
  // From (1, 0), cost 500: (0, 0) is the cheapest point but lies in the
  // barred direction (left, index 2); to the right the costs fall.
  const struct {
    const char* name;
    int32_t rounds, back;
    int32_t x, cost, moves, calls;
  } kCases[] = {
      {"barred left, one round", 1, 2, 2, 400, 1, 3},
      // The second round never returns to (1, 0) either.
      {"barred left, two rounds", 2, 2, 3, 300, 2, 3 + 3},
      {"nothing barred", 1, -1, 0, 100, 1, 4},
      {"no rounds", 0, 2, 1, 500, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QuarterSurface s;
    s.points = {{{0, 0}, 100}, {{2, 0}, 400}, {{3, 0}, 300}};
    WelsEnc::SubPelResult r{1, 0, 500, true, 0};
    WelsEnc::QuarterRounds(s.Cost(), c.rounds, c.back, &r);
    EXPECT_EQ(r.iMvX, c.x);
    EXPECT_EQ(r.iMvY, 0);
    EXPECT_EQ(r.iCost, c.cost);
    EXPECT_EQ(r.iQuarterRounds, c.moves);
    EXPECT_EQ(s.calls, c.calls);
  }
  // A tie does not move.
  QuarterSurface flat;
  flat.floor = 500;
  WelsEnc::SubPelResult r{1, 0, 500, true, 0};
  WelsEnc::QuarterRounds(flat.Cost(), 2, -1, &r);
  EXPECT_EQ(r.iMvX, 1);
  EXPECT_EQ(r.iQuarterRounds, 0);
  EXPECT_EQ(flat.calls, 4);
}

TEST(MotionSearchTest, QuarterSampleStartClipsAndSkipsRepeats) {
  const SearchWindow win{-4, -4, 4, 4};  // quarter samples: -16..16
  QuarterSurface s;
  s.points = {{{16, -16}, 100}, {{5, 3}, 90}, {{7, 1}, 90}, {{2, 2}, 10}};
  // The prediction (40, -40) clips to (16, -16). Offered: zero (skipped),
  // the clipped prediction (skipped, already costed), a vector that clips
  // onto it (costed again, no gain), two of cost 90 (the first wins), and
  // the unclipped prediction itself, which differs from the clipped one.
  const int32_t cand[6][2] = {{0, 0}, {16, -16}, {99, -99},
                              {5, 3}, {7, 1},    {40, -40}};
  const WelsEnc::QuarterStart q =
      WelsEnc::QuarterSampleStart(s.Cost(), win, 40, -40, cand, 6);
  EXPECT_EQ(q.iMvX, 5);
  EXPECT_EQ(q.iMvY, 3);
  EXPECT_EQ(q.iCost, 90);
  EXPECT_EQ(s.calls, 1 + 4);
  // Nothing offered: the clipped prediction stands.
  const WelsEnc::QuarterStart p =
      WelsEnc::QuarterSampleStart(s.Cost(), win, 2, 2, nullptr, 0);
  EXPECT_EQ(p.iMvX, 2);
  EXPECT_EQ(p.iCost, 10);
}

}  // namespace h264_testing::motion_search_test

TEST(MotionSearchTest, IntraComplexityEqualsThePlainLoop) {
  // Random textures, flat extremes and a block whose 4x4 sums sit just
  // below a multiple of 16 (each mean rounds down), at a wider stride.
  constexpr int32_t kStride = 40;
  uint8_t blk[16 * kStride];
  uint32_t seed = 12345;
  for (int32_t n = 0; n < 200; ++n) {
    for (int32_t i = 0; i < 16 * kStride; ++i) {
      seed = seed * 1103515245u + 12345u;
      const uint8_t r = static_cast<uint8_t>(seed >> 16);
      blk[i] = n == 0 ? 0 : n == 1 ? 255 : n == 2 ? (i % 4 ? 0 : 15) : r;
    }
    ASSERT_EQ(WelsEnc::IntraComplexity(blk + 3, kStride),
              WelsEnc::IntraComplexityPortable(blk + 3, kStride))
        << n;
  }
}
