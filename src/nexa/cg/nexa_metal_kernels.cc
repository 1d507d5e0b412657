// The compute kernels of the Metal backend, run by the soft device: one call
// per dispatched thread, on packed (NC4HW4) or plain half-float buffers.
// Each computes what the float CPU operator of its node computes, with the
// thread-to-element mapping its layer's dispatch implies; a thread past the
// data returns, and every buffer access is bounds-checked (an access out of
// range reads zero and writes nothing).
#include <math.h>

#include <mutex>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/cg/nexa_metal_context.h"

namespace nexa_metal {
namespace {

using platform::MtlThreadContext;

// Reads half-float element i at a slot as a float. Negative indices are turned away before the
// cast, which would make -1 a huge unsigned index. A missing element reads as 0, so a caller
// cannot tell it from a stored zero.
float Ld(const MtlThreadContext& t, int slot, int64_t i) {
  if (i < 0)
    return 0.0f;
  const uint16_t* p = t.At<uint16_t>(slot, static_cast<uint64_t>(i));
  return p ? platform::MtlHalfToFloatScalar(*p) : 0.0f;
}

// Counterpart of Ld: rounds v to a half and stores it, with the same test for a negative index
// before the cast.
void St(const MtlThreadContext& t, int slot, int64_t i, float v) {
  if (i < 0)
    return;
  uint16_t* p = t.At<uint16_t>(slot, static_cast<uint64_t>(i));
  if (p)
    *p = platform::MtlFloatToHalfScalar(v);
}

// The first `n` int32 parameters at `slot`, or null when the buffer is
// shorter.
const int32_t* Params(const MtlThreadContext& t, int slot, int n) {
  // The whole range is requested at once, so a caller that has tested for null may index p[0] to
  // p[n - 1].
  return t.At<int32_t>(slot, 0, static_cast<uint64_t>(n));
}

// ---- convolution: parameters at slot 4 ----
struct Conv {
  // The fields stand in the order of the int32 parameter buffer, which ConvParams relies on. They
  // are 64 bits wide so that the index products in ConvAt are not computed in 32. sx is the step
  // along both axes.
  int64_t sx, in_s, in_h, in_w, out_s, out_h, out_w, in_wh, out_wh, act, kw, kh,
      kk, px, py, dx, dy;
};

bool ConvParams(const MtlThreadContext& t, Conv* c) {
  const int32_t* p = Params(t, 4, 17);
  if (!p)
    return false;
  *c = {p[0], p[1],  p[2],  p[3],  p[4],  p[5],  p[6],  p[7], p[8],
        p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16]};
  return true;
}

// Output pixel (x, y), four channels of slice s.
void ConvAt(const MtlThreadContext& t,
            const Conv& c,
            bool depthwise,
            int64_t x,
            int64_t y,
            int64_t s) {
  // Callers pass thread positions unchecked, and some cover more slices or pixels than exist, so
  // the excess ends here.
  if (x < 0 || y < 0 || s < 0 || x >= c.out_w || y >= c.out_h || s >= c.out_s)
    return;
  // The sums start from the slice's four biases, so the bias is inside the value that the
  // activation sees.
  float acc[4];
  for (int l = 0; l < 4; ++l)
    acc[l] = Ld(t, 3, s * 4 + l);
  for (int64_t ky = 0; ky < c.kh; ++ky) {
    // Padding is never read: with y 0, py 1 and ky 0, iy is -1 and the row is skipped, which
    // counts it as zeros.
    const int64_t iy = y * c.sx - c.py + ky * c.dy;
    if (iy < 0 || iy >= c.in_h)
      continue;
    for (int64_t kx = 0; kx < c.kw; ++kx) {
      const int64_t ix = x * c.sx - c.px + kx * c.dx;
      if (ix < 0 || ix >= c.in_w)
        continue;
      const int64_t k = ky * c.kw + kx;
      if (depthwise) {
        // Depthwise: a lane meets the same lane of the same slice, with four weights per kernel
        // element.
        for (int l = 0; l < 4; ++l)
          acc[l] += Ld(t, 0, ((s * c.in_h + iy) * c.in_w + ix) * 4 + l) *
                    Ld(t, 2, s * c.kk * 4 + k * 4 + l);
        continue;
      }
      for (int64_t is = 0; is < c.in_s; ++is) {
        const int64_t src = ((is * c.in_h + iy) * c.in_w + ix) * 4;
        // Weights come in blocks of 16 per kernel element, four input lanes for each output lane.
        // With in_s 1 and kk 9, output slice 1, element 2 starts at 144 + 32 = 176.
        const int64_t w = s * c.in_s * c.kk * 16 + is * c.kk * 16 + k * 16;
        for (int il = 0; il < 4; ++il) {
          const float v = Ld(t, 0, src + il);
          for (int ol = 0; ol < 4; ++ol)
            acc[ol] += v * Ld(t, 2, w + ol * 4 + il);
        }
      }
    }
  }
  for (int l = 0; l < 4; ++l)
    St(t, 1, ((s * c.out_h + y) * c.out_w + x) * 4 + l,
       nexa_activation_apply(static_cast<int32_t>(c.act), acc[l]));
}

// One thread computes one output pixel of one slice, so the grid is out_w by out_h by out_s.
template <bool kDepthwise>
void ConvPixel(const MtlThreadContext& t) {
  Conv c;
  if (ConvParams(t, &c))
    ConvAt(t, c, kDepthwise, t.thread_in_grid.width, t.thread_in_grid.height,
           t.thread_in_grid.depth);
}

// Four slices a thread.
void Conv3x3NoIf(const MtlThreadContext& t) {
  Conv c;
  if (!ConvParams(t, &c))
    return;
  // Depth z covers slices 4z to 4z + 3; ConvAt drops those at or past out_s.
  for (int64_t q = 0; q < 4; ++q)
    ConvAt(t, c, false, t.thread_in_grid.width, t.thread_in_grid.height,
           t.thread_in_grid.depth * 4 + q);
}

// The grid's height is the slice here. Threads at other widths return, so the single pixel is
// computed once.
void Conv1x1Single(const MtlThreadContext& t) {
  Conv c;
  if (ConvParams(t, &c) && t.thread_in_grid.width == 0)
    ConvAt(t, c, false, 0, 0, t.thread_in_grid.height);
}

// Four consecutive pixels of the output plane a thread.
void Conv1x1Four(const MtlThreadContext& t) {
  Conv c;
  // A zero out_w would divide by zero below.
  if (!ConvParams(t, &c) || c.out_w <= 0)
    return;
  for (int64_t q = 0; q < 4; ++q) {
    // On a 4 x 3 plane, thread 1 with q 2 gets p 6, which is x 2, y 1. On a plane of 9 pixels,
    // thread 2 covers 8 to 11 and keeps just 8.
    const int64_t p = static_cast<int64_t>(t.thread_in_grid.width) * 4 + q;
    if (p < c.out_wh)
      ConvAt(t, c, false, p % c.out_w, p / c.out_w, t.thread_in_grid.height);
  }
}

// ---- layout conversion: 0 source, 1 destination, 2 {W, H, WH, C, S} ----
template <bool kToPacked>
void Convert(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 2, 5);
  if (!p)
    return;
  const int64_t wh = p[2], ch = p[3];
  const int64_t px = t.thread_in_grid.width, s = t.thread_in_grid.height;
  if (px >= wh || s >= p[4])
    return;
  for (int64_t l = 0; l < 4; ++l) {
    const int64_t c = s * 4 + l;
    // Plane order keeps a channel together, packed order keeps four channels of a pixel together.
    // With wh 12, channel 5 at pixel 3 is plane index 63 and packed index (12 + 3) * 4 + 1 = 61.
    const int64_t packed = (s * wh + px) * 4 + l;
    if (kToPacked) {
      // Packing writes zero into lanes past the last channel, so later kernels find no stale
      // values there. Unpacking skips those lanes, since the plane layout has no place for them.
      // The bits are copied without any rounding.
      uint16_t* d = t.At<uint16_t>(1, packed);
      if (d)
        *d = c < ch ? (t.At<uint16_t>(0, c * wh + px)
                           ? *t.At<uint16_t>(0, c * wh + px)
                           : 0)
                    : 0;
    } else if (c < ch) {
      const uint16_t* src = t.At<uint16_t>(0, packed);
      uint16_t* d = t.At<uint16_t>(1, c * wh + px);
      if (src && d)
        *d = *src;
    }
  }
}

