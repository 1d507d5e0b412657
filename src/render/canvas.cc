/*
 * Composes video frames with OpenGL from numbered layers of views and delivers them to the screen,
 * to an output callback and as snapshots. Changes arrive through postOperation(), which queues
 * them. prepareRender() applies the queue and steps the animations, so it comes before a frame's
 * draw calls. Between bindFrameBuffer() and unbindFrameBuffer(), layers are drawn into one shared
 * frame buffer, whose texture presentScreen(), renderOutput() and snapshot() then copy out, each
 * adding overlay layers of its own. Queueing works with concurrent callers; the other methods take
 * no locks and belong on the thread that has the GL context.
 */
#include "render/canvas.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "render/content_views.h"
#include "render/effect_view.h"
#include "render/frames_animation.h"
#include "render/gl_headers.h"
#include "render/glxx_target.h"
#include "render/glxx_target_ios.h"
#include "render/glxx_utils.h"
#include "render/shader_program.h"

namespace avcore {
namespace {

constexpr char kTag[] = "Canvas";
// Layers above this start hidden.
constexpr int32_t kLastShownLayer = 9;

// Rounds toward zero, so negative offsets move inward: -62.5 becomes -62, not -63.
int32_t Trunc(float value) {
  return static_cast<int32_t>(value);
}

// UTC time, not a monotonic clock: if the system clock is set back between two readings, the later
// one can be the smaller.
int64_t WallClockMs() {
  return rtc::TimeUTCMicros() / 1000;
}

}  // namespace

// The root views are made in the body because MakeRootView() needs registry_ and view_map_ to
// exist. Without a screen, screen_root_ stays null until enableScreen(), so its users check it
// first.
Canvas::Canvas(int32_t api_level, bool has_screen)
    : api_level_(api_level),
      engine_(std::make_unique<AnimEngineSync>()),
      registry_(std::make_unique<ShaderRegistry>()),
      has_screen_(has_screen) {
  if (has_screen_)
    screen_root_ = MakeRootView(kScreenRootId);
  output_root_ = MakeRootView(kOutputRootId);
  snapshot_root_ = MakeRootView(kSnapshotRootId);
}

Canvas::~Canvas() {
  // Animations unregister from the animation map when they go: before it.
  engine_.reset();
  // Frees operations that were posted but never applied; each node owns its operation.
  PendingNode* node = pending_.exchange(nullptr);
  while (node) {
    PendingNode* next = node->next;
    delete node;
    node = next;
  }
  if (output_target_)
    output_target_->Release();
  output_target_.reset();
  if (snapshot_target_)
    snapshot_target_->Release();
  snapshot_target_.reset();
  if (output_scratch_)
    output_scratch_->Release();
  output_scratch_.reset();
  if (frame_buffer_)
    frame_buffer_->Release();
  frame_buffer_.reset();
  view_map_.Clear();
  animation_map_.Clear();
  layers_.clear();
  screen_root_.reset();
  output_root_.reset();
  output_copy_.reset();
  snapshot_root_.reset();
  frame_callback_ = nullptr;
  // Views hold a plain pointer to the registry, so the layers and root views are let go before its
  // programs are deleted and the registry itself goes.
  registry_->DeleteAll();
  registry_.reset();
}

// Registers the view under a fixed id, so that posted operations can configure a root view like
// any other. The map does not keep the view alive: the caller must store the returned pointer.
std::shared_ptr<BasicView> Canvas::MakeRootView(int32_t id) {
  auto view = std::make_shared<BasicView>(id, 0, 1);
  view->setProgramRegistry(registry_.get());
  view_map_.Insert(id, view);
  return view;
}

void Canvas::initGL() {
  // The engine starts paused and ignores requests until this call, so no animation moves before GL
  // is set up.
  engine_->Resume();
  // Framebuffer blits need OpenGL ES 3 ("OpenGL ES 3.2 ...").
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  // The character after the ten-character prefix is the major version: "OpenGL ES 3.2" gives '3'
  // and allows blits, "OpenGL ES 2.0" gives '2' and does not. A null version string, as returned
  // without a current context, also leaves blits off.
  can_blit_ = version && strncmp(version, "OpenGL ES ", 10) == 0 &&
              version[10] >= '3' && version[10] <= '9';
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
}

// Takes the new screen size. The viewports first span the whole target; ComputeViewports() then
// narrows or widens them for the display mode, but only once the output size is known as well.
void Canvas::onChange(int32_t width, int32_t height) {
  screen_width_ = width;
  screen_height_ = height;
  screen_viewport_.width = width;
  screen_viewport_.height = height;
  if (output_width_ * output_height_ > 0 && width > 0) {
    snapshot_width_ = output_width_;
    // Keeps the output's width and takes the screen's shape: output width 720 on a 1080 x 2400
    // screen gives 720 * 2400 / 1080 = 1600. The product is formed in 64 bits so that large sizes
    // do not overflow.
    snapshot_height_ =
        static_cast<int32_t>(int64_t{output_width_} * height / width);
    snapshot_viewport_.width = snapshot_width_;
    snapshot_viewport_.height = snapshot_height_;
  }
  DUV_LOGD(kTag, "onChange %d X %d", width, height);
  GlUtil::CheckGlError("glViewport");
  ComputeViewports();
}

void Canvas::setDisplayMode(int32_t mode) {
  if (mode == display_mode_)
    return;
  display_mode_ = mode;
  ComputeViewports();
}

void Canvas::setOutputSize(int32_t width, int32_t height) {
  output_width_ = width;
  output_height_ = height;
  // Zero makes renderOutput() ask the target for its row length again, as the old value belongs to
  // the old size.
  output_row_length_ = 0;
  if (int64_t{screen_width_} * screen_height_ > 0) {
    snapshot_width_ = width;
    snapshot_height_ =
        static_cast<int32_t>(int64_t{width} * screen_height_ / screen_width_);
  }
  if (snapshot_target_) {
    snapshot_target_->Release();
    snapshot_target_->Init(snapshot_width_, snapshot_height_);
  }
  ComputeViewports();
}

void Canvas::setOutputFormat(int32_t format) {
  // Only a change into or out of BGRA asks for a flip; going from I420 to J420 does not. The flip
  // itself waits for renderOutput(), where the copy view is sure to exist.
  if ((format == kImageFormatBGRA) != (output_format_ == kImageFormatBGRA))
    flip_pending_ = true;
  output_format_ = format;
}

void Canvas::setFrameCallback(FrameCallback callback) {
  frame_callback_ = std::move(callback);
}

void Canvas::setScreenFullFrame(bool full_frame) {
  if (screen_root_)
    screen_root_->setFullFrame(full_frame);
}

// Adds the screen root to a canvas built without one; a second call does nothing.
void Canvas::enableScreen() {
  if (has_screen_)
    return;
  has_screen_ = true;
  screen_root_ = MakeRootView(kScreenRootId);
  // prepareRender() hands out the texture only when it makes a new frame buffer, so a root created
  // after that must fetch it here or it would have no picture to draw.
  if (frame_buffer_)
    screen_root_->setTexture(static_cast<int32_t>(frame_buffer_->texture()));
}

void Canvas::setOutputFullFrame(bool full_frame) {
  output_root_->setFullFrame(full_frame);
}

// Works out where the picture lies on the screen and in the snapshot. Fill covers the target and
// lets the excess fall outside; fit shows the whole picture and leaves bars. For a 1000 x 1000
// screen and a 1280 x 640 output, a is 2 and s is 1: fill gives x -500, width 2000 and height
// 1000, while fit gives y 250, width 1000 and height 500. While any screen or output size is zero,
// the viewports stay as they are.
void Canvas::ComputeViewports() {
  const int32_t sw = screen_width_;
  const int32_t sh = screen_height_;
  const int32_t ow = output_width_;
  const int32_t oh = output_height_;
  const int32_t tw = snapshot_width_;
  const int32_t th = snapshot_height_;
  if (int64_t{sw} * sh == 0 || int64_t{ow} * oh == 0)
    return;
  // Compares the shapes by cross multiplication, exact in 64-bit integers: screen 1080 x 1920 and
  // output 720 x 1280 both give 1382400. Equal shapes need no bars or cropping in either mode.
  if (int64_t{sh} * ow == int64_t{sw} * oh) {
    screen_viewport_ = {0, 0, sw, sh};
    snapshot_viewport_ = {0, 0, tw, th};
    return;
  }
  const float a = static_cast<float>(ow) / static_cast<float>(oh);
  const float s = static_cast<float>(sw) / static_cast<float>(sh);
  // Full height, centred horizontally (the output is the wider).
  auto full_height = [&] {
    screen_viewport_ = {Trunc((sw - sh * a) * 0.5f), 0, Trunc(sh * a), sh};
    snapshot_viewport_ = {Trunc((tw - th * a) * 0.5f), 0, Trunc(th * a), th};
  };
  // Full width, centred vertically (the screen is the wider).
  auto full_width = [&] {
    screen_viewport_ = {0, Trunc((sh - sw / a) * 0.5f), sw, Trunc(sw / a)};
    snapshot_viewport_ = {0, Trunc((th - tw / a) * 0.5f), tw, Trunc(tw / a)};
  };
  if (display_mode_ == kFill && a - s > 0.01f) {
    full_height();
  } else if (display_mode_ == kFill && s - a > 0.01f) {
    full_width();
  } else if (display_mode_ == kFit && a - s > 0.01f) {
    full_width();
  } else if (display_mode_ == kFit && s - a > 0.01f) {
    full_height();
  } else {
    // Reached when the shapes differ by no more than 0.01, or for a mode other than fill and fit:
    // the picture is stretched over the whole target.
    screen_viewport_ = {0, 0, sw, sh};
    snapshot_viewport_ = {0, 0, tw, th};
    DUV_LOGD(kTag,
             "Fbo Size::Aspect does not match, and will cause distortion");
  }
}

// Applies the rule of ComputeViewports() to the arguments alone, without touching the canvas. The
// two must change together. One difference: with a zero size this returns the full screen
// rectangle instead of keeping an earlier result.
Viewport Canvas::ScreenViewportFor(int32_t sw,
                                   int32_t sh,
                                   int32_t ow,
                                   int32_t oh,
                                   int32_t mode) {
  if (int64_t{sw} * sh == 0 || int64_t{ow} * oh == 0 ||
      int64_t{sh} * ow == int64_t{sw} * oh) {
    return {0, 0, sw, sh};
  }
  const float a = static_cast<float>(ow) / static_cast<float>(oh);
  const float s = static_cast<float>(sw) / static_cast<float>(sh);
  const Viewport full_height{Trunc((sw - sh * a) * 0.5f), 0, Trunc(sh * a), sh};
  const Viewport full_width{0, Trunc((sh - sw / a) * 0.5f), sw, Trunc(sw / a)};
  if (mode == kFill && a - s > 0.01f)
    return full_height;
  if (mode == kFill && s - a > 0.01f)
    return full_width;
  if (mode == kFit && a - s > 0.01f)
    return full_width;
  if (mode == kFit && s - a > 0.01f)
    return full_height;
  return {0, 0, sw, sh};
}

// Brings the canvas up to date for a frame: buffers first, then queued operations, then
// animations. The argument is unused; animations run on the UTC clock in microseconds.
int32_t Canvas::prepareRender(int64_t) {
  if (output_width_ > 0 && output_height_ > 0 &&
      (!frame_buffer_ || fb_width_ != output_width_ ||
       fb_height_ != output_height_)) {
    if (frame_buffer_)
      frame_buffer_->Release();
    frame_buffer_ = std::make_unique<RenderTarget>();
    frame_buffer_->Init(output_width_, output_height_);
    const int32_t texture = static_cast<int32_t>(frame_buffer_->texture());
    if (screen_root_)
      screen_root_->setTexture(texture);
    // A new buffer has a new texture, so the root views that show it must be given the new name.
    output_root_->setTexture(texture);
    fb_width_ = output_width_;
    fb_height_ = output_height_;
    // The output target was made for the old size; renderOutput() builds another when it finds
    // none.
    if (output_target_)
      output_target_->Release();
    output_target_.reset();
  }
  // The whole batch at once; pushes from now on land in the next frame.
  PendingNode* node = pending_.exchange(nullptr, std::memory_order_acquire);
  // Pushes go to the head, so the list comes out newest first. Posting A, B, C yields C, B, A, and
  // this loop relinks it to A, B, C. Without it a view's settings could be applied before the
  // operation that adds the view.
  PendingNode* oldest_first = nullptr;
  while (node) {
    PendingNode* next = node->next;
    node->next = oldest_first;
    oldest_first = node;
    node = next;
  }
  while (oldest_first) {
    PendingNode* next = oldest_first->next;
    applyOperation(oldest_first->op);
    delete oldest_first;
    oldest_first = next;
  }
  // Comes after the batch so that animations added or stopped by it are taken into account in this
  // same frame.
  engine_->Request(rtc::TimeUTCMicros());
  GlUtil::CheckGlError("before draw call");
  return 0;
}

// With no frame buffer yet, nothing is bound and *texture keeps its value, so callers should
// initialise it. A null texture pointer is accepted.
void Canvas::bindFrameBuffer(uint32_t* texture, bool clear) {
  if (!frame_buffer_)
    return;
  frame_buffer_->BindSelf(clear);
  if (texture)
    *texture = frame_buffer_->texture();
}

void Canvas::unbindFrameBuffer() {
  if (frame_buffer_)
    frame_buffer_->Restore();
}

int32_t Canvas::drawMainLayer(int64_t timestamp,
                              float x,
                              float y,
                              float w,
                              float h) {
  auto it = layers_.find(0);
  if (it == layers_.end())
    return kNoMainLayer;
  it->second->setDrawMode(ViewGroup::kShareTexture);
  glViewport(Trunc(x * output_width_), Trunc(y * output_height_),
             Trunc(w * output_width_), Trunc(h * output_height_));
  it->second->draw(output_width_, output_height_, timestamp);
  GlUtil::CheckGlError("glFinish");
  return 0;
}

// Returns null both for a layer that does not exist and for a hidden one, so callers skip the two
// alike.
std::shared_ptr<ViewGroup> Canvas::VisibleLayer(int32_t layer) const {
  auto it = layers_.find(layer);
  if (it == layers_.end() || !it->second->visible())
    return nullptr;
  return it->second;
}

// Draws a visible layer into a fractional rectangle and returns 1, or returns 0 if there is
// nothing to show. A positive aspect shrinks the rectangle to that shape from its x, y origin,
// without centring. For an output of 1000 x 1000 with w and h 0.5, the box is 500 x 500: aspect 2
// gives 500 x 250 and aspect 0.5 gives 250 x 500. Differences up to 0.1 are ignored and the box is
// filled.
int32_t Canvas::drawLayer(int32_t layer,
                          int64_t timestamp,
                          float x,
                          float y,
                          float w,
                          float h,
                          float aspect) {
  auto group = VisibleLayer(layer);
  if (!group)
    return 0;
  group->setDrawMode(ViewGroup::kOwnTextures);
  const float width = output_width_ * w;
  const float height = output_height_ * h;
  const int32_t vx = Trunc(output_width_ * x);
  const int32_t vy = Trunc(output_height_ * y);
  if (aspect > 0 && std::fabs(aspect - width / height) > 0.1f) {
    if (aspect > width / height) {
      glViewport(vx, vy, Trunc(width), Trunc(width / aspect));
      group->draw(Trunc(width), Trunc(width / aspect), timestamp);
    } else {
      glViewport(vx, vy, Trunc(output_height_ * aspect * h), Trunc(height));
      group->draw(Trunc(aspect * h * output_height_), Trunc(height), timestamp);
    }
  } else {
    glViewport(vx, vy, Trunc(width), Trunc(height));
    group->draw(Trunc(width), Trunc(height), timestamp);
  }
  return 1;
}

// The viewport is the whole screen whatever the position arguments say; w, h and aspect only shape
// the size passed to the group. Unlike drawLayer(), it does not check whether the layer is
// visible.
int32_t Canvas::drawLayerToScreen(int32_t layer,
                                  int64_t timestamp,
                                  float,
                                  float,
                                  float w,
                                  float h,
                                  float aspect) {
  glViewport(0, 0, screen_width_, screen_height_);
  auto it = layers_.find(layer);
  if (it == layers_.end())
    return 0;
  auto& group = it->second;
  group->setDrawMode(ViewGroup::kOwnTextures);
  const float width = output_width_ * w;
  const float height = output_height_ * h;
  if (aspect > 0 && std::fabs(aspect - width / height) > 0.1f) {
    if (aspect > width / height)
      group->draw(Trunc(width), Trunc(width / aspect), timestamp);
    else
      group->draw(Trunc(h * aspect * output_height_), Trunc(height), timestamp);
    return 0;
  }
  group->draw(Trunc(width), Trunc(height), timestamp);
  return 1;
}

// Has no effect on a layer without views, since the group does not exist yet; AddView() later
// gives it the default visibility.
void Canvas::setLayerVisible(int32_t layer, bool visible) {
  auto it = layers_.find(layer);
  if (it != layers_.end())
    it->second->setVisible(visible);
}

// Must follow the drawing of the layers, as it ends the frame buffer's binding and then shows that
// buffer's texture through the screen root.
void Canvas::presentScreen() {
  if (frame_buffer_)
    frame_buffer_->Restore();
  // Fit leaves bars outside the viewport that no draw covers, so old pixels would show there.
  // glClear ignores the viewport and therefore reaches them.
  if (display_mode_ == kFit) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  if (has_screen_ && screen_root_) {
    glViewport(screen_viewport_.x, screen_viewport_.y, screen_viewport_.width,
               screen_viewport_.height);
    screen_root_->draw(output_width_, output_height_, 0);
  }
  // Layer 3 is drawn after layer 4, so it lies on top where they overlap.
  for (int32_t layer : {4, 3}) {
    if (auto group = VisibleLayer(layer)) {
      group->setDrawMode(ViewGroup::kOwnTextures);
      group->draw(screen_width_, screen_height_, 0);
    }
  }
}

// Produces one output frame and hands it to the callback. The picture is composed into a pixel
// buffer from the target's pool, directly or by way of a scratch target, and then wrapped as BGRA
// or read back into I420 or J420 planes. A frame without a pool buffer is counted and dropped, and
// the callback is not run.
void Canvas::renderOutput(uint32_t texture,
                          int64_t timestamp,
                          int64_t capture_time_ms) {
  const int32_t ow = output_width_;
  const int32_t oh = output_height_;
  if (ow <= 0 || oh <= 0)
    return;
  const int64_t start_ms = WallClockMs();
  glViewport(0, 0, ow, oh);
  if (!output_copy_)
    output_copy_ = MakeRootView(kOutputCopyId);
  // Must happen before hasPlainPlacement() is asked below, because that answer decides whether the
  // copy view may be bypassed.
  if (flip_pending_) {
    RenderOperationPtr flip =
        std::make_unique<RenderOperation>(RENDER_OP_FLIP, kOutputCopyId);
    output_copy_->config(flip);
    flip_pending_ = false;
  }
  if (!output_target_) {
    output_target_ = std::make_unique<RenderTargetiOS>();
    output_target_->Init(ow, oh);
  }
  output_target_->BindSelf(false);
  // Without a pool buffer nothing is bound: the frame is skipped below.
  const bool have_buffer = output_target_->current_pixel_buffer() != nullptr;
  if (have_buffer) {
    if (output_copy_->hasPlainPlacement()) {
      // The copy would change nothing: compose straight into the pool
      // buffer's texture, the overlays blended over the picture where they
      // lie rather than each layer copying the whole picture first.
      ComposeOutput(texture, timestamp);
    } else {
      if (!output_scratch_ || output_scratch_->width() != ow ||
          output_scratch_->height() != oh) {
        if (output_scratch_)
          output_scratch_->Release();
        output_scratch_ = std::make_unique<RenderTarget>();
        output_scratch_->Init(ow, oh);
      }
      output_scratch_->BindSelf(false);
      ComposeOutput(texture, timestamp);
      // Restoring puts the output target back as the destination before the copy view samples the
      // scratch texture; a texture cannot be sampled while it is being drawn into.
      output_scratch_->Restore();
      output_copy_->setTexture(
          static_cast<int32_t>(output_scratch_->texture()));
      output_copy_->draw(ow, oh, timestamp);
    }
  }
  // Cached until setOutputSize() clears it, so the target is not asked for every frame.
  if (output_row_length_ < 1)
    output_row_length_ = output_target_->GetStride();

  std::unique_ptr<duv::VideoFrame> frame;
  if (output_format_ == kImageFormatBGRA) {
    const int32_t strides[4] = {output_row_length_, 0, 0, 0};
    // The pixel buffer is wrapped rather than read back through GL, and is fetched before
    // Restore() ends the target's binding.
    platform::CVPixelBufferRef buffer = output_target_->GetPixelBuffer();
    output_target_->Restore();
    if (buffer) {
      frame = std::make_unique<duv::VideoFrame>(
          buffer, ow, oh, kImageFormatBGRA, strides, timestamp, 0);
    }
  } else {
    // Odd sizes round the chroma planes up, as the converter writes them.
    const int32_t chroma = ChromaSize(ow);
    const int32_t strides[4] = {ow, chroma, chroma, 0};
    // The planes are I420 whatever else was asked for.
    const ImageFormat format = output_format_ == kImageFormatJ420
                                   ? kImageFormatJ420
                                   : kImageFormatI420;
    if (have_buffer) {
      frame = std::make_unique<duv::VideoFrame>(ow, oh, strides, format,
                                                timestamp, 0);
      // The three planes lie one after another in a single allocation, so each starts where the
      // one before it ends.
      uint8_t* y = frame->data;
      uint8_t* u = y + frame->plane_sizes[0];
      uint8_t* v = u + frame->plane_sizes[1];
      output_target_->FetchYUV420P(y, u, v);
    }
    output_target_->Restore();
  }
  if (!frame) {
    ++skipped_output_frames_;
    DUV_LOGW(kTag, "output frame skipped: no pool buffer (%lld skipped)",
             static_cast<long long>(skipped_output_frames_));
    return;
  }
  frame->capture_time_ms = capture_time_ms;
  frame->render_start_time_ms = start_ms;
  // Taken before the callback runs, so the measured time covers rendering and read-back but not
  // the receiver's work.
  frame->render_end_time_ms = WallClockMs();
  // Ownership of the frame passes to the callback; without one the frame is freed on return.
  if (frame_callback_)
    frame_callback_(std::move(frame));
}

// Draws the picture and then its overlays into whatever framebuffer the caller has bound. The blit
// reads frame_buffer_ itself, so it is taken only when the given texture belongs to that buffer,
// the sizes match one to one and the output root applies no placement of its own. Otherwise the
// root draws the texture.
void Canvas::ComposeOutput(uint32_t texture, int64_t timestamp) {
  if (can_blit_ && frame_buffer_ && texture == frame_buffer_->texture() &&
      fb_width_ == output_width_ && fb_height_ == output_height_ &&
      output_root_->hasPlainPlacement()) {
    // A plain copy of the composed picture: a blit, which the software
    // renderer does as a memory copy rather than a textured draw.
    GLint read = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, frame_buffer_->framebuffer());
    glBlitFramebuffer(0, 0, output_width_, output_height_, 0, 0, output_width_,
                      output_height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Only the read binding was changed, and it must be put back: a later glReadPixels would
    // otherwise take its pixels from frame_buffer_ instead of the target.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
  } else {
    output_root_->setTexture(static_cast<int32_t>(texture));
    output_root_->draw(output_width_, output_height_, timestamp);
  }
  // Layer 1 is drawn last and so covers layer 2.
  for (int32_t layer : {2, 1}) {
    if (auto group = VisibleLayer(layer)) {
      group->setDrawMode(ViewGroup::kOwnTextures);
      group->draw(output_width_, output_height_, timestamp);
    }
  }
}

// Draws the frame buffer in the display mode's viewport, adds layers 6 and 5 in that order if
// visible, and reads the result back as an RGBA frame. Returns null if no size is known, if there
// is no frame buffer yet, or if the target cannot be set up.
std::unique_ptr<duv::VideoFrame> Canvas::snapshot(int64_t timestamp) {
  // Before the screen size is known the snapshot takes the output's shape
  // instead of delivering an empty picture.
  int32_t tw = snapshot_width_;
  int32_t th = snapshot_height_;
  Viewport viewport = snapshot_viewport_;
  if (tw <= 0 || th <= 0) {
    tw = output_width_;
    th = output_height_;
    viewport = {0, 0, tw, th};
  }
  if (tw <= 0 || th <= 0 || !frame_buffer_)
    return nullptr;
  if (!snapshot_target_ || snapshot_target_->width() != tw ||
      snapshot_target_->height() != th) {
    snapshot_target_ = std::make_unique<RenderTarget>();
    if (snapshot_target_->Init(tw, th) != 0 && snapshot_target_->width() == 0)
      return nullptr;
  }
  snapshot_target_->BindSelf(false);
  if (display_mode_ == kFit) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  glViewport(viewport.x, viewport.y, viewport.width, viewport.height);
  snapshot_root_->setTexture(static_cast<int32_t>(frame_buffer_->texture()));
  snapshot_root_->draw(viewport.width, viewport.height, timestamp);
  if (auto group = VisibleLayer(6)) {
    group->setDrawMode(ViewGroup::kOwnTextures);
    group->draw(output_width_, output_height_, timestamp);
    DUV_LOGD(kTag, "watermark for screen snapshot width %d height %d",
             viewport.width, viewport.height);
    DUV_LOGD(kTag, "watermark for screen snapshot width %d height %d", tw, th);
  }
  if (auto group = VisibleLayer(5)) {
    group->setDrawMode(ViewGroup::kOwnTextures);
    group->draw(output_width_, output_height_, timestamp);
    DUV_LOGD(kTag, "watermark for screen snapshot %d height %d", tw, th);
  }
  const int32_t stride = snapshot_target_->GetStride();
  const int32_t strides[4] = {stride, stride, stride, stride};
  auto frame = std::make_unique<duv::VideoFrame>(
      tw, th, strides, kImageFormatRGBA, timestamp, 0);
  // The whole target is written in one go, so the frame must have been allocated and be at least
  // that large.
  if (frame->data && frame->size >= snapshot_target_->GetBufferSize())
    snapshot_target_->FetchABGR(frame->data);
  snapshot_target_->Restore();
  return frame;
}

// Pushes the operation onto a lock-free list; a null operation is ignored. A failed exchange
// reloads head, so the loop links the node again to the current head. The release order pairs with
// the acquire in prepareRender(), which makes the operation's contents visible there. head is only
// compared and stored, never dereferenced, since the render thread may already have freed that
// node.
void Canvas::postOperation(RenderOperationPtr op) {
  if (!op)
    return;
  auto* node = new PendingNode{std::move(op), nullptr};
  PendingNode* head = pending_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!pending_.compare_exchange_weak(
      head, node, std::memory_order_release, std::memory_order_relaxed));
}

