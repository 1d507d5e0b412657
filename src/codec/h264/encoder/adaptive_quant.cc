#include "codec/h264/encoder/adaptive_quant.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "codec/h264/encoder/block_stats.h"
#include "codec/h264/encoder/thread_pool.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

struct AqBlockStats {
  double variance;   // luma
  double texture;    // the variance over the macroblock's three planes
  double deviation;  // mean absolute deviation around the mean
  double motion;     // mean absolute difference against the previous source
};

// Sum of squared deviations from their mean of the chroma samples of the
// macroblock at (x0, y0) in luma samples, both planes, and their count.
void AqChromaEnergy(const SPixMap* cur,
                    int32_t x0,
                    int32_t y0,
                    double* energy,
                    int32_t* count) {
  *energy = 0;
  *count = 0;
  const int32_t cx0 = x0 / 2, cy0 = y0 / 2;
  const int32_t cx1 = std::min(cx0 + 8, (cur->iRectWidth + 1) / 2);
  const int32_t cy1 = std::min(cy0 + 8, (cur->iRectHeight + 1) / 2);
  const bool whole = cx1 - cx0 == 8 && cy1 - cy0 == 8;
  for (int32_t p = 1; p < 3; ++p) {
    int32_t sum = 0, sum_sq = 0;
    if (whole)
      BlockStatsKernelsBest().moments8x8(
          cur->pPixel[p] + static_cast<std::ptrdiff_t>(cy0) * cur->iStride[p] +
              cx0,
          cur->iStride[p], &sum, &sum_sq);
    for (int32_t y = whole ? cy1 : cy0; y < cy1; ++y) {
      const uint8_t* c =
          cur->pPixel[p] + static_cast<std::ptrdiff_t>(y) * cur->iStride[p];
      for (int32_t x = cx0; x < cx1; ++x) {
        sum += c[x];
        sum_sq += c[x] * c[x];
      }
    }
    const int32_t n = (cx1 - cx0) * (cy1 - cy0);
    // n * sum_sq - sum^2 is exact in 64 bits; the division is the only
    // rounding, the same on every thread.
    if (n > 0)
      *energy += static_cast<double>(static_cast<int64_t>(n) * sum_sq -
                                     static_cast<int64_t>(sum) * sum) /
                 n;
    *count += n;
  }
}

// The texture the macroblock's QP acts on: its QP quantises luma and
// chroma alike, so detail in either masks the coding noise. A variance per
// sample over the three planes, each chroma sample weighing half a luma
// sample (colour detail is seen less finely); luma alone for a map without
// chroma planes.
double AqTexture(const SPixMap* cur,
                 int32_t x0,
                 int32_t y0,
                 double luma_variance,
                 int32_t luma_count) {
  if (!cur->pPixel[1] || !cur->pPixel[2])
    return luma_variance;
  double chroma = 0;
  int32_t n = 0;
  AqChromaEnergy(cur, x0, y0, &chroma, &n);
  return (2.0 * luma_variance * luma_count + chroma) / (2 * luma_count + n);
}

AqBlockStats AqMeasureBlock(const SPixMap* cur,
                            const SPixMap* prev,
                            int32_t x0,
                            int32_t y0,
                            bool deviation) {
  const int32_t x1 = std::min(x0 + 16, cur->iRectWidth);
  const int32_t y1 = std::min(y0 + 16, cur->iRectHeight);
  const int32_t n = (x1 - x0) * (y1 - y0);
  const int32_t stride = cur->iStride[0];
  if (n == 256) {
    // A whole block: its mean is a multiple of 1 / 256, so every term of
    // the deviation and their sum are exact in a double, and the integer
    // sum below gives the very same value.
    const BlockStatsKernels& k = BlockStatsKernelsBest();
    const uint8_t* c =
        cur->pPixel[0] + static_cast<std::ptrdiff_t>(y0) * stride + x0;
    int32_t sum = 0, sum_sq = 0;
    k.moments(c, stride, &sum, &sum_sq);
    const int32_t diff =
        prev
            ? k.sad(c, stride,
                    prev->pPixel[0] +
                        static_cast<std::ptrdiff_t>(y0) * prev->iStride[0] + x0,
                    prev->iStride[0])
            : 0;
    AqBlockStats s{};
    const double mean = static_cast<double>(sum) / n;
    s.variance = std::max(0.0, static_cast<double>(sum_sq) / n - mean * mean);
    s.texture = AqTexture(cur, x0, y0, s.variance, n);
    // Only the MB-tree offset reads the deviation.
    s.deviation =
        deviation
            ? static_cast<double>(k.deviation256(c, stride, sum)) / 256.0 / n
            : 0.0;
    s.motion = static_cast<double>(diff) / n;
    return s;
  }
  int64_t sum = 0, sum_sq = 0, diff = 0;
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t* c = cur->pPixel[0] + static_cast<std::ptrdiff_t>(y) * stride;
    const uint8_t* p = prev ? prev->pPixel[0] + static_cast<std::ptrdiff_t>(y) *
                                                    prev->iStride[0]
                            : nullptr;
    for (int32_t x = x0; x < x1; ++x) {
      sum += c[x];
      sum_sq += c[x] * c[x];
      if (p)
        diff += std::abs(c[x] - p[x]);
    }
  }
  AqBlockStats s{};
  const double mean = static_cast<double>(sum) / n;
  s.variance = std::max(0.0, static_cast<double>(sum_sq) / n - mean * mean);
  s.texture = AqTexture(cur, x0, y0, s.variance, n);
  double dev = 0;
  for (int32_t y = y0; y < y1 && deviation; ++y) {
    const uint8_t* c = cur->pPixel[0] + static_cast<std::ptrdiff_t>(y) * stride;
    for (int32_t x = x0; x < x1; ++x)
      dev += std::fabs(c[x] - mean);
  }
  s.deviation = dev / n;
  s.motion = static_cast<double>(diff) / n;
  return s;
}

