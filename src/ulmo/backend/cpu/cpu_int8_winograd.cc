/*
 * Runs int8 convolutions through four-point Winograd transforms and decides when that is cheaper
 * than convolving directly. The planner cuts a kernel into segments of one to three taps per axis,
 * tests each for 8-bit overflow and keeps the cheapest plan. A unit transforms its weights once at
 * construction; at run time it transforms input windows in int8, multiplies them per alpha
 * position into float products, and transforms those back into output tiles. onResize must precede
 * onExecute, since it sets the task count and reserves the scratch memory. Clones share the
 * transformed weights but own their scratch.
 */
#include "ulmo/backend/cpu/cpu_int8_winograd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/int8_kernels.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_int8_winograd_detail {

// Wrapping 8-bit arithmetic, as the packed SIMD forms compute it.
inline void sourceTransformPoints(const int8_t* m0,
                                  const int8_t* m1,
                                  const int8_t* m2,
                                  const int8_t* m3,
                                  int8_t* out,
                                  size_t unitStride) {
  // No halves appear here; they are left to the float destination transform so that source and
  // weights stay integers. Inputs 1, 2, 3, 4 become -2, 5, 1, 2. Taps 1, 1, 1 become 1, 3, 1, 1,
  // the products are -2, 15, 1, 2, and destTransformUnit2 gives 6 and 9, which are 1+2+3 and
  // 2+3+4.
  out[0] = static_cast<int8_t>(*m0 - *m2);
  out[unitStride] = static_cast<int8_t>(*m1 + *m2);
  out[2 * unitStride] = static_cast<int8_t>(*m2 - *m1);
  out[3 * unitStride] = static_cast<int8_t>(*m3 - *m1);
}

template <int kLanes>
void sourceTransformLanes(const int8_t* src,
                          int8_t* dst,
                          size_t srcStep,
                          size_t dstUnitStride,
                          size_t dstStep,
                          size_t count) {
  // The four points of an item must lie side by side, kLanes bytes each, while the results are
  // written dstUnitStride apart. Callers therefore arrange their data so that the transformed axis
  // is the innermost one.
  for (size_t i = 0; i < count; ++i) {
    const int8_t* s = src + i * srcStep;
    int8_t* d = dst + i * dstStep;
    for (int l = 0; l < kLanes; ++l) {
      sourceTransformPoints(s + l, s + kLanes + l, s + 2 * kLanes + l,
                            s + 3 * kLanes + l, d + l, dstUnitStride);
    }
  }
}

// Lanes regrouped from kFrom-lane source items to kTo-lane destination
// items; `count` source items.
template <int kFrom, int kTo>
void sourceTransformRegroup(const int8_t* src,
                            int8_t* dst,
                            size_t srcStep,
                            size_t dstUnitStride,
                            size_t dstStep,
                            size_t count) {
  // Here i counts single channels, not items. Going from 4 to 16 lanes, channel 6 is read from
  // item 1, lane 2 and written to item 0, lane 6. When the channels do not fill the last
  // destination item, its remaining lanes are left untouched.
  for (size_t i = 0; i < count * kFrom; ++i) {
    const int8_t* s = src + (i / kFrom) * srcStep + i % kFrom;
    sourceTransformPoints(s, s + kFrom, s + 2 * kFrom, s + 3 * kFrom,
                          dst + (i / kTo) * dstStep + i % kTo, dstUnitStride);
  }
}

void destTransformUnit2(const float* src,
                        float* dst,
                        size_t srcUnitStride,
                        size_t srcStep,
                        size_t dstUnitStride,
                        size_t dstStep,
                        size_t count) {
  // Turns four products into two outputs, for three taps. Strides count floats, and each of the
  // four lanes is an independent channel.
  for (size_t i = 0; i < count; ++i) {
    const float* m = src + i * srcStep;
    float* d = dst + i * dstStep;
    for (int l = 0; l < 4; ++l) {
      const float m0 = m[l], m1 = m[srcUnitStride + l],
                  m2 = m[2 * srcUnitStride + l], m3 = m[3 * srcUnitStride + l];
      d[l] = m0 + (m1 + m2) * 0.5f;
      d[dstUnitStride + l] = (m1 - m2) * 0.5f + m3;
    }
  }
}

void destTransformUnit3(const float* src,
                        float* dst,
                        size_t srcUnitStride,
                        size_t srcStep,
                        size_t dstUnitStride,
                        size_t dstStep,
                        size_t count) {
  // Turns four products into three outputs, for two taps. Inputs 1, 2, 3, 4 with taps 1, 1 give
  // products -2, 10, 0, 2 and so the outputs 3, 5 and 7.
  for (size_t i = 0; i < count; ++i) {
    const float* m = src + i * srcStep;
    float* d = dst + i * dstStep;
    for (int l = 0; l < 4; ++l) {
      const float m0 = m[l], m1 = m[srcUnitStride + l],
                  m2 = m[2 * srcUnitStride + l], m3 = m[3 * srcUnitStride + l];
      d[l] = (m1 + m2) * 0.5f + m0;
      d[dstUnitStride + l] = (m1 - m2) * 0.5f;
      d[2 * dstUnitStride + l] = (m1 + m2) * 0.5f + m3;
    }
  }
}

// Stores all four values even when one does not fit, and returns true in that case. The test uses
// the int before narrowing: taps 100, 20, 10 sum to 130, which is stored as -126 but still
// reported.
bool storeTaps(const int (&v)[4], int8_t* dst, size_t dstStride) {
  bool overflow = false;
  for (int k = 0; k < 4; ++k) {
    dst[k * dstStride] = static_cast<int8_t>(v[k]);
    overflow = overflow || v[k] < -128 || v[k] > 127;
  }
  return overflow;
}

