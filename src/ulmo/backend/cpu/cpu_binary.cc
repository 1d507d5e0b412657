// BinaryOp on the CPU: one function chosen at creation from the kind and
// the element type, run over pack-aligned slices of the output in parallel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <immintrin.h>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_elementwise.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace {

// Fn is a template argument, so each kind becomes a plain function with one shared untyped
// signature that a BinaryFunction can hold. Mode 0 repeats a[0], mode 1 repeats b[0], and another
// value, such as the -1 that CPUBinary uses, walks both operands. With mode 1, a = {1, 2, 3} and b
// = {10}, FAdd writes {11, 12, 13}. T must match the inputs' storage and R the output's, since the
// casts check nothing.
template <typename T, typename R, R (*Fn)(T, T)>
void ApplyBinary(void* dst,
                 const void* src0,
                 const void* src1,
                 int count,
                 int mode) {
  auto* d = static_cast<R*>(dst);
  const auto* a = static_cast<const T*>(src0);
  const auto* b = static_cast<const T*>(src1);
  for (int i = 0; i < count; ++i)
    d[i] = Fn(mode == 0 ? a[0] : a[i], mode == 1 ? b[0] : b[i]);
}

// Float kinds, as the model defines them (single precision unless noted).
float FAdd(float a, float b) {
  return a + b;
}
float FSub(float a, float b) {
  return a - b;
}
float FMul(float a, float b) {
  return a * b;
}
float FPow(float a, float b) {
  return std::pow(a, b);
}
float FDiv(float a, float b) {
  return a / b;
}
// std::min returns its first argument unless the second is smaller, and a comparison with NaN is
// false, so a NaN in a stays while a NaN in b is dropped: (NaN, 1) gives NaN and (1, NaN) gives 1.
// FMax behaves the same way.
float FMin(float a, float b) {
  return std::min(a, b);
}
float FMax(float a, float b) {
  return std::max(a, b);
}
// The comparisons return int32 1 or 0, so the output elements are integers although the inputs are
// floats. With a NaN operand they give 0, apart from FNotEqual, which gives 1.
int32_t FGreater(float a, float b) {
  return a > b;
}
int32_t FGreaterEqual(float a, float b) {
  return a >= b;
}
int32_t FLess(float a, float b) {
  return a < b;
}
int32_t FLessEqual(float a, float b) {
  return a <= b;
}
int32_t FEqual(float a, float b) {
  return a == b;
}
int32_t FNotEqual(float a, float b) {
  return a != b;
}
// The division is done in double so that a quotient just below a whole number isn't rounded up
// before the floor. For 1.0f and 0.1f the double quotient is about 9.99999985 and the result 9; in
// single precision it would already be 10.
float FFloorDiv(float a, float b) {
  return static_cast<float>(
      std::floor(static_cast<double>(a) / static_cast<double>(b)));
}
float FSquaredDifference(float a, float b) {
  return (a - b) * (a - b);
}
// The floor makes a nonzero result take the sign of b: for -7 and 3 the quotient -2.33 floors to
// -3, and -7 + 9 gives 2.
float FFloorMod(float a, float b) {
  return a - std::floor(a / b) * b;
}
// As the model defines it: a - (a / b) * b in single precision, which is
// close to 0 rather than a remainder; kept, as models may rely on it.
float FMod(float a, float b) {
  return a - (a / b) * b;
}
float FAtan2(float a, float b) {
  return std::atan(a / b);
}

