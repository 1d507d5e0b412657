/*
 * Turns one matrix product into a list of closures while planning and replays that list at run
 * time. encode fills the address stack, then control goes down through generateRecursive,
 * generateSplit and generateDirect, which push steps and hand smaller blocks to one another.
 * Scratch blocks taken on the way add slots to stack_, and their addresses stay there after the
 * memory is given back, so later steps may reuse what earlier ones have finished with. The steps
 * are therefore only correct in the order they were pushed, and encode has to come before
 * bindPointers.
 */
#include "ulmo/backend/cpu/compute/matrix_multiply_planner.h"

#include <emmintrin.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/matrix_kernels.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/buffer_allocator.h"

namespace Ulmo {
namespace {

enum class LineOp { kAdd, kSub };

// B bytes kept in the second-level cache while a panel of A tiles passes
// over them, and the packed A bytes of one thread's panel.
constexpr int64_t kCachedBBytes = 512 * 1024;
constexpr int64_t kPanelBytes = 1024 * 1024;
constexpr int64_t kMaxPanel = 8;

// One tile line; the usual 16 columns as a fixed-size copy the compiler
// inlines.
inline void copyLine(float* dest, const float* src, int n) {
  if (n == 16)
    std::memcpy(dest, src, 16 * sizeof(float));
  else
    std::memcpy(dest, src, n * sizeof(float));
}

// n columns of A held as rows of `rowStride` floats (row i = column i of
// the product) into a tile of l lines of n floats: 4 x 4 transposes (SSE2
// is part of every x86-64 CPU; moves only), the edges one by one.
void packTileFromColumnRows(float* tile,
                            const float* src,
                            int64_t rowStride,
                            int n,
                            int l) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const float* r = src + i * rowStride;
    int k = 0;
    for (; k + 4 <= l; k += 4) {
      __m128 c0 = _mm_loadu_ps(r + k);
      __m128 c1 = _mm_loadu_ps(r + rowStride + k);
      __m128 c2 = _mm_loadu_ps(r + 2 * rowStride + k);
      __m128 c3 = _mm_loadu_ps(r + 3 * rowStride + k);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      // After the transpose c0 holds inner index k for columns i to i + 3, a piece of tile line k,
      // so the four stores lie n floats apart.
      float* d = tile + int64_t{k} * n + i;
      _mm_storeu_ps(d, c0);
      _mm_storeu_ps(d + n, c1);
      _mm_storeu_ps(d + 2 * n, c2);
      _mm_storeu_ps(d + 3 * n, c3);
    }
    for (; k < l; ++k) {
      for (int j = 0; j < 4; ++j)
        tile[int64_t{k} * n + i + j] = r[j * rowStride + k];
    }
  }
  for (; i < n; ++i) {
    const float* r = src + i * rowStride;
    for (int k = 0; k < l; ++k)
      tile[int64_t{k} * n + i] = r[k];
  }
}

// Rounds up for a >= 0 and b > 0: ceilDiv(10, 4) is 13 / 4 = 3, and a = 0 gives 0.
int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}

}  // namespace

// The cast requires backend to be a CPUBackend. The pointer is kept without ownership, and the
// steps capture `this`, so the planner must stay alive and in place while they can run.
MatrixMultiplyPlanner::MatrixMultiplyPlanner(Backend* backend,
                                             bool multithread,
                                             int maxDepth)
    : max_depth_(maxDepth),
      multithread_(multithread),
      backend_(static_cast<CPUBackend*>(backend)) {}

MatrixMultiplyPlanner::~MatrixMultiplyPlanner() = default;

// Clearing the stack together with the steps makes a later bindPointers do nothing: the slots fail
// its size test and no step is left to run.
void MatrixMultiplyPlanner::reset() {
  stack_.clear();
  steps_.clear();
}

