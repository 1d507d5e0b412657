// Format, frame rate and device selection of the camera object.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "device/video/video_capture_log.h"
#include "device/video/video_capture_objc.h"
#include "platform/dispatch/dispatch_block.h"

using platform::AVCaptureDevice;
using platform::AVCaptureDeviceInput;
using platform::AVFrameRateRange;

namespace {

// A range's rates as whole numbers, as they are compared with the desired
// rate.
int WholeMax(const AVFrameRateRange& r) {
  // The cast cuts the fraction: 29.97 counts as 29, so a desired rate of 30 lies above such a
  // range.
  return static_cast<int>(r.maxFrameRate());
}

int WholeMin(const AVFrameRateRange& r) {
  return static_cast<int>(r.minFrameRate());
}

// The factor 0.5 keeps the half: a range of 15 to 30 has its middle at 22.5.
double Mid(const AVFrameRateRange& r) {
  return (WholeMax(r) + WholeMin(r)) * 0.5;
}

std::shared_ptr<AVCaptureDevice> DeviceOfInput(
    const std::shared_ptr<platform::AVCaptureInput>& input) {
  // A null input, or one that is not a device input, fails the cast and yields null.
  auto* device_input = dynamic_cast<AVCaptureDeviceInput*>(input.get());
  return device_input ? device_input->device() : nullptr;
}

}  // namespace

// Picks the device format nearest to the requested size by the sum of the width and height
// differences. AVFoundation wants the device locked for configuration while its active format is
// set, and this method takes no lock itself: SwitchOnQueue calls it between locking and unlocking
// the new camera.
void Video_Capture_Objc::disposeCaptureOutputFormat() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  const int64_t cap_w = _capWidth.load();
  const int64_t cap_h = _capHeight.load();
  platform::AVCaptureDeviceFormatRef best;
  int64_t best_score = std::numeric_limits<int32_t>::max();
  if (device) {
    for (const auto& format : device->formats()) {
      const int64_t dw = format->dimensions().width;
      const int64_t dh = format->dimensions().height;
      // A portrait request is matched against the landscape format turned
      // by a quarter.
      const int64_t score =
          (cap_w > cap_h && dw > dh)
              ? std::llabs(cap_w - dw) + std::llabs(cap_h - dh)
              : std::llabs(cap_w - dh) + std::llabs(cap_h - dw);
      // The strict comparison keeps the first of several formats with the same score, so the
      // device's own order decides a tie.
      if (score < best_score) {
        best_score = score;
        best = format;
      }
    }
  }
  VCAP_LOG(LS_INFO, "info")
      << "Selected w=" << (best ? best->dimensions().width : 0)
      << ",h=" << (best ? best->dimensions().height : 0);
  // A format can only have come from the device's list, so the device is not null here. No device
  // or an empty list leads to the session preset instead.
  if (best)
    device->setActiveFormat(best);
  else
    useDefaultSessionResolution();
}

void Video_Capture_Objc::useDefaultSessionResolution() {
  const int32_t w = _capWidth.load();
  const int32_t h = _capHeight.load();
  const char* preset = platform::AVCaptureSessionPreset640x480;
  // Testing both sides makes the choice independent of orientation, and the order settles mixed
  // sizes: 720x480 gets 1280x720. A size that matches no test, 1920x1080 for example, keeps the
  // 640x480 set above.
  if (w == 720 || h == 720)
    preset = platform::AVCaptureSessionPreset1280x720;
  else if (w == 480 || h == 480 || w == 360 || h == 360)
    preset = platform::AVCaptureSessionPreset640x480;
  else if (w == 180 || h == 180)
    preset = platform::AVCaptureSessionPreset352x288;
  std::shared_ptr<platform::AVCaptureSession> graph = session();
  if (!graph)
    return;
  graph->beginConfiguration();
  // AVFoundation raises an exception for a preset the session cannot take, so it is asked first.
  // On a refusal the session keeps its current preset.
  if (graph->canSetSessionPreset(preset))
    graph->setSessionPreset(preset);
  graph->commitConfiguration();
}

