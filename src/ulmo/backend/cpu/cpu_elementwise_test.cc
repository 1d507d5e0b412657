// The element-wise functions, kernels and creators on their own: the
// edge cases the model's semantics fix, and the inputs that must not trap.
#include "ulmo/backend/cpu/cpu_elementwise.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/affine_kernels.h"
#include "ulmo/backend/cpu/compute/transcendental.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_elementwise_unit {

using testkit::packOp;
using testkit::rootOp;

// Checks the element-wise functions at three depths: single values through the selectors, whole
// executions created by a CPU backend, and SIMD variants set against the scalar functions. Small
// helpers run one function on one element, so most semantic checks become tables of inputs and
// expected results. Execution tests follow the order create, resize, execute, and stop at the step
// whose refusal they check. Where signed zeros, NaN or rounding matter, floats are compared
// through their bit patterns, because == treats -0.0f and 0.0f as equal and NaN as unequal to
// itself.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

// Runs one element pair in mode -1. Meant for kinds that write floats: a comparison's int32 1
// would be read here as the tiny float with those bits. A null function records a failure and
// returns 0 instead of being called; EXPECT is needed because gtest's fatal ASSERT cannot be used
// in a function that returns a value.
float FloatBinary(int kind, float a, float b) {
  BinaryFunction fn = selectBinaryFunctionForFloat(kind);
  EXPECT_NE(nullptr, fn) << kind;
  float out = 0.0f;
  if (fn)
    fn(&out, &a, &b, 1, -1);
  return out;
}

// Integer counterpart of FloatBinary, with the same handling of a null function. Passing variables
// instead of literals in an expression means the division happens inside the selected function, at
// run time.
int32_t IntBinary(int kind, int32_t a, int32_t b) {
  BinaryFunction fn = selectBinaryFunctionForInt32(kind);
  EXPECT_NE(nullptr, fn) << kind;
  int32_t out = 0;
  if (fn)
    fn(&out, &a, &b, 1, -1);
  return out;
}

// Runs one element through a float code with precision mode 0. A null function is reported as a
// failure and gives 0, so a case expecting 0 still fails when its function is missing.
float FloatUnary(int code, float x) {
  UnaryFunction fn = selectUnaryFunctionForFloat(code, 0);
  EXPECT_NE(nullptr, fn) << code;
  float out = 0.0f;
  if (fn)
    fn(&out, &x, 1);
  return out;
}