// Scratch is named by its index in the stack, which stays valid when the vector grows. On failure
// nothing is pushed, so callers return without giving this chunk back.
bool MatrixMultiplyPlanner::takeScratch(int64_t bytes,
                                        BufferChunk* chunk,
                                        int32_t* slot) {
  // The allocator counts in 32 bits: a larger block cannot be had.
  if (bytes <= 0 || bytes > INT32_MAX)
    return false;
  *chunk = backend_->dynamicAllocator()->alloc(static_cast<int32_t>(bytes));
  if (chunk->null())
    return false;
  *slot = static_cast<int32_t>(stack_.size());
  stack_.push_back(static_cast<uint8_t*>(chunk->base) + chunk->offset);
  return true;
}

// Leaves the address in stack_, because steps already planned still use it. Call it only once
// every step that needs the block's contents has been pushed: steps pushed later may be handed the
// same memory.
void MatrixMultiplyPlanner::giveBack(const BufferChunk& chunk) {
  backend_->dynamicAllocator()->free(chunk);
}

// Derives the sizes and the three or four root views, then plans the whole product. After a
// failure the steps pushed so far remain in steps_, so a plan whose encode did not return Success
// must not be run.
ErrorCode MatrixMultiplyPlanner::encode(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs,
                                        const std::vector<float>& post,
                                        int l,
                                        int h,
                                        AForm aForm) {
  steps_.clear();
  a_form_ = aForm;
  const CoreFunctionTable* core = backend_->functions();
  const int bytes = core->bytes;
  const int pack = core->pack;
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const Tensor* A = inputs[0];
  const Tensor* B = inputs[1];
  const Tensor* C = outputs[0];
  // The views below and bindPointers rely on these slot numbers: 0 for A, 1 for B, 2 for C, then 3
  // for a bias. Without a bias, slot 3 goes to the first scratch block, so bindPointers must then
  // be given a null bias.
  stack_ = {A->host<uint8_t>(), B->host<uint8_t>(), C->host<uint8_t>()};
  const int e = aForm == AForm::kRowPerColumn ? A->length(0) : A->length(1);
  if (l == 0)
    l = B->length(1);
  // The tensors only know h rounded up to whole groups: h = 70 in groups of 4 reads back as 72. A
  // caller that needs the exact count has to pass h.
  if (h == 0)
    h = std::min(pack * C->length(0), B->length(0) * B->length(2));
  MatrixView bias;
  if (inputs.size() >= 3) {
    stack_.push_back(inputs[2]->host<uint8_t>());
    bias.slot = 3;
  }
  // Copied before planning, and post_ rather than `post` is passed down, because the steps keep
  // raw pointers into it after encode returns.
  post_ = post;
  const MatrixView a{0, 0, int64_t{bytes} * A->stride(0)};
  // A line of B counts l rounded up to lP: l = 10 with lP = 4, hP = 4 and 4 bytes gives 12 * 4 * 4
  // = 192 bytes.
  const MatrixView b{1, 0, int64_t{ceilDiv(l, lP)} * lP * hP * bytes};
  const MatrixView c{2, 0, int64_t{bytes} * C->stride(0)};
  return generateRecursive(e, l, h, a, b, c, bias, 0, post_);
}

// Steps look their addresses up in stack_ when they run, so writing the slots first redirects the
// whole plan. A null pointer keeps the address from encode or from an earlier call.
void MatrixMultiplyPlanner::bindPointers(const void* A,
                                         const void* B,
                                         const void* bias,
                                         void* C) {
  auto bind = [this](size_t slot, const void* p) {
    if (p && slot < stack_.size())
      stack_[slot] = static_cast<uint8_t*>(const_cast<void*>(p));
  };
  bind(0, A);
  bind(1, B);
  bind(2, C);
  bind(3, bias);
  for (const Step& step : steps_) {
    if (step.count <= 1) {
      step.task(0);
    } else {
      platform::ParallelFor(step.count,
                            [&](size_t t) { step.task(static_cast<int>(t)); });
    }
  }
}

