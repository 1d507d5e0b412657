/*
 * Runs a counted loop over a table of tensor slots. onResize binds the operator's tensors to
 * slots, has prepare turn the serialized body into checked Command records, weighs the work
 * against the budget, then builds the MatMul sub-executions and plans the scratch memory.
 * onExecute relies on all of that: it either runs a lone copy command through runDirectCopy, or
 * calls runIteration for each iteration, in order on one state or interleaved over several.
 * Offsets, steps and strides count elements and become bytes only where an address is formed.
 */
#include "ulmo/backend/cpu/cpu_loop.h"
#include "ulmo/core/ulmo_log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_elementwise.h"
#include "ulmo/backend/cpu/cpu_matmul.h"
#include "ulmo/core/buffer_allocator.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace {

// The values are those Command::kind holds; kSkip is zero, so a command whose operation is not
// recognised stays a skip by default.
enum LoopKind { kSkip = 0, kCopy = 1, kUnary = 2, kBinary = 3, kMatMul = 4 };

// Whole elements held by the tensor's byte size. Empty tensors and types without a byte width give
// 0, so every bounds check against them fails.
int64_t slotElements(const Tensor* t) {
  const int bytes = t->getType().bytes();
  return bytes > 0 && t->size() > 0 ? t->size() / bytes : 0;
}

// Copies the region element by element (`w` bytes each); strides in
// elements.
void copyLoopRegion(uint8_t* dst,
                    const uint8_t* src,
                    const int32_t size[3],
                    const int32_t dstStride[3],
                    const int32_t srcStride[3],
                    int w) {
  for (int64_t a = 0; a < size[0]; ++a) {
    for (int64_t b = 0; b < size[1]; ++b) {
      uint8_t* d = dst + w * (a * dstStride[0] + b * dstStride[1]);
      const uint8_t* s = src + w * (a * srcStride[0] + b * srcStride[1]);
      // Only when both rows are dense can a row move as one block; any other stride, including 0
      // or a negative one, needs the element loop.
      if (dstStride[2] == 1 && srcStride[2] == 1) {
        std::memcpy(d, s, static_cast<size_t>(w) * size[2]);
        continue;
      }
      for (int64_t c = 0; c < size[2]; ++c)
        std::memcpy(d + w * c * dstStride[2], s + w * c * srcStride[2], w);
    }
  }
}

// Writes through the same destination strides as copyLoopRegion, so a zeroed slice touches exactly
// the elements a copied one would, and gaps between them keep their content.
void zeroLoopRegion(uint8_t* dst,
                    const int32_t size[3],
                    const int32_t stride[3],
                    int w) {
  for (int64_t a = 0; a < size[0]; ++a) {
    for (int64_t b = 0; b < size[1]; ++b) {
      uint8_t* d = dst + w * (a * stride[0] + b * stride[1]);
      for (int64_t c = 0; c < size[2]; ++c)
        std::memset(d + w * c * stride[2], 0, w);
    }
  }
}

// Gathers `n` elements `stride` apart into a dense row.
void gatherRow(uint8_t* dst, const uint8_t* src, int n, int64_t stride) {
  // Elements are moved as 4-byte units; int32 operands pass through here as well. prepare admits
  // only 4-byte types to the commands that gather.
  const float* s = reinterpret_cast<const float*>(src);
  float* d = reinterpret_cast<float*>(dst);
  for (int64_t i = 0; i < n; ++i)
    d[i] = s[i * stride];
}

}  // namespace

CPULoop::CPULoop(Backend* backend, const LoopParams* loop, std::string name)
    : Execution(backend),
      loop_(loop),
      name_(std::move(name)),
      cpu_(static_cast<CPUBackend*>(backend)) {
  // Slots are bound to the operator's inputs and outputs; a table far
  // larger than any operator's is not a loop this execution will size.
  constexpr int32_t kMaxSlots = 1 << 16;
  // An oversized table leaves slots_ empty and marks the execution invalid; a negative count is
  // taken as an empty table.
  if (loop->tensorCount() > kMaxSlots)
    valid_ = false;
  else
    slots_.resize(std::max(0, loop->tensorCount()));
}

CPULoop::~CPULoop() = default;

// Entries for commands other than matrix products stay null in the per-command list, so only the
// non-null ones count.
size_t CPULoop::matMulCount(size_t state) const {
  size_t n = 0;
  for (const auto& m : states_.at(state).matmuls)
    n += m != nullptr;
  return n;
}

