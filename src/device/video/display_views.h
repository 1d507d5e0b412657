// The display views: GLView, a view whose OpenGL ES drawable layer the host
// renders into, and MTLView, the view the display renderer draws into when
// its owner asks. Both tell the host their drawable size in pixels after
// each layout through a weakly held ViewDelegate.
//
// One lock per view guards the layout size, the delegate and (MTLView) the
// renderer, so a host reading the size never sees a width from one layout
// and a height from the next. MTLView holds its renderer weakly: a renderer
// its owner dropped is never drawn with.
#ifndef DEVICE_VIDEO_DISPLAY_VIEWS_H_
#define DEVICE_VIDEO_DISPLAY_VIEWS_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "device/video/view_delegate.h"
#include "platform/gl/mtk_view.h"
#include "platform/ui/ui_view.h"

namespace platform {
class DisplayLayer;
}  // namespace platform

namespace avbase {

class MTLRenderer;

class GLView : public platform::UIView {
 public:
  explicit GLView(platform::CGRect frame = {});
  ~GLView() override;

  void layoutSubviews() override;
  // The view's drawable layer, from creation on.
  std::shared_ptr<platform::DisplayLayer> getDisplay();
  int32_t getDisplayWidth();
  int32_t getDisplayHeight();
  void setViewDelegate(std::weak_ptr<ViewDelegate> delegate);

  // Layer properties set at configuration.
  bool layerOpaque() const { return true; }
  bool retainedBacking() const { return false; }

 private:
  void configure();

  const std::shared_ptr<platform::DisplayLayer> layer_;
  std::mutex mutex_;
  int32_t _display_width = 0;                  // mutex_
  int32_t _display_height = 0;                 // mutex_
  std::weak_ptr<ViewDelegate> _view_delegate;  // mutex_
};

class MTLView : public platform::MTKView {
 public:
  explicit MTLView(platform::CGRect frame = {});
  ~MTLView() override;

  // Whether the display renderer has a GPU device.
  static bool isMetalAvailable();

  void layoutSubviews() override;
  void setupRenderer(std::weak_ptr<MTLRenderer> renderer);
  void drawRect(platform::CGRect rect) override;
  void* getDisplay();
  void setDisplay(void* display);
  int32_t getDisplayWidth();
  int32_t getDisplayHeight();
  void setViewDelegate(std::weak_ptr<ViewDelegate> delegate);

  int32_t stats_interval_ms() const { return stats_interval_ms_; }

 private:
  void configure();

  const int32_t stats_interval_ms_ = 1000;
  std::recursive_mutex mutex_;
  int64_t stats_anchor_time_ms_ = -1;          // mutex_
  int32_t _display_width = 0;                  // mutex_
  int32_t _display_height = 0;                 // mutex_
  std::weak_ptr<MTLRenderer> _renderer;        // mutex_
  void* _display = nullptr;                    // mutex_
  std::weak_ptr<ViewDelegate> _view_delegate;  // mutex_
};

}  // namespace avbase

#endif  // DEVICE_VIDEO_DISPLAY_VIEWS_H_
