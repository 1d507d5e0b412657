// Camera controls, orientation and capture events of the camera object, on
// the capture stand-in with cameras fed by the test.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/video/notification_center.h"
#include "device/video/video_capture.h"
#include "device/video/video_capture_objc.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/capture_source.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/thread.h"
#include "platform/foundation/application.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/pixel_buffer.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace avbase {
namespace {

using platform::AVCaptureDevice;
using platform::UIApplication;
using platform::UIDevice;

// Upper limit for one polling wait. A wait that succeeds ends soon after its condition holds, so
// the full five seconds are spent only by a test that is about to fail.
constexpr int kControlWaitMs = 5000;

// Polls the condition on the calling thread. The condition is looked at before the deadline on
// each pass, so it runs at least once and gets one more look after the last sleep. False means the
// time ran out, so callers wrap the result in ASSERT_TRUE.
template <typename F>
bool WaitUntilTrue(F done) {
  // Real monotonic time, so the wait still ends in a test where the simulated clock stands still.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kControlWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records the events the facade passes on, with the thread they came on.
class EventObserver : public VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnVideoFrame(const VideoFrame& frame) override { frames++; }
  void OnCaptureEvent(int32_t event, int32_t value) override {
    // Both lists grow under one lock, so the same index in events and threads belongs to the same
    // callback.
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({event, value});
    threads.push_back(platform::CurrentThreadName());
  }
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> events;
  std::vector<std::string> threads;
  // Atomic because OnVideoFrame increments it without taking the mutex.
  std::atomic<int> frames{0};
};

// Runs a block on the main queue and waits for it, which is what makes capturing the local string
// by reference valid. Do not call it from the main queue, where a synchronous dispatch would wait
// for itself.
std::string MainQueueThreadName() {
  std::string name;
  platform::dispatch_sync(platform::dispatch_get_main_queue(),
                          [&name] { name = platform::CurrentThreadName(); });
  return name;
}

// The empty block runs after those already queued, so on return the earlier main queue work is
// done. Work posted later is not covered.
void FlushMainQueue() {
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
}

class ControlsTest : public ::testing::Test {
 protected:
  // The two devices are registered before the facade is built, so its camera never meets another
  // device list.
  void SetUp() override {
    back_ = AVCaptureDevice::Create(
        "Back Camera", "ctl:back", platform::AVCaptureDevicePositionBack,
        AVCaptureDevice::SyntheticFormats(), back_feed_->MakeFactory());
    front_ = AVCaptureDevice::Create(
        "Front Camera", "ctl:front", platform::AVCaptureDevicePositionFront,
        AVCaptureDevice::SyntheticFormats(), front_feed_->MakeFactory());
    AVCaptureDevice::SetDevicesForTesting({back_, front_});
    facade_ = std::make_unique<VideoCapture>();
    facade_->SetCallback(&observer_);
  }
  // The camera goes first, while its devices are still registered. Application state and device
  // orientation live in shared singletons, so a value left by one test would otherwise carry over
  // into the next.
  void TearDown() override {
    EndCamera();
    AVCaptureDevice::ResetDevicesForTesting();
    UIApplication::sharedApplication()->SetApplicationStateForTesting(
        platform::UIApplicationStateActive);
    UIDevice::currentDevice()->SetOrientationForTesting(
        platform::UIDeviceOrientationPortrait);
  }

  // Stops the camera and its threads (before a simulated clock goes).
  void EndCamera() {
    // Some tests end the camera themselves and TearDown then calls this again, so the second call
    // has to do nothing.
    if (!facade_)
      return;
    // The callback is detached before the shutdown, so stopping the camera adds no events to the
    // observer. The queue is then drained while the camera still exists, because cam() goes
    // through facade_ and cannot be used after the reset.
    facade_->SetCallback(nullptr);
    facade_->UnInitCapture();
    cam()->FlushCameraQueueForTesting();
    facade_.reset();
  }

  // A borrowed pointer that goes through facade_, so it must not be called after EndCamera.
  Video_Capture_Objc* cam() { return facade_->camera().get(); }

  // Configures without starting, which is the state in which the controls refuse. The ASSERT
  // leaves only this helper when it fails; the calling test goes on.
  void Init(int32_t position = 0, int32_t rotation = 90) {
    VideoCaptureConfig config;
    config.position = position;
    config.width = 640;
    config.height = 480;
    config.fps = 30;
    config.rotation = rotation;
    config.outputType = 2;
    config.business = 1;
    ASSERT_EQ(0, facade_->InitCapture(config));
  }
  // Brings the camera to kRunning and lets the work that follows the start finish, so that late
  // focus and exposure resets cannot undo what a test sets next.
  void Start(int32_t position = 0, int32_t rotation = 90) {
    Init(position, rotation);
    ASSERT_EQ(0, facade_->StartCapture());
    Settle();
    ASSERT_TRUE(WaitUntilTrue([this] {
      return cam()->CaptureStateForTesting() == Video_Capture_Objc::kRunning;
    }));
    // The did-start observer posts its resets just after it sets the
    // state; give it the moment to, then let them run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Settle();
  }
  // The first flush runs what is already queued, the second runs what those blocks posted to the
  // same queue. A longer chain of posts needs another call or a WaitUntilTrue.
  void Settle() {
    cam()->FlushCameraQueueForTesting();
    cam()->FlushCameraQueueForTesting();
  }
  // The device the camera uses now, for tests where the case decides between back_ and front_.
  std::shared_ptr<AVCaptureDevice> device() {
    return cam()->DeviceForTesting();
  }