// Owns a four-thread runtime and one backend created from it. The engine is registered before the
// factory is asked for a runtime. Members are destroyed in reverse order, so the backend goes
// before the runtime that made it; keep the declarations in this order.
struct UnitBackend {
  UnitBackend() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 4;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// Returns what fn prints to stdout. The flush moves text still held in the stdio buffer to the
// captured stream before the capture ends.
std::string UnitPrinted(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(CpuBinaryTest, KindsFollowTheirDefinitions) {
  // Float kind 19 is the model's a - (a / b) * b, not a remainder: kept as
  // defined (an open question), so 7.5 and 2 give 0.
  EXPECT_EQ(1.5f, FloatBinary(16, 7.5f, 2.0f));
  // 7.5 / 2 is 3.75, times 2 is 7.5 again, and the subtraction leaves 0; kind 16 above floors or
  // truncates the quotient to 3 and leaves 1.5.
  EXPECT_EQ(0.0f, FloatBinary(19, 7.5f, 2.0f));
  EXPECT_EQ(3.0f, FloatBinary(13, 7.5f, 2.0f));
  EXPECT_EQ(-4.0f, FloatBinary(13, -7.0f, 2.0f));
  // Squared difference: 0.5 - 3 is -2.5, whose square is 6.25.
  EXPECT_EQ(6.25f, FloatBinary(14, 0.5f, 3.0f));
  // For -7 and 2 the exact quotient is -3.5. Kind 7 truncates it to -3 and kind 13 floors it to
  // -4; the remainders of kinds 16 and 19 belong to the truncated quotient, as -7 - (-3 * 2) = -1.
  EXPECT_EQ(-1, IntBinary(16, -7, 2));
  EXPECT_EQ(-1, IntBinary(19, -7, 2));
  EXPECT_EQ(-4, IntBinary(13, -7, 2));
  EXPECT_EQ(-3, IntBinary(7, -7, 2));
  EXPECT_EQ(1, IntBinary(21, 0, 3));
  EXPECT_EQ(0, IntBinary(21, 0, 0));
  // Comparisons write int32 ones and zeros for float inputs too.
  struct Cmp {
    int kind;
    float a, b;
    int32_t expected;
  };
  for (const Cmp& c : {Cmp{10, 2, 1, 1}, Cmp{11, 1, 1, 1}, Cmp{12, 1, 1, 0},
                       Cmp{15, 1, 1, 1}, Cmp{18, 1, 2, 0}, Cmp{22, 1, 2, 1}}) {
    SCOPED_TRACE(c.kind);
    // Starts at a value that is neither 0 nor 1, so a function that writes nothing fails. One that
    // wrote the float 1.0f would fail too, since its bits read as the integer 1065353216.
    int32_t out = -7;
    selectBinaryFunctionForFloat(c.kind)(&out, &c.a, &c.b, 1, -1);
    EXPECT_EQ(c.expected, out);
  }
}

TEST(CpuBinaryTest, IntegerDivisionNeverTraps) {
  // A zero divisor gives 0, and INT_MIN / -1 is worked out in 64 bits and
  // wrapped, where a plain C division raises SIGFPE.
  for (int kind : {7, 13, 16, 19}) {
    // The four kinds that divide: two quotients and two remainders. INT_MIN is tried as well as 5
    // so that the zero check is seen to hold at the end of the range.
    SCOPED_TRACE(kind);
    EXPECT_EQ(0, IntBinary(kind, 5, 0));
    EXPECT_EQ(0, IntBinary(kind, INT_MIN, 0));
  }
  // The exact quotient is 2147483648, one more than INT_MAX, and wraps back to INT_MIN; the
  // remainder of the same division is 0.
  EXPECT_EQ(INT_MIN, IntBinary(7, INT_MIN, -1));
  EXPECT_EQ(INT_MIN, IntBinary(13, INT_MIN, -1));
  EXPECT_EQ(0, IntBinary(16, INT_MIN, -1));
  EXPECT_EQ(0, IntBinary(19, INT_MIN, -1));
  // Wrapping keeps the low 32 bits. INT_MAX + 1 becomes INT_MIN, and 65536 * 65536 is 2^32, whose
  // low 32 bits are 0.
  EXPECT_EQ(INT_MIN, IntBinary(0, INT_MAX, 1));
  EXPECT_EQ(INT_MAX, IntBinary(1, INT_MIN, 1));
  EXPECT_EQ(0, IntBinary(2, 65536, 65536));
  // INT_MIN - INT_MAX is -4294967295, which wraps to 1, and 1 squared is 1.
  EXPECT_EQ(1, IntBinary(14, INT_MIN, INT_MAX));
}

TEST(CpuBinaryTest, KindsWithoutAFunction) {
  // The two lists differ on purpose: kind 21 exists only for integers, kinds 6 and 20 only for
  // floats. -1 and 23 lie just outside the range of kinds.
  for (int kind : {-1, 3, 4, 5, 17, 21, 23})
    EXPECT_EQ(nullptr, selectBinaryFunctionForFloat(kind)) << kind;
  for (int kind : {-1, 3, 4, 5, 6, 17, 20, 23})
    EXPECT_EQ(nullptr, selectBinaryFunctionForInt32(kind)) << kind;
  // The core table holds the float selector.
  initCoreFunctionTable();
  // The table keeps its functions as untyped slots, so the selector is cast to the slot type for
  // the comparison. A user of the slot has to cast it back to the selector's real signature before
  // calling it.
  EXPECT_EQ(reinterpret_cast<KernelSlot>(selectBinaryFunctionForFloat),
            getCoreFunctionTable()->selectBinaryFunctionForFloat);
  EXPECT_EQ(reinterpret_cast<KernelSlot>(selectUnaryFunctionForFloat),
            getCoreFunctionTable()->selectUnaryFunctionForFloat);
}

// The creator refuses in two ways: an element type it does not handle prints a line, while a kind
// without a function for a handled type returns null silently. The printed text is compared
// exactly, so a change to the message has to be made here too.
TEST(CpuBinaryTest, CreatorRefusesTypesAndKinds) {
  UnitBackend ub;
  auto binaryOp = [](int kind) {
    BinaryOpParamsT p;
    p.opType = kind;
    return packOp(OpType::BinaryOp,
                  testkit::makeParam(OpParameter::BinaryOpParams, p));
  };
  struct Case {
    ElementType type;
    int kind;
    bool created;
    const char* printed;
  };
  const Case kCases[] = {
      {kFloat32, 0, true, ""},
      {kFloat32, 3, false, ""},
      {kInt32, 6, false, ""},
      {kInt32, 7, true, ""},
      {ElementType(ElementType::kInt, 16), 0, false,
       "CpuBinary: unsupported data type (bits: 16, code: 0)\n"},
      {ElementType(ElementType::kUInt, 32), 0, false,
       "CpuBinary: unsupported data type (bits: 32, code: 1)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type.code) + "/" +
                 std::to_string(c.type.bits) + " kind " +
                 std::to_string(c.kind));
    std::unique_ptr<Tensor> a(Tensor::create({4}, c.type));
    std::unique_ptr<Tensor> b(Tensor::create({4}, c.type));
    std::unique_ptr<Tensor> y(Tensor::create({4}, c.type));
    const auto op = binaryOp(c.kind);
    std::unique_ptr<Execution> e;
    // The creation runs inside the capture, and e is declared outside it so that the result can be
    // checked once the output has been compared.
    EXPECT_EQ(c.printed, UnitPrinted([&] {
                e.reset(ub.backend->onCreate({a.get(), b.get()}, {y.get()},
                                             rootOp(op)));
              }));
    EXPECT_EQ(c.created, e != nullptr);
  }
}

TEST(CpuBinaryTest, BroadcastModesAndChunks) {
  // 10 floats at 8 threads run in chunks of 4, 4 and 2; one element
  // against 7 is mode 0; 7 against 3 is mode 1, where only b[0] is read.
  registerEngineOnce();
  BackendInfo info;
  info.numThread = 8;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::unique_ptr<CPUBackend> backend(
      static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  // The pair is the chunk size, then the number of pieces. The last piece gets what is left: 10 -
  // 2 * 4 = 2.
  EXPECT_EQ(std::make_pair(4, 3), backend->divideWork(10));
  BinaryOpParamsT p;
  // Kind 1 subtracts, so swapped operands or a wrong broadcast side change the result: 10 against
  // 1..7 must give 9 down to 3, not the negatives.
  p.opType = 1;
  const auto op = packOp(OpType::BinaryOp,
                         testkit::makeParam(OpParameter::BinaryOpParams, p));
  struct Case {
    std::vector<float> a, b, expected;
  };
  const Case kCases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       {-9, -7, -5, -3, -1, 1, 3, 5, 7, 9}},
      {{10}, {1, 2, 3, 4, 5, 6, 7}, {9, 8, 7, 6, 5, 4, 3}},
      {{1, 2, 3, 4, 5, 6, 7}, {1, 100, 100}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.a.size());
    // The cases are const and the tensors take writable memory, so each run works on copies. The
    // tensors are built over these vectors, which therefore have to outlive them.
    std::vector<float> a = c.a, b = c.b;
    std::unique_ptr<Tensor> ta(
        Tensor::create({static_cast<int>(a.size())}, kFloat32, a.data()));
    std::unique_ptr<Tensor> tb(
        Tensor::create({static_cast<int>(b.size())}, kFloat32, b.data()));
    // The execution writes straight into this vector through ty, and the results are read back
    // from it. The extra element is dropped before the comparison.
    std::vector<float> out(c.expected.size() + 1, -1.0f);
    std::unique_ptr<Tensor> ty(Tensor::create(
        {static_cast<int>(c.expected.size())}, kFloat32, out.data()));
    std::unique_ptr<Execution> e(
        backend->onCreate({ta.get(), tb.get()}, {ty.get()}, rootOp(op)));
    ASSERT_TRUE(e);
    // The resize comes before the execution, since it is the step that sees the shapes; a failure
    // there ends the test before any element is computed.
    ASSERT_EQ(Success, e->onResize({ta.get(), tb.get()}, {ty.get()}));
    ASSERT_EQ(Success, e->onExecute({ta.get(), tb.get()}, {ty.get()}));
    out.pop_back();
    EXPECT_EQ(c.expected, out);
  }
}

TEST(BinaryGeometryTest, ViewsOnlyWhatTheExecutionCannotBroadcast) {
  // A forward type other than the CPU's: the CPU runs float broadcasts of
  // one input as a loop (BinaryLoopFormTest), every other backend reads
  // broadcast views.
  constexpr int32_t kViewFormBackend = 1;
  // One element or equal counts and layouts run unchanged; other inputs
  // are read through views shaped like the output that keep their own
  // element type (a float comparison's int32 output must not make its
  // operands integers).
  registerEngineOnce();
  const GeometryComputer* geometry =
      GeometryComputer::search(static_cast<int>(OpType::BinaryOp), 0);
  ASSERT_TRUE(geometry);
  auto make = [](std::vector<int> dims, ElementType type,
                 int layout = Tensor::CAFFE) {
    return std::unique_ptr<Tensor>(Tensor::create(dims, type, nullptr, layout));
  };
  // Against a {2, 3} output: `one` can be repeated by the execution itself, while `row` and
  // `column` hold 3 and 2 elements, neither one nor all six, and so need a view.
  const auto one = make({1}, kFloat32);
  const auto full = make({2, 3}, kFloat32);
  const auto row = make({3}, kFloat32);
  const auto column = make({2, 1}, kFloat32);
  const auto out = make({2, 3}, kFloat32);
  const auto flags = make({2, 3}, kInt32);
  const auto packed = make({1, 3, 2, 2}, kFloat32, Tensor::CAFFE_C4);
  const auto plain = make({1, 3, 2, 2}, kFloat32);
  const auto packedOut = make({1, 3, 2, 2}, kFloat32, Tensor::CAFFE_C4);
  const auto op = packOp(OpType::BinaryOp);
  struct Case {
    const char* name;
    Tensor* a;
    Tensor* b;
    Tensor* c;
    // Whether each input is expected to be replaced by a view instead of being passed on as the
    // same tensor.
    bool viewA, viewB;
  };
  const Case kCases[] = {
      {"one element first", one.get(), full.get(), out.get(), false, false},
      {"one element second", full.get(), one.get(), out.get(), false, false},
      {"equal", full.get(), full.get(), out.get(), false, false},
      {"row against a comparison's output", full.get(), row.get(), flags.get(),
       false, true},
      {"column and row", column.get(), row.get(), out.get(), true, true},
      {"plain against packed", packed.get(), plain.get(), packedOut.get(),
       false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new context and command list, so the count of temporaries below belongs to
    // that case alone.
    GeometryContext ctx(nullptr, true, kViewFormBackend);
    CommandList list;
    ASSERT_TRUE(geometry->onCompute(rootOp(op), {c.a, c.b}, {c.c}, ctx, list));
    ASSERT_EQ(1u, list.body.size());
    const Command& command = list.body[0];
    EXPECT_EQ(std::vector<Tensor*>{c.c}, command.outputs);
    ASSERT_EQ(2u, command.inputs.size());
    const Tensor* sources[] = {c.a, c.b};
    const bool views[] = {c.viewA, c.viewB};
    for (int i = 0; i < 2; ++i) {
      Tensor* input = command.inputs[i];
      // Identity of the pointer is the test: an input that needs no broadcast has to reach the
      // command as the very same tensor, with no view around it.
      EXPECT_EQ(views[i], input != sources[i]) << i;
      if (input == sources[i])
        continue;
      EXPECT_EQ(c.c->shape(), input->shape());
      EXPECT_EQ(TensorUtils::describe(c.c)->layout,
                TensorUtils::describe(input)->layout);
      EXPECT_EQ(sources[i]->getType(), input->getType());
      EXPECT_EQ(TensorDescription::MEMORY_VIRTUAL,
                TensorUtils::describe(input)->memoryType);
    }
    // Each view made has to be listed once in the temporaries. The two bools add up to 0, 1 or 2.
    EXPECT_EQ(static_cast<size_t>(c.viewA + c.viewB), list.temporaries.size());
  }
  // The row repeated over two rows: one region, stride 0 where it repeats.
  GeometryContext ctx(nullptr, true, kViewFormBackend);
  CommandList list;
  ASSERT_TRUE(geometry->onCompute(rootOp(op), {full.get(), row.get()},
                                  {out.get()}, ctx, list));
  const auto& regions = TensorUtils::describe(list.body[0].inputs[1])->regions;
  ASSERT_EQ(1u, regions.size());
  EXPECT_EQ(row.get(), regions[0].origin);
  // Output element (1, 2) is written at 1 * 3 + 2 = 5 and read from 1 * 0 + 2 * 1 = 2, the row's
  // last element. With a source stride of 3 the second row would be read past the row's end.
  EXPECT_EQ(2, regions[0].size[1]);
  EXPECT_EQ(3, regions[0].size[2]);
  EXPECT_EQ(0, regions[0].src.stride[1]);
  EXPECT_EQ(1, regions[0].src.stride[2]);
  EXPECT_EQ(3, regions[0].dst.stride[1]);
}

TEST(CpuBinaryTest, RefusesAnOutputSmallerThanItsCount) {
  // A packed operand counts its channel padding: 4 elements against a
  // plain one-element output would be written past it.
  UnitBackend ub;
  BinaryOpParamsT p;
  p.opType = 0;
  const auto op = packOp(OpType::BinaryOp,
                         testkit::makeParam(OpParameter::BinaryOpParams, p));
  std::unique_ptr<Tensor> a(
      Tensor::create({1, 1, 1, 1}, kFloat32, nullptr, Tensor::CAFFE_C4));
  std::unique_ptr<Tensor> b(Tensor::create({1, 1, 1, 1, 1}, kFloat32, nullptr));
  std::unique_ptr<Tensor> y(Tensor::create({1, 1, 1, 1, 1}, kFloat32, nullptr));
  std::unique_ptr<Execution> e(
      ub.backend->onCreate({a.get(), b.get()}, {y.get()}, rootOp(op)));
  // The types and the kind are fine, so creation succeeds; the mismatch is one of sizes and is
  // reported by the resize.
  ASSERT_TRUE(e);
  EXPECT_EQ(InputDataError, e->onResize({a.get(), b.get()}, {y.get()}));
}

// Each case pins a point where a plausible rewrite of the function would differ: signed zeros,
// ties, NaN, clamps and the ends of a domain.
TEST(CpuUnaryTest, FloatCodesAtTheirEdges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int code;
    float x;
    float expected;  // compared bit for bit
  };
  // Code 23 rounds ties away from zero. 0.49999997 is there because adding 0.5 to it in float
  // arithmetic rounds up to 1.0, so floor(x + 0.5) would give 1 where 0 is right. Code 22 gives +0
  // for -0 and for NaN. Code 31 at 1 is 1 * (1 + 3) / 6.
  const Case kCases[] = {
      {22, -0.0f, 0.0f},
      {22, 0.0f, 0.0f},
      {22, nan, 0.0f},
      {22, -3.0f, -1.0f},
      {23, 2.5f, 3.0f},
      {23, -2.5f, -3.0f},
      {23, 0.49999997f, 0.0f},
      {0, -0.0f, -0.0f},
      {0, -2.0f, 2.0f},
      {27, 1.0f, inf},
      {27, -1.0f, -inf},
      {27, 0.0f, 0.0f},
      {17, 0.0f, static_cast<float>(std::log(2.0))},
      {7, 100.0f, fastExp(87.0f)},
      {7, -100.0f, fastExp(-87.0f)},
      {30, 0.0f, 0.5f},
      {29, 0.0f, 0.0f},
      {29, 50.0f, 1.0f},
      {31, -3.0f, 0.0f},
      {31, 3.0f, 3.0f},
      {31, 0.0f, 0.0f},
      {31, 1.0f, 4.0f / 6.0f},
      // b = (0.044715 x^3 + x) * 0.7978846 is above 5 at x = 4: tanh is
      // taken as exactly 1, so the result is x.
      {32, 4.0f, 4.0f},
      {32, -4.0f, -0.0f},
      {25, 0.0f, 0.0f},
      {26, 0.0f, 1.0f},
      {1, 0.0f, 0.0f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code) + " of " + std::to_string(c.x));
    EXPECT_EQ(Bits(c.expected), Bits(FloatUnary(c.code, c.x)))
        << FloatUnary(c.code, c.x);
  }
  // An approximation, so only closeness is asked for; the true value at -3 is about -0.99998, well
  // inside the tolerance.
  EXPECT_NEAR(-1.0f, FloatUnary(25, -3.0f), 1e-4f);
  // NaN has to pass through the clamp of code 7 instead of turning into one of its bounds. Only
  // NaN-ness is checked, not the sign or payload.
  EXPECT_TRUE(std::isnan(FloatUnary(7, nan)));
  for (int code : {-1, 34})
    EXPECT_EQ(nullptr, selectUnaryFunctionForFloat(code, 0)) << code;
  // Sweeps past both ends of the code range, so a code that gains an integer function has to be
  // added to this condition.
  for (int code = -1; code <= 40; ++code) {
    const bool has = code == 0 || code == 1 || code == 4 || code == 22;
    EXPECT_EQ(has, selectUnaryFunctionForInt32(code) != nullptr) << code;
  }
}

