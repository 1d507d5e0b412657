/*
 * Builds, starts, stops and restarts the capture graph of one camera: public calls store their
 * settings at once and post the graph work to one serial queue. That queue's order carries the
 * design, since a restart is only a stop, an observer removal, a set-up and a start posted one
 * behind the other. Set-up has to come before a start, which needs the device it finds and
 * otherwise leaves the graph idle. References to the graph are swapped under graph_mutex_, while
 * waiting pixel buffers and frame counters belong to mutex_. Posted blocks hold a shared pointer,
 * so the object outlives its queued work.
 */
#include "device/video/video_capture_objc.h"

#include <utility>

#include "base/rtc_base/time_utils.h"
#include "device/video/video_capture_log.h"
#include "platform/dispatch/dispatch_block.h"

using platform::AVCaptureDevice;
using platform::AVCaptureDeviceInput;
using platform::AVCaptureMetadataOutput;
using platform::AVCaptureSession;
using platform::AVCaptureVideoDataOutput;

namespace {

// Only ever counts up: the destructor does not lower it, so it tells how many objects were made,
// not how many are alive.
std::atomic<int> g_created{0};

}  // namespace

std::shared_ptr<Video_Capture_Objc> Video_Capture_Objc::initWithDeviceName(
    std::optional<std::string> name) {
  // The constructor is private, so std::make_shared cannot be used here. The orientation read has
  // to follow this line, because shared_from_this() has no owner to share while the constructor is
  // still running.
  std::shared_ptr<Video_Capture_Objc> camera(
      new Video_Capture_Objc(std::move(name)));
  camera->ReadInterfaceOrientation();
  return camera;
}

Video_Capture_Objc::Video_Capture_Objc(std::optional<std::string> name)
    : _deviceName(std::move(name)) {
  g_created.fetch_add(1);
  VCAP_LOG(LS_INFO, "api") << "initWithDeviceName=" << _deviceName.value_or("");
  _camQueue = platform::dispatch_queue_create("org.CameraCaptureQueue",
                                              platform::DISPATCH_QUEUE_SERIAL);
  // The queue still runs one block at a time; the target only lends it the priority of the global
  // queue.
  platform::dispatch_set_target_queue(
      _camQueue, platform::dispatch_get_global_queue(
                     platform::DISPATCH_QUEUE_PRIORITY_HIGH, 0));
  // Portrait until the interface orientation has been read (posted once the
  // object is shared).
  _captureOrientation = 1;
  _CaptureState = kIdle;
  _StartCaptureInBackgroundError = false;
  _CaptureInterrupt = false;
  _isPaused = false;
}

Video_Capture_Objc::~Video_Capture_Objc() {
  // Nothing posted can still run: every block holds the object.
  if (_serial_task_q)
    _serial_task_q->Stop();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ReleaseWaitingBuffersLocked();
  }
  for (const auto& token : observers)
    platform::NSNotificationCenter::defaultCenter()->removeObserver(token);
  platform::NSNotificationCenter::defaultCenter()->removeObserver(this);
  // The output was given _camQueue for its callbacks, so it is detached before that queue is
  // released below.
  if (captureOutput)
    captureOutput->setSampleBufferDelegate({}, nullptr);
  _session.reset();
  if (observer_queue_)
    platform::dispatch_release(observer_queue_);
  if (_camQueue)
    platform::dispatch_release(_camQueue);
}

int Video_Capture_Objc::CreatedCountForTesting() {
  return g_created.load();
}

void Video_Capture_Objc::PostToCamQueue(std::function<void()> work) {
  platform::dispatch_async(_camQueue, std::move(work));
}

// Hands out a copy of the pointer, as the three getters below do. The caller's copy keeps the
// object alive even if the camera queue swaps the member meanwhile, and graph_mutex_ is not held
// while the object is used.
std::shared_ptr<AVCaptureSession> Video_Capture_Objc::session() {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return _session;
}

std::shared_ptr<AVCaptureDevice> Video_Capture_Objc::captureDevice() {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return _captureDevice;
}

std::shared_ptr<AVCaptureVideoDataOutput> Video_Capture_Objc::videoOutput() {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return captureOutput;
}

std::shared_ptr<AVCaptureMetadataOutput> Video_Capture_Objc::metadataOutput() {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return _metadataOutput;
}

std::optional<std::string> Video_Capture_Objc::deviceName() {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return _deviceName;
}

// Asks the session itself rather than _CaptureState, which can be ahead of or behind the graph.
// False before the first set-up.
bool Video_Capture_Objc::CaptureRunning() {
  std::shared_ptr<AVCaptureSession> s = session();
  return s && s->isRunning();
}

