/*
 * Turns detector callbacks into the list of matrices a sticker is drawn with. Each component
 * creates one observer on first use, registers it with the algorithm engine under its own pointer,
 * and refills the follow transforms whenever a result arrives. The destructors unregister, because
 * the callbacks capture the component.
 */
#include "marlo/component/rig_follow_components.h"

#include <math.h>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/hand_skeleton.h"
#include "marlo/engine/fileutil.h"

namespace marlo {

FaceRigFollowComponent::FaceRigFollowComponent(
    const SharedRef<algorithm::AlgEngine>& engine)
    : engine_(engine) {}

FaceRigFollowComponent::~FaceRigFollowComponent() {
  if (registered_ && engine_)
    engine_->UnRegisterFunc(this);
}

void FaceRigFollowComponent::SetAnchor(int32_t kind, float scale) {
  scale_ = scale;
  if (kind == rig_kind_)
    return;
  rig_kind_ = kind;
  if (!observer_) {
    observer_ =
        SharedRef<algorithm::AlgFaceRigFunc>(new algorithm::AlgFaceRigFunc(
            this, [this](const UniqueDataPtr<Mat4>& m) { OnFaceRig(m); }));
    observer_->InitWithContext(GetContext());
  }
  // Set before registering, so the observer already carries the kind when it joins the engine.
  observer_->rig_kind = kind;
  if (!registered_ && engine_)
    registered_ = engine_->RegisterFunc(observer_);
}

void FaceRigFollowComponent::OnFaceRig(const UniqueDataPtr<Mat4>& matrices) {
  std::vector<Mat4>& transforms = GetFollowTransforms();
  // A null data pointer counts as zero matrices, so the assignment below empties the list.
  const size_t n = matrices.data() ? matrices.count() : 0;
  transforms.assign(matrices.data(), matrices.data() + n);
  if (fabsf(scale_ - 1.0f) > 0.01f) {
    for (Mat4& m : transforms)
      m.Multiply(Mat4::MakeScale(Vec3{scale_, scale_, scale_}));
  }
}

HandRigFollowComponent::HandRigFollowComponent(
    const SharedRef<algorithm::AlgEngine>& engine)
    : engine_(engine) {}

HandRigFollowComponent::~HandRigFollowComponent() {
  if (registered_ && engine_)
    engine_->UnRegisterFunc(this);
}

void HandRigFollowComponent::SetRigType(int32_t type) {
  if (type == kNoRig) {
    if (registered_ && engine_)
      engine_->UnRegisterFunc(this);
    // The observer object is kept, so following again registers the same one.
    registered_ = false;
  } else if (!registered_) {
    if (!observer_) {
      observer_ = SharedRef<algorithm::AlgBizFunc>(
          new algorithm::AlgNexaGestureDetectFunc(
              this, [this](const SharedRef<algorithm::GestureData>& data) {
                OnGesture(data);
              }));
      observer_->InitWithContext(GetContext());
    }
    registered_ = engine_ && engine_->RegisterFunc(observer_);
  }
  // OnGesture reads this at each result, so changing the type while registered needs no new
  // registration.
  rig_type_ = type;
}

void HandRigFollowComponent::OnGesture(
    const SharedRef<algorithm::GestureData>& data) {
  std::vector<Mat4>& transforms = GetFollowTransforms();
  // Cleared first so that a result without hands leaves nothing to draw.
  transforms.clear();
  if (!data || data->GetHandCount() < 1)
    return;
  transforms = data->GetHandRig(rig_type_);
}

}  // namespace marlo