// Integer kinds in 32-bit two's complement: sums and products wrap (done in
// unsigned arithmetic), and a zero divisor gives 0.
int32_t Wrap(int64_t v) {
  // Going through uint32_t keeps the low 32 bits, so 2147483648 becomes -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}
// Signed overflow would be undefined behaviour, hence the unsigned sum: 2147483647 + 1 gives
// -2147483648.
int32_t IAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}
int32_t ISub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) -
                              static_cast<uint32_t>(b));
}
int32_t IMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) *
                              static_cast<uint32_t>(b));
}
// The 64-bit dividend is there for INT32_MIN / -1, whose quotient 2147483648 doesn't fit in 32
// bits; Wrap turns it back into INT32_MIN. Other quotients truncate toward zero, so -7 / 2 gives
// -3.
int32_t IDiv(int32_t a, int32_t b) {
  return b == 0 ? 0 : Wrap(static_cast<int64_t>(a) / b);
}
int32_t IMin(int32_t a, int32_t b) {
  return std::min(a, b);
}
int32_t IMax(int32_t a, int32_t b) {
  return std::max(a, b);
}
int32_t IGreater(int32_t a, int32_t b) {
  return a > b;
}
int32_t IGreaterEqual(int32_t a, int32_t b) {
  return a >= b;
}
int32_t ILess(int32_t a, int32_t b) {
  return a < b;
}
int32_t ILessEqual(int32_t a, int32_t b) {
  return a <= b;
}
int32_t IEqual(int32_t a, int32_t b) {
  return a == b;
}
int32_t INotEqual(int32_t a, int32_t b) {
  return a != b;
}
// Rounds down where IDiv truncates: -7 and 2 give -3.5 and then -4. A double holds every int32
// exactly and is fine enough that a fractional quotient of two of them can't round to a whole
// number, so the floor is exact. INT32_MIN and -1 give 2147483648, which is why the result passes
// through int64 and Wrap.
int32_t IFloorDiv(int32_t a, int32_t b) {
  if (b == 0)
    return 0;
  return Wrap(static_cast<int64_t>(
      std::floor(static_cast<double>(a) / static_cast<double>(b))));
}
// The sign of the difference doesn't matter modulo 2^32: for 3 and 5 the unsigned difference is
// 4294967294, and its square wraps to 4.
int32_t ISquaredDifference(int32_t a, int32_t b) {
  const uint32_t d = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
  return static_cast<int32_t>(d * d);
}
// a - b * trunc(a / b): the remainder of truncating division.
int32_t IRemainder(int32_t a, int32_t b) {
  // The 64-bit operand avoids the overflow of INT32_MIN % -1, which gives 0 here. A nonzero result
  // takes the sign of a, so -7 and 3 give -1.
  return b == 0 ? 0 : Wrap(static_cast<int64_t>(a) % b);
}
// A logical or, not a bitwise one: the result is 0 or 1, so 4 and 2 give 1 rather than 6.
int32_t IOr(int32_t a, int32_t b) {
  return a != 0 || b != 0;
}

// 128-bit forms of the vector kinds. Each lane computes what the scalar
// form does, in the same order: min and max take their operands as
// std::min(a, b) and std::max(a, b) compare them ((b < a) ? b : a and
// (a < b) ? b : a), so a NaN operand resolves alike. The tail goes through
// the scalar loop.
#define ULMO_SSE_BINARY(Name, Expr, Scalar)                                    \
  __attribute__((target("sse2"))) void Name(                                   \
      void* dst, const void* src0, const void* src1, int count, int mode) {    \
    auto* d = static_cast<float*>(dst);                                        \
    const auto* a = static_cast<const float*>(src0);                           \
    const auto* b = static_cast<const float*>(src1);                           \
    const __m128 a0 = _mm_set1_ps(a[0]);                                       \
    const __m128 b0 = _mm_set1_ps(b[0]);                                       \
    int i = 0;                                                                 \
    for (; i + 4 <= count; i += 4) {                                           \
      const __m128 va = mode == 0 ? a0 : _mm_loadu_ps(a + i);                  \
      const __m128 vb = mode == 1 ? b0 : _mm_loadu_ps(b + i);                  \
      _mm_storeu_ps(d + i, Expr);                                              \
    }                                                                          \
    ApplyBinary<float, float, Scalar>(d + i, mode == 0 ? a : a + i,            \
                                      mode == 1 ? b : b + i, count - i, mode); \
  }
// Expr is pasted into the loop body and works on the va and vb declared there. A repeated operand
// may hold a single element, so it is broadcast instead of loaded four at a time, and its pointer
// isn't advanced for the tail. Min and max pass vb first because the instruction returns its
// second operand when the comparison is false, which makes va the result for NaN, as in the scalar
// form. Scalar must be the same operation as Expr, or the last count % 4 elements would differ
// from the rest.
ULMO_SSE_BINARY(FAddSse, _mm_add_ps(va, vb), FAdd)
ULMO_SSE_BINARY(FSubSse, _mm_sub_ps(va, vb), FSub)
ULMO_SSE_BINARY(FMulSse, _mm_mul_ps(va, vb), FMul)
ULMO_SSE_BINARY(FMinSse, _mm_min_ps(vb, va), FMin)
ULMO_SSE_BINARY(FMaxSse, _mm_max_ps(vb, va), FMax)
ULMO_SSE_BINARY(FSquaredDifferenceSse,
                _mm_mul_ps(_mm_sub_ps(va, vb), _mm_sub_ps(va, vb)),
                FSquaredDifference)
