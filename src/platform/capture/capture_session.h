// The platform's capture session and its inputs, outputs and connections,
// in the shape of the calls that the camera makes: a session with device
// inputs, a video data output delivering sample buffers of NV12 pixel
// buffers to a delegate on a dispatch queue (discarding late frames), a
// metadata output, connections with mirroring and video orientation,
// presets, begin/commit configuration, start and stop of running, and the
// notifications the session posts.
//
// Differences from the platform, on purpose:
// - Objective-C objects are shared pointers; delegates are held weakly.
// - Pictures come from the input device's frame source (capture_source.h)
//   on one capture thread per running session. Sources give pictures in
//   the sensor's landscape orientation (landscape right); the connection's
//   orientation and mirroring are applied with libyuv before delivery. The
//   synthetic source films an upright scene with a phone held as the
//   orientation says: its pictures arrive upright (mirrored when the
//   connection mirrors them), as a phone's do.
// - One video device input at a time, as on a phone.
// - A preset is applied to the input device when it is set (or at the
//   commit of the configuration that set it); adding an input leaves the
//   device's active format alone.
// - The metadata output offers no object types unless a test says so.
// - Failures and interruptions are raised by tests through the *ForTesting
//   calls, which post the notifications the platform would post.
#ifndef PLATFORM_CAPTURE_CAPTURE_SESSION_H_
#define PLATFORM_CAPTURE_CAPTURE_SESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/media/sample_buffer.h"

namespace platform {

// Notification names and user-information keys.
inline constexpr char AVCaptureSessionRuntimeErrorNotification[] =
    "AVCaptureSessionRuntimeErrorNotification";
inline constexpr char AVCaptureSessionDidStartRunningNotification[] =
    "AVCaptureSessionDidStartRunningNotification";
inline constexpr char AVCaptureSessionDidStopRunningNotification[] =
    "AVCaptureSessionDidStopRunningNotification";
inline constexpr char AVCaptureSessionWasInterruptedNotification[] =
    "AVCaptureSessionWasInterruptedNotification";
inline constexpr char AVCaptureSessionInterruptionEndedNotification[] =
    "AVCaptureSessionInterruptionEndedNotification";
inline constexpr char AVCaptureDeviceWasConnectedNotification[] =
    "AVCaptureDeviceWasConnectedNotification";
inline constexpr char AVCaptureDeviceWasDisconnectedNotification[] =
    "AVCaptureDeviceWasDisconnectedNotification";
// The runtime error's code (int64) and, under the second key, its text.
inline constexpr char AVCaptureSessionErrorKey[] = "AVCaptureSessionErrorKey";
inline constexpr char AVCaptureSessionErrorDescriptionKey[] =
    "AVCaptureSessionErrorKey.localizedDescription";
// The interruption reason (int64).
inline constexpr char AVCaptureSessionInterruptionReasonKey[] =
    "AVCaptureSessionInterruptionReasonKey";

// Presets.
inline constexpr char AVCaptureSessionPresetHigh[] =
    "AVCaptureSessionPresetHigh";
inline constexpr char AVCaptureSessionPresetMedium[] =
    "AVCaptureSessionPresetMedium";
inline constexpr char AVCaptureSessionPresetLow[] = "AVCaptureSessionPresetLow";
inline constexpr char AVCaptureSessionPreset352x288[] =
    "AVCaptureSessionPreset352x288";
inline constexpr char AVCaptureSessionPreset640x480[] =
    "AVCaptureSessionPreset640x480";
inline constexpr char AVCaptureSessionPreset1280x720[] =
    "AVCaptureSessionPreset1280x720";
inline constexpr char AVCaptureSessionPreset1920x1080[] =
    "AVCaptureSessionPreset1920x1080";
inline constexpr char AVCaptureSessionPresetInputPriority[] =
    "AVCaptureSessionPresetInputPriority";

// The pixel-format key of a video data output's settings (an int64 value).
inline constexpr char kCVPixelBufferPixelFormatTypeKey[] = "PixelFormatType";

inline constexpr char AVMetadataObjectTypeFace[] = "face";

enum AVCaptureVideoOrientation : int64_t {
  AVCaptureVideoOrientationPortrait = 1,
  AVCaptureVideoOrientationPortraitUpsideDown = 2,
  AVCaptureVideoOrientationLandscapeRight = 3,
  AVCaptureVideoOrientationLandscapeLeft = 4,
};

class AVCaptureConnection {
 public:
  explicit AVCaptureConnection(bool video);

  bool isVideoMirroringSupported() const { return video_; }
  bool isVideoMirrored() const { return mirrored_.load(); }
  void setVideoMirrored(bool mirrored);
  bool isVideoOrientationSupported() const { return video_; }
  AVCaptureVideoOrientation videoOrientation() const {
    return orientation_.load();
  }
  void setVideoOrientation(AVCaptureVideoOrientation orientation);

