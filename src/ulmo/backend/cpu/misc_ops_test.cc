// The rarely used operators run as single executions on host tensors:
// coordinates of true elements, sequences, scatter, set operations, band
// masks, one-hot, segment means, unravelling, text conversion and joining,
// plugin kernels; with the refusals of malformed models that would divide
// by zero, write past an output or hand model text to printf.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/plugin.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_misc_ops {

using TensorPtr = std::unique_ptr<Tensor>;
// Compares false with everything, itself included, so results that should be NaN are checked with
// std::isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The buffer is zeroed first, so an empty or short value list leaves zeros in the rest, and values
// beyond the tensor's size are dropped. Tests use this to make output tensors with an empty list.
// Nothing is cleared or copied for a tensor without elements. T must match the element type,
// because the values are copied as bytes.
template <typename T>
TensorPtr Plain(const std::vector<int>& shape,
                const std::vector<T>& values,
                ElementType type) {
  TensorPtr t(Tensor::create(shape, type, nullptr));
  if (t->size() > 0)
    std::memset(t->buffer(), 0, t->size());
  if (!values.empty()) {
    std::memcpy(t->buffer(), values.data(),
                std::min<size_t>(t->size(), values.size() * sizeof(T)));
  }
  return t;
}
TensorPtr F32(const std::vector<int>& shape, const std::vector<float>& v) {
  return Plain(shape, v, kFloat32);
}
TensorPtr I32(const std::vector<int>& shape, const std::vector<int32_t>& v) {
  return Plain(shape, v, kInt32);
}

// A tensor of string handles that frees its texts.
struct Texts {
  // Handles start as null, so an element that no one writes can be told from an empty text, and
  // releasing it is harmless. The release function is free, so texts put into the tensor must come
  // from malloc.
  explicit Texts(const std::vector<int>& shape) {
    t.reset(
        Tensor::create(shape, ElementType(ElementType::kHandle, 64), nullptr));
    if (t->size() > 0)
      std::memset(t->buffer(), 0, t->size());
    TensorUtils::describe(t.get())->releaseHandle = std::free;
  }
  // Runs while t is still alive, as members are destroyed after the destructor's body. The texts
  // have to be released before the buffer holding their pointers goes away.
  ~Texts() { TensorUtils::clearHandleData(t.get()); }
  // Copies the text with its terminating zero. The old pointer is overwritten without being freed,
  // so call this once per element.
  void set(int i, const char* text) {
    t->host<char*>()[i] = static_cast<char*>(std::malloc(strlen(text) + 1));
    std::memcpy(t->host<char*>()[i], text, strlen(text) + 1);
  }
  // Maps a null handle to a visible text, so a test can expect "<null>" for an element that was
  // left unwritten and "" for a written empty one.
  std::string at(int i) const {
    const char* s = t->host<char*>()[i];
    return s ? s : "<null>";
  }
  TensorPtr t;
};

// Copies as many elements as the tensor has at the time of the call, so a length changed by an
// execution shows in the result. T must be the tensor's element type.
template <typename T>
std::vector<T> Values(const Tensor* t) {
  const T* p = t->host<T>();
  return std::vector<T>(p, p + t->elementSize());
}

class MiscOpsTest : public ::testing::Test {
 protected:
  // A fresh runtime and backend for each test, with two threads. The engine is registered first,
  // ahead of the runtime factory and of the creator lookups in Run.
  void SetUp() override {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 2;
    runtime_.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend_.reset(static_cast<CPUBackend*>(runtime_->onCreate(nullptr)));
  }

  // Creates the execution of `type`, runs onResize and then onExecute
  // `runs` times while they succeed; the first failing code, or Success.
  // NotImplemented when no execution is made.
  ErrorCode Run(OpType type,
                OpParameterUnion param,
                const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs,
                std::string* printed = nullptr,
                int runs = 1) {
    // The packed op is declared before the execution that is created from it, so it outlives that
    // execution.
    const auto bytes = testkit::packOp(type, std::move(param), "op");
    const CPUBackend::Creator* creator =
        CPUBackend::getCreator(static_cast<int32_t>(type));
    // Leaves before the capture begins; a return after it would leave stdout redirected for the
    // tests that follow.
    if (!creator)
      return NotImplemented;
    ::testing::internal::CaptureStdout();
    std::unique_ptr<Execution> e(creator->onCreate(
        inputs, outputs, testkit::rootOp(bytes), backend_.get()));
    // A creator may exist and still return null for inputs it doesn't support; both cases give
    // NotImplemented. A failing onResize keeps onExecute from being called.
    ErrorCode code = e ? e->onResize(inputs, outputs) : NotImplemented;
    for (int r = 0; r < runs && code == Success; ++r)
      code = e->onExecute(inputs, outputs);
    // Moves text still held in the stdio buffer into the captured stream before that is read.
    // Output is swallowed even when the caller passes no `printed`.
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed)
      *printed = out;
    return code;
  }

  // The registered size rule of `type` on `inputs`.
  bool Size(OpType type,
            OpParameterUnion param,
            const std::vector<Tensor*>& inputs,
            const std::vector<Tensor*>& outputs,
            std::string* printed = nullptr) {
    const auto bytes = testkit::packOp(type, std::move(param), "op");
    ::testing::internal::CaptureStdout();
    // Runs the rule alone, without creating an execution; the result is read from the shape and
    // type left in `outputs`. A few rules depend on values, as for Range and SetDiff1D, so the
    // inputs need real contents.
    const bool ok = SizeComputer::computeOutputSize(testkit::rootOp(bytes),
                                                    inputs, outputs);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed)
      *printed = out;
    return ok;
  }

  // Must stay above backend_: members are destroyed in reverse order, so the backend goes before
  // the runtime that created it.
  std::unique_ptr<CPURuntime> runtime_;
  std::unique_ptr<CPUBackend> backend_;
};

