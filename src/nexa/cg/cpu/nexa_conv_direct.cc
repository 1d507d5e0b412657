// Run-mode-0 float convolutions. Two walks serve every kernel size, stride,
// padding and dilation. With few output channels, each output row gets,
// tap by tap in row-major order, one product in every column whose tap lies
// in the input (the column loop vectorises). With eight or more, the output
// channels sit side by side in vector lanes and each pixel's window sums
// grow tap by tap. Either way each element receives its products in the
// defined order, so both give the same bits.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

// The hot loops are written once, as bodies inlined into one copy per
// instruction set (nexa_simd.h); every call runs the process's level.
#define NEXA_CONV_BODY __attribute__((always_inline)) inline

namespace {

// The float walks read and write `data` as float with no conversion, so a tensor carrying another
// code is refused before its data is touched.
constexpr uint32_t kFloat = 6;

// A borrowed view of a planar tensor: `data` still belongs to the tensor and is not freed here.
// Value (c, y, x) sits at (c * h + y) * w + x.
struct Plane {
  int64_t w = 0;
  int64_t h = 0;
  int64_t c = 0;
  float* data = nullptr;
};

// Reads a planar float tensor of at least three extents whose data holds
// every value the extents name.
bool PlaneOf(const nexa_tensor* t, Plane* out) {
  // The `dims` test comes before the extents are read, as the third extent has no meaning in a
  // tensor of fewer dimensions. Extents past the third are not looked at.
  if (!t || !t->data || t->code != kFloat || t->dims < 3)
    return false;
  // Width is extent 0 and channels extent 2, so the fastest-running index comes first.
  out->w = t->extents[0];
  out->h = t->extents[1];
  out->c = t->extents[2];
  // Zero extents pass: the view is then empty, and the walks have to cope with that.
  if (out->w < 0 || out->h < 0 || out->c < 0)
    return false;
  // A longer buffer is accepted, a shorter one is not: extents 4, 3, 2 need a count of at least
  // 24.
  if (out->w * out->h * out->c > t->count)
    return false;
  out->data = static_cast<float*>(t->data);
  return true;
}

// Gives -1 for a tensor that is missing or not float. That is below every valid need, so a test
// such as `FloatCount(weights) >= need` fails even when the need is 0.
int64_t FloatCount(const nexa_tensor* t) {
  return t && t->data && t->code == kFloat ? t->count : -1;
}

// Extents from the two planes, the rest from the record. Tap (ky, kx) of output pixel (y, x) reads
// input row y * sy - py + ky * dy and column x * sx - px + kx * dx; the walks below all rest on
// this mapping.
struct Geometry {
  int64_t w_in, h_in, w_out, h_out;
  int64_t kw, kh, sx, sy, px, py, dx, dy;
};

// Strides are divisors in the column bounds, hence the lower limit of 1. The output extents are
// taken as given and not compared with what kernel, stride and padding would yield; taps that miss
// the input are skipped. The kernel extents are not tested here, so callers must refuse negative
// ones themselves.
bool GeometryOf(const nexa_conv_param* p,
                const Plane& in,
                const Plane& out,
                Geometry* g) {
  if (p->stride_x < 1 || p->stride_y < 1 || p->dilation_x < 1 ||
      p->dilation_y < 1)
    return false;
  *g = {in.w,        in.h,        out.w,         out.h,
        p->kernel_w, p->kernel_h, p->stride_x,   p->stride_y,
        p->pad_x,    p->pad_y,    p->dilation_x, p->dilation_y};
  return true;
}

// Floor of a / b for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  // Plain integer division rounds toward zero, which would turn -1 / 2 into 0. Here it is -((1 + 2
  // - 1) / 2) = -1, which lets an upper bound say "no column at all".
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// row_out[x] = window sum of output row y over one input plane and one
// kernel (kh * kw values), taps outside the input skipped.
NEXA_CONV_BODY void WindowRowBody(float* __restrict row_out,
                                  const float* __restrict plane,
                                  const float* __restrict kernel,
                                  const Geometry& g,
                                  int64_t y) {
  // The row is cleared first, so whatever it held is lost and a row with no tap inside the input
  // ends as zeros. The depthwise walk relies on this to pass output rows directly.
  for (int64_t x = 0; x < g.w_out; ++x)
    row_out[x] = 0.0f;
  for (int64_t ky = 0; ky < g.kh; ++ky) {
    const int64_t iy = y * g.sy - g.py + ky * g.dy;
    // A row outside the input counts as zero padding: it adds nothing, so it is left out rather
    // than read.
    if (iy < 0 || iy >= g.h_in)
      continue;
    const float* row = plane + iy * g.w_in;
    for (int64_t kx = 0; kx < g.kw; ++kx) {
      // Input column of output column x: x * sx + off.
      const int64_t off = kx * g.dx - g.px;
      // Smallest x whose input column is not negative, which is -off / sx rounded up. With off =
      // -1 and sx = 2 it is (1 + 1) / 2 = 1, and column 1 reads input column 1.
      const int64_t lo = off >= 0 ? 0 : (-off + g.sx - 1) / g.sx;
      // Largest x still inside the input, capped at the output's last column. With off = -1, sx =
      // 2 and 5 input columns it is floor(5 / 2) = 2, reading input column 3. With off = 1 and one
      // input column it is floor(-1 / 2) = -1, so the loops below do not run.
      const int64_t hi =
          std::min(FloorDiv(g.w_in - 1 - off, g.sx), g.w_out - 1);
      const float wv = kernel[ky * g.kw + kx];
      // Stride 1 gets its own loop because its reads are contiguous; the other branch forms the
      // same sums from spaced-out columns.
      if (g.sx == 1) {
        const float* src = row + off;
        for (int64_t x = lo; x <= hi; ++x)
          row_out[x] += src[x] * wv;
      } else {
        for (int64_t x = lo; x <= hi; ++x)
          row_out[x] += row[x * g.sx + off] * wv;
      }
    }
  }
}

// Output channels side by side, for maps with enough of them: per output
// pixel and input channel the window sums of a block of kLanes output
// channels grow together, tap by tap, then join the pixel's running totals.
// Weights packed [block][ci][tap][kLanes], the last block padded with
// zeros (its spare lanes are never stored).
constexpr int64_t kLanes = 16;

// Window sums of kPixels neighbouring output pixels whose taps all lie
// inside the input along x: independent sums, so the additions of one tap
// overlap instead of waiting on each other.
constexpr int64_t kPixels = 8;

// Columns are not tested here, so the caller must pass an x for which x to x + kPixels - 1 all lie
// in the interior range worked out in ChannelDenseBody. Rows are still tested. Apart from that it
// must add in the same order as ChannelDensePixel, since both fill parts of the same output row.
__attribute__((always_inline)) inline void ChannelDensePixels(
    const Plane& out,
    const Plane& in,
    const float* __restrict packed,
    const Geometry& g,
    int64_t b,
    int64_t y,
    int64_t x) {
  const int64_t taps = g.kw * g.kh;
  const int64_t in_plane = in.w * in.h;
  float totals[kPixels][kLanes] = {};
  for (int64_t ci = 0; ci < in.c; ++ci) {
    // A fresh sum for each input channel, joined to `totals` only when its taps are done. Adding
    // products straight into `totals` would group the float additions differently and change the
    // rounding.
    float sums[kPixels][kLanes] = {};
    const float* src = in.data + ci * in_plane;
    // Packed weights run by block, then input channel, then tap. With 3 input channels and 9 taps,
    // block 1 and channel 2 start at (1 * 3 + 2) * 9 * 16 = 720.
    const float* kernel = packed + (b * in.c + ci) * taps * kLanes;
    for (int64_t ky = 0; ky < g.kh; ++ky) {
      const int64_t iy = y * g.sy - g.py + ky * g.dy;
      if (iy < 0 || iy >= in.h)
        continue;
      // Points at the column that tap 0 of the first pixel reads; pixel p lies p * sx further on
      // and tap kx lies kx * dx further on.
      const float* row = src + iy * in.w + x * g.sx - g.px;
      for (int64_t kx = 0; kx < g.kw; ++kx) {
        // The kLanes weights of one tap, one for each output channel of the block, so a single
        // input value serves all lanes.
        const float* wp = kernel + (ky * g.kw + kx) * kLanes;
        const float* at = row + kx * g.dx;
#pragma GCC unroll 8
        // The unroll factor above equals kPixels, so change the two together to keep this loop
        // fully unrolled.
        for (int64_t p = 0; p < kPixels; ++p) {
          const float v = at[p * g.sx];
          for (int64_t l = 0; l < kLanes; ++l)
            sums[p][l] += v * wp[l];
        }
      }
    }
    for (int64_t p = 0; p < kPixels; ++p) {
      for (int64_t l = 0; l < kLanes; ++l)
        totals[p][l] += sums[p][l];
    }
  }
  const int64_t out_plane = out.w * out.h;
  // The last block may be partly used: with 20 output channels, block 1 stores min(16, 20 - 16) =
  // 4 lanes. Storing all 16 would write past the output.
  const int64_t lanes = std::min(kLanes, out.c - b * kLanes);
  float* dst = out.data + b * kLanes * out_plane + y * out.w + x;
  // Lanes are output channels and so lie a whole plane apart, while the pixels are neighbours in a
  // row; the store turns the sums back into planar order.
  for (int64_t l = 0; l < lanes; ++l) {
    for (int64_t p = 0; p < kPixels; ++p)
      dst[l * out_plane + p] = totals[p][l];
  }
}

// One output pixel with both rows and columns tested, for the borders and for interior pixels too
// few to fill a group. It uses the same packed weights and the same order of additions as
// ChannelDensePixels.
__attribute__((always_inline)) inline void ChannelDensePixel(
    const Plane& out,
    const Plane& in,
    const float* __restrict packed,
    const Geometry& g,
    int64_t b,
    int64_t y,
    int64_t x) {
  const int64_t taps = g.kw * g.kh;
  const int64_t in_plane = in.w * in.h;
  float totals[kLanes] = {};
  for (int64_t ci = 0; ci < in.c; ++ci) {
    float sums[kLanes] = {};
    const float* src = in.data + ci * in_plane;
    const float* kernel = packed + (b * in.c + ci) * taps * kLanes;
    for (int64_t ky = 0; ky < g.kh; ++ky) {
      const int64_t iy = y * g.sy - g.py + ky * g.dy;
      if (iy < 0 || iy >= in.h)
        continue;
      for (int64_t kx = 0; kx < g.kw; ++kx) {
        const int64_t ix = x * g.sx - g.px + kx * g.dx;
        if (ix < 0 || ix >= in.w)
          continue;
        const float v = src[iy * in.w + ix];
        const float* wp = kernel + (ky * g.kw + kx) * kLanes;
        for (int64_t l = 0; l < kLanes; ++l)
          sums[l] += v * wp[l];
      }
    }
    for (int64_t l = 0; l < kLanes; ++l)
      totals[l] += sums[l];
  }
  const int64_t out_plane = out.w * out.h;
  const int64_t lanes = std::min(kLanes, out.c - b * kLanes);
  float* dst = out.data + b * kLanes * out_plane + y * out.w + x;
  // Stored, not added, so the output needs no clearing beforehand.
  for (int64_t l = 0; l < lanes; ++l)
    dst[l * out_plane] = totals[l];
}

NEXA_CONV_BODY void ChannelDenseBody(const Plane& out,
                                     const Plane& in,
                                     const float* __restrict packed,
                                     const Geometry& g) {
  // Rounded up, so a partly filled block counts: 20 channels make 2 blocks. `packed` has to hold
  // full lanes for the last one as well.
  const int64_t blocks = (out.c + kLanes - 1) / kLanes;
  // Output columns [x_lo, x_hi) read only columns inside the input.
  const int64_t x_lo = (g.px + g.sx - 1) / g.sx;
  // How far right of x * sx the last tap reads. For 20 columns in and out, kernel 3, padding 1,
  // stride and dilation 1, reach is 1, x_lo is 1 and x_hi is 19. Column 0 is done alone, 1 to 8
  // and 9 to 16 as groups, and 17 to 19 alone.
  const int64_t reach = (g.kw - 1) * g.dx - g.px;
  // A kernel reaching past the whole input has no interior, hence the explicit 0. Without that
  // case, -1 / 2 + 1 would give 1 and column 0 would pass as interior.
  const int64_t x_hi =
      std::min(out.w, in.w - 1 - reach < 0 ? 0 : (in.w - 1 - reach) / g.sx + 1);
  for (int64_t y = 0; y < out.h; ++y) {
    for (int64_t b = 0; b < blocks; ++b) {
      int64_t x = 0;
      // Bounded by out.w too, because x_lo can exceed the width of a narrow output.
      for (; x < out.w && x < x_lo; ++x)
        ChannelDensePixel(out, in, packed, g, b, y, x);
      for (; x + kPixels <= x_hi; x += kPixels)
        ChannelDensePixels(out, in, packed, g, b, y, x);
      // Takes what is left of the interior as well as the right border, so each column is written
      // once by one of the three loops.
      for (; x < out.w; ++x)
        ChannelDensePixel(out, in, packed, g, b, y, x);
    }
  }
}

// Depthwise with the channels side by side: the input is first copied
// pixel-major ([y][x][c]) so that every tap reads all channels at once.
// Weights packed [tap][c].
NEXA_CONV_BODY void ChannelDepthwiseBody(const Plane& out,
                                         const Plane& in,
                                         const float* __restrict packed,
                                         const Geometry& g,
                                         float* __restrict pixels,
                                         float* __restrict sums) {
  // The output's channel count is used for the input as well, which holds because DepthwiseArgs
  // demands that they be equal. `pixels` needs in.w * in.h * c_n floats and `sums` needs c_n; both
  // come from DepthwiseWalk.
  const int64_t c_n = out.c;
  const int64_t out_plane = out.w * out.h, in_plane = in.w * in.h;
  for (int64_t c = 0; c < c_n; ++c) {
    const float* src = in.data + c * in_plane;
    for (int64_t i = 0; i < in_plane; ++i)
      pixels[i * c_n + c] = src[i];
  }
  for (int64_t y = 0; y < out.h; ++y) {
    for (int64_t x = 0; x < out.w; ++x) {
      // `sums` is shared by all pixels, so it must be cleared before each window.
      for (int64_t c = 0; c < c_n; ++c)
        sums[c] = 0.0f;
      for (int64_t ky = 0; ky < g.kh; ++ky) {
        const int64_t iy = y * g.sy - g.py + ky * g.dy;
        if (iy < 0 || iy >= in.h)
          continue;
        for (int64_t kx = 0; kx < g.kw; ++kx) {
          const int64_t ix = x * g.sx - g.px + kx * g.dx;
          if (ix < 0 || ix >= in.w)
            continue;
          // Input pixel and tap weights are both runs of c_n values in channel order, so channel c
          // of one meets channel c of the other and channels do not mix.
          const float* v = pixels + (iy * in.w + ix) * c_n;
          const float* wp = packed + (ky * g.kw + kx) * c_n;
          for (int64_t c = 0; c < c_n; ++c)
            sums[c] += v[c] * wp[c];
        }
      }
      float* dst = out.data + y * out.w + x;
      for (int64_t c = 0; c < c_n; ++c)
        dst[c * out_plane] = sums[c];
    }
  }
}

// Four output planes per pass share each input value; every element still
// receives its products in increasing input-channel order.
NEXA_CONV_BODY void PointwiseLoopsBody(const Plane& out,
                                       const Plane& in,
                                       const float* __restrict w,
                                       int64_t n) {
  // Results are added to the output, so the caller must clear it first. `n` is the pixel count of
  // one plane and must be the same for input and output. A 1x1 kernel has one product per input
  // channel, so no separate window sum is needed.
  int64_t co = 0;
  for (; co + 4 <= out.c; co += 4) {
    float* __restrict o0 = out.data + co * n;
    float* __restrict o1 = o0 + n;
    float* __restrict o2 = o1 + n;
    float* __restrict o3 = o2 + n;
    for (int64_t ci = 0; ci < in.c; ++ci) {
      const float* __restrict src = in.data + ci * n;
      // Weights are laid out [co][ci]: the four values are one column taken from four consecutive
      // rows.
      const float w0 = w[co * in.c + ci], w1 = w[(co + 1) * in.c + ci],
                  w2 = w[(co + 2) * in.c + ci], w3 = w[(co + 3) * in.c + ci];
      for (int64_t i = 0; i < n; ++i) {
        const float v = src[i];
        o0[i] += v * w0;
        o1[i] += v * w1;
        o2[i] += v * w2;
        o3[i] += v * w3;
      }
    }
  }
  // The channels left over after the groups of four: with 10 outputs, groups start at 0 and 4, and
  // channels 8 and 9 are done here.
  for (; co < out.c; ++co) {
    float* __restrict o = out.data + co * n;
    for (int64_t ci = 0; ci < in.c; ++ci) {
      const float* __restrict src = in.data + ci * n;
      const float wv = w[co * in.c + ci];
      for (int64_t i = 0; i < n; ++i)
        o[i] += src[i] * wv;
    }
  }
}

// One copy of every hot loop per level, and the copies of each level.
#define NEXA_CONV_COPIES(suffix, target)                                     \
  target void WindowRow##suffix(                                             \
      float* __restrict row_out, const float* __restrict plane,              \
      const float* __restrict kernel, const Geometry& g, int64_t y) {        \
    WindowRowBody(row_out, plane, kernel, g, y);                             \
  }                                                                          \
  target void ChannelDense##suffix(const Plane& out, const Plane& in,        \
                                   const float* __restrict packed,           \
                                   const Geometry& g) {                      \
    ChannelDenseBody(out, in, packed, g);                                    \
  }                                                                          \
  target void ChannelDepthwise##suffix(                                      \
      const Plane& out, const Plane& in, const float* __restrict packed,     \
      const Geometry& g, float* __restrict pixels, float* __restrict sums) { \
    ChannelDepthwiseBody(out, in, packed, g, pixels, sums);                  \
  }                                                                          \
  target void PointwiseLoops##suffix(const Plane& out, const Plane& in,      \
                                     const float* __restrict w, int64_t n) { \
    PointwiseLoopsBody(out, in, w, n);                                       \
  }