TEST(CpuUnaryTest, IntegerCodesWrap) {
  struct Case {
    int code;
    int32_t x, expected;
  };
  // 46341 squared is 2147488281, just above INT_MAX; less 2^32 it is -2147479015. INT_MIN has no
  // positive counterpart in 32 bits, so both its absolute value and its negation wrap to INT_MIN.
  const Case kCases[] = {
      {22, -7, -1},  {22, 0, 0},
      {22, 9, 1},    {4, 46341, -2147479015},
      {4, 65536, 0}, {0, INT_MIN, INT_MIN},
      {0, -5, 5},    {1, INT_MIN, INT_MIN},
      {1, 5, -5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code) + " of " + std::to_string(c.x));
    int32_t out = 0;
    selectUnaryFunctionForInt32(c.code)(&out, &c.x, 1);
    EXPECT_EQ(c.expected, out);
  }
}

TEST(CpuUnaryTest, CreatorTakesOnly32BitElements) {
  // The element functions read 32-bit values: a narrower tensor would be
  // read past its end, so it gets no execution.
  UnitBackend ub;
  auto unaryOp = [](int code) {
    UnaryOpParamsT p;
    p.opType = code;
    return packOp(OpType::UnaryOp,
                  testkit::makeParam(OpParameter::UnaryOpParams, p));
  };
  struct Case {
    ElementType type;
    int code;
    bool created;
  };
  // Code 33 is the last float code and 34 the first beyond it. The narrow types are paired with
  // codes that do exist at 32 bits, so it is the element width that causes the refusal.
  const Case kCases[] = {
      {kFloat32, 33, true},
      {kFloat32, 34, false},
      {kInt32, 22, true},
      {kInt32, 2, false},
      {kInt8, 0, false},
      {ElementType(ElementType::kInt, 16), 22, false},
      {ElementType(ElementType::kFloat, 16), 0, false},
      {kUInt8, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.type.bits) + " code " +
                 std::to_string(c.code));
    std::unique_ptr<Tensor> x(Tensor::create({4}, c.type));
    std::unique_ptr<Tensor> y(Tensor::create({4}, c.type));
    const auto op = unaryOp(c.code);
    std::unique_ptr<Execution> e(
        ub.backend->onCreate({x.get()}, {y.get()}, rootOp(op)));
    EXPECT_EQ(c.created, e != nullptr);
  }
}

