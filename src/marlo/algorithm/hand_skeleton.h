// Placement matrices for content that follows a hand: one translation per
// hand to the anchor of the rig type (0..4 the finger tips from thumb to
// little finger, 5 the point between thumb tip and index tip), from the 21
// key points of each hand in output pixels.
#ifndef MARLO_ALGORITHM_HAND_SKELETON_H_
#define MARLO_ALGORITHM_HAND_SKELETON_H_

#include <stdint.h>

#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/engine/math_types.h"

namespace marlo {
namespace algorithm {

class AlgEngine;

inline constexpr int kHandKeyPointCount = 21;

// Empty with fewer than 21 points; an unknown rig type logs once per hand
// and gives nothing for it. y is converted with the engine's face-info flip
// (texture height − y when it is off) and taken relative to the output
// rectangle.
std::vector<Mat4> BuildHandRigMatrices(int32_t rig_type,
                                       const std::vector<Vec2>& key_points,
                                       const AlgEngine* engine);

// What the gesture detector hands its observers each frame: per hand its
// gesture class, action, distance estimate and 21 key points.
class GestureData : public AlgResult {
 public:
  virtual int GetHandCount() const = 0;
  virtual std::vector<int32_t> GetGestures() const = 0;
  virtual std::vector<int32_t> GetActions() const = 0;
  virtual std::vector<float> GetDistances() const = 0;
  // 21 per hand, in output pixels unless asked relative to the output
  // rectangle (origin subtracted, divided by its size) and mapped to -1..1.
  virtual std::vector<Vec2> GetKeyPoints(bool subtract_origin,
                                         bool divide_by_size,
                                         bool to_ndc) const = 0;
  // One matrix per hand (BuildHandRigMatrices over the key points).
  virtual std::vector<Mat4> GetHandRig(int32_t rig_type) const = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_HAND_SKELETON_H_