// Chooses one of the active format's rate ranges, moves the desired rate into it where needed,
// then fixes the frame duration. Since the ranges belong to the active format, the format has to
// be chosen before this call, as SwitchOnQueue does.
void Video_Capture_Objc::SetCameraFPS(int32_t fps) {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (!device)
    return;
  int desired = fps;
  std::optional<AVFrameRateRange> chosen;
  platform::AVCaptureDeviceFormatRef format = device->activeFormat();
  const std::vector<AVFrameRateRange> ranges =
      format ? format->videoSupportedFrameRateRanges()
             : std::vector<AVFrameRateRange>();
  if (!ranges.empty()) {
    // These point into ranges, which stays unchanged until the method returns; the final choice is
    // copied into chosen.
    const AVFrameRateRange* top = &ranges.front();
    const AVFrameRateRange* bottom = &ranges.front();
    const AVFrameRateRange* best = nullptr;
    bool exact = false;
    for (const AVFrameRateRange& r : ranges) {
      VCAP_LOG(LS_INFO, "info") << "Supported fps range " << r.minFrameRate()
                                << " " << r.maxFrameRate();
      // A fixed range at the desired rate beats every wider one, so the search stops. Top and
      // bottom may be incomplete then, but they are not used after an exact match.
      if (WholeMax(r) == desired && WholeMin(r) == desired) {
        chosen = r;
        exact = true;
        break;
      }
      // Both ends are tracked on their own: a range that widens both must
      // count for both.
      if (WholeMax(r) > WholeMax(*top))
        top = &r;
      if (WholeMin(r) < WholeMin(*bottom))
        bottom = &r;
      // Among the ranges that contain the rate, the one whose middle lies nearest wins, and the
      // first on a tie. For 24 with ranges 2 to 30 and 2 to 60, the middles 16 and 31 are 8 and 7
      // away, so 2 to 60 is taken.
      if (WholeMax(r) >= desired && desired >= WholeMin(r)) {
        if (!best ||
            std::fabs(Mid(r) - desired) < std::fabs(Mid(*best) - desired)) {
          best = &r;
        }
      }
    }
    if (!exact) {
      // The rate is limited to what the format offers: 90 with a fastest range of 2 to 60 becomes
      // 60, and below, 1 with a slowest minimum of 2 becomes 2.
      if (WholeMax(*top) < desired) {
        VCAP_LOG(LS_INFO, "info")
            << "Desired fps " << desired
            << " is bigger than the max supported fps " << WholeMax(*top);
        chosen = *top;
        desired = WholeMax(*top);
      } else if (WholeMin(*bottom) > desired) {
        VCAP_LOG(LS_INFO, "info")
            << "Desired fps " << desired
            << " is less than the min supported fps " << WholeMin(*bottom);
        chosen = *bottom;
        desired = WholeMin(*bottom);
      } else if (best) {
        chosen = *best;
      } else {
        // The rate falls into a gap between ranges. With 5 to 15 listed first, then 30 to 60, a
        // desired 20 becomes the middle of the first range, 10.
        chosen = ranges.front();
        desired = static_cast<int>(
            (WholeMax(ranges.front()) + WholeMin(ranges.front())) * 0.5);
      }
    }
  }
  // If the lock is refused, the device keeps the rate it has.
  if (!device->lockForConfiguration(nullptr))
    return;
  if (chosen && WholeMax(*chosen) != WholeMin(*chosen) && desired > 0) {
    VCAP_LOG(LS_INFO, "info")
        << "Set capture FPS range: " << desired << " " << desired;
    // The same value as shortest and longest frame duration holds the rate steady: 24 gives 1/24 s
    // for both, so the device does not slow down to expose longer.
    const platform::CMTime duration = platform::CMTimeMake(1, desired);
    device->setActiveVideoMinFrameDuration(duration);
    device->setActiveVideoMaxFrameDuration(duration);
  } else {
    // A fixed-rate range, or none: its own frame duration. A zero time (no
    // range, or a desired rate of 0 that 1/D cannot express) gives the
    // device back its default rate.
    const int max = chosen ? WholeMax(*chosen) : 0;
    VCAP_LOG(LS_INFO, "info")
        << "Set capture FPS range : " << max << " " << max;
    // The range's own duration keeps a fractional rate. For a desired 30 and a single range fixed
    // at 29.97, desired has become 29, but the device gets the duration of 29.97 and not 1/29 s.
    const platform::CMTime duration =
        chosen && WholeMax(*chosen) == WholeMin(*chosen)
            ? chosen->minFrameDuration()
            : platform::CMTime{0, 0, 0, 0};
    device->setActiveVideoMinFrameDuration(duration);
    device->setActiveVideoMaxFrameDuration(duration);
  }
  device->unlockForConfiguration();
}