// Stores the raw pointer without taking ownership; the destructor does not free it.
void Video_Capture_Objc::setCallBack(CaptureCallback* callback) {
  captureCB.store(callback);
}

// Resets the state on the caller's thread, then posts the graph building. The 0 returned means
// only that the work was queued: a missing camera shows up later, as a log line from SetUpGraph.
int32_t Video_Capture_Objc::initCapture(CaptureParams params) {
  VCAP_LOG(LS_INFO, "api") << "initCapture deviceName=" << params.deviceName
                           << ",useFront=" << params.useFront
                           << ",width=" << params.width
                           << ",height=" << params.height
                           << ",fps=" << params.fps;
  _capWidth = params.width;
  _capHeight = params.height;
  _capFramerate = params.fps;
  _outputType = params.outputType;
  _business = params.business;
  _orientaionMode = params.rotation;
  _isDeviceOrientationObserverSet = false;
  _isFocusPointSet = false;
  _lastFocusTime = 0;
  _isAutoFocusFaceModeEnabled = false;
  _useFront = params.useFront;
  _torchOn = params.torchOn;
  _zoom = params.zoom;
  _CaptureInterrupt = false;
  // The camera outlives its users: a capture set up anew must not inherit a
  // pause its previous user left behind, or it would deliver nothing.
  _isPaused = false;
  {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _metadataOutput.reset();
    // The stored configuration keeps its old device name and the new one goes to _deviceName
    // alone; restartCapture copies it across before it reuses the configuration.
    const std::string kept_name = _captureConfig.deviceName;
    _captureConfig = params;
    _captureConfig.deviceName = kept_name;
    _deviceName = params.deviceName;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _leaveThread = true;
    _lastTick = 0;
    _fpsCount = 0;
    _fpsStatis = false;
    // Buffers still waiting for a stop that has not run yet (a restart
    // queues its stop behind this call) would otherwise be lost with the
    // old list.
    ReleaseWaitingBuffersLocked();
  }
  // In a restart this runs before the queued stop does, so StopOnQueue finds kIdle while the old
  // graph is still running.
  _CaptureState.exchange(kIdle);
  auto self = shared_from_this();
  PostToCamQueue([self, params] { self->SetUpGraph(params); });
  return 0;
}

// Runs on the camera queue. The new session is published first, so from here on session() returns
// a graph that is not running yet.
void Video_Capture_Objc::SetUpGraph(CaptureParams params) {
  auto session = AVCaptureSession::Create();
  {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _session = session;
  }
  addObserver();
  VCAP_LOG(LS_INFO, "api") << (params.useFront ? "open front camera"
                                               : "open back camera");
  const platform::AVCaptureDevicePosition wanted =
      params.useFront ? platform::AVCaptureDevicePositionFront
                      : platform::AVCaptureDevicePositionBack;
  std::shared_ptr<AVCaptureDevice> device;
  // The first camera on the wanted side wins; params.deviceName plays no part. With no match the
  // default video device is taken, which may sit on the other side.
  for (const auto& d :
       AVCaptureDevice::devicesWithMediaType(platform::AVMediaTypeVideo)) {
    if (d->position() == wanted) {
      device = d;
      break;
    }
  }
  if (!device) {
    VCAP_LOG_LABELLED(LS_WARNING, "DIRO_DM")
        << "Using the default capture device";
    device =
        AVCaptureDevice::defaultDeviceWithMediaType(platform::AVMediaTypeVideo);
  }
  if (!device) {
    VCAP_LOG(LS_ERROR, "api") << "initCapture no device ";
    return;
  }
  auto input = AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr);
  {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _captureDevice = device;
    _captureInput = input;
  }
  if (session->canAddInput(input))
    session->addInput(input);

  auto output = AVCaptureVideoDataOutput::Create();
  output->setVideoSettings(
      {{platform::kCVPixelBufferPixelFormatTypeKey,
        static_cast<int64_t>(
            platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)}});
  output->setAlwaysDiscardsLateVideoFrames(true);
  // The delegate is passed as a weak reference: the camera owns the output, and a strong one back
  // would keep both alive for good.
  output->setSampleBufferDelegate(weak_from_this(), _camQueue);
  {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    captureOutput = output;
  }
  if (!session->canAddOutput(output))
    return;
  session->addOutput(output);
  if (params.mirror) {
    // The connection exists only once the output is in the session, so mirroring has to follow
    // addOutput. With mirror set, the front camera is mirrored and the back camera explicitly is
    // not; without it the connection keeps its default.
    auto connection =
        output->connectionWithMediaType(platform::AVMediaTypeVideo);
    if (connection && connection->isVideoMirroringSupported())
      connection->setVideoMirrored(params.useFront);
  }
  auto metadata = AVCaptureMetadataOutput::Create();
  metadata->setMetadataObjectsDelegate(weak_from_this(), _camQueue);
  {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _metadataOutput = metadata;
  }
  // A refusal here costs only face detection; the video output is already in place.
  if (session->canAddOutput(metadata))
    session->addOutput(metadata);
  else
    VCAP_LOG(LS_ERROR, "api") << "can't add metadataOutput";
}

