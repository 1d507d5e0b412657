/*
 * Drives view animations from the clock. Add pushes an animation onto a lock-free stack; Request
 * moves the stack into the active list and steps each entry. Step turns time into eased progress,
 * hands it to Update and decides at the cycle's end whether to repeat or finish. An engine starts
 * paused, so Resume must come before Request has any effect, and an animation without a live
 * target is dropped at its first step.
 */
#include "render/animation.h"

#include <cmath>

#include "render/view.h"

namespace avcore {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// 2^(-10v) * sin((v - 0.03) * 2pi / 0.12) + 1, the argument formed in double
// from the float difference, sine and power in single precision.
float ElasticOut(float v) {
  const double arg =
      static_cast<double>(v - 0.03f) * kTwoPi / static_cast<double>(0.12f);
  return std::pow(2.0f, -10.0f * v) * std::sin(static_cast<float>(arg)) + 1.0f;
}

}  // namespace

float EquaBox::EquaConst::Calc(float) {
  return 1.0f;
}

float EquaBox::EquaLinear::Calc(float x) {
  return x;
}

// Dips below 0 before rising to 1: with s_ at 3.4, x = 0.5 gives 0.25 * (2.2 - 3.4) = -0.3. Users
// of the progress must accept negative values.
float EquaBox::EquaBackIn::Calc(float x) {
  return x * x * ((1.0f + s_) * x - s_);
}

float EquaBox::EquaElasticOut::Calc(float x) {
  return ElasticOut(x);
}

float EquaBox::EquaDecelerate::Calc(float x) {
  return 1.0f - (1.0f - x) * (1.0f - x);
}

float EquaBox::EquaBounceOut::Calc(float x) {
  const float t = 3.0f * x;
  if (t < 1.0 / 2.75)
    return 7.5625f * t * t;
  if (t < 2.0 / 2.75) {
    const float d = t - 0.54545456f;
    return 7.5625f * d * d + 0.75f;
  }
  if (t < 2.5 / 2.75) {
    const float d = t - 0.8181818f;
    return 7.5625f * d * d + 0.9375f;
  }
  if (t < 1.0f) {
    const float d = t - 0.95454544f;
    return 7.5625f * d * d + 0.984375f;
  }
  if (t < 2.0f)
    return 1.0f;
  return 3.0f - t;
}

// Rises from 0 to 1 while u runs to 32 (u = 16 gives 1 - 0.25 = 0.75), then springs back and
// settles near 0 at x = 1.
float EquaBox::EquaPullThenLoose::Calc(float x) {
  const float u = 202.0f * x;
  float a;
  if (u < 32.0f) {
    const float b = u * -0.03125f + 1.0f;
    a = b * b;
  } else {
    a = ElasticOut((u - 32.0f) / 170.0f);
  }
  return 1.0f - a;
}

float EquaBox::EquaReturn::Calc(float x) {
  const float d = 2.0f * x;
  return d < 1.0f ? d : 2.0f - d;
}

Equation* EquaBox::Get(int32_t type) {
  // Built once, shared by every animation, never freed.
  static Equation* const kTable[] = {
      new EquaConst,         new EquaLinear,     new EquaBackIn,
      new EquaElasticOut,    new EquaDecelerate, new EquaBounceOut,
      new EquaPullThenLoose, new EquaReturn,
  };
  if (type < 0 || type >= static_cast<int32_t>(std::size(kTable)))
    return kTable[0];
  // The table order must match the type numbers in EquaBox.
  return kTable[type];
}

Animation::Animation(const AnimationOperation& op)
    : id_(op.id),
      start_(op.start),
      duration_(op.duration),
      gap_(op.gap),
      hold_(op.hold),
      repeat_mode_(op.repeat_mode),
      equation_(EquaBox::Get(op.equation_type)) {}

Animation::~Animation() {
  // The map is a raw pointer, so it must outlive the animations registered in it.
  if (id_ != 0 && id_map_)
    id_map_->Erase(id_);
}

