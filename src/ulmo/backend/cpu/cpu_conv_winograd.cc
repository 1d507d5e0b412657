/*
 * Transforms the convolution weights once, then reuses them on each run. chooseUnit prices the
 * possible tile sizes, and the constructor fetches the matching transforms and stores the weights
 * transformed and packed. onResize reserves scratch for each thread and keeps its addresses, so it
 * must succeed before onExecute. onExecute pushes groups of up to eP tiles through source
 * transform, products and destination transform, then adds bias and clamps in a second pass once
 * the tiles are written. Clones share the weights through resource_ but reserve their own scratch.
 */
#include "ulmo/backend/cpu/cpu_conv_winograd.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_winograd_builder.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_conv_winograd_detail {

// Bounds the two stack blocks in onExecute, 8 x 8 x 4 = 256 floats each. The constructor rejects a
// larger alpha, which would overrun them.
constexpr int kMaxAlpha = 8;

// Rounds up for v >= 0 and unit > 0: divUp(10, 4) = 13 / 4 = 3.
int divUp(int v, int unit) {
  return (v + unit - 1) / unit;
}

}  // namespace cpu_conv_winograd_detail

namespace cwd = cpu_conv_winograd_detail;

bool CPUConvolutionWinograd::isApplicable(const ConvolutionParams* common) {
  return common && common->kernelY() > 1 &&
         common->kernelX() == common->kernelY() && common->dilateX() == 1 &&
         common->dilateY() == 1 && common->strideX() == 1 &&
         common->strideY() == 1;
}

// Compares the multiplications of direct convolution with an estimate for each tile size. For a 56
// x 56 output, 64 channels in and out and k = 3, unit 4 rates about 3.33 and unit 6 about 3.34, so
// 6 wins if the thread limit admits it.
int CPUConvolutionWinograd::chooseUnit(const ConvolutionParams* common,
                                       const Tensor* input,
                                       const Tensor* output,
                                       int threadCount,
                                       Backend* backend) {
  const CoreFunctionTable* core =
      static_cast<CPUBackend*>(backend)->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const auto dest = core->selectWinogradDestTransform;
  const int ow = output->length(3), oh = output->length(2);
  const int oc = output->length(1), ic = input->length(1);
  const int k = common ? common->kernelY() : 1;
  // Limits the unit so that there are enough tiles to fill eP columns on each thread. With 4
  // threads and eP = 16, a 56 x 56 output gives 3136 / 64 = 49 positions per group, so maxUnit is
  // 7.
  const int64_t group = int64_t{std::max(threadCount, 1)} * eP;
  const int64_t perGroup = (int64_t{ow} * oh + group - 1) / group;
  int maxUnit = static_cast<int>(std::sqrt(static_cast<float>(perGroup)));
  maxUnit = std::clamp(maxUnit, 2, 8);
  const float originCost = static_cast<float>(ow) * oh * ic * oc * k * k;
  float bestRate = 0.0f;
  int best = 0;
  for (int unit = 2; unit <= maxUnit; ++unit) {
    // The kernel size decides which units survive: k = 3 admits units 2, 4 and 6, while k = 5
    // admits 2 and 4 because its alpha of 8 is reached sooner.
    const int alpha = unit + k - 1;
    if ((alpha != 4 && alpha != 6 && alpha != 8) || !dest ||
        !dest(alpha, unit)) {
      continue;
    }
    const float a2 = static_cast<float>(alpha * alpha);
    // Tile count times the work per tile: destination transform, products over the channels, then
    // source transform. Partial edge tiles are charged in full, so a unit that divides the output
    // badly rates lower.
    const float winogradCost =
        static_cast<float>(cwd::divUp(ow, unit)) * cwd::divUp(oh, unit) *
        (static_cast<float>((alpha + unit) * unit) * oc +
         a2 * static_cast<float>(ic) * oc + 2.0f * a2 * ic);
    // The subtracted term handicaps large tiles: with k = 3 it is about 0.21 for alpha 4 and 0.85
    // for alpha 8.
    const float rate =
        originCost / winogradCost - 0.12f * a2 / static_cast<float>(k * k);
    // The strict comparison keeps the smaller unit on a tie.
    if (rate > bestRate) {
      bestRate = rate;
      best = unit;
    }
  }
  // bestRate is still 0 when no unit qualified, so that case returns 0 as well.
  return bestRate < 1.0f ? 0 : best;
}

