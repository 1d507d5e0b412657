// Artwork of the makeup slots. MakeupGifComponent is an animated image that
// can instead hold one image sequence per makeup type (a layer, with its
// blend type and opacity) and composes the current frame of its mouth,
// eyebrow, eye shadow, eyeliner and eyelash layers into one texture, so
// that several makeup types share one slot and one mesh.
// MakeupEyeballComponent draws coloured contact lenses: its frame is
// blended with what the frame buffer already holds, inside the blurred eye
// mask that the fitting algorithm delivers with the mesh.
//
//   auto mouth = MakeupGifComponent::Create(context);
//   mouth->SetLayerImages(3, 20, 15, {"lips.png"});
//   mouth->SetLayerAlpha(3, 0.8f);
//   makeup->SetMakeupSprite(0, mouth);
#ifndef MARLO_COMPONENT_MAKEUP_GIF_COMPONENT_H_
#define MARLO_COMPONENT_MAKEUP_GIF_COMPONENT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/component/image_components.h"

namespace marlo {
namespace algorithm {
class Face3dData;
class Face3DExtraInfo;
}  // namespace algorithm

struct MakeupLayer {
  int32_t blend_type = 0;
  float alpha = 0.f;
  int32_t frame_rate = 1;
  std::vector<std::string> paths;
  std::vector<SharedRef<RHITexture2D>> textures;
};

class MakeupGifComponent : public GifComponent {
  MARLO_COMPONENT_TYPE(MakeupGifComponent, GifComponent)

 public:
  static constexpr int32_t kLayerCount = 11;
  static constexpr int32_t kComposeSize = 1027;

  static SharedRef<MakeupGifComponent> Create(CommonEntry* context);
  ~MakeupGifComponent() override;

  void UpdateTexture() override;
  int32_t GetFrameCount() const override;
  // The slot's mesh is already this sprite's vertex data; the mesh record
  // itself is not needed here.
  virtual void DrawWithFaceData(algorithm::Face3dData* data, float alpha);

  // Layers outside 0..10 are ignored with a line.
  void SetLayerImages(int32_t layer,
                      int32_t frame_rate,
                      int32_t blend_type,
                      const std::vector<std::string>& paths);
  void SetLayerAlpha(int32_t layer, float alpha);
  void ClearLayer(int32_t layer);
  bool HasImages() const { return has_images_; }
  // Null outside 0..10.
  const MakeupLayer* GetLayer(int32_t layer) const;

  // Mouth, eyebrow, eye shadow, eyeliner and eyelash: the types the
  // compose draws.
  static bool IsLayeredMakeupType(int32_t type);
  // 0 for lab mixing or no visible layer, 1 for multiplying, else 2: how
  // the compose combines the layers, from the first visible one.
  int32_t GetMergeType() const;

  // Tests.
  int ComposeCountForTesting() const { return compose_count_; }
  const SharedRef<SpriteComponent>& EyeSpriteForTesting() const {
    return eye_sprite_;
  }
  const SharedRef<SpriteComponent>& AllSpriteForTesting() const {
    return all_sprite_;
  }

 private:
  // Image `frame` of the layer, image 0 past its end; loaded once and
  // cached. Null when the layer has none or it does not load.
  SharedRef<RHITexture2D> LayerTexture(int32_t layer, int32_t frame);
  void RecomputeHasImages();
  void Compose(int32_t frame);

  MakeupLayer layers_[kLayerCount];
  bool has_images_ = false;
  SharedRef<RHIRenderTarget> compose_target_;
  SharedRef<SpriteComponent> eye_sprite_;
  SharedRef<SpriteComponent> all_sprite_;
  int compose_count_ = 0;
};

class MakeupEyeballComponent : public MakeupGifComponent {
  MARLO_COMPONENT_TYPE(MakeupEyeballComponent, MakeupGifComponent)

 public:
  static constexpr float kMaskTexelOffset = 0.0013888889f;  // 1 / 720
  static constexpr char kMaskTargetName[] = "eyeball-mask";

  static SharedRef<MakeupEyeballComponent> Create(CommonEntry* context);
  ~MakeupEyeballComponent() override;

  void Draw(const Mat4& mvp) override;
  void BuildPipeline() override;
  // Eyeball artwork is never layered.
  void UpdateTexture() override { GifComponent::UpdateTexture(); }
  void DrawWithFaceData(algorithm::Face3dData* data, float alpha) override;

  float GetAlpha() const { return eyeball_alpha_; }
  // Tests.
  int MaskPassCountForTesting() const { return mask_passes_; }
  const SharedRef<SpriteComponent>& ComposeSpriteForTesting() const {
    return compose_;
  }

 private:
  float eyeball_alpha_ = 0.f;
  SharedRef<algorithm::Face3DExtraInfo> mask_info_;
  SharedRef<SpriteComponent> compose_;
  SharedRef<SpriteComponent> mask_blur_;
  int mask_passes_ = 0;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_MAKEUP_GIF_COMPONENT_H_