#undef ULMO_SSE_BINARY

// 256-bit forms: the same lanes and operand order, eight at a time; the
// tail goes through the 128-bit form and then the scalar loop.
#define ULMO_AVX2_BINARY(Name, Expr, Tail)                                  \
  __attribute__((target("avx2"))) void Name(                                \
      void* dst, const void* src0, const void* src1, int count, int mode) { \
    auto* d = static_cast<float*>(dst);                                     \
    const auto* a = static_cast<const float*>(src0);                        \
    const auto* b = static_cast<const float*>(src1);                        \
    const __m256 a0 = _mm256_set1_ps(a[0]);                                 \
    const __m256 b0 = _mm256_set1_ps(b[0]);                                 \
    int i = 0;                                                              \
    for (; i + 8 <= count; i += 8) {                                        \
      const __m256 va = mode == 0 ? a0 : _mm256_loadu_ps(a + i);            \
      const __m256 vb = mode == 1 ? b0 : _mm256_loadu_ps(b + i);            \
      _mm256_storeu_ps(d + i, Expr);                                        \
    }                                                                       \
    Tail(d + i, mode == 0 ? a : a + i, mode == 1 ? b : b + i, count - i,    \
         mode);                                                             \
  }
ULMO_AVX2_BINARY(FAddAvx2, _mm256_add_ps(va, vb), FAddSse)
ULMO_AVX2_BINARY(FSubAvx2, _mm256_sub_ps(va, vb), FSubSse)
ULMO_AVX2_BINARY(FMulAvx2, _mm256_mul_ps(va, vb), FMulSse)
ULMO_AVX2_BINARY(FMinAvx2, _mm256_min_ps(vb, va), FMinSse)
ULMO_AVX2_BINARY(FMaxAvx2, _mm256_max_ps(vb, va), FMaxSse)
ULMO_AVX2_BINARY(FSquaredDifferenceAvx2,
                 _mm256_mul_ps(_mm256_sub_ps(va, vb), _mm256_sub_ps(va, vb)),
                 FSquaredDifferenceSse)
#undef ULMO_AVX2_BINARY

BinaryFunction FloatPrimaryAvx2(int kind) {
  // This table and the two after it cover the same kinds. A kind added to just one of them would
  // be found or refused depending on the SIMD level, so they have to change together. Null tells
  // selectBinaryFunctionForFloatAt to try FloatSecondary.
  switch (kind) {
    case 0:
      return FAddAvx2;
    case 1:
      return FSubAvx2;
    case 2:
      return FMulAvx2;
    case 8:
      return FMinAvx2;
    case 9:
      return FMaxAvx2;
    case 14:
      return FSquaredDifferenceAvx2;
  }
  return nullptr;
}

BinaryFunction FloatPrimarySse(int kind) {
  switch (kind) {
    case 0:
      return FAddSse;
    case 1:
      return FSubSse;
    case 2:
      return FMulSse;
    case 8:
      return FMinSse;
    case 9:
      return FMaxSse;
    case 14:
      return FSquaredDifferenceSse;
  }
  return nullptr;
}

// The scalar loops, used when the level is below kSse; they are also what the vector forms must
// agree with element by element.
BinaryFunction FloatPrimary(int kind) {
  switch (kind) {
    case 0:
      return ApplyBinary<float, float, FAdd>;
    case 1:
      return ApplyBinary<float, float, FSub>;
    case 2:
      return ApplyBinary<float, float, FMul>;
    case 8:
      return ApplyBinary<float, float, FMin>;
    case 9:
      return ApplyBinary<float, float, FMax>;
    case 14:
      return ApplyBinary<float, float, FSquaredDifference>;
  }
  return nullptr;
}

// These kinds run the scalar loop at every SIMD level. The comparisons are instantiated with R =
// int32_t, so the output tensor has to hold int32 elements. A kind without a case, such as 17 or
// 21, gives null.
BinaryFunction FloatSecondary(int kind) {
  switch (kind) {
    case 6:
      return ApplyBinary<float, float, FPow>;
    case 7:
      return ApplyBinary<float, float, FDiv>;
    case 10:
      return ApplyBinary<float, int32_t, FGreater>;
    case 11:
      return ApplyBinary<float, int32_t, FGreaterEqual>;
    case 12:
      return ApplyBinary<float, int32_t, FLess>;
    case 13:
      return ApplyBinary<float, float, FFloorDiv>;
    case 15:
      return ApplyBinary<float, int32_t, FLessEqual>;
    case 16:
      return ApplyBinary<float, float, FFloorMod>;
    case 18:
      return ApplyBinary<float, int32_t, FEqual>;
    case 19:
      return ApplyBinary<float, float, FMod>;
    case 20:
      return ApplyBinary<float, float, FAtan2>;
    case 22:
      return ApplyBinary<float, int32_t, FNotEqual>;
  }
  return nullptr;
}