TEST_F(MiscOpsTest, WhereListsPositiveElementsAtTheirOwnWidth) {
  // The [2, 3] case; the output planned without the marker table holds a
  // row for every element and the unused rows read as zeros.
  auto in = I32({2, 3}, {0, 1, 0, -1, 5, 0});
  // Filled with 77 so that the zeros expected in the unused rows prove that they were written.
  auto out = I32({6, 2}, std::vector<int32_t>(12, 77));
  ASSERT_EQ(Success, Run(OpType::Where, {}, {in.get()}, {out.get()}));
  // The positive elements are at (0, 1) and (1, 1), giving the rows 0, 1 and 1, 1. The -1 is not
  // zero but is not listed either: the test is for values above zero.
  EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
            Values<int32_t>(out.get()));

  // An 8-bit condition is read byte by byte (as int32 it would be read
  // four times past its end), a float one as floats.
  auto bytes = Plain<int8_t>({5}, {0, 3, -2, 0, 1}, kInt8);
  auto rows = I32({5, 1}, {});
  ASSERT_EQ(Success, Run(OpType::Where, {}, {bytes.get()}, {rows.get()}));
  EXPECT_EQ((std::vector<int32_t>{1, 4, 0, 0, 0}), Values<int32_t>(rows.get()));
  auto floats = F32({4}, {0.5f, -0.5f, 0.0f, kNaN});
  // Filled with 9 because the one match is at index 0, which could not be told from a cleared row
  // if the output started as zeros. -0.5, 0 and NaN are not above zero.
  auto frows = I32({4, 1}, std::vector<int32_t>(4, 9));
  ASSERT_EQ(Success, Run(OpType::Where, {}, {floats.get()}, {frows.get()}));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 0, 0}), Values<int32_t>(frows.get()));

  // An output with fewer rows than true elements is never written past.
  auto all = I32({4}, {1, 1, 1, 1});
  auto two = I32({2, 1}, {});
  ASSERT_EQ(Success, Run(OpType::Where, {}, {all.get()}, {two.get()}));
  // Four elements match but there is room for two, so the first two in input order are kept and
  // the call still succeeds.
  EXPECT_EQ((std::vector<int32_t>{0, 1}), Values<int32_t>(two.get()));
}

TEST_F(MiscOpsTest, LinSpaceEndsExactlyOnStop) {
  struct Case {
    float start, stop;
    int n;
    std::vector<float> expected;
  };
  // A single value is start and not stop, and a count of 0 yields an empty output without failing.
  // The quarter and half steps are exact in binary, so they can be written out as literals.
  const Case kCases[] = {
      {0.0f, 1.0f, 5, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}},
      {1.0f, 0.0f, 3, {1.0f, 0.5f, 0.0f}},
      {2.5f, 9.0f, 1, {2.5f}},
      {0.1f, 0.7f, 2, {0.1f, 0.7f}},
      {0.0f, 1.0f, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    auto start = F32({}, {c.start});
    auto stop = F32({}, {c.stop});
    auto n = I32({}, {c.n});
    auto out = F32({c.n}, {});
    ASSERT_EQ(Success, Run(OpType::LinSpace, {},
                           {start.get(), stop.get(), n.get()}, {out.get()}));
    EXPECT_EQ(c.expected, Values<float>(out.get()));
  }
  // 0.1 .. 0.7 in 7 steps: the last value is stop bit for bit, not 6 * step.
  auto start = F32({}, {0.1f});
  auto stop = F32({}, {0.7f});
  auto n = I32({}, {7});
  auto out = F32({7}, {});
  ASSERT_EQ(Success, Run(OpType::LinSpace, {},
                         {start.get(), stop.get(), n.get()}, {out.get()}));
  EXPECT_EQ(0.7f, out->host<float>()[6]);
  // Repeats the expected arithmetic in float: value 5 is 5 * step + start, with the step taken
  // over n - 1 = 6 intervals. EXPECT_EQ allows no tolerance, so another order of operations may
  // fail here.
  const float step = (0.7f - 0.1f) / 6.0f;
  EXPECT_EQ(5.0f * step + 0.1f, out->host<float>()[5]);
}

