// Fixed-point format conversions and the element-wise, sampling, joining,
// linear and pooling kernels.
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "nexa/cg/cpu/nexa_fixed_arith.h"
#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/nexa_base.h"

namespace {

using nexa_fixed::BitsOk;
using nexa_fixed::Low16;
using nexa_fixed::Planes;
using nexa_fixed::PlanesOf;
using nexa_fixed::Requant32;
using nexa_fixed::Requant64;
using nexa_fixed::Shl64;

// Element code a tensor must carry before its data is read as float. Only the two conversion entry
// points below test for it.
constexpr uint32_t kFloatCode = 6;

// Gate for kernels that walk a tensor as a flat run of values. It covers null, missing data, the
// element code and a negative count, but not the extents, so a caller that indexes by extents has
// to compare them with count itself.
bool Fixed(const nexa_tensor* t) {
  return t && t->data && t->code == nexa_fixed::kCode && t->count >= 0;
}

// `v` at `from` fraction bits brought to `to` (|from - to| <= 15 here).
int32_t Rescale(int32_t v, int from, int to) {
  // The difference is the number of fraction bits to drop: 12 to 8 passes 4, and 8 to 12 passes
  // -4.
  return Requant32(v, from - to);
}

}  // namespace

// Finds the largest number of fraction bits, 15 down to 0, whose 16-bit range holds both the
// smallest and largest value of the slice. More fraction bits mean finer steps but a smaller
// range, so the first fit is the most precise one. On failure fraction_bits is left unwritten.
int nexa_fixed_choose_fraction_bits(int32_t* fraction_bits,
                                    const nexa_tensor* src,
                                    int32_t first,
                                    int32_t count) {
  if (!fraction_bits || !src || first < 0 || src->code != kFloatCode)
    return NEXA_RET_ERR_PARA;
  // An oversized count is trimmed to the tensor before first is added. With 10 values, first 4 and
  // count 20, n is 10 and 4 + 10 is rejected. A zero or negative count skips the scan and ends in
  // the error return, because lo still holds FLT_MAX.
  const int64_t n = std::min<int64_t>(count, src->count);
  if (n > 0 && (!src->data || first + n > src->count))
    return NEXA_RET_ERR_PARA;
  float lo = FLT_MAX;
  // FLT_MIN is the smallest positive normal float, not a negative one. With all-negative data hi
  // stays there, which fits at each candidate, so lo alone decides.
  float hi = FLT_MIN;
  const auto* v = static_cast<const float*>(src->data);
  for (int64_t i = 0; i < n; ++i) {
    // A NaN fails both comparisons below, so it leaves the extremes unchanged.
    const float x = v[first + i];
    if (x < lo)
      lo = x;
    if (x > hi)
      hi = x;
  }
  // Both extremes must fit: testing only the larger magnitude lets the
  // other side overflow (min -2, max 1.99998 would store -32768). An empty
  // range keeps the starting values, which fit nowhere.
  for (int f = 15; f >= 0; --f) {
    const int i = 15 - f;
    const float lower = -static_cast<float>(1 << i);
    const float upper =
        static_cast<float>(static_cast<double>(1 << i) - ldexp(1.0, -f));
    if (lo >= lower && lo <= upper && hi >= lower && hi <= upper) {
      *fraction_bits = f;
      return NEXA_RET_OK;
    }
  }
  return NEXA_RET_ERR_PARA;
}

// Converts the slice [first, first + count) and writes it at the same indices of dst, so the slice
// must lie inside both tensors. Values of dst outside it are untouched.
int nexa_fixed_from_float(nexa_tensor* dst,
                          const nexa_tensor* src,
                          int32_t first,
                          int32_t count,
                          uint32_t fraction_bits) {
  if (!dst || !src || !dst->data || !src->data || fraction_bits > 15 ||
      src->code != kFloatCode || dst->code != nexa_fixed::kCode)
    return NEXA_RET_ERR_PARA;
  // The sum is formed in 64 bits so that a large first plus count cannot overflow past the check.
  if (first < 0 || count < 0 || count > src->count || count > dst->count ||
      int64_t{first} + count > src->count ||
      int64_t{first} + count > dst->count)
    return NEXA_RET_ERR_PARA;
  const float scale = static_cast<float>(1 << fraction_bits);
  const auto* s = static_cast<const float*>(src->data);
  auto* d = static_cast<int16_t*>(dst->data);
  for (int64_t i = first; i < first + count; ++i) {
    // nearbyint follows the current rounding mode, which by default sends ties to even: 2.5
    // becomes 2 and 3.5 becomes 4. At 15 fraction bits 0.3 scales to 9830.4 and is stored as 9830.
    const double r = nearbyint(static_cast<double>(s[i] * scale));
    // Saturate: a value past the range keeps its sign.
    d[i] =
        isnan(r) ? 0 : static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
  }
  return NEXA_RET_OK;
}

