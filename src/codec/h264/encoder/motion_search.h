// The integer motion search and the small decisions around it: the two
// pattern searches (diamond and hexagon) over a cost of integer vectors,
// the vector-difference costs, the predicted SAD that lets a search stop
// early, the partition hint from four 8x8 SADs, the intra-complexity gate
// and the number of sub-sample refinement rounds per setting.
#ifndef CODEC_H264_ENCODER_MOTION_SEARCH_H_
#define CODEC_H264_ENCODER_MOTION_SEARCH_H_

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Integer search window in whole samples: minimum inclusive, maximum
// exclusive, as both pattern searches test their centre.
struct SearchWindow {
  int32_t iMinX = 0, iMinY = 0, iMaxX = 0, iMaxY = 0;
  bool Inside(int32_t x, int32_t y) const {
    return x >= iMinX && x < iMaxX && y >= iMinY && y < iMaxY;
  }
};

// The window of a macroblock at (mbx, mby) of a w x h macroblock picture
// with search range `range` samples. Inline: every block search asks.
inline SearchWindow MacroblockWindow(int32_t mbx,
                                     int32_t mby,
                                     int32_t w,
                                     int32_t h,
                                     int32_t range) {
  SearchWindow win;
  win.iMinX = std::max(-(mbx + 1) * 16, -range);
  win.iMinY = std::max(-(mby + 1) * 16, -range);
  win.iMaxX = std::min((w - mbx) * 16, range);
  win.iMaxY = std::min((h - mby) * 16, range);
  return win;
}

// Cost of an integer vector: SAD plus vector bits. A vector the caller
// cannot predict from answers kOutsideCost, which never wins. The searches
// take any callable of this shape as a template argument, so that the
// cost inlines into their loops; IntegerCost is for callers that store
// one.
using IntegerCost = std::function<uint32_t(int32_t x, int32_t y)>;
inline constexpr uint32_t kOutsideCost = 1u << 30;

struct SearchResult {
  int32_t iMvX = 0, iMvY = 0;  // whole samples
  uint32_t uiCost = 0;
  // Iterations that moved the centre without finding a better point (the
  // hexagon), and the pattern steps evaluated; for tests and statistics.
  int32_t iNoGainMoves = 0;
  int32_t iSteps = 0;
};

// Diamond: at most 16 steps of the four neighbours (up, down, left, right)
// around the best vector; only a strictly lower cost moves it, so a tie
// ends the search, as does a centre outside the window. `start_cost` is
// what `cost` gives for the start. `cross(cx, cy, skip, out)` costs the
// four neighbours of (cx, cy) in that order into out[0..3]; out[skip] may
// be left unset (skip -1: none), as that neighbour is never compared.
template <typename CrossFn>
SearchResult DiamondSearchCross(const CrossFn& cross,
                                const SearchWindow& win,
                                int32_t start_x,
                                int32_t start_y,
                                uint32_t start_cost) {
  static constexpr int32_t kDx[4] = {0, 0, -1, 1};
  static constexpr int32_t kDy[4] = {-1, 1, 0, 0};
  SearchResult r{start_x, start_y, start_cost, 0, 0};
  // The neighbour that leads back to the last centre is not compared: its
  // cost is above the current best, so it could not win.
  int32_t back = -1;
  for (int32_t it = 0; it < 16 && win.Inside(r.iMvX, r.iMvY); ++it) {
    ++r.iSteps;
    const int32_t cx = r.iMvX, cy = r.iMvY;
    uint32_t c[4];
    cross(cx, cy, back, c);
    int32_t moved = -1;
    for (int32_t i = 0; i < 4; ++i) {
      if (i != back && c[i] < r.uiCost) {
        r.uiCost = c[i];
        r.iMvX = cx + kDx[i];
        r.iMvY = cy + kDy[i];
        moved = i;
      }
    }
    if (moved < 0)
      break;
    back = moved ^ 1;
  }
  return r;
}

// The same with one point costed per call.
template <typename CostFn>
SearchResult DiamondSearch(const CostFn& cost,
                           const SearchWindow& win,
                           int32_t start_x,
                           int32_t start_y,
                           uint32_t start_cost) {
  const auto cross = [&cost](int32_t cx, int32_t cy, int32_t skip,
                             uint32_t* out) {
    static constexpr int32_t kDx[4] = {0, 0, -1, 1};
    static constexpr int32_t kDy[4] = {-1, 1, 0, 0};
    for (int32_t i = 0; i < 4; ++i)
      if (i != skip)
        out[i] = cost(cx + kDx[i], cy + kDy[i]);
  };
  return DiamondSearchCross(cross, win, start_x, start_y, start_cost);
}