// ---- pooling: 0 source, 1 destination, 2 parameters ----
template <bool kMax>
void PoolWindow(const MtlThreadContext& t,
                const int32_t* p,
                int64_t i,
                int64_t j,
                int64_t s) {
  const int64_t iw = p[0], ih = p[1], ow = p[4], oh = p[5];
  const int64_t kw = p[8], kh = p[9], sx = p[10], sy = p[11];
  if (i >= ow || j >= oh || s >= p[7])
    return;
  const int64_t y0 = j * sy, x0 = i * sx;
  // The window is clipped at the far edges, and an average divides by the clipped size. With iw 7,
  // kw 3, sx 2 and i 3, x runs from 6 to 7 and the divisor across is 1.
  const int64_t y1 = y0 + kh < ih ? y0 + kh : ih;
  const int64_t x1 = x0 + kw < iw ? x0 + kw : iw;
  for (int64_t l = 0; l < 4; ++l) {
    float acc = 0.0f;
    if (y0 < y1 && x0 < x1) {
      // A maximum starts from the window's first value, not from 0, so a window of negative values
      // keeps its own maximum.
      acc = kMax ? Ld(t, 0, ((s * ih + y0) * iw + x0) * 4 + l) : 0.0f;
      for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
          const float v = Ld(t, 0, ((s * ih + y) * iw + x) * 4 + l);
          acc = kMax ? (v > acc ? v : acc) : acc + v;
        }
      if (!kMax)
        acc = acc / float(x1 - x0) / float(y1 - y0);
    }
    St(t, 1, ((s * oh + j) * ow + i) * 4 + l, acc);
  }
}