  // Stand-in only (tests): how often each setter was called.
  int mirror_writes() const { return mirror_writes_.load(); }
  int orientation_writes() const { return orientation_writes_.load(); }

 private:
  const bool video_;
  std::atomic<bool> mirrored_{false};
  std::atomic<AVCaptureVideoOrientation> orientation_{
      AVCaptureVideoOrientationLandscapeRight};
  std::atomic<int> mirror_writes_{0};
  std::atomic<int> orientation_writes_{0};
};

class AVCaptureInput {
 public:
  virtual ~AVCaptureInput() = default;
};

class AVCaptureDeviceInput : public AVCaptureInput {
 public:
  // Null (with `error` filled when given) for a null device.
  static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(
      std::shared_ptr<AVCaptureDevice> device,
      NSError* error);

  const std::shared_ptr<AVCaptureDevice>& device() const { return device_; }

 private:
  explicit AVCaptureDeviceInput(std::shared_ptr<AVCaptureDevice> device);

  const std::shared_ptr<AVCaptureDevice> device_;
};

class AVCaptureOutput {
 public:
  virtual ~AVCaptureOutput() = default;

  const std::vector<std::shared_ptr<AVCaptureConnection>>& connections() const {
    return connections_;
  }
  // The first connection carrying `media_type`; null without one.
  std::shared_ptr<AVCaptureConnection> connectionWithMediaType(
      const std::string& media_type) const;

 protected:
  explicit AVCaptureOutput(bool video);

 private:
  const bool video_;
  const std::vector<std::shared_ptr<AVCaptureConnection>> connections_;
};

class AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  // On the delegate queue. The sample buffer is the platform's; retain the
  // image buffer to keep it past the call.
  virtual void captureOutputDidOutputSampleBuffer(
      AVCaptureOutput* output,
      CMSampleBufferRef sample_buffer,
      AVCaptureConnection* connection) {}
  // A late frame was discarded (the sample buffer holds no picture here:
  // null).
  virtual void captureOutputDidDropSampleBuffer(
      AVCaptureOutput* output,
      CMSampleBufferRef sample_buffer,
      AVCaptureConnection* connection) {}

 protected:
  virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
};

class AVCaptureVideoDataOutput
    : public AVCaptureOutput,
      public std::enable_shared_from_this<AVCaptureVideoDataOutput> {
 public:
  static std::shared_ptr<AVCaptureVideoDataOutput> Create();
  ~AVCaptureVideoDataOutput() override;

  // kCVPixelBufferPixelFormatTypeKey: '420f' (default) or '420v'.
  void setVideoSettings(const CFDictionary& settings);
  CFDictionary videoSettings() const;
  void setAlwaysDiscardsLateVideoFrames(bool discard);
  bool alwaysDiscardsLateVideoFrames() const { return discard_late_.load(); }
  // Null delegate and queue stop the delivery; a callback already queued
  // finds no delegate and does nothing.
  void setSampleBufferDelegate(
      std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate,
      dispatch_queue_t queue);

  // Stand-in only.
  OSType pixel_format() const { return pixel_format_.load(); }
  // Called on the capture thread: hands `picture` to the delegate on its
  // queue, or discards it when a frame is still on its way there and late
  // frames are discarded.
  void DeliverPicture(CapturedPicture picture, CMTime presentation_time);
  // Called on the capture thread: `count` frames were due while it was
  // held up and never made; they count and are reported as discarded.
  void DiscardMissedFrames(uint64_t count);
  uint64_t delivered_count() const { return delivered_.load(); }
  uint64_t dropped_count() const { return dropped_.load(); }

 private:
  AVCaptureVideoDataOutput();
  std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate>
  CurrentDelegate();
  // Counts `count` discarded frames and reports them on `queue`.
  void ReportDrops(uint64_t count, dispatch_queue_t queue);

  std::atomic<OSType> pixel_format_{
      kCVPixelFormatType_420YpCbCr8BiPlanarFullRange};
  std::atomic<bool> discard_late_{true};
  std::atomic<int> in_flight_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
  // Drops not yet reported to the delegate.
  std::atomic<int64_t> pending_drop_reports_{0};

  mutable std::mutex mutex_;
  std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate>
      delegate_;                      // guarded by mutex_
  dispatch_queue_t queue_ = nullptr;  // guarded by mutex_; retained
};

// A detected object; faces carry an id.
struct AVMetadataObject {
  std::string type;
  // In device coordinates (0 to 1, the sensor's landscape picture).
  CGRect bounds;
  int64_t faceID = 0;
};