void Video_Capture_Objc::startCapture() {
  VCAP_LOG(LS_INFO, "api") << "startCapture";
  auto self = shared_from_this();
  PostToCamQueue([self] { self->StartOnQueue(); });
}

void Video_Capture_Objc::StartOnQueue() {
  // Set before the early return, so a start that finds the graph running still cancels the flag an
  // earlier stopCapture raised.
  _leaveThread = false;
  const int32_t state = _CaptureState.load();
  // Both halves are needed: a state of kStarting or kRunning with a graph that is not running
  // falls through and starts it again.
  if ((state == kStarting || state == kRunning) && CaptureRunning())
    return;
  if (!_serial_task_q) {
    _serial_task_q = std::make_shared<avcore::SerialTaskQueue>(
        avcore::SerialTaskQueue::kModeOwnThread, "CameraCaptureOutputThread",
        nullptr, nullptr);
  }
  VCAP_LOG(LS_INFO, "api") << "startCapture begin";
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  std::shared_ptr<AVCaptureSession> graph = session();
  if (!device || !device->lockForConfiguration(nullptr)) {
    VCAP_LOG(LS_WARNING, "api")
        << "lockForConfiguration::Failed to set active format!";
  } else {
    disposeCaptureOutputFormat();
    SetCameraFPS(_capFramerate.load());
    UpdateOrientation();
    if (device->respondsToVideoZoomFactor()) {
      // Limits the stored zoom to what the active format allows, without changing _zoom. With a
      // maximum of 16, a stored 0 gives 1.0 and a stored 20 gives 16.
      double z = static_cast<double>(_zoom.load());
      if (z < 1.0)
        z = 1.0;
      platform::AVCaptureDeviceFormatRef format = device->activeFormat();
      if (format && z > format->videoMaxZoomFactor())
        z = format->videoMaxZoomFactor();
      VCAP_LOG(LS_INFO, "api") << "startCapture set zoom=" << z;
      device->setVideoZoomFactor(z);
    }
    // Asks for faces whether or not face focus is enabled; if it is off, the metadata callback
    // withdraws the request when it first arrives. The availability check matters because
    // AVFoundation rejects types the output does not offer.
    if (auto metadata = metadataOutput()) {
      for (const std::string& type : metadata->availableMetadataObjectTypes()) {
        if (type == platform::AVMetadataObjectTypeFace) {
          metadata->setMetadataObjectTypes(
              {platform::AVMetadataObjectTypeFace});
          break;
        }
      }
    }
    VCAP_LOG(LS_INFO, "api") << "start capture";
    // Entered before the graph runs: its did-start notification, which
    // moves the state to 2 from the observers' queue, may come before
    // startRunning returns.
    _CaptureState.exchange(kStarting);
    // The device's configuration lock, taken before format and frame rate were chosen, is still
    // held here and is given back only after the graph has started.
    if (graph)
      graph->startRunning();
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      _lastTick = rtc::SystemTimeMillis();
    }
    device->unlockForConfiguration();
    _StartCaptureInBackgroundError = false;
    _CaptureInterrupt = false;
    // Has to follow startRunning, since SetTorch and SetExposure return -1 without a running
    // session. Both post their device work, so it runs after this block has ended.
    SetTorch(_torchOn.load());
    float exposure = 0;
    {
      // Copied out first: SetExposure takes graph_mutex_ itself, and that mutex is not recursive,
      // so calling it inside this scope would deadlock.
      std::lock_guard<std::mutex> lock(graph_mutex_);
      exposure = _captureConfig.exposure;
    }
    SetExposure(exposure);
  }
  VCAP_LOG(LS_INFO, "api") << "startCapture end";
}

// Takes the frame lock, so the counters are never reset in the middle of a frame handover; the
// lock is recursive, so a thread that already holds it may call this. The graph stops later, in
// StopOnQueue, and isCapturing() can still be true on return.
void Video_Capture_Objc::stopCapture() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  VCAP_LOG(LS_INFO, "api") << "stopCapture";
  _lastTick = 0;
  _fpsCount = 0;
  _fpsStatis = false;
  _firstFrameCaptured = false;
  _leaveThread = true;
  auto self = shared_from_this();
  PostToCamQueue([self] { self->StopOnQueue(); });
}

