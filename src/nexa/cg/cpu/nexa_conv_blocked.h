// Run mode 1: float convolutions on the channel-blocked layout (layout code
// 3). Channels are cut into blocks of 8 while 8 remain, then one block of 4
// if 4 remain, then single channels; the block starting at channel c begins
// at value c * H * W and holds its channels pixel by pixel (channel j of
// pixel (y, x) at ((y * W) + x) * b + j), single channels as plain planes.
//
// Each pair of output and input blocks is one kernel call that adds the
// pair's whole convolution (zero padding 1 for 3x3, every output pixel,
// inputs of one row or column included); depthwise kernels store. Within a
// call every output value is formed in a fixed order: per input channel the
// taps in row-major order, then those channel sums in increasing order.
#ifndef NEXA_CG_CPU_NEXA_CONV_BLOCKED_H_
#define NEXA_CG_CPU_NEXA_CONV_BLOCKED_H_

#include <stdint.h>

#include "nexa/cg/cpu/nexa_conv_kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

// The block sizes of `channels` in order into `sizes` (may be null); returns
// how many blocks there are.
int32_t nexa_channel_blocks(int32_t channels, int32_t* sizes);

// Planar -> channel-blocked, and back; `dst` has the source's size.
void nexa_pack_channel_blocks(float* dst,
                              const float* src,
                              int32_t channels,
                              int32_t height,
                              int32_t width);
void nexa_unpack_channel_blocks(float* dst,
                                const float* src,
                                int32_t channels,
                                int32_t height,
                                int32_t width);

// [Cout][Cin][T] dense weights into the order the block pairs read them:
// output block o's region at o * Cin * T, in it input block i's sub-block at
// ob * i * T, weight [o + j][i + k][t] at j * T * ib + t * ib + k.
void nexa_conv_pack_weights(float* dst,
                            const float* src,
                            int32_t in_channels,
                            int32_t out_channels,
                            int32_t kernel_h,
                            int32_t kernel_w);
// [C][T] depthwise weights: block c's values at c * T, [c + k][t] at
// t * cb + k.
void nexa_dwconv_pack_weights(float* dst,
                              const float* src,
                              int32_t channels,
                              int32_t kernel_h,
                              int32_t kernel_w);

typedef struct nexa_blocked_conv_plan {
  nexa_tensor* weights;  // rearranged, owned
  int32_t threads;       // clamped to 1..16; the blocks run on one thread
} nexa_blocked_conv_plan;

// Null for a missing argument, weights too short for the record, or no
// memory.
nexa_blocked_conv_plan* nexa_blocked_conv_plan_create(
    const nexa_tensor* input,
    const nexa_tensor* weights,
    const nexa_conv_param* p,
    const int32_t* threads);
// 0 released (pointer cleared), 1 nothing to release.
int nexa_blocked_conv_plan_destroy(nexa_blocked_conv_plan** plan);

// The output is written in layout 3. A plain input is converted into a copy
// (freed before returning); an input in layout 3 is read as it is. 0; 1 for
// a missing argument, channel counts or extents that do not fit the record;
// 2 no memory for the converted input; 4 a kernel, stride or padding the
// path does not compute (3x3 padding 1 at stride 1 or 2, 1x1 stride 1 with
// no padding), output untouched.
int nexa_conv_general_blocked(nexa_tensor* output,
                              const nexa_tensor* input,
                              const nexa_tensor* weights,
                              const nexa_conv_param* p,
                              const nexa_blocked_conv_plan* plan);
int nexa_conv_pointwise_blocked(nexa_tensor* output,
                                const nexa_tensor* input,
                                const nexa_tensor* weights,
                                const nexa_conv_param* p,
                                const nexa_blocked_conv_plan* plan);
int nexa_conv_depthwise_blocked(nexa_tensor* output,
                                const nexa_tensor* input,
                                const nexa_tensor* weights,
                                const nexa_conv_param* p,
                                const nexa_blocked_conv_plan* plan);

// Adds the per-channel bias (behind the weights, as nexa_conv_bias_plain
// reads it) to a channel-blocked tensor. 0, or 1 with nothing written.
int nexa_conv_bias_blocked(nexa_tensor* dst,
                           const nexa_tensor* src,
                           const nexa_tensor* weights,
                           const nexa_conv_param* p,
                           const int32_t* threads);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_CPU_NEXA_CONV_BLOCKED_H_
