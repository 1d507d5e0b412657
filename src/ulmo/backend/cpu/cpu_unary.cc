// UnaryOp on the CPU (one element function by operation code, over
// pack-aligned slices in parallel) and RandomUniform.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/compute/affine_kernels.h"
#include "ulmo/backend/cpu/compute/matrix_kernels.h"
#include "ulmo/backend/cpu/compute/transcendental.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_elementwise.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace {

// Lifts a function of one float to the slice signature of UnaryFunction. Fn is a template
// argument, so every instance is a separate plain function whose address can be returned by the
// selector, and the loop needs no pointer call per element.
template <float (*Fn)(float)>
void ApplyUnary(void* dst, const void* src, size_t count) {
  auto* d = static_cast<float*>(dst);
  const auto* s = static_cast<const float*>(src);
  for (size_t i = 0; i < count; ++i)
    d[i] = Fn(s[i]);
}

// For kernels that already loop over a slice: only the pointer types are adapted, and the count
// passes through unchanged.
template <void (*Fn)(float*, const float*, size_t)>
void ApplyKernel(void* dst, const void* src, size_t count) {
  Fn(static_cast<float*>(dst), static_cast<const float*>(src), count);
}

// |x| as a leaky rectifier of slope -1: -0.0 stays -0.0.
void UAbs(void* dst, const void* src, size_t count) {
  leakyRelu(static_cast<float*>(dst), static_cast<const float*>(src), count,
            -1.0f);
}
// x * -1 + 0.
void UNeg(void* dst, const void* src, size_t count) {
  scaleAndBias(static_cast<float*>(dst), static_cast<const float*>(src), count,
               0.0f, -1.0f);
}
// The element-wise product of the input with itself, as one row.
void USquare(void* dst, const void* src, size_t count) {
  // The same pointer goes in as both factors; the count fits an int because slices are cut from an
  // int size.
  const auto* s = static_cast<const float*>(src);
  matrixProd(static_cast<float*>(dst), s, s, static_cast<int>(count), 0, 0, 0,
             1);
}
float UFloor(float x) {
  return std::floor(x);
}
float UCeil(float x) {
  return std::ceil(x);
}
float USqrt(float x) {
  return std::sqrt(x);
}
float URsqrt(float x) {
  return 1.0f / std::sqrt(x);
}
float UExp(float x) {
  return fastExp(x);
}
float ULog(float x) {
  return std::log(x);
}
float UCos(float x) {
  return std::cos(x);
}
float UTan(float x) {
  return std::tan(x);
}
float UAsin(float x) {
  return std::asin(x);
}
float UAcos(float x) {
  return std::acos(x);
}
float UAtan(float x) {
  return std::atan(x);
}
float URecip(float x) {
  return 1.0f / x;
}
float ULog1p(float x) {
  return std::log(x + 1.0f);
}
// Computes log(1 + e^x) without overflow. For positive x it uses the equal form x + log(1 + e^-x),
// so the exponent is never above 0: x = 100 gives 100, where e^100 would already be infinite as a
// float. NaN fails the comparison and passes through the second form as NaN.
float USoftplus(float x) {
  if (x > 0.0f) {
    const float e = std::exp(-x);
    return static_cast<float>(x + std::log(1.0 + static_cast<double>(e)));
  }
  const float e = std::exp(x);
  // The sum is taken in double because a small e would vanish beside 1 in float: at x = -20, e is
  // about 2.1e-9, and a float sum would be exactly 1 with logarithm 0.
  return static_cast<float>(std::log(1.0 + static_cast<double>(e)));
}
float UAcosh(float x) {
  return std::acosh(x);
}
float USinh(float x) {
  return std::sinh(x);
}
float UAsinh(float x) {
  return std::asinh(x);
}
float UAtanh(float x) {
  return std::atanh(x);
}
// 0 for +-0 and NaN.
float USign(float x) {
  return x < 0.0f ? -1.0f : (x > 0.0f ? 1.0f : 0.0f);
}
// Halves away from zero.
float URound(float x) {
  return std::round(x);
}
float UCosh(float x) {
  return std::cosh(x);
}
float UErf(float x) {
  return erfApprox(x);
}
float UErfc(float x) {
  return erfcApprox(x);
}
float UExpm1(float x) {
  return fastExp(x) - 1.0f;
}

void UErfinv(void* dst, const void* src, size_t count) {
  // The tables are built on the stack once per slice, so parallel slices share nothing and the
  // loop does not rebuild them for each element.
  float small[9], large[9];
  erfinvTables(small, large);
  auto* d = static_cast<float*>(dst);
  const auto* s = static_cast<const float*>(src);
  for (size_t i = 0; i < count; ++i)
    d[i] = erfinvApprox(small, large, 9, s[i]);
}

