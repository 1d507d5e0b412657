/*
 * Keeps two display views' pixel sizes in step with their layout and passes each new size to a
 * weakly held delegate. GLView also resizes the layer it owns, while MTLView forwards draw
 * requests to a renderer it does not own. In both, layout computes the size under the view's lock,
 * copies it with a strong delegate reference, and calls the delegate after unlocking.
 */
#include "device/video/display_views.h"

#include <cmath>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "device/video/mtl_renderer.h"
#include "platform/gl/display_layer.h"

// The stream expression follows the severity check, so a disabled severity skips formatting the
// message.
#define VIEW_LOG(sev, module, cls, self, tag)                       \
  RTC_LOG_SEVERITY_PRECONDITION(::rtc::sev)                         \
  ::rtc::LogMessage("display_views", __LINE__, ::rtc::sev).stream() \
      << "<Video:" << module << "> [" << cls << ":"                 \
      << static_cast<const void*>(self) << "] "                     \
      << "[Tag:" << tag << "] "

namespace avbase {
namespace {

// The frame's size in points times the scale, rounded up.
void PixelSize(const platform::CGRect& frame,
               double scale,
               int32_t* width,
               int32_t* height) {
  *width = static_cast<int32_t>(std::ceil(frame.width * scale));
  *height = static_cast<int32_t>(std::ceil(frame.height * scale));
}

}  // namespace

// GLView.

GLView::GLView(platform::CGRect frame)
    : UIView(frame), layer_(std::make_shared<platform::DisplayLayer>(0, 0)) {
  configure();
}

GLView::~GLView() = default;

void GLView::configure() {
  platform::UIScreen* screen = platform::UIScreen::mainScreen();
  // The native scale is preferred where the screen offers it, since the layer is sized in the
  // panel's real pixels.
  const double scale =
      screen->respondsToNativeScale() ? screen->nativeScale() : screen->scale();
  VIEW_LOG(LS_INFO, "render", "GLView", this, "info")
      << "contentScaleFactor " << scale;
  setContentScaleFactor(scale);
  // The layer's storage has the view's pixel size from the start, as the
  // platform's does; layouts follow later changes.
  int32_t w = 0;
  int32_t h = 0;
  PixelSize(frame(), scale, &w, &h);
  // Sizes the layer alone; the size getters keep returning 0 until the first layout.
  layer_->SetDrawableSize(w, h);
}

// Recomputes the pixel size from the frame. A 100.5 point width at scale 3 is 301.5 pixels and
// becomes 302, so the drawable is not smaller than the view.
void GLView::layoutSubviews() {
  UIView::layoutSubviews();
  std::shared_ptr<ViewDelegate> delegate;
  int32_t w = 0;
  int32_t h = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PixelSize(frame(), contentScaleFactor(), &_display_width, &_display_height);
    w = _display_width;
    h = _display_height;
    delegate = _view_delegate.lock();
  }
  // The layer's storage follows the view, as the platform's does.
  layer_->SetDrawableSize(w, h);
  // Called without the lock, because mutex_ is not recursive and a delegate that asks for the
  // display size would deadlock.
  if (delegate)
    delegate->OnDisplaySizeChanged(w, h);
}

// Needs no lock, since the pointer is const and set in the constructor.
std::shared_ptr<platform::DisplayLayer> GLView::getDisplay() {
  return layer_;
}

int32_t GLView::getDisplayWidth() {
  std::lock_guard<std::mutex> lock(mutex_);
  return _display_width;
}

int32_t GLView::getDisplayHeight() {
  std::lock_guard<std::mutex> lock(mutex_);
  return _display_height;
}

void GLView::setViewDelegate(std::weak_ptr<ViewDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  _view_delegate = std::move(delegate);
}

// MTLView.

MTLView::MTLView(platform::CGRect frame) : MTKView(frame) {
  configure();
  VIEW_LOG(LS_INFO, "rnd", "MTLView", this, "info") << "initWithFrame ";
}

MTLView::~MTLView() {
  VIEW_LOG(LS_INFO, "rnd", "MTLView", this, "info") << "dealloc";
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  _renderer.reset();
}

// The first call creates the shared Engine, and with it the device and shader library.
bool MTLView::isMetalAvailable() {
  return Engine::sharedInstance()->getDevice() != nullptr;
}

void MTLView::configure() {
  setPreferredFramesPerSecond(30);
  setFramebufferOnly(true);
  // A paused view does not redraw on its own timer; draws have to be requested.
  setPaused(true);
}

void MTLView::layoutSubviews() {
  MTKView::layoutSubviews();
  std::shared_ptr<ViewDelegate> delegate;
  int32_t w = 0;
  int32_t h = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    PixelSize(frame(), contentScaleFactor(), &_display_width, &_display_height);
    w = _display_width;
    h = _display_height;
    // The strong reference keeps the delegate alive through the call below, even if its owner
    // drops it meanwhile.
    delegate = _view_delegate.lock();
  }
  if (delegate)
    delegate->OnDisplaySizeChanged(w, h);
}

// The view does not extend the renderer's life, so its owner must keep it for as long as it should
// draw.
void MTLView::setupRenderer(std::weak_ptr<MTLRenderer> renderer) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  VIEW_LOG(LS_INFO, "rnd", "MTLView", this, "info")
      << "setupRenderer " << static_cast<const void*>(renderer.lock().get());
  _renderer = std::move(renderer);
}

// The lock is held through the whole draw, so setupRenderer cannot swap the renderer halfway. The
// mutex is recursive, so the drawing code can call this view's getters on the same thread.
void MTLView::drawRect(platform::CGRect rect) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (std::shared_ptr<MTLRenderer> renderer = _renderer.lock()) {
    renderer->draw(this);
    return;
  }
  const int64_t now = rtc::TimeMillis();
  // Without a renderer the error is logged at once, then at most once per interval: misses at
  // 5000, 5400 and 6000 ms log at 5000 and 6000.
  if (stats_anchor_time_ms_ != -1 &&
      now - stats_anchor_time_ms_ < stats_interval_ms_) {
    return;
  }
  VIEW_LOG(LS_ERROR, "rnd", "MTLView", this, "stats")
      << "mtlview stats"
      << ", view = " << static_cast<const void*>(this) << ", x = " << rect.x
      << ", y = " << rect.y << ", width = " << rect.width
      << ", height = " << rect.height;
  stats_anchor_time_ms_ = now;
}

void* MTLView::getDisplay() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return _display;
}

// The pointer is stored as given and not freed by the view, so ownership stays with the caller.
void MTLView::setDisplay(void* display) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  _display = display;
}

int32_t MTLView::getDisplayWidth() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return _display_width;
}

int32_t MTLView::getDisplayHeight() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return _display_height;
}

void MTLView::setViewDelegate(std::weak_ptr<ViewDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  _view_delegate = std::move(delegate);
}

}  // namespace avbase
