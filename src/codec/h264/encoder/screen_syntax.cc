#include "codec/h264/encoder/screen_syntax.h"

#include <cstdlib>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace screen_syntax {

// Entries of the rotated 4x4 array in coding order.
constexpr int32_t kTransformSkipScan[16] = {0, 1,  4,  5,  8, 2,  6,  3,
                                            9, 12, 13, 10, 7, 11, 14, 15};
constexpr int32_t kSigPair[16][2] = {
    {0, 0}, {0, 0}, {0, 1}, {1, 2}, {2, 3}, {1, 3},   {3, 5},   {5, 6},
    {3, 4}, {4, 8}, {8, 9}, {6, 8}, {6, 7}, {11, 12}, {10, 11}, {13, 14}};
// Level bins after the greater-than-one bin: at most 13 in contexts.
constexpr int32_t kLevelContextBins = 13;

}  // namespace screen_syntax

void TransformSkipOrder(const int32_t raster[16], int32_t coded[16]) {
  for (int32_t i = 0; i < 16; ++i)
    coded[i] = raster[15 - screen_syntax::kTransformSkipScan[i]];
}

void TransformSkipRaster(const int32_t coded[16], int32_t raster[16]) {
  for (int32_t i = 0; i < 16; ++i)
    raster[15 - screen_syntax::kTransformSkipScan[i]] = coded[i];
}

void TransformSkipSigPair(int32_t p, int32_t* a, int32_t* b) {
  const int32_t i = p < 0 || p > 15 ? 0 : p;
  *a = screen_syntax::kSigPair[i][0];
  *b = screen_syntax::kSigPair[i][1];
}

int32_t WriteTransformSkipBlockCabac(CabacEngine* cabac,
                                     int32_t cbf_ctx,
                                     bool flag_coded,
                                     const int32_t coded[16]) {
  using namespace screen_syntax;
  int32_t count = 0, last = -1;
  for (int32_t i = 0; i < 16; ++i) {
    if (coded[i] != 0) {
      ++count;
      last = i;
    }
  }
  CabacEncodeDecision(cabac, cbf_ctx, count != 0);
  if (count == 0)
    return 0;
  if (flag_coded)
    CabacEncodeDecision(cabac, kCtxTransformSkipFlag, 1);
  bool any = false;
  for (int32_t p = 0; p < 16; ++p) {
    const bool sig = coded[p] != 0;
    // A last position reached with nothing before it must be the one.
    if (p == 15 && !any)
      break;
    int32_t g = 1;
    if (p > 0) {
      int32_t a, b;
      TransformSkipSigPair(p, &a, &b);
      g = (coded[a] != 0) + (coded[b] != 0);
    }
    CabacEncodeDecision(cabac, kCtxTransformSkipSig + g, sig);
    any |= sig;
  }
  for (int32_t p = last; p >= 0; --p) {
    const int32_t v = coded[p];
    if (v == 0)
      continue;
    const uint32_t a = static_cast<uint32_t>(std::abs(static_cast<int64_t>(v)));
    CabacEncodeDecision(cabac, kCtxTransformSkipGt1, a > 1);
    if (a > 1) {
      const uint32_t rest = a - 2;
      for (uint32_t k = 0; k < rest && k < kLevelContextBins; ++k)
        CabacEncodeDecision(
            cabac, kCtxTransformSkipLevel + static_cast<int32_t>(k), 1);
      if (rest < kLevelContextBins)
        CabacEncodeDecision(
            cabac, kCtxTransformSkipLevel + static_cast<int32_t>(rest), 0);
      else
        CabacEncodeExpGolombBypass(cabac, 2, a - 15);
    }
    CabacEncodeDecision(cabac, kCtxTransformSkipSign, v < 0);
  }
  return count;
}

BlockCopyMvd BlockCopyVector(int32_t mvx,
                             int32_t mvy,
                             int32_t pmx,
                             int32_t pmy) {
  BlockCopyMvd m;
  // Arithmetic shifts of the difference, as the decoder multiplies back.
  m.iCodedX = static_cast<int32_t>((int64_t{mvx} - pmx) >> 2);
  m.iCodedY = static_cast<int32_t>((int64_t{mvy} - pmy) >> 2);
  m.iMvX = static_cast<int32_t>(pmx + 4 * int64_t{m.iCodedX});
  m.iMvY = static_cast<int32_t>(pmy + 4 * int64_t{m.iCodedY});
  return m;
}

bool BlockCopyVectorExact(int32_t mvx, int32_t mvy, int32_t pmx, int32_t pmy) {
  return ((int64_t{mvx} - pmx) & 3) == 0 && ((int64_t{mvy} - pmy) & 3) == 0;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