CPUConvolutionWinograd::CPUConvolutionWinograd(const ConvolutionParams* common,
                                               const Tensor* input,
                                               const Tensor* output,
                                               Backend* backend,
                                               const float* weights,
                                               int weightCount,
                                               const float* bias,
                                               int biasCount,
                                               int unit)
    : CPUConvolution(common, backend),
      resource_(std::make_shared<Resource>(backend)),
      unit_(unit) {
  if (!createBiasTensor(resource_.get(), bias, biasCount,
                        output ? output->length(1) : 0)) {
    UlmoPrint("Not Enough Memory\n");
    valid_ = false;
    return;
  }
  auto* cpu = static_cast<CPUBackend*>(backend);
  const CoreFunctionTable* core = cpu->functions();
  const int k = common ? common->kernelY() : 1;
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  alpha_ = unit + k - 1;
  // Normalisation and step 1 must stay as they are: the table's source transforms assume this
  // scaling and these points, and weights made with others would not match them.
  builder_ = std::make_shared<WinogradTransformBuilder>(unit, k, true, 1.0f);
  source_ = core->selectWinogradSourceTransform(alpha_, alpha_);
  dest_ = core->selectWinogradDestTransform(alpha_, unit);
  // Prints its message for a packing it has no fused transform for.
  source_pack_ = core->selectWinogradSourceTransformPack(alpha_, alpha_, eP, lP,
                                                         core->pack);
  oc_ = output->length(1);
  ic_ = input->length(1);
  // A unit the table has no transforms for, or weights that do not cover
  // oc x ic kernels, would be run through a null call or read past the end.
  if (!source_ || !dest_ || alpha_ > cwd::kMaxAlpha || oc_ < 1 || ic_ < 1 ||
      int64_t{weightCount} != int64_t{oc_} * ic_ * k * k) {
    UlmoPrint(
        "Winograd convolution: unit %d, kernel %d, %d weights for %d x %d\n",
        unit, k, weightCount, oc_, ic_);
    valid_ = false;
    return;
  }
  // The const_cast only meets the signature of create; transformWeight takes this tensor as const
  // and just reads it.
  std::unique_ptr<Tensor> source(Tensor::create(
      {oc_, ic_, k, k}, kFloat32, const_cast<float*>(weights), Tensor::CAFFE));
  // lP and hP become the inner input and output block sizes. weightStride in onExecute recomputes
  // the size of one position from the same values, so the two must change together.
  std::unique_ptr<Tensor> transformed(
      builder_->allocTransformWeight(source.get(), lP, hP, true));
  builder_->transformWeight(transformed.get(), source.get(), true);
  // The extra last extent turns the element count into a byte count, so the uint8 tensor can hold
  // elements of core->bytes each.
  std::vector<int> shape;
  for (int d = 0; d < transformed->dimensions(); ++d)
    shape.push_back(transformed->length(d));
  shape.push_back(core->bytes);
  resource_->weight.reset(Tensor::create(shape, kUInt8));
  // Static storage, because the weights outlive a single run and are shared with clones.
  valid_ = cpu->onAcquireBuffer(resource_->weight.get(), Static);
  if (!valid_) {
    resource_->weight.reset();
    return;
  }
  const size_t count = static_cast<size_t>(transformed->elementSize());
  // The transform always yields 32-bit floats, so they are copied as they are when the table works
  // in 4 bytes and converted otherwise.
  if (core->bytes == 4) {
    std::memcpy(resource_->weight->host<void>(), transformed->host<float>(),
                count * sizeof(float));
  } else {
    core->convertFromFloat(transformed->host<float>(),
                           resource_->weight->host<void>(), count);
  }
  // Kept for the last pass of onExecute. Clamping is not linear, so it cannot be applied to the
  // products before the destination transform.
  post_ = clampParameters(common);
}