// Adds a bias that has either one value per element or, for a 3-D output, one value per channel.
// Both operands are first aligned to the finer of their two formats, added, and then brought to
// out_bits in a single step.
int nexa_bias_add_fixed(nexa_tensor* output,
                        int32_t out_bits,
                        const nexa_tensor* input,
                        int32_t in_bits,
                        const nexa_tensor* bias,
                        int32_t bias_bits) {
  Planes out, in;
  if (!PlanesOf(output, &out) || !PlanesOf(input, &in) || !Fixed(bias))
    return NEXA_RET_ERR_PARA;
  if (!BitsOk(out_bits) || !BitsOk(in_bits) || !BitsOk(bias_bits))
    return NEXA_RET_ERR_PARA;
  if (in.w != out.w || in.h != out.h || in.c != out.c)
    return NEXA_RET_ERR_PARA;
  const int64_t n = in.w * in.h * in.c;
  // The element-wise reading wins when both would match, since per_channel is considered only
  // after it fails.
  const bool elementwise = bias->count == input->count && bias->count >= n;
  const bool per_channel =
      !elementwise && bias->count == in.c && output->dims == 3;
  if (!elementwise && !per_channel)
    return NEXA_RET_ERR_PARA;
  // Aligning upward loses no bits before the sum. With in_bits 8, bias_bits 10 and out_bits 8, m
  // is 10, the input moves left by 2, the bias stays put and the sum then drops 2 bits.
  const int m = std::max(in_bits, bias_bits);
  const int shift = m - out_bits;
  const int16_t* b = nexa_fixed::Values(bias);
  const int64_t plane = in.w * in.h;
  for (int64_t i = 0; i < n; ++i) {
    // Planes lie one after another, so i / plane is the channel. An empty plane makes n zero, and
    // the division is never reached.
    const int32_t bv = elementwise ? b[i] : b[i / plane];
    // The shifts and the sum are done unsigned, because a negative operand or an overflow would be
    // a problem in signed arithmetic. The cast back restores the sign.
    const uint32_t sum = (static_cast<uint32_t>(in.data[i]) << (m - in_bits)) +
                         (static_cast<uint32_t>(bv) << (m - bias_bits));
    out.data[i] = Low16(Requant32(static_cast<int32_t>(sum), shift));
  }
  return NEXA_RET_OK;
}

