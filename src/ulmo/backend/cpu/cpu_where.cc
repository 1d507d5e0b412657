// Where (op type 97) with one input: the coordinates of the elements above
// 0, one row per element in element order.
#include <cstring>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_where_detail {

bool readable(const ElementType& type) {
  if (type.lanes != 1)
    return false;
  if (type.code == ElementType::kFloat)
    return type.bits == 32 || type.bits == 64;
  if (type.code == ElementType::kInt || type.code == ElementType::kUInt)
    return type.bits == 8 || type.bits == 16 || type.bits == 32 ||
           type.bits == 64;
  return false;
}

// Writes the coordinates of the elements above 0, at most `rows` rows. The
// elements are read at their own width and type: a narrow condition read
// as int32 would run past its end.
template <typename T>
void collect(const Tensor* in, int64_t count, int32_t* dst, int64_t rows) {
  const T* v = in->host<T>();
  const int dims = in->dimensions();
  int64_t strides[TensorDescription::kMaxDimensions];
  for (int k = 0; k < dims; ++k)
    strides[k] = in->stride(k);
  int64_t written = 0;
  for (int64_t i = 0; i < count && written < rows; ++i) {
    if (!(v[i] > 0))
      continue;
    int64_t f = i;
    for (int k = 0; k < dims; ++k) {
      const int64_t s = strides[k];
      const int64_t q = s != 0 ? f / s : f;
      *dst++ = static_cast<int32_t>(q);
      f -= s * q;
    }
    ++written;
  }
}

class CPUWhere : public Execution {
 public:
  using Execution::Execution;

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty())
      return InputDataError;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    if (!readable(in->getType()) || out->getType() != kInt32 ||
        in->size() < 0 || out->size() < 0) {
      return InputDataError;
    }
    const int dims = in->dimensions();
    const int64_t count = in->size() / in->getType().bytes();
    int32_t* dst = out->host<int32_t>();
    const int64_t capacity = out->size() / 4;
    // Without the marker table the planned row count is only an upper
    // bound: rows not written must read as zeros, not as stale memory.
    std::memset(dst, 0, out->size());
    if (dims == 0)
      return Success;
    const int64_t rows = capacity / dims;
    const ElementType type = in->getType();
    switch (type.code * 100 + type.bits) {
      case ElementType::kFloat * 100 + 32:
        collect<float>(in, count, dst, rows);
        break;
      case ElementType::kFloat * 100 + 64:
        collect<double>(in, count, dst, rows);
        break;
      case ElementType::kInt * 100 + 8:
        collect<int8_t>(in, count, dst, rows);
        break;
      case ElementType::kInt * 100 + 16:
        collect<int16_t>(in, count, dst, rows);
        break;
      case ElementType::kInt * 100 + 32:
        collect<int32_t>(in, count, dst, rows);
        break;
      case ElementType::kInt * 100 + 64:
        collect<int64_t>(in, count, dst, rows);
        break;
      case ElementType::kUInt * 100 + 8:
        collect<uint8_t>(in, count, dst, rows);
        break;
      case ElementType::kUInt * 100 + 16:
        collect<uint16_t>(in, count, dst, rows);
        break;
      case ElementType::kUInt * 100 + 32:
        collect<uint32_t>(in, count, dst, rows);
        break;
      case ElementType::kUInt * 100 + 64:
        collect<uint64_t>(in, count, dst, rows);
        break;
    }
    return Success;
  }
};

class CPUWhereCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUWhere(backend);
  }
};

}  // namespace cpu_where_detail

bool registerWhere() {
  static const cpu_where_detail::CPUWhereCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Where), &creator);
}

}  // namespace Ulmo