  std::shared_ptr<platform::ManualFrameFeed> back_feed_ =
      platform::ManualFrameFeed::Create();
  std::shared_ptr<platform::ManualFrameFeed> front_feed_ =
      platform::ManualFrameFeed::Create();
  std::shared_ptr<AVCaptureDevice> back_;
  std::shared_ptr<AVCaptureDevice> front_;
  EventObserver observer_;
  // Declared after observer_, so it is destroyed before the observer whose address it was given.
  std::unique_ptr<VideoCapture> facade_;
};

TEST_F(ControlsTest, PointsOfThePictureBecomeDevicePoints) {
  struct Case {
    int32_t position;  // 0 back, 1 front
    int32_t mode;      // orientation mode
    float ex, ey;      // expected for (0.25, 0.1)
  };
  // For the point (x, y) = (0.25, 0.1), mode 0 gives (y, 1-x) = (0.1, 0.75) and mode 180 gives
  // (1-y, x) = (0.9, 0.25). On the back camera mode 90 keeps the point and mode 270 gives (1-x,
  // 1-y) = (0.75, 0.9); the front camera swaps these two. The unequal coordinates make each
  // mapping tell itself apart.
  const Case kCases[] = {
      {0, 0, 0.1f, 0.75f},   {1, 0, 0.1f, 0.75f},  {0, 180, 0.9f, 0.25f},
      {0, 90, 0.25f, 0.1f},  {1, 90, 0.75f, 0.9f}, {0, 270, 0.75f, 0.9f},
      {1, 270, 0.25f, 0.1f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.position << "/" << c.mode);
    Start(c.position, c.mode);
    const platform::CGPoint p = cam()->AdjustPoint(0.25f, 0.1f);
    EXPECT_NEAR(c.ex, p.x, 1e-6);
    EXPECT_NEAR(c.ey, p.y, 1e-6);
    // The focus lands on the device at the converted point.
    ASSERT_EQ(0, facade_->SetCameraFocusPoint(0.25f, 0.1f));
    EXPECT_NEAR(c.ex, device()->focusPointOfInterest().x, 1e-6);
    EXPECT_NEAR(c.ey, device()->focusPointOfInterest().y, 1e-6);
    EXPECT_EQ(platform::AVCaptureFocusModeAutoFocus, device()->focusMode());
    EXPECT_TRUE(cam()->isFocusPointSet());
    // Each case configures the camera anew, so the capture is taken down and its queue drained
    // before the next Start.
    facade_->UnInitCapture();
    Settle();
  }
}

TEST_F(ControlsTest, RefusalsLeaveStateAlone) {
  test::LogRecorder log;
  // No running capture: every control refuses.
  Init();
  // Lets the queued part of the initialisation finish, so the refusals below come from a
  // configured camera that is not running.
  Settle();
  EXPECT_EQ(-1, cam()->SetCameraFocusPoint(0.5f, 0.5f));
  EXPECT_EQ(-1, cam()->SetCameraExposurePoint(0.5f, 0.5f));
  EXPECT_EQ(-1, cam()->SetTorch(true));
  EXPECT_EQ(-1, cam()->SetCameraZoom(2));
  EXPECT_EQ(-1, cam()->SetExposure(1));
  // Getters of numbers answer -1 when there is no running capture, while the yes/no queries below
  // answer false.
  EXPECT_EQ(-1.0f, cam()->GetCurrentZoom());
  EXPECT_EQ(-1.0f, cam()->GetCameraMaxZoomFactor());
  EXPECT_EQ(-1.0f, cam()->GetCurrentExposure());
  EXPECT_EQ(-1.0f, cam()->GetMinExposure());
  EXPECT_EQ(-1.0f, cam()->GetMaxExposure());
  EXPECT_FALSE(cam()->IsCameraTorchSupported());
  EXPECT_FALSE(cam()->IsCameraFlash());
  EXPECT_FALSE(cam()->IsCameraAutoFocus());
  EXPECT_FALSE(cam()->setCameraAutoFocusFaceModeEnabled(true));
  EXPECT_FALSE(cam()->isFocusPointSet());
  EXPECT_FALSE(cam()->torchOn());
  // No control write reached the device, so the refusals happen before the hardware is touched and
  // not after a failed attempt.
  EXPECT_EQ(0, back_->control_writes());
  // The exact pieces of a line.
  EXPECT_EQ(1, log.Count("<Video:capture> [video_capture_objc:] [Tag:api] "
                         "SetCameraFocusPoint [0.5 0.5]"));

  // A refused lock: -1, the line, flags unchanged.
  Start();
  back_->SetLockRefusedForTesting(true);
  EXPECT_EQ(-1, cam()->SetCameraFocusPoint(0.5f, 0.5f));
  EXPECT_EQ(
      1, log.Count("SetCameraFocusPointInternal Can't lockForConfiguration !"));
  EXPECT_EQ(-1, cam()->SetCameraExposurePoint(0.5f, 0.5f));
  EXPECT_EQ(1,
            log.Count("SetCameraExposurePoint Can't lockForConfiguration !"));
  EXPECT_FALSE(cam()->isFocusPointSet());
  // Unlike the point setters, the torch request takes the device lock later, on the camera queue.
  // The call therefore returns 0 and the failure shows only in the log. The wish is kept in
  // torchOn() while the device's torch mode stays off.
  EXPECT_EQ(0, cam()->SetTorch(true));
  Settle();
  EXPECT_EQ(1, log.Count("Error while locking device for torch: 1"));
  EXPECT_TRUE(cam()->torchOn());
  EXPECT_EQ(platform::AVCaptureTorchModeOff, back_->torchMode());
  back_->SetLockRefusedForTesting(false);

  // A device without points of interest or focus modes.
  platform::AVCaptureDeviceControls none;
  none.focus_point = false;
  none.exposure_point = false;
  back_->SetControlsForTesting(none);
  EXPECT_EQ(-1, cam()->SetCameraFocusPoint(0.5f, 0.5f));
  EXPECT_EQ(-1, cam()->SetCameraExposurePoint(0.5f, 0.5f));
  EXPECT_FALSE(cam()->IsCameraAutoFocus());
}

TEST_F(ControlsTest, ResetsOnlyWhenNotContinuous) {
  Start();
  test::LogRecorder log;
  // Already continuous: nothing changes, not even the point flag.
  ASSERT_EQ(0, cam()->SetCameraFocusPoint(0.2f, 0.3f));
  // Set on the device behind the camera's back: the mode is continuous but the camera still has
  // its point flag. The reset decides by the device's mode, so it stops early and the flag
  // survives.
  back_->setFocusMode(platform::AVCaptureFocusModeContinuousAutoFocus);
  ASSERT_EQ(0, cam()->ResetCameraFocusConfiguration());
  ASSERT_EQ(0, cam()->ResetCameraExposureConfiguration());
  Settle();
  EXPECT_EQ(0, log.Count("ResetCameraFocusConfiguration real"));
  EXPECT_EQ(0, log.Count("ResetCameraExposureConfiguration real"));
  EXPECT_TRUE(cam()->isFocusPointSet());
  EXPECT_TRUE(cam()->IsCameraAutoFocus());

  // Points in force: the resets go back to the centre, continuous.
  ASSERT_EQ(0, cam()->SetCameraFocusPoint(0.2f, 0.3f));
  ASSERT_EQ(0, cam()->SetCameraExposurePoint(0.2f, 0.3f));
  // Setting a point puts the device in one-shot auto focus, which does not count as auto focus
  // here; only the continuous mode did above.
  EXPECT_FALSE(cam()->IsCameraAutoFocus());
  EXPECT_EQ(platform::AVCaptureExposureModeAutoExpose, back_->exposureMode());
  cam()->ResetCameraFocusConfiguration();
  cam()->ResetCameraExposureConfiguration();
  // The resets do their work on the camera queue, so the log and the flags are checked only after
  // it has drained.
  Settle();
  EXPECT_EQ(1, log.Count("ResetCameraFocusConfiguration real"));
  EXPECT_EQ(1, log.Count("ResetCameraExposureConfiguration real"));
  EXPECT_FALSE(cam()->isFocusPointSet());
  EXPECT_EQ(0.5, cam()->focusPoint().x);
  EXPECT_EQ(0.5, back_->focusPointOfInterest().y);
  EXPECT_EQ(platform::AVCaptureExposureModeContinuousAutoExposure,
            back_->exposureMode());

  // A refused lock in the focus reset still clears the point state.
  ASSERT_EQ(0, cam()->SetCameraFocusPoint(0.2f, 0.3f));
  back_->SetLockRefusedForTesting(true);
  cam()->ResetCameraFocusConfiguration();
  Settle();
  EXPECT_EQ(
      1,
      log.Count("ResetCameraFocusConfiguration Can't lockForConfiguration !"));
  EXPECT_FALSE(cam()->isFocusPointSet());
  // The two sides now differ: the camera has forgotten its point, but the device, which could not
  // be locked, is still in one-shot mode.
  EXPECT_EQ(platform::AVCaptureFocusModeAutoFocus, back_->focusMode());
  back_->SetLockRefusedForTesting(false);
}

TEST_F(ControlsTest, ZoomTorchAndExposureBias) {
  Start();
  test::LogRecorder log;
  struct ZoomCase {
    float request;
    float applied;
  };
  // The device's range is 1 to 16, so 0.5 is raised to 1, 100 is cut to 16 and 2.5 passes
  // unchanged. GetCurrentZoom() reports the applied value, zoom() the request as it was made.
  for (const ZoomCase& z :
       {ZoomCase{0.5f, 1.0f}, ZoomCase{100, 16}, ZoomCase{2.5f, 2.5f}}) {
    SCOPED_TRACE(z.request);
    ASSERT_EQ(0, facade_->SetCameraZoom(z.request));
    Settle();
    EXPECT_EQ(z.applied, cam()->GetCurrentZoom());
    EXPECT_EQ(z.request, cam()->zoom());
  }
  EXPECT_EQ(16.0f, cam()->GetCameraMaxZoomFactor());
  back_->SetRespondsToVideoZoomFactorForTesting(false);
  // The call returns 0 because support is checked on the camera queue. That check comes before the
  // request is stored, so zoom() still holds 2.5 and not 3.
  ASSERT_EQ(0, facade_->SetCameraZoom(3));
  Settle();
  EXPECT_EQ(1, log.Count("SetCameraZoom no support zoom"));
  EXPECT_EQ(2.5f, cam()->zoom());
  back_->SetRespondsToVideoZoomFactorForTesting(true);

  // Torch on the back camera.
  EXPECT_TRUE(cam()->IsCameraTorchSupported());
  ASSERT_EQ(0, cam()->SetTorch(true));
  Settle();
  EXPECT_TRUE(cam()->IsCameraFlash());
  ASSERT_EQ(0, cam()->SetTorch(false));
  Settle();
  EXPECT_FALSE(cam()->IsCameraFlash());

  // Exposure bias: in range applied, out of range refused after the post.
  EXPECT_EQ(-8.0f, cam()->GetMinExposure());
  EXPECT_EQ(8.0f, cam()->GetMaxExposure());
  ASSERT_EQ(0, cam()->SetExposure(1.5f));
  Settle();
  EXPECT_EQ(1.5f, cam()->GetCurrentExposure());
  // 9 lies outside -8 to 8. The range check runs after the call has returned 0, so the caller sees
  // success, and the device keeps the earlier bias of 1.5.
  ASSERT_EQ(0, cam()->SetExposure(9));
  Settle();
  EXPECT_EQ(1, log.Count("SetExposure exposure wrong! exposure=9"));
  EXPECT_EQ(1.5f, back_->exposureTargetBias());
  // A bias of -1 EV reads as the refusal value.
  ASSERT_EQ(0, cam()->SetExposure(-1));
  Settle();
  EXPECT_EQ(-1.0f, cam()->GetCurrentExposure());
}

TEST_F(ControlsTest, TorchRequestOnACameraWithoutOne) {
  Start(/*position=*/1);
  EXPECT_FALSE(cam()->IsCameraTorchSupported());
  // Counted after Start, since starting may itself write controls. Only writes caused by the torch
  // request would change it.
  const int writes = front_->control_writes();
  ASSERT_EQ(0, cam()->SetTorch(true));
  Settle();
  EXPECT_TRUE(cam()->torchOn());
  EXPECT_FALSE(cam()->IsCameraFlash());
  EXPECT_EQ(writes, front_->control_writes());
  // Re-applied at the next start, through the real control.
  facade_->StopCapture();
  Settle();
  // Default-built controls include a torch, so the front camera gains one while stopped. The
  // request kept in torchOn() is then applied by the start, with no new SetTorch call.
  platform::AVCaptureDeviceControls with_torch;
  front_->SetControlsForTesting(with_torch);
  facade_->StartCapture();
  Settle();
  ASSERT_TRUE(WaitUntilTrue([this] { return cam()->IsCameraFlash(); }));
}

TEST_F(ControlsTest, FaceFocusIsLimitedAndAges) {
  // The clock is local to this body and TearDown runs only after it is gone, which is why the test
  // calls EndCamera itself at the end.
  rtc::ScopedSimulatedClock clock(100000);
  test::LogRecorder log;
  // Running, and its did-start resets done, before any face arrives.
  Start();
  // Deduced as an initializer list with one string. Its backing array lives as long as the
  // variable, so it can be passed on here and measured again after the camera switch.
  auto metadata_types = {std::string(platform::AVMetadataObjectTypeFace)};
  // Before the face type is on offer, face mode is refused.
  EXPECT_FALSE(cam()->setCameraAutoFocusFaceModeEnabled(true));
  // Relies on the metadata output being the last one in the session. With another order the cast
  // gives null and the next assertion stops the test.
  auto output = std::dynamic_pointer_cast<platform::AVCaptureMetadataOutput>(
      cam()->SessionForTesting()->outputs().back());
  ASSERT_TRUE(output);
  output->SetAvailableMetadataObjectTypesForTesting(metadata_types);
  EXPECT_TRUE(cam()->setCameraAutoFocusFaceModeEnabled(true));
  EXPECT_TRUE(cam()->setCameraAutoFocusFaceModeEnabled(true));
  EXPECT_EQ(1, log.Count("setCameraAutoFocusFaceModeEnabled face detect "
                         "already running"));

  // Builds a face 0.2 wide and high, so the focus point is the corner plus 0.1: a corner at (0.1,
  // 0.2) gives (0.2, 0.3), and (0.6, 0.6) gives (0.7, 0.7).
  auto face = [](double x, double y, int64_t id) {
    platform::AVMetadataObject o;
    o.type = platform::AVMetadataObjectTypeFace;
    o.bounds = {x, y, 0.2, 0.2};
    o.faceID = id;
    return o;
  };
  platform::AVMetadataObject other;
  other.type = "qr";
  // No face in the array: nothing.
  ASSERT_TRUE(output->EmitMetadataObjectsForTesting({other}));
  Settle();
  EXPECT_FALSE(cam()->isFocusPointSet());
  // The first face of the array, at its middle, in device coordinates.
  ASSERT_TRUE(output->EmitMetadataObjectsForTesting(
      {other, face(0.1, 0.2, 7), face(0.6, 0.6, 8)}));
  Settle();
  EXPECT_EQ(1, log.Count("Focus to point [0.2 0.3], faceID 7"));
  EXPECT_TRUE(cam()->isFocusPointSet());
  EXPECT_NEAR(0.2, back_->focusPointOfInterest().x, 1e-6);
  // A second face 1 s later waits until 5000 ms have passed.
  clock.AdvanceMs(1000);
  ASSERT_TRUE(output->EmitMetadataObjectsForTesting({face(0.6, 0.6, 9)}));
  Settle();
  EXPECT_EQ(0, log.Count("faceID 9"));
  // Now exactly 5000 ms have passed since face 7, which is enough. The ignored face 9 did not
  // restart the wait, or only 4000 ms would have counted and face 10 would be dropped too.
  clock.AdvanceMs(4000);
  ASSERT_TRUE(output->EmitMetadataObjectsForTesting({face(0.6, 0.6, 10)}));
  Settle();
  EXPECT_EQ(1, log.Count("Focus to point [0.7 0.7], faceID 10"));

  // Ageing: a frame more than 10000 ms after the last face point resets it.
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      platform::kCVReturnSuccess,
      platform::CVPixelBufferCreate(
          32, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
          nullptr, &buffer));
  // Ageing is checked when a frame arrives. No simulated time has passed since face 10, so this
  // frame leaves the point alone; the one after 10001 ms clears it.
  ASSERT_TRUE(back_feed_->PushAndWait(buffer));
  Settle();
  EXPECT_TRUE(cam()->isFocusPointSet());
  clock.AdvanceMs(10001);
  ASSERT_TRUE(back_feed_->PushAndWait(buffer));
  ASSERT_TRUE(WaitUntilTrue([this] { return !cam()->isFocusPointSet(); }));
  Settle();
  EXPECT_EQ(platform::AVCaptureFocusModeContinuousAutoFocus,
            back_->focusMode());
  platform::CVPixelBufferRelease(buffer);

