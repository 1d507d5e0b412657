/*
 * Keeps a process-wide list of capture devices and the settings of each one, and hands out frame
 * sources for them. Lookups by media type, position or ID go through CurrentDevices, which returns
 * a list set by a test or else builds the default list once and keeps it. Each device guards its
 * settings with its own mutex, while the counts of locks and writes are atomics outside it.
 * Setters take effect with or without a configuration lock; a write made while no lock is held is
 * only counted. The active format and minimum frame duration together decide the rate that
 * CurrentFrameRate reports.
 */
#include "platform/capture/capture_device.h"

#include "platform/capture/capture_file_source.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/capture/capture_v4l2_source.h"

namespace platform {
namespace {

// The overridden flag, not an empty list, decides whether devices or defaults is served, so a test
// can install an empty list to mean no cameras. The authorization status is atomic and is read and
// written without the mutex.
struct Registry {
  std::mutex mutex;
  bool overridden = false;                                 // guarded by mutex
  std::vector<std::shared_ptr<AVCaptureDevice>> devices;   // guarded by mutex
  std::vector<std::shared_ptr<AVCaptureDevice>> defaults;  // guarded by mutex
  bool defaults_made = false;                              // guarded by mutex
  std::atomic<AVAuthorizationStatus> authorization{
      AVAuthorizationStatusAuthorized};
};

// Allocated once and never deleted, so no destructor runs at exit and a thread still running then
// can go on using it.
Registry& GetRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

// Builds the back camera or cameras first and the front camera last. The result is never empty,
// because the front camera is always added.
std::vector<std::shared_ptr<AVCaptureDevice>> MakeDefaultDevices() {
  std::vector<std::shared_ptr<AVCaptureDevice>> devices;
  const char* choice = getenv("TAVO_CAMERA");
  const bool synthetic_only = choice && strcmp(choice, "synthetic") == 0;
  // "file:PATH": the back camera shows a Y4M file.
  if (choice && strncmp(choice, "file:", 5) == 0) {
    // Skips the five characters of the prefix, so "file:/a.y4m" passes "/a.y4m". A null result
    // leaves the list empty, and the synthetic back camera below takes its place.
    if (auto file =
            CreateFileCaptureDevice(choice + 5, "Back Camera", "file:back",
                                    AVCaptureDevicePositionBack, nullptr)) {
      devices.push_back(std::move(file));
    }
  } else if (!synthetic_only)
    devices = EnumerateV4L2CaptureDevices(AVCaptureDevicePositionBack);
  // Reached with an empty list in three cases: synthetic was asked for, the file gave no device,
  // or enumeration found none.
  if (devices.empty()) {
    devices.push_back(AVCaptureDevice::Create(
        "Back Camera", "synthetic:back", AVCaptureDevicePositionBack,
        AVCaptureDevice::SyntheticFormats(), &CreateSyntheticFrameSource));
  }
  devices.push_back(AVCaptureDevice::Create(
      "Front Camera", "synthetic:front", AVCaptureDevicePositionFront,
      AVCaptureDevice::SyntheticFormats(), &CreateSyntheticFrameSource));
  return devices;
}

// Returns a copy of the list, so callers can walk it after the mutex is released; the devices
// themselves are shared. The mutex stays held while the defaults are built, so concurrent first
// callers wait for one build, and nothing in that build may call back into the registry or it
// would deadlock.
std::vector<std::shared_ptr<AVCaptureDevice>> CurrentDevices() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.overridden)
    return r.devices;
  if (!r.defaults_made) {
    r.defaults = MakeDefaultDevices();
    r.defaults_made = true;
  }
  return r.defaults;
}

// Requires a positive value as well as a positive timescale, since CurrentFrameRate divides by the
// value.
bool IsValidDuration(const CMTime& t) {
  return CMTIME_IS_VALID(t) && t.value > 0 && t.timescale > 0;
}

}  // namespace

AVFrameRateRange::AVFrameRateRange(double min_frame_rate, double max_frame_rate)
    : min_frame_rate_(min_frame_rate), max_frame_rate_(max_frame_rate) {}

CMTime FrameDurationForRate(double rate) {
  if (rate <= 0)
    return kCMTimeInvalid;
  // The 1e9 bound keeps the cast within int32_t.
  if (rate == std::floor(rate) && rate <= 1e9)
    return CMTimeMake(1, static_cast<int32_t>(rate));
  return CMTimeMake(static_cast<int64_t>(std::llround(1e6 / rate)), 1000000);
}

