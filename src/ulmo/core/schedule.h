// Planning a session: the model's tensors as runtime objects (shapes, types,
// roles, constants filled in), and per configuration the backend to use and
// the ordered units (op with its input and output tensors) to run.
//
//   Ulmo::ScheduleInfo info;
//   Ulmo::SessionConfig config;          // forward type 0, 4 threads
//   if (Ulmo::Schedule::schedule(info, net, {config}, runtimes, false)) {
//     // info.pipelineInfo[0].second: the units; info.inputs, info.outputs
//   }
#ifndef ULMO_CORE_SCHEDULE_H_
#define ULMO_CORE_SCHEDULE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ulmo/core/backend.h"
#include "ulmo/core/tensor.h"
#include "ulmo/geometry/geometry_transform.h"

namespace Ulmo {

struct Net;
struct Op;

// One session's configuration.
struct SessionConfig {
  // Names of further tensors to expose as outputs.
  std::vector<std::string> saveTensors;
  int32_t type = 0;  // forward type; 4 picks the first registered
  int32_t numThread = 4;
  // Where a partial plan starts and ends: op names in path mode 0, tensor
  // names in path mode 1. Both empty: the whole net.
  std::vector<std::string> pathInputs;
  std::vector<std::string> pathOutputs;
  int32_t pathMode = 0;
  int32_t backupType = 0;                    // used when `type` has no runtime
  BackendSettings* backendConfig = nullptr;  // not owned
  // Memory and loop-work limits of the session (1 GiB and 2^30 element
  // operations by default).
  ResourceBudget budget;
};

// Runtimes by forward type, and the CPU runtime that holds constants.
struct RuntimeInfo {
  std::map<int32_t, std::shared_ptr<Runtime>> runtimes;
  std::shared_ptr<Runtime> defaultRuntime;
};

// One unit of a pipeline (op with its tensors; `op` points into the model
// buffer) is the geometry transform's operator record.
using PipelineInfo = OpInfo;

struct ScheduleInfo {
  std::vector<std::pair<BackendInfo, std::vector<PipelineInfo>>> pipelineInfo;
  std::map<std::string, Tensor*> inputs;
  std::map<std::string, Tensor*> outputs;
  std::vector<std::shared_ptr<Tensor>> allTensors;
  bool validForResize = false;
  std::shared_ptr<Backend> defaultBackend;
};

class Schedule {
 public:
  // Fills a fresh `info`. False (with one printed line) for a net without
  // ops, a constant that cannot be set up, or a malformed model the set-up
  // would misread. `holdNet` is unused.
  static bool schedule(ScheduleInfo& info,
                       const Net* net,
                       const std::vector<SessionConfig>& configs,
                       const RuntimeInfo& runtimeInfo,
                       bool holdNet = false);
  // The forward type `config` really gets: 4 becomes the first registered
  // of 8, 5, 9, 2, 3, 1, 0; an unregistered type prints a line and gives the
  // backup type.
  static int32_t chooseForwardType(const SessionConfig& config);
};

// The set-up steps the schedule runs, in this order.
//
// Sizes `tensors` to the net's tensor names and fills the tensor of each
// Const and TrainableParam op from its blob (in place over the model buffer
// when `inPlace` and the data is not 16-bit floats). *errorCode becomes 1
// when a buffer cannot be acquired, 5 when 16-bit data is missing.
bool setUpConstantTensors(std::vector<std::shared_ptr<Tensor>>& tensors,
                          const Net* net,
                          Backend* defaultBackend,
                          bool inPlace,
                          int32_t* errorCode,
                          StorageType storage = Static);
// Makes the missing tensors, attaches quantisation attributes and gives
// Input tensors their shapes. False when an Input extent stays negative.
bool setUpTensors(std::vector<std::shared_ptr<Tensor>>& tensors,
                  const Net* net);
// Appends one unit per op that needs computing.
void buildPipelineUnits(std::vector<PipelineInfo>& units,
                        const std::vector<const Op*>& ops,
                        const std::vector<std::shared_ptr<Tensor>>& tensors);
// Tensors read and never written become inputs (constants stay constant);
// normal tensors written and never read become outputs. `isStatic` adds
// the reads and writes of raster regions.
void markTensorUsage(const std::vector<std::shared_ptr<Tensor>>& tensors,
                     const std::vector<const Op*>& ops,
                     bool isStatic);

// IEEE binary16 to binary32, exact (subnormals, infinities, NaN payloads
// and signed zero kept).
float halfToFloat(uint16_t half);

}  // namespace Ulmo

#endif  // ULMO_CORE_SCHEDULE_H_
