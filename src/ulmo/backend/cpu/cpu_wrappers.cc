/*
 * Wraps one execution in another to change or check the data it sees. The converting wrapper plans
 * cast copies of its inputs in onResize, then fills them and runs the inner execution in
 * onExecute, so a resize must come before a run. Its copies are listed in a cache on the backend,
 * which lets several wrappers share one copy of a tensor; the wrapper that made a copy owns it.
 * The checking wrapper passes calls through and fails a run when a readable float input or output
 * holds an infinity or NaN.
 */
#include "ulmo/backend/cpu/cpu_wrappers.h"

#include <algorithm>
#include <cmath>

#include "ulmo/backend/cpu/cpu_cast.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace {

// For this op type the tensors to convert are the origins of the input's regions, not the input
// itself.
constexpr int32_t kRasterType = 128;

// Answers false for tensors it cannot scan: other types, no buffer, or virtual memory. False
// therefore means that nothing was found, not that every value was examined.
bool HasNonFinite(const Tensor* t) {
  if (t->getType().code != ElementType::kFloat || t->getType().bits != 32 ||
      !t->buffer() ||
      TensorUtils::describe(t)->memoryType ==
          TensorDescription::MEMORY_VIRTUAL) {
    return false;
  }
  const int64_t n = t->size() / t->getType().bytes();
  const float* v = t->host<float>();
  if (TensorUtils::describe(t)->layout != DataFormat::NC4HW4 ||
      t->dimensions() < 2) {
    for (int64_t i = 0; i < n; ++i) {
      if (!std::isfinite(v[i]))
        return true;
    }
    return false;
  }
  // Packed: the padding lanes of the last channel block are not values (a
  // 1/x leaves them infinite), so only the lanes of real channels count.
  const int64_t batch = t->length(0), channels = t->length(1);
  int64_t inner = 1;
  for (int i = 2; i < t->dimensions(); ++i)
    inner *= t->length(i);
  // Rounds up to whole blocks of four: 6 channels take 2 blocks, and the second has 2 real lanes.
  const int64_t blocks = (channels + 3) / 4;
  // A buffer smaller than the packed shape is not scanned, since the loops would read past its
  // end.
  if (batch * blocks * inner * 4 > n)
    return false;
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t k = 0; k < blocks; ++k) {
      const int64_t lanes = std::min<int64_t>(4, channels - k * 4);
      // Blocks are the outer axis and batches lie inside them. With batch = 2 and inner = 5, block
      // 1 of batch 1 starts at (1 * 2 + 1) * 5 * 4 = 60.
      const float* block = v + (k * batch + b) * inner * 4;
      for (int64_t e = 0; e < inner; ++e) {
        for (int64_t l = 0; l < lanes; ++l) {
          if (!std::isfinite(block[e * 4 + l]))
            return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

// The inputs carry the run type only while the creator looks at them, so it builds an execution
// for that type; their own types are then put back. The data is not touched here.
TypeConvertExecution::TypeConvertExecution(const CPUBackend::Creator* creator,
                                           const Op* op,
                                           CPUBackend* backend,
                                           const std::vector<Tensor*>& inputs,
                                           const std::vector<Tensor*>& outputs,
                                           ElementType runType)
    : Execution(backend),
      op_type_(op ? static_cast<int32_t>(op->type()) : 0),
      run_type_(runType) {
  std::vector<ElementType> kept;
  for (Tensor* t : inputs) {
    // A null input still gets an entry, so that kept[i] belongs to inputs[i] when the types are
    // restored.
    kept.push_back(t ? t->getType() : kFloat32);
    if (t)
      t->setElementType(runType);
  }
  Execution* inner = creator->onCreate(inputs, outputs, op, backend);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i])
      inputs[i]->setElementType(kept[i]);
  }
  inner_.reset(inner);
}

TypeConvertExecution::TypeConvertExecution(CPUBackend* backend,
                                           int32_t opType,
                                           ElementType runType,
                                           std::shared_ptr<Execution> inner)
    : Execution(backend),
      op_type_(opType),
      run_type_(runType),
      inner_(std::move(inner)) {}

TypeConvertExecution::~TypeConvertExecution() {
  // Copies this wrapper made must not outlive it in the backend's cache.
  auto& cache = static_cast<CPUBackend*>(backend())->conversionCache();
  for (const auto& copy : owned_) {
    for (auto it = cache.begin(); it != cache.end();) {
      it = it->second == copy.get() ? cache.erase(it) : std::next(it);
    }
  }
}