// Routes one operation to its target view or to the canvas. The result is the view's own value, 2
// for an operation the canvas took, or 3 for a null, mismatched or unknown one. The payload check
// comes first because later code casts the record by its type code alone. If the target view is
// gone, the canvas gets its turn.
int32_t Canvas::applyOperation(RenderOperationPtr& op) {
  if (!op)
    return 3;
  if (!HasPayloadOfCode(*op)) {
    DUV_LOGE(kTag, "operation %x refused: record of another kind", op->type);
    return 3;
  }
  if (IsViewOperation(op->type, op->target_id)) {
    if (auto view = view_map_.Find(op->target_id).lock())
      return view->config(op);
  }
  return ApplyCanvasOperation(op);
}

int32_t Canvas::ApplyCanvasOperation(RenderOperationPtr& op) {
  const uint32_t type = op->type;
  switch (type) {
    case RENDER_OP_ADD_CAMERA_VIEW:
    case RENDER_OP_ADD_BASIC_VIEW:
    case RENDER_OP_ADD_PLAYER_VIEW:
    case RENDER_OP_ADD_VIDEO_VIEW:
    case RENDER_OP_ADD_PARTICLE_VIEW:
    case RENDER_OP_ADD_IMAGE_VIEW:
    case RENDER_OP_ADD_ADAPT_VIEW:
      AddView(op);
      return 2;
    case RENDER_OP_ADD_NOTHING:
      return 2;
    case RENDER_OP_REMOVE_VIEW:
      RemoveView(*op);
      return 2;
    // Here target_id names the view and id the animation, and both must still exist.
    // RENDER_OP_STOP_ANIMATION instead carries the animation's id in target_id and leaves its map
    // entry in place.
    case RENDER_OP_REMOVE_ANIMATION: {
      if (view_map_.Find(op->target_id).lock()) {
        if (auto animation = animation_map_.Find(op->id).lock()) {
          StopAnimation(animation.get());
          animation_map_.Erase(op->id);
        }
      }
      op.reset();
      return 2;
    }
    case RENDER_OP_ADD_FRAMES_ANIMATION:
    case RENDER_OP_ADD_DISPLAY_ANIMATION:
      AddAnimation(op);
      return 2;
    case RENDER_OP_STOP_ANIMATION:
      if (auto animation = animation_map_.Find(op->target_id).lock())
        StopAnimation(animation.get());
      return 2;
    default:
      if (IsDelAnimationCode(type)) {
        AddAnimation(op);
        return 2;
      }
      return 3;
  }
}

