/*
 * Transforms rows of 4-float vectors between tile points and Winograd points, and multiplies
 * matrices of such vectors by small coefficient matrices. The selectors turn tile sizes into
 * pointers to template instances, or null when there is none, so callers must test the result
 * before calling it. The source templates serve both the plain form with 4 lanes and the packing
 * form with 12. The coefficient products stand apart from the selectors and accept any size at run
 * time.
 */
#include "ulmo/backend/cpu/compute/winograd_transforms.h"

#include <cstring>

#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace winograd_transforms_detail {

// Four lanes at once: the same IEEE operations as one lane at a time (no
// contraction), so every machine gives the same bits.
using F4 = float __attribute__((vector_size(16)));

// Goes through memcpy because F4 wants 16-byte alignment while p may be any float address, such as
// a row at an odd stride.
inline F4 load(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void store(float* p, F4 v) {
  std::memcpy(p, &v, sizeof(v));
}

// The input rows as straight-line code over `kLanes` floats per vector
// (a multiple of 4); each result is summed in the order written.
template <int kLanes>
void source4(const float* s, float* d, size_t ss, size_t ds) {
  // Strides count floats, and ds must be at least kLanes or neighbouring output rows overwrite
  // each other.
  for (int l = 0; l < kLanes; l += 4) {
    const F4 s0 = load(s + l), s1 = load(s + ss + l), s2 = load(s + 2 * ss + l),
             s3 = load(s + 3 * ss + l);
    // The finite points are 0, 1 and -1, so M is x^3 - x. Row 0 is -M / x = 1 - x^2, with the sign
    // flipped, so the kernel side must divide by +1 and not -1 for point 0. Inputs 1, 2, 3, 4 give
    // -2, 5, 1, 2.
    store(d + l, s0 - s2);
    store(d + ds + l, s1 + s2);
    store(d + 2 * ds + l, s2 - s1);
    store(d + 3 * ds + l, s3 - s1);
  }
}

template <int kLanes>
void source6(const float* s, float* d, size_t ss, size_t ds) {
  for (int l = 0; l < kLanes; l += 4) {
    const F4 s0 = load(s + l), s1 = load(s + ss + l), s2 = load(s + 2 * ss + l),
             s3 = load(s + 3 * ss + l), s4 = load(s + 4 * ss + l),
             s5 = load(s + 5 * ss + l);
    // No flip is needed here: M / x is x^4 - 5x^2 + 4, whose constant term is already positive.
    store(d + l, 4.0f * s0 - 5.0f * s2 + s4);
    store(d + ds + l, -4.0f * (s1 + s2) + s3 + s4);
    store(d + 2 * ds + l, 4.0f * (s1 - s2) - s3 + s4);
    // Points 2 and -2 differ only in the signs of the odd inputs s1 and s3. For point 2 the row is
    // x(x^2 - 1)(x + 2) = x^4 + 2x^3 - x^2 - 2x.
    store(d + 3 * ds + l, -2.0f * s1 - s2 + 2.0f * s3 + s4);
    store(d + 4 * ds + l, 2.0f * s1 - s2 - 2.0f * s3 + s4);
    store(d + 5 * ds + l, 4.0f * s1 - 5.0f * s3 + s5);
  }
}

template <int kLanes>
void source8(const float* s, float* d, size_t ss, size_t ds) {
  for (int l = 0; l < kLanes; l += 4) {
    const F4 s0 = load(s + l), s1 = load(s + ss + l), s2 = load(s + 2 * ss + l),
             s3 = load(s + 3 * ss + l), s4 = load(s + 4 * ss + l),
             s5 = load(s + 5 * ss + l), s6 = load(s + 6 * ss + l),
             s7 = load(s + 7 * ss + l);
    // Flipped like row 0 of source4, since M / x = x^6 - 14x^4 + 49x^2 - 36 has a negative
    // constant term.
    store(d + l, 36.0f * s0 - 49.0f * s2 + 14.0f * s4 - s6);
    store(d + ds + l, 36.0f * (s1 + s2) - 13.0f * (s3 + s4) + s5 + s6);
    store(d + 2 * ds + l, 36.0f * (s2 - s1) + 13.0f * (s3 - s4) - s5 + s6);
    store(d + 3 * ds + l,
          18.0f * s1 + 9.0f * s2 - 20.0f * s3 - 10.0f * s4 + 2.0f * s5 + s6);
    store(d + 4 * ds + l,
          -18.0f * s1 + 9.0f * s2 + 20.0f * s3 - 10.0f * s4 - 2.0f * s5 + s6);
    store(d + 5 * ds + l,
          12.0f * s1 + 4.0f * s2 - 15.0f * s3 - 5.0f * s4 + 3.0f * s5 + s6);
    store(d + 6 * ds + l,
          -12.0f * s1 + 4.0f * s2 + 15.0f * s3 - 5.0f * s4 - 3.0f * s5 + s6);
    store(d + 7 * ds + l, -36.0f * s1 + 49.0f * s3 - 14.0f * s5 + s7);
  }
}

// Exponent 0 gives 1. The largest value dest needs here is 3^6 = 729, which a float holds exactly.
constexpr float power(int base, int exponent) {
  float r = 1.0f;
  for (int e = 0; e < exponent; ++e)
    r *= static_cast<float>(base);
  return r;
}

// o_i = s0 (i = 0 only) + sum over m of m^i (s(2m-1) +- s(2m)) + the
// infinity vector (last result only): points m and -m share one product.
template <int kAlpha, int kUnit>
void dest(const float* s, float* d, size_t ss, size_t ds) {
  // Without point 0 and infinity, the remaining vectors form pairs: 1, 2 or 3 of them for alpha 4,
  // 6 or 8.
  constexpr int kPairs = (kAlpha - 2) / 2;
  F4 v[kAlpha];
  // The whole source is loaded before the first store, so writing over it does not disturb later
  // results.
  for (int k = 0; k < kAlpha; ++k)
    v[k] = load(s + k * ss);
  for (int i = 0; i < kUnit; ++i) {
    // An odd power of -m is the negative of the same power of m, hence the difference for odd i.
    // With alpha 6 and unit 4, result 3 is (v[1] - v[2]) + 8 * (v[3] - v[4]) + v[5].
    const bool even = i % 2 == 0;
    F4 acc = even ? v[1] + v[2] : v[1] - v[2];
    if (i == 0)
      acc = v[0] + acc;
    for (int m = 2; m <= kPairs; ++m) {
      const F4 pair = even ? v[2 * m - 1] + v[2 * m] : v[2 * m - 1] - v[2 * m];
      acc += power(m, i) * pair;
    }
    if (i == kUnit - 1)
      acc += v[kAlpha - 1];
    store(d + i * ds, acc);
  }
}

// 12 tiles a row: rows become channel-major in place, then each channel's
// 12-lane runs go through the source transform into the packed input.
template <int kAlpha, void (*kSource)(const float*, float*, size_t, size_t)>
void sourcePack12(float* source, float* destination, size_t dstStride) {
  constexpr int kTiles = 12;
  float row[4 * kTiles];
  for (int r = 0; r < kAlpha; ++r) {
    float* s = source + r * 4 * kTiles;
    for (int t = 0; t < kTiles; ++t) {
      // Tile 3, channel 2 moves from offset 14 to offset 2 * 12 + 3 = 27. The detour through row
      // is needed because source and target positions overlap, and the caller's source stays
      // rearranged afterwards.
      for (int c = 0; c < 4; ++c)
        row[c * kTiles + t] = s[4 * t + c];
    }
    std::memcpy(s, row, sizeof(row));
  }
  // Each call handles one channel across 12 tiles. Source rows are 48 floats apart, and dstStride
  // must be at least 48 to keep the four channel runs of a row clear of the next row.
  for (int c = 0; c < 4; ++c)
    kSource(source + c * kTiles, destination + c * kTiles, 4 * kTiles,
            dstStride);
}

}  // namespace winograd_transforms_detail

