// The integer motion search and the small decisions around it: the two
// pattern searches (diamond and hexagon) over a cost of integer vectors,
// the vector-difference costs, the predicted SAD that lets a search stop
// early, the partition hint from four 8x8 SADs, the intra-complexity gate
// and the number of sub-sample refinement rounds per setting.
#ifndef CODEC_H264_ENCODER_MOTION_SEARCH_H_
#define CODEC_H264_ENCODER_MOTION_SEARCH_H_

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
// with search range `range` samples.
SearchWindow MacroblockWindow(int32_t mbx,
                              int32_t mby,
                              int32_t w,
                              int32_t h,
                              int32_t range);

// Cost of an integer vector: SAD plus vector bits. A vector the caller
// cannot predict from answers kOutsideCost, which never wins.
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
// ends the search, as does a centre outside the window.
SearchResult DiamondSearch(const IntegerCost& cost,
                           const SearchWindow& win,
                           int32_t start_x,
                           int32_t start_y,
                           uint32_t start_cost);

// Hexagon: the six points around the start, then up to 15 steps of the
// three points ahead in the last direction, moving on without a gain at
// most five times in a row, then a square of eight around the best. Costs
// are packed with the point index so that equal costs pick the lower
// index (the centre first).
SearchResult HexagonSearch(const IntegerCost& cost,
                           const SearchWindow& win,
                           int32_t start_x,
                           int32_t start_y,
                           uint32_t start_cost);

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
QuarterStart QuarterSampleStart(const SubPelCost& cost,
                                const SearchWindow& win,
                                int32_t pmx,
                                int32_t pmy,
                                const int32_t (*cand)[2],
                                int32_t ncand);

SubPelResult RefineSubPel(int32_t sub_pel_refine,
                          const SubPelCost& sad,
                          const SubPelCost& satd,
                          int32_t qx,
                          int32_t qy,
                          int32_t cost);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_MOTION_SEARCH_H_
