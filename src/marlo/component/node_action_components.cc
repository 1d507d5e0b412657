/*
 * Animates a node's opacity, position, rotation or scale over a duration. Start records the node's
 * current value and works out the end value or the difference; ApplyProgress then writes the value
 * for a given progress, so it relies on Start having run. Most Reverse methods return a new
 * component linked to this one, which reads the recorded values when it starts itself, so the
 * forward action has to be started before its reverse. ScaleByComponent instead computes its
 * inverse at once. Without an owner node nothing is written.
 */
#include "marlo/component/node_action_components.h"

#include <math.h>

#include "marlo/engine/node.h"

namespace marlo {

namespace {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kRadiansPerDegree = 0.017453292f;

// The low 8 bits of trunc(v). Out-of-range values (only an easing function
// could produce them) are pinned first: converting them would be undefined.
uint8_t OpacityByte(float v) {
  // Written as a negated comparison so that NaN is caught as well; it ends up at the lower bound,
  // whose low byte is 0.
  if (!(v > -2147483648.0f))
    v = -2147483648.0f;
  if (!(v < 2147483647.0f))
    v = 2147483647.0f;
  // The mask wraps instead of saturating: 256 gives 0, 300.7 gives 44 and -1 gives 255.
  return static_cast<uint8_t>(static_cast<int32_t>(v) & 0xff);
}

// The difference is taken in float so that it can be negative: from 255 to 0 at 0.25 gives 191.25,
// stored as 191.
uint8_t Interpolate(uint8_t from, uint8_t to, float p) {
  const float f = static_cast<float>(from);
  return OpacityByte(f + (static_cast<float>(to) - f) * p);
}

// The second argument is the distance to travel, not the end point; progress 1 gives start +
// delta.
Vec3 Lerp(const Vec3& start, const Vec3& delta, float p) {
  return Vec3{start.x + delta.x * p, start.y + delta.y * p,
              start.z + delta.z * p};
}

Vec3 Minus(const Vec3& a, const Vec3& b) {
  return Vec3{a.x - b.x, a.y - b.y, a.z - b.z};
}

// The shortest-turn rule is not used: the start is reduced into (-360, 360)
// and only whole turns are taken off the difference, so -170 -> 170 turns
// +340 degrees.
float TurnDelta(float target, float* start) {
  *start = fmodf(*start, 360.0f);
  // For a start of 725 and a target of 370, the start becomes 5 and d is 365; one whole turn comes
  // off and 5 degrees remain.
  const float d = target - *start;
  // The negated test also sends NaN back unchanged, before the integer conversion below.
  if (!(fabsf(d) < 2147483520.0f))
    return d;  // no whole-turn reduction for values an int cannot hold
  const int32_t turns = static_cast<int32_t>(truncf(d)) / 360;
  return d - 360.0f * static_cast<float>(turns);
}

}  // namespace

// Inverse of QuaternionFromEuler for unit quaternions, in degrees. x and z come out within ±180
// and y within ±90, so an angle set outside those ranges is read back as an equivalent one.
Vec3 EulerFromQuaternion(const Quaternion& q) {
  Vec3 e;
  e.x = kDegreesPerRadian * atan2f(2.0f * (q.y * q.z + q.x * q.w),
                                   1.0f - 2.0f * (q.x * q.x + q.y * q.y));
  float c = 2.0f * (q.y * q.w - q.x * q.z);
  // Rounding can push the sine slightly past 1, for which asinf would return NaN.
  c = c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
  e.y = kDegreesPerRadian * asinf(c);
  // The sign matches the negated z in QuaternionFromEuler, and the two must change together. For z
  // = 90 that function gives q.z = -0.707 and q.w = 0.707; atan2f yields -90 here and the minus
  // restores 90.
  e.z = -kDegreesPerRadian * atan2f(2.0f * (q.x * q.y + q.z * q.w),
                                    1.0f - 2.0f * (q.y * q.y + q.z * q.z));
  return e;
}

// Each angle is halved and converted to radians, as the quaternion's products need half angles.
Quaternion QuaternionFromEuler(const Vec3& degrees) {
  const float a = degrees.x * 0.5f * kRadiansPerDegree;
  const float b = degrees.y * 0.5f * kRadiansPerDegree;
  const float g = degrees.z * 0.5f * -kRadiansPerDegree;
  const float sa = sinf(a), ca = cosf(a);
  const float sb = sinf(b), cb = cosf(b);
  const float sg = sinf(g), cg = cosf(g);
  Quaternion q;
  q.x = sa * cb * cg - ca * sb * sg;
  q.y = ca * sb * cg + sa * cb * sg;
  q.z = ca * cb * sg - sa * sb * cg;
  q.w = ca * cb * cg + sa * sb * sg;
  return q;
}

FadeToComponent::FadeToComponent(float duration, uint8_t target)
    : FiniteTimeComponent(duration), to_(target) {}

// A reversed fade takes its target here, not when it was created, because the source learns its
// starting opacity only in its own Start.
void FadeToComponent::Start() {
  FiniteTimeComponent::Start();
  if (Node* node = GetOwner())
    from_ = node->GetOpacity();
  if (reverse_source_)
    to_ = reverse_source_->from();
}

void FadeToComponent::ApplyProgress(float progress) {
  if (Node* node = GetOwner())
    node->SetOpacity(Interpolate(from_, to_, progress));
}

SharedRef<FiniteTimeComponent> FadeToComponent::Reverse() {
  if (!GetContext())
    return nullptr;
  // The 255 is only an initial target; Start replaces it with the source's starting opacity.
  auto reverse = CreateRef<FadeToComponent>(GetContext(), duration_, 255);
  if (reverse)
    reverse->SetReverseSource(this);
  return reverse;
}

// Full opacity is the target only for a fade that is not a reverse. Reversing a fade-out that
// began at 180 returns to 180, the value the base Start has just set.
void FadeInComponent::Start() {
  FadeToComponent::Start();
  if (!reverse_source_)
    to_ = 255;
}

SharedRef<FiniteTimeComponent> FadeInComponent::Reverse() {
  if (!GetContext())
    return nullptr;
  // The opposite class is created, but the link makes it end at the opacity this fade started from
  // instead of at 0.
  auto reverse = CreateRef<FadeOutComponent>(GetContext(), duration_);
  if (reverse)
    reverse->SetReverseSource(this);
  return reverse;
}

// Mirrors the fade-in: the target is 0 unless the base Start has taken one from a reverse source.
void FadeOutComponent::Start() {
  FadeToComponent::Start();
  if (!reverse_source_)
    to_ = 0;
}

SharedRef<FiniteTimeComponent> FadeOutComponent::Reverse() {
  if (!GetContext())
    return nullptr;
  auto reverse = CreateRef<FadeInComponent>(GetContext(), duration_);
  if (reverse)
    reverse->SetReverseSource(this);
  return reverse;
}

void FadeFromToComponent::ApplyProgress(float progress) {
  if (Node* node = GetOwner())
    node->SetOpacity(Interpolate(from_, to_, progress));
}

// The z part of the delta is 0, so a move by an offset keeps the node's depth.
MoveByComponent::MoveByComponent(float duration, float dx, float dy)
    : FiniteTimeComponent(duration), delta_{dx, dy, 0.0f} {}

void MoveByComponent::Start() {
  FiniteTimeComponent::Start();
  if (Node* node = GetOwner())
    start_ = node->GetPosition();
}

void MoveByComponent::ApplyProgress(float progress) {
  if (Node* node = GetOwner())
    node->SetPosition(Lerp(start_, delta_, progress));
}

MoveToComponent::MoveToComponent(float duration, float x, float y)
    : MoveByComponent(duration, 0.0f, 0.0f), target_{x, y, 0.0f} {}

void MoveToComponent::Start() {
  MoveByComponent::Start();
  // Must follow the base Start, which reads start_ from the node. From x = 10 to a target of 30
  // the delta is 20. The target's z is 0, so the node's depth is brought to 0 as well.
  delta_ = Minus(target_, start_);
}

MoveFromToComponent::MoveFromToComponent(float duration,
                                         float from_x,
                                         float from_y,
                                         float to_x,
                                         float to_y)
    : MoveToComponent(duration, to_x, to_y), from_{from_x, from_y, 0.0f} {}

void MoveFromToComponent::Start() {
  // Calls the root Start directly, skipping the parents' versions, because the node's current
  // position plays no part: the first progress step jumps to from_.
  FiniteTimeComponent::Start();
  start_ = from_;
  delta_ = Minus(target_, start_);
}

RotateToComponent::RotateToComponent(float duration, float x, float y, float z)
    : FiniteTimeComponent(duration), target_{x, y, z} {}

void RotateToComponent::Start() {
  FiniteTimeComponent::Start();
  if (reverse_source_)
    target_ = reverse_source_->start_angles();
  // The angles are read before TurnDelta, which also reduces start_ in place. Since whole turns
  // are dropped, a target of 360 from a start of 0 gives a delta of 0 and no motion.
  if (Node* node = GetOwner())
    start_ = EulerFromQuaternion(node->GetRotation());
  delta_.x = TurnDelta(target_.x, &start_.x);
  delta_.y = TurnDelta(target_.y, &start_.y);
  delta_.z = TurnDelta(target_.z, &start_.z);
}

// Interpolates the three angles separately and rebuilds the quaternion at each step, so a delta of
// 340 degrees really sweeps 340 instead of taking the short way round.
void RotateToComponent::ApplyProgress(float progress) {
  if (Node* node = GetOwner())
    node->SetRotation(QuaternionFromEuler(Lerp(start_, delta_, progress)));
}

SharedRef<FiniteTimeComponent> RotateToComponent::Reverse() {
  if (!GetContext())
    return nullptr;
  // The zero angles are replaced when the reverse starts, by the start angles recorded here.
  auto reverse =
      CreateRef<RotateToComponent>(GetContext(), duration_, 0.0f, 0.0f, 0.0f);
  if (reverse)
    reverse->SetReverseSource(this);
  return reverse;
}

RotateByComponent::RotateByComponent(float duration, float x, float y, float z)
    : RotateToComponent(duration, 0.0f, 0.0f, 0.0f), angles_{x, y, z} {}

// Skips RotateToComponent's Start so that no whole turns are removed: an angle of 720 makes two
// full turns. A reverse uses the source's delta with its signs flipped, starting from wherever the
// node is then.
void RotateByComponent::Start() {
  FiniteTimeComponent::Start();
  if (reverse_source_) {
    const Vec3& d = reverse_source_->delta_angles();
    delta_ = Vec3{-d.x, -d.y, -d.z};
  } else {
    delta_ = angles_;
  }
  if (Node* node = GetOwner())
    start_ = EulerFromQuaternion(node->GetRotation());
}

SharedRef<FiniteTimeComponent> RotateByComponent::Reverse() {
  if (!GetContext())
    return nullptr;
  auto reverse =
      CreateRef<RotateByComponent>(GetContext(), duration_, 0.0f, 0.0f, 0.0f);
  if (reverse)
    reverse->SetReverseSource(this);
  return reverse;
}

ScaleToComponent::ScaleToComponent(float duration, float x, float y, float z)
    : FiniteTimeComponent(duration), target_{x, y, z} {}

void ScaleToComponent::Start() {
  FiniteTimeComponent::Start();
  // A reverse heads for the scale recorded by its source; the ones passed at its creation are
  // overwritten here.
  if (reverse_source_)
    target_ = reverse_source_->start_scale();
  if (Node* node = GetOwner())
    start_ = node->GetScale();
  delta_ = Minus(target_, start_);
}

void ScaleToComponent::ApplyProgress(float progress) {
  if (Node* node = GetOwner())
    node->SetScale(Lerp(start_, delta_, progress));
}

SharedRef<FiniteTimeComponent> ScaleToComponent::Reverse() {
  if (!GetContext())
    return nullptr;
  auto reverse =
      CreateRef<ScaleToComponent>(GetContext(), duration_, 1.0f, 1.0f, 1.0f);
  if (reverse)
    reverse->SetReverseSource(this);
  return reverse;
}

void ScaleByComponent::Start() {
  FiniteTimeComponent::Start();
  if (Node* node = GetOwner())
    start_ = node->GetScale();
  // target_ holds factors here, not a final scale: a start of 2 with a factor of 3 gives a delta
  // of 4 and ends at 6.
  delta_ =
      Vec3{target_.x * start_.x - start_.x, target_.y * start_.y - start_.y,
           target_.z * start_.z - start_.z};
}

SharedRef<FiniteTimeComponent> ScaleByComponent::Reverse() {
  if (!GetContext())
    return nullptr;
  // Needs no link to this component, since the reciprocal undoes the factor: 4 is followed by
  // 0.25. The factors therefore have to be non-zero.
  return CreateRef<ScaleByComponent>(GetContext(), duration_, 1.0f / target_.x,
                                     1.0f / target_.y, 1.0f / target_.z);
}

}  // namespace marlo
