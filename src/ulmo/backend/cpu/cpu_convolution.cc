/*
 * Builds and runs convolutions on packed NC4HW4 tensors. The factory checks the op, takes its
 * weights as floats or 8-bit values, splits grouped ops, and picks a pointwise, Winograd or tiled
 * execution from the shapes. The tiled path comes in two forms, one packing constant weights once
 * at construction and one packing weight inputs on each run; both pass input, packed weights and
 * padded bias in that order to a shared implementation. Resize must come before execute: it
 * reserves scratch memory and builds the closure that execute then runs, in parallel when there
 * are several tiles and threads.
 */
#include "ulmo/backend/cpu/cpu_convolution.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_int8.h"
#include "ulmo/backend/cpu/cpu_conv_winograd.h"
#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_convolution_detail {

// Rounds a non-negative count up to a multiple of a positive unit: 10 with unit 4 is 13 / 4 * 4 =
// 12, while 12 stays 12.
int roundUp(int v, int unit) {
  return (v + unit - 1) / unit * unit;
}

// Gives null when the op has no convolution table, so the result has to be checked before it is
// read.
const ConvolutionParams* commonOf(const Op* op) {
  const Convolution2D* conv = mainAsConvolution2D(op);
  return conv ? conv->common() : nullptr;
}

// A plain copy of the parameters, so that a resize may swap the two axes without touching the op.
// The defaults describe a 1x1 kernel, used when there are no parameters.
struct Kernel {
  int kx = 1, ky = 1, sx = 1, sy = 1, dx = 1, dy = 1;
};

Kernel kernelOf(const ConvolutionParams* c) {
  Kernel k;
  if (c) {
    k.kx = c->kernelX();
    k.ky = c->kernelY();
    k.sx = c->strideX();
    k.sy = c->strideY();
    k.dx = c->dilateX();
    k.dy = c->dilateY();
  }
  return k;
}

// The strides are divisors in the tiled path's column ranges, and a kernel side below 1 would
// leave a pixel without taps, so both are refused up front.
bool kernelIsSound(const Kernel& k) {
  return k.kx >= 1 && k.ky >= 1 && k.sx >= 1 && k.sy >= 1 && k.dx >= 1 &&
         k.dy >= 1;
}

// Copies `count` channels between NC4HW4 tensors of `batch` x `area`
// pixels, from channel `srcFirst` of a tensor of `srcChannels` to channel
// `dstFirst` of one of `dstChannels`.
void copyChannels(float* dst,
                  int dstChannels,
                  int dstFirst,
                  const float* src,
                  int srcChannels,
                  int srcFirst,
                  int count,
                  int batch,
                  int64_t area) {
  (void)dstChannels;
  (void)srcChannels;
  // Floats in one quad of channels over the whole batch: 2 images of 6 pixels give 48.
  const int64_t plane = batch * area * 4;
  for (int c = 0; c < count; ++c) {
    // Source and destination may sit at different lanes, since a group need not start on a
    // multiple of 4. Channels 3, 4 and 5 are lane 3 of quad 0, then lanes 0 and 1 of quad 1.
    const int s = srcFirst + c, d = dstFirst + c;
    const float* sp = src + (s / 4) * plane + s % 4;
    float* dp = dst + (d / 4) * plane + d % 4;
    // Steps of 4 write a single lane, so channels of a neighbouring group in the same quad keep
    // their values.
    for (int64_t i = 0; i < batch * area; ++i)
      dp[4 * i] = sp[4 * i];
  }
}

// The Winograd unit is chosen as for one thread whatever the backend runs:
// the unit decides the rounding, and a model must give the same bits at
// every thread count.
constexpr int kWinogradUnitThreads = 1;

}  // namespace cpu_convolution_detail

namespace ccd = cpu_convolution_detail;

// ---- Base -----------------------------------------------------------------

CPUConvolution::Resource::~Resource() {
  // Clones share this object, so the memory goes back when the last holder is destroyed. The
  // backend that allocated it must still exist then. Tensors that never got memory are skipped.
  for (const auto& t : {weight, bias}) {
    if (t && t->host<void>() && backend)
      backend->onReleaseBuffer(t.get(), Static);
  }
}

// The parameters are kept by pointer, so the op's bytes must outlive the execution.
CPUConvolution::CPUConvolution(const ConvolutionParams* common,
                               Backend* backend)
    : Execution(backend), common_(common) {}

// The padding depends on the actual input and output sizes, so it is worked out again at each
// resize; derived classes call this before reading pad_x_ and pad_y_.
ErrorCode CPUConvolution::onResize(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) {
  const auto pad =
      ConvolutionCommon::computePad(inputs[0], outputs[0], common_);
  pad_x_ = pad.first;
  pad_y_ = pad.second;
  return Success;
}

