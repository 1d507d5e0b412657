// The loop execution on hand-made loop tables: the direct copy's bounds,
// ordered and parallel iterations, the scratch it reserves, and the tables
// it refuses at resize.
#include "ulmo/backend/cpu/cpu_loop.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/buffer_allocator.h"
#include "ulmo/core/model.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_cpu_loop {

using TensorPtr = std::unique_ptr<Tensor>;

// Members are destroyed in reverse order, so the backend goes before the runtime that created it;
// keep the runtime declared first.
struct CpuBackend {
  explicit CpuBackend(int threads) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// The zero fill matters to the tests: it is the starting value of the prefix sums and the mark of
// output that a skipped command left alone.
TensorPtr Owned(const std::vector<int>& shape, ElementType type = kFloat32) {
  TensorPtr t(Tensor::create(shape, type, nullptr));
  std::memset(t->buffer(), 0, t->size());
  return t;
}

std::unique_ptr<ViewInfoT> View(int offset, std::vector<int> stride) {
  auto v = std::make_unique<ViewInfoT>();
  v->offset = offset;
  v->stride = std::move(stride);
  return v;
}

// One command of a loop table. Entry i of views (offset, stride), indexes (slot), steps and
// sources describes the same operand, with the output as entry 0 and the inputs after it. An empty
// sources list leaves no operand driven by an index table.
struct CommandSpec {
  OpType type = OpType::UnaryOp;
  int code = -1;  // -1: no parameter table
  std::vector<std::pair<int, std::vector<int>>> views;
  std::vector<int> indexes, steps, size, sources;
};

// Only unary and binary commands with a code of 0 or more get a parameter table; a MatMul command
// leaves main unset whatever its code is.
std::unique_ptr<RegionCommandT> MakeCommand(const CommandSpec& s) {
  auto c = std::make_unique<RegionCommandT>();
  c->op = std::make_unique<OpT>();
  c->op->type = s.type;
  if (s.code >= 0 && s.type == OpType::BinaryOp) {
    BinaryOpParamsT p;
    p.opType = s.code;
    c->op->main = testkit::makeParam(OpParameter::BinaryOpParams, p);
  } else if (s.code >= 0 && s.type == OpType::UnaryOp) {
    UnaryOpParamsT p;
    p.opType = s.code;
    c->op->main = testkit::makeParam(OpParameter::UnaryOpParams, p);
  }
  for (const auto& [offset, stride] : s.views)
    c->views.push_back(View(offset, stride));
  c->indexes = s.indexes;
  c->steps = s.steps;
  c->size = s.size;
  c->stepSources = s.sources;
  return c;
}

// A While op over one loop table, kept alive with the execution.
struct Loop {
  // The in and out lists give the slot that each tensor of the execution binds to: in {0, 3} with
  // out {1, 2} puts the second input in slot 3 and the second output in slot 2.
  Loop(int slots,
       std::vector<int> in,
       std::vector<int> out,
       int iterations,
       bool parallel,
       const std::vector<CommandSpec>& commands) {
    LoopParamsT p;
    p.tensorCount = slots;
    p.inputIndexes = std::move(in);
    p.outputIndexes = std::move(out);
    p.loopCount = iterations;
    p.parallel = parallel;
    for (const CommandSpec& c : commands)
      p.commands.push_back(MakeCommand(c));
    bytes = testkit::packOp(
        OpType::While,
        testkit::makeParam(OpParameter::LoopParams, std::move(p)));
  }
  const LoopParams* params() const {
    return mainAsLoop(testkit::rootOp(bytes));
  }
  std::vector<uint8_t> bytes;
};

// Gathers rows of 2 of an 8-element source by an index table; a row that
// is not wholly inside the source (last element included, either stride
// sign) comes out as zeros.
TEST(UlmoCPULoopTest, DirectCopyChecksTheWholeSourceRow) {
  CpuBackend cpu(4);
  // With stride 1, index 6 reads elements 6 and 7, index 7 would read 7 and 8, and index -1 would
  // read -1 and 0. With stride -1, index 1 reads 1 then 0, index 0 would reach -1, and index 8
  // starts one past the end.
  struct Case {
    int srcStride;
    std::vector<int32_t> index;
    std::vector<float> want;
  } kCases[] = {
      {1, {6, 7, -1}, {6, 7, 0, 0, 0, 0}},
      {-1, {1, 0, 8}, {1, 0, 0, 0, 0, 0}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.srcStride);
    CommandSpec copy;
    copy.views = {{0, {0, 0, 1}}, {0, {0, 0, k.srcStride}}};
    copy.indexes = {2, 0};
    copy.steps = {2, 1};
    copy.size = {1, 1, 2};
    // A source of -1 steps by the iteration number, so the output row starts at 0, 2 and 4. Source
    // 1 steps by the value read from slot 1, times the step of 1.
    copy.sources = {-1, 1};
    Loop loop(3, {0, 1}, {2}, 3, true, {copy});
    TensorPtr src = Owned({8}), index = Owned({3}, kInt32), out = Owned({6});
    std::iota(src->host<float>(), src->host<float>() + 8, 0.0f);
    std::memcpy(index->host<int32_t>(), k.index.data(), 12);
    // The output starts at -1 so that the expected zeros can only come from the loop writing them.
    std::fill(out->host<float>(), out->host<float>() + 6, -1.0f);
    CPULoop exec(cpu.backend.get(), loop.params());
    ASSERT_EQ(Success, exec.onResize({src.get(), index.get()}, {out.get()}));
    ASSERT_EQ(Success, exec.onExecute({src.get(), index.get()}, {out.get()}));
    EXPECT_EQ(k.want,
              std::vector<float>(out->host<float>(), out->host<float>() + 6));
  }
}

// out[i + 1] = out[i] + in[i]: only strictly ordered iterations give the
// prefix sums.
TEST(UlmoCPULoopTest, SequentialLoopsRunInOrderOnOneState) {
  CpuBackend cpu(4);
  CommandSpec add;
  add.type = OpType::BinaryOp;
  add.code = 0;
  // The output and the first operand are the same slot, one element apart, so iteration i reads
  // what iteration i - 1 wrote. The last of the 40 writes lands on element 1 + 39 = 40, the end of
  // the 41-element output.
  add.views = {{1, {0, 0, 1}}, {0, {0, 0, 1}}, {0, {0, 0, 1}}};
  add.indexes = {1, 1, 0};
  add.steps = {1, 1, 1};
  add.size = {1, 1, 1};
  CommandSpec mm;
  mm.type = OpType::MatMul;
  // The strides run over the extents {2, 1, 2} of rows, inner index and columns. Slot 3 serves
  // both as a 2 x 1 left operand (one element per row) and as a 1 x 2 right operand (one element
  // per column). The zero steps make every iteration write the same product.
  mm.views = {{0, {2, 0, 1}}, {0, {1, 1, 0}}, {0, {0, 2, 1}}};
  mm.indexes = {2, 3, 3};
  mm.steps = {0, 0, 0};
  mm.size = {2, 1, 2};
  Loop loop(4, {0, 3}, {1, 2}, 40, false, {add, mm});
  TensorPtr in = Owned({40}), out = Owned({41}), prod = Owned({4}),
            sq = Owned({2});
  std::iota(in->host<float>(), in->host<float>() + 40, 1.0f);
  sq->host<float>()[0] = 2.0f;
  sq->host<float>()[1] = 3.0f;
  CPULoop exec(cpu.backend.get(), loop.params());
  ASSERT_EQ(Success,
            exec.onResize({in.get(), sq.get()}, {out.get(), prod.get()}));
  // A loop not marked parallel keeps one state even on four threads. Of its two commands only the
  // MatMul is counted on the next line.
  EXPECT_EQ(1u, exec.stateCount());
  EXPECT_EQ(1u, exec.matMulCount(0));
  ASSERT_EQ(Success,
            exec.onExecute({in.get(), sq.get()}, {out.get(), prod.get()}));
  // The inputs are 1 to 40, so element i is i(i + 1) / 2, up to 820. These are small whole numbers
  // that a float holds exactly, which allows an exact comparison.
  for (int i = 0; i <= 40; ++i)
    ASSERT_EQ(i * (i + 1) / 2, out->host<float>()[i]) << i;
  // The 2 x 1 by 1 x 2 product of (2, 3) with itself.
  EXPECT_EQ(std::vector<float>({4, 6, 6, 9}),
            std::vector<float>(prod->host<float>(), prod->host<float>() + 4));
}

TEST(UlmoCPULoopTest, ScratchFollowsTheInnermostStrides) {
  CpuBackend cpu(4);
  // Stride 1 needs no scratch. Stride 2 reads every second element of the first operand, up to 63
  // * 2 = 126 of its 128, and needs 512 bytes per state, twice the 64 * 4 = 256 bytes of one row
  // of floats.
  for (int stride : {1, 2}) {
    CommandSpec add;
    add.type = OpType::BinaryOp;
    add.code = 2;  // multiplication
    add.views = {{0, {0, 0, 1}}, {0, {0, 0, stride}}, {0, {0, 0, 1}}};
    add.indexes = {2, 0, 1};
    // Only the output moves, by 64 elements, so the two iterations write the same row to separate
    // halves and can run in parallel.
    add.steps = {64, 0, 0};
    add.size = {1, 1, 64};
    Loop loop(3, {0, 1}, {2}, 2, true, {add});
    TensorPtr a = Owned({128}), b = Owned({64}), out = Owned({128});
    std::iota(a->host<float>(), a->host<float>() + 128, 0.0f);
    std::fill(b->host<float>(), b->host<float>() + 64, 2.0f);
    CPULoop exec(cpu.backend.get(), loop.params());
    ASSERT_EQ(Success, exec.onResize({a.get(), b.get()}, {out.get()}));
    EXPECT_EQ(stride == 1 ? 0 : 512, exec.scratchBytesPerState());
    // The loop has two iterations but four states: here the count follows the threads.
    EXPECT_EQ(4u, exec.stateCount());
    ASSERT_EQ(Success, exec.onExecute({a.get(), b.get()}, {out.get()}));
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(2.0f * i * stride, out->host<float>()[i]) << stride;
  }
  // No commands: the tensors are bound and the allocator is not touched.
  Loop empty(2, {0}, {1}, 5, true, {});
  TensorPtr a = Owned({4}), out = Owned({4});
  // The allocator is compared with its own earlier readings, so whatever the loops above left in
  // the pool does not affect the check.
  BufferAllocator* dynamic = cpu.backend->dynamicAllocator();
  const int64_t before = dynamic->totalSize();
  const size_t used = dynamic->usedChunkCount();
  CPULoop exec(cpu.backend.get(), empty.params());
  EXPECT_EQ(Success, exec.onResize({a.get()}, {out.get()}));
  EXPECT_EQ(Success, exec.onExecute({a.get()}, {out.get()}));
  EXPECT_EQ(before, dynamic->totalSize());
  EXPECT_EQ(used, dynamic->usedChunkCount());
}

TEST(UlmoCPULoopTest, ResizeRefusesTablesItCannotRunSafely) {
  CpuBackend cpu(2);
  // The sound command adds two 8-element tensors in two iterations of 4 and ends exactly on their
  // last element. Each refused case changes one thing about it, so the error can be put down to
  // that change.
  CommandSpec good;
  good.type = OpType::BinaryOp;
  good.code = 0;
  good.views = {{0, {0, 0, 1}}, {0, {0, 0, 1}}, {0, {0, 0, 1}}};
  good.indexes = {2, 0, 1};
  good.steps = {4, 4, 4};
  good.size = {1, 1, 4};
  struct Case {
    const char* what;
    CommandSpec command;
    int iterations;
    ErrorCode code;
  };
  std::vector<Case> cases;
  cases.push_back({"sound", good, 2, Success});
  CommandSpec c = good;
  c.indexes = {2, 0, 7};
  cases.push_back({"slot outside the table", c, 2, InputDataError});
  c = good;
  c.views.pop_back();
  cases.push_back({"two views for a binary command", c, 2, InputDataError});
  c = good;
  c.steps = {4, 4};
  cases.push_back({"too few steps", c, 2, InputDataError});
  // A third iteration would cover elements 8 to 11 of tensors that hold 8.
  cases.push_back({"iterations past the end", good, 3, InputDataError});
  c = good;
  // A single iteration reads elements -1 to 2 of the first operand, so only its low end is
  // outside.
  c.views[1].first = -1;
  cases.push_back({"negative offset", c, 1, InputDataError});
  c = good;
  c.sources = {-1, 1, -1};  // slot 1 holds floats, not indexes
  cases.push_back({"float step table", c, 2, InputDataError});
  c = good;
  // The extents still multiply to four elements; it is the missing third extent that is refused.
  c.size = {1, 4};
  cases.push_back({"two extents", c, 2, InputDataError});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Loop loop(3, {0, 1}, {2}, k.iterations, true, {k.command});
    TensorPtr a = Owned({8}), b = Owned({8}), out = Owned({8});
    CPULoop exec(cpu.backend.get(), loop.params());
    const ErrorCode code = exec.onResize({a.get(), b.get()}, {out.get()});
    EXPECT_EQ(k.code, code);
    // A refused table is never executed; only the sound case goes on to run.
    if (code == Success)
      EXPECT_EQ(Success, exec.onExecute({a.get(), b.get()}, {out.get()}));
  }
  // The general loop works on 4-byte elements only.
  Loop loop(3, {0, 1}, {2}, 1, true, {good});
  // One operand of another element size is enough for a refusal. The single iteration stays within
  // every tensor, so the bounds cannot be the cause.
  TensorPtr a = Owned({8}, kInt8), b = Owned({8}), out = Owned({8});
  CPULoop exec(cpu.backend.get(), loop.params());
  EXPECT_EQ(InputDataError, exec.onResize({a.get(), b.get()}, {out.get()}));
}

