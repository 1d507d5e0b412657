#include "codec/h264/encoder/video_processing.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "codec/h264/encoder/block_stats.h"
#include "codec/h264/encoder/denoise.h"
#include "codec/h264/encoder/thread_pool.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

struct Tap {
  int32_t i0;
  int32_t i1;
  int32_t w1;  // weight of i1 in 1/256
};

// Source taps of every output position along one axis.
std::vector<Tap> Taps(int32_t src, int32_t dst) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (int32_t x = 0; x < dst; ++x) {
    // (x + 0.5) * src / dst - 0.5 in 1/256 of a sample.
    const int64_t pos =
        ((2 * static_cast<int64_t>(x) + 1) * src * 256) / (2 * dst) - 128;
    int64_t i0 = pos >= 0 ? pos >> 8 : -1;
    int32_t w1 = static_cast<int32_t>(pos - i0 * 256);
    if (i0 < 0) {
      i0 = 0;
      w1 = 0;
    }
    int64_t i1 = i0 + 1;
    if (i1 >= src) {
      i1 = src - 1;
      if (i0 >= src - 1) {
        i0 = src - 1;
        w1 = 0;
      }
    }
    taps[static_cast<size_t>(x)] = {static_cast<int32_t>(i0),
                                    static_cast<int32_t>(i1), w1};
  }
  return taps;
}

void ScalePlane(const uint8_t* src,
                int32_t src_stride,
                int32_t sw,
                int32_t sh,
                uint8_t* dst,
                int32_t dst_stride,
                int32_t dw,
                int32_t dh) {
  const std::vector<Tap> tx = Taps(sw, dw);
  const std::vector<Tap> ty = Taps(sh, dh);
  for (int32_t y = 0; y < dh; ++y) {
    const Tap& v = ty[static_cast<size_t>(y)];
    const uint8_t* r0 = src + static_cast<ptrdiff_t>(v.i0) * src_stride;
    const uint8_t* r1 = src + static_cast<ptrdiff_t>(v.i1) * src_stride;
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    for (int32_t x = 0; x < dw; ++x) {
      const Tap& h = tx[static_cast<size_t>(x)];
      const int32_t top = r0[h.i0] * (256 - h.w1) + r0[h.i1] * h.w1;
      const int32_t bottom = r1[h.i0] * (256 - h.w1) + r1[h.i1] * h.w1;
      const int32_t sum = top * (256 - v.w1) + bottom * v.w1;
      out[x] = static_cast<uint8_t>((sum + 32768) >> 16);
    }
  }
}

bool ValidMap(const SPixMap* m) {
  return m && m->eFormat == kVpFormatI420 && m->iRectWidth > 0 &&
         m->iRectHeight > 0 && m->pPixel[0] && m->pPixel[1] && m->pPixel[2] &&
         m->iStride[0] >= m->iRectWidth &&
         m->iStride[1] >= (m->iRectWidth + 1) / 2 &&
         m->iStride[2] >= (m->iRectWidth + 1) / 2;
}

class CVpFrameWork : public IWelsVP {
 public:
  int32_t Process(int32_t method, SPixMap* src, SPixMap* dst) override {
    if (method == METHOD_DOWNSAMPLE)
      return DownsampleI420(src, dst);
    if (method == METHOD_DENOISE)
      return DenoiseI420(src);
    // The analyses compare src (current) with dst (the reference).
    if (method == METHOD_SCENE_CHANGE_DETECTION_VIDEO)
      return SceneChangeDetectI420(src, dst, &scene_);
    return kVpUnsupported;
  }
  int32_t Get(int32_t method, void* result) override {
    if (method == METHOD_SCENE_CHANGE_DETECTION_VIDEO && result) {
      *static_cast<SSceneChangeResult*>(result) = scene_;
      return kVpOk;
    }
    return kVpUnsupported;
  }

 private:
  SSceneChangeResult scene_{};

 public:
  int32_t Set(int32_t, void*) override { return kVpUnsupported; }
};

