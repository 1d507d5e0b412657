// Timed actions that change their node: fade (opacity), move (position),
// rotate (Euler angles) and scale. Each takes its start values from the
// node when it starts and writes start + delta × progress on every update.
// The fade, rotate and scale families can build their own reverse, which
// reads this action's start values when it starts itself.
#ifndef MARLO_COMPONENT_NODE_ACTION_COMPONENTS_H_
#define MARLO_COMPONENT_NODE_ACTION_COMPONENTS_H_

#include <stdint.h>

#include "marlo/component/finite_time_component.h"
#include "marlo/engine/math_types.h"

namespace marlo {

// Euler angles in degrees, X about x, Y about y, and Z about z turning
// clockwise as seen from +z (the opposite of the right-handed sense), so
// that a positive Z turns a sticker clockwise on screen.
Vec3 EulerFromQuaternion(const Quaternion& q);
Quaternion QuaternionFromEuler(const Vec3& degrees);

class FadeToComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(FadeToComponent, FiniteTimeComponent)

 public:
  FadeToComponent(float duration, uint8_t target);

  void Start() override;
  void ApplyProgress(float progress) override;
  // Empty until this action has its engine context.
  virtual SharedRef<FiniteTimeComponent> Reverse();

  uint8_t from() const { return from_; }
  uint8_t to() const { return to_; }
  void SetReverseSource(const SharedRef<FadeToComponent>& source) {
    reverse_source_ = source;
  }

 protected:
  uint8_t from_ = 0;
  uint8_t to_;
  SharedRef<FadeToComponent> reverse_source_;
};

class FadeInComponent : public FadeToComponent {
  MARLO_COMPONENT_TYPE(FadeInComponent, FadeToComponent)

 public:
  explicit FadeInComponent(float duration) : FadeToComponent(duration, 255) {}
  void Start() override;
  SharedRef<FiniteTimeComponent> Reverse() override;
};

class FadeOutComponent : public FadeToComponent {
  MARLO_COMPONENT_TYPE(FadeOutComponent, FadeToComponent)

 public:
  explicit FadeOutComponent(float duration) : FadeToComponent(duration, 255) {}
  void Start() override;
  SharedRef<FiniteTimeComponent> Reverse() override;
};

// Sets the node to `from` at its first update, whatever it had.
class FadeFromToComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(FadeFromToComponent, FiniteTimeComponent)

 public:
  FadeFromToComponent(float duration, uint8_t from, uint8_t to)
      : FiniteTimeComponent(duration), from_(from), to_(to) {}
  void ApplyProgress(float progress) override;

 private:
  uint8_t from_;
  uint8_t to_;
};

class MoveByComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(MoveByComponent, FiniteTimeComponent)

 public:
  MoveByComponent(float duration, float dx, float dy);

  void Start() override;
  void ApplyProgress(float progress) override;

 protected:
  Vec3 delta_;
  Vec3 start_;
};

class MoveToComponent : public MoveByComponent {
  MARLO_COMPONENT_TYPE(MoveToComponent, MoveByComponent)

 public:
  MoveToComponent(float duration, float x, float y);
  void Start() override;

 protected:
  Vec3 target_;
};

// Ignores where the node is: it starts at `from` (z 0).
class MoveFromToComponent : public MoveToComponent {
  MARLO_COMPONENT_TYPE(MoveFromToComponent, MoveToComponent)

 public:
  MoveFromToComponent(float duration,
                      float from_x,
                      float from_y,
                      float to_x,
                      float to_y);
  void Start() override;

 private:
  Vec3 from_;
};

class RotateToComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(RotateToComponent, FiniteTimeComponent)

 public:
  RotateToComponent(float duration, float x, float y, float z = 0.0f);

  void Start() override;
  void ApplyProgress(float progress) override;
  virtual SharedRef<FiniteTimeComponent> Reverse();

  const Vec3& start_angles() const { return start_; }
  const Vec3& delta_angles() const { return delta_; }
  void SetReverseSource(const SharedRef<RotateToComponent>& source) {
    reverse_source_ = source;
  }

 protected:
  Vec3 target_;
  Vec3 start_;
  Vec3 delta_;
  SharedRef<RotateToComponent> reverse_source_;
};

class RotateByComponent : public RotateToComponent {
  MARLO_COMPONENT_TYPE(RotateByComponent, RotateToComponent)

 public:
  RotateByComponent(float duration, float x, float y, float z);
  void Start() override;
  SharedRef<FiniteTimeComponent> Reverse() override;

 private:
  Vec3 angles_;
};

class ScaleToComponent : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(ScaleToComponent, FiniteTimeComponent)

 public:
  ScaleToComponent(float duration, float x, float y, float z);

  void Start() override;
  void ApplyProgress(float progress) override;
  virtual SharedRef<FiniteTimeComponent> Reverse();

  const Vec3& start_scale() const { return start_; }
  void SetReverseSource(const SharedRef<ScaleToComponent>& source) {
    reverse_source_ = source;
  }

 protected:
  Vec3 target_;
  Vec3 start_;
  Vec3 delta_;
  SharedRef<ScaleToComponent> reverse_source_;
};

class ScaleByComponent : public ScaleToComponent {
  MARLO_COMPONENT_TYPE(ScaleByComponent, ScaleToComponent)

 public:
  ScaleByComponent(float duration, float x, float y, float z)
      : ScaleToComponent(duration, x, y, z) {}
  void Start() override;
  SharedRef<FiniteTimeComponent> Reverse() override;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_NODE_ACTION_COMPONENTS_H_