TEST_F(MiscOpsTest, RangeSizesAndValues) {
  struct Case {
    const char* name;
    bool isFloat;
    float start, limit, delta;
    int length;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The length is the distance divided by the size of the delta, rounded up: 10 / 3 gives 4 and 8
  // / 2 gives 4. A delta pointing away from the limit, a zero delta and a NaN in any operand give
  // 0. A length beyond int32 is held at INT32_MAX, as converting such a float to int would be
  // undefined.
  const Case kCases[] = {
      {"float 0..10 by 3", true, 0, 10, 3, 4},
      {"float 10..0 by -2.5", true, 10, 0, -2.5f, 4},
      {"int 5..1 by 1", false, 5, 1, 1, 0},
      {"int 0..5 by 2", false, 0, 5, 2, 3},
      {"int 3..-5 by -2", false, 3, -5, -2, 4},
      {"start equal to limit", true, 4, 4, 1, 0},
      {"zero delta, start below limit", true, 0, 10, 0, 0},
      {"zero delta, start above limit", true, 10, 0, 0, 0},
      {"zero delta, int", false, 0, 5, 0, 0},
      {"zero delta, equal bounds", true, 3, 3, 0, 0},
      {"NaN delta", true, 0, 10, kNaN, 0},
      {"NaN limit", true, 0, kNaN, 1, 0},
      {"NaN start", true, kNaN, 10, 1, 0},
      {"infinite span", true, 0, inf, 1, INT32_MAX},
      {"span past int32", true, 0, 1e12f, 1, INT32_MAX},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TensorPtr s, l, d;
    // The table keeps operands as floats for both kinds; the integer cases are small whole numbers
    // and convert exactly.
    if (c.isFloat) {
      s = F32({}, {c.start}), l = F32({}, {c.limit}), d = F32({}, {c.delta});
    } else {
      s = I32({}, {static_cast<int32_t>(c.start)});
      l = I32({}, {static_cast<int32_t>(c.limit)});
      d = I32({}, {static_cast<int32_t>(c.delta)});
    }
    // Starts out with four dimensions, so the check for one below shows that the rule sets the
    // rank itself.
    Tensor out(4);
    ASSERT_TRUE(Size(OpType::Range, {}, {s.get(), l.get(), d.get()}, {&out}));
    ASSERT_EQ(1, out.dimensions());
    EXPECT_EQ(c.length, out.length(0));
    EXPECT_EQ(c.isFloat ? kFloat32 : kInt32, out.getType());
  }

  // Values by repeated addition in the execution's type.
  auto s = I32({}, {3}), l = I32({}, {-5}), d = I32({}, {-2});
  // Sized by hand to the 4 values the rule gives for these bounds: 3, 1, -1 and -3. The limit -5
  // is not part of the range.
  auto ints = I32({4}, {});
  ASSERT_EQ(Success,
            Run(OpType::Range, {}, {s.get(), l.get(), d.get()}, {ints.get()}));
  EXPECT_EQ((std::vector<int32_t>{3, 1, -1, -3}), Values<int32_t>(ints.get()));
  auto fs = F32({}, {0.0f}), fl = F32({}, {3.0f}), fd = F32({}, {0.1f});
  auto floats = F32({30}, {});
  ASSERT_EQ(Success, Run(OpType::Range, {}, {fs.get(), fl.get(), fd.get()},
                         {floats.get()}));
  float v = 0.0f;
  // Adds 0.1f to a running total just as the execution does, so the rounding errors build up in
  // the same way. The check stops at the first difference because the later values depend on it.
  for (int i = 0; i < 30; ++i, v += 0.1f)
    ASSERT_EQ(v, floats->host<float>()[i]) << i;
  EXPECT_NE(29 * 0.1f, floats->host<float>()[29]);  // not start + i * delta

  // An unsigned start makes no execution.
  auto u = Plain<uint8_t>({}, {1}, kUInt8);
  // The other operands are int32, so it is the type of start that decides whether an execution is
  // made.
  EXPECT_EQ(NotImplemented,
            Run(OpType::Range, {}, {u.get(), l.get(), d.get()}, {ints.get()}));
}

TEST_F(MiscOpsTest, ScatterNdAddsSlicesAndRefusesMisshapedModels) {
  struct Case {
    const char* name;
    std::vector<int> indexShape;
    std::vector<int32_t> indices;
    std::vector<int> updateShape;
    std::vector<float> updates;
    std::vector<int> outShape;
    ErrorCode code;
    std::vector<float> expected;
  };
  // Updates are added to an output that starts at zero, so two updates of 2 and 3 on element 1
  // give 5. In the matrix cases the tuple is turned into an offset: (0, 2) in {2, 3} is element 2,
  // and the single index 1 selects the row starting at element 3. The last four cases have shapes
  // that would leave a tuple without a block or read past the updates.
  const Case kCases[] = {
      {"duplicates accumulate",
       {2, 1},
       {1, 1},
       {2},
       {2, 3},
       {4},
       Success,
       {0, 5, 0, 0}},
      {"one element of a matrix",
       {1, 2},
       {0, 2},
       {1},
       {7},
       {2, 3},
       Success,
       {0, 0, 7, 0, 0, 0}},
      {"a whole row",
       {1, 1},
       {1},
       {1, 3},
       {1, 2, 3},
       {2, 3},
       Success,
       {0, 0, 0, 1, 2, 3}},
      {"tuples outside are skipped",
       {3, 1},
       {-1, 4, 2},
       {3},
       {1, 2, 3},
       {4},
       Success,
       {0, 0, 3, 0}},
      {"K = 0", {2, 0}, {}, {2}, {1, 2}, {4}, InputDataError, {}},
      {"K above the output rank",
       {1, 2},
       {0, 0},
       {1},
       {1},
       {4},
       InputDataError,
       {}},
      {"slice smaller than the output block",
       {1, 1},
       {0},
       {1, 2},
       {1, 2},
       {2, 3},
       InputDataError,
       {}},
      {"fewer updates than tuples",
       {3, 1},
       {0, 1, 2},
       {2},
       {1, 2},
       {4},
       InputDataError,
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto idx = I32(c.indexShape, c.indices);
    auto upd = F32(c.updateShape, c.updates);
    auto out = F32(c.outShape, {});
    // Passes indices and updates without the shape operand; the execution takes the extents from
    // the output tensor.
    ASSERT_EQ(c.code,
              Run(OpType::ScatterNd, {}, {idx.get(), upd.get()}, {out.get()}));
    if (c.code == Success)
      EXPECT_EQ(c.expected, Values<float>(out.get()));
  }
  // int8 updates: the message with the type code 0 and an all-zero output.
  auto idx = I32({1, 1}, {0});
  auto upd = Plain<int8_t>({1}, {5}, kInt8);
  // Starts at 9 so that the zeros checked below show that the output is cleared even though the
  // element type is then refused.
  auto out = Plain<int8_t>({4}, {9, 9, 9, 9}, kInt8);
  std::string printed;
  EXPECT_EQ(Unsupported, Run(OpType::ScatterNd, {}, {idx.get(), upd.get()},
                             {out.get()}, &printed));
  // Compares the whole captured text, including the line end, so any other message printed during
  // the run would fail this as well.
  EXPECT_EQ("TODO, ScatterNd support data type: 0\n", printed);
  EXPECT_EQ((std::vector<int8_t>{0, 0, 0, 0}), Values<int8_t>(out.get()));
}

TEST_F(MiscOpsTest, UniqueKeepsFirstOccurrenceOrder) {
  auto in = I32({9}, {1, 1, 2, 4, 4, 4, 7, 8, 8});
  auto values = I32({5}, {});
  auto inverse = I32({9}, {});
  ASSERT_EQ(Success,
            Run(OpType::Unique, {}, {in.get()}, {values.get(), inverse.get()}));
  // The inverse holds positions in the list of distinct values: the three 4s all map to 2, since 4
  // is the third distinct value. Reading values[inverse[i]] gives back the input.
  EXPECT_EQ((std::vector<int32_t>{1, 2, 4, 7, 8}),
            Values<int32_t>(values.get()));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 2, 2, 2, 3, 4, 4}),
            Values<int32_t>(inverse.get()));
  // Unsorted input tells order of occurrence from sorted order: 0, -3, 9 is expected where sorting
  // would give -3, 0, 9. This run also passes a single output, so the inverse is optional.
  auto mixed = I32({5}, {0, -3, 0, 9, -3});
  auto three = I32({3}, {});
  ASSERT_EQ(Success, Run(OpType::Unique, {}, {mixed.get()}, {three.get()}));
  EXPECT_EQ((std::vector<int32_t>{0, -3, 9}), Values<int32_t>(three.get()));
  // A float input is not converted; an output too small is not overrun.
  auto f = F32({2}, {1, 2});
  EXPECT_EQ(Unsupported, Run(OpType::Unique, {}, {f.get()}, {three.get()}));
  // Room for two of the five distinct values. Unlike Where, which fills the rows it has, Unique
  // reports an error here.
  auto small = I32({2}, {});
  EXPECT_EQ(InputDataError, Run(OpType::Unique, {}, {in.get()}, {small.get()}));
}