// Runs one already chosen function over the whole output. onResize works out mode_ and total_ from
// the tensor sizes and onExecute relies on them, so a change of shape needs a new onResize before
// the next run.
class CPUBinary : public Execution {
 public:
  CPUBinary(Backend* backend, BinaryFunction fn)
      : Execution(backend), fn_(fn) {}

  // Decides from element counts alone which operand is repeated. Counts 1 and 6 give mode 0 and
  // total 6, counts 6 and 1 give mode 1 and total 6, and equal counts, 1 and 1 included, give mode
  // -1.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    const int count0 = cpu->getTensorSize(inputs[0]);
    const int count1 = cpu->getTensorSize(inputs[1]);
    if (count0 == count1) {
      mode_ = -1;
      total_ = count0;
    } else if (count0 == 1) {
      mode_ = 0;
      total_ = count1;
    } else {
      mode_ = 1;
      total_ = count0;
    }
    // Inputs in other layouts than the output (a padded NC4HW4 operand
    // against a plain output) can count more elements than the output
    // holds: refused rather than written past it.
    if (cpu->getTensorSize(outputs[0]) < total_)
      return InputDataError;
    return Success;
  }

  // Cuts the output into slices and runs fn_ on each in parallel. The slices write separate ranges
  // of the output, so they need no locking.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    // Float elements take their size from the backend's function table, while other types use
    // their own size.
    const int floatBytes = cpu->functions()->bytes;
    auto bytesOf = [floatBytes](const Tensor* t) {
      return t->getType().code == ElementType::kFloat ? floatBytes
                                                      : t->getType().bytes();
    };
    // The first input's element size is used to step through both inputs, so the two must have
    // elements of equal size. The output has its own size because its type can differ, as with
    // comparisons.
    const int64_t inBytes = bytesOf(inputs[0]);
    const int64_t outBytes = bytesOf(outputs[0]);
    const std::pair<int, int> work = cpu->divideWork(total_);
    const int chunk = work.first;
    const int chunks = work.second;
    const uint8_t* a = inputs[0]->buffer();
    const uint8_t* b = inputs[1]->buffer();
    uint8_t* dst = outputs[0]->buffer();
    const int mode = mode_;
    const int total = total_;
    const BinaryFunction fn = fn_;
    platform::ParallelFor(chunks, [&](size_t t) {
      const int64_t start = static_cast<int64_t>(t) * chunk;
      // The last slice takes what remains: total 10 in three chunks of 4 gives lengths 4, 4 and 2.
      const int64_t length =
          static_cast<int>(t) == chunks - 1 ? total - start : chunk;
      // A last slice that starts at or beyond the total has nothing to do: total 4 in two chunks
      // of 4 would leave it length 0.
      if (length < 1)
        return;
      // A repeated operand isn't advanced, so every slice reads the same first element. The
      // offsets are in bytes, hence the factor on start.
      fn(dst + start * outBytes, mode == 0 ? a : a + start * inBytes,
         mode == 1 ? b : b + start * inBytes, static_cast<int>(length), mode);
    });
    return Success;
  }

 private:
  BinaryFunction fn_;
  // 0 repeats the first input's single element, 1 the second's, and -1 walks both inputs together.
  int mode_ = -1;
  // Elements to produce, as counted by the backend; onResize has checked that the output holds at
  // least this many.
  int total_ = 0;
};

