/*
 * Keeps the screen's settings in separate atomics and each view's geometry under that view's own
 * mutex, so getters return whole copies. The layout pass runs without the mutex, which lets a
 * layoutSubviews override call the getters and setters.
 */
#include "platform/ui/ui_view.h"

namespace platform {

UIScreen* UIScreen::mainScreen() {
  static UIScreen* const screen = new UIScreen();
  return screen;
}

void UIScreen::SetForTesting(double scale, double native_scale, bool responds) {
  scale_.store(scale);
  native_scale_.store(native_scale);
  responds_.store(responds);
}

UIView::UIView(CGRect frame) : frame_(frame) {}

UIView::~UIView() = default;

CGRect UIView::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

void UIView::setFrame(CGRect frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_ = frame;
}

// The origin is dropped: a frame of {10, 20, 300, 200} gives {0, 0, 300, 200}.
CGRect UIView::bounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {0, 0, frame_.width, frame_.height};
}

double UIView::contentScaleFactor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_scale_;
}

void UIView::setContentScaleFactor(double scale) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_scale_ = scale;
}

void UIView::layoutIfNeeded() {
  layoutSubviews();
}

}  // namespace platform
