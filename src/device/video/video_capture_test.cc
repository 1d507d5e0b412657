/*
 * Drives the camera facade with simulated devices and checks the frames, states and log lines that
 * come out. The test thread pushes pixel buffers into a feed, the camera queue takes them in, and
 * an output task queue hands frames to an observer, which records them under its mutex. Since
 * these stages run on different threads, tests flush the camera queue first, then drain the output
 * queue or wait on the observer, and only then check results. Further tests cover format and
 * frame-rate choice and the conversion of frames to I420.
 */
#include "device/video/video_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "core/convert_video_frame.h"
#include "core/native_pixel_buffer.h"
#include "device/video/video_capture_objc.h"
#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/capture_source.h"
#include "platform/dispatch/thread.h"
#include "platform/media/pixel_buffer.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace avbase {
namespace {

using platform::AVCaptureDevice;
using platform::AVCaptureDeviceFormat;
using platform::AVCaptureDeviceFormatRef;
using platform::AVFrameRateRange;
using platform::CVPixelBufferRef;

// One limit serves every bounded wait here, including the task that blocks the output queue. That
// task lets the thread go by itself after 5 seconds, so checks made while it is held must finish
// sooner.
constexpr int kWaitMs = 5000;
constexpr platform::OSType k420f =
    platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;

// Waits up to kWaitMs for `done`.
template <typename F>
bool Eventually(F done) {
  // The steady clock keeps the deadline independent of wall-clock changes.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    // The deadline is looked at only after `done` has returned false, so the condition is tested
    // at least once and a late success still counts.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An NV12 buffer whose every byte tells where it is: luma (r * 7 + c * 3),
// chroma pairs (r * 5 + c * 11, + 1) of pair c, plus `tag`.
CVPixelBufferRef MakeBuffer(int w, int h, uint8_t tag = 0) {
  // The caller owns the one reference that creation gives and must release it. Tests rely on this
  // when they expect a retain count of 1 at their end.
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(platform::kCVReturnSuccess,
            platform::CVPixelBufferCreate(w, h, k420f, nullptr, &buffer));
  auto* y = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  auto* uv = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  // Rows may be padded beyond the visible width, so each plane is addressed through its own stride
  // and never through `w`.
  const size_t sy = platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  const size_t suv = platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  for (int r = 0; r < h; ++r) {
    // Values wrap modulo 256. Row 2, column 5 with tag 0 gives 14 + 15 = 29, and the sample at (0,
    // 0) is the tag itself, which lets a test tell buffers apart.
    for (int c = 0; c < w; ++c)
      y[r * sy + c] = static_cast<uint8_t>(r * 7 + c * 3 + tag);
  }
  // Rounding up keeps the chroma of a last odd row or column: 641x361 has 321 pairs in each of 181
  // rows.
  for (int r = 0; r < (h + 1) / 2; ++r) {
    for (int c = 0; c < (w + 1) / 2; ++c) {
      uv[r * suv + 2 * c] = static_cast<uint8_t>(r * 5 + c * 11);
      uv[r * suv + 2 * c + 1] = static_cast<uint8_t>(r * 5 + c * 11 + 1);
    }
  }
  return buffer;
}

// Keeps a copy of every frame the facade hands over.
class Observer : public VideoCaptureInterface::VideoCaptureCallBack {
 public:
  // Scalars and memory bytes are copied, so they stay valid after the callback. `buffer` is a bare
  // pointer without a reference of its own, fit for comparing with the buffer that the test still
  // owns.
  struct Frame {
    int type = -1, width = 0, height = 0, size = 0, source = -1;
    int32_t strides[4] = {};
    int64_t us = 0, ms = 0;
    int matrix = 0, range = 0;
    bool has_v = false;
    std::vector<uint8_t> bytes;  // memory image
    CVPixelBufferRef buffer = nullptr;
    int buffer_retains = 0;
    std::string thread;
  };

  // Runs on the delivering thread. Everything is read from the frame before the mutex is taken,
  // and the finished record is then moved into `frames` in one step, so a waiting test never sees
  // half a record.
  void OnVideoFrame(const VideoFrame& frame) override {
    Frame f;
    f.type = frame.type();
    f.width = frame.width;
    f.height = frame.height;
    f.size = frame.data_size;
    f.source = frame.source_tag;
    memcpy(f.strides, frame.strides, sizeof(f.strides));
    f.us = frame.timestamp_us;
    f.ms = frame.timestamp_ms;
    f.matrix = frame.color_space.matrix();
    f.range = frame.color_space.range();
    f.has_v = frame.DataV() != nullptr;
    // A native frame has its retain count read here, inside the call, because the reference held
    // for the delivery may be gone once the call returns.
    if (frame.type() == VideoFrame::kPixelBuffer) {
      f.buffer = GetNativePixelBuffer(frame);
      f.buffer_retains = static_cast<int>(platform::CFGetRetainCount(f.buffer));
    } else if (frame.Data()) {
      const auto* p = static_cast<const uint8_t*>(frame.Data());
      f.bytes.assign(p, p + frame.data_size);
    }
    f.thread = platform::CurrentThreadName();
    // The wait gives up the mutex while `hold` is set, so the test can still read `frames` or
    // clear the flag. The same condition variable wakes this wait and WaitFor(), hence notify_all.
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !hold; });
    frames.push_back(std::move(f));
    cv.notify_all();
  }
  void OnCaptureEvent(int32_t event, int32_t value) override {}