TEST_F(MiscOpsTest, SetDiff1DRuleAndExecution) {
  struct Case {
    std::vector<int32_t> x, y;
    bool ok;
    std::vector<int32_t> kept;
  };
  // Duplicates in x survive unless their value is in y: {1, 1, 5} minus nothing keeps both ones,
  // while minus {1} it loses both.
  const Case kCases[] = {
      {{1, 2, 3, 4}, {2, 4}, true, {1, 3}}, {{1, 1, 5}, {1}, true, {5}},
      {{1, 1, 5}, {}, true, {1, 1, 5}},     {{}, {1}, true, {}},
      {{1, 2, 2, 3}, {2}, true, {1, 3}},    {{4, 4}, {4}, true, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.x) + " - " +
                 testing::PrintToString(c.y));
    auto x = I32({static_cast<int>(c.x.size())}, c.x);
    auto y = I32({static_cast<int>(c.y.size())}, c.y);
    Tensor shape(1);
    ASSERT_TRUE(Size(OpType::SetDiff1D, {}, {x.get(), y.get()}, {&shape}));
    // The length depends on the contents of x and y, so the rule has to read the values and not
    // just the shapes.
    ASSERT_EQ(static_cast<int>(c.kept.size()), shape.length(0));
    // Sized for the case where everything is kept. The comparison below takes the tensor's current
    // element count, so it also requires the execution to shrink the output to the kept values.
    auto out = I32({static_cast<int>(c.x.size())}, {});
    ASSERT_EQ(Success,
              Run(OpType::SetDiff1D, {}, {x.get(), y.get()}, {out.get()}));
    EXPECT_EQ(c.kept, Values<int32_t>(out.get()));
  }
  // Float input is refused twice, by the size rule and by the execution, so neither relies on the
  // other having run first.
  auto fx = F32({2}, {1, 2});
  auto y = I32({1}, {1});
  Tensor shape(1);
  EXPECT_FALSE(Size(OpType::SetDiff1D, {}, {fx.get(), y.get()}, {&shape}));
  auto out = I32({2}, {});
  EXPECT_EQ(Unsupported,
            Run(OpType::SetDiff1D, {}, {fx.get(), y.get()}, {out.get()}));
}