std::vector<float> CPUConvolution::clampParameters(
    const ConvolutionParams* common) {
  // Entries 2 and 3 are the lower and upper output bounds. The defaults leave finite values alone;
  // relu raises the lower bound to 0, and relu6 sets both, so it decides when both flags are on.
  std::vector<float> post = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
  if (common && common->relu())
    post[2] = 0.0f;
  if (common && common->relu6()) {
    post[2] = 0.0f;
    post[3] = 6.0f;
  }
  return post;
}

// Stores the bias in static memory, padded with zeros to whole packs because the kernels work on
// full packs of outputs. With 6 values for 10 outputs and a pack of 4, room for 12 is made and the
// last 6 are zero. On failure the resource is left without a bias tensor.
bool CPUConvolution::createBiasTensor(Resource* resource,
                                      const float* bias,
                                      int count,
                                      int outputCount) {
  auto* cpu = static_cast<CPUBackend*>(resource->backend);
  const CoreFunctionTable* core = cpu->functions();
  const int bytes = core->bytes;
  const int n = ccd::roundUp(std::max({count, outputCount, 0}), core->pack);
  // A resource that already has a bias gives its memory back before the tensor is replaced; after
  // the reset nothing would refer to it.
  if (resource->bias && resource->bias->host<void>())
    cpu->onReleaseBuffer(resource->bias.get(), Static);
  resource->bias.reset(Tensor::create({n * bytes}, kUInt8));
  if (!cpu->onAcquireBuffer(resource->bias.get(), Static)) {
    UlmoPrint("Error for alloc memory for Alloc Bias\n");
    resource->bias.reset();
    return false;
  }
  uint8_t* dst = resource->bias->host<uint8_t>();
  if (count > 0 && bias) {
    // Four-byte elements are the floats themselves and are copied; narrower elements go through
    // the table's conversion.
    if (bytes > 3)
      std::memcpy(dst, bias, static_cast<size_t>(count) * bytes);
    else
      core->convertFromFloat(bias, dst, static_cast<size_t>(count));
  }
  std::memset(dst + static_cast<size_t>(std::max(count, 0)) * bytes, 0,
              static_cast<size_t>(n - std::max(count, 0)) * bytes);
  return true;
}

// ---- Dense tiled ----------------------------------------------------------

CPUDenseConvolutionImpl::CPUDenseConvolutionImpl(
    const ConvolutionParams* common,
    Backend* backend)
    : CPUConvolution(common, backend) {}

CPUDenseConvolutionImpl::~CPUDenseConvolutionImpl() = default;

