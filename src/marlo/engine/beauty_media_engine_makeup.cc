// The makeup setters of the engine: which slot or layer of the makeup
// component a picture goes to, read from the makeup type and the numbers
// in the picture's name.
#include <stdlib.h>

#include <limits.h>

#include "marlo/component/makeup_component.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/shape_components.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"

namespace marlo {

namespace {

// These two slots hold sprites shared by the layers of several types: main pictures in slot 0,
// highlights in slot 10. Both numbers are also makeup types of their own, which is why the
// clearing code below treats them apart.
constexpr int32_t kMkWholeSlot = 0;
constexpr int32_t kMkWholeHighlightSlot = 10;
constexpr int32_t kMkBrow = 5;
// Folder numbers at or above this are not blend modes.
constexpr long kMkNoBlend = 999;

bool MkIsEyeLayerOnly(int32_t type) {
  return type == 7 || type == 8 || type == 9;
}

// The leading sign and digits of a field, as a decimal number (0 when it
// does not start with one), clamped to int.
long MkFieldNumber(const std::string& field) {
  const long v = strtol(field.c_str(), nullptr, 10);
  // strtol stops at the limits of long, which can be wider than int, so the value is clamped again
  // before callers cast it to int32_t.
  return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v);
}

// A plain cast would wrap around: 300 would become 44, where the clamp gives 255.
uint8_t MkFrameRateOf(int32_t fps) {
  // A GIF's rate is 8-bit; 0 falls back to the component's default.
  return static_cast<uint8_t>(fps < 0 ? 0 : (fps > 255 ? 255 : fps));
}

}  // namespace

// Both outputs keep the caller's value when their field is missing, so callers must set defaults
// first. "dir/brow.3.12.png" gives blend 12 and layout 3; "dir/brow.12.png" gives blend 12 and
// leaves the layout alone.
void BeautyMediaEngine::ReadMakeupNameNumbers(const std::string& path,
                                              int32_t* blend,
                                              int32_t* layout) {
  std::string name;
  size_t slash = path.rfind('\\');
  if (slash != std::string::npos)
    name = path.substr(slash + 1);
  // The slash is tried only when a backslash gave no name. A path with neither separator leaves
  // the name empty, and no number is read.
  if (name.empty()) {
    slash = path.rfind('/');
    if (slash != std::string::npos)
      name = path.substr(slash + 1);
  }
  // From the end: the text between the last two dots, then the text
  // between those and the dot before. A field needs a dot on both sides.
  const size_t last = name.rfind('.');
  if (last == std::string::npos || last == 0)
    return;
  const size_t before = name.rfind('.', last - 1);
  if (before == std::string::npos)
    return;
  const long first = MkFieldNumber(name.substr(before + 1, last - before - 1));
  // A number out of range leaves the blend mode as it was, but the layout field before it is still
  // read.
  if (first >= 0 && first < kMkNoBlend)
    *blend = static_cast<int32_t>(first);
  if (before == 0)
    return;
  const size_t third = name.rfind('.', before - 1);
  if (third == std::string::npos)
    return;
  *layout = static_cast<int32_t>(
      MkFieldNumber(name.substr(third + 1, before - third - 1)));
}

SharedRef<MakeupComponent> BeautyMediaEngine::GetMakeupComponent() const {
  return render_chain_ ? render_chain_->FindStep<MakeupComponent>() : nullptr;
}

// Makeup is created on the first enabling call only. Disabling keeps the component and its sprites
// in the chain, so enabling it again brings them back. The mode is stored here and handed to the
// eyebrow step when a brow layer is set.
void BeautyMediaEngine::SetMakeup(bool enable, bool debug_lines, int32_t mode) {
  SharedRef<MakeupComponent> makeup = GetMakeupComponent();
  if (enable && !makeup && render_chain_) {
    makeup = MakeupComponent::Create(context_.get(), alg_engine_);
    if (makeup)
      render_chain_->AddStepWithKey(makeup, kChainKeyMakeup);
  }
  if (makeup) {
    makeup->SetEnabled(enable);
    makeup->show_lines = debug_lines;
    makeup->eyebrow_type = mode;
  }
  if (render_chain_) {
    if (SharedRef<EyeBrowShapeComponent> brow =
            render_chain_->FindStep<EyeBrowShapeComponent>()) {
      brow->SetEnabled(enable);
    }
  }
}