// The bodies are inlined into each copy, so they are compiled under that copy's target. A new hot
// loop needs an entry in the macro, in ConvCopy and in each row of the table below.
NEXA_CONV_COPIES(Base, )
NEXA_CONV_COPIES(Avx2, NEXA_TARGET_AVX2)
NEXA_CONV_COPIES(Avx512, NEXA_TARGET_AVX512)

struct ConvCopy {
  // These pointer types do not show __restrict, but the functions behind them still have it: the
  // row written must not overlap the plane or the kernel.
  void (*window_row)(float*,
                     const float*,
                     const float*,
                     const Geometry&,
                     int64_t);
  // Takes weights already in PackDense's order, not the tensor's own layout.
  void (*dense)(const Plane&, const Plane&, const float*, const Geometry&);
  // The last two pointers are scratch, first the pixel-major input copy, then one sum per channel.
  void (*depthwise)(const Plane&,
                    const Plane&,
                    const float*,
                    const Geometry&,
                    float*,
                    float*);
  void (*pointwise)(const Plane&, const Plane&, const float*, int64_t);
};

// Indexed by level.
constexpr ConvCopy kConvCopies[3] = {
    {WindowRowBase, ChannelDenseBase, ChannelDepthwiseBase, PointwiseLoopsBase},
    {WindowRowAvx2, ChannelDenseAvx2, ChannelDepthwiseAvx2, PointwiseLoopsAvx2},
    {WindowRowAvx512, ChannelDenseAvx512, ChannelDepthwiseAvx512,
     PointwiseLoopsAvx512},
};

