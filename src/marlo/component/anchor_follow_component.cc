/*
 * Update turns the shared frame rectangle into a single follow transform: a move to the anchor
 * point and an equal scale in x and y. The frame is held weakly and looked up again on each
 * update, so a changed size takes effect at the next one.
 */
#include "marlo/component/anchor_follow_component.h"

#include <math.h>

#include <algorithm>

namespace marlo {

float AnchorFollowComponent::ScaleFor(int32_t type, float w, float h) {
  switch (type) {
    case 1:
      return w / 720.0f;
    case 2:
      return h / 1280.0f;
    case 3:
      return std::min(w / 720.0f, h / 1280.0f);
    case 4:
      return std::max(w / 720.0f, h / 1280.0f);
    case 5:
      // The geometric mean of types 1 and 2: 1440 by 2560 gives sqrt(2 * 2) = 2.
      return sqrtf(w * h / 720.0f / 1280.0f);
    case 6:
      return w / 1280.0f;
    case 7:
      return h / 720.0f;
    case 8:
      return std::min(w / 1280.0f, h / 720.0f);
    case 9:
      return std::max(w / 1280.0f, h / 720.0f);
    default:
      return 1.0f;
  }
}

void AnchorFollowComponent::SetAnchorOffset(float x, float y) {
  if (x != offset_.x || y != offset_.y) {
    offset_.x = x;
    offset_.y = y;
  }
}

void AnchorFollowComponent::SetAnchorFrame(const SharedRef<AnchorFrame>& f) {
  if (!frame_.SameAs(WeakRef<AnchorFrame>(f)))
    frame_ = f;
}

void AnchorFollowComponent::Update() {
  std::vector<Mat4>& transforms = GetFollowTransforms();
  SharedRef<AnchorFrame> frame = frame_.lock();
  if (!frame) {
    // An enabled follow component with no transform draws nothing: a
    // sticker without its frame disappears rather than drawing unplaced.
    transforms.clear();
    return;
  }
  if (transforms.empty())
    transforms.resize(1);
  const Rect& r = frame->rect;
  const float s = ScaleFor(scale_type_, r.width, r.height);
  Mat4 m = Mat4::MakeTranslation(
      Vec3{r.width * offset_.x + r.x, r.height * offset_.y + r.y, 0.0f});
  // Multiplied on the right, the scale acts on the sticker before the move, so the anchor position
  // itself is not scaled.
  m.Multiply(Mat4::MakeScale(Vec3{s, s, 1.0f}));
  transforms[0] = m;
}

}  // namespace marlo