  // `n` is the total stored since `frames` was last emptied, not the number of new arrivals. A
  // test that already has one frame waits for its next one with WaitFor(2). The result is false on
  // timeout.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                       [&] { return frames.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Frame> frames;
  // Guarded by `mutex`. Whoever clears it must also notify `cv`, or a callback parked in
  // OnVideoFrame() stays asleep.
  bool hold = false;
};

TEST(CameraFacadeTest, OneFacadePerProcessAndItsParameters) {
  // The counter covers the whole process, so only the difference from this starting value says
  // something about this test.
  const int made_before = Video_Capture_Objc::CreatedCountForTesting();
  EXPECT_EQ(nullptr, CreateVideoCapture(1));
  std::vector<VideoCaptureInterface*> got(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that no longer grows, so no lock is
  // needed. Joining them all before the comparison makes the pointers visible to this thread.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&got, i] { got[i] = CreateVideoCapture(0); });
  for (auto& t : threads)
    t.join();
  ASSERT_NE(nullptr, got[0]);
  for (VideoCaptureInterface* g : got)
    EXPECT_EQ(got[0], g);
  EXPECT_EQ(got[0], CreateVideoCapture(0));
  // At most one camera object, and none at all if an earlier test made the
  // facade already.
  EXPECT_LE(Video_Capture_Objc::CreatedCountForTesting() - made_before, 1);
  EXPECT_EQ(std::vector<int32_t>{0}, got[0]->GetSupportedFormats());

  VideoCaptureConfig config;
  config.position = 2;  // only 1 means front
  config.exposure = 2;
  config.width = 640;
  config.height = 480;
  config.fps = 15;
  config.outputType = 2;
  config.business = 1;
  config.mirror = true;
  config.rotation = 90;
  CaptureParams params = VideoCapture::ToCaptureParams(config);
  EXPECT_FALSE(params.useFront);
  EXPECT_EQ(2.0f, params.exposure);
  EXPECT_EQ(640, params.width);
  EXPECT_EQ(480, params.height);
  EXPECT_EQ(15, params.fps);
  EXPECT_EQ(2, params.outputType);
  EXPECT_EQ(1, params.business);
  EXPECT_TRUE(params.mirror);
  EXPECT_EQ(90, params.rotation);
  config.position = 1;
  EXPECT_TRUE(VideoCapture::ToCaptureParams(config).useFront);
}

// A facade of its own over a back and a front camera fed by the test.
class CameraTest : public ::testing::Test {
 protected:
  // Each device gets a factory from its own feed, so a test chooses the camera that delivers by
  // choosing the feed it pushes to.
  void SetUp() override {
    back_ = AVCaptureDevice::Create(
        "Back Camera", "test:back", platform::AVCaptureDevicePositionBack,
        AVCaptureDevice::SyntheticFormats(), back_feed_->MakeFactory());
    front_ = AVCaptureDevice::Create(
        "Front Camera", "test:front", platform::AVCaptureDevicePositionFront,
        AVCaptureDevice::SyntheticFormats(), front_feed_->MakeFactory());
    AVCaptureDevice::SetDevicesForTesting({back_, front_});
    facade_ = std::make_unique<VideoCapture>();
    facade_->SetCallback(&observer_);
  }
  void TearDown() override {
    {
      // A callback may be parked on `hold`. It is let go first, so that neither clearing the
      // callback nor flushing the queue below can end up waiting for it.
      std::lock_guard<std::mutex> lock(observer_.mutex);
      observer_.hold = false;
      observer_.cv.notify_all();
    }
    facade_->SetCallback(nullptr);
    // The set-down runs through the camera queue, so the flush must follow it and must come before
    // the reset, after which camera() has no facade to go through. The device list is restored
    // last, for the tests that come later.
    facade_->UnInitCapture();
    camera()->FlushCameraQueueForTesting();
    facade_.reset();
    AVCaptureDevice::ResetDevicesForTesting();
  }

  // The pointer is borrowed and is good only while `facade_` exists.
  Video_Capture_Objc* camera() { return facade_->camera().get(); }

  // Position 0 takes the back camera and 1 the front. On return the set-up and start have run on
  // the camera queue, but the session may not report that it runs yet. A failed ASSERT leaves only
  // this helper, not the calling test.
  void Start(int32_t output_type, int32_t position = 0, int business = 1) {
    VideoCaptureConfig config;
    config.position = position;
    config.width = 1280;
    config.height = 720;
    config.fps = 30;
    config.rotation = 90;  // the sensor's own orientation: no turning
    config.outputType = output_type;
    config.business = business;
    ASSERT_EQ(0, facade_->InitCapture(config));
    ASSERT_EQ(0, facade_->StartCapture());
    camera()->FlushCameraQueueForTesting();
  }

  // Hands `buffer` to the running capture and waits until the camera has
  // taken it in (not until it was delivered).
  void Feed(CVPixelBufferRef buffer, bool front = false) {
    ASSERT_TRUE((front ? front_feed_ : back_feed_)->PushAndWait(buffer));
  }

  // Waits for the camera queue, and for the start that a switch of a
  // running capture posts to it.
  void Settle() {
    // The first flush ends when the switch has run. The start which that switch posted stands
    // behind it in the queue, so it takes a second flush to get past it.
    camera()->FlushCameraQueueForTesting();
    camera()->FlushCameraQueueForTesting();
  }

  // Holds the output task queue's thread until the returned event is set.
  std::unique_ptr<rtc::Event> BlockOutputQueue() {
    // Manual reset keeps the event set once it has been signalled, so the order of Set() and
    // Wait() does not matter.
    auto release = std::make_unique<rtc::Event>(true, false);
    rtc::Event entered(false, false);
    // The task keeps the raw address, which stays the same when the unique_ptr is returned. The
    // caller must therefore keep the event alive until the blocking task has ended.
    rtc::Event* r = release.get();
    auto queue = camera()->OutputQueueForTesting();
    EXPECT_TRUE(queue);
    if (queue) {
      queue->PostTask(
          avcore::CoreTask::create(RTC_FROM_HERE, "block", 0, [&entered, r] {
            entered.Set();
            r->Wait(kWaitMs);
          }));
      // Waiting here proves that the output thread is really inside the blocking task. It also
      // keeps `entered`, a local captured by reference, alive until the task has signalled it.
      EXPECT_TRUE(entered.Wait(kWaitMs));
    }
    return release;
  }

  // Returns once the output task queue has run the frame tasks posted so
  // far (data tasks run in order).
  void DrainOutputQueue() {
    // Without an output queue there is nothing to drain, and that is not counted as a failure.
    auto queue = camera()->OutputQueueForTesting();
    if (!queue)
      return;
    // The marker goes in as a data task, behind the frame tasks already posted, so its signal
    // means that those have returned completely and not merely reached the observer.
    rtc::Event done(false, false);
    ASSERT_EQ(0, queue->PostTask(avcore::CoreTask::create(
                     RTC_FROM_HERE, "drain", avcore::kTaskData,
                     [&done] { done.Set(); })));
    ASSERT_TRUE(done.Wait(kWaitMs));
  }

  std::shared_ptr<platform::ManualFrameFeed> back_feed_ =
      platform::ManualFrameFeed::Create();
  std::shared_ptr<platform::ManualFrameFeed> front_feed_ =
      platform::ManualFrameFeed::Create();
  std::shared_ptr<AVCaptureDevice> back_;
  std::shared_ptr<AVCaptureDevice> front_;
  // Declared before `facade_`, so it is destroyed after it and outlives the object that calls it.
  Observer observer_;
  std::unique_ptr<VideoCapture> facade_;
};

TEST_F(CameraTest, StatesOfStartAndStop) {
  test::LogRecorder log;
  EXPECT_EQ(Video_Capture_Objc::kIdle, camera()->CaptureStateForTesting());
  Start(1);
  // The state is polled because the flushed queue has only asked for the start, while the platform
  // reports the running session in its own time.
  ASSERT_TRUE(Eventually([&] {
    return camera()->CaptureStateForTesting() == Video_Capture_Objc::kRunning;
  }));
  EXPECT_TRUE(facade_->IsCapturing());
  // A second start finds the graph running and changes nothing.
  facade_->StartCapture();
  camera()->FlushCameraQueueForTesting();
  // Both counts stay at 1 after two starts, since the recorder was set up before the first one.
  // The same method shows further down that a stop in the idle state logs no second begin.
  EXPECT_EQ(1, log.Count("startCapture begin"));
  EXPECT_EQ(1, log.Count("startCapture end"));
  facade_->StopCapture();
  camera()->FlushCameraQueueForTesting();
  EXPECT_FALSE(facade_->IsCapturing());
  EXPECT_EQ(1, log.Count("stopCapture end"));
  // 3 at the stop, 0 once the platform reports it.
  ASSERT_TRUE(Eventually([&] {
    return camera()->CaptureStateForTesting() == Video_Capture_Objc::kIdle;
  }));
  facade_->StopCapture();
  camera()->FlushCameraQueueForTesting();
  EXPECT_EQ(1, log.Count("stopCapture begin"));
}

TEST_F(CameraTest, RestartReturnsToTheConfiguredSide) {
  Start(1);
  facade_->SwitchCamera();
  Settle();
  ASSERT_EQ(front_, camera()->DeviceForTesting());
  // Recording begins after the switch has settled, so the lines of the first start and of the
  // switch do not enter the order checked below.
  test::LogRecorder log;
  EXPECT_EQ(0, facade_->RestartCapture());
  camera()->FlushCameraQueueForTesting();
  EXPECT_EQ(back_, camera()->DeviceForTesting());
  EXPECT_EQ(0, facade_->GetCameraSource());
  EXPECT_TRUE(facade_->IsCapturing());
  // Stop, observer removal, set-up, start: in this order on the queue.
  std::vector<std::string> order;
  // Steps are gathered in log order, and a repeated step is added again. The comparison thus fails
  // on a wrong order as well as on a step that is missing or runs twice.
  for (const std::string& line : log.Lines()) {
    for (const char* step :
         {"stopCapture begin", "open back camera", "startCapture begin"}) {
      if (line.find(step) != std::string::npos)
        order.push_back(step);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"stopCapture begin", "open back camera",
                                      "startCapture begin"}),
            order);
}

