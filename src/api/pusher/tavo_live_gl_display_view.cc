#include "api/pusher/tavo_live_gl_display_view.h"

#include <algorithm>

#include "platform/gl/display_layer.h"

namespace {

int Pixels(double points) {
  return std::max(1, static_cast<int>(points));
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
      layer_(std::make_unique<platform::DisplayLayer>(
          Pixels(frame.size.width),
          Pixels(frame.size.height))) {}

TavoLiveGLDisplayView::~TavoLiveGLDisplayView() = default;

void TavoLiveGLDisplayView::setFrame(const TavoRect& frame) {
  TavoView::setFrame(frame);
  layer_->SetDrawableSize(Pixels(frame.size.width), Pixels(frame.size.height));
}