// Adds the bias and clamps C in place, for blocks whose values are sums of several products.
// `bias` must have a slot, since address() indexes the stack with it, and `post` must be the
// member post_, because the step keeps its data pointer.
void MatrixMultiplyPlanner::addPostStep(int rows,
                                        int lines,
                                        MatrixView C,
                                        MatrixView bias,
                                        const std::vector<float>& post) {
  const CoreFunctionTable* core = backend_->functions();
  const int T = multithread_ ? std::max(1, backend_->threadNumber()) : 1;
  const int bytes = core->bytes;
  const int pack = core->pack;
  auto fn = core->addBiasAndClamp;
  const float* postData = post.data();
  if (T == 1) {
    steps_.push_back({[=, this](int) {
                        float* c = reinterpret_cast<float*>(address(C));
                        const float* b =
                            reinterpret_cast<const float*>(address(bias));
                        const size_t stride = C.lineStrideBytes / bytes;
                        fn(c, c, b, rows, stride, stride, lines, postData);
                      },
                      1});
    return;
  }
  steps_.push_back({[=, this](int t) {
                      for (int line = t; line < lines; line += T) {
                        float* c = reinterpret_cast<float*>(address(C, line));
                        const float* b =
                            reinterpret_cast<const float*>(address(bias)) +
                            int64_t{line} * pack;
                        fn(c, c, b, rows, 0, 0, 1, postData);
                      }
                    },
                    T});
}

// Asks about depth 0 only and ignores a_form_; with a maxDepth of 0 the answer is false.
bool MatrixMultiplyPlanner::takesStrassenLevel(int e, int l, int h) const {
  return splits(e, l, h, 0);
}

// Decides whether the block can be halved and whether that pays. generateRecursive repeats the
// formulas for eSub and hSub, so the two places must change together.
bool MatrixMultiplyPlanner::splits(int e, int l, int h, int depth) const {
  const CoreFunctionTable* core = backend_->functions();
  const int pack = core->pack;
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int hUnit = std::max(hP, pack);
  // Halves are whole kernel units and the rest is left over: with eP = 16, e = 100 gives 6 / 2 *
  // 16 = 48, and with hUnit = 4, h = 70 gives 17 / 2 * 4 = 32.
  const int eSub = e / eP / 2 * eP;
  const int hSub = h / hUnit / 2 * hUnit;
  const int packHUnit = hP < pack ? pack / hP : 1;
  // l has to halve exactly, as only e and h have leftover strips. Each half must be whole lines of
  // A, whole lP groups and, when hP is below pack, a length for which hP * lSub / pack has no
  // remainder.
  if (hSub == 0 || eSub == 0 || depth >= max_depth_ || l % (2 * pack) != 0 ||
      l % (2 * lP) != 0 || l % (2 * packHUnit) != 0) {
    return false;
  }
  const int lSub = l / 2;
  // In 64 bits: at e near 60000 the saving passes 2^31.
  const int64_t saved = int64_t{e / eP} * (int64_t{eP} * pack * hSub / pack +
                                           int64_t{eP} * pack * (lSub / pack) +
                                           int64_t{hP} * lSub * (hSub / hP));
  // With e = l = h = 64, eP = 16 and hP = pack = 4, the halves are 32: saved is 4 * (512 + 512 +
  // 1024) = 8192 and extra is 4096 + 4096 + 7168 = 15360, so the level is taken only for a
  // splitPenalty below about 0.53. The two factors 4 match the four sums formed in X and the four
  // in Y.
  const float extra = static_cast<float>(hP) * (hSub / hP) * lSub * 4.0f +
                      static_cast<float>(lSub) * eSub * 4.0f +
                      static_cast<float>(hSub) * eSub * 7.0f;
  return static_cast<float>(saved) - extra * core->splitPenalty > 0.0f;
}