bool weightTransform3(const int8_t* src,
                      int8_t* dst,
                      size_t srcStride,
                      size_t dstStride) {
  const int g0 = src[0], g1 = src[srcStride], g2 = src[2 * srcStride];
  // These are the values of the polynomial g0 + g1*x + g2*x*x at 0, 1 and -1, plus its leading
  // coefficient. Computing them as int keeps an 8-bit overflow visible to storeTaps.
  const int v[4] = {g0, g0 + g1 + g2, g0 - g1 + g2, g2};
  return storeTaps(v, dst, dstStride);
}

bool weightTransform2(const int8_t* src,
                      int8_t* dst,
                      size_t srcStride,
                      size_t dstStride) {
  const int g0 = src[0], g1 = src[srcStride];
  // The same evaluation for two taps, where g1 is the leading coefficient.
  const int v[4] = {g0, g0 + g1, g0 - g1, g1};
  return storeTaps(v, dst, dstStride);
}

}  // namespace cpu_int8_winograd_detail

namespace ciw = cpu_int8_winograd_detail;

// The packs are the lane counts of the items read and written; equal packs need no regrouping. A
// null result means the combination is unsupported, and chooseTransforms then refuses the unit.
Int8SourceTransformFn chooseInt8SourceTransform(int alpha,
                                                int sourcePack,
                                                int destinationPack) {
  if (alpha != 4)
    return nullptr;
  if (sourcePack == 4 && destinationPack == 16)
    return ciw::sourceTransformRegroup<4, 16>;
  if (sourcePack == 16 && destinationPack == 4)
    return ciw::sourceTransformRegroup<16, 4>;
  if (sourcePack == 4 && destinationPack == 4)
    return ciw::sourceTransformLanes<4>;
  if (sourcePack == 16 && destinationPack == 16)
    return ciw::sourceTransformLanes<16>;
  return nullptr;
}

// With alpha fixed at 4, unit 2 belongs to three taps and unit 3 to two taps, since alpha is unit
// + taps - 1.
WinogradDestTransformFn chooseWinogradDestTransform(int alpha, int unit) {
  if (alpha != 4)
    return nullptr;
  if (unit == 2)
    return ciw::destTransformUnit2;
  if (unit == 3)
    return ciw::destTransformUnit3;
  return nullptr;
}

// One tap also gives null. transformWeight takes that as a plain copy along the axis, not as a
// failure.
Int8WeightTransformFn chooseInt8WeightTransform(int alpha, int kernel) {
  if (alpha != 4)
    return nullptr;
  if (kernel == 3)
    return ciw::weightTransform3;
  if (kernel == 2)
    return ciw::weightTransform2;
  return nullptr;
}

void WinogradInt8Attr::init(int unitY,
                            int unitX,
                            const ConvolutionParams* common) {
  valid_ = true;
  common_ = common;
  // Three taps with unit 2, or two taps with unit 3, give an alpha of 4; one tap with unit 1 gives
  // 1. Without parameters the kernel counts as 1 x 1.
  alpha_y_ = unitY + (common ? common->kernelY() : 1) - 1;
  alpha_x_ = unitX + (common ? common->kernelX() : 1) - 1;
}

// The shape is [alphaY, alphaX, output blocks, input blocks, kInt8Unit, kInt8SrcUnit], with
// channels rounded up to whole blocks. transformWeight and onExecute both index by this order, so
// it can't be changed in one place alone.
std::shared_ptr<Tensor> WinogradInt8Attr::allocTransformWeight() const {
  const int oc = common_ ? common_->outputCount() : 0;
  const int ic = common_ ? common_->inputCount() : 0;
  return std::shared_ptr<Tensor>(Tensor::create(
      {alpha_y_, alpha_x_, (std::max(oc, 0) + kInt8Unit - 1) / kInt8Unit,
       (std::max(ic, 0) + kInt8SrcUnit - 1) / kInt8SrcUnit, kInt8Unit,
       kInt8SrcUnit},
      kInt8, Tensor::CAFFE));
}

// Transforms each kernel plane down its columns, then along its rows. A null destination makes it
// a dry run that only reports overflow. False means overflow or an unusable kernel, but only the
// unusable kernel also clears valid_.
bool WinogradInt8Attr::transformWeight(const Tensor* weights,
                                       Tensor* destination) {
  const int ky = common_ ? common_->kernelY() : 1;
  const int kx = common_ ? common_->kernelX() : 1;
  const int oc = common_ ? common_->outputCount() : 0;
  const int ic = common_ ? common_->inputCount() : 0;
  const Int8WeightTransformFn fy = chooseInt8WeightTransform(alpha_y_, ky);
  const Int8WeightTransformFn fx = chooseInt8WeightTransform(alpha_x_, kx);
  // A missing transform is acceptable only on an axis of one tap, which is copied instead.
  if ((!fx && kx != 1) || (!fy && ky != 1) ||
      weights->elementSize() < int64_t{oc} * ic * ky * kx) {
    valid_ = false;
    return false;
  }
  const int rows = ky == 1 ? 1 : alpha_y_;
  std::vector<int8_t> columns(static_cast<size_t>(alpha_y_) * kx);
  // In a dry run the output stride is 0, so the four values of a row all land on the first byte
  // here. Nothing reads them back, because storeTaps judges the values before storing them.
  std::vector<int8_t> sink(static_cast<size_t>(alpha_x_) + 1);
  size_t stride[4] = {0, 0, 0, 0};
  if (destination) {
    // Output and input lanes beyond the real channel counts are never written below, so they must
    // start as zero to add nothing to the products.
    std::memset(destination->buffer(), 0,
                static_cast<size_t>(destination->size()));
    for (int i = 0; i < 4; ++i)
      stride[i] = static_cast<size_t>(destination->stride(i));
  }
  bool overflow = false;
  const int8_t* w = weights->host<int8_t>();
  for (int o = 0; o < oc; ++o) {
    for (int i = 0; i < ic; ++i) {
      const int8_t* kernel = w + (int64_t{o} * ic + i) * ky * kx;
      for (int c = 0; c < kx; ++c) {
        // The first pass leaves alphaY rows of kx values in columns. Using |= instead of a
        // short-circuiting || makes the transform run even after an overflow has been found, so
        // the destination is still filled.
        if (ky == 1)
          columns[c] = kernel[c];
        else
          overflow |= fy(kernel + c, columns.data() + c, kx, kx);
      }
      for (int r = 0; r < rows; ++r) {
        // Output channel 5 and input channel 18, with blocks of 4 and 16, go to output block 1,
        // input block 1, byte 1 * 16 + 2 = 18. The x positions that fx writes are stride[1] apart.
        int8_t* out =
            destination ? destination->host<int8_t>() + r * stride[0] +
                              (o / kInt8Unit) * stride[2] +
                              (i / kInt8SrcUnit) * stride[3] +
                              (o % kInt8Unit) * kInt8SrcUnit + i % kInt8SrcUnit
                        : sink.data();
        const int8_t* row = columns.data() + r * kx;
        if (kx == 1)
          *out = row[0];
        else
          overflow |= fx(row, out, 1, destination ? stride[1] : 0);
      }
    }
  }
  return !overflow;
}

