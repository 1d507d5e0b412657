/*
 * Draws a textured quad and rebuilds its four vertices only when something they depend on has
 * changed. Setters store their value and raise dirty bits in `flags_`; Draw turns those bits into
 * new coordinates and positions, uploads them and commits one command with the bound textures. The
 * texture on unit 0 is the picture: its size scales the rectangle to coordinates, and without it
 * nothing is drawn. A subclass with its own shaders must set them before calling Init, which
 * otherwise installs the defaults.
 */
#include "marlo/component/sprite_component.h"

#include <string.h>

#include <utility>

#include "marlo/engine/logger.h"

namespace marlo {
namespace {

constexpr char kDefaultVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kDefaultFragmentShader[] = "TexturePosition.frag.marlo";
constexpr uint8_t kTriangleStrip = 4;

}  // namespace

SpriteComponent::SpriteComponent() {
  // Made without a context, which Init passes on to it later.
  SetDrawCommand(SharedRef<RHIDrawCommand>(
      new RHIDrawCommandArrays(kTriangleStrip, 0, 4)));
}

bool SpriteComponent::Init() {
  if (!GetPipelineDesc())
    SetShaders(kDefaultVertexShader, kDefaultFragmentShader);
  if (GetDrawCommand())
    GetDrawCommand()->InitWithContext(GetContext());
  return true;
}

// A binding is identified by unit and sampler name together, a null name counting as empty.
// Rebinding the same pair replaces the texture in place; the same unit under another name adds a
// second binding.
void SpriteComponent::SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                                         uint8_t index,
                                         bool update_rect,
                                         const Rect& rect,
                                         const char* name) {
  const std::string sampler = name ? name : "";
  bool bound = false;
  for (auto& binding : bindings_) {
    if (binding.unit == index && binding.name == sampler) {
      binding.texture = texture;
      bound = true;
      break;
    }
  }
  if (!bound)
    bindings_.push_back(RHITextureBinding{texture, sampler, index});
  if (update_rect)
    ApplyRect(rect, true);
}

void SpriteComponent::ApplyRect(const Rect& rect, bool apply_size) {
  // An equal rectangle leaves the size and the dirty bits alone, so setting same-sized textures
  // every frame costs no upload.
  if (rect.Equals(rect_))
    return;
  flags_ |= kTexCoordsDirty | kPositionsDirty;
  rect_ = rect;
  if (apply_size) {
    SetSize({static_cast<int32_t>(rect.width),
             static_cast<int32_t>(rect.height), 0});
  }
}

void SpriteComponent::SetTexture(const SharedRef<RHITexture2D>& texture,
                                 const char* name) {
  // A rectangle chosen by the caller survives a change of texture; otherwise it follows the new
  // texture's size.
  if (flags_ & kCustomRect) {
    SetTextureWithRect(texture, 0, false, rect_, name);
    return;
  }
  SetTextureAutoRect(texture, true, name);
  // SetTextureAutoRect has just raised this bit. Clearing it lets the next SetTexture adopt its
  // texture's size again.
  flags_ &= ~kCustomRect;
}

void SpriteComponent::SetTextureAutoRect(const SharedRef<RHITexture2D>& texture,
                                         bool auto_rect,
                                         const char* name) {
  if (!auto_rect) {
    SetTextureWithRect(texture, 0, false, rect_, name);
    return;
  }
  flags_ |= kCustomRect;
  Rect rect;
  if (texture) {
    const SSize size = texture->GetSize();
    rect = Rect(0, 0, static_cast<float>(size.width),
                static_cast<float>(size.height));
  }
  SetTextureWithRect(texture, 0, true, rect, name);
}

void SpriteComponent::SetTextureWithCustomRect(
    const SharedRef<RHITexture2D>& texture,
    const Rect& rect,
    const char* name) {
  flags_ |= kCustomRect;
  SetTextureWithRect(texture, 0, true, rect, name);
}

void SpriteComponent::SetTextureAt(const SharedRef<RHITexture2D>& texture,
                                   uint8_t index,
                                   const char* name) {
  SetTextureWithRect(texture, index, false, rect_, name);
}

SharedRef<RHITexture2D> SpriteComponent::GetTexture(uint8_t index) const {
  // The first binding on the unit wins, whatever its sampler name.
  for (const auto& binding : bindings_) {
    if (binding.unit == index)
      return binding.texture;
  }
  return nullptr;
}

void SpriteComponent::SetTextureRect(const Rect& rect, bool apply_size) {
  flags_ |= kCustomRect;
  ApplyRect(rect, apply_size);
}

