// Cast executions, the quantised float <-> int8 cast and its kernels.
#include "ulmo/backend/cpu/cpu_cast.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/int8_conversion.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_cast {

using testkit::packOp;
using testkit::rootOp;

// A type that none of the cast branches accepts, used to provoke the refusal.
const ElementType kInt16(ElementType::kInt, 16);

// Returns what fn writes to stdout. The flush pushes buffered text into the capture before it
// ends. Calls can't be nested, as googletest allows one stdout capture at a time.
std::string CastPrinted(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The members are destroyed in reverse order, so the backend goes before the runtime that created
// it; swapping the two declarations would break that.
struct CastBackend {
  CastBackend() {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 2;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// The codes are the op's own numbers, separate from the tensors' element types, so a case can
// combine them freely.
std::vector<uint8_t> CastOp(int dstType, int srcType = 0) {
  CastParamsT p;
  p.srcType = srcType;
  p.dstType = dstType;
  return packOp(OpType::Cast, testkit::makeParam(OpParameter::CastParams, p));
}

// Turns typed values into raw bytes so that cases of different element types fit in one table.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(CastTest, ExecutionsByTypePair) {
  CastBackend cb;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // dst is the op's destination code, while in and out are the types the tensors really have;
  // printed is the exact text expected while the execution is created.
  struct Case {
    const char* name;
    ElementType in;
    std::vector<uint8_t> input;
    ElementType out;
    int dst;
    ErrorCode code;  // Unsupported: no execution
    std::vector<uint8_t> expected;
    const char* printed;
  };
  // The low-byte cases follow from the int32 step: 300 is 0x12C and leaves 0x2C = 44, -129 ends in
  // 0x7F, and 3e9 saturates to 0x7FFFFFFF and leaves 0xFF. 16777217 has no exact float and becomes
  // 16777216.
  const Case kCases[] = {
      {"float to bool", kFloat32, Bytes<float>({0.0f, -0.0f, 2.5f}), kInt32, 10,
       Success, Bytes<int32_t>({0, 1, 1}), ""},
      {"uint8 to bool-as-int32 keeps values",
       kUInt8,
       {0, 7, 255},
       kInt32,
       10,
       Success,
       Bytes<int32_t>({0, 7, 255}),
       ""},
      {"int32 to float", kInt32, Bytes<int32_t>({-3, 16777217}), kFloat32, 2,
       Success, Bytes<float>({-3.0f, 16777216.0f}), ""},
      {"float to uint8 keeps the low byte",
       kFloat32,
       Bytes<float>({-1.0f, 300.0f, 2.9f}),
       kUInt8,
       4,
       Success,
       {255, 44, 2},
       ""},
      {"float to int32 truncates", kFloat32, Bytes<float>({-2.7f, 2.7f}),
       kInt32, 3, Success, Bytes<int32_t>({-2, 2}), ""},
      // Beyond the range and NaN saturate instead of being undefined.
      {"float to int32 saturates", kFloat32,
       Bytes<float>({nan, 3e9f, -3e9f, INFINITY}), kInt32, 3, Success,
       Bytes<int32_t>({0, INT_MAX, INT_MIN, INT_MAX}), ""},
      {"float to int8 after saturation",
       kFloat32,
       Bytes<float>({nan, 3e9f, -129.0f}),
       kInt8,
       6,
       Success,
       {0, 0xFF, 0x7F},
       ""},
      {"int8 to int32",
       kInt8,
       {0xFF, 0x05},
       kInt32,
       3,
       Success,
       Bytes<int32_t>({-1, 5}),
       ""},
      {"int32 to uint8",
       kInt32,
       Bytes<int32_t>({258, -1}),
       kUInt8,
       4,
       Success,
       {2, 255},
       ""},
      {"same type copies", kInt32, Bytes<int32_t>({4, 5}), kInt32, 1, Success,
       Bytes<int32_t>({4, 5}), ""},
      {"int16 refused",
       kInt16,
       {1, 0, 2, 0},
       kFloat32,
       1,
       Unsupported,
       {},
       "Don't support cast form 5 to 1\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in = c.input;
    const int n = static_cast<int>(in.size()) / c.in.bytes();
    std::unique_ptr<Tensor> x(Tensor::create({n}, c.in, in.data()));
    // Four extra bytes of 0xEE lie behind the output. They are part of the expected bytes too, so
    // a write past the last element fails the case.
    std::vector<uint8_t> out(n * c.out.bytes() + 4, 0xEE);
    std::unique_ptr<Tensor> y(Tensor::create({n}, c.out, out.data()));
    // The source code matters only for the int16 case, whose message has to show 5.
    const auto op = CastOp(c.dst, c.in == kInt16 ? 5 : 0);
    std::unique_ptr<Execution> e;
    EXPECT_EQ(c.printed, CastPrinted([&] {
                e.reset(cb.backend->onCreate({x.get()}, {y.get()}, rootOp(op)));
              }));
    // A refused case ends here, since there is no execution to run.
    if (c.code == Unsupported) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(c.code, e->onExecute({x.get()}, {y.get()}));
    std::vector<uint8_t> expected = c.expected;
    expected.insert(expected.end(), 4, 0xEE);
    EXPECT_EQ(expected, out);
  }
  // The copy execution between tensors of other byte sizes writes nothing.
  std::vector<int32_t> a = {1, 2, 3}, b = {9, 9};
  // Both tensors are int32, so the copy execution is chosen, but it finds 12 bytes against 8 and
  // has to refuse before it touches b.
  std::unique_ptr<Tensor> ta(Tensor::create({3}, kInt32, a.data()));
  std::unique_ptr<Tensor> tb(Tensor::create({2}, kInt32, b.data()));
  const auto copy = CastOp(3);
  std::unique_ptr<Execution> e(
      cb.backend->onCreate({ta.get()}, {tb.get()}, rootOp(copy)));
  ASSERT_TRUE(e);
  EXPECT_EQ(InputDataError, e->onExecute({ta.get()}, {tb.get()}));
  EXPECT_EQ((std::vector<int32_t>{9, 9}), b);
}

// Runs the cast as a one-op model through the session helper rather than by calling the execution.
// The values show truncation toward zero: -2.7 gives -2, 3.99 gives 3 and -0.0 gives 0.
TEST(CastTest, ThroughASession) {
  const std::vector<float> x = {-2.7f, 0.5f, 3.99f, -0.0f, 100.25f};
  CastParamsT p;
  p.dstType = 3;
  const std::vector<testkit::Operand> ops = {testkit::operand({5}, x)};
  testkit::Outcome y;
  std::string why;
  ASSERT_TRUE(testkit::sameAtEveryThreadCount(
      testkit::oneOpModel(OpType::Cast, ops,
                          testkit::makeParam(OpParameter::CastParams, p)),
      ops, &y, &why))
      << why;
  EXPECT_EQ((std::vector<int32_t>{-2, 0, 3, 0, 100}), y.as<int32_t>());
}

TEST(CastTest, QuantisedInt8Conversions) {
  CastBackend cb;
  // The kernel: half away from zero, then the upper bound, then the lower.
  const float src[8] = {2.5f,     -2.5f, 0.49f, 1000.0f,
                        -1000.0f, NAN,   3e9f,  -3e9f};
  const float unit[4] = {1, 1, 1, 1};
  int8_t dst[8];
  // Two blocks of four values at scale 1 and zero point 0, so the output shows rounding and
  // clamping alone: 2.5 goes to 3, -2.5 to -3, NaN to 0, and 3e9 stops at 127.
  floatToInt8(src, dst, 2, unit, -128, 127, 0);
  EXPECT_EQ((std::vector<int8_t>{3, -3, 0, 127, -128, 0, 127, -128}),
            std::vector<int8_t>(dst, dst + 8));
  floatToInt8(src, dst, 1, unit, 10, 5, 0);  // lower above upper: lower
  EXPECT_EQ((std::vector<int8_t>{10, 10, 10, 10}),
            std::vector<int8_t>(dst, dst + 4));

  // Six floats: one block and one padded block; the bytes behind stay.
  std::vector<float> f = {1.0f, -1.0f, 2.25f, 100.0f, -0.75f, 0.25f};
  std::unique_ptr<Tensor> tf(Tensor::create({6}, kFloat32, f.data()));
  auto attr = std::make_shared<QuantAttribute>();
  attr->scale = 0.5f;
  attr->zero = 1.0f;
  attr->min = -128.0f;
  attr->max = 127.0f;
  TensorUtils::describe(tf.get())->quantAttr = attr;
  // Six results plus four marker bytes of 0x55 that must survive the padded last block.
  std::vector<int8_t> q(6 + 4, 0x55);
  std::unique_ptr<Tensor> tq(Tensor::create({6}, kInt8, q.data()));
  ASSERT_EQ(Success, CPUCast::castTensor(tf.get(), tq.get(), cb.backend.get()));
  // round(x / 0.5) + 1, clamped: 100 / 0.5 + 1 = 201 -> 127.
  EXPECT_EQ((std::vector<int8_t>{3, -1, 6, 127, -1, 2, 0x55, 0x55, 0x55, 0x55}),
            q);
  // Scale 0: every value is clamp(zero point).
  attr->scale = 0.0f;
  // The tensor holds the same shared attribute, so changing it here changes the next cast without
  // assigning it again.
  attr->zero = 3.0f;
  ASSERT_EQ(Success, CPUCast::castTensor(tf.get(), tq.get(), cb.backend.get()));
  EXPECT_EQ((std::vector<int8_t>{3, 3, 3, 3, 3, 3, 0x55, 0x55, 0x55, 0x55}), q);
  // Back to float from the int8 tensor's own attribute.
  auto qa = std::make_shared<QuantAttribute>();
  qa->scale = 0.25f;
  qa->zero = 1.0f;
  TensorUtils::describe(tq.get())->quantAttr = qa;
  // Ten values go into a vector that already holds ten, so its storage stays where tq points. The
  // results are (q - 1) * 0.25: 127 gives 31.5 and 0 gives -0.25.
  q = {5, -3, 1, 0, 9, 127, 0, 0, 0, 0};
  std::vector<float> back(6 + 1, -7.0f);
  std::unique_ptr<Tensor> tb(Tensor::create({6}, kFloat32, back.data()));
  ASSERT_EQ(Success, CPUCast::castTensor(tq.get(), tb.get(), cb.backend.get()));
  EXPECT_EQ((std::vector<float>{1.0f, -1.0f, 0.0f, -0.25f, 2.0f, 31.5f, -7.0f}),
            back);
  // And through the backend's copy between element types.
  std::fill(back.begin(), back.end(), -7.0f);
  ASSERT_TRUE(cb.backend->onCopyBuffer(tq.get(), tb.get()));
  // The int8 value 9 gives (9 - 1) * 0.25 = 2, so the copy applied the attribute as well.
  EXPECT_EQ(2.0f, back[4]);
  // No attribute, or another pair: their messages and codes.
  std::unique_ptr<Tensor> plain(Tensor::create({6}, kFloat32, f.data()));
  ErrorCode code = Success;
  EXPECT_EQ("No quant info for Cast", CastPrinted([&] {
              code =
                  CPUCast::castTensor(plain.get(), tq.get(), cb.backend.get());
            }));
  EXPECT_EQ(InvalidValue, code);
  std::vector<int32_t> wide(6);
  // tf still has its attribute, so the cast gets past that check and fails on the int32
  // destination.
  std::unique_ptr<Tensor> tw(Tensor::create({6}, kInt32, wide.data()));
  EXPECT_EQ("Don't support cast type ", CastPrinted([&] {
              code = CPUCast::castTensor(tf.get(), tw.get(), cb.backend.get());
            }));
  EXPECT_EQ(Unsupported, code);
}

// The edges of every conversion: NaN, infinities, signed zeros, the int32
// limits and the floats just inside and outside them, rounding ties, the
// 2^23 boundary above which every float is integral, subnormals, then a
// spread of magnitudes.
std::vector<float> CastEdgeFloats(size_t count, uint32_t seed) {
  // These thirty values are always returned, even for a smaller count; random ones only fill up
  // the remainder.
  std::vector<float> v = {
      NAN,    -NAN,          INFINITY,       -INFINITY,     0.0f,
      -0.0f,  2147483648.0f, -2147483648.0f, 2147483520.0f, -2147483904.0f,
      0.5f,   -0.5f,         1.5f,           -1.5f,         2.5f,
      -2.5f,  0.49999997f,   -0.49999997f,   127.5f,        -128.5f,
      255.5f, 8388607.5f,    -8388607.5f,    8388608.0f,    16777215.0f,
      1e-40f, -1e-40f,       3.4e38f,        -3.4e38f,      1e10f};
  std::mt19937 rng(seed);
  // The exponent is drawn evenly, so small and large magnitudes are equally common, from 1e-4 up
  // to 1e10, which lies beyond the int32 range.
  std::uniform_real_distribution<float> exponent(-4.0f, 10.0f);
  std::uniform_int_distribution<int> sign(0, 1);
  while (v.size() < count) {
    const float x = std::pow(10.0f, exponent(rng));
    v.push_back(sign(rng) ? -x : x);
  }
  // Shuffling spreads the edge values over different lanes and tails, while the fixed seed lets a
  // failure be repeated.
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// Lengths that leave every tail after the 4- and 8-lane blocks.
const size_t kCastLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 250};

// Hands run the scalar form and each vector form the CPU supports. The two must be different
// functions, as otherwise a selector that fell back to the scalar form would be compared with
// itself and pass.
template <typename Fn, typename Run>
void ForEachVectorLevel(Fn (*select)(SimdLevel), const Run& run) {
  const Fn scalar = select(SimdLevel::kScalar);
  for (SimdLevel level : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    if (static_cast<int>(level) > static_cast<int>(cpuSimdLevel()))
      continue;
    SCOPED_TRACE(simdLevelName(level));
    const Fn variant = select(level);
    ASSERT_NE(scalar, variant);
    run(scalar, variant);
  }
}

TEST(CastTest, EveryVectorFormGivesTheScalarBytes) {
  // Without a vector level the loops below would compare nothing and still pass, so the test is
  // reported as skipped.
  if (cpuSimdLevel() < SimdLevel::kSse)
    GTEST_SKIP() << "no 128-bit level on this CPU";
  const std::vector<float> x = CastEdgeFloats(250, 41);
  std::vector<int32_t> ints(250);
  for (size_t i = 0; i < ints.size(); ++i) {
    // The floats' bits are reused as integers, which gives values of both signs and widely
    // different sizes.
    std::memcpy(&ints[i], &x[i], 4);  // every bit pattern's magnitude
  }
  ints[0] = INT32_MIN;
  ints[1] = INT32_MAX;
  ints[2] = 16777217;  // rounds to nearest even as a float
  ForEachVectorLevel(castFloatToInt32For, [&](auto scalar, auto variant) {
    for (size_t n : kCastLengths) {
      // One extra element with a marker value sits behind the n results, so a vector form that
      // writes too far no longer matches the scalar output.
      std::vector<int32_t> want(n + 1, -7), got(n + 1, -7);
      scalar(x.data(), want.data(), n);
      variant(x.data(), got.data(), n);
      ASSERT_EQ(want, got) << n;
    }
  });
  ForEachVectorLevel(castFloatToByteFor, [&](auto scalar, auto variant) {
    for (size_t n : kCastLengths) {
      std::vector<uint8_t> want(n + 1, 0xa5), got(n + 1, 0xa5);
      scalar(x.data(), want.data(), n);
      variant(x.data(), got.data(), n);
      ASSERT_EQ(want, got) << n;
    }
  });
  ForEachVectorLevel(castInt32ToFloatFor, [&](auto scalar, auto variant) {
    for (size_t n : kCastLengths) {
      std::vector<float> want(n + 1, -7), got(n + 1, -7);
      scalar(ints.data(), want.data(), n);
      variant(ints.data(), got.data(), n);
      // Compared as bytes because float equality would accept 0.0 for -0.0 and would reject
      // identical NaNs.
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * 4)) << n;
    }
  });

  // The quantiser at the clamps the model gives (a lower bound above the
  // upper one included), bounds too wide for float lanes, a zero scale.
  struct Quant {
    float scale;
    // The bounds are wider than int8 on purpose, so that the kernels also meet limits outside the
    // range of their output type.
    ptrdiff_t minValue, maxValue, zero;
  };
  const Quant kQuants[] = {
      {10.0f, -127, 127, 0},
      {0.5f, -128, 127, 5},
      {1.0f, 5, -5, 0},
      {3.0f, -200, 300, 3},
      {0.0f, -127, 127, -9},
      {1.0f, -(ptrdiff_t{1} << 30), ptrdiff_t{1} << 30, 7},
      {1e-3f, -128, 127, INT32_MAX},
  };
  // 33 quads of four, the largest size used below.
  const std::vector<float> q = CastEdgeFloats(4 * 33, 42);
  std::vector<int8_t> bytes(4 * 33);
  // Since 37 is odd, the products don't repeat modulo 256 within these 132 entries, which gives
  // distinct bytes of both signs.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<int8_t>(i * 37);
  for (const Quant& c : kQuants) {
    SCOPED_TRACE(std::to_string(c.scale) + " zero " + std::to_string(c.zero));
    // The four entries are never all equal, so a vector form that applied one lane's scale to the
    // whole quad would be caught.
    const float scale[4] = {c.scale, c.scale * 2, -c.scale, 1.0f};
    // Odd counts leave a single quad over after eight-lane steps, and zero must leave the marker
    // element alone.
    for (size_t quads :
         {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{33}}) {
      ForEachVectorLevel(floatToInt8For, [&](auto scalar, auto variant) {
        std::vector<int8_t> want(4 * quads + 1, 99), got(4 * quads + 1, 99);
        scalar(q.data(), want.data(), quads, scale, c.minValue, c.maxValue,
               c.zero);
        variant(q.data(), got.data(), quads, scale, c.minValue, c.maxValue,
                c.zero);
        ASSERT_EQ(want, got) << quads;
      });
      // The argument order differs from the quantiser above: here the destination comes first and
      // the int8 source second.
      ForEachVectorLevel(int8ToFloatFor, [&](auto scalar, auto variant) {
        std::vector<float> want(4 * quads + 1, -7), got(4 * quads + 1, -7);
        scalar(want.data(), bytes.data(), scale, quads, c.zero);
        variant(got.data(), bytes.data(), scale, quads, c.zero);
        ASSERT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * 4))
            << quads;
      });
    }
  }
}

}  // namespace test_cast
}  // namespace Ulmo
