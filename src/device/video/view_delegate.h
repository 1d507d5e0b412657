// The hosting code's receiver of a display view's drawable size. Views hold
// it weakly and call it outside their locks.
#ifndef DEVICE_VIDEO_VIEW_DELEGATE_H_
#define DEVICE_VIDEO_VIEW_DELEGATE_H_

#include <cstdint>

namespace avbase {

class ViewDelegate {
 public:
  virtual ~ViewDelegate() = default;
  // The drawable's size in pixels after a layout.
  virtual void OnDisplaySizeChanged(int32_t width, int32_t height) = 0;
};

}  // namespace avbase

#endif  // DEVICE_VIDEO_VIEW_DELEGATE_H_
