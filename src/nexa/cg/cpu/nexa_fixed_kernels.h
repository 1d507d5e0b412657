// The 16-bit fixed-point kernels of the CPU backend. A value q of a tensor
// with F fraction bits stands for q / 2^F; F is held by the node, not the
// tensor, and lies in 0..15 (a call with bits outside that range is refused
// with 1). Tensors are element type 3 and planar like the float ones.
//
// Shared arithmetic: products and window sums are 32-bit with wrap-around;
// a sum carrying more fraction bits than its destination is brought there by
// adding 2^(s-1) and shifting right arithmetically by s (s = 0: no rounding,
// s < 0: a left shift); addends are aligned by shifting left; results are
// stored as their low 16 bits. Only conversions from float saturate, so no
// float is ever stored with its sign flipped. The wrap is done on unsigned
// values and narrowed at the end, never as signed overflow.
//
// Every kernel runs on the calling thread; 0 success, 1 missing or
// inconsistent argument (nothing written), 2 scratch memory refused.
#ifndef NEXA_CG_CPU_NEXA_FIXED_KERNELS_H_
#define NEXA_CG_CPU_NEXA_FIXED_KERNELS_H_

#include <stdint.h>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/matrix/nexa_tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nexa_linear_param;

enum { NEXA_FIXED_CODE = 3 };

// ---- format ----
// The largest F in 0..15 at which both the smallest and the largest of the
// float elements first .. first + count - 1 (count limited to the element
// count) fit. 1 with *fraction_bits untouched when no F fits, the range is
// empty, or an argument is bad.
int nexa_fixed_choose_fraction_bits(int32_t* fraction_bits,
                                    const nexa_tensor* src,
                                    int32_t first,
                                    int32_t count);
// dst[i] = src[i] * 2^F rounded to nearest (ties to even), saturated to
// [-32768, 32767] (NaN becomes 0), for i in first .. first + count - 1.
int nexa_fixed_from_float(nexa_tensor* dst,
                          const nexa_tensor* src,
                          int32_t first,
                          int32_t count,
                          uint32_t fraction_bits);

// ---- convolutions ----
// Dense convolution, one group: each (output channel, input channel, pixel)
// window sum is requantised on its own and the results are summed in 16
// bits. 3x3 nodes at stride 1 or 2 with padding 1, and 6x6 heads on a 6x6
// input, take faster walks; everything else (other paddings, dilation,
// inputs under 2x2) the reference, which honours padding and dilation.
int nexa_conv_general_fixed(nexa_tensor* output,
                            int32_t out_bits,
                            const nexa_tensor* input,
                            int32_t in_bits,
                            const nexa_tensor* weights,
                            int32_t weight_bits,
                            const nexa_conv_param* p,
                            const int32_t* threads);
int nexa_conv_general_fixed_reference(nexa_tensor* output,
                                      int32_t out_bits,
                                      const nexa_tensor* input,
                                      int32_t in_bits,
                                      const nexa_tensor* weights,
                                      int32_t weight_bits,
                                      const nexa_conv_param* p);
// Channel c from channel c (in = out required); elements are stored, not
// accumulated.
int nexa_conv_depthwise_fixed(nexa_tensor* output,
                              int32_t out_bits,
                              const nexa_tensor* input,
                              int32_t in_bits,
                              const nexa_tensor* weights,
                              int32_t weight_bits,
                              const nexa_conv_param* p,
                              const int32_t* threads);
int nexa_conv_depthwise_fixed_reference(nexa_tensor* output,
                                        int32_t out_bits,
                                        const nexa_tensor* input,
                                        int32_t in_bits,
                                        const nexa_tensor* weights,
                                        int32_t weight_bits,
                                        const nexa_conv_param* p);
// 1x1: each product requantised on its own, summed in 16 bits. A record with
// stride, padding or another kernel size takes the general reference.
int nexa_conv_pointwise_fixed(nexa_tensor* output,
                              int32_t out_bits,
                              const nexa_tensor* input,
                              int32_t in_bits,
                              const nexa_tensor* weights,
                              int32_t weight_bits,
                              const nexa_conv_param* p,
                              const int32_t* threads);

// ---- epilogues (in place: output and input the same tensor) ----
// Adds the per-channel bias stored behind the convolution weights, then
// applies the activation. The bias comes to the output's bits by a left
// shift, or by a rounded right shift when it carries more bits.
int nexa_conv_bias_fixed(nexa_tensor* output,
                         int32_t out_bits,
                         const nexa_tensor* input,
                         int32_t in_bits,
                         const nexa_tensor* weights,
                         int32_t weight_bits,
                         const nexa_conv_param* p);
int nexa_conv_bias_relu_fixed(nexa_tensor* output,
                              int32_t out_bits,
                              const nexa_tensor* input,
                              int32_t in_bits,
                              const nexa_tensor* weights,
                              int32_t weight_bits,
                              const nexa_conv_param* p);
