// The camera facade: forwards each operation to the camera object on the
// caller's thread, and hands the camera's frames and events to the one
// observer. One per process (Instance); tests may make their own.
#ifndef DEVICE_VIDEO_VIDEO_CAPTURE_H_
#define DEVICE_VIDEO_VIDEO_CAPTURE_H_

#include <atomic>
#include <memory>

#include "device/video/video_capture_interface.h"

class Video_Capture_Objc;
struct CaptureCallback;
struct CaptureParams;

namespace avbase {

class VideoCapture : public VideoCaptureInterface {
 public:
  // The process-wide facade, made once (a concurrent first call waits for
  // it) and never destroyed.
  static VideoCapture* Instance();

  // A facade over a new camera object with an empty device name.
  VideoCapture();
  ~VideoCapture() override;
  VideoCapture(const VideoCapture&) = delete;
  VideoCapture& operator=(const VideoCapture&) = delete;

  int32_t InitCapture(const VideoCaptureConfig& config) override;
  void UnInitCapture() override;
  int32_t StartCapture() override;
  void StopCapture() override;
  bool IsCapturing() override;
  bool GetVideoPermission() override;
  void Reserved() override;
  bool IsCameraTorchSupported() override;
  int32_t SetTorch(bool on) override;
  bool IsCameraFlash() override;
  float GetCameraMaxZoomFactor() override;
  int32_t SetCameraZoom(float zoom) override;
  void SetCameraFPS(int32_t fps) override;
  float GetCurrentZoom() override;
  float GetCurrentExposure() override;
  float GetMinExposure() override;
  float GetMaxExposure() override;
  int32_t SetExposure(float bias) override;
  int32_t SetDeviceByName(const std::string& name) override;
  int32_t SetDeviceById(const std::string& id) override;
  std::vector<VideoSize> GetSupportedResolution(int32_t front) override;
  std::vector<int32_t> GetSupportedFormats() override;
  void SetCallback(VideoCaptureCallBack* observer) override;
  int32_t SetDeviceOrientationMode(int32_t mode) override;
  int32_t SwitchCamera() override;
  int32_t GetCameraSource() override;
  bool IsCameraExposurePointSupported() override;
  int32_t SetCameraExposurePoint(float x, float y) override;
  int32_t Pause() override;
  int32_t Resume() override;
  bool IsCameraFocusPointSupported() override;
  int32_t SetCameraFocusPoint(float x, float y) override;
  bool IsCameraAutoFocus() override;
  bool IsCameraAutoFocusFaceModeSupported() override;
  bool SetCameraAutoFocusFaceModeEnabled(bool enabled) override;
  int32_t RestartCapture() override;
  void OnVideoFrame(VideoFrame& frame) override;
  void OnCaptureEvent(int32_t event) override;

  // The capture parameters InitCapture builds from `config`.
  static CaptureParams ToCaptureParams(const VideoCaptureConfig& config);
  // Tests only.
  const std::shared_ptr<Video_Capture_Objc>& camera() const { return camera_; }

 private:
  std::shared_ptr<Video_Capture_Objc> camera_;
  std::unique_ptr<CaptureCallback> callback_holder_;
  // Replaced under the camera's frame lock, which every frame delivery
  // holds; read without it for capture events.
  std::atomic<VideoCaptureCallBack*> observer_{nullptr};
};

}  // namespace avbase

#endif  // DEVICE_VIDEO_VIDEO_CAPTURE_H_