// Tells whether the view stays in its slot's tensor when moved by `step`, which is an iteration
// number or a value from an index tensor. Offset 2, step size 4 and span [0, 3] at step 3 start at
// 14 and reach 17, so the tensor needs 18 elements.
bool CPULoop::operandInside(const Operand& o, int64_t step) const {
  // 128-bit, so that extreme model offsets and index values cannot wrap round into a range that
  // looks valid.
  const __int128 start = __int128{o.offset} + __int128{step} * o.step;
  const int64_t count = slotElements(slots_[o.slot]);
  return start + o.span.lo >= 0 && start + o.span.hi < count;
}

// Fills commands_ from the loop body and refuses what the run could not carry out. The slots must
// already be bound, since element types and tensor sizes are read from them here. Operand 0 is the
// destination, the following ones are sources.
ErrorCode CPULoop::prepare(const std::vector<Tensor*>& inputs) {
  commands_.clear();
  const int32_t slotCount = static_cast<int32_t>(slots_.size());
  iterations_ = std::max(0, loop_->loopCount());
  const auto* body = loop_->commands();
  const int n = body ? static_cast<int>(body->size()) : 0;
  for (int j = 0; j < n; ++j) {
    const RegionCommand* rc = body->Get(j);
    Command c;
    const Op* op = rc->op();
    // A unary operation without parameters is a plain copy.
    if (op && op->type() == OpType::UnaryOp)
      c.kind = op->main_type() == OpParameter::NONE ? kCopy : kUnary;
    else if (op && op->type() == OpType::BinaryOp)
      c.kind = kBinary;
    else if (op && op->type() == OpType::MatMul)
      c.kind = kMatMul;
    if (c.kind == kSkip) {
      // Skips are stored too: position j in commands_ has to match position j in the serialized
      // body and in each state's matmuls.
      commands_.push_back(c);
      continue;
    }
    const auto* views = rc->views();
    const auto* indexes = rc->indexes();
    const auto* steps = rc->steps();
    const auto* sources = rc->stepSources();
    const auto* size = rc->size();
    const int viewCount = views ? static_cast<int>(views->size()) : 0;
    const int indexCount = indexes ? static_cast<int>(indexes->size()) : 0;
    int operands = c.kind == kCopy || c.kind == kUnary ? 2 : 3;
    // The fourth operand of a matrix product is the bias, taken only when both its slot and its
    // view are given.
    if (c.kind == kMatMul && indexCount >= 4 && viewCount >= 4)
      operands = 4;
    if (viewCount < operands || indexCount < operands || !size ||
        size->size() < 3 || !steps ||
        static_cast<int>(steps->size()) < operands ||
        (sources && static_cast<int>(sources->size()) < operands)) {
      return InputDataError;
    }
    for (int k = 0; k < 3; ++k) {
      c.size[k] = size->Get(k);
      if (c.size[k] < 0)
        return InputDataError;
    }
    for (int k = 0; k < operands; ++k) {
      const ViewInfo* v = views->Get(k);
      Operand o;
      // A slot index in range may still be unbound, when the loop names more slots than the
      // operator has tensors; the null check below catches that.
      o.slot = indexes->Get(k);
      if (!v || o.slot < 0 || o.slot >= slotCount || !slots_[o.slot])
        return InputDataError;
      o.offset = v->offset();
      o.step = steps->Get(k);
      // -1 means the view moves with the iteration number itself.
      o.stepSource = sources ? sources->Get(k) : -1;
      const auto* stride = v->stride();
      if (c.kind != kMatMul) {
        if (!stride || stride->size() < 3)
          return InputDataError;
        for (int d = 0; d < 3; ++d)
          c.stride[k][d] = stride->Get(d);
        // The element-wise kernels write dense output rows.
        if (k == 0 && (c.kind == kUnary || c.kind == kBinary))
          c.stride[0][2] = 1;
        // Finds the lowest and highest element the view touches, adding negative reaches to lo and
        // positive ones to hi. Sizes {2, 3, 4} with strides {12, -4, 1} reach 12, -8 and 3, so the
        // span is [-8, 15].
        for (int d = 0; d < 3; ++d) {
          const int64_t span =
              int64_t{c.size[d] > 0 ? c.size[d] - 1 : 0} * c.stride[k][d];
          (span < 0 ? o.span.lo : o.span.hi) += span;
        }
      } else {
        if (k == 0 && stride && stride->size() >= 1)
          c.stride[0][0] = stride->Get(0);
        // Matrix operands are dense, so their extent follows from the sizes alone, and a
        // transposed matrix covers just as many elements. With e 2, l 3 and h 4 the product has 8
        // elements, the factors 6 and 12, the bias 4.
        const int64_t e = c.size[0], l = c.size[1], h = c.size[2];
        const int64_t extent[4] = {e * h, e * l, l * h, h};
        o.span.hi = std::max<int64_t>(0, extent[k] - 1);
      }
      const Tensor* t = slots_[o.slot];
      // A body of one copy runs through runDirectCopy, which handles any element width; everything
      // else addresses elements as 4 bytes.
      const bool directCopy = n == 1 && c.kind == kCopy;
      if (!directCopy && t->getType().bytes() != 4)
        return InputDataError;
      if (o.stepSource >= 0) {
        // Direct copies read their index tensors from the input list.
        const Tensor* index = nullptr;
        if (directCopy) {
          if (o.stepSource < static_cast<int>(inputs.size()))
            index = inputs[o.stepSource];
        } else if (o.stepSource < slotCount) {
          index = slots_[o.stepSource];
        }
        // runIteration and runDirectCopy read one index per iteration without checking the length
        // again, so a shorter tensor is refused here.
        if (!index || index->getType() != kInt32 ||
            slotElements(index) < iterations_) {
          return InputDataError;
        }
      } else if (iterations_ > 0 && !(directCopy && k == 1)) {
        // Steps that are the iteration number are checked once here; a
        // direct copy's source is checked per iteration (it reads zeros).
        if (c.size[0] > 0 && c.size[1] > 0 && c.size[2] > 0 &&
            (!operandInside(o, 0) || !operandInside(o, iterations_ - 1))) {
          return InputDataError;
        }
      }
      c.operands.push_back(o);
    }
    if (c.kind == kCopy && n == 1) {
      const Tensor* src = slots_[c.operands[1].slot];
      const Tensor* dst = slots_[c.operands[0].slot];
      // The direct copy uses the source's element width for both sides.
      if (src->getType().bytes() != dst->getType().bytes())
        return InputDataError;
    }
    // The inputs' type picks the kernel: a float comparison writes int32.
    const Tensor* first = slots_[c.operands[1].slot];
    const bool isInt = first->getType() == kInt32;
    if (c.kind == kUnary) {
      const UnaryOpParams* p = mainAsUnaryOp(op);
      const int code = p ? p->opType() : 0;
      c.function =
          reinterpret_cast<void*>(isInt ? selectUnaryFunctionForInt32(code)
                                        : selectUnaryFunctionForFloat(code, 0));
      if (!c.function)
        return Unsupported;
    } else if (c.kind == kBinary) {
      const BinaryOpParams* p = mainAsBinaryOp(op);
      const int code = p ? p->opType() : 0;
      c.function =
          reinterpret_cast<void*>(isInt ? selectBinaryFunctionForInt32(code)
                                        : selectBinaryFunctionForFloat(code));
      if (!c.function)
        return Unsupported;
    }
    commands_.push_back(c);
  }
  // The test on n comes first because an empty body has no commands_[0].
  direct_copy_ = n == 1 && commands_[0].kind == kCopy;
  return Success;
}