template <bool kMax>
void Pool(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 2, 14);
  if (p)
    PoolWindow<kMax>(t, p, t.thread_in_grid.width, t.thread_in_grid.height,
                     t.thread_in_grid.depth);
}

// One group a slice; its first thread reduces the plane.
template <bool kMax>
void PoolGlobal(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 2, 14);
  // The group's depth index is the slice. Its other threads return, so the slice is reduced and
  // written once, by the window at output position 0, 0.
  if (p && t.thread_in_group.width == 0 && t.thread_in_group.height == 0 &&
      t.thread_in_group.depth == 0)
    PoolWindow<kMax>(t, p, 0, 0, t.group.depth);
}

// ---- concatenation of rows: 0..n-1 sources, n destination, n+1 sums ----
template <int kNum>
void ConcatRows(const MtlThreadContext& t) {
  const int32_t* sums = Params(t, kNum + 1, kNum);
  if (!sums)
    return;
  const int64_t g = t.thread_in_grid.width;  // a group of four values
  int64_t first = 0;
  for (int i = 0; i < kNum; ++i) {
    // The sums are running totals in groups of four values. With sums 2, 3, 6, group 4 falls in
    // source 2 at its group 4 - 3 = 1. A group at or past the last sum writes nothing.
    if (g < sums[i]) {
      for (int64_t l = 0; l < 4; ++l) {
        const uint16_t* src = t.At<uint16_t>(i, (g - first) * 4 + l);
        uint16_t* dst = t.At<uint16_t>(kNum, g * 4 + l);
        if (src && dst)
          *dst = *src;
      }
      return;
    }
    first = sums[i];
  }
}

// ---- products: 0 X, 1 W or Y, 2 Z, 3 {rows, columns, inner}, 4 bias ----
template <bool kLinear>
void Product(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 3, 3);
  if (!p)
    return;
  const int64_t rows = p[0], cols = p[1], inner = p[2];
  const int64_t c = t.thread_in_grid.width, r = t.thread_in_grid.height;
  if (c >= cols || r >= rows)
    return;
  // Linear weights hold the inner values of one output together, while the second matrix of a
  // product is stored row by row. With inner 6, cols 5, c 2 and k 1 the index is 13 for linear and
  // 7 for the product.
  float acc = kLinear ? Ld(t, 4, c) : 0.0f;
  for (int64_t k = 0; k < inner; ++k)
    acc += Ld(t, 0, r * inner + k) *
           Ld(t, 1, kLinear ? c * inner + k : k * cols + c);
  St(t, 2, r * cols + c, acc);
}

