#include "marlo/algorithm/hand_skeleton.h"

#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {

namespace {

// Key point index of rig types 0..4: the five finger tips.
constexpr int kTipIndex[5] = {4, 8, 12, 16, 20};
constexpr int32_t kMidThumbIndex = 5;

}  // namespace

std::vector<Mat4> BuildHandRigMatrices(int32_t rig_type,
                                       const std::vector<Vec2>& key_points,
                                       const AlgEngine* engine) {
  std::vector<Mat4> out;
  const size_t hands = key_points.size() / kHandKeyPointCount;
  if (hands == 0)
    return out;
  const bool flip = engine && engine->face_info_flip_y;
  const float height =
      engine ? static_cast<float>(engine->GetTextureSize().height) : 0.0f;
  const float origin_y = engine ? engine->GetOutRect().y : 0.0f;
  // The face-info flip decides the origin, as the face rigs do, so that
  // hand and face content agree on where y = 0 is.
  auto convert = [&](const Vec2& p) {
    return Vec2{p.x, (flip ? p.y : height - p.y) - origin_y};
  };
  for (size_t h = 0; h < hands; ++h) {
    const Vec2* hand = &key_points[h * kHandKeyPointCount];
    Vec2 anchor;
    if (rig_type >= 0 && rig_type < kMidThumbIndex) {
      anchor = convert(hand[kTipIndex[rig_type]]);
    } else if (rig_type == kMidThumbIndex) {
      const Vec2 a = convert(hand[4]);
      const Vec2 b = convert(hand[8]);
      anchor = Vec2{(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f};
    } else {
      MARLO_LOG(6, "unknown hand rig type!!");
      continue;
    }
    out.push_back(Mat4::MakeTranslation(Vec3{anchor.x, anchor.y, 0.0f}));
  }
  return out;
}

}  // namespace algorithm
}  // namespace marlo
