#include "codec/h264/encoder/video_processing.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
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

namespace {

using Sad8x8Fn = int32_t (*)(const uint8_t*, int32_t, const uint8_t*, int32_t);

int32_t Sad8x8(Sad8x8Fn sad8x8,
               const uint8_t* a,
               int32_t as,
               const uint8_t* b,
               int32_t bs) {
  return sad8x8 ? sad8x8(a, as, b, bs) : BlockSad(a, as, b, bs, 8, nullptr);
}

// A block matches when its mean absolute difference is at most 12.
constexpr int32_t kMatchedSad = 12 * 64;

// Luma reduced 4:1 each way, each sample the rounded mean of its 4x4 block.
std::vector<uint8_t> Reduce4(const SPixMap* m, int32_t dw, int32_t dh) {
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh);
  const auto block = [](const uint8_t* p, int32_t stride) {
    int32_t sum = 0;
    for (int32_t r = 0; r < 4; ++r)
      sum += p[r * stride] + p[r * stride + 1] + p[r * stride + 2] +
             p[r * stride + 3];
    return static_cast<uint8_t>((sum + 8) >> 4);
  };
  for (int32_t y = 0; y < dh; ++y) {
    const uint8_t* row = m->pPixel[0] + 4 * y * m->iStride[0];
    uint8_t* o = &out[static_cast<size_t>(y) * dw];
    int32_t x = 0;
    // Four outputs at a time in fixed-length loops the compiler vectorises.
    for (; x + 4 <= dw; x += 4) {
      uint16_t col[16] = {};
      for (int32_t r = 0; r < 4; ++r) {
        const uint8_t* p = row + r * m->iStride[0] + 4 * x;
        for (int32_t k = 0; k < 16; ++k)
          col[k] = static_cast<uint16_t>(col[k] + p[k]);
      }
      for (int32_t j = 0; j < 4; ++j)
        o[x + j] = static_cast<uint8_t>((col[4 * j] + col[4 * j + 1] +
                                         col[4 * j + 2] + col[4 * j + 3] + 8) >>
                                        4);
    }
    for (; x < dw; ++x)
      o[x] = block(row + 4 * x, m->iStride[0]);
  }
  return out;
}

// Up to n evenly spread starts of an 8-wide block along an extent.
std::vector<int32_t> Spread(int32_t extent, int32_t n) {
  std::vector<int32_t> at;
  const int32_t room = extent - 8;
  if (room < 0)
    return at;
  n = std::max<int32_t>(1, std::min<int32_t>(n, extent / 8));
  for (int32_t i = 0; i < n; ++i)
    at.push_back(n == 1 ? room / 2 : room * i / (n - 1));
  return at;
}

// The best whole-sample vector so far: the most sample blocks matched,
// then the lowest SAD.
struct BestVector {
  int32_t matched = -1;
  int64_t sad = 0;
  int32_t x = 0, y = 0;
  int32_t blocks = 0;  // of the sample, those the vector keeps inside
};

// The blocks the nearby candidates left changed, by 8x8 block in raster
// order, and their sample the global vector is judged on.
struct ChangedBlocks {
  const std::vector<uint8_t>& map;
  int32_t cols;
  std::vector<std::pair<int32_t, int32_t>> sample;  // (x, y) in samples

  ChangedBlocks(const std::vector<uint8_t>& m, int32_t c, int32_t w, int32_t h)
      : map(m), cols(c) {
    for (const int32_t y : Spread(h, 8)) {
      for (const int32_t x : Spread(w, 8)) {
        if (map[static_cast<size_t>(y / 8) * cols + x / 8])
          sample.emplace_back(x & ~7, y & ~7);
      }
    }
  }
};

