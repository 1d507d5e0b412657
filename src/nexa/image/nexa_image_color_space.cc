/*
 * Converts pixels between B,G,R and grey, R,G,B, L*a*b* and planar YUV in 4:2:0 and 4:4:4.
 * nexa_image_convert_color is the entry that ties the routines together: it checks the formats for
 * the requested code, then the pixel memory, and only then hands both records to one conversion
 * routine. Most of the arithmetic is fixed-point integer work, while L*a*b* also relies on tables
 * that are built once and must exist before its routines run. Decoding 4:2:0 handles two rows at a
 * time, with an AVX2 path that yields the same bytes as the scalar formula and leaves the
 * remaining pixels to it.
 */
#include <math.h>
#include <string.h>

#include <bit>
#include <cmath>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "nexa/image/nexa_image.h"
#include "nexa/image/nexa_image_internal.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

namespace {

using nexa::Clamp255;
using nexa::PixelsUsable;

constexpr const char kNexaImageColorSpaceFile[] =
    "face-beauty/src/image/nexa_image_color_space";
constexpr const char kColorError[] = "Color space parameters error!";

// Returns the parameter error after reporting it, so a failed check can report and leave in a
// single return statement.
int Refuse(const char* message, int line) {
  nexa_report(message, kNexaImageColorSpaceFile, line);
  return NEXA_RET_ERR_PARA;
}

// ---- L*a*b* tables: built once, shared by every thread ----

struct LabTables {
  // Linear light scaled by 2040, indexed by the colour byte: 0 gives 0 and 255 gives 2040. These
  // values, once weighted, become the index into cube_root, whose own results are scaled by 32768.
  // The spline holds four coefficients for each of its 1024 segments, constant term first.
  uint16_t srgb[256];
  uint16_t cube_root[3072];
  float spline[1024 * 4];
};

LabTables g_lab;
std::once_flag g_lab_once;

// Cube root on the float's bits: x = r * 2^(e - s) with r in [0.125, 1) and
// e - s divisible by 3; a rational function gives cbrt(r).
float CubeRoot(float x) {
  // Zero has no leading mantissa bit. Without this exit the bit arithmetic below would take it for
  // 2^-127 and return a small non-zero root.
  if (x == 0.0f)
    return x;
  uint32_t bits = std::bit_cast<uint32_t>(x);
  int e = static_cast<int>((bits >> 23) & 0xFF) - 127;
  // The double modulo keeps s in -3..-1 for negative exponents too, so (e - s) / 3 is exact. For x
  // = 8, e is 3 and s is -3, which gives r = 0.125 with a root near 0.5, and scaling by 2^2 yields
  // 2. For e = -1, s is -1 and no scaling remains.
  int s = ((e % 3) + 3) % 3 - 3;
  float mantissa = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);
  double r = std::ldexp(static_cast<double>(mantissa), s);
  double num =
      (((45.2548339756803 * r + 192.279836835506) * r + 119.165482428558) * r +
       13.4325013908624) *
          r +
      0.163616122658575;
  double den =
      (((14.8088409321913 * r + 151.971405104444) * r + 168.525441410157) * r +
       33.9905941350216) *
          r +
      1.0;
  float root = static_cast<float>(num / den);
  root = std::ldexp(root, (e - s) / 3);
  return (bits >> 31) ? -root : root;
}

void BuildLabTables() {
  for (int i = 0; i < 256; ++i) {
    float x = static_cast<float>(i) * (1.0f / 255.0f);
    float g;
    if (x <= 0.04045f) {
      g = x * (1.0f / 12.92f);
    } else {
      float base = (x + 0.055f) * (1.0f / 1.055f);
      g = static_cast<float>(std::pow(static_cast<double>(base), 2.4));
    }
    // Byte 10 is x = 0.0392, which takes the linear branch and gives 0.003035 * 2040 = 6.19,
    // stored as 6.
    g_lab.srgb[i] = static_cast<uint16_t>(std::nearbyint(g * 2040.0f));
  }
  for (int m = 0; m < 3072; ++m) {
    float x = static_cast<float>(m) * (1.0f / 2040.0f);
    // The index is a linear value times 2040, so entries 0 to 18 fall on the straight part of the
    // curve and the rest use the cube root. Entry 0 is 4520, not 0, and entry 2040 is about 32768.
    // The last entry stays near 37550, so the scaled values fit in 16 bits.
    float f = x < 0.008856f ? 7.787f * x + 0.137931034f : CubeRoot(x);
    g_lab.cube_root[m] = static_cast<uint16_t>(std::nearbyint(f * 32768.0f));
  }
  float f[1025];
  for (int i = 0; i <= 1024; ++i) {
    float x = static_cast<float>(i) / 1024.0f;
    f[i] = x <= 0.0031308f ? 12.92f * x
                           : 1.055f * static_cast<float>(std::pow(
                                          static_cast<double>(x), 1.0 / 2.4)) -
                                 0.055f;
  }
  // Fits a cubic spline through the 1025 samples in two sweeps. The first stores its elimination
  // factors in slots 0 and 1 of each entry, and the second replaces them with the final
  // coefficients, so the table is not usable between the two.
  float* t = g_lab.spline;
  t[0] = t[1] = 0.0f;
  for (int i = 1; i <= 1022; ++i) {
    float l = 1.0f / (4.0f - t[(i - 1) * 4]);
    t[i * 4] = l;
    t[i * 4 + 1] =
        (3.0f * (f[i + 1] - 2.0f * f[i] + f[i - 1]) - t[(i - 1) * 4 + 1]) * l;
  }
  t[1023 * 4] = t[1023 * 4 + 1] = 0.0f;
  float cn = 0.0f;
  // Runs downwards because segment i needs the quadratic coefficient of segment i + 1, carried in
  // cn. The value c must be computed before the four stores, since they overwrite the factors it
  // reads.
  for (int i = 1023; i >= 0; --i) {
    float c = t[i * 4 + 1] - t[i * 4] * cn;
    float b = f[i + 1] - f[i] - (cn + 2.0f * c) * 0.333333343f;
    float d = (cn - c) * 0.333333343f;
    t[i * 4] = f[i];
    t[i * 4 + 1] = b;
    t[i * 4 + 2] = c;
    t[i * 4 + 3] = d;
    cn = c;
  }
}