namespace wtd = winograd_transforms_detail;

WinogradTransformFn selectWinogradSourceTransform(int alphaX, int alphaY) {
  if (alphaX != alphaY)
    return nullptr;
  switch (alphaX) {
    case 4:
      return wtd::source4<4>;
    case 6:
      return wtd::source6<4>;
    case 8:
      return wtd::source8<4>;
    default:
      return nullptr;
  }
}

// The unit bounds are tested before the table is indexed with unit - 2. The implied kernel is
// alpha - unit + 1, so alpha 6 with unit 4 serves a kernel of 3.
WinogradTransformFn selectWinogradDestTransform(int alpha, int unit) {
  switch (alpha) {
    case 4: {
      constexpr WinogradTransformFn k4[] = {wtd::dest<4, 2>, wtd::dest<4, 3>};
      return unit >= 2 && unit <= 3 ? k4[unit - 2] : nullptr;
    }
    case 6: {
      constexpr WinogradTransformFn k6[] = {wtd::dest<6, 2>, wtd::dest<6, 3>,
                                            wtd::dest<6, 4>, wtd::dest<6, 5>};
      return unit >= 2 && unit <= 5 ? k6[unit - 2] : nullptr;
    }
    case 8: {
      constexpr WinogradTransformFn k8[] = {wtd::dest<8, 2>, wtd::dest<8, 3>,
                                            wtd::dest<8, 4>, wtd::dest<8, 5>,
                                            wtd::dest<8, 6>, wtd::dest<8, 7>};
      return unit >= 2 && unit <= 7 ? k8[unit - 2] : nullptr;
    }
    default:
      return nullptr;
  }
}