void Canvas::AddView(RenderOperationPtr& op) {
  const int32_t id = op->id;
  const int32_t layer = op->layer;
  std::shared_ptr<View> view;
  switch (op->type) {
    case RENDER_OP_ADD_CAMERA_VIEW:
      view = std::make_shared<CameraView>(id, layer);
      break;
    case RENDER_OP_ADD_BASIC_VIEW:
      view = std::make_shared<BasicView>(id, layer, 1);
      break;
    case RENDER_OP_ADD_PLAYER_VIEW:
      view = std::make_shared<PlayerView2>(id, layer);
      break;
    case RENDER_OP_ADD_VIDEO_VIEW:
      view = std::make_shared<VideoView>(id, layer);
      break;
    case RENDER_OP_ADD_PARTICLE_VIEW:
      view = std::make_shared<ParticleView>(id, layer);
      break;
    case RENDER_OP_ADD_IMAGE_VIEW:
      view = std::make_shared<ImageView>(id, layer, 1);
      break;
    default:
      view = std::make_shared<AdaptView>(id, layer);
      break;
  }
  view->setProgramRegistry(registry_.get());
  // A view with id 0 or below is still drawn with its layer but cannot be found by id, so
  // RemoveView() cannot reach it.
  if (id > 0)
    view_map_.Insert(id, view);
  // The first view of a layer creates its group. Layers up to 9 start visible; layer 10 and above
  // wait for setLayerVisible().
  auto& group = layers_[layer];
  if (!group) {
    group = std::make_shared<ViewGroup>(0, 0);
    group->setVisible(layer <= kLastShownLayer);
    group->setProgramRegistry(registry_.get());
  }
  group->addView(view);
}

