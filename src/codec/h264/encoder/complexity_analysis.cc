#include "codec/h264/encoder/complexity_analysis.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "codec/h264/encoder/block_stats.h"
#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

int32_t ComplexityAnalysisI420(const SPixMap* cur,
                               const SPixMap* ref,
                               SComplexityAnalysis* a) {
  if (!cur || !a || !cur->pPixel[0] || cur->iRectWidth <= 0 ||
      cur->iRectHeight <= 0)
    return kVpInvalidArg;
  const bool intra = a->iMode == kComplexityGomVariance;
  const bool gom = a->iMode == kComplexityGomSad || intra;
  if (a->iMode != kComplexityFrameSad && !gom)
    return kVpInvalidArg;
  if (!intra && (!ref || !ref->pPixel[0]))
    return kVpInvalidArg;
  if (gom && (!a->pGomComplexity || a->iGomCount <= 0 || a->iMbsPerGom <= 0))
    return kVpInvalidArg;
  if (gom)
    std::fill(a->pGomComplexity, a->pGomComplexity + a->iGomCount, 0);
  const int32_t w = cur->iRectWidth, h = cur->iRectHeight;
  const int32_t mb_w = (w + 15) / 16, mb_h = (h + 15) / 16;
  const int32_t cs = cur->iStride[0];
  const int32_t rs = ref ? ref->iStride[0] : 0;
  const BlockStatsKernels& stats = BlockStatsKernelsBest();
  int64_t total = 0;
  for (int32_t my = 0; my < mb_h; ++my) {
    for (int32_t mx = 0; mx < mb_w; ++mx) {
      const int32_t x0 = mx * 16, y0 = my * 16;
      const int32_t bw = std::min(16, w - x0), bh = std::min(16, h - y0);
      const uint8_t* c = cur->pPixel[0] + y0 * cs + x0;
      int32_t sum = 0;
      if (bw == 16 && bh == 16) {
        if (intra) {
          int32_t s = 0, sq = 0;
          stats.moments(c, cs, &s, &sq);
          sum =
              stats.sad_to_value(c, cs, static_cast<uint8_t>((s + 128) / 256));
        } else {
          sum = stats.sad(c, cs, ref->pPixel[0] + y0 * rs + x0, rs);
        }
      } else if (intra) {
        int32_t s = 0;
        for (int32_t y = 0; y < bh; ++y)
          for (int32_t x = 0; x < bw; ++x)
            s += c[y * cs + x];
        const int32_t n = bw * bh;
        const int32_t mean = (s + n / 2) / n;
        for (int32_t y = 0; y < bh; ++y)
          for (int32_t x = 0; x < bw; ++x)
            sum += std::abs(c[y * cs + x] - mean);
      } else {
        const uint8_t* r = ref->pPixel[0] + y0 * rs + x0;
        for (int32_t y = 0; y < bh; ++y)
          for (int32_t x = 0; x < bw; ++x)
            sum += std::abs(c[y * cs + x] - r[y * rs + x]);
      }
      total += sum;
      if (gom) {
        const int32_t g =
            std::min((my * mb_w + mx) / a->iMbsPerGom, a->iGomCount - 1);
        // A whole-picture group of a very large picture would pass 2^31.
        a->pGomComplexity[g] = static_cast<int32_t>(
            std::min<int64_t>(int64_t{a->pGomComplexity[g]} + sum, INT32_MAX));
      }
    }
  }
  a->iFrameComplexity = total;
  return kVpOk;
}

int32_t RcComplexityMode(int32_t rc_mode, bool intra) {
  if (rc_mode == RC_QUALITY_MODE)
    return intra ? kComplexityNone : kComplexityFrameSad;
  if (rc_mode == RC_BITRATE_MODE || rc_mode == RC_TIMESTAMP_MODE)
    return intra ? kComplexityGomVariance : kComplexityGomSad;
  return kComplexityNone;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