TEST_F(MiscOpsTest, BandPartKeepsTheBandAndNaNOutsideIt) {
  struct Case {
    const char* name;
    int lower, upper;
    std::vector<float> mask;  // of a 3 x 3 matrix
  };
  // An element stays when row - column is at most lower and column - row is at most upper, with a
  // negative bound imposing no limit. For lower 1 and upper -1, row 2 column 0 has a difference of
  // 2 and is the one element dropped.
  const Case kCases[] = {
      {"diagonal", 0, 0, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"lower triangle", -1, 0, {1, 0, 0, 1, 1, 0, 1, 1, 1}},
      {"upper plus one diagonal", 1, -1, {1, 1, 1, 1, 1, 1, 0, 1, 1}},
      {"everything", -1, -1, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  std::vector<float> values(18);
  for (int i = 0; i < 18; ++i)
    values[i] = static_cast<float>(i + 1);
  // This element lies outside the band in two of the cases. Masking by multiplication keeps it NaN
  // there, since NaN * 0 is NaN; an implementation that stored 0 instead would fail.
  values[6] = kNaN;  // row 2, column 0 of the first matrix
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = F32({2, 3, 3}, values);
    auto lower = I32({}, {c.lower});
    auto upper = I32({}, {c.upper});
    auto out = F32({2, 3, 3}, {});
    ASSERT_EQ(Success, Run(OpType::MatrixBandPart, {},
                           {in.get(), lower.get(), upper.get()}, {out.get()}));
    // i % 9 applies the same 3 x 3 mask to both matrices of the batch.
    for (int i = 0; i < 18; ++i) {
      if (i == 6) {
        EXPECT_TRUE(std::isnan(out->host<float>()[i]));
        continue;
      }
      EXPECT_EQ(values[i] * c.mask[i % 9], out->host<float>()[i]) << i;
    }
  }
}

TEST_F(MiscOpsTest, OneHotAxesTypesAndRefusals) {
  auto param = [](int axis) {
    OneHotParamsT p;
    p.axis = axis;
    return testkit::makeParam(OpParameter::OneHotParams, p);
  };
  // With a last axis the rows are one per index: 1 gives off, on, off. With axis 0 the depth comes
  // first, and the same on value moves to row 1, column 0 of a {3, 2} output, which is flat
  // position 2.
  auto idx = I32({2}, {1, 3});  // 3 equals depth: a row of off values
  auto depth = I32({}, {3});
  auto on = F32({}, {1.5f});
  auto off = F32({}, {-1.0f});
  auto last = F32({2, 3}, {});
  ASSERT_EQ(Success,
            Run(OpType::OneHot, param(-1),
                {idx.get(), depth.get(), on.get(), off.get()}, {last.get()}));
  EXPECT_EQ((std::vector<float>{-1, 1.5f, -1, -1, -1, -1}),
            Values<float>(last.get()));
  auto first = F32({3, 2}, {});
  ASSERT_EQ(Success,
            Run(OpType::OneHot, param(0),
                {idx.get(), depth.get(), on.get(), off.get()}, {first.get()}));
  EXPECT_EQ((std::vector<float>{-1, -1, 1.5f, -1, -1, -1}),
            Values<float>(first.get()));

  // The on value is int8 while off is float; the call is refused although the output itself is a
  // plain float tensor.
  auto on8 = Plain<int8_t>({}, {1}, kInt8);
  EXPECT_EQ(Unsupported,
            Run(OpType::OneHot, param(-1),
                {idx.get(), depth.get(), on8.get(), off.get()}, {last.get()}));
  // An axis past the output's rank, or an output that is not
  // outer * depth * inner, is refused before anything is written.
  for (int axis : {2, 5, -4}) {
    // The output has rank 2, so 0, 1 and -1 are the usable axes; 2 is the nearest value past them.
    SCOPED_TRACE(axis);
    EXPECT_EQ(InputDataError,
              Run(OpType::OneHot, param(axis),
                  {idx.get(), depth.get(), on.get(), off.get()}, {last.get()}));
  }
  // Holds 4 elements where 2 indices times a depth of 3 need 6.
  auto wrong = F32({2, 2}, {});
  EXPECT_EQ(InputDataError,
            Run(OpType::OneHot, param(-1),
                {idx.get(), depth.get(), on.get(), off.get()}, {wrong.get()}));
}

TEST_F(MiscOpsTest, SegmentMeanOfConsecutiveRows) {
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    int outRows;
    std::vector<float> expected;  // rows of 2
  };
  // Row r of the input is (2r, 2r + 1). In the first case rows 2 to 4 average to (4 + 6 + 8) / 3 =
  // 6 and 7. A new segment begins when the id is exactly one above the current segment, which
  // starts at 0. In the second case 2 is not 0 + 1, so all six rows fall into segment 0, with the
  // means 5 and 6.
  const Case kCases[] = {
      {"three segments", {0, 0, 1, 1, 1, 2}, 3, {1, 2, 6, 7, 10, 11}},
      {"a jump keeps the segment", {0, 2, 2, 0, 0, 0}, 3, {5, 6, 0, 0, 0, 0}},
      {"ids past the output stop accumulating",
       {0, 1, 2, 3, 4, 5},
       2,
       {0, 1, 2, 3}},
      {"ids starting at 1 leave row 0 empty, not NaN",
       {1, 1, 1, 1, 1, 1},
       2,
       {0, 0, 5, 6}},
  };
  std::vector<float> rows(12);
  for (int i = 0; i < 12; ++i)
    rows[i] = static_cast<float>(i);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = F32({6, 2}, rows);
    auto ids = I32({6}, c.ids);
    // Filled with 99 so that an output row without any input must be set to zero, not merely left
    // alone.
    auto out = F32({c.outRows, 2}, std::vector<float>(c.outRows * 2, 99));
    ASSERT_EQ(Success,
              Run(OpType::Segment, {}, {in.get(), ids.get()}, {out.get()}));
    EXPECT_EQ(c.expected, Values<float>(out.get()));
  }
  // No rows and no ids, yet one output row: it has to be cleared without dividing by a count of
  // zero.
  auto none = F32({0, 2}, {});
  auto ids = I32({0}, {});
  auto out = F32({1, 2}, {5, 5});
  ASSERT_EQ(Success,
            Run(OpType::Segment, {}, {none.get(), ids.get()}, {out.get()}));
  EXPECT_EQ((std::vector<float>{0, 0}), Values<float>(out.get()));
}