// A dry run of transformWeight. It also answers true when the kernel has no transform or the
// weights are too short, so callers can treat true simply as not usable.
bool WinogradInt8Attr::weightOverflows(const Tensor* weights,
                                       int unitY,
                                       int unitX,
                                       const ConvolutionParams* common) {
  WinogradInt8Attr attr;
  attr.init(unitY, unitX, common);
  return !attr.transformWeight(weights, nullptr);
}

bool WinogradInt8Attr::inputRangeUnfit(const Tensor* input,
                                       int alphaY,
                                       int alphaX) {
  // Without quantisation data the range is unknown, and the input is reported as unfit.
  const auto& attr = TensorUtils::describe(input)->quantAttr;
  if (!attr) {
    UlmoPrint("Tensor quantAttr should not be nullptr\n");
    return true;
  }
  // The wrapping transform adds two points (one pass) or four (two
  // passes): inputs beyond these ranges would overflow 8 bits.
  int lo = 0, hi = 0;
  // For one pass the extremes are -64 - 64 = -128 and 63 + 64 = 127, which just fit. For two
  // passes, inputs from -32 to 31 leave the first within -64 to 63, so the second fits as well.
  if ((alphaY == 1 || alphaX == 1) && std::max(alphaY, alphaX) == 4) {
    lo = -64;
    hi = 63;
  } else if (alphaY == 4 && alphaX == 4) {
    lo = -32;
    hi = 31;
  } else {
    return true;
  }
  return lo > attr->min || attr->max > hi;
}

// ---- Unit execution ---------------------------------------------------------

namespace cpu_int8_winograd_detail {

// Rounds up, so 6 channels in blocks of 4 give 2; negative counts are treated as 0.
int blocksOf(int v, int unit) {
  return (std::max(v, 0) + unit - 1) / unit;
}

// A static tensor of `shape`, zeroed; null when the backend refuses it.
std::shared_ptr<Tensor> staticZeroed(Backend* backend,
                                     const std::vector<int>& shape,
                                     ElementType type) {
  std::shared_ptr<Tensor> t(Tensor::create(shape, type));
  // An empty tensor and one above INT32_MAX bytes are refused too. The shared pointer deletes only
  // the tensor object, so whoever keeps it must release the static buffer, as Shared does in its
  // destructor.
  if (!t || t->size64() <= 0 || t->size64() > INT32_MAX ||
      !backend->onAcquireBuffer(t.get(), Static))
    return nullptr;
  std::memset(t->buffer(), 0, static_cast<size_t>(t->size()));
  return t;
}

// Byte offset of a bottom-right tile's floats in scratch slot 0.
constexpr int kEdgeOffset = 256;

// Where one tile's window starts and how it is read.
struct Window {
  // Points either straight into the input tensor or at the copy in the task's scratch; the two
  // steps hide the difference from the transforms.
  const int8_t* base;
  ptrdiff_t quadStep;  // bytes between channel quads
  ptrdiff_t rowStep;   // bytes between rows
};

}  // namespace cpu_int8_winograd_detail

// The result points into buffer, so it is valid only while this object lives and its bytes are
// unchanged.
const ConvolutionParams* OwnedConvolutionParams::get() const {
  return flatbuffers::GetRoot<ConvolutionParams>(buffer.data());
}

// Runs when the last unit sharing the weights goes away. The buffers return to the backend that
// allocated them, not to a clone's, so that backend has to outlive all the clones. Either tensor
// may be null after a failed construction.
ConvInt8WinogradUnit::Shared::~Shared() {
  for (const auto& t : {weight, bias}) {
    if (t && t->buffer() && backend)
      backend->onReleaseBuffer(t.get(), Static);
  }
}

