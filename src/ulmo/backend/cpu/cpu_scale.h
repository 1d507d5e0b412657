// Scale (op type 12) on the CPU: every channel of a packed (NC4HW4) tensor
// multiplied by its own factor plus its own offset, both packed once at
// creation. A single factor or offset applies to every channel.
#ifndef ULMO_BACKEND_CPU_CPU_SCALE_H_
#define ULMO_BACKEND_CPU_CPU_SCALE_H_

#include <memory>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

class CPUScale : public Execution {
 public:
  CPUScale(const Op* op, Backend* backend);
  ~CPUScale() override;

  // InputDataError when the factors or the offsets are fewer than the
  // channels and not a single value: the blocks past them have none.
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

 private:
  // {factors, offsets}, each padded with zeros to the pack unit.
  std::shared_ptr<Tensor> parameters_;
  // Both rows widened to the channels when one is a single value.
  std::vector<float> broadcast_;
  int factor_count_ = 0;
  int offset_count_ = 0;  // 0 when absent
  int padded_ = 0;
};

bool registerScale();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_SCALE_H_