TEST_F(CameraTest, NoCameraIsLoggedAndNeverStarts) {
  // The list is emptied after the facade was made but before the set-up, which is where the device
  // is looked up. The start still runs to its end line, yet the state stays idle.
  AVCaptureDevice::SetDevicesForTesting({});
  test::LogRecorder log;
  Start(1);
  EXPECT_EQ(1, log.Count("initCapture no device"));
  EXPECT_EQ(1, log.Count("lockForConfiguration::Failed to set active format!"));
  EXPECT_EQ(1, log.Count("startCapture end"));
  EXPECT_EQ(Video_Capture_Objc::kIdle, camera()->CaptureStateForTesting());
  EXPECT_FALSE(facade_->IsCapturing());
}

TEST_F(CameraTest, FrameFormsSizesAndStamps) {
  // `output_type` is what the configuration asks for, and `type` is what the frame must report:
  // request 1 gives type 1 and request 2 gives type 0.
  struct Case {
    int output_type, w, h;
    bool bt709;
    int type, size, stride1, stride2;
  };
  // For 641x361 the luma takes 231401 bytes and the chroma 2 * 321 * 181 = 116202, so both forms
  // come to 347603. Only the chroma strides differ: 642 for interleaved pairs, 321 for each
  // separate plane.
  const Case kCases[] = {
      {1, 1280, 720, false, 1, 1280 * 720 * 3 / 2, 1280, 0},
      {2, 1280, 720, true, 0, 1280 * 720 * 3 / 2, 640, 640},
      // Odd sizes: CW 321, CH 181. The NV12 chroma keeps every pair.
      {2, 641, 361, false, 0, 641 * 361 + 2 * 321 * 181, 321, 321},
      {1, 641, 361, false, 1, 641 * 361 + 642 * 181, 642, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.output_type << " " << c.w << "x" << c.h);
    Start(c.output_type);
    CVPixelBufferRef buffer = MakeBuffer(c.w, c.h);
    // Only this case attaches a matrix to the buffer. The other planar case has none and must
    // report matrix 6 instead of 1.
    if (c.bt709) {
      platform::CVBufferSetAttachment(
          buffer, platform::kCVImageBufferYCbCrMatrixKey,
          std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2),
          platform::kCMAttachmentMode_ShouldPropagate);
    }
    // Emptied before the feed, so that WaitFor(1) and index 0 below mean the frame of this case.
    observer_.frames.clear();
    Feed(buffer);
    ASSERT_TRUE(observer_.WaitFor(1));
    // Stopping and flushing come before the observer's mutex is taken, so a delivery still under
    // way can finish. They also come before the retain count is checked, which must not include a
    // reference held for the capture.
    facade_->StopCapture();
    camera()->FlushCameraQueueForTesting();
    std::lock_guard<std::mutex> lock(observer_.mutex);
    const Observer::Frame& f = observer_.frames[0];
    EXPECT_EQ(c.type, f.type);
    EXPECT_EQ(c.w, f.width);
    EXPECT_EQ(c.h, f.height);
    EXPECT_EQ(c.size, f.size);
    ASSERT_EQ(static_cast<size_t>(c.size), f.bytes.size());
    EXPECT_EQ(c.w, f.strides[0]);
    EXPECT_EQ(c.stride1, f.strides[1]);
    EXPECT_EQ(c.stride2, f.strides[2]);
    EXPECT_EQ(c.type == 0, f.has_v);
    EXPECT_EQ(0, f.source);
    EXPECT_EQ(f.us / 1000, f.ms);
    // A search from position 0 backwards can match only at the start, so a result of 0 means that
    // the thread name begins with this text.
    EXPECT_EQ(0, f.thread.rfind("CameraCapture", 0)) << f.thread;
    if (c.type == 0) {
      EXPECT_EQ(c.bt709 ? 1 : 6, f.matrix);
      EXPECT_EQ(2, f.range);
    }
    // Every byte where the form says it is, nothing from the row padding.
    const int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    // Mismatches are summed and checked once, so a broken layout gives one failure instead of one
    // for each byte.
    int wrong = 0;
    for (int r = 0; r < c.h; ++r) {
      for (int x = 0; x < c.w; ++x)
        wrong += f.bytes[r * c.w + x] != static_cast<uint8_t>(r * 7 + x * 3);
    }
    // Chroma follows the luma without a gap. With 641x361, an NV12 chroma row is 642 bytes, one
    // more than a luma row, and in I420 the V plane begins 321 * 181 = 58101 bytes after the U
    // plane.
    const uint8_t* chroma = f.bytes.data() + c.w * c.h;
    for (int r = 0; r < ch; ++r) {
      for (int x = 0; x < cw; ++x) {
        const auto u = static_cast<uint8_t>(r * 5 + x * 11);
        if (c.type == 1) {
          wrong += chroma[r * 2 * cw + 2 * x] != u;
          wrong +=
              chroma[r * 2 * cw + 2 * x + 1] != static_cast<uint8_t>(u + 1);
        } else {
          wrong += chroma[r * cw + x] != u;
          wrong += chroma[cw * ch + r * cw + x] != static_cast<uint8_t>(u + 1);
        }
      }
    }
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(1, platform::CFGetRetainCount(buffer));
    platform::CVPixelBufferRelease(buffer);
  }
}

