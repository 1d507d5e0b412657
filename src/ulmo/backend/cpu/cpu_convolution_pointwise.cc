/*
 * Computes a pointwise convolution as a matrix product of packed weights and input channels. The
 * constructor packs the weights once into a Resource that clones share; onResize cuts the work
 * into units, by output position or by output channel, and plans each unit's multiplication over
 * views without memory. onExecute adds each unit's byte offsets to the current tensor pointers and
 * hands them to its planner, in parallel when there is more than one unit. onResize therefore has
 * to succeed before onExecute, and again after a shape change or on a new clone.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/matrix_multiply_planner.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_convolution.h"
#include "ulmo/core/buffer_allocator.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_pointwise_detail {

int divUp(int a, int b) {
  return (a + b - 1) / b;
}

// A view with the given extents and a first-dimension (line) stride; no
// memory: the planner addresses it by slot, bound at execution.
std::unique_ptr<Tensor> lineView(const std::vector<int>& shape,
                                 int lineStride) {
  std::unique_ptr<Tensor> t(Tensor::create(shape, kFloat32));
  t->setStride(0, lineStride);
  return t;
}

// Merges the planners' free-list groups when the resize ends, on every path.
class ParallelPhase {
 public:
  explicit ParallelPhase(BufferAllocator* allocator) : allocator_(allocator) {
    allocator_->startParallelPhase();
  }
  ~ParallelPhase() { allocator_->mergeParallelFreeLists(); }

 private:
  BufferAllocator* allocator_;
};

}  // namespace cpu_pointwise_detail

namespace cpd = cpu_pointwise_detail;

CPUConvolutionPointwise::CPUConvolutionPointwise(
    const ConvolutionParams* common,
    Backend* backend,
    const float* weights,
    int weightCount,
    const float* bias,
    int biasCount,
    int outputCount)
    : CPUConvolution(common, backend),
      resource_(std::make_shared<Resource>(backend)) {
  if (!createBiasTensor(resource_.get(), bias, biasCount, outputCount)) {
    UlmoPrint("Not Enough Memory\n");
    valid_ = false;
    return;
  }
  auto* cpu = static_cast<CPUBackend*>(backend);
  const CoreFunctionTable* core = cpu->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int oc = outputCount;
  // The input channel count is derived, not passed: 40 weights for 8 outputs mean 5. A remainder
  // or an empty array marks the object invalid, and onClone then refuses.
  if (oc < 1 || weightCount % oc != 0 || weightCount == 0) {
    UlmoPrint("Convolution weights: %d values for %d outputs\n", weightCount,
              oc);
    valid_ = false;
    return;
  }
  ic_ = weightCount / oc;
  resource_->weight.reset(Tensor::create(
      {cpd::divUp(oc, hP), cpd::divUp(ic_, lP) * lP, hP}, kFloat32));
  if (!cpu->onAcquireBuffer(resource_->weight.get(), Static)) {
    UlmoPrint("Not Enough Memory\n");
    resource_->weight.reset();
    valid_ = false;
    return;
  }
  core->packMatMulB(resource_->weight->host<float>(), weights, oc, ic_, true);
}

// Used by onClone. ic is passed separately because the packed weight's second extent is rounded up
// to lP and no longer tells the true count.
CPUConvolutionPointwise::CPUConvolutionPointwise(
    std::shared_ptr<Resource> resource,
    const ConvolutionParams* common,
    int ic,
    Backend* backend)
    : CPUConvolution(common, backend),
      resource_(std::move(resource)),
      ic_(ic) {}

CPUConvolutionPointwise::~CPUConvolutionPointwise() = default;

bool CPUConvolutionPointwise::splitByPositions(int e,
                                               int oc4,
                                               int threads,
                                               int eP) {
  // Positions are split only when there are more than 8 runs of eP for each thread. With eP 16 and
  // 4 threads the limit is 512, so e = 1000 passes and e = 300 goes by channel. int64_t keeps the
  // product from overflowing.
  return int64_t{eP} * threads * 8 < e && oc4 < e;
}

ErrorCode CPUConvolutionPointwise::onResize(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  CPUConvolution::onResize(inputs, outputs);
  // Cleared, not just resized: the channel split below does not set aOffset, so a unit kept from a
  // position split would read from a shifted input. It also leaves onExecute nothing to run after
  // the early returns.
  units_.clear();
  auto* cpu = static_cast<CPUBackend*>(backend());
  const CoreFunctionTable* core = cpu->functions();
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int pack = core->pack, bytes = core->bytes;
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  const int ic = in->length(1), oc = out->length(1);
  // Weights made for other input channels would be read past their end.
  if (ic != ic_)
    return InputDataError;
  const int ic4 = cpd::divUp(ic, pack), oc4 = cpd::divUp(oc, pack);
  const int e = out->length(0) * out->length(2) * out->length(3);
  const int threads = std::max(1, cpu->threadNumber());
  const std::vector<float> post = clampParameters(common_);
  cpd::ParallelPhase phase(cpu->dynamicAllocator());
  if (e == 0)
    return Success;

  Tensor* weights = resource_->weight.get();
  std::unique_ptr<Tensor> weightView;
  if (ic % lP != 0) {
    weightView.reset(Tensor::create({oc, ic, hP}, kFloat32));
    weights = weightView.get();
  }
  auto plan = [&](Unit& unit, Tensor* a, Tensor* b, Tensor* bias, Tensor* c,
                  int h) -> ErrorCode {
    unit.planner = std::make_shared<MatrixMultiplyPlanner>(cpu, false, 5);
    // Units may run at the same time, so each plans its scratch memory in its own free-list group.
    // The group is closed before an error code is returned.
    cpu->dynamicAllocator()->openFreeListGroup();
    const ErrorCode code = unit.planner->encode({a, b, bias}, {c}, post, ic, h);
    cpu->dynamicAllocator()->closeFreeListGroup();
    return code;
  };
  split_positions_ = splitByPositions(e, oc4, threads, eP);
  if (split_positions_) {
    // Rounding up can leave the last units empty: 801 positions on 100 threads give step 9, so
    // unit 89 starts at 801 with count 0. Such units are marked invalid and skipped.
    const int step = cpd::divUp(e, threads);
    units_.resize(threads);
    for (int i = 0; i < threads; ++i) {
      Unit& unit = units_[i];
      unit.first = i * step;
      unit.count = std::min(e, (i + 1) * step) - unit.first;
      unit.valid = unit.count > 0;
      if (!unit.valid)
        continue;
      auto a = cpd::lineView({ic4, unit.count, pack}, pack * e);
      auto c = cpd::lineView({oc4, unit.count, pack}, pack * e);
      // Positions lie pack values apart in both tensors, so one offset serves input and output:
      // with pack 4 and 4 bytes per value, a unit at position 250 starts 4000 bytes in. The line
      // stride still spans all e positions.
      unit.aOffset = unit.cOffset = int64_t{pack} * bytes * unit.first;
      const ErrorCode code =
          plan(unit, a.get(), weights, resource_->bias.get(), c.get(), oc);
      if (code != Success)
        return code;
    }
    return Success;
  }
  // A unit has to begin on a whole block of hP outputs in the packed weights, so packs are handed
  // out hPerPack at a time. The last unit takes the remainder: with hPerPack 1, 6 blocks on 4
  // threads give counts 1, 1, 1 and 3.
  const int hPerPack = pack < hP ? hP / pack : 1;
  const int blocks = cpd::divUp(oc4, hPerPack);
  const int n = std::min(threads, blocks);
  const int step = blocks / n * hPerPack;
  units_.resize(n);
  auto a = cpd::lineView({ic4, e, pack}, pack * e);
  for (int i = 0; i < n; ++i) {
    Unit& unit = units_[i];
    unit.first = i * step;
    unit.count = i == n - 1 ? oc4 - unit.first : step;
    unit.valid = unit.count >= 1;
    if (!unit.valid)
      continue;
    const int block = unit.first * pack / hP;
    auto b = cpd::lineView({std::min(cpd::divUp(unit.count * pack, hP),
                                     cpd::divUp(oc, hP) - block),
                            ic, hP},
                           cpd::divUp(ic, lP) * lP * hP);
    auto bias = cpd::lineView({unit.count, 1, pack}, pack);
    auto c = cpd::lineView({unit.count, e, pack}, pack * e);
    unit.bOffset = int64_t{block} * cpd::divUp(ic, lP) * lP * hP * bytes;
    unit.biasOffset = int64_t{pack} * bytes * unit.first;
    unit.cOffset = int64_t{unit.first} * e * pack * bytes;
    // The channel count without padding: for 10 outputs and pack 4, a unit with first 1 and count
    // 2 gets min(8, 6) = 6.
    const int h = std::min(unit.count * pack, oc - unit.first * pack);
    const ErrorCode code = plan(unit, a.get(), b.get(), bias.get(), c.get(), h);
    if (code != Success)
      return code;
  }
  return Success;
}

ErrorCode CPUConvolutionPointwise::onExecute(
    const std::vector<Tensor*>& inputs,
    const std::vector<Tensor*>& outputs) {
  const uint8_t* a = inputs[0]->host<uint8_t>();
  const uint8_t* b = resource_->weight->host<uint8_t>();
  const uint8_t* bias = resource_->bias->host<uint8_t>();
  uint8_t* c = outputs[0]->host<uint8_t>();
  auto run = [&](size_t i) {
    const Unit& unit = units_[i];
    if (!unit.valid)
      return;
    unit.planner->bindPointers(a + unit.aOffset, b + unit.bOffset,
                               bias + unit.biasOffset, c + unit.cOffset);
  };
  if (units_.size() <= 1) {
    if (!units_.empty())
      run(0);
    return Success;
  }
  platform::ParallelFor(units_.size(), run);
  return Success;
}

// A null dst only asks whether cloning is possible. The clone shares resource_ but has no units
// until its own onResize.
bool CPUConvolutionPointwise::onClone(Backend* backend,
                                      const Op* op,
                                      Execution** dst) {
  if (!valid_)
    return false;
  if (!dst)
    return true;
  *dst = new CPUConvolutionPointwise(resource_, common_, ic_, backend);
  return true;
}

}  // namespace Ulmo
