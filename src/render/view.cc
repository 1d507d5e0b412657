/*
 * Lays views out, places them before a perspective camera and draws them. An operation enters
 * through config, which offers it to the class's onConfig and applies the common codes when that
 * answers 2; the setters write the same placement fields. The fields take effect in draw, which
 * settles the pixel size, stops if the view is hidden, calls fixAspect when dirty, rebuilds the
 * transform and ends in onDraw. A group hands its operations to its background and draws its
 * children against its own size.
 */
#include "render/view.h"

#include <cmath>
#include <utility>

#include "core/duv_log.h"
#include "render/gl_headers.h"
#include "render/glxx_target.h"
#include "render/glxx_utils.h"
#include "render/shader_program.h"

namespace avcore {
namespace {

constexpr char kViewTag[] = "View";
constexpr float kNear = 0.1f;
constexpr float kFar = 100.0f;

Mat4 CameraProjection() {
  Mat4 m;
  m.Perspective(1.0f, View::kCameraDistance, kNear, kFar);
  return m;
}

}  // namespace

View::View(int32_t id, int32_t layer, int32_t cells, bool indexed, float z)
    : id_(id),
      layer_(layer),
      blend_src_(GL_ONE),
      blend_dst_(GL_ONE_MINUS_SRC_ALPHA),
      mesh_(cells, indexed, 1, z) {
  mesh_.BuildPositions();
  mesh_.BuildTexCoords();
  mesh_.BuildColours();
  mesh_.Build();
}

View::~View() {
  if (target_)
    target_->Release();
}

void View::setProgramRegistry(ShaderRegistry* registry) {
  registry_ = registry;
}

int32_t View::draw(int32_t parent_width,
                   int32_t parent_height,
                   int64_t timestamp) {
  const float w = static_cast<float>(parent_width) * size_[0];
  const float h = static_cast<float>(parent_height) * size_[1];
  if (layout_state_ == kNeedsLayout) {
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    onSizeChanged();
    layout_state_ = kLaidOut;
  } else if (std::fabs(width_ - w) > 0.5f || std::fabs(height_ - h) > 0.5f) {
    // A locked view comes here too: the lock holds the layout state, not the size. The half pixel
    // of tolerance absorbs small truncation, so 100.4 against a stored 100 changes nothing.
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    onSizeChanged();
    dirty_ = true;
  }
  // Both bits are needed, 2 for displayed and 1 for visible. Layout has already run, so a hidden
  // view still follows its parent's size.
  if (visibility_ != 3)
    return 0;
  if (dirty_)
    dirty_ = !fixAspect();
  UpdateTransform();
  return onDraw(timestamp);
}

// Composes the matrix outermost step first, so a vertex meets the calls from last to first: scale
// and flip, rotation, offset, projection. With the offset applied before the rotation, the view
// would swing around the screen centre.
void View::UpdateTransform() {
  Mat4 m = CameraProjection();
  m.Translate(position_[0], position_[1], position_[2]);
  if (axis_ && angle_ != 0.0f) {
    // Rotate in square pixels: undo the view's aspect first.
    const float denominator = static_cast<float>(width_) * size_[1];
    // The sizes already contain the factors, so this reduces to the parent's height over its
    // width. A 32x16 view with factors of 0.5 in a 64x32 parent gives 16 * 0.5 / (32 * 0.5) = 0.5:
    // x is doubled before the turn and halved after it.
    const float b = denominator != 0.0f
                        ? static_cast<float>(height_) * size_[0] / denominator
                        : 1.0f;
    // A height of zero makes b zero, and 1 / b would put infinity into the matrix.
    const bool scale = b != 0.0f && std::isfinite(b);
    if (scale)
      m.Scale(b, 1.0f, 1.0f);
    // The mesh plane lies at z = -10 by default. It is moved to the origin, turned about the pivot
    // there and moved back; without this it would turn about the camera.
    m.Translate(pivot_[0], pivot_[1], -kCameraDistance + pivot_[2]);
    m.Rotate(angle_, axis_[0], axis_[1], axis_[2]);
    m.Translate(-pivot_[0], -pivot_[1], kCameraDistance - pivot_[2]);
    if (scale)
      m.Scale(1.0f / b, 1.0f, 1.0f);
  }
  m.Scale(size_[0] * sign_[0], size_[1] * sign_[1], size_[2] * sign_[2]);
  transform_.Copy(m);
}

int32_t View::config(RenderOperationPtr& op) {
  if (!op)
    return 3;
  // Has to precede the static casts below, which choose the record type from the code alone.
  if (!HasPayloadOfCode(*op)) {
    DUV_LOGE(kViewTag, "operation %x refused: record of another kind",
             op->type);
    return 3;
  }
  // The class may consume the record, so for any answer but 2 op is not touched again and may be
  // empty on return.
  const int32_t result = onConfig(op);
  if (result != 2)
    return result;
  switch (op->type) {
    case RENDER_OP_SET_POSITION: {
      const auto& p = static_cast<const Vec3Operation&>(*op);
      DUV_LOGD(kViewTag, "gif set before pos %f %f %f", p.x, p.y, p.z);
      // Fractions from the top left become device coordinates with y pointing up: (0.25, 0.25)
      // gives (-0.5, 0.5).
      position_[0] = 2.0f * p.x - 1.0f;
      position_[1] = 1.0f - 2.0f * p.y;
      position_[2] = p.z;
      DUV_LOGD(kViewTag, "gif set pos %f %f %f", position_[0], position_[1],
               position_[2]);
      op.reset();
      return 0;
    }
    case RENDER_OP_SET_ROTATION: {
      const auto& r = static_cast<const RotationOperation&>(*op);
      const float pivot[3] = {0, 0, 0};
      setRotation(r.axis, pivot, r.angle);
      op.reset();
      return 0;
    }
    case RENDER_OP_SET_SIZE: {
      const auto& s = static_cast<const Vec3Operation&>(*op);
      size_[0] = s.x;
      size_[1] = s.y;
      size_[2] = s.z;
      DUV_LOGD(kViewTag, "gif set size %f %f %f", s.x, s.y, s.z);
      if (layout_state_ != kLocked)
        layout_state_ = kNeedsLayout;
      op.reset();
      return 0;
    }
    case RENDER_OP_MIRROR:
      sign_[0] = -sign_[0];
      return 0;
    case RENDER_OP_FLIP:
      sign_[1] = -sign_[1];
      return 0;
    case RENDER_OP_LOCK_SIZE:
      layout_state_ = kLocked;
      return 0;
    default:
      return 3;
  }
}

int32_t View::renderToTexture(int32_t width,
                              int32_t height,
                              uint32_t* texture,
                              int64_t timestamp) {
  if (!target_ || target_->width() != width || target_->height() != height) {
    if (target_)
      target_->Release();
    target_ = std::make_unique<RenderTarget>();
    target_->Init(width, height);
  }
  target_->BindSelf(false);
  const int32_t result = draw(width, height, timestamp);
  target_->Restore();
  // Written whatever draw returned, so the result tells whether there is a picture in it. The
  // texture stays the target's, and a call with another size replaces that target.
  if (texture)
    *texture = target_->texture();
  return result;
}

void View::setPosition(float x, float y) {
  position_[0] = x;
  position_[1] = y;
  position_[2] = 0.0f;
}

void View::setSize(float width, float height) {
  size_[0] = width;
  size_[1] = height;
  size_[2] = 1.0f;
  if (layout_state_ != kLocked)
    layout_state_ = kNeedsLayout;
}

void View::setRotation(const float axis[3], const float* pivot, float angle) {
  if (!axis_)
    axis_.reset(new float[3]);
  for (int i = 0; i < 3; ++i)
    axis_[i] = axis[i];
  if (pivot) {
    for (int i = 0; i < 3; ++i)
      pivot_[i] = pivot[i];
  }
  angle_ = angle;
}

float View::mirror() {
  sign_[0] = -sign_[0];
  return sign_[0];
}

bool View::hasPlainPlacement() const {
  for (int i = 0; i < 3; ++i) {
    if (position_[i] != 0.0f || size_[i] != 1.0f || sign_[i] != 1.0f)
      return false;
  }
  return !axis_ || angle_ == 0.0f;
}

void View::setDisplayed(bool displayed) {
  if (displayed)
    visibility_ |= 2;
  else
    visibility_ &= ~2;
}

void View::setTxtBitmap(std::shared_ptr<DrawBitmap> bitmap) {
  bitmap_ = std::move(bitmap);
  if (!bitmap_) {
    DUV_LOGD(kViewTag, "view setTxt Bitmap null!");
    return;
  }
  if (!bitmap_->pixels)
    DUV_LOGD(kViewTag, "view bitmap ptr null !");
  // While either side is zero, the bitmap's size is adopted and the next visible draw calls
  // fixAspect. Afterwards a bitmap of another size is still kept, but the content size stays as it
  // was.
  if (content_width_ * content_height_ == 0) {
    content_width_ = bitmap_->width;
    content_height_ = bitmap_->height;
    dirty_ = true;
  } else if (content_width_ != bitmap_->width ||
             content_height_ != bitmap_->height) {
    DUV_LOGD(kViewTag, "unmatched data when set Texture Bitmap !");
  }
}

void View::ApplyPlacement(const ImageParamOperation& op, bool apply_flips) {
  position_[0] = 2.0f * op.x - 1.0f;
  position_[1] = 1.0f - 2.0f * op.y;
  position_[2] = op.z;
  setRotation(op.axis, nullptr, op.angle);
  size_[0] = op.width_factor;
  size_[1] = op.height_factor;
  size_[2] = op.depth_factor;
  // Flips toggle the stored signs, so applying the same record twice with apply_flips would cancel
  // them.
  if (apply_flips) {
    if (op.flip_vertical)
      sign_[1] = -sign_[1];
    if (op.mirror)
      sign_[0] = -sign_[0];
  }
  if (layout_state_ != kLocked)
    layout_state_ = kNeedsLayout;
}

void View::DisableAttribs(ShaderProgram* program) {
  program->SetAttrib("aPos", nullptr, 2);
  program->SetAttrib("aVtx", nullptr, 3);
}

BasicView::BasicView(int32_t id, int32_t layer, int32_t cells)
    : View(id, layer, cells) {
  projection_ = CameraProjection();
}

BasicView::~BasicView() {
  // The first draw with a registry creates both buffers together, so one test covers the pair.
  if (vertex_buffer_) {
    const uint32_t buffers[2] = {vertex_buffer_, texcoord_buffer_};
    GlUtil::DeleteVertexBuffers(2, buffers);
  }
}

int32_t BasicView::onDraw(int64_t) {
  if (!program_) {
    if (!registry_)
      return 0;
    program_ = registry_->GetProgram("pSpirit");
    GlUtil::CreateVertexBuffer(&vertex_buffer_, mesh_.positions().data(),
                               static_cast<int32_t>(mesh_.positions().size()));
    GlUtil::CreateVertexBuffer(&texcoord_buffer_, mesh_.tex_coords().data(),
                               static_cast<int32_t>(mesh_.tex_coords().size()));
  }
  if (tid_ == -1)
    return kNoPicture;
  if (!program_)
    return 0;
  program_->Use();
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
  program_->SetAttribStride("aVtx", nullptr, 3, 0);
  // The attribute call captures the buffer bound at that moment, so each bind must come before its
  // own call. Here aVtx takes the vertices and aPos the texture coordinates.
  glBindBuffer(GL_ARRAY_BUFFER, texcoord_buffer_);
  program_->SetAttribStride("aPos", nullptr, 2, 0);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4(
      "uProjMat", full_frame_ ? projection_.data() : transform_.data(), false,
      1);
  program_->SetUniformFloat("uAlpha", 1.0f);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tid_));
  program_->SetUniformInt("uSrc", 0);
  mesh_.Draw();
  DisableAttribs(program_);
  // With a buffer left bound, a later attribute pointer into client memory would be read as an
  // offset into it.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  program_->Unuse();
  return 0;
}

