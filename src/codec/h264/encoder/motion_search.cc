#include "codec/h264/encoder/motion_search.h"

#include <algorithm>
#include <climits>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

SearchWindow MacroblockWindow(int32_t mbx,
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

SearchResult DiamondSearch(const IntegerCost& cost,
                           const SearchWindow& win,
                           int32_t start_x,
                           int32_t start_y,
                           uint32_t start_cost) {
  static constexpr int32_t kDx[4] = {0, 0, -1, 1};
  static constexpr int32_t kDy[4] = {-1, 1, 0, 0};
  SearchResult r{start_x, start_y, start_cost, 0, 0};
  for (int32_t it = 0; it < 16 && win.Inside(r.iMvX, r.iMvY); ++it) {
    ++r.iSteps;
    const int32_t cx = r.iMvX, cy = r.iMvY;
    for (int32_t i = 0; i < 4; ++i) {
      const uint32_t c = cost(cx + kDx[i], cy + kDy[i]);
      if (c < r.uiCost) {
        r.uiCost = c;
        r.iMvX = cx + kDx[i];
        r.iMvY = cy + kDy[i];
      }
    }
    if (r.iMvX == cx && r.iMvY == cy)
      break;
  }
  return r;
}

namespace {

// cost x 8 + index (or x 16 for the square): the minimum names the point
// with the lowest index among equal costs. 64 bits keep the outside cost
// from overflowing.
uint64_t Pack(uint32_t cost, int32_t shift, int32_t index) {
  return (static_cast<uint64_t>(cost) << shift) | static_cast<uint64_t>(index);
}

}  // namespace

SearchResult HexagonSearch(const IntegerCost& cost,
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
  uint64_t best = Pack(start_cost, 3, 0);
  for (int32_t i = 0; i < 6; ++i)
    best = std::min(
        best, Pack(cost(start_x + kHex[i][0], start_y + kHex[i][1]), 3, i + 2));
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
        best = std::min(best, Pack(cost(cx + p[0], cy + p[1]), 3, i));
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
  uint64_t sq = Pack(centre_cost, 4, 0);
  for (int32_t i = 1; i < 9; ++i)
    sq = std::min(
        sq, Pack(cost(r.iMvX + kSquare[i][0], r.iMvY + kSquare[i][1]), 4, i));
  const int32_t won = static_cast<int32_t>(sq & 15);
  r.iMvX += kSquare[won][0];
  r.iMvY += kSquare[won][1];
  r.uiCost = static_cast<uint32_t>(sq >> 4);
  return r;
}

int32_t MvdLambda(int32_t qp) {
  static constexpr uint8_t kLambda[52] = {
      1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2, 2,  2,
      2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,  6,  7,  7,  8,  9, 10, 11,
      12, 13, 15, 16, 18, 20, 23, 25, 28, 31, 34, 38, 42, 47, 52, 58};
  return kLambda[std::clamp(qp, 0, 51)];
}

int32_t SignedGolombBits(int32_t v) {
  const uint32_t k = v > 0 ? 2u * static_cast<uint32_t>(v) - 1u
                           : 2u * (0u - static_cast<uint32_t>(v));
  int32_t n = 0;
  while (n < 32 && ((uint64_t{k} + 1) >> (n + 1)) != 0)
    ++n;
  return 2 * n + 1;
}

MvdCostTable::MvdCostTable(int32_t qp, int32_t range4)
    : range4_(std::max(range4, 0)),
      costs_(static_cast<size_t>(2 * range4_ + 1)) {
  const int32_t lambda = MvdLambda(qp);
  for (int32_t d = -range4_; d <= range4_; ++d)
    costs_[static_cast<size_t>(d + range4_)] =
        static_cast<uint16_t>(lambda * SignedGolombBits(d));
}

uint32_t MvdCostTable::Cost(int32_t d) const {
  const int32_t i = std::clamp(d, -range4_, range4_) + range4_;
  return costs_[static_cast<size_t>(i)];
}

namespace {

// The neighbour cost picked by which neighbours match: the only one that
// does, else the median of the three or, when asked, their maximum.
int32_t PickNeighbourCost(const SadNeighbour& left,
                          const SadNeighbour& top,
                          const SadNeighbour& top_right,
                          const SadNeighbour& top_left,
                          bool max_of_three) {
  const SadNeighbour& a = left;
  const SadNeighbour& b = top;
  const SadNeighbour& c = top_right.bAvailable ? top_right : top_left;
  const auto cost_of = [](const SadNeighbour& n) {
    return n.bAvailable ? n.iCost : 0;
  };
  if (!top_right.bAvailable && a.bAvailable && !b.bAvailable &&
      !top_left.bAvailable)
    return cost_of(a);
  const int32_t m = (a.bAvailable && a.bSameRef ? 1 : 0) +
                    (b.bAvailable && b.bSameRef ? 2 : 0) +
                    (c.bAvailable && c.bSameRef ? 4 : 0);
  const int32_t ca = cost_of(a), cb = cost_of(b), cc = cost_of(c);
  if (m == 1)
    return ca;
  if (m == 2)
    return cb;
  if (m == 4)
    return cc;
  if (max_of_three)
    return std::max({ca, cb, cc});
  return ca + cb + cc - std::min({ca, cb, cc}) - std::max({ca, cb, cc});
}

}  // namespace

int32_t PredictSad(const SadNeighbour& left,
                   const SadNeighbour& top,
                   const SadNeighbour& top_right,
                   const SadNeighbour& top_left) {
  const int32_t s = PickNeighbourCost(left, top, top_right, top_left, false);
  return (58 * s + 32) >> 6;
}

int32_t PredictSkipSad(const SadNeighbour& left,
                       const SadNeighbour& top,
                       const SadNeighbour& top_right,
                       const SadNeighbour& top_left,
                       bool max_of_three) {
  // Only skipped neighbours say what a skip here should cost.
  const auto counted = [](SadNeighbour n) {
    if (!n.bSameRef)
      n.iCost = 0;
    return n;
  };
  return PickNeighbourCost(counted(left), counted(top), counted(top_right),
                           counted(top_left), max_of_three);
}

int32_t InterPartitionHint(const int32_t sad8x8[4], int32_t* variance) {
  const int32_t sum = sad8x8[0] + sad8x8[1] + sad8x8[2] + sad8x8[3];
  const int32_t m = sum >> 8;
  int32_t v = 0;
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t d = (sad8x8[i] >> 6) - m;
    v += d * d;
  }
  if (variance)
    *variance = v;
  if (v < 20)
    return 15;
  const int32_t a = sum >> 2;
  return (sad8x8[0] > a) * 8 + (sad8x8[1] > a) * 4 + (sad8x8[2] > a) * 2 +
         (sad8x8[3] > a);
}

