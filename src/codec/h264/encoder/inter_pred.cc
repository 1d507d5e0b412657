#include "codec/h264/encoder/inter_pred.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/encode_kernels_simd.h"
#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/thread_pool.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

uint8_t ClipPel(int32_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

int32_t Tap6(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

int32_t Median(int32_t a, int32_t b, int32_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

void HalfSampleMidRow(const uint8_t* e, int16_t* m, int32_t n) {
  for (int32_t x = 0; x < n; ++x)
    m[x] = static_cast<int16_t>(
        Tap6(e[x - 2], e[x - 1], e[x], e[x + 1], e[x + 2], e[x + 3]));
}

void HalfSampleOutRow(const uint8_t* e,
                      int32_t ew,
                      const int16_t* m,
                      int32_t pw,
                      int32_t n,
                      uint8_t* hh,
                      uint8_t* hv,
                      uint8_t* hj) {
  for (int32_t x = 0; x < n; ++x) {
    hh[x] = ClipPel((m[x] + 16) >> 5);
    const int32_t h1 = Tap6(e[x - 2 * ew], e[x - ew], e[x], e[x + ew],
                            e[x + 2 * ew], e[x + 3 * ew]);
    hv[x] = ClipPel((h1 + 16) >> 5);
    const int32_t j1 = Tap6(m[x - 2 * pw], m[x - pw], m[x], m[x + pw],
                            m[x + 2 * pw], m[x + 3 * pw]);
    hj[x] = ClipPel((j1 + 512) >> 10);
  }
}

HalfSampleRows HalfSampleRowsFor(uint32_t cpu_flags) {
  HalfSampleRows rows;
  if (cpu_flags & WelsCommon::WELS_CPU_SSE2) {
    rows.mid = HalfSampleMidRowSse2;
    rows.out = HalfSampleOutRowSse2;
  }
  if (cpu_flags & WelsCommon::WELS_CPU_AVX2) {
    rows.mid = HalfSampleMidRowAvx2;
    rows.out = HalfSampleOutRowAvx2;
  }
  return rows;
}

McKernels McKernelsFor(uint32_t cpu_flags) {
  McKernels k;
  if (cpu_flags & WelsCommon::WELS_CPU_SSE2) {
    k.avg = AvgBlockSse2;
    k.chroma = ChromaBlockSse2;
    k.sad_avg = SadAvgBlockSse2;
    k.sad4 = SadFourBlocksSse2;
    k.sad_avg4 = SadAvgFourBlocksSse2;
    k.sad4_quarters = SadFourQuartersSse2;
    k.sad_avg4_quarters = SadAvgFourQuartersSse2;
    k.satd_quarters = SatdQuarters16x16Sse2;
  }
  if (cpu_flags & WelsCommon::WELS_CPU_AVX2) {
    k.avg = AvgBlockAvx2;
    k.chroma = ChromaBlockAvx2;
    k.sad_avg = SadAvgBlockAvx2;
    k.sad4 = SadFourBlocksAvx2;
    k.sad_avg4 = SadAvgFourBlocksAvx2;
    k.sad4_quarters = SadFourQuartersAvx2;
    k.sad_avg4_quarters = SadAvgFourQuartersAvx2;
    k.satd_quarters = SatdQuarters16x16Avx2;
  }
  return k;
}

void AvgBlock(const uint8_t* p,
              const uint8_t* q,
              int32_t s,
              int32_t w,
              int32_t h,
              uint8_t* dst,
              int32_t ds) {
  for (int32_t j = 0; j < h; ++j)
    for (int32_t i = 0; i < w; ++i)
      dst[j * ds + i] =
          static_cast<uint8_t>((p[j * s + i] + q[j * s + i] + 1) >> 1);
}

int32_t SadAvgBlock(const uint8_t* src,
                    int32_t ss,
                    const uint8_t* p,
                    const uint8_t* q,
                    int32_t s,
                    int32_t w,
                    int32_t h) {
  int32_t sad = 0;
  for (int32_t j = 0; j < h; ++j)
    for (int32_t i = 0; i < w; ++i)
      sad +=
          std::abs(src[j * ss + i] - ((p[j * s + i] + q[j * s + i] + 1) >> 1));
  return sad;
}

void SadFourBlocks(const uint8_t* src,
                   int32_t ss,
                   const uint8_t* const* refs,
                   int32_t s,
                   int32_t w,
                   int32_t h,
                   int32_t* out) {
  for (int32_t k = 0; k < 4; ++k) {
    int32_t sad = 0;
    for (int32_t j = 0; j < h; ++j)
      for (int32_t i = 0; i < w; ++i)
        sad += std::abs(src[j * ss + i] - refs[k][j * s + i]);
    out[k] = sad;
  }
}

void SadAvgFourBlocks(const uint8_t* src,
                      int32_t ss,
                      const uint8_t* const* p,
                      const uint8_t* const* q,
                      int32_t s,
                      int32_t w,
                      int32_t h,
                      int32_t* out) {
  for (int32_t k = 0; k < 4; ++k)
    out[k] = SadAvgBlock(src, ss, p[k], q[k], s, w, h);
}

void SadFourQuarters(const uint8_t* src,
                     int32_t ss,
                     const uint8_t* const* refs,
                     int32_t s,
                     int32_t (*out)[4]) {
  for (int32_t qd = 0; qd < 4; ++qd) {
    const int32_t so = (qd >> 1) * 8 * ss + (qd & 1) * 8;
    const int32_t o = (qd >> 1) * 8 * s + (qd & 1) * 8;
    const uint8_t* const at[4] = {refs[0] + o, refs[1] + o, refs[2] + o,
                                  refs[3] + o};
    int32_t sads[4];
    SadFourBlocks(src + so, ss, at, s, 8, 8, sads);
    for (int32_t k = 0; k < 4; ++k)
      out[k][qd] = sads[k];
  }
}

void SadAvgFourQuarters(const uint8_t* src,
                        int32_t ss,
                        const uint8_t* const* p,
                        const uint8_t* const* q,
                        int32_t s,
                        int32_t (*out)[4]) {
  for (int32_t qd = 0; qd < 4; ++qd) {
    const int32_t so = (qd >> 1) * 8 * ss + (qd & 1) * 8;
    const int32_t o = (qd >> 1) * 8 * s + (qd & 1) * 8;
    for (int32_t k = 0; k < 4; ++k)
      out[k][qd] = SadAvgBlock(src + so, ss, p[k] + o, q[k] + o, s, 8, 8);
  }
}

void SatdQuarters16x16(const uint8_t* a,
                       int32_t as,
                       const uint8_t* b,
                       int32_t bs,
                       int32_t* out) {
  for (int32_t qd = 0; qd < 4; ++qd) {
    const int32_t x = (qd & 1) * 8, y = (qd >> 1) * 8;
    out[qd] = kSatdFuncs[BLOCK_8x8](a + y * as + x, as, b + y * bs + x, bs);
  }
}

void ChromaBlock(const uint8_t* src,
                 int32_t ss,
                 int32_t fx,
                 int32_t fy,
                 int32_t w,
                 int32_t h,
                 uint8_t* dst,
                 int32_t ds) {
  const int32_t a = (8 - fx) * (8 - fy), b = fx * (8 - fy);
  const int32_t c = (8 - fx) * fy, d = fx * fy;
  for (int32_t j = 0; j < h; ++j) {
    const uint8_t* r0 = src + j * ss;
    const uint8_t* r1 = r0 + ss;
    for (int32_t i = 0; i < w; ++i)
      dst[j * ds + i] = static_cast<uint8_t>(
          (a * r0[i] + b * r0[i + 1] + c * r1[i] + d * r1[i + 1] + 32) >> 6);
  }
}

void BuildHalfSamplePlanes(const IntraPlanes& rec,
                           RefPicture* ref,
                           const HalfSampleRows& rows,
                           HalfSampleScratch* scratch,
                           WelsCommon::CWelsThreadPool* pool,
                           int32_t parts) {
  ref->planes = rec;
  BuildHalfSamplePlanesInPlace(ref, rows, scratch, pool, parts);
}

void BuildHalfSamplePlanesInPlace(RefPicture* ref,
                                  const HalfSampleRows& rows,
                                  HalfSampleScratch* scratch,
                                  WelsCommon::CWelsThreadPool* pool,
                                  int32_t parts) {
  HalfSampleScratch local;
  HalfSampleScratch& sc = scratch ? *scratch : local;
  const IntraPlanes& rec = ref->planes;
  const int32_t w = rec.iMbWidth * 16, h = rec.iMbHeight * 16;
  const int32_t pw = w + 2 * kRefPad, ph = h + 2 * kRefPad;
  ref->iStride = pw;
  const size_t n = static_cast<size_t>(pw) * ph;
  ref->full.resize(n);
  ref->half_h.resize(n);
  ref->half_v.resize(n);
  ref->half_hv.resize(n);
  // The filters read 3 samples beyond each padded row and 3 rows beyond
  // the padded plane, where the decoder's clamped read repeats the edge.
  // The plane's own rows are written once, into `full`, and filtered from
  // there; only the 3 rows above and below it are built in `ext`.
  constexpr int32_t kTap = 3;
  const int32_t ew = pw + 2 * kTap, eh = ph + 2 * kTap;
  // Every sample of both working buffers is written below before it is
  // read, so a kept buffer needs no clearing.
  auto& ext = sc.ext;
  ext.resize(static_cast<size_t>(ew) * 2 * kTap);
  // Horizontal intermediates over every extended row (the centre samples
  // filter them vertically), unrounded.
  auto& mid = sc.mid;
  mid.resize(static_cast<size_t>(pw) * eh);
  // Each extended row and its intermediates depend on the picture alone;
  // a plane row reads the six extended rows from its own on. Both passes
  // go out as one run of pieces, the first pass's pieces claimed first:
  // a plane piece waits only for the extended pieces under it, which are
  // already running, and the helpers go straight on to the second pass
  // instead of sleeping between two runs.
  const int32_t n1 = std::clamp(parts, 1, eh), n2 = std::clamp(parts, 1, ph);
  const auto ext_first = [eh, n1](int32_t k) {
    return static_cast<int32_t>(int64_t{eh} * k / n1);
  };
  std::vector<std::atomic<bool>> ext_done(static_cast<size_t>(n1));
  const auto ext_rows = [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) {
      const int32_t fy = y - kTap;
      const int32_t from = std::clamp(fy - kRefPad, 0, h - 1);
      const uint8_t* s = rec.y.data() + from * rec.LumaStride();
      int16_t* m = mid.data() + static_cast<size_t>(y) * pw;
      // A row that repeats the one above has its intermediates too.
      const bool repeat =
          y > y0 && from == std::clamp(fy - 1 - kRefPad, 0, h - 1);
      if (fy < 0 || fy >= ph) {
        uint8_t* d = ext.data() + static_cast<size_t>(fy < 0 ? y : y - ph) * ew;
        const int32_t left = kRefPad + kTap;
        std::memset(d, s[0], static_cast<size_t>(left));
        std::memcpy(d + left, s, static_cast<size_t>(w));
        std::memset(d + left + w, s[w - 1], static_cast<size_t>(ew - left - w));
        if (repeat)
          std::memcpy(m, m - pw, static_cast<size_t>(pw) * sizeof(*m));
        else
          rows.mid(d + kTap, m, pw);
        continue;
      }
      uint8_t* d = ref->full.data() + static_cast<size_t>(fy) * pw;
      std::memset(d, s[0], static_cast<size_t>(kRefPad));
      std::memcpy(d + kRefPad, s, static_cast<size_t>(w));
      std::memset(d + kRefPad + w, s[w - 1], static_cast<size_t>(kRefPad));
      if (repeat) {
        std::memcpy(m, m - pw, static_cast<size_t>(pw) * sizeof(*m));
        continue;
      }
      // The first two and last three intermediates reach past the row,
      // into samples that repeat its edge, as the neighbours inside do.
      rows.mid(d + 2, m + 2, pw - 5);
      m[0] = m[1] = m[2];
      m[pw - 3] = m[pw - 2] = m[pw - 1] = m[pw - 4];
    }
  };
  // Rows up to kRefPad - kTap read only rows that repeat the picture's
  // first row, rows from ph - kRefPad + 1 on only rows that repeat its
  // last: each is the row above it again, copied instead of filtered.
  const auto same_as_above = [ph](int32_t y) {
    return (y >= 1 && y <= kRefPad - kTap) || y >= ph - kRefPad + 2;
  };
  const auto plane_rows = [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) {
      const size_t at = static_cast<size_t>(y) * pw;
      if (y > y0 && same_as_above(y)) {
        const size_t above = at - static_cast<size_t>(pw);
        std::memcpy(ref->half_h.data() + at, ref->half_h.data() + above,
                    static_cast<size_t>(pw));
        std::memcpy(ref->half_v.data() + at, ref->half_v.data() + above,
                    static_cast<size_t>(pw));
        std::memcpy(ref->half_hv.data() + at, ref->half_hv.data() + above,
                    static_cast<size_t>(pw));
        continue;
      }
      // The two rows at the top and three at the bottom reach past the
      // plane; there every row repeats the picture's edge row, so they
      // equal the nearest row that does not.
      const int32_t c = std::clamp(y, 2, ph - 4);
      rows.out(ref->full.data() + static_cast<size_t>(c) * pw, pw,
               mid.data() + static_cast<size_t>(c + kTap) * pw, pw, pw,
               ref->half_h.data() + at, ref->half_v.data() + at,
               ref->half_hv.data() + at);
    }
  };
  WelsCommon::RunIndexedOnPool(
      pool, n1 + n2, pool ? pool->ThreadCount() - 1 : 0, [&](int32_t i) {
        if (i < n1) {
          ext_rows(ext_first(i), ext_first(i + 1));
          ext_done[i].store(true, std::memory_order_release);
          return;
        }
        const int32_t j = i - n1;
        const int32_t y0 = static_cast<int32_t>(int64_t{ph} * j / n2);
        const int32_t y1 = static_cast<int32_t>(int64_t{ph} * (j + 1) / n2);
        // Extended rows up to max(y1, 3) + 2 * kTap - 1 are read.
        const int32_t reach = std::max(y1, kTap) + 2 * kTap;
        for (int32_t k = 0; k < n1 && ext_first(k) < reach; ++k)
          while (!ext_done[k].load(std::memory_order_acquire))
            std::this_thread::yield();
        plane_rows(y0, y1);
      });
}

void SizeHalfSamplePlanes(const IntraPlanes& rec, RefPicture* ref) {
  const int32_t pw = rec.iMbWidth * 16 + 2 * kRefPad;
  const size_t n = static_cast<size_t>(pw) * (rec.iMbHeight * 16 + 2 * kRefPad);
  ref->iStride = pw;
  ref->full.resize(n);
  ref->half_h.resize(n);
  ref->half_v.resize(n);
  ref->half_hv.resize(n);
}

int32_t HalfSampleRowsFrom(int32_t final, int32_t height) {
  // A padded row reads the luma rows up to 3 below its own.
  constexpr int32_t kTap = 3;
  if (final >= height)
    return height + 2 * kRefPad;
  // The rows above the picture repeat its first row.
  if (final <= 0)
    return 0;
  return final + kRefPad - kTap;
}

void BuildHalfSampleRowRun(const IntraPlanes& rec,
                           RefPicture* ref,
                           const HalfSampleRows& rows,
                           HalfSampleScratch* scratch,
                           int32_t y0,
                           int32_t y1) {
  // The whole-picture build's two passes over the extended rows this run
  // reads (y0 .. y1 + 2 * kTap - 1), kept in the scratch from row y0 on.
  const int32_t w = rec.iMbWidth * 16, h = rec.iMbHeight * 16;
  const int32_t pw = ref->iStride;
  constexpr int32_t kTap = 3;
  const int32_t ew = pw + 2 * kTap;
  if (y1 <= y0 || w <= 0 || h <= 0)
    return;
  const int32_t n = y1 - y0 + 2 * kTap;
  auto& ext = scratch->ext;
  auto& mid = scratch->mid;
  if (ext.size() < static_cast<size_t>(ew) * n)
    ext.resize(static_cast<size_t>(ew) * n);
  if (mid.size() < static_cast<size_t>(pw) * n)
    mid.resize(static_cast<size_t>(pw) * n);
  const int32_t left = kRefPad + kTap;
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* s =
        rec.y.data() +
        std::clamp(y0 + i - kRefPad - kTap, 0, h - 1) * rec.LumaStride();
    uint8_t* d = ext.data() + static_cast<size_t>(i) * ew;
    std::memset(d, s[0], static_cast<size_t>(left));
    std::memcpy(d + left, s, static_cast<size_t>(w));
    std::memset(d + left + w, s[w - 1], static_cast<size_t>(ew - left - w));
    rows.mid(d + kTap, mid.data() + static_cast<size_t>(i) * pw, pw);
  }
  for (int32_t y = y0; y < y1; ++y) {
    const size_t at = static_cast<size_t>(y) * pw;
    const int32_t i = y - y0 + kTap;
    const uint8_t* e = ext.data() + static_cast<size_t>(i) * ew + kTap;
    std::memcpy(ref->full.data() + at, e, static_cast<size_t>(pw));
    rows.out(e, ew, mid.data() + static_cast<size_t>(i) * pw, pw, pw,
             ref->half_h.data() + at, ref->half_v.data() + at,
             ref->half_hv.data() + at);
  }
}

