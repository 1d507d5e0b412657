// View animations of the canvas: the shared timing of one animation
// (cycles, gap, hold, repeat modes, easing), the easing equations and the
// engine the canvas ticks once per rendered frame. Times are wall-clock
// microseconds.
#ifndef RENDER_ANIMATION_H_
#define RENDER_ANIMATION_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "render/object_map.h"
#include "render/render_operation.h"

namespace avcore {

class View;

// An easing function of progress 0..1.
class Equation {
 public:
  virtual float Calc(float x) = 0;
  virtual ~Equation() = default;
};

struct EquaBox {
  // Equation type numbers of animation operations.
  static constexpr int32_t kLinear = 1;
  static constexpr int32_t kBackIn = 2;
  static constexpr int32_t kElasticOut = 3;
  static constexpr int32_t kDecelerate = 4;
  static constexpr int32_t kBounceOut = 5;
  static constexpr int32_t kPullThenLoose = 6;
  static constexpr int32_t kReturn = 7;

  class EquaConst : public Equation {
   public:
    float Calc(float x) override;
  };
  class EquaLinear : public Equation {
   public:
    float Calc(float x) override;
  };
  class EquaBackIn : public Equation {
   public:
    float Calc(float x) override;

   private:
    float s_ = 3.4f;
  };
  class EquaElasticOut : public Equation {
   public:
    float Calc(float x) override;
  };
  class EquaDecelerate : public Equation {
   public:
    float Calc(float x) override;
  };
  // Bounces to 1 in the first third, holds, falls linearly in the last.
  class EquaBounceOut : public Equation {
   public:
    float Calc(float x) override;
  };
  class EquaPullThenLoose : public Equation {
   public:
    float Calc(float x) override;
  };
  class EquaReturn : public Equation {
   public:
    float Calc(float x) override;
  };

  // The process-wide equation of a type (never freed); types outside 1..7
  // give the constant 1.
  static Equation* Get(int32_t type);
};

class Animation {
 public:
  // Repeat modes; n > 0 plays n further cycles, other values once.
  static constexpr int32_t kLoop = -6;
  static constexpr int32_t kPingPong = -7;
  static constexpr int32_t kForwardBackward = -8;

  explicit Animation(const AnimationOperation& op);
  // Unregisters the id from its map.
  virtual ~Animation();
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  virtual void OnAdd(const std::shared_ptr<Animation>& self) {}
  virtual void OnStop() {}
  virtual void OnEnd() {}
  virtual void Reset(RenderOperationPtr& op) {}
  virtual void Update(int64_t elapsed, float progress) {}
  virtual void OnPending() {}
  virtual void OnRepeat() {}

  // Advances to `now`; false once the animation is to leave its engine.
  bool Step(int64_t now);

  // Start of the current cycle; -1 once finished or stopped.
  int64_t start() const { return start_; }
  void set_start(int64_t start) { start_ = start; }
  int64_t last_tick() const { return last_tick_; }
  void set_last_tick(int64_t t) { last_tick_ = t; }
  int32_t id() const { return id_; }
  int32_t repeat_mode() const { return repeat_mode_; }
  bool reversed() const { return reversed_; }
  int64_t duration() const { return duration_; }
  void set_target(const std::weak_ptr<View>& view) { target_ = view; }
  std::shared_ptr<View> target() const { return target_.lock(); }
  void set_id_map(ObjectMap<Animation>* map) { id_map_ = map; }

 protected:
  int32_t id_ = 0;
  int64_t start_ = 0;
  int64_t last_tick_ = -1;
  int64_t duration_ = 0;
  int64_t gap_ = 0;
  int64_t hold_ = 0;
  bool reversed_ = false;
  int32_t repeat_mode_ = 0;
  std::weak_ptr<View> target_;
  ObjectMap<Animation>* id_map_ = nullptr;
  Equation* equation_ = nullptr;
};

// Locks its view's layout when it ends.
class DelAnimation : public Animation {
 public:
  using Animation::Animation;
  void OnEnd() override;
};

// Shows its view only while a cycle runs.
class DisplayAnimation : public Animation {
 public:
  using Animation::Animation;
  void Update(int64_t elapsed, float progress) override;
  void OnPending() override;
};

class AnimEngine {
 public:
  virtual ~AnimEngine() = default;
  virtual void Request(int64_t now) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

class AnimEngineSync : public AnimEngine {
 public:
  AnimEngineSync() = default;
  ~AnimEngineSync() override;

  // One tick on the render thread; nothing while paused.
  void Request(int64_t now) override;
  void Pause() override { running_ = false; }
  void Resume() override { running_ = true; }
  // Any thread: the animation joins the active list at the next tick.
  void Add(const std::shared_ptr<Animation>& animation);

  const std::list<std::shared_ptr<Animation>>& active() const {
    return active_;
  }

 private:
  struct Node {
    std::shared_ptr<Animation> animation;
    Node* next = nullptr;
  };

  std::list<std::shared_ptr<Animation>> active_;
  std::atomic<Node*> pending_{nullptr};
  bool running_ = false;
};

}  // namespace avcore

#endif  // RENDER_ANIMATION_H_
