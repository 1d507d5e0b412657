// Runs a sticker's timeline on its node: an optional entrance action, the
// frame sequence of the node's GifComponent, an optional exit action, a
// short tail (three frames), then the node is hidden until the next Play.
//
//   auto anim = CreateRef<GifAnimationComponent>(context);
//   anim->SetEntranceAction(CreateRef<FadeInComponent>(context, 0.5f));
//   node->AddComponent(gif);
//   node->AddComponent(anim);
//   anim->Play();   // the loader, or a trigger
#ifndef MARLO_COMPONENT_GIF_ANIMATION_COMPONENT_H_
#define MARLO_COMPONENT_GIF_ANIMATION_COMPONENT_H_

#include "marlo/component/finite_time_component.h"
#include "marlo/engine/component.h"

namespace marlo {

class GifComponent;

class GifAnimationComponent : public Component {
  MARLO_COMPONENT_TYPE(GifAnimationComponent, Component)

 public:
  // The first component of `node` that is a GifComponent, or null.
  static GifComponent* FindGifComponent(Node* node);

  void Update() override;

  // Restarts the timeline from its entrance, from any state.
  void Play();
  // Null is ignored.
  void SetEntranceAction(const SharedRef<FiniteTimeComponent>& action);
  void SetExitAction(const SharedRef<FiniteTimeComponent>& action);

  bool IsIdle() const { return idle_; }
  const SharedRef<FiniteTimeComponent>& GetEntranceAction() const {
    return entrance_;
  }
  const SharedRef<FiniteTimeComponent>& GetExitAction() const { return exit_; }
  float GetSequenceTime() const { return sequence_time_; }

 private:
  bool idle_ = true;
  // Far in the past, so that before the first Play the node is hidden.
  float start_time_ = -2147483648.0f;
  float tail_ = 0.2f;
  SharedRef<FiniteTimeComponent> entrance_;
  SharedRef<FiniteTimeComponent> exit_;
  float entrance_length_ = 0;
  float exit_length_ = 0;
  float sequence_length_ = 0;
  float sequence_time_ = -1;
  bool actions_bound_ = false;
  bool entrance_started_ = false;
  bool exit_started_ = false;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_GIF_ANIMATION_COMPONENT_H_
