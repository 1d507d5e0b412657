// The blur steps other effect components create, feed and draw as
// intermediate passes. Each blurs its index 0 texture and draws nothing
// without one.
//
//   auto blur = CreateRef<MeanBlurComponent>(engine, /*direction_mode=*/2);
//   blur->SetTexture(frame);
//   blur->SetSize({90, 160, 0});    // offsets follow the size
//   target->Begin();
//   blur->Draw(Mat4::Identity());   // horizontal into a cache target,
//   target->End();                  // vertical into `target`
//
// Direction modes of the Gaussian and mean blurs: 0 one horizontal pass,
// 1 one vertical pass, 2 horizontal into an off-screen target then vertical
// (an inner sprite with the same program) into the caller's target.
// Intermediate targets come from the engine's render-target cache and are
// drawn over without clearing. GL thread only.
#ifndef MARLO_COMPONENT_BLUR_COMPONENTS_H_
#define MARLO_COMPONENT_BLUR_COMPONENTS_H_

#include <stdint.h>

#include <vector>

#include "marlo/component/sprite_component.h"

namespace marlo {

// A separable blur whose kernel is its fragment shader's; the base of the
// Gaussian and the mean blur, which differ in shader and step.
// It has no type identity of its own: both blurs are sprites to a look-up.
class DirectionalBlurComponent : public SpriteComponent {
 public:
  explicit DirectionalBlurComponent(int32_t direction_mode)
      : direction_mode_(direction_mode) {}
  ~DirectionalBlurComponent() override;

  void Draw(const Mat4& mvp) override;
  int32_t GetDirectionMode() const { return direction_mode_; }
  // The vertical pass of mode 2; empty in the other modes.
  const SharedRef<SpriteComponent>& GetInnerSprite() const { return inner_; }

 protected:
  bool InitWithShader(const char* fragment_shader);
  // Sends the own and the inner pass's step for a size of w × h.
  void SendOffsets(float width_offset, float height_offset);

 private:
  SharedRef<SpriteComponent> inner_;
  int32_t direction_mode_ = 0;
};

// One step is one texel: "texelWidthOffset" = 1 / w, "texelHeightOffset" =
// 1 / h.
class GaussianBlurComponent : public DirectionalBlurComponent {
  MARLO_COMPONENT_TYPE(GaussianBlurComponent, SpriteComponent)

 public:
  using DirectionalBlurComponent::DirectionalBlurComponent;
  void OnSizeChanged(const SSize& size) override;

 protected:
  bool Init() override;
};

// One step is 1/240 of the shorter side in both directions, whatever the
// resolution, so the blur covers the same part of the picture at any size.
class MeanBlurComponent : public DirectionalBlurComponent {
  MARLO_COMPONENT_TYPE(MeanBlurComponent, SpriteComponent)

 public:
  using DirectionalBlurComponent::DirectionalBlurComponent;
  void OnSizeChanged(const SSize& size) override;

 protected:
  bool Init() override;
};

// A box blur about `kernel size` pixels wide, in two passes (one box of
// 2r + 1 taps spaced c texels apart per direction) or, from 31 up, four
// (a 5-tap box of spacing c, then one of spacing 5c).
class FastBoxFilterComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(FastBoxFilterComponent, SpriteComponent)

 public:
  // Below 3 only the size is stored: the radii stay and nothing is drawn.
  void SetKernelSize(int32_t size);
  int32_t GetKernelSize() const { return kernel_size_; }
  float GetFirstRadius() const { return first_radius_; }
  float GetSecondRadius() const { return second_radius_; }
  bool IsSingleLevel() const { return single_level_; }
  // The tap spacing in texels for the current size and radii.
  float GetSpacing() const;

  void Draw(const Mat4& mvp) override;
  void OnSizeChanged(const SSize& size) override;

 protected:
  bool Init() override;

 private:
  // One pass of the box with `radius` and the given step; into `target`
  // (begun and ended here) or, when null, into the caller's with `mvp`.
  void Pass(float radius,
            float width_offset,
            float height_offset,
            const SharedRef<RHIRenderTarget>& target,
            const Mat4& mvp);

  bool single_level_ = false;
  int32_t kernel_size_ = 0;
  float first_radius_ = 0.f;
  float second_radius_ = 0.f;
  float texel_width_ = 0.f;
  float texel_height_ = 0.f;
};

// A box mean blur drawn only inside given rectangles of the frame; in skin
// mode 0 it is mixed over the frame by the shared skin mask. The vertex
// shader takes the rectangles' positions as they are: the matrix is unused.
class BoxSkinMeanBlurComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(BoxSkinMeanBlurComponent, SpriteComponent)

 public:
  struct BoxRect {
    float x = 0, y = 0, w = 0, h = 0;
  };

  BoxSkinMeanBlurComponent(int32_t skin_mode, int32_t radius)
      : skin_mode_(skin_mode), radius_(radius) {}

  // One step is `step` of the shorter side in both directions.
  void SetStep(float step);
  void UpdateStepOffset();
  // Rectangles in the coordinates of `frame`.
  void SetRects(const std::vector<BoxRect>& rects, const BoxRect& frame);
  // The quads of the rectangles: {x, y, u, v} per vertex, four per
  // rectangle, and their 16-bit indices.
  void BuildQuads(std::vector<float>* vertices,
                  std::vector<uint16_t>* indices) const;

  void Draw(const Mat4& mvp) override;
  void OnSizeChanged(const SSize& size) override;

 protected:
  bool Init() override;

 private:
  std::vector<BoxRect> rects_;
  BoxRect frame_;
  int32_t skin_mode_ = 0;
  int32_t radius_ = 0;
  float step_ = 0.f;
  // Quads the index buffer was made for: a larger list makes a new one.
  size_t quad_capacity_ = 0;
};

// The size a blur's offsets follow: the index 0 texture's when one is bound
// and the rectangle is custom, else the sprite's.
SSize BlurWorkingSize(const SpriteComponent& sprite);

}  // namespace marlo

#endif  // MARLO_COMPONENT_BLUR_COMPONENTS_H_
