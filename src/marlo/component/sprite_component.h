// The textured quad most effects are built on: input textures with their
// binding slots, the texture rectangle, anchor, flips and rotation mode,
// and the four vertices drawn as a triangle strip with the matrix the node
// hands it.
//
//   auto sprite = CreateRef<SpriteComponent>(engine);  // default shaders
//   sprite->SetTexture(texture);      // rectangle and size follow it
//   node->AddComponent(sprite);
//
// Vertices are recomputed and uploaded only when something changed.
#ifndef MARLO_COMPONENT_SPRITE_COMPONENT_H_
#define MARLO_COMPONENT_SPRITE_COMPONENT_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/component/render_component.h"

namespace marlo {

struct SpriteVertex {
  float x = 0, y = 0, u = 0, v = 0;
};

class SpriteComponent : public RenderComponent {
  MARLO_COMPONENT_TYPE(SpriteComponent, RenderComponent)

 public:
  enum Flags : uint8_t {
    // The quad covers clip space; while the rectangle starts at (0, 0) its
    // size follows the texture at draw time.
    kFullFrame = 0x01,
    kVerticesDirty = 0x02,
    kTexCoordsDirty = 0x04,
    kPositionsDirty = 0x08,
    kRefreshOnDraw = 0x10,
    // A new texture keeps the current rectangle.
    kCustomRect = 0x20,
    // The vertex data is a mesh its owner uploads: the quad never goes
    // into it.
    kExternalVertices = 0x40,
  };
  enum RenderFlags : uint8_t { kFlipX = 0x01, kFlipY = 0x02 };

  SpriteComponent();

  void Draw(const Mat4& mvp) override;

  // Binds at `index` under `name` (a binding of the same index and name
  // gets the texture); with `update_rect`, applies `rect` and its size.
  virtual void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                                  uint8_t index,
                                  bool update_rect,
                                  const Rect& rect,
                                  const char* name);
  virtual void SetRenderFlags(uint8_t flags);
  virtual void OnSizeChanged(const SSize& size) {}

  void SetTexture(const SharedRef<RHITexture2D>& texture,
                  const char* name = nullptr);
  void SetTextureAutoRect(const SharedRef<RHITexture2D>& texture,
                          bool auto_rect,
                          const char* name = nullptr);
  void SetTextureWithCustomRect(const SharedRef<RHITexture2D>& texture,
                                const Rect& rect,
                                const char* name = nullptr);
  void SetTextureAt(const SharedRef<RHITexture2D>& texture,
                    uint8_t index,
                    const char* name = nullptr);
  // Empty when no binding has that index.
  SharedRef<RHITexture2D> GetTexture(uint8_t index) const;
  const std::vector<RHITextureBinding>& GetTextureBindings() const {
    return bindings_;
  }

  void SetTextureRect(const Rect& rect, bool apply_size = true);
  const Rect& GetTextureRect() const { return rect_; }
  // Refuses (one line) a non-positive area; equal width and height change
  // nothing.
  void SetSize(const SSize& size);
  const SSize& GetSize() const { return size_; }
  void SetFlipX(bool on);
  void SetFlipY(bool on);
  bool IsFlipY() const { return render_flags_ & kFlipY; }
  uint8_t GetRenderFlags() const { return render_flags_; }
  void SetRotationMode(int32_t mode);
  int32_t GetRotationMode() const { return rotation_mode_; }
  void SetRefreshOnDraw(bool on);
  void SetExternalVertices(bool on);
  void SetFullFrame(bool on);
  void SetAnchor(float x, float y);
  uint8_t GetFlags() const { return flags_; }
  const Vec2& GetAnchor() const { return anchor_; }
  const SpriteVertex* GetVertices() const { return vertices_; }

  // Takes the rectangle from the texture when asked, then UpdateVertices.
  void RefreshFromTexture();
  // Recomputes what the flags ask for and uploads a changed quad.
  void UpdateVertices();

 protected:
  bool Init() override;

 private:
  void ApplyRect(const Rect& rect, bool apply_size);
  SSize TextureSize() const;

  std::vector<RHITextureBinding> bindings_;
  SSize size_;
  uint8_t flags_ = 0x1F;
  int32_t rotation_mode_ = 0;
  SpriteVertex vertices_[4];
  Rect rect_;
  Vec2 anchor_{0.5f, 0.5f};
  uint8_t render_flags_ = 0;
};

// The matrix a component draws a child sprite of its own with: identity.
Mat4 GetDefaultSpriteDrawParams();

}  // namespace marlo

#endif  // MARLO_COMPONENT_SPRITE_COMPONENT_H_
