/*
 * Measures how much a picture's luma differs from a reference, or from its own block means, to
 * give rate control a complexity figure. Each macroblock yields one sum, which goes into the frame
 * total and, in the group modes, into its group's entry. The sums may be computed on a thread
 * pool, but they are added up on the calling thread, so the result is the same either way.
 * RcComplexityMode picks which measure a rate control mode uses.
 */
#include "codec/h264/encoder/complexity_analysis.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "codec/h264/encoder/block_stats.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/thread_pool.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Invalid arguments return before anything in `a` is written. A reference is required except in
// the variance mode, even when ready-made 8x8 sums are supplied.
int32_t ComplexityAnalysisI420(const SPixMap* cur,
                               const SPixMap* ref,
                               SComplexityAnalysis* a,
                               WelsCommon::CWelsThreadPool* pool) {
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
  // Group entries are accumulated below, so old values have to go first.
  if (gom)
    std::fill(a->pGomComplexity, a->pGomComplexity + a->iGomCount, 0);
  const int32_t w = cur->iRectWidth, h = cur->iRectHeight;
  // Sizes round up to whole macroblocks: 1080 lines make 68 rows, the last only 8 lines high.
  const int32_t mb_w = (w + 15) / 16, mb_h = (h + 15) / 16;
  const int32_t cs = cur->iStride[0];
  const int32_t rs = ref ? ref->iStride[0] : 0;
  const BlockStatsKernels& stats = BlockStatsKernelsBest();
  // The measure of macroblock (mx, my).
  const auto measure = [&](int32_t mx, int32_t my) {
    const int32_t x0 = mx * 16, y0 = my * 16;
    const int32_t bw = std::min(16, w - x0), bh = std::min(16, h - y0);
    const uint8_t* c = cur->pPixel[0] + y0 * cs + x0;
    int32_t sum = 0;
    // Ready-made sums hold four values per macroblock in raster order and spare reading the
    // pixels.
    if (!intra && a->pSad8x8) {
      const int32_t* q = a->pSad8x8 + static_cast<size_t>(my * mb_w + mx) * 4;
      return q[0] + q[1] + q[2] + q[3];
    }
    if (bw == 16 && bh == 16) {
      if (intra) {
        int32_t s = 0, sq = 0;
        stats.moments(c, cs, &s, &sq);
        // Adding 128 rounds the mean of 256 pixels; it cannot pass 255, so the cast loses nothing.
        sum = stats.sad_to_value(c, cs, static_cast<uint8_t>((s + 128) / 256));
      } else {
        sum = stats.sad(c, cs, ref->pPixel[0] + y0 * rs + x0, rs);
      }
    } else if (intra) {
      int32_t s = 0;
      for (int32_t y = 0; y < bh; ++y)
        for (int32_t x = 0; x < bw; ++x)
          s += c[y * cs + x];
      // Edge blocks divide by their real pixel count, with the same rounding: a sum of 1000 over
      // 128 pixels gives 8.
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
    return sum;
  };
  // With helpers the macroblocks are measured in row bands on the pool and
  // summed here in raster order, as on one thread.
  std::vector<int32_t> sums;
  if (pool && pool->ThreadCount() > 1) {
    try {
      sums.resize(static_cast<size_t>(mb_w) * mb_h);
    } catch (const std::bad_alloc&) {
      // An empty vector is the sign to measure inline, so running out of memory costs only speed.
      sums.clear();
    }
  }
  if (!sums.empty())
    WelsCommon::RunRangesOnPool(
        pool, mb_h, std::min(mb_h, 4 * pool->ThreadCount()),
        [&](int32_t r0, int32_t r1) {
          // Bands cover separate rows and each macroblock has its own slot, so the workers need no
          // lock.
          for (int32_t my = r0; my < r1; ++my)
            for (int32_t mx = 0; mx < mb_w; ++mx)
              sums[static_cast<size_t>(my) * mb_w + mx] = measure(mx, my);
        });
  int64_t total = 0;
  for (int32_t my = 0; my < mb_h; ++my) {
    for (int32_t mx = 0; mx < mb_w; ++mx) {
      const int32_t sum = sums.empty()
                              ? measure(mx, my)
                              : sums[static_cast<size_t>(my) * mb_w + mx];
      total += sum;
      if (gom) {
        // The last group takes in any remainder: with 40 macroblocks per group and 3 groups,
        // macroblock 130 would be group 3 and goes to group 2.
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

// Quality mode needs only a frame figure, and none for intra pictures; bitrate and timestamp modes
// need figures per group, using the variance measure for intra pictures, which have no reference.
int32_t RcComplexityMode(int32_t rc_mode, bool intra) {
  if (rc_mode == RC_QUALITY_MODE)
    return intra ? kComplexityNone : kComplexityFrameSad;
  if (rc_mode == RC_BITRATE_MODE || rc_mode == RC_TIMESTAMP_MODE)
    return intra ? kComplexityGomVariance : kComplexityGomSad;
  return kComplexityNone;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