// Computes (x - mean) * gamma / sqrt(var + eps) + beta for each element. params holds four equal
// sections in the order gamma, beta, mean, variance, each with its own fraction bits.
int nexa_bn1d_fixed(nexa_tensor* output,
                    int32_t out_bits,
                    const nexa_tensor* input,
                    int32_t in_bits,
                    const nexa_tensor* params,
                    int32_t gamma_bits,
                    int32_t beta_bits,
                    int32_t mean_bits,
                    int32_t var_bits,
                    const void* block) {
  if (!Fixed(output) || !Fixed(input) || !Fixed(params))
    return NEXA_RET_ERR_PARA;
  if (!BitsOk(out_bits) || !BitsOk(in_bits) || !BitsOk(gamma_bits) ||
      !BitsOk(beta_bits) || !BitsOk(mean_bits) || !BitsOk(var_bits))
    return NEXA_RET_ERR_PARA;
  if (input->dims != output->dims)
    return NEXA_RET_ERR_PARA;
  for (int i = 0; i < input->dims && i < NEXA_TENSOR_MAX_DIMS; ++i)
    if (input->extents[i] != output->extents[i])
      return NEXA_RET_ERR_PARA;
  const int64_t n = output->count;
  if (n < 1)
    return NEXA_RET_OK;
  if (input->count < n)
    return NEXA_RET_ERR_PARA;
  // Each section is read at every element index.
  const int64_t section = params->count / 4;
  if (section < n)
    return NEXA_RET_ERR_PARA;
  // This default applies only without a block. Otherwise epsilon is the float that follows the
  // leading int32 in it, and memcpy reads it without relying on alignment.
  float eps = 1e-5f;
  if (block)
    memcpy(&eps, static_cast<const char*>(block) + sizeof(int32_t),
           sizeof(float));
  // Epsilon is scaled to 2 * var_bits, the format of the shifted variance it is added to. The
  // clamp and the NaN test keep the cast to int64 defined for any float found in the block.
  double eps_scaled = ldexp(1.0, 2 * var_bits) * static_cast<double>(eps);
  eps_scaled = isnan(eps_scaled) ? 0.0 : std::clamp(eps_scaled, -1e15, 1e15);
  const int64_t eps_f = static_cast<int64_t>(eps_scaled);
  const int16_t* x = nexa_fixed::Values(input);
  const int16_t* gamma = nexa_fixed::Values(params);
  const int16_t* beta = gamma + section;
  const int16_t* mean = beta + section;
  const int16_t* var = mean + section;
  auto* y = static_cast<int16_t*>(output->data);
  const bool wide = in_bits < mean_bits;
  // Fraction bits of the quotient: the difference has the larger of in_bits and mean_bits, gamma
  // adds its own, and dividing by the root removes var_bits.
  const int p = gamma_bits + (wide ? mean_bits : in_bits) - var_bits;
  for (int64_t i = 0; i < n; ++i) {
    int64_t d;
    double root;
    // Shifting by var_bits gives 2 * var_bits fraction bits, so the square root comes out with
    // var_bits. At var_bits 8 a variance of 1.0 is 256, arg is 65536 and the root is 256, again
    // 1.0.
    const int64_t arg = Shl64(var[i], var_bits) + eps_f;
    // Whichever of input and mean has fewer bits is shifted up, so the subtraction loses nothing.
    // The branch also selects a double or float root, so merging the two can change the low bits
    // of results.
    if (wide) {
      d = Shl64(x[i], mean_bits - in_bits) - mean[i];
      root = sqrt(static_cast<double>(arg));
    } else {
      d = x[i] - Shl64(mean[i], in_bits - mean_bits);
      root = sqrtf(static_cast<float>(arg));
    }
    // A variance of 0 with a tiny epsilon (or a negative one) leaves no
    // usable denominator; 1 keeps the quotient defined.
    const int64_t den = root >= 1.0 ? static_cast<int64_t>(root) : 1;
    // Beta brought to the product's bits: left shift, or a rounded right
    // shift when it carries more bits than the product.
    const int64_t b = Requant64(beta[i], beta_bits - p);
    // The product is formed before dividing to keep its precision. The integer division truncates
    // toward zero.
    const int64_t q = d * gamma[i] / den + b;
    const int final_shift = p - out_bits;
    y[i] = Low16(final_shift >= 0 ? q >> final_shift : Shl64(q, -final_shift));
  }
  return NEXA_RET_OK;
}

