/*
 * Resamples an 8-bit plane bilinearly, one output row at a time. Start records the plane and grid
 * and has a table built with each output column's left texel, weight and byte shuffles. For each
 * output row, RowTaps picks two source rows, FilterRow blends their texels across into 16-bit
 * values scaled by 256, and SampleRow blends the two rows down to bytes. The vector loops return
 * how many columns they finished, and narrower loops carry on from there to the same rounding.
 * Row, RowTaps and SampleRow work on what Start stored, so it has to come first for each new
 * plane.
 */
#include "render/plane_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "render/blend_sse2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace avcore {
namespace {

// A position between texels as an index and a weight of 1/256.
void Tap(double pos, int32_t size, int32_t* index, uint32_t* weight) {
  // Positions outside the plane repeat its edge texel. At the far edge the index is size - 1 with
  // weight 0.
  pos = std::clamp(pos, 0.0, static_cast<double>(size - 1));
  int32_t i = static_cast<int32_t>(pos);
  uint32_t w = static_cast<uint32_t>(std::lround((pos - i) * 256));
  // Rounding can reach a full step: 2.999 gives 0.999 * 256 = 255.7, rounded to 256, which becomes
  // index 3 with weight 0. The clamp above keeps the raised index at size - 1 or less.
  if (w == 256) {
    ++i;
    w = 0;
  }
  *index = i;
  *weight = w;
}

// Blends two filtered rows: (a (256 - wy) + b wy) / 65536, rounded; a
// alone when wy is 0.
void BlendRowsScalar(const uint16_t* a,
                     const uint16_t* b,
                     uint32_t wy,
                     uint8_t* out,
                     int32_t from,
                     int32_t width) {
  // Filtered values reach at most 255 * 256 = 65280, so adding 128 to round still fits in 16 bits.
  if (wy == 0) {
    for (int32_t x = from; x < width; ++x)
      out[x] = static_cast<uint8_t>((a[x] + 128) >> 8);
    return;
  }
  // The weights add up to 256, so the sum with its rounding term is at most 65280 * 256 + 32768.
  // That fits in 32 bits and shifts down to no more than 255.
  const uint32_t wa = 256 - wy;
  for (int32_t x = from; x < width; ++x)
    out[x] = static_cast<uint8_t>((a[x] * wa + b[x] * wy + 32768) >> 16);
}

#if defined(__x86_64__)

// Eight filtered texels from two vectors of left and right texels (16-bit
// lanes): 256 a + w (b - a) is a (256 - w) + b w, below 2^16, so the lanes'
// wrapping arithmetic gives it exactly.
inline __m128i Filter8(__m128i a, __m128i b, const uint16_t* w) {
  const __m128i weight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  return _mm_add_epi16(_mm_slli_epi16(a, 8),
                       _mm_mullo_epi16(_mm_sub_epi16(b, a), weight));
}

// Eight columns, group `g`: where their texels lie within 16 bytes, one
// load and two shuffles; elsewhere the pairs are fetched one by one.
__attribute__((target("ssse3"))) inline __m128i FilterGroup(
    const uint8_t* s,
    const int32_t* x0,
    const uint16_t* wx,
    const int32_t* window,
    const uint8_t* shuffles,
    int32_t g) {
  const int32_t x = 8 * g;
  __m128i a;
  __m128i b;
  // A window that isn't negative starts at least 16 bytes before the row's end, so this load stays
  // inside the row.
  if (window[g] >= 0) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + window[g]));
    a = _mm_shuffle_epi8(
        bytes,
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles + 32 * g)));
    b = _mm_shuffle_epi8(
        bytes, _mm_loadu_si128(
                   reinterpret_cast<const __m128i*>(shuffles + 32 * g + 16)));
  } else {
    // Each two-byte copy takes a texel and its right neighbour. PrepareColumns keeps the left
    // index below the last texel when the row has more than one, so the second byte is still in
    // the row.
    uint16_t pairs[8];
    for (int k = 0; k < 8; ++k)
      memcpy(&pairs[k], s + x0[x + k], 2);
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs));
    // On this little-endian processor the left texel is the low byte of each lane and the right
    // texel the high byte.
    a = _mm_and_si128(p, _mm_set1_epi16(0x00FF));
    b = _mm_srli_epi16(p, 8);
  }
  return Filter8(a, b, wx + x);
}

// Eight columns at a time. Returns the columns done.
__attribute__((target("ssse3"))) int32_t FilterRowSsse3(const uint8_t* s,
                                                        const int32_t* x0,
                                                        const uint16_t* wx,
                                                        const int32_t* window,
                                                        const uint8_t* shuffles,
                                                        int32_t width,
                                                        uint16_t* out) {
  int32_t x = 0;
  for (int32_t g = 0; x + 8 <= width; ++g, x += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     FilterGroup(s, x0, wx, window, shuffles, g));
  }
  return x;
}

