// Views that draw their texture through an effect program with up to four
// extra image textures; the camera view first draws application textures
// and the player view a video frame into a texture of their own, which a
// processor callable may replace before the effect.
#ifndef RENDER_EFFECT_VIEW_H_
#define RENDER_EFFECT_VIEW_H_

#include <cstdint>
#include <memory>

#include "render/content_views.h"
#include "render/gpu_filter.h"
#include "render/view.h"

namespace avcore {

class EffectView : public View {
 public:
  EffectView(int32_t id, int32_t layer);
  ~EffectView() override;

  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;
  // Texture-coordinate variant of the default vertex program.
  virtual bool isFlipVertical() { return false; }
  virtual bool isFlipHorizontal() { return false; }
  virtual bool isFlipBoth() { return false; }

  bool has_program() const { return effect_program_ != nullptr; }
  bool pending() const { return pending_ != nullptr; }
  // Whether an effect of the application's (its own programs or textures)
  // is set, drawn or waiting for the next draw.
  bool has_custom_effect() const;

  static const char kDefaultFragmentSource[];
  // The default vertex program for a texture-coordinate expression.
  static std::string DefaultVertexSource(const char* coordinate);

 protected:
  void DeleteResources();

  std::unique_ptr<ShaderProgram> effect_program_;
  uint32_t extra_textures_[4] = {0, 0, 0, 0};
  int32_t extra_count_ = 0;
  std::unique_ptr<EffectOperation> pending_;
  bool custom_effect_ = false;
};

class CameraView : public EffectView {
 public:
  CameraView(int32_t id, int32_t layer);

  void setProgramRegistry(ShaderRegistry* registry) override;
  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;

  AdaptView& inner() { return filter_.view(); }

 private:
  GPUFilter<AdaptView, false> filter_;
  TextureProcessor processor_;
};

class PlayerView2 : public EffectView {
 public:
  PlayerView2(int32_t id, int32_t layer);

  void setProgramRegistry(ShaderRegistry* registry) override;
  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;
  bool fixAspect() override { return true; }
  bool isFlipVertical() override { return true; }

  VideoView& inner() { return filter_.view(); }

  // Handed to the processor with each texture.
  struct SideData {
    bool flag = false;
    uint8_t head[16] = {};
    uint8_t body[544] = {};
  };
  const SideData& side_data() const { return side_data_; }

 private:
  GPUFilter<VideoView, false> filter_;
  TextureProcessor processor_;
  SideData side_data_;
};

}  // namespace avcore

#endif  // RENDER_EFFECT_VIEW_H_
