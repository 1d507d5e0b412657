// Where (op type 97) with one input: the coordinates of the elements above
// 0, one row per element in element order.
#include <cstring>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_where_detail {

// Whether element i is above 0, read at the tensor's own width and type: a
// narrow condition read as int32 would run past its end.
bool positiveAt(const Tensor* t, int64_t i) {
  const ElementType type = t->getType();
  const uint8_t* p = t->host<uint8_t>();
  switch (type.code) {
    case ElementType::kFloat:
      if (type.bits == 32)
        return reinterpret_cast<const float*>(p)[i] > 0.0f;
      if (type.bits == 64)
        return reinterpret_cast<const double*>(p)[i] > 0.0;
      return false;
    case ElementType::kInt:
      switch (type.bits) {
        case 8:
          return reinterpret_cast<const int8_t*>(p)[i] > 0;
        case 16:
          return reinterpret_cast<const int16_t*>(p)[i] > 0;
        case 32:
          return reinterpret_cast<const int32_t*>(p)[i] > 0;
        case 64:
          return reinterpret_cast<const int64_t*>(p)[i] > 0;
      }
      return false;
    case ElementType::kUInt:
      switch (type.bits) {
        case 8:
          return p[i] > 0;
        case 16:
          return reinterpret_cast<const uint16_t*>(p)[i] > 0;
        case 32:
          return reinterpret_cast<const uint32_t*>(p)[i] > 0;
        case 64:
          return reinterpret_cast<const uint64_t*>(p)[i] > 0;
      }
      return false;
  }
  return false;
}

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
    int64_t written = 0;
    for (int64_t i = 0; i < count; ++i) {
      if (!positiveAt(in, i))
        continue;
      if ((written + 1) * dims > capacity)
        break;
      int64_t f = i;
      for (int k = 0; k < dims; ++k) {
        const int64_t s = in->stride(k);
        const int64_t q = s != 0 ? f / s : f;
        dst[written * dims + k] = static_cast<int32_t>(q);
        f -= s * q;
      }
      ++written;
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
