// The camera object behind the camera facade: it builds the capture graph
// of one camera (a session with one device input, a video data output and a
// metadata output) on its serial dispatch queue "org.CameraCaptureQueue",
// starts, stops and restarts it, chooses format, frame rate and camera, and
// delivers captured frames to the facade from its output task queue
// "CameraCaptureOutputThread".
//
// Threads: the public methods run on the caller's thread and post graph
// work to the camera queue, on which the capture outputs' callbacks also
// arrive; frames are converted and handed on on the output queue's thread
// while the frame lock is held. The graph references are read across those
// threads under graph_mutex_, and the flags shared with the frame path are
// atomics or guarded by the frame lock.
#ifndef DEVICE_VIDEO_VIDEO_CAPTURE_OBJC_H_
#define DEVICE_VIDEO_VIDEO_CAPTURE_OBJC_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/video/nv12_scale.h"
#include "core/serial_task_queue.h"
#include "device/video/video_capture_interface.h"
#include "platform/capture/capture_session.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/notification_center.h"

namespace avbase {
class VideoCapture;
}  // namespace avbase

// The parameters of one capture, as the facade builds them.
struct CaptureParams {
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string deviceName;
  bool useFront = false;
  // Carried only; nothing in the camera acts on these three.
  int32_t captureFormat = 0;
  int32_t rotation = 0;
  std::string sessionPreset;
  float exposure = 0;
  bool autoFocus = false;
  bool torchOn = false;
  float zoom = 0;
  int32_t outputType = 0;
  bool mirror = false;
  int32_t business = 0;
};

// The handle through which the camera reaches the facade that made it.
struct CaptureCallback {
  avbase::VideoCapture* capture = nullptr;
};

// One pixel buffer waiting for the output task queue.
struct PixelBufferObject {
  // 1 when the front camera delivered it, else 0.
  int32_t source = 0;
  // One reference, taken at arrival and dropped by the frame task or the
  // stop.
  platform::CVPixelBufferRef pixel_buffer = nullptr;
};