int32_t BlockSad(const uint8_t* a,
                 int32_t as,
                 const uint8_t* b,
                 int32_t bs,
                 int32_t n,
                 int32_t* peak) {
  int32_t sad = 0, top = 0;
  for (int32_t y = 0; y < n; ++y) {
    for (int32_t x = 0; x < n; ++x) {
      const int32_t d = a[y * as + x] - b[y * bs + x];
      const int32_t ad = d < 0 ? -d : d;
      sad += ad;
      top = std::max(top, ad);
    }
  }
  if (peak)
    *peak = top;
  return sad;
}

}  // namespace

int32_t SceneChangeDetectI420(
    const SPixMap* cur,
    const SPixMap* ref,
    SSceneChangeResult* result,
    int32_t (*sad8x8)(const uint8_t*, int32_t, const uint8_t*, int32_t),
    WelsCommon::CWelsThreadPool* pool) {
  if (!ValidMap(cur) || !ValidMap(ref) || !result ||
      cur->iRectWidth != ref->iRectWidth ||
      cur->iRectHeight != ref->iRectHeight)
    return kVpInvalidArg;
  const int32_t w = cur->iRectWidth, h = cur->iRectHeight;
  std::atomic<int32_t> all_blocks{0}, all_changed{0};
  const auto count_rows = [&](int32_t row0, int32_t row1) {
    int32_t blocks = 0, changed = 0;
    for (int32_t by = row0 * 8; by < row1 * 8; by += 8) {
      for (int32_t bx = 0; bx + 8 <= w; bx += 8) {
        const uint8_t* c = cur->pPixel[0] + by * cur->iStride[0] + bx;
        // Only whether some candidate matches counts, so the search stops at
        // the first that does, trying the co-located block first.
        static constexpr int8_t kOffsets[9][2] = {{0, 0},  {-4, -4}, {0, -4},
                                                  {4, -4}, {-4, 0},  {4, 0},
                                                  {-4, 4}, {0, 4},   {4, 4}};
        int32_t best = INT32_MAX;
        for (int32_t k = 0; k < 9 && best > 12 * 64; ++k) {
          const int32_t dx = kOffsets[k][0], dy = kOffsets[k][1];
          if (bx + dx < 0 || by + dy < 0 || bx + dx + 8 > w || by + dy + 8 > h)
            continue;
          const uint8_t* r =
              ref->pPixel[0] + (by + dy) * ref->iStride[0] + bx + dx;
          best = std::min(
              best, sad8x8 ? sad8x8(c, cur->iStride[0], r, ref->iStride[0])
                           : BlockSad(c, cur->iStride[0], r, ref->iStride[0], 8,
                                      nullptr));
        }
        ++blocks;
        changed += best > 12 * 64;
      }
    }
    all_blocks += blocks;
    all_changed += changed;
  };
  const int32_t rows = h / 8;
  WelsCommon::RunRangesOnPool(
      pool, rows, pool ? 4 * (pool->ThreadCount() + 1) : 1, count_rows);
  const int32_t blocks = all_blocks.load(), changed = all_changed.load();
  result->iBlocks = blocks;
  result->iChangedBlocks = changed;
  result->eSceneChangeIdc = blocks > 0 && changed * 4 >= blocks * 3 ? 2
                            : blocks > 0 && changed * 3 >= blocks   ? 1
                                                                    : 0;
  return kVpOk;
}

int32_t BackgroundDetectI420(const SPixMap* cur,
                             const SPixMap* ref,
                             uint8_t* flags) {
  if (!ValidMap(cur) || !ValidMap(ref) || !flags ||
      cur->iRectWidth != ref->iRectWidth ||
      cur->iRectHeight != ref->iRectHeight)
    return kVpInvalidArg;
  const int32_t mb_w = (cur->iRectWidth + 15) / 16;
  const int32_t mb_h = (cur->iRectHeight + 15) / 16;
  for (int32_t my = 0; my < mb_h; ++my) {
    for (int32_t mx = 0; mx < mb_w; ++mx) {
      bool still =
          mx * 16 + 16 <= cur->iRectWidth && my * 16 + 16 <= cur->iRectHeight;
      for (int32_t b = 0; b < 4 && still; ++b) {
        const int32_t x = mx * 16 + (b & 1) * 8, y = my * 16 + (b >> 1) * 8;
        int32_t peak = 0;
        const int32_t sad =
            BlockSad(cur->pPixel[0] + y * cur->iStride[0] + x, cur->iStride[0],
                     ref->pPixel[0] + y * ref->iStride[0] + x, ref->iStride[0],
                     8, &peak);
        still = sad <= 2 * 64 && peak <= 24;
      }
      for (int32_t p = 1; p < 3 && still; ++p) {
        const int32_t x = mx * 8, y = my * 8;
        still =
            BlockSad(cur->pPixel[p] + y * cur->iStride[p] + x, cur->iStride[p],
                     ref->pPixel[p] + y * ref->iStride[p] + x, ref->iStride[p],
                     8, nullptr) <= 2 * 64;
      }
      flags[my * mb_w + mx] = still ? 1 : 0;
    }
  }
  return kVpOk;
}

