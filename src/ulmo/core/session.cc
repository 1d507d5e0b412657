/*
 * Builds one pipeline per schedule entry, plans and allocates them on resize(), and executes them
 * in order on run(). Two flags carry the state between calls: need_resize_ blocks run() until
 * every pipeline has been encoded and allocated, and need_malloc_ lets a repeated resize() return
 * early. resize_error_ keeps the last planning failure so that run() can report the cause. The
 * constructor has no return code, so its failures show only through valid().
 */
#include "ulmo/core/session.h"

#include <cstdio>

#include "ulmo/core/pipeline.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

Session::Session(ScheduleInfo&& info,
                 int32_t callbackMode,
                 int32_t inputMode,
                 RuntimeInfo&& runtime,
                 std::shared_ptr<const void> model)
    : runtimes_(std::move(runtime.runtimes)),
      default_runtime_(std::move(runtime.defaultRuntime)),
      model_(std::move(model)),
      callback_mode_(callbackMode) {
  // inputs_ and outputs_ are filled last, so after any early return here both maps are empty and a
  // lookup finds nothing.
  if (info.pipelineInfo.empty() || !default_runtime_) {
    valid_ = false;
    return;
  }
  tensors_ = std::move(info.allTensors);
  const_backend_ = std::move(info.defaultBackend);
  for (auto& description : info.pipelineInfo) {
    const BackendInfo& backendInfo = description.first;
    // A type whose runtime could not be made runs on the default runtime.
    auto found = runtimes_.find(backendInfo.type);
    Runtime* runtime = found != runtimes_.end() && found->second
                           ? found->second.get()
                           : default_runtime_.get();
    std::shared_ptr<Backend> backend(runtime->onCreate(backendInfo.user));
    if (!backend) {
      valid_ = false;
      pipelines_.clear();
      return;
    }
    // The pipeline's own backend doubles as its CPU backend only when it has type 0 and no user
    // flags. Otherwise the default runtime makes a second one; the reset drops just this extra
    // reference, and `backend` stays alive.
    std::shared_ptr<Backend> cpu = backend;
    if ((backendInfo.user && backendInfo.user->flags != 0) ||
        backend->type() != 0) {
      BackendSettings settings;
      settings.flags = 4;
      cpu.reset(default_runtime_->onCreate(&settings));
      if (!cpu) {
        valid_ = false;
        pipelines_.clear();
        return;
      }
    }
    pipelines_.push_back(std::make_shared<Pipeline>(
        std::move(description.second), backend, cpu, const_backend_,
        inputMode == 2, runtime->onGetGeometryMode()));
  }
  inputs_ = std::move(info.inputs);
  outputs_ = std::move(info.outputs);
}

Session::~Session() {
  for (auto& tensor : tensors_) {
    if (tensor->getType().code == ElementType::kHandle)
      TensorUtils::clearHandleData(tensor.get());
  }
  // Pipelines were given backends that these runtimes created, so they go before the runtimes.
  while (!pipelines_.empty())
    pipelines_.pop_back();
  runtimes_.clear();
  while (!tensors_.empty())
    tensors_.pop_back();
}

ErrorCode Session::run() const {
  if (need_resize_) {
    if (resize_error_ != Success) {
      UlmoPrint("Can't run session because its resize failed: %d\n",
                static_cast<int>(resize_error_));
      return resize_error_;
    }
    UlmoPrint("Can't run session because not resized\n");
    return NotResized;
  }
  // The first failure stops the run; pipelines before it have already executed.
  for (const auto& pipeline : pipelines_) {
    const ErrorCode code = pipeline->execute();
    if (code != Success)
      return code;
  }
  return Success;
}

void Session::clearCache() {
  for (auto& tensor : tensors_) {
    auto* desc = TensorUtils::describe(tensor.get());
    // Constants and trainable tensors keep their backend, regions and use count across a re-plan.
    if (desc->usage == TensorDescription::CONSTANT ||
        desc->usage == TensorDescription::TRAINABLE)
      continue;
    if (tensor->getType().code == ElementType::kHandle)
      TensorUtils::clearHandleData(tensor.get());
    desc->useCount = 0;
    desc->backend = nullptr;
    desc->regions.clear();
  }
}

ErrorCode Session::resize(bool isStatic) {
  // A refused input shape said why when it was set; runs keep answering
  // "not resized" until a shape is accepted.
  const ErrorCode code = plan(isStatic);
  resize_error_ = refused_shape_ ? Success : code;
  return code;
}

bool Session::lacksExecution() const {
  for (const auto& pipeline : pipelines_) {
    if (pipeline->lacksExecution())
      return true;
  }
  return false;
}

ErrorCode Session::plan(bool isStatic) {
  if (refused_shape_) {
    UlmoPrint("Can't resize session: an input shape was refused\n");
    return InvalidValue;
  }
  if (need_resize_) {
    // A static resize encodes with the tensor state left by the previous plan.
    if (!isStatic)
      clearCache();
    for (const auto& pipeline : pipelines_) {
      const ErrorCode code = pipeline->encode(isStatic, callback_mode_ == 0);
      if (code != Success)
        return code;
    }
    need_resize_ = false;
    need_malloc_ = true;
  } else if (!need_malloc_) {
    // Nothing changed since the last successful plan, so the existing allocation stands.
    return Success;
  }
  // Raised again until every allocation succeeds. If the second of two pipelines returns
  // OutOfMemory, the flag stays set, run() answers OutOfMemory, and the next resize() encodes both
  // from the start.
  need_resize_ = true;
  for (const auto& pipeline : pipelines_) {
    const ErrorCode code = pipeline->allocMemory();
    if (code != Success)
      return code;
  }
  for (auto& entry : runtimes_)
    entry.second->onCollectGarbage(0);
  need_malloc_ = false;
  need_resize_ = false;
  return Success;
}

namespace {

// `format` must hold exactly one %s, for the name. An unknown name prints a line; a null name on
// an empty map returns null silently.
Tensor* findTensor(const std::map<std::string, Tensor*>& map,
                   const char* name,
                   const char* format) {
  if (!name)
    return map.empty() ? nullptr : map.begin()->second;
  auto found = map.find(name);
  if (found == map.end()) {
    UlmoPrint(format, name);
    return nullptr;
  }
  return found->second;
}

}  // namespace

Tensor* Session::getInput(const char* name) const {
  return findTensor(inputs_, name, "Error: can't find input: %s\n");
}

Tensor* Session::getOutput(const char* name) const {
  return findTensor(outputs_, name, "Error: can't find output: %s\n");
}

bool Session::loadCache(const void* buffer, size_t size) {
  // Runtimes are asked in ascending key order, and the first to accept the buffer ends the search.
  for (auto& entry : runtimes_) {
    if (entry.second->onSetCache(buffer, size))
      return true;
  }
  return false;
}

std::pair<const void*, size_t> Session::getCache() const {
  for (const auto& entry : runtimes_) {
    auto cache = entry.second->onGetCache();
    if (cache.first)
      return cache;
  }
  // A null pointer with size 0 means that no runtime in the map had a cache to give.
  return {nullptr, 0};
}

}  // namespace Ulmo