WinogradPackTransformFn selectWinogradSourceTransformPack(int alphaX,
                                                          int alphaY,
                                                          int ePack,
                                                          int lPack,
                                                          int packCUnit) {
  if (ePack == 12 && lPack == 1 && packCUnit == 4 && alphaX == alphaY) {
    switch (alphaX) {
      case 4:
        return wtd::sourcePack12<4, wtd::source4<12>>;
      case 6:
        return wtd::sourcePack12<6, wtd::source6<12>>;
      case 8:
        return wtd::sourcePack12<8, wtd::source8<12>>;
      // An unsupported alpha leaves the switch and reaches the message below. Since that text
      // omits alpha and lPack, seeing ePack:12 with packCUnit:4 points to one of those two.
      default:
        break;
    }
  }
  UlmoPrint("Can not find function for ePack:%d, packCUnit:%d\n", ePack,
            packCUnit);
  return nullptr;
}

// C must not overlap A, because output blocks are cleared and filled while A is still being read.
// With w, h and K of 2 and n of 1, the block at C + 8 becomes B[1] * A[0..3] + B[3] * A[8..11].
void coefficientProductLeftC4(const float* A,
                              const float* B,
                              float* C,
                              size_t w,
                              size_t h,
                              size_t K,
                              size_t n) {
  const size_t block = 4 * n;
  for (size_t i = 0; i < h; ++i) {
    for (size_t j = 0; j < w; ++j) {
      float* c = C + (i * w + j) * block;
      std::memset(c, 0, block * sizeof(float));
      for (size_t k = 0; k < K; ++k) {
        // The coefficient depends on k and i only, so skipping it drops a whole block of A from
        // the sum. A NaN coefficient does not compare equal to zero and still spreads.
        const float b = B[k * h + i];
        if (b == 0.0f)
          continue;
        const float* a = A + (k * w + j) * block;
        for (size_t e = 0; e < block; ++e)
          c[e] += b * a[e];
      }
    }
  }
}

void coefficientProductRightC4(const float* A,
                               const float* B,
                               float* C,
                               size_t w,
                               size_t h,
                               size_t K,
                               size_t n) {
  const size_t block = 4 * n;
  for (size_t i = 0; i < h; ++i) {
    for (size_t j = 0; j < w; ++j) {
      float* c = C + (i * w + j) * block;
      std::memset(c, 0, block * sizeof(float));
      for (size_t k = 0; k < K; ++k) {
        const float b = B[k * h + j];
        if (b == 0.0f)
          continue;
        // A's rows are K blocks long here, against w in the left product, and k walks along a row
        // instead of down a column.
        const float* a = A + (i * K + k) * block;
        for (size_t e = 0; e < block; ++e)
          c[e] += b * a[e];
      }
    }
  }
}

}  // namespace Ulmo