// Plans the work as tiles of eP output pixels, numbered through all images of the batch. The
// shapes, padding and scratch address are frozen into run_, so a change of shape needs another
// resize.
ErrorCode CPUDenseConvolutionImpl::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  CPUConvolution::onResize(inputs, outputs);
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctionTable* core = cpu->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  ccd::Kernel k = ccd::kernelOf(common_);
  if (!ccd::kernelIsSound(k))
    return InputDataError;
  const int batch = in->length(0), ic = in->length(1);
  int ih = in->length(2), iw = in->length(3);
  const int oc = out->length(1);
  int oh = out->length(2), ow = out->length(3);
  int padX = pad_x_, padY = pad_y_;
  // A column (width 1 everywhere) runs as a row: longer runs per kernel tap.
  // With a kernel width of 1 the reduction order stays the weights' order.
  if (oh > 1 && ow == 1 && iw == 1 && k.kx == 1) {
    // All values tied to an axis swap together. With both widths equal to 1, the pixels lie in
    // memory in the same order either way, so no data moves.
    std::swap(ih, iw);
    std::swap(oh, ow);
    std::swap(k.sx, k.sy);
    std::swap(k.dx, k.dy);
    std::swap(k.kx, k.ky);
    std::swap(padX, padY);
  }
  // Depth of the matrix product: the input values that feed one output pixel. 5 channels under a
  // 3x3 kernel give 45.
  const int l = ic * k.kx * k.ky;
  const int64_t pixels = int64_t{batch} * oh * ow;
  const int threads = std::max(1, cpu->threadNumber());
  // Rounded up so a short last tile counts: 286 pixels in tiles of 16 make 18 tiles, the last with
  // 14 pixels. There are never more workers than tiles.
  tile_count_ = static_cast<int>((pixels + eP - 1) / eP);
  iterations_ = std::min(threads, tile_count_);
  // Cleared before the early return, so an empty shape leaves execute with nothing to do instead
  // of a closure from an earlier resize.
  run_ = nullptr;
  if (pixels == 0 || l == 0)
    return Success;
  // One tile buffer per worker, reused for all the tiles that worker handles.
  tiles_.reset(
      Tensor::create({iterations_, eP * ccd::roundUp(l, lP)}, kFloat32));
  if (!cpu->onAcquireBuffer(tiles_.get(), Dynamic))
    return OutOfMemory;
  float* tileBase = tiles_->host<float>();
  // Released right after the acquire so that buffers planned later can share the memory. The
  // closure keeps the address and fills the tile during execution, so its contents last no longer
  // than this op's run.
  cpu->onReleaseBuffer(tiles_.get(), Dynamic);

  const std::vector<float> post = clampParameters(common_);
  const int tileCount = tile_count_, iterations = iterations_;
  // Upper bound on the runs of one tile, which sizes the arrays below. With eP 16 and ow 7, the
  // tile starting at pixel 48 touches rows 6 to 9 with 1, 7, 7 and 1 pixels: four rows, equal to
  // 16 / 7 + 2. Each row can add one run per kernel tap.
  const int runsPerTile = k.kx * k.ky * (eP / std::max(1, ow) + 2);
  const auto pack = core->packMatMulA;
  const auto full = core->packedMatMul;
  const auto remain = core->packedMatMulRemain;
  // The run body, bound to the tensors' memory at execution.
  run_ = [=](int t, const float* src, const float* weights, const float* bias,
             float* dst) {
    // Workers write to separate slices of the scratch, so they need no locking.
    float* tile = tileBase + static_cast<int64_t>(t) * eP * ccd::roundUp(l, lP);
    std::vector<const float*> sources(runsPerTile);
    std::vector<int32_t> el(4 * static_cast<size_t>(runsPerTile));
    // In order: bytes between depth rows of the tile, depth, output channels, and bytes between
    // output quads. The last covers the whole batch, since a quad's plane holds all images.
    const size_t parameter[6] = {
        static_cast<size_t>(eP) * sizeof(float),
        static_cast<size_t>(l),
        static_cast<size_t>(oc),
        static_cast<size_t>(pixels) * 4 * sizeof(float),
        0,
        0};
    const int64_t inPlane = int64_t{ih} * iw;
    // Tiles are dealt out in turn: with 18 tiles and 4 workers, worker 1 takes 1, 5, 9, 13 and 17.
    // Tiles cover disjoint output pixels, so the workers' writes do not overlap.
    for (int h = t; h < tileCount; h += iterations) {
      const int64_t m = int64_t{h} * eP;
      const int o = static_cast<int>(std::min<int64_t>(eP, pixels - m));
      int count = 0;
      int64_t covered = 0;
      // Here r counts output rows through the whole batch, so a tile may begin in one image and
      // end in the next; dividing by oh gives the image, and the remainder the row in it.
      for (int64_t r = m / ow; r <= (m + o - 1) / ow; ++r) {
        const int b = static_cast<int>(r / oh), oy = static_cast<int>(r % oh);
        // The part of this row inside the tile, as the half-open range [c0, c1). For the tile
        // starting at pixel 48 with ow 7, row 6 gives [6, 7) and row 9 gives [0, 1).
        const int c0 = static_cast<int>(std::max(m, r * ow) - r * ow);
        const int c1 = static_cast<int>(std::min(m + o, (r + 1) * ow) - r * ow);
        const int iy0 = oy * k.sy - padY;
        for (int ky = 0; ky < k.ky; ++ky) {
          const int iy = iy0 + ky * k.dy;
          if (iy < 0 || iy >= ih)
            continue;
          for (int kx = 0; kx < k.kx; ++kx) {
            // Columns whose input column ox * sx - padX + kx * dx is inside.
            const int off = kx * k.dx - padX;
            // First output column whose input column is not negative, by rounding -off / sx up.
            // With padding 1 and stride 2, tap 0 has off -1 and first 1, which reads input column
            // 1.
            int first = off >= 0 ? 0 : (-off + k.sx - 1) / k.sx;
            // The negative case is separate because integer division truncates towards zero: -1 /
            // 2 is 0 and would admit column 0. With iw 5, off -1 and stride 2, last is 5 / 2 = 2,
            // which reads column 3.
            int last = iw - 1 - off < 0 ? -1 : (iw - 1 - off) / k.sx;
            first = std::max(first, c0);
            last = std::min(last, c1 - 1);
            if (last < first)
              continue;
            const int ix = first * k.sx + off;
            sources[count] = src + (b * inPlane + int64_t{iy} * iw + ix) * 4;
            // A run is described by its length in pixels, its channels, its first pixel within the
            // tile and its first depth row. The depth row follows the [kernel][ic] order of the
            // reordered weights; another order here would pair inputs with the wrong weights.
            el[4 * count] = last - first + 1;
            el[4 * count + 1] = ic;
            el[4 * count + 2] = static_cast<int32_t>(r * ow + first - m);
            el[4 * count + 3] = (ky * k.kx + kx) * ic;
            // Counts the pixel and tap pairs that get written. A tile of 16 pixels under a 3x3
            // kernel needs 144; with fewer, some cells would still hold values from earlier use,
            // so the tile is cleared before packing. Depth padding from lP above 1 needs the same
            // clearing.
            covered += last - first + 1;
            ++count;
          }
        }
      }
      // Taps that fell into the padding leave their cells to the zeros.
      if (covered < int64_t{o} * k.kx * k.ky || lP != 1)
        std::memset(tile, 0, sizeof(float) * eP * ccd::roundUp(l, lP));
      // When all taps fall into the padding there is nothing to pack, and the product runs on the
      // zeroed tile.
      if (count > 0) {
        // Number of runs, pixels between the input's channel quads, tile width and horizontal
        // stride.
        const int32_t info[4] = {count, static_cast<int32_t>(batch * inPlane),
                                 eP, k.sx};
        pack(tile, sources.data(), info, el.data());
      }
      // The full kernel handles exactly eP pixels; a shorter last tile goes to the variant that
      // takes the pixel count, so it does not write past the tile's share of the output.
      if (o == eP)
        full(dst + m * 4, tile, weights, parameter, post.data(), bias);
      else
        remain(dst + m * 4, tile, weights, o, parameter, post.data(), bias);
    }
  };
  return Success;
}