TEST_F(CameraTest, NativeFrameHoldsTheBufferOnlyDuringTheCall) {
  test::LogRecorder log;
  Start(0, /*position=*/1);
  CVPixelBufferRef buffer = MakeBuffer(64, 48);
  Feed(buffer, /*front=*/true);
  ASSERT_TRUE(observer_.WaitFor(1));
  // WaitFor() can return while the delivering task is still on its way out with its reference to
  // the buffer. Draining lets that task end, and only then must the count be back at 1.
  DrainOutputQueue();
  std::lock_guard<std::mutex> lock(observer_.mutex);
  const Observer::Frame& f = observer_.frames[0];
  EXPECT_EQ(15, f.type);
  EXPECT_EQ(buffer, f.buffer);
  // More than 1 proves that a reference besides the test's own was held during the callback.
  EXPECT_GT(f.buffer_retains, 1);
  EXPECT_EQ(64, f.strides[0]);
  EXPECT_EQ(64, f.strides[1]);
  EXPECT_EQ(0, f.strides[2]);
  EXPECT_EQ(6, f.matrix);
  EXPECT_EQ(2, f.range);
  EXPECT_EQ(1, f.source);
  EXPECT_EQ(1, platform::CFGetRetainCount(buffer));
  EXPECT_EQ(1, log.Count("first video frame captured w=64,h=48,f=native"));
  platform::CVPixelBufferRelease(buffer);
}