TEST(TranscendentalTest, ExponentialAndSoftmaxRow) {
  // Inputs beyond 87 in either direction are clamped, so the results are equal bit for bit, and
  // the lower bound stays above zero instead of underflowing.
  EXPECT_EQ(Bits(fastExp(87.0f)), Bits(fastExp(100.0f)));
  EXPECT_EQ(Bits(fastExp(-87.0f)), Bits(fastExp(-100.0f)));
  EXPECT_GT(fastExp(-100.0f), 0.0f);
  EXPECT_NEAR(1.6e-38, fastExp(-87.0f), 0.1e-38);
  EXPECT_EQ(1.0f, fastExp(0.0f));
  // The parameters are a scale and then an offset: dst = exp(src * 2) - 1, so 0.5 gives e - 1. The
  // expected value is built from fastExp, because the two must agree in every bit, not just
  // closely.
  const float params[2] = {2.0f, -1.0f};
  const float src[9] = {0, 0.5f, 1, -1, 2, -2, 3, -3, 0.25f};
  float dst[9];
  expScaleOffset(dst, src, params, 9);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(Bits(fastExp(src[i] * 2.0f) - 1.0f), Bits(dst[i])) << i;

  float two[2] = {1.0f, 1.0f};
  // The third element is a guard: with a count of 2 it has to keep its 42.
  float row[3] = {-5.0f, -5.0f, 42.0f};
  softmaxRow(row, two, 2);
  EXPECT_EQ(0.5f, row[0]);
  EXPECT_EQ(0.5f, row[1]);
  EXPECT_EQ(42.0f, row[2]);
  // One element is the whole distribution and becomes exactly 1. A count of 0 must leave the row
  // as it was.
  softmaxRow(row, two, 1);
  EXPECT_EQ(1.0f, row[0]);
  softmaxRow(row, two, 0);
  EXPECT_EQ(1.0f, row[0]);
  // A spread far beyond the clamp stays finite and sums to about 1.
  const float wide[3] = {-1000.0f, 0.0f, 1000.0f};
  // Exponentiating 1000 directly would overflow to infinity, and infinity divided by infinity is
  // NaN, which the finiteness check would catch.
  float out[3];
  softmaxRow(out, wide, 3);
  for (float v : out)
    EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(1.0f, out[0] + out[1] + out[2], 1e-6f);
}