// Memory addresses are fetched at each run and passed to the closure, so the tensors may move
// between runs as long as their shapes stay the same. Inputs 1 and 2 must already be packed
// weights and padded bias.
ErrorCode CPUDenseConvolutionImpl::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  if (!run_)
    return Success;
  const float* src = inputs[0]->host<float>();
  const float* weights = inputs[1]->host<float>();
  const float* bias = inputs[2]->host<float>();
  float* dst = outputs[0]->host<float>();
  if (iterations_ <= 1) {
    run_(0, src, weights, bias, dst);
    return Success;
  }
  platform::ParallelFor(iterations_, [&](size_t t) {
    run_(static_cast<int>(t), src, weights, bias, dst);
  });
  return Success;
}

// Copies bias and weights into packed storage, so the caller's arrays may be freed once
// construction is over. A failure leaves valid_ false, which has to be checked before use.
CPUDenseConvolution::CPUDenseConvolution(const ConvolutionParams* common,
                                         Backend* backend,
                                         const float* weights,
                                         int weightCount,
                                         const float* bias,
                                         int biasCount,
                                         int outputCount)
    : Execution(backend),
      resource_(std::make_shared<CPUConvolution::Resource>(backend)),
      common_(common),
      impl_(std::make_unique<CPUDenseConvolutionImpl>(common, backend)) {
  valid_ = CPUConvolution::createBiasTensor(resource_.get(), bias, biasCount,
                                            outputCount);
  if (!valid_)
    return;
  auto* cpu = static_cast<CPUBackend*>(backend);
  const CoreFunctionTable* core = cpu->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int oc = outputCount;
  const int kernel = common ? common->kernelX() * common->kernelY() : 1;
  // The weights must form a whole number of input channels. The tests for values below 1 come
  // first and keep the remainder from dividing by zero.
  if (oc < 1 || kernel < 1 || weightCount % (oc * kernel) != 0) {
    UlmoPrint("Convolution weights: %d values for %d outputs\n", weightCount,
              oc);
    valid_ = false;
    return;
  }
  // The input channels follow from the weight count: 144 weights for 4 outputs and a 3x3 kernel
  // give 4. Resize compares the input against this number.
  ic_ = weightCount / oc / kernel;
  const int l = ic_ * kernel;
  // Both dimensions are rounded up because packing writes whole blocks of hP outputs and lP depth
  // values.
  resource_->weight.reset(
      Tensor::create({ccd::roundUp(oc, hP) * ccd::roundUp(l, lP)}, kFloat32));
  std::unique_ptr<Tensor> reordered(Tensor::create({oc * l}, kFloat32));
  if (!cpu->onAcquireBuffer(resource_->weight.get(), Static)) {
    resource_->weight.reset();
    valid_ = false;
    return;
  }
  // The packed weight tensor already acquired needs no release here; the resource's destructor
  // does it.
  if (!cpu->onAcquireBuffer(reordered.get(), Static)) {
    valid_ = false;
    return;
  }
  // [oc][ic][kernel] to [oc][kernel][ic]: the tile packs input channels of
  // one kernel tap next to each other.
  float* r = reordered->host<float>();
  // With 2 input channels and 9 taps, the weight of output 0, channel 1, tap 3 moves from index 1
  // * 9 + 3 = 12 to 3 * 2 + 1 = 7.
  for (int o = 0; o < oc; ++o) {
    for (int c = 0; c < ic_; ++c) {
      for (int k = 0; k < kernel; ++k)
        r[o * l + k * ic_ + c] = weights[(o * ic_ + c) * kernel + k];
    }
  }
  core->packMatMulB(resource_->weight->host<float>(), r, oc, l, true);
  cpu->onReleaseBuffer(reordered.get(), Static);
}