// Selects the source and destination transforms for the axes with more than one tap. A null unit
// turns the call into a mere test, which is how the planner uses it; a given unit is changed only
// on success.
bool ConvInt8WinogradUnit::chooseTransforms(int kernelY,
                                            int kernelX,
                                            int unitY,
                                            int unitX,
                                            ConvInt8WinogradUnit* unit,
                                            Backend* backend) {
  int u = kInt8Unit, srcUnit = kInt8SrcUnit, dstXUnit = kInt8DstXUnit;
  if (backend) {
    static_cast<CPUBackend*>(backend)->int8Functions()->int8GemmUnitSizes(
        &u, &srcUnit, &dstXUnit);
  }
  const int alphaY = kernelY + unitY - 1, alphaX = kernelX + unitX - 1;
  Int8SourceTransformFn sy = nullptr, sx = nullptr;
  WinogradDestTransformFn dy = nullptr, dx = nullptr;
  if (kernelY > 1 && kernelX > 1) {
    // With two axes the x pass regroups channels into 16-lane items and the y pass converts those
    // to the kernel's source lanes. The middle layout in onExecute depends on this 16.
    sx = chooseInt8SourceTransform(alphaX, u, 16);
    sy = chooseInt8SourceTransform(alphaY, 16, srcUnit);
  } else if (kernelX > 1) {
    sx = chooseInt8SourceTransform(alphaX, u, srcUnit);
  } else if (kernelY > 1) {
    sy = chooseInt8SourceTransform(alphaY, u, srcUnit);
  }
  if (kernelY > 1)
    dy = chooseWinogradDestTransform(alphaY, unitY);
  if (kernelX > 1)
    dx = chooseWinogradDestTransform(alphaX, unitX);
  // Each axis of several taps needs both of its transforms. A 1 x 1 kernel is refused because
  // there is nothing to transform.
  if ((kernelY > 1 && (!sy || !dy)) || (kernelX > 1 && (!sx || !dx)) ||
      (kernelY <= 1 && kernelX <= 1)) {
    return false;
  }
  if (unit) {
    unit->source_y_ = sy;
    unit->source_x_ = sx;
    unit->dest_y_ = dy;
    unit->dest_x_ = dx;
  }
  return true;
}

ConvInt8WinogradUnit::ConvInt8WinogradUnit(Backend* backend,
                                           const ConvolutionParams* common,
                                           const Tensor* weights,
                                           int unitY,
                                           int unitX,
                                           bool kernelVariant)
    : CPUConvolution(common, backend),
      shared_(std::make_shared<Shared>()),
      unit_y_(unitY),
      unit_x_(unitX),
      kernel_y_(common->kernelY()),
      kernel_x_(common->kernelX()),
      oc_(common->outputCount()),
      ic_(common->inputCount()),
      kernel_variant_(kernelVariant) {
  namespace d = cpu_int8_winograd_detail;
  // Set before anything can fail, because the Shared destructor needs the backend to release
  // whichever tensor was acquired.
  shared_->backend = backend;
  threads_ = std::max(static_cast<CPUBackend*>(backend)->threadNumber(), 1);
  if (!chooseTransforms(kernel_y_, kernel_x_, unit_y_, unit_x_, this,
                        backend) ||
      oc_ < 1 || ic_ < 1) {
    valid_ = false;
    return;
  }
  makeScratch();
  WinogradInt8Attr attr;
  attr.init(unit_y_, unit_x_, common);
  auto shaped = attr.allocTransformWeight();
  const int alpha2 = attr.alphaY() * attr.alphaX();
  if (shaped)
    shared_->weight = d::staticZeroed(backend, shaped->shape(), kInt8);
  // One int32 per alpha position and padded output channel. The values stay zero, so the products
  // carry no bias.
  shared_->bias = d::staticZeroed(
      backend, {alpha2, d::blocksOf(oc_, kInt8Unit) * kInt8Unit}, kInt32);
  if (!shared_->weight || !shared_->bias) {
    UlmoPrint("Memory not enough\n");
    valid_ = false;
    return;
  }
  // The planner has tested the overflow; a weight tensor shorter than the
  // kernel clears the attribute and leaves the zeroed tensor.
  attr.transformWeight(weights, shared_->weight.get());
}

// The weights are shared rather than copied, while scratch is created anew for the thread count of
// the clone's own backend. The task count is not carried over, so the clone needs its own onResize
// before it can run.
ConvInt8WinogradUnit::ConvInt8WinogradUnit(const ConvInt8WinogradUnit& other,
                                           Backend* backend)
    : CPUConvolution(other.common_, backend),
      shared_(other.shared_),
      source_y_(other.source_y_),
      source_x_(other.source_x_),
      dest_y_(other.dest_y_),
      dest_x_(other.dest_x_),
      unit_y_(other.unit_y_),
      unit_x_(other.unit_x_),
      kernel_y_(other.kernel_y_),
      kernel_x_(other.kernel_x_),
      oc_(other.oc_),
      ic_(other.ic_),
      threads_(std::max(static_cast<CPUBackend*>(backend)->threadNumber(), 1)),
      kernel_variant_(other.kernel_variant_),
      fill_(other.fill_) {
  valid_ = other.valid_;
  makeScratch();
}

ConvInt8WinogradUnit::~ConvInt8WinogradUnit() = default;

void ConvInt8WinogradUnit::makeScratch() {
  namespace d = cpu_int8_winograd_detail;
  // Only the shapes are set up here; onResize acquires the memory behind them. The first axis is
  // the thread, so every task has a slice to itself.
  const int alpha2 = (kernel_y_ + unit_y_ - 1) * (kernel_x_ + unit_x_ - 1);
  const int icBlocks = d::blocksOf(ic_, kInt8SrcUnit);
  const int ocBlocks = d::blocksOf(oc_, kInt8Unit);
  tiles_.reset(Tensor::create(
      {threads_, alpha2, icBlocks, kInt8SrcUnit * kInt8DstXUnit}, kInt8));
  products_.reset(Tensor::create(
      {threads_, alpha2, ocBlocks, kInt8Unit * kInt8DstXUnit}, kFloat32));
  // Slot 0 also holds the destination's rows (at most 3 x 4 x 4 floats)
  // and a bottom-right tile (3 x 3 x 4 floats) after them.
  const int slot = std::max({alpha2 * ocBlocks * kInt8Unit * 4,
                             (alpha2 * icBlocks * kInt8SrcUnit + 3) / 4 * 4,
                             2 * d::kEdgeOffset});
  // The two slots are the window and the middle of a 2D source transform. With 16 alpha positions
  // and 20 input channels in 2 blocks of 16, the window takes 16 * 4 * 5 = 320 bytes and the
  // middle 16 * 2 * 16 = 512. In slot 0 the rows end by byte 192, before the edge tile at 256,
  // which ends by byte 400.
  scratch_.reset(Tensor::create({threads_, 2, slot}, kInt8));
}