// Tries every whole-sample vector within +-4 of (x0, y0) at full
// resolution on the sample of changed blocks, keeping the best in `best`.
// True when some vector there matches most of the sample it can reach.
bool RefineVector(const SPixMap* cur,
                  const SPixMap* ref,
                  Sad8x8Fn sad8x8,
                  const ChangedBlocks& changed,
                  int32_t x0,
                  int32_t y0,
                  BestVector* best) {
  const int32_t w = cur->iRectWidth, h = cur->iRectHeight;
  bool most = false;
  for (int32_t y = y0 - 4; y <= y0 + 4; ++y) {
    for (int32_t x = x0 - 4; x <= x0 + 4; ++x) {
      int32_t matched = 0, n = 0;
      int64_t total = 0;
      for (const auto& [bx, by] : changed.sample) {
        if (by + y < 0 || by + y + 8 > h || bx + x < 0 || bx + x + 8 > w)
          continue;
        const int32_t sad = Sad8x8(
            sad8x8, cur->pPixel[0] + by * cur->iStride[0] + bx, cur->iStride[0],
            ref->pPixel[0] + (by + y) * ref->iStride[0] + bx + x,
            ref->iStride[0]);
        matched += sad <= kMatchedSad;
        total += sad;
        ++n;
      }
      most = most || (n > 0 && 2 * matched >= n);
      if (matched > best->matched ||
          (matched == best->matched && total < best->sad))
        *best = {matched, total, x, y, n};
    }
  }
  return most;
}

// The one vector (whole samples) that moves `ref` onto `cur` best, or
// false when none is worth a second count. The last picture's vector is
// tried first (a pan changes speed slowly); else a search over +-64
// samples on the 4:1 reduced pictures, whose few best vectors are refined
// at full resolution. Each step looks at a fixed sample of blocks, so the
// cost does not grow with the picture.
bool GlobalVector(const SPixMap* cur,
                  const SPixMap* ref,
                  Sad8x8Fn sad8x8,
                  const ChangedBlocks& changed,
                  const SSceneChangeResult* previous,
                  int32_t* vx,
                  int32_t* vy) {
  BestVector best;
  // A vector that matches under an eighth of the changed blocks it is
  // tried on would leave the picture about as changed: no second count.
  const auto found = [&] {
    *vx = best.x;
    *vy = best.y;
    return best.blocks > 0 && 8 * best.matched >= best.blocks;
  };
  if (previous && previous->bGlobalMv &&
      RefineVector(cur, ref, sad8x8, changed, previous->iGlobalMvX,
                   previous->iGlobalMvY, &best))
    return found();
  const int32_t w = cur->iRectWidth, h = cur->iRectHeight;
  const int32_t dw = w / 4, dh = h / 4;
  if (dw < 16 || dh < 16)
    return found();
  const std::vector<uint8_t> rc = Reduce4(cur, dw, dh);
  const std::vector<uint8_t> rr = Reduce4(ref, dw, dh);
  const std::vector<int32_t> cx = Spread(dw, 8), cy = Spread(dh, 6);
  const int32_t blocks = static_cast<int32_t>(cx.size() * cy.size());
  constexpr int32_t kRange = 16;
  // The few best reduced vectors go on to the full-resolution check: fine
  // texture reduced 4:1 keeps little of itself, and its best match there is
  // not always the true one.
  constexpr int32_t kKeep = 6;
  struct Coarse {
    int64_t sad;
    int32_t n, x, y;
  };
  std::vector<Coarse> kept;
  for (int32_t y = -kRange; y <= kRange; ++y) {
    for (int32_t x = -kRange; x <= kRange; ++x) {
      int64_t total = 0;
      int32_t n = 0;
      for (const int32_t by : cy) {
        if (by + y < 0 || by + y + 8 > dh)
          continue;
        for (const int32_t bx : cx) {
          if (bx + x < 0 || bx + x + 8 > dw)
            continue;
          total += Sad8x8(sad8x8, &rc[static_cast<size_t>(by) * dw + bx], dw,
                          &rr[static_cast<size_t>(by + y) * dw + bx + x], dw);
          ++n;
        }
      }
      // The mean over the blocks that stay inside, judged only where at
      // least half of them do.
      if (2 * n < blocks)
        continue;
      const Coarse c{total, n, x, y};
      auto at = std::find_if(kept.begin(), kept.end(), [&](const Coarse& k) {
        return c.sad * k.n < k.sad * c.n;
      });
      if (at - kept.begin() < kKeep) {
        kept.insert(at, c);
        if (static_cast<int32_t>(kept.size()) > kKeep)
          kept.pop_back();
      }
    }
  }
  for (const Coarse& c : kept) {
    if (RefineVector(cur, ref, sad8x8, changed, 4 * c.x, 4 * c.y, &best))
      break;
  }
  return found();
}

}  // namespace