// The level is used as an index without a range test, so nexa_simd_level() has to return 0, 1 or
// 2, in the order of the table's rows.
const ConvCopy& ConvCopyNow() {
  return kConvCopies[nexa_simd_level()];
}

// From this many output channels on, the channel-side-by-side walks fill a
// vector register.
constexpr int64_t kChannelWalk = 8;

// Output channels are rounded up to whole blocks before multiplying: 20 outputs, 3 inputs and 9
// taps need 32 * 3 * 9 = 864 floats, not 540.
int64_t PackedCount(int64_t co_n, int64_t ci_n, int64_t taps) {
  return (co_n + kLanes - 1) / kLanes * kLanes * ci_n * taps;
}

// [co][ci][tap] into [block][ci][tap][kLanes], written in order; `dst` is
// zero-filled so the last block's spare lanes hold zeros.
void PackDense(float* dst,
               const float* weights,
               int64_t co_n,
               int64_t ci_n,
               int64_t taps) {
  const int64_t blocks = (co_n + kLanes - 1) / kLanes;
  for (int64_t b = 0; b < blocks; ++b) {
    const int64_t lanes = std::min(kLanes, co_n - b * kLanes);
    for (int64_t ci = 0; ci < ci_n; ++ci) {
      // Weights of the block's first output channel for input ci. Each further output channel lies
      // ci_n * taps values on, which is the step the lane loop takes.
      const float* src = weights + (b * kLanes * ci_n + ci) * taps;
      // `dst` moves a full kLanes per tap even when fewer lanes are written; that keeps the
      // offsets regular for the walks and leaves the spare lanes at zero.
      for (int64_t t = 0; t < taps; ++t, dst += kLanes) {
        for (int64_t l = 0; l < lanes; ++l)
          dst[l] = src[l * ci_n * taps + t];
      }
    }
  }
}

