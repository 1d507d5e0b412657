#include "nexa/cg/cpu/nexa_conv_gemm.h"

#include <limits.h>
#include <string.h>

#include "nexa/nexa_base.h"

namespace {

constexpr uint32_t kFloatCode = 6;

struct KindRow {
  int32_t k, p, s, type;
};
// Dense rows in the order they are tried; the depthwise type is type + 5.
constexpr KindRow kDense[] = {
    {1, 0, 1, 5}, {3, 1, 1, 1}, {3, 1, 2, 2}, {5, 2, 1, 3}, {5, 2, 2, 4},
};

int32_t RoundUp(int32_t v, int32_t to) {
  return (v + to - 1) / to * to;
}

const float* Data(const nexa_tensor* t) {
  return t && t->data && t->code == kFloatCode
             ? static_cast<const float*>(t->data)
             : nullptr;
}

bool IsDepthwise(int32_t type) {
  return type >= 6 && type <= 9;
}

// One output row's panels: for every `nr` output columns, every patch row
// r = (c * k + ky) * k + kx of channels [c0, c0 + channels) as nr values;
// positions outside the input and columns past the row's end are 0.
void BuildRowPanels(float* panels,
                    const float* in,
                    int32_t c0,
                    int32_t channels,
                    int32_t w,
                    int32_t h,
                    int32_t k,
                    int32_t p,
                    int32_t s,
                    int32_t y,
                    int32_t out_w,
                    int32_t nr) {
  const int64_t plane = int64_t{w} * h;
  const int64_t patch = int64_t{channels} * k * k;
  for (int32_t x0 = 0; x0 < out_w; x0 += nr) {
    float* panel = panels + int64_t{x0 / nr} * patch * nr;
    const int32_t valid = out_w - x0 < nr ? out_w - x0 : nr;
    for (int32_t c = 0; c < channels; ++c) {
      const float* src = in + (c0 + c) * plane;
      for (int32_t ky = 0; ky < k; ++ky) {
        const int32_t iy = y * s + ky - p;
        float* dst = panel + (int64_t{c} * k + ky) * k * nr;
        if (iy < 0 || iy >= h) {
          memset(dst, 0, sizeof(float) * k * nr);
          continue;
        }
        const float* row = src + int64_t{iy} * w;
        for (int32_t kx = 0; kx < k; ++kx, dst += nr) {
          const int32_t ix0 = x0 * s + kx - p;
          const int32_t ix_last = (x0 + valid - 1) * s + kx - p;
          if (valid == nr && ix0 >= 0 && ix_last < w) {
            if (s == 1) {
              memcpy(dst, row + ix0, sizeof(float) * nr);
            } else {
              for (int32_t i = 0; i < nr; ++i)
                dst[i] = row[ix0 + i * s];
            }
            continue;
          }
          for (int32_t i = 0; i < nr; ++i) {
            const int32_t ix = ix0 + i * s;
            dst[i] = i < valid && ix >= 0 && ix < w ? row[ix] : 0.0f;
          }
        }
      }
    }
  }
}

// Type 0: the K x N patch matrix of the whole image.
void BuildPatchMatrix(float* patches,
                      const float* in,
                      int32_t channels,
                      int32_t w,
                      int32_t h,
                      int32_t k,
                      int32_t p,
                      int32_t s,
                      int32_t out_w,
                      int32_t out_h) {
  const int64_t plane = int64_t{w} * h;
  const int64_t n = int64_t{out_w} * out_h;
  float* dst = patches;
  for (int32_t c = 0; c < channels; ++c) {
    for (int32_t ky = 0; ky < k; ++ky) {
      for (int32_t kx = 0; kx < k; ++kx, dst += n) {
        for (int32_t y = 0; y < out_h; ++y) {
          float* row = dst + int64_t{y} * out_w;
          const int32_t iy = y * s + ky - p;
          if (iy < 0 || iy >= h) {
            memset(row, 0, sizeof(float) * out_w);
            continue;
          }
          const float* src = in + c * plane + int64_t{iy} * w;
          for (int32_t x = 0; x < out_w; ++x) {
            const int32_t ix = x * s + kx - p;
            row[x] = ix >= 0 && ix < w ? src[ix] : 0.0f;
          }
        }
      }
    }
  }
}

bool PlanMatches(const nexa_gemm_conv_plan* plan,
                 int32_t in_c,
                 int32_t out_c,
                 int32_t w,
                 int32_t h,
                 int32_t k,
                 int32_t p,
                 int32_t s) {
  return plan->in_c == in_c && plan->in_w == w && plan->in_h == h &&
         plan->ksize == k && plan->pad == p && plan->stride == s &&
         (IsDepthwise(plan->type) || plan->m == out_c);
}

int Forward(nexa_tensor* output,
            const nexa_tensor* input,
            const nexa_tensor* weights,
            const nexa_conv_param* p,
            const nexa_gemm_conv_plan* plan,
            int32_t k,
            int32_t pad,
            int32_t stride) {
  if (!output || !input || !weights || !p || !plan || !plan->packed)
    return NEXA_RET_ERR_PARA;
  const float* in = Data(input);
  if (!in || !output->data || output->code != kFloatCode || input->dims < 3 ||
      output->dims < 3)
    return NEXA_RET_ERR_PARA;
  const int32_t in_c = input->extents[2];
  const int32_t out_c = IsDepthwise(plan->type) ? in_c : plan->m;
  // The tensors must be the ones the plan was made for: the run writes
  // out_c planes of the plan's output size and reads in_c input planes.
  if (in_c != p->in_channels || output->extents[0] != plan->out_w ||
      output->extents[1] != plan->out_h || output->extents[2] != out_c ||
      output->count < int64_t{out_c} * plan->out_w * plan->out_h ||
      input->count < int64_t{in_c} * input->extents[0] * input->extents[1])
    return NEXA_RET_ERR_PARA;
  return nexa_gemm_conv_run(static_cast<float*>(output->data), plan->packed, in,
                            in_c, out_c, input->extents[0], input->extents[1],
                            k, pad, stride, plan);
}

}  // namespace