TEST(TranscendentalTest, EveryVariantGivesTheScalarBits) {
  // Values around every clamp and rounding edge, the specials, and a sweep;
  // counts that leave tails of every length after the vector blocks.
  std::vector<float> x = {0.0f,       -0.0f,       87.0f,  -87.0f,
                          87.5f,      -87.5f,      100.0f, -100.0f,
                          0.6931472f, -0.6931472f, 1e-30f, -1e-40f,
                          INFINITY,   -INFINITY,   NAN,    -NAN};
  // A fixed seed keeps the sweep the same from run to run. The range of -95 to 95 reaches past the
  // clamp at 87 on both sides.
  std::mt19937 rng(173);
  std::uniform_real_distribution<float> d(-95.0f, 95.0f);
  for (int i = 0; i < 2000; ++i)
    x.push_back(d(rng));
  const float params[3][2] = {{1, 0}, {-1, 0}, {-2, 1}};
  const ExpScaleOffsetFn scalar = expScaleOffsetFor(SimdLevel::kScalar);
  for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    // Skips levels above what this CPU supports, whose instructions it could not run.
    if (static_cast<int>(level) > static_cast<int>(cpuSimdLevel()))
      continue;
    SCOPED_TRACE(simdLevelName(level));
    const ExpScaleOffsetFn variant = expScaleOffsetFor(level);
    for (const auto& p : params) {
      for (size_t count : {x.size(), size_t{13}, size_t{7}, size_t{3}}) {
        // One element more than the count, preset to -5: the comparison runs up to and including
        // index count, so a variant that stores a full vector over the tail is caught.
        std::vector<float> want(count + 1, -5.0f), got(count + 1, -5.0f);
        scalar(want.data(), x.data(), p, count);
        variant(got.data(), x.data(), p, count);
        for (size_t i = 0; i <= count; ++i)
          ASSERT_EQ(Bits(want[i]), Bits(got[i])) << i << " of " << x[i];
      }
    }
    // Both selectors share one signature, so the same loop checks the sigmoid and tanh variants.
    for (FloatKernelFn (*select)(SimdLevel) : {sigmoidFor, tanhFor}) {
      const FloatKernelFn scalarForm = select(SimdLevel::kScalar);
      const FloatKernelFn form = select(level);
      // Had the selector fallen back to the scalar function, the comparison below would set it
      // against itself and prove nothing.
      ASSERT_NE(scalarForm, form);
      for (size_t count : {x.size(), size_t{17}, size_t{13}, size_t{7}}) {
        std::vector<float> want(count + 1, -5.0f), got(count + 1, -5.0f);
        scalarForm(want.data(), x.data(), count);
        form(got.data(), x.data(), count);
        for (size_t i = 0; i <= count; ++i)
          ASSERT_EQ(Bits(want[i]), Bits(got[i])) << i << " of " << x[i];
      }
    }
  }
}

