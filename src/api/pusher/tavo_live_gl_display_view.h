// The view the render engine draws the preview into: a TavoView backed by
// a display layer whose drawable follows the view's size (one pixel per
// point). The pusher makes one at initialisation and puts it on top of the
// application's view when the preview starts.
#ifndef API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_H_
#define API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_H_

#include <memory>

#include "api/pusher/tavo_view.h"
#include "api/tavo_export.h"

class TAVO_EXPORT TavoLiveGLDisplayView : public TavoView {
 public:
  // The width is the push picture's; the drawable takes the view's size.
  static std::shared_ptr<TavoLiveGLDisplayView> initWithVideoWidth(
      int videoWidth);
  static std::shared_ptr<TavoLiveGLDisplayView> initWithFrame(
      const TavoRect& frame,
      int videoWidth);

  explicit TavoLiveGLDisplayView(const TavoRect& frame);
  ~TavoLiveGLDisplayView() override;

  void setFrame(const TavoRect& frame) override;
  platform::DisplayLayer* layer() override { return layer_.get(); }

 private:
  std::unique_ptr<platform::DisplayLayer> layer_;
};

#endif  // API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_H_