// Used for clones: the packed weights are shared, while the implementation is new, so each clone
// keeps its own tile plan and must be resized itself.
CPUDenseConvolution::CPUDenseConvolution(
    std::shared_ptr<CPUConvolution::Resource> resource,
    const ConvolutionParams* common,
    int ic,
    Backend* backend)
    : Execution(backend),
      resource_(std::move(resource)),
      common_(common),
      impl_(std::make_unique<CPUDenseConvolutionImpl>(common, backend)),
      ic_(ic) {}

ErrorCode CPUDenseConvolution::onResize(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  // Weights made for other input channels would be read past their end.
  if (inputs[0]->length(1) != ic_)
    return InputDataError;
  // The order is the one the implementation expects, and the list is kept for execution.
  impl_inputs_ = {inputs[0], resource_->weight.get(), resource_->bias.get()};
  return impl_->onResize(impl_inputs_, outputs);
}

ErrorCode CPUDenseConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  // Only the data tensor may differ from the one given at resize. The weight and bias entries were
  // set there, so a resize must have come first.
  impl_inputs_[0] = inputs[0];
  return impl_->onExecute(impl_inputs_, outputs);
}

// A null dst merely asks whether cloning is possible. The clone holds a reference to the resource,
// so it stays usable after its source is destroyed.
bool CPUDenseConvolution::onClone(Backend* backend,
                                  const Op* op,
                                  Execution** dst) {
  if (!valid_)
    return false;
  if (!dst)
    return true;
  *dst = new CPUDenseConvolution(resource_, common_, ic_, backend);
  return true;
}

// ---- Weights as inputs ----------------------------------------------------

CPUConvolutionInputWeights::CPUConvolutionInputWeights(
    const ConvolutionParams* common,
    Backend* backend)
    : Execution(backend),
      common_(common),
      impl_(std::make_unique<CPUDenseConvolutionImpl>(common, backend)) {}

CPUConvolutionInputWeights::~CPUConvolutionInputWeights() = default;

// Plans buffers for weights whose values are known only at execution. The order of acquires and
// releases decides which buffers may share memory, so it has to match the order in which execution
// uses them.
ErrorCode CPUConvolutionInputWeights::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctionTable* core = cpu->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int pack = core->pack;
  oc_ = outputs[0]->length(1);
  ic_ = inputs[0]->length(1);
  kernel_ = common_ ? common_->kernelX() * common_->kernelY() : 1;
  const int l = ic_ * kernel_;
  // The weights must hold oc x ic x kernel values: fewer would be read past.
  if (inputs.size() < 2 || inputs[1]->elementSize() < oc_ * l || l < 1)
    return InputDataError;
  packed_.reset(
      Tensor::create({ccd::roundUp(oc_, hP) * ccd::roundUp(l, lP)}, kFloat32));
  reordered_.reset(Tensor::create({oc_ * l}, kFloat32));
  if (!cpu->onAcquireBuffer(packed_.get(), Dynamic))
    return OutOfMemory;
  if (!cpu->onAcquireBuffer(reordered_.get(), Dynamic)) {
    cpu->onReleaseBuffer(packed_.get(), Dynamic);
    return OutOfMemory;
  }
  padded_bias_.reset();
  bias_ = nullptr;
  const int padded = ccd::roundUp(oc_, pack);
  // A bias that already fills whole packs is used in place; otherwise a padded buffer is planned.
  // For 6 outputs and a pack of 4, a bias of 8 values is taken directly and one of 6 is copied.
  if (inputs.size() >= 3 && inputs[2]->elementSize() % pack == 0 &&
      inputs[2]->elementSize() >= padded) {
    bias_ = inputs[2];
  } else {
    padded_bias_.reset(Tensor::create({padded}, kFloat32));
    if (!cpu->onAcquireBuffer(padded_bias_.get(), Dynamic)) {
      cpu->onReleaseBuffer(reordered_.get(), Dynamic);
      cpu->onReleaseBuffer(packed_.get(), Dynamic);
      padded_bias_.reset();
      return OutOfMemory;
    }
    bias_ = padded_bias_.get();
  }
  // Released before the inner resize so the tiles may take over this memory: the reordered weights
  // are finished with once packed. The packed weights and the bias stay acquired until after it,
  // because the tiles are used together with them.
  cpu->onReleaseBuffer(reordered_.get(), Dynamic);
  const ErrorCode code =
      impl_->onResize({inputs[0], packed_.get(), bias_}, outputs);
  cpu->onReleaseBuffer(packed_.get(), Dynamic);
  if (padded_bias_)
    cpu->onReleaseBuffer(padded_bias_.get(), Dynamic);
  return code;
}