ViewGroup::ViewGroup(int32_t id, int32_t layer)
    : View(id, layer), background_(std::make_unique<BasicView>(0, 0, 1)) {}

ViewGroup::~ViewGroup() = default;

void ViewGroup::setProgramRegistry(ShaderRegistry* registry) {
  View::setProgramRegistry(registry);
  background_->setProgramRegistry(registry);
}

int32_t ViewGroup::onDraw(int64_t timestamp) {
  switch (draw_mode_) {
    case kBackground:
      background_->setTexture(tid_);
      background_->draw(width_, height_, timestamp);
      [[fallthrough]];
    case kOwnTextures:
      for (const auto& child : children_)
        child->draw(width_, height_, timestamp);
      return 0;
    // Mode 0 behaves like kShareTexture. The group's texture overwrites the child's own, which
    // does not come back on a switch to kOwnTextures.
    case 0:
    case kShareTexture:
      for (const auto& child : children_) {
        child->setTexture(tid_);
        child->draw(width_, height_, timestamp);
      }
      return 0;
    default:
      return 3;
  }
}

int32_t ViewGroup::onConfig(RenderOperationPtr& op) {
  // BasicView leaves all codes to the common ones, so they change the background's placement and
  // not the group's. The answer is 0 or 3.
  const int32_t result = background_->config(op);
  if (result != 0)
    DUV_LOGD("VideoRender", "on config failure, ret=%d", result);
  return result;
}

void ViewGroup::addView(const std::shared_ptr<View>& view) {
  children_.push_back(view);
}

void ViewGroup::removeView(int32_t id) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->id() == id) {
      children_.erase(it);
      return;
    }
  }
}

}  // namespace avcore