std::vector<avbase::VideoSize> Video_Capture_Objc::GetSupportedResolution(
    int32_t front) {
  const platform::AVCaptureDevicePosition wanted =
      front ? platform::AVCaptureDevicePositionFront
            : platform::AVCaptureDevicePositionBack;
  std::vector<avbase::VideoSize> sizes;
  for (const auto& device :
       AVCaptureDevice::devicesWithMediaType(platform::AVMediaTypeVideo)) {
    // Devices that report neither front nor back are left out for both values of the argument.
    if (device->position() != wanted)
      continue;
    for (const auto& format : device->formats()) {
      if (format->mediaSubType() !=
          platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
        continue;
      }
      const avbase::VideoSize size{format->dimensions().width,
                                   format->dimensions().height};
      // Several formats share a size and differ in other properties, so a size is listed once, at
      // its first appearance.
      if (std::find(sizes.begin(), sizes.end(), size) == sizes.end())
        sizes.push_back(size);
    }
  }
  return sizes;
}

// Unlike the overload with a side, this one lists the sizes of the selected camera in all pixel
// formats and keeps repeated sizes.
std::vector<avbase::VideoSize> Video_Capture_Objc::GetSupportedResolution() {
  const auto devices =
      AVCaptureDevice::devicesWithMediaType(platform::AVMediaTypeVideo);
  std::vector<avbase::VideoSize> sizes;
  if (devices.empty()) {
    VCAP_LOG(LS_ERROR, "api") << "no valid device";
    return sizes;
  }
  const std::optional<std::string> name = deviceName();
  auto append_all = [&sizes](const AVCaptureDevice& device) {
    for (const auto& format : device.formats())
      sizes.push_back(
          {format->dimensions().width, format->dimensions().height});
  };
  // With no name selected, the first device stands in. A selected name that matches no device
  // gives an empty list, and devices sharing the name all contribute.
  if (!name)
    append_all(*devices.front());
  for (const auto& device : devices) {
    if (name && device->localizedName() == *name)
      append_all(*device);
  }
  VCAP_LOG(LS_INFO, "api") << "GetSupportedResolution() count=" << sizes.size();
  return sizes;
}

void Video_Capture_Objc::SwitchCamera() {
  VCAP_LOG(LS_INFO, "api") << "SwitchCamera()";
  // The flag changes at once, the camera later on the queue. SwitchOnQueue reads the flag when it
  // runs, so if two calls both land before the first task, they cancel out and it finds nothing to
  // switch.
  _useFront = !_useFront.load();
  auto self = shared_from_this();
  PostToCamQueue([self] { self->SwitchOnQueue(); });
}

// Called when a switch fails: SwitchCamera has already flipped the flag, and this sets it back to
// the side of the camera in use, so GetCameraSource reports that one.
void Video_Capture_Objc::RestoreUseFront() {
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  if (device)
    _useFront = device->position() == platform::AVCaptureDevicePositionFront;
}

