// The CPU execution of MatMul: C = A x B (+ bias, one value per column of
// C) for two-dimensional float tensors, either operand optionally stored
// transposed. Resize plans three lists: single tasks that pack the operands
// into dynamic buffers, the product as a planner plan, and the unpack of the
// result; a single-row or single-column product skips packing and runs the
// vector kernels over the threads.
//
//   CPUMatMul matmul(backend, /*transposeA=*/false, /*transposeB=*/true,
//                    /*rowMajorOutput=*/true, /*multiThread=*/true);
//   matmul.onResize({a, b}, {c});
//   matmul.onExecute({a, b}, {c});
#ifndef ULMO_BACKEND_CPU_CPU_MATMUL_H_
#define ULMO_BACKEND_CPU_CPU_MATMUL_H_

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

class CPUBackend;
class MatrixMultiplyPlanner;

class CPUMatMul : public Execution {
 public:
  CPUMatMul(Backend* backend,
            bool transposeA,
            bool transposeB,
            bool rowMajorOutput,
            bool multiThread);
  ~CPUMatMul() override;

  // 0, or OutOfMemory when a packed buffer or the plan's scratch is refused.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  // The same run on raw operand addresses (bias null when the product has
  // none), for callers that move their operands between runs.
  void executeWithPointers(const float* A,
                           const float* B,
                           const float* bias,
                           float* C);

  const MatrixMultiplyPlanner& planner() const { return *planner_; }
  bool useBiasDirectly() const { return use_bias_directly_; }
  size_t preTaskCount() const { return pre_tasks_.size(); }
  size_t postTaskCount() const { return post_tasks_.size(); }

 private:
  using PreTask = std::function<
      void(int task, const float* A, const float* B, const float* bias)>;
  using PostTask = std::function<void(int task,
                                      const float* A,
                                      const float* B,
                                      const float* bias,
                                      float* C)>;

  CPUBackend* cpu_;
  bool transpose_a_;
  bool transpose_b_;
  bool row_major_output_;
  bool multi_thread_;
  std::vector<std::pair<PreTask, int>> pre_tasks_;
  std::vector<std::pair<PostTask, int>> post_tasks_;
  std::shared_ptr<MatrixMultiplyPlanner> planner_;
  bool use_bias_directly_ = false;
  // A is read in its own rows ([l, e] when transposed, else [e, l]),
  // without a packed copy.
  bool rows_a_ = false;
  // Their memory is planned at resize and used in place by every run.
  std::unique_ptr<Tensor> packed_a_, packed_b_, packed_c_, bias_copy_;
};

bool registerMatMul();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_MATMUL_H_