// Dense convolution over already checked arguments.
int DenseWalk(const Plane& out,
              const Plane& in,
              const float* weights,
              const Geometry& g) {
  // An empty output is finished here. With a width of 0 the scratch row below would be a request
  // for 0 bytes, which malloc may answer with null, and that would be reported as lack of memory.
  if (out.c < 1 || out.w < 1 || out.h < 1) {
    memset(out.data, 0, sizeof(float) * out.w * out.h * out.c);
    return NEXA_RET_OK;
  }
  const int64_t taps = g.kw * g.kh;
  // With no input channels there is nothing to pack; the row walk below then leaves the cleared
  // output as the result.
  if (out.c >= kChannelWalk && in.c >= 1) {
    const int64_t count = PackedCount(out.c, in.c, taps);
    // Zeroed memory is required, because PackDense does not write the spare lanes of the last
    // block.
    float* packed = static_cast<float*>(calloc(count, sizeof(float)));
    if (!packed)
      return NEXA_RET_ERR_MEM;
    PackDense(packed, weights, out.c, in.c, taps);
    ConvCopyNow().dense(out, in, packed, g);
    free(packed);
    return NEXA_RET_OK;
  }
  // One row of window sums. Each input channel's sums are completed here and only then added to
  // the output, which gives the same grouping as `sums` and `totals` in the channel walk.
  float* sums = static_cast<float*>(malloc(sizeof(float) * out.w));
  if (!sums)
    return NEXA_RET_ERR_MEM;
  // The row walk accumulates over input channels, so it has to start from zero; the channel walk
  // above stores and needs no such step.
  memset(out.data, 0, sizeof(float) * out.w * out.h * out.c);
  const auto window_row = ConvCopyNow().window_row;
  for (int64_t co = 0; co < out.c; ++co) {
    for (int64_t ci = 0; ci < in.c; ++ci) {
      const float* plane = in.data + ci * in.w * in.h;
      const float* kernel = weights + (co * in.c + ci) * taps;
      for (int64_t y = 0; y < out.h; ++y) {
        window_row(sums, plane, kernel, g, y);
        float* dst = out.data + (co * out.h + y) * out.w;
        for (int64_t x = 0; x < out.w; ++x)
          dst[x] += sums[x];
      }
    }
  }
  free(sums);
  return NEXA_RET_OK;
}

