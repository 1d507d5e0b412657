// Max and average pooling (ops 22, 23) and resizing (op 30), float CPU path.
#include <math.h>
#include <string.h>

#include <vector>

#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_cg_op_util.h"

using nexa_cg_util::DestroyRecord;
using nexa_cg_util::Ext;
using nexa_cg_util::FloatCpu;
using nexa_cg_util::FloatData;
using nexa_cg_util::FreeTensor;
using nexa_cg_util::Install;
using nexa_cg_util::kAllocError;
using nexa_cg_util::NewLike;
using nexa_cg_util::OutputOf;
using nexa_cg_util::RecordAt;

namespace {

constexpr const char kNexaCgPoolFile[] = "face-beauty/src/cg/cpu/nexa_cg_pool";

int PoolCreate(nexa_cg* g,
               int index,
               const void* params,
               int32_t op,
               nexa_cg_forward_fn forward) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  nexa_pool_node* n;
  const int ret = Install(g, index, op, forward, &n);
  if (ret == NEXA_RET_OK)
    n->params = *static_cast<const nexa_pool_params*>(params);
  return ret;
}

// The single source's tensor; *bad when the in-edges are wrong.
nexa_tensor* SingleInput(nexa_cg* g, int index, bool* bad) {
  // A missing input gives null with *bad false, so callers can tell it from a node with too many
  // in-edges.
  int count = 0;
  const int32_t* preds = nexa_cg_predecessors(g, index, &count);
  *bad = count > 1;
  return count == 1 ? nexa_cg_node_tensor(g, preds[0]) : nullptr;
}

// Planar float tensor whose data holds w x h x c values.
struct Planes {
  int64_t w, h, c;
  float* data;
};

// Extents a tensor lacks count as 1, so an 8 x 6 tensor is one plane. The comparison with the
// element count keeps loops over the planes inside data.
bool PlanesOf(const nexa_tensor* t, Planes* p) {
  if (!FloatData(t) || t->dims < 2)
    return false;
  *p = {Ext(t, 0), Ext(t, 1), Ext(t, 2), static_cast<float*>(t->data)};
  return p->w * p->h * p->c <= t->count;
}

template <bool kMax>
int PoolForward(void* node) {
  auto* n = static_cast<nexa_pool_node*>(node);
  Planes in, out;
  if (!n || !PlanesOf(n->input, &in) || !PlanesOf(n->output, &out) ||
      in.c != out.c)
    return NEXA_RET_ERR_PARA;
  const nexa_pool_params& p = n->params;
  if (p.kernel_w < 1 || p.kernel_h < 1 || p.stride_w < 1 || p.stride_h < 1)
    return NEXA_RET_ERR_PARA;
  // The prepared geometry, every window clipped to the input plane.
  for (int64_t c = 0; c < out.c; ++c) {
    const float* src = in.data + c * in.w * in.h;
    float* dst = out.data + c * out.w * out.h;
    for (int64_t j = 0; j < out.h; ++j) {
      const int64_t y0 = j * p.stride_h;
      // The end is clipped because a window can reach past the input. With a height of 2, a kernel
      // of 3 and a stride of 2, prepare still makes one row, since -1 / 2 is 0, and the window
      // 0..3 is cut to 0..2.
      const int64_t y1 = y0 + p.kernel_h < in.h ? y0 + p.kernel_h : in.h;
      for (int64_t i = 0; i < out.w; ++i) {
        const int64_t x0 = i * p.stride_w;
        const int64_t x1 = x0 + p.kernel_w < in.w ? x0 + p.kernel_w : in.w;
        // A window starting at or past the edge is empty; writing 0 avoids an outside read and a
        // division by zero.
        if (y0 >= y1 || x0 >= x1) {
          dst[j * out.w + i] = 0.0f;
          continue;
        }
        // Starting from the window's first value, not 0, lets an all-negative window keep a
        // negative maximum.
        float acc = kMax ? src[y0 * in.w + x0] : 0.0f;
        for (int64_t y = y0; y < y1; ++y)
          for (int64_t x = x0; x < x1; ++x) {
            const float v = src[y * in.w + x];
            if (kMax)
              acc = v > acc ? v : acc;
            else
              acc += v;
          }
        // The mean is over the clipped window: one cut to 2 x 3 divides by 6, whatever the kernel.
        if (!kMax)
          acc = acc / float(x1 - x0) / float(y1 - y0);
        dst[j * out.w + i] = acc;
      }
    }
  }
  return NEXA_RET_OK;
}

}  // namespace