ErrorCode ConvInt8WinogradUnit::onResize(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  CPUConvolution::onResize(inputs, outputs);
  const Tensor* out = outputs[0];
  // Tiles are rounded up on both axes: a 9 x 9 output with units of 2 has 5 * 5 = 25 tiles per
  // image. onExecute repeats this count and must agree with it.
  const int64_t total = int64_t{(out->length(3) + unit_x_ - 1) / unit_x_} *
                        ((out->length(2) + unit_y_ - 1) / unit_y_) *
                        out->length(0);
  const int64_t blocks = (total + kInt8DstXUnit - 1) / kInt8DstXUnit;
  // No more tasks than blocks of tiles, so that each task has at least one. An output without
  // tiles gives 0, and onExecute then returns at once.
  tasks_ = static_cast<int>(std::min<int64_t>(threads_, blocks));
  if (tasks_ <= 0)
    return Success;
  Backend* b = backend();
  for (Tensor* t : {tiles_.get(), products_.get(), scratch_.get()}) {
    if (!b->onAcquireBuffer(t, Dynamic))
      return OutOfMemory;
  }
  // All three are acquired before any is released, which keeps their memory apart. Releasing them
  // at resize leaves the memory open to reuse by other executions, so onExecute relies on no
  // content from an earlier run.
  for (Tensor* t : {tiles_.get(), products_.get(), scratch_.get()})
    b->onReleaseBuffer(t, Dynamic);
  return Success;
}

