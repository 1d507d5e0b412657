// Stickers that wait for an event: a TriggerComponent on the sticker's node
// owns triggers and starts them; an ActionTrigger watches the faces and,
// when its condition turns true while the node's timeline is idle, puts the
// node back where it was at the first firing and plays the timeline again.
//
//   auto triggers = CreateRef<TriggerComponent>(context);
//   node->AddComponent(triggers);
//   triggers->AddTrigger(CreateRef<ActionTrigger>(context, alg_engine,
//                                                 kTriggerFaceAppear));
#ifndef MARLO_COMPONENT_TRIGGER_COMPONENT_H_
#define MARLO_COMPONENT_TRIGGER_COMPONENT_H_

#include <stdint.h>

#include <unordered_map>

#include "marlo/engine/component.h"
#include "marlo/engine/math_types.h"

namespace marlo {

namespace algorithm {
class AlgEngine;
class AlgFaceInfoFunc;
class TFaceInfos;
}  // namespace algorithm

class TriggerComponent;

// Ids 0..6 are face events, 7..36 gestures, 37 none (the loader plays such
// a sticker at once).
enum TriggerId : int32_t {
  kTriggerFaceAppear = 0,
  kTriggerFaceDisappear = 1,
  kTriggerLastFace = 6,
  kTriggerLastGesture = 36,
  kTriggerNone = 37,
};

// The id for a loader's (type, name) pair; kTriggerNone for any other.
int32_t TriggerIdFor(const char* type, const char* name);

class Trigger : public Ref {
 public:
  // Named apart from Ref's own Init hook, which runs at creation.
  virtual bool InitTrigger() = 0;
  virtual bool Start() = 0;
  virtual bool End() = 0;

  bool IsActive() const { return active_; }
  bool IsStarted() const { return started_; }
  void SetStarted(bool started) { started_ = started; }
  void SetOwner(TriggerComponent* owner);
  SharedRef<TriggerComponent> GetOwner() const;

 protected:
  bool active_ = false;
  bool started_ = false;
  WeakRef<TriggerComponent> owner_;
};

class ActionTrigger : public Trigger {
 public:
  ActionTrigger(const SharedRef<algorithm::AlgEngine>& engine, int32_t id);
  ~ActionTrigger() override;

  bool InitTrigger() override;
  // Only face ids start. Gesture ids never do (the sticker stays hidden);
  // true also when the engine refused the observer.
  bool Start() override;
  bool End() override;

  // Once per processed frame.
  void OnFaceInfo(algorithm::TFaceInfos* infos);

  int32_t id() const { return id_; }

 private:
  void SaveOrRestoreNode(Node* node);

  int32_t saved_opacity_ = 255;
  int32_t id_;
  bool saved_ = false;
  Vec3 saved_scale_;
  Vec3 saved_position_;
  Quaternion saved_rotation_;
  bool face_present_ = false;
  // Weak: a trigger must not keep its node alive, nor outlive it unknowingly.
  WeakRef<Node> owner_node_;
  SharedRef<algorithm::AlgEngine> engine_;
};

class TriggerComponent : public Component {
  MARLO_COMPONENT_TYPE(TriggerComponent, Component)

 public:
  ~TriggerComponent() override;

  // Starts every trigger that is not started (or not active) yet; one that
  // cannot start is tried again next frame.
  void Update() override;
  // Keys run 0, 1, 2 ... per component.
  int32_t AddTrigger(const SharedRef<Trigger>& trigger);
  size_t TriggerCount() const { return triggers_.size(); }
  // Empty when no trigger has that key.
  SharedRef<Trigger> GetTrigger(int32_t key) const {
    auto it = triggers_.find(key);
    return it == triggers_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<int32_t, SharedRef<Trigger>> triggers_;
  int32_t next_key_ = 0;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_TRIGGER_COMPONENT_H_