TEST_F(CameraTest, MonotonicStampsFollowTheClockOverride) {
  // Put in place before the start, so that the first frame is already stamped from it: 5000 ms
  // becomes 5000000 us.
  rtc::ScopedSimulatedClock clock(/*start_ms=*/5000);
  Start(1, 0, /*business=*/1);
  CVPixelBufferRef buffer = MakeBuffer(32, 16);
  Feed(buffer);
  ASSERT_TRUE(observer_.WaitFor(1));
  // The first frame has arrived by now, so the step cannot change its stamp. The second gets
  // 5000000 + 33333 = 5033333 us, and its milliseconds are cut down to 5033, not rounded.
  clock.AdvanceUs(33333);
  Feed(buffer);
  ASSERT_TRUE(observer_.WaitFor(2));
  {
    std::lock_guard<std::mutex> lock(observer_.mutex);
    EXPECT_EQ(5000000, observer_.frames[0].us);
    EXPECT_EQ(5033333, observer_.frames[1].us);
    EXPECT_EQ(5033, observer_.frames[1].ms);
  }
  // The simulated clock ends with the test body, before TearDown() runs. Stopping and flushing
  // here keeps the capture from running on past the end of the override.
  facade_->StopCapture();
  camera()->FlushCameraQueueForTesting();
  platform::CVPixelBufferRelease(buffer);
}

TEST_F(CameraTest, SixWaitAtMostAndEveryBufferIsReleasedOnce) {
  test::LogRecorder log;
  Start(1);
  std::vector<CVPixelBufferRef> buffers;
  for (int i = 0; i < 10; ++i)
    buffers.push_back(MakeBuffer(32, 16, static_cast<uint8_t>(i)));

  // Seven arrive while the output thread is held: the seventh is dropped.
  auto release = BlockOutputQueue();
  // Feed() returns once the camera has taken the buffer in, without waiting for delivery. That is
  // why this loop can go on while the output thread is held.
  for (int i = 0; i < 7; ++i)
    Feed(buffers[i]);
  camera()->FlushCameraQueueForTesting();
  EXPECT_EQ(6u, camera()->WaitingBuffersForTesting());
  EXPECT_EQ(1, log.Count("captureOutput drop frame"));
  release->Set();
  // Waiting for six does not rule out a seventh, so the queue is drained before the exact size is
  // checked. Tags 0 to 5 in order show that the newest buffer was refused and no older one was
  // pushed out.
  ASSERT_TRUE(observer_.WaitFor(6));
  DrainOutputQueue();
  {
    std::lock_guard<std::mutex> lock(observer_.mutex);
    ASSERT_EQ(6u, observer_.frames.size());
    for (int i = 0; i < 6; ++i)  // oldest first: luma (0, 0) is the tag
      EXPECT_EQ(i, observer_.frames[i].bytes[0]);
  }

  // Three still waiting when the capture stops are released by the stop.
  release = BlockOutputQueue();
  for (int i = 7; i < 10; ++i)
    Feed(buffers[i]);
  camera()->FlushCameraQueueForTesting();
  EXPECT_EQ(3u, camera()->WaitingBuffersForTesting());
  // The stop is requested while the three frames cannot yet run, and the count staying at 6 shows
  // that none was delivered. The output thread is let go before the flush, so a stop that needs
  // that thread would not be held up by the test.
  facade_->StopCapture();
  release->Set();
  camera()->FlushCameraQueueForTesting();
  EXPECT_EQ(0u, camera()->WaitingBuffersForTesting());
  EXPECT_EQ(6u, observer_.count());
  // Ten buffers took three ways: six were delivered, one was dropped and three were given back by
  // the stop. A count above 1 would be a leak and a lower one a release too many.
  for (CVPixelBufferRef b : buffers) {
    EXPECT_EQ(1, platform::CFGetRetainCount(b));
    platform::CVPixelBufferRelease(b);
  }
}

TEST_F(CameraTest, PausedFramesAreReleasedButNotDelivered) {
  test::LogRecorder log;
  Start(2);
  facade_->Pause();
  CVPixelBufferRef buffer = MakeBuffer(32, 16);
  for (int i = 0; i < 3; ++i)
    Feed(buffer);
  // To show that nothing was delivered, both stages must have finished: first the camera queue,
  // which posts frame tasks, then the output queue, which runs them. In the other order a frame
  // could still be posted after the drain.
  camera()->FlushCameraQueueForTesting();
  DrainOutputQueue();
  EXPECT_EQ(0u, observer_.count());
  EXPECT_EQ(0, log.Count("first video frame captured"));
  EXPECT_EQ(1, platform::CFGetRetainCount(buffer));
  facade_->Resume();
  Feed(buffer);
  ASSERT_TRUE(observer_.WaitFor(1));
  // The line missing during the pause appears now, so it belongs to the first frame handled after
  // the pause and not to the first one that arrived.
  EXPECT_EQ(1, log.Count("first video frame captured w=32,h=16,f=i420"));

  // A new set-up starts unpaused, whatever the last user left.
  facade_->Pause();
  facade_->UnInitCapture();
  Start(2);
  Feed(buffer);
  ASSERT_TRUE(observer_.WaitFor(2));
  platform::CVPixelBufferRelease(buffer);
}