ErrorCode ConvInt8WinogradUnit::onExecute(const std::vector<Tensor*>& inputs,
                                          const std::vector<Tensor*>& outputs) {
  namespace d = cpu_int8_winograd_detail;
  if (tasks_ <= 0)
    return Success;
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int alphaY = kernel_y_ + unit_y_ - 1;
  const int alphaX = kernel_x_ + unit_x_ - 1;
  const int alpha2 = alphaY * alphaX;
  const int batch = out->length(0);
  const int ih = in->length(2), iw = in->length(3);
  const int oh = out->length(2), ow = out->length(3);
  const int tilesY = (oh + unit_y_ - 1) / unit_y_;
  const int tilesX = (ow + unit_x_ - 1) / unit_x_;
  const int64_t total = int64_t{tilesX} * tilesY * batch;
  const int64_t blocks = (total + kInt8DstXUnit - 1) / kInt8DstXUnit;
  const int icQuads = d::blocksOf(ic_, 4);
  const int icBlocks = d::blocksOf(ic_, kInt8SrcUnit);
  const int ocBlocks = d::blocksOf(oc_, kInt8Unit);
  // Input pixels: [quad][batch][row][column], through the strides (a view
  // keeps the rows of the tensor it looks into).
  const ptrdiff_t rowBytes = ptrdiff_t{in->stride(2)} * 4;
  const ptrdiff_t imageBytes = ptrdiff_t{in->stride(1)} * 4;
  // Images of one channel quad lie next to each other, so moving to the next quad skips the whole
  // batch.
  const ptrdiff_t quadBytes = imageBytes * in->length(0);
  const int64_t outArea = int64_t{oh} * ow;
  const CoreInt8FunctionTable* int8 =
      static_cast<CPUBackend*>(backend())->int8Functions();
  const Int8GemmUnitFn gemm =
      kernel_variant_ ? int8->int8GemmUnitFast : int8->int8GemmUnit;
  const int8_t* weight = shared_->weight->host<int8_t>();
  // Alpha position a = y * alphaX + x: a whole [oc / 4, ic / 16, 4, 16]
  // block per position.
  const size_t weightAlphaBytes =
      static_cast<size_t>(shared_->weight->stride(1));
  // Bytes from one alpha position to the next in the tile buffer, laid out as [alpha][input
  // block][tile][lane]. It always spans a full set of tiles, even if the last block holds fewer.
  const ptrdiff_t tileAlphaBytes =
      ptrdiff_t{icBlocks} * kInt8DstXUnit * kInt8SrcUnit;
  const bool twoD = alphaY > 1 && alphaX > 1;
  const int slot = scratch_->length(2);
  platform::ParallelFor(static_cast<size_t>(tasks_), [&](size_t task) {
    // Buffers are sliced by task and output tiles do not overlap, so the tasks need no locking.
    int8_t* tiles = tiles_->host<int8_t>() + task * tiles_->stride(0);
    float* products = products_->host<float>() + task * products_->stride(0);
    uint8_t* scratch = scratch_->host<uint8_t>() + task * scratch_->stride(0);
    int8_t* window = reinterpret_cast<int8_t*>(scratch);
    int8_t* middle = reinterpret_cast<int8_t*>(scratch + slot);
    // Lanes past the input channels are never written: their transformed
    // weights are 0, but they must not hold stale bytes either.
    std::memset(tiles, 0, static_cast<size_t>(tiles_->stride(0)));
    std::memset(middle, 0, static_cast<size_t>(slot));
    // Tasks take blocks in turn: with 4 tasks and 10 blocks, task 1 handles blocks 1, 5 and 9.
    for (int64_t block = static_cast<int64_t>(task); block < blocks;
         block += tasks_) {
      const int64_t x0 = block * kInt8DstXUnit;
      const int r =
          static_cast<int>(std::min<int64_t>(kInt8DstXUnit, total - x0));
      // Source: transformed windows of the r tiles.
      for (int i = 0; i < r; ++i) {
        const int64_t t = x0 + i;
        // Tiles count along x first, then y, then the image. With 5 x 4 tiles, t = 27 is image 1,
        // row 1, column 2, since 20 + 5 + 2 = 27.
        const int n = static_cast<int>(t / tilesX / tilesY);
        const int ty = static_cast<int>((t / tilesX) % tilesY);
        const int tx = static_cast<int>(t % tilesX);
        const int wy = ty * unit_y_ - pad_y_, wx = tx * unit_x_ - pad_x_;
        d::Window w;
        const bool inside =
            wy >= 0 && wx >= 0 && wy + alphaY <= ih && wx + alphaX <= iw;
        // The transforms read points 4 bytes apart. Input rows satisfy that directly, but the
        // points of a column lie rowBytes apart, so a kernel along y alone goes through the copy
        // even when it is fully inside.
        if (inside && alphaX > 1) {
          w.base = in->host<int8_t>() + n * imageBytes + wy * rowBytes +
                   ptrdiff_t{wx} * 4;
          w.quadStep = quadBytes;
          w.rowStep = rowBytes;
        } else {
          // Cut by the border (or a column, whose points must lie side by
          // side): copied with the fill byte around it.
          const ptrdiff_t windowQuad = ptrdiff_t{alpha2} * 4;
          std::memset(window, fill_, static_cast<size_t>(windowQuad * icQuads));
          // Clips the window to the input. With alphaX 4 and padding 1, the first tile starts at
          // wx = -1, so input columns 0 to 2 go to window columns 1 to 3 and column 0 keeps the
          // fill byte.
          const int y0 = std::max(wy, 0), y1 = std::min(wy + alphaY, ih);
          const int c0 = std::max(wx, 0), c1 = std::min(wx + alphaX, iw);
          // The test c0 < c1 skips a window lying wholly beside the input, where the copy length
          // would otherwise be negative.
          for (int q = 0; q < icQuads && c0 < c1; ++q) {
            for (int y = y0; y < y1; ++y) {
              std::memcpy(window + q * windowQuad +
                              ptrdiff_t{(y - wy) * alphaX + (c0 - wx)} * 4,
                          in->host<int8_t>() + q * quadBytes + n * imageBytes +
                              y * rowBytes + ptrdiff_t{c0} * 4,
                          static_cast<size_t>(c1 - c0) * 4);
            }
          }
          w.base = window;
          w.quadStep = windowQuad;
          w.rowStep = ptrdiff_t{alphaX} * 4;
        }
        // Tiles are interleaved inside an input block, kInt8SrcUnit bytes each, so that one kernel
        // call can handle all r of them.
        int8_t* dst = tiles + ptrdiff_t{i} * kInt8SrcUnit;
        if (twoD) {
          // Rows along x into 16-lane blocks [block][x][y][16], then
          // columns along y into the tile slots.
          const size_t midBlock = static_cast<size_t>(alpha2) * 16;
          for (int y = 0; y < alphaY; ++y) {
            // The outputs of a row are spread alphaY * 16 bytes apart, with row y at offset y *
            // 16. That puts the four points of each column side by side, as the following y pass
            // needs. Four channel quads fill one 16-lane block.
            source_x_(w.base + y * w.rowStep, middle + y * 16,
                      static_cast<size_t>(w.quadStep),
                      static_cast<size_t>(alphaY) * 16, midBlock,
                      static_cast<size_t>(icQuads));
          }
          for (int x = 0; x < alphaX; ++x) {
            // Column x starts at alpha position x and its results are alphaX positions apart,
            // which yields the order y * alphaX + x used for the weights.
            source_y_(middle + x * alphaY * 16, dst + x * tileAlphaBytes,
                      midBlock, static_cast<size_t>(alphaX * tileAlphaBytes),
                      kInt8DstXUnit * kInt8SrcUnit,
                      static_cast<size_t>(icBlocks));
          }
        } else {
          // With a single transformed axis the quads go straight from the window to the tile
          // slots, without the middle buffer.
          const Int8SourceTransformFn f = alphaX > 1 ? source_x_ : source_y_;
          // A row's points are 4 bytes apart; a copied column's too.
          f(w.base, dst, static_cast<size_t>(w.quadStep),
            static_cast<size_t>(tileAlphaBytes), kInt8DstXUnit * kInt8SrcUnit,
            static_cast<size_t>(icQuads));
        }
      }
      // Products per alpha position, as floats without requantising.
      const ptrdiff_t productAlpha = ptrdiff_t{ocBlocks} * kInt8Unit * r;
      // Products are packed for the actual r tiles, so their spacing shrinks in a short last
      // block, unlike that of the source tiles. The reads below use the same r.
      for (int a = 0; a < alpha2; ++a) {
        Int8PostParameters post;
        post.scale = nullptr;
        post.bias = shared_->bias->host<int32_t>() +
                    ptrdiff_t{a} * ocBlocks * kInt8Unit;
        post.roundPositive = 0.5f;
        post.roundNegative = -0.5f;
        // The destination is passed as bytes although floats are written, and its step is
        // therefore in bytes too: kInt8Unit * r floats of 4 bytes per output block.
        gemm(reinterpret_cast<int8_t*>(products + a * productAlpha),
             tiles + a * tileAlphaBytes, weight + a * weightAlphaBytes,
             static_cast<size_t>(icBlocks),
             static_cast<size_t>(kInt8Unit) * r * 4,
             static_cast<size_t>(ocBlocks), &post, static_cast<size_t>(r));
      }
      // Destination: unitY x unitX floats per tile and channel quad.
      float* rowsBuffer = reinterpret_cast<float*>(scratch);
      float* edge = reinterpret_cast<float*>(scratch + d::kEdgeOffset);
      for (int i = 0; i < r; ++i) {
        const int64_t t = x0 + i;
        const int n = static_cast<int>(t / tilesX / tilesY);
        const int oy = static_cast<int>((t / tilesX) % tilesY) * unit_y_;
        const int ox = static_cast<int>(t % tilesX) * unit_x_;
        // The part of the tile that lies in the output. With a height of 5 and unit 2, the third
        // tile starts at row 4 and has 1 valid row.
        const int vy = std::min(unit_y_, oh - oy);
        const int vx = std::min(unit_x_, ow - ox);
        const bool whole = vy == unit_y_ && vx == unit_x_;
        for (int q = 0; q < ocBlocks; ++q) {
          // First product of this quad and tile, at alpha position 0; the other positions follow
          // productAlpha floats apart.
          const float* m = products + q * kInt8Unit * r + i * kInt8Unit;
          float* o =
              out->host<float>() +
              ((int64_t{q} * batch + n) * outArea + int64_t{oy} * ow + ox) * 4;
          // A whole tile is written in place. A cut one goes to the edge buffer first, because the
          // transforms always write full units and would run past the row or the image.
          float* target = whole ? o : edge;
          const size_t rowStep = whole ? static_cast<size_t>(ow) * 4
                                       : static_cast<size_t>(unit_x_) * 4;
          if (twoD) {
            // The y pass reduces alphaY products to unitY rows, each still holding alphaX points.
            // The x pass then reduces every row to unitX pixels in the target.
            dest_y_(m, rowsBuffer, static_cast<size_t>(alphaX * productAlpha),
                    static_cast<size_t>(productAlpha),
                    static_cast<size_t>(alphaX) * 4, 4,
                    static_cast<size_t>(alphaX));
            dest_x_(rowsBuffer, target, 4, static_cast<size_t>(alphaX) * 4, 4,
                    rowStep, static_cast<size_t>(unit_y_));
          } else if (alphaX > 1) {
            dest_x_(m, target, static_cast<size_t>(productAlpha), 0, 4, 0, 1);
          } else {
            // For a column the outputs belong in successive rows, so the unit stride is the row
            // step.
            dest_y_(m, target, static_cast<size_t>(productAlpha), 0, rowStep, 0,
                    1);
          }
          if (!whole) {
            // Copies only the valid rows and pixels out of the edge tile; the rest of it is
            // dropped.
            for (int y = 0; y < vy; ++y) {
              std::memcpy(o + int64_t{y} * ow * 4, edge + y * unit_x_ * 4,
                          static_cast<size_t>(vx) * 4 * sizeof(float));
            }
          }
        }
      }
    }
  });
  return Success;
}

