/*
 * Keeps a tree of views in which a parent owns its subviews and a child refers back weakly, so the
 * two don't keep each other alive. Each view guards its own fields with its own mutex, and changes
 * to the tree lock one view at a time, never parent and child together.
 */
#include "api/pusher/tavo_view.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

std::shared_ptr<TavoView> TavoView::initWithFrame(const TavoRect& frame) {
  return std::make_shared<TavoView>(frame);
}

TavoView::TavoView(const TavoRect& frame) : frame_(frame) {}

TavoView::~TavoView() = default;

TavoRect TavoView::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

void TavoView::setFrame(const TavoRect& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_ = frame;
}

TavoRect TavoView::bounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {{0, 0}, frame_.size};
}

bool TavoView::backgroundClear() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return background_clear_;
}

void TavoView::setBackgroundClear(bool clear) {
  std::lock_guard<std::mutex> lock(mutex_);
  background_clear_ = clear;
}

void TavoView::addSubview(const std::shared_ptr<TavoView>& view) {
  if (!view || view.get() == this)
    return;
  // Leaving the old parent first keeps the view from being listed twice; adding it again to the
  // same parent moves it to the end.
  view->removeFromSuperview();
  {
    std::lock_guard<std::mutex> lock(view->mutex_);
    view->superview_ = weak_from_this();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  subviews_.push_back(view);
}

void TavoView::bringSubviewToFront(const std::shared_ptr<TavoView>& view) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  // The end of the list is the front: bringing A forward in [A, B, C] gives [B, C, A], with the
  // others still in order.
  if (it != subviews_.end())
    std::rotate(it, it + 1, subviews_.end());
}

void TavoView::removeFromSuperview() {
  std::shared_ptr<TavoView> parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parent = superview_.lock();
    superview_.reset();
  }
  // Called with this view's mutex already free. The parent may hold the last reference, so no
  // member may be touched afterwards.
  if (parent)
    parent->RemoveSubview(this);
}

void TavoView::RemoveSubview(const TavoView* view) {
  std::shared_ptr<TavoView> keep;  // released outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [&](const auto& v) { return v.get() == view; });
  if (it != subviews_.end()) {
    keep = *it;
    subviews_.erase(it);
  }
}

std::vector<std::shared_ptr<TavoView>> TavoView::subviews() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subviews_;
}

std::shared_ptr<TavoView> TavoView::superview() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return superview_.lock();
}

bool TavoView::isMainThread() {
  // On Linux the main thread's id equals the process id.
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}
