// The platform's capture devices, in the shape of the calls that the camera
// makes: the device list by media type, unique identifiers and localised
// names, positions, formats with their dimensions, pixel subtype and frame
// rate ranges, the active format and frame durations, the configuration
// lock and the zoom factor; and the camera permission.
//
// Differences from the platform, on purpose:
// - Objective-C objects are held by shared pointers; errors are NSError
//   records.
// - Every device owns a factory of frame sources (capture_source.h). The
//   default list holds a synthetic back and front camera; the first V4L2
//   camera, when /dev/video* has one, replaces the synthetic back camera.
//   TAVO_CAMERA=synthetic in the environment keeps the synthetic pair;
//   TAVO_CAMERA=file:PATH makes the back camera show a Y4M file.
// - A format's description is reached through dimensions() and
//   mediaSubType() (CMVideoFormatDescriptionGetDimensions and
//   CMFormatDescriptionGetMediaSubType of its formatDescription).
// - Writing the active format or frame durations without holding the
//   configuration lock raises an exception on the platform; here it is
//   applied and counted (unlocked_writes()), so tests can catch it.
// - Focus, exposure and torch: every device has points of interest, focus
//   modes 1 and 2, exposure modes 1 to 3 and an exposure bias of -8 to 8
//   EV; back cameras have a torch. Tests narrow this with
//   SetControlsForTesting. The capture session shows the zoom factor as a
//   centre crop and the torch as a luma lift (kTorchLumaLift) in the
//   pictures it delivers.
#ifndef PLATFORM_CAPTURE_CAPTURE_DEVICE_H_
#define PLATFORM_CAPTURE_CAPTURE_DEVICE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/capture_source.h"
#include "platform/foundation/geometry.h"
#include "platform/media/core_foundation.h"
#include "platform/media/sample_buffer.h"

namespace platform {

inline constexpr char AVMediaTypeVideo[] = "vide";
inline constexpr char AVMediaTypeAudio[] = "soun";
inline constexpr char AVMediaTypeMetadata[] = "meta";

enum AVCaptureDevicePosition : int64_t {
  AVCaptureDevicePositionUnspecified = 0,
  AVCaptureDevicePositionBack = 1,
  AVCaptureDevicePositionFront = 2,
};

enum AVAuthorizationStatus : int64_t {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

struct NSError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;
};

inline constexpr char AVFoundationErrorDomain[] = "AVFoundationErrorDomain";
inline constexpr int64_t AVErrorDeviceNotConnected = -11814;
inline constexpr int64_t AVErrorMediaServicesWereReset = -11819;
inline constexpr int64_t AVErrorDeviceIsNotAvailableInBackground = -11837;

enum AVCaptureFocusMode : int64_t {
  AVCaptureFocusModeLocked = 0,
  AVCaptureFocusModeAutoFocus = 1,
  AVCaptureFocusModeContinuousAutoFocus = 2,
};

enum AVCaptureExposureMode : int64_t {
  AVCaptureExposureModeLocked = 0,
  AVCaptureExposureModeAutoExpose = 1,
  AVCaptureExposureModeContinuousAutoExposure = 2,
  AVCaptureExposureModeCustom = 3,
};

enum AVCaptureTorchMode : int64_t {
  AVCaptureTorchModeOff = 0,
  AVCaptureTorchModeOn = 1,
  AVCaptureTorchModeAuto = 2,
};

// Luma levels the torch adds to the pictures of the stand-in's cameras.
inline constexpr int kTorchLumaLift = 40;

// What a stand-in device can do.
struct AVCaptureDeviceControls {
  bool focus_point = true;
  bool exposure_point = true;
  // Bit n set: focus (exposure, torch) mode n is supported.
  uint32_t focus_modes = (1u << 1) | (1u << 2);
  uint32_t exposure_modes = (1u << 1) | (1u << 2) | (1u << 3);
  uint32_t torch_modes = (1u << 0) | (1u << 1);
  bool has_torch = true;
  bool torch_available = true;
  float min_exposure_bias = -8;
  float max_exposure_bias = 8;
};

class AVFrameRateRange {
 public:
  AVFrameRateRange(double min_frame_rate, double max_frame_rate);

