/*
 * Normalises a float tensor row by row, with the rows spread over the backend's threads. The
 * constructor copies the optional scale and shift vectors out of the model into static buffers,
 * and leaves either both or neither in place. onResize folds the input shape into outer_ rows of
 * inner_ consecutive floats; it has to succeed before onExecute, which works from those two
 * numbers and looks at no shape. The arithmetic on a row is left to layerNormRows.
 */
#include "ulmo/backend/cpu/cpu_layer_norm.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/row_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace {

class CPULayerNorm : public Execution {
 public:
  CPULayerNorm(Backend* backend, const LayerNormParams* p)
      : Execution(backend) {
    // Only the number of listed axes is kept, not which they are: without groups, onResize
    // normalises over the last axes_ dimensions.
    if (p && p->axis())
      axes_ = static_cast<int>(p->axis()->size());
    group_ = p ? p->group() : 1;
    epsilon_ = p ? p->epsilon() : 0.0f;
    if (!p || !p->gamma() || !p->beta())
      return;
    const int n = static_cast<int>(p->gamma()->size());
    if (static_cast<int>(p->beta()->size()) != n) {
      // Scaling with one vector and not the other would read past the
      // shorter one: neither is used.
      UlmoPrint("Size of gamma and beta are not match in CPULayerNorm.\n");
      return;
    }
    gamma_.reset(Tensor::create({n}, kFloat32, Tensor::CAFFE));
    if (!backend->onAcquireBuffer(gamma_.get(), Static)) {
      UlmoPrint("Out of memory when gamma is acquired in CPULayerNorm.\n");
      // Emptied because the destructor releases whatever gamma_ still holds, and this buffer was
      // not acquired.
      gamma_.reset();
      valid_ = false;
      return;
    }
    beta_.reset(Tensor::create({n}, kFloat32, Tensor::CAFFE));
    if (!backend->onAcquireBuffer(beta_.get(), Static)) {
      UlmoPrint("Out of memory when beta is acquired in CPULayerNorm.\n");
      // gamma_ was acquired by now, so it is handed back here and emptied, or the destructor would
      // release it a second time.
      backend->onReleaseBuffer(gamma_.get(), Static);
      gamma_.reset();
      beta_.reset();
      valid_ = false;
      return;
    }
    for (int i = 0; i < n; ++i) {
      gamma_->host<float>()[i] = p->gamma()->Get(i);
      beta_->host<float>()[i] = p->beta()->Get(i);
    }
    // Set only after both vectors are filled; onResize compares it with the row length.
    size_ = n;
  }

  ~CPULayerNorm() override {
    if (gamma_)
      backend()->onReleaseBuffer(gamma_.get(), Static);
    if (beta_)
      backend()->onReleaseBuffer(beta_.get(), Static);
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    if (in->getType() != kFloat32 || outputs[0]->getType() != kFloat32)
      return InputDataError;
    const int r = in->dimensions();
    int64_t all = 1;
    for (int i = 0; i < r; ++i)
      all *= in->length(i);
    if (group_ > 1) {
      if (r < 1)
        return InputDataError;
      // With groups the first dimension is the batch and each batch entry splits into group_ rows.
      // Shape {2, 6, 4} with group_ 2 has 48 elements, so outer_ is 4 and inner_ is 12.
      outer_ = int64_t{group_} * in->length(0);
      // An empty first dimension makes outer_ zero, which must not reach the division.
      inner_ = in->length(0) > 0 ? all / outer_ : 0;
    } else if (axes_ >= r) {
      // The whole tensor is one row; a tensor without dimensions lands here too, as one row of one
      // element.
      outer_ = 1;
      inner_ = all;
    } else if (axes_ <= 0) {
      outer_ = all;
      inner_ = 1;
    } else {
      // Shape {2, 3, 4} with axes_ 2 gives outer_ 2 and inner_ 12.
      outer_ = 1;
      for (int i = 0; i < r - axes_; ++i)
        outer_ *= in->length(i);
      inner_ = 1;
      for (int i = r - axes_; i < r; ++i)
        inner_ *= in->length(i);
    }
    // Every row reads inner_ gamma and beta values, and rows must cover
    // the tensor.
    if ((gamma_ && size_ < inner_) || outer_ * inner_ > all)
      return InputDataError;
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const float* src = inputs[0]->host<float>();
    float* dst = outputs[0]->host<float>();
    const float* gamma = gamma_ ? gamma_->host<float>() : nullptr;
    const float* beta = beta_ ? beta_->host<float>() : nullptr;
    const int64_t inner = inner_;
    const float epsilon = epsilon_;
    // One task per backend thread, runs of rows interleaved: the session's
    // thread count holds, each row is written by one task, and the row
    // kernel normalises the rows of a run side by side.
    constexpr int64_t kRun = 32;
    const int64_t outer = outer_;
    // Rounded up so that a short last run is kept: 70 rows make 3 runs, the last of 6 rows.
    const int64_t runs = (outer + kRun - 1) / kRun;
    const int threads =
        std::max(1, static_cast<CPUBackend*>(backend())->threadNumber());
    // No more tasks than runs, but at least one even with no rows, since the count is also the
    // stride of the loop below. With 3 runs and 2 threads, task 0 takes runs 0 and 2 and task 1
    // takes run 1.
    const size_t tasks = static_cast<size_t>(
        std::min<int64_t>(threads, std::max<int64_t>(runs, 1)));
    platform::ParallelFor(tasks, [&](size_t t) {
      for (int64_t c = t; c < runs; c += tasks) {
        const int64_t first = c * kRun;
        layerNormRows(dst + first * inner, src + first * inner, gamma, beta,
                      static_cast<size_t>(inner),
                      static_cast<size_t>(std::min(kRun, outer - first)),
                      epsilon);
      }
    });
    return Success;
  }

 private:
  int axes_ = 0;
  int group_ = 1;
  float epsilon_ = 0.0f;
  std::unique_ptr<Tensor> gamma_, beta_;
  int64_t size_ = 0;
  int64_t outer_ = 1, inner_ = 1;
};

class CPULayerNormCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPULayerNorm(backend, mainAsLayerNorm(op));
  }
};

}  // namespace

bool registerLayerNorm() {
  // Static, because the backend is given its address and the object has to outlive this call.
  static const CPULayerNormCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::LayerNorm),
                                &creator);
}

}  // namespace Ulmo