TEST_F(CameraTest, OutputTypeThreeDeliversNothing) {
  test::LogRecorder log;
  Start(3);
  CVPixelBufferRef buffer = MakeBuffer(32, 16);
  Feed(buffer);
  camera()->FlushCameraQueueForTesting();
  DrainOutputQueue();
  EXPECT_EQ(0u, observer_.count());
  // The frame gets as far as the log line, where it is named nv12, and yet the observer receives
  // nothing.
  EXPECT_EQ(1, log.Count("first video frame captured w=32,h=16,f=nv12"));
  platform::CVPixelBufferRelease(buffer);
}

TEST_F(CameraTest, NoFrameReachesAnObserverAfterItWasCleared) {
  // A paced synthetic camera, so that frames flow all along.
  auto synthetic = AVCaptureDevice::Create(
      "Back Camera", "test:synthetic", platform::AVCaptureDevicePositionBack,
      AVCaptureDevice::SyntheticFormats(),
      &platform::CreateSyntheticFrameSource);
  synthetic->SetUnpacedForTesting(true);
  AVCaptureDevice::SetDevicesForTesting({synthetic});
  // Each round has its own observer on the stack, so a late call would reach an object that is
  // going away. The members are atomic because callbacks run on another thread than the round.
  struct Counting : VideoCaptureInterface::VideoCaptureCallBack {
    void OnVideoFrame(const VideoFrame&) override {
      EXPECT_FALSE(cleared.load());
      ++frames;
    }
    void OnCaptureEvent(int32_t, int32_t) override {}
    std::atomic<bool> cleared{false};
    std::atomic<int> frames{0};
  };
  VideoCaptureConfig config;
  config.width = 192;
  config.height = 144;
  config.fps = 30;
  config.rotation = 90;
  config.outputType = 2;
  facade_->InitCapture(config);
  facade_->StartCapture();
  // Even rounds clear the observer while frames are flowing. Odd rounds clear it right after a
  // stop that is not flushed, so the clearing can meet a stop still in progress, and then start
  // the capture again for the next round.
  for (int round = 0; round < 20; ++round) {
    Counting counting;
    facade_->SetCallback(&counting);
    ASSERT_TRUE(Eventually([&] { return counting.frames.load() >= 2; }));
    if (round % 2)
      facade_->StopCapture();
    facade_->SetCallback(nullptr);
    // Set only after SetCallback(nullptr) has returned. From here on a callback that enters fails
    // the check in OnVideoFrame(), so the clearing must also have waited for a call already
    // running.
    counting.cleared = true;
    if (round % 2)
      facade_->StartCapture();
  }
}

// Format and frame-rate choice on a device with the given formats.
class FormatTest : public CameraTest {
 protected:
  // Replaces the whole device list, including the two cameras from SetUp(), and must be called
  // before Init() so that the set-up finds this device. The returned pointer lets a test read what
  // was set on it.
  std::shared_ptr<AVCaptureDevice> DeviceWith(
      std::vector<AVCaptureDeviceFormatRef> formats) {
    auto device = AVCaptureDevice::Create(
        "Back Camera", "test:formats", platform::AVCaptureDevicePositionBack,
        std::move(formats), back_feed_->MakeFactory());
    AVCaptureDevice::SetDevicesForTesting({device});
    return device;
  }
  // Sets up without starting. After the flush the device has been chosen, so tests can call the
  // camera's methods directly from their own thread.
  void Init(int w, int h) {
    VideoCaptureConfig config;
    config.width = w;
    config.height = h;
    config.fps = 30;
    facade_->InitCapture(config);
    camera()->FlushCameraQueueForTesting();
  }
  static AVCaptureDeviceFormatRef
  Format(int w, int h, std::vector<AVFrameRateRange> ranges = {{1, 30}}) {
    return std::make_shared<AVCaptureDeviceFormat>(w, h, k420f,
                                                   std::move(ranges));
  }
};

TEST_F(FormatTest, NearestFormatWins) {
  // The score adds the differences in width and height. For 1000x600, the format 960x540 gives 40
  // + 60 = 100 and 1280x720 gives 280 + 120 = 400, so the first wins. A request for 720x1280 fits
  // 1280x720 exactly once that is turned.
  const struct {
    std::vector<std::pair<int, int>> formats;
    int w, h;
    size_t want;  // index of the chosen format
  } kCases[] = {
      {{{640, 480}, {1280, 720}, {1920, 1080}}, 1280, 720, 1},
      // A portrait request is matched against the turned format.
      {{{640, 480}, {1280, 720}, {1920, 1080}}, 720, 1280, 1},
      // Scores 100 and 400.
      {{{960, 540}, {1280, 720}}, 1000, 600, 0},
      // Equal scores: the first one.
      {{{640, 480}, {1280, 720}, {1280, 720}}, 1280, 720, 1},
  };
  for (const auto& c : kCases) {
    std::vector<AVCaptureDeviceFormatRef> formats;
    for (auto [w, h] : c.formats)
      formats.push_back(Format(w, h));
    auto device = DeviceWith(formats);
    Init(c.w, c.h);
    // A device's active format may be set only under its configuration lock, and this direct call
    // leaves the locking to the test.
    ASSERT_TRUE(device->lockForConfiguration(nullptr));
    camera()->disposeCaptureOutputFormat();
    device->unlockForConfiguration();
    // Formats are compared by pointer, so two of equal size stay distinct and the tie case can
    // tell index 1 from index 2.
    EXPECT_EQ(formats[c.want], device->activeFormat()) << c.w << "x" << c.h;
  }
}

