// Plans one float product C = A x B (+ a per-column bias, then a clamp) on
// the packed forms of the core function table once, at resize, as a list of
// steps, and runs it any number of times. Large products are cut by the
// Strassen-Winograd scheme (seven half-size products a level, while the
// cost test says it saves work), long inner dimensions into cache-sized
// slices, and every slice is computed by the packed tile kernels.
//
// Packed forms (pack 4, hP 4): A is ceil(l / 4) lines of e x 4 floats, B is
// ceil(h / 4) lines of l x 4, C is ceil(h / 4) lines of e x 4; the bias has
// one float per column of C in groups of 4.
//
//   MatrixMultiplyPlanner planner(backend, /*multithread=*/true, 5);
//   if (planner.encode({packedA, packedB, bias}, {packedC}, post, l) != 0)
//     return OutOfMemory;
//   planner.bindPointers(nullptr, nullptr, nullptr, nullptr);  // runs it
//
// Steps hold views (a slot of the address stack, an offset, a line stride),
// never addresses, so A, B, C and the bias can be re-bound between runs.
// Scratch memory comes from the backend's dynamic allocator while planning
// and is given back before encode returns: the plan owns its addresses for
// the run, later buffers of the same plan may share them.
#ifndef ULMO_BACKEND_CPU_COMPUTE_MATRIX_MULTIPLY_PLANNER_H_
#define ULMO_BACKEND_CPU_COMPUTE_MATRIX_MULTIPLY_PLANNER_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

class CPUBackend;
struct BufferChunk;

class MatrixMultiplyPlanner {
 public:
  struct Step {
    std::function<void(int)> task;
    int count = 1;
  };
  // Offsets and strides in 64 bits: a large matrix's byte offsets pass
  // 2^31 well before its element counts do.
  struct MatrixView {
    int32_t slot = -1;  // -1: absent (the bias only)
    int64_t offsetBytes = 0;
    int64_t lineStrideBytes = 0;
  };

  MatrixMultiplyPlanner(Backend* backend, bool multithread, int maxDepth);
  virtual ~MatrixMultiplyPlanner();
  MatrixMultiplyPlanner(const MatrixMultiplyPlanner&) = delete;
  MatrixMultiplyPlanner& operator=(const MatrixMultiplyPlanner&) = delete;

  // inputs: packed A {ceil(l/4), e, 4}, packed B {ceil(h/4), l, 4} and
  // optionally the bias; outputs[0]: packed C. `l` and `h` override the
  // sizes read from the tensors when not 0. 0, or 1 (OutOfMemory) when a
  // scratch buffer is refused.
  //
  // How A is given. Besides the packed form, as l rows of e floats (a
  // [l, e] matrix: one row per inner index) or as e rows of l floats (an
  // [e, l] matrix: one row per column of C); each 16-column tile is then
  // copied straight from those rows, which spares a caller holding either
  // form a conversion pass. Such a plan takes no Strassen level (its sums
  // of A blocks need the packed form); the tiles, and so the bits, are
  // those of the packed form.
  enum class AForm { kPacked, kRowPerInnerIndex, kRowPerColumn };
  ErrorCode encode(const std::vector<Tensor*>& inputs,
                   const std::vector<Tensor*>& outputs,
                   const std::vector<float>& postParameters,
                   int l = 0,
                   int h = 0,
                   AForm aForm = AForm::kPacked);
  // Whether a product of the packed form takes at least one Strassen level:
  // when not, the row forms give it the same bits without packing A.
  bool takesStrassenLevel(int e, int l, int h) const;
  // Re-binds each non-null address (a bias only to a plan encoded with
  // one), then runs every step in order, the tasks of a step in parallel.
  void bindPointers(const void* A, const void* B, const void* bias, void* C);
  void reset();

  const std::vector<Step>& steps() const { return steps_; }
  const std::vector<uint8_t*>& stack() const { return stack_; }

 private:
  bool splits(int e, int l, int h, int depth) const;
  ErrorCode generateRecursive(int e,
                              int l,
                              int h,
                              MatrixView A,
                              MatrixView B,
                              MatrixView C,
                              MatrixView bias,
                              int depth,
                              const std::vector<float>& post);
  ErrorCode generateSplit(int e,
                          int l,
                          int h,
                          MatrixView A,
                          MatrixView B,
                          MatrixView C,
                          MatrixView bias,
                          const std::vector<float>& post);
  ErrorCode generateDirect(int e,
                           int l,
                           int h,
                           MatrixView A,
                           MatrixView B,
                           MatrixView C,
                           MatrixView bias,
                           const std::vector<float>& post);
  // A scratch block of `bytes` appended to the stack; false when refused.
  bool takeScratch(int64_t bytes, BufferChunk* chunk, int32_t* slot);
  void giveBack(const BufferChunk& chunk);
  void addPostStep(int rows,
                   int lines,
                   MatrixView C,
                   MatrixView bias,
                   const std::vector<float>& post);
  uint8_t* address(const MatrixView& v, int64_t line = 0) const {
    return stack_[v.slot] + v.offsetBytes + line * v.lineStrideBytes;
  }

  std::vector<Step> steps_;
  int max_depth_;
  AForm a_form_ = AForm::kPacked;
  bool multithread_;
  CPUBackend* backend_;
  std::vector<uint8_t*> stack_;
  // The kernels read the post parameters through a pointer into this copy.
  std::vector<float> post_;
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_MATRIX_MULTIPLY_PLANNER_H_