// Plans one level: seven half-size products whose intermediates live in the quarters of C and in X
// and Y, then the strips that halving left over. Each product comes back here with depth + 1, so
// it may split again or fall through to generateSplit.
ErrorCode MatrixMultiplyPlanner::generateRecursive(
    int e,
    int l,
    int h,
    MatrixView A,
    MatrixView B,
    MatrixView C,
    MatrixView bias,
    int depth,
    const std::vector<float>& post) {
  const CoreFunctionTable* core = backend_->functions();
  const int bytes = core->bytes;
  const int pack = core->pack;
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int hUnit = std::max(hP, pack);
  const int eSub = e / eP / 2 * eP;
  const int hSub = h / hUnit / 2 * hUnit;
  if (a_form_ != AForm::kPacked || !splits(e, l, h, depth))
    return generateSplit(e, l, h, A, B, C, bias, post);
  const int lSub = l / 2;
  BufferChunk xChunk, yChunk;
  int32_t xSlot = -1, ySlot = -1;
  if (!takeScratch(int64_t{hSub} * lSub * bytes, &xChunk, &xSlot))
    return OutOfMemory;
  // Y serves twice, first for sums of A quarters (lSub by eSub) and later for a product shaped
  // like a quarter of C (hSub by eSub), hence the larger of the two sizes.
  if (!takeScratch(int64_t{eSub} * std::max(lSub, hSub) * bytes, &yChunk,
                   &ySlot)) {
    giveBack(xChunk);
    return OutOfMemory;
  }
  const MatrixView X{xSlot, 0, int64_t{lSub} * hP * bytes};
  const MatrixView Y{ySlot, 0, int64_t{eSub} * pack * bytes};
  auto lines = [](MatrixView v, int64_t n) {
    v.offsetBytes += n * v.lineStrideBytes;
    return v;
  };
  auto moved = [](MatrixView v, int64_t byteCount) {
    v.offsetBytes += byteCount;
    return v;
  };
  // Quarters keep the parent's line stride and only shift the start. The first index counts halves
  // of e for A and C and of l for B; the second counts halves of l for A and of h for B and C.
  const int64_t eHalf = int64_t{eSub} * pack * bytes;
  const MatrixView A11 = A, A12 = lines(A, lSub / pack), A21 = moved(A, eHalf),
                   A22 = moved(A12, eHalf);
  const int64_t lHalf = int64_t{lSub} * hP * bytes;
  const MatrixView B11 = B, B21 = moved(B, lHalf), B12 = lines(B, hSub / hP),
                   B22 = moved(B12, lHalf);
  const MatrixView C11 = C, C12 = lines(C, hSub / pack), C21 = moved(C, eHalf),
                   C22 = moved(C12, eHalf);

  const int T = multithread_ ? std::max(1, backend_->threadNumber()) : 1;
  auto add = reinterpret_cast<MatrixC4Fn>(core->matrixAdd);
  auto sub = reinterpret_cast<MatrixC4Fn>(core->matrixSub);
  auto merge = reinterpret_cast<StrassenMergeFn>(core->strassenMerge);
  struct LineTask {
    MatrixView dst, a, b;
    int lines;
    int width;  // 4-float blocks a line
    LineOp op;
  };
  const int aLines = lSub / pack, bLines = hSub / hP, cLines = hSub / pack;
  const int aWidth = eSub, bWidth = hP * lSub / pack, cWidth = eSub;
  auto onA = [&](MatrixView d, MatrixView x, MatrixView y, LineOp op) {
    return LineTask{d, x, y, aLines, aWidth, op};
  };
  auto onB = [&](MatrixView d, MatrixView x, MatrixView y, LineOp op) {
    return LineTask{d, x, y, bLines, bWidth, op};
  };
  auto onC = [&](MatrixView d, MatrixView x, MatrixView y, LineOp op) {
    return LineTask{d, x, y, cLines, cWidth, op};
  };
  // Tasks in one step write different buffers, and a line is read and written by a single call, so
  // a destination may also be a source, as in Y = Y - A11. The tasks are captured by value because
  // the closure outlives this call.
  auto step = [&](std::vector<LineTask> tasks) {
    steps_.push_back(
        {[=, this](int t) {
           for (const LineTask& k : tasks) {
             const MatrixC4Fn fn = k.op == LineOp::kAdd ? add : sub;
             for (int line = t; line < k.lines; line += T) {
               fn(reinterpret_cast<float*>(address(k.dst, line)),
                  reinterpret_cast<const float*>(address(k.a, line)),
                  reinterpret_cast<const float*>(address(k.b, line)), k.width,
                  0, 0, 0, 1);
             }
           }
         },
         T});
  };
  // The half-size products are terms of sums, so they carry neither bias nor clamp; both are
  // applied once, to the finished values.
  const MatrixView none;
  const std::vector<float> noPost;
  auto product = [&](MatrixView a, MatrixView b, MatrixView c) {
    return generateRecursive(eSub, lSub, hSub, a, b, c, none, depth + 1,
                             noPost);
  };
  // Y as a C-shaped eSub x hSub matrix holds the product A11 x B11.
  const MatrixView YC{ySlot, 0, int64_t{eSub} * pack * bytes};

  ErrorCode code = Success;
  auto stages = [&]() -> ErrorCode {
    ErrorCode r;
    // Y = A11 - A21 and X = B22 - B12; their product waits in C21 for the merge.
    step({onA(Y, A11, A21, LineOp::kSub), onB(X, B22, B12, LineOp::kSub)});
    if ((r = product(Y, X, C21)) != Success)
      return r;
    // Y = A21 + A22 and X = B12 - B11, with the product kept in C22.
    step({onA(Y, A21, A22, LineOp::kAdd), onB(X, B12, B11, LineOp::kSub)});
    if ((r = product(Y, X, C22)) != Success)
      return r;
    // Builds on the sums just used: Y = A21 + A22 - A11 and X = B11 + B22 - B12. Moving this
    // before the previous product would change that product's operands.
    step({onA(Y, Y, A11, LineOp::kSub), onB(X, B22, X, LineOp::kSub)});
    if ((r = product(Y, X, C12)) != Success)
      return r;
    // Y becomes A11 + A12 - A21 - A22. X is left alone because the merge step still needs its
    // present value.
    step({onA(Y, A12, Y, LineOp::kSub)});
    if ((r = product(Y, B22, C11)) != Success)
      return r;
    // The last sum in Y has been consumed, so its memory can now take this product.
    if ((r = product(A11, B11, YC)) != Success)
      return r;
    // The merge reads C11 and YC and updates the other three quarters, after which C11 is free for
    // reuse. The same step turns X into B11 + B22 - B12 - B21; the loops can share it because they
    // write different buffers.
    steps_.push_back(
        {[=, this](int t) {
           for (int line = t; line < cLines; line += T) {
             merge(reinterpret_cast<const float*>(address(C11, line)),
                   reinterpret_cast<float*>(address(C12, line)),
                   reinterpret_cast<float*>(address(C21, line)),
                   reinterpret_cast<float*>(address(C22, line)),
                   reinterpret_cast<const float*>(address(YC, line)), 0, eSub,
                   1);
           }
           for (int line = t; line < bLines; line += T) {
             sub(reinterpret_cast<float*>(address(X, line)),
                 reinterpret_cast<const float*>(address(X, line)),
                 reinterpret_cast<const float*>(address(B21, line)), bWidth, 0,
                 0, 0, 1);
           }
         },
         T});
    // C11 is a temporary here: this product is subtracted from C21, then overwritten by A12 x B21,
    // to which YC adds A11 x B11 to complete C11.
    if ((r = product(A22, X, C11)) != Success)
      return r;
    step({onC(C21, C21, C11, LineOp::kSub)});
    if ((r = product(A12, B21, C11)) != Success)
      return r;
    step({onC(C11, C11, YC, LineOp::kAdd)});
    if (!post.empty()) {
      // Without a bias view the clamp has nothing to add: callers that
      // want one pass a zero bias.
      assert(bias.slot >= 0 && "post parameters need a bias");
      if (bias.slot >= 0)
        addPostStep(2 * eSub, 2 * (hSub / pack), C, bias, post);
    }
    // For e = 100, h = 70, eSub = 48 and hSub = 32, the quarters cover 96 x 64, this strip 96 x 6
    // and the next one 4 x 70, so no output is computed twice. The strips get bias and post
    // themselves, which is why the post step above stops at the quarters.
    if (h - 2 * hSub >= 1) {
      MatrixView biasMoved = bias;
      if (bias.slot >= 0)
        biasMoved.offsetBytes += int64_t{2} * hSub * bytes;
      if ((r = generateSplit(2 * eSub, l, h - 2 * hSub, A,
                             lines(B, 2 * hSub / hP), lines(C, 2 * hSub / pack),
                             biasMoved, post)) != Success) {
        return r;
      }
    }
    if (e - 2 * eSub >= 1) {
      const int64_t shift = int64_t{2} * eSub * pack * bytes;
      if ((r = generateSplit(e - 2 * eSub, l, h, moved(A, shift), B,
                             moved(C, shift), bias, post)) != Success) {
        return r;
      }
    }
    return Success;
  };
  // Keeping the stages in a lambda lets each early return inside it still reach the two giveBack
  // calls.
  code = stages();
  giveBack(yChunk);
  giveBack(xChunk);
  return code;
}

