// What the engine asks of its camera capture plugin, and the records it
// hands over. Implemented by CaptureVideoPlugin; tests hand the engine fakes.
// Every call returns the plugin's own result (0 on success).
#ifndef PLUGINS_CAPTURE_CONTROL_H_
#define PLUGINS_CAPTURE_CONTROL_H_

#include <cstdint>

namespace avcore {

// The camera configuration as the engine makes it.
struct CaptureVideoConfig {
  // 1 = front camera.
  int32_t position = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  int32_t fps = 0;
  // 1 and 2 select a rotation (CaptureInit).
  int32_t orientation = 0;
  int32_t reserved = 0;
  // An avcore::ImageFormat; the engine gives 8 (NV12).
  int32_t format = 8;
  bool auto_focus = false;
  bool flash = false;
  bool is_pixel_buffer = false;
  float exposure = 0;
};

// A camera control request of the engine.
struct CameraControlReq {
  enum Type : int32_t {
    kSwitchCamera = 0,
    kAutoFocus = 1,
    kFocusPoint = 2,
    kZoom = 3,
    kFlash = 4,
    kExposure = 5,
  };
  int32_t type = 0;
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  float value = 0;
  float value2 = 0;
  bool flag = false;
};
// The camera read-backs.
enum class CameraQuery { kMaxZoom, kExposure, kMinExposure, kMaxExposure };

class CaptureControl {
 public:
  virtual ~CaptureControl() = default;

  virtual int32_t CaptureInit(const CaptureVideoConfig* config) = 0;
  // `stream_id`: the render plugin's frame view for the capture, -1 none.
  virtual int32_t CaptureStart(int32_t stream_id) = 0;
  virtual int32_t CaptureStop() = 0;
  virtual int32_t CapturePause() = 0;
  virtual int32_t CaptureResume() = 0;
  virtual int32_t CaptureDestory() = 0;
  virtual bool IsPaused() = 0;
  virtual int32_t ControlCamera(const CameraControlReq* request) = 0;
  // 0.0 when the camera cannot tell.
  virtual float QueryCamera(CameraQuery query) = 0;
  virtual void SetFrameRate(int32_t fps) = 0;
  virtual int32_t GetFrameRate() = 0;
  virtual int64_t GetLastFramePtsMs() = 0;
};

}  // namespace avcore

#endif  // PLUGINS_CAPTURE_CONTROL_H_