  // A camera switch keeps face mode on where the new camera offers it.
  facade_->SwitchCamera();
  Settle();
  ASSERT_TRUE(WaitUntilTrue([this] { return cam()->useFront(); }));
  Settle();
  EXPECT_TRUE(cam()->isAutoFocusFaceModeEnabled());
  // This is the output object fetched before the switch, so it is still in use and still asks for
  // the face type afterwards.
  EXPECT_EQ(metadata_types.size(), output->metadataObjectTypes().size());

  // Face mode off: the output requests nothing more.
  EXPECT_TRUE(cam()->setCameraAutoFocusFaceModeEnabled(false));
  EXPECT_TRUE(output->metadataObjectTypes().empty());
  EXPECT_FALSE(cam()->isAutoFocusFaceModeEnabled());
  EndCamera();
}

TEST_F(ControlsTest, OrientationModes) {
  Start(0, 0);
  auto connection = cam()->OutputForTesting()->connectionWithMediaType(
      platform::AVMediaTypeVideo);
  test::LogRecorder log;
  ASSERT_EQ(0, cam()->SetDeviceOrientationMode(90));
  Settle();
  EXPECT_EQ(platform::AVCaptureVideoOrientationLandscapeRight,
            connection->videoOrientation());
  // Baseline for the repeated call. The single "UpdateOrientation=" line expected below comes from
  // the first call, so the repeat must add neither a log line nor a write.
  const int writes = connection->orientation_writes();
  // The same mode again posts nothing.
  ASSERT_EQ(0, cam()->SetDeviceOrientationMode(90));
  Settle();
  EXPECT_EQ(1, log.Count("UpdateOrientation="));
  EXPECT_EQ(writes, connection->orientation_writes());

  // Following the device: its turns are applied on the camera queue.
  ASSERT_EQ(0, cam()->SetDeviceOrientationMode(1000));
  Settle();
  EXPECT_TRUE(cam()->isDeviceOrientationObserverSet());
  EXPECT_EQ(1, cam()->captureOrientation());
  // Device and video orientations name the landscapes from opposite sides, so a device turned
  // landscape left needs video landscape right. Both have the value 3.
  UIDevice::currentDevice()->SetOrientationForTesting(
      platform::UIDeviceOrientationLandscapeLeft);
  Settle();
  EXPECT_EQ(3, cam()->captureOrientation());
  EXPECT_EQ(platform::AVCaptureVideoOrientationLandscapeRight,
            connection->videoOrientation());
  // Face up keeps the value, and still logs.
  log.Clear();
  UIDevice::currentDevice()->SetOrientationForTesting(
      platform::UIDeviceOrientationFaceUp);
  Settle();
  EXPECT_EQ(3, cam()->captureOrientation());
  EXPECT_EQ(1, log.Count("UpdateOrientation=3"));

  // Mode 45: the device observer goes; nothing is applied.
  log.Clear();
  ASSERT_EQ(0, cam()->SetDeviceOrientationMode(45));
  Settle();
  EXPECT_FALSE(cam()->isDeviceOrientationObserverSet());
  EXPECT_EQ(0, log.Count("UpdateOrientation="));
  UIDevice::currentDevice()->SetOrientationForTesting(
      platform::UIDeviceOrientationPortrait);
  Settle();
  // The device has turned to portrait, but with its observer gone the last followed value, 3,
  // stays in force.
  EXPECT_EQ(3, cam()->captureOrientation());
}

