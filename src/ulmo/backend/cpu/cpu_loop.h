// The CPU execution of a While operator that carries a loop table: a counted
// loop whose body applies strided copies, unary and binary element-wise
// operations and matrix products to three-dimensional views of a slot
// table of tensors, each view moving with the iteration number or with an
// int32 index tensor. Parallel loops give each worker its own state (operand
// addresses, scratch slice, MatMul sub-executions).
//
// onResize refuses (InputDataError) a body it cannot run safely: a slot
// outside the table, fewer views, slots or step entries than the command's
// operation reads, operands of the general loop that are not 4-byte
// elements, and views that leave their tensor when the step is the
// iteration number. Steps read from index tensors are checked as each
// iteration runs: the direct copy writes zeros for a source outside its
// tensor, the general loop skips the command and onExecute reports
// InputDataError. A loop whose work per run exceeds the session's loop
// budget is refused (OutOfMemory) at resize.
#ifndef ULMO_BACKEND_CPU_CPU_LOOP_H_
#define ULMO_BACKEND_CPU_CPU_LOOP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

struct LoopParams;
class CPUBackend;
class CPUMatMul;

class CPULoop : public Execution {
 public:
  // `name` (the operator's) goes into what a run reports.
  CPULoop(Backend* backend, const LoopParams* loop, std::string name = "");
  ~CPULoop() override;

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // For tests: states made by the last resize and scratch bytes per state.
  size_t stateCount() const { return states_.size(); }
  int scratchBytesPerState() const { return scratch_per_state_; }
  size_t matMulCount(size_t state) const;

 private:
  struct State {
    std::vector<std::shared_ptr<CPUMatMul>> matmuls;  // one per command
    std::vector<uint8_t*> addresses;                  // one per slot
  };
  // Element span [lo, hi] a view touches relative to its start.
  struct Span {
    int64_t lo = 0, hi = 0;
  };
  struct Operand {
    int slot = 0;
    int64_t offset = 0;
    int64_t step = 0;
    int stepSource = -1;
    Span span;
  };
  struct Command {
    int kind = 0;  // 0 skip, 1 copy, 2 unary, 3 binary, 4 matmul
    int code = 0;
    int32_t size[3] = {1, 1, 1};
    int32_t stride[3][3] = {};  // per operand (first three)
    std::vector<Operand> operands;
    void* function = nullptr;
  };

  ErrorCode prepare(const std::vector<Tensor*>& inputs);
  bool operandInside(const Operand& o, int64_t step) const;
  // Element operations one run takes, weighed against the session's loop
  // budget.
  int64_t workPerRun() const;
  bool runIteration(int iteration, State& state, uint8_t* scratch);
  void runDirectCopy(const std::vector<Tensor*>& inputs);

  const LoopParams* loop_;
  std::string name_;
  CPUBackend* cpu_;
  std::vector<Tensor*> slots_;
  std::vector<Command> commands_;
  std::vector<State> states_;
  uint8_t* scratch_ = nullptr;
  int scratch_per_state_ = 0;
  int iterations_ = 0;
  bool direct_copy_ = false;
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_LOOP_H_
