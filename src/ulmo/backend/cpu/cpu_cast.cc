/*
 * Converts tensors from one element type to another, in two separate ways. For the Cast operator,
 * a creator compares the op's type codes with the tensors' real types and picks a truth test, a
 * plain copy, a vector kernel or a scalar loop, or returns null when no form fits. The chosen
 * execution checks the sizes on each run before it writes. castTensor works without an operator:
 * it copies equal types and otherwise quantises float32 to int8 or back, one pack at a time, with
 * the source tensor's scale and zero point.
 */
#include "ulmo/backend/cpu/cpu_cast.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ulmo/backend/cpu/compute/int8_conversion.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace {

int elementCount(const Tensor* t) {
  return t->size() / t->getType().bytes();
}

// Conversions of one element. Float to an integer saturates to int32
// first (NaN 0), then narrower destinations keep its low bits.
template <typename S, typename D>
D Convert(S v) {
  if constexpr (std::is_same_v<S, float> && !std::is_same_v<D, float>) {
    const int32_t i = saturatingFloatToInt32(v);
    return static_cast<D>(static_cast<uint32_t>(i));
  } else if constexpr (std::is_same_v<D, float>) {
    return static_cast<float>(v);
  } else {
    // Widening to int32 first keeps the sign of an int8 source, so -1 stays -1 as int32. Narrowing
    // keeps the low byte: 258 becomes 2 as uint8.
    return static_cast<D>(static_cast<uint32_t>(static_cast<int32_t>(v)));
  }
}

// S and D must be the tensors' real storage types, as host() is read and written through them; the
// creator checks the input type and the output's element size before it picks an instantiation. An
// output with more elements than the input keeps its tail unchanged.
template <typename S, typename D>
class CastElementExecution : public Execution {
 public:
  using Execution::Execution;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int count = elementCount(inputs[0]);
    if (elementCount(outputs[0]) < count)
      return InputDataError;
    const S* src = inputs[0]->host<S>();
    D* dst = outputs[0]->host<D>();
    for (int i = 0; i < count; ++i)
      dst[i] = Convert<S, D>(src[i]);
    return Success;
  }
};

// The vector forms of the float and int32 casts, at the process's level.
class CastKernelExecution : public Execution {
 public:
  using Kernel = void (*)(const void* src, void* dst, size_t count);
  CastKernelExecution(Backend* backend, Kernel kernel)
      : Execution(backend), kernel_(kernel) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int count = elementCount(inputs[0]);
    if (elementCount(outputs[0]) < count)
      return InputDataError;
    kernel_(inputs[0]->buffer(), outputs[0]->buffer(),
            static_cast<size_t>(count));
    return Success;
  }

  // Each combination of template arguments has its own statics, so Select runs once per
  // combination, on the first call. Because fn is static, the lambda needs no capture and can
  // convert to the plain Kernel pointer that adapts the typed kernel to untyped buffers.
  template <typename S,
            typename D,
            void (*(*Select)(SimdLevel))(const S*, D*, size_t)>
  static Execution* Make(Backend* backend) {
    static const auto fn = Select(configuredSimdLevel());
    static const Kernel kernel = [](const void* src, void* dst, size_t n) {
      fn(static_cast<const S*>(src), static_cast<D*>(dst), n);
    };
    return new CastKernelExecution(backend, kernel);
  }

 private:
  Kernel kernel_;
};

class CastToBoolExecution : public Execution {
 public:
  using Execution::Execution;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const int count = elementCount(inputs[0]);
    // The loop writes int32 values, so an output with other element sizes is refused as well as
    // one that is too short. The input is read as 32-bit words, which the creator ensures by
    // picking this class only for 4-byte inputs.
    if (elementCount(outputs[0]) < count ||
        outputs[0]->getType().bytes() != 4) {
      return InputDataError;
    }
    const auto* src = inputs[0]->host<uint32_t>();
    auto* dst = outputs[0]->host<int32_t>();
    for (int i = 0; i < count; ++i)
      dst[i] = src[i] != 0 ? 1 : 0;  // the bits: -0.0f is true
    return Success;
  }
};

class CastCopyExecution : public Execution {
 public:
  using Execution::Execution;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // The sizes must match exactly, in bytes, because the copy takes its length from the input
    // alone.
    if (inputs[0]->size() != outputs[0]->size())
      return InputDataError;
    std::memcpy(outputs[0]->buffer(), inputs[0]->buffer(), inputs[0]->size());
    return Success;
  }
};

bool Is(const ElementType& t, int code, int bits) {
  return t.code == code && t.bits == bits && t.lanes == 1;
}

class CPUCastCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty())
      return nullptr;
    const CastParams* params = mainAsCast(op);
    // Without parameters both codes are 0, which matches no conversion below, so only the copy of
    // equal types can still succeed.
    const int srcCode = params ? params->srcType() : 0;
    const int dstCode = params ? params->dstType() : 0;
    const ElementType in = inputs[0]->getType();
    // This comes before the test for equal types: an int32 to int32 cast with code 10 must turn 7
    // into 1, and a copy would keep the 7.
    if (dstCode == 10 && in.bytes() == 4)
      return new CastToBoolExecution(backend);
    if (outputs[0]->getType() == in)
      return new CastCopyExecution(backend);
    // Codes 9 and 10 share the int32 branch and code 2 shares the float one. Code 10 gets this far
    // only when the input elements aren't 4 bytes wide, so uint8 values such as 7 are kept and not
    // reduced to 1.
    int mapped = dstCode;
    if (mapped == 9 || mapped == 10)
      mapped = 3;
    if (mapped == 2)
      mapped = 1;
    // The source type is read from the tensor; the op's source code appears only in the message
    // below.
    const bool f32 = Is(in, ElementType::kFloat, 32);
    const bool i32 = Is(in, ElementType::kInt, 32);
    const bool u8 = Is(in, ElementType::kUInt, 8);
    const bool i8 = Is(in, ElementType::kInt, 8);
    // The output must hold what the execution writes.
    const ElementType out = outputs[0]->getType();
    Execution* e = nullptr;
    if (mapped == 1 && Is(out, ElementType::kFloat, 32)) {
      if (i32)
        e = CastKernelExecution::Make<int32_t, float, castInt32ToFloatFor>(
            backend);
      else if (u8)
        e = new CastElementExecution<uint8_t, float>(backend);
      else if (i8)
        e = new CastElementExecution<int8_t, float>(backend);
    } else if (mapped == 3 && out.bytes() == 4) {
      if (f32)
        e = CastKernelExecution::Make<float, int32_t, castFloatToInt32For>(
            backend);
      else if (u8)
        e = new CastElementExecution<uint8_t, int32_t>(backend);
      else if (i8)
        e = new CastElementExecution<int8_t, int32_t>(backend);
    } else if (mapped == 4 && out.bytes() == 1) {
      if (f32)
        e = CastKernelExecution::Make<float, uint8_t, castFloatToByteFor>(
            backend);
      else if (i32)
        e = new CastElementExecution<int32_t, uint8_t>(backend);
    } else if (mapped == 6 && out.bytes() == 1 && f32) {
      // The same low byte as uint8.
      e = CastKernelExecution::Make<float, uint8_t, castFloatToByteFor>(
          backend);
    }
    if (!e)
      UlmoPrint("Don't support cast form %d to %d\n", srcCode, dstCode);
    return e;
  }
};

}  // namespace

ErrorCode CPUCast::castTensor(const Tensor* source,
                              const Tensor* dest,
                              const CPUBackend* backend) {
  const int count = backend->getTensorSize(source);
  const ElementType s = source->getType();
  const ElementType d = dest->getType();
  // Handled before the attribute is looked up, so a copy between equal types needs none.
  if (s == d) {
    std::memcpy(dest->buffer(), source->buffer(),
                static_cast<size_t>(count) * s.bytes());
    return Success;
  }
  // The source's attribute is used in both directions, even when the destination is the int8
  // tensor. A missing attribute is reported before an unsupported pair.
  const auto& attr = TensorUtils::describe(source)->quantAttr;
  if (!attr) {
    UlmoPrint("No quant info for Cast");
    return InvalidValue;
  }
  const CoreInt8FunctionTable* int8 = backend->int8Functions();
  const int pack = backend->functions()->pack;
  // The kernels work on whole packs: six elements with a pack of 4 make one block and a rest of 2.
  const int blocks = count / pack;
  const int rest = count % pack;
  const bool toInt8 =
      Is(s, ElementType::kFloat, 32) && Is(d, ElementType::kInt, 8);
  const bool toFloat =
      Is(s, ElementType::kInt, 8) && Is(d, ElementType::kFloat, 32);
  if (!toInt8 && !toFloat) {
    UlmoPrint("Don't support cast type ");
    return Unsupported;
  }
  if (toInt8) {
    // The kernel multiplies, so it is given the inverse, one copy per lane: a scale of 0.5 becomes
    // 2. A scale of 0 stays 0 instead of dividing by it, which maps every value to the clamped
    // zero point.
    std::vector<float> scale(pack,
                             attr->scale == 0.0f ? 0.0f : 1.0f / attr->scale);
    const ptrdiff_t minValue = saturatingFloatToInt32(attr->min);
    const ptrdiff_t maxValue = saturatingFloatToInt32(attr->max);
    const ptrdiff_t zero = saturatingFloatToInt32(attr->zero);
    const float* src = source->host<float>();
    int8_t* dst = dest->host<int8_t>();
    int8->floatToInt8(src, dst, blocks, scale.data(), minValue, maxValue, zero);
    if (rest > 0) {
      // The rest is padded with zeros to one full pack, because the kernel reads and writes whole
      // packs. Only the real elements are copied back, which leaves the bytes behind them alone.
      std::vector<float> in(pack, 0.0f);
      std::vector<int8_t> out(pack, 0);
      std::memcpy(in.data(), src + blocks * pack, rest * sizeof(float));
      int8->floatToInt8(in.data(), out.data(), 1, scale.data(), minValue,
                        maxValue, zero);
      std::memcpy(dst + blocks * pack, out.data(), rest);
    }
    return Success;
  }
  // This direction multiplies by the scale itself after subtracting the zero point: with scale
  // 0.25 and zero 1, the value 5 becomes 1.0.
  std::vector<float> scale(pack, attr->scale);
  const ptrdiff_t zero = saturatingFloatToInt32(attr->zero);
  const int8_t* src = source->host<int8_t>();
  float* dst = dest->host<float>();
  int8->int8ToFloat(dst, src, scale.data(), blocks, zero);
  if (rest > 0) {
    std::vector<int8_t> in(pack, 0);
    std::vector<float> out(pack, 0.0f);
    std::memcpy(in.data(), src + blocks * pack, rest);
    int8->int8ToFloat(out.data(), in.data(), scale.data(), 1, zero);
    std::memcpy(dst + blocks * pack, out.data(), rest * sizeof(float));
  }
  return Success;
}

bool registerCast() {
  static const CPUCastCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Cast), &creator);
}

}  // namespace Ulmo