// Joins two separate 16-byte loads, `low` in the lower half of the register and `high` in the
// upper.
__attribute__((target("avx2"))) inline __m256i Halves(const uint8_t* low,
                                                      const uint8_t* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Two groups at a time, one in each half of the register (the byte
// shuffle works within each half); a pair with a spread-out group goes
// group by group. Returns the columns done.
__attribute__((target("avx2"))) int32_t FilterRowAvx2(const uint8_t* s,
                                                      const int32_t* x0,
                                                      const uint16_t* wx,
                                                      const int32_t* window,
                                                      const uint8_t* shuffles,
                                                      int32_t width,
                                                      uint16_t* out) {
  int32_t x = 0;
  int32_t g = 0;
  for (; x + 16 <= width; g += 2, x += 16) {
    // A window of -1 marks a group whose texels span more than 16 bytes. One such group is enough
    // to send both through FilterGroup, which tests each by itself.
    if (window[g] < 0 || window[g + 1] < 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       FilterGroup(s, x0, wx, window, shuffles, g));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8),
                       FilterGroup(s, x0, wx, window, shuffles, g + 1));
      continue;
    }
    // Each group owns 32 shuffle bytes, 16 for its left texels and then 16 for its right ones.
    // Group g's start at offsets 0 and 16, and group g + 1's at 32 and 48.
    const uint8_t* shuffle = shuffles + 32 * g;
    const __m256i bytes = Halves(s + window[g], s + window[g + 1]);
    const __m256i a = _mm256_shuffle_epi8(bytes, Halves(shuffle, shuffle + 32));
    const __m256i b =
        _mm256_shuffle_epi8(bytes, Halves(shuffle + 16, shuffle + 48));
    const __m256i weight =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wx + x));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + x),
        _mm256_add_epi16(_mm256_slli_epi16(a, 8),
                         _mm256_mullo_epi16(_mm256_sub_epi16(b, a), weight)));
  }
  for (; x + 8 <= width; ++g, x += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     FilterGroup(s, x0, wx, window, shuffles, g));
  }
  return x;
}

// The blend below, sixteen at a time. Returns the columns done.
__attribute__((target("avx2"))) int32_t BlendRowsAvx2(const uint16_t* a,
                                                      const uint16_t* b,
                                                      uint32_t wy,
                                                      uint8_t* out,
                                                      int32_t width) {
  // Reporting no columns leaves an unweighted row to BlendRowsSse2, which only has to round it.
  if (wy == 0)
    return 0;
  // With a and b moved down by 32768 into signed range, one multiply-add
  // per pair gives a (256 - wy) + b wy - 32768 * 256 exactly in 32 bits.
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  // The unpacked pairs hold a in the low word and b in the high word, so the weights are laid out
  // the same way.
  const __m256i weights =
      _mm256_set1_epi32(static_cast<int32_t>((wy << 16) | (256 - wy)));
  // Takes back the 32768 * 256 lost by the sign flip and adds 32768, half of the 65536 divided out
  // by the shift, to round.
  const __m256i bias = _mm256_set1_epi32(32768 * 256 + 32768);
  int32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i va = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x)), flip);
    const __m256i vb = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + x)), flip);
    const __m256i sum0 = _mm256_srli_epi32(
        _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), weights), bias),
        16);
    const __m256i sum1 = _mm256_srli_epi32(
        _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), weights), bias),
        16);
    // Packing works within each 128-bit half: bytes 0-7 and 8-15 end up
    // in the first and third quarters.
    const __m256i words = _mm256_packs_epi32(sum0, sum1);
    const __m256i bytes =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm256_castsi256_si128(bytes));
  }
  return x;
}

// The blend eight at a time. Returns the columns done.
int32_t BlendRowsSse2(const uint16_t* a,
                      const uint16_t* b,
                      uint32_t wy,
                      uint8_t* out,
                      int32_t from,
                      int32_t width) {
  int32_t x = from;
  if (wy == 0) {
    const __m128i half = _mm_set1_epi16(128);
    for (; x + 8 <= width; x += 8) {
      const __m128i v = _mm_srli_epi16(
          _mm_add_epi16(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x)), half),
          8);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                       _mm_packus_epi16(v, v));
    }
    return x;
  }
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(256 - wy));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(wy));
  for (; x + 8 <= width; x += 8) {
    const __m128i words = BlendWords8(a + x, b + x, wa, wb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                     _mm_packus_epi16(words, words));
  }
  return x;
}

#endif