// Duration is the inverse of rate, so the shortest duration comes from the highest rate: a range
// of 1 to 60 gives 1/60 here and 1/1 from maxFrameDuration.
CMTime AVFrameRateRange::minFrameDuration() const {
  return FrameDurationForRate(max_frame_rate_);
}

CMTime AVFrameRateRange::maxFrameDuration() const {
  return FrameDurationForRate(min_frame_rate_);
}

AVCaptureDeviceFormat::AVCaptureDeviceFormat(
    int32_t width,
    int32_t height,
    FourCharCode media_sub_type,
    std::vector<AVFrameRateRange> ranges,
    double video_max_zoom_factor)
    : dimensions_{width, height},
      media_sub_type_(media_sub_type),
      ranges_(std::move(ranges)),
      video_max_zoom_factor_(video_max_zoom_factor) {}

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::Create(
    std::string localized_name,
    std::string unique_id,
    AVCaptureDevicePosition position,
    std::vector<AVCaptureDeviceFormatRef> formats,
    CaptureFrameSourceFactory source_factory) {
  return std::shared_ptr<AVCaptureDevice>(new AVCaptureDevice(
      std::move(localized_name), std::move(unique_id), position,
      std::move(formats), std::move(source_factory)));
}

AVCaptureDevice::AVCaptureDevice(std::string localized_name,
                                 std::string unique_id,
                                 AVCaptureDevicePosition position,
                                 std::vector<AVCaptureDeviceFormatRef> formats,
                                 CaptureFrameSourceFactory source_factory)
    : localized_name_(std::move(localized_name)),
      unique_id_(std::move(unique_id)),
      position_(position),
      formats_(std::move(formats)),
      source_factory_(std::move(source_factory)),
      min_frame_duration_(kCMTimeInvalid),
      max_frame_duration_(kCMTimeInvalid),
      ycbcr_matrix_(kCVImageBufferYCbCrMatrix_ITU_R_601_4) {
  // Starts on the first 1280x720 format, else on the first format of any size. With no formats at
  // all, active_format_ stays null, which CurrentFrameRate allows for.
  for (const auto& f : formats_) {
    if (f->dimensions().width == 1280 && f->dimensions().height == 720) {
      active_format_ = f;
      break;
    }
  }
  if (!active_format_ && !formats_.empty())
    active_format_ = formats_.front();
  // Every position but front gets a torch, until SetControlsForTesting replaces the controls.
  controls_.has_torch = position_ != AVCaptureDevicePositionFront;
  controls_.torch_available = controls_.has_torch;
}

// Makes two formats for each of the seven sizes, 14 in all. Order matters: the constructor takes
// the first 1280x720 entry, which is the video-range one. Each call creates new format objects, so
// equal formats of two devices are different pointers.
std::vector<AVCaptureDeviceFormatRef> AVCaptureDevice::SyntheticFormats() {
  static const struct {
    int32_t width, height;
  } kSizes[] = {{192, 144}, {352, 288},  {480, 360},  {640, 480},
                {960, 540}, {1280, 720}, {1920, 1080}};
  std::vector<AVCaptureDeviceFormatRef> formats;
  for (const auto& s : kSizes) {
    for (FourCharCode subtype :
         {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
          kCVPixelFormatType_420YpCbCr8BiPlanarFullRange}) {
      formats.push_back(std::make_shared<const AVCaptureDeviceFormat>(
          s.width, s.height, subtype,
          std::vector<AVFrameRateRange>{AVFrameRateRange(1, 60)}));
    }
  }
  return formats;
}

std::vector<std::shared_ptr<AVCaptureDevice>>
AVCaptureDevice::devicesWithMediaType(const std::string& media_type) {
  if (media_type != AVMediaTypeVideo)
    return {};
  return CurrentDevices();
}

// Prefers the first back camera, then the first device of any position. Gives null when the list
// is empty, as it is for any media type but video.
std::shared_ptr<AVCaptureDevice> AVCaptureDevice::defaultDeviceWithMediaType(
    const std::string& media_type) {
  std::vector<std::shared_ptr<AVCaptureDevice>> devices =
      devicesWithMediaType(media_type);
  for (const auto& d : devices) {
    if (d->position() == AVCaptureDevicePositionBack)
      return d;
  }
  return devices.empty() ? nullptr : devices.front();
}

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::deviceWithUniqueID(
    const std::string& unique_id) {
  for (const auto& d : CurrentDevices()) {
    if (d->uniqueID() == unique_id)
      return d;
  }
  return nullptr;
}

