// One backend group of a session: turns its units into commands (shape
// inference and geometry), creates the executions, plans tensor memory so
// that a tensor's buffer goes back for reuse after its last reader is
// resized, and runs the commands in order.
#ifndef ULMO_CORE_PIPELINE_H_
#define ULMO_CORE_PIPELINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ulmo/core/backend.h"
#include "ulmo/core/schedule.h"

namespace Ulmo {

struct OperatorInfo {
  std::string name;
  std::string type;
  float flops = 0.0f;
};

class Pipeline {
 public:
  // `allocInputs`: the pipeline allocates command inputs and may release
  // them. `geometryMode` comes from the runtime.
  Pipeline(std::vector<PipelineInfo>&& units,
           std::shared_ptr<Backend> backend,
           std::shared_ptr<Backend> cpuBackend,
           std::shared_ptr<Backend> constBackend,
           bool allocInputs,
           int32_t geometryMode);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ErrorCode encode(bool isStatic = false, bool collectInfo = true);
  ErrorCode allocMemory();
  ErrorCode execute();

  const std::vector<OperatorInfo>& operatorInfo() const { return info_; }
  // The last plan met an operator no backend has an execution for.
  bool lacksExecution() const { return lacks_execution_; }
  const CommandBuffer& commands() const { return buffer_; }
  float flops() const { return flops_; }
  Backend* backend() const { return backend_.get(); }

 private:
  // False, with a message naming the tensor and the command that needs it,
  // when the backend refuses the buffer or the budget has no room for it.
  bool allocTensor(Tensor* tensor, Backend* backend, const Command& command);
  void releaseTensor(Tensor* tensor);
  // The name, type name and operation count of command `index`.
  static void makeOperatorInfo(OperatorInfo* info,
                               const Command& command,
                               size_t index);
  void propagateQuant();
  void releaseConstants();

  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Backend> cpu_;
  std::shared_ptr<Backend> const_;
  std::vector<std::shared_ptr<Execution>> executions_;
  std::vector<OperatorInfo> info_;
  bool lacks_execution_ = false;
  CommandBuffer buffer_;
  std::vector<PipelineInfo> units_;
  std::vector<Tensor*> constants_;
  bool alloc_inputs_;
  bool planned_ = false;
  float flops_ = 0.0f;
  std::map<const Op*, std::shared_ptr<Execution>> cache_;
  GeometryContext context_;
  int32_t geometry_mode_;
};

}  // namespace Ulmo

#endif  // ULMO_CORE_PIPELINE_H_