// ---- per-pixel formulas ----

inline uint8_t LumaQ15(int b, int g, int r) {
  // The weights add up to 28147, so white gives 219 + 16 = 235 and black gives 16. The result
  // stays within a byte and needs no clamp.
  return static_cast<uint8_t>(
      ((3211 * b + 16515 * g + 8421 * r + 16384) >> 15) + 16);
}

// Keeps a chroma value in the range where adding 128 lands in 0..255, so the cast to a byte cannot
// wrap.
inline int ClampSigned(int v) {
  return v < -128 ? -128 : v > 127 ? 127 : v;
}

// The three weights cancel out, so grey of any brightness gives exactly 128. Pure blue gives 112 +
// 128 = 240.
inline uint8_t U420(int b, int g, int r) {
  return static_cast<uint8_t>(
      ClampSigned((14385 * b - 9535 * g - 4850 * r + 16384) >> 15) + 128);
}

inline uint8_t V420(int b, int g, int r) {
  return static_cast<uint8_t>(
      ClampSigned((14385 * r - 12059 * g - 2327 * b + 16384) >> 15) + 128);
}

// The constant 148464 is 9535 * 16 - 4096: it removes the black level of 16 and adds half of 2^13
// for rounding. With neutral chroma, Y = 16 leaves 4096, which shifts to 0, and Y = 235 gives 255.
inline void YuvToBgr(int y, int u, int v, uint8_t* out) {
  int yy = 9535 * y - 148464;
  out[0] = Clamp255((yy + 16531 * (u - 128)) >> 13);
  out[1] = Clamp255((yy - 3203 * (u - 128) - 6660 * (v - 128)) >> 13);
  out[2] = Clamp255((yy + 13074 * (v - 128)) >> 13);
}

// ---- code 0 ----

void BgrToGray(nexa_image* dst, const nexa_image* src) {
  // The grey value goes to one byte or to all three bytes of a pixel, depending on the
  // destination. The weights below add up to 16384, so an input of 255 in every channel stays 255.
  int channels = nexa::PixelBytes(dst) >= 3 ? 3 : 1;
  for (int r = 0; r < src->height; ++r) {
    const uint8_t* s = src->data + r * src->row_length0;
    uint8_t* d = dst->data + r * dst->row_length0;
    for (int c = 0; c < src->width; ++c, s += 3) {
      auto gray = static_cast<uint8_t>(
          (1868 * s[0] + 9617 * s[1] + 4899 * s[2] + 8192) >> 14);
      if (channels == 3) {
        d[3 * c] = d[3 * c + 1] = d[3 * c + 2] = gray;
      } else {
        d[c] = gray;
      }
    }
  }
}

// ---- code 8: B, G, R to 4:2:0 ----

// Chroma of a 2x2 block given as four B, G, R pixels (replicated where the
// image has fewer).
void BlockChroma(const uint8_t* p0,
                 const uint8_t* p1,
                 const uint8_t* p2,
                 const uint8_t* p3,
                 uint8_t* u,
                 uint8_t* v) {
  // Colours are averaged first and converted once. Adding 2 before the shift rounds to nearest: a
  // sum of 6 gives 2, where plain truncation would give 1.
  int bm = (p0[0] + p1[0] + p2[0] + p3[0] + 2) >> 2;
  int gm = (p0[1] + p1[1] + p2[1] + p3[1] + 2) >> 2;
  int rm = (p0[2] + p1[2] + p2[2] + p3[2] + 2) >> 2;
  *u = U420(bm, gm, rm);
  *v = V420(bm, gm, rm);
}