bool ConvInt8WinogradUnit::onClone(Backend* backend,
                                   const Op* op,
                                   Execution** dst) {
  // A null dst merely asks whether cloning is supported. Otherwise the caller receives a new unit
  // that it owns.
  if (!dst)
    return true;
  *dst = new ConvInt8WinogradUnit(*this, backend);
  return true;
}

// ---- Planner ----------------------------------------------------------------

namespace cpu_int8_winograd_detail {

struct Segment {
  int first;
  int length;
};

// Segments of 3 taps from the start (the last one shorter), or one per tap.
std::vector<Segment> cutAxis(int extent, bool threes) {
  std::vector<Segment> out;
  const int step = threes ? 3 : 1;
  for (int i = 0; i < extent; i += step)
    out.push_back({i, std::min(step, extent - i)});
  return out;
}

}  // namespace cpu_int8_winograd_detail

std::shared_ptr<OwnedConvolutionParams> ConvInt8Winograd::makeUnitParams(
    const ConvolutionParams* common,
    const std::vector<int>& kernel,
    int inputCount,
    const std::vector<int>& pads) {
  // Serialized parameters cannot be resized in place, so they are unpacked, changed and packed
  // again.
  ConvolutionParamsT t;
  common->UnPackTo(&t);
  t.kernelY = kernel[0];
  t.kernelX = kernel[1];
  t.inputCount = inputCount;
  // Anything other than exactly two pads leaves the original padding settings as they are.
  if (pads.size() == 2) {
    t.padY = pads[0];
    t.padX = pads[1];
    t.padMode = 0;
    t.pads.clear();  // the list would override the pair
  }
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(ConvolutionParams::Pack(fbb, &t));
  auto owned = std::make_shared<OwnedConvolutionParams>();
  // The bytes are copied out because the builder frees its own memory on return.
  owned->buffer.assign(fbb.GetBufferPointer(),
                       fbb.GetBufferPointer() + fbb.GetSize());
  return owned;
}

// Copies one rectangle of taps out of every kernel plane into a tensor of its own. Returns 0 on
// success and 1 when there is no memory, in which case out is left unchanged.
int ConvInt8Winograd::extractSubKernel(const int8_t* weights,
                                       std::shared_ptr<Tensor>* out,
                                       const ConvolutionParams* common,
                                       int inputCount,
                                       Backend* backend,
                                       const ConvInt8WinogradUnitSpec& cut) {
  const int oc = common->outputCount();
  const int ky = common->kernelY(), kx = common->kernelX();
  std::unique_ptr<Tensor> t(
      Tensor::create({oc, inputCount, cut.rows, cut.columns}, kInt8));
  if (!t || !backend->onAcquireBuffer(t.get(), Static)) {
    UlmoPrint("Memory not enough\n");
    return 1;
  }
  int8_t* dst = t->host<int8_t>();
  const int64_t planes = int64_t{oc} * inputCount;
  for (int64_t i = 0; i < planes; ++i) {
    for (int r = 0; r < cut.rows; ++r) {
      // The source is dense, ky * kx bytes per plane, while the destination follows its strides.
      // In a 5 x 5 kernel, a cut starting at row 3, column 0 reads from offset 15 and then 20.
      std::memcpy(dst + i * t->stride(1) + r * t->stride(2),
                  weights + i * ky * kx + (cut.y0 + r) * kx + cut.x0,
                  static_cast<size_t>(cut.columns));
    }
  }
  *out = std::shared_ptr<Tensor>(t.release(), [backend](Tensor* p) {
    // The buffer goes back before the tensor is deleted. The backend is captured as a plain
    // pointer and must outlive every holder of the sub-kernel.
    backend->onReleaseBuffer(p, Static);
    delete p;
  });
  return 0;
}