// Hexagon: the six points around the start, then up to 15 steps of the
// three points ahead in the last direction, moving on without a gain at
// most five times in a row, then a square of eight around the best. Costs
// are packed with the point index so that equal costs pick the lower
// index (the centre first).
// cost x 8 + index (or x 16 for the square): the minimum names the point
// with the lowest index among equal costs. 64 bits keep the outside cost
// from overflowing.
inline uint64_t PackSearchCost(uint32_t cost, int32_t shift, int32_t index) {
  return (static_cast<uint64_t>(cost) << shift) | static_cast<uint64_t>(index);
}

template <typename CostFn>
SearchResult HexagonSearch(const CostFn& cost,
                           const SearchWindow& win,
                           int32_t start_x,
                           int32_t start_y,
                           uint32_t start_cost) {
  // The six points, indices 2..7.
  static constexpr int32_t kHex[6][2] = {{-2, 0}, {-1, 2}, {1, 2},
                                         {2, 0},  {1, -2}, {-1, -2}};
  // The ring with one point of wrap on each side, and the direction each
  // of its entries stands for.
  static constexpr int32_t kRing[8][2] = {{-1, -2}, {-2, 0}, {-1, 2},  {1, 2},
                                          {2, 0},   {1, -2}, {-1, -2}, {-2, 0}};
  static constexpr int32_t kDir[8] = {5, 0, 1, 2, 3, 4, 5, 0};
  SearchResult r{start_x, start_y, start_cost, 0, 0};
  uint64_t best = PackSearchCost(start_cost, 3, 0);
  for (int32_t i = 0; i < 6; ++i)
    best = std::min(
        best, PackSearchCost(cost(start_x + kHex[i][0], start_y + kHex[i][1]),
                             3, i + 2));
  ++r.iSteps;
  if ((best & 7) != 0) {
    int32_t d = static_cast<int32_t>(best & 7) - 2;
    int32_t cx = start_x + kHex[d][0], cy = start_y + kHex[d][1];
    r.iMvX = cx;
    r.iMvY = cy;
    int32_t no_gain = 0;
    for (int32_t it = 0; it < 15 && win.Inside(r.iMvX, r.iMvY); ++it) {
      ++r.iSteps;
      best &= ~uint64_t{7};
      for (int32_t i = 1; i <= 3; ++i) {
        const int32_t* p = kRing[d + i - 1];
        best = std::min(best, PackSearchCost(cost(cx + p[0], cy + p[1]), 3, i));
      }
      const int32_t won = static_cast<int32_t>(best & 7);
      if (won != 0) {
        d = kDir[d + won - 1];
        cx += kRing[d + 1][0];
        cy += kRing[d + 1][1];
        r.iMvX = cx;
        r.iMvY = cy;
        no_gain = 0;
      } else if (no_gain == 5) {
        break;
      } else {
        // Keep walking the same way: a better point may lie past a ridge.
        d = kDir[d + 1];
        cx += kRing[d + 1][0];
        cy += kRing[d + 1][1];
        ++no_gain;
        ++r.iNoGainMoves;
      }
    }
  }
  // Square of eight around the best.
  static constexpr int32_t kSquare[9][2] = {{0, 0},  {0, -1}, {0, 1},
                                            {-1, 0}, {1, 0},  {-1, -1},
                                            {-1, 1}, {1, -1}, {1, 1}};
  const uint32_t centre_cost = static_cast<uint32_t>(best >> 3);
  uint64_t sq = PackSearchCost(centre_cost, 4, 0);
  for (int32_t i = 1; i < 9; ++i)
    sq = std::min(
        sq, PackSearchCost(cost(r.iMvX + kSquare[i][0], r.iMvY + kSquare[i][1]),
                           4, i));
  const int32_t won = static_cast<int32_t>(sq & 15);
  r.iMvX += kSquare[won][0];
  r.iMvY += kSquare[won][1];
  r.uiCost = static_cast<uint32_t>(sq >> 4);
  return r;
}

// lambda of the vector-difference cost by QP (0..51).
int32_t MvdLambda(int32_t qp);
// Bits of the signed Exp-Golomb code of `v`.
int32_t SignedGolombBits(int32_t v);

// Vector-difference costs of one QP for differences -range4..range4 in
// quarter samples (range4 = 4 x the search range). A difference beyond
// the table is costed at its edge: the window keeps searches inside, and
// a vector predicted from a far neighbour must not read past the table.
class MvdCostTable {
 public:
  MvdCostTable(int32_t qp, int32_t range4);
  uint32_t Cost(int32_t d) const;
  uint32_t Cost(int32_t vx, int32_t vy, int32_t px, int32_t py) const {
    return Cost(vx - px) + Cost(vy - py);
  }
  int32_t Range4() const { return range4_; }

