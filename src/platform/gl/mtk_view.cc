/*
 * Gives each draw one drawable: draw() calls drawRect, which can reach the texture through
 * currentRenderPassDescriptor or currentDrawable, and the view then drops its reference so that
 * the next draw starts with a new one. The mutex guards the device and the drawable.
 */
#include "platform/gl/mtk_view.h"

#include <cmath>

#include "platform/gl/display_layer.h"

namespace platform {

MTKView::MTKView(CGRect frame)
    : UIView(frame), layer_(std::make_shared<DisplayLayer>(0, 0)) {}

MTKView::~MTKView() = default;

void MTKView::setDevice(std::shared_ptr<MTLDevice> device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_ = std::move(device);
}

std::shared_ptr<MTLDevice> MTKView::device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_;
}

CGSize MTKView::drawableSize() const {
  const CGRect f = frame();
  const double s = contentScaleFactor();
  // A width of 33.5 at scale 1.5 is 50.25 and gives 51 pixels.
  return {std::ceil(f.width * s), std::ceil(f.height * s)};
}

std::shared_ptr<CAMetalDrawable> MTKView::currentDrawable() {
  if (no_drawable_.load())
    return nullptr;
  const CGSize size = drawableSize();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device_)
    return nullptr;
  const int w = static_cast<int>(size.width);
  const int h = static_cast<int>(size.height);
  if (!drawable_ || drawable_->texture()->width() != w ||
      drawable_->texture()->height() != h) {
    auto texture = device_->newTexture(MTLPixelFormatBGRA8Unorm, w, h);
    // newTexture gives null for a size below 1, so an empty frame has no drawable.
    if (!texture)
      return nullptr;
    layer_->SetDrawableSize(w, h);
    drawable_ = std::make_shared<CAMetalDrawable>(std::move(texture), layer_);
  }
  return drawable_;
}

std::shared_ptr<MTLRenderPassDescriptor>
MTKView::currentRenderPassDescriptor() {
  if (no_pass_.load())
    return nullptr;
  std::shared_ptr<CAMetalDrawable> drawable = currentDrawable();
  if (!drawable)
    return nullptr;
  auto pass = std::make_shared<MTLRenderPassDescriptor>();
  pass->texture = drawable->texture();
  return pass;
}

void MTKView::draw() {
  drawRect(bounds());
  // Locked only after drawRect returns, because currentDrawable takes the same mutex, which is not
  // recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  drawable_.reset();
}

}  // namespace platform