bool Animation::Step(int64_t now) {
  if (start_ == -1)
    return false;
  if (!target_.lock())
    return false;
  // Also covers the gap between cycles, since start_ then already lies in the future.
  if (now < start_) {
    OnPending();
    return true;
  }
  // Without a duration progress stays 0 and the animation never ends by itself; it leaves when its
  // target dies or start_ is set to -1.
  float p = 0.0f;
  if (duration_ > 0) {
    float f = static_cast<float>(now - start_) / static_cast<float>(duration_);
    const int64_t since_end = now - (start_ + duration_);
    // A tick that ends a looping cycle inside its gap shows the cycle's
    // end: wrapping would put the next cycle's first picture up for the
    // whole gap, or not, by the phase of the ticks.
    if (repeat_mode_ == kLoop &&
        !(gap_ > 0 && since_end >= 0 && since_end < gap_))
      f = f - std::floor(f);
    // For start 0 and duration 1000, a tick at 1300 gives 1.3, clamped to 1; a loop without gap
    // has wrapped it to 0.3.
    if (f > 1.0f)
      f = 1.0f;
    p = equation_->Calc(f);
    if (reversed_)
      p = 1.0f - p;
  }
  Update(now - last_tick_, p);
  last_tick_ = now;
  if (duration_ <= 0)
    return true;
  const int64_t end = start_ + duration_;
  if (now < end)
    return true;
  switch (repeat_mode_) {
    case kForwardBackward:
      // Mode 0 makes the reversed cycle the last one.
      repeat_mode_ = 0;
      reversed_ = !reversed_;
      break;
    case kPingPong:
      reversed_ = !reversed_;
      break;
    case kLoop:
      break;
    default:
      // A count of 2 gives three cycles in all; hold_ delays only the final end.
      if (repeat_mode_ > 0) {
        --repeat_mode_;
        break;
      }
      if (now < end + hold_)
        return true;
      start_ = -1;
      OnEnd();
      return false;
  }
  // Counted from the planned end, not from `now`, so late ticks add no drift: start 0, duration
  // 1000, gap 200 gives 1200 even when the tick comes at 1050.
  start_ = end + gap_;
  OnRepeat();
  return true;
}

void DelAnimation::OnEnd() {
  if (auto view = target_.lock())
    view->lockSize();
}

void DisplayAnimation::Update(int64_t, float progress) {
  if (auto view = target_.lock())
    view->setDisplayed(progress < 1.0f);
}

void DisplayAnimation::OnPending() {
  if (auto view = target_.lock())
    view->setDisplayed(false);
}

AnimEngineSync::~AnimEngineSync() {
  Node* node = pending_.exchange(nullptr);
  while (node) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

void AnimEngineSync::Add(const std::shared_ptr<Animation>& animation) {
  // Must precede the push: once the node is published, the render thread may already be stepping
  // the animation.
  animation->set_last_tick(animation->start());
  animation->OnAdd(animation);
  Node* node = new Node{animation, nullptr};
  Node* head = pending_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!pending_.compare_exchange_weak(
      head, node, std::memory_order_release, std::memory_order_relaxed));
}

void AnimEngineSync::Request(int64_t now) {
  // While paused, additions wait on the stack and start times are not shifted, so time spent
  // paused still counts.
  if (!running_)
    return;
  // Most recently added first, as they come off the stack.
  Node* node = pending_.exchange(nullptr, std::memory_order_acquire);
  while (node) {
    active_.push_back(std::move(node->animation));
    Node* next = node->next;
    delete node;
    node = next;
  }
  for (auto it = active_.begin(); it != active_.end();) {
    std::shared_ptr<Animation> animation = *it;
    // An animation stopped from outside (start -1) is removed without a further Update or OnEnd.
    if (animation->start() != -1 && animation->Step(now))
      ++it;
    else
      it = active_.erase(it);
  }
}

}  // namespace avcore