int nexa_conv_bias_hswish_fixed(nexa_tensor* output,
                                int32_t out_bits,
                                const nexa_tensor* input,
                                int32_t in_bits,
                                const nexa_tensor* weights,
                                int32_t weight_bits,
                                const nexa_conv_param* p);
// Bias, then clamp to [0, six] (six capped at 32767 where 6 * 2^F does not
// fit 16 bits).
int nexa_conv_bias_relu6_fixed(nexa_tensor* output,
                               int32_t out_bits,
                               const nexa_tensor* input,
                               int32_t in_bits,
                               const nexa_tensor* weights,
                               int32_t weight_bits,
                               const nexa_conv_param* p);

// ---- fused dispatch (ops 12 and 13) ----
// Kernel by grouping (1x1 with one group, one group, depthwise), then the
// bias and activation. A grouping with no kernel is refused (1) before the
// epilogue. Op 12 adds the bias only with has_bias 1 and leaves activation
// codes 3 and above raw; op 13 always adds it and knows ReLU6 (3).
int nexa_conv_act_fixed(nexa_tensor* output,
                        int32_t out_bits,
                        const nexa_tensor* input,
                        int32_t in_bits,
                        const nexa_tensor* weights,
                        int32_t weight_bits,
                        const nexa_conv_act_params* p,
                        const int32_t* threads);
int nexa_conv_bn_act_fixed(nexa_tensor* output,
                           int32_t out_bits,
                           const nexa_tensor* input,
                           int32_t in_bits,
                           const nexa_tensor* weights,
                           int32_t weight_bits,
                           const nexa_conv_bn_params* p,
                           const int32_t* threads);

// ---- element-wise and other layers ----
// out = input + bias, both aligned to the larger of their bits by a left
// shift, rounded once to out_bits. The bias is element-wise (same count as
// the input) or per channel (one value per plane, 3-D output). Also the
// addition of two same-shaped tensors (op 27).
int nexa_bias_add_fixed(nexa_tensor* output,
                        int32_t out_bits,
                        const nexa_tensor* input,
                        int32_t in_bits,
                        const nexa_tensor* bias,
                        int32_t bias_bits);
// Per-element batch normalisation with four parameter sections (gamma,
// beta, mean, variance; each at least the output's element count) of their
// own bits. `block` is the node's parameter block, whose second word is the
// float epsilon (null: 1e-5). A denominator below 1 counts as 1.
int nexa_bn1d_fixed(nexa_tensor* output,
                    int32_t out_bits,
                    const nexa_tensor* input,
                    int32_t in_bits,
                    const nexa_tensor* params,
                    int32_t gamma_bits,
                    int32_t beta_bits,
                    int32_t mean_bits,
                    int32_t var_bits,
                    const void* block);
// Bilinear sampling through a 2x3 matrix (6 elements, matrix_bits), pixel
// centres, zero outside. Refused when an output extent is below 1 or the
// output has more planes than the input.
int nexa_affine_sample_fixed(nexa_tensor* output,
                             int32_t out_bits,
                             const nexa_tensor* input,
                             int32_t in_bits,
                             const nexa_tensor* matrix,
                             int32_t matrix_bits,
                             const void* block);
// Joins `count` inputs along `axis` (0 width, 1 height, 2 channels). Inputs
// with other bits than the output's are brought to them (right shifts
// rounded half up).
int nexa_concat_fixed(nexa_tensor* output,
                      int32_t out_bits,
                      const nexa_tensor* const* inputs,
                      const int32_t* in_bits,
                      int32_t axis,
                      int32_t count);
// Every row of a 2-D input (features fastest) times the weight rows, each
// product rounded on its own, plus the bias when has_bias is 1.
int nexa_linear_fixed(nexa_tensor* output,
                      int32_t out_bits,
                      const nexa_tensor* input,
                      int32_t in_bits,
                      const nexa_tensor* weights,
                      int32_t weight_bits,
                      const struct nexa_linear_param* p);
// k x k windows at stride k, full windows only (output extents = input
// extents / k), the mean truncated toward zero.
int nexa_avg_pool_fixed(nexa_tensor* output,
                        int32_t out_bits,
                        const nexa_tensor* input,
                        int32_t in_bits,
                        int32_t k);
// y = x * clamp(x + 3, 0, 6) / 6 over the output's element count.
int nexa_hswish_fixed(nexa_tensor* output,
                      int32_t out_bits,
                      const nexa_tensor* input,
                      int32_t in_bits);
// y = 1 / (1 + e^-x) with 15 fraction bits, saturated at 32767.
int nexa_sigmoid_fixed(nexa_tensor* output,
                       const nexa_tensor* input,
                       int32_t in_bits);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_CPU_NEXA_FIXED_KERNELS_H_
