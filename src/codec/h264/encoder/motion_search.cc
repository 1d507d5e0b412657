/*
 * Computes the numbers that a motion search decides by: vector-difference costs, cost predictions
 * from neighbouring blocks, a partition hint and a measure of texture. The cost table multiplies
 * the QP's lambda by the code length once, at construction, and lookups only index it. Both
 * predictions go through one neighbour rule and differ in what they feed it and in the scaling.
 * Apart from that table, which does not change after construction, nothing here keeps state
 * between calls.
 */
#include "codec/h264/encoder/motion_search.h"

#include <algorithm>
#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

int32_t MvdLambda(int32_t qp) {
  static constexpr uint8_t kLambda[52] = {
      1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2, 2,  2,
      2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,  6,  7,  7,  8,  9, 10, 11,
      12, 13, 15, 16, 18, 20, 23, 25, 28, 31, 34, 38, 42, 47, 52, 58};
  return kLambda[std::clamp(qp, 0, 51)];
}

int32_t SignedGolombBits(int32_t v) {
  // Maps the signed value to its code number: 1 gives 1, -1 gives 2, 2 gives 3.
  const uint32_t k = v > 0 ? 2u * static_cast<uint32_t>(v) - 1u
                           : 2u * (0u - static_cast<uint32_t>(v));
  int32_t n = 0;
  // Finds floor(log2(k + 1)), in 64 bits so that the addition cannot wrap. For v = 2, k + 1 is 4,
  // n ends at 2 and the code takes 5 bits.
  while (n < 32 && ((uint64_t{k} + 1) >> (n + 1)) != 0)
    ++n;
  return 2 * n + 1;
}

// A negative range becomes 0, leaving one entry. range4_ must stay declared before costs_, whose
// size is computed from it. Entries fit 16 bits: at most 58 x 65 = 3770.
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
  // Top-left stands in only when top-right is unavailable.
  const SadNeighbour& c = top_right.bAvailable ? top_right : top_left;
  const auto cost_of = [](const SadNeighbour& n) {
    return n.bAvailable ? n.iCost : 0;
  };
  // With left as the sole neighbour, its cost is taken even if its reference differs; the median
  // with two zeros would otherwise give 0.
  if (!top_right.bAvailable && a.bAvailable && !b.bAvailable &&
      !top_left.bAvailable)
    return cost_of(a);
  // One bit per matching neighbour, so 1, 2 or 4 means exactly one match; no match or several fall
  // through to the median or maximum.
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
  // Removing the smallest and the largest from the sum leaves the median: 10, 40 and 20 give 70 -
  // 10 - 40 = 20.
  return ca + cb + cc - std::min({ca, cb, cc}) - std::max({ca, cb, cc});
}

}  // namespace

int32_t PredictSad(const SadNeighbour& left,
                   const SadNeighbour& top,
                   const SadNeighbour& top_right,
                   const SadNeighbour& top_left) {
  const int32_t s = PickNeighbourCost(left, top, top_right, top_left, false);
  // Adding 32 rounds to nearest: 100 becomes 5832 >> 6 = 91.
  return (58 * s + 32) >> 6;
}

int32_t PredictSkipSad(const SadNeighbour& left,
                       const SadNeighbour& top,
                       const SadNeighbour& top_right,
                       const SadNeighbour& top_left,
                       bool max_of_three) {
  // Only skipped neighbours say what a skip here should cost.
  const auto counted = [](SadNeighbour n) {
    // Works on a copy and clears only the cost; the neighbour stays available, so its 0 still
    // takes part in the median or maximum.
    if (!n.bSameRef)
      n.iCost = 0;
    return n;
  };
  return PickNeighbourCost(counted(left), counted(top), counted(top_right),
                           counted(top_left), max_of_three);
}

int32_t InterPartitionHint(const int32_t sad8x8[4], int32_t* variance) {
  const int32_t sum = sad8x8[0] + sad8x8[1] + sad8x8[2] + sad8x8[3];
  // Mean SAD per sample, on the same scale as each block's SAD >> 6 below. SADs of 640, 640, 640
  // and 1280 give m = 12, differences of -2, -2, -2 and 8, and a spread of 76.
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
  // The split compares unscaled SADs with their mean; in that example only 1280 exceeds 800, so
  // the hint is 1.
  const int32_t a = sum >> 2;
  return (sad8x8[0] > a) * 8 + (sad8x8[1] > a) * 4 + (sad8x8[2] > a) * 2 +
         (sad8x8[3] > a);
}

int32_t IntraComplexity(const uint8_t* src, int32_t stride) {
#if defined(__SSE2__)
  // A band of four rows at a time: column sums in 16 bits, pairs by
  // multiply-add, then the four 4x4 sums of the band and their means.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sumv = zero, sqv = zero;
  for (int32_t by = 0; by < 4; ++by) {
    __m128i lo = zero, hi = zero;
    for (int32_t y = 0; y < 4; ++y) {
      const __m128i r = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(src + (by * 4 + y) * stride));
      // Four rows of 8-bit samples reach at most 1020 per column, well within 16 bits.
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(r, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(r, zero));
    }
    lo = _mm_madd_epi16(lo, ones);
    hi = _mm_madd_epi16(hi, ones);
    // Adds each odd lane to the even one below it, so lanes 0 and 2 hold complete 4x4 sums; the
    // shuffle then gathers those lanes from both halves.
    lo = _mm_add_epi32(lo, _mm_srli_epi64(lo, 32));
    hi = _mm_add_epi32(hi, _mm_srli_epi64(hi, 32));
    const __m128i blocks = _mm_castps_si128(_mm_shuffle_ps(
        _mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i avg = _mm_srli_epi32(blocks, 4);
    sumv = _mm_add_epi32(sumv, avg);
    // The means are at most 255, so the upper 16 bits of each lane are zero and the multiply-add
    // yields plain squares.
    sqv = _mm_add_epi32(sqv, _mm_madd_epi16(avg, avg));
  }
  alignas(16) int32_t sums[4], sqs[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums), sumv);
  _mm_store_si128(reinterpret_cast<__m128i*>(sqs), sqv);
  const int32_t sum = sums[0] + sums[1] + sums[2] + sums[3];
  const int32_t sq = sqs[0] + sqs[1] + sqs[2] + sqs[3];
  return sq - ((sum * sum) >> 4);
#else
  return IntraComplexityPortable(src, stride);
#endif
}

// Must use the same truncating shifts as the vector form for the two to agree exactly. A flat
// block gives 0; eight means of 100 and eight of 110 give 176800 - 176400 = 400.
int32_t IntraComplexityPortable(const uint8_t* src, int32_t stride) {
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
  // RefineSubPel handles settings 0 and 1 before it asks for rounds, so their rows do not affect
  // it; 6 and 7 get no rounds and keep the starting vector.
  return kRounds[std::clamp(sub_pel_refine, 0, 7)];
}

SubPelResult RefineSubPel(int32_t sub_pel_refine,
                          const SubPelCost& sad,
                          const SubPelCost& satd,
                          int32_t qx,
                          int32_t qy,
                          int32_t cost) {
  // An empty function becomes a null pointer, which the template reads as SAD only; calling it
  // would throw. Passing a pointer also selects the template overload rather than this function
  // again.
  return RefineSubPel(sub_pel_refine, sad, satd ? &satd : nullptr, qx, qy,
                      cost);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