void SpriteComponent::SetSize(const SSize& size) {
  // Each side on its own: two negative sides have a positive product, and
  // two large ones overflow it.
  if (size.width <= 0 || size.height <= 0) {
    MARLO_ASSERT_FAILED("invalid size");
    return;
  }
  if (size.width == size_.width && size.height == size_.height)
    return;
  size_ = size;
  OnSizeChanged(size_);
}

void SpriteComponent::SetRenderFlags(uint8_t flags) {
  // A flip swaps texture edges only, so the positions stay valid.
  if (flags != render_flags_)
    flags_ |= kTexCoordsDirty;
  render_flags_ = flags;
}

void SpriteComponent::SetFlipX(bool on) {
  SetRenderFlags(on ? (render_flags_ | kFlipX) : (render_flags_ & ~kFlipX));
}

void SpriteComponent::SetFlipY(bool on) {
  SetRenderFlags(on ? (render_flags_ | kFlipY) : (render_flags_ & ~kFlipY));
}

void SpriteComponent::SetRotationMode(int32_t mode) {
  if (mode == rotation_mode_)
    return;
  rotation_mode_ = mode;
  // Positions are affected too, because modes 1 and 3 exchange the quad's width and height.
  flags_ |= kTexCoordsDirty | kPositionsDirty;
}

void SpriteComponent::SetRefreshOnDraw(bool on) {
  flags_ = on ? (flags_ | kRefreshOnDraw) : (flags_ & ~kRefreshOnDraw);
}

void SpriteComponent::SetExternalVertices(bool on) {
  flags_ = on ? (flags_ | kExternalVertices) : (flags_ & ~kExternalVertices);
}

void SpriteComponent::SetFullFrame(bool on) {
  flags_ = on ? (flags_ | kFullFrame) : (flags_ & ~kFullFrame);
  // Raised in both directions: the quad switches between the whole clip square and a rectangle
  // placed by the anchor.
  flags_ |= kPositionsDirty;
}

void SpriteComponent::SetAnchor(float x, float y) {
  anchor_.x = x;
  anchor_.y = y;
  flags_ |= kPositionsDirty;
}

SSize SpriteComponent::TextureSize() const {
  SharedRef<RHITexture2D> texture = GetTexture(0);
  return texture ? texture->GetSize() : SSize();
}

void SpriteComponent::RefreshFromTexture() {
  if (!(flags_ & (kTexCoordsDirty | kPositionsDirty)))
    return;
  const SSize size = TextureSize();
  // Only a rectangle starting at the origin is stretched to the texture's present size; one with
  // an offset marks a chosen part and is kept.
  if ((flags_ & kFullFrame) && rect_.x == 0 && rect_.y == 0) {
    const float w = static_cast<float>(size.width);
    const float h = static_cast<float>(size.height);
    if (rect_.width != w || rect_.height != h) {
      rect_.width = w;
      rect_.height = h;
    }
  }
  UpdateVertices();
}

