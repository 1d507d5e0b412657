// The GPU view in which the display renderer shows video, for an
// application to place in its own view tree. It tells its host its
// drawable size in pixels at each layout and draws only when asked (a
// paused view); without a renderer attached, a draw request writes a
// statistics line at most once a second.
//
//   auto view = MTLView::initWithFrame({{0, 0}, {375, 667}});
//   view->setContentScaleFactor(2);
//   view->layoutSubviews();      // drawable: 750 x 1334
//   view->drawRect(view->frame());
#ifndef API_PUSHER_MTL_VIEW_H_
#define API_PUSHER_MTL_VIEW_H_

#include <cstdint>
#include <memory>

#include "api/pusher/tavo_geometry.h"
#include "api/tavo_export.h"

class TAVO_EXPORT MTLView {
 public:
  // Whether the system has the GPU device the renderer draws with.
  static bool isMetalAvailable();
  static std::shared_ptr<MTLView> initWithFrame(const TavoRect& frame);

  ~MTLView();
  MTLView(const MTLView&) = delete;
  MTLView& operator=(const MTLView&) = delete;

  TavoRect frame() const;
  void setFrame(const TavoRect& frame);
  double contentScaleFactor() const;
  void setContentScaleFactor(double scale);
  // The layout pass: computes the drawable size.
  void layoutSubviews();
  // A draw request for `rect`.
  void drawRect(const TavoRect& rect);
  // The native display handle the host stored (null unless set).
  void* getDisplay();
  void setDisplay(void* display);
  int32_t getDisplayWidth();
  int32_t getDisplayHeight();

 private:
  struct Impl;
  explicit MTLView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

#endif  // API_PUSHER_MTL_VIEW_H_
