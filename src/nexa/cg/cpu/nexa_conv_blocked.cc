/*
 * Computes 3x3 dense, 3x3 depthwise and 1x1 convolutions on float tensors whose channels are
 * interleaved in blocks of 8, 4 or 1. A plan is created first and holds the weights repacked in
 * the order the kernels read them. A forward call then checks the shapes, converts a plain input
 * to blocks and runs one kernel per block or pair of blocks, taken from a table by SIMD level and
 * block size. The output is left in blocked layout, and the bias is added by a separate call.
 * Packing, kernels and bias agree on offsets because they split the channels with the same
 * NextBlock steps.
 */
#include "nexa/cg/cpu/nexa_conv_blocked.h"

#include <string.h>

#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"

namespace {

// The element code a tensor must carry before Data() hands out its memory as floats.
constexpr uint32_t kFloatCode = 6;

// (output block, output height, output row length, input block, input
// height, input row length, weights).
using BlockKernel = void (*)(float*,
                             int32_t,
                             int32_t,
                             const float*,
                             int32_t,
                             int32_t,
                             const float*);

// Splits greedily: as many eights as fit, then at most one four, then ones, so 15 channels become
// 8, 4, 1, 1, 1. Stored tensors and packed weights depend on this order; a change here has to
// reach every loop that steps by it and the kernel tables too.
int32_t NextBlock(int32_t remaining) {
  return remaining >= 8 ? 8 : remaining >= 4 ? 4 : 1;
}

// Position of a block size in the kernel tables, which list 8, 4 and 1 in that order.
int BlockIndex(int32_t size) {
  return size == 8 ? 0 : size == 4 ? 1 : 2;
}

int32_t Min(int32_t a, int32_t b) {
  return a < b ? a : b;
}
int32_t Max(int32_t a, int32_t b) {
  return a > b ? a : b;
}

// Dense 3x3, padding 1, every output pixel. Per output channel j: per input
// channel k the taps inside the input in row-major order into a sum from
// zero, then S = S_0, S = S_k + S, then output = S + output.
#define NEXA_BLOCKED_INLINE __attribute__((always_inline)) inline

// Adds the share of one input block to one output block, so the caller must clear the output
// before the first input block. The block sizes and the stride are template constants, which gives
// the inner loops over OB a fixed length of one vector.
template <int OB, int IB, int S>
NEXA_BLOCKED_INLINE void Dense3x3(float* out,
                                  int32_t oh,
                                  int32_t orow,
                                  const float* in,
                                  int32_t ih,
                                  int32_t irow,
                                  const float* w) {
  // Row lengths count floats, not pixels: a row of 10 pixels in a block of 8 has length 80.
  const int32_t ow = orow / OB, iw = irow / IB;
  float wt[9 * IB * OB];  // [tap][input][output]: one vector per (tap, k)
  // The packed weights come as [output][tap][input]. Turning them round puts the OB weights that
  // meet the same input value next to each other.
  for (int j = 0; j < OB; ++j)
    for (int t = 0; t < 9; ++t)
      for (int k = 0; k < IB; ++k)
        wt[(t * IB + k) * OB + j] = w[j * 9 * IB + t * IB + k];
  for (int32_t y = 0; y < oh; ++y) {
    // Tap dy reads input row y * S - 1 + dy, so the limits keep that row within 0 to ih - 1 and
    // padding adds nothing. With ih = 5 and S = 1, row 0 uses taps 1 to 2 and row 4 uses taps 0 to
    // 1; with S = 2, row 2 uses taps 0 to 1.
    const int32_t dy0 = Max(0, 1 - y * S), dy1 = Min(2, ih - y * S);
    for (int32_t x = 0; x < ow; ++x) {
      const int32_t dx0 = Max(0, 1 - x * S), dx1 = Min(2, iw - x * S);
      float sum[OB];
      // The order of the loops fixes the order of the float additions. Swapping them would change
      // the rounding and so the result bits.
      for (int k = 0; k < IB; ++k) {
        float sk[OB] = {};
        for (int32_t dy = dy0; dy <= dy1; ++dy) {
          const float* row = in + int64_t{y * S - 1 + dy} * irow;
          for (int32_t dx = dx0; dx <= dx1; ++dx) {
            const float v = row[int64_t{x * S - 1 + dx} * IB + k];
            const float* wv = wt + ((dy * 3 + dx) * IB + k) * OB;
            for (int j = 0; j < OB; ++j)
              sk[j] = sk[j] + v * wv[j];
          }
        }
        // The first channel sets sum, which has no start value; later channels are added to it.
        for (int j = 0; j < OB; ++j)
          sum[j] = k == 0 ? sk[j] : sk[j] + sum[j];
      }
      float* o = out + (int64_t{y} * ow + x) * OB;
      for (int j = 0; j < OB; ++j)
        o[j] = sum[j] + o[j];
    }
  }
}

// Depthwise 3x3, padding 1: each channel its own taps, stored.
template <int CB, int S>
NEXA_BLOCKED_INLINE void Depthwise3x3(float* out,
                                      int32_t oh,
                                      int32_t orow,
                                      const float* in,
                                      int32_t ih,
                                      int32_t irow,
                                      const float* w) {
  // The weights are already in [tap][channel] order from nexa_dwconv_pack_weights, so no local
  // copy is needed here.
  const int32_t ow = orow / CB, iw = irow / CB;
  for (int32_t y = 0; y < oh; ++y) {
    const int32_t dy0 = Max(0, 1 - y * S), dy1 = Min(2, ih - y * S);
    for (int32_t x = 0; x < ow; ++x) {
      const int32_t dx0 = Max(0, 1 - x * S), dx1 = Min(2, iw - x * S);
      float sum[CB] = {};
      for (int32_t dy = dy0; dy <= dy1; ++dy) {
        const float* row = in + int64_t{y * S - 1 + dy} * irow;
        for (int32_t dx = dx0; dx <= dx1; ++dx) {
          const float* v = row + int64_t{x * S - 1 + dx} * CB;
          const float* wv = w + (dy * 3 + dx) * CB;
          for (int j = 0; j < CB; ++j)
            sum[j] = sum[j] + v[j] * wv[j];
        }
      }
      // An output block depends on a single input block, so the result is stored and the old
      // output is never read. That is why the depthwise forward does not clear its output.
      float* o = out + (int64_t{y} * ow + x) * CB;
      for (int j = 0; j < CB; ++j)
        o[j] = sum[j];
    }
  }
}

// 1x1, stride 1: s = w0 * x0, then s = s + wk * xk, output = s + output.
template <int OB, int IB>
NEXA_BLOCKED_INLINE void Pointwise(float* out,
                                   int32_t oh,
                                   int32_t orow,
                                   const float* in,
                                   int32_t ih,
                                   int32_t irow,
                                   const float* w) {
  // With stride 1 and no padding, input and output have the same pixels, so rows need no separate
  // handling and one flat loop covers the plane.
  const int64_t pixels = int64_t{ih} * (irow / IB);
  float wt[IB * OB];
  // Packed weights are [output][input]; the local copy is [input][output], so each input value
  // multiplies a run of OB weights.
  for (int j = 0; j < OB; ++j)
    for (int k = 0; k < IB; ++k)
      wt[k * OB + j] = w[j * IB + k];
  for (int64_t p = 0; p < pixels; ++p) {
    const float* x = in + p * IB;
    float s[OB];
    for (int j = 0; j < OB; ++j)
      s[j] = x[0] * wt[j];
    for (int k = 1; k < IB; ++k)
      for (int j = 0; j < OB; ++j)
        s[j] = s[j] + x[k] * wt[k * OB + j];
    float* o = out + p * OB;
    for (int j = 0; j < OB; ++j)
      o[j] = s[j] + o[j];
  }
}

// Every kernel in a copy per level: each lane one output element and no
// contraction, so the copies give the same bits.
#define NEXA_BLOCKED_ARGS                                            \
  float *out, int32_t oh, int32_t orow, const float *in, int32_t ih, \
      int32_t irow, const float *w
// The wrapper carries the target attribute and the kernel body is forced inline into it, so the
// same source is compiled once for each instruction set. A body that stayed a separate function
// would not get the wrapper's target.
#define NEXA_BLOCKED_COPIES(suffix, target)              \
  template <int OB, int IB, int S>                       \
  target void Dense3x3##suffix(NEXA_BLOCKED_ARGS) {      \
    Dense3x3<OB, IB, S>(out, oh, orow, in, ih, irow, w); \
  }                                                      \
  template <int CB, int S>                               \
  target void Depthwise3x3##suffix(NEXA_BLOCKED_ARGS) {  \
    Depthwise3x3<CB, S>(out, oh, orow, in, ih, irow, w); \
  }                                                      \
  template <int OB, int IB>                              \
  target void Pointwise##suffix(NEXA_BLOCKED_ARGS) {     \
    Pointwise<OB, IB>(out, oh, orow, in, ih, irow, w);   \
  }