// Fills each output pixel by mapping its centre through a 2 x 3 row-major matrix into the input
// and blending the four surrounding pixels. Coordinates and weights are fixed point with
// matrix_bits fraction bits, and coordinates run from -1 to 1 across an image.
int nexa_affine_sample_fixed(nexa_tensor* output,
                             int32_t out_bits,
                             const nexa_tensor* input,
                             int32_t in_bits,
                             const nexa_tensor* matrix,
                             int32_t matrix_bits,
                             const void* block) {
  Planes out, in;
  if (!block || !PlanesOf(output, &out) || !PlanesOf(input, &in) ||
      !Fixed(matrix) || matrix->count != 6)
    return NEXA_RET_ERR_PARA;
  if (!BitsOk(out_bits) || !BitsOk(in_bits) || !BitsOk(matrix_bits))
    return NEXA_RET_ERR_PARA;
  // stepX divides by the output width; more output planes than input
  // planes would read past the input.
  if (out.w < 1 || out.h < 1 || out.c > in.c)
    return NEXA_RET_ERR_PARA;
  const int tf = matrix_bits;
  const int64_t one = int64_t{1} << tf;
  const int64_t half = one >> 1;
  const int64_t step_x = one / out.w, step_y = one / out.h;
  const int16_t* t = nexa_fixed::Values(matrix);
  // Each product rounded on its own.
  auto r = [&](int64_t a, int64_t b) { return (a * b + half) >> tf; };
  const int shift = in_bits + tf - out_bits;
  const int64_t planes = std::max<int64_t>(1, out.c);
  for (int64_t c = 0; c < planes; ++c) {
    const int16_t* src = in.data + c * in.w * in.h;
    int16_t* dst = out.data + c * out.w * out.h;
    // Neighbours outside the input count as zero, so samples near an edge fade out and coordinates
    // far outside give zero.
    auto at = [&](int64_t px, int64_t py) -> int64_t {
      return px >= 0 && px < in.w && py >= 0 && py < in.h ? src[py * in.w + px]
                                                          : 0;
    };
    for (int64_t y = 0; y < out.h; ++y) {
      const int64_t yn = (2 * y + 1) * step_y - one;
      for (int64_t x = 0; x < out.w; ++x) {
        // Centre of pixel x in the -1 to 1 range. With 8 bits and a width of 4, step_x is 64, so x
        // = 0 gives -192 (-0.75) and x = 3 gives 192.
        const int64_t xn = (2 * x + 1) * step_x - one;
        const int64_t gx = t[2] + r(t[0], xn) + r(t[1], yn);
        const int64_t gy = t[5] + r(t[3], xn) + r(t[4], yn);
        // Maps -1..1 back to pixel positions; subtracting half puts whole numbers on pixel
        // centres. Continuing the example with an identity matrix and an input width of 4, gx =
        // -192 gives (-96 + 128) * 4 - 128 = 0, exactly pixel 0.
        const int64_t sx = ((gx >> 1) + half) * in.w - half;
        const int64_t sy = ((gy >> 1) + half) * in.h - half;
        // The shift rounds down, also for negative positions, so fx and fy stay in 0 to one - 1
        // and serve directly as blend weights.
        const int64_t x0 = sx >> tf, y0 = sy >> tf;
        const int64_t fx = sx - x0 * one, fy = sy - y0 * one;
        const int64_t gx0 = one - fx, gy0 = one - fy;
        // Four products of at most 2^15 * 2^15: the 32-bit sum wraps as
        // the format's sums do.
        const uint32_t acc =
            static_cast<uint32_t>(at(x0, y0) * r(gx0, gy0)) +
            static_cast<uint32_t>(at(x0 + 1, y0) * r(fx, gy0)) +
            static_cast<uint32_t>(at(x0, y0 + 1) * r(gx0, fy)) +
            static_cast<uint32_t>(at(x0 + 1, y0 + 1) * r(fx, fy));
        const int64_t v = int64_t{static_cast<int32_t>(acc)} + half;
        dst[y * out.w + x] = Low16(shift >= 0 ? v >> shift : Shl64(v, -shift));
      }
    }
  }
  return NEXA_RET_OK;
}

// Joins inputs along one axis, converting each from its own fraction bits to out_bits. All inputs
// are checked before the first copy, so a rejected call writes nothing.
int nexa_concat_fixed(nexa_tensor* output,
                      int32_t out_bits,
                      const nexa_tensor* const* inputs,
                      const int32_t* in_bits,
                      int32_t axis,
                      int32_t count) {
  Planes out;
  if (!inputs || !in_bits || count < 1 || !PlanesOf(output, &out) ||
      !BitsOk(out_bits))
    return NEXA_RET_ERR_PARA;
  const int dims = output->dims;
  if (dims < 1 || dims > 3 || axis < 0 || axis >= dims)
    return NEXA_RET_ERR_PARA;
  int64_t along = 0;
  for (int32_t j = 0; j < count; ++j) {
    Planes in;
    if (!PlanesOf(inputs[j], &in) || !BitsOk(in_bits[j]))
      return NEXA_RET_ERR_PARA;
    const int64_t ext_in[3] = {in.w, in.h, in.c};
    const int64_t ext_out[3] = {out.w, out.h, out.c};
    // Extents other than the joined axis must match the output. Axes beyond the output's dims must
    // be 1.
    for (int k = 0; k < 3; ++k)
      if (k != axis && ext_in[k] != (k < dims ? ext_out[k] : 1))
        return NEXA_RET_ERR_PARA;
    along += ext_in[axis];
  }
  // The inputs must fill the output along the axis exactly, or the copies
  // would run past it.
  const int64_t ext_out[3] = {out.w, out.h, out.c};
  if (along != ext_out[axis])
    return NEXA_RET_ERR_PARA;
  // Copies `n` values, bringing them to the output's bits.
  auto copy = [&](int16_t* dst, const int16_t* src, int64_t n, int bits) {
    if (bits == out_bits) {
      memcpy(dst, src, sizeof(int16_t) * n);
      return;
    }
    for (int64_t i = 0; i < n; ++i)
      dst[i] = Low16(Rescale(src[i], bits, out_bits));
  };
  int16_t* dst = out.data;
  if (axis == dims - 1) {
    // The last axis: each input whole, one after the other.
    for (int32_t j = 0; j < count; ++j) {
      const nexa_tensor* t = inputs[j];
      Planes in;
      // The result can be ignored here and in the loop below, because the checking pass already
      // accepted the same tensors.
      PlanesOf(t, &in);
      const int64_t n = in.w * in.h * in.c;
      copy(dst, in.data, n, in_bits[j]);
      dst += n;
    }
    return NEXA_RET_OK;
  }
  // Rows (axis 0) or planes (axis 1 of a 3-D output), input by input.
  const int64_t blocks = axis == 0 ? out.h * out.c : out.c;
  for (int64_t r = 0; r < blocks; ++r)
    for (int32_t j = 0; j < count; ++j) {
      Planes in;
      PlanesOf(inputs[j], &in);
      const int64_t n = axis == 0 ? in.w : in.w * in.h;
      copy(dst, in.data + r * n, n, in_bits[j]);
      dst += n;
    }
  return NEXA_RET_OK;
}