// Copies the transforms and sizes and shares the weights, but leaves the scratch tensors and base
// pointers empty. A clone therefore needs its own onResize before it can execute.
CPUConvolutionWinograd::CPUConvolutionWinograd(
    const CPUConvolutionWinograd& source,
    Backend* backend)
    : CPUConvolution(source.common_, backend),
      resource_(source.resource_),
      builder_(source.builder_),
      source_(source.source_),
      dest_(source.dest_),
      source_pack_(source.source_pack_),
      post_(source.post_),
      unit_(source.unit_),
      alpha_(source.alpha_),
      ic_(source.ic_),
      oc_(source.oc_) {}

CPUConvolutionWinograd::~CPUConvolutionWinograd() = default;

// A null dst asks only whether cloning is possible. An invalid instance refuses, as it may have no
// weights to share.
bool CPUConvolutionWinograd::onClone(Backend* backend,
                                     const Op* op,
                                     Execution** dst) {
  if (!valid_)
    return false;
  if (!dst)
    return true;
  *dst = new CPUConvolutionWinograd(*this, backend);
  return true;
}

ErrorCode CPUConvolutionWinograd::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  CPUConvolution::onResize(inputs, outputs);
  // Weights made for other channel counts would be read past their end.
  if (inputs[0]->length(1) != ic_ || outputs[0]->length(1) != oc_)
    return InputDataError;
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctionTable* core = cpu->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int pack = core->pack, bytes = core->bytes;
  const int threads = std::max(1, cpu->threadNumber());
  const int ic4 = cwd::divUp(ic_, pack), oc4 = cwd::divUp(oc_, pack);
  const int a2 = alpha_ * alpha_;
  // One slice per thread, with the transformed input (ic4 part) in front of the products (oc4
  // part). onExecute steps through it with tileFloats, which must equal the extents after the
  // first.
  tile_buffer_.reset(
      Tensor::create({threads, eP, ic4 + oc4, a2 * pack, bytes}, kUInt8));
  packed_input_.reset(
      Tensor::create({threads, eP * ic4 + 1, a2, pack, bytes}, kUInt8));
  // The source and destination staging blocks (at most 8 x 8 x 4 floats)
  // live on each task's stack, so no separate middle buffer is taken.
  if (!cpu->onAcquireBuffer(tile_buffer_.get(), Dynamic))
    return OutOfMemory;
  // Gives the first buffer back before failing, so that it does not stay reserved.
  if (!cpu->onAcquireBuffer(packed_input_.get(), Dynamic)) {
    cpu->onReleaseBuffer(tile_buffer_.get(), Dynamic);
    return OutOfMemory;
  }
  // The addresses are taken while both buffers are still held; onExecute works from these pointers
  // alone.
  tile_base_ = tile_buffer_->host<float>();
  packed_base_ = packed_input_->host<float>();
  // Scratch only while this op runs; later ops may reuse it.
  cpu->onReleaseBuffer(tile_buffer_.get(), Dynamic);
  cpu->onReleaseBuffer(packed_input_.get(), Dynamic);
  return Success;
}

