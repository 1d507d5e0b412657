/*
 * Turns elapsed time into progress and passes it down a tree of actions. The base class clamps and
 * eases the progress before handing it to ApplyProgress; the combinators replace Update, write a
 * child's elapsed time and then update that child. Context and owner travel down the same tree
 * through Init and SetOwner, and an action without an owner stands still. A finished action
 * ignores updates until Start clears its done flag.
 */
#include "marlo/component/finite_time_component.h"

#include <algorithm>
#include <utility>

#include "marlo/engine/node.h"

namespace marlo {

namespace {

SharedRef<FiniteTimeComponent> OrZeroDelay(SharedRef<FiniteTimeComponent> a) {
  if (a)
    return a;
  return SharedRef<FiniteTimeComponent>(new DelayComponent(0.0f));
}

// Right-nested pair of the list: (a0, (a1, (... , a(n-1)))).
template <class Pair>
PairActionComponent::ActionPair NestRight(
    const std::vector<SharedRef<FiniteTimeComponent>>& actions) {
  // The first action stays outside the nest because the calling constructor forms the outermost
  // pair. For three actions the loop runs once, with i = 1, and gives a0 with (a1, a2); for two it
  // does not run. The early returns keep n - 2 from wrapping.
  const size_t n = actions.size();
  if (n == 0)
    return {nullptr, nullptr};
  if (n == 1)
    return {actions[0], nullptr};
  SharedRef<FiniteTimeComponent> built = actions[n - 1];
  for (size_t i = n - 2; i >= 1; --i)
    built = SharedRef<FiniteTimeComponent>(new Pair(actions[i], built));
  return {actions[0], built};
}

void GiveContext(Ref* parent, FiniteTimeComponent* child) {
  // A child already bound (shared between trees) keeps its context.
  if (child && !child->GetContext() && parent->GetContext())
    child->InitWithContext(parent->GetContext());
}

}  // namespace

FiniteTimeComponent::FiniteTimeComponent(float duration)
    : duration_(duration) {}

void FiniteTimeComponent::Start() {
  SetElapsed(0);
  done_ = false;
}

void FiniteTimeComponent::StartIfFirstUpdate() {
  if (!first_update_pending_)
    return;
  // Start leaves this flag alone, so a child already started by a combinator still passes through
  // here on its first update, which sets its time back to 0.
  first_update_pending_ = false;
  SetElapsed(0);
  Start();
}

void FiniteTimeComponent::Step() {
  const float elapsed = GetElapsed();
  // With a duration of 2, an elapsed time of 0.5 gives 0.25. Easing receives the clamped value but
  // its result is not clamped again, so a curve may overshoot; the done flag depends on time
  // alone.
  float p = elapsed / duration_;
  // 0/0 (a zero duration at its start) is NaN: it counts as finished.
  if (!(p <= 1.0f))
    p = 1.0f;
  p = std::max(p, 0.0f);
  if (easing_)
    p = easing_(p);
  ApplyProgress(p);
  done_ = elapsed >= duration_;
}

void FiniteTimeComponent::Update() {
  if (done_ || !GetOwner())
    return;
  StartIfFirstUpdate();
  Step();
}

PairActionComponent::PairActionComponent(SharedRef<FiniteTimeComponent> first,
                                         SharedRef<FiniteTimeComponent> second,
                                         bool sum_durations)
    : FiniteTimeComponent(0.0f),
      first_(OrZeroDelay(std::move(first))),
      second_(OrZeroDelay(std::move(second))) {
  // The parameters have been moved from by now, so the durations come from the members, which are
  // never null.
  duration_ = sum_durations
                  ? first_->GetDuration() + second_->GetDuration()
                  : std::max(first_->GetDuration(), second_->GetDuration());
}

bool PairActionComponent::Init() {
  GiveContext(this, first_.get());
  GiveContext(this, second_.get());
  return true;
}

void PairActionComponent::SetOwner(Node* node) {
  Component::SetOwner(node);
  first_->SetOwner(node);
  second_->SetOwner(node);
}

SequenceComponent::SequenceComponent(SharedRef<FiniteTimeComponent> first,
                                     SharedRef<FiniteTimeComponent> second)
    : PairActionComponent(std::move(first), std::move(second), true) {}

SequenceComponent::SequenceComponent(
    const std::vector<SharedRef<FiniteTimeComponent>>& actions)
    : SequenceComponent(NestRight<SequenceComponent>(actions)) {}

SequenceComponent::SequenceComponent(ActionPair pair)
    : SequenceComponent(std::move(pair.first), std::move(pair.second)) {}

void SequenceComponent::Start() {
  FiniteTimeComponent::Start();
  first_->Start();
}

void SequenceComponent::Update() {
  if (done_ || !GetOwner())
    return;
  StartIfFirstUpdate();
  // This may already set the done flag from the total duration; the children below still get their
  // update in that frame. With two 1 s children, an elapsed time of 1.5 gives the second 0.5.
  Step();
  if (!first_->IsDone()) {
    first_->SetElapsed(GetElapsed());
    first_->Update();
    if (!first_->IsDone())
      return;
    // The second starts in the frame the first ends, with the time beyond.
    second_->Start();
  }
  second_->SetElapsed(GetElapsed() - first_->GetDuration());
  second_->Update();
}

SpawnComponent::SpawnComponent(SharedRef<FiniteTimeComponent> first,
                               SharedRef<FiniteTimeComponent> second)
    : PairActionComponent(std::move(first), std::move(second), false) {}

SpawnComponent::SpawnComponent(
    const std::vector<SharedRef<FiniteTimeComponent>>& actions)
    : SpawnComponent(NestRight<SpawnComponent>(actions)) {}

SpawnComponent::SpawnComponent(ActionPair pair)
    : SpawnComponent(std::move(pair.first), std::move(pair.second)) {}

void SpawnComponent::Start() {
  FiniteTimeComponent::Start();
  first_->Start();
  second_->Start();
}

void SpawnComponent::Update() {
  if (done_ || !GetOwner())
    return;
  // The spawn keeps its first tick while each child drops its own: at 1 s per tick, a 3 s child
  // gets progress 0, 2/3 and 1.
  for (FiniteTimeComponent* child : {first_.get(), second_.get()}) {
    if (child->IsDone())
      continue;
    child->SetElapsed(GetElapsed());
    child->Update();
  }
  done_ = first_->IsDone() && second_->IsDone();
}

RepeatComponent::RepeatComponent(SharedRef<FiniteTimeComponent> inner,
                                 uint32_t count)
    : FiniteTimeComponent(0.0f),
      inner_(OrZeroDelay(std::move(inner))),
      remaining_(count) {
  // The endless count is given a round 2^31 s rather than a product that
  // would depend on the inner duration.
  duration_ = count == 2147483647u
                  ? 2147483648.0f
                  : static_cast<float>(count) * inner_->GetDuration();
}

bool RepeatComponent::Init() {
  GiveContext(this, inner_.get());
  return true;
}

void RepeatComponent::SetOwner(Node* node) {
  Component::SetOwner(node);
  inner_->SetOwner(node);
}

void RepeatComponent::Start() {
  FiniteTimeComponent::Start();
  inner_->Start();
}

void RepeatComponent::Update() {
  inner_->SetElapsed(GetElapsed());
  inner_->Update();
  if (done_ || !GetOwner() || !inner_->IsDone())
    return;
  // A count of 0 wraps to the largest value: in practice endless.
  --remaining_;
  if (remaining_ == 0) {
    done_ = true;
    return;
  }
  // Time beyond the end of a round is dropped, not carried into the next one.
  SetElapsed(0);
  inner_->Start();
}

}  // namespace marlo