int nexa_cg_max_pool_create(nexa_cg* g, int index, const void* params) {
  return PoolCreate(g, index, params, NEXA_OP_MAX_POOL,
                    nexa_cg_max_pool_forward);
}
int nexa_cg_avg_pool_create(nexa_cg* g, int index, const void* params) {
  return PoolCreate(g, index, params, NEXA_OP_AVG_POOL,
                    nexa_cg_avg_pool_forward);
}

// Both pooling ops share this, told apart by the record's op. It rebuilds the output from the
// current input, so it can run again after the input changes shape.
int nexa_cg_pool_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_pool_node>(g, index);
  bool bad = false;
  nexa_tensor* in = n ? SingleInput(g, index, &bad) : nullptr;
  if (!n || bad)
    return NEXA_RET_ERR_PARA;
  // Average pooling has a 16-bit form for square windows at their own
  // stride (the only ones its kernel computes); max pooling has none.
  const nexa_pool_params& k = n->params;
  const bool fixed = nexa_cg_util::FixedCpu(g) && n->op == NEXA_OP_AVG_POOL;
  // On Metal only average pooling runs.
  const bool metal =
      g->backend == NEXA_BACKEND_METAL && n->op == NEXA_OP_AVG_POOL;
  if (!FloatCpu(g) && !fixed && !metal)
    return NEXA_RET_ERR_NOT_SUPPORT;
  // The fixed forward passes kernel_w alone for both sides and strides, so 2 x 2 at stride 2 is
  // accepted and 3 x 3 at stride 2 is refused.
  if (fixed && (k.kernel_h != k.kernel_w || k.stride_w != k.kernel_w ||
                k.stride_h != k.kernel_w))
    return NEXA_RET_ERR_NOT_SUPPORT;
  if (fixed) {
    int count = 0;
    const int32_t* preds = nexa_cg_predecessors(g, index, &count);
    // Both entries must be set before prepare: the source node's for the input, this node's own
    // for the output.
    if (count != 1 || !nexa_cg_util::OptionBits(g, preds[0], &n->in_bits) ||
        !nexa_cg_util::OptionBits(g, index, &n->out_bits))
      return NEXA_RET_ERR_PARA;
  }
  const int line = n->op == NEXA_OP_AVG_POOL ? 182 : 329;
  // With no input tensor, an output from an earlier prepare is kept and counts as success.
  if (!in) {
    if (n->output)
      return NEXA_RET_OK;
    nexa_report(kAllocError, kNexaCgPoolFile, line);
    return NEXA_RET_ERR_MEM;
  }
  const nexa_pool_params& p = n->params;
  if (p.kernel_w < 1 || p.kernel_h < 1 || p.stride_w < 1 || p.stride_h < 1 ||
      in->dims < 2 || (!metal && !nexa_cg_util::BackendData(g, in)))
    return NEXA_RET_ERR_PARA;
  n->input = in;
  FreeTensor(&n->output);
  int32_t extents[NEXA_TENSOR_MAX_DIMS];
  memcpy(extents, in->extents, sizeof(extents));
  // Truncating toward zero, as the networks' sizes were computed.
  extents[0] = (in->extents[0] - p.kernel_w) / p.stride_w + 1;
  // A height of 7 with kernel 2 and stride 2 gives 5 / 2 + 1 = 3 rows, covering input rows 0 to 5;
  // row 6 is in no window.
  extents[1] = (in->extents[1] - p.kernel_h) / p.stride_h + 1;
  n->output = metal ? nexa_tensor_create_header(in->dims, extents, in->code)
                    : NewLike(in, in->dims, extents);
  if (!n->output) {
    nexa_report(kAllocError, kNexaCgPoolFile, line);
    return NEXA_RET_ERR_MEM;
  }
  if (!metal)
    return NEXA_RET_OK;
  if (n->metal)
    nexa_metal_layer_release(n->metal);
  n->metal = nexa_metal_pool_create(n->output, in, n->op, &n->params, g->metal);
  return n->metal ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
}

