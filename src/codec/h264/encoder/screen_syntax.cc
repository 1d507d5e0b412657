#include "codec/h264/encoder/screen_syntax.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace screen_syntax {

// Entries of the rotated 4x4 array in coding order.
constexpr int32_t kTransformSkipScan[16] = {0, 1,  4,  5,  8, 2,  6,  3,
                                            9, 12, 13, 10, 7, 11, 14, 15};
constexpr int32_t kSigPair[16][2] = {
    {0, 0}, {0, 0}, {0, 1}, {1, 2}, {2, 3}, {1, 3},   {3, 5},   {5, 6},
    {3, 4}, {4, 8}, {8, 9}, {6, 8}, {6, 7}, {11, 12}, {10, 11}, {13, 14}};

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
  int32_t count = 0;
  for (int32_t i = 0; i < 16; ++i)
    count += coded[i] != 0;
  CabacEncodeDecision(cabac, cbf_ctx, count != 0);
  if (count == 0)
    return 0;
  if (flag_coded)
    CabacEncodeDecision(cabac, kCtxTransformSkipFlag, 1);
  struct EngineSink {
    CabacEngine* e;
    void Decision(int32_t ctx, uint32_t bin) {
      CabacEncodeDecision(e, ctx, bin);
    }
    void ExpGolombBypass(int32_t k, uint32_t v) {
      CabacEncodeExpGolombBypass(e, k, v);
    }
  } sink{cabac};
  WriteTransformSkipBins(sink, coded);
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
