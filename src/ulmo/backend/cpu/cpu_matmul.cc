/*
 * Plans a matrix product at resize and replays it at each run on the addresses it is given. On the
 * general route pre tasks pack B and, where needed, A or a padded bias, the planner computes a
 * packed C, and a post task unpacks that into the caller's output. A product with one row or one
 * column is instead a single post task around a vector kernel, with no planner steps. The recorded
 * tasks hold sizes and buffer addresses fixed at resize, so a change of shape needs a new resize
 * before the next run.
 */
#include "ulmo/backend/cpu/cpu_matmul.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/matrix_multiply_planner.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace {

// A single task runs on the calling thread as task 0, without going through the thread pool.
template <typename Fn>
void runTasks(int count, const Fn& fn) {
  if (count <= 1) {
    fn(0);
    return;
  }
  platform::ParallelFor(count, [&](size_t t) { fn(static_cast<int>(t)); });
}

}  // namespace

CPUMatMul::CPUMatMul(Backend* backend,
                     bool transposeA,
                     bool transposeB,
                     bool rowMajorOutput,
                     bool multiThread)
    : Execution(backend),
      cpu_(static_cast<CPUBackend*>(backend)),
      transpose_a_(transposeA),
      transpose_b_(transposeB),
      row_major_output_(rowMajorOutput),
      multi_thread_(multiThread),
      planner_(
          std::make_shared<MatrixMultiplyPlanner>(backend, multiThread, 5)) {}

CPUMatMul::~CPUMatMul() = default;

ErrorCode CPUMatMul::onResize(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) {
  // Everything from the previous resize is dropped first. The vector route returns early and
  // relies on the planner having no steps, which is how a run knows to skip it.
  pre_tasks_.clear();
  post_tasks_.clear();
  planner_->reset();
  use_bias_directly_ = false;
  rows_a_ = false;
  const CoreFunctionTable* core = cpu_->functions();
  const Tensor* A = inputs[0];
  const Tensor* B = inputs[1];
  // C is e x h and l is the inner dimension. A transposed A is stored as [l, e] and a transposed B
  // as [h, l], so the lengths swap places.
  const int e = transpose_a_ ? A->length(1) : A->length(0);
  const int l = transpose_a_ ? A->length(0) : A->length(1);
  const int h = transpose_b_ ? B->length(0) : B->length(1);
  const int threads = multi_thread_ ? std::max(1, cpu_->threadNumber()) : 1;

  // When both are 1, the matrix-vector kernel is chosen. The call is recorded as a post task
  // because only those receive C, and each thread passes its own index to the kernel.
  if (h == 1 || e == 1) {
    MatMulParam param;
    param.e = e;
    param.l = l;
    param.h = h;
    param.numberThread = threads;
    param.ATranspose = transpose_a_;
    param.BTranspose = transpose_b_;
    auto kernel = h == 1 ? core->matVecMul : core->vecMatMul;
    post_tasks_.push_back(
        {[kernel, param](int t, const float* a, const float* b,
                         const float* bias,
                         float* c) { kernel(a, b, c, bias, &param, t); },
         threads});
    return Success;
  }

  const int pack = core->pack;
  const int bytes = core->bytes;
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  auto divUp = [](int a, int b) { return (a + b - 1) / b; };
  // The channel dimension is rounded up to whole packs: with a pack of 4, l = 21 and e = 33 give
  // {6, 33, 4}.
  packed_a_.reset(Tensor::create({divUp(l, pack), e, pack}, kFloat32));
  packed_b_.reset(
      Tensor::create({divUp(h, hP), divUp(l, lP) * lP, hP}, kFloat32));
  packed_c_.reset(Tensor::create({divUp(h, pack), e, pack}, kFloat32));
  if (!cpu_->onAcquireBuffer(packed_b_.get(), Dynamic))
    return OutOfMemory;
  // The address is taken only after the buffer is acquired, since the task below stores it and
  // writes there at every run.
  float* packedB = packed_b_->host<float>();
  auto packB = core->packMatMulB;
  // A local copy lets the task capture the flag by value instead of capturing this.
  const bool transposeB = transpose_b_;
  pre_tasks_.push_back({[=](int, const float*, const float* b, const float*) {
                          packB(packedB, b, h, l, transposeB);
                        },
                        1});
  // A transposed A ([l, e]) is already one of the planner's row forms, and
  // A as it is ([e, l]) the other: their tiles are copied straight from it,
  // without a packed copy. Only a product that takes a Strassen level needs
  // A packed (its sums of A blocks are made on the packed form).
  rows_a_ = transpose_a_ || !planner_->takesStrassenLevel(e, l, h);
  if ((!rows_a_ && !cpu_->onAcquireBuffer(packed_a_.get(), Dynamic)) ||
      !cpu_->onAcquireBuffer(packed_c_.get(), Dynamic)) {
    return OutOfMemory;
  }
  float* packedC = packed_c_->host<float>();
  // A transposed A always sets rows_a_, so this packing only ever sees A stored as [e, l].
  if (!rows_a_) {
    float* packedA = packed_a_->host<float>();
    auto packA = core->packC4FromNHWC;
    pre_tasks_.push_back({[=](int, const float* a, const float*, const float*) {
                            const int32_t offsets[2] = {e, e};
                            packA(packedA, a, e, l, offsets);
                          },
                          1});
  }

  std::vector<Tensor*> plannerInputs = {rows_a_ ? inputs[0] : packed_a_.get(),
                                        packed_b_.get()};
  std::vector<float> post;
  if (inputs.size() > 2) {
    Tensor* bias = inputs[2];
    const int n = bias->size() / bytes;
    // A bias of 8 values with a pack of 4 is read in place. One of 6 goes through a buffer of 8
    // whose last two values are zeroed, refilled at each run so that a new bias takes effect.
    if (n % pack == 0) {
      use_bias_directly_ = true;
      plannerInputs.push_back(bias);
    } else {
      const int rounded = divUp(n, pack) * pack;
      bias_copy_.reset(Tensor::create({rounded}, kFloat32));
      if (!cpu_->onAcquireBuffer(bias_copy_.get(), Dynamic))
        return OutOfMemory;
      plannerInputs.push_back(bias_copy_.get());
      float* copy = bias_copy_->host<float>();
      pre_tasks_.push_back(
          {[=](int, const float*, const float*, const float* b) {
             std::memset(copy, 0, static_cast<size_t>(rounded) * bytes);
             std::memcpy(copy, b, static_cast<size_t>(n) * bytes);
           },
           1});
    }
    // The last two values are the clamp's bounds; the full float range lets finite results through
    // unchanged.
    post = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
  }
  using AForm = MatrixMultiplyPlanner::AForm;
  const AForm aForm = !rows_a_       ? AForm::kPacked
                      : transpose_a_ ? AForm::kRowPerInnerIndex
                                     : AForm::kRowPerColumn;
  const ErrorCode code =
      planner_->encode(plannerInputs, {packed_c_.get()}, post, l, 0, aForm);
  if (code != Success)
    return code;
  if (bias_copy_)
    cpu_->onReleaseBuffer(bias_copy_.get(), Dynamic);
  auto unpack = row_major_output_ ? core->unpackC4ToNHWC : core->unpackC4;
  post_tasks_.push_back(
      {[=](int, const float*, const float*, const float*, float* c) {
         const int32_t offsets[2] = {e, e};
         unpack(c, packedC, e, h, offsets);
       },
       1});
  // The buffers are given back only after encode, so the planner's scratch cannot share their
  // memory. The tasks keep using the addresses, and each run fills them again, so nothing has to
  // survive between runs.
  if (!rows_a_)
    cpu_->onReleaseBuffer(packed_a_.get(), Dynamic);
  cpu_->onReleaseBuffer(packed_b_.get(), Dynamic);
  cpu_->onReleaseBuffer(packed_c_.get(), Dynamic);
  return Success;
}