TEST_F(ControlsTest, InitialOrientationComesFromTheInterface) {
  cam()->FlushCameraQueueForTesting();  // the facade's own camera has read
  UIApplication::sharedApplication()->SetStatusBarOrientationForTesting(
      platform::UIInterfaceOrientationLandscapeLeft);
  test::LogRecorder log;
  auto camera = Video_Capture_Objc::initWithDeviceName(std::nullopt);
  camera->FlushCameraQueueForTesting();
  EXPECT_EQ(4, camera->captureOrientation());
  EXPECT_EQ(1, log.Count("Use UIInterfaceOrientation=4"));
  UIApplication::sharedApplication()->SetStatusBarOrientationForTesting(
      platform::UIInterfaceOrientationUnknown);
  camera = Video_Capture_Objc::initWithDeviceName(std::nullopt);
  camera->FlushCameraQueueForTesting();
  // An unknown interface orientation falls back to 1, portrait.
  EXPECT_EQ(1, camera->captureOrientation());
  // TearDown does not restore the status bar orientation, so the test has to.
  UIApplication::sharedApplication()->SetStatusBarOrientationForTesting(
      platform::UIInterfaceOrientationPortrait);
}

TEST_F(ControlsTest, RuntimeErrorsFollowTheApplicationState) {
  Start();
  test::LogRecorder log;
  auto* app = UIApplication::sharedApplication();
  // Media services reset while running: restart, also in the background.
  app->SetApplicationStateForTesting(platform::UIApplicationStateBackground);
  const platform::NSError reset{"d", platform::AVErrorMediaServicesWereReset,
                                "reset"};
  cam()->SessionForTesting()->PostRuntimeErrorForTesting(&reset);
  // The restart runs asynchronously, so the test waits for its closing log line before it asks
  // whether the camera captures again.
  ASSERT_TRUE(WaitUntilTrue([&] { return log.Count("startCapture end") > 0; }));
  Settle();
  ASSERT_TRUE(WaitUntilTrue([this] { return cam()->isCapturing(); }));

  // Another error in the background: marked, started at activation.
  const platform::NSError other{"d", -11800, "unknown"};
  cam()->SessionForTesting()->PostRuntimeErrorForTesting(&other);
  ASSERT_TRUE(
      WaitUntilTrue([&] { return log.Count("app in background") > 0; }));
  EXPECT_TRUE(cam()->StartCaptureInBackgroundErrorForTesting());
  log.Clear();
  app->SetApplicationStateForTesting(platform::UIApplicationStateActive);
  // Read without a wait because the activation observer runs before the state change returns. The
  // start it triggers is queued, hence the Settle and the wait below.
  EXPECT_EQ(1, log.Count("app become active"));
  EXPECT_EQ(1, log.Count("startCapture because background open"));
  Settle();
  ASSERT_TRUE(WaitUntilTrue([this] { return cam()->isCapturing(); }));
  EXPECT_FALSE(cam()->StartCaptureInBackgroundErrorForTesting());

  // An error while active: event (1, 0) on the main queue, state 0.
  cam()->SessionForTesting()->PostRuntimeErrorForTesting(nullptr);
  ASSERT_TRUE(WaitUntilTrue([&] { return log.Count("error happened") > 0; }));
  FlushMainQueue();
  {
    std::lock_guard<std::mutex> lock(observer_.mutex);
    ASSERT_EQ(1u, observer_.events.size());
    EXPECT_EQ(std::make_pair(1, 0), observer_.events[0]);
    EXPECT_EQ(MainQueueThreadName(), observer_.threads[0]);
  }
  EXPECT_EQ(Video_Capture_Objc::kIdle, cam()->CaptureStateForTesting());
  // State 0: a later interruption is not logged with its reason.
  cam()->SessionForTesting()->InterruptForTesting(1);
  EXPECT_EQ(0, log.Count("VideoDeviceNotAvailableInBackground"));
  EXPECT_FALSE(cam()->CaptureInterruptForTesting());
}