void BgrToI420(nexa_image* dst, const nexa_image* src) {
  const int w = src->width, h = src->height;
  const int we = w & ~1, he = h & ~1;
  // Chroma rows are spaced at half the luma row length, and the destination's own row_length1 and
  // row_length2 are not consulted. The entry function checks that half a luma row can hold (w + 1)
  // / 2 chroma samples.
  const int64_t ys = dst->row_length0, cs = dst->row_length0 / 2;
  uint8_t* yp = dst->data;
  uint8_t* up = dst->plane1;
  uint8_t* vp = dst->plane2;
  auto px = [&](int r, int c) {
    return src->data + r * src->row_length0 + 3 * c;
  };
  auto luma = [&](int r, int c) {
    const uint8_t* p = px(r, c);
    yp[r * ys + c] = LumaQ15(p[0], p[1], p[2]);
  };
  for (int r = 0; r < he; r += 2) {
    for (int c = 0; c < we; c += 2) {
      luma(r, c);
      luma(r, c + 1);
      luma(r + 1, c);
      luma(r + 1, c + 1);
      BlockChroma(px(r, c), px(r, c + 1), px(r + 1, c), px(r + 1, c + 1),
                  up + (r / 2) * cs + c / 2, vp + (r / 2) * cs + c / 2);
    }
  }
  // The odd last column repeats its left neighbour in all three planes. For a 5 x 3 image, luma
  // column 4 copies column 3 and chroma column 2 copies column 1. This has to precede the odd-row
  // step, which copies whole rows including this column.
  if (w & 1) {
    const int c = w - 1;
    for (int r = 0; r < he; r += 2) {
      if (we > 0) {
        yp[r * ys + c] = yp[r * ys + c - 1];
        yp[(r + 1) * ys + c] = yp[(r + 1) * ys + c - 1];
        up[(r / 2) * cs + c / 2] = up[(r / 2) * cs + c / 2 - 1];
        vp[(r / 2) * cs + c / 2] = vp[(r / 2) * cs + c / 2 - 1];
      } else {
        // One column: nothing to the left, so from its own pixels.
        luma(r, c);
        luma(r + 1, c);
        BlockChroma(px(r, c), px(r, c), px(r + 1, c), px(r + 1, c),
                    up + (r / 2) * cs, vp + (r / 2) * cs);
      }
    }
  }
  // The odd last row repeats the row above, in luma and in both chroma planes. In a 5 x 3 image,
  // luma row 2 copies row 1 and chroma row 1 copies row 0.
  if (h & 1) {
    const int r = h - 1;
    const int chroma_width = (w + 1) / 2;
    if (he > 0) {
      memcpy(yp + r * ys, yp + (r - 1) * ys, static_cast<size_t>(w));
      memcpy(up + (r / 2) * cs, up + (r / 2 - 1) * cs,
             static_cast<size_t>(chroma_width));
      memcpy(vp + (r / 2) * cs, vp + (r / 2 - 1) * cs,
             static_cast<size_t>(chroma_width));
    } else {
      // One row: nothing above, so from its own pixels.
      for (int c = 0; c < w; c += 2) {
        // At an odd width the last pixel has no right neighbour and stands in for it, so its
        // chroma comes from that pixel alone.
        int right = c + 1 < w ? c + 1 : c;
        luma(0, c);
        if (right != c)
          luma(0, right);
        BlockChroma(px(0, c), px(0, right), px(0, c), px(0, right), up + c / 2,
                    vp + c / 2);
      }
    }
  }
}

// ---- code 9: 4:2:0 to B, G, R ----

void I420ToBgr(nexa_image* dst, const nexa_image* src) {
  nexa_image_i420_to_bgr(src->width, src->height, dst->data, dst->row_length0,
                         src->data, src->plane1, src->plane2, src->row_length0,
                         src->row_length1, src->row_length2);
}

// ---- codes 21, 22: 4:4:4 ----

void BgrToYuv444(nexa_image* dst, const nexa_image* src) {
  for (int r = 0; r < src->height; ++r) {
    const uint8_t* s = src->data + r * src->row_length0;
    uint8_t* y = dst->data + r * dst->row_length0;
    uint8_t* u = dst->plane1 + r * dst->row_length1;
    uint8_t* v = dst->plane2 + r * dst->row_length2;
    for (int c = 0; c < src->width; ++c, s += 3) {
      int b = s[0], g = s[1], rr = s[2];
      y[c] = LumaQ15(b, g, rr);
      // Some weights differ by one from those of U420 and V420 (4849 against 4850, for example),
      // so calling those functions here could change output bytes.
      u[c] = static_cast<uint8_t>(
          ClampSigned((14385 * b - 9535 * g - 4849 * rr + 16384) >> 15) + 128);
      v[c] = static_cast<uint8_t>(
          ClampSigned((14385 * rr - 12058 * g - 2326 * b + 16384) >> 15) + 128);
    }
  }
}

