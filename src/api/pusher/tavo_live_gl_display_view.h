// The view the render engine draws the preview into: a TavoView backed by
// a display layer whose drawable follows the view's size (one pixel per
// point). The pusher makes one at initialisation and puts it on top of the
// application's view when the preview starts.
#ifndef API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_H_
#define API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_H_

#include <memory>
#include <string>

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

  // Writes the picture shown last as an RGBA PNG file; false when nothing
  // has been shown yet or the file cannot be written.
  bool writeLastPictureAsPng(const std::string& path) const;

  // The drawable behind the view. Opaque here: only the SDK's render path
  // reaches into it.
  struct Surface;
  Surface& surface() const { return *surface_; }

 private:
  std::unique_ptr<Surface> surface_;
};

#endif  // API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_H_