void CPUMatMul::executeWithPointers(const float* A,
                                    const float* B,
                                    const float* bias,
                                    float* C) {
  // The order is fixed: the planner reads what the pre tasks packed, and the unpack reads what the
  // planner wrote. Each entry finishes before the next one starts.
  for (const auto& entry : pre_tasks_) {
    const PreTask& task = entry.first;
    runTasks(entry.second, [&](int t) { task(t, A, B, bias); });
  }
  if (!planner_->steps().empty()) {
    // This call also runs the plan. A null keeps the address planned at resize: B and C always use
    // their packed buffers, while A and the bias are passed only when they are read in place.
    planner_->bindPointers(rows_a_ ? A : nullptr, nullptr,
                           use_bias_directly_ ? bias : nullptr, nullptr);
  }
  for (const auto& entry : post_tasks_) {
    const PostTask& task = entry.first;
    runTasks(entry.second, [&](int t) { task(t, A, B, bias, C); });
  }
}

// The inputs must match the last resize in number and shape, because the tasks do not look at them
// again.
ErrorCode CPUMatMul::onExecute(const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) {
  executeWithPointers(inputs[0]->host<float>(), inputs[1]->host<float>(),
                      inputs.size() > 2 ? inputs[2]->host<float>() : nullptr,
                      outputs[0]->host<float>());
  return Success;
}

namespace {

class MatMulCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    // An op without a parameter table multiplies both operands as stored.
    const MatMulParams* p = mainAsMatMul(op);
    return new CPUMatMul(backend, p && p->transposeA(), p && p->transposeB(),
                         true, true);
  }
};

}  // namespace

bool registerMatMul() {
  // The creator is static because its address is registered and has to stay valid after this
  // function returns.
  static const MatMulCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::MatMul), &creator);
}

}  // namespace Ulmo
