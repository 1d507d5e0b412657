/*
 * Works out in each update how long ago Play was called and picks a phase from that: entrance,
 * sequence, exit with tail, or hidden. The actions and the GifComponent do not advance by
 * themselves here; their time is written from this one clock. Play moves the clock's start and
 * clears the started flags, so that each action is started again when its phase comes.
 */
#include "marlo/component/gif_animation_component.h"

#include "marlo/component/image_components.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"

namespace marlo {

GifComponent* GifAnimationComponent::FindGifComponent(Node* node) {
  if (!node)
    return nullptr;
  for (const auto& c : node->GetComponents()) {
    if (Component::IsKindOf(c.get(), GifComponent::TypeId()))
      return static_cast<GifComponent*>(c.get());
  }
  return nullptr;
}

void GifAnimationComponent::Update() {
  Node* node = GetOwner();
  GifComponent* gif = FindGifComponent(node);
  if (!gif) {
    MARLO_LOG(5, "mRenderComponent is null!");
    return;
  }
  const float local = GetElapsed() - start_time_;
  sequence_length_ = gif->GetDuration();
  tail_ = 3.0f / gif->GetFrameRate();
  const float ein = entrance_length_;
  const float eout = exit_length_;
  // With an entrance of 0.5 s, a sequence of 2 s, an exit of 0.5 s and 30 frames per second, the
  // tail is 0.1 s and the node is hidden after 3.1 s.
  if (local < 0 || local > tail_ + sequence_length_ + ein + eout) {
    node->SetVisible(false);
    idle_ = true;
    return;
  }
  // The actions are not components of the node, so they get their owner here; without one their
  // updates would do nothing.
  if (!actions_bound_) {
    if (entrance_)
      entrance_->SetOwner(node);
    if (exit_)
      exit_->SetOwner(node);
    actions_bound_ = true;
  }
  if (entrance_ && local <= ein) {
    if (!entrance_started_) {
      entrance_->Start();
      entrance_started_ = true;
    }
    gif->SetFrame(0);
    entrance_->SetElapsed(local);
    entrance_->Update();
  } else if (local <= ein + sequence_length_) {
    // A frame that jumped past the entrance's end still lands it on its
    // final state.
    if (entrance_ && !entrance_->IsDone()) {
      entrance_->SetElapsed(ein + tail_);
      entrance_->Update();
    }
    sequence_time_ = local - ein;
  } else if (local <= ein + sequence_length_ + eout + tail_) {
    if (exit_) {
      if (!exit_started_) {
        sequence_time_ = -1;
        exit_->Start();
        exit_started_ = true;
      }
      // Exit time counts from the end of the sequence: with 0.5 s and 2 s before it, a local time
      // of 2.75 gives 0.25.
      exit_->SetElapsed(local - ein - sequence_length_);
      exit_->Update();
    }
    if (gif->IsLoopMode())
      gif->SetFrame(gif->GetFrameCount() - 1);
  }
  // The sequence runs on this timeline, not on its own tick: outside the
  // sequence phase it gets -1 and keeps the frame chosen here.
  gif->SetElapsed(sequence_time_);
}

void GifAnimationComponent::Play() {
  start_time_ = GetElapsed();
  idle_ = false;
  if (Node* node = GetOwner())
    node->SetVisible(true);
  sequence_time_ = -1;
  entrance_started_ = false;
  exit_started_ = false;
}

void GifAnimationComponent::SetEntranceAction(
    const SharedRef<FiniteTimeComponent>& action) {
  if (!action)
    return;
  entrance_ = action;
  // The duration is copied now, so the timeline does not follow a later change in the action.
  entrance_length_ = action->GetDuration();
  actions_bound_ = false;
}

void GifAnimationComponent::SetExitAction(
    const SharedRef<FiniteTimeComponent>& action) {
  if (!action)
    return;
  exit_ = action;
  exit_length_ = action->GetDuration();
  actions_bound_ = false;
}

}  // namespace marlo
