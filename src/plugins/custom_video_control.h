// What the engine asks of a custom video input plugin (application frames
// in place of the camera), and the configuration of one source.
#ifndef PLUGINS_CUSTOM_VIDEO_CONTROL_H_
#define PLUGINS_CUSTOM_VIDEO_CONTROL_H_

#include <cstdint>

namespace avcore {

// One source of application video. The plugin uses width, height, format
// and texture_id; the engine keeps the rest for itself.
struct CustomVideoSourceConfig {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  int32_t fps = 0;
  int32_t rotation = 0;
  int32_t format = -1;  // avcore::ImageFormat
  uint8_t flag = 0;
  int32_t texture_id = 0;  // -1 or 0: none
  float mix_x = 0;
  float mix_y = 0;
  float mix_w = 0;
  float mix_h = 0;
  bool adjust = false;
};
using CustomVideoConfig = CustomVideoSourceConfig;

class CustomVideoControl {
 public:
  virtual ~CustomVideoControl() = default;
  virtual void UpdateResolution(int32_t video_id,
                                int32_t width,
                                int32_t height) = 0;
  // Registers a source (an id already registered keeps its first
  // configuration); 0.
  virtual int InitReq(int32_t source_id,
                      const CustomVideoSourceConfig& config) = 0;
  // 0, also for an unregistered id.
  virtual int UnInitReq(int32_t source_id) = 0;
  // The source's texture id; 0 for an unregistered id.
  virtual int32_t GetTextureId(int32_t source_id) = 0;
};

}  // namespace avcore

#endif  // PLUGINS_CUSTOM_VIDEO_CONTROL_H_
