// The camera as the rest of the system sees it: one process-wide facade
// (avbase::CreateVideoCapture) that is configured, started and stopped by
// the video capture plugin and hands every captured frame and capture event
// to one observer.
#ifndef DEVICE_VIDEO_VIDEO_CAPTURE_INTERFACE_H_
#define DEVICE_VIDEO_VIDEO_CAPTURE_INTERFACE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/video_frame.h"

namespace avbase {

// What the camera is opened with.
struct VideoCaptureConfig {
  std::string deviceName;
  // Not read by the camera; carried for the configuring side.
  std::string deviceAlias;
  // 1 selects the front camera; any other value the back camera.
  int32_t position = 0;
  // Copied into the capture parameters; the camera does not act on it.
  bool autoFocus = false;
  // Torch state, zoom factor and exposure bias (whole EV) applied at every
  // capture start.
  bool torchOn = false;
  float zoom = 1.0f;
  int32_t reserved0 = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  // 0, 90, 180 or 270 degrees, or 1000 to follow the device.
  int32_t rotation = 0;
  // 0 native pixel buffer, 1 NV12 in memory, 2 I420 in memory.
  int32_t outputType = 0;
  int32_t reserved1 = 0;
  int32_t exposure = 0;
  // Mirror the front camera's picture.
  bool mirror = false;
  // 1 stamps frames with the monotonic clock, any other value with the wall
  // clock.
  int32_t business = 0;
};

struct VideoSize {
  int32_t width;
  int32_t height;

  bool operator==(const VideoSize& other) const = default;
};

class VideoCaptureInterface {
 public:
  // Receives the camera's frames and events. Not owned by the camera.
  class VideoCaptureCallBack {
   public:
    // On the camera's output thread, with the camera's frame lock held. The
    // frame is the camera's and goes when the call returns: copy what you
    // keep.
    virtual void OnVideoFrame(const VideoFrame& frame) = 0;
    // The camera's frames arrive here: as OnVideoFrame, but the frame owns
    // its memory image and the observer may keep it without a copy
    // (VideoFrame::TakeData). Observers that copy need not override it.
    virtual void OnOwnedVideoFrame(VideoFrame& frame) { OnVideoFrame(frame); }
    // Event 1 (value 0): a runtime error of the capture while the
    // application is active; on the main queue.
    virtual void OnCaptureEvent(int32_t event, int32_t value) = 0;

   protected:
    ~VideoCaptureCallBack() = default;
  };

  virtual ~VideoCaptureInterface() = default;

  virtual int32_t InitCapture(const VideoCaptureConfig& config) = 0;
  virtual void UnInitCapture() = 0;
  virtual int32_t StartCapture() = 0;
  virtual void StopCapture() = 0;
  virtual bool IsCapturing() = 0;
  virtual bool GetVideoPermission() = 0;
  virtual void Reserved() = 0;
  virtual bool IsCameraTorchSupported() = 0;
  virtual int32_t SetTorch(bool on) = 0;
  virtual bool IsCameraFlash() = 0;
  virtual float GetCameraMaxZoomFactor() = 0;
  virtual int32_t SetCameraZoom(float zoom) = 0;
  virtual void SetCameraFPS(int32_t fps) = 0;
  virtual float GetCurrentZoom() = 0;
  virtual float GetCurrentExposure() = 0;
  virtual float GetMinExposure() = 0;
  virtual float GetMaxExposure() = 0;
  virtual int32_t SetExposure(float bias) = 0;
  virtual int32_t SetDeviceByName(const std::string& name) = 0;
  virtual int32_t SetDeviceById(const std::string& id) = 0;
  virtual std::vector<VideoSize> GetSupportedResolution(int32_t front) = 0;
  virtual std::vector<int32_t> GetSupportedFormats() = 0;
  // Replaces the observer (null: none). Returns once no frame is being
  // handed to the previous observer, so it may go away afterwards.
  virtual void SetCallback(VideoCaptureCallBack* observer) = 0;
  virtual int32_t SetDeviceOrientationMode(int32_t mode) = 0;
  virtual int32_t SwitchCamera() = 0;
  virtual int32_t GetCameraSource() = 0;
  virtual bool IsCameraExposurePointSupported() = 0;
  virtual int32_t SetCameraExposurePoint(float x, float y) = 0;
  virtual int32_t Pause() = 0;
  virtual int32_t Resume() = 0;
  virtual bool IsCameraFocusPointSupported() = 0;
  virtual int32_t SetCameraFocusPoint(float x, float y) = 0;
  virtual bool IsCameraAutoFocus() = 0;
  virtual bool IsCameraAutoFocusFaceModeSupported() = 0;
  virtual bool SetCameraAutoFocusFaceModeEnabled(bool enabled) = 0;
  virtual int32_t RestartCapture() = 0;
  // Called by the camera object, never by the facade's user, with a frame
  // that owns its memory image (or holds a pixel buffer).
  virtual void OnVideoFrame(VideoFrame& frame) = 0;
  virtual void OnCaptureEvent(int32_t event) = 0;
};

// Type 0: the process-wide camera facade, created on the first call
// (thread-safe) and never destroyed. Any other type: null.
VideoCaptureInterface* CreateVideoCapture(int32_t type);

}  // namespace avbase

#endif  // DEVICE_VIDEO_VIDEO_CAPTURE_INTERFACE_H_