// Compares up to three ways of cutting the kernel with the direct convolution by number of
// multiplications. Returns true and fills units only if one is cheaper; otherwise units is left
// alone.
bool ConvInt8Winograd::chooseUnits(
    const Convolution2D* conv,
    const Tensor* input,
    const Tensor* weights,
    const Tensor* output,
    Backend* backend,
    std::vector<ConvInt8WinogradUnitSpec>* units) {
  namespace d = cpu_int8_winograd_detail;
  const ConvolutionParams* common = conv ? conv->common() : nullptr;
  const auto& attr = TensorUtils::describe(input)->quantAttr;
  if (!common || !attr || common->dilateX() != 1 || common->dilateY() != 1 ||
      common->strideX() != 1 || common->strideY() != 1) {
    return false;
  }
  // The units' sums are added over one image per channel quad; batches
  // above 1 take the direct path.
  if (input->length(0) > 1)
    return false;
  const int ky = common->kernelY(), kx = common->kernelX();
  const int oc = common->outputCount(), ic = input->length(1);
  const int oh = output->length(2), ow = output->length(3);
  // The weights must match the kernel exactly, since extractSubKernel computes its offsets from
  // these sizes without further checks.
  if (ky < 1 || kx < 1 || oc < 1 || ic < 1 || oh < 1 || ow < 1 || !weights ||
      weights->elementSize() != int64_t{oc} * ic * ky * kx) {
    return false;
  }
  // The tiles' padding reads the input zero point: it must lie in the
  // range the transforms take as well.
  const QuantParams* q = conv->int8Params();
  const float zero = q ? static_cast<float>(q->zeroPoint()) : 0.0f;
  auto rangeUnfit = [&](int alphaY, int alphaX) {
    if (WinogradInt8Attr::inputRangeUnfit(input, alphaY, alphaX))
      return true;
    // The bounds mirror those of inputRangeUnfit: -32 to 31 for two transformed axes, -64 to 63
    // for one.
    const float bound = alphaY > 1 && alphaX > 1 ? 32.0f : 64.0f;
    return zero < -bound || zero > bound - 1.0f;
  };
  // Costs count multiplications only; the transforms themselves are left out. Floats avoid integer
  // overflow for large layers.
  const float direct = float(ow) * oh * kx * ky * ic * oc;
  float best = direct;
  bool chosen = false;
  // Each pair says whether rows and columns are cut in threes: both axes, columns only, then rows
  // only.
  const bool plans[3][2] = {{true, true}, {false, true}, {true, false}};
  for (const auto& plan : plans) {
    std::vector<ConvInt8WinogradUnitSpec> list;
    float cost = 0.0f;
    bool valid = true;
    for (const d::Segment& row : d::cutAxis(ky, plan[0])) {
      for (const d::Segment& column : d::cutAxis(kx, plan[1])) {
        ConvInt8WinogradUnitSpec cut{row.first,     row.length, column.first,
                                     column.length, 1,          1};
        // The unit is chosen so that alpha becomes 4: three taps give 2 and two taps give 3. A
        // single tap keeps unit 1 and is not transformed.
        cut.unitY = row.length == 1 ? 1 : 5 - row.length;
        cut.unitX = column.length == 1 ? 1 : 5 - column.length;
        const int alphaY = row.length + cut.unitY - 1;
        const int alphaX = column.length + cut.unitX - 1;
        // A single-tap cell is costed as a plain 1 x 1 convolution and needs no range or overflow
        // test.
        if (cut.unitY == 1 && cut.unitX == 1) {
          cost += float(ow) * oh * ic * oc;
        } else {
          std::shared_ptr<Tensor> sub;
          // The order matters for cost: the sub-kernel is allocated and copied only after the
          // transforms exist and the input range fits. It serves the overflow test alone and is
          // released at the end of the iteration.
          valid = ConvInt8WinogradUnit::chooseTransforms(
                      row.length, column.length, cut.unitY, cut.unitX, nullptr,
                      backend) &&
                  !rangeUnfit(alphaY, alphaX) &&
                  extractSubKernel(weights->host<int8_t>(), &sub, common, ic,
                                   backend, cut) == 0;
          if (valid) {
            auto params =
                makeUnitParams(common, {row.length, column.length}, ic, {});
            valid = !WinogradInt8Attr::weightOverflows(
                sub.get(), cut.unitY, cut.unitX, params->get());
          }
          // One unusable segment rejects the whole plan, because the segments are only correct as
          // a complete sum.
          if (!valid)
            break;
          // For a 3 x 3 kernel on an 8 x 8 output, per channel pair, direct costs 576. Cutting
          // both axes in threes costs 4 * 4 tiles * 16 = 256, and cutting columns alone costs 3 *
          // 4 * 8 * 4 = 384, so the first wins.
          cost += float((ow + cut.unitX - 1) / cut.unitX) *
                  float((oh + cut.unitY - 1) / cut.unitY) * alphaX * alphaY *
                  ic * oc;
        }
        list.push_back(cut);
      }
      if (!valid)
        break;
    }
    // The comparison is strict, so a tie stays with the direct path or the earlier plan.
    if (valid && cost < best) {
      best = cost;
      *units = std::move(list);
      chosen = true;
    }
  }
  return chosen;
}

}  // namespace Ulmo
