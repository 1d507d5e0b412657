// FloatToInt8 and Int8ToFloat on packed tensors (channel blocks of 4):
// quantising with per-channel (or one) scale, zero point and bounds, and
// back. The scales are padded to whole blocks once, at creation.
#ifndef ULMO_BACKEND_CPU_CPU_INT8_CONVERT_H_
#define ULMO_BACKEND_CPU_CPU_INT8_CONVERT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

class CPUInt8ConvertBase : public Execution {
 public:
  CPUInt8ConvertBase(Backend* backend, const Op* op, bool toInt8);
  ~CPUInt8ConvertBase() override;

  // InputDataError when the scales cover neither one value nor every
  // channel, or the tensors are smaller than their packed blocks.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  bool singleScale() const { return single_; }
  int scaleCount() const { return scale_count_; }

 private:
  std::unique_ptr<Tensor> scales_;
  int scale_count_ = 0;
  bool single_ = false;
  bool to_int8_;
  int8_t zero_ = 0;
  int8_t min_ = -128;
  int8_t max_ = 127;
};

bool registerFloatToInt8();
bool registerInt8ToFloat();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_INT8_CONVERT_H_