// Everything derived from an earlier resize is dropped first, so a refusal part way leaves no old
// slots or states behind. The order matters: prepare needs bound slots, workPerRun needs the
// commands and iteration count prepare sets, and the MatMul and scratch planning needs its checked
// sizes.
ErrorCode CPULoop::onResize(const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs) {
  const int32_t slotCount = static_cast<int32_t>(slots_.size());
  std::fill(slots_.begin(), slots_.end(), nullptr);
  states_.clear();
  commands_.clear();
  direct_copy_ = false;
  scratch_ = nullptr;
  scratch_per_state_ = 0;
  auto bind = [&](const flatbuffers::Vector<int32_t>* indexes,
                  const std::vector<Tensor*>& tensors) {
    const size_t n = indexes ? indexes->size() : 0;
    for (size_t i = 0; i < n && i < tensors.size(); ++i) {
      const int32_t slot = indexes->Get(i);
      if (slot < 0 || slot >= slotCount)
        return false;
      slots_[slot] = tensors[i];
    }
    return true;
  };
  // Outputs are bound after inputs, so a slot named by both ends up holding the output.
  if (!bind(loop_->inputIndexes(), inputs) ||
      !bind(loop_->outputIndexes(), outputs)) {
    return InputDataError;
  }
  const int T = loop_->parallel() ? std::max(1, cpu_->threadNumber()) : 1;
  states_.resize(T);
  const int commandCount =
      loop_->commands() ? static_cast<int>(loop_->commands()->size()) : 0;
  for (State& s : states_) {
    s.addresses.assign(slots_.size(), nullptr);
    s.matmuls.assign(commandCount, nullptr);
  }
  if (commandCount == 0)
    return Success;
  const ErrorCode checked = prepare(inputs);
  if (checked != Success)
    return checked;
  const int64_t budget = cpu_->loopWorkBudget();
  const int64_t work = workPerRun();
  // A budget of zero or less sets no limit.
  if (budget > 0 && work > budget) {
    UlmoPrint(
        "Can't run a loop of %d iterations: %lld element operations per run, "
        "over the session's budget of %lld\n",
        iterations_, static_cast<long long>(work),
        static_cast<long long>(budget));
    return OutOfMemory;
  }

  const int bytes = cpu_->functions()->bytes;
  int64_t scratch = 0;
  BufferAllocator* dynamic = cpu_->dynamicAllocator();
  for (int j = 0; j < commandCount; ++j) {
    const Command& c = commands_[j];
    if (c.kind == kBinary) {
      // Both sources are gathered if either is strided, hence room for two rows. Commands of one
      // state run one after another, so the largest single need serves them all.
      if (c.stride[1][2] != 1 || c.stride[2][2] != 1)
        scratch = std::max<int64_t>(scratch, int64_t{c.size[2]} * bytes * 2);
    } else if (c.kind == kUnary) {
      if (c.stride[1][2] != 1)
        scratch = std::max<int64_t>(scratch, int64_t{c.size[2]} * bytes);
    } else if (c.kind == kMatMul) {
      const RegionCommand* rc = loop_->commands()->Get(j);
      const MatMulParams* p = mainAsMatMul(rc->op());
      const bool tA = p && p->transposeA(), tB = p && p->transposeB();
      const int e = c.size[0], l = c.size[1], h = c.size[2];
      // These tensors only carry shapes for planning the sub-execution; the data addresses come
      // with each executeWithPointers call.
      std::unique_ptr<Tensor> C(Tensor::create({e, h}, kFloat32));
      std::unique_ptr<Tensor> A(Tensor::create(
          tA ? std::vector<int>{l, e} : std::vector<int>{e, l}, kFloat32));
      std::unique_ptr<Tensor> B(Tensor::create(
          tB ? std::vector<int>{h, l} : std::vector<int>{l, h}, kFloat32));
      std::unique_ptr<Tensor> bias(Tensor::create({h}, kFloat32));
      std::vector<Tensor*> ins = {A.get(), B.get()};
      if (c.operands.size() >= 4)
        ins.push_back(bias.get());
      if (T > 1)
        dynamic->startParallelPhase();
      ErrorCode code = Success;
      // Each state gets its own sub-execution, as workers run the same command at the same time. A
      // failure ends the loop but is returned only after the group is closed and the lists are
      // merged, so the allocator is not left in its parallel phase.
      for (int k = 0; k < T && code == Success; ++k) {
        if (T > 1)
          dynamic->openFreeListGroup();
        auto mm = std::make_shared<CPUMatMul>(cpu_, tA, tB, c.stride[0][0] != 1,
                                              T == 1);
        states_[k].matmuls[j] = mm;
        code = mm->onResize(ins, {C.get()});
        if (T > 1)
          dynamic->closeFreeListGroup();
      }
      if (T > 1)
        dynamic->mergeParallelFreeLists();
      if (code != Success)
        return code;
    }
  }
  if (scratch > 0) {
    // The allocator takes a 32-bit size, so the total for all states is checked in 64 bits before
    // it is narrowed.
    if (scratch * T > INT32_MAX)
      return OutOfMemory;
    scratch_per_state_ = static_cast<int>(scratch);
    // One block for all states; worker t uses the slice that starts at t * scratch_per_state_.
    const BufferChunk chunk = dynamic->alloc(static_cast<int32_t>(scratch * T));
    if (chunk.null())
      return OutOfMemory;
    // Given back at once: the memory stays this execution's while it runs
    // and is shared with buffers planned after it.
    scratch_ = static_cast<uint8_t*>(chunk.base) + chunk.offset;
    dynamic->free(chunk);
  }
  return Success;
}

