/*
 * Runs a gated recurrent unit over a [T, N, I] sequence, one direction and one batch entry after
 * the other. onResize checks the tensors, records sizes and strides, and allocates the scratch
 * vectors; onExecute relies on all of that and must follow a successful onResize. For each
 * sequence it seeds the hidden state, calls runStep once per time step and copies the state to the
 * outputs. The hidden state and scratch vectors are members shared by all sequences, so the loops
 * cannot be run in parallel as they stand.
 */
#include "ulmo/backend/cpu/cpu_gru.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ulmo/backend/cpu/compute/matrix_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {

namespace {

// Weights of one direction, as inputs first .. first + 4.
struct GruWeights {
  // These pointers borrow the input tensors' memory. In the gate matrix and its biases the first U
  // columns produce z and the last U produce r, the split runStep relies on.
  const float* gate = nullptr;           // (I + U) x 2U
  const float* gateBias = nullptr;       // 2U
  const float* candidate = nullptr;      // (I + U) x U
  const float* candidateBias = nullptr;  // U
  const float* recurrentBias = nullptr;  // 3U: [0, 2U) gates, [2U, 3U) cand.
};

// out[j] = sum_k row[k] * m[k][j], k in increasing order; the inner loop
// runs over j so that it vectorises without changing the order of the sum.
void GruRowTimesMatrix(float* out,
                       const float* row,
                       const float* m,
                       int rows,
                       int columns) {
  // The loop below accumulates, so out must start at zero and must not overlap row or m. Row [1,
  // 2] times [[3, 4], [5, 6]] gives [13, 16].
  for (int j = 0; j < columns; ++j)
    out[j] = 0.0f;
  for (int k = 0; k < rows; ++k) {
    const float r = row[k];
    const float* mk = m + static_cast<int64_t>(k) * columns;
    for (int j = 0; j < columns; ++j)
      out[j] += r * mk[j];
  }
}

class CPURNNSequenceGRU : public Execution {
 public:
  CPURNNSequenceGRU(Backend* backend, const GruParams* p) : Execution(backend) {
    // Null parameters leave numUnits_ at 0, which onResize refuses.
    if (p) {
      keepAllOutputs_ = p->keepAllOutputs() != 0;
      isBidirectional_ = p->isBidirectional() != 0;
      linearBeforeReset_ = p->linearBeforeReset() != 0;
      numUnits_ = p->numUnits();
    }
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    // One sequence input plus five weight inputs per direction. One further input, the initial
    // state, is optional, so 6 or 7 inputs are accepted for one direction and 11 or 12 for two.
    const int weightInputs = isBidirectional_ ? 11 : 6;
    const int u = numUnits_;
    if (u <= 0 || outputs.empty() || inputs.size() < 6)
      return InputDataError;
    // A bidirectional op without the backward weights would read inputs it
    // does not have.
    if (static_cast<int>(inputs.size()) < weightInputs ||
        static_cast<int>(inputs.size()) > weightInputs + 1) {
      return InputDataError;
    }
    // Rows are read and written as plain floats: a packed tensor would put
    // them elsewhere.
    auto plain = [](const Tensor* t) {
      return t && t->getType() == kFloat32 &&
             TensorUtils::describe(t)->layout != DataFormat::NC4HW4;
    };
    for (const Tensor* t : inputs) {
      if (!plain(t))
        return InputDataError;
    }
    for (const Tensor* t : outputs) {
      if (!plain(t))
        return InputDataError;
    }
    const Tensor* x = inputs[0];
    if (x->dimensions() != 3)
      return InputDataError;
    t_ = x->length(0);
    n_ = x->length(1);
    i_ = x->length(2);
    if (t_ <= 0 || n_ <= 0 || i_ <= 0)
      return InputDataError;
    const int64_t iu = int64_t{i_} + u;
    // Minimum element counts in the order weightsOf reads the inputs. For I = 3 and U = 2 they are
    // 20, 4, 10, 2 and 6.
    const int64_t need[5] = {iu * 2 * u, 2 * int64_t{u}, iu * u, u,
                             3 * int64_t{u}};
    for (int d = 0; d < (isBidirectional_ ? 2 : 1); ++d) {
      for (int k = 0; k < 5; ++k) {
        if (inputs[1 + 5 * d + k]->elementSize() < need[k])
          return InputDataError;
      }
    }
    const int directions = isBidirectional_ ? 2 : 1;
    // The initial state comes last, after the weights of both directions if there are two.
    hasInitialState_ = static_cast<int>(inputs.size()) == weightInputs + 1;
    if (hasInitialState_ &&
        inputs.back()->elementSize() < int64_t{directions} * n_ * u) {
      return InputDataError;
    }
    // Where the states go: every step into output 0, the final states into
    // output 1 (or 0 when steps are not kept).
    const int64_t entries = int64_t{directions} * n_ * u;
    if (keepAllOutputs_ && outputs[0]->elementSize() < t_ * entries)
      return InputDataError;
    Tensor* final = finalOutput(outputs);
    if (final && final->elementSize() < entries)
      return InputDataError;
    // Distance in floats between time steps of output 0. It may exceed one step's states, but a
    // smaller value would make consecutive steps overwrite each other.
    stepStride_ = keepAllOutputs_ ? outputs[0]->stride(0) : 0;
    if (keepAllOutputs_ && stepStride_ < entries)
      return InputDataError;
    xStep_ = x->stride(0);
    xEntry_ = x->stride(1);
    hiddenState_.assign(u, 0.0f);
    // Holds I + 2U floats: the input row, the state, and a tail of U that runStep uses for the
    // candidate's bias term.
    inputAndState_.assign(iu + u, 0.0f);
    gate_.assign(2 * u, 0.0f);
    resetHt_.assign(u, 0.0f);
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int u = numUnits_;
    const float* x = inputs[0]->host<float>();
    const float* initial =
        hasInitialState_ ? inputs.back()->host<float>() : nullptr;
    float* all = keepAllOutputs_ ? outputs[0]->host<float>() : nullptr;
    Tensor* finalTensor = finalOutput(outputs);
    float* final = finalTensor ? finalTensor->host<float>() : nullptr;
    for (int d = 0; d < (isBidirectional_ ? 2 : 1); ++d) {
      // The forward weights start at input 1 and the backward weights at input 6.
      const GruWeights w = weightsOf(inputs, 1 + 5 * d);
      for (int b = 0; b < n_; ++b) {
        // One index addresses the initial state, the kept steps and the final state alike. With N
        // = 3, backward entry 1 is slot 4.
        const int entry = d * n_ + b;
        float* h = hiddenState_.data();
        // The state is reseeded for every sequence; otherwise it would carry over from the
        // previous batch entry or direction.
        if (initial)
          std::memcpy(h, initial + int64_t{entry} * u, sizeof(float) * u);
        else
          std::memset(h, 0, sizeof(float) * u);
        for (int s = 0; s < t_; ++s) {
          // The backward pass reads the steps from last to first but stores each state at the time
          // it belongs to. With T = 4 its first iteration reads and writes step 3.
          const int t = d == 0 ? s : t_ - 1 - s;
          runStep(x + int64_t{t} * xStep_ + int64_t{b} * xEntry_, w);
          if (all) {
            std::memcpy(all + int64_t{t} * stepStride_ + int64_t{entry} * u, h,
                        sizeof(float) * u);
          }
        }
        // h now holds the last state computed, which for the backward direction is the one at time
        // 0.
        if (final)
          std::memcpy(final + int64_t{entry} * u, h, sizeof(float) * u);
      }
    }
    return Success;
  }