  double minFrameRate() const { return min_frame_rate_; }
  double maxFrameRate() const { return max_frame_rate_; }
  // 1 / maxFrameRate and 1 / minFrameRate.
  CMTime minFrameDuration() const;
  CMTime maxFrameDuration() const;

 private:
  double min_frame_rate_;
  double max_frame_rate_;
};

// The duration of one frame at `rate` frames a second; whole rates give
// 1/rate exactly.
CMTime FrameDurationForRate(double rate);

class AVCaptureDeviceFormat {
 public:
  AVCaptureDeviceFormat(int32_t width,
                        int32_t height,
                        FourCharCode media_sub_type,
                        std::vector<AVFrameRateRange> ranges,
                        double video_max_zoom_factor = 16.0);

  CMVideoDimensions dimensions() const { return dimensions_; }
  FourCharCode mediaSubType() const { return media_sub_type_; }
  const std::vector<AVFrameRateRange>& videoSupportedFrameRateRanges() const {
    return ranges_;
  }
  double videoMaxZoomFactor() const { return video_max_zoom_factor_; }

 private:
  const CMVideoDimensions dimensions_;
  const FourCharCode media_sub_type_;
  const std::vector<AVFrameRateRange> ranges_;
  const double video_max_zoom_factor_;
};
using AVCaptureDeviceFormatRef = std::shared_ptr<const AVCaptureDeviceFormat>;

class AVCaptureDevice {
 public:
  // A device of the stand-in. `formats` are listed in this order; the
  // active format starts as the first 1280 x 720 one, else the first.
  static std::shared_ptr<AVCaptureDevice> Create(
      std::string localized_name,
      std::string unique_id,
      AVCaptureDevicePosition position,
      std::vector<AVCaptureDeviceFormatRef> formats,
      CaptureFrameSourceFactory source_factory);

  // The synthetic camera's formats: 192x144 up to 1920x1080, each in '420v'
  // and '420f', frame rates 1 to 60.
  static std::vector<AVCaptureDeviceFormatRef> SyntheticFormats();

  // The platform's device list for `media_type` (only video devices here).
  static std::vector<std::shared_ptr<AVCaptureDevice>> devicesWithMediaType(
      const std::string& media_type);
  // The first back camera, else the first camera; null without any.
  static std::shared_ptr<AVCaptureDevice> defaultDeviceWithMediaType(
      const std::string& media_type);
  static std::shared_ptr<AVCaptureDevice> deviceWithUniqueID(
      const std::string& unique_id);
  static AVAuthorizationStatus authorizationStatusForMediaType(
      const std::string& media_type);

  // Tests only: the device list from now on (an empty list: no camera), and
  // back to the default list.
  static void SetDevicesForTesting(
      std::vector<std::shared_ptr<AVCaptureDevice>> devices);
  static void ResetDevicesForTesting();
  static void SetAuthorizationStatusForTesting(AVAuthorizationStatus status);

  const std::string& localizedName() const { return localized_name_; }
  const std::string& uniqueID() const { return unique_id_; }
  AVCaptureDevicePosition position() const { return position_; }
  bool hasMediaType(const std::string& media_type) const;
  const std::vector<AVCaptureDeviceFormatRef>& formats() const {
    return formats_;
  }

  bool lockForConfiguration(NSError* error);
  void unlockForConfiguration();

  AVCaptureDeviceFormatRef activeFormat() const;
  void setActiveFormat(AVCaptureDeviceFormatRef format);
  CMTime activeVideoMinFrameDuration() const;
  CMTime activeVideoMaxFrameDuration() const;
  // An invalid or zero duration gives the device back its default rate.
  void setActiveVideoMinFrameDuration(CMTime duration);
  void setActiveVideoMaxFrameDuration(CMTime duration);

  // Whether the device answers the videoZoomFactor message.
  bool respondsToVideoZoomFactor() const { return responds_to_zoom_; }
  double videoZoomFactor() const;
  void setVideoZoomFactor(double factor);