ErrorCode TypeConvertExecution::onResize(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  // The creator may have returned null; the constructor cannot report that, so it surfaces here.
  if (!inner_)
    return Unsupported;
  auto* cpu = static_cast<CPUBackend*>(backend());
  for (Tensor* t : outputs)
    t->setElementType(run_type_);
  // The plan is rebuilt on each resize, but owned_ is left alone: the cache may still point at
  // copies from an earlier one.
  wrapped_.clear();
  conversions_.clear();
  std::vector<Tensor*> sources;
  if (op_type_ == kRasterType && !inputs.empty()) {
    for (const RasterRegion& r : TensorUtils::describe(inputs[0])->regions)
      sources.push_back(r.origin);
  } else {
    sources = inputs;
  }
  auto& cache = cpu->conversionCache();
  for (size_t i = 0; i < sources.size(); ++i) {
    Tensor* s = sources[i];
    // An input whose content is not required, for instance one used just for its shape, needs no
    // cast.
    const bool reads = op_type_ == kRasterType ||
                       SizeComputer::inputContentRequired(op_type_, i);
    // Entries that need no copy are still pushed, because wrapped_ must line up with the sources
    // by position.
    if (!s || s->getType() == run_type_ || !reads || s->getType() == kInt32) {
      wrapped_.push_back(s);
      continue;
    }
    // A copy made by another wrapper is used but not owned. It still enters conversions_, so this
    // execution casts into it again before its own run.
    auto cached = cache.find(s);
    if (cached != cache.end()) {
      conversions_[s] = cached->second;
      wrapped_.push_back(cached->second);
      continue;
    }
    auto copy = std::make_unique<Tensor>(s->dimensions());
    TensorUtils::copyShape(s, copy.get(), true);
    TensorUtils::setLinearLayout(copy.get());
    TensorUtils::describe(copy.get())->quantAttr =
        TensorUtils::describe(s)->quantAttr;
    copy->setElementType(run_type_);
    if (!cpu->onAcquireBuffer(copy.get(), Dynamic))
      return OutOfMemory;
    TensorUtils::describe(copy.get())->backend = cpu;
    conversions_[s] = copy.get();
    cache[s] = copy.get();
    wrapped_.push_back(copy.get());
    owned_.push_back(std::move(copy));
  }
  ErrorCode code;
  if (op_type_ == kRasterType && !inputs.empty()) {
    raster_holder_ = std::make_unique<Tensor>(inputs[0]->dimensions());
    TensorUtils::copyShape(inputs[0], raster_holder_.get(), true);
    raster_holder_->setElementType(run_type_);
    TensorDescription* des = TensorUtils::describe(raster_holder_.get());
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    des->regions = TensorUtils::describe(inputs[0])->regions;
    for (size_t i = 0; i < des->regions.size() && i < wrapped_.size(); ++i)
      des->regions[i].origin = wrapped_[i];
    raster_input_ = raster_holder_.get();
    code = inner_->onResize({raster_input_}, outputs);
  } else {
    code = inner_->onResize(wrapped_, outputs);
  }
  // Released only after the inner resize, so buffers planned there cannot overlap the copies. A
  // source with more uses keeps its copy for later wrappers. The memory is still written in
  // onExecute: the release only opens it to later planning.
  for (const auto& [source, copy] : conversions_) {
    if (TensorUtils::describe(source)->useCount <= 1)
      cpu->onReleaseBuffer(copy, Dynamic);
  }
  return code;
}

ErrorCode TypeConvertExecution::onExecute(const std::vector<Tensor*>& inputs,
                                          const std::vector<Tensor*>& outputs) {
  auto* cpu = static_cast<CPUBackend*>(backend());
  // Source values change between runs, so the casts are repeated each time; a failed one ends the
  // run before the inner execution starts.
  for (const auto& [source, copy] : conversions_) {
    const ErrorCode cast = CPUCast::castTensor(source, copy, cpu);
    if (cast != Success)
      return cast;
  }
  if (op_type_ == kRasterType && raster_input_)
    return inner_->onExecute({raster_input_}, outputs);
  return inner_->onExecute(wrapped_, outputs);
}

bool TypeConvertExecution::onClone(Backend* backend,
                                   const Op* op,
                                   Execution** dst) {
  // With no backend or no destination this answers true without creating anything and without
  // asking the inner execution.
  if (!backend || !dst)
    return true;
  Execution* inner = nullptr;
  if (!inner_ || !inner_->onClone(backend, op, &inner) || !inner)
    return false;
  *dst = new TypeConvertExecution(static_cast<CPUBackend*>(backend), op_type_,
                                  run_type_, std::shared_ptr<Execution>(inner));
  return true;
}

// The inner execution is dereferenced at once for its backend, so it must not be null.
ValueCheckExecution::ValueCheckExecution(Execution* inner)
    : Execution(inner->backend()), inner_(inner) {
  valid_ = inner->valid();
}

ErrorCode ValueCheckExecution::onResize(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  return inner_->onResize(inputs, outputs);
}

ErrorCode ValueCheckExecution::onExecute(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  // Inputs are checked first, so bad data stops the run before the inner execution. A bad output
  // gives the same code, but by then the outputs have been written.
  for (const Tensor* t : inputs) {
    if (t && HasNonFinite(t))
      return InvalidValue;
  }
  const ErrorCode code = inner_->onExecute(inputs, outputs);
  if (code != Success)
    return code;
  for (const Tensor* t : outputs) {
    if (t && HasNonFinite(t))
      return InvalidValue;
  }
  return Success;
}

}  // namespace Ulmo