 private:
  // Null with keep-all and a single output: every step is in output 0.
  Tensor* finalOutput(const std::vector<Tensor*>& outputs) const {
    // Without keep-all, output 0 receives only the final states. onResize and onExecute both go
    // through this method, so the tensor whose size was checked is the one written.
    if (!keepAllOutputs_)
      return outputs[0];
    return outputs.size() >= 2 ? outputs[1] : nullptr;
  }

  static GruWeights weightsOf(const std::vector<Tensor*>& inputs, int first) {
    GruWeights w;
    w.gate = inputs[first]->host<float>();
    w.gateBias = inputs[first + 1]->host<float>();
    w.candidate = inputs[first + 2]->host<float>();
    w.candidateBias = inputs[first + 3]->host<float>();
    w.recurrentBias = inputs[first + 4]->host<float>();
    return w;
  }

  // One step: updates hiddenState_ in place from the input row x.
  void runStep(const float* x, const GruWeights& w) {
    const int u = numUnits_;
    const int iu = i_ + u;
    float* h = hiddenState_.data();
    float* s = inputAndState_.data();
    float* gate = gate_.data();
    // s starts as [x, h], the row that the gate matrix multiplies.
    std::memcpy(s, x, sizeof(float) * i_);
    std::memcpy(s + i_, h, sizeof(float) * u);
    GruRowTimesMatrix(gate, s, w.gate, iu, 2 * u);
    matrixAdd(gate, gate, w.gateBias, 2 * u, 0, 0, 0, 1);
    matrixAdd(gate, gate, w.recurrentBias, 2 * u, 0, 0, 0, 1);
    // The sigmoid is applied after both biases have been added, and brings every gate value
    // between 0 and 1.
    for (int j = 0; j < 2 * u; ++j)
      gate[j] = 1.0f / (1.0f + std::exp(-gate[j]));
    const float* z = gate;
    const float* r = gate + u;
    // s = [x, r * h, q]: the candidate's product reads the first I + U.
    matrixProd(s + i_, r, h, u, 0, 0, 0, 1);
    // q lies beyond the first I + U floats, so the candidate product does not read it.
    float* q = s + iu;
    const float* candidateRecurrent = w.recurrentBias + 2 * u;
    // The flag decides whether the reset gate also scales the recurrent bias. With r = 0.5,
    // recurrent bias 2 and candidate bias 1, q is 2 when it is set and 3 when it is not.
    if (linearBeforeReset_) {
      matrixProd(q, r, candidateRecurrent, u, 0, 0, 0, 1);
      matrixAdd(q, q, w.candidateBias, u, 0, 0, 0, 1);
    } else {
      matrixAdd(q, candidateRecurrent, w.candidateBias, u, 0, 0, 0, 1);
    }
    // Despite its name, resetHt_ receives the candidate's matrix product.
    GruRowTimesMatrix(resetHt_.data(), s, w.candidate, iu, u);
    for (int j = 0; j < u; ++j) {
      const float c = std::tanh(resetHt_[j] + q[j]);
      // z is the share of the old state that is kept: z = 0.75, h = 2 and c = 0.4 give 1.5 + 0.1 =
      // 1.6. Updating in place is fine because the products that read h are complete.
      h[j] = z[j] * h[j] + (1.0f - z[j]) * c;
    }
  }

  bool keepAllOutputs_ = false;
  bool isBidirectional_ = false;
  bool linearBeforeReset_ = false;
  int numUnits_ = 0;
  bool hasInitialState_ = false;
  int t_ = 0, n_ = 0, i_ = 0;
  // Strides count floats, not bytes, since they are added to float pointers.
  int64_t xStep_ = 0, xEntry_ = 0, stepStride_ = 0;
  std::vector<float> hiddenState_;    // {1, U}
  std::vector<float> inputAndState_;  // {1, I + 2U}
  std::vector<float> gate_;           // {1, 2U}
  std::vector<float> resetHt_;        // {1, U}
};

class CPURNNSequenceGRUCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    // Parameters may be null here; the constructor accepts that and onResize then reports the
    // error.
    return new CPURNNSequenceGRU(backend, mainAsGru(op));
  }
};

}  // namespace

bool registerRNNSequenceGRU() {
  // Must outlive the call, as only its address is registered.
  static const CPURNNSequenceGRUCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::RNNSequenceGRU),
                                &creator);
}

}  // namespace Ulmo