void Yuv444ToBgr(nexa_image* dst, const nexa_image* src) {
  for (int r = 0; r < src->height; ++r) {
    const uint8_t* y = src->data + r * src->row_length0;
    const uint8_t* u = src->plane1 + r * src->row_length1;
    const uint8_t* v = src->plane2 + r * src->row_length2;
    uint8_t* d = dst->data + r * dst->row_length0;
    for (int c = 0; c < src->width; ++c, d += 3) {
      int yy = 9535 * y[c] - 148464;
      int uu = u[c] - 128, vv = v[c] - 128;
      // Luma is scaled as in YuvToBgr, but the chroma factors differ slightly (16515 against 16531
      // for blue), so the two formulas are not interchangeable.
      d[0] = Clamp255((yy + 16515 * uu) >> 13);
      d[1] = Clamp255((yy - 3211 * uu - 6651 * vv) >> 13);
      d[2] = Clamp255((yy + 13074 * vv) >> 13);
    }
  }
}

// ---- codes 13, 14: L*a*b* ----

void BgrToLab(nexa_image* dst, const nexa_image* src) {
  // The sRGB-to-XYZ weights (D65, X and Z over the white point) x 4096,
  // rounded to nearest at run time as the fixed-point path takes them.
  const int kx[3] = {static_cast<int>(std::lrint(1777.470458984375)),
                     static_cast<int>(std::lrint(1540.9947509765625)),
                     static_cast<int>(std::lrint(777.5347900390625))};
  const int ky[3] = {static_cast<int>(std::lrint(871.10040283203125)),
                     static_cast<int>(std::lrint(2929.29541015625)),
                     static_cast<int>(std::lrint(295.60421752929688))};
  const int kz[3] = {static_cast<int>(std::lrint(72.736412048339844)),
                     static_cast<int>(std::lrint(448.41580200195312)),
                     static_cast<int>(std::lrint(3574.84765625))};
  const uint16_t* srgb = g_lab.srgb;
  const uint16_t* cube = g_lab.cube_root;
  for (int r = 0; r < src->height; ++r) {
    const uint8_t* s = src->data + r * src->row_length0;
    uint8_t* d = dst->data + r * src->row_length0;
    for (int c = 0; c < src->width; ++c, s += 3, d += 3) {
      int b = srgb[s[0]], g = srgb[s[1]], rr = srgb[s[2]];
      // Each weight row adds up to 4096 after rounding to nearest, for example 871 + 2929 + 296.
      // Since table values stop at 2040, x, y and z stop there as well, well inside the 3072
      // entries of the cube-root table. The weights are ordered red, green, blue while the pixel
      // bytes are ordered B, G, R.
      int x = (kx[0] * rr + kx[1] * g + kx[2] * b + 2048) >> 12;
      int y = (ky[0] * rr + ky[1] * g + ky[2] * b + 2048) >> 12;
      int z = (kz[0] * rr + kz[1] * g + kz[2] * b + 2048) >> 12;
      int fx = cube[x], fy = cube[y], fz = cube[z];
      d[0] = Clamp255((296 * fy - 1320550) >> 15);
      d[1] = Clamp255((500 * (fx - fy) + 4210688) >> 15);
      d[2] = Clamp255((200 * (fy - fz) + 4210688) >> 15);
    }
  }
}

// Inverse of the curve behind the cube-root table: cubing above the joint, the straight line below
// it. An input of 0.5 gives 0.125, and 0.137931034 gives 0.
inline float LabCompand(float f) {
  return f > 0.206892714f ? f * f * f : (f - 0.137931034f) * 0.128419161f;
}

// Turns a linear channel value into a gamma-encoded byte through the spline, clamping the input to
// 0..1. The result is truncated, not rounded: 0.5 lands on segment 512 with no fraction, giving
// about 0.7354 * 255 = 187.5, stored as 187.
inline uint8_t SplineByte(float value) {
  float t = value < 0.0f ? 0.0f : (value < 1.0f ? value : 1.0f) * 1024.0f;
  int i = static_cast<int>(t);
  // An input of 1.0 makes t = 1024, one past the last segment. The cap evaluates segment 1023 at f
  // = 1 instead, which is its right end.
  i = i < 0 ? 0 : i > 1023 ? 1023 : i;
  float f = t - static_cast<float>(i);
  const float* c = g_lab.spline + i * 4;
  float v = ((c[3] * f + c[2]) * f + c[1]) * f + c[0];
  v *= 255.0f;
  v = v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v;
  return static_cast<uint8_t>(v);
}