void Video_Capture_Objc::StopOnQueue() {
  // Raised again because a start queued ahead of this stop may have lowered it after stopCapture
  // set it.
  _leaveThread = true;
  const int32_t state = _CaptureState.load();
  // The running check keeps a restart working: initCapture has already set kIdle by now, yet the
  // old session still has to be stopped.
  if ((state == kStopped || state == kIdle) && !CaptureRunning())
    return;
  VCAP_LOG(LS_INFO, "api") << "stopCapture begin";
  VCAP_LOG_CAMERA(LS_INFO) << "stop capture";
  // Entered before the graph stops: the did-stop notification that moves
  // the state on to 0 comes from the observers' queue and may run before
  // stopRunning returns.
  _CaptureState.exchange(kStopped);
  if (std::shared_ptr<AVCaptureSession> graph = session())
    graph->stopRunning();
  // mutex_ must not be held here. Stop() waits for a running frame task, and that task holds the
  // frame lock while it hands its frame on.
  if (_serial_task_q) {
    // No frame task runs after this returns; queued ones are dropped and
    // their buffers stay in the list, released below.
    _serial_task_q->Stop();
    _serial_task_q.reset();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ReleaseWaitingBuffersLocked();
  }
  _StartCaptureInBackgroundError = false;
  _CaptureInterrupt = false;
  VCAP_LOG(LS_INFO, "api") << "stopCapture end";
}

void Video_Capture_Objc::ReleaseWaitingBuffersLocked() {
  // Each entry owns one reference, and the list is cleared in the same locked step so that none is
  // released twice.
  for (PixelBufferObject& entry : _outputArray)
    platform::CVPixelBufferRelease(entry.pixel_buffer);
  _outputArray.clear();
}

// The observers are removed behind the queued stop, while the delegate is detached at once on the
// caller's thread.
void Video_Capture_Objc::UnInitCapture() {
  VCAP_LOG(LS_INFO, "api") << "UnInitCapture";
  stopCapture();
  if (auto output = videoOutput())
    output->setSampleBufferDelegate({}, nullptr);
  auto self = shared_from_this();
  PostToCamQueue([self] { self->removeObserver(); });
}

// Returns before any of it has happened. The parameters are copied out under graph_mutex_ because
// initCapture locks it again.
void Video_Capture_Objc::restartCapture() {
  VCAP_LOG(LS_INFO, "api") << "restartCapture";
  VCAP_LOG_CAMERA(LS_INFO) << "restart";
  UnInitCapture();
  CaptureParams params;
  {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _captureConfig.deviceName = _deviceName.value_or("");
    params = _captureConfig;
  }
  initCapture(params);
  startCapture();
}

bool Video_Capture_Objc::isCapturing() {
  return CaptureRunning();
}

// Only a refusal or a restriction counts as no; a user who has not been asked yet still gives
// true.
bool Video_Capture_Objc::getVideoPermissionInfo() {
  const platform::AVAuthorizationStatus status =
      AVCaptureDevice::authorizationStatusForMediaType(
          platform::AVMediaTypeVideo);
  return status != platform::AVAuthorizationStatusRestricted &&
         status != platform::AVAuthorizationStatusDenied;
}

size_t Video_Capture_Objc::WaitingBuffersForTesting() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return _outputArray.size();
}

CaptureParams Video_Capture_Objc::CaptureConfigForTesting() {
  std::lock_guard<std::mutex> lock(graph_mutex_);
  return _captureConfig;
}

std::shared_ptr<AVCaptureSession> Video_Capture_Objc::SessionForTesting() {
  return session();
}

std::shared_ptr<AVCaptureDevice> Video_Capture_Objc::DeviceForTesting() {
  return captureDevice();
}

std::shared_ptr<AVCaptureVideoDataOutput>
Video_Capture_Objc::OutputForTesting() {
  return videoOutput();
}

// Reads through dispatch_sync because _serial_task_q has no lock and belongs to the camera queue.
// Called from that queue, it would deadlock, as would the flush below.
std::shared_ptr<avcore::SerialTaskQueue>
Video_Capture_Objc::OutputQueueForTesting() {
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  platform::dispatch_sync(_camQueue, [&] { queue = _serial_task_q; });
  return queue;
}

void Video_Capture_Objc::FlushCameraQueueForTesting() {
  platform::dispatch_sync(_camQueue, [] {});
}