TEST_F(MiscOpsTest, UnravelIndexTruncatesAndRefusesEmptyExtents) {
  struct Case {
    std::vector<int32_t> indices, shape;
    ErrorCode code;
    std::vector<int32_t> expected;
  };
  // The index is divided by the product of the later extents: 5 in {3, 4} is 5 / 4 = 1, remainder
  // 1. Results are laid out by dimension, so the three indices give 0, 1, 2 for rows and then 0,
  // 1, 3 for columns. 13 gives row 3, past the extent, as no bounds check is made. -1 gives 0 and
  // -1 because C++ division truncates towards zero.
  const Case kCases[] = {
      {{0, 5, 11}, {3, 4}, Success, {0, 1, 2, 0, 1, 3}},
      {{13}, {3, 4}, Success, {3, 1}},
      {{-1}, {3, 4}, Success, {0, -1}},
      {{4, 2}, {7}, Success, {4, 2}},
      {{1}, {3, 0}, Unsupported, {}},
      {{1}, {-2, 4}, Unsupported, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.indices) + " in " +
                 testing::PrintToString(c.shape));
    auto idx = I32({static_cast<int>(c.indices.size())}, c.indices);
    auto shape = I32({static_cast<int>(c.shape.size())}, c.shape);
    auto out = I32(
        {static_cast<int>(c.shape.size()), static_cast<int>(c.indices.size())},
        {});
    // A zero or negative extent is refused anywhere in the shape, in the first position as well as
    // the last.
    ASSERT_EQ(c.code, Run(OpType::UnravelIndex, {}, {idx.get(), shape.get()},
                          {out.get()}));
    if (c.code == Success)
      EXPECT_EQ(c.expected, Values<int32_t>(out.get()));
  }
}

// Gives names to the numbered fields of the table, whose order differs from a printf format:
// precision comes before width. The other file's AsString test fills the same fields by hand.
OpParameterUnion AsStringParam(int dataType,
                               int precision,
                               bool scientific,
                               bool shortest,
                               int width,
                               const std::string& fill) {
  AsStringParamsT p;
  p.param0 = dataType;
  p.param1 = precision;
  p.param2 = scientific;
  p.param3 = shortest;
  p.param4 = width;
  p.param5 = fill;
  return testkit::makeParam(OpParameter::AsStringParams, p);
}