// The empty second argument leaves these copies without a target attribute, so they use the
// build's default instructions.
NEXA_BLOCKED_COPIES(Base, )
NEXA_BLOCKED_COPIES(Avx2, NEXA_TARGET_AVX2)

#define NEXA_DENSE_ROW(Fn, S)                    \
  {Fn<8, 8, S>, Fn<8, 4, S>, Fn<8, 1, S>},       \
      {Fn<4, 8, S>, Fn<4, 4, S>, Fn<4, 1, S>}, { \
    Fn<1, 8, S>, Fn<1, 4, S>, Fn<1, 1, S>        \
  }
#define NEXA_LEVEL_TABLES(suffix)                                  \
  {                                                                \
    {{NEXA_DENSE_ROW(Dense3x3##suffix, 1)},                        \
     {NEXA_DENSE_ROW(Dense3x3##suffix, 2)}},                       \
        {{Pointwise##suffix<8, 8>, Pointwise##suffix<8, 4>,        \
          Pointwise##suffix<8, 1>},                                \
         {Pointwise##suffix<4, 8>, Pointwise##suffix<4, 4>,        \
          Pointwise##suffix<4, 1>},                                \
         {Pointwise##suffix<1, 8>, Pointwise##suffix<1, 4>,        \
          Pointwise##suffix<1, 1>}},                               \
    {                                                              \
      {Depthwise3x3##suffix<8, 1>, Depthwise3x3##suffix<4, 1>,     \
       Depthwise3x3##suffix<1, 1>},                                \
          {Depthwise3x3##suffix<8, 2>, Depthwise3x3##suffix<4, 2>, \
           Depthwise3x3##suffix<1, 2>},                            \
    }                                                              \
  }

struct LevelKernels {
  // Indexed by stride - 1, then output block, then input block, the last two through BlockIndex. A
  // 4-channel output block fed by an 8-channel input block at stride 2 is dense[1][1][0].
  BlockKernel dense[2][3][3];
  BlockKernel pointwise[3][3];
  // Indexed by stride - 1 and block; input and output share one block size.
  BlockKernel depthwise[2][3];
};

constexpr LevelKernels kLevels[2] = {NEXA_LEVEL_TABLES(Base),
                                     NEXA_LEVEL_TABLES(Avx2)};

// Picks the table at run time. The AVX2 entries may run only where the reported level reaches
// AVX2, so kernels should be fetched through here and not from kLevels directly.
const LevelKernels& Kernels() {
  return kLevels[nexa_simd_level() >= NEXA_SIMD_AVX2 ? 1 : 0];
}

#undef NEXA_LEVEL_TABLES
#undef NEXA_BLOCKED_COPIES
#undef NEXA_BLOCKED_ARGS
#undef NEXA_DENSE_ROW

// Gives null for a missing tensor, missing data or another element type, so callers test all three
// with one check.
const float* Data(const nexa_tensor* t) {
  return t && t->data && t->code == kFloatCode
             ? static_cast<const float*>(t->data)
             : nullptr;
}

// Extents are stored as width, height, channels. The element count must cover their product,
// because the kernels index by these sizes without further checks. The outputs mean something only
// when this returns true.
bool Planes(const nexa_tensor* t, int32_t* w, int32_t* h, int32_t* c) {
  if (!Data(t) || t->dims < 3)
    return false;
  *w = t->extents[0];
  *h = t->extents[1];
  *c = t->extents[2];
  return *w >= 1 && *h >= 1 && *c >= 1 && t->count >= int64_t{*w} * *h * *c;
}

// The first two go through DenseForward, which sums over input blocks; depthwise has its own loop
// and shares only the checks.
enum class Kind { kGeneral, kPointwise, kDepthwise };

// The shape checks common to the three forwards: 4 for what the kernels do
// not compute, 1 for tensors that do not fit the record.
int Check(Kind kind,
          const nexa_tensor* output,
          const nexa_tensor* input,
          const nexa_conv_param* p,
          const nexa_blocked_conv_plan* plan,
          int32_t* stride) {
  if (!p)
    return NEXA_RET_ERR_PARA;
  // Kernel support is tested before the tensors, so an unsupported shape gives
  // NEXA_RET_ERR_NOT_SUPPORT even when a tensor is null as well.
  if (kind == Kind::kPointwise) {
    // Dilation is not tested here, since a single tap has no neighbours to spread.
    if (p->kernel_w != 1 || p->kernel_h != 1 || p->stride_x != 1 ||
        p->stride_y != 1 || p->pad_x != 0 || p->pad_y != 0)
      return NEXA_RET_ERR_NOT_SUPPORT;
    *stride = 1;
  } else {
    if (p->kernel_w != 3 || p->kernel_h != 3 || p->stride_x != p->stride_y ||
        (p->stride_x != 1 && p->stride_x != 2) || p->pad_x != 1 ||
        p->pad_y != 1 || p->dilation_x != 1 || p->dilation_y != 1)
      return NEXA_RET_ERR_NOT_SUPPORT;
    *stride = p->stride_x;
  }
  int32_t ow, oh, oc, iw, ih, ic;
  // The output must already have its shape and float data; the forwards write into it and do not
  // allocate it.
  if (!output || !input || !plan || !Data(plan->weights) ||
      !Planes(output, &ow, &oh, &oc) || !Planes(input, &iw, &ih, &ic))
    return NEXA_RET_ERR_PARA;
  if (oc != p->out_channels || ic != p->in_channels ||
      (kind == Kind::kDepthwise && ic != oc) ||
      (input->layout != NEXA_LAYOUT_PLAIN &&
       input->layout != NEXA_LAYOUT_BLOCKED))
    return NEXA_RET_ERR_PARA;
  // The kernels walk the input and write the output sizes its geometry
  // gives; another output size would be written out of bounds.
  const int32_t s = *stride;
  // This is (size + 2 * pad - kernel) / s + 1 for a 3x3 kernel with padding 1. An input width of 5
  // gives 5 at stride 1 and 3 at stride 2. For 1x1 the stride is 1 and the sizes must be equal.
  if (ow != (iw - 1) / s + 1 || oh != (ih - 1) / s + 1)
    return NEXA_RET_ERR_PARA;
  const int64_t taps = int64_t{p->kernel_w} * p->kernel_h;
  const int64_t need =
      kind == Kind::kDepthwise ? int64_t{ic} * taps : int64_t{ic} * oc * taps;
  // More values than needed are accepted, as the bias may follow the weights. The count cannot
  // tell how the values were packed, so the plan has to be made from the same parameters.
  if (plan->weights->count < need)
    return NEXA_RET_ERR_PARA;
  return NEXA_RET_OK;
}

// The input in layout 3: itself, or a converted copy in `*copy`.
int BlockedInput(const nexa_tensor* input,
                 nexa_tensor** copy,
                 const float** data) {
  *copy = nullptr;
  // Blocked data is used in place and *copy stays null, which tells the caller that there is
  // nothing to free. Otherwise the caller owns the copy.
  if (input->layout == NEXA_LAYOUT_BLOCKED) {
    *data = static_cast<const float*>(input->data);
    return NEXA_RET_OK;
  }
  *copy = nexa_tensor_clone_shape(input);
  if (!*copy)
    return NEXA_RET_ERR_MEM;
  // The packer takes channels, height, width, the reverse of the order in extents.
  nexa_pack_channel_blocks(static_cast<float*>((*copy)->data),
                           static_cast<const float*>(input->data),
                           input->extents[2], input->extents[1],
                           input->extents[0]);
  (*copy)->layout = NEXA_LAYOUT_BLOCKED;
  *data = static_cast<const float*>((*copy)->data);
  return NEXA_RET_OK;
}

// Serves the general and the pointwise forward. Each output block is the sum of one kernel call
// per input block, with the packed weights read in that same order.
int DenseForward(Kind kind,
                 nexa_tensor* output,
                 const nexa_tensor* input,
                 const nexa_conv_param* p,
                 const nexa_blocked_conv_plan* plan) {
  int32_t s = 1;
  int ret = Check(kind, output, input, p, plan, &s);
  if (ret != NEXA_RET_OK)
    return ret;
  const int32_t ow = output->extents[0], oh = output->extents[1];
  const int32_t iw = input->extents[0], ih = input->extents[1];
  const int32_t cout = p->out_channels, cin = p->in_channels;
  const int64_t so = int64_t{ow} * oh, si = int64_t{iw} * ih;
  auto* out = static_cast<float*>(output->data);
  // The kernels add to the output, so it has to start at zero. Input and output must not share
  // memory, because this clearing comes before the input is read.
  memset(out, 0, sizeof(float) * so * cout);
  nexa_tensor* copy;
  const float* in;
  ret = BlockedInput(input, &copy, &in);
  if (ret != NEXA_RET_OK)
    return ret;
  const int32_t taps = kind == Kind::kPointwise ? 1 : 9;
  const auto* weights = static_cast<const float*>(plan->weights->data);
  const LevelKernels& kernels = Kernels();
  for (int32_t o = 0; o < cout;) {
    const int32_t m = NextBlock(cout - o);
    // Start of this output block's weights. With 12 inputs and 9 taps, the block at channel 8
    // starts at 8 * 12 * 9 = 864.
    const float* w = weights + int64_t{o} * cin * taps;
    for (int32_t i = 0; i < cin;) {
      const int32_t n = NextBlock(cin - i);
      const BlockKernel kernel =
          kind == Kind::kPointwise
              ? kernels.pointwise[BlockIndex(m)][BlockIndex(n)]
              : kernels.dense[s - 1][BlockIndex(m)][BlockIndex(n)];
      // A block starts at its first channel times the plane size, whatever the sizes of the blocks
      // before it. Row lengths are passed in floats, hence the factors m and n.
      kernel(out + o * so, oh, ow * m, in + i * si, ih, iw * n, w);
      // Steps to the next input block: for m = 8 and 12 inputs the steps are 8 * 8 * 9 = 576 and 8
      // * 4 * 9 = 288, together the 864 where the next output block starts.
      w += m * n * taps;
      i += n;
    }
    o += m;
  }
  // Set only once all blocks are written; the early error returns leave the layout field as it
  // was.
  output->layout = NEXA_LAYOUT_BLOCKED;
  if (copy)
    nexa_tensor_free(&copy);
  return NEXA_RET_OK;
}

}  // namespace

// Returns the number of blocks and, if sizes is not null, stores each size there; 13 channels give
// 8, 4, 1 and the result 3. A first call with null tells how long the array must be. Zero or fewer
// channels give 0.
int32_t nexa_channel_blocks(int32_t channels, int32_t* sizes) {
  int32_t count = 0;
  for (int32_t c = 0; c < channels;) {
    const int32_t b = NextBlock(channels - c);
    if (sizes)
      sizes[count] = b;
    ++count;
    c += b;
  }
  return count;
}

// Turns channel planes into interleaved blocks. With 12 channels of 2x2, pixel 3 of channel 9
// moves from 9 * 4 + 3 = 39 to 8 * 4 + 3 * 4 + 1 = 45. The buffers must not overlap. Null pointers
// or sizes below 1 make it return without writing.
void nexa_pack_channel_blocks(float* dst,
                              const float* src,
                              int32_t channels,
                              int32_t height,
                              int32_t width) {
  if (!dst || !src || channels < 1 || height < 1 || width < 1)
    return;
  const int64_t plane = int64_t{height} * width;
  for (int32_t c = 0; c < channels;) {
    const int32_t b = NextBlock(channels - c);
    const float* s = src + c * plane;
    float* d = dst + c * plane;
    // A block of one channel looks the same in both layouts, so the plane is copied whole.
    if (b == 1) {
      memcpy(d, s, sizeof(float) * plane);
    } else {
      for (int64_t px = 0; px < plane; ++px)
        for (int32_t j = 0; j < b; ++j)
          d[px * b + j] = s[j * plane + px];
    }
    c += b;
  }
}

// The inverse of nexa_pack_channel_blocks: it takes the same block steps and swaps the two index
// formulas, so element 45 of the example there goes back to 39.
void nexa_unpack_channel_blocks(float* dst,
                                const float* src,
                                int32_t channels,
                                int32_t height,
                                int32_t width) {
  if (!dst || !src || channels < 1 || height < 1 || width < 1)
    return;
  const int64_t plane = int64_t{height} * width;
  for (int32_t c = 0; c < channels;) {
    const int32_t b = NextBlock(channels - c);
    const float* s = src + c * plane;
    float* d = dst + c * plane;
    if (b == 1) {
      memcpy(d, s, sizeof(float) * plane);
    } else {
      for (int64_t px = 0; px < plane; ++px)
        for (int32_t j = 0; j < b; ++j)
          d[j * plane + px] = s[px * b + j];
    }
    c += b;
  }
}

// Reorders weights from [output][input][tap] to output block, input block, then
// [output][tap][input] within the pair, the order in which Dense3x3 and Pointwise read w. A tail
// behind the weights is not touched.
void nexa_conv_pack_weights(float* dst,
                            const float* src,
                            int32_t in_channels,
                            int32_t out_channels,
                            int32_t kernel_h,
                            int32_t kernel_w) {
  if (!dst || !src || in_channels < 1 || out_channels < 1 || kernel_h < 1 ||
      kernel_w < 1)
    return;
  const int64_t t_count = int64_t{kernel_h} * kernel_w;
  const int64_t cin = in_channels;
  for (int32_t o = 0; o < out_channels;) {
    const int32_t ob = NextBlock(out_channels - o);
    for (int32_t i = 0; i < in_channels;) {
      const int32_t ib = NextBlock(in_channels - i);
      // Earlier output blocks take o * cin * t_count values, and earlier input blocks of this one
      // ob * i * t_count. For 12 inputs, 9 taps, o = 8, ob = 4 and i = 8 that is 864 + 288 = 1152.
      float* d = dst + o * cin * t_count + int64_t{ob} * i * t_count;
      for (int32_t j = 0; j < ob; ++j)
        for (int64_t t = 0; t < t_count; ++t)
          for (int32_t k = 0; k < ib; ++k)
            d[j * t_count * ib + t * ib + k] =
                src[((o + j) * cin + (i + k)) * t_count + t];
      i += ib;
    }
    o += ob;
  }
}

// Interleaves the taps of the channels in a block, giving [tap][channel]. With 9 taps, tap 2 of
// channel 9 in a block of 4 that starts at channel 8 moves from 9 * 9 + 2 = 83 to 8 * 9 + 2 * 4 +
// 1 = 81.
void nexa_dwconv_pack_weights(float* dst,
                              const float* src,
                              int32_t channels,
                              int32_t kernel_h,
                              int32_t kernel_w) {
  if (!dst || !src || channels < 1 || kernel_h < 1 || kernel_w < 1)
    return;
  const int64_t t_count = int64_t{kernel_h} * kernel_w;
  for (int32_t c = 0; c < channels;) {
    const int32_t cb = NextBlock(channels - c);
    for (int64_t t = 0; t < t_count; ++t)
      for (int32_t k = 0; k < cb; ++k)
        dst[c * t_count + t * cb + k] = src[(c + k) * t_count + t];
    c += cb;
  }
}

// Packs the weights once so that repeated forwards need not. The plan keeps its own copy, so later
// changes to the caller's weights do not reach it. Returns null on bad arguments or failed
// allocation; otherwise the caller releases it with nexa_blocked_conv_plan_destroy.
nexa_blocked_conv_plan* nexa_blocked_conv_plan_create(
    const nexa_tensor* input,
    const nexa_tensor* weights,
    const nexa_conv_param* p,
    const int32_t* threads) {
  if (!input || !weights || !p || !threads || !Data(weights))
    return nullptr;
  if (p->in_channels < 1 || p->out_channels < 1 || p->kernel_w < 1 ||
      p->kernel_h < 1)
    return nullptr;
  // This choice fixes the packing, and the forward called later must match it. A single channel
  // with one group counts as depthwise, which does no harm because both packings then give the
  // same order.
  const bool depthwise =
      p->in_channels == p->out_channels && p->in_channels == p->groups;
  const int64_t taps = int64_t{p->kernel_w} * p->kernel_h;
  const int64_t need = depthwise
                           ? p->in_channels * taps
                           : int64_t{p->in_channels} * p->out_channels * taps;
  if (weights->count < need)
    return nullptr;
  auto* plan = static_cast<nexa_blocked_conv_plan*>(
      nexa_calloc_array(1, sizeof(nexa_blocked_conv_plan)));
  if (!plan)
    return nullptr;
  // Keeps the thread count within 1 to 16: 0 becomes 1 and 40 becomes 16.
  plan->threads = *threads < 1 ? 1 : *threads > 16 ? 16 : *threads;
  plan->weights = nexa_tensor_clone_shape(weights);
  if (!plan->weights) {
    nexa_free(plan);
    return nullptr;
  }
  auto* dst = static_cast<float*>(plan->weights->data);
  const float* src = Data(weights);
  // Values behind the weights (the bias) keep their place.
  memcpy(dst, src, sizeof(float) * weights->count);
  // Packing has to follow the full copy, which would otherwise overwrite the packed part with
  // plain weights. It reads from src, since it cannot work in place.
  if (depthwise)
    nexa_dwconv_pack_weights(dst, src, p->in_channels, p->kernel_h,
                             p->kernel_w);
  else
    nexa_conv_pack_weights(dst, src, p->in_channels, p->out_channels,
                           p->kernel_h, p->kernel_w);
  return plan;
}

// Takes the address of the caller's pointer and sets it to null, so a second call on the same
// variable returns an error instead of freeing again.
int nexa_blocked_conv_plan_destroy(nexa_blocked_conv_plan** plan) {
  if (!plan || !*plan)
    return NEXA_RET_ERR_PARA;
  if ((*plan)->weights)
    nexa_tensor_free(&(*plan)->weights);
  nexa_free(*plan);
  *plan = nullptr;
  return NEXA_RET_OK;
}

// The taps come from the plan; the weights argument is only tested for null, so passing other
// weights does not change the result.
int nexa_conv_general_blocked(nexa_tensor* output,
                              const nexa_tensor* input,
                              const nexa_tensor* weights,
                              const nexa_conv_param* p,
                              const nexa_blocked_conv_plan* plan) {
  if (!weights)
    return NEXA_RET_ERR_PARA;
  return DenseForward(Kind::kGeneral, output, input, p, plan);
}

int nexa_conv_pointwise_blocked(nexa_tensor* output,
                                const nexa_tensor* input,
                                const nexa_tensor* weights,
                                const nexa_conv_param* p,
                                const nexa_blocked_conv_plan* plan) {
  if (!weights)
    return NEXA_RET_ERR_PARA;
  return DenseForward(Kind::kPointwise, output, input, p, plan);
}

// One kernel call per block, since each output channel depends on the input channel of the same
// number. The kernel stores its result, so the output is not cleared first.
int nexa_conv_depthwise_blocked(nexa_tensor* output,
                                const nexa_tensor* input,
                                const nexa_tensor* weights,
                                const nexa_conv_param* p,
                                const nexa_blocked_conv_plan* plan) {
  int32_t s = 1;
  if (!weights)
    return NEXA_RET_ERR_PARA;
  int ret = Check(Kind::kDepthwise, output, input, p, plan, &s);
  if (ret != NEXA_RET_OK)
    return ret;
  nexa_tensor* copy;
  const float* in;
  ret = BlockedInput(input, &copy, &in);
  if (ret != NEXA_RET_OK)
    return ret;
  const int32_t ow = output->extents[0], oh = output->extents[1];
  const int32_t iw = input->extents[0], ih = input->extents[1];
  const int64_t so = int64_t{ow} * oh, si = int64_t{iw} * ih;
  auto* out = static_cast<float*>(output->data);
  const auto* w = static_cast<const float*>(plan->weights->data);
  for (int32_t c = 0; c < p->in_channels;) {
    const int32_t cb = NextBlock(p->in_channels - c);
    Kernels().depthwise[s - 1][BlockIndex(cb)](out + c * so, oh, ow * cb,
                                               in + c * si, ih, iw * cb, w);
    // Each block uses 9 taps per channel: with 12 channels the second block's weights start at 8 *
    // 9 = 72.
    w += cb * 9;
    c += cb;
  }
  output->layout = NEXA_LAYOUT_BLOCKED;
  if (copy)
    nexa_tensor_free(&copy);
  return NEXA_RET_OK;
}

// Adds one bias value per channel to a tensor already in channel blocks; the layout field is not
// consulted. Every element is read and written at the same index, so dst and src may be the same
// tensor.
int nexa_conv_bias_blocked(nexa_tensor* dst,
                           const nexa_tensor* src,
                           const nexa_tensor* weights,
                           const nexa_conv_param* p,
                           const int32_t* threads) {
  int32_t w, h, c, dw, dh, dc;
  if (!p || !Planes(src, &w, &h, &c) || !Planes(dst, &dw, &dh, &dc) ||
      !Data(weights) || dw != w || dh != h || dc != c || c != p->out_channels)
    return NEXA_RET_ERR_PARA;
  // The bias sits directly behind the convolution weights. Plan creation leaves that tail in
  // place, so the offset holds for plain and packed weights alike. A negative weight count is
  // turned away before it can be used as an index.
  const int64_t offset = nexa_conv_weight_count(p);
  if (offset < 0 || weights->count < offset + c)
    return NEXA_RET_ERR_PARA;
  const float* bias = Data(weights) + offset;
  const int64_t plane = int64_t{w} * h;
  const float* s = Data(src);
  auto* d = static_cast<float*>(dst->data);
  for (int32_t ch = 0; ch < c;) {
    const int32_t b = NextBlock(c - ch);
    // Within a block, j picks both the lane and its bias. With planes of 4 pixels, pixel 3 of
    // channel 9 is element 8 * 4 + 3 * 4 + 1 = 45 and gets bias[9].
    for (int64_t px = 0; px < plane; ++px)
      for (int32_t j = 0; j < b; ++j)
        d[ch * plane + px * b + j] = s[ch * plane + px * b + j] + bias[ch + j];
    ch += b;
  }
  return NEXA_RET_OK;
}
