/*
 * Lets an execution run on inputs that another kind of backend holds. A resize swaps such inputs,
 * and the region origins of virtual ones, for copies, holds memory for them while the inner
 * execution resizes, and fills the constants it keeps. A run then refreshes the remaining copies
 * and calls the inner execution. The replaced input list, the virtual proxies and the copy entries
 * are rebuilt together on a resize and point into one another, so a run needs a successful resize
 * before it.
 */
#include "ulmo/core/wrap_execution.h"

#include <utility>

#include "ulmo/core/tensor_utils.h"

namespace Ulmo {

namespace {

// A tensor shaped like `source` (at least 4 dimensions, the missing ones of
// extent 1), same layout, element type and quantisation, without memory.
std::shared_ptr<Tensor> makeCopyTensor(const Tensor* source) {
  auto copy = std::make_shared<Tensor>(4, Tensor::CAFFE);
  for (int i = 0; i < 4; ++i)
    copy->setLength(i, 1);
  copy->setDimensions(source->dimensions());
  for (int i = 0; i < source->dimensions(); ++i)
    copy->setLength(i, source->length(i));
  TensorUtils::describe(copy.get())->layout =
      TensorUtils::describe(source)->layout;
  copy->setElementType(source->getType());
  TensorUtils::describe(copy.get())->quantAttr =
      TensorUtils::describe(source)->quantAttr;
  TensorUtils::setLinearLayout(copy.get());
  return copy;
}

}  // namespace

WrapExecution::WrapExecution(Backend* cpuBackend,
                             std::shared_ptr<Execution> execution,
                             bool keepConstantCopies)
    : Execution(execution->backend()),
      cpu_(cpuBackend),
      execution_(std::move(execution)),
      keep_constant_copies_(keepConstantCopies) {
  valid_ = execution_->valid();
}

// `acquirer` supplies the copy's memory and `copier` moves the data. The index is taken before the
// push, so it is the new entry's position. Indices stay right when the vector grows, but the
// returned reference holds only until the next addEntry call.
WrapExecution::CopyEntry& WrapExecution::addEntry(
    Tensor* source,
    Backend* acquirer,
    Backend* copier,
    std::shared_ptr<Tensor> copy) {
  TensorUtils::describe(copy.get())->backend = acquirer;
  copy_index_[source] = input_copies_.size();
  input_copies_.push_back({source, acquirer, copier, std::move(copy)});
  return input_copies_.back();
}

// A source without a backend counts as a CPU one. When one side is the CPU, the other side's
// backend does the copying, whichever way the data goes.
Tensor* WrapExecution::copyTensorOf(Tensor* source) {
  Backend* e = backend();
  Backend* s = TensorUtils::describe(source)->backend;
  if (!s)
    s = cpu_;
  if (s->type() == e->type())
    return source;
  auto it = copy_index_.find(source);
  if (it != copy_index_.end())
    return input_copies_[it->second].copy.get();
  if (s->type() == 0)
    return addEntry(source, e, e, makeCopyTensor(source)).copy.get();
  if (e->type() == 0)
    return addEntry(source, cpu_, s, makeCopyTensor(source)).copy.get();
  // Neither side is the CPU: through a CPU staging tensor.
  std::shared_ptr<Tensor> staging = makeCopyTensor(source);
  // onResize judges an entry by the usage of its own source, so the staging tensor must carry the
  // usage on for the second copy of a constant to be kept too.
  TensorUtils::describe(staging.get())->usage =
      TensorUtils::describe(source)->usage;
  // Stays valid after the move: the entry then owns the staging tensor, and vector growth moves
  // the pointer, not the tensor.
  Tensor* h = staging.get();
  addEntry(source, cpu_, s, std::move(staging));
  return addEntry(h, e, e, makeCopyTensor(h)).copy.get();
}

ErrorCode WrapExecution::onResize(const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs) {
  wrapped_inputs_.assign(inputs.size(), nullptr);
  input_copies_.clear();
  copy_index_.clear();
  virtual_proxies_.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor* input = inputs[i];
    const TensorDescription* d = TensorUtils::describe(input);
    if (d->memoryType != TensorDescription::MEMORY_VIRTUAL) {
      wrapped_inputs_[i] = copyTensorOf(input);
      continue;
    }
    auto proxy = std::make_unique<Tensor>(input->dimensions(), Tensor::CAFFE);
    for (int k = 0; k < input->dimensions(); ++k)
      proxy->setLength(k, input->length(k));
    TensorDescription* pd = TensorUtils::describe(proxy.get());
    pd->layout = d->layout;
    proxy->setElementType(input->getType());
    TensorUtils::setLinearLayout(proxy.get());
    pd->memoryType = TensorDescription::MEMORY_VIRTUAL;
    // The proxy gets its own region list, so redirecting the origins leaves the caller's tensor as
    // it was.
    pd->regions = d->regions;
    for (RasterRegion& r : pd->regions) {
      if (r.origin)
        r.origin = copyTensorOf(r.origin);
    }
    wrapped_inputs_[i] = proxy.get();
    virtual_proxies_.push_back(std::move(proxy));
  }
  for (CopyEntry& entry : input_copies_) {
    Tensor* c = entry.copy.get();
    const bool constant = TensorUtils::describe(entry.source)->usage ==
                          TensorDescription::CONSTANT;
    entry.keptConstant = false;
    if (constant && keep_constant_copies_) {
      if (!entry.acquirer->onAcquireBuffer(c, DynamicSeparate))
        return OutOfMemory;
      // A constant that could not be copied would be read as garbage on
      // every run.
      if (!entry.copier->onCopyBuffer(entry.source, c))
        return Unsupported;
      TensorUtils::describe(c)->usage = TensorDescription::CONSTANT;
      entry.keptConstant = true;
    } else if (!entry.acquirer->onAcquireBuffer(c, Dynamic)) {
      return OutOfMemory;
    }
  }
  // The copies hold their memory during the inner resize and give it back afterwards, so buffers
  // planned in between cannot take the place of inputs still to be read.
  const ErrorCode result = execution_->onResize(wrapped_inputs_, outputs);
  for (CopyEntry& entry : input_copies_) {
    entry.acquirer->onReleaseBuffer(
        entry.copy.get(), entry.keptConstant ? DynamicSeparate : Dynamic);
  }
  return result;
}

// Works from the tensors recorded by the last resize and ignores `inputs`: new data has to arrive
// in those same tensors.
ErrorCode WrapExecution::onExecute(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) {
  for (CopyEntry& entry : input_copies_) {
    if (!entry.keptConstant)
      entry.copier->onCopyBuffer(entry.source, entry.copy.get());
  }
  return execution_->onExecute(wrapped_inputs_, outputs);
}

}  // namespace Ulmo