// Depthwise: the window sum is stored, not added.
int DepthwiseWalk(const Plane& out,
                  const Plane& in,
                  const float* weights,
                  const Geometry& g) {
  const int64_t taps = g.kw * g.kh;
  if (out.c >= kChannelWalk && out.w >= 1 && out.h >= 1) {
    const int64_t count = out.c * taps;
    // One allocation holds three parts in a row: packed weights, pixel-major input, channel sums.
    // For 8 channels, a 3x3 kernel and a 10x10 input that is 72 + 800 + 8 floats, with the input
    // copy at 72 and the sums at 872.
    const int64_t pixels = in.w * in.h * in.c;
    float* packed =
        static_cast<float*>(malloc(sizeof(float) * (count + pixels + out.c)));
    if (!packed)
      return NEXA_RET_ERR_MEM;
    // Turns [c][tap] into [tap][c]. The lane count here is exactly out.c, so there is no padding
    // to clear.
    for (int64_t c = 0; c < out.c; ++c) {
      for (int64_t t = 0; t < taps; ++t)
        packed[t * out.c + c] = weights[c * taps + t];
    }
    ConvCopyNow().depthwise(out, in, packed, g, packed + count,
                            packed + count + pixels);
    free(packed);
    return NEXA_RET_OK;
  }
  const auto window_row = ConvCopyNow().window_row;
  // Each output channel has a single input plane, so the window row goes straight into the output
  // with no scratch and no accumulation.
  for (int64_t c = 0; c < out.c; ++c) {
    const float* plane = in.data + c * in.w * in.h;
    for (int64_t y = 0; y < out.h; ++y)
      window_row(out.data + (c * out.h + y) * out.w, plane, weights + c * taps,
                 g, y);
  }
  return NEXA_RET_OK;
}

// Gives -1 for a negative extent. The signs are tested one by one because two negatives would
// multiply to a plausible positive count. The first factor is widened so that the product is
// formed in 64 bits.
int64_t DenseWeightCount(const nexa_conv_param* p) {
  if (p->in_channels < 0 || p->out_channels < 0 || p->kernel_w < 0 ||
      p->kernel_h < 0)
    return -1;
  return int64_t{p->in_channels} * p->out_channels * p->kernel_w * p->kernel_h;
}

// Checks shared by the dense walks; fills the planes and the geometry.
bool DenseArgs(nexa_tensor* output,
               const nexa_tensor* input,
               const nexa_tensor* weights,
               const nexa_conv_param* p,
               Plane* out,
               Plane* in,
               Geometry* g) {
  // The null test on the record comes first, since the checks after it read from it. The planes
  // and geometry can be partly filled when this returns false, so callers must not use them then.
  if (!p || !PlaneOf(output, out) || !PlaneOf(input, in))
    return false;
  // The weight count comes from the record while the walks index by the planes' channels, so the
  // two must agree for the length test to cover every read.
  if (p->out_channels != out->c || p->in_channels != in->c)
    return false;
  if (!GeometryOf(p, *in, *out, g))
    return false;
  // Also the place where negative kernel extents are refused, as GeometryOf lets them through.
  const int64_t need = DenseWeightCount(p);
  return need >= 0 && FloatCount(weights) >= need;
}

