// What the engine asks of a custom video input plugin (application frames
// in place of the camera).
#ifndef PLUGINS_CUSTOM_VIDEO_CONTROL_H_
#define PLUGINS_CUSTOM_VIDEO_CONTROL_H_

#include <cstdint>

namespace avcore {

class CustomVideoControl {
 public:
  virtual ~CustomVideoControl() = default;
  virtual void UpdateResolution(int32_t video_id,
                                int32_t width,
                                int32_t height) = 0;
};

}  // namespace avcore

#endif  // PLUGINS_CUSTOM_VIDEO_CONTROL_H_