// ---- element-wise: 0 X, 1 Y, 2 Z, 3 {1, 1, n, Y's W*H, Z's W*H} ----
template <bool kMul>
void Binary(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 3, 5);
  if (!p)
    return;
  const int64_t n = p[2], zwh = p[4] > 0 ? p[4] : 1;
  const int64_t i = t.thread_in_grid.width;
  if (i >= n)
    return;
  // A shorter operand holds one value per channel; a packed element's
  // channel is its slice's four lanes.
  const int vec = kMul ? 0 : 1;
  // A multiply takes its per-channel operand from slot 0, an addition from slot 1; the other slot
  // has the full shape.
  const int full = kMul ? 1 : 0;
  // The short operand is recognised by its buffer's element count. With zwh 12, element 50 lies in
  // slice 50 / 48 = 1, lane 2, and so takes value 6.
  const bool per_channel = static_cast<int64_t>(t.Count<uint16_t>(vec)) < n;
  const int64_t vi = per_channel ? (i / (4 * zwh)) * 4 + i % 4 : i;
  const float a = Ld(t, full, i), b = Ld(t, vec, vi);
  St(t, 2, i, kMul ? a * b : a + b);
}

// ---- unary, four values a thread: 0 source, 1 destination ----
template <float (*kFn)(float)>
void Unary(const MtlThreadContext& t) {
  // The parameter counts threads, that is groups of four values, not values.
  const int32_t* p = Params(t, 2, 1);
  if (!p || static_cast<int64_t>(t.thread_in_grid.width) >= p[0])
    return;
  for (int64_t q = 0; q < 4; ++q) {
    const int64_t i = static_cast<int64_t>(t.thread_in_grid.width) * 4 + q;
    // Skipping elements past the source matters because Ld would read them as 0, and a sigmoid of
    // 0 would store 0.5.
    if (t.At<uint16_t>(0, i))
      St(t, 1, i, kFn(Ld(t, 0, i)));
  }
}

float Sigmoid(float x) {
  return 1.0f / (1.0f + expf(-x));
}
float HardSwish(float x) {
  return nexa_activation_apply(NEXA_ACT_HSWISH, x);
}

// ---- affine sampling: 0 image, 1 matrix, 2 output, 3 {Xw, Xh, Zw, Zh,
// Z slices}; one thread per output pixel and channel, half-pixel centres ----
void Affine(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 3, 5);
  if (!p)
    return;
  const int64_t win = p[0], hin = p[1], w = p[2], h = p[3];
  const int64_t j = t.thread_in_grid.width, i = t.thread_in_grid.height;
  const int64_t c = t.thread_in_grid.depth;
  if (j >= w || i >= h || c >= static_cast<int64_t>(p[4]) * 4)
    return;
  float m[6];
  for (int k = 0; k < 6; ++k)
    m[k] = Ld(t, 1, k);
  // Maps the pixel centre to -1..1: with w 4 and j 0 the result is (0.125 - 0.5) * 2 = -0.75. An
  // identity matrix and win 4 bring X back to 0.
  const float gxs = ((float(j) + 0.5f) * (1.0f / float(w)) - 0.5f) * 2.0f;
  const float gys = ((float(i) + 0.5f) * (1.0f / float(h)) - 0.5f) * 2.0f;
  const float gx = m[0] * gxs + m[1] * gys + m[2];
  const float gy = m[3] * gxs + m[4] * gys + m[5];
  const float X = (gx * 0.5f + 0.5f) * float(win) - 0.5f;
  const float Y = (gy * 0.5f + 0.5f) * float(hin) - 0.5f;
  const int64_t s = c / 4, l = c % 4;
  const int64_t out = ((s * h + i) * w + j) * 4 + l;
  // Written as a negated test so that a NaN coordinate also stores zero. Past this point X and Y
  // are bounded, which the integer casts below need.
  if (!(X > -1.0f && X < float(win) && Y > -1.0f && Y < float(hin))) {
    St(t, 2, out, 0.0f);
    return;
  }
  const float fx0 = floorf(X), fy0 = floorf(Y);
  const int64_t x0 = static_cast<int64_t>(fx0), y0 = static_cast<int64_t>(fy0);
  // Neighbours are tested per axis, because an xx of -1 would otherwise index the end of the row
  // before. Outside neighbours count as zero, so edges fade out.
  const auto at = [&](int64_t xx, int64_t yy) {
    return xx >= 0 && xx < win && yy >= 0 && yy < hin
               ? Ld(t, 0, ((s * hin + yy) * win + xx) * 4 + l)
               : 0.0f;
  };
  const float x1 = fx0 + 1.0f, y1 = fy0 + 1.0f;
  St(t, 2, out,
     (x1 - X) * (y1 - Y) * at(x0, y0) + (X - fx0) * (y1 - Y) * at(x0 + 1, y0) +
         (x1 - X) * (Y - fy0) * at(x0, y0 + 1) +
         (X - fx0) * (Y - fy0) * at(x0 + 1, y0 + 1));
}