int32_t SceneChangeDetectI420(const SPixMap* cur,
                              const SPixMap* ref,
                              SSceneChangeResult* result,
                              Sad8x8Fn sad8x8,
                              WelsCommon::CWelsThreadPool* pool,
                              const SSceneChangeResult* previous) {
  if (!ValidMap(cur) || !ValidMap(ref) || !result ||
      cur->iRectWidth != ref->iRectWidth ||
      cur->iRectHeight != ref->iRectHeight)
    return kVpInvalidArg;
  const int32_t w = cur->iRectWidth, h = cur->iRectHeight;
  // Candidate offsets of a block: the co-located block and its eight
  // neighbours 4 samples away; in a second count, of the blocks the first
  // left changed, the same nine around a global vector.
  static constexpr int8_t kOffsets[9][2] = {{0, 0},  {-4, -4}, {0, -4},
                                            {4, -4}, {-4, 0},  {4, 0},
                                            {-4, 4}, {0, 4},   {4, 4}};
  const int32_t cols = w / 8, rows = h / 8;
  std::vector<uint8_t> changed_map(static_cast<size_t>(cols) * rows);
  const BlockStatsKernels& stats = BlockStatsKernelsBest();
  const int32_t cs = cur->iStride[0], rs = ref->iStride[0];
  const auto count = [&](bool global, int32_t gx, int32_t gy) {
    std::atomic<int32_t> all_changed{0};
    const int32_t ox = global ? gx : 0, oy = global ? gy : 0;
    // Where every candidate lies inside the picture they are the same
    // nine offsets.
    std::ptrdiff_t all[9];
    for (int32_t k = 0; k < 9; ++k)
      all[k] = static_cast<std::ptrdiff_t>(oy + kOffsets[k][1]) * rs + ox +
               kOffsets[k][0];
    const auto count_rows = [&](int32_t row0, int32_t row1) {
      int32_t c = 0;
      for (int32_t row = row0; row < row1; ++row) {
        const int32_t by = row * 8;
        const bool rows_inside = by + oy - 4 >= 0 && by + oy + 12 <= h;
        for (int32_t col = 0; col < cols; ++col) {
          uint8_t& mark = changed_map[static_cast<size_t>(row) * cols + col];
          if (global && !mark)
            continue;
          const int32_t bx = col * 8;
          const uint8_t* s = cur->pPixel[0] + by * cs + bx;
          const uint8_t* r = ref->pPixel[0] + by * rs + bx;
          // Only whether some candidate matches counts, so the search stops
          // at the first that does.
          std::ptrdiff_t inside[9];
          const std::ptrdiff_t* at = all;
          int32_t n = 9;
          if (!rows_inside || bx + ox - 4 < 0 || bx + ox + 12 > w) {
            n = 0;
            for (int32_t k = 0; k < 9; ++k) {
              const int32_t dx = ox + kOffsets[k][0], dy = oy + kOffsets[k][1];
              if (bx + dx >= 0 && by + dy >= 0 && bx + dx + 8 <= w &&
                  by + dy + 8 <= h)
                inside[n++] = all[k];
            }
            at = inside;
          }
          mark = stats.first_match8x8(s, cs, r, rs, at, n, kMatchedSad) == n;
          c += mark;
        }
      }
      all_changed += c;
    };
    WelsCommon::RunRangesOnPool(
        pool, rows, pool ? 4 * (pool->ThreadCount() + 1) : 1, count_rows);
    return all_changed.load();
  };
  const auto idc = [](int32_t blocks, int32_t changed) {
    return blocks > 0 && changed * 4 >= blocks * 3 ? 2
           : blocks > 0 && changed * 3 >= blocks   ? 1
                                                   : 0;
  };
  const int32_t blocks = cols * rows;
  int32_t changed = count(false, 0, 0);
  // A picture moving as a whole further than the nearby candidates reach
  // (a fast pan over fine texture) looks changed everywhere, yet the
  // motion search predicts it once it has the vector: judge it again with
  // the picture's own vector before calling it a cut.
  int32_t gx = 0, gy = 0;
  result->bGlobalMv =
      idc(blocks, changed) == 2 &&
      GlobalVector(cur, ref, sad8x8, ChangedBlocks(changed_map, cols, w, h),
                   previous, &gx, &gy);
  if (result->bGlobalMv)
    changed = count(true, gx, gy);
  result->iGlobalMvX = gx;
  result->iGlobalMvY = gy;
  result->iBlocks = blocks;
  result->iChangedBlocks = changed;
  result->eSceneChangeIdc = idc(blocks, changed);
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
  const BlockStatsKernels& stats = BlockStatsKernelsBest();
  for (int32_t my = 0; my < mb_h; ++my) {
    for (int32_t mx = 0; mx < mb_w; ++mx) {
      bool still =
          mx * 16 + 16 <= cur->iRectWidth && my * 16 + 16 <= cur->iRectHeight;
      for (int32_t b = 0; b < 4 && still; ++b) {
        const int32_t x = mx * 16 + (b & 1) * 8, y = my * 16 + (b >> 1) * 8;
        int32_t peak = 0;
        const int32_t sad = stats.sad_peak8x8(
            cur->pPixel[0] + y * cur->iStride[0] + x, cur->iStride[0],
            ref->pPixel[0] + y * ref->iStride[0] + x, ref->iStride[0], &peak);
        still = sad <= 2 * 64 && peak <= 24;
      }
      for (int32_t p = 1; p < 3 && still; ++p) {
        const int32_t x = mx * 8, y = my * 8;
        int32_t peak = 0;
        still = stats.sad_peak8x8(cur->pPixel[p] + y * cur->iStride[p] + x,
                                  cur->iStride[p],
                                  ref->pPixel[p] + y * ref->iStride[p] + x,
                                  ref->iStride[p], &peak) <= 2 * 64;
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
      cur->iRectWidth != ref->iRectWidth ||
      cur->iRectHeight != ref->iRectHeight)
    return kVpInvalidArg;
  const int32_t mb_w = (cur->iRectWidth + 15) / 16;
  const int32_t mb_h = (cur->iRectHeight + 15) / 16;
  const uint8_t* c = cur->pPixel[0];
  const uint8_t* r = ref->pPixel[0];
  const int32_t cs = cur->iStride[0], rs = ref->iStride[0];
  const BlockStatsKernels& stats = BlockStatsKernelsBest();
  const bool sads_only =
      !out->pSum16x16 && !out->pSumOfSquare16x16 && !out->pSsd16x16;
  for (int32_t my = 0; my < mb_h; ++my) {
    for (int32_t mx = 0; mx < mb_w; ++mx) {
      const int32_t mb = my * mb_w + mx;
      int32_t sad[4] = {}, sum = 0, sq = 0, ssd = 0;
      const int32_t x_end = std::min(mx * 16 + 16, cur->iRectWidth);
      const int32_t y_end = std::min(my * 16 + 16, cur->iRectHeight);
      if (sads_only && x_end - mx * 16 == 16 && y_end - my * 16 == 16) {
        stats.sad_quarters(c + my * 16 * cs + mx * 16, cs,
                           r + my * 16 * rs + mx * 16, rs, sad);
      } else if (x_end - mx * 16 == 16 && y_end - my * 16 == 16) {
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
      if (out->pSum16x16)
        out->pSum16x16[mb] = sum;
      if (out->pSumOfSquare16x16)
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
