// The platform's screen and views, in the shape of the calls the display
// views make: a main screen with its scale and native scale, and a view
// with a frame in points, a content scale factor and a layout pass.
//
// Differences from the platform, on purpose:
// - There is no view tree or run loop: the host calls layoutIfNeeded()
//   after changing the frame, and the layout pass runs on its thread.
// - Whether the screen answers nativeScale is a setting (tests: an older
//   system that does not).
#ifndef PLATFORM_UI_UI_VIEW_H_
#define PLATFORM_UI_UI_VIEW_H_

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/foundation/geometry.h"

namespace platform {

class UIScreen {
 public:
  static UIScreen* mainScreen();

  double scale() const { return scale_.load(); }
  double nativeScale() const { return native_scale_.load(); }
  // Whether instances answer the nativeScale message.
  bool respondsToNativeScale() const { return responds_.load(); }

  // Tests: the screen from now on (defaults: scale 2, native scale 2).
  void SetForTesting(double scale, double native_scale, bool responds);

 private:
  std::atomic<double> scale_{2.0};
  std::atomic<double> native_scale_{2.0};
  std::atomic<bool> responds_{true};
};

class UIView : public std::enable_shared_from_this<UIView> {
 public:
  explicit UIView(CGRect frame = {});
  virtual ~UIView();
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  CGRect frame() const;
  void setFrame(CGRect frame);
  CGRect bounds() const;
  double contentScaleFactor() const;
  void setContentScaleFactor(double scale);

  // Runs the layout pass (layoutSubviews) on the calling thread.
  void layoutIfNeeded();
  // Overridden by views that lay out; the base does nothing.
  virtual void layoutSubviews() {}

 private:
  mutable std::mutex mutex_;
  CGRect frame_;              // guarded by mutex_
  double content_scale_ = 1;  // guarded by mutex_
};

}  // namespace platform

#endif  // PLATFORM_UI_UI_VIEW_H_