void LabToBgr(nexa_image* dst, const nexa_image* src) {
  for (int r = 0; r < src->height; ++r) {
    const uint8_t* s = src->data + r * src->row_length0;
    uint8_t* d = dst->data + r * src->row_length0;
    for (int c = 0; c < src->width; ++c, s += 3, d += 3) {
      // Undoes the byte encoding: L* goes from 0..255 back to 0..100, and the other two lose their
      // offset of 128.
      float l = static_cast<float>(s[0]) * 0.392156869f;
      float a = static_cast<float>(s[1] - 128);
      float b = static_cast<float>(s[2] - 128);
      float y, fy;
      // Dark pixels lie on the straight part of the curve, where fy follows from y; above it y
      // follows from fy. A stored L* of 20 (7.84) takes the first branch and 21 (8.24) the second.
      if (l <= 7.99962521f) {
        y = l * 0.00110705197f;
        fy = 7.787f * y + 0.137931034f;
      } else {
        fy = (l + 16.0f) * 0.00862068962f;
        y = fy * fy * fy;
      }
      // The factors 0.002 and 0.005 are 1/500 and 1/200, the inverses of the scales that BgrToLab
      // applies to the differences fx - fy and fy - fz.
      float x = LabCompand(fy + a * 0.002f);
      float z = LabCompand(fy - b * 0.005f);
      // The factors of each line add up to about 1, so equal x, y and z give nearly equal channels
      // and grey stays grey. Results may fall outside 0..1, and SplineByte clamps them.
      float rr = 3.07993269f * x - 1.53715003f * y - 0.542782009f * z;
      float g = -0.921235204f * x + 1.87599099f * y + 0.0452442653f * z;
      float bb = 0.052890975f * x - 0.204043001f * y + 1.15115166f * z;
      d[0] = SplineByte(bb);
      d[1] = SplineByte(g);
      d[2] = SplineByte(rr);
    }
  }
}

}  // namespace

// May be called repeatedly and from several threads. One call builds the tables and concurrent
// callers wait until it is done, after which the conversions read them without a lock.
void nexa_lab_tables_init(void) {
  std::call_once(g_lab_once, BuildLabTables);
}

// One row length serves both buffers, so the destination must be laid out with the same spacing as
// the source.
void nexa_image_swap_red_blue(int width,
                              int height,
                              const uint8_t* src,
                              int64_t row_length,
                              uint8_t* dst) {
  for (int r = 0; r < height; ++r) {
    const uint8_t* s = src + r * row_length;
    uint8_t* d = dst + r * row_length;
    for (int c = 0; c < width; ++c, s += 3, d += 3) {
      // All three bytes are read before any is written, which lets dst and src be the same buffer.
      uint8_t b = s[0], g = s[1], rr = s[2];
      d[0] = rr;
      d[1] = g;
      d[2] = b;
    }
  }
}

namespace {

// One row of 4:2:0 to B, G, R over `width` (even) pixels, per-pixel formula
// of YuvToBgr. Returns the pixels done; the vector path leaves the rest to
// the scalar loop.
int I420RowScalar(const uint8_t* y,
                  const uint8_t* u,
                  const uint8_t* v,
                  uint8_t* dst,
                  int from,
                  int width) {
  // Handles two pixels per chroma sample, so both bounds must be even; an odd width would read and
  // write one pixel too many. The vector path ends on a multiple of 16, so its result is a valid
  // start.
  for (int x = from; x < width; x += 2) {
    YuvToBgr(y[x], u[x >> 1], v[x >> 1], dst + 3 * x);
    YuvToBgr(y[x + 1], u[x >> 1], v[x >> 1], dst + 3 * x + 3);
  }
  return width;
}

#if defined(__x86_64__)

// Byte shuffles that interleave 16 B, 16 G and 16 R bytes into 48 bytes of
// B, G, R pixels: mask[chunk][channel][byte].
struct InterleaveMasks {
  alignas(16) uint8_t m[3][3][16];
  constexpr InterleaveMasks() : m() {
    // Output byte o belongs to channel o % 3 of pixel o / 3. Byte 16, the first of chunk 1, is the
    // G of pixel 5. The value 0x80 makes the shuffle write zero, so the three shuffled channels
    // can be merged with a plain OR.
    for (int o = 0; o < 48; ++o) {
      for (int c = 0; c < 3; ++c)
        m[o / 16][c][o % 16] = o % 3 == c ? static_cast<uint8_t>(o / 3) : 0x80;
    }
  }
};
constexpr InterleaveMasks kInterleave;

// The same 32-bit arithmetic eight lanes at a time: multiply, add, shift
// right by 13, then saturating packs that clamp to 0..255 exactly as the
// scalar clamp does (the shifted values stay within 16 bits).
__attribute__((target("avx2"))) inline __m128i ToBytes(__m256i a, __m256i b) {
  // The pack works inside each 128-bit half and leaves the order a0-3, b0-3, a4-7, b4-7. The
  // permutation swaps the middle two quarters to restore pixel order.
  __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(w),
                          _mm256_extracti128_si256(w, 1));
}

// Luma terms of 16 pixels: 9535 * Y - 148464 in two vectors of 8.
__attribute__((target("avx2"))) inline void LumaTerms(const uint8_t* y,
                                                      __m256i* y0,
                                                      __m256i* y1) {
  const __m256i k_y = _mm256_set1_epi32(9535);
  const __m256i k_off = _mm256_set1_epi32(-148464);
  __m128i y16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  *y0 = _mm256_add_epi32(_mm256_madd_epi16(_mm256_cvtepu8_epi32(y16), k_y),
                         k_off);
  *y1 = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_cvtepu8_epi32(_mm_srli_si128(y16, 8)), k_y),
      k_off);
}

