// The fixed-point kernels on random fraction bits (-2 to 18), extents of 0
// to 17, kernels, strides, pads and dilations (0 and past the input
// included), output tensors that do or do not fit, and values that
// overflow every accumulator (all 32767, all -32768, alternating, random).
// Every tensor sits in a buffer of exactly its size, so a read or write past
// it is the sanitizer's to see. A convolution that succeeds must give the
// reference's values at every SIMD level.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/nexa_simd.h"

namespace {

// Hands out the fuzz input one byte at a time and zeros once it is used up, so a draw cannot fail
// and an input of any length, even 0, still describes a complete case.
class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Maps a byte into lo..hi, both included, by remainder: Range(-2, 18) has 21 values, so byte 23
  // gives -2 + 2 = 0. A used-up input gives lo. hi must not be below lo, or the divisor can become
  // 0.
  int Range(int lo, int hi) { return lo + Next() % (hi - lo + 1); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A tensor over a buffer of exactly its element count.
struct FuzzTensor {
  // Negative extents are clamped to 0, so callers may pass computed sizes such as `2 * c - 1` or
  // `w * h * c - 1` without a check of their own.
  FuzzTensor(std::vector<int32_t> ext, FuzzBytes* in, uint32_t code = 3) {
    int64_t n = 1;
    for (int32_t& e : ext) {
      e = e < 0 ? 0 : e;
      n *= e;
    }
    values.resize(static_cast<size_t>(n));
    // The pattern byte is drawn even for an empty tensor. Only the last pattern takes two more
    // bytes per element, so what later draws see depends on this tensor's size. A used-up input
    // gives pattern 0, all 32767.
    const int pattern = in->Next() % 4;
    for (size_t i = 0; i < values.size(); ++i) {
      switch (pattern) {
        case 0:
          values[i] = 32767;
          break;
        case 1:
          values[i] = -32768;
          break;
        case 2:
          values[i] = i % 2 ? 32767 : -32768;
          break;
        default:
          values[i] = static_cast<int16_t>(in->Next() << 8 | in->Next());
      }
    }
    memset(&t, 0, sizeof(t));
    t.kind = NEXA_TENSOR_KIND;
    t.code = code;
    t.dims = static_cast<int32_t>(ext.size());
    for (size_t i = 0; i < ext.size(); ++i)
      t.extents[i] = ext[i];
    t.element_size = 2;
    t.count = n;
    t.byte_size = 2 * n;
    // An empty vector's data may be null: the kernels must take that too.
    t.data = values.data();
  }
  // `t.data` points into `values`, so a copy of this struct would still refer to the original's
  // buffer, and `values` must not be resized after construction.
  nexa_tensor t;
  std::vector<int16_t> values;
};

// Aborts rather than asserts, so a mismatch stops the fuzzer in builds with NDEBUG too.
void Check(bool ok) {
  if (!ok)
    abort();
}

// A convolution at every level, each against the reference's values.
void Convolve(FuzzBytes& in, int kind) {
  // `kind` is 0 for general, 1 for depthwise and 2 for pointwise. The draws below mostly agree
  // with each other, so that many cases get past the argument checks, and now and then disagree.
  const int w = in.Range(0, 17), h = in.Range(0, 17), c = in.Range(0, 3);
  nexa_conv_param p = {};
  p.in_channels = in.Next() % 8 ? c : in.Range(0, 3);
  p.out_channels = kind == 1 ? p.in_channels : in.Range(0, 3);
  const int k = kind == 2 ? 1 : (in.Next() % 2 ? 3 : in.Range(0, 7));
  p.kernel_w = k;
  // A quarter of the byte values draw the height on its own, for pointwise too, so that kernel is
  // also offered heights other than 1.
  p.kernel_h = in.Next() % 4 ? k : in.Range(0, 7);
  p.stride_x = in.Range(0, 3);
  p.stride_y = in.Next() % 2 ? p.stride_x : in.Range(0, 3);
  p.pad_x = in.Range(0, 3);
  p.pad_y = in.Next() % 2 ? p.pad_x : in.Range(0, 3);
  p.dilation_x = in.Range(0, 2);
  p.dilation_y = in.Next() % 2 ? p.dilation_x : in.Range(0, 2);
  p.groups = kind == 1 ? p.in_channels : 1;
  // The output size for one axis: n = 17, pad 1, kernel 3, dilation 1, stride 2 gives (17 + 2 - 2
  // - 1) / 2 + 1 = 9. Stride 0 gives 1 instead of a division by zero. A kernel wider than the
  // padded input can give a negative size, which is clamped below.
  auto extent = [](int n, int pad, int kk, int d, int s) {
    return s < 1 ? 1 : (n + 2 * pad - (kk - 1) * d - 1) / s + 1;
  };
  int ow = extent(w, p.pad_x, p.kernel_w, p.dilation_x, p.stride_x);
  int oh = extent(h, p.pad_y, p.kernel_h, p.dilation_y, p.stride_y);
  if (in.Next() % 8 == 0) {
    ow = in.Range(0, 17);
    oh = in.Range(0, 17);
  }
  ow = ow < 0 ? 0 : ow;
  oh = oh < 0 ? 0 : oh;
  const int oc = in.Next() % 8 ? p.out_channels : in.Range(0, 3);
  // Depthwise has one kernel plane per channel, the other kinds one per pair of input and output
  // channels. The tensors' own channel counts are used, which may differ from the record's.
  const int64_t full = kind == 1 ? int64_t{oc} * p.kernel_w * p.kernel_h
                                 : int64_t{oc} * c * p.kernel_w * p.kernel_h;
  // One byte value in eight leaves the last weight out. With `full` at 0 that gives -1, which the
  // clamp at the tensor turns back into 0.
  const int64_t wcount = full < 0 ? 0 : full - (in.Next() % 8 == 0);
  FuzzTensor input({w, h, c}, &in);
  FuzzTensor weights({static_cast<int32_t>(wcount < 0 ? 0 : wcount)}, &in);
  const int32_t ob = in.Range(-2, 18), ib = in.Range(-2, 18),
                wb = in.Range(-2, 18);
  const int32_t threads = 1;
  std::vector<int16_t> first;
  int first_ret = -1;
  // Level 0 is compared with the reference and each later level with level 0, so the reference
  // runs once. If level 0 refuses, `first_ret` stays -1 and a later level that succeeds aborts.
  for (int level = 0; level <= nexa_cpu_simd_level(); ++level) {
    nexa_simd_set_level(level);
    // The output is drawn anew for each level while input and weights stay the same. Different
    // starting contents can expose an element that a kernel left unwritten.
    FuzzTensor out({ow, oh, oc}, &in);
    int ret;
    if (kind == 0)
      ret = nexa_conv_general_fixed(&out.t, ob, &input.t, ib, &weights.t, wb,
                                    &p, &threads);
    else if (kind == 1)
      ret = nexa_conv_depthwise_fixed(&out.t, ob, &input.t, ib, &weights.t, wb,
                                      &p, &threads);
    else
      ret = nexa_conv_pointwise_fixed(&out.t, ob, &input.t, ib, &weights.t, wb,
                                      &p, &threads);
    Check(ret == 0 || ret == 1);
    if (ret != 0)
      continue;
    if (level == 0) {
      // Pointwise has no reference of its own here: it is checked against the general one, which
      // must accept the same arguments.
      FuzzTensor ref({ow, oh, oc}, &in);
      const int r = kind == 1
                        ? nexa_conv_depthwise_fixed_reference(
                              &ref.t, ob, &input.t, ib, &weights.t, wb, &p)
                        : nexa_conv_general_fixed_reference(
                              &ref.t, ob, &input.t, ib, &weights.t, wb, &p);
      Check(r == 0 && ref.values == out.values);
      first = out.values;
      first_ret = ret;
    } else {
      Check(first_ret == ret && first == out.values);
    }
  }
  nexa_simd_set_level(-1);
}

}  // namespace

// Remainders 0 to 2 go to Convolve, 3 to 11 to the switch, where 11 is the default. The switch
// drops the return codes and compares no values: those kernels may refuse or accept, as long as
// they stay within their buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  const int kernel = in.Next() % 12;
  if (kernel < 3) {
    Convolve(in, kernel);
    return 0;
  }
  const int w = in.Range(0, 17), h = in.Range(0, 17), c = in.Range(0, 3);
  const int32_t b0 = in.Range(-2, 18), b1 = in.Range(-2, 18),
                b2 = in.Range(-2, 18);
  FuzzTensor x({w, h, c}, &in);
  switch (kernel) {
    case 3: {
      // Epilogues on a 1x1 record: C weights then the biases (or fewer).
      nexa_conv_param p = {};
      p.in_channels = 1;
      p.out_channels = in.Next() % 8 ? c : in.Range(0, 3);
      p.kernel_w = p.kernel_h = p.groups = 1;
      // For c = 3 this is 3 weights and 3 biases, or 5 values with the last bias missing.
      FuzzTensor wt({2 * c - (in.Next() % 4 == 0 && c > 0)}, &in);
      auto fn = in.Next() % 4;
      const auto epilogue = fn == 0   ? nexa_conv_bias_fixed
                            : fn == 1 ? nexa_conv_bias_relu_fixed
                            : fn == 2 ? nexa_conv_bias_relu6_fixed
                                      : nexa_conv_bias_hswish_fixed;
      // Runs in place: `x` is both input and output, with the same fraction bits.
      epilogue(&x.t, b0, &x.t, b0, &wt.t, b1, &p);
      break;
    }
    case 4: {
      FuzzTensor out({w, h, c}, &in);
      const bool per_channel = in.Next() % 2;
      FuzzTensor bias({per_channel ? c : w * h * c + in.Range(-1, 1)}, &in);
      nexa_bias_add_fixed(&out.t, b0, &x.t, b1, &bias.t, b2);
      break;
    }
    case 5: {
      FuzzTensor out({w, h, c}, &in);
      // Four parameters per element, up to three too few or too many.
      FuzzTensor params({4 * w * h * c + in.Range(-3, 3)}, &in);
      const nexa_bn_params block = {0, in.Next() % 2 ? 1e-5f : 0.0f};
      nexa_bn1d_fixed(&out.t, b0, &x.t, b1, &params.t, b2, in.Range(-2, 18),
                      in.Range(-2, 18), in.Range(-2, 18),
                      in.Next() % 4 ? &block : nullptr);
      break;
    }
    case 6: {
      FuzzTensor out({in.Range(0, 17), in.Range(0, 17), in.Range(0, 3)}, &in);
      FuzzTensor matrix({in.Range(5, 7)}, &in);
      const nexa_affine_params block = {};
      nexa_affine_sample_fixed(&out.t, b0, &x.t, b1, &matrix.t, b2, &block);
      break;
    }
    case 7: {
      const int axis = in.Range(0, 3);
      FuzzTensor other({in.Next() % 2 ? w : in.Range(0, 17),
                        in.Next() % 2 ? h : in.Range(0, 17),
                        in.Next() % 2 ? c : in.Range(0, 3)},
                       &in);
      int32_t ext[3] = {w, h, c};
      // Axis 3 is past the last one and is passed on to the kernel, but must not index `ext`.
      // Otherwise widths 5 and 7 joined on axis 0 give 12.
      if (axis < 3)
        ext[axis] += other.t.extents[axis];
      FuzzTensor out({ext[0], ext[1], ext[2]}, &in);
      const nexa_tensor* inputs[2] = {&x.t, &other.t};
      const int32_t bits[2] = {b1, b2};
      // The count may be 0 or 1 although the output is sized for both inputs.
      nexa_concat_fixed(&out.t, b0, inputs, bits, axis, in.Range(0, 2));
      break;
    }
    case 8: {
      const int rows = in.Range(0, 3);
      FuzzTensor x2({w, rows}, &in);
      const nexa_linear_param lp = {w, h, in.Range(0, 1)};
      FuzzTensor wt({w * h + h - in.Range(0, 1)}, &in);
      FuzzTensor out({h, rows}, &in);
      nexa_linear_fixed(&out.t, b0, &x2.t, b1, &wt.t, b2, &lp);
      break;
    }
    case 9: {
      const int k = in.Range(-1, 5);
      // Keeps the sizes below from dividing by 0 or -1, while the kernel still gets the raw `k`.
      // For w = 17 and k = 5 the output is 3 wide, or 4, one too many.
      const int d = k < 1 ? 1 : k;
      FuzzTensor out({w / d + in.Range(0, 1), h / d, c}, &in);
      nexa_avg_pool_fixed(&out.t, b0, &x.t, b1, k);
      break;
    }
    case 10: {
      FuzzTensor out({w, h, c}, &in);
      nexa_hswish_fixed(&out.t, b0, &x.t, b1);
      break;
    }
    default: {
      FuzzTensor out({w, h, c}, &in);
      nexa_sigmoid_fixed(&out.t, &x.t, b1);
      break;
    }
  }
  return 0;
}