TEST_F(FormatTest, FallbackPresetsByRequestedSize) {
  // With no formats on the device, the session preset decides the size. It does not simply shrink
  // with the request: 320x180 gets 352x288, while the smaller 100x100 gets 640x480.
  const struct {
    int w, h;
    const char* preset;
  } kCases[] = {
      {1280, 720, platform::AVCaptureSessionPreset1280x720},
      {360, 640, platform::AVCaptureSessionPreset640x480},
      {480, 100, platform::AVCaptureSessionPreset640x480},
      {320, 180, platform::AVCaptureSessionPreset352x288},
      {100, 100, platform::AVCaptureSessionPreset640x480},
  };
  for (const auto& c : kCases) {
    DeviceWith({});
    Init(c.w, c.h);
    camera()->disposeCaptureOutputFormat();
    EXPECT_EQ(c.preset, camera()->SessionForTesting()->sessionPreset())
        << c.w << "x" << c.h;
  }
}

TEST_F(FormatTest, FrameRateWithinTheRanges) {
  // A rate outside the overall limits is moved to the nearest one: 60 becomes 30 and 0 becomes 3.
  // With ranges 1 to 20 and 30 to 60, a wish for 25 is within the overall limits but in neither
  // range, and the result is 10. The log texts with and without a space before the colon are
  // different lines.
  const struct {
    std::vector<AVFrameRateRange> ranges;
    int desired;
    int64_t want_rate;  // the durations become 1 / want_rate
    const char* line;
  } kCases[] = {
      {{{1, 30}, {30, 30}}, 30, 30, "Set capture FPS range : 30 30"},
      {{{30, 30}, {1, 30}}, 30, 30, "Set capture FPS range : 30 30"},
      {{{1, 30}},
       60,
       30,
       "Desired fps 60 is bigger than the max supported fps 30"},
      {{{3, 30}}, 0, 3, "Desired fps 0 is less than the min supported fps 3"},
      {{{1, 20}, {30, 60}}, 25, 10, "Set capture FPS range: 10 10"},
      {{{1, 30}, {1, 60}}, 24, 24, "Set capture FPS range: 24 24"},
      // A range that widens both ends counts for both: 5 lies in [1, 30].
      {{{10, 20}, {1, 30}}, 5, 5, "Set capture FPS range: 5 5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // A new recorder for each case keeps the count of 1 from including lines of earlier cases.
    test::LogRecorder log;
    auto device = DeviceWith({Format(1280, 720, c.ranges)});
    Init(1280, 720);
    camera()->SetCameraFPS(c.desired);
    EXPECT_EQ(1, log.Count(c.line));
    const platform::CMTime min = device->activeVideoMinFrameDuration();
    const platform::CMTime max = device->activeVideoMaxFrameDuration();
    // Guards the division below. A duration of value 1 and timescale 30 gives the rate 30.
    ASSERT_GT(min.value, 0);
    EXPECT_EQ(c.want_rate, min.timescale / min.value);
    // Cross-multiplying compares the two durations as fractions without rounding, so they may be
    // equal even with different timescales.
    EXPECT_EQ(min.timescale * max.value, max.timescale * min.value);
  }
  // A refused lock leaves the rate alone, without a line.
  test::LogRecorder log;
  auto device = DeviceWith({Format(1280, 720)});
  Init(1280, 720);
  device->SetLockRefusedForTesting(true);
  camera()->SetCameraFPS(15);
  // The text is the common start of both spellings of the success line, so neither of them may
  // appear.
  EXPECT_EQ(0, log.Count("Set capture FPS range"));
}

TEST_F(FormatTest, SupportedSizesOncePerSide) {
  // 640x480 is listed twice and must come back once, in the place of its first appearance. The
  // 320x240 entry has a different pixel format and must be left out.
  auto twice = std::vector<AVCaptureDeviceFormatRef>{
      Format(640, 480), Format(1280, 720), Format(640, 480),
      std::make_shared<AVCaptureDeviceFormat>(
          320, 240, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
          std::vector<AVFrameRateRange>{{1, 30}})};
  DeviceWith(twice);
  EXPECT_EQ((std::vector<VideoSize>{{640, 480}, {1280, 720}}),
            facade_->GetSupportedResolution(0));
  EXPECT_TRUE(facade_->GetSupportedResolution(1).empty());
  // The facade's camera has an empty name: no camera matches it.
  EXPECT_TRUE(camera()->GetSupportedResolution().empty());
}

TEST_F(CameraTest, SwitchAndSelection) {
  Start(1);
  // Reads the device from the session's first input, or null when there is none. This shows which
  // camera is really connected, while GetCameraSource() can already be ahead of the queue.
  auto input_device = [&] {
    auto inputs = camera()->SessionForTesting()->inputs();
    if (inputs.empty())
      return std::shared_ptr<AVCaptureDevice>();
    return std::static_pointer_cast<platform::AVCaptureDeviceInput>(
               inputs.front())
        ->device();
  };
  EXPECT_EQ(back_, input_device());
  EXPECT_EQ(0, facade_->GetCameraSource());
  facade_->SwitchCamera();
  EXPECT_EQ(1, facade_->GetCameraSource());  // at once
  // The second switch follows without waiting for the first, so the two must cancel out and leave
  // the back camera connected.
  facade_->SwitchCamera();
  Settle();
  EXPECT_EQ(0, facade_->GetCameraSource());
  EXPECT_EQ(back_, input_device());
  facade_->SwitchCamera();
  Settle();
  EXPECT_EQ(front_, input_device());
  EXPECT_TRUE(camera()->SessionForTesting()->isRunning());

  // Selections report their result and keep the old input on failure.
  EXPECT_EQ(-1, facade_->SetDeviceByName("No Such Camera"));
  EXPECT_EQ(front_, input_device());
  EXPECT_EQ(0, facade_->SetDeviceByName("Back Camera"));
  EXPECT_EQ(back_, input_device());
  EXPECT_EQ(-1, facade_->SetDeviceById("test:none"));
  // This camera exists but the session refuses it, unlike the unknown id before. The old input
  // must survive this later kind of failure too.
  camera()->SessionForTesting()->SetRefusedDeviceForTesting("test:front");
  EXPECT_EQ(-1, facade_->SetDeviceById("test:front"));
  EXPECT_EQ(back_, input_device());
  camera()->SessionForTesting()->SetRefusedDeviceForTesting("");
  EXPECT_EQ(0, facade_->SetDeviceById("test:front"));
  EXPECT_EQ(front_, input_device());
  EXPECT_EQ((std::vector<std::string>{"Back Camera", "Front Camera"}),
            camera()->EnumerateAllCaptureDevices());

  // A switch with no camera on the other side reports the side in use and
  // keeps capturing.
  AVCaptureDevice::SetDevicesForTesting({front_});
  facade_->SwitchCamera();  // flips to the back at once, then back again
  camera()->FlushCameraQueueForTesting();
  EXPECT_EQ(1, facade_->GetCameraSource());
  EXPECT_EQ(front_, input_device());
  EXPECT_TRUE(camera()->SessionForTesting()->isRunning());
}

TEST(ConvertVideoFrameTest, FromMemoryAndFromPixelBuffers) {
  // The characters are packed with the first one in the lowest byte: 0x49 is 'I', then 0x34, 0x32
  // and 0x30 are '4', '2' and '0'.
  EXPECT_EQ(0x30323449u, FourCCForFrameType(0));  // "I420"
  EXPECT_EQ(0x3231564Eu, FourCCForFrameType(1));  // "NV12"
  // Type 15 is among those without a code although native frames can be converted, as shown below,
  // so a missing code alone does not mean that conversion is refused.
  for (int type : {-1, 14, 15, 18, 21})
    EXPECT_EQ(0xFFFFFFFFu, FourCCForFrameType(type)) << type;

  // NV12 in memory and in a padded '420f' buffer of an odd size give the
  // same planes.
  const int w = 33, h = 17, cw = 17, ch = 9;
  CVPixelBufferRef buffer = MakeBuffer(w, h);
  // 33 * 17 = 561 luma bytes plus 2 * 17 * 9 = 306 chroma bytes make 867, with no padding.
  std::vector<uint8_t> nv12(w * h + 2 * cw * ch);
  {
    auto* y = static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* uv = static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    // Copying row by row leaves out the buffer's padding, which a single copy of the whole plane
    // would bring along.
    for (int r = 0; r < h; ++r)
      memcpy(&nv12[r * w],
             y + r * platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0),
             w);
    for (int r = 0; r < ch; ++r)
      memcpy(&nv12[w * h + r * 2 * cw],
             uv + r * platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1),
             2 * cw);
  }
  std::shared_ptr<VideoFrame> native = MakeNativeVideoFrame(buffer, 0, 0, 0);
  ASSERT_TRUE(native);
  native->width = w;
  native->height = h;
  std::unique_ptr<VideoFrame> from_buffer = ConvertVideoFrameToI420(*native);
  auto* copy = static_cast<uint8_t*>(malloc(nv12.size()));
  memcpy(copy, nv12.data(), nv12.size());
  VideoFrame memory(copy, static_cast<int>(nv12.size()), w, h, 1, 0);
  std::unique_ptr<VideoFrame> from_memory = ConvertVideoFrameToI420(memory);
  ASSERT_TRUE(from_buffer);
  ASSERT_TRUE(from_memory);
  for (const VideoFrame* f : {from_buffer.get(), from_memory.get()}) {
    EXPECT_EQ(0, f->type());
    EXPECT_EQ(w * h + 2 * cw * ch, f->data_size);
    EXPECT_EQ(cw, f->strides[1]);
    EXPECT_EQ(0, memcmp(f->DataY(), nv12.data(), w * h));
    // Pair i lies at bytes 2i and 2i + 1 in NV12. One index can run across all rows because
    // neither side has padding between them.
    for (int i = 0; i < cw * ch; ++i) {
      ASSERT_EQ(nv12[w * h + 2 * i], f->DataU()[i]) << i;
      ASSERT_EQ(nv12[w * h + 2 * i + 1], f->DataV()[i]) << i;
    }
  }
  // The native frame holds a reference, so it must go before the count is checked. `from_buffer`
  // is still alive here, which shows that the converted frame keeps no hold on the pixel buffer.
  native.reset();
  EXPECT_EQ(1, platform::CFGetRetainCount(buffer));
  platform::CVPixelBufferRelease(buffer);

  // No conversion for a type without FourCC: none, not garbage.
  auto* bytes = static_cast<uint8_t*>(calloc(1, 64));
  // A 4x4 picture in I420 needs only 24 bytes, so 64 are plenty and the null result is due to type
  // 14, not to a lack of data.
  VideoFrame texture_like(bytes, 64, 4, 4, 14, 0);
  EXPECT_EQ(nullptr, ConvertVideoFrameToI420(texture_like));
}

}  // namespace
}  // namespace avbase