void Video_Capture_Objc::SwitchOnQueue() {
  VCAP_LOG(LS_INFO, "api") << "SwitchCamera begin";
  std::shared_ptr<platform::AVCaptureSession> graph = session();
  if (!graph || graph->inputs().empty()) {
    VCAP_LOG_LABELLED(LS_ERROR, "DIRO_RUREROR")
        << "SwitchCamera: no _session or input count 0";
    RestoreUseFront();
    return;
  }
  std::shared_ptr<AVCaptureDevice> current = captureDevice();
  // From here on, each early return has to unlock the current device.
  if (!current || !current->lockForConfiguration(nullptr)) {
    VCAP_LOG(LS_ERROR, "api")
        << "SwitchCamera() can't lock the camera for configuration";
    RestoreUseFront();
    return;
  }
  std::shared_ptr<platform::AVCaptureInput> old_input = graph->inputs().front();
  std::shared_ptr<AVCaptureDevice> old_device = DeviceOfInput(old_input);
  const bool front = _useFront.load();
  const platform::AVCaptureDevicePosition target =
      front ? platform::AVCaptureDevicePositionFront
            : platform::AVCaptureDevicePositionBack;
  if (old_device && old_device->position() == target) {
    VCAP_LOG(LS_ERROR, "api") << "SwitchCamera() no need switch";
    current->unlockForConfiguration();
    return;
  }
  // Looked up before the old input goes: without a camera on the other side
  // the capture keeps running as it is.
  std::shared_ptr<AVCaptureDevice> next;
  for (const auto& d :
       AVCaptureDevice::devicesWithMediaType(platform::AVMediaTypeVideo)) {
    // The loop does not stop at a match, so with several cameras on that side the last one listed
    // is taken.
    if (d->position() == target)
      next = d;
  }
  if (!next) {
    VCAP_LOG(LS_ERROR, "api") << "SwitchCamera() no device";
    current->unlockForConfiguration();
    RestoreUseFront();
    return;
  }
  // Remembered before the stop, because a camera that was not running must not be started by the
  // switch.
  const bool was_running = graph->isRunning();
  if (was_running)
    graph->stopRunning();
  graph->removeInput(old_input);
  current->unlockForConfiguration();

  VCAP_LOG(LS_INFO, "api") << (front ? "switch camera to front"
                                     : "switch camera to back");
  {
    // Set before the format and rate are chosen, as both methods work on captureDevice(). Frame
    // arrival also reads its position to tag the source.
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _captureDevice = next;
  }
  auto input = AVCaptureDeviceInput::deviceInputWithDevice(next, nullptr);
  next->lockForConfiguration(nullptr);
  graph->beginConfiguration();
  if (graph->canAddInput(input))
    graph->addInput(input);
  else
    VCAP_LOG(LS_ERROR, "api") << "SwitchCamera() can't add input!!";
  graph->commitConfiguration();

  bool mirror = false;
  {
    // Copied out so that the lock is not held during the calls on the output and its connection.
    std::lock_guard<std::mutex> lock(graph_mutex_);
    mirror = _captureConfig.mirror;
  }
  if (mirror) {
    if (auto output = videoOutput()) {
      auto connection =
          output->connectionWithMediaType(platform::AVMediaTypeVideo);
      // The new input brings a new connection without the old one's settings, so mirroring is
      // applied again, for the front camera only. UpdateOrientation below does the same for the
      // orientation.
      if (connection && connection->isVideoMirroringSupported())
        connection->setVideoMirrored(front);
    }
  }
  disposeCaptureOutputFormat();
  SetCameraFPS(_capFramerate.load());
  UpdateOrientation();
  if (was_running)
    startCapture();
  next->unlockForConfiguration();

  // The flag is taken down for the time of the switch, so frame delivery does not apply the face
  // timeout; the posted task enables the mode again if the new camera supports it.
  if (_isAutoFocusFaceModeEnabled.exchange(false)) {
    // Asked once the restart posted above has run: judged on the stopped
    // graph, face mode would be lost at every switch of a running camera.
    auto self = shared_from_this();
    PostToCamQueue([self] {
      if (self->isCameraAutoFocusFaceModeSupported())
        self->setCameraAutoFocusFaceModeEnabled(true);
    });
  }
  VCAP_LOG(LS_INFO, "api") << "SwitchCamera end " << _useFront.load();
}

// Puts the device into the session in place of the current input and returns 0, or -1 if it was
// not accepted. The callers run it on the camera queue and pass a device that is not null. The
// stored device and name change only on success.
int32_t Video_Capture_Objc::SelectDevice(
    std::shared_ptr<AVCaptureDevice> device,
    const std::string& name,
    const char* failure_text) {
  std::shared_ptr<platform::AVCaptureSession> graph = session();
  // Before a session exists, the choice is only recorded.
  if (!graph) {
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _captureDevice = device;
    _deviceName = name;
    return 0;
  }
  std::shared_ptr<AVCaptureDevice> current = captureDevice();
  // Removal and addition are committed together, so the session does not run with the camera
  // missing in between.
  graph->beginConfiguration();
  if (current)
    current->lockForConfiguration(nullptr);
  const auto inputs = graph->inputs();
  std::shared_ptr<platform::AVCaptureInput> old_input =
      inputs.empty() ? nullptr : inputs.front();
  // An ordinary session takes one camera, so the old input has to go before canAddInput can accept
  // the new one.
  if (old_input)
    graph->removeInput(old_input);
  if (current)
    current->unlockForConfiguration();
  auto input = AVCaptureDeviceInput::deviceInputWithDevice(device, nullptr);
  device->lockForConfiguration(nullptr);
  int32_t result = 0;
  if (input && graph->canAddInput(input)) {
    graph->addInput(input);
    std::lock_guard<std::mutex> lock(graph_mutex_);
    _captureInput = input;
    _captureDevice = device;
    _deviceName = name;
  } else {
    VCAP_LOG(LS_ERROR, "api") << failure_text;
    result = -1;
    // The old camera stays in the graph rather than leaving it empty.
    if (old_input && graph->canAddInput(old_input))
      graph->addInput(old_input);
  }
  device->unlockForConfiguration();
  graph->commitConfiguration();
  return result;
}