class CPUBinaryCreator : public CPUBackend::Creator {
 public:
  // Returns null, meaning no execution, when the parameters are missing, there are fewer than two
  // inputs or no output, the element type isn't 32-bit float or int, or the kind has no function
  // for that type. The first input's type alone picks the function.
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const BinaryOpParams* params = mainAsBinaryOp(op);
    if (!params || inputs.size() < 2 || outputs.empty())
      return nullptr;
    const int kind = params->opType();
    const ElementType type = inputs[0]->getType();
    if (type.bits != 32) {
      UlmoPrint("CpuBinary: unsupported data type (bits: %d, code: %d)\n",
                type.bits, type.code);
      return nullptr;
    }
    BinaryFunction fn = nullptr;
    if (type.code == ElementType::kFloat) {
      auto* cpu = static_cast<CPUBackend*>(backend);
      // The table entry is cast back to the signature it is called with, so whatever is stored
      // there must really take an int and return a BinaryFunction. An empty entry ends in a
      // refusal, just like an unknown kind.
      auto select = reinterpret_cast<BinaryFunction (*)(int)>(
          cpu->functions()->selectBinaryFunctionForFloat);
      fn = select ? select(kind) : nullptr;
    } else if (type.code == ElementType::kInt) {
      fn = selectBinaryFunctionForInt32(kind);
    } else {
      UlmoPrint("CpuBinary: unsupported data type (bits: %d, code: %d)\n",
                type.bits, type.code);
      return nullptr;
    }
    if (!fn)
      return nullptr;
    return new CPUBinary(backend, fn);
  }
};

}  // namespace

BinaryFunction selectBinaryFunctionForFloat(int kind) {
  // The level the process runs its kernels at, decided once.
  static const SimdLevel level = configuredSimdLevel();
  return selectBinaryFunctionForFloatAt(kind, level);
}

// The requested level is capped at what the CPU supports, so asking for kAvx2 on a CPU that stops
// at kSse gives the 128-bit form. This relies on the SimdLevel values growing with the vector
// width.
BinaryFunction selectBinaryFunctionForFloatAt(int kind, SimdLevel level) {
  const int runs =
      std::min(static_cast<int>(level), static_cast<int>(cpuSimdLevel()));
  BinaryFunction fn = nullptr;
  if (kind >= 0 && kind <= 14) {
    fn = runs >= static_cast<int>(SimdLevel::kAvx2)  ? FloatPrimaryAvx2(kind)
         : runs >= static_cast<int>(SimdLevel::kSse) ? FloatPrimarySse(kind)
                                                     : FloatPrimary(kind);
  }
  // The two ranges overlap, so the second table is asked only when the first had no answer. Kind 7
  // lies within 0 to 14, gets null from the primary table and then finds FDiv; kind 3 is in
  // neither and stays null.
  if (!fn && kind >= 6 && kind <= 22)
    fn = FloatSecondary(kind);
  return fn;
}

// Integer kinds have scalar loops only, so no level is involved. Kind 21 exists here and not for
// floats, while kinds 6 and 20 exist for floats and not here; null makes the creator refuse the
// op.
BinaryFunction selectBinaryFunctionForInt32(int kind) {
  switch (kind) {
    case 0:
      return ApplyBinary<int32_t, int32_t, IAdd>;
    case 1:
      return ApplyBinary<int32_t, int32_t, ISub>;
    case 2:
      return ApplyBinary<int32_t, int32_t, IMul>;
    case 7:
      return ApplyBinary<int32_t, int32_t, IDiv>;
    case 8:
      return ApplyBinary<int32_t, int32_t, IMin>;
    case 9:
      return ApplyBinary<int32_t, int32_t, IMax>;
    case 10:
      return ApplyBinary<int32_t, int32_t, IGreater>;
    case 11:
      return ApplyBinary<int32_t, int32_t, IGreaterEqual>;
    case 12:
      return ApplyBinary<int32_t, int32_t, ILess>;
    case 13:
      return ApplyBinary<int32_t, int32_t, IFloorDiv>;
    case 14:
      return ApplyBinary<int32_t, int32_t, ISquaredDifference>;
    case 15:
      return ApplyBinary<int32_t, int32_t, ILessEqual>;
    case 16:
    // Both kinds use the truncating remainder, so for -7 and 3 kind 16 gives -1 here and 2 for
    // floats.
    case 19:
      return ApplyBinary<int32_t, int32_t, IRemainder>;
    case 18:
      return ApplyBinary<int32_t, int32_t, IEqual>;
    case 21:
      return ApplyBinary<int32_t, int32_t, IOr>;
    case 22:
      return ApplyBinary<int32_t, int32_t, INotEqual>;
  }
  return nullptr;
}

bool registerBinaryOp() {
  // addCreator is given the address, so the creator is static and outlives this call.
  static const CPUBinaryCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::BinaryOp),
                                &creator);
}

}  // namespace Ulmo