// Chooses between a sprite in the type's own slot and a layer in the shared slots. It needs the
// component that SetMakeup creates; without one the call only reaches the statistics.
void BeautyMediaEngine::SetMakeupImage(int32_t type,
                                       const std::vector<std::string>& paths,
                                       int32_t blend,
                                       int32_t fps) {
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->OnMakeupImageChanged(type, paths, blend);
  SharedRef<MakeupComponent> makeup = GetMakeupComponent();
  if (!makeup)
    return;
  // The type is used as an index into the slots and the config cache below, so it must be in range
  // first.
  if (type < 0 || type >= MakeupComponent::kSlotCount) {
    MARLO_LOG(5, "SetMakeupImage: makeup type %d has no slot", type);
    return;
  }
  // Whatever slots this call changes are the application's again, however
  // it returns.
  struct Handover {
    BeautyMediaEngine* engine;
    std::vector<SharedRef<RenderComponent>> before;
    // Runs at every return below, once the slots have their new contents, and passes on what they
    // held before.
    ~Handover() { engine->MakeupSlotsSetByApplication(before); }
  } handover{this, {}};
  // Taken before any change, with the slot number as index. The references also keep replaced
  // sprites alive until the handover is done.
  for (int32_t slot = 0; slot < MakeupComponent::kSlotCount; ++slot)
    handover.before.push_back(makeup->GetMakeupSprite(slot));
  // The caller's blend mode holds unless the first picture's name carries one. Only that name is
  // read, so all frames of a sequence share its numbers.
  int32_t mode = blend;
  int32_t layout = 1;
  if (!paths.empty())
    ReadMakeupNameNumbers(paths[0], &mode, &layout);
  // "dir/lip.png" keeps layout 1 and becomes a sprite, while "dir/lip.2.5.png" has layout 2 and
  // goes on to the layer code with blend mode 5. An empty list also goes on, to be cleared there.
  if (!paths.empty() && layout <= 1) {
    // Eye shadow, liner and lash exist only as layers.
    if (!MkIsEyeLayerOnly(type)) {
      UpdateMakeupSprite(makeup.get(), type, paths, mode, fps);
    } else {
      MARLO_LOG(5,
                "SetMakeupImage: makeup type %d is drawn as a layer, and %s "
                "names no layout of 2 or more (NAME.LAYOUT.BLEND.png): "
                "nothing drawn",
                type, paths[0].c_str());
    }
    return;
  }
  // A type that cannot be a layer is drawn as a sprite whatever layout its name gives.
  if (!MakeupGifComponent::IsLayeredMakeupType(type)) {
    UpdateMakeupSprite(makeup.get(), type, paths, mode, fps);
    return;
  }
  std::vector<std::string> main, highlight;
  int32_t main_blend = 0, highlight_blend = 0;
  // Below layout 3 the paths are the pictures themselves. The highlight list stays empty, which
  // makes the second update below clear an older highlight of this type.
  if (layout < 3) {
    main = paths;
    main_blend = mode;
  } else {
    const std::string sep =
        paths[0].find('\\') != std::string::npos ? "\\" : "/";
    // From layout 3 on, the first path is a folder, and its "config" file lists the pictures by
    // name.
    const std::string config = paths[0] + sep + "config";
    std::vector<std::string> lines;
    // One folder is remembered per type, so setting the same one again needs no file read. An
    // empty list does not count as remembered.
    if (makeup_config_paths_[type] == config)
      lines = makeup_config_lines_[type];
    if (lines.empty()) {
      const std::string text = context_->GetFileUtil()
                                   ? context_->GetFileUtil()->ReadText(config)
                                   : std::string();
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a line feed. Its end is then the end of the text, and the next
        // start lies past it and ends the loop.
        if (end == std::string::npos)
          end = text.size();
        std::string line = text.substr(start, end - start);
        // A file written with CR LF would otherwise name "a.png\r".
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        if (!line.empty())
          lines.push_back(line);
        start = end + 1;
      }
      // A read that gave nothing is not remembered, so the next call tries the file again.
      if (!text.empty()) {
        makeup_config_lines_[type] = lines;
        makeup_config_paths_[type] = config;
      }
    }
    // The first non-blank line is the main picture, the second the highlight. Each takes its blend
    // mode from its own name, or 0, and not from the caller. With no lines both lists stay empty
    // and the type is cleared.
    if (!lines.empty()) {
      int32_t unused = 0;
      main = {paths[0] + sep + lines[0]};
      ReadMakeupNameNumbers(main[0], &main_blend, &unused);
      if (lines.size() >= 2) {
        highlight = {paths[0] + sep + lines[1]};
        ReadMakeupNameNumbers(highlight[0], &highlight_blend, &unused);
      }
    }
  }
  // Both slots are updated each time, even with an empty list, so that no layer of the previous
  // picture remains.
  UpdateMakeupLayer(makeup.get(), type, kMkWholeSlot, main, main_blend, fps);
  UpdateMakeupLayer(makeup.get(), type, kMkWholeHighlightSlot, highlight,
                    highlight_blend, fps);
}