int32_t Video_Capture_Objc::SetDeviceByName(const std::string& name) {
  int32_t result = -1;
  auto self = shared_from_this();
  // The caller waits for the block, so the by-reference captures stay valid and the result is
  // ready on return. A call from the camera queue itself would wait for its own queue and never
  // finish.
  platform::dispatch_sync(_camQueue, [&] {
    std::shared_ptr<AVCaptureDevice> device;
    // The list is read anew, so a camera attached since the last call is found. If two share the
    // name, the first one counts. An unknown name leaves the device null and gives -1.
    for (const auto& entry : self->deviceNameArray()) {
      auto it = entry.find(name);
      if (it != entry.end()) {
        device = AVCaptureDevice::deviceWithUniqueID(it->second);
        break;
      }
    }
    result = device ? self->SelectDevice(device, name,
                                         "SetDeviceByName add input failed")
                    : -1;
    VCAP_LOG(LS_INFO, "api")
        << "SetDeviceByName deviceName " << name << ", result " << result;
  });
  VCAP_LOG(LS_INFO, "api") << "SetDeviceByName deviceName " << name;
  // The selection's own result: a failure is not reported as success.
  return result;
}

int32_t Video_Capture_Objc::SetDeviceById(const std::string& unique_id) {
  int32_t result = -1;
  auto self = shared_from_this();
  platform::dispatch_sync(_camQueue, [&] {
    std::shared_ptr<AVCaptureDevice> device =
        AVCaptureDevice::deviceWithUniqueID(unique_id);
    if (!device) {
      result = -1;
    } else if (!self->session()) {
      std::lock_guard<std::mutex> lock(self->graph_mutex_);
      self->_captureDevice = device;
      self->_deviceName = device->localizedName();
      result = 0;
      // Leaves the block, not the method; the result set above is still returned to the caller.
      return;
    } else {
      result = self->SelectDevice(device, device->localizedName(),
                                  "SetDeviceById add input failed");
    }
    VCAP_LOG(LS_INFO, "api") << "SetDeviceById no device with id " << unique_id
                             << ", result " << result;
  });
  VCAP_LOG(LS_INFO, "api") << "SetDeviceById deviceId " << unique_id;
  return result;
}

std::vector<std::map<std::string, std::string>>
Video_Capture_Objc::deviceNameArray() {
  std::vector<std::map<std::string, std::string>> names;
  for (const auto& device :
       AVCaptureDevice::devicesWithMediaType(platform::AVMediaTypeVideo)) {
    // One small map for each device rather than one for all: two cameras with the same name both
    // keep their entry, where a shared map would drop the second.
    names.push_back({{device->localizedName(), device->uniqueID()}});
  }
  std::lock_guard<std::mutex> lock(graph_mutex_);
  _deviceNameArray = names;
  return names;
}

std::vector<std::string> Video_Capture_Objc::EnumerateAllCaptureDevices() {
  std::vector<std::string> names;
  for (const auto& device :
       AVCaptureDevice::devicesWithMediaType(platform::AVMediaTypeVideo)) {
    names.push_back(device->localizedName());
    VCAP_LOG(LS_INFO, "api")
        << "EnumerateAllCaptureDevices name=" << device->localizedName();
  }
  return names;
}

// Returns 1 for front and 0 for back, the same values that captured frames carry as their source.
// During a switch it already names the requested side.
int32_t Video_Capture_Objc::GetCameraSource() {
  VCAP_LOG(LS_INFO, "api") << "GetCameraSource";
  return _useFront.load() ? 1 : 0;
}
