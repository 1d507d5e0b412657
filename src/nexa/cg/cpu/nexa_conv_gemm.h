// Run mode 2: float convolutions as matrix products (nexa_blocked_gemm.h).
// The common shapes (1x1, and 3x3 or 5x5 padded by half the kernel, stride
// 1 or 2) read their patch rows straight from the input (1x1) or from a
// zero-bordered copy of it, a tile of output pixels at a time, with no
// patch matrix; any other dense shape unfolds the whole image into a patch
// matrix. Depthwise kernels padded by half at stride 1 read their taps
// straight from the input's planes. Every output is the sum the matrix
// product forms: from zero, in increasing patch row. Tensors are planar.
//
//   nexa_gemm_conv_plan* plan = nexa_gemm_conv_plan_create(in, w, &p, &t);
//   nexa_conv_general_gemm(out, in, w, &p, plan);   // each run
//   nexa_gemm_conv_plan_destroy(&plan);
#ifndef NEXA_CG_CPU_NEXA_CONV_GEMM_H_
#define NEXA_CG_CPU_NEXA_CONV_GEMM_H_

#include <stdint.h>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/matrix/nexa_blocked_gemm.h"

#ifdef __cplusplus
extern "C" {
#endif

// Convolution types (the plan's `type`): 0 dense by a whole-image patch
// matrix; dense 1 (3x3 p1 s1), 2 (3x3 p1 s2), 3 (5x5 p2 s1), 4 (5x5 p2 s2),
// 5 (1x1 p0 s1); depthwise 6 to 9 as 1 to 4.
typedef struct nexa_gemm_conv_plan {
  int32_t mr;  // dense types: 8
  int32_t nr;  // dense types: 8
  nexa_mat_mul_micro_kernel kernel;
  int32_t n;        // output pixels
  int32_t k_again;  // K, sizing type 0's patch matrix
  int32_t out_w;
  int32_t out_h;
  int32_t k;  // patch length: input channels x kernel x kernel
  int32_t m;  // output channels
  int32_t packed_rows;
  int32_t packed_cols;
  float* packed;  // owned by the node-level plan
  int32_t type;
  int32_t threads;
  // What the plan was made for; a run with other extents is refused.
  int32_t in_c;
  int32_t in_w;
  int32_t in_h;
  int32_t ksize;
  int32_t pad;
  int32_t stride;
  // The node plan's run scratch (types 1 to 9), zeroed when made; null in
  // a classified plan, whose runs then make their own.
  void* scratch;
} nexa_gemm_conv_plan;

// Classifies the convolution into `plan` (not touching `packed`). 1 when
// the plan is missing, a size is not positive, the padded input is smaller
// than the kernel, or a grouped convolution is not one of types 6 to 9.
int nexa_gemm_conv_classify(int32_t in_channels,
                            int32_t out_channels,
                            int32_t in_w,
                            int32_t in_h,
                            int32_t kernel,
                            int32_t pad,
                            int32_t stride,
                            int32_t groups,
                            int32_t threads,
                            nexa_gemm_conv_plan* plan);
// Fills `dst` (packed_rows x packed_cols floats) from [M][K] weights: 8-row
// panels for types 1 to 5, a plain copy otherwise. 1 for a missing argument.
int nexa_gemm_pack_weights(float* dst,
                           const float* weights,
                           const nexa_gemm_conv_plan* plan);
// Writes the whole output (nothing added). 1 for a missing argument or
// extents other than the plan's, 2 when scratch is refused.
int nexa_gemm_conv_run(float* output,
                       const float* packed,
                       const float* input,
                       int32_t in_channels,
                       int32_t out_channels,
                       int32_t in_w,
                       int32_t in_h,
                       int32_t kernel,
                       int32_t pad,
                       int32_t stride,
                       const nexa_gemm_conv_plan* plan);

// The node-level plan: null for a missing argument, unequal kernel sides,
// paddings or strides, dilation, a grouping with no type, or no memory.
nexa_gemm_conv_plan* nexa_gemm_conv_plan_create(const nexa_tensor* input,
                                                const nexa_tensor* weights,
                                                const nexa_conv_param* p,
                                                const int32_t* threads);
// 0 released (pointer cleared), 1 nothing to release.
int nexa_gemm_conv_plan_destroy(nexa_gemm_conv_plan** plan);

// Ops 3, 5 and 4 in mode 2 (one run at a time per plan: its scratch is
// shared); 0, or 1 for a missing argument, a plan without
// weights, tensors whose extents differ from the plan's, or an output that
// shares memory with the input.
int nexa_conv_general_gemm(nexa_tensor* output,
                           const nexa_tensor* input,
                           const nexa_tensor* weights,
                           const nexa_conv_param* p,
                           const nexa_gemm_conv_plan* plan);
int nexa_conv_pointwise_gemm(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const nexa_gemm_conv_plan* plan);
int nexa_conv_depthwise_gemm(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const nexa_gemm_conv_plan* plan);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // NEXA_CG_CPU_NEXA_CONV_GEMM_H_
