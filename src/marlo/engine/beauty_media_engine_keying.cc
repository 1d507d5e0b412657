// The keying settings of the engine front: green- or blue-screen keying and
// the keying of one plain colour, both at chain key 5. Only one keying step
// is ever in the chain: adding one removes the other kind first, so that a
// frame is never keyed twice and a later removal takes the right step.
#include <math.h>

#include <string>

#include "marlo/component/keying_components.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace {

// Removes the keying step when it is of class C.
template <class C>
void RemoveKeyingStepOf(RenderChainComponent* chain) {
  if (chain && chain->FindStep<C>())
    chain->RemoveStep(kChainKeyKeying);
}

}  // namespace

// Gives the hue as a fraction of the full colour circle: type 1 is 240 degrees, so 240 / 360 =
// 0.667. A type outside 1 to 5 keeps the starting 120 degrees and gives 0.333.
float BeautyMediaEngine::PureColorHue(int32_t color_type) {
  float degrees = 120.f;
  switch (color_type) {
    case 1:
      degrees = 240.f;
      break;
    case 2:
      degrees = 180.f;
      break;
    case 3:
      degrees = 300.f;
      break;
    case 4:
      degrees = 60.f;
      break;
    case 5:
      degrees = 0.f;
      break;
    default:
      break;
  }
  return degrees / 360.f;
}

// Turns a threshold of -1 to 1 into a factor of 1/3 to 3. Two straight lines meet at 0, where the
// factor is 1: -0.5 gives 0.667 and 0.5 gives 2.
float BeautyMediaEngine::PureColorScale(float threshold) {
  // Every comparison with NaN is false, so it would pass both clamps below and reach the
  // component.
  if (isnan(threshold)) {
    MARLO_LOG(5, "pure colour threshold is not a number, taken as 0");
    threshold = 0.f;
  }
  float scale =
      threshold < 0.f ? threshold * 2.f / 3.f + 1.f : threshold * 2.f + 1.f;
  // Thresholds beyond -1 and 1, infinities included, end at the limits: 2 would give 5 and is cut
  // to 3.
  if (scale < 1.f / 3.f)
    scale = 1.f / 3.f;
  if (scale > 3.f)
    scale = 3.f;
  return scale;
}

SharedRef<GreenScreenV2Component> BeautyMediaEngine::GetGreenScreenComponent()
    const {
  return render_chain_ ? render_chain_->FindStep<GreenScreenV2Component>()
                       : nullptr;
}

SharedRef<ColorRangeCutoutComponent>
BeautyMediaEngine::GetColorRangeCutoutComponent() const {
  return render_chain_ ? render_chain_->FindStep<ColorRangeCutoutComponent>()
                       : nullptr;
}

void BeautyMediaEngine::SetGreenScreen(const std::string& path,
                                       bool blue_screen,
                                       bool background_flip_y,
                                       bool auto_threshold,
                                       bool output_gray_mask,
                                       float threshold,
                                       int32_t process_type) {
  if (!render_chain_)
    return;
  // An empty path alone does not switch keying off. With another process type, or with the gray
  // mask asked for, the step is still wanted and is set up without a picture.
  if (path.empty() && process_type == 2 && !output_gray_mask) {
    // A plain-colour step under the same key stays, since this call only withdraws the green
    // screen.
    RemoveKeyingStepOf<GreenScreenV2Component>(render_chain_.get());
    return;
  }
  SharedRef<GreenScreenV2Component> g = GetGreenScreenComponent();
  const bool created = !g;
  if (created) {
    g = CreateRef<GreenScreenV2Component>(context_.get(), alg_engine_);
    // Nothing in the chain has been touched yet, so a failed creation leaves the earlier keying
    // step working.
    if (!g)
      return;
  }
  g->SetBackgroundImagePath(path);
  g->SetEnableBlue(blue_screen);
  g->SetBackgroundFlipY(background_flip_y);
  g->SetAutoThreshold(auto_threshold);
  g->SetThreshold(threshold);
  g->SetOutputGrayMask(output_gray_mask);
  g->SetBackgroundProcessType(process_type);
  // A step already in the chain has just been updated in place. Only a new one has to displace the
  // plain-colour step, and it joins the chain with its settings complete.
  if (created) {
    RemoveKeyingStepOf<ColorRangeCutoutComponent>(render_chain_.get());
    g->SetEnabled(true);
    render_chain_->AddStepWithKey(g, kChainKeyKeying);
  }
}

void BeautyMediaEngine::SetPureColorToBackground(const std::string& path,
                                                 bool background_flip_y,
                                                 int32_t color_type,
                                                 float threshold) {
  if (!render_chain_)
    return;
  // Here an empty path is enough to remove the step, but a green-screen step is left alone.
  if (path.empty()) {
    RemoveKeyingStepOf<ColorRangeCutoutComponent>(render_chain_.get());
    return;
  }
  const float hue = PureColorHue(color_type);
  const float scale = PureColorScale(threshold);
  SharedRef<ColorRangeCutoutComponent> c = GetColorRangeCutoutComponent();
  // With the same picture only the numbers can differ, so the step is kept and adjusted. A
  // different path builds a new step.
  if (c && c->GetBackgroundImagePath() == path) {
    c->SetBackgroundFlipY(background_flip_y);
    c->SetHue(hue);
    c->SetThreshold(scale);
    return;
  }
  // Whichever keying step is there, green screen included, gives way.
  render_chain_->RemoveStep(kChainKeyKeying);
  c = CreateRef<ColorRangeCutoutComponent>(context_.get(), alg_engine_);
  if (!c)
    return;
  c->SetBackgroundImage(path);
  c->SetBackgroundFlipY(background_flip_y);
  c->SetHue(hue);
  c->SetThreshold(scale);
  c->SetEnabled(true);
  render_chain_->AddStepWithKey(c, kChainKeyKeying);
}

}  // namespace marlo