// kVpOk when `aq` can be measured on `cur` (and `prev`), with the picture's
// size in macroblocks.
int32_t AqCheck(const SPixMap* cur,
                const SPixMap* prev,
                const SAdaptiveQuantAnalysis* aq,
                int32_t* mb_w,
                int32_t* mb_h) {
  if (!cur || !aq || !cur->pPixel[0] || cur->iRectWidth <= 0 ||
      cur->iRectHeight <= 0 || !aq->pDeltaQp || (aq->bMbTree && !aq->pMbtreeQp))
    return kVpInvalidArg;
  if (prev && (!prev->pPixel[0] || prev->iRectWidth != cur->iRectWidth ||
               prev->iRectHeight != cur->iRectHeight))
    return kVpInvalidArg;
  *mb_w = (cur->iRectWidth + 15) / 16;
  *mb_h = (cur->iRectHeight + 15) / 16;
  if (aq->iMbCount < *mb_w * *mb_h)
    return kVpInvalidArg;
  return kVpOk;
}

// Measures macroblock `mb` into `e` (texture, motion, MB-tree offset, as
// doubles for the sums).
void AqMeasureMb(const SPixMap* cur,
                 const SPixMap* prev,
                 const SAdaptiveQuantAnalysis* aq,
                 int32_t mb_w,
                 int32_t mb,
                 double* e) {
  const double tuning = std::max(aq->iTuning, 1);
  float* const motion_delta = aq->pMotionTextureIndexToDeltaQp;
  // The motion against the previous picture feeds the motion-texture
  // deltas and the MB-tree offset; with neither wanted it is not measured.
  const SPixMap* const motion_prev =
      motion_delta || aq->bMbTree ? prev : nullptr;
  const AqBlockStats s = AqMeasureBlock(cur, motion_prev, (mb % mb_w) * 16,
                                        (mb / mb_w) * 16, aq->bMbTree && prev);
  e[0] = std::log2(s.texture + tuning);
  e[1] = 0;
  if (motion_delta) {
    const double sd = std::sqrt(s.variance) + s.motion;
    e[1] = std::log2(sd * sd + tuning);
  }
  e[2] = 0;
  if (aq->bMbTree) {
    if (prev) {
      const double kept =
          1.0 - std::min(s.motion / std::max(s.deviation, 1.0), 1.0);
      e[2] =
          aq->fStrength / 2.0 * std::log2(std::max(1.0 - kept, 1.0 / tuning));
    }
  }
}

// Macroblock `mb`'s figures into the output arrays, and into the sums.
void AqStore(SAdaptiveQuantAnalysis* aq,
             int32_t mb,
             const double* e,
             double sums[3]) {
  aq->pDeltaQp[mb] = static_cast<float>(e[0]);
  if (aq->pMotionTextureIndexToDeltaQp)
    aq->pMotionTextureIndexToDeltaQp[mb] = static_cast<float>(e[1]);
  if (aq->bMbTree)
    aq->pMbtreeQp[mb] = static_cast<float>(e[2]);
  sums[0] += e[0];
  sums[1] += e[1];
  if (aq->bMbTree)
    sums[2] += e[2];
}