ErrorCode CPUConvolutionInputWeights::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctionTable* core = cpu->functions();
  // Zeroes first, then copies what the bias input has, at most oc_ values. Missing entries, or a
  // missing bias input, therefore count as zero.
  if (padded_bias_) {
    float* b = padded_bias_->host<float>();
    std::memset(b, 0, sizeof(float) * padded_bias_->elementSize());
    if (inputs.size() >= 3) {
      const int n = std::min(oc_, inputs[2]->elementSize());
      std::memcpy(b, inputs[2]->host<float>(), sizeof(float) * n);
    }
  }
  const int l = ic_ * kernel_;
  const float* w = inputs[1]->host<float>();
  float* r = reordered_->host<float>();
  // The same reorder as for constant weights, from [oc][ic][kernel] to [oc][kernel][ic], repeated
  // per run because the weight input may have changed.
  for (int o = 0; o < oc_; ++o) {
    for (int c = 0; c < ic_; ++c) {
      for (int k = 0; k < kernel_; ++k)
        r[o * l + k * ic_ + c] = w[(o * ic_ + c) * kernel_ + k];
    }
  }
  // Packing must be complete before the implementation runs, since its tiles may overwrite the
  // reordered copy.
  core->packMatMulB(packed_->host<float>(), r, oc_, l, true);
  return impl_->onExecute({inputs[0], packed_.get(), bias_}, outputs);
}

// ---- Groups ---------------------------------------------------------------

CPUGroupedExecution::CPUGroupedExecution(
    Backend* backend,
    std::vector<std::shared_ptr<Execution>> groups)
    : Execution(backend), groups_(std::move(groups)) {}

CPUGroupedExecution::~CPUGroupedExecution() = default;

// All groups share one input and one output slice, which works because they run one after another.
ErrorCode CPUGroupedExecution::onResize(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  const int g = static_cast<int>(groups_.size());
  // Makes a tensor of the same shape with the channels divided by the group count: 10 channels in
  // 2 groups become 5. The linear layout is set last because it depends on the shortened channel
  // length.
  auto slice = [g](const Tensor* t) {
    auto* s = new Tensor(4, Tensor::CAFFE_C4);
    TensorUtils::copyShape(t, s, true);
    TensorUtils::describe(s)->layout = DataFormat::NC4HW4;
    s->setLength(1, t->length(1) / g);
    TensorUtils::setLinearLayout(s);
    return s;
  };
  input_.reset(slice(inputs[0]));
  output_.reset(slice(outputs[0]));
  Backend* b = backend();
  if (!b->onAcquireBuffer(input_.get(), Dynamic))
    return OutOfMemory;
  if (!b->onAcquireBuffer(output_.get(), Dynamic)) {
    b->onReleaseBuffer(input_.get(), Dynamic);
    return OutOfMemory;
  }
  // Both slices stay acquired while the groups plan their scratch, so that scratch cannot land on
  // data a group still reads or writes.
  for (const auto& e : groups_) {
    const ErrorCode code = e->onResize({input_.get()}, {output_.get()});
    if (code != Success) {
      b->onReleaseBuffer(output_.get(), Dynamic);
      b->onReleaseBuffer(input_.get(), Dynamic);
      return code;
    }
  }
  b->onReleaseBuffer(output_.get(), Dynamic);
  b->onReleaseBuffer(input_.get(), Dynamic);
  return Success;
}