// Interleaves 16 B, G and R bytes into 48 bytes of pixels.
__attribute__((target("avx2"))) inline void Store48(const __m128i planes[3],
                                                    uint8_t* dst) {
  for (int chunk = 0; chunk < 3; ++chunk) {
    __m128i out = _mm_setzero_si128();
    for (int c = 0; c < 3; ++c) {
      out = _mm_or_si128(
          out, _mm_shuffle_epi8(planes[c],
                                _mm_load_si128(reinterpret_cast<const __m128i*>(
                                    kInterleave.m[chunk][c]))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * chunk), out);
  }
}

// 32 bytes of one channel in pixel order from four vectors of eight 32-bit
// values (pixels 0-7, 8-15, 16-23, 24-31), clamped by the saturating packs.
__attribute__((target("avx2"))) inline __m256i ToBytes32(__m256i a,
                                                         __m256i b,
                                                         __m256i c,
                                                         __m256i d) {
  // After both packs the low half holds pixels 0-3 of a, b, c and d, and the high half holds their
  // pixels 4-7. The permutation takes groups alternately from the halves, so the bytes come out as
  // a, b, c, d in sequence.
  __m256i bytes =
      _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes,
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Interleaves 32 B, G and R bytes into 96 bytes of pixels: each lane
// interleaves its 16 pixels, then the lanes' 16-byte chunks are stored in
// order.
__attribute__((target("avx2"))) inline void Store96(const __m256i planes[3],
                                                    uint8_t* dst) {
  __m256i out[3];
  for (int chunk = 0; chunk < 3; ++chunk) {
    out[chunk] = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      __m256i mask = _mm256_broadcastsi128_si256(_mm_load_si128(
          reinterpret_cast<const __m128i*>(kInterleave.m[chunk][c])));
      out[chunk] =
          _mm256_or_si256(out[chunk], _mm256_shuffle_epi8(planes[c], mask));
    }
  }
  // The low half of out[k] is chunk k of pixels 0-15 and the high half is chunk k of pixels 16-31.
  // The three stores therefore write low 0, low 1, then low 2, high 0, then high 1, high 2.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                      _mm256_permute2x128_si256(out[0], out[1], 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32),
                      _mm256_permute2x128_si256(out[2], out[0], 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64),
                      _mm256_permute2x128_si256(out[1], out[2], 0x31));
}

// Two rows that share one chroma row, 16 pixels at a time. Products go
// through pmaddwd: every factor fits in 16 bits and the luma lanes carry a
// zero upper half, so each lane is exactly the 32-bit value of the scalar
// formula; the saturating packs then clamp to 0..255 as the scalar clamp
// does (the shifted values stay within 16 bits). Returns the pixels done.
__attribute__((target("avx2"))) int I420RowPairAvx2(const uint8_t* y_top,
                                                    const uint8_t* y_bottom,
                                                    const uint8_t* u,
                                                    const uint8_t* v,
                                                    uint8_t* dst_top,
                                                    uint8_t* dst_bottom,
                                                    int width) {
  const __m256i k_b = _mm256_set1_epi32(16531);  // (U, V) x (16531, 0)
  // Each 32-bit lane holds the U factor in its lower half and the V factor in its upper half,
  // matching the order of the unpacked samples. The mask on -3203 stops its sign bits from
  // overwriting the V factor.
  const __m256i k_g = _mm256_set1_epi32(static_cast<int32_t>(
      (static_cast<uint32_t>(-6660) << 16) | (-3203 & 0xFFFF)));
  const __m256i k_r = _mm256_set1_epi32(13074 << 16);  // (0, 13074)
  const __m256i k_128 = _mm256_set1_epi16(128);
  // These index lists repeat each chroma term twice, since one sample covers two neighbouring
  // pixels: lo serves pixels 0-7 and hi serves pixels 8-15.
  const __m256i lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  int x = 0;
  // 32 pixels of both rows per step: 16 chroma samples, duplicated pairwise.
  for (; x + 32 <= width; x += 32) {
    __m128i u16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    __m128i v16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    // Interleaving U and V before widening lets one multiply-add form U * factor + V * factor for
    // a sample. Subtracting 128 after widening keeps the values signed.
    __m256i uv_a = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u16, v16)), k_128);
    __m256i uv_b = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(u16, v16)), k_128);
    const __m256i k[3] = {k_b, k_g, k_r};
    __m256i c_terms[3][4];
    // The chroma terms are computed once per step and reused for both rows, which is why the rows
    // are processed in pairs.
    for (int c = 0; c < 3; ++c) {
      __m256i ta = _mm256_madd_epi16(uv_a, k[c]);
      __m256i tb = _mm256_madd_epi16(uv_b, k[c]);
      c_terms[c][0] = _mm256_permutevar8x32_epi32(ta, lo);
      c_terms[c][1] = _mm256_permutevar8x32_epi32(ta, hi);
      c_terms[c][2] = _mm256_permutevar8x32_epi32(tb, lo);
      c_terms[c][3] = _mm256_permutevar8x32_epi32(tb, hi);
    }
    const uint8_t* rows[2] = {y_top + x, y_bottom + x};
    uint8_t* outs[2] = {dst_top + 3 * x, dst_bottom + 3 * x};
    for (int r = 0; r < 2; ++r) {
      __m256i yl[4];
      LumaTerms(rows[r], &yl[0], &yl[1]);
      LumaTerms(rows[r] + 16, &yl[2], &yl[3]);
      __m256i planes[3];
      for (int c = 0; c < 3; ++c) {
        __m256i q[4];
        for (int i = 0; i < 4; ++i)
          q[i] = _mm256_srai_epi32(_mm256_add_epi32(yl[i], c_terms[c][i]), 13);
        planes[c] = ToBytes32(q[0], q[1], q[2], q[3]);
      }
      Store96(planes, outs[r]);
    }
  }
  // Runs at most once, as fewer than 32 pixels remain. A width of 54 takes one step of 32 and one
  // of 16, and the caller finishes the last 6. Only 8 bytes are loaded from each chroma row, the
  // number that 16 pixels need.
  for (; x + 16 <= width; x += 16) {
    __m128i uv = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
    __m256i uv16 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(uv), k_128);
    __m256i terms[3] = {_mm256_madd_epi16(uv16, k_b),
                        _mm256_madd_epi16(uv16, k_g),
                        _mm256_madd_epi16(uv16, k_r)};
    __m256i c_lo[3], c_hi[3];
    for (int c = 0; c < 3; ++c) {
      c_lo[c] = _mm256_permutevar8x32_epi32(terms[c], lo);
      c_hi[c] = _mm256_permutevar8x32_epi32(terms[c], hi);
    }
    const uint8_t* rows[2] = {y_top + x, y_bottom + x};
    uint8_t* outs[2] = {dst_top + 3 * x, dst_bottom + 3 * x};
    for (int r = 0; r < 2; ++r) {
      __m256i y0, y1;
      LumaTerms(rows[r], &y0, &y1);
      __m128i planes[3];
      for (int c = 0; c < 3; ++c) {
        planes[c] =
            ToBytes(_mm256_srai_epi32(_mm256_add_epi32(y0, c_lo[c]), 13),
                    _mm256_srai_epi32(_mm256_add_epi32(y1, c_hi[c]), 13));
      }
      Store48(planes, outs[r]);
    }
  }
  return x;
}