// Integer codes, in 32-bit two's complement (unsigned arithmetic, so
// INT_MIN and large squares wrap without undefined behaviour).
template <int32_t (*Fn)(int32_t)>
void ApplyInt(void* dst, const void* src, size_t count) {
  auto* d = static_cast<int32_t*>(dst);
  const auto* s = static_cast<const int32_t*>(src);
  for (size_t i = 0; i < count; ++i)
    d[i] = Fn(s[i]);
}
int32_t IAbs(int32_t x) {
  // Negating in unsigned form leaves INT_MIN as it is: 0 - 0x80000000 is 0x80000000 again, so the
  // result can still be negative for that one input.
  const uint32_t u = static_cast<uint32_t>(x);
  return static_cast<int32_t>(x < 0 ? 0u - u : u);
}
int32_t INeg(int32_t x) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(x));
}
int32_t ISquare(int32_t x) {
  // Only the low 32 bits of the product survive: 65536 squared is 2^32 and gives 0.
  const uint32_t u = static_cast<uint32_t>(x);
  return static_cast<int32_t>(u * u);
}
int32_t ISign(int32_t x) {
  return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

// Applies one slice function, chosen at creation, to the whole tensor. It holds nothing but that
// pointer, and the creator below never passes a null one.
class CPUUnary : public Execution {
 public:
  CPUUnary(Backend* backend, UnaryFunction fn) : Execution(backend), fn_(fn) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    auto* cpu = static_cast<CPUBackend*>(backend());
    const int size = cpu->getTensorSize(inputs[0]);
    // The output must hold every element the input counts (both 32-bit).
    if (cpu->getTensorSize(outputs[0]) < size)
      return InputDataError;
    const std::pair<int, int> work = cpu->divideWork(size);
    const int chunk = work.first;
    const int tasks = work.second;
    const ElementType type = outputs[0]->getType();
    // Float slices step by the element width declared in the backend's function table, integer
    // slices by the width of the type. The same step serves source and destination, so both must
    // store elements of equal width.
    const int64_t bytes = type.code == ElementType::kFloat
                              ? cpu->functions()->bytes
                              : type.bytes();
    const uint8_t* src = inputs[0]->buffer();
    uint8_t* dst = outputs[0]->buffer();
    const UnaryFunction fn = fn_;
    platform::ParallelFor(tasks, [&](size_t i) {
      const int64_t start = static_cast<int64_t>(i) * chunk;
      // Every task takes a full chunk except the last, which takes what is left. A size of 40 with
      // chunk 16 and 3 tasks gives starts 0, 16, 32 and counts 16, 16, 8.
      const int64_t count =
          static_cast<int>(i) == tasks - 1 ? size - start : chunk;
      // The remainder can be zero, as for an empty tensor, or negative when the chunks before it
      // already cover the size. A negative count cast to size_t would become a huge one.
      if (count < 1)
        return;
      fn(dst + start * bytes, src + start * bytes, static_cast<size_t>(count));
    });
    return Success;
  }

 private:
  UnaryFunction fn_;
};

// Settles type and operation code before any run: an unsupported pair yields no execution instead
// of an error in onExecute.
class CPUUnaryCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty())
      return nullptr;
    const UnaryOpParams* params = mainAsUnaryOp(op);
    // An op without parameters falls back to code 0, the absolute value.
    const int code = params ? params->opType() : 0;
    const ElementType type = inputs[0]->getType();
    // The element functions read and write 32-bit values: a narrower
    // tensor would be read past its end.
    if (type.bits != 32)
      return nullptr;
    auto* cpu = static_cast<CPUBackend*>(backend);
    UnaryFunction fn = nullptr;
    if (type.code == ElementType::kFloat) {
      // The table holds the selector under another pointer type. The cast must name the selector's
      // real signature, two ints in and a UnaryFunction out, or the call is undefined.
      auto select = reinterpret_cast<UnaryFunction (*)(int, int)>(
          cpu->functions()->selectUnaryFunctionForFloat);
      // A missing selector and an unknown code both end as null and are handled by the one test at
      // the return.
      fn = select ? select(code, cpu->modeValue()) : nullptr;
    } else if (type.code == ElementType::kInt) {
      fn = selectUnaryFunctionForInt32(code);
    }
    return fn ? new CPUUnary(backend, fn) : nullptr;
  }
};