 private:
  int32_t range4_;
  std::vector<uint16_t> costs_;
};

// The predicted 16x16 SAD from the neighbours' costs: the cost of the one
// neighbour that shares the reference, else the median, scaled by 58/64.
struct SadNeighbour {
  bool bAvailable = false;
  bool bSameRef = false;  // coded against the searched reference
  int32_t iCost = 0;
};
int32_t PredictSad(const SadNeighbour& left,
                   const SadNeighbour& top,
                   const SadNeighbour& top_right,
                   const SadNeighbour& top_left);
// The skip cost to expect from the skipped neighbours (bSameRef: skipped
// against the searched reference; a neighbour that was not skipped
// counts 0). Unscaled; a lone matching neighbour gives its cost, else the
// median of three, or their maximum on the fast path so that a skip next
// to costlier skips is not searched.
int32_t PredictSkipSad(const SadNeighbour& left,
                       const SadNeighbour& top,
                       const SadNeighbour& top_right,
                       const SadNeighbour& top_left,
                       bool max_of_three);

// Which 8x8 blocks stand out: 15 when the four SADs are alike (nothing to
// split), else one bit per block above the mean (8 top-left .. 1
// bottom-right). `variance` receives the spread the decision used.
int32_t InterPartitionHint(const int32_t sad8x8[4], int32_t* variance);

// Spread of the sixteen 4x4 means of a 16x16 block; intra 4x4 is worth
// trying only above 149.
int32_t IntraComplexity(const uint8_t* src, int32_t stride);
// The plain form, the reference for the vector one.
int32_t IntraComplexityPortable(const uint8_t* src, int32_t stride);
inline bool IsIntraComplex(const uint8_t* src, int32_t stride) {
  return IntraComplexity(src, stride) > 149;
}

// Half- and quarter-sample rounds of the iterative refinement per
// iSubPelRefine (0..7; outside clipped).
struct RefineRounds {
  int32_t iHalf = 0, iQuarter = 0;
};
RefineRounds SubPelRounds(int32_t sub_pel_refine);

// Cost of a quarter-sample vector (block cost plus vector bits); INT32_MAX
// where the block cannot be predicted.
using SubPelCost = std::function<int32_t(int32_t vx, int32_t vy)>;
struct SubPelResult {
  int32_t iMvX = 0, iMvY = 0;  // quarter samples
  int32_t iCost = 0;
  bool bSatd = false;          // iCost is a SATD cost
  int32_t iQuarterRounds = 0;  // rounds that moved the vector
};
// Sub-sample refinement of (qx, qy), whose SAD cost is `cost`. Settings 0
// and 1 take one half and then one quarter step on SAD. Above that the
// rounds of SubPelRounds run on SATD when `satd` is given: its transform
// sees the flat prediction error a fractional shift leaves, which SAD
// spreads over every position alike. The start is then costed again in
// SATD, so every comparison of the rounds is in one unit. Only a strictly
// lower cost moves; a quarter round never steps straight back.
// The quarter-sample start of a search at setting 3 and above: the
// predicted vector and the offered ones, each clipped to the window (in
// quarter samples) and costed as they stand, so that a sub-sample
// neighbour vector is not first rounded away. An offered vector that is
// zero or the clipped prediction is not tried again; the strictly lowest
// cost wins, the earlier on ties.
struct QuarterStart {
  int32_t iMvX = 0, iMvY = 0;  // quarter samples
  int32_t iCost = INT32_MAX;
};
template <typename CostFn>
QuarterStart QuarterSampleStart(const CostFn& cost,
                                const SearchWindow& win,
                                int32_t pmx,
                                int32_t pmy,
                                const int32_t (*cand)[2],
                                int32_t ncand) {
  const auto clip = [&win](int32_t vx, int32_t vy, int32_t* cx, int32_t* cy) {
    *cx = std::clamp(vx, win.iMinX * 4, win.iMaxX * 4);
    *cy = std::clamp(vy, win.iMinY * 4, win.iMaxY * 4);
  };
  QuarterStart s;
  clip(pmx, pmy, &s.iMvX, &s.iMvY);
  s.iCost = cost(s.iMvX, s.iMvY);
  const int32_t px = s.iMvX, py = s.iMvY;
  for (int32_t i = 0; i < ncand; ++i) {
    if ((cand[i][0] == 0 && cand[i][1] == 0) ||
        (cand[i][0] == px && cand[i][1] == py))
      continue;
    int32_t cx = 0, cy = 0;
    clip(cand[i][0], cand[i][1], &cx, &cy);
    const int32_t c = cost(cx, cy);
    if (c < s.iCost) {
      s = QuarterStart{cx, cy, c};
    }
  }
  return s;
}

