/*
 * Plays a node's GIF animation when face detection reports a chosen event. A trigger gets its
 * component in AddTrigger and finds the component's node in InitTrigger, so it has to be added
 * before Update can start it. Starting registers an observer with the algorithm engine; each
 * result then reaches OnFaceInfo, which tests the condition and plays the animation. Destroying
 * the component ends its triggers.
 */
#include "marlo/component/trigger_component.h"

#include <string.h>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/component/gif_animation_component.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"

namespace marlo {

namespace {

// The position in this array is the trigger id, so the order has to match the enum. Too few names
// would still compile but leave null entries, which strcmp in TriggerIdFor cannot take.
constexpr const char* kTriggerNames[kTriggerNone] = {
    "FACE_APPEAR",
    "FACE_DISAPPEAR",
    "MOBILE_EYE_BLINK",
    "MOBILE_MOUTH_AH",
    "MOBILE_HEAD_YAW",
    "MOBILE_HEAD_PITCH",
    "MOBILE_BROW_JUMP",
    "HAND_APPEAR",
    "HAND_OK",
    "HAND_PALM",
    "HAND_FINGER",
    "HAND_NUM8",
    "HAND_HEART",
    "HAND_FIST",
    "HAND_HOLDUP",
    "HAND_CONGRATULATE",
    "HAND_YEAH",
    "HAND_LOVE",
    "HAND_GOOD",
    "HAND_ROCK",
    "HAND_NUM3",
    "HAND_NUM4",
    "HAND_NUM6",
    "HAND_NUM7",
    "HAND_NUM9",
    "HAND_GREETING",
    "HAND_PRAY",
    "HAND_UNKNOWN",
    "HAND_BLUR",
    "HAND_THUMBS_DOWN",
    "HAND_THUMBS_LEFT",
    "HAND_THUMBS_RIGHT",
    "HAND_MOTION_UNKNOWN",
    "HAND_MOTION_SWIPE_LEFT",
    "HAND_MOTION_SWIPE_RIGHT",
    "HAND_MOTION_SWIPE_UP",
    "HAND_MOTION_SWIPE_DOWN",
};

}  // namespace

int32_t TriggerIdFor(const char* type, const char* name) {
  if (!type || !name)
    return kTriggerNone;
  // An unknown type keeps this empty range, so the loop is skipped and kTriggerNone is returned. A
  // known type searches only its own group.
  int32_t first = 0, last = -1;
  if (strcmp(type, "face") == 0) {
    last = kTriggerLastFace;
  } else if (strcmp(type, "gesture") == 0) {
    first = kTriggerLastFace + 1;
    last = kTriggerLastGesture;
  }
  for (int32_t id = first; id <= last; ++id) {
    if (strcmp(name, kTriggerNames[id]) == 0)
      return id;
  }
  return kTriggerNone;
}

void Trigger::SetOwner(TriggerComponent* owner) {
  owner_ = owner;
}

SharedRef<TriggerComponent> Trigger::GetOwner() const {
  return owner_.lock();
}

ActionTrigger::ActionTrigger(const SharedRef<algorithm::AlgEngine>& engine,
                             int32_t id)
    : id_(id), engine_(engine) {
  active_ = true;
}

ActionTrigger::~ActionTrigger() {
  // The observer calls back into this trigger: it must not outlive it, also
  // when no component ended it.
  if (engine_)
    engine_->UnRegisterFunc(this);
}

bool ActionTrigger::InitTrigger() {
  // The node is looked up only while none is held, so repeated calls keep the one found first.
  if (!owner_node_.lock()) {
    if (SharedRef<TriggerComponent> owner = GetOwner())
      owner_node_ = owner->GetOwner();
  }
  return true;
}

bool ActionTrigger::Start() {
  // Only face ids can start here. On false, Update leaves the trigger unstarted and tries again on
  // its next call.
  if (id_ < 0 || id_ > kTriggerLastFace)
    return false;
  if (!engine_) {
    MARLO_LOG(5, "AlgEngine is Null!");
    return false;
  }
  // Passing `this` ties the observer to the trigger; UnRegisterFunc is later given the same
  // pointer to remove it.
  SharedRef<algorithm::AlgFaceInfoFunc> func(new algorithm::AlgFaceInfoFunc(
      this, [this](algorithm::TFaceInfos* infos) { OnFaceInfo(infos); }));
  func->InitWithContext(GetContext());
  engine_->RegisterFunc(func);
  return true;
}

bool ActionTrigger::End() {
  if (!engine_)
    return false;
  engine_->UnRegisterFunc(this);
  return true;
}

void ActionTrigger::OnFaceInfo(algorithm::TFaceInfos* infos) {
  if (!infos)
    return;
  const int count = infos->GetFaceCount();
  bool fires = false;
  // Appearing and disappearing fire on a change only: with counts 0, 2, 1, 0 the first fires at 2
  // and the second at the last 0. Other ids fire on every result whose action is not zero.
  if (id_ == kTriggerFaceAppear)
    fires = !face_present_ && count > 0;
  else if (id_ == kTriggerFaceDisappear)
    fires = face_present_ && count == 0;
  else
    fires = infos->GetFaceAction(id_) != 0;
  if (fires) {
    SharedRef<Node> node = owner_node_.lock();
    if (!node) {
      MARLO_LOG(5, "ownerNode is Null!");
    } else {
      GifAnimationComponent* anim = nullptr;
      for (const auto& c : node->GetComponents()) {
        if (Component::IsKindOf(c.get(), GifAnimationComponent::TypeId())) {
          anim = static_cast<GifAnimationComponent*>(c.get());
          break;
        }
      }
      // A running animation is not interrupted.
      if (anim && anim->IsIdle()) {
        // Must come before Play, so that the first firing records the node before the animation
        // can change it.
        SaveOrRestoreNode(node.get());
        anim->Play();
      }
    }
  }
  // Updated last, because the tests above need the value from the previous result.
  face_present_ = count > 0;
}

void ActionTrigger::SaveOrRestoreNode(Node* node) {
  if (!saved_) {
    saved_rotation_ = node->GetRotation();
    saved_position_ = node->GetPosition();
    saved_scale_ = node->GetScale();
    saved_opacity_ = node->GetOpacity();
    saved_ = true;
    return;
  }
  // The entrance replays from the state of the first firing.
  node->SetRotation(saved_rotation_);
  node->SetPosition(saved_position_);
  node->SetScale(saved_scale_);
  node->SetOpacity(static_cast<uint8_t>(saved_opacity_));
}

TriggerComponent::~TriggerComponent() {
  for (auto& [key, trigger] : triggers_) {
    if (!trigger->End())
      MARLO_LOG(5, "TriggerComponent mEndFunc failed! TriggerId = %d", key);
  }
}

void TriggerComponent::Update() {
  for (auto& [key, trigger] : triggers_) {
    // A trigger is passed over only when it is both started and active; otherwise it is
    // initialised and started again.
    if (trigger->IsStarted() && trigger->IsActive())
      continue;
    if (trigger->InitTrigger() && trigger->Start())
      trigger->SetStarted(true);
  }
}

int32_t TriggerComponent::AddTrigger(const SharedRef<Trigger>& trigger) {
  if (!trigger)
    return -1;
  // Keys only count up, so adding the same trigger twice gives two entries with different keys.
  const int32_t key = next_key_++;
  trigger->SetOwner(this);
  triggers_[key] = trigger;
  return key;
}

}  // namespace marlo