int32_t IntraComplexity(const uint8_t* src, int32_t stride) {
  int32_t sum = 0, sq = 0;
  for (int32_t by = 0; by < 4; ++by) {
    for (int32_t bx = 0; bx < 4; ++bx) {
      int32_t s = 0;
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
          s += src[(by * 4 + y) * stride + bx * 4 + x];
      const int32_t avg = s >> 4;
      sum += avg;
      sq += avg * avg;
    }
  }
  return sq - ((sum * sum) >> 4);
}

RefineRounds SubPelRounds(int32_t sub_pel_refine) {
  static constexpr RefineRounds kRounds[8] = {{0, 0}, {1, 1}, {0, 1}, {0, 3},
                                              {0, 2}, {0, 2}, {0, 0}, {0, 0}};
  return kRounds[std::clamp(sub_pel_refine, 0, 7)];
}

QuarterStart QuarterSampleStart(const SubPelCost& cost,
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

SubPelResult RefineSubPel(int32_t sub_pel_refine,
                          const SubPelCost& sad,
                          const SubPelCost& satd,
                          int32_t qx,
                          int32_t qy,
                          int32_t cost) {
  // Up, down, left, right.
  static constexpr int32_t kCross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  SubPelResult r{qx, qy, cost, false, 0};
  if (cost == INT32_MAX)
    return r;
  if (sub_pel_refine < 2) {
    for (int32_t step : {2, 1}) {
      const int32_t cx = r.iMvX, cy = r.iMvY;
      for (const auto& d : kCross) {
        const int32_t c = sad(cx + d[0] * step, cy + d[1] * step);
        if (c < r.iCost) {
          r.iCost = c;
          r.iMvX = cx + d[0] * step;
          r.iMvY = cy + d[1] * step;
        }
      }
    }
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
  const SubPelCost& quarter = satd ? satd : sad;
  if (satd) {
    r.iCost = satd(r.iMvX, r.iMvY);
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

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
