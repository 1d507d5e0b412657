// The host view of the preview: an application-owned rectangle in points
// with subviews, in the shape of the calls the pusher makes on the
// platform's views. The view whose content the render engine draws is a
// TavoLiveGLDisplayView.
#ifndef API_PUSHER_TAVO_VIEW_H_
#define API_PUSHER_TAVO_VIEW_H_

#include <memory>
#include <mutex>
#include <vector>

#include "api/pusher/tavo_geometry.h"
#include "api/tavo_export.h"

class TAVO_EXPORT TavoView : public std::enable_shared_from_this<TavoView> {
 public:
  static std::shared_ptr<TavoView> initWithFrame(const TavoRect& frame);

  explicit TavoView(const TavoRect& frame = {});
  virtual ~TavoView();
  TavoView(const TavoView&) = delete;
  TavoView& operator=(const TavoView&) = delete;

  TavoRect frame() const;
  virtual void setFrame(const TavoRect& frame);
  // The frame's size at the origin.
  TavoRect bounds() const;
  bool backgroundClear() const;
  void setBackgroundClear(bool clear);

  // Adds `view` on top (moving it from its old superview).
  void addSubview(const std::shared_ptr<TavoView>& view);
  void bringSubviewToFront(const std::shared_ptr<TavoView>& view);
  void removeFromSuperview();
  std::vector<std::shared_ptr<TavoView>> subviews() const;
  std::shared_ptr<TavoView> superview() const;

  // Whether the caller runs on the process's main thread, where the view
  // hierarchy may be changed.
  static bool isMainThread();

 private:
  void RemoveSubview(const TavoView* view);

  mutable std::mutex mutex_;
  TavoRect frame_;
  bool background_clear_ = false;
  std::weak_ptr<TavoView> superview_;
  std::vector<std::shared_ptr<TavoView>> subviews_;
};

#endif  // API_PUSHER_TAVO_VIEW_H_