int nexa_gemm_conv_classify(int32_t in_channels,
                            int32_t out_channels,
                            int32_t in_w,
                            int32_t in_h,
                            int32_t kernel,
                            int32_t pad,
                            int32_t stride,
                            int32_t groups,
                            int32_t threads,
                            nexa_gemm_conv_plan* plan) {
  if (!plan || in_channels < 1 || out_channels < 1 || in_w < 1 || in_h < 1 ||
      kernel < 1 || pad < 0 || stride < 1)
    return NEXA_RET_ERR_PARA;
  const int64_t padded_w = int64_t{in_w} + 2 * int64_t{pad};
  const int64_t padded_h = int64_t{in_h} + 2 * int64_t{pad};
  if (padded_w < kernel || padded_h < kernel || padded_w > INT32_MAX ||
      padded_h > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  const int64_t out_w = (padded_w - kernel) / stride + 1;
  const int64_t out_h = (padded_h - kernel) / stride + 1;
  const int64_t kk = int64_t{kernel} * kernel;
  const int64_t k = int64_t{in_channels} * kk;
  if (k > INT32_MAX || out_w * out_h > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  int32_t type = -1;
  for (const KindRow& row : kDense) {
    if (row.k == kernel && row.p == pad && row.s == stride)
      type = row.type;
  }
  nexa_gemm_conv_plan c = {};
  if (groups == 1) {
    if (type < 0)
      type = 0;
    c.mr = c.nr = 8;
    c.kernel = mat_mul_micro_kernel_8x8;
    c.n = static_cast<int32_t>(out_w * out_h);
    c.k_again = static_cast<int32_t>(k);
    c.m = out_channels;
    c.packed_rows = static_cast<int32_t>(k);
    c.packed_cols = type == 0 ? out_channels : RoundUp(out_channels, 8);
  } else {
    if (groups != in_channels || type < 1 || type > 4)
      return NEXA_RET_ERR_PARA;
    type += 5;
    c.packed_rows = static_cast<int32_t>(k);
    c.packed_cols = 1;
  }
  c.out_w = static_cast<int32_t>(out_w);
  c.out_h = static_cast<int32_t>(out_h);
  c.k = static_cast<int32_t>(k);
  c.type = type;
  c.threads = threads;
  c.in_c = in_channels;
  c.in_w = in_w;
  c.in_h = in_h;
  c.ksize = kernel;
  c.pad = pad;
  c.stride = stride;
  c.packed = plan->packed;
  *plan = c;
  return NEXA_RET_OK;
}

int nexa_gemm_pack_weights(float* dst,
                           const float* weights,
                           const nexa_gemm_conv_plan* plan) {
  if (!dst || !weights || !plan)
    return NEXA_RET_ERR_PARA;
  if (plan->type >= 1 && plan->type <= 5) {
    copy_a_blocked(plan->m, plan->k, 8, weights, plan->k, dst);
    return NEXA_RET_OK;
  }
  memcpy(dst, weights,
         sizeof(float) * int64_t{plan->packed_rows} * plan->packed_cols);
  return NEXA_RET_OK;
}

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
                       const nexa_gemm_conv_plan* plan) {
  if (!output || !packed || !input || !plan)
    return NEXA_RET_ERR_PARA;
  if (!PlanMatches(plan, in_channels, out_channels, in_w, in_h, kernel, pad,
                   stride))
    return NEXA_RET_ERR_PARA;
  const int32_t out_w = plan->out_w, out_h = plan->out_h;
  const int64_t out_plane = int64_t{out_w} * out_h;
  const int64_t in_plane = int64_t{in_w} * in_h;
  const int32_t type = plan->type;
  if (out_plane > INT32_MAX)
    return NEXA_RET_ERR_PARA;
  const int32_t ldc = static_cast<int32_t>(out_plane);
  if (type == 0) {
    auto* patches = static_cast<float*>(
        nexa_malloc(int64_t{plan->k} * out_plane * int64_t{sizeof(float)}));
    if (!patches)
      return NEXA_RET_ERR_MEM;
    BuildPatchMatrix(patches, input, in_channels, in_w, in_h, kernel, pad,
                     stride, out_w, out_h);
    blocked_mat_mul_row_major_real32(plan->m, ldc, plan->k, packed, plan->k,
                                     patches, 1.0f, 0.0f, ldc, output, ldc, 8,
                                     8, mat_mul_micro_kernel_8x8);
    nexa_free(patches);
    return NEXA_RET_OK;
  }
  const bool depthwise = IsDepthwise(type);
  const int32_t nr = depthwise ? 16 : 8;
  const int64_t rows = depthwise ? int64_t{kernel} * kernel : plan->k;
  // One row buffer: the rows run one after another on this thread.
  auto* scratch = static_cast<float*>(nexa_malloc(
      rows * RoundUp(out_w, nr) * static_cast<int64_t>(sizeof(float))));
  if (!scratch)
    return NEXA_RET_ERR_MEM;
  if (type == 5) {
    for (int32_t y = 0; y < out_h; ++y) {
      copy_b_blocked(in_channels, out_w, 8, input + int64_t{y} * in_w,
                     static_cast<int32_t>(in_plane), scratch);
      mat_mul_kernel_row_major(plan->m, out_w, plan->k,
                               output + int64_t{y} * out_w, ldc, packed, 1.0f,
                               0.0f, scratch, 8, 8, mat_mul_micro_kernel_8x8);
    }
  } else if (!depthwise) {
    for (int32_t y = 0; y < out_h; ++y) {
      BuildRowPanels(scratch, input, 0, in_channels, in_w, in_h, kernel, pad,
                     stride, y, out_w, 8);
      mat_mul_kernel_row_major(plan->m, out_w, plan->k,
                               output + int64_t{y} * out_w, ldc, packed, 1.0f,
                               0.0f, scratch, 8, 8, mat_mul_micro_kernel_8x8);
    }
  } else {
    const int32_t kk = static_cast<int32_t>(rows);
    for (int32_t c = 0; c < in_channels; ++c) {
      for (int32_t y = 0; y < out_h; ++y) {
        BuildRowPanels(scratch, input, c, 1, in_w, in_h, kernel, pad, stride, y,
                       out_w, 16);
        mat_mul_kernel_row_major(1, out_w, kk,
                                 output + c * out_plane + int64_t{y} * out_w,
                                 ldc, packed + int64_t{c} * kk, 1.0f, 0.0f,
                                 scratch, 1, 16, mat_mul_micro_kernel_1x16);
      }
    }
  }
  nexa_free(scratch);
  return NEXA_RET_OK;
}

nexa_gemm_conv_plan* nexa_gemm_conv_plan_create(const nexa_tensor* input,
                                                const nexa_tensor* weights,
                                                const nexa_conv_param* p,
                                                const int32_t* threads) {
  if (!input || !weights || !p || !threads || input->dims < 3)
    return nullptr;
  if (p->kernel_w != p->kernel_h || p->pad_x != p->pad_y ||
      p->stride_x != p->stride_y || p->dilation_x != 1 || p->dilation_y != 1)
    return nullptr;
  // A grouped convolution here is depthwise: one output plane per input.
  if (p->groups != 1 &&
      (p->groups != p->in_channels || p->out_channels != p->in_channels))
    return nullptr;
  if (input->extents[2] != p->in_channels)
    return nullptr;
  auto* plan = static_cast<nexa_gemm_conv_plan*>(
      nexa_calloc_array(1, sizeof(nexa_gemm_conv_plan)));
  if (!plan)
    return nullptr;
  if (nexa_gemm_conv_classify(p->in_channels, p->out_channels,
                              input->extents[0], input->extents[1], p->kernel_w,
                              p->pad_x, p->stride_x, p->groups, *threads,
                              plan) != NEXA_RET_OK) {
    nexa_free(plan);
    return nullptr;
  }
  const float* w = Data(weights);
  const int64_t need =
      IsDepthwise(plan->type) ? int64_t{plan->k} : int64_t{plan->k} * plan->m;
  if (!w || weights->count < need) {
    nexa_free(plan);
    return nullptr;
  }
  // Without weights the plan stays, and every forward refuses with 1.
  plan->packed = static_cast<float*>(
      nexa_malloc(int64_t{plan->packed_rows} * plan->packed_cols * 4));
  if (plan->packed)
    nexa_gemm_pack_weights(plan->packed, w, plan);
  return plan;
}

int nexa_gemm_conv_plan_destroy(nexa_gemm_conv_plan** plan) {
  if (!plan || !*plan)
    return NEXA_RET_ERR_PARA;
  nexa_free((*plan)->packed);
  nexa_free(*plan);
  *plan = nullptr;
  return NEXA_RET_OK;
}

int nexa_conv_general_gemm(nexa_tensor* output,
                           const nexa_tensor* input,
                           const nexa_tensor* weights,
                           const nexa_conv_param* p,
                           const nexa_gemm_conv_plan* plan) {
  if (!p)
    return NEXA_RET_ERR_PARA;
  return Forward(output, input, weights, p, plan, p->kernel_w, p->pad_x,
                 p->stride_x);
}

int nexa_conv_pointwise_gemm(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const nexa_gemm_conv_plan* plan) {
  return Forward(output, input, weights, p, plan, 1, 0, 1);
}

int nexa_conv_depthwise_gemm(nexa_tensor* output,
                             const nexa_tensor* input,
                             const nexa_tensor* weights,
                             const nexa_conv_param* p,
                             const nexa_gemm_conv_plan* plan) {
  if (!p)
    return NEXA_RET_ERR_PARA;
  return Forward(output, input, weights, p, plan, p->kernel_w, p->pad_x,
                 p->stride_x);
}
