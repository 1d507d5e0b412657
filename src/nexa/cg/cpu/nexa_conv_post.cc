// Bias and activation passes that follow the float convolution kernels,
// in place on the output.
#include <math.h>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/nexa_base.h"

namespace {

// Adds a per-channel bias and applies an activation to planar float tensors. Each output element
// depends only on the source element at the same index, so destination and source may be the same
// tensor. The bias entry points forward a fixed code to nexa_bias_activation, which checks its
// arguments through BiasArgs before the first write and then walks plane by plane. nexa_relu_copy
// needs no record and walks the tensor flat.
constexpr uint32_t kConvPostFloat = 6;

// Extents past the third are compared only through the total count.
bool SameShape(const nexa_tensor* a, const nexa_tensor* b) {
  if (a->dims != b->dims || a->count != b->count)
    return false;
  for (int i = 0; i < a->dims && i < 3; ++i) {
    if (a->extents[i] != b->extents[i])
      return false;
  }
  return true;
}

// Destination and source agree, carry out_channels planes of float data and
// the weights hold the bias values behind the convolution weights.
bool BiasArgs(const nexa_tensor* dst,
              const nexa_tensor* src,
              const nexa_tensor* weights,
              const nexa_conv_param* p,
              bool need_bias) {
  if (!dst || !src || !dst->data || !src->data || !p)
    return false;
  if (dst->code != kConvPostFloat || src->code != kConvPostFloat ||
      dst->dims < 3 || !SameShape(dst, src) ||
      dst->extents[2] != p->out_channels)
    return false;
  if (!need_bias)
    return true;
  // A dense 3 to 16 record with a 3x3 kernel gives offset 3 * 16 * 9 = 432, so the weights need at
  // least 448 values. The count is -1 for negative fields, which the offset test below rejects.
  const int64_t offset = nexa_conv_weight_count(p);
  return weights && weights->data && weights->code == kConvPostFloat &&
         offset >= 0 && weights->count >= offset + p->out_channels;
}

// Clamps x + 3 to 0..6 and scales by a sixth: x = 0 gives 0.5, x = 3 gives 1. NaN fails both
// comparisons and passes through.
float Hsigmoid(float x) {
  float r = x + 3.0f;
  r = r < 0.0f ? 0.0f : r;
  r = r > 6.0f ? 6.0f : r;
  return r * 0.16666667f;
}

}  // namespace

float nexa_activation_apply(int32_t code, float x) {
  switch (code) {
    case NEXA_ACT_RELU:
      return x < 0.0f ? 0.0f : x;
    case NEXA_ACT_HSWISH: {
      float r = x + 3.0f;
      r = r < 0.0f ? 0.0f : r;
      r = r > 6.0f ? 6.0f : r;
      // The product is taken left to right; grouping r with the constant first could change the
      // last bit.
      return x * r * 0.16666667f;
    }
    case NEXA_ACT_RELU6:
      return x < 0.0f ? 0.0f : (x > 6.0f ? 6.0f : x);
    case NEXA_ACT_HSIGMOID:
      return Hsigmoid(x);
    case NEXA_ACT_LEAKY: {
      const float s = 0.1f * x;
      // The larger value picks the branch: x = -10 gives s = -1, which wins, while x = 10 gives s
      // = 1 and x is kept.
      return s > x ? s : x;
    }
    case NEXA_ACT_TANH: {
      // e^(2x) overflows above x = 44 and inf / inf would give NaN; tanh is
      // 1 in single precision long before that.
      if (x > 20.0f)
        return 1.0f;
      // For very negative x, e shrinks towards 0 and the quotient settles at -1, so no lower
      // cut-off is needed.
      const float e = expf(2.0f * x);
      return (e - 1.0f) / (e + 1.0f);
    }
    // NEXA_ACT_NONE and unknown codes return x unchanged.
    default:
      return x;
  }
}

int nexa_bias_activation(nexa_tensor* dst,
                         const nexa_tensor* src,
                         const nexa_tensor* weights,
                         const nexa_conv_param* p,
                         int32_t code,
                         int32_t bias) {
  // With bias 0 the weights may be null, but the record is still needed for out_channels.
  if (!BiasArgs(dst, src, weights, p, bias != 0))
    return NEXA_RET_ERR_PARA;
  const int64_t plane = int64_t{dst->extents[0]} * dst->extents[1];
  const auto* b = bias ? static_cast<const float*>(weights->data) +
                             nexa_conv_weight_count(p)
                       : nullptr;
  const auto* in = static_cast<const float*>(src->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t c = 0; c < p->out_channels; ++c) {
    // The loops test b instead of always adding bc, because -0 + 0 is +0 and would lose the sign.
    const float bc = b ? b[c] : 0.0f;
    const float* s = in + c * plane;
    float* d = out + c * plane;
    if (code == NEXA_ACT_NONE) {
      for (int64_t i = 0; i < plane; ++i)
        d[i] = b ? s[i] + bc : s[i];
      continue;
    }
    for (int64_t i = 0; i < plane; ++i)
      d[i] = nexa_activation_apply(code, b ? s[i] + bc : s[i]);
  }
  return NEXA_RET_OK;
}

int nexa_conv_bias_plain(nexa_tensor* dst,
                         const nexa_tensor* src,
                         const nexa_tensor* weights,
                         const nexa_conv_param* p,
                         const int32_t* threads) {
  (void)threads;
  return nexa_bias_activation(dst, src, weights, p, NEXA_ACT_NONE, 1);
}

int nexa_bias_hswish(nexa_tensor* dst,
                     const nexa_tensor* src,
                     const nexa_tensor* weights,
                     const nexa_conv_param* p) {
  return nexa_bias_activation(dst, src, weights, p, NEXA_ACT_HSWISH, 1);
}

int nexa_bias_hsigmoid(nexa_tensor* dst,
                       const nexa_tensor* src,
                       const nexa_tensor* weights,
                       const nexa_conv_param* p) {
  return nexa_bias_activation(dst, src, weights, p, NEXA_ACT_HSIGMOID, 1);
}

int nexa_bias_tanh(nexa_tensor* dst,
                   const nexa_tensor* src,
                   const nexa_tensor* weights,
                   const nexa_conv_param* p) {
  return nexa_bias_activation(dst, src, weights, p, NEXA_ACT_TANH, 1);
}

int nexa_relu_copy(nexa_tensor* dst,
                   const nexa_tensor* src,
                   const int32_t* threads) {
  (void)threads;
  if (!dst || !src || !dst->data || !src->data || dst->code != kConvPostFloat ||
      src->code != kConvPostFloat || !SameShape(dst, src))
    return NEXA_RET_ERR_PARA;
  const auto* in = static_cast<const float*>(src->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t i = 0; i < src->count; ++i)
    out[i] = in[i] < 0.0f ? 0.0f : in[i];
  return NEXA_RET_OK;
}
