// Face makeup: eleven slots, one per makeup type, each an artwork sprite
// with a blend mode and an opacity for female and for male faces. For
// every slot with a sprite a makeup observer asks the fitting algorithm
// for that type's face mesh; the meshes arrive once per frame and every
// slot's sprite is drawn over the frame with them. A device that reads the
// frame buffer in the shader blends each slot in place; otherwise slots of
// the same blend mode and opacity are drawn into layer targets (up to
// seven) and composed over the frame in one pass.
//
//   auto makeup = MakeupComponent::Create(context, alg_engine);
//   auto lips = MakeupGifComponent::Create(context);
//   lips->SetFrames({"lips.png"});
//   makeup->SetMakeupSprite(3, lips);
//   makeup->SetMakeupBlendMode(3, 3);          // multiply
//   makeup->SetMakeupFemaleAlpha(3, 0.8f);
//   chain->AddStepWithKey(makeup, 30);
#ifndef MARLO_COMPONENT_MAKEUP_COMPONENT_H_
#define MARLO_COMPONENT_MAKEUP_COMPONENT_H_

#include <stdint.h>

#include <array>
#include <vector>

#include "marlo/component/draw_components.h"
#include "marlo/component/morph3d_component.h"
#include "marlo/component/sprite_component.h"

namespace marlo {
namespace algorithm {
class AlgEngine;
class Face3dData;
}  // namespace algorithm

enum class MakeupType : int32_t {
  Whole = 0,
  Highlight = 1,
  Eyeball = 2,
  Mouth = 3,
  Wocan = 4,
  Eyebrow = 5,
  Blush = 6,
  Eyeshadow = 7,
  Eyeliner = 8,
  Eyelash = 9,
  WholeHighlight = 10,
};

struct MakeupSlot {
  int32_t blend_mode = 0;
  float female_alpha = 0.f;
  bool registered = false;
  SharedRef<RenderComponent> sprite;
  float male_alpha = 0.2f;
  // The fitting algorithm's record, valid only in the frame it arrived.
  algorithm::Face3dData* face_data = nullptr;
};

class MakeupComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(MakeupComponent, SpriteComponent)

 public:
  static constexpr int32_t kSlotCount = 11;
  static constexpr int32_t kLayerCount = 7;
  static constexpr int32_t kDefaultEyebrowType = 21;
  static constexpr int32_t kMorphTargetSize = 1027;
  // The highlight is drawn under the whole-face makeup.
  static constexpr int32_t kDrawOrder[kSlotCount] = {1, 0, 2, 3, 4, 5,
                                                     6, 7, 8, 9, 10};

  static SharedRef<MakeupComponent> Create(
      CommonEntry* context,
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  explicit MakeupComponent(const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~MakeupComponent() override;

  void Update() override;
  void SetEnabled(bool on) override;
  // Enabled and some slot holds a mesh for this frame.
  bool IsEnabled() const override;
  void Draw(const Mat4& mvp) override;

  // Types outside 0..10 address no slot: ignored with a line.
  void SetMakeupSprite(int32_t type, const SharedRef<RenderComponent>& sprite);
  SharedRef<RenderComponent> GetMakeupSprite(int32_t type) const;
  void SetMakeupBlendMode(int32_t type, int32_t mode);
  void SetMakeupFemaleAlpha(int32_t type, float alpha);
  void SetMakeupMaleAlpha(int32_t type, float alpha);
  // Null outside 0..10.
  const MakeupSlot* GetSlot(int32_t type) const;

  // False for eye shadow, eyeliner and eyelash, which are composed first.
  static bool IsNonEyeMakeupType(int32_t type);

  // The fitting algorithm's delivery for slot `type`.
  void OnFaceData(int32_t type, algorithm::Face3dData* data);

  // Written directly by the effects API layer: draw every mesh's outline.
  bool show_lines = false;
  // Written by the engine core with the eyebrow makeup; it hands it to the
  // eyebrow shape.
  int32_t eyebrow_type = kDefaultEyebrowType;

  // Tests and benchmarks.
  bool HasFramebufferFetch() const { return framebuffer_fetch_; }
  int LayersDrawnForTesting() const { return layers_drawn_; }
  int AlphaUploadsForTesting() const { return alpha_uploads_; }
  int ShaderBuildsForTesting() const { return shader_builds_; }
  Morph3dComponent* MorphForTesting() const { return morph_.get(); }
  DrawLinesComponent* LinesForTesting() const { return lines_.get(); }

 protected:
  bool Init() override;

 private:
  static bool ValidType(int32_t type) { return type >= 0 && type < kSlotCount; }
  static bool HasMesh(const MakeupSlot& slot);
  bool Drawable(const MakeupSlot& slot) const;
  bool RegisterSlot(int32_t type);
  void ReRegisterAll();
  void DrawSlot(int32_t type, bool as_layer, const Mat4& mvp);
  void DrawMorph(MakeupSlot& slot, bool as_layer, const Mat4& mvp);
  // Puts the arrays into the sprite's vertex data (made when missing);
  // false when there is no device or the buffers cannot be made.
  bool UploadMesh(RenderComponent* sprite,
                  const float* positions,
                  size_t position_floats,
                  const float* coords,
                  size_t coord_floats,
                  const int16_t* indices,
                  size_t index_count,
                  bool with_alpha);
  void UseLayerPipeline(RenderComponent* sprite);
  void DrawLayers(const Mat4& mvp);
  void BuildMultiBlend(int32_t count);
  void DrawLines();
  void ForgetAlphaArray();
  void AddLines(const algorithm::Face3dData& data);

  std::array<MakeupSlot, kSlotCount> slots_;
  SharedRef<RHIRenderPipelineDesc> layer_desc_;
  SharedRef<RHIRenderPipelineState> layer_state_;
  SharedRef<RHIRenderPipelineDesc> multi_desc_;
  SharedRef<RHIRenderPipelineState> multi_state_;
  SharedRef<RHIRenderPipelineDesc> default_desc_;
  SharedRef<RHIRenderPipelineState> default_state_;
  SharedRef<Morph3dComponent> morph_;
  SharedRef<DrawLinesComponent> lines_;
  bool framebuffer_fetch_ = true;
  int32_t layer_blend_[kLayerCount] = {0, 0, 0, 0, 0, 0, 0};
  float layer_alpha_[kLayerCount] = {0, 0, 0, 0, 0, 0, 0};
  SharedRef<RHIRenderTarget> layer_targets_[kLayerCount];
  int32_t multi_count_ = 0;
  bool shader_dirty_ = true;
  bool alphas_dirty_ = true;
  // A slot whose delivery was refused says so once until it recovers.
  bool refused_[kSlotCount] = {};
  std::vector<float> morph_coords_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  int layers_drawn_ = 0;
  int alpha_uploads_ = 0;
  int shader_builds_ = 0;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_MAKEUP_COMPONENT_H_