ErrorCode MatrixMultiplyPlanner::generateSplit(int e,
                                               int l,
                                               int h,
                                               MatrixView A,
                                               MatrixView B,
                                               MatrixView C,
                                               MatrixView bias,
                                               const std::vector<float>& post) {
  const CoreFunctionTable* core = backend_->functions();
  const int bytes = core->bytes;
  const int pack = core->pack;
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  // Bounds a tile plus one block of B to 32768 elements. With eP = 16 and hP = 4 the limit is
  // 32768 / 20 = 1638, rounded down to 1636 for a unit of 4, so l = 4000 becomes slices of 1636,
  // 1636 and 728. The rounding lets each slice start on a whole packed line.
  int lLimit = 32768 / (std::min(e, eP) + hP);
  if (l <= lLimit)
    return generateDirect(e, l, h, A, B, C, bias, post);
  const int lUnit = std::max(lP, pack);
  lLimit -= lLimit % lUnit;
  const int n = ceilDiv(l, lLimit);
  const int cLines = ceilDiv(h, pack);
  BufferChunk chunk;
  int32_t slot = -1;
  // One block shaped like C serves the slices after the first, since each is added to C before the
  // next overwrites it.
  if (!takeScratch(int64_t{e} * pack * cLines * bytes, &chunk, &slot))
    return OutOfMemory;
  const MatrixView scratch{slot, 0, int64_t{e} * pack * bytes};
  const int T = multithread_ ? std::max(1, backend_->threadNumber()) : 1;
  auto add = reinterpret_cast<MatrixC4Fn>(core->matrixAdd);
  const MatrixView none;
  const std::vector<float> noPost;
  ErrorCode code = Success;
  for (int i = 0; i < n && code == Success; ++i) {
    const int lStart = i * lLimit;
    const int lCount = std::min(lLimit, l - lStart);
    // Slice 0 goes straight into C and so initialises it for the additions. No slice gets the bias
    // or the clamp, because clamping a partial sum would change the total.
    if (i == 0) {
      code = generateDirect(e, lCount, h, A, B, C, none, noPost);
      continue;
    }
    MatrixView a = A, b = B;
    if (a_form_ == AForm::kRowPerColumn)
      a.offsetBytes += int64_t{lStart} * bytes;
    else if (a_form_ == AForm::kRowPerInnerIndex)
      a.offsetBytes += int64_t{lStart} * A.lineStrideBytes;
    else
      a.offsetBytes += int64_t{lStart / pack} * A.lineStrideBytes;
    b.offsetBytes += int64_t{hP} * lStart * bytes;
    code = generateDirect(e, lCount, h, a, b, scratch, none, noPost);
    if (code != Success)
      break;
    steps_.push_back(
        {[=, this](int t) {
           for (int line = t; line < cLines; line += T) {
             float* c = reinterpret_cast<float*>(address(C, line));
             add(c, c, reinterpret_cast<const float*>(address(scratch, line)),
                 e, 0, 0, 0, 1);
           }
         },
         T});
  }
  if (code == Success && !post.empty()) {
    assert(bias.slot >= 0 && "post parameters need a bias");
    if (bias.slot >= 0)
      addPostStep(e, cLines, C, bias, post);
  }
  giveBack(chunk);
  return code;
}