void PredictLuma(const RefPicture& ref,
                 int32_t x,
                 int32_t y,
                 int32_t mvx,
                 int32_t mvy,
                 int32_t w,
                 int32_t h,
                 uint8_t* dst,
                 int32_t ds) {
  const uint8_t *p, *q;
  LumaPlanePair(ref, x, y, mvx, mvy, &p, &q);
  ref.mc.avg(p, q, ref.iStride, w, h, dst, ds);
}

int32_t PredictLumaSad(const RefPicture& ref,
                       int32_t x,
                       int32_t y,
                       int32_t mvx,
                       int32_t mvy,
                       int32_t w,
                       int32_t h,
                       const uint8_t* src,
                       int32_t ss) {
  const uint8_t *p, *q;
  LumaPlanePair(ref, x, y, mvx, mvy, &p, &q);
  return ref.mc.sad_avg(src, ss, p, q, ref.iStride, w, h);
}

void PredictChroma(const IntraPlanes& ref,
                   int32_t plane,
                   int32_t cx,
                   int32_t cy,
                   int32_t mvx,
                   int32_t mvy,
                   int32_t w,
                   int32_t h,
                   uint8_t* dst,
                   int32_t ds,
                   ChromaBlockFunc kernel) {
  const IntraPlanes::Plane& p = plane == 0 ? ref.u : ref.v;
  const int32_t cs = ref.ChromaStride();
  const int32_t pw = ref.iMbWidth * 8, ph = ref.iMbHeight * 8;
  const int32_t fx = mvx & 7, fy = mvy & 7;
  const int32_t x0 = cx + (mvx >> 3), y0 = cy + (mvy >> 3);
  if (x0 >= 0 && y0 >= 0 && x0 + w + 1 <= pw && y0 + h + 1 <= ph) {
    kernel(p.data() + static_cast<size_t>(y0) * cs + x0, cs, fx, fy, w, h, dst,
           ds);
    return;
  }
  // Near or past the edge: the samples the decoder's clamped reads give,
  // gathered once into a patch.
  constexpr int32_t kPatch = 17;
  uint8_t patch[kPatch * kPatch];
  const int32_t pwm = std::min(w, kPatch - 1), phm = std::min(h, kPatch - 1);
  for (int32_t j = 0; j <= phm; ++j) {
    const uint8_t* row =
        p.data() + static_cast<size_t>(std::clamp(y0 + j, 0, ph - 1)) * cs;
    for (int32_t i = 0; i <= pwm; ++i)
      patch[j * kPatch + i] = row[std::clamp(x0 + i, 0, pw - 1)];
  }
  kernel(patch, kPatch, fx, fy, pwm, phm, dst, ds);
}

