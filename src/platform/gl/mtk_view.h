// The platform's GPU view, in the shape of the calls the display view makes:
// a view with a device, a drawable of its pixel size and the render pass
// that draws into it, drawn when its owner asks (paused views).
//
// Differences from the platform, on purpose:
// - Headless: the drawable is a texture of the view's pixel size; a
//   presented drawable shows upright on the view's DisplayLayer, whose
//   picture and present count tests read.
// - Tests can take the drawable or the pass descriptor away.
#ifndef PLATFORM_GL_MTK_VIEW_H_
#define PLATFORM_GL_MTK_VIEW_H_

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/gl/metal.h"
#include "platform/ui/ui_view.h"

namespace platform {

class DisplayLayer;

class MTKView : public UIView {
 public:
  explicit MTKView(CGRect frame = {});
  ~MTKView() override;

  void setDevice(std::shared_ptr<MTLDevice> device);
  std::shared_ptr<MTLDevice> device() const;
  void setPreferredFramesPerSecond(int fps) { fps_ = fps; }
  int preferredFramesPerSecond() const { return fps_.load(); }
  void setFramebufferOnly(bool only) { framebuffer_only_ = only; }
  bool framebufferOnly() const { return framebuffer_only_.load(); }
  void setPaused(bool paused) { paused_ = paused; }
  bool isPaused() const { return paused_.load(); }

  // The frame's size times the content scale, rounded up.
  CGSize drawableSize() const;
  // The drawable of this draw (made on first use in each draw); null
  // without a device.
  std::shared_ptr<CAMetalDrawable> currentDrawable();
  // A pass that draws into the current drawable; null without one.
  std::shared_ptr<MTLRenderPassDescriptor> currentRenderPassDescriptor();

  // Runs drawRect with the bounds, then lets the drawable go.
  void draw();
  virtual void drawRect(CGRect rect) {}

  const std::shared_ptr<DisplayLayer>& layer() const { return layer_; }

  // Tests.
  void SetDrawableMissingForTesting(bool missing) { no_drawable_ = missing; }
  void SetPassDescriptorMissingForTesting(bool missing) { no_pass_ = missing; }

 private:
  const std::shared_ptr<DisplayLayer> layer_;
  std::atomic<int> fps_{60};
  std::atomic<bool> framebuffer_only_{true};
  std::atomic<bool> paused_{false};
  std::atomic<bool> no_drawable_{false};
  std::atomic<bool> no_pass_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<MTLDevice> device_;          // guarded by mutex_
  std::shared_ptr<CAMetalDrawable> drawable_;  // guarded by mutex_
};

}  // namespace platform

#endif  // PLATFORM_GL_MTK_VIEW_H_