int64_t CPULoop::workPerRun() const {
  // Each row and each command costs a call and its address arithmetic
  // whatever its length: a loop of many tiny iterations is weighed by
  // those too.
  constexpr int64_t kRowCost = 8;
  constexpr int64_t kCommandCost = 64;
  __int128 perIteration = 0;
  for (const Command& c : commands_) {
    // A unary command of size {1, 4, 16} costs 64 for the command, 64 for its elements and 4 * 8
    // for its rows: 160 per iteration, or 160000 over 1000 iterations.
    const __int128 rows = __int128{c.size[0]} * c.size[1];
    __int128 cost = kCommandCost;
    if (c.kind == kMatMul)
      cost += rows * c.size[2] + __int128{c.size[0]} * c.size[2];
    else if (c.kind != kSkip)
      cost += rows * c.size[2] + rows * kRowCost;
    perIteration += cost;
  }
  const __int128 work = perIteration * iterations_;
  // Saturates, so an enormous loop still compares as over any smaller budget instead of wrapping
  // negative.
  return work > INT64_MAX ? INT64_MAX : static_cast<int64_t>(work);
}

// Runs the body once for iteration i, in command order. Returns false if an index tensor moved a
// view out of its tensor; that command is left out, but the later ones still run. `scratch` must
// belong to this state alone.
bool CPULoop::runIteration(int i, State& state, uint8_t* scratch) {
  bool inside = true;
  for (size_t j = 0; j < commands_.size(); ++j) {
    const Command& c = commands_[j];
    if (c.kind == kSkip)
      continue;
    uint8_t* addr[4] = {};
    bool ok = true;
    for (size_t k = 0; k < c.operands.size(); ++k) {
      const Operand& o = c.operands[k];
      int64_t s = i;
      // Views that move with the iteration number were checked by prepare; index values are known
      // only now, so they are checked at each use, before an address is formed.
      if (o.stepSource >= 0) {
        s = slots_[o.stepSource]->host<int32_t>()[i];
        if (!operandInside(o, s)) {
          ok = false;
          break;
        }
      }
      addr[k] = slots_[o.slot]->host<uint8_t>() + 4 * (s * o.step + o.offset);
      state.addresses[o.slot] = addr[k];
    }
    if (!ok) {
      inside = false;
      continue;
    }
    const int32_t* size = c.size;
    switch (c.kind) {
      case kCopy:
        copyLoopRegion(addr[0], addr[1], size, c.stride[0], c.stride[1], 4);
        break;
      case kUnary: {
        auto f = reinterpret_cast<UnaryFunction>(c.function);
        for (int64_t a = 0; a < size[0]; ++a) {
          for (int64_t b = 0; b < size[1]; ++b) {
            uint8_t* out =
                addr[0] + 4 * (a * c.stride[0][0] + b * c.stride[0][1]);
            const uint8_t* in =
                addr[1] + 4 * (a * c.stride[1][0] + b * c.stride[1][1]);
            // A row of one element needs no gathering, whatever its stride.
            if (size[2] != 1 && c.stride[1][2] != 1) {
              gatherRow(scratch, in, size[2], c.stride[1][2]);
              in = scratch;
            }
            f(out, in, size[2]);
          }
        }
        break;
      }
      case kBinary: {
        auto f = reinterpret_cast<BinaryFunction>(c.function);
        const bool dense =
            size[2] == 1 || (c.stride[1][2] == 1 && c.stride[2][2] == 1);
        for (int64_t a = 0; a < size[0]; ++a) {
          for (int64_t b = 0; b < size[1]; ++b) {
            uint8_t* out =
                addr[0] + 4 * (a * c.stride[0][0] + b * c.stride[0][1]);
            const uint8_t* x =
                addr[1] + 4 * (a * c.stride[1][0] + b * c.stride[1][1]);
            const uint8_t* y =
                addr[2] + 4 * (a * c.stride[2][0] + b * c.stride[2][1]);
            // Gathered rows lie back to back in scratch, x first and y directly after its size[2]
            // elements.
            if (!dense) {
              gatherRow(scratch, x, size[2], c.stride[1][2]);
              gatherRow(scratch + 4 * int64_t{size[2]}, y, size[2],
                        c.stride[2][2]);
              x = scratch;
              y = scratch + 4 * int64_t{size[2]};
            }
            f(out, x, y, size[2], -1);
          }
        }
        break;
      }
      case kMatMul:
        // Without a bias operand addr[3] is still null from its initialisation.
        state.matmuls[j]->executeWithPointers(
            reinterpret_cast<const float*>(addr[1]),
            reinterpret_cast<const float*>(addr[2]),
            reinterpret_cast<const float*>(addr[3]),
            reinterpret_cast<float*>(addr[0]));
        break;
      default:
        break;
    }
  }
  return inside;
}