// Tests the widest set first, since a processor with AVX2 also has SSSE3.
PlaneSampler::Simd CpuSimd() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2"))
    return PlaneSampler::Simd::kAvx2;
  if (__builtin_cpu_supports("ssse3"))
    return PlaneSampler::Simd::kSsse3;
#endif
  return PlaneSampler::Simd::kPortable;
}

}  // namespace

PlaneSampler::Simd PlaneSampler::MaxSimd() {
  // The environment is read once, on the first call, and the answer holds for the life of the
  // process. A name that matches none of the three is ignored.
  static const Simd max = [] {
    const Simd cpu = CpuSimd();
    const char* name = std::getenv("TAVO_RENDER_SIMD");
    if (name == nullptr)
      return cpu;
    const std::pair<const char*, Simd> names[] = {{"portable", Simd::kPortable},
                                                  {"ssse3", Simd::kSsse3},
                                                  {"avx2", Simd::kAvx2}};
    for (const auto& [n, simd] : names) {
      // The override can lower the level but not raise it: "avx2" on a processor with only SSSE3
      // still gives kSsse3. Taking the smaller value relies on the enum running from narrowest to
      // widest.
      if (std::strcmp(name, n) == 0)
        return std::min(simd, cpu);
    }
    return cpu;
  }();
  return max;
}

PlaneSampler::PlaneSampler(bool vector)
    : PlaneSampler(vector ? MaxSimd() : Simd::kPortable) {}

PlaneSampler::PlaneSampler(Simd simd) {
#if defined(__x86_64__)
  // Capping here lets a caller ask for any level on any processor without running instructions it
  // lacks.
  simd = std::min(simd, CpuSimd());
  vector_ = simd >= Simd::kSsse3;
  avx2_ = simd >= Simd::kAvx2;
#else
  (void)simd;
#endif
}

void PlaneSampler::PrepareColumns(int32_t src_w,
                                  double left,
                                  double step_x,
                                  int32_t width) {
  // The table depends only on these four values and not on the pixels, so successive planes of the
  // same geometry reuse it. Anything new that affects the table has to join this test.
  if (src_w == columns_src_w_ && width == columns_width_ &&
      left == columns_left_ && step_x == columns_step_) {
    return;
  }
  columns_src_w_ = src_w;
  columns_width_ = width;
  columns_left_ = left;
  columns_step_ = step_x;
  x0_.resize(width);
  wx_.resize(width);
  for (int32_t x = 0; x < width; ++x) {
    uint32_t w = 0;
    // Maps the centre of the output pixel to a source position. With left 0 and a step of 2,
    // column 0 lands at 0.5 * 2 - 0.5 = 0.5, which is index 0 with weight 128.
    Tap(left + (x + 0.5) * step_x - 0.5, src_w, &x0_[x], &w);
    // The last texel is expressed as the right half of the pair before it, with full weight. The
    // result is the same, and the vector loops can fetch x0 and x0 + 1 without leaving the row.
    if (src_w > 1 && x0_[x] == src_w - 1) {
      --x0_[x];
      w = 256;
    }
    wx_[x] = static_cast<uint16_t>(w);
  }
  const int32_t groups = width / 8;
  window_.assign(groups, -1);
  // A shuffle byte with its top bit set writes zero. The odd bytes keep 0x80, which widens each
  // texel to a 16-bit lane.
  shuffles_.assign(static_cast<size_t>(groups) * 32, 0x80);
  // Rows shorter than 16 bytes have no room for a whole load, so their groups all stay at -1.
  if (src_w < 16)
    return;
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t* x0 = &x0_[8 * g];
    const int32_t lo = *std::min_element(x0, x0 + 8);
    const int32_t hi = *std::max_element(x0, x0 + 8) + 1;
    // Near the right edge the window slides back to end with the row: in a row of 20 texels, a
    // group starting at 6 gets a window at 4. At a step of 2 from 0, the left texels are 0 to 14
    // and the last right one is 15, which just fits.
    const int32_t start = std::min(lo, src_w - 16);
    if (hi - start > 15)
      continue;
    window_[g] = start;
    uint8_t* shuffle = &shuffles_[32 * static_cast<size_t>(g)];
    for (int k = 0; k < 8; ++k) {
      shuffle[2 * k] = static_cast<uint8_t>(x0[k] - start);
      shuffle[16 + 2 * k] = static_cast<uint8_t>(x0[k] + 1 - start);
    }
  }
}