// The operation must carry the layer the view was added to, because only that group is searched.
// Unknown ids are ignored.
void Canvas::RemoveView(const RenderOperation& op) {
  if (!view_map_.Find(op.id).lock())
    return;
  view_map_.Erase(op.id);
  auto it = layers_.find(op.layer);
  if (it == layers_.end())
    return;
  it->second->removeView(op.id);
  // An empty group is dropped together with its visibility setting, so a view added to this layer
  // later starts from the default again.
  if (it->second->children().empty())
    layers_.erase(it);
}

void Canvas::StopAnimation(Animation* animation) {
  // A start of -1 marks the animation as stopped; the engine drops it at its next request rather
  // than here.
  animation->set_start(-1);
  animation->OnStop();
}

// Takes the record, leaving the caller's pointer null, and starts an animation on its target view.
// If that view no longer exists, the record is discarded.
void Canvas::AddAnimation(RenderOperationPtr& op) {
  RenderOperationPtr record = std::move(op);
  // The record's kind was checked on entry.
  auto* params = static_cast<AnimationOperation*>(record.get());
  auto view = view_map_.Find(record->target_id).lock();
  if (!view)
    return;
  std::shared_ptr<Animation> animation;
  if (record->type == RENDER_OP_ADD_DISPLAY_ANIMATION) {
    animation = std::make_shared<DisplayAnimation>(*params);
  } else if (IsDelAnimationCode(record->type)) {
    animation = std::make_shared<DelAnimation>(*params);
  } else {
    animation = std::make_shared<FramesAnimation>(
        *static_cast<FramesOperation*>(record.get()));
  }
  // Only the animation that owns its map entry may erase it later.
  if (record->id != 0 && animation_map_.Insert(record->id, animation))
    animation->set_id_map(&animation_map_);
  animation->set_target(view);
  engine_->Add(animation);
}

}  // namespace avcore