// The deltas around the means of the texture and motion figures, summed
// in macroblock order (the same doubles however the rows were measured).
void AqFinish(SAdaptiveQuantAnalysis* aq, int32_t mbs, const double sums[3]) {
  const double half = aq->fStrength / 2.0;
  float* const motion_delta = aq->pMotionTextureIndexToDeltaQp;
  const double mean_tex = sums[0] / mbs, mean_mot = sums[1] / mbs;
  double sum_delta = 0;
  for (int32_t mb = 0; mb < mbs; ++mb) {
    const double d = std::clamp(half * (aq->pDeltaQp[mb] - mean_tex),
                                -double{kAqMaxDelta}, double{kAqMaxDelta});
    aq->pDeltaQp[mb] = static_cast<float>(d);
    sum_delta += d;
    if (motion_delta)
      motion_delta[mb] = static_cast<float>(
          std::clamp(half * (motion_delta[mb] - mean_mot), -double{kAqMaxDelta},
                     double{kAqMaxDelta}));
  }
  aq->fAverDeltaQp = static_cast<float>(sum_delta / mbs);
  aq->fAverMbtreeOffset =
      aq->bMbTree ? static_cast<float>(sums[2] / mbs) : 0.0f;
}

}  // namespace

int32_t AdaptiveQuantI420(const SPixMap* cur,
                          const SPixMap* prev,
                          SAdaptiveQuantAnalysis* aq,
                          WelsCommon::CWelsThreadPool* pool) {
  int32_t mb_w = 0, mb_h = 0;
  if (AqCheck(cur, prev, aq, &mb_w, &mb_h) != kVpOk)
    return kVpInvalidArg;
  const int32_t mbs = mb_w * mb_h;
  double sums[3] = {0, 0, 0};
  std::vector<double> energies;
  if (pool && pool->ThreadCount() > 1) {
    try {
      energies.resize(static_cast<size_t>(mbs) * 3);
    } catch (const std::bad_alloc&) {
      energies.clear();  // measured on this thread alone below
    }
  }
  if (!energies.empty()) {
    // Rows of macroblocks on the pool; the sums then run in macroblock
    // order, so the means are the very doubles one thread gets.
    WelsCommon::RunRangesOnPool(
        pool, mb_h, std::min(mb_h, 4 * pool->ThreadCount()),
        [&](int32_t r0, int32_t r1) {
          for (int32_t mb = r0 * mb_w; mb < r1 * mb_w; ++mb)
            AqMeasureMb(cur, prev, aq, mb_w, mb,
                        &energies[static_cast<size_t>(mb) * 3]);
        });
    for (int32_t mb = 0; mb < mbs; ++mb)
      AqStore(aq, mb, &energies[static_cast<size_t>(mb) * 3], sums);
  } else {
    for (int32_t mb = 0; mb < mbs; ++mb) {
      double e[3];
      AqMeasureMb(cur, prev, aq, mb_w, mb, e);
      AqStore(aq, mb, e, sums);
    }
  }
  AqFinish(aq, mbs, sums);
  return kVpOk;
}

int32_t AdaptiveQuantMeasureRows(const SPixMap* cur,
                                 const SPixMap* prev,
                                 const SAdaptiveQuantAnalysis* aq,
                                 int32_t r0,
                                 int32_t r1,
                                 double* energies) {
  int32_t mb_w = 0, mb_h = 0;
  if (AqCheck(cur, prev, aq, &mb_w, &mb_h) != kVpOk || !energies || r0 < 0 ||
      r1 > mb_h || r0 > r1)
    return kVpInvalidArg;
  for (int32_t mb = r0 * mb_w; mb < r1 * mb_w; ++mb)
    AqMeasureMb(cur, prev, aq, mb_w, mb,
                energies + static_cast<size_t>(mb) * 3);
  return kVpOk;
}

int32_t AdaptiveQuantFinish(const SPixMap* cur,
                            SAdaptiveQuantAnalysis* aq,
                            const double* energies) {
  int32_t mb_w = 0, mb_h = 0;
  if (AqCheck(cur, nullptr, aq, &mb_w, &mb_h) != kVpOk || !energies)
    return kVpInvalidArg;
  const int32_t mbs = mb_w * mb_h;
  double sums[3] = {0, 0, 0};
  for (int32_t mb = 0; mb < mbs; ++mb)
    AqStore(aq, mb, energies + static_cast<size_t>(mb) * 3, sums);
  AqFinish(aq, mbs, sums);
  return kVpOk;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
