// Pins a sticker to a point of the output frame (a corner, the middle of an
// edge, ...) and scales it with the frame, so that a sticker laid out for a
// 720 × 1280 (or 1280 × 720) frame keeps its place and relative size at
// other output sizes.
//
//   auto frame = SharedRef<AnchorFrame>(new AnchorFrame());
//   frame->rect = Rect(0, 0, 1440, 2560);
//   auto follow = CreateRef<AnchorFollowComponent>(context);
//   follow->SetAnchorOffset(1.0f, 0.0f);  // top right
//   follow->SetAnchorFrame(frame);
//   node->AddComponent(follow);
#ifndef MARLO_COMPONENT_ANCHOR_FOLLOW_COMPONENT_H_
#define MARLO_COMPONENT_ANCHOR_FOLLOW_COMPONENT_H_

#include <stdint.h>

#include "marlo/component/follow_component.h"
#include "marlo/engine/math_types.h"

namespace marlo {

// The output frame's rectangle in pixels, shared by every sticker anchored
// to it; its owner changes it when the output size changes.
class AnchorFrame : public Ref {
 public:
  Rect rect;
};

class AnchorFollowComponent : public FollowComponent {
  MARLO_COMPONENT_TYPE(AnchorFollowComponent, FollowComponent)

 public:
  // Scale types 1..9 (w, h the frame size); any other gives 1:
  //   1 w/720   2 h/1280   3 min(1, 2)   4 max(1, 2)   5 sqrt(w·h/720/1280)
  //   6 w/1280  7 h/720    8 min(6, 7)   9 max(6, 7)
  static constexpr int32_t kDefaultScaleType = 5;
  static float ScaleFor(int32_t type, float width, float height);

  void Update() override;

  void SetAnchorOffset(float x, float y);
  void SetScaleType(int32_t type) { scale_type_ = type; }
  void SetAnchorFrame(const SharedRef<AnchorFrame>& frame);

  const Vec2& anchor_offset() const { return offset_; }
  int32_t scale_type() const { return scale_type_; }

 private:
  Vec2 offset_;
  WeakRef<AnchorFrame> frame_;
  int32_t scale_type_ = kDefaultScaleType;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_ANCHOR_FOLLOW_COMPONENT_H_