void BeautyMediaEngine::UpdateMakeupSprite(
    MakeupComponent* makeup,
    int32_t type,
    const std::vector<std::string>& images,
    int32_t blend,
    int32_t fps) {
  auto* whole = dynamic_cast<MakeupGifComponent*>(
      makeup->GetMakeupSprite(kMkWholeSlot).get());
  if (images.empty()) {
    // Slot 10 may carry highlight layers of other types, so an empty list leaves it alone.
    if (type == kMkWholeHighlightSlot)
      return;
    // The sprite in slot 0 may carry layers of other types too. Only its own frames are emptied;
    // dropping the sprite would take those layers with it.
    if (type == kMkWholeSlot && whole && whole->HasImages()) {
      whole->SetFrames({});
      return;
    }
    makeup->SetMakeupSprite(type, nullptr);
    return;
  }
  SharedRef<RenderComponent> current = makeup->GetMakeupSprite(type);
  SharedRef<MakeupGifComponent> sprite;
  // A sprite of the right class is reused. Anything else in the slot is replaced, but only once
  // the new sprite exists.
  if (dynamic_cast<MakeupGifComponent*>(current.get()))
    sprite = SharedRef<MakeupGifComponent>(
        static_cast<MakeupGifComponent*>(current.get()));
  if (!sprite) {
    if (type == static_cast<int32_t>(MakeupType::Eyeball))
      sprite = MakeupEyeballComponent::Create(context_.get());
    else
      sprite = MakeupGifComponent::Create(context_.get());
    if (!sprite)
      return;
    makeup->SetMakeupSprite(type, sprite);
  }
  sprite->SetFrameRate(MkFrameRateOf(fps));
  makeup->SetMakeupBlendMode(type, blend);
  sprite->SetFrames(images);
}