// The depthwise counterpart of DenseArgs. `groups` is not looked at, so choosing the depthwise
// path is up to the caller.
bool DepthwiseArgs(nexa_tensor* output,
                   const nexa_tensor* input,
                   const nexa_tensor* weights,
                   const nexa_conv_param* p,
                   Plane* out,
                   Plane* in,
                   Geometry* g) {
  if (!p || !PlaneOf(output, out) || !PlaneOf(input, in))
    return false;
  if (p->out_channels != out->c || p->in_channels != in->c ||
      p->in_channels != p->out_channels)
    return false;
  // The walk reads input rows of the output's plane count; a shorter input
  // plane is refused with the channel test.
  if (!GeometryOf(p, *in, *out, g) || p->kernel_w < 0 || p->kernel_h < 0)
    return false;
  // One kernel per channel rather than one per pair of channels: 32 channels of 3x3 need 288
  // values.
  const int64_t need = int64_t{p->out_channels} * p->kernel_w * p->kernel_h;
  return FloatCount(weights) >= need;
}

}  // namespace

// How many weights the record calls for, or -1 for a null record or a negative extent. It counts
// as depthwise when both channel counts equal `groups`; any other grouping is counted as dense.
// With 32 channels in and out and a 3x3 kernel, groups 32 gives 288 and groups 1 gives 9216.
int64_t nexa_conv_weight_count(const nexa_conv_param* p) {
  if (!p)
    return -1;
  if (p->in_channels == p->out_channels && p->in_channels == p->groups) {
    if (p->in_channels < 0 || p->kernel_w < 0 || p->kernel_h < 0)
      return -1;
    return int64_t{p->in_channels} * p->kernel_w * p->kernel_h;
  }
  return DenseWeightCount(p);
}

// Checks the arguments, then runs DenseWalk, which repacks the weights on each call when there are
// 8 or more output channels. `groups` and `threads` have no effect. After a refused argument or
// failed allocation the output is left as it was.
int nexa_conv_general_direct(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const int32_t* threads) {
  (void)threads;
  Plane out, in;
  Geometry g;
  if (!DenseArgs(output, input, weights, p, &out, &in, &g))
    return NEXA_RET_ERR_PARA;
  return DenseWalk(out, in, static_cast<const float*>(weights->data), g);
}

// 0 means "do not pack". The channel limits mirror the test in DenseWalk, so a packed copy is
// offered for the layers whose walk would read one.
int64_t nexa_conv_general_packed_count(const nexa_conv_param* p) {
  if (!p || p->out_channels < kChannelWalk || p->in_channels < 1 ||
      p->kernel_w < 0 || p->kernel_h < 0)
    return 0;
  return PackedCount(p->out_channels, p->in_channels,
                     int64_t{p->kernel_w} * p->kernel_h);
}

// Fills a buffer owned by the caller, whose `count` must equal nexa_conv_general_packed_count
// exactly. The result can serve many calls as long as the weights and the record stay the same.
int nexa_conv_general_pack(float* packed,
                           int64_t count,
                           const nexa_tensor* weights,
                           const nexa_conv_param* p) {
  // A null record yields 0 here, so the test below stops before DenseWeightCount would read
  // through it.
  const int64_t need = nexa_conv_general_packed_count(p);
  if (!packed || need == 0 || count != need ||
      FloatCount(weights) < DenseWeightCount(p))
    return NEXA_RET_ERR_PARA;
  // PackDense needs the spare lanes to be zero already, and the caller's buffer may hold anything.
  memset(packed, 0, sizeof(float) * count);
  PackDense(packed, static_cast<const float*>(weights->data), p->out_channels,
            p->in_channels, int64_t{p->kernel_w} * p->kernel_h);
  return NEXA_RET_OK;
}

// Same result as nexa_conv_general_direct without repacking. `packed` must come from
// nexa_conv_general_pack with the same weights and record; it carries no length, so a mismatch
// cannot be noticed here. The weights tensor is still required, for the checks and for the
// fallback.
int nexa_conv_general_direct_packed(nexa_tensor* output,
                                    const nexa_tensor* input,
                                    const nexa_tensor* weights,
                                    const float* packed,
                                    const nexa_conv_param* p,
                                    const int32_t* threads) {
  (void)threads;
  Plane out, in;
  Geometry g;
  if (!DenseArgs(output, input, weights, p, &out, &in, &g))
    return NEXA_RET_ERR_PARA;
  // Without a packed copy, or for a shape the channel walk does not take, the ordinary walk runs
  // on the plain weights.
  if (!packed || out.c < kChannelWalk || in.c < 1 || out.w < 1 || out.h < 1)
    return DenseWalk(out, in, static_cast<const float*>(weights->data), g);
  ConvCopyNow().dense(out, in, packed, g);
  return NEXA_RET_OK;
}

