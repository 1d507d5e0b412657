// Interp (op type 30) on the CPU: resizes the two spatial dimensions of a
// packed (NC4HW4) float tensor by nearest neighbour (type 1), bilinear (2),
// bicubic (3) or rounded nearest neighbour (4), with the scales and offsets
// the packed-layout geometry wrote into the op. Bilinear keeps its column
// and row tables for the current shapes, rebuilt at each resize.
#ifndef ULMO_BACKEND_CPU_CPU_INTERP_H_
#define ULMO_BACKEND_CPU_CPU_INTERP_H_

#include <memory>
#include <vector>

#include "ulmo/core/backend.h"

namespace Ulmo {

class CPUInterp : public Execution {
 public:
  CPUInterp(Backend* backend,
            float widthScale,
            float heightScale,
            float widthOffset,
            float heightOffset,
            int resizeType);
  ~CPUInterp() override;

  // OutOfMemory when a table or the line buffer cannot be had (tables
  // already taken are given back); InputDataError for shapes the kernels
  // cannot walk (not 4 dimensions, batch or channels changed).
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  // Unsupported, the output untouched, for a resize type outside 1 ... 4.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;

  // The bilinear tables of the last resize, for tests: 2 positions and a
  // factor per output column (width) or row (height).
  const Tensor* widthPosition() const { return width_position_.get(); }
  const Tensor* widthFactor() const { return width_factor_.get(); }
  const Tensor* heightPosition() const { return height_position_.get(); }
  const Tensor* heightFactor() const { return height_factor_.get(); }

 private:
  void releaseTables();

  std::unique_ptr<Tensor> width_position_;
  std::unique_ptr<Tensor> width_factor_;
  std::unique_ptr<Tensor> height_position_;
  std::unique_ptr<Tensor> height_factor_;
  std::unique_ptr<Tensor> line_buffer_;
  float width_scale_;
  float height_scale_;
  float width_offset_;
  float height_offset_;
  int resize_type_;
  bool tables_ready_ = false;
  int threads_ = 1;
};

bool registerInterp();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_INTERP_H_