int nexa_cg_avg_pool_forward(void* node) {
  auto* n = static_cast<nexa_pool_node*>(node);
  // Forward gets no graph, so it goes by the backend and fixed_point that Install copied into the
  // record. A null node falls through to PoolForward, which rejects it.
  if (n && n->backend == NEXA_BACKEND_METAL)
    return nexa_metal_pool_forward(n->output, n->input, n->metal);
  if (n && n->fixed_point)
    return nexa_avg_pool_fixed(n->output, n->out_bits, n->input, n->in_bits,
                               n->params.kernel_w);
  return PoolForward<false>(node);
}
// There is no backend test because prepare refuses max pooling everywhere but on the float CPU
// path.
int nexa_cg_max_pool_forward(void* node) {
  return PoolForward<true>(node);
}

int nexa_cg_pool_destroy(void** node) {
  return DestroyRecord<nexa_pool_node>(node, [](nexa_pool_node* n) {
    if (n->metal)
      nexa_metal_layer_release(n->metal);
  });
}

nexa_tensor* nexa_cg_pool_output(nexa_cg* g, int index) {
  return OutputOf<nexa_pool_node, NEXA_OP_MAX_POOL, NEXA_OP_AVG_POOL>(g, index);
}

// ---- resize ----

int nexa_cg_resize_create(nexa_cg* g, int index, const void* params) {
  if (!params)
    return NEXA_RET_ERR_PARA;
  const auto* p = static_cast<const nexa_resize_params*>(params);
  if (p->mode < 0 || p->mode > 2)
    return NEXA_RET_ERR_NOT_SUPPORT;
  nexa_resize_node* n;
  const int ret = Install(g, index, NEXA_OP_RESIZE, nexa_cg_resize_forward, &n);
  if (ret == NEXA_RET_OK)
    n->params = *p;
  return ret;
}

namespace {

// (int)(scale * extent) in single precision; -1 when not a usable extent.
int32_t Scaled(float scale, int32_t extent) {
  // A factor of 0.5 on 5 gives 2.5, cut to 2; 0.1 on 5 gives 0.5 and so -1. The upper bound is the
  // largest float below 2^31, so the cast cannot overflow, and NaN fails the comparison.
  const float v = scale * float(extent);
  return v >= 1.0f && v < 2147483520.0f ? static_cast<int32_t>(v) : -1;
}

}  // namespace

int nexa_cg_resize_prepare(nexa_cg* g, int index) {
  auto* n = RecordAt<nexa_resize_node>(g, index);
  bool bad = false;
  nexa_tensor* in = n ? SingleInput(g, index, &bad) : nullptr;
  if (!n || bad)
    return NEXA_RET_ERR_PARA;
  if (!FloatCpu(g))
    return NEXA_RET_ERR_NOT_SUPPORT;
  if (!in)
    return n->output ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
  if (in->dims < 2 || !FloatData(in))
    return NEXA_RET_ERR_PARA;
  n->input = in;
  FreeTensor(&n->output);
  int32_t extents[NEXA_TENSOR_MAX_DIMS];
  memcpy(extents, in->extents, sizeof(extents));
  extents[0] = Scaled(n->params.scale_w, in->extents[0]);
  extents[1] = Scaled(n->params.scale_h, in->extents[1]);
  n->output = NewLike(in, in->dims, extents);
  return n->output ? NEXA_RET_OK : NEXA_RET_ERR_MEM;
}