// Values that tell NaN, infinities, signed zeros and ties apart.
std::vector<float> SpecialFloats(size_t count, uint32_t seed) {
  std::vector<float> v = {NAN,   -NAN, INFINITY, -INFINITY, 0.0f,
                          -0.0f, 6.0f, -1.0f,    1e-40f,    3.4e38f};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-10.0f, 10.0f);
  // The ten special values are always kept: a count below 10 still returns all ten, and callers
  // asking for 8 simply leave the rest unread.
  while (v.size() < count)
    v.push_back(d(rng));
  // Shuffling moves the special values to different vector lanes and tails, and another seed pairs
  // them with other operands.
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

TEST(SimdVariantTest, BinaryAndAffineKernelsGiveTheScalarBits) {
  if (cpuSimdLevel() < SimdLevel::kSse)
    GTEST_SKIP() << "no 128-bit level on this CPU";
  // Counts that leave every tail after the 8- and 4-lane blocks.
  const int kCounts[] = {203, 17, 16, 15, 9, 8, 7, 3, 1};
  for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    if (static_cast<int>(level) > static_cast<int>(cpuSimdLevel()))
      continue;
    SCOPED_TRACE(simdLevelName(level));
    // These kinds must have vector forms at the tested levels; the ASSERT_NE below fails if one of
    // them falls back to the scalar function.
    for (int kind : {0, 1, 2, 8, 9, 14}) {
      SCOPED_TRACE(kind);
      const BinaryFunction scalar =
          selectBinaryFunctionForFloatAt(kind, SimdLevel::kScalar);
      const BinaryFunction variant =
          selectBinaryFunctionForFloatAt(kind, level);
      ASSERT_NE(scalar, variant);
      // 203 is the largest count in the list, so one pair of arrays serves all the shorter runs.
      // Different seeds keep the two operands from being equal.
      const std::vector<float> a = SpecialFloats(203, kind);
      const std::vector<float> b = SpecialFloats(203, kind + 100);
      // In modes 0 and 1 only the first element of the single operand is used, though a whole
      // array is passed.
      for (int mode : {-1, 0, 1}) {
        for (int count : kCounts) {
          std::vector<float> want(count + 1, -5.0f), got(count + 1, -5.0f);
          scalar(want.data(), a.data(), b.data(), count, mode);
          variant(got.data(), a.data(), b.data(), count, mode);
          for (int i = 0; i <= count; ++i)
            ASSERT_EQ(Bits(want[i]), Bits(got[i]))
                << "mode " << mode << " count " << count << " at " << i << ": "
                << a[i] << ", " << b[i];
        }
      }
    }
    // Block kernels through the table of the level, on planes of an even
    // and an odd pixel count (the 256-bit forms take pixels in pairs).
    CoreFunctionTable table;
    // Fills a local table for the level under test, so the table shared by the process is not
    // changed.
    fillCoreFunctionTable(&table, level);
    // Two blocks of four channels at up to 12 pixels. Bias and scale hold one value for each of
    // the 8 channels; smaller planes use the front of src.
    const std::vector<float> src = SpecialFloats(8 * 12, 64);
    const std::vector<float> bias = SpecialFloats(8, 65);
    const std::vector<float> scale = SpecialFloats(8, 66);
    const float posts[][4] = {{1, 1, 0, 6}, {1, 0, 0, 6}, {1, 1, 5, 1}};
    for (size_t plane : {size_t{12}, size_t{7}, size_t{1}}) {
      SCOPED_TRACE("plane " + std::to_string(plane));
      const size_t n = 8 * plane;
      for (const auto& post : posts) {
        std::vector<float> want(n), got(n);
        // Consecutive blocks lie 4 * plane floats apart, with no gap, so both together fill
        // exactly n = 8 * plane values.
        addBiasAndClamp(want.data(), src.data(), bias.data(), plane, 4 * plane,
                        4 * plane, 2, post);
        table.addBiasAndClamp(got.data(), src.data(), bias.data(), plane,
                              4 * plane, 4 * plane, 2, post);
        for (size_t i = 0; i < n; ++i)
          ASSERT_EQ(Bits(want[i]), Bits(got[i])) << i << ": " << src[i];
      }
      std::vector<float> want(n), got(n);
      // The bias values serve here as the slopes, one per channel.
      preluC4(want.data(), src.data(), bias.data(), plane, 2);
      table.preluC4(got.data(), src.data(), bias.data(), plane, 2);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(Bits(want[i]), Bits(got[i])) << i << ": " << src[i];
      scaleAndBiasC4(want.data(), src.data(), bias.data(), scale.data(), plane,
                     2);
      table.scaleAndBiasC4(got.data(), src.data(), bias.data(), scale.data(),
                           plane, 2);
      // Where two NaN operands meet, which one's sign survives is the
      // compiler's choice (it may commute an addition): any NaN matches.
      for (size_t i = 0; i < n; ++i) {
        if (!(std::isnan(want[i]) && std::isnan(got[i])))
          ASSERT_EQ(Bits(want[i]), Bits(got[i])) << i << ": " << src[i];
      }
    }
  }
}