void SpriteComponent::UpdateVertices() {
  // The dirty bits stay raised, so changes made meanwhile take effect once external vertices are
  // switched off.
  if (flags_ & kExternalVertices)
    return;
  if (flags_ & kTexCoordsDirty) {
    if (rect_.width == 0 && rect_.height == 0)
      MARLO_ASSERT_FAILED("Sprite Size is zero!");
    flags_ &= ~kTexCoordsDirty;
    const SSize size = TextureSize();
    // No texture yet: coordinates over the whole (unknown) texture.
    const float tw = size.width > 0 ? size.width : 1.f;
    const float th = size.height > 0 ? size.height : 1.f;
    // Example: the rectangle {540, 0, 540, 960} of a 1080 × 1920 texture gives ul = 0.5, ur = 1,
    // vb = 0 and vt = 0.5.
    float ul = rect_.x / tw, ur = (rect_.x + rect_.width) / tw;
    float vb = rect_.y / th, vt = (rect_.y + rect_.height) / th;
    if (render_flags_ & kFlipX)
      std::swap(ul, ur);
    if (render_flags_ & kFlipY)
      std::swap(vb, vt);
    // One row per rotation mode, one column per vertex: left top, left bottom, right top, right
    // bottom. Mode 2 gives vertex 0 the corner (ur, vb) opposite its usual (ul, vt), a half turn;
    // 1 and 3 are the quarter turns. Flips are already in the edges, so they apply before the
    // rotation.
    const float kCoords[4][4][2] = {
        {{ul, vt}, {ul, vb}, {ur, vt}, {ur, vb}},
        {{ul, vb}, {ur, vb}, {ul, vt}, {ur, vt}},
        {{ur, vb}, {ur, vt}, {ul, vb}, {ul, vt}},
        {{ur, vt}, {ul, vt}, {ur, vb}, {ul, vb}},
    };
    // Any other mode keeps the previous coordinates and avoids reading past the table.
    if (rotation_mode_ >= 0 && rotation_mode_ <= 3) {
      for (int i = 0; i < 4; ++i) {
        vertices_[i].u = kCoords[rotation_mode_][i][0];
        vertices_[i].v = kCoords[rotation_mode_][i][1];
      }
    }
    flags_ |= kVerticesDirty;
  }
  if (flags_ & kPositionsDirty) {
    flags_ &= ~kPositionsDirty;
    Rect q(-1, -1, 2, 2);
    if (!(flags_ & kFullFrame)) {
      float w = rect_.width, h = rect_.height;
      if (rotation_mode_ == 1 || rotation_mode_ == 3)
        std::swap(w, h);
      // The anchor is the fraction of the quad lying left of and below the origin: 0.5, 0.5 with
      // 100 × 40 gives x = -50, y = -20. In mode 1 the sides are swapped first, giving -20, -50.
      q = Rect(-anchor_.x * w, -anchor_.y * h, w, h);
    }
    // The order must match the coordinate table and form a triangle strip: left top, left bottom,
    // right top, right bottom.
    vertices_[0].x = q.x;
    vertices_[0].y = q.y + q.height;
    vertices_[1].x = q.x;
    vertices_[1].y = q.y;
    vertices_[2].x = q.x + q.width;
    vertices_[2].y = q.y + q.height;
    vertices_[3].x = q.x + q.width;
    vertices_[3].y = q.y;
    flags_ |= kVerticesDirty;
  }
  if (!(flags_ & kVerticesDirty))
    return;
  // Four vertices of x, y, u, v as 4-byte floats; the offsets 0 and 8 given to the vertex format
  // below rely on this layout.
  static_assert(sizeof(vertices_) == 64);
  if (SharedRef<RHIVertexData>& data = GetVertexData()) {
    if (SharedRef<RHIVertexBuffer>& buffer = data->GetVertexBuffer(0))
      buffer->Update(vertices_, sizeof(vertices_), kRHIBufferDynamic);
  } else {
    RHIDevice* d = device();
    if (!d)
      return;  // Still dirty: uploaded once there is a device.
    SharedRef<RHIVertexData> made = d->NewVertexData();
    SharedRef<RHIVertexBuffer> buffer = d->NewVertexBuffer(
        {kRHIBufferDynamic, static_cast<int32_t>(sizeof(vertices_))},
        vertices_);
    // Returns with the vertices still marked dirty, so the next draw tries again.
    if (!made || !buffer)
      return;
    made->SetVertexBuffer(0, buffer, sizeof(SpriteVertex), 0);
    RHIVertexElement position;
    position.name = "a_position";
    position.offset = 0;
    position.components = 2;
    RHIVertexElement texcoord;
    texcoord.name = "a_texcoord0";
    texcoord.offset = 8;
    texcoord.components = 2;
    SharedRef<RHIVertexFormat> format(
        new RHIVertexFormat({position, texcoord}));
    format->InitWithContext(GetContext());
    made->SetVertexFormat(format);
    SetVertexData(made);
  }
  // Cleared only once the vertices have been handed to a buffer.
  flags_ &= ~kVerticesDirty;
}

void SpriteComponent::Draw(const Mat4& mvp) {
  SharedRef<RHITexture2D> input;
  for (const auto& binding : bindings_) {
    if (binding.unit == 0) {
      input = binding.texture;
      break;
    }
  }
  if (!input)
    return;
  // The refreshing path may first fit a full-frame rectangle to the texture; the other uses the
  // rectangle as it stands.
  if (flags_ & kRefreshOnDraw)
    RefreshFromTexture();
  else
    UpdateVertices();
  SetUniform(UniformValue::FromMat4("u_mvp", mvp));
  SharedRef<RHICommandBuffer> buffer = NewCommandBuffer();
  SharedRef<RHIRenderCommandEncoder> encoder = MakeRenderCommandEncoder(buffer);
  if (!encoder)
    return;
  encoder->SetTextures(bindings_);
  encoder->EndEncoding();
  buffer->Commit();
}

Mat4 GetDefaultSpriteDrawParams() {
  static const Mat4 identity = Mat4::Identity();
  return identity;
}

}  // namespace marlo