namespace {

// Where an output sample falls on the source axis: s is the lower index, t the weight of s + 1,
// and 1 - t that of s.
struct Tap {
  int64_t s;
  float t;
};

// Corner-aligned: the position steps by 1 / (out - 1) in single precision.
std::vector<Tap> AlignedTaps(int64_t out, int64_t in) {
  std::vector<Tap> taps(out);
  const float step = 1.0f / float(out - 1);
  float pos = 0.0f;
  // From 3 to 5 samples the step is 0.25 and f runs 0, 0.5, 1, 1.5, 2. Adding up pos rounds
  // differently from i * step, so rewriting it could change results.
  for (int64_t i = 0; i < out; ++i, pos += step) {
    const float f = pos * float(in - 1);
    const float fl = floorf(f);
    Tap& tap = taps[i];
    if (fl < 0.0f) {
      tap = {0, 0.0f};
    } else if (fl >= float(in - 1)) {
      // At the last sample the weight is 0, so its missing neighbour adds nothing.
      tap = {in - 1, 0.0f};
    } else {
      tap = {static_cast<int64_t>(fl), f - fl};
    }
  }
  return taps;
}

// Going from 2 to 4 samples gives -0.25, 0.25, 0.75 and 1.25.
float HalfPixel(int64_t i, int64_t in, int64_t out) {
  return static_cast<float>((i + 0.5) * (double(in) / double(out)) - 0.5);
}

// Columns below edge read src[c.s + 1], so edge must be the first column whose tap has no right
// neighbour.
void HalfPixelRow(const float* src,
                  const std::vector<Tap>& cols,
                  int64_t edge,
                  float* dst) {
  const int64_t w = static_cast<int64_t>(cols.size());
  for (int64_t x = 0; x < w; ++x) {
    const Tap& c = cols[x];
    dst[x] = x < edge ? src[c.s] * (1.0f - c.t) + src[c.s + 1] * c.t : src[c.s];
  }
}

}  // namespace

