// Stickers that follow faces or hands.
//
// A sticker that follows faces: the face detector hands this component one
// matrix per face for the chosen rig kind (0..6), and the node draws itself
// once per matrix; with no face the list is empty and nothing is drawn.
//
//   auto follow = CreateRef<FaceRigFollowComponent>(context, alg_engine);
//   follow->SetAnchor(/*kind=*/2, /*scale=*/1.0f);
//   node->AddComponent(follow);
#ifndef MARLO_COMPONENT_RIG_FOLLOW_COMPONENTS_H_
#define MARLO_COMPONENT_RIG_FOLLOW_COMPONENTS_H_

#include <stdint.h>

#include "marlo/component/follow_component.h"

namespace marlo {

template <class T>
class UniqueDataPtr;

namespace algorithm {
class AlgEngine;
class AlgFaceRigFunc;
class AlgBizFunc;
class GestureData;
}  // namespace algorithm

class FaceRigFollowComponent : public FollowComponent {
  MARLO_COMPONENT_TYPE(FaceRigFollowComponent, FollowComponent)

 public:
  // Kind 7 asks for no rig.
  static constexpr int32_t kNoRig = 7;

  explicit FaceRigFollowComponent(
      const SharedRef<algorithm::AlgEngine>& engine);
  ~FaceRigFollowComponent() override;

  // Always stores the scale; a new kind creates (once) and registers (once)
  // the observer, later kinds only retarget it.
  void SetAnchor(int32_t kind, float scale);
  // One matrix per face; a scale more than 0.01 away from 1 is applied to
  // each.
  void OnFaceRig(const UniqueDataPtr<Mat4>& matrices);

  bool IsRegistered() const { return registered_; }
  algorithm::AlgFaceRigFunc* observer() const { return observer_.get(); }
  int32_t rig_kind() const { return rig_kind_; }

 private:
  SharedRef<algorithm::AlgFaceRigFunc> observer_;
  int32_t rig_kind_ = kNoRig;
  bool registered_ = false;
  float scale_ = 1.0f;
  SharedRef<algorithm::AlgEngine> engine_;
};

// A sticker that follows hands: the gesture detector's result gives one
// matrix per hand for the rig type (0..4 finger tips, 5 between thumb and
// index tip); 9999 stops following.
class HandRigFollowComponent : public FollowComponent {
  MARLO_COMPONENT_TYPE(HandRigFollowComponent, FollowComponent)

 public:
  static constexpr int32_t kNoRig = 9999;

  explicit HandRigFollowComponent(
      const SharedRef<algorithm::AlgEngine>& engine);
  ~HandRigFollowComponent() override;

  void SetRigType(int32_t type);
  void OnGesture(const SharedRef<algorithm::GestureData>& data);

  bool IsRegistered() const { return registered_; }
  algorithm::AlgBizFunc* observer() const { return observer_.get(); }
  int32_t rig_type() const { return rig_type_; }

 private:
  SharedRef<algorithm::AlgBizFunc> observer_;
  int32_t rig_type_ = kNoRig;
  bool registered_ = false;
  SharedRef<algorithm::AlgEngine> engine_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_RIG_FOLLOW_COMPONENTS_H_
