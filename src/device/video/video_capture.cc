/*
 * Implements the facade over one Video_Capture_Objc. Calls go down through camera_; frames and
 * events come back through a CaptureCallback that points at the facade, and end at observer_. The
 * camera may be missing, so methods that need it test camera_ first and otherwise do nothing or
 * answer with a fixed value: false, 0, -1, -1.0f or an empty list. The camera's frame lock also
 * guards the change of observer, which ties SetCallback to both delivery methods.
 */
#include "device/video/video_capture.h"

#include <mutex>

#include "device/video/video_capture_objc.h"

namespace avbase {

VideoCaptureInterface* CreateVideoCapture(int32_t type) {
  if (type != 0)
    return nullptr;
  return VideoCapture::Instance();
}

VideoCapture* VideoCapture::Instance() {
  static VideoCapture* const instance = new VideoCapture();
  return instance;
}

VideoCapture::VideoCapture()
    : callback_holder_(std::make_unique<CaptureCallback>()) {
  // The back pointer is set before the camera gets the holder, so a callback never finds it unset.
  // The camera receives a raw pointer; the facade keeps ownership.
  callback_holder_->capture = this;
  camera_ = Video_Capture_Objc::initWithDeviceName(std::string());
  if (camera_)
    camera_->setCallBack(callback_holder_.get());
}

// Detaches before releasing, because a copy of the shared pointer from camera() can keep the
// camera alive after the reset. The explicit reset matters too: camera_ is declared before
// callback_holder_, so by default the holder would be destroyed first.
VideoCapture::~VideoCapture() {
  if (camera_)
    camera_->setCallBack(nullptr);
  camera_.reset();
}

CaptureParams VideoCapture::ToCaptureParams(const VideoCaptureConfig& config) {
  CaptureParams params;
  params.fps = config.fps;
  params.width = config.width;
  params.height = config.height;
  params.deviceName = config.deviceName;
  // Position 1 gives true; 0, 2 or -1 all give false.
  params.useFront = config.position == 1;
  params.rotation = config.rotation;
  // Whole steps become a float bias: -2 turns into -2.0f.
  params.exposure = static_cast<float>(config.exposure);
  params.autoFocus = config.autoFocus;
  params.torchOn = config.torchOn;
  params.zoom = config.zoom;
  params.outputType = config.outputType;
  params.mirror = config.mirror;
  params.business = config.business;
  return params;
}

// Without a camera this still returns 0, whereas StartCapture returns -1.
int32_t VideoCapture::InitCapture(const VideoCaptureConfig& config) {
  return camera_ ? camera_->initCapture(ToCaptureParams(config)) : 0;
}

void VideoCapture::UnInitCapture() {
  if (camera_)
    camera_->UnInitCapture();
}

// 0 says that the request was passed to the camera, not that capture is running; IsCapturing asks
// the camera for that.
int32_t VideoCapture::StartCapture() {
  if (!camera_)
    return -1;
  camera_->startCapture();
  return 0;
}

void VideoCapture::StopCapture() {
  if (camera_)
    camera_->stopCapture();
}

bool VideoCapture::IsCapturing() {
  return camera_ && camera_->isCapturing();
}

bool VideoCapture::GetVideoPermission() {
  return camera_ && camera_->getVideoPermissionInfo();
}

void VideoCapture::Reserved() {}

bool VideoCapture::IsCameraTorchSupported() {
  return camera_ && camera_->IsCameraTorchSupported();
}

int32_t VideoCapture::SetTorch(bool on) {
  return camera_ ? camera_->SetTorch(on) : 0;
}

bool VideoCapture::IsCameraFlash() {
  return camera_ && camera_->IsCameraFlash();
}

// -1.0f stands for no camera here and in the zoom and exposure getters below.
float VideoCapture::GetCameraMaxZoomFactor() {
  return camera_ ? camera_->GetCameraMaxZoomFactor() : -1.0f;
}

int32_t VideoCapture::SetCameraZoom(float zoom) {
  return camera_ ? camera_->SetCameraZoom(zoom) : 0;
}

void VideoCapture::SetCameraFPS(int32_t fps) {
  if (camera_)
    camera_->SetCameraFPS(fps);
}

float VideoCapture::GetCurrentZoom() {
  return camera_ ? camera_->GetCurrentZoom() : -1.0f;
}

float VideoCapture::GetCurrentExposure() {
  return camera_ ? camera_->GetCurrentExposure() : -1.0f;
}

float VideoCapture::GetMinExposure() {
  return camera_ ? camera_->GetMinExposure() : -1.0f;
}

float VideoCapture::GetMaxExposure() {
  return camera_ ? camera_->GetMaxExposure() : -1.0f;
}

int32_t VideoCapture::SetExposure(float bias) {
  return camera_ ? camera_->SetExposure(bias) : -1;
}

int32_t VideoCapture::SetDeviceByName(const std::string& name) {
  return camera_ ? camera_->SetDeviceByName(name) : -1;
}

int32_t VideoCapture::SetDeviceById(const std::string& id) {
  return camera_ ? camera_->SetDeviceById(id) : -1;
}

std::vector<VideoSize> VideoCapture::GetSupportedResolution(int32_t front) {
  if (!camera_)
    return {};
  return camera_->GetSupportedResolution(front);
}

std::vector<int32_t> VideoCapture::GetSupportedFormats() {
  // A fixed answer that does not consult the camera, so it is the same when there is none.
  return {0};
}

void VideoCapture::SetCallback(VideoCaptureCallBack* observer) {
  // With no camera there is no frame lock to take and no source of frames to wait for, so a plain
  // store is enough.
  if (!camera_) {
    observer_.store(observer);
    return;
  }
  // Every frame reaches the observer under the frame lock: once the lock
  // is ours, no frame is inside the previous observer, and none reaches it
  // after the swap.
  std::lock_guard<std::recursive_mutex> lock(camera_->frame_lock());
  // The mutex is recursive, so an observer may replace itself from inside its own callback. In
  // that case the call returns while that one delivery is still on the stack.
  observer_.store(observer);
}

int32_t VideoCapture::SetDeviceOrientationMode(int32_t mode) {
  return camera_ ? camera_->SetDeviceOrientationMode(mode) : 0;
}

// As with StartCapture, 0 means only that the camera was asked to switch.
int32_t VideoCapture::SwitchCamera() {
  if (!camera_)
    return -1;
  camera_->SwitchCamera();
  return 0;
}

int32_t VideoCapture::GetCameraSource() {
  return camera_ ? camera_->GetCameraSource() : -1;
}

bool VideoCapture::IsCameraExposurePointSupported() {
  return camera_ && camera_->IsCameraExposurePointSupported();
}

int32_t VideoCapture::SetCameraExposurePoint(float x, float y) {
  return camera_ ? camera_->SetCameraExposurePoint(x, y) : 0;
}

int32_t VideoCapture::Pause() {
  return camera_ ? camera_->Pause() : 0;
}

int32_t VideoCapture::Resume() {
  return camera_ ? camera_->Resume() : 0;
}

bool VideoCapture::IsCameraFocusPointSupported() {
  return camera_ && camera_->IsCameraFocusPointSupported();
}

int32_t VideoCapture::SetCameraFocusPoint(float x, float y) {
  return camera_ ? camera_->SetCameraFocusPoint(x, y) : 0;
}

bool VideoCapture::IsCameraAutoFocus() {
  return camera_ && camera_->IsCameraAutoFocus();
}

bool VideoCapture::IsCameraAutoFocusFaceModeSupported() {
  return camera_ && camera_->isCameraAutoFocusFaceModeSupported();
}

bool VideoCapture::SetCameraAutoFocusFaceModeEnabled(bool enabled) {
  return camera_ && camera_->setCameraAutoFocusFaceModeEnabled(enabled);
}

int32_t VideoCapture::RestartCapture() {
  // The result is 0 with or without a camera.
  if (camera_)
    camera_->restartCapture();
  return 0;
}

// Takes no lock itself and relies on the caller holding the camera's frame lock. The pointer is
// loaded once, so the null test and the call see the same observer.
void VideoCapture::OnVideoFrame(VideoFrame& frame) {
  if (VideoCaptureCallBack* observer = observer_.load())
    observer->OnOwnedVideoFrame(frame);
}

void VideoCapture::OnCaptureEvent(int32_t event) {
  // Under the frame lock too, so that SetCallback's promise covers events.
  std::unique_lock<std::recursive_mutex> lock;
  // Move-assigned into the outer variable so that the lock lasts through the observer's call, not
  // just this branch. With no camera it stays empty and unlocks nothing.
  if (camera_)
    lock = std::unique_lock<std::recursive_mutex>(camera_->frame_lock());
  if (VideoCaptureCallBack* observer = observer_.load())
    observer->OnCaptureEvent(event, 0);
}

}  // namespace avbase