int nexa_cg_resize_forward(void* node) {
  auto* n = static_cast<nexa_resize_node*>(node);
  if (!n || !FloatData(n->input) || !FloatData(n->output) ||
      n->input->dims < 2 || n->output->dims < 2)
    return NEXA_RET_ERR_PARA;
  const int64_t W = n->input->extents[0], H = n->input->extents[1];
  const int64_t w = n->output->extents[0], h = n->output->extents[1];
  const int64_t channels = Ext(n->output, 2);
  // Both sides are measured with the output's channels, so an input with fewer fails here rather
  // than being read past its end.
  if (W * H * channels > n->input->count || w * h * channels > n->output->count)
    return NEXA_RET_ERR_PARA;
  if (n->params.mode != NEXA_RESIZE_NEAREST &&
      n->params.mode != NEXA_RESIZE_BILINEAR)
    return NEXA_RET_ERR_NOT_SUPPORT;
  const float* in = static_cast<const float*>(n->input->data);
  float* out = static_cast<float*>(n->output->data);
  if (n->params.mode == NEXA_RESIZE_NEAREST) {
    std::vector<int64_t> col(w), row(h);
    const float rx = float(W) / float(w), ry = float(H) / float(h);
    for (int64_t x = 0; x < w; ++x) {
      // Going from 4 to 8 columns, the ratio 0.5 gives 0 0 1 1 2 2 3 3. The clamp keeps a product
      // that rounds up inside the row.
      const int64_t s = static_cast<int64_t>(floorf(float(x) * rx));
      col[x] = s < W - 1 ? s : W - 1;
    }
    for (int64_t y = 0; y < h; ++y) {
      const int64_t s = static_cast<int64_t>(floorf(float(y) * ry));
      row[y] = s < H - 1 ? s : H - 1;
    }
    for (int64_t c = 0; c < channels; ++c)
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          out[(c * h + y) * w + x] = in[(c * H + row[y]) * W + col[x]];
    return NEXA_RET_OK;
  }
  // Only the value 1 selects corner alignment; any other uses half-pixel centres.
  if (n->params.align_corners == 1) {
    const std::vector<Tap> cols = AlignedTaps(w, W);
    const std::vector<Tap> rows = AlignedTaps(h, H);
    for (int64_t c = 0; c < channels; ++c) {
      const float* plane = in + c * W * H;
      for (int64_t y = 0; y < h; ++y) {
        const Tap& ry = rows[y];
        const float* r0 = plane + ry.s * W;
        // The last row has no row below it, so the index is clamped; ry.t is 0 there, so the
        // repeated row adds nothing.
        const float* r1 = plane + (ry.s + 1 < H ? ry.s + 1 : H - 1) * W;
        for (int64_t x = 0; x < w; ++x) {
          const Tap& cx = cols[x];
          const int64_t x1 = cx.s + 1 < W ? cx.s + 1 : W - 1;
          out[(c * h + y) * w + x] =
              (r0[cx.s] * (1.0f - cx.t) + r0[x1] * cx.t) * (1.0f - ry.t) +
              (r1[cx.s] * (1.0f - cx.t) + r1[x1] * cx.t) * ry.t;
        }
      }
    }
    return NEXA_RET_OK;
  }
  // Half-pixel centres: columns past the last full pair copy the last one.
  std::vector<Tap> cols(w);
  int64_t edge = w;
  for (int64_t x = 0; x < w; ++x) {
    const float f = HalfPixel(x, W, w);
    const float fl = floorf(f);
    Tap tap = fl < 0.0f ? Tap{0, 0.0f} : Tap{static_cast<int64_t>(fl), f - fl};
    // From 2 to 4 columns the positions -0.25, 0.25, 0.75, 1.25 become taps 0, 0, 0, 1 and edge is
    // 3. Positions rise with x, so the columns after edge are clamped too.
    if (tap.s + 1 >= W) {
      tap = {W - 1, 0.0f};
      if (edge == w)
        edge = x;
    }
    cols[x] = tap;
  }
  std::vector<float> b0(w), b1(w);
  for (int64_t c = 0; c < channels; ++c) {
    const float* plane = in + c * W * H;
    // Row -1 matches nothing, so a new channel does not reuse rows of the previous one.
    int64_t prev0 = -1, prev1 = -1;
    for (int64_t y = 0; y < h; ++y) {
      const float f = HalfPixel(y, H, h);
      const float fl = floorf(f);
      const float t = f - fl;
      const int64_t sy = static_cast<int64_t>(fl);
      // Beyond the first or last centre both rows clamp to the same index, so t blends a row with
      // itself and needs no reset.
      const int64_t r0 = sy < 0 ? 0 : (sy > H - 1 ? H - 1 : sy);
      const int64_t r1 = sy + 1 < 0 ? 0 : (sy + 1 > H - 1 ? H - 1 : sy + 1);
      // A source row already interpolated for the previous output row is
      // kept rather than computed again.
      bool fresh0 = false;
      if (r0 != prev0) {
        // Moving down one source row turns the old lower row into the upper. From 2 to 4 rows the
        // pairs are (0,0), (0,1), (0,1), (1,1), which takes three row interpolations instead of
        // eight.
        if (r0 == prev1) {
          b0 = b1;
        } else {
          HalfPixelRow(plane + r0 * W, cols, edge, b0.data());
          fresh0 = true;
        }
      }
      if (r1 != prev1 || fresh0)
        HalfPixelRow(plane + r1 * W, cols, edge, b1.data());
      prev0 = r0;
      prev1 = r1;
      float* dst = out + (c * h + y) * w;
      for (int64_t x = 0; x < w; ++x)
        dst[x] = b0[x] * (1.0f - t) + b1[x] * t;
    }
  }
  return NEXA_RET_OK;
}

int nexa_cg_resize_destroy(void** node) {
  return DestroyRecord<nexa_resize_node>(node);
}

nexa_tensor* nexa_cg_resize_output(nexa_cg* g, int index) {
  return OutputOf<nexa_resize_node, NEXA_OP_RESIZE>(g, index);
}

// The two pooling entries differ only in create, which sets the op and the forward; prepare,
// destroy and output serve both.
void nexa_cg_pool_fill_ops(nexa_cg_op* t) {
  t[NEXA_OP_MAX_POOL] = {nexa_cg_max_pool_create, nexa_cg_pool_prepare,
                         nexa_cg_pool_destroy, nexa_cg_pool_output, nullptr};
  t[NEXA_OP_AVG_POOL] = {nexa_cg_avg_pool_create, nexa_cg_pool_prepare,
                         nexa_cg_pool_destroy, nexa_cg_pool_output, nullptr};
  t[NEXA_OP_RESIZE] = {nexa_cg_resize_create, nexa_cg_resize_prepare,
                       nexa_cg_resize_destroy, nexa_cg_resize_output, nullptr};
}