// Multiplies each input row by an out_features x in_features weight matrix, stored one output
// after another, and adds the bias that follows it in the same tensor.
int nexa_linear_fixed(nexa_tensor* output,
                      int32_t out_bits,
                      const nexa_tensor* input,
                      int32_t in_bits,
                      const nexa_tensor* weights,
                      int32_t weight_bits,
                      const nexa_linear_param* p) {
  if (!Fixed(output) || !Fixed(input) || !Fixed(weights) || !p)
    return NEXA_RET_ERR_PARA;
  if (output->dims != 2 || input->dims != 2)
    return NEXA_RET_ERR_PARA;
  if (!BitsOk(out_bits) || !BitsOk(in_bits) || !BitsOk(weight_bits))
    return NEXA_RET_ERR_PARA;
  const int64_t n_out = output->extents[0], n_in = input->extents[0];
  const int64_t rows = input->extents[1];
  // The bias sits behind in_features x out_features weights, so the record
  // must describe the tensors, and every row of the input has a row out.
  if (n_out != p->out_features || n_in != p->in_features ||
      output->extents[1] != rows || n_out < 0 || n_in < 0 || rows < 0)
    return NEXA_RET_ERR_PARA;
  if (output->count < n_out * rows || input->count < n_in * rows)
    return NEXA_RET_ERR_PARA;
  // Only the value 1 turns the bias on; any other value neither reads it nor requires room for it.
  const bool has_bias = p->has_bias == 1;
  if (weights->count < n_out * n_in + (has_bias ? n_out : 0))
    return NEXA_RET_ERR_PARA;
  const int16_t* w = nexa_fixed::Values(weights);
  const int16_t* bias = w + n_out * n_in;
  const int shift = in_bits + weight_bits - out_bits;
  for (int64_t row = 0; row < rows; ++row) {
    const int16_t* x = nexa_fixed::Values(input) + row * n_in;
    int16_t* y = static_cast<int16_t*>(output->data) + row * n_out;
    for (int64_t i = 0; i < n_out; ++i) {
      uint32_t acc = 0;
      // Each product is brought to out_bits before it is added, so the sum already has the output
      // format. Converting once after the loop would give different results. A product is at most
      // 2^30 in size and fits int32, and the unsigned sum wraps without undefined behaviour.
      for (int64_t j = 0; j < n_in; ++j)
        acc += static_cast<uint32_t>(
            Requant32(int32_t{x[j]} * w[i * n_in + j], shift));
      if (has_bias) {
        // No rounding constant here: -1 unit stays -1 after the shift.
        const int32_t b =
            out_bits > weight_bits
                ? static_cast<int32_t>(static_cast<uint32_t>(bias[i])
                                       << (out_bits - weight_bits))
                : bias[i] >> (weight_bits - out_bits);
        acc += static_cast<uint32_t>(b);
      }
      y[i] = Low16(acc);
    }
  }
  return NEXA_RET_OK;
}

