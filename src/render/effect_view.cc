/*
 * Draws a view's texture through an effect program, in two stages for the camera and player views.
 * Those first render an inner view into a texture, let an optional processor replace it, and pass
 * the result to EffectView::onDraw with setTexture. Configuration and GL work are kept apart:
 * EffectView::onConfig only stores an effect in pending_, and the next onDraw frees the old
 * program and textures and builds the new ones. onConfig takes its operation by reference, and the
 * branches differ in whether they consume it.
 */
#include "render/effect_view.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "render/gl_headers.h"
#include "render/glxx_utils.h"
#include "render/png_reader.h"
#include "render/shader_program.h"

namespace avcore {
namespace {

constexpr char kEffectViewTag[] = "EffectView";

// Entry i is the sampler for texture unit 1 + i; unit 0 belongs to inputImageTexture.
constexpr const char* kExtraSamplers[4] = {
    "inputImageTexture2", "inputImageTexture3", "inputImageTexture4",
    "inputImageTexture5"};

}  // namespace

const char EffectView::kDefaultFragmentSource[] = R"(
precision highp float;
varying vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
void main() {
  gl_FragColor = texture2D(inputImageTexture, textureCoordinate);
}
)";

std::string EffectView::DefaultVertexSource(const char* coordinate) {
  // The effect covers the whole viewport whatever the view's placement.
  return std::string(R"(
attribute vec4 position;
attribute vec4 inputTextureCoordinate;
varying vec2 textureCoordinate;
varying vec2 textureCoordinate2;
void main() {
  gl_Position = vec4(inputTextureCoordinate.xy * 2.0 - 1.0, 0.0, 1.0);
  vec2 c = inputTextureCoordinate.xy;
  textureCoordinate = )") +
         coordinate + R"(;
  textureCoordinate2 = c;
}
)";
}

// An operation is already waiting at construction, so the first onDraw builds a program even if no
// effect was ever set. The isFlip calls also wait until then, when they reach a derived class's
// overrides; from this constructor they would not.
EffectView::EffectView(int32_t id, int32_t layer)
    : View(id, layer),
      pending_(std::make_unique<EffectOperation>(RENDER_OP_SET_EFFECT)) {}

// Deletes GL objects if a draw has created them, so the context that owns them must be current at
// that point.
EffectView::~EffectView() {
  DeleteResources();
}

// Leaves the counters and names at zero, so a second call does nothing and onDraw can call it
// before the first build.
void EffectView::DeleteResources() {
  if (effect_program_) {
    effect_program_->Delete();
    effect_program_.reset();
  }
  if (extra_count_ > 0)
    GlUtil::DeleteTextures(extra_textures_, extra_count_);
  for (auto& t : extra_textures_)
    t = 0;
  extra_count_ = 0;
}

namespace {

bool IsCustom(const EffectOperation& op) {
  return !op.vertex_source.empty() || !op.fragment_source.empty() ||
         op.texture_count > 0;
}

}  // namespace

bool EffectView::has_custom_effect() const {
  // A waiting effect decides the answer, even though the one on screen is still the older one.
  return pending_ ? IsCustom(*pending_) : custom_effect_;
}

int32_t EffectView::onDraw(int64_t) {
  if (pending_) {
    DeleteResources();
    custom_effect_ = IsCustom(*pending_);
    const char* coordinate = "c";
    // The flip reaches only the default vertex program; a custom vertex source is used as it
    // stands. For a vertical flip, (0.2, 0.3) samples at (0.2, 0.7).
    if (isFlipBoth())
      coordinate = "vec2(1.0 - c.x, 1.0 - c.y)";
    else if (isFlipHorizontal())
      coordinate = "vec2(1.0 - c.x, c.y)";
    else if (isFlipVertical())
      coordinate = "vec2(c.x, 1.0 - c.y)";
    std::string vertex = pending_->vertex_source.empty()
                             ? DefaultVertexSource(coordinate)
                             : pending_->vertex_source;
    std::string fragment = pending_->fragment_source.empty()
                               ? std::string(kDefaultFragmentSource)
                               : pending_->fragment_source;
    effect_program_ =
        std::make_unique<ShaderProgram>(vertex.c_str(), fragment.c_str());
    // Clamped to the four slots of extra_textures_ and kExtraSamplers: -1 becomes 0 and 7 becomes
    // 4.
    const int32_t count = pending_->texture_count < 0 ? 0
                          : pending_->texture_count > 4
                              ? 4
                              : pending_->texture_count;
    for (int32_t i = 0; i < count; ++i) {
      glActiveTexture(GL_TEXTURE1 + i);
      auto bitmap = PngReader::Read(pending_->texture_paths[i]);
      if (bitmap) {
        GlUtil::CreateTexture(&extra_textures_[i], bitmap->pixels, GL_RGBA,
                              bitmap->width, bitmap->height, 0);
      }
      // Counted even when the picture could not be read: the slot then stays 0, and later pictures
      // keep their own unit and sampler name.
      extra_count_ = i + 1;
    }
    glActiveTexture(GL_TEXTURE0);
    pending_.reset();
  }
  ShaderProgram* program = effect_program_.get();
  if (!program)
    return 0;
  program->Use();
  program->SetAttrib("inputTextureCoordinate", mesh_.tex_coords().data(), 2);
  program->SetAttrib("position", mesh_.positions().data(), 3);
  glActiveTexture(GL_TEXTURE0);
  GlUtil::CheckGlError("after glActiveTexture");
  // A negative tid_ means no texture and binds 0 instead of a huge unsigned name.
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tid_ < 0 ? 0 : tid_));
  GlUtil::CheckGlError("after glBindTexture");
  program->SetUniformInt("inputImageTexture", 0);
  for (int32_t i = 0; i < extra_count_; ++i) {
    glActiveTexture(GL_TEXTURE1 + i);
    glBindTexture(GL_TEXTURE_2D, extra_textures_[i]);
    program->SetUniformInt(kExtraSamplers[i], 1 + i);
  }
  GlUtil::CheckGlError("after uniform");
  mesh_.Draw();
  GlUtil::CheckGlError("after drawmesh");
  glActiveTexture(GL_TEXTURE0);
  program->SetAttrib("inputTextureCoordinate", nullptr, 2);
  program->SetAttrib("position", nullptr, 3);
  program->Unuse();
  return 0;
}