// ---- batch norm per element: 0 X, 1 {gamma, beta, mean, variance}, 2 Y,
// 3 {count} ----
void Bn1d(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 3, 1);
  if (!p)
    return;
  const int64_t n = p[0], i = t.thread_in_grid.width;
  if (i >= n)
    return;
  // Slot 1 holds four arrays of equal length, so a quarter of its element count is their spacing:
  // 40 values give 10.
  const int64_t c = static_cast<int64_t>(t.Count<uint16_t>(1)) / 4;
  if (i >= c)
    return;
  const float gamma = Ld(t, 1, i), beta = Ld(t, 1, c + i);
  const float mean = Ld(t, 1, 2 * c + i), var = Ld(t, 1, 3 * c + i);
  St(t, 2, i, (Ld(t, 0, i) - mean) * gamma / sqrtf(var + 1e-5f) + beta);
}

// ---- byte copy: 0 source, 1 destination, 2 {offset, length} ----
void CopyByte(const MtlThreadContext& t) {
  const int32_t* p = Params(t, 2, 2);
  if (!p)
    return;
  const int64_t i = t.thread_in_grid.width;
  // A negative offset is refused before it can reach the unsigned cast.
  if (i >= p[1] || p[0] < 0)
    return;
  const uint8_t* src = t.At<uint8_t>(0, static_cast<uint64_t>(p[0] + i));
  uint8_t* dst = t.At<uint8_t>(1, static_cast<uint64_t>(i));
  if (src && dst)
    *dst = *src;
}

struct Entry {
  const char* name;
  platform::MtlKernelFn fn;
};

// Several names share one function, since the soft device needs the same result whatever the
// variant. The names are the strings that pipelines are looked up by.
constexpr Entry kKernels[] = {
    {"conv3x3", ConvPixel<false>},
    {"conv3x3_no_if", Conv3x3NoIf},
    {"conv", ConvPixel<false>},
    {"conv1x1_1x1", Conv1x1Single},
    {"conv1x1_z44", Conv1x1Four},
    {"conv1x1", Conv1x1Four},
    {"conv_dw", ConvPixel<true>},
    {"conv3x3s1_dw_tiling8x8", ConvPixel<true>},
    {"cvt_f_NCHW_to_NC4HW4", Convert<true>},
    {"cvt_f_NC4HW4_to_NCHW", Convert<false>},
    {"pooling_max", Pool<true>},
    {"pooling_avg", Pool<false>},
    {"pooling_global_max", PoolGlobal<true>},
    {"pooling_global_average", PoolGlobal<false>},
    {"concat_dim1_num3", ConcatRows<3>},
    {"concat_dim1_num4", ConcatRows<4>},
    {"linear", Product<true>},
    {"matmul", Product<false>},
    {"binary_add_x1", Binary<false>},
    {"mul_broadcast", Binary<true>},
    {"unary_sigmoid_x4", Unary<Sigmoid>},
    {"unary_hardswish_x4", Unary<HardSwish>},
    {"affine", Affine},
    {"bn1d", Bn1d},
    {"copy_byte", CopyByte},
};

}  // namespace

const std::vector<std::string>& KernelNames() {
  // Built on first use and kept until the process ends, so the returned reference stays valid.
  static const auto* names = [] {
    auto* v = new std::vector<std::string>();
    for (const Entry& e : kKernels)
      v->push_back(e.name);
    return v;
  }();
  return *names;
}

void RegisterKernels() {
  // Repeated or concurrent calls fill the device's table once; a caller that arrives during the
  // first call waits for it to finish.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const Entry& e : kKernels)
      platform::MtlRegisterKernel(e.name, e.fn);
  });
}

}  // namespace nexa_metal