// One step of the direct refinement around the best vector so far: the
// positions `step` quarter units above, below, left and right of it, in
// that order; only a strictly lower cost moves.
template <typename CostFn>
void MeRefineCrossStep(const CostFn& cost, int32_t step, SubPelResult* r) {
  static constexpr int32_t kCross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  const int32_t cx = r->iMvX, cy = r->iMvY;
  for (const auto& d : kCross) {
    const int32_t c = cost(cx + d[0] * step, cy + d[1] * step);
    if (c < r->iCost) {
      r->iCost = c;
      r->iMvX = cx + d[0] * step;
      r->iMvY = cy + d[1] * step;
    }
  }
}

// The quarter-sample stage of the direct refinement, after its half-sample
// stage (MeRefineCrossStep with step 2).
template <typename CostFn>
void MeRefineQuarterPixel(const CostFn& cost, SubPelResult* r) {
  MeRefineCrossStep(cost, 1, r);
}

// Quarter-sample rounds around r's vector on `cost`, in the unit of
// r->iCost: the four positions one quarter sample above, below, left and
// right, never the one in direction `back` (an index of that order, -1
// none) nor, after a move, straight back; only a strictly lower cost
// moves, and a round without a move ends them.
template <typename CostFn>
void QuarterRounds(const CostFn& cost,
                   int32_t rounds,
                   int32_t back,
                   SubPelResult* r) {
  static constexpr int32_t kCross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  for (int32_t i = 0; i < rounds; ++i) {
    const int32_t cx = r->iMvX, cy = r->iMvY;
    int32_t moved = -1;
    for (int32_t k = 0; k < 4; ++k) {
      if (k == back)
        continue;
      const int32_t c = cost(cx + kCross[k][0], cy + kCross[k][1]);
      if (c < r->iCost) {
        r->iCost = c;
        r->iMvX = cx + kCross[k][0];
        r->iMvY = cy + kCross[k][1];
        moved = k;
      }
    }
    if (moved < 0)
      return;
    ++r->iQuarterRounds;
    back = moved ^ 1;
  }
}

// `satd` null: every round on SAD. The costs are called directly, so
// they inline into the rounds.
template <typename SadFn, typename SatdFn>
SubPelResult RefineSubPel(int32_t sub_pel_refine,
                          const SadFn& sad,
                          const SatdFn* satd,
                          int32_t qx,
                          int32_t qy,
                          int32_t cost) {
  // Up, down, left, right.
  static constexpr int32_t kCross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  SubPelResult r{qx, qy, cost, false, 0};
  if (cost == INT32_MAX)
    return r;
  if (sub_pel_refine < 2) {
    MeRefineCrossStep(sad, 2, &r);
    MeRefineQuarterPixel(sad, &r);
    return r;
  }
  const RefineRounds rounds = SubPelRounds(sub_pel_refine);
  for (int32_t i = 0; i < rounds.iHalf; ++i) {
    const int32_t cx = r.iMvX, cy = r.iMvY;
    for (const auto& d : kCross) {
      const int32_t c = sad(cx + d[0] * 2, cy + d[1] * 2);
      if (c < r.iCost) {
        r.iCost = c;
        r.iMvX = cx + d[0] * 2;
        r.iMvY = cy + d[1] * 2;
      }
    }
    if (r.iMvX == cx && r.iMvY == cy)
      break;
  }
  const auto quarter = [&](int32_t vx, int32_t vy) {
    return satd ? (*satd)(vx, vy) : sad(vx, vy);
  };
  if (satd) {
    r.iCost = (*satd)(r.iMvX, r.iMvY);
    r.bSatd = true;
  }
  int32_t back = -1;  // the direction that would return
  for (int32_t i = 0; i < rounds.iQuarter; ++i) {
    const int32_t cx = r.iMvX, cy = r.iMvY;
    int32_t moved = -1;
    for (int32_t k = 0; k < 4; ++k) {
      if (k == back)
        continue;
      const int32_t c = quarter(cx + kCross[k][0], cy + kCross[k][1]);
      if (c < r.iCost) {
        r.iCost = c;
        r.iMvX = cx + kCross[k][0];
        r.iMvY = cy + kCross[k][1];
        moved = k;
      }
    }
    if (moved < 0)
      break;
    ++r.iQuarterRounds;
    back = moved ^ 1;
  }
  return r;
}

// The same for costs held in std::function (an empty `satd`: SAD only).
SubPelResult RefineSubPel(int32_t sub_pel_refine,
                          const SubPelCost& sad,
                          const SubPelCost& satd,
                          int32_t qx,
                          int32_t qy,
                          int32_t cost);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_MOTION_SEARCH_H_