// Index-driven steps are checked as they are read: one that moves an
// operand out of its tensor skips the command and is reported.
TEST(UlmoCPULoopTest, IndexedStepsOutsideTheTensorAreReported) {
  CpuBackend cpu(2);
  CommandSpec add;
  add.type = OpType::BinaryOp;
  add.code = 0;
  add.views = {{0, {0, 0, 1}}, {0, {0, 0, 1}}, {0, {0, 0, 1}}};
  add.indexes = {3, 0, 1};
  // The first operand starts at 2 * index[i], while the second stays at 0 and holds zeros, so the
  // sum is a plain copy. Index 1 reads elements 2 and 3, which are 3 and 4; index 5 would start at
  // 10 in a tensor of 4.
  add.steps = {2, 2, 0};
  add.size = {1, 1, 2};
  add.sources = {-1, 2, -1};
  Loop loop(4, {0, 1, 2}, {3}, 2, true, {add});
  TensorPtr a = Owned({4}), b = Owned({2}), index = Owned({2}, kInt32),
            out = Owned({4});
  index->host<int32_t>()[0] = 1;
  index->host<int32_t>()[1] = 5;
  std::iota(a->host<float>(), a->host<float>() + 4, 1.0f);
  CPULoop exec(cpu.backend.get(), loop.params());
  const std::vector<Tensor*> inputs = {a.get(), b.get(), index.get()};
  // Resize succeeds although the table already holds the bad index, because its values are checked
  // only when the loop runs.
  ASSERT_EQ(Success, exec.onResize(inputs, {out.get()}));
  EXPECT_EQ(InputDataError, exec.onExecute(inputs, {out.get()}));
  // The error does not undo the valid iteration: its results stand, and the skipped one leaves the
  // zero that the output was created with.
  EXPECT_EQ(3.0f, out->host<float>()[0]);
  EXPECT_EQ(4.0f, out->host<float>()[1]);
  EXPECT_EQ(0.0f, out->host<float>()[2]);
}

}  // namespace test_cpu_loop
}  // namespace Ulmo