ErrorCode CPUConvolutionWinograd::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctionTable* core = cpu->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int pack = core->pack;
  const Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int batch = in->length(0);
  const int ih = in->length(2), iw = in->length(3);
  const int oh = out->length(2), ow = out->length(3);
  const int ic4 = cwd::divUp(ic_, pack), oc4 = cwd::divUp(oc_, pack);
  const int unit = unit_, alpha = alpha_, a2 = alpha * alpha;
  const int wUnit = cwd::divUp(ow, unit), hUnit = cwd::divUp(oh, unit);
  // Tiles are numbered through the whole batch, so one group may hold tiles of two images.
  const int64_t total = int64_t{batch} * wUnit * hUnit;
  // An empty output must leave here: with no groups biasWorkers would be 0, and the loop in
  // biasTask would never advance.
  if (total == 0)
    return Success;
  const int groups = static_cast<int>((total + eP - 1) / eP);
  const int threads = std::max(1, cpu->threadNumber());
  const int workers = std::min(threads, groups);
  const float* src = in->host<float>();
  float* dst = out->host<float>();
  const float* weights = resource_->weight->host<float>();
  const float* bias = resource_->bias->host<float>();
  // Channel quads are the outermost extent and the batch comes inside them, so image b of quad z
  // starts at z * inPlane + b * ih * iw * 4.
  const int64_t inPlane = int64_t{batch} * ih * iw * 4;
  const int64_t outPlane = int64_t{batch} * oh * ow * 4;
  const int64_t tileFloats = int64_t{eP} * (ic4 + oc4) * a2 * pack;
  const int64_t packedFloats = (int64_t{eP} * ic4 + 1) * a2 * pack;
  const int64_t weightStride = int64_t{cwd::divUp(oc_, hP)} *
                               cwd::divUp(ic_, lP) * lP *
                               hP;  // one position's packed weights
  // Products of one position: C in blocks of 4 output channels of eP
  // columns; bias and clamp come after the destination transform.
  const size_t parameter[6] = {static_cast<size_t>(eP) * sizeof(float),
                               static_cast<size_t>(ic_),
                               static_cast<size_t>(oc_),
                               static_cast<size_t>(eP) * 4 * sizeof(float),
                               0,
                               0};
  // The bounds span the whole float range because the products are still in the transformed
  // domain, where the activation limits have no meaning.
  const float noClamp[4] = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
  const int32_t info[4] = {1, eP, eP, 1};
  const auto source = source_;
  const auto destT = dest_;
  float* tileBase = tile_base_;
  float* packedBase = packed_base_;
  const int padX = pad_x_, padY = pad_y_;

  auto runGroup = [&](int g, float* transformed, float* packed) {
    // The last group may be short: 6 tiles with eP = 4 give groups of 4 and 2. Its blocks keep the
    // eP spacing, so the indexing below does not change.
    const int64_t x0 = int64_t{g} * eP;
    const int xC = static_cast<int>(std::min<int64_t>(eP, total - x0));
    float* products = transformed + int64_t{a2} * ic4 * eP * 4;
    // Both blocks serve twice: window holds zero-padded input and later the finished output tile,
    // and middle holds the half-transformed tile in each direction.
    float window[cwd::kMaxAlpha * cwd::kMaxAlpha * 4];
    float middle[cwd::kMaxAlpha * cwd::kMaxAlpha * 4];
    // Source side: [position][input quad][tile][4].
    for (int i = 0; i < xC; ++i) {
      // Turns the tile number into image, column and row. For a 10 x 7 output with unit 4 there
      // are 3 x 2 tiles; tile 4 is column 1, row 1, and with padding 1 its input starts at (3, 3).
      const int64_t x = x0 + i;
      const int b = static_cast<int>(x / (int64_t{wUnit} * hUnit));
      const int r = static_cast<int>(x % (int64_t{wUnit} * hUnit));
      const int sx = (r % wUnit) * unit - padX, sy = (r / wUnit) * unit - padY;
      const bool inside =
          sx >= 0 && sy >= 0 && sx + alpha <= iw && sy + alpha <= ih;
      // The part of the tile that overlaps the input. With alpha 6 and a 10 x 7 input, the tile at
      // (3, 3) has x from 0 to 6 but y only from 0 to 4, so its last two rows stay zero.
      const int x1 = std::max(0, -sx), x2 = std::min(alpha, iw - sx);
      const int y1 = std::max(0, -sy), y2 = std::min(alpha, ih - sy);
      for (int z = 0; z < ic4; ++z) {
        const float* plane = src + z * inPlane + int64_t{b} * ih * iw * 4;
        const float* rows;
        int64_t rowStride;
        // A tile wholly within the input is read in place, which saves the copy.
        if (inside) {
          rows = plane + (int64_t{sy} * iw + sx) * 4;
          rowStride = int64_t{iw} * 4;
        } else {
          // Outside the input the tile reads zeros.
          std::memset(window, 0, sizeof(float) * a2 * 4);
          for (int y = y1; y < y2; ++y) {
            if (x2 > x1) {
              std::memcpy(window + (y * alpha + x1) * 4,
                          plane + ((int64_t{sy} + y) * iw + sx + x1) * 4,
                          sizeof(float) * (x2 - x1) * 4);
            }
          }
          rows = window;
          rowStride = alpha * 4;
        }
        // First pass, along the rows. The last two arguments are the steps between quads, in
        // floats.
        for (int y = 0; y < alpha; ++y)
          source(rows + y * rowStride, middle + y * alpha * 4, 4, 4);
        float* tv = transformed + (int64_t{z} * eP + i) * 4;
        const int64_t positionStride = int64_t{ic4} * eP * 4;
        // Second pass, down the columns. Row r, column c lands at position r * alpha + c, the
        // order in which transformWeight stores the weights; for alpha 6, row 2, column 3 is
        // position 15.
        for (int c = 0; c < alpha; ++c) {
          source(middle + c * 4, tv + c * positionStride, alpha * 4,
                 alpha * positionStride);
        }
      }
    }
    // Products: one packed input per position, then its product.
    for (int p = 0; p < a2; ++p) {
      // packed is overwritten for each position, so its product must be taken before the next one
      // is packed.
      const float* sources[1] = {transformed + int64_t{p} * ic4 * eP * 4};
      const int32_t el[4] = {xC, ic_, 0, 0};
      core->packMatMulA(packed, sources, info, el);
      float* c = products + int64_t{p} * oc4 * eP * 4;
      const float* w = weights + p * weightStride;
      // The full-width product assumes eP columns; a short group passes its real count xC instead.
      if (xC == eP)
        core->packedMatMul(c, packed, w, parameter, noClamp, nullptr);
      else
        core->packedMatMulRemain(c, packed, w, xC, parameter, noClamp, nullptr);
    }
    // Destination side: rows, then columns, into a staging block whose
    // positions inside the output are copied out.
    const int64_t positionStride = int64_t{oc4} * eP * 4;
    for (int i = 0; i < xC; ++i) {
      const int64_t x = x0 + i;
      const int b = static_cast<int>(x / (int64_t{wUnit} * hUnit));
      const int r = static_cast<int>(x % (int64_t{wUnit} * hUnit));
      const int ox = (r % wUnit) * unit, oy = (r / wUnit) * unit;
      const int cols = std::min(unit, ow - ox),
                rowsIn = std::min(unit, oh - oy);
      for (int z = 0; z < oc4; ++z) {
        const float* m = products + (int64_t{z} * eP + i) * 4;
        // Reduces each of the alpha rows to unit values, so middle now has rows of unit quads
        // rather than alpha.
        for (int y = 0; y < alpha; ++y) {
          destT(m + y * alpha * positionStride, middle + y * unit * 4,
                positionStride, 4);
        }
        for (int c = 0; c < unit; ++c)
          destT(middle + c * 4, window + c * 4, unit * 4, unit * 4);
        float* plane = dst + z * outPlane + int64_t{b} * oh * ow * 4;
        // Drops what lies past the edge: in the 10 x 7 example tile 5 starts at (8, 4) and keeps 2
        // columns and 3 rows. Tiles never overlap in the output, so tasks can write without
        // locking.
        for (int y = 0; y < rowsIn; ++y) {
          std::memcpy(plane + ((int64_t{oy} + y) * ow + ox) * 4,
                      window + y * unit * 4, sizeof(float) * cols * 4);
        }
      }
    }
  };
  auto task = [&](int t) {
    float* transformed = tileBase + t * tileFloats;
    float* packed = packedBase + t * packedFloats;
    // Groups are dealt out in turn: with 5 groups and 2 workers, task 0 takes 0, 2, 4 and task 1
    // takes 1, 3. No two tasks share a scratch slice.
    for (int g = t; g < groups; g += workers)
      runGroup(g, transformed, packed);
  };
  if (workers <= 1) {
    task(0);
  } else {
    platform::ParallelFor(workers,
                          [&](size_t t) { task(static_cast<int>(t)); });
  }
  // Starts only after the tiles are finished, since each call covers a whole channel quad across
  // all tiles and images. Workers beyond oc4 find nothing to do.
  const int biasWorkers = std::min(threads, groups);
  auto biasTask = [&](int t) {
    for (int z = t; z < oc4; z += biasWorkers) {
      float* plane = dst + z * outPlane;
      // Works in place; outPlane / 4 is the number of quads in the plane, batch included.
      core->addBiasAndClamp(plane, plane, bias + 4 * z,
                            static_cast<size_t>(outPlane / 4), 0, 0, 1,
                            post_.data());
    }
  };
  if (biasWorkers <= 1) {
    biasTask(0);
  } else {
    platform::ParallelFor(biasWorkers,
                          [&](size_t t) { biasTask(static_cast<int>(t)); });
  }
  return Success;
}

}  // namespace Ulmo