// One status answers for every media type; the argument is not looked at.
AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(
    const std::string& media_type) {
  return GetRegistry().authorization.load();
}

void AVCaptureDevice::SetDevicesForTesting(
    std::vector<std::shared_ptr<AVCaptureDevice>> devices) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.overridden = true;
  r.devices = std::move(devices);
}

// The defaults are kept, so later lookups return the same default device objects as before, with
// whatever settings were made on them.
void AVCaptureDevice::ResetDevicesForTesting() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.overridden = false;
  r.devices.clear();
}

void AVCaptureDevice::SetAuthorizationStatusForTesting(
    AVAuthorizationStatus status) {
  GetRegistry().authorization.store(status);
}

bool AVCaptureDevice::hasMediaType(const std::string& media_type) const {
  return media_type == AVMediaTypeVideo;
}

// The lock is a count, not exclusive ownership: it never blocks, and several holders can overlap.
// A refusal leaves the count alone, so it must not be paired with an unlock. The error pointer may
// be null.
bool AVCaptureDevice::lockForConfiguration(NSError* error) {
  if (lock_refused_.load()) {
    if (error) {
      *error = NSError{AVFoundationErrorDomain, AVErrorDeviceNotConnected,
                       "Cannot lock the device for configuration"};
    }
    return false;
  }
  lock_count_.fetch_add(1);
  return true;
}

// Lowers the count but never below zero, so an extra unlock does nothing. A failed exchange
// reloads held: if two threads unlock a count of 1, one stores 0 and the other then sees 0 and
// stops.
void AVCaptureDevice::unlockForConfiguration() {
  int held = lock_count_.load();
  while (held > 0 && !lock_count_.compare_exchange_weak(held, held - 1)) {
  }
}

// Looks at the count for the whole device, so a lock taken by one caller also covers writes by
// another. The write itself goes ahead either way.
void AVCaptureDevice::CountWrite() {
  if (lock_count_.load() == 0)
    unlocked_writes_.fetch_add(1);
}

AVCaptureDeviceFormatRef AVCaptureDevice::activeFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_format_;
}

// Counts as a client's write, even for a null format that then changes nothing. ApplyPresetFormat
// is the same change without the count.
void AVCaptureDevice::setActiveFormat(AVCaptureDeviceFormatRef format) {
  CountWrite();
  ApplyPresetFormat(std::move(format));
}

void AVCaptureDevice::ApplyPresetFormat(AVCaptureDeviceFormatRef format) {
  if (!format)
    return;
  // Format and durations change under one lock, so CurrentFrameRate cannot pair the new format
  // with the old durations. Callers that want their own rate must set the durations after the
  // format.
  std::lock_guard<std::mutex> lock(mutex_);
  active_format_ = std::move(format);
  // A new format gives the device back its default rate, as on the platform.
  min_frame_duration_ = kCMTimeInvalid;
  max_frame_duration_ = kCMTimeInvalid;
}

CMTime AVCaptureDevice::activeVideoMinFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return min_frame_duration_;
}

CMTime AVCaptureDevice::activeVideoMaxFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_frame_duration_;
}

// Passing an invalid time brings back the default rate, because CurrentFrameRate ignores such a
// duration.
void AVCaptureDevice::setActiveVideoMinFrameDuration(CMTime duration) {
  CountWrite();
  std::lock_guard<std::mutex> lock(mutex_);
  min_frame_duration_ = duration;
}

// CurrentFrameRate reads only the minimum duration, so this value does not alter the rate it
// reports.
void AVCaptureDevice::setActiveVideoMaxFrameDuration(CMTime duration) {
  CountWrite();
  std::lock_guard<std::mutex> lock(mutex_);
  max_frame_duration_ = duration;
}

double AVCaptureDevice::videoZoomFactor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zoom_factor_;
}

void AVCaptureDevice::setVideoZoomFactor(double factor) {
  CountWrite();
  std::lock_guard<std::mutex> lock(mutex_);
  zoom_factor_ = factor;
}

bool AVCaptureDevice::isFocusPointOfInterestSupported() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_.focus_point;
}

bool AVCaptureDevice::isExposurePointOfInterestSupported() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_.exposure_point;
}

// Bit n of the mask stands for mode n, so a mask of 5 accepts modes 0 and 2. The range check comes
// first because shifting by a negative or too large amount is undefined.
bool AVCaptureDevice::isFocusModeSupported(AVCaptureFocusMode mode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode >= 0 && mode < 32 && (controls_.focus_modes >> mode) & 1u;
}

