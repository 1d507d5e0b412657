// The float convolution kernels of run mode 0 and their post-operations.
// Tensors are planar (width, height, channels): element (c, y, x) at
// c * H * W + y * W + x. Weights are [C_out][C_in][kernel_h][kernel_w]
// ([C][kernel_h][kernel_w] for depthwise), any bias right behind them.
//
// Every kernel computes each output element in one fixed order: the taps of
// one input channel row by row into a window sum started at zero, products
// rounded before each addition, the window sums added to the output in
// increasing input-channel order. Faster walks over the data keep that
// order, so every path gives the same bits.
//
// All return 0, 1 for a missing or inconsistent argument (nothing written)
// or 2 when scratch memory is refused.
#ifndef NEXA_CG_CPU_NEXA_CONV_KERNELS_H_
#define NEXA_CG_CPU_NEXA_CONV_KERNELS_H_

#include <stdint.h>

#include "nexa/matrix/nexa_tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

// The parameter record of ops 3, 4, 5, 7 and 8 (fourteen int32).
typedef struct nexa_conv_param {
  int32_t in_channels;
  int32_t out_channels;
  int32_t kernel_w;
  int32_t kernel_h;
  int32_t stride_x;
  int32_t stride_y;
  int32_t pad_x;
  int32_t pad_y;
  int32_t extra_x;  // not read
  int32_t extra_y;  // op 8: extra output rows
  int32_t dilation_x;
  int32_t dilation_y;
  int32_t groups;
  int32_t has_bias;
} nexa_conv_param;

// Op 12: the convolution followed by an activation code.
typedef struct nexa_conv_act_params {
  nexa_conv_param conv;
  int32_t activation;
} nexa_conv_act_params;

// Op 13: batch normalisation folded into the weights at prepare.
typedef struct nexa_conv_bn_params {
  nexa_conv_param conv;
  float bn_epsilon;  // 0 means 1e-5
  int32_t activation;
} nexa_conv_bn_params;

// Activation codes of ops 12 and 13.
enum {
  NEXA_ACT_NONE = 0,
  NEXA_ACT_RELU = 1,
  NEXA_ACT_HSWISH = 2,
  NEXA_ACT_RELU6 = 3,
  NEXA_ACT_HSIGMOID = 4,
  NEXA_ACT_LEAKY = 5,
  NEXA_ACT_TANH = 6,
};

// Number of convolution weights the record describes (the bias offset):
// in * out * kw * kh, or in * kw * kh for a depthwise record (in = out =
// groups). -1 for negative fields.
int64_t nexa_conv_weight_count(const nexa_conv_param* p);

// Dense convolution of any kernel, stride, padding and dilation.
int nexa_conv_general_direct(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const int32_t* threads);
// Dense weights rearranged once for the walk over many output channels (at
// least 8); 0 floats when that walk is not taken.
int64_t nexa_conv_general_packed_count(const nexa_conv_param* p);
// Fills `packed` (exactly nexa_conv_general_packed_count() floats); 0 or 1.
int nexa_conv_general_pack(float* packed,
                           int64_t count,
                           const nexa_tensor* weights,
                           const nexa_conv_param* p);
// nexa_conv_general_direct over weights packed beforehand (null: the plain
// call); the same bits.
int nexa_conv_general_direct_packed(nexa_tensor* output,
                                    const nexa_tensor* input,
                                    const nexa_tensor* weights,
                                    const float* packed,
                                    const nexa_conv_param* p,
                                    const int32_t* threads);
// The plain walk of the definition (one element at a time); the same bits.
int nexa_conv_general_reference(nexa_tensor* output,
                                const nexa_tensor* input,
                                const nexa_tensor* weights,
                                const nexa_conv_param* p);
// Channel c of the output from channel c of the input (in = out = C).
// Prints "NEXA_ERROR: Your input params are wrong!\n" for a channel mismatch
// on a 3x3 stride-2 node.
int nexa_conv_depthwise_direct(nexa_tensor* output,
                               const nexa_tensor* input,
                               const nexa_tensor* weights,
                               const nexa_conv_param* p,
                               const int32_t* threads);
int nexa_conv_depthwise_reference(nexa_tensor* output,
                                  const nexa_tensor* input,
                                  const nexa_tensor* weights,
                                  const nexa_conv_param* p);
// 1x1: out[co][p] = sum over ci in order of in[ci][p] * w[co][ci]. With a
// 1x1 input and output it is a fully connected layer on the tensors' channel
// extents and needs no record. Stride or padding take the general walk.
int nexa_conv_pointwise_direct(nexa_tensor* output,
                               const nexa_tensor* input,
                               const nexa_tensor* weights,
                               const nexa_conv_param* p,
                               const int32_t* threads);
// Op 7: depthwise when in = groups = out, else dense (groups not read).
int nexa_conv_dilated(nexa_tensor* output,
                      const nexa_tensor* input,
                      const nexa_tensor* weights,
                      const nexa_conv_param* p,
                      const int32_t* threads);
// Op 8: the transposed convolution with weights already rotated by 180
// degrees (the forward rotates them once).
int nexa_conv_transposed(nexa_tensor* output,
                         const nexa_tensor* input,
                         const nexa_tensor* weights,
                         const nexa_conv_param* p);

// Post-operations; destination and source must have the same first three
// extents and, for the bias ones, out_channels channels, with the bias at
// nexa_conv_weight_count() + channel of `weights`.
int nexa_conv_bias_plain(nexa_tensor* dst,
                         const nexa_tensor* src,
                         const nexa_tensor* weights,
                         const nexa_conv_param* p,
                         const int32_t* threads);
// dst = src < 0 ? 0 : src over every element (-0 and NaN pass).
int nexa_relu_copy(nexa_tensor* dst,
                   const nexa_tensor* src,
                   const int32_t* threads);
// Bias then activation `code` (0..6) per channel plane; `bias` 0 skips the
// bias. The fused forwards of ops 12 and 13 use it.
int nexa_bias_activation(nexa_tensor* dst,
                         const nexa_tensor* src,
                         const nexa_tensor* weights,
                         const nexa_conv_param* p,
                         int32_t code,
                         int32_t bias);
int nexa_bias_hswish(nexa_tensor* dst,
                     const nexa_tensor* src,
                     const nexa_tensor* weights,
                     const nexa_conv_param* p);
int nexa_bias_hsigmoid(nexa_tensor* dst,
                       const nexa_tensor* src,
                       const nexa_tensor* weights,
                       const nexa_conv_param* p);
int nexa_bias_tanh(nexa_tensor* dst,
                   const nexa_tensor* src,
                   const nexa_tensor* weights,
                   const nexa_conv_param* p);
// One activation value (the forms the fused forwards apply).
float nexa_activation_apply(int32_t code, float x);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_CPU_NEXA_CONV_KERNELS_H_