ErrorCode CPUGroupedExecution::onExecute(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  const int g = static_cast<int>(groups_.size());
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int batch = in->length(0);
  const int64_t inArea = int64_t{in->length(2)} * in->length(3);
  const int64_t outArea = int64_t{out->length(2)} * out->length(3);
  const int ic = in->length(1), oc = out->length(1);
  const int icg = ic / g, ocg = oc / g;
  // The lanes past the last channel stay zero, as every packed output's.
  if (oc % 4 != 0) {
    // The whole last quad is cleared before any group is copied in, because copyChannels writes
    // real channels only. With 10 outputs, quad 2 is zeroed and then lanes 0 and 1 are filled.
    std::memset(out->host<float>() + (oc / 4) * batch * outArea * 4, 0,
                sizeof(float) * batch * outArea * 4);
  }
  for (int i = 0; i < g; ++i) {
    ccd::copyChannels(input_->host<float>(), icg, 0, in->host<float>(), ic,
                      i * icg, icg, batch, inArea);
    const ErrorCode code =
        groups_[i]->onExecute({input_.get()}, {output_.get()});
    // Stops at the first failing group; the output then already holds the channels of the groups
    // before it.
    if (code != Success)
      return code;
    ccd::copyChannels(out->host<float>(), oc, i * ocg, output_->host<float>(),
                      ocg, 0, ocg, batch, outArea);
  }
  return Success;
}

// ---- Creation -------------------------------------------------------------

Execution* CPUConvolutionFactory::createForShapes(
    const Tensor* input,
    const Tensor* output,
    Backend* backend,
    const ConvolutionParams* common,
    const float* weights,
    int weightCount,
    const float* bias,
    int biasCount) {
  auto* cpu = static_cast<CPUBackend*>(backend);
  const int kx = common ? common->kernelX() : 1;
  const int ky = common ? common->kernelY() : 1;
  const int sx = common ? common->strideX() : 1;
  const int sy = common ? common->strideY() : 1;
  // Equal input and output sizes are required as well, so a 1x1 kernel whose padding enlarges the
  // output does not take the pointwise path.
  if (kx == 1 && ky == 1 && sx == 1 && sy == 1 &&
      output->length(2) == input->length(2) &&
      output->length(3) == input->length(3)) {
    return new CPUConvolutionPointwise(common, backend, weights, weightCount,
                                       bias, biasCount, output->length(1));
  }
  // Memory mode 2 rules out Winograd even where it applies, and the tiled path is used.
  if (CPUConvolutionWinograd::isApplicable(common) && cpu->memoryMode() != 2) {
    const int unit = CPUConvolutionWinograd::chooseUnit(
        common, input, output, ccd::kWinogradUnitThreads, backend);
    // A chosen unit of 1 or less means no tile size was worth taking, and control falls through to
    // the tiled path.
    if (unit > 1) {
      return new CPUConvolutionWinograd(common, input, output, backend, weights,
                                        weightCount, bias, biasCount, unit);
    }
  }
  return new CPUDenseConvolution(common, backend, weights, weightCount, bias,
                                 biasCount, output->length(1));
}