int32_t VaaStatisticsI420(const SPixMap* cur,
                          const SPixMap* ref,
                          SVaaStatistics* out) {
  if (!ValidMap(cur) || !ValidMap(ref) || !out || !out->pSad8x8 ||
      !out->pSum16x16 || !out->pSumOfSquare16x16 ||
      cur->iRectWidth != ref->iRectWidth ||
      cur->iRectHeight != ref->iRectHeight)
    return kVpInvalidArg;
  const int32_t mb_w = (cur->iRectWidth + 15) / 16;
  const int32_t mb_h = (cur->iRectHeight + 15) / 16;
  const uint8_t* c = cur->pPixel[0];
  const uint8_t* r = ref->pPixel[0];
  const int32_t cs = cur->iStride[0], rs = ref->iStride[0];
  const BlockStatsKernels& stats = BlockStatsKernelsBest();
  for (int32_t my = 0; my < mb_h; ++my) {
    for (int32_t mx = 0; mx < mb_w; ++mx) {
      const int32_t mb = my * mb_w + mx;
      int32_t sad[4] = {}, sum = 0, sq = 0, ssd = 0;
      const int32_t x_end = std::min(mx * 16 + 16, cur->iRectWidth);
      const int32_t y_end = std::min(my * 16 + 16, cur->iRectHeight);
      if (x_end - mx * 16 == 16 && y_end - my * 16 == 16) {
        Mb16Stats m;
        stats.against(c + my * 16 * cs + mx * 16, cs,
                      r + my * 16 * rs + mx * 16, rs, &m);
        std::copy(m.sad8x8, m.sad8x8 + 4, sad);
        sum = m.sum;
        sq = m.sum_sq;
        ssd = m.ssd;
      } else {
        // A block cut by the picture's edge.
        for (int32_t y = my * 16; y < y_end; ++y) {
          for (int32_t x = mx * 16; x < x_end; ++x) {
            const int32_t a = c[y * cs + x], d = a - r[y * rs + x];
            sad[((y - my * 16) >> 3) * 2 + ((x - mx * 16) >> 3)] += std::abs(d);
            sum += a;
            sq += a * a;
            ssd += d * d;
          }
        }
      }
      for (int32_t b = 0; b < 4; ++b)
        out->pSad8x8[mb * 4 + b] = sad[b];
      out->pSum16x16[mb] = sum;
      out->pSumOfSquare16x16[mb] = sq;
      if (out->pSsd16x16)
        out->pSsd16x16[mb] = ssd;
    }
  }
  return kVpOk;
}

int32_t DownsampleI420(const SPixMap* src, SPixMap* dst) {
  if (!ValidMap(src) || !ValidMap(dst))
    return kVpInvalidArg;
  ScalePlane(src->pPixel[0], src->iStride[0], src->iRectWidth, src->iRectHeight,
             dst->pPixel[0], dst->iStride[0], dst->iRectWidth,
             dst->iRectHeight);
  for (int p = 1; p < 3; ++p) {
    ScalePlane(src->pPixel[p], src->iStride[p], (src->iRectWidth + 1) / 2,
               (src->iRectHeight + 1) / 2, dst->pPixel[p], dst->iStride[p],
               (dst->iRectWidth + 1) / 2, (dst->iRectHeight + 1) / 2);
  }
  return kVpOk;
}

IWelsVP* CreateVpInterface(int32_t version) {
  if (version != kVpInterfaceVersion)
    return nullptr;
  return new (std::nothrow) CVpFrameWork();
}

void DestroyVpInterface(IWelsVP* vp, int32_t) {
  delete vp;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