// The vector routines are compiled for AVX2 regardless of the build's baseline, so this run-time
// check must come before any call to them; a processor without AVX2 cannot execute them.
bool HasAvx2() {
  return nexa_simd_level() >= NEXA_SIMD_AVX2;
}

#endif

// Rows r and r + 1, which share one chroma row, over `width` (even) pixels.
void I420RowPair(const uint8_t* y_top,
                 const uint8_t* y_bottom,
                 const uint8_t* u,
                 const uint8_t* v,
                 uint8_t* dst_top,
                 uint8_t* dst_bottom,
                 int width) {
  // Stays 0 where the vector path is not built or not supported, and the scalar loops then cover
  // the whole width.
  int done = 0;
#if defined(__x86_64__)
  if (HasAvx2())
    done = I420RowPairAvx2(y_top, y_bottom, u, v, dst_top, dst_bottom, width);
#endif
  I420RowScalar(y_top, u, v, dst_top, done, width);
  I420RowScalar(y_bottom, u, v, dst_bottom, done, width);
}

}  // namespace

void nexa_image_i420_to_bgr(int width,
                            int height,
                            uint8_t* dst,
                            int64_t dst_row_length,
                            const uint8_t* y,
                            const uint8_t* u,
                            const uint8_t* v,
                            int64_t y_row_length,
                            int64_t u_row_length,
                            int64_t v_row_length) {
  const int we = width & ~1, he = height & ~1;
  // Converts one pixel from its own samples. It is needed only when the image is a single column
  // or a single row, with no converted neighbour to copy.
  auto pixel = [&](int r, int c) {
    YuvToBgr(y[r * y_row_length + c], u[(r / 2) * u_row_length + c / 2],
             v[(r / 2) * v_row_length + c / 2],
             dst + r * dst_row_length + 3 * c);
  };
  for (int r = 0; r < he; r += 2) {
    I420RowPair(y + r * y_row_length, y + (r + 1) * y_row_length,
                u + (r / 2) * u_row_length, v + (r / 2) * v_row_length,
                dst + r * dst_row_length, dst + (r + 1) * dst_row_length, we);
  }
  // The pair loop covers the even width only. An odd last column repeats the finished pixel to its
  // left, so it has to run after that loop and its own samples are not read.
  if (width & 1) {
    const int c = width - 1;
    for (int r = 0; r < he; ++r) {
      uint8_t* d = dst + r * dst_row_length + 3 * c;
      if (we > 0)
        memcpy(d, d - 3, 3);
      else
        pixel(r, c);  // one column: from its own samples
    }
  }
  // Copies the finished row above, odd column included, so this step must stay last. In a 5 x 3
  // image, row 2 becomes a copy of all five pixels of row 1.
  if (height & 1) {
    const int r = height - 1;
    uint8_t* d = dst + r * dst_row_length;
    if (he > 0) {
      memcpy(d, d - dst_row_length, static_cast<size_t>(3 * width));
    } else {
      // One row: from its own samples.
      for (int c = 0; c < width; ++c)
        pixel(r, c);
    }
  }
}