class Video_Capture_Objc
    : public platform::AVCaptureVideoDataOutputSampleBufferDelegate,
      public platform::AVCaptureMetadataOutputObjectsDelegate,
      public std::enable_shared_from_this<Video_Capture_Objc> {
 public:
  // Capture states.
  enum CaptureState : int32_t {
    kIdle = 0,
    kStarting = 1,
    kRunning = 2,
    kStopped = 3,
  };
  // Buffers held waiting for the output task queue at most.
  static constexpr size_t kMaxWaitingBuffers = 6;

  // Creation.
  static std::shared_ptr<Video_Capture_Objc> initWithDeviceName(
      std::optional<std::string> name);
  ~Video_Capture_Objc() override;
  Video_Capture_Objc(const Video_Capture_Objc&) = delete;
  Video_Capture_Objc& operator=(const Video_Capture_Objc&) = delete;

  // Session: set-up, start, stop, restart.
  int32_t initCapture(CaptureParams params);
  void UnInitCapture();
  void startCapture();
  void stopCapture();
  void restartCapture();
  bool isCapturing();
  bool getVideoPermissionInfo();
  void setCallBack(CaptureCallback* callback);

  // Frame delivery.
  void captureOutputDidOutputSampleBuffer(
      platform::AVCaptureOutput* output,
      platform::CMSampleBufferRef sample_buffer,
      platform::AVCaptureConnection* connection) override;
  void captureOutputDidDropSampleBuffer(
      platform::AVCaptureOutput* output,
      platform::CMSampleBufferRef sample_buffer,
      platform::AVCaptureConnection* connection) override;
  void onOutputBuffer(platform::CVPixelBufferRef buffer, int32_t source);

  // Format, frame rate and camera choice.
  void disposeCaptureOutputFormat();
  void useDefaultSessionResolution();
  void SetCameraFPS(int32_t fps);
  std::vector<avbase::VideoSize> GetSupportedResolution();
  std::vector<avbase::VideoSize> GetSupportedResolution(int32_t front);
  void SwitchCamera();
  int32_t SetDeviceByName(const std::string& name);
  int32_t SetDeviceById(const std::string& unique_id);
  std::vector<std::map<std::string, std::string>> deviceNameArray();
  std::vector<std::string> EnumerateAllCaptureDevices();
  int32_t GetCameraSource();

  // Orientation and capture events.
  void addObserver();
  void removeObserver();
  int32_t SetDeviceOrientationMode(int32_t mode);
  int32_t UpdateOrientation();

  // Camera controls.
  bool IsCameraFocusPointSupported();
  bool IsCameraExposurePointSupported();
  // A point of the displayed picture (0 to 1) in device coordinates, by the
  // camera's side and the capture orientation.
  platform::CGPoint AdjustPoint(float x, float y);
  int32_t SetCameraFocusPoint(float x, float y);
  // `x`, `y` in device coordinates.
  int32_t SetCameraFocusPointInternal(float x, float y);
  int32_t ResetCameraFocusConfiguration();
  bool IsCameraAutoFocus();
  int32_t SetCameraExposurePoint(float x, float y);
  int32_t ResetCameraExposureConfiguration();
  bool IsCameraTorchSupported();
  int32_t SetTorch(bool on);
  bool IsCameraFlash();
  float GetCameraMaxZoomFactor();
  int32_t SetCameraZoom(float zoom);
  float GetCurrentZoom();
  float GetCurrentExposure();
  float GetMinExposure();
  float GetMaxExposure();
  int32_t SetExposure(float bias);
  bool isCameraAutoFocusFaceModeSupported();
  bool setCameraAutoFocusFaceModeEnabled(bool enabled);
  // Face-priority focus: on the camera queue.
  void captureOutputDidOutputMetadataObjects(
      platform::AVCaptureOutput* output,
      const std::vector<platform::AVMetadataObject>& objects,
      platform::AVCaptureConnection* connection) override;
  int32_t Pause();
  int32_t Resume();

  // The frame lock: held while a frame is handed to the facade.
  std::recursive_mutex& frame_lock() { return mutex_; }

  // Properties.
  bool useFront() const { return _useFront.load(); }
  float zoom() const { return _zoom.load(); }
  bool torchOn() const { return _torchOn.load(); }
  int32_t outputType() const { return _outputType.load(); }
  int32_t orientaionMode() const { return _orientaionMode.load(); }
  int64_t captureOrientation() const { return _captureOrientation.load(); }
  bool isDeviceOrientationObserverSet() const {
    return _isDeviceOrientationObserverSet.load();
  }
  int64_t lastFocusTime() const { return _lastFocusTime.load(); }
  platform::CGPoint focusPoint();
  bool isFocusPointSet() const { return _isFocusPointSet.load(); }
  bool isAutoFocusFaceModeEnabled() const {
    return _isAutoFocusFaceModeEnabled.load();
  }
  float exposure() const { return _exposure.load(); }
  void setExposure(float exposure) { _exposure = exposure; }
  std::optional<std::string> deviceName();

  // Tests only.
  int32_t CaptureStateForTesting() const { return _CaptureState.load(); }
  bool StartCaptureInBackgroundErrorForTesting() const {
    return _StartCaptureInBackgroundError.load();
  }
  bool CaptureInterruptForTesting() const { return _CaptureInterrupt.load(); }
  bool LeaveThreadForTesting() const { return _leaveThread.load(); }
  size_t WaitingBuffersForTesting();
  CaptureParams CaptureConfigForTesting();
  std::shared_ptr<platform::AVCaptureSession> SessionForTesting();
  std::shared_ptr<platform::AVCaptureDevice> DeviceForTesting();
  std::shared_ptr<platform::AVCaptureVideoDataOutput> OutputForTesting();
  // The output task queue (null while stopped); read on the camera queue.
  std::shared_ptr<avcore::SerialTaskQueue> OutputQueueForTesting();
  // Waits until the camera queue has run everything posted so far.
  void FlushCameraQueueForTesting();
  // Camera objects made in this process.
  static int CreatedCountForTesting();

 private:
  explicit Video_Capture_Objc(std::optional<std::string> name);

  // Work posted to the camera queue.
  void SetUpGraph(CaptureParams params);
  void StartOnQueue();
  void StopOnQueue();
  void SwitchOnQueue();
  int32_t SelectDevice(std::shared_ptr<platform::AVCaptureDevice> device,
                       const std::string& name,
                       const char* failure_text);
  void HandleRuntimeError(const platform::NSNotification& notification);
  // Posts to the camera queue a read of the interface orientation that runs
  // on the main queue while the camera queue waits.
  void ReadInterfaceOrientation();
  // The notification handlers.
  void deviceOrientationDidChange(const platform::NSNotification& n);
  void applicationWillBecomeActive();
  void applicationWillBecomeBackground();
  void handleCaptureSessionInterruption(const platform::NSNotification& n);
  void handleCaptureSessionInterruptionEnded(const platform::NSNotification& n);
  void AddDeviceOrientationObserver();
  // The frame task: hands the oldest waiting buffer on.
  void OutputVideoFrame();
  // Releases every waiting buffer; requires mutex_.
  void ReleaseWaitingBuffersLocked();
  // After a switch that did not happen: the side reported is the side of
  // the camera in use.
  void RestoreUseFront();
  bool CaptureRunning();
  void PostToCamQueue(std::function<void()> work);

  // Graph references, replaced on the camera queue and read elsewhere.
  std::shared_ptr<platform::AVCaptureSession> session();
  std::shared_ptr<platform::AVCaptureDevice> captureDevice();
  std::shared_ptr<platform::AVCaptureVideoDataOutput> videoOutput();
  std::shared_ptr<platform::AVCaptureMetadataOutput> metadataOutput();

  std::mutex graph_mutex_;
  std::shared_ptr<platform::AVCaptureSession> _session;       // graph_mutex_
  std::shared_ptr<platform::AVCaptureDevice> _captureDevice;  // graph_mutex_
  std::shared_ptr<platform::AVCaptureDeviceInput>
      _captureInput;  // graph_mutex_
  std::shared_ptr<platform::AVCaptureVideoDataOutput>
      captureOutput;  // graph_mutex_
  std::shared_ptr<platform::AVCaptureMetadataOutput>
      _metadataOutput;                     // graph_mutex_
  CaptureParams _captureConfig;            // graph_mutex_
  std::optional<std::string> _deviceName;  // graph_mutex_
  std::vector<std::map<std::string, std::string>>
      _deviceNameArray;  // graph_mutex_

  std::atomic<CaptureCallback*> captureCB{nullptr};
  platform::dispatch_queue_t _camQueue = nullptr;
  // Touched on the camera queue only.
  std::shared_ptr<avcore::SerialTaskQueue> _serial_task_q;
  std::vector<platform::NSObserverToken> observers;
  platform::dispatch_queue_t observer_queue_ = nullptr;

  // The frame lock, and what it guards.
  std::recursive_mutex mutex_;
  std::deque<PixelBufferObject> _outputArray;  // mutex_
  bool _firstFrameCaptured = false;            // mutex_
  int64_t _lastTick = 0;                       // mutex_
  int32_t _fpsCount = 0;                       // mutex_
  bool _fpsStatis = false;                     // mutex_
  // Used by the frame task only.
  webrtc::Nv12ToI420Converter i420_converter_;

  std::atomic<bool> _leaveThread{true};
  std::atomic<int32_t> _CaptureState{kIdle};
  std::atomic<int32_t> _capWidth{0};
  std::atomic<int32_t> _capHeight{0};
  std::atomic<int32_t> _capFramerate{0};
  std::atomic<int32_t> _outputType{0};
  std::atomic<int32_t> _business{0};
  std::atomic<bool> _useFront{false};
  std::atomic<bool> _torchOn{false};
  std::atomic<float> _zoom{0};
  std::atomic<bool> _StartCaptureInBackgroundError{false};
  std::atomic<bool> _CaptureInterrupt{false};

  // Orientation.
  std::atomic<int32_t> _orientaionMode{0};
  std::atomic<int64_t> _captureOrientation{1};
  std::atomic<bool> _isDeviceOrientationObserverSet{false};

  // Controls.
  std::atomic<bool> _isFocusPointSet{false};
  std::atomic<int64_t> _lastFocusTime{0};
  std::atomic<bool> _isAutoFocusFaceModeEnabled{false};
  std::atomic<bool> _isPaused{false};
  std::atomic<float> _exposure{0};
  std::mutex focus_mutex_;
  platform::CGPoint _focusPoint;  // focus_mutex_
};

#endif  // DEVICE_VIDEO_VIDEO_CAPTURE_OBJC_H_