// Puts one type's pictures into the sprite shared by a slot, or takes them out when the list is
// empty, leaving the layers of other types in place.
void BeautyMediaEngine::UpdateMakeupLayer(
    MakeupComponent* makeup,
    int32_t type,
    int32_t slot,
    const std::vector<std::string>& images,
    int32_t blend,
    int32_t fps) {
  SharedRef<RenderComponent> current = makeup->GetMakeupSprite(slot);
  SharedRef<MakeupGifComponent> layers;
  if (dynamic_cast<MakeupGifComponent*>(current.get()))
    layers = SharedRef<MakeupGifComponent>(
        static_cast<MakeupGifComponent*>(current.get()));
  SharedRef<EyeBrowShapeComponent> brow =
      render_chain_ ? render_chain_->FindStep<EyeBrowShapeComponent>()
                    : nullptr;
  if (!images.empty()) {
    // Drops the sprite an earlier picture may have put in the type's own slot, so that the type is
    // not drawn both as sprite and as layer.
    makeup->SetMakeupSprite(type, nullptr);
    if (!layers) {
      layers = MakeupGifComponent::Create(context_.get());
      if (!layers)
        return;
      makeup->SetMakeupSprite(slot, layers);
    }
    layers->SetFrameRate(MkFrameRateOf(fps));
    layers->SetLayerImages(type, fps, blend, images);
    makeup->SetMakeupBlendMode(slot, blend);
    // The slot serves several types, so its own strength goes back to full; a single layer's
    // strength is set through SetLayerAlpha.
    makeup->SetMakeupFemaleAlpha(slot, 1.f);
    makeup->SetMakeupMaleAlpha(slot, 1.f);
    if (type == kMkBrow) {
      // The shape step is made with the first brow layer and stays in the chain afterwards;
      // clearing the brow only makes it inactive.
      if (!brow && render_chain_) {
        brow = CreateRef<EyeBrowShapeComponent>(context_.get(), alg_engine_);
        if (brow)
          render_chain_->AddStepWithKey(brow, kChainKeyEyeBrowShape);
      }
      if (brow) {
        brow->SetActive(true);
        brow->SetEyebrowType(makeup->eyebrow_type);
        brow->SetEyebrowParamPath(images[0]);
        brow->SetDebugDraw(0);
      }
    }
    return;
  }
  // These two types are the shared slots themselves, and emptying them here would remove the
  // layers of other types.
  if (type == kMkWholeSlot || type == kMkWholeHighlightSlot)
    return;
  makeup->SetMakeupSprite(type, nullptr);
  if (layers) {
    // Only a sprite that lost this layer goes: the whole-highlight sprite
    // keeps its own images when a layer it never held is cleared (a reset
    // of types 0..9 must not take type 10 with it).
    const bool held = !layers->GetLayer(type)->paths.empty();
    layers->ClearLayer(type);
    if (held && !layers->HasImages())
      makeup->SetMakeupSprite(slot, nullptr);
  }
  // Only the main slot's update may switch the shape off. The highlight update often comes with an
  // empty list right after a main picture was set, and would undo its activation.
  if (type == kMkBrow && slot == kMkWholeSlot && brow)
    brow->SetActive(false);
}

void BeautyMediaEngine::SetMakeupAlpha(int32_t type, float alpha) {
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->OnMakeupAlphaChanged(type, false, alpha);
  // A slot a package holds draws the application's strength now, and keeps
  // it for when the slot comes back to the application.
  if (auto held = held_makeup_slots_.find(type);
      held != held_makeup_slots_.end()) {
    held->second.app.female_alpha = alpha;
  }
  if (SharedRef<MakeupComponent> makeup = GetMakeupComponent()) {
    makeup->SetMakeupFemaleAlpha(type, alpha);
    // Layers exist for types 0..9 only; 10 is a slot, never a layer.
    if (type >= 0 && type < kMkWholeHighlightSlot) {
      // The type may be drawn as a layer in either shared sprite, where the strength of its own
      // slot does not apply, so both are told.
      for (int32_t slot : {kMkWholeSlot, kMkWholeHighlightSlot}) {
        if (auto* layers = dynamic_cast<MakeupGifComponent*>(
                makeup->GetMakeupSprite(slot).get())) {
          layers->SetLayerAlpha(type, alpha);
        }
      }
    }
  }
  MARLO_LOG(3, "SetMakeupAlpha:%d female:%f", type, alpha);
}

// The male strength goes to the slot and to the held record only; layers get their strength from
// SetMakeupAlpha.
void BeautyMediaEngine::SetMakeupAlphaMale(int32_t type, float alpha) {
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->OnMakeupAlphaChanged(type, true, alpha);
  if (auto held = held_makeup_slots_.find(type);
      held != held_makeup_slots_.end()) {
    held->second.app.male_alpha = alpha;
  }
  if (SharedRef<MakeupComponent> makeup = GetMakeupComponent())
    makeup->SetMakeupMaleAlpha(type, alpha);
  MARLO_LOG(3, "SetMakeupAlpha:%d male:%f", type, alpha);
}

}  // namespace marlo