// Serves the body that is a single copy, one iteration after another on the calling thread, so
// where slices overlap the later iteration wins. Index tensors are looked up in `inputs`, not in
// the slots, just as prepare checked them.
void CPULoop::runDirectCopy(const std::vector<Tensor*>& inputs) {
  const Command& c = commands_[0];
  const Operand& out = c.operands[0];
  const Operand& in = c.operands[1];
  const Tensor* src = slots_[in.slot];
  const Tensor* dst = slots_[out.slot];
  const int w = src->getType().bytes();
  int zeroed = 0;
  int64_t firstIndex = 0;
  for (int i = 0; i < iterations_; ++i) {
    const int64_t so =
        out.stepSource >= 0 ? inputs[out.stepSource]->host<int32_t>()[i] : i;
    const int64_t si =
        in.stepSource >= 0 ? inputs[in.stepSource]->host<int32_t>()[i] : i;
    // An index that moves the destination out of its tensor has nowhere to
    // write; one that moves the source out (checked at the last element
    // read, whatever the strides' signs) gives zeros.
    if (!operandInside(out, so))
      continue;
    uint8_t* d = dst->host<uint8_t>() + w * (out.offset + so * out.step);
    // With offset 0, step size 4 and span [0, 3] on a source of 20 elements, index 4 ends at
    // element 19 and is copied, while 5 and -1 give zeros.
    if (operandInside(in, si)) {
      copyLoopRegion(d, src->host<uint8_t>() + w * (in.offset + si * in.step),
                     c.size, c.stride[0], c.stride[1], w);
    } else {
      zeroLoopRegion(d, c.size, c.stride[0], w);
      // Only the first bad index is kept, so a run with many of them still logs one line.
      if (zeroed++ == 0)
        firstIndex = si;
    }
  }
  // Gathers run as this copy: an index outside its axis is the defined
  // zero slice, and said so rather than passed over.
  if (zeroed > 0) {
    UlmoPrint(
        "%s: %d of %d indices (the first %lld) lie outside the gathered "
        "extent; their slices are zeros\n",
        name_.c_str(), zeroed, iterations_, static_cast<long long>(firstIndex));
  }
}

ErrorCode CPULoop::onExecute(const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) {
  if (iterations_ <= 0 || commands_.empty())
    return Success;
  if (direct_copy_) {
    runDirectCopy(inputs);
    return Success;
  }
  // Atomic because several workers may clear it; it is only ever set to false, so the order of
  // their writes does not matter.
  std::atomic<bool> inside{true};
  const int T = static_cast<int>(states_.size());
  if (T > 1) {
    platform::ParallelFor(T, [&](size_t t) {
      // Iterations are dealt out in turn: with 4 states and 10 iterations worker 1 runs 1, 5 and
      // 9. No order holds between workers, so this path is taken only for loops marked parallel.
      for (int i = static_cast<int>(t); i < iterations_; i += T) {
        if (!runIteration(i, states_[t], scratch_ + t * scratch_per_state_))
          inside = false;
      }
    });
  } else {
    // Iterations run in ascending order here, so each may read what earlier ones wrote.
    for (int i = 0; i < iterations_; ++i) {
      if (!runIteration(i, states_[0], scratch_))
        inside = false;
    }
  }
  // A bad index does not stop the run: the other commands have written their results by the time
  // the error is returned.
  return inside ? Success : InputDataError;
}

}  // namespace Ulmo