// Returns an execution owned by the caller, or null when the op cannot be built. The result may
// still be invalid if its own construction failed, so valid() matters too.
Execution* CPUConvolutionFactory::create(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs,
                                         const Op* op,
                                         Backend* backend) {
  const Convolution2D* conv = mainAsConvolution2D(op);
  const ConvolutionParams* common = ccd::commonOf(op);
  const char* name = op && op->name() ? op->name()->c_str() : "";
  if (!conv || !common)
    return nullptr;
  if (!ccd::kernelIsSound(ccd::kernelOf(common)) || common->group() < 1) {
    UlmoPrint(
        "%s: convolution with a stride, dilation, kernel or group "
        "below 1\n",
        name);
    return nullptr;
  }
  // Without tensors the shapes are made up so that an unpadded output is 2x2. Kernel 3, stride 2
  // and dilation 1 give a side of 2 + 2 + 1 = 5, and (5 - 3) / 2 + 1 = 2.
  if (inputs.empty()) {
    std::unique_ptr<Tensor> in(Tensor::create(
        {1, common->inputCount(),
         (common->kernelY() - 1) * common->dilateY() + common->strideY() + 1,
         (common->kernelX() - 1) * common->dilateX() + common->strideX() + 1},
        kFloat32, Tensor::CAFFE_C4));
    std::unique_ptr<Tensor> out(Tensor::create({1, common->outputCount(), 2, 2},
                                               kFloat32, Tensor::CAFFE_C4));
    return create({in.get()}, {out.get()}, op, backend);
  }
  // A second input supplies the weights at run time, so those stored in the op are not read.
  if (inputs.size() >= 2)
    return new CPUConvolutionInputWeights(common, backend);

  // Keeps decoded weights alive until the executions have been constructed from them.
  std::shared_ptr<QuantizedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  bool int8Weights = false;
  if (conv->quantBlock()) {
    holder = ConvolutionCommon::loadQuantizedWeights(conv->quantBlock(), false,
                                                     false);
    // Blocks that keep 8-bit weights run on them when every output channel
    // has one scale; other scale layouts (offset and scale pairs) decode to
    // floats.
    if (holder && !holder->weightFloat.get()) {
      int8Weights = backend->type() == 0 &&
                    conv->quantBlock()->asymmetric() == 0 &&
                    holder->alpha.size() == common->outputCount();
      if (!int8Weights) {
        // Loads the block again with the second argument set; the check below then insists on
        // float weights.
        holder = ConvolutionCommon::loadQuantizedWeights(conv->quantBlock(),
                                                         true, false);
      }
    }
    if (!holder || (!int8Weights && !holder->weightFloat.get())) {
      UlmoPrint("Memory not Enough, can't extract KEVA Convolution: %s \n",
                name);
      return nullptr;
    }
    weights = int8Weights ? nullptr : holder->weightFloat.get();
    weightCount =
        int8Weights ? holder->weight.size() : holder->weightFloat.size();
  } else {
    // Both arrays must be present here, though the bias may be empty. With a quantized block a
    // missing bias is accepted and counts as zero values.
    if (!conv->weight() || !conv->bias()) {
      UlmoPrint(
          "%s has no weight or bias. The model may be benchmark model, please "
          "revert the weight/bias firstly\n",
          name);
      return nullptr;
    }
    weights = conv->weight()->data();
    weightCount = static_cast<int>(conv->weight()->size());
  }
  const float* bias = conv->bias() ? conv->bias()->data() : nullptr;
  const int biasCount =
      conv->bias() ? static_cast<int>(conv->bias()->size()) : 0;

  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  const int channels = input->length(1);
  int g = common->group();
  // The real input decides when it disagrees with the declared channel count: 32 channels with 8
  // declared give 4 groups. An input with fewer channels than declared gives 0 groups and is
  // rejected below.
  if (common->inputCount() > 0 && common->inputCount() != channels)
    g = channels / common->inputCount();
  const int oc = common->outputCount();
  // The test for g below 1 comes first, since the remainders divide by g.
  if (g < 1 || channels % g != 0 || oc % g != 0 || weightCount % g != 0 ||
      oc < 1) {
    UlmoPrint("%s: %d groups do not divide %d input and %d output channels\n",
              name, g, channels, oc);
    return nullptr;
  }
  // Weights for fewer input channels than the input has would be read past
  // their end.
  const int64_t expected =
      int64_t{oc} * (channels / g) * common->kernelX() * common->kernelY();
  // For 16 outputs, 32 input channels, 4 groups and a 3x3 kernel, 16 * 8 * 9 = 1152 weights are
  // expected. Extra weights are refused as well as missing ones.
  if (weightCount != expected) {
    UlmoPrint("%s: %d weights, %lld expected\n", name, weightCount,
              static_cast<long long>(expected));
    return nullptr;
  }
  // The 8-bit path receives the whole op before any split, so it has to deal with groups itself.
  if (int8Weights)
    return createInt8WeightConvolution(input, output, op, backend,
                                       holder.get());
  if (g == 1) {
    return createForShapes(input, output, backend, common, weights, weightCount,
                           bias, biasCount);
  }
  // These carry the shape of one group and get no memory; they let the method be chosen from what
  // a single group will see.
  std::unique_ptr<Tensor> in(new Tensor(4, Tensor::CAFFE_C4));
  std::unique_ptr<Tensor> out(new Tensor(4, Tensor::CAFFE_C4));
  TensorUtils::copyShape(input, in.get(), true);
  TensorUtils::copyShape(output, out.get(), true);
  in->setLength(1, channels / g);
  out->setLength(1, output->length(1) / g);
  std::vector<std::shared_ptr<Execution>> groups;
  const int wg = weightCount / g, og = oc / g;
  for (int i = 0; i < g; ++i) {
    // A group without its bias values runs with zeros there.
    const int have = std::clamp(biasCount - i * og, 0, og);
    // With 4 outputs per group and 6 bias values, group 0 gets 4, group 1 gets 2 and later groups
    // get a null pointer with count 0.
    std::shared_ptr<Execution> e(
        createForShapes(in.get(), out.get(), backend, common, weights + i * wg,
                        wg, have > 0 ? bias + i * og : nullptr, have));
    // One failed group fails the whole op; the groups built so far are freed with the vector.
    if (!e || !e->valid())
      return nullptr;
    groups.push_back(std::move(e));
  }
  return new CPUGroupedExecution(backend, std::move(groups));
}

namespace cpu_convolution_detail {

// Holds no state, so a single instance can serve all convolution ops.
class ConvolutionCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return CPUConvolutionFactory::create(inputs, outputs, op, backend);
  }
};

}  // namespace cpu_convolution_detail

// The creator is a function static because the registry is given its address, which must stay
// valid after this call returns.
bool registerConvolution() {
  static const ccd::ConvolutionCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Convolution),
                                &creator);
}

}  // namespace Ulmo