TEST(TranscendentalTest, ErrorFunctions) {
  float small[9], large[9];
  // The inverse error function works from these two coefficient tables of 9 entries, so they have
  // to be filled before the calls below.
  erfinvTables(small, large);
  EXPECT_EQ(0.0f, erfApprox(0.0f));
  EXPECT_EQ(1.0f, erfcApprox(0.0f));
  EXPECT_EQ(INFINITY, erfinvApprox(small, large, 9, 1.0f));
  EXPECT_EQ(-INFINITY, erfinvApprox(small, large, 9, -1.0f));
  EXPECT_EQ(0.0f, erfinvApprox(small, large, 9, 0.0f));
  // erf(erfinv(y)) comes back to y within the approximations' error.
  for (float y : {-0.999f, -0.5f, 0.1f, 0.9f, 0.9999f}) {
    SCOPED_TRACE(y);
    // The round trip checks both functions at once. The complement is compared with 1 - y, so y =
    // -0.5 expects 1.5.
    EXPECT_NEAR(y, erfApprox(erfinvApprox(small, large, 9, y)), 2e-6f);
    EXPECT_NEAR(1.0f - y, erfcApprox(erfinvApprox(small, large, 9, y)), 2e-6f);
  }
}

}  // namespace test_elementwise_unit
}  // namespace Ulmo