class AVCaptureMetadataOutputObjectsDelegate {
 public:
  // On the delegate queue, with the objects of the requested types.
  virtual void captureOutputDidOutputMetadataObjects(
      AVCaptureOutput* output,
      const std::vector<AVMetadataObject>& objects,
      AVCaptureConnection* connection) {}

 protected:
  virtual ~AVCaptureMetadataOutputObjectsDelegate() = default;
};

class AVCaptureMetadataOutput : public AVCaptureOutput {
 public:
  static std::shared_ptr<AVCaptureMetadataOutput> Create();
  ~AVCaptureMetadataOutput() override;

  void setMetadataObjectsDelegate(
      std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate> delegate,
      dispatch_queue_t queue);
  std::vector<std::string> availableMetadataObjectTypes() const;
  std::vector<std::string> metadataObjectTypes() const;
  void setMetadataObjectTypes(std::vector<std::string> types);

  // Tests: the object types the output offers.
  void SetAvailableMetadataObjectTypesForTesting(
      std::vector<std::string> types);
  // Tests: the scene shows `objects`. Those of the requested types go to the
  // delegate on its queue (also an empty list, while any type is
  // requested); false when nothing was posted (no type requested, no
  // delegate or queue).
  bool EmitMetadataObjectsForTesting(std::vector<AVMetadataObject> objects);

 private:
  AVCaptureMetadataOutput();

  mutable std::mutex mutex_;
  std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate>
      delegate_;                              // guarded by mutex_
  dispatch_queue_t queue_ = nullptr;          // guarded by mutex_
  std::vector<std::string> available_types_;  // guarded by mutex_
  std::vector<std::string> types_;            // guarded by mutex_
};

class AVCaptureSession : public std::enable_shared_from_this<AVCaptureSession> {
 public:
  static std::shared_ptr<AVCaptureSession> Create();
  // Stops running (without a notification).
  ~AVCaptureSession();
  AVCaptureSession(const AVCaptureSession&) = delete;
  AVCaptureSession& operator=(const AVCaptureSession&) = delete;

  bool canAddInput(const std::shared_ptr<AVCaptureInput>& input) const;
  void addInput(const std::shared_ptr<AVCaptureInput>& input);
  void removeInput(const std::shared_ptr<AVCaptureInput>& input);
  std::vector<std::shared_ptr<AVCaptureInput>> inputs() const;

  bool canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const;
  void addOutput(const std::shared_ptr<AVCaptureOutput>& output);
  void removeOutput(const std::shared_ptr<AVCaptureOutput>& output);
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs() const;

  bool canSetSessionPreset(const std::string& preset) const;
  void setSessionPreset(const std::string& preset);
  std::string sessionPreset() const;

  // Changes made between the two take effect together at the commit.
  void beginConfiguration();
  void commitConfiguration();

  // Synchronous, as on the platform; each posts its notification when the
  // running state changed.
  void startRunning();
  void stopRunning();
  bool isRunning() const;

  // Stand-in only (tests).
  // Stops running and posts the runtime-error notification (with `error`
  // when given), as the platform does after a failure.
  void PostRuntimeErrorForTesting(const NSError* error);
  // Posts the interruption notification with `reason` (negative: none), or
  // its end.
  void InterruptForTesting(int64_t reason);
  void EndInterruptionForTesting();
  // canAddInput / canAddOutput answer NO from now on.
  void SetRefuseInputsForTesting(bool refuse) { refuse_inputs_ = refuse; }
  void SetRefuseOutputsForTesting(bool refuse) { refuse_outputs_ = refuse; }
  // canAddInput answers NO for inputs of the device with this unique id
  // ("" refuses none).
  void SetRefusedDeviceForTesting(std::string unique_id);
  // Sessions alive in the process.
  static int LiveCountForTesting();

 private:
  class Producer;

  AVCaptureSession();
  void ApplyPresetLocked();
  // Starts, restarts or stops the capture thread to match the graph.
  void UpdateProducerLocked();
  void StopProducerLocked();

  std::atomic<bool> refuse_inputs_{false};
  std::atomic<bool> refuse_outputs_{false};

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AVCaptureInput>> inputs_;    // guarded by mutex_
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs_;  // guarded by mutex_
  std::string preset_ = AVCaptureSessionPresetHigh;        // guarded by mutex_
  std::string refused_device_;                             // guarded by mutex_
  bool preset_pending_ = false;                            // guarded by mutex_
  int configuring_ = 0;                                    // guarded by mutex_
  bool running_ = false;                                   // guarded by mutex_
  std::unique_ptr<Producer> producer_;                     // guarded by mutex_
};

}  // namespace platform

#endif  // PLATFORM_CAPTURE_CAPTURE_SESSION_H_