int32_t EffectView::onConfig(RenderOperationPtr& op) {
  // A refused operation stays with the caller. An accepted one is taken over, leaving op null; a
  // second effect set before the next draw replaces the first, which is then never built. The cast
  // relies on these two types being carried by EffectOperation objects.
  if (op->type != RENDER_OP_SET_EFFECT && op->type != RENDER_OP_SET_EFFECT_ALT)
    return 2;
  pending_.reset(static_cast<EffectOperation*>(op.release()));
  DUV_LOGD(kEffectViewTag, "mv set param fs %s",
           pending_->fragment_source.c_str());
  return 0;
}

CameraView::CameraView(int32_t id, int32_t layer) : EffectView(id, layer) {}

void CameraView::setProgramRegistry(ShaderRegistry* registry) {
  filter_.view().setProgramRegistry(registry);
  EffectView::setProgramRegistry(registry);
}

int32_t CameraView::onDraw(int64_t timestamp) {
  uint32_t texture = filter_.Render(0, width_, height_);
  // An empty processor skips this step, so sending one turns processing off.
  if (processor_)
    texture = processor_(texture, width_, height_, nullptr);
  setTexture(static_cast<int32_t>(texture));
  return EffectView::onDraw(timestamp);
}

int32_t CameraView::onConfig(RenderOperationPtr& op) {
  switch (op->type) {
    case RENDER_OP_SET_PROCESSOR:
      processor_ = std::move(static_cast<ProcessorOperation&>(*op).processor);
      op.reset();
      return 0;
    case RENDER_OP_MIRROR:
      // Toggles rather than sets, so two mirror operations cancel out.
      sign_[0] = -sign_[0];
      return 0;
    case RENDER_OP_SET_IMAGE_PARAM:
      filter_.view().onConfig(op);
      return 0;
    case RENDER_OP_SET_EFFECT:
    case RENDER_OP_SET_EFFECT_ALT:
      return EffectView::onConfig(op);
    default:
      // Anything not handled above goes to the inner view, whose result is returned; the image
      // parameter case reports 0 whatever the inner view says.
      return filter_.view().onConfig(op);
  }
}

PlayerView2::PlayerView2(int32_t id, int32_t layer) : EffectView(id, layer) {}

void PlayerView2::setProgramRegistry(ShaderRegistry* registry) {
  // The filter's inner view is separate from this one, so both need the registry.
  filter_.view().setProgramRegistry(registry);
  EffectView::setProgramRegistry(registry);
}

int32_t PlayerView2::onDraw(int64_t timestamp) {
  uint32_t texture = filter_.Render(0, width_, height_);
  if (processor_)
    texture = processor_(texture, width_, height_, &side_data_);
  setTexture(static_cast<int32_t>(texture));
  return EffectView::onDraw(timestamp);
}

int32_t PlayerView2::onConfig(RenderOperationPtr& op) {
  switch (op->type) {
    case RENDER_OP_SET_PROCESSOR:
      processor_ = std::move(static_cast<ProcessorOperation&>(*op).processor);
      op.reset();
      return 0;
    case RENDER_OP_SET_IMAGE_PARAM:
    case RENDER_OP_MIRROR:
    case RENDER_OP_FLIP:
      filter_.view().onConfig(op);
      return 0;
    case RENDER_OP_SET_FRAME: {
      const duv::VideoFrame* frame = static_cast<FrameOperation&>(*op).frame;
      // The side data is copied out before the operation moves on, since the inner view receives
      // op by reference and may take it. Without side data, or without a frame, only the flag is
      // cleared: head and body keep the earlier bytes, so a processor must check the flag first.
      if (frame && frame->has_side_data) {
        memcpy(side_data_.head, frame->side_data_head, sizeof(side_data_.head));
        memcpy(side_data_.body, frame->side_data_body, sizeof(side_data_.body));
        side_data_.flag = true;
      } else {
        side_data_.flag = false;
      }
      filter_.view().onConfig(op);
      return 0;
    }
    case RENDER_OP_SET_EFFECT:
    case RENDER_OP_SET_EFFECT_ALT:
      return EffectView::onConfig(op);
    default:
      // Other operations are ignored but still reported as 0, unlike in CameraView, which forwards
      // them.
      return 0;
  }
}

}  // namespace avcore
