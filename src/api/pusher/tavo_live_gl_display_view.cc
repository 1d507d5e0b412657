#include "api/pusher/tavo_live_gl_display_view.h"

#include <algorithm>

#include "api/pusher/tavo_live_gl_display_view_surface.h"

namespace {

// The drawable's side for a frame side, within the pictures the SDK makes;
// NaN or a side past int's range is clamped before the cast.
int Pixels(double points) {
  constexpr int kMaxSide = 16384;
  if (!(points >= 1))
    return 1;
  return points >= kMaxSide ? kMaxSide : static_cast<int>(points);
}

}  // namespace

std::shared_ptr<TavoLiveGLDisplayView>
TavoLiveGLDisplayView::initWithVideoWidth(int videoWidth) {
  return initWithFrame({}, videoWidth);
}

std::shared_ptr<TavoLiveGLDisplayView> TavoLiveGLDisplayView::initWithFrame(
    const TavoRect& frame,
    int /*videoWidth*/) {
  return std::make_shared<TavoLiveGLDisplayView>(frame);
}

TavoLiveGLDisplayView::TavoLiveGLDisplayView(const TavoRect& frame)
    : TavoView(frame),
      surface_(std::make_unique<Surface>(Pixels(frame.size.width),
                                         Pixels(frame.size.height))) {}

TavoLiveGLDisplayView::~TavoLiveGLDisplayView() = default;

void TavoLiveGLDisplayView::setFrame(const TavoRect& frame) {
  TavoView::setFrame(frame);
  surface_->layer.SetDrawableSize(Pixels(frame.size.width),
                                  Pixels(frame.size.height));
}

bool TavoLiveGLDisplayView::writeLastPictureAsPng(
    const std::string& path) const {
  return surface_->layer.WritePng(path);
}
