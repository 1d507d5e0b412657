// Timed actions: components that turn their elapsed time into a progress
// from 0 to 1 and apply it to their node over a fixed duration, plus the
// actions that combine others (delay, sequence, spawn, repeat).
//
//   auto fade = CreateRef<FadeOutComponent>(context, 1.0f);
//   auto move = CreateRef<MoveByComponent>(context, 1.0f, 10.0f, 0.0f);
//   node->AddComponent(CreateRef<SequenceComponent>(context, fade, move));
//
// Only the outermost action takes its time from the node's tick; a
// combinator writes its children's elapsed time before updating them. The
// first update drops whatever the tick added before it, so the first
// progress is always 0.
#ifndef MARLO_COMPONENT_FINITE_TIME_COMPONENT_H_
#define MARLO_COMPONENT_FINITE_TIME_COMPONENT_H_

#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

#include "marlo/engine/component.h"

namespace marlo {

class FiniteTimeComponent : public Component {
  MARLO_COMPONENT_TYPE(FiniteTimeComponent, Component)

 public:
  static constexpr int kUpdateOrder = 600;

  explicit FiniteTimeComponent(float duration);

  void Update() override;
  int GetUpdateOrder() const override { return kUpdateOrder; }

  // Elapsed time 0, not done; the next update is not a first update.
  virtual void Start();
  virtual void ApplyProgress(float progress) {}

  bool IsDone() const { return done_; }
  float GetDuration() const { return duration_; }
  void SetEasing(std::function<float(float)> easing) {
    easing_ = std::move(easing);
  }

 protected:
  // Progress and done flag for the current elapsed time, without the first
  // update handling.
  void Step();
  // First-update handling shared by the combinators that replace Update.
  void StartIfFirstUpdate();

  float duration_;
  bool done_ = false;
  bool first_update_pending_ = true;
  std::function<float(float)> easing_;
};

// Lets its duration pass.
class DelayComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(DelayComponent, FiniteTimeComponent)

 public:
  explicit DelayComponent(float duration) : FiniteTimeComponent(duration) {}
};

// Shared by the two-child combinators: the children get the combinator's
// context and owner, so that the whole tree acts on one node.
class PairActionComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(PairActionComponent, FiniteTimeComponent)

 public:
  using ActionPair =
      std::pair<SharedRef<FiniteTimeComponent>, SharedRef<FiniteTimeComponent>>;

  using Component::SetOwner;
  void SetOwner(Node* node) override;

  FiniteTimeComponent* first() const { return first_.get(); }
  FiniteTimeComponent* second() const { return second_.get(); }

 protected:
  // A missing child becomes a zero delay.
  PairActionComponent(SharedRef<FiniteTimeComponent> first,
                      SharedRef<FiniteTimeComponent> second,
                      bool sum_durations);
  bool Init() override;

  SharedRef<FiniteTimeComponent> first_;
  SharedRef<FiniteTimeComponent> second_;
};

// First, then second, in the same frame when the first ends.
class SequenceComponent : public PairActionComponent {
  MARLO_COMPONENT_TYPE(SequenceComponent, PairActionComponent)

 public:
  SequenceComponent(SharedRef<FiniteTimeComponent> first,
                    SharedRef<FiniteTimeComponent> second);
  // Nests to the right: (A, B, C) is (A, (B, C)); none gives two zero
  // delays, one gives (A, zero delay).
  explicit SequenceComponent(
      const std::vector<SharedRef<FiniteTimeComponent>>& actions);

  void Update() override;
  void Start() override;

 private:
  explicit SequenceComponent(ActionPair pair);
};

// Both children at once; done when both are.
class SpawnComponent : public PairActionComponent {
  MARLO_COMPONENT_TYPE(SpawnComponent, PairActionComponent)

 public:
  SpawnComponent(SharedRef<FiniteTimeComponent> first,
                 SharedRef<FiniteTimeComponent> second);
  explicit SpawnComponent(
      const std::vector<SharedRef<FiniteTimeComponent>>& actions);

  void Update() override;
  void Start() override;

 private:
  explicit SpawnComponent(ActionPair pair);
};

// The inner action `count` times. The largest signed count means endless
// (its duration is 2^31 s); a count of 0 wraps and never ends either.
class RepeatComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(RepeatComponent, FiniteTimeComponent)

 public:
  RepeatComponent(SharedRef<FiniteTimeComponent> inner, uint32_t count);

  using Component::SetOwner;
  void SetOwner(Node* node) override;
  void Update() override;
  // Does not restore the count.
  void Start() override;

  uint32_t remaining() const { return remaining_; }
  FiniteTimeComponent* inner() const { return inner_.get(); }

 protected:
  bool Init() override;

 private:
  SharedRef<FiniteTimeComponent> inner_;
  uint32_t remaining_;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_FINITE_TIME_COMPONENT_H_