// The dense convolution as a plain loop nest: no packing, no scratch and no choice of instruction
// set, so it cannot fail for lack of memory. It follows the same tap mapping and the same grouping
// of additions as the fast walks, and a change to either belongs in both.
int nexa_conv_general_reference(nexa_tensor* output,
                                const nexa_tensor* input,
                                const nexa_tensor* weights,
                                const nexa_conv_param* p) {
  Plane out, in;
  Geometry g;
  if (!DenseArgs(output, input, weights, p, &out, &in, &g))
    return NEXA_RET_ERR_PARA;
  memset(out.data, 0, sizeof(float) * out.w * out.h * out.c);
  const auto* w = static_cast<const float*>(weights->data);
  for (int64_t co = 0; co < out.c; ++co) {
    for (int64_t ci = 0; ci < in.c; ++ci) {
      const float* k = w + (co * in.c + ci) * g.kw * g.kh;
      for (int64_t y = 0; y < out.h; ++y) {
        for (int64_t x = 0; x < out.w; ++x) {
          // Restarted for each input channel and added to the output once the window is done, as
          // the fast walks do.
          float s = 0.0f;
          for (int64_t ky = 0; ky < g.kh; ++ky) {
            const int64_t iy = y * g.sy - g.py + ky * g.dy;
            if (iy < 0 || iy >= in.h)
              continue;
            for (int64_t kx = 0; kx < g.kw; ++kx) {
              const int64_t ix = x * g.sx - g.px + kx * g.dx;
              if (ix < 0 || ix >= in.w)
                continue;
              s += in.data[(ci * in.h + iy) * in.w + ix] * k[ky * g.kw + kx];
            }
          }
          out.data[(co * out.h + y) * out.w + x] += s;
        }
      }
    }
  }
  return NEXA_RET_OK;
}

// `groups` is not checked and `threads` has no effect. With 8 or more channels the walk takes
// scratch memory and can return the memory error; with fewer it needs none.
int nexa_conv_depthwise_direct(nexa_tensor* output,
                               const nexa_tensor* input,
                               const nexa_tensor* weights,
                               const nexa_conv_param* p,
                               const int32_t* threads) {
  (void)threads;
  Plane out, in;
  Geometry g;
  if (!DepthwiseArgs(output, input, weights, p, &out, &in, &g)) {
    // Only a refused 3x3 kernel at stride 2 prints a message; other refusals show in the return
    // value alone. The null test is needed because a missing record is one of the reasons for
    // getting here.
    if (p && p->kernel_w == 3 && p->kernel_h == 3 && p->stride_x == 2 &&
        p->stride_y == 2)
      nexa_print("NEXA_ERROR: %s\n", nexa_message(NEXA_RET_ERR_PARA));
    return NEXA_RET_ERR_PARA;
  }
  return DepthwiseWalk(out, in, static_cast<const float*>(weights->data), g);
}

// Plain-loop form of the depthwise convolution, with the arguments checked as in
// nexa_conv_depthwise_direct but no scratch memory.
int nexa_conv_depthwise_reference(nexa_tensor* output,
                                  const nexa_tensor* input,
                                  const nexa_tensor* weights,
                                  const nexa_conv_param* p) {
  Plane out, in;
  Geometry g;
  if (!DepthwiseArgs(output, input, weights, p, &out, &in, &g))
    return NEXA_RET_ERR_PARA;
  memset(out.data, 0, sizeof(float) * out.w * out.h * out.c);
  const auto* w = static_cast<const float*>(weights->data);
  for (int64_t c = 0; c < out.c; ++c) {
    const float* k = w + c * g.kw * g.kh;
    for (int64_t y = 0; y < out.h; ++y) {
      for (int64_t x = 0; x < out.w; ++x) {
        float s = 0.0f;
        for (int64_t ky = 0; ky < g.kh; ++ky) {
          const int64_t iy = y * g.sy - g.py + ky * g.dy;
          if (iy < 0 || iy >= in.h)
            continue;
          for (int64_t kx = 0; kx < g.kw; ++kx) {
            const int64_t ix = x * g.sx - g.px + kx * g.dx;
            if (ix < 0 || ix >= in.w)
              continue;
            s += in.data[(c * in.h + iy) * in.w + ix] * k[ky * g.kw + kx];
          }
        }
        // Stored rather than added, since a single input plane feeds each output plane.
        out.data[(c * out.h + y) * out.w + x] = s;
      }
    }
  }
  return NEXA_RET_OK;
}