// Averages k x k windows that do not overlap, the stride being k as well. Input 5 wide with k = 2
// gives 2 outputs, and the fifth column is not used.
int nexa_avg_pool_fixed(nexa_tensor* output,
                        int32_t out_bits,
                        const nexa_tensor* input,
                        int32_t in_bits,
                        int32_t k) {
  Planes out, in;
  if (!BitsOk(in_bits) || !BitsOk(out_bits) || !PlanesOf(output, &out) ||
      !PlanesOf(input, &in) || out.c != in.c || k < 1)
    return NEXA_RET_ERR_PARA;
  if (in.c < 1)
    return NEXA_RET_OK;
  // Full windows only: the output holds floor(extent / k) of them a side,
  // and a partial window would read past the row.
  if (out.w != in.w / k || out.h != in.h / k)
    return NEXA_RET_ERR_PARA;
  const int64_t area = int64_t{k} * k;
  for (int64_t c = 0; c < in.c; ++c) {
    const int16_t* src = in.data + c * in.w * in.h;
    int16_t* dst = out.data + c * out.w * out.h;
    for (int64_t j = 0; j < out.h; ++j)
      for (int64_t t = 0; t < out.w; ++t) {
        int64_t s = 0;
        for (int64_t u = 0; u < k; ++u)
          for (int64_t v = 0; v < k; ++v)
            s += src[(j * k + u) * in.w + t * k + v];
        // The mean truncates toward zero, while the shift below rounds down. A window sum of -7
        // over 4 values gives -1, and dropping 2 bits from that still gives -1.
        const int64_t m = s / area;
        dst[j * out.w + t] =
            Low16(out_bits >= in_bits ? Shl64(m, out_bits - in_bits)
                                      : m >> (in_bits - out_bits));
      }
  }
  return NEXA_RET_OK;
}

// Computes x * clamp(x + 3, 0, 6) / 6. The division is done as a multiplication by 5461, which is
// 32768 / 6 rounded down, and the extra 15 in the shift takes the 32768 out again.
int nexa_hswish_fixed(nexa_tensor* output,
                      int32_t out_bits,
                      const nexa_tensor* input,
                      int32_t in_bits) {
  if (!Fixed(output) || !Fixed(input) || !BitsOk(out_bits) || !BitsOk(in_bits))
    return NEXA_RET_ERR_PARA;
  const int64_t n = output->count;
  if (n < 1)
    return NEXA_RET_OK;
  if (input->count < n)
    return NEXA_RET_ERR_PARA;
  const int64_t one = int64_t{1} << in_bits;
  const int64_t half = one >> 1;
  const int shift = in_bits - out_bits + 15;
  const int16_t* x = nexa_fixed::Values(input);
  auto* y = static_cast<int16_t*>(output->data);
  for (int64_t i = 0; i < n; ++i) {
    // At or below -3 the factor is 0 and so is the result; from 3 upward it is 6, which makes the
    // output nearly x.
    const int64_t c = std::clamp<int64_t>(x[i] + 3 * one, 0, 6 * one);
    // 64-bit: x * c reaches 32767 * 6 * 2^15 and P * 5461 more.
    const int64_t prod = (c * x[i] + half) >> in_bits;
    y[i] = Low16(Requant64(prod * 5461, shift));
  }
  return NEXA_RET_OK;
}

// Evaluates e^x / (e^x + 1) in floating point and stores it with a fixed 15 fraction bits, which
// is why there is no out_bits argument. The input's count sets the length, so a longer output
// keeps its tail unchanged.
int nexa_sigmoid_fixed(nexa_tensor* output,
                       const nexa_tensor* input,
                       int32_t in_bits) {
  if (!Fixed(output) || !Fixed(input) || !BitsOk(in_bits))
    return NEXA_RET_ERR_PARA;
  const int64_t n = input->count;
  if (output->count < n)
    return NEXA_RET_ERR_PARA;
  const float k = 1.0f / static_cast<float>(1 << in_bits);
  const int16_t* x = nexa_fixed::Values(input);
  auto* y = static_cast<int16_t*>(output->data);
  for (int64_t i = 0; i < n; ++i) {
    // k is a power of two, so scaling the input is exact. At in_bits 8, x = 0 gives 16384 (0.5)
    // and x = 256 gives 23955, about 0.731.
    const float e = static_cast<float>(exp(static_cast<double>(x[i] * k)));
    const float v = e / (e + 1.0f) * 32768.0f;
    // One is not representable with 15 fraction bits: the largest value
    // below it stands in, never 32768 wrapped to -32768.
    // (e overflows to infinity for large inputs, and inf / inf is NaN.)
    const float r = nearbyintf(v);
    // The comparison is negated so that a NaN also lands on 32767 and never reaches the integer
    // cast.
    y[i] = isinf(e) || !(r < 32767.0f) ? 32767 : static_cast<int16_t>(r);
  }
  return NEXA_RET_OK;
}