int nexa_image_convert_color(nexa_image* dst,
                             const nexa_image* src,
                             uint32_t code) {
  // Conversions never resize: both records must already exist with equal height, width and depth.
  if (!dst || !src || dst->height != src->height || dst->width != src->width ||
      dst->depth != src->depth)
    return Refuse(nexa_message(NEXA_RET_ERR_PARA), 73);
  const char* kWrong = nexa_message(NEXA_RET_ERR_PARA);
  // This first switch only validates and the second one converts, so a refused call leaves the
  // destination untouched. An unknown code returns its own error value without a report.
  switch (code) {
    case NEXA_CVT_BGR2GRAY:
      if (src->format != 0 || (dst->format != 0 && dst->format != 2))
        return Refuse(kWrong, 128);
      break;
    case NEXA_CVT_SWAP_RB:
    case NEXA_CVT_SWAP_BR:
      // The swap walks 3-byte pixels over both buffers at the source's row
      // length: anything else would run past a 1-byte or planar record.
      if (nexa::InterleavedBytes(src) != 3 ||
          nexa::InterleavedBytes(dst) != 3 ||
          dst->row_length0 < src->row_length0)
        return Refuse(kWrong, __LINE__);
      break;
    case NEXA_CVT_BGR2I420:
      if (src->format != 0 || dst->format != 5)
        return Refuse(kWrong, 88);
      // BgrToI420 spaces chroma rows at half the luma row length. A width of 5 needs 3 chroma
      // bytes, hence a luma row length of at least 6.
      if (dst->row_length0 / 2 < (dst->width + 1) / 2)
        return Refuse(kWrong, __LINE__);
      break;
    case NEXA_CVT_I4202BGR:
      if (src->format != 5 || dst->format != 0)
        return Refuse(kWrong, 106);
      break;
    case NEXA_CVT_BGR2LAB:
      if (src->format != 0 || dst->format != 8)
        return Refuse(kWrong, 136);
      break;
    case NEXA_CVT_LAB2BGR:
      if (src->format != 8 || dst->format != 0)
        return Refuse(kWrong, 148);
      break;
    case NEXA_CVT_BGR2YUV444:
      if (src->format != 0 || dst->format != 6)
        return Refuse(kColorError, 182);
      break;
    case NEXA_CVT_YUV4442BGR:
      if (src->format != 6 || dst->format != 0)
        return Refuse(kColorError, 202);
      break;
    default:
      return NEXA_RET_ERR_NOT_SUPPORT;
  }
  // An empty image counts as success once its formats match, and this comes before the pixel
  // checks so that they are not applied to it.
  if (src->height == 0 || src->width == 0)
    return NEXA_RET_OK;
  // A lent planar frame without its planes, or rows shorter than the width.
  if (!PixelsUsable(src) || !PixelsUsable(dst))
    return Refuse(kWrong, __LINE__);
  // Both L*a*b* routines step through the destination at the source's row length, so a destination
  // with shorter rows would be overrun.
  if ((code == NEXA_CVT_BGR2LAB || code == NEXA_CVT_LAB2BGR) &&
      dst->row_length0 < src->row_length0)
    return Refuse(kWrong, __LINE__);
  switch (code) {
    case NEXA_CVT_BGR2GRAY:
      BgrToGray(dst, src);
      break;
    case NEXA_CVT_SWAP_RB:
    case NEXA_CVT_SWAP_BR:
      nexa_image_swap_red_blue(src->width, src->height, src->data,
                               src->row_length0, dst->data);
      // After an in-place swap the bytes have changed order, so the format label follows: code 2
      // turns format 0 into 1, and code 3 turns 1 into 0. If the source format is not the one the
      // code starts from, or the buffers differ, the destination's label stays as it was.
      if (dst->data == src->data) {
        int from = code == NEXA_CVT_SWAP_RB ? 0 : 1;
        if (src->format == from)
          dst->format = 1 - from;
      }
      break;
    case NEXA_CVT_BGR2I420:
      BgrToI420(dst, src);
      break;
    case NEXA_CVT_I4202BGR:
      I420ToBgr(dst, src);
      break;
    case NEXA_CVT_BGR2LAB:
      // Must precede the conversion, which reads the shared tables without checking that they are
      // built.
      nexa_lab_tables_init();
      BgrToLab(dst, src);
      break;
    case NEXA_CVT_LAB2BGR:
      nexa_lab_tables_init();
      LabToBgr(dst, src);
      break;
    case NEXA_CVT_BGR2YUV444:
      BgrToYuv444(dst, src);
      break;
    case NEXA_CVT_YUV4442BGR:
      Yuv444ToBgr(dst, src);
      break;
  }
  return NEXA_RET_OK;
}