void PlaneSampler::FilterRow(const uint8_t* s,
                             int32_t src_w,
                             uint16_t* out) const {
  const int32_t width = columns_width_;
  int32_t x = 0;
#if defined(__x86_64__)
  // A plane one texel wide has no right neighbour to fetch, so the scalar loop below handles it
  // and its clamped index reads the same texel twice.
  if (vector_ && src_w > 1) {
    x = (avx2_ ? FilterRowAvx2 : FilterRowSsse3)(s, x0_.data(), wx_.data(),
                                                 window_.data(),
                                                 shuffles_.data(), width, out);
  }
#endif
  const int32_t last = src_w - 1;
  for (; x < width; ++x) {
    const int32_t i = x0_[x];
    const uint32_t w = wx_[x];
    const uint32_t next = s[std::min(i + 1, last)];
    out[x] = static_cast<uint16_t>(s[i] * (256 - w) + next * w);
  }
}

void PlaneSampler::Sample(const Plane& src,
                          const Grid& grid,
                          uint8_t* dst,
                          int32_t dst_stride,
                          int32_t width,
                          int32_t height) {
  if (width < 1 || height < 1 || src.width < 1 || src.height < 1)
    return;
  Start(src, grid, width);
  for (int32_t y = 0; y < height; ++y)
    SampleRow(y, dst + static_cast<size_t>(y) * dst_stride);
}

// Keeps the plane's description but not its pixels, which have to stay in place until the last row
// has been taken.
void PlaneSampler::Start(const Plane& src, const Grid& grid, int32_t width) {
  plane_ = src;
  grid_ = grid;
  // The filtered rows belong to the previous plane, and the same row numbers would match again.
  // Since -1 is no row number, both slots count as empty.
  cached_[0] = cached_[1] = -1;
  if (width < 1 || src.width < 1 || src.height < 1)
    return;
  PrepareColumns(src.width, grid.left, grid.step_x, width);
  for (auto& r : rows_)
    r.resize(width);
  // Whole steps from a whole corner land on texel centres with no weight:
  // the rows inside the plane are its own bytes.
  in_place_ = grid.step_x == 1 && grid.step_y == 1 &&
              grid.left == std::floor(grid.left) &&
              grid.top == std::floor(grid.top) && grid.left >= 0 &&
              grid.top >= 0 && grid.left + width <= src.width;
  if (!in_place_)
    out_row_.resize(width);
}

// The result points either into the source plane or at out_row_, which the next call may
// overwrite, so use each row before asking for another.
const uint8_t* PlaneSampler::Row(int32_t y) {
  if (in_place_) {
    // Rows below the plane repeat its last one, as the clamp in Tap does for sampled rows.
    const int32_t j =
        std::min(static_cast<int32_t>(grid_.top) + y, plane_.height - 1);
    return plane_.data + static_cast<size_t>(j) * plane_.stride +
           static_cast<int32_t>(grid_.left);
  }
  SampleRow(y, out_row_.data());
  return out_row_.data();
}

// Gives the two filtered source rows around output row y and the weight of the lower one. The
// pointers lead into rows_, so a later call may overwrite what they show.
PlaneSampler::Taps PlaneSampler::RowTaps(int32_t y) {
  // Source row `j` filtered across, in a slot other than `keep`.
  auto row = [&](int32_t j, int keep) {
    for (int k = 0; k < 2; ++k) {
      if (cached_[k] == j)
        return k;
    }
    // Replaces the slot that isn't kept. Going down with rows 5 and 6 cached, a request for 6 and
    // 7 finds 6 in place and filters 7 over 5, so a source row shared by neighbouring output rows
    // is filtered once.
    const int k = keep == 0 ? 1 : 0;
    FilterRow(plane_.data + static_cast<size_t>(j) * plane_.stride,
              plane_.width, rows_[k].data());
    cached_[k] = j;
    return k;
  };
  int32_t j = 0;
  Taps taps;
  Tap(grid_.top + (y + 0.5) * grid_.step_y - 0.5, plane_.height, &j, &taps.wy);
  const int k0 = row(j, -1);
  taps.a = rows_[k0].data();
  // With no weight on the lower row it isn't filtered at all, and b simply repeats a.
  taps.b = taps.wy == 0
               ? taps.a
               : rows_[row(std::min(j + 1, plane_.height - 1), k0)].data();
  return taps;
}

void PlaneSampler::SampleRow(int32_t y, uint8_t* out) {
  const int32_t width = columns_width_;
  const Taps taps = RowTaps(y);
  const uint16_t* a = taps.a;
  const uint16_t* b = taps.b;
  const uint32_t wy = taps.wy;
  int32_t x = 0;
#if defined(__x86_64__)
  if (vector_) {
    // The AVX2 loop may stop early, or do nothing when wy is 0. The SSE2 loop resumes at x in
    // groups of eight, and the scalar loop finishes the last columns, fewer than eight.
    if (avx2_)
      x = BlendRowsAvx2(a, b, wy, out, width);
    x = BlendRowsSse2(a, b, wy, out, x, width);
  }
#endif
  BlendRowsScalar(a, b, wy, out, x, width);
}

}  // namespace avcore