// Takes one of three paths: a plain matrix product when both maps are a single pixel, the dense
// walk when stride, padding or extents rule out a pixel-for-pixel map, and otherwise the loops
// that share each input value among four outputs.
int nexa_conv_pointwise_direct(nexa_tensor* output,
                               const nexa_tensor* input,
                               const nexa_tensor* weights,
                               const nexa_conv_param* p,
                               const int32_t* threads) {
  Plane out, in;
  if (!PlaneOf(output, &out) || !PlaneOf(input, &in))
    return NEXA_RET_ERR_PARA;
  // The record is not read on this path, so it may be null and its channel counts are not
  // compared. The weights are a matrix with one row of in.c values per output.
  if (out.w == 1 && out.h == 1 && in.w == 1 && in.h == 1) {
    // A fully connected layer on the tensors' own channel extents.
    if (FloatCount(weights) < out.c * in.c)
      return NEXA_RET_ERR_PARA;
    const auto* w = static_cast<const float*>(weights->data);
    for (int64_t co = 0; co < out.c; ++co) {
      float s = 0.0f;
      for (int64_t ci = 0; ci < in.c; ++ci)
        s += in.data[ci] * w[co * in.c + ci];
      out.data[co] = s;
    }
    return NEXA_RET_OK;
  }
  // From here on the record is needed, so a null one is refused only now.
  if (!p || p->out_channels != out.c || p->in_channels != in.c)
    return NEXA_RET_ERR_PARA;
  if (p->stride_x != 1 || p->stride_y != 1 || p->pad_x != 0 || p->pad_y != 0 ||
      out.w != in.w || out.h != in.h) {
    // Not a pixel-for-pixel map: the dense walk with a 1x1 kernel.
    nexa_conv_param one = *p;
    // The kernel size in the record is overridden, while its stride and padding are kept. The
    // change is made on a local copy, so the caller's record stays as it was.
    one.kernel_w = one.kernel_h = 1;
    // A single tap sits at offset 0 whatever the dilation, but GeometryOf refuses values below 1,
    // so a valid one is set.
    one.dilation_x = one.dilation_y = 1;
    return nexa_conv_general_direct(output, input, weights, &one, threads);
  }
  // One weight per pair of channels; the record's kernel size plays no part in the count.
  if (FloatCount(weights) < out.c * in.c)
    return NEXA_RET_ERR_PARA;
  const auto* w = static_cast<const float*>(weights->data);
  const int64_t n = out.w * out.h;
  // The pointwise loops add to the output, so old contents would end up in the result.
  memset(out.data, 0, sizeof(float) * n * out.c);
  ConvCopyNow().pointwise(out, in, w, n);
  return NEXA_RET_OK;
}

// Dilation needs no walk of its own, as the geometry carries it into both the depthwise and the
// dense walk. This function chooses between them by the same rule as nexa_conv_weight_count, so
// the weight layout and the count agree.
int nexa_conv_dilated(nexa_tensor* output,
                      const nexa_tensor* input,
                      const nexa_tensor* weights,
                      const nexa_conv_param* p,
                      const int32_t* threads) {
  if (p && p->in_channels == p->groups && p->groups == p->out_channels) {
    Plane out, in;
    Geometry g;
    if (!DepthwiseArgs(output, input, weights, p, &out, &in, &g))
      return NEXA_RET_ERR_PARA;
    return DepthwiseWalk(out, in, static_cast<const float*>(weights->data), g);
  }
  return nexa_conv_general_direct(output, input, weights, p, threads);
}

// Works as an ordinary convolution over an input spread out by the stride, with sx - 1 zeros
// between columns and sy - 1 between rows. The spread input is not built: positions that would
// hold an inserted zero are skipped. Dilation and `groups` in the record are not read.
int nexa_conv_transposed(nexa_tensor* output,
                         const nexa_tensor* input,
                         const nexa_tensor* weights,
                         const nexa_conv_param* p) {
  Plane out, in;
  if (!p || !PlaneOf(output, &out) || !PlaneOf(input, &in))
    return NEXA_RET_ERR_PARA;
  if (p->out_channels != out.c || p->in_channels != in.c)
    return NEXA_RET_ERR_PARA;
  // A stride below 1 has no zero-inserted input (and would divide by zero).
  if (p->stride_x < 1 || p->stride_y < 1)
    return NEXA_RET_ERR_PARA;
  const int64_t need = DenseWeightCount(p);
  if (need < 0 || FloatCount(weights) < need)
    return NEXA_RET_ERR_PARA;
  memset(out.data, 0, sizeof(float) * out.w * out.h * out.c);
  const auto* w = static_cast<const float*>(weights->data);
  const int64_t kw = p->kernel_w, kh = p->kernel_h;
  const int64_t sx = p->stride_x, sy = p->stride_y;
  // Width of the spread input, with no zeros after the last column: 3 columns at stride 2 give 3 +
  // 1 * 2 = 5, with real values at 0, 2 and 4. An empty input gives 0 or less, so no tap is taken.
  const int64_t w_up = in.w + (sx - 1) * (in.w - 1);
  const int64_t h_up = in.h + (sy - 1) * (in.h - 1);
  for (int64_t co = 0; co < out.c; ++co) {
    for (int64_t ci = 0; ci < in.c; ++ci) {
      const float* k = w + (co * in.c + ci) * kw * kh;
      const float* plane = in.data + ci * in.w * in.h;
      for (int64_t y = 0; y < out.h; ++y) {
        for (int64_t x = 0; x < out.w; ++x) {
          float total = 0.0f;
          for (int64_t ky = 0; ky < kh; ++ky) {
            // Row in the spread input. For kernel 3 and padding 1, output row 0 looks at rows -1,
            // 0 and 1, so its middle tap meets input row 0. Solved for y, input row u reaches
            // output row u - pad_y + kh - 1 - ky: kernel row 0 feeds the lowest output row, which
            // matters when weights come from a layout that numbers the taps the other way.
            const int64_t u = y + p->pad_y - kh + 1 + ky;
            if (u < 0 || u >= h_up || u % sy != 0)
              continue;
            for (int64_t kx = 0; kx < kw; ++kx) {
              const int64_t v = x + p->pad_x - kw + 1 + kx;
              if (v < 0 || v >= w_up || v % sx != 0)
                continue;
              // Both divisions are exact, because positions that are not multiples of the stride
              // were skipped above.
              total += plane[(u / sy) * in.w + v / sx] * k[ky * kw + kx];
            }
          }
          // Adds one input channel's window sum, which is why the output is cleared before the
          // loops.
          out.data[(co * out.h + y) * out.w + x] += total;
        }
      }
    }
  }
  return NEXA_RET_OK;
}
