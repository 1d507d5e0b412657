// One executable plan of a model: the pipelines of its schedule, the tensors
// it owns, and the named inputs and outputs applications fill and read. A
// new session must be resized before it runs, and again after an input
// shape changed.
#ifndef ULMO_CORE_SESSION_H_
#define ULMO_CORE_SESSION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ulmo/core/backend.h"
#include "ulmo/core/schedule.h"

namespace Ulmo {

class Pipeline;

class Session {
 public:
  // Takes over `info` (tensors, maps, constant backend). `model` keeps the
  // model bytes the units point into alive as long as the session.
  // inputMode 2: the pipelines allocate and release their inputs.
  Session(ScheduleInfo&& info,
          int32_t callbackMode,
          int32_t inputMode,
          RuntimeInfo&& runtime,
          std::shared_ptr<const void> model = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 3 (with a line) while a resize is pending; the failed resize's own code
  // when the last resize failed.
  ErrorCode run() const;
  ErrorCode resize(bool isStatic = false);
  // Null name: the input (output) whose name sorts first, null when none.
  Tensor* getInput(const char* name) const;
  Tensor* getOutput(const char* name) const;
  const std::map<std::string, Tensor*>& getInputAll() const { return inputs_; }
  const std::map<std::string, Tensor*>& getOutputAll() const {
    return outputs_;
  }

  bool loadCache(const void* buffer, size_t size);
  std::pair<const void*, size_t> getCache() const;

  bool valid() const { return valid_; }
  bool getNeedResize() const { return need_resize_; }
  // Success, or the code of the last resize when it failed.
  ErrorCode lastResizeError() const { return resize_error_; }
  // The last resize met an operator no backend runs.
  bool lacksExecution() const;
  // A new input shape: the next resize re-plans.
  void setNeedResize() {
    need_resize_ = true;
    refused_shape_ = false;
    resize_error_ = Success;
  }
  // The current input shapes are wanted again after a refusal.
  void acceptShape() { refused_shape_ = false; }
  // An input shape was refused: resize fails until a new shape is set.
  void refuseResize() {
    need_resize_ = true;
    refused_shape_ = true;
  }
  const std::vector<std::shared_ptr<Pipeline>>& pipelines() const {
    return pipelines_;
  }

 private:
  void clearCache();
  ErrorCode plan(bool isStatic);

  std::map<int32_t, std::shared_ptr<Runtime>> runtimes_;
  std::shared_ptr<Runtime> default_runtime_;
  std::shared_ptr<const void> model_;
  std::shared_ptr<Backend> const_backend_;
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
  std::vector<std::shared_ptr<Tensor>> tensors_;
  std::map<std::string, Tensor*> inputs_;
  std::map<std::string, Tensor*> outputs_;
  bool need_resize_ = true;
  bool valid_ = true;
  bool need_malloc_ = true;
  bool refused_shape_ = false;
  ErrorCode resize_error_ = Success;
  int32_t callback_mode_ = 0;
};

}  // namespace Ulmo

#endif  // ULMO_CORE_SESSION_H_