TEST_F(ControlsTest, InterruptionsAndRemovedObservers) {
  Start();
  test::LogRecorder log;
  auto graph = cam()->SessionForTesting();
  struct Reason {
    int64_t reason;
    const char* text;
    // Whether the reason sets the interrupt flag, which is what makes the next activation restart
    // the capture.
    bool marks;
  };
  // Reasons 1, 3 and 4 are logged by name and marked. 2 and 9 are logged only by number and leave
  // the flag clear.
  const Reason kReasons[] = {
      {1, "VideoDeviceNotAvailableInBackground", true},
      {3, "VideoDeviceInUseByAnotherClient", true},
      {4, "VideoDeviceNotAvailableWithMultipleForegroundApps", true},
      {2, " Interrupt reason: 2", false},
      {9, " Interrupt reason: 9", false},
  };
  auto* app = UIApplication::sharedApplication();
  for (const Reason& r : kReasons) {
    SCOPED_TRACE(r.reason);
    log.Clear();
    graph->InterruptForTesting(r.reason);
    EXPECT_EQ(1, log.Count(r.text));
    EXPECT_EQ(r.marks, cam()->CaptureInterruptForTesting());
    // The platform stops the graph; activation repairs a marked one.
    graph->stopRunning();
    app->SetApplicationStateForTesting(platform::UIApplicationStateInactive);
    EXPECT_EQ(1, log.Count("app become background"));
    app->SetApplicationStateForTesting(platform::UIApplicationStateActive);
    EXPECT_EQ(r.marks ? 1 : 0, log.Count("restartCapture because interrupt"));
    // Activation does not repair an unmarked interruption, so the test starts the graph itself;
    // otherwise the next round would begin with a stopped camera.
    if (!r.marks)
      graph->startRunning();
    Settle();
    ASSERT_TRUE(WaitUntilTrue([this] { return cam()->isCapturing(); }));
    ASSERT_TRUE(WaitUntilTrue([this] {
      return cam()->CaptureStateForTesting() == Video_Capture_Objc::kRunning;
    }));
    Settle();
    // Fetched again because a restart may have given the camera another session, and the next
    // interruption has to reach the current one.
    graph = cam()->SessionForTesting();
  }
  graph->EndInterruptionForTesting();
  EXPECT_EQ(1, log.Count("Capture session interruption ended."));

  // After the observers are removed, nothing reaches the camera.
  facade_->UnInitCapture();
  // Whatever the last round still had queued on the main and camera
  // queues is logged before the count starts.
  FlushMainQueue();
  Settle();
  FlushMainQueue();
  log.Clear();
  graph->InterruptForTesting(1);
  graph->EndInterruptionForTesting();
  app->SetApplicationStateForTesting(platform::UIApplicationStateInactive);
  app->SetApplicationStateForTesting(platform::UIApplicationStateActive);
  graph->PostRuntimeErrorForTesting(nullptr);
  FlushMainQueue();
  EXPECT_EQ(0, log.Count("Tag:event"));
}