// Plans the one step that multiplies: each task packs eP columns of A at a time into its own
// scratch and runs the tile kernel on them against B.
ErrorCode MatrixMultiplyPlanner::generateDirect(
    int e,
    int l,
    int h,
    MatrixView A,
    MatrixView B,
    MatrixView C,
    MatrixView bias,
    const std::vector<float>& post) {
  const CoreFunctionTable* core = backend_->functions();
  const int bytes = core->bytes;
  const int pack = core->pack;
  int eP, lP, hP;
  core->getMatMulPackMode(&eP, &lP, &hP);
  const int T = multithread_ ? std::max(1, backend_->threadNumber()) : 1;
  const int64_t lRounded = int64_t{ceilDiv(l, lP)} * lP;
  const int unitCount = e / eP;
  const int xCount = e % eP;
  // A B too large for the second-level cache would stream from memory once
  // per 16-column unit. Then each thread packs a panel of adjacent units
  // and walks B in passes of output channels small enough to stay cached
  // over the panel. A in rows is always packed a panel at a time: a row
  // then gives every tile of the panel its line in one read. Every output
  // still comes from one tile call over the whole inner index, so the bits
  // depend neither on the passes nor on the panels.
  const int blocks = ceilDiv(h, hP);
  const int64_t blockBytes = int64_t{hP} * lRounded * bytes;
  const int64_t tileBytes = int64_t{l} * eP * bytes;
  const bool largeB = int64_t{blocks} * blockBytes > kCachedBBytes;
  int passBlocks = blocks;
  int panel = 1;
  const bool rows = a_form_ == AForm::kRowPerInnerIndex;
  const bool columnRows = a_form_ == AForm::kRowPerColumn;
  if ((largeB || rows) && unitCount > 1) {
    // For l = 1024, h = 256, hP = 4 and 4 bytes, a block is 16 KiB and B is 1 MiB, above the
    // limit, so a pass takes 256 / 16 = 16 blocks.
    if (largeB) {
      passBlocks = static_cast<int>(
          std::max<int64_t>(1, kCachedBBytes / 2 / blockBytes));
    }
    // With eP = 16 and l = 1024 a tile is 64 KiB, so 1 MiB would hold 16 and the clamp cuts that
    // to 8. For 40 units on 8 threads the next line lowers it to 5, as panels of 8 would leave
    // three threads without work.
    panel = static_cast<int>(std::clamp<int64_t>(
        kPanelBytes / (int64_t{eP} * lRounded * bytes), 1, kMaxPanel));
    panel = std::min(panel, ceilDiv(unitCount, T));
  }
  BufferChunk chunk;
  int32_t tileSlot = -1;
  if (!takeScratch(int64_t{T} * panel * eP * lRounded * bytes, &chunk,
                   &tileSlot)) {
    return OutOfMemory;
  }
  // A's row length in floats for the row forms, its column count e for
  // the packed form.
  const int64_t eReal =
      A.lineStrideBytes / bytes / (rows || columnRows ? 1 : pack);
  // The gap between the used parts of two B lines, present when B is a slice or quarter of longer
  // lines: 128 of 256 inner indices with hP = 4 and 4 bytes leaves 2048 bytes to skip.
  const int64_t bExtra = B.lineStrideBytes - blockBytes;
  const std::vector<size_t> parameter = {static_cast<size_t>(xCount) * bytes,
                                         static_cast<size_t>(l),
                                         static_cast<size_t>(h),
                                         static_cast<size_t>(C.lineStrideBytes),
                                         0,
                                         static_cast<size_t>(bExtra)};
  // Points into the member, since the step keeps this pointer after the call.
  const float* postData = post.empty() ? nullptr : post_.data();
  auto packFromC4 = core->packMatMulA;
  // n columns of l lines into a tile of line stride n, from any form.
  auto packA = [rows, columnRows, packFromC4, eReal, l](
                   float* tile, const float* src, int32_t n) {
    if (rows) {
      for (int k = 0; k < l; ++k)
        copyLine(tile + int64_t{k} * n, src + int64_t{k} * eReal, n);
      return;
    }
    if (columnRows) {
      packTileFromColumnRows(tile, src, eReal, n, l);
      return;
    }
    const int32_t info[4] = {1, static_cast<int32_t>(eReal), n, 1};
    const int32_t el[4] = {n, l, 0, 0};
    packFromC4(tile, &src, info, el);
  };
  auto full = core->packedMatMul;
  auto remain = core->packedMatMulRemain;
  // Bytes from one unit of A's columns to the next, and of C's.
  const int64_t aUnitBytes = columnRows
                                 ? eP * A.lineStrideBytes
                                 : int64_t{eP} * (rows ? 1 : pack) * bytes;
  const int64_t unitBytes = int64_t{eP} * pack * bytes;
  const int64_t panelBytes = int64_t{panel} * eP * lRounded * bytes;
  // Output lines a pass of B blocks covers.
  const int64_t passCLines = int64_t{passBlocks} * hP / pack;
  steps_.push_back(
      {[=, this](int t) {
         uint8_t* tiles = stack_[tileSlot] + t * panelBytes;
         float* tile = reinterpret_cast<float*>(tiles);
         const float* biasData =
             bias.slot >= 0 ? reinterpret_cast<const float*>(address(bias))
                            : nullptr;
         const float* b = reinterpret_cast<const float*>(address(B));
         if (panel == 1) {
           for (int u = t; u < unitCount; u += T) {
             const float* src =
                 reinterpret_cast<const float*>(address(A) + u * aUnitBytes);
             packA(tile, src, eP);
             full(reinterpret_cast<float*>(address(C) + u * unitBytes), tile, b,
                  parameter.data(), postData, biasData);
           }
         } else {
           // Entry 2, the number of output channels, changes with each pass, so every task needs
           // its own copy of the shared parameters.
           std::vector<size_t> passParameter = parameter;
           // With panel = 5, T = 8 and 40 units, thread 0 takes units 0 to 4 and thread 7 units 35
           // to 39; count trims a panel that runs past the end.
           for (int first = t * panel; first < unitCount; first += panel * T) {
             const int count = std::min(panel, unitCount - first);
             const uint8_t* src = address(A) + first * aUnitBytes;
             if (rows) {
               for (int k = 0; k < l; ++k) {
                 const float* row = reinterpret_cast<const float*>(
                     src + int64_t{k} * A.lineStrideBytes);
                 for (int i = 0; i < count; ++i) {
                   float* line = reinterpret_cast<float*>(
                       tiles + i * tileBytes + int64_t{k} * eP * bytes);
                   copyLine(line, row + int64_t{i} * eP, eP);
                 }
               }
             } else {
               for (int i = 0; i < count; ++i) {
                 packA(reinterpret_cast<float*>(tiles + i * tileBytes),
                       reinterpret_cast<const float*>(src + i * aUnitBytes),
                       eP);
               }
             }
             for (int j = 0; j < blocks; j += passBlocks) {
               // The last pass takes what is left: h = 250 in passes of 16 blocks of 4 gives 64,
               // 64, 64 and 58.
               passParameter[2] =
                   static_cast<size_t>(std::min(passBlocks * hP, h - j * hP));
               const float* bPass = reinterpret_cast<const float*>(
                   reinterpret_cast<const uint8_t*>(b) + j * blockBytes +
                   j * bExtra);
               const float* biasPass =
                   biasData ? biasData + int64_t{j} * hP : nullptr;
               uint8_t* cPass = address(C) + (j / passBlocks) * passCLines *
                                                 C.lineStrideBytes;
               for (int i = 0; i < count; ++i) {
                 full(reinterpret_cast<float*>(cPass + (first + i) * unitBytes),
                      reinterpret_cast<const float*>(tiles + i * tileBytes),
                      bPass, passParameter.data(), postData, biasPass);
               }
             }
           }
         }
         // One thread handles the columns beyond the last full unit, after its own units, so it
         // can overwrite its first tile; xCount is below eP, so the data fits. When e < eP this is
         // the only work done.
         if (t == T - 1 && xCount > 0) {
           const float* src = reinterpret_cast<const float*>(
               address(A) + int64_t{unitCount} * aUnitBytes);
           packA(tile, src, xCount);
           remain(reinterpret_cast<float*>(address(C) +
                                           int64_t{unitCount} * unitBytes),
                  tile, b, xCount, parameter.data(), postData, biasData);
         }
       },
       T});
  giveBack(chunk);
  return Success;
}

}  // namespace Ulmo