  bool isFocusPointOfInterestSupported() const;
  bool isExposurePointOfInterestSupported() const;
  bool isFocusModeSupported(AVCaptureFocusMode mode) const;
  bool isExposureModeSupported(AVCaptureExposureMode mode) const;
  bool isTorchModeSupported(AVCaptureTorchMode mode) const;
  bool hasTorch() const;
  bool isTorchAvailable() const;
  CGPoint focusPointOfInterest() const;
  void setFocusPointOfInterest(CGPoint point);
  AVCaptureFocusMode focusMode() const;
  void setFocusMode(AVCaptureFocusMode mode);
  CGPoint exposurePointOfInterest() const;
  void setExposurePointOfInterest(CGPoint point);
  AVCaptureExposureMode exposureMode() const;
  void setExposureMode(AVCaptureExposureMode mode);
  AVCaptureTorchMode torchMode() const;
  void setTorchMode(AVCaptureTorchMode mode);
  float exposureTargetBias() const;
  float minExposureTargetBias() const;
  float maxExposureTargetBias() const;
  // The completion handler is not offered (nobody passes one).
  void setExposureTargetBias(float bias);

  // Stand-in only.
  // Tests: what the device can do from now on (a back camera's default:
  // everything; a front camera's: everything but the torch).
  void SetControlsForTesting(const AVCaptureDeviceControls& controls);
  // Writes of focus, exposure, torch and bias settings, locked or not.
  int control_writes() const { return control_writes_.load(); }
  // The frame rate the device runs at now: from the active minimum frame
  // duration, else 30 (or the active format's highest rate when lower).
  double CurrentFrameRate() const;
  std::unique_ptr<CaptureFrameSource> CreateFrameSource() const;
  // Tests: refuse the configuration lock from now on.
  void SetLockRefusedForTesting(bool refused) { lock_refused_ = refused; }
  // Locks held now, and writes made without one.
  int lock_count() const { return lock_count_.load(); }
  int unlocked_writes() const { return unlocked_writes_.load(); }
  void SetRespondsToVideoZoomFactorForTesting(bool responds) {
    responds_to_zoom_ = responds;
  }
  // The colour matrix attached to its pixel buffers
  // (kCVImageBufferYCbCrMatrix_ITU_R_601_4 unless set).
  void SetYCbCrMatrixForTesting(const std::string& matrix);
  std::string ycbcr_matrix() const;
  // Tests and benchmarks: deliver as fast as the source allows.
  void SetUnpacedForTesting(bool unpaced) { unpaced_ = unpaced; }
  bool unpaced() const { return unpaced_.load(); }
  // Applies a session preset's format without the configuration lock, as
  // the session does on the platform.
  void ApplyPresetFormat(AVCaptureDeviceFormatRef format);

 private:
  AVCaptureDevice(std::string localized_name,
                  std::string unique_id,
                  AVCaptureDevicePosition position,
                  std::vector<AVCaptureDeviceFormatRef> formats,
                  CaptureFrameSourceFactory source_factory);
  void CountWrite();

  const std::string localized_name_;
  const std::string unique_id_;
  const AVCaptureDevicePosition position_;
  const std::vector<AVCaptureDeviceFormatRef> formats_;
  const CaptureFrameSourceFactory source_factory_;

  std::atomic<bool> lock_refused_{false};
  std::atomic<int> lock_count_{0};
  std::atomic<int> unlocked_writes_{0};
  std::atomic<bool> responds_to_zoom_{true};
  std::atomic<bool> unpaced_{false};
  std::atomic<int> control_writes_{0};

  mutable std::mutex mutex_;
  AVCaptureDeviceFormatRef active_format_;  // guarded by mutex_
  CMTime min_frame_duration_;               // guarded by mutex_
  CMTime max_frame_duration_;               // guarded by mutex_
  double zoom_factor_ = 1.0;                // guarded by mutex_
  std::string ycbcr_matrix_;                // guarded by mutex_
  AVCaptureDeviceControls controls_;        // guarded by mutex_
  CGPoint focus_point_{0.5, 0.5};           // guarded by mutex_
  CGPoint exposure_point_{0.5, 0.5};        // guarded by mutex_
  AVCaptureFocusMode focus_mode_ =
      AVCaptureFocusModeContinuousAutoFocus;  // guarded by mutex_
  AVCaptureExposureMode exposure_mode_ =
      AVCaptureExposureModeContinuousAutoExposure;         // guarded by mutex_
  AVCaptureTorchMode torch_mode_ = AVCaptureTorchModeOff;  // guarded by mutex_
  float exposure_bias_ = 0;                                // guarded by mutex_
};

}  // namespace platform

#endif  // PLATFORM_CAPTURE_CAPTURE_DEVICE_H_
