/*
 * Wraps avbase::MTLView behind an Impl pointer, so that the public header needs no device types.
 * Calls are forwarded to the inner view, with rectangles converted field by field between TavoRect
 * and platform::CGRect on the way. initWithFrame fills impl->view before it builds the wrapper, so
 * the methods use the pointer without a check.
 */
#include "api/pusher/mtl_view.h"

#include "device/video/display_views.h"

struct MTLView::Impl {
  std::shared_ptr<avbase::MTLView> view;
};

namespace {

platform::CGRect ToRect(const TavoRect& r) {
  return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

}  // namespace

bool MTLView::isMetalAvailable() {
  return avbase::MTLView::isMetalAvailable();
}

std::shared_ptr<MTLView> MTLView::initWithFrame(const TavoRect& frame) {
  auto impl = std::make_unique<Impl>();
  impl->view = std::make_shared<avbase::MTLView>(ToRect(frame));
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<MTLView>(new MTLView(std::move(impl)));
}

MTLView::MTLView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MTLView::~MTLView() = default;

TavoRect MTLView::frame() const {
  const platform::CGRect f = impl_->view->frame();
  return {{f.x, f.y}, {f.width, f.height}};
}

void MTLView::setFrame(const TavoRect& frame) {
  impl_->view->setFrame(ToRect(frame));
}

double MTLView::contentScaleFactor() const {
  return impl_->view->contentScaleFactor();
}

void MTLView::setContentScaleFactor(double scale) {
  impl_->view->setContentScaleFactor(scale);
}

void MTLView::layoutSubviews() {
  impl_->view->layoutIfNeeded();
}

void MTLView::drawRect(const TavoRect& rect) {
  impl_->view->drawRect(ToRect(rect));
}

void* MTLView::getDisplay() {
  return impl_->view->getDisplay();
}

void MTLView::setDisplay(void* display) {
  impl_->view->setDisplay(display);
}

int32_t MTLView::getDisplayWidth() {
  return impl_->view->getDisplayWidth();
}

int32_t MTLView::getDisplayHeight() {
  return impl_->view->getDisplayHeight();
}
