// Type identities of effect components, in place of run-time type
// information: each component class draws a process-wide id on first use and
// keeps a static record {parent record, id, name}; IsKindOf walks the chain.
//
//   class BlurComponent : public Component {
//     MARLO_COMPONENT_TYPE(BlurComponent, Component)
//    ...
//   };
//   Component::IsKindOf(c, BlurComponent::TypeId());
//
// Ids follow the order in which classes are first asked; they are never
// stored or sent anywhere.
#ifndef MARLO_ENGINE_COMPONENT_H_
#define MARLO_ENGINE_COMPONENT_H_

#include <stdint.h>

#include "marlo/engine/ref.h"

namespace marlo {

class Node;

struct TypeInfo {
  const TypeInfo* parent;
  int32_t id;
  const char* name;
};

class Object : public Ref {
 public:
  // {null, 0, ""}: the parent of Component's record.
  static const TypeInfo& RootTypeInfo();
};

// Declares the static and virtual identity of `Class`, whose parent class is
// `Parent` (a component class, or Object for the root of the chain).
#define MARLO_COMPONENT_TYPE(Class, Parent)                                  \
 public:                                                                     \
  static int32_t TypeId() {                                                  \
    static const int32_t id = ::marlo::Component::NextTypeId();              \
    return id;                                                               \
  }                                                                          \
  static const ::marlo::TypeInfo& StaticTypeInfo() {                         \
    static const ::marlo::TypeInfo info{&Parent::StaticTypeInfo(), TypeId(), \
                                        #Class};                             \
    return info;                                                             \
  }                                                                          \
  int32_t GetTypeId() const override {                                       \
    return TypeId();                                                         \
  }                                                                          \
  const ::marlo::TypeInfo& GetTypeInfo() const override {                    \
    return StaticTypeInfo();                                                 \
  }                                                                          \
  const char* GetTypeName() const override {                                 \
    return #Class;                                                           \
  }                                                                          \
                                                                             \
 private:

// Base of the effect components. A node ticks and updates its components
// every frame, whether enabled or not; what the enabled flag switches is up
// to each subclass. The owner link is weak: a component never keeps its
// node alive.
class Component : public Object {
 public:
  // Plain components 500, timed actions 600, drawing components 800: the
  // node sorts its components by it, stably.
  static constexpr int kUpdateOrder = 500;

  Component();
  ~Component() override;

  // Atomically raises the process-wide counter (0 at start) and returns the
  // new value: 1, 2, 3 ...
  static int32_t NextTypeId();

  static int32_t TypeId();
  static const TypeInfo& StaticTypeInfo();
  virtual int32_t GetTypeId() const;
  virtual const TypeInfo& GetTypeInfo() const;

  // False for null; true when `id` is the component's own id or that of a
  // record on its parent chain (so always for 0, the root's id).
  static bool IsKindOf(const Component* component, int32_t id);

  virtual const char* GetTypeName() const { return "Component"; }
  // Adds `seconds` to the elapsed time.
  virtual void Tick(float seconds) { elapsed_ += seconds; }
  virtual void Update() {}
  virtual int GetUpdateOrder() const { return kUpdateOrder; }

  // An empty handle clears the link.
  void SetOwner(const SharedRef<Node>& node);
  // Takes no count on the node (the node itself passes `this`). Actions that
  // drive other actions pass the owner on to them.
  virtual void SetOwner(Node* node);
  // The node, or null when there is none or it is gone. The pointer is only
  // good while the node is held elsewhere (its parent, the scene).
  Node* GetOwner() const;
  // Components that register observers while enabled do so here.
  virtual void SetEnabled(bool enabled) { enabled_ = enabled; }
  // The flag alone, whatever else a subclass's IsEnabled asks.
  bool GetEnabledFlag() const { return enabled_; }
  // Steps whose own settings leave the picture unchanged report false, so
  // that the render chain skips them.
  virtual bool IsEnabled() const { return enabled_; }
  float GetElapsed() const { return elapsed_; }
  void SetElapsed(float seconds) { elapsed_ = seconds; }
  int32_t GetStepKey() const { return step_key_; }
  void SetStepKey(int32_t key) { step_key_ = key; }

 private:
  int32_t step_key_ = 0;
  float elapsed_ = 0;
  bool enabled_ = true;
  WeakRef<Node> owner_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_COMPONENT_H_
