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

// What the gesture detector hands its observers each frame.
class GestureData : public AlgResult {
 public:
  virtual int GetHandCount() const = 0;
  // One matrix per hand (BuildHandRigMatrices over the key points).
  virtual std::vector<Mat4> GetHandRig(int32_t rig_type) const = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_HAND_SKELETON_H_