TEST_F(MiscOpsTest, AsStringFormatsWithFlagsOnly) {
  struct Case {
    const char* name;
    int dataType, precision;
    bool scientific, shortest;
    int width;
    const char* fill;
    float value;
    ErrorCode code;
    const char* text;
  };
  // 2.25 with one digit is an exact tie and goes to the even 2.2; the sign makes four characters,
  // and left alignment adds three spaces up to width 7. Width 40 puts 39 spaces before the digit,
  // so the first 29 characters are blank. Fills made of flag characters pass, while a digit is
  // refused because it would merge with the width that follows.
  const Case kCases[] = {
      {"defaults round 3.7", 1, 0, false, false, 0, "", 3.7f, Success, "4"},
      {"defaults keep the sign of -0.5", 1, 0, false, false, 0, "", -0.5f,
       Success, "-0"},
      {"zero fill", 1, 2, false, false, 8, "0", 3.14159f, Success, "00003.14"},
      {"left-aligned with sign", 1, 1, false, false, 7, "-+", 2.25f, Success,
       "+2.2   "},
      {"g wins over e", 1, 3, true, true, 0, "", 1234567.0f, Success,
       "1.23e+06"},
      {"scientific", 1, 2, true, false, 0, "", 1234.5f, Success, "1.23e+03"},
      {"negative width and precision leave them out", 1, -1, false, false, -1,
       "", 0.5f, Success, "0.500000"},
      {"cut to 29 characters", 1, 0, false, false, 40, "", 1.0f, Success,
       "                             "},
      {"%s fill", 1, 0, false, false, 3, "%s", 1.0f, Unsupported, nullptr},
      {"%n fill", 1, 0, false, false, 3, "%n", 1.0f, Unsupported, nullptr},
      {"%999999d fill", 1, 0, false, false, 3, "%999999d", 1.0f, Unsupported,
       nullptr},
      {"digit fill", 1, 0, false, false, 3, "5", 1.0f, Unsupported, nullptr},
      {"huge precision", 1, 2000000000, false, false, 0, "", 1.0f, Unsupported,
       nullptr},
      {"int32 data type", 3, 0, false, false, 0, "", 1.0f, Unsupported,
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = F32({1}, {c.value});
    Texts out({1});
    ASSERT_EQ(c.code, Run(OpType::AsString,
                          AsStringParam(c.dataType, c.precision, c.scientific,
                                        c.shortest, c.width, c.fill),
                          {in.get()}, {out.t.get()}));
    // A refused format must leave the handle null, so nothing may be written before the parameters
    // have been checked.
    EXPECT_EQ(c.text ? c.text : "<null>", out.at(0));
  }
  // Booleans, and a second run that replaces (frees) the first run's texts.
  auto flags = I32({3}, {0, 1, 5});
  Texts out({3});
  // Data type 10 takes int32 input, and any value other than zero counts as true, as the 5 shows.
  // The second run meets the handles of the first, which the execution has to release before
  // storing new ones.
  ASSERT_EQ(Success,
            Run(OpType::AsString, AsStringParam(10, 0, false, false, 0, ""),
                {flags.get()}, {out.t.get()}, nullptr, /*runs=*/2));
  EXPECT_EQ("false", out.at(0));
  EXPECT_EQ("true", out.at(1));
  EXPECT_EQ("true", out.at(2));

  // The rule keeps the input's extents and layout with string elements.
  auto grid = F32({2, 3}, {});
  // Gives the input a layout to look for below, so the rule has to carry it over along with the
  // extents.
  TensorUtils::describe(grid.get())->layout = DataFormat::NHWC;
  Tensor shape(4);
  ASSERT_TRUE(Size(OpType::AsString, {}, {grid.get()}, {&shape}));
  // Two dimensions are expected although the output tensor was declared with four.
  EXPECT_EQ((std::vector<int>{2, 3}), shape.shape());
  EXPECT_EQ(ElementType(ElementType::kHandle, 64), shape.getType());
  EXPECT_EQ(DataFormat::NHWC, TensorUtils::describe(&shape)->layout);
}

TEST_F(MiscOpsTest, ReduceJoinJoinsEveryText) {
  auto param = [](const std::string& separator) {
    ReduceJoinParamsT p;
    p.separator = separator;
    return testkit::makeParam(OpParameter::ReduceJoinParams, p);
  };
  struct Case {
    std::vector<const char*> texts;
    const char* separator;
    const char* joined;
  };
  // The separator goes between neighbours even when a text is empty, so {"a", "bc", ""} ends in a
  // separator. No texts at all give an empty string and not a null handle; Texts::at would show
  // the latter as "<null>".
  const Case kCases[] = {
      {{"a", "bc", ""}, "-", "a-bc-"},
      {{"one"}, "-", "one"},
      {{"x", "y", "z"}, "", "xyz"},
      {{}, "-", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.joined);
    Texts in({static_cast<int>(c.texts.size())});
    for (size_t i = 0; i < c.texts.size(); ++i)
      in.set(static_cast<int>(i), c.texts[i]);
    Texts out({1});
    // Runs twice, so the joined text of the first run has to be replaced. Joining onto it instead
    // would show as a doubled result.
    ASSERT_EQ(Success, Run(OpType::ReduceJoin, param(c.separator), {in.t.get()},
                           {out.t.get()}, nullptr, /*runs=*/2));
    EXPECT_EQ(c.joined, out.at(0));
  }
  // An empty input into an output without elements writes nothing.
  Texts empty({0});
  Texts none({0});
  EXPECT_EQ(Success, Run(OpType::ReduceJoin, param("-"), {empty.t.get()},
                         {none.t.get()}));
}

// Records what the engine hands a plugin kernel.
struct PluginLog {
  int created = 0;
  int inits = 0;
  // One entry per compute call. The pointers are kept for comparison and are not dereferenced
  // later, when the tensors may be gone.
  std::vector<std::vector<Tensor*>> runInputs;
  std::vector<int> firstAttributeValues;
  bool fail = false;
};
// Global because the registered factory takes no arguments: a kernel created inside the engine has
// no other way to reach the test.
PluginLog gPluginLog;

class LoggingKernel : public plugin::CPUComputeKernel {
 public:
  bool init(plugin::CPUKernelRunContext* context) override {
    ++gPluginLog.inits;
    return true;
  }
  bool compute(plugin::CPUKernelRunContext* context) override {
    gPluginLog.runInputs.push_back(context->inputs());
    // Records -1 when the attribute is missing, which neither value set by PluginParam can be
    // confused with.
    const Attribute* a = context->getAttribute("k");
    gPluginLog.firstAttributeValues.push_back(a ? a->intValue() : -1);
    // Lets the test make a later run fail without registering another kernel. The call is logged
    // before the result is decided.
    return !gPluginLog.fail;
  }
};

// Adds two attributes under the same key, with the values 1 and 2, so that a lookup by key reveals
// which of them it returns. The kernel and the shape tests both expect 1.
OpParameterUnion PluginParam(const std::string& name) {
  PluginParamsT p;
  p.type = name;
  for (int value : {1, 2}) {
    auto a = std::make_unique<AttributeT>();
    a->key = "k";
    a->intValue = value;
    p.attributes.push_back(std::move(a));
  }
  return testkit::makeParam(OpParameter::PluginParams, std::move(p));
}

TEST_F(MiscOpsTest, PluginKernelsByName) {
  using Registry = plugin::ComputeKernelRegistry<plugin::CPUComputeKernel>;
  auto x = F32({2}, {1, 2});
  auto y = F32({2}, {});

  // Nothing registered: the lookup message once, the check message, and
  // every run fails without calling a kernel.
  std::string printed;
  // The check message follows the lookup message without a line break, and the exact comparison
  // below would also catch the lookup being repeated on the run.
  EXPECT_EQ(InvalidValue, Run(OpType::Plugin, PluginParam("misc_test_absent"),
                              {x.get()}, {y.get()}, &printed, /*runs=*/1));
  EXPECT_EQ(
      "Factory has not been registered for name misc_test_absent."
      "Check failed: nullptr != kernel_.get() ==> \"CPU compute kernel has not "
      "been registered for plugin op.\"\n",
      printed);

  // The registration outlasts this test, so the name is one that no other test here uses. The
  // returned pointer passes to the caller, as the unique_ptrs below take ownership.
  ASSERT_TRUE(Registry::add("misc_test_logging", [] {
    ++gPluginLog.created;
    return new LoggingKernel();
  }));
  std::unique_ptr<plugin::CPUComputeKernel> a(
      Registry::createKernel("misc_test_logging"));
  std::unique_ptr<plugin::CPUComputeKernel> b(
      Registry::createKernel("misc_test_logging"));
  ASSERT_TRUE(a && b);
  // Two calls give two kernels, so executions do not share a kernel's state.
  EXPECT_NE(a.get(), b.get());

  // Resets the counters after the direct creations above, so that what follows counts the
  // execution alone.
  gPluginLog = PluginLog();
  const auto bytes = testkit::packOp(
      OpType::Plugin, PluginParam("misc_test_logging"), "plugin");
  const CPUBackend::Creator* creator = CPUBackend::getCreator(256);
  ASSERT_NE(nullptr, creator);
  std::vector<Tensor*> inputs = {x.get()};
  std::vector<Tensor*> outputs = {y.get()};
  std::unique_ptr<Execution> e(creator->onCreate(
      inputs, outputs, testkit::rootOp(bytes), backend_.get()));
  ASSERT_TRUE(e);
  // init has run once by the time the execution exists, before any onExecute, and is not part of a
  // run.
  EXPECT_EQ(1, gPluginLog.inits);
  ASSERT_EQ(Success, e->onExecute(inputs, outputs));
  // A later run with other tensors sees those, and the first "k".
  auto x2 = F32({3}, {});
  // The execution was created with x, but the kernel must see x2 here. The context therefore has
  // to be filled from the arguments of each run and not from those given at creation.
  ASSERT_EQ(Success, e->onExecute({x2.get()}, outputs));
  ASSERT_EQ(2u, gPluginLog.runInputs.size());
  EXPECT_EQ(x.get(), gPluginLog.runInputs[0][0]);
  EXPECT_EQ(x2.get(), gPluginLog.runInputs[1][0]);
  EXPECT_EQ((std::vector<int>{1, 1}), gPluginLog.firstAttributeValues);

  gPluginLog.fail = true;
  ::testing::internal::CaptureStdout();
  // A kernel returning false becomes InvalidValue with a message, after two successful runs of the
  // same execution. The message has no line end.
  EXPECT_EQ(InvalidValue, e->onExecute(inputs, outputs));
  EXPECT_EQ("Plugin kernel compute failed with false returned.",
            ::testing::internal::GetCapturedStdout());
}

// Sets the output to one dimension holding the input's length times the attribute k, and reports
// success only when k is 1. With the two attributes from PluginParam, a lookup that returned the
// second would double the length and fail the rule.
class HalvingShape : public plugin::PluginShapeKernel {
 public:
  bool compute(plugin::PluginShapeContext* context) override {
    const Attribute* k = context->getAttribute("k");
    // Checked before indexing, because the engine hands over whatever lists the op has.
    if (!k || context->inputs().empty() || context->outputs().empty())
      return false;
    Tensor* out = context->outputs()[0];
    out->setDimensions(1);
    out->setLength(0, context->inputs()[0]->length(0) * k->intValue());
    return k->intValue() == 1;  // the first attribute of the key wins
  }
};

TEST_F(MiscOpsTest, PluginShapeKernels) {
  using Registry = plugin::ComputeKernelRegistry<plugin::PluginShapeKernel>;
  auto x = F32({3}, {});
  Tensor out(1);
  std::string printed;
  // A missing shape kernel makes the rule fail with a message of its own, which names shape
  // inference and not the compute kernel.
  EXPECT_FALSE(Size(OpType::Plugin, PluginParam("misc_shape_absent"), {x.get()},
                    {&out}, &printed));
  EXPECT_EQ(
      "Factory has not been registered for name misc_shape_absent."
      "Check failed: nullptr != kernel.get() ==> \"Shape inference kernel has "
      "not been registered for plugin op.\"\n",
      printed);
  // Shape kernels have a registry of their own, separate by template argument from the one for
  // compute kernels, so a plugin op needs an entry in both to be sized and run.
  ASSERT_TRUE(
      Registry::add("misc_shape_twice", [] { return new HalvingShape(); }));
  ASSERT_TRUE(
      Size(OpType::Plugin, PluginParam("misc_shape_twice"), {x.get()}, {&out}));
  // The input length 3 times the first attribute, 1, is 3; the second attribute would have made it
  // 6.
  EXPECT_EQ(3, out.length(0));
  // Without inputs and outputs the op is refused before its name is looked up, although this name
  // is not registered either. The check below asks for the message at position 0, so text after it
  // is allowed but a lookup message in front of it is not.
  EXPECT_FALSE(Size(OpType::Plugin, PluginParam("misc_shape_absent_too"), {},
                    {}, &printed));
  EXPECT_EQ(0u, printed.find("Check failed: inputs.size() > 0 || "
                             "outputs.size() > 0 ==> \"Plugin op should has "
                             "inputs or outputs, or both of them.\"\n"));
}

}  // namespace test_misc_ops
}  // namespace Ulmo
