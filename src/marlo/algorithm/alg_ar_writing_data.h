// What the AR-writing detector hands its observers each frame: per tracked
// hand its pen point, key points, pen-down and stroke-start flags and track
// id. Points are in output pixels unless the caller asks for them relative
// to the output rectangle (subtract its origin, divide by its size) and
// mapped to -1..1.
#ifndef MARLO_ALGORITHM_ALG_AR_WRITING_DATA_H_
#define MARLO_ALGORITHM_ALG_AR_WRITING_DATA_H_

#include <stdint.h>

#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

class ArWritingData : public AlgResult {
 public:
  virtual int GetCount() const = 0;
  virtual std::vector<Vec2> GetPenPoints(bool subtract_origin,
                                         bool divide_by_size,
                                         bool to_ndc) const = 0;
  // 21 per entry.
  virtual std::vector<Vec2> GetKeyPoints(bool subtract_origin,
                                         bool divide_by_size,
                                         bool to_ndc) const = 0;
  virtual std::vector<int32_t> GetStrokeStarts() const = 0;
  virtual std::vector<int32_t> GetPenDowns() const = 0;
  virtual std::vector<int32_t> GetTrackIds() const = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_AR_WRITING_DATA_H_
