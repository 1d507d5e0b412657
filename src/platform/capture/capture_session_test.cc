/*
 * Exercises the capture pipeline in layers: the synthetic pattern on its own, frame sources driven
 * directly, a whole session from device to delegate, the device list, and cameras that play a
 * file. Drawing a given picture number at a given size gives the same bytes again, so most checks
 * render the expected picture and compare it with what arrived. Session tests share a fixture that
 * wires one synthetic camera through a session to a recorder on a serial queue. They start the
 * session, wait for pictures, stop it and then drain that queue before reading the results. Grain
 * and flash are process-wide settings, so a test that turns one on turns it off again.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_file_source.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/capture_source.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/mach_time.h"
#include "platform/dispatch/thread.h"
#include "platform/foundation/notification_center.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

// Upper limit for waits on another thread. The waits end as soon as their condition holds, so only
// a failing run spends the full five seconds.
constexpr int kWaitMs = 5000;

// Picture memory with no row padding: luma rows are `width` bytes and interleaved chroma rows `2 *
// cw`. Chroma sizes round up, so 641x361 has cw 321 and ch 181 and its chroma plane takes 642 *
// 181 = 116202 bytes.
struct Nv12 {
  Nv12(int w, int h) : width(w), height(h), cw((w + 1) / 2), ch((h + 1) / 2) {
    y.resize(static_cast<size_t>(w) * h);
    uv.resize(static_cast<size_t>(2 * cw) * ch);
  }
  void Render(uint32_t index, int fps = 30) {
    RenderSyntheticPictureNV12(index, fps, width, height, y.data(), width,
                               uv.data(), 2 * cw);
  }
  int width, height, cw, ch;
  std::vector<uint8_t> y, uv;
};

// Writes a picture number into the pattern and reads it back from luma alone. The sizes include
// odd ones and the narrow 32x2, which must still carry its number, while at 31x10 the reader has
// to answer -1 rather than invent one.
TEST(SyntheticPictureTest, FrameNumberReadsBackAndPictureMoves) {
  const struct {
    int width, height;
    int64_t expected;  // -1: too small to carry the number
  } kCases[] = {{1280, 720, 123456}, {641, 361, 7}, {32, 2, 3}, {31, 10, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Nv12 a(c.width, c.height);
    // The case that expects -1 is still drawn with a real number, 5, so the reader faces an
    // ordinary picture that is merely too small.
    a.Render(c.expected < 0 ? 5 : static_cast<uint32_t>(c.expected));
    EXPECT_EQ(c.expected, ReadSyntheticPictureIndex(a.y.data(), a.width,
                                                    a.width, a.height));
  }
  Nv12 a(640, 480);
  Nv12 b(640, 480);
  a.Render(10);
  b.Render(11);
  EXPECT_NE(a.y, b.y);
  EXPECT_NE(a.uv, b.uv);
  // Number 10 is drawn over the memory that held number 11. Equality then shows both that a number
  // fixes the picture and that drawing overwrites the whole of both planes, which the comparisons
  // in the session tests rely on.
  b.Render(10);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.uv, b.uv);
}

// With a listener, the synthetic source flashes the first picture taken past
// each whole second of the capture clock and reports that picture's time;
// without one, pictures stay as they were.
TEST(SyntheticFrameSourceTest, FlashesTheFirstPicturePastEachWholeSecond) {
  constexpr int kWidth = 64, kHeight = 48;
  constexpr uint64_t kSecond = 1000000000;
  CVPixelBufferPoolBufferAttributes attributes;
  attributes.pixel_format_type = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  attributes.width = kWidth;
  attributes.height = kHeight;
  CVPixelBufferPoolRef pool = nullptr;
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferPoolCreate(nullptr, &attributes, &pool));
  auto source = CreateSyntheticFrameSource();
  ASSERT_TRUE(source->Open(kWidth, kHeight, 30));

  // Clock readings on either side of one NextPicture call, and whether the picture came out
  // flashed. The listener runs inside that call, so the time it reports has to lie between the two
  // readings.
  struct Taken {
    uint64_t before, after;
    bool flashed;
  };
  std::mutex mutex;
  std::vector<uint64_t> heard;
  auto heard_count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return heard.size();
  };
  // Pictures every 20 ms until `done`, or 10 s.
  auto take = [&](const std::function<bool(const std::vector<Taken>&)>& done) {
    // The condition is tested before each picture, the first time with an empty list, so a
    // condition that looks at elements must check the size first. On a time-out the loop just
    // ends, and the assertions after it notice the shortfall.
    std::vector<Taken> taken;
    const uint64_t deadline = mach_absolute_time() + 10 * kSecond;
    while (!done(taken) && mach_absolute_time() < deadline) {
      CapturedPicture picture;
      const uint64_t before = mach_absolute_time();
      EXPECT_TRUE(source->NextPicture(pool, &picture));
      const uint64_t after = mach_absolute_time();
      const auto* y = static_cast<const uint8_t*>(
          CVPixelBufferGetBaseAddressOfPlane(picture.buffer, 0));
      const size_t stride =
          CVPixelBufferGetBytesPerRowOfPlane(picture.buffer, 0);
      // The centre pixel, row 24 and column 32, decides: full white counts as a flash. The run
      // without a listener shows that the pattern itself does not reach 255 there.
      taken.push_back(
          {before, after, y[(kHeight / 2) * stride + kWidth / 2] == 255});
      // NextPicture hands over a reference, so the caller gives it back. Without this each turn of
      // the loop would keep another buffer of the pool in use.
      CVPixelBufferRelease(picture.buffer);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return taken;
  };

  // No listener: a whole second passes, nothing flashes.
  const std::vector<Taken> plain = take([&](const std::vector<Taken>& t) {
    // The newest picture must have begun in a later second than the one in which the first was
    // finished. With the first done at 4.98 s and the newest begun at 5.02 s, 5 > 4 proves that a
    // second boundary lay between two pictures.
    return t.size() > 1 && t.back().before / kSecond > t[0].after / kSecond;
  });
  ASSERT_GT(plain.size(), 1u);
  for (const Taken& t : plain)
    EXPECT_FALSE(t.flashed);

  // The same source goes on being used, so it already knows the second of its last picture and can
  // spot the next boundary.
  SetSyntheticCaptureFlash([&](uint64_t ns) {
    std::lock_guard<std::mutex> lock(mutex);
    heard.push_back(ns);
  });
  const std::vector<Taken> taken =
      take([&](const std::vector<Taken>&) { return heard_count() >= 2; });
  // The listener refers to locals of this test, so it must be gone from the process-wide slot
  // before they are destroyed. No picture is taken after this point, which is why `heard` is then
  // read without its mutex.
  SetSyntheticCaptureFlash(nullptr);
  ASSERT_EQ(2u, heard.size());
  size_t next = 0;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (!taken[i].flashed)
      continue;
    ASSERT_LT(next, heard.size());
    const uint64_t at = heard[next++];
    // Heard while that picture was taken, and the picture before it was
    // begun before that second.
    EXPECT_GE(at, taken[i].before);
    EXPECT_LE(at, taken[i].after);
    // The run without a listener stops just after a boundary, so the next one is nearly a second
    // off and the first picture here should not flash. The following check needs a predecessor at
    // i - 1.
    ASSERT_GT(i, 0u);
    // Dividing and multiplying back rounds down to the whole second: 7000012345 becomes
    // 7000000000. A predecessor begun after that moment should have carried the flash itself.
    EXPECT_LT(taken[i - 1].before, at / kSecond * kSecond);
  }
  // Both reported times were matched with a flashed picture in order, and no flashed picture went
  // unreported.
  EXPECT_EQ(2u, next);
  EXPECT_LT(heard[0] / kSecond, heard[1] / kSecond);
  CVPixelBufferPoolRelease(pool);
}

// A delegate that keeps a copy of each delivered picture.
class SessionRecorder : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  // Pixels and properties are copied out, so tests can look at them after the buffer has gone
  // back, and the recorder holds no reference that would upset the buffer counts.
  struct Picture {
    int width = 0, height = 0;
    OSType format = 0;
    std::string matrix;
    std::vector<uint8_t> y;  // tightly packed
    std::string thread;
  };

  void captureOutputDidOutputSampleBuffer(AVCaptureOutput*,
                                          CMSampleBufferRef sample,
                                          AVCaptureConnection*) override {
    CVPixelBufferRef buffer = CMSampleBufferGetImageBuffer(sample);
    Picture p;
    p.width = static_cast<int>(CVPixelBufferGetWidth(buffer));
    p.height = static_cast<int>(CVPixelBufferGetHeight(buffer));
    p.format = CVPixelBufferGetPixelFormatType(buffer);
    auto m =
        CVBufferGetAttachment(buffer, kCVImageBufferYCbCrMatrixKey, nullptr);
    // The attachment may be missing or hold another type; `matrix` then stays empty and a
    // comparison with the expected name fails.
    if (m && std::holds_alternative<std::string>(*m))
      p.matrix = std::get<std::string>(*m);
    const auto* y = static_cast<const uint8_t*>(
        CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
    // Copying row by row leaves out the padding at the end of each buffer row, so pixel (r, c) is
    // found at r * width + c.
    for (int r = 0; r < p.height; ++r)
      p.y.insert(p.y.end(), y + r * stride, y + r * stride + p.width);
    p.thread = CurrentThreadName();
    // The copy is finished before the lock is taken, so a waiting test is held up only for the
    // moment of publishing.
    std::unique_lock<std::mutex> lock(mutex);
    // Holds the delegate queue inside its first delivery. The wait releases the mutex, so the test
    // can see `entered` and later clear `block_first`. Nothing is recorded until then, and once a
    // picture is recorded, later deliveries pass straight through.
    if (block_first && pictures.empty()) {
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !block_first; });
    }
    pictures.push_back(std::move(p));
    cv.notify_all();
  }
  void captureOutputDidDropSampleBuffer(AVCaptureOutput*,
                                        CMSampleBufferRef,
                                        AVCaptureConnection*) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++drops;
    cv.notify_all();
  }

  // Returns false if `count` pictures have not arrived in time. Pictures go on arriving after it
  // returns, so callers stop the session and drain the queue before relying on the list as final.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                       [&] { return pictures.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Picture> pictures;
  int drops = 0;
  bool block_first = false;
  bool entered = false;
};

// One synthetic back camera, a session, a video output and a recorder, wired together but not
// started. Tests can therefore choose format, matrix, zoom or pacing first and start the session
// themselves.
class CaptureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = dispatch_queue_create("capture_test", DISPATCH_QUEUE_SERIAL);
    device_ = AVCaptureDevice::Create(
        "Back Camera", "test:back", AVCaptureDevicePositionBack,
        AVCaptureDevice::SyntheticFormats(), &CreateSyntheticFrameSource);
    session_ = AVCaptureSession::Create();
    session_->addInput(
        AVCaptureDeviceInput::deviceInputWithDevice(device_, nullptr));
    output_ = AVCaptureVideoDataOutput::Create();
    output_->setSampleBufferDelegate(recorder_, queue_);
    session_->addOutput(output_);
  }
  void TearDown() override {
    // The order matters: first the session stops producing, then the empty block waits behind
    // whatever is already on the serial queue, and only then is the queue released. It runs even
    // where a test returned early with the session still going.
    session_->stopRunning();
    dispatch_sync(queue_, [] {});
    dispatch_release(queue_);
  }
  // Picks the format with exactly these dimensions and sets it while holding the configuration
  // lock. A fatal failure in here leaves only this helper; the test that called it goes on with
  // the format unchanged.
  void UseFormat(int32_t width, int32_t height) {
    for (const auto& f : device_->formats()) {
      if (f->dimensions().width == width && f->dimensions().height == height) {
        ASSERT_TRUE(device_->lockForConfiguration(nullptr));
        device_->setActiveFormat(f);
        device_->unlockForConfiguration();
        return;
      }
    }
    FAIL() << "no format " << width << "x" << height;
  }

  dispatch_queue_t queue_ = nullptr;
  std::shared_ptr<AVCaptureDevice> device_;
  std::shared_ptr<AVCaptureSession> session_;
  std::shared_ptr<AVCaptureVideoDataOutput> output_;
  std::shared_ptr<SessionRecorder> recorder_ =
      std::make_shared<SessionRecorder>();
};

TEST_F(CaptureSessionTest, DeliversPatternOnDelegateQueueAndTurnsIt) {
  UseFormat(640, 480);
  device_->SetYCbCrMatrixForTesting(kCVImageBufferYCbCrMatrix_ITU_R_709_2);
  session_->startRunning();
  ASSERT_TRUE(recorder_->WaitFor(2));
  session_->stopRunning();
  // Waits for deliveries already queued, so the recorder is quiet before its pictures are
  // examined.
  dispatch_sync(queue_, [] {});
  Nv12 expected(640, 480);
  {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    const SessionRecorder::Picture& p = recorder_->pictures[0];
    EXPECT_EQ(640, p.width);
    EXPECT_EQ(480, p.height);
    EXPECT_EQ(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, p.format);
    EXPECT_EQ(kCVImageBufferYCbCrMatrix_ITU_R_709_2, p.matrix);
    EXPECT_EQ("capture_test", p.thread);
    // The number is read from the picture itself and not assumed, so the comparison that follows
    // holds for whichever picture came first.
    const int64_t index =
        ReadSyntheticPictureIndex(p.y.data(), p.width, p.width, p.height);
    ASSERT_GE(index, 0);
    expected.Render(static_cast<uint32_t>(index));
    EXPECT_EQ(expected.y, p.y);
  }

  // However the connection turns the landscape sensor picture, the phone is
  // held that way: the pattern arrives upright at the turned size, and
  // mirroring flips it left to right.
  const struct {
    AVCaptureVideoOrientation orientation;
    bool mirrored;
    int width, height;
    // Grain over the sensor's rows below its top quarter: the scene goes
    // the long way, turned into the sensor's picture and back.
    int grain = 0;
  } kCases[] = {
      {AVCaptureVideoOrientationPortrait, false, 480, 640},
      {AVCaptureVideoOrientationPortrait, false, 480, 640, 12},
      {AVCaptureVideoOrientationPortrait, true, 480, 640},
      {AVCaptureVideoOrientationPortraitUpsideDown, false, 480, 640},
      {AVCaptureVideoOrientationLandscapeLeft, true, 640, 480},
      {AVCaptureVideoOrientationLandscapeRight, true, 640, 480},
  };
  auto connection = output_->connectionWithMediaType(AVMediaTypeVideo);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.orientation) +
                 (c.mirrored ? " mirrored" : ""));
    {
      std::lock_guard<std::mutex> lock(recorder_->mutex);
      // Without this, WaitFor(1) would be satisfied at once by a picture from the previous run,
      // and pictures[0] would show the previous orientation.
      recorder_->pictures.clear();
    }
    connection->setVideoOrientation(c.orientation);
    connection->setVideoMirrored(c.mirrored);
    SetSyntheticCaptureGrain(c.grain);
    session_->startRunning();
    const bool delivered = recorder_->WaitFor(1);
    session_->stopRunning();
    // Reset ahead of the assertion on `delivered`: a run that failed would otherwise return with
    // grain left on for later tests in the process.
    SetSyntheticCaptureGrain(0);
    ASSERT_TRUE(delivered);
    dispatch_sync(queue_, [] {});
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    const SessionRecorder::Picture& p = recorder_->pictures[0];
    ASSERT_EQ(c.width, p.width);
    ASSERT_EQ(c.height, p.height);
    // Frame numbers restart with each run of the source.
    Nv12 upright(c.width, c.height);
    upright.Render(0);
    int mismatches = 0;
    // Differences are counted apart because grain makes them expected in some columns. In the
    // grained case, 480 wide, columns 0 to 359 may differ and at least one pixel there must, while
    // columns 360 to 479 have to match exactly. Without grain the whole picture counts towards
    // `mismatches`.
    int grained = 0;
    for (int r = 0; r < p.height; ++r) {
      for (int col = 0; col < p.width; ++col) {
        // A mirrored picture shows the scene's columns in reverse: at width 480, delivered column
        // 0 is compared with drawn column 479.
        const int drawn = c.mirrored ? p.width - 1 - col : col;
        const bool differs =
            p.y[r * p.width + col] != upright.y[r * p.width + drawn];
        // A quarter turn puts the sensor's top quarter in the last quarter
        // of the columns.
        if (c.grain && col < p.width - p.width / 4)
          grained += differs;
        else
          mismatches += differs;
      }
    }
    EXPECT_EQ(0, mismatches);
    if (c.grain)
      EXPECT_GT(grained, 0);
  }
}

// Runs the session twice on the same scene, first zoomed and then with the torch on, and compares
// each first picture with the plain pattern for number 0.
TEST_F(CaptureSessionTest, ZoomCropsTheCentreAndTheTorchLifts) {
  UseFormat(192, 144);
  auto connection = output_->connectionWithMediaType(AVMediaTypeVideo);
  ASSERT_TRUE(device_->lockForConfiguration(nullptr));
  device_->setVideoZoomFactor(2.0);
  device_->unlockForConfiguration();
  session_->startRunning();
  ASSERT_TRUE(recorder_->WaitFor(1));
  session_->stopRunning();
  dispatch_sync(queue_, [] {});
  Nv12 upright(192, 144);
  upright.Render(0);
  {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    const SessionRecorder::Picture& p = recorder_->pictures[0];
    // Each delivered pixel shows the centre half of the scene, twice as big.
    int mismatches = 0;
    for (int r = 0; r < 144; ++r) {
      for (int c = 0; c < 192; ++c) {
        // At zoom 2 the visible part is 96x72 and starts at column (192 - 96) / 2 = 48 and row
        // (144 - 72) / 2 = 36. The last delivered pixel, row 143 and column 191, comes from row
        // 107 and column 143.
        const int sr = 36 + r / 2, sc = 48 + c / 2;
        // A pixel counts as wrong only if it is more than two luma levels off, and fewer than 552
        // of the 27648 pixels may be. That leaves room for a scaler that blends neighbours at
        // sharp edges.
        mismatches += std::abs(p.y[r * 192 + c] - upright.y[sr * 192 + sc]) > 2;
      }
    }
    EXPECT_LT(mismatches, 192 * 144 / 50);
    // Cleared so that the next wait is for a picture from the torch run. The block around it also
    // ends the lock before the session restarts, as the delegate needs the same mutex to record
    // anything.
    recorder_->pictures.clear();
  }

  // The torch lifts luma by its fixed amount (clamped at 255).
  ASSERT_TRUE(device_->lockForConfiguration(nullptr));
  // Back to the full view, so pixels line up one to one again and the torch is the only difference
  // from `upright`. That picture can be used again because a new run starts at number 0.
  device_->setVideoZoomFactor(1.0);
  device_->setTorchMode(AVCaptureTorchModeOn);
  device_->unlockForConfiguration();
  session_->startRunning();
  ASSERT_TRUE(recorder_->WaitFor(1));
  session_->stopRunning();
  dispatch_sync(queue_, [] {});
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  const SessionRecorder::Picture& p = recorder_->pictures[0];
  int wrong = 0;
  for (size_t i = 0; i < p.y.size(); ++i)
    wrong += p.y[i] != std::min(255, upright.y[i] + kTorchLumaLift);
  EXPECT_EQ(0, wrong);
  // A front camera has no torch to switch on.
  auto front = AVCaptureDevice::Create(
      "Front", "f", AVCaptureDevicePositionFront,
      AVCaptureDevice::SyntheticFormats(), &CreateSyntheticFrameSource);
  EXPECT_FALSE(front->hasTorch());
  EXPECT_FALSE(front->isTorchModeSupported(AVCaptureTorchModeOn));
}

// Holds up the delegate while the camera runs flat out, then checks the books: each discarded
// picture was reported, each delivered one was recorded, and the number of buffers in use is back
// where it began.
TEST_F(CaptureSessionTest, DiscardsLateFramesAndReturnsEveryBuffer) {
  // A baseline instead of an expected zero, so buffers held elsewhere in the process do not affect
  // the result.
  const int64_t buffers_before = CVPixelBufferInUseCountForTesting();
  UseFormat(192, 144);
  // At a paced 30 pictures a second, 1000 drops would take about 33 s, far more than the five
  // allowed below.
  device_->SetUnpacedForTesting(true);
  recorder_->block_first = true;
  // Whatever happens below, the delegate queue must not stay blocked: the
  // tear-down waits for it.
  auto unblock = [&] {
    // The flag changes under the mutex that the delegate's wait uses, so the delegate cannot check
    // the old value and then sleep through the notification.
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    recorder_->block_first = false;
    recorder_->cv.notify_all();
  };
  session_->startRunning();
  bool entered = false;
  {
    std::unique_lock<std::mutex> lock(recorder_->mutex);
    // Once the delegate is known to be inside its first delivery, pictures that follow cannot be
    // delivered and have to be discarded.
    entered = recorder_->cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                     [&] { return recorder_->entered; });
  }
  // The drop reports queue up behind the blocked delivery, so the
  // output's own count tells that late frames were discarded meanwhile.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // If the delegate was never entered there is nothing to wait for, so the loop is skipped and the
  // assertion after the unblocking reports it.
  while (entered && output_->dropped_count() < 1000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  unblock();
  ASSERT_TRUE(entered);
  session_->stopRunning();
  // The reports of drops wait on this queue behind the delivery just released. Draining it lets
  // them all reach the recorder before the counts are compared.
  dispatch_sync(queue_, [] {});
  EXPECT_GE(output_->dropped_count(), 1000u);
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  // Every drop was reported, though the reports were batched.
  EXPECT_EQ(output_->dropped_count(), static_cast<uint64_t>(recorder_->drops));
  EXPECT_EQ(output_->delivered_count(), recorder_->pictures.size());
  EXPECT_EQ(buffers_before, CVPixelBufferInUseCountForTesting());
}

// Replaces the fixture's camera with one whose pictures the test pushes itself, and checks that
// they arrive at their own size and that the references taken on the way are given back.
TEST_F(CaptureSessionTest, ManualFeedHandsPicturesOverAsTheyAre) {
  auto feed = ManualFrameFeed::Create();
  auto manual = AVCaptureDevice::Create(
      "Manual", "test:manual", AVCaptureDevicePositionFront,
      AVCaptureDevice::SyntheticFormats(), feed->MakeFactory());
  session_->removeInput(session_->inputs().front());
  session_->addInput(
      AVCaptureDeviceInput::deviceInputWithDevice(manual, nullptr));
  session_->startRunning();
  CVPixelBufferRef buffer = nullptr;
  // Odd in both directions, so any rounding or scaling to a camera format would show in the
  // delivered width.
  ASSERT_EQ(kCVReturnSuccess,
            CVPixelBufferCreate(33, 17,
                                kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                                nullptr, &buffer));
  // True means that the picture was reported as delivered, so no separate wait on the recorder is
  // needed. Each push takes its own reference, which is why the same buffer can be sent twice.
  EXPECT_TRUE(feed->PushAndWait(buffer));
  EXPECT_TRUE(feed->PushAndWait(buffer));
  session_->stopRunning();
  // Only the test's own reference is left: the feed, the session and the recorder have let go of
  // theirs for both pushes.
  EXPECT_EQ(1, CFGetRetainCount(buffer));
  CVPixelBufferRelease(buffer);
  std::lock_guard<std::mutex> lock(recorder_->mutex);
  ASSERT_EQ(2u, recorder_->pictures.size());
  EXPECT_EQ(33, recorder_->pictures[0].width);
}

// Both observers are bound to the fixture's session. The second session also starts and stops, so
// an observer that ignored the sender would count 2 instead of 1.
TEST_F(CaptureSessionTest, PostsRunningNotificationsForItsOwnSession) {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  NSNotificationCenter* center = NSNotificationCenter::defaultCenter();
  auto a = center->addObserverForName(
      AVCaptureSessionDidStartRunningNotification, session_.get(), nullptr,
      [&](const NSNotification&) { ++started; });
  auto b = center->addObserverForName(
      AVCaptureSessionDidStopRunningNotification, session_.get(), queue_,
      [&](const NSNotification&) { ++stopped; });
  auto other = AVCaptureSession::Create();
  other->startRunning();
  session_->startRunning();
  session_->startRunning();  // already running: no second notification
  session_->stopRunning();
  other->stopRunning();
  // The stop observer runs on this queue, so its block may still be waiting there when stopRunning
  // returns. The counter is read only after the drain.
  dispatch_sync(queue_, [] {});
  // The observer blocks refer to this test's counters, so they are taken off the shared centre
  // before the counters go out of scope.
  center->removeObserver(a);
  center->removeObserver(b);
  EXPECT_EQ(1, started.load());
  EXPECT_EQ(1, stopped.load());
}

// Starts with a reset so that a list set by an earlier test has no influence. The default camera
// must be the back one, though the front one comes last in the list.
TEST(CaptureDeviceTest, DefaultListAndOverride) {
  AVCaptureDevice::ResetDevicesForTesting();
  auto devices = AVCaptureDevice::devicesWithMediaType(AVMediaTypeVideo);
  ASSERT_GE(devices.size(), 2u);
  EXPECT_EQ(AVCaptureDevicePositionFront, devices.back()->position());
  EXPECT_EQ(AVCaptureDevicePositionBack,
            AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo)
                ->position());
  EXPECT_TRUE(AVCaptureDevice::devicesWithMediaType(AVMediaTypeAudio).empty());
  // An empty override is a real setting, a machine without cameras, and so the default device is
  // null instead of falling back to the built-in list.
  AVCaptureDevice::SetDevicesForTesting({});
  EXPECT_EQ(nullptr,
            AVCaptureDevice::defaultDeviceWithMediaType(AVMediaTypeVideo));
  AVCaptureDevice::ResetDevicesForTesting();
  // Compares pointers, so after the reset the lookup by id must find the same device object as
  // before, not a new one with equal properties.
  EXPECT_EQ(devices.front(),
            AVCaptureDevice::deviceWithUniqueID(devices.front()->uniqueID()));
}

// A header's size and rate are checked before they size a picture or pace
// the camera; a FIFO or a device is never read.
TEST(CaptureFileSourceTest, HeaderNumbersOutsideTheirRangeAreRefused) {
  test::ScopedTempDir dir;
  struct Case {
    const char* header;
    bool accepted;
  };
  // Accepted sizes run up to 16384 and rates up to 1000, and the rate may be left out. The refused
  // values sit at the edges: F1:2 is half a picture a second, 2147483648 is one more than a 32-bit
  // int holds, and 4294967297 would turn into 1 if cut to 32 bits. "4x" checks that a number with
  // trailing characters is not read as 4.
  for (const Case& c : {Case{"W4 H2 F30:1", true}, Case{"W4 H2", true},
                        Case{"W16384 H2 F1000:1", true}, Case{"W0 H2", false},
                        Case{"W-4 H2", false}, Case{"W16385 H2", false},
                        Case{"W4 H2147483648", false}, Case{"W4x H2", false},
                        Case{"W4 H2 F1:2", false}, Case{"W4 H2 F1001:1", false},
                        Case{"W4 H2 F4294967297:1", false}}) {
    SCOPED_TRACE(c.header);
    const std::string path = dir.path() + "/clip.y4m";
    std::string file = std::string("YUV4MPEG2 ") + c.header + " C420\nFRAME\n";
    // One whole picture of the largest accepted size.
    file.append(16384 * 2 * 3 / 2, '\x80');
    {
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_TRUE(f);
      fwrite(file.data(), 1, file.size(), f);
      fclose(f);
    }
    EXPECT_EQ(c.accepted, CreateFileCaptureDevice(path, "Y4M", "file:y4m",
                                                  AVCaptureDevicePositionBack,
                                                  nullptr) != nullptr);
  }
  const std::string fifo = dir.path() + "/fifo.y4m";
  // Nothing writes to this FIFO. An ordinary blocking open for reading would wait for a writer, so
  // a missing check shows up as a hanging test.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(nullptr,
            CreateFileCaptureDevice(fifo, "Y4M", "file:y4m",
                                    AVCaptureDevicePositionBack, nullptr));
  RawVideoFileInfo info;
  info.width = 4;
  info.height = 2;
  // Comparisons with NaN are false, so a check that only asks whether the rate is too low or too
  // high lets it pass. The clip left by the loop above serves as the raw data.
  info.fps = std::nan("");
  EXPECT_EQ(nullptr,
            CreateFileCaptureDevice(dir.path() + "/clip.y4m", "Raw", "file:raw",
                                    AVCaptureDevicePositionBack, &info));
}

// Writes the same two test pictures as Y4M and as raw NV12, then plays both files through a frame
// source. The raw file's bytes are the reference for both, so the planar chroma of the Y4M file
// must come out interleaved.
TEST(CaptureFileSourceTest, DeliversTheFilesPicturesInALoop) {
  if (!test::ProgramAvailable("ffmpeg"))
    TAVO_REQUIRE_PEERS("ffmpeg is not installed");
  test::ScopedTempDir dir;
  const std::string y4m = dir.path() + "/clip.y4m";
  const std::string raw = dir.path() + "/clip.nv12";
  int code = -1;
  for (const auto& [path, args] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {y4m, {"-pix_fmt", "yuv420p"}},
           {raw, {"-pix_fmt", "nv12", "-f", "rawvideo"}}}) {
    std::vector<std::string> argv = {
        "ffmpeg",    "-v",    "error", "-y",
        "-f",        "lavfi", "-i",    "testsrc2=size=96x64:rate=30",
        "-frames:v", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    test::RunProgram(argv, &code);
    ASSERT_EQ(0, code);
  }
  const std::string raw_bytes = test::ReadFileToString(raw);
  // One 96x64 picture takes 6144 luma and 3072 chroma bytes, 9216 together, so two make 18432. The
  // offsets used further down depend on this.
  ASSERT_EQ(2u * (96 * 64 * 3 / 2), raw_bytes.size());

  RawVideoFileInfo info;
  info.width = 96;
  info.height = 64;
  info.layout = kRawLayoutNV12;
  for (const auto& device :
       {CreateFileCaptureDevice(y4m, "Y4M", "file:y4m",
                                AVCaptureDevicePositionBack, nullptr),
        CreateFileCaptureDevice(raw, "Raw", "file:raw",
                                AVCaptureDevicePositionBack, &info)}) {
    ASSERT_TRUE(device);
    SCOPED_TRACE(device->localizedName());
    ASSERT_EQ(1u, device->formats().size());
    EXPECT_EQ(96, device->formats()[0]->dimensions().width);
    auto source = device->CreateFrameSource();
    ASSERT_TRUE(source->Open(96, 64, 30));
    CVPixelBufferPoolBufferAttributes attributes;
    attributes.pixel_format_type =
        kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
    attributes.width = 96;
    attributes.height = 64;
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(kCVReturnSuccess,
              CVPixelBufferPoolCreate(nullptr, &attributes, &pool));
    // Pictures 0, 1, then 0 again: the file loops.
    for (int n = 0; n < 3; ++n) {
      CapturedPicture picture;
      ASSERT_TRUE(source->NextPicture(pool, &picture));
      // Picture n = 1 starts at byte 9216, and n = 2 goes back to byte 0.
      const char* frame = raw_bytes.data() + (n % 2) * (96 * 64 * 3 / 2);
      const auto* y = static_cast<const char*>(
          CVPixelBufferGetBaseAddressOfPlane(picture.buffer, 0));
      const auto* uv = static_cast<const char*>(
          CVPixelBufferGetBaseAddressOfPlane(picture.buffer, 1));
      const size_t sy = CVPixelBufferGetBytesPerRowOfPlane(picture.buffer, 0);
      const size_t suv = CVPixelBufferGetBytesPerRowOfPlane(picture.buffer, 1);
      // Counts rows that differ, up to 64 of luma and 32 of chroma. Rows are compared one at a
      // time because the buffer's stride may be larger than the 96 bytes used. A chroma row is
      // also 96 bytes, 48 pairs, and chroma begins at byte 6144 of the picture.
      int mismatches = 0;
      for (int r = 0; r < 64; ++r)
        mismatches += memcmp(y + r * sy, frame + r * 96, 96) != 0;
      for (int r = 0; r < 32; ++r)
        mismatches += memcmp(uv + r * suv, frame + 96 * 64 + r * 96, 96) != 0;
      EXPECT_EQ(0, mismatches) << "picture " << n;
      CVPixelBufferRelease(picture.buffer);
    }
    // A size other than the file's own is refused, not scaled.
    EXPECT_FALSE(source->Open(100, 64, 30));
    CVPixelBufferPoolRelease(pool);
  }
  EXPECT_EQ(nullptr,
            CreateFileCaptureDevice(dir.path() + "/missing.y4m", "x", "x",
                                    AVCaptureDevicePositionBack, nullptr));
}

}  // namespace
}  // namespace platform