void PredMv(const MvNeighbour& a,
            const MvNeighbour& b,
            const MvNeighbour& c_in,
            const MvNeighbour& d,
            int32_t* mvx,
            int32_t* mvy,
            int32_t ref) {
  // References and vectors picked by selects rather than copies and
  // branches: this runs for every part of every searched macroblock.
  const MvNeighbour& c0 = c_in.available ? c_in : d;
  // Only the left neighbour in the slice: its vector.
  const bool only_a = !b.available && !c0.available && a.available;
  const MvNeighbour& bb = only_a ? a : b;
  const MvNeighbour& c = only_a ? a : c0;
  const int32_t ra = a.available ? a.ref : -1;
  const int32_t rb = bb.available ? bb.ref : -1;
  const int32_t rc = c.available ? c.ref : -1;
  const int32_t ax = ra >= 0 ? a.mvx : 0, ay = ra >= 0 ? a.mvy : 0;
  const int32_t bx = rb >= 0 ? bb.mvx : 0, by = rb >= 0 ? bb.mvy : 0;
  const int32_t cx = rc >= 0 ? c.mvx : 0, cy = rc >= 0 ? c.mvy : 0;
  const bool ma = ra == ref, mb = rb == ref, mc = rc == ref;
  if (ma + mb + mc == 1) {
    *mvx = ma ? a.mvx : (mb ? bb.mvx : c.mvx);
    *mvy = ma ? a.mvy : (mb ? bb.mvy : c.mvy);
    return;
  }
  *mvx = Median(ax, bx, cx);
  *mvy = Median(ay, by, cy);
}

void PredSkipMv(const MvNeighbour& a,
                const MvNeighbour& b,
                const MvNeighbour& c,
                const MvNeighbour& d,
                int32_t* mvx,
                int32_t* mvy) {
  if (!a.available || !b.available ||
      (a.ref == 0 && a.mvx == 0 && a.mvy == 0) ||
      (b.ref == 0 && b.mvx == 0 && b.mvy == 0)) {
    *mvx = *mvy = 0;
    return;
  }
  PredMv(a, b, c, d, mvx, mvy);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