bool AVCaptureDevice::isExposureModeSupported(
    AVCaptureExposureMode mode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode >= 0 && mode < 32 && (controls_.exposure_modes >> mode) & 1u;
}

// The mask counts only if the device has a torch; whether the torch is available right now is a
// separate question for isTorchAvailable.
bool AVCaptureDevice::isTorchModeSupported(AVCaptureTorchMode mode) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_.has_torch && mode >= 0 && mode < 32 &&
         (controls_.torch_modes >> mode) & 1u;
}

bool AVCaptureDevice::hasTorch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_.has_torch;
}

bool AVCaptureDevice::isTorchAvailable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_.has_torch && controls_.torch_available;
}

CGPoint AVCaptureDevice::focusPointOfInterest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focus_point_;
}

void AVCaptureDevice::setFocusPointOfInterest(CGPoint point) {
  CountWrite();
  // Counts every call to the focus, exposure and torch setters, even one that stores the same
  // value again. Zoom, format and duration setters leave this count alone.
  control_writes_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  focus_point_ = point;
}

AVCaptureFocusMode AVCaptureDevice::focusMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focus_mode_;
}

void AVCaptureDevice::setFocusMode(AVCaptureFocusMode mode) {
  CountWrite();
  control_writes_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  focus_mode_ = mode;
}

CGPoint AVCaptureDevice::exposurePointOfInterest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exposure_point_;
}

void AVCaptureDevice::setExposurePointOfInterest(CGPoint point) {
  CountWrite();
  control_writes_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  exposure_point_ = point;
}

AVCaptureExposureMode AVCaptureDevice::exposureMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exposure_mode_;
}

void AVCaptureDevice::setExposureMode(AVCaptureExposureMode mode) {
  CountWrite();
  control_writes_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  exposure_mode_ = mode;
}

AVCaptureTorchMode AVCaptureDevice::torchMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return torch_mode_;
}

void AVCaptureDevice::setTorchMode(AVCaptureTorchMode mode) {
  CountWrite();
  control_writes_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  torch_mode_ = mode;
}

float AVCaptureDevice::exposureTargetBias() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exposure_bias_;
}

float AVCaptureDevice::minExposureTargetBias() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_.min_exposure_bias;
}

float AVCaptureDevice::maxExposureTargetBias() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_.max_exposure_bias;
}

void AVCaptureDevice::setExposureTargetBias(float bias) {
  CountWrite();
  control_writes_.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  // With limits of -2 and 2, a bias of 3 is stored as 2. The limits are read under the mutex
  // because SetControlsForTesting can replace them, and std::clamp needs the minimum not to exceed
  // the maximum.
  exposure_bias_ = std::clamp(bias, controls_.min_exposure_bias,
                              controls_.max_exposure_bias);
}

// Replaces the capabilities only; a mode or bias set earlier keeps its value.
void AVCaptureDevice::SetControlsForTesting(
    const AVCaptureDeviceControls& controls) {
  std::lock_guard<std::mutex> lock(mutex_);
  controls_ = controls;
}

// A valid minimum duration wins: 1/15 gives 15. Otherwise the format's highest rate is used,
// capped at 30: a top rate of 60 gives 30, and 15 gives 15. With no format or no ranges the answer
// is 30.
double AVCaptureDevice::CurrentFrameRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsValidDuration(min_frame_duration_))
    return min_frame_duration_.timescale /
           static_cast<double>(min_frame_duration_.value);
  double best = 0;
  if (active_format_) {
    for (const auto& r : active_format_->videoSupportedFrameRateRanges())
      best = std::max(best, r.maxFrameRate());
  }
  // A camera's default rate; 30 unless the format cannot go that fast.
  return best > 0 ? std::min(best, 30.0) : 30.0;
}

// Gives null if the device was created without a factory. No lock is needed, as nothing here
// changes the factory after construction.
std::unique_ptr<CaptureFrameSource> AVCaptureDevice::CreateFrameSource() const {
  return source_factory_ ? source_factory_() : nullptr;
}

void AVCaptureDevice::SetYCbCrMatrixForTesting(const std::string& matrix) {
  std::lock_guard<std::mutex> lock(mutex_);
  ycbcr_matrix_ = matrix;
}

// Returns a copy, since a reference could be read while SetYCbCrMatrixForTesting is changing the
// string.
std::string AVCaptureDevice::ycbcr_matrix() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ycbcr_matrix_;
}

}  // namespace platform
