/*
 * Draws animated makeup artwork and contact-lens artwork through off-screen passes. Setters store
 * image lists and opacities per layer and mark the texture dirty; the next UpdateTexture loads the
 * images for the current frame and merges them in two passes, first the eye group, then mouth,
 * brow and eye result together. The merged texture becomes the sprite's own texture, so drawing is
 * the same as for a plain animated image. The eyeball variant skips layering and works at draw
 * time: it copies the frame drawn so far, renders the lens apart, blurs the eye mask if there is
 * one, and writes the combination back over the viewport.
 */
#include "marlo/component/makeup_gif_component.h"

#include <math.h>

#include <string>
#include <utility>

#include "marlo/algorithm/alg_result_data.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/rhi_draw.h"

namespace marlo {

namespace {

// These numbers serve both as makeup types and as indices into layers_, so they must stay below
// kLayerCount (11).
constexpr int32_t kMgMouth = 3;
constexpr int32_t kMgEyebrow = 5;
constexpr int32_t kMgEyeshadow = 7;
constexpr int32_t kMgEyeliner = 8;
constexpr int32_t kMgEyelash = 9;
constexpr int32_t kMgBlendMultiply = 3;
constexpr int32_t kMgBlendLabMix = 31;
constexpr PixelFormat kMgRgba = 2;
constexpr uint32_t kMgOneMinusSrcAlpha = 0x303;
constexpr char kMgPassVertex[] = "TexturePosition.vert.marlo";
constexpr char kMgEyeFragment[] = "MakeupComposeEye.frag.marlo";
constexpr char kMgAllFragment[] = "MakeupComposeAll.frag.marlo";
constexpr char kMgEyeballVertex[] = "TexturePositionMVP.vert.marlo";
constexpr char kMgEyeballFragment[] = "Makeup_eyeball.frag.marlo";
constexpr char kMgMaskBlurFragment[] = "Makeup_maskBlur.frag.marlo";
constexpr char kMgPlainFragment[] = "Opcity.frag.marlo";

bool MgValidLayer(int32_t layer) {
  return layer >= 0 && layer < MakeupGifComponent::kLayerCount;
}

// Returns a non-owning pointer, or null when the context is not an Engine. Callers give up their
// pass on null.
RenderTargetCache* MgCacheOf(CommonEntry* context) {
  Engine* engine = dynamic_cast<Engine*>(context);
  return engine ? engine->GetRenderTargetCache().get() : nullptr;
}

// A full-target pass sprite of two shader files.
SharedRef<SpriteComponent> MgPassSprite(CommonEntry* context,
                                        const char* vertex,
                                        const char* fragment) {
  SharedRef<SpriteComponent> sprite = CreateRef<SpriteComponent>(context);
  if (!sprite)
    return nullptr;
  sprite->SetShaders(vertex, fragment);
  sprite->SetFullFrame(true);
  // Source factor one and destination factor zero make the pass overwrite its target instead of
  // blending with it.
  sprite->SetBlendFunc(1, 0);
  return sprite;
}

}  // namespace

SharedRef<MakeupGifComponent> MakeupGifComponent::Create(CommonEntry* context) {
  return CreateRef<MakeupGifComponent>(context);
}

MakeupGifComponent::~MakeupGifComponent() {
  compose_target_ = nullptr;
  for (MakeupLayer& layer : layers_) {
    layer.textures.clear();
    layer.paths.clear();
  }
}

bool MakeupGifComponent::IsLayeredMakeupType(int32_t type) {
  return type == kMgMouth || type == kMgEyebrow || type == kMgEyeshadow ||
         type == kMgEyeliner || type == kMgEyelash;
}

const MakeupLayer* MakeupGifComponent::GetLayer(int32_t layer) const {
  return MgValidLayer(layer) ? &layers_[layer] : nullptr;
}

// A layer counts as soon as its path list is non-empty, whether or not its images load. The flag
// decides in UpdateTexture between composing and the plain animated image, so it has to be
// refreshed after any change to a path list.
void MakeupGifComponent::RecomputeHasImages() {
  has_images_ = false;
  for (const MakeupLayer& layer : layers_)
    has_images_ = has_images_ || !layer.paths.empty();
}

void MakeupGifComponent::SetLayerImages(int32_t layer,
                                        int32_t frame_rate,
                                        int32_t blend_type,
                                        const std::vector<std::string>& paths) {
  if (!MgValidLayer(layer)) {
    MARLO_LOG(5, "MakeupGifComponent: layer %d ignored", layer);
    return;
  }
  MakeupLayer& l = layers_[layer];
  // An identical list returns here, which keeps the textures already loaded and avoids restarting
  // the animation.
  if (paths == l.paths)
    return;
  // Layers replace the component's own image sequence, so its frames are dropped first. Otherwise
  // they would still count in GetFrameCount.
  SetFrames({});
  l.frame_rate = frame_rate;
  l.blend_type = blend_type;
  l.paths = paths;
  // The texture list runs parallel to the paths: LayerTexture uses one index for both. The null
  // entries are filled on first use.
  l.textures.assign(paths.size(), nullptr);
  RecomputeHasImages();
  // The count now includes the layers, so it is zero only when no layer has paths left. In that
  // case there is no frame 0 to go back to.
  if (GetFrameCount() != 0) {
    SetFrame(0);
    texture_dirty_ = true;
  }
}

void MakeupGifComponent::SetLayerAlpha(int32_t layer, float alpha) {
  if (!MgValidLayer(layer)) {
    MARLO_LOG(5, "MakeupGifComponent: layer %d ignored", layer);
    return;
  }
  const float old = layers_[layer].alpha;
  layers_[layer].alpha = alpha;
  // The new value is stored in any case, but only a step above 0.01 asks for a new compose. Going
  // from 0.80 to 0.805 by itself leaves the current texture in place.
  if (fabsf(alpha - old) > 0.01f)
    texture_dirty_ = true;
}

void MakeupGifComponent::ClearLayer(int32_t layer) {
  if (!MgValidLayer(layer) || layers_[layer].paths.empty())
    return;
  layers_[layer].paths.clear();
  layers_[layer].textures.clear();
  SetFrames({});
  RecomputeHasImages();
  // With other layers left, the animation restarts at frame 0 and they are composed again without
  // this one. With none left, UpdateTexture falls back to the plain animated image.
  if (has_images_) {
    SetFrame(0);
    texture_dirty_ = true;
  }
}

// The longest sequence sets the length. With a 1-image mouth and a 12-image eyelash the result is
// 12, and LayerTexture repeats the mouth's image 0 for the later frames.
int32_t MakeupGifComponent::GetFrameCount() const {
  size_t most = 0;
  for (const MakeupLayer& layer : layers_)
    most = layer.paths.size() > most ? layer.paths.size() : most;
  const int32_t gif = GifComponent::GetFrameCount();
  return static_cast<int32_t>(most) > gif ? static_cast<int32_t>(most) : gif;
}

// Neither argument is used. Opacity is set per layer through SetLayerAlpha and is already part of
// the composed texture.
void MakeupGifComponent::DrawWithFaceData(algorithm::Face3dData* data,
                                          float alpha) {
  Draw(GetDefaultSpriteDrawParams());
}

// Layers are tried in index order and the first with a non-zero alpha decides for the whole
// compose. Alpha starts at 0, so a layer has no say until it is given one. Blend type 31 gives 0,
// 3 gives 1, and another value such as 15 gives 2.
int32_t MakeupGifComponent::GetMergeType() const {
  for (const MakeupLayer& layer : layers_) {
    if (layer.alpha == 0.f)
      continue;
    if (layer.blend_type == kMgBlendLabMix)
      return 0;
    return layer.blend_type == kMgBlendMultiply ? 1 : 2;
  }
  return 0;
}

SharedRef<RHITexture2D> MakeupGifComponent::LayerTexture(int32_t layer,
                                                         int32_t frame) {
  MakeupLayer& l = layers_[layer];
  if (l.paths.empty())
    return nullptr;
  // The cast turns a negative frame into a huge index, so it too ends up at image 0.
  const size_t i = static_cast<size_t>(frame) < l.paths.size() ? frame : 0;
  if (l.paths[i].empty())
    return nullptr;
  // A failed load leaves the entry null, so the next compose that needs this image tries again and
  // logs again.
  if (!l.textures[i]) {
    l.textures[i] = LoadTexture(l.paths[i]);
    if (!l.textures[i]) {
      MARLO_LOG(5, "MakeupGifComponent: can not load %s", l.paths[i].c_str());
    }
  }
  return l.textures[i];
}

void MakeupGifComponent::UpdateTexture() {
  if (!texture_dirty_)
    return;
  if (!has_images_) {
    GifComponent::UpdateTexture();
    return;
  }
  const int32_t frame = GetCurrentFrame();
  // Without a current frame the dirty flag stays set, so the compose happens on a later call.
  if (frame < 0)
    return;
  Compose(frame);
  texture_dirty_ = false;
}

void MakeupGifComponent::Compose(int32_t frame) {
  RenderTargetCache* cache = MgCacheOf(GetContext());
  if (!cache)
    return;
  ++compose_count_;
  const int32_t merge = GetMergeType();
  const SharedRef<RHITexture2D> shadow = LayerTexture(kMgEyeshadow, frame);
  const SharedRef<RHITexture2D> liner = LayerTexture(kMgEyeliner, frame);
  const SharedRef<RHITexture2D> lash = LayerTexture(kMgEyelash, frame);
  const SharedRef<RHITexture2D> mouth = LayerTexture(kMgMouth, frame);
  const SharedRef<RHITexture2D> brow = LayerTexture(kMgEyebrow, frame);
  const SSize size{kComposeSize, kComposeSize, 1};
  const std::string tag = std::to_string(merge);
  // A missing texture gets alpha 0 whatever its layer says. This matters because slot 0 may be
  // filled with another layer's image.
  auto alpha_of = [this](int32_t layer, const SharedRef<RHITexture2D>& t) {
    return t ? layers_[layer].alpha : 0.f;
  };

  // The eye group first: shadow, then liner, then lash.
  SharedRef<RHIRenderTarget> eye_target;
  SharedRef<RHITexture2D> eye;
  // Slot 0 takes the first image present, so it is never empty when the pass runs. With only an
  // eyeliner, slots 0 and 1 both hold it, while shadow_alpha is 0 and liner_alpha carries the real
  // opacity.
  const SharedRef<RHITexture2D>& eye_first =
      shadow ? shadow : (liner ? liner : lash);
  if (eye_first) {
    eye_target = cache->Acquire(size, tag, kMgRgba);
    if (!eye_sprite_)
      eye_sprite_ = MgPassSprite(GetContext(), kMgPassVertex, kMgEyeFragment);
    if (eye_target && eye_sprite_) {
      eye_sprite_->SetTexture(eye_first);
      eye_sprite_->SetTextureAt(liner, 1);
      eye_sprite_->SetTextureAt(lash, 2);
      eye_sprite_->SetUniform(UniformValue::FromFloat(
          "shadow_alpha", alpha_of(kMgEyeshadow, shadow)));
      eye_sprite_->SetUniform(
          UniformValue::FromFloat("liner_alpha", alpha_of(kMgEyeliner, liner)));
      eye_sprite_->SetUniform(
          UniformValue::FromFloat("lash_alpha", alpha_of(kMgEyelash, lash)));
      eye_sprite_->SetUniform(UniformValue::FromInt("merge_type", merge));
      // The target comes from a shared cache and may hold earlier content, so it starts out
      // transparent.
      eye_target->SetClearColor(Color4{0, 0, 0, 0});
      eye_target->Begin();
      eye_sprite_->Draw(GetDefaultSpriteDrawParams());
      eye_target->End();
      eye = eye_target->GetTexture();
    }
  }

  // Same fallback as for the eye group. If the eye pass could not run, eye is null and mouth and
  // brow are still composed.
  const SharedRef<RHITexture2D>& all_first =
      mouth ? mouth : (brow ? brow : eye);
  if (!all_first)
    return;
  // Acquired once and kept, because its texture stays in use as the sprite's texture between
  // composes. The eye target is needed only during this call and is released on return.
  if (!compose_target_)
    compose_target_ = cache->Acquire(size, tag, kMgRgba);
  if (!all_sprite_)
    all_sprite_ = MgPassSprite(GetContext(), kMgPassVertex, kMgAllFragment);
  if (!compose_target_ || !all_sprite_)
    return;
  all_sprite_->SetTexture(all_first);
  all_sprite_->SetTextureAt(brow, 1);
  all_sprite_->SetTextureAt(eye, 2);
  all_sprite_->SetUniform(
      UniformValue::FromFloat("mouth_alpha", alpha_of(kMgMouth, mouth)));
  all_sprite_->SetUniform(
      UniformValue::FromFloat("brow_alpha", alpha_of(kMgEyebrow, brow)));
  // The eye layers' opacities were already passed to the eye pass, so its result goes in at full
  // strength.
  all_sprite_->SetUniform(
      UniformValue::FromFloat("eye_alpha", eye ? 1.f : 0.f));
  all_sprite_->SetUniform(UniformValue::FromInt("merge_type", merge));
  compose_target_->SetClearColor(Color4{0, 0, 0, 0});
  compose_target_->Begin();
  all_sprite_->Draw(GetDefaultSpriteDrawParams());
  compose_target_->End();
  // The pass sprites keep no cache texture bound between composes.
  all_sprite_->SetTextureAt(nullptr, 2);
  if (eye_sprite_)
    eye_sprite_->SetTextureAt(nullptr, 0);
  SetTexture(compose_target_->GetTexture());
}

// Eyeball.

SharedRef<MakeupEyeballComponent> MakeupEyeballComponent::Create(
    CommonEntry* context) {
  return CreateRef<MakeupEyeballComponent>(context);
}

MakeupEyeballComponent::~MakeupEyeballComponent() {
  mask_info_ = nullptr;
}

void MakeupEyeballComponent::BuildPipeline() {
  // The sprite pass draws the artwork alone (premultiplied) into a cleared
  // target; the compose puts it over the frame inside the eye mask.
  SetShaders(kMgEyeballVertex, kMgPlainFragment);
  SetBlendFunc(1, kMgOneMinusSrcAlpha);
  SetComposePass(true);
  // Created once and reused when the pipeline is rebuilt. It writes without blending, which is why
  // Draw must supply the existing frame as an input texture.
  if (!compose_) {
    compose_ = CreateRef<SpriteComponent>(GetContext());
    if (compose_) {
      compose_->SetShaders(kMgEyeballVertex, kMgEyeballFragment);
      compose_->SetFullFrame(true);
      compose_->SetBlendFunc(1, 0);
    }
  }
  pipeline_dirty_ = false;
}

// Draw takes only a matrix, so mask and opacity are handed over through members and must be set
// first. Null data means the lens is drawn without a mask.
void MakeupEyeballComponent::DrawWithFaceData(algorithm::Face3dData* data,
                                              float alpha) {
  mask_info_ = data ? data->mask_info : nullptr;
  eyeball_alpha_ = alpha;
  Draw(GetDefaultSpriteDrawParams());
}

void MakeupEyeballComponent::Draw(const Mat4& mvp) {
  // The mask belongs to this frame's delivery (its pixels are the
  // algorithm's): used by this draw only.
  SharedRef<algorithm::Face3DExtraInfo> mask_info = std::move(mask_info_);
  mask_info_ = nullptr;
  UpdateTexture();
  if (pipeline_dirty_)
    BuildPipeline();
  if (!IsComposePass()) {
    SpriteComponent::Draw(mvp);
    return;
  }
  auto* gl = dynamic_cast<GLDevice*>(device());
  RenderTargetCache* cache = MgCacheOf(GetContext());
  if (!gl || !cache || !compose_ || !GetTexture(0))
    return;
  // Both targets match the viewport in size, so the copied frame lines up pixel for pixel with the
  // later full-frame pass.
  const RHIViewport viewport = gl->GetStateManager().GetCurrentViewport();
  const SSize size{viewport.width, viewport.height, 1};
  if (size.width <= 0 || size.height <= 0)
    return;
  // Holds the frame drawn so far. It must be copied before the passes below, since the compose
  // overwrites the viewport.
  SharedRef<RHIRenderTarget> under = cache->Acquire(size, "", kMgRgba);
  SharedRef<RHIRenderTarget> art = cache->Acquire(size, "", kMgRgba);
  if (!under || !art ||
      !gl->CopyFramebufferToTexture(under->GetTexture(), viewport)) {
    return;
  }
  // The artwork is rendered at full opacity because eyeball_alpha_ is passed to the compose below.
  // Using it in both places would turn 0.5 into 0.25.
  SetUniform(UniformValue::FromFloat("u_alpha", 1.f));
  art->SetClearColor(Color4{0, 0, 0, 0});
  art->Begin();
  // Only this pass uses the caller's matrix, which places the lens. The compose covers the whole
  // viewport.
  SpriteComponent::Draw(mvp);
  art->End();
  compose_->SetTexture(under->GetTexture());
  compose_->SetTextureAt(art->GetTexture(), 1);
  SharedRef<RHIRenderTarget> mask_target;
  // Other kinds of extra info give null here and lead to an unmasked compose.
  auto* mask = dynamic_cast<algorithm::Face3dMaskInfo*>(mask_info.get());
  if (mask && mask->size.width > 0 && mask->size.height > 0) {
    // A reference into the mask object, valid because the local mask_info keeps that object alive
    // until Draw returns.
    SharedRef<RHITexture2D>& mask_texture = mask->GetTexture();
    mask_target = cache->Acquire({mask->size.width, mask->size.height, 1},
                                 kMaskTargetName, kMgRgba);
    if (!mask_blur_)
      mask_blur_ =
          MgPassSprite(GetContext(), kMgPassVertex, kMgMaskBlurFragment);
    if (mask_texture && mask_target && mask_blur_) {
      ++mask_passes_;
      mask_blur_->SetTexture(mask_texture);
      mask_blur_->SetUniform(
          UniformValue::FromFloat("texelWidthOffset", kMaskTexelOffset));
      mask_blur_->SetUniform(
          UniformValue::FromFloat("texelHeightOffset", kMaskTexelOffset));
      mask_target->Begin();
      mask_blur_->Draw(GetDefaultSpriteDrawParams());
      mask_target->End();
      compose_->SetTextureAt(mask_target->GetTexture(), 2);
      // The iris limits are scaled from 0..255 to 0..1 for the shader: 51 becomes 0.2 and 204
      // becomes 0.8.
      compose_->SetUniform(UniformValue::FromFloat(
          "mask_color_begin", static_cast<float>(mask->iris_low) / 255.f));
      compose_->SetUniform(UniformValue::FromFloat(
          "mask_color_end", static_cast<float>(mask->iris_high) / 255.f));
    } else {
      // A non-null mask_target is what switches masking on below, so it is reset when the blur did
      // not run and the target holds no mask.
      mask_target = nullptr;
    }
  }
  compose_->SetUniform(
      UniformValue::FromFloat("u_use_mask", mask_target ? 1.f : 0.f));
  if (!mask_target)
    compose_->SetTextureAt(nullptr, 2);
  compose_->SetUniform(UniformValue::FromFloat("u_alpha", eyeball_alpha_));
  compose_->Draw(GetDefaultSpriteDrawParams());
  // The compose sprite outlives this draw, so it lets go of the mask, which belongs to this frame
  // only.
  compose_->SetTextureAt(nullptr, 2);
}

}  // namespace marlo