// Controls from the caller's thread while frames arrive on the camera
// queue, faces on the metadata queue and the application's and the
// device's notifications on the main queue: the shared state holds up
// (the thread-sanitizer build runs this too).
TEST_F(ControlsTest, ControlsFramesFacesAndEventsAtOnce) {
  Start();
  auto output = std::dynamic_pointer_cast<platform::AVCaptureMetadataOutput>(
      cam()->SessionForTesting()->outputs().back());
  ASSERT_TRUE(output);
  output->SetAvailableMetadataObjectTypesForTesting(
      {std::string(platform::AVMetadataObjectTypeFace)});
  ASSERT_EQ(0, cam()->SetDeviceOrientationMode(1000));
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      platform::kCVReturnSuccess,
      platform::CVPixelBufferCreate(
          32, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
          nullptr, &buffer));

  // The expected values at the end follow from this count. The last round is i = 59: zoom 1 + 59 %
  // 4 = 4, torch off because 59 is odd, and bias 59 % 3 = 2.
  constexpr int kRounds = 60;
  std::thread frames([&] {
    for (int i = 0; i < kRounds; ++i)
      back_feed_->Push(buffer);
  });
  std::thread faces([&] {
    platform::AVMetadataObject face;
    face.type = platform::AVMetadataObjectTypeFace;
    face.bounds = {0.3, 0.3, 0.2, 0.2};
    for (int i = 0; i < kRounds; ++i) {
      face.faceID = i;
      output->EmitMetadataObjectsForTesting({face});
    }
  });
  std::thread events([&] {
    auto* app = UIApplication::sharedApplication();
    // 60 / 4 gives 15 rounds, and the last, i = 14, is even. The thread therefore leaves the
    // application inactive, which is why it is made active again after the joins.
    for (int i = 0; i < kRounds / 4; ++i) {
      UIDevice::currentDevice()->SetOrientationForTesting(
          i % 2 ? platform::UIDeviceOrientationLandscapeLeft
                : platform::UIDeviceOrientationPortrait);
      app->SetApplicationStateForTesting(
          i % 2 ? platform::UIApplicationStateActive
                : platform::UIApplicationStateInactive);
      // Reason 2 does not mark the capture as interrupted, so the activations in this loop do not
      // restart the session under the other threads.
      cam()->SessionForTesting()->InterruptForTesting(2);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(0, facade_->SetCameraZoom(1.0f + (i % 4)));
    EXPECT_EQ(0, cam()->SetTorch(i % 2 == 0));
    EXPECT_EQ(0, cam()->SetExposure(static_cast<float>(i % 3)));
    // The point setters' results are not checked, since faces set focus points at the same time.
    // Zoom, torch and bias have no other writer here, so their calls must succeed and their last
    // values can be tested.
    cam()->SetCameraFocusPoint(0.25f, 0.75f);
    cam()->SetCameraExposurePoint(0.75f, 0.25f);
    // Off in every eighth round, so face mode is switched both ways while faces keep arriving. The
    // last round, 59 % 8 = 3, leaves it on.
    cam()->setCameraAutoFocusFaceModeEnabled(i % 8 != 7);
    cam()->GetCurrentZoom();
    cam()->IsCameraFlash();
    cam()->isFocusPointSet();
  }
  // The threads use the buffer, the output and the fixture by reference, so all three must finish
  // before the final state is read and the camera is taken down.
  frames.join();
  faces.join();
  events.join();
  UIApplication::sharedApplication()->SetApplicationStateForTesting(
      platform::UIApplicationStateActive);
  // Notifications on the main queue can post work to the camera queue, so the camera queue is
  // drained once more after the main queue.
  Settle();
  FlushMainQueue();
  Settle();
  // The last requests are the ones in force, and the camera still runs.
  EXPECT_EQ(4.0f, cam()->zoom());
  EXPECT_EQ(4.0f, cam()->GetCurrentZoom());
  EXPECT_FALSE(cam()->torchOn());
  EXPECT_FALSE(cam()->IsCameraFlash());
  EXPECT_EQ(2.0f, cam()->GetCurrentExposure());
  EXPECT_TRUE(cam()->isCapturing());
  EndCamera();
  platform::CVPixelBufferRelease(buffer);
}

// Records the relayed calls; they come on the main queue's thread, before
// the state change that posted them returns.
class ActivityRecorder : public Notification {
 public:
  void OnApplicationActive() override { calls.push_back("active"); }
  void OnApplicationResignActive() override { calls.push_back("resign"); }
  std::vector<std::string> calls;
};

TEST(ActivityRelayTest, RelaysOnlyWhileRegisteredToItsListener) {
  auto* app = UIApplication::sharedApplication();
  auto away_and_back = [app] {
    app->SetApplicationStateForTesting(platform::UIApplicationStateBackground);
    app->SetApplicationStateForTesting(platform::UIApplicationStateActive);
  };
  platform::NSNotificationCenter* center =
      platform::NSNotificationCenter::defaultCenter();
  // The notification center is shared by the whole process, so observers are counted against this
  // baseline and not against zero.
  const size_t observations = center->ObserverCountForTesting();
  ActivityRecorder listener;
  auto relay = NotificationCenter::init();
  relay->setNotification(&listener);
  // A listener alone is not enough: nothing is relayed until the relay registers with the center.
  away_and_back();
  EXPECT_TRUE(listener.calls.empty());

  // Registered twice, relayed once.
  relay->registBackgroundNotification();
  relay->registBackgroundNotification();
  // One registration adds two observations, one for resigning and one for becoming active. The
  // second call adds none, otherwise each change would be relayed twice.
  EXPECT_EQ(observations + 2, center->ObserverCountForTesting());
  away_and_back();
  EXPECT_EQ((std::vector<std::string>{"resign", "active"}), listener.calls);

  // Clearing the listener leaves the observations in place, so the relay is still called and has
  // to cope with having nobody to tell. The count staying at 2 shows that nothing was passed on.
  relay->setNotification(nullptr);
  away_and_back();
  EXPECT_EQ(2u, listener.calls.size());
  relay->setNotification(&listener);
  // The opposite case: the listener is set again but the observations are gone, so the changes no
  // longer reach the relay.
  relay->unRegistBackgroundNotification();
  away_and_back();
  EXPECT_EQ(2u, listener.calls.size());

  // A relay dropped while registered leaves no observation behind to call
  // into it.
  relay->registBackgroundNotification();
  relay.reset();
  // Back at the baseline without an explicit unregister, so destroying the relay removes both of
  // its observations.
  EXPECT_EQ(observations, center->ObserverCountForTesting());
  away_and_back();
  EXPECT_EQ(2u, listener.calls.size());
}

}  // namespace
}  // namespace avbase