// A new generator at every run, so each run of the op gives the same
// numbers; the seeds only choose the generator.
class CPURandomUniform : public Execution {
 public:
  CPURandomUniform(Backend* backend, const Op* op)
      : Execution(backend), op_(op) {}

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const RandomUniformParams* params = mainAsRandomUniform(op_);
    // Without parameters both seeds are 0 and the range is 0 to 1, which leads to the second
    // generator below.
    const int seed = params ? params->seed() : 0;
    const int seed2 = params ? params->seed2() : 0;
    const float low = params ? params->low() : 0.0f;
    const float high = params ? params->high() : 1.0f;
    Tensor* out = outputs[0];
    const int n = out->size() / out->getType().bytes();
    float* dst = out->host<float>();
    if (seed != 0 || seed2 != 0) {
      // The constructor argument is fixed, so seeds 5 and 9 give the same numbers. Outputs span 0
      // to 2^32 - 1 and are scaled by 2^-32; the first is about 0.417 for the range 0 to 1. The
      // largest outputs round up to 2^32 as floats, so high itself can occur.
      std::mt19937 twister(1);
      for (int i = 0; i < n; ++i)
        dst[i] = low + (high - low) * (static_cast<float>(twister()) *
                                       (1.0f / 4294967296.0f));
    } else {
      // This generator never returns 0, so 1 is subtracted to let the range start exactly at low.
      // The first output is 48271, which gives 48270 / 2^31, about 0.0000225, for the range 0 to
      // 1.
      std::minstd_rand minimal(1);
      for (int i = 0; i < n; ++i)
        dst[i] = low + (high - low) * (static_cast<float>(minimal() - 1) *
                                       (1.0f / 2147483648.0f));
    }
    return Success;
  }

 private:
  // Borrowed, and its parameters are read again on each run, so the op must outlive this
  // execution.
  const Op* op_;
};

class CPURandomUniformCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    // onExecute writes floats without looking at the type, so other output types have to be turned
    // away here.
    if (outputs.empty() || outputs[0]->getType() != kFloat32)
      return nullptr;
    return new CPURandomUniform(backend, op);
  }
};

}  // namespace

// Maps an operation code to a slice function. The numbers come from the op's parameters, so
// renumbering a case changes what existing ops compute. A code without a case returns null, which
// the creator turns into no execution.
UnaryFunction selectUnaryFunctionForFloat(int code, int precisionMode) {
  switch (code) {
    case 0:
      // UAbs, UNeg, USquare and UErfinv already have the slice signature and are returned bare;
      // the other functions need one of the two adapters.
      return UAbs;
    case 1:
      return UNeg;
    case 2:
      return ApplyUnary<UFloor>;
    case 3:
      return ApplyUnary<UCeil>;
    case 4:
      return USquare;
    case 5:
      return ApplyUnary<USqrt>;
    case 6:
      return ApplyUnary<URsqrt>;
    case 7:
      return ApplyUnary<UExp>;
    case 8:
      return ApplyUnary<ULog>;
    case 9:
      return ApplyKernel<sinFloat>;
    case 10:
      return ApplyUnary<UCos>;
    case 11:
      return ApplyUnary<UTan>;
    case 12:
      return ApplyUnary<UAsin>;
    case 13:
      return ApplyUnary<UAcos>;
    case 14:
      return ApplyUnary<UAtan>;
    case 15:
      return ApplyUnary<URecip>;
    case 16:
      return ApplyUnary<ULog1p>;
    case 17:
      return ApplyUnary<USoftplus>;
    case 18:
      return ApplyUnary<UAcosh>;
    case 19:
      return ApplyUnary<USinh>;
    case 20:
      return ApplyUnary<UAsinh>;
    case 21:
      return ApplyUnary<UAtanh>;
    case 22:
      return ApplyUnary<USign>;
    case 23:
      return ApplyUnary<URound>;
    case 24:
      return ApplyUnary<UCosh>;
    case 25:
      return ApplyUnary<UErf>;
    case 26:
      return ApplyUnary<UErfc>;
    case 27:
      return UErfinv;
    case 28:
      return ApplyUnary<UExpm1>;
    case 29:
      return ApplyKernel<tanhFloat>;
    case 30:
      // Both precision modes get the same sigmoid.
      return ApplyKernel<sigmoidFloat>;
    case 31:
      return ApplyKernel<hardSwishFloat>;
    case 32:
      return ApplyKernel<geluTanhFloat>;
    case 33:
      return ApplyKernel<geluErfFloat>;
  }
  return nullptr;
}

// The integer subset keeps the float table's numbering: 0, 1, 4 and 22 mean the same operation in
// both. Codes such as the square root have no integer form here and return null.
UnaryFunction selectUnaryFunctionForInt32(int code) {
  switch (code) {
    case 0:
      return ApplyInt<IAbs>;
    case 1:
      return ApplyInt<INeg>;
    case 4:
      return ApplyInt<ISquare>;
    case 22:
      return ApplyInt<ISign>;
  }
  return nullptr;
}

bool registerUnaryOp() {
  static const CPUUnaryCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::UnaryOp),
                                &creator);
}

bool registerRandomUniform() {
  static const CPURandomUniformCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::RandomUniform),
                                &creator);
}

}  // namespace Ulmo
