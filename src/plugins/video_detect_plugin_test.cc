/*
 * Tests the detect plugin on a real task queue, and the encoder frame adapter and image filter on
 * their own. The fixture links one plugin to two sinks that run on the plugin's thread, so once
 * Drain returns the sinks hold what the plugin sent. The backlog test parks that thread inside the
 * detector, which makes the number of waiting frames exact instead of a matter of timing. Log
 * lines serve as evidence where the plugin offers no getter.
 */
#include "plugins/video_detect_plugin.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "core/duv_video_frame.h"
#include "core/micro_core.h"
#include "core/native_pixel_buffer.h"
#include "core/task_queue_monitor.h"
#include "gtest/gtest.h"
#include "platform/media/pixel_buffer.h"
#include "plugins/encoder_frame_adapter.h"
#include "plugins/image_filter.h"
#include "plugins/testing/frame_sink.h"

namespace avcore {
namespace {

using testing_support::FrameSink;
using testing_support::FrontEndLog;

// Bounds both waits around the held detector, so a failing test ends instead of hanging.
constexpr int kDetectWaitMs = 5000;

// A pipeline frame in memory of `format` (I420 when 5), `w` x `h`.
std::shared_ptr<duv::VideoFrame> MemoryFrame(int w,
                                             int h,
                                             ImageFormat format,
                                             int rotation = 0) {
  // Chroma strides and rows round up for odd sizes. A 16 x 8 frame takes 128 bytes of luma and two
  // chroma planes of 8 x 4, 192 bytes in all.
  const int32_t strides[4] = {w, (w + 1) / 2, (w + 1) / 2, 0};
  const int size = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
  auto* data = static_cast<uint8_t*>(malloc(size));
  // 13 is odd, so the bytes run through all 256 values before they repeat, and a plane copied from
  // a slightly wrong offset does not compare equal.
  for (int i = 0; i < size; ++i)
    data[i] = static_cast<uint8_t>(i * 13);
  return std::make_shared<duv::VideoFrame>(data, size, w, h, strides, format,
                                           1234567, rotation);
}

// Counts its calls; the first Process waits until `release` is set.
class Detector : public ICustomDetector {
 public:
  int Create() override {
    ++created;
    return 0;
  }
  int Process(uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t) override {
    // The count goes up on entry, so it includes a call that is still held. Only the very first
    // call can block.
    if (processed++ == 0 && hold_first) {
      entered.Set();
      release.Wait(kDetectWaitMs);
    }
    return 0;
  }
  int Destroy() override {
    ++destroyed;
    return 0;
  }
  // Atomic because Process runs on the plugin's thread while the test thread reads the counts.
  std::atomic<int> created{0}, processed{0}, destroyed{0};
  bool hold_first = false;
  rtc::Event entered{false, false};
  // Manual reset: once set it stays set. The entered event resets itself when a wait succeeds.
  rtc::Event release{true, false};
};

// Each test gets a fresh core, plugin and pair of sinks, already linked when its body starts.
class VideoDetectPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = std::make_shared<VideoDetectPlugin>(&core_, 13);
    a_ = std::make_shared<FrameSink>(&core_, 21);
    b_ = std::make_shared<FrameSink>(&core_, 22);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, a_, nullptr));
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, b_, nullptr));
    // Lets the link tasks finish, so that the first frame of a test finds both destinations.
    Drain();
  }
  void TearDown() override {
    plugin_->UnInit();
    core_.UnlinkAll();
  }
  void Drain() {
    // The empty call waits for the command tasks such as links, and the data task posted next
    // waits for the frames sent before it.
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
    ASSERT_TRUE(testing_support::DrainDataTasks(*plugin_));
  }
  void Send(const std::shared_ptr<duv::VideoFrame>& frame) {
    ASSERT_EQ(0, core_.SendData(plugin_, frame));
  }
  // Outcomes reported to the queue's monitor since the last call.
  int64_t Reported(int state) {
    return plugin_->GetTaskQueue()->monitor()->TakeCountDelta(
        TaskQueueMonitor::kVideo, state);
  }

  MicroCoreHandler core_;
  std::shared_ptr<VideoDetectPlugin> plugin_;
  std::shared_ptr<FrameSink> a_, b_;
};

TEST_F(VideoDetectPluginTest, WithoutDetectorEveryFramePassesToAllInOrder) {
  // Reading takes the counts away, so these two calls discard whatever was reported before the
  // test began.
  Reported(0);
  Reported(1);
  std::vector<std::shared_ptr<duv::VideoFrame>> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(MemoryFrame(16, 8, kImageFormatI420));
    Send(sent.back());
  }
  Drain();
  // Compares shared pointers, so both sinks must have received the very objects that were sent, in
  // the same order, and not copies.
  EXPECT_EQ(sent, a_->frames());
  EXPECT_EQ(sent, b_->frames());
  // No detector took a frame, so all 20 are counted under state 1 and none under state 0.
  EXPECT_EQ(20, Reported(1));
  EXPECT_EQ(0, Reported(0));

  ASSERT_EQ(0, core_.UnLinkSourceDest(plugin_, a_, nullptr));
  Drain();
  Send(MemoryFrame(16, 8, kImageFormatI420));
  Drain();
  EXPECT_EQ(20u, a_->count());
  EXPECT_EQ(21u, b_->count());
}

TEST_F(VideoDetectPluginTest, BacklogOfSixDropsTheFrame) {
  FrontEndLog log;
  auto detector = std::make_shared<Detector>();
  detector->hold_first = true;
  plugin_->SetDetector(detector, 1280, 720);
  EXPECT_EQ(1, detector->created.load());
  Send(MemoryFrame(16, 8, kImageFormatI420));
  ASSERT_TRUE(detector->entered.Wait(kDetectWaitMs));
  // Six wait behind the one being detected: the first of them sees six
  // waiting (itself included) and is dropped, the next sees five.
  for (int i = 0; i < 6; ++i)
    Send(MemoryFrame(16, 8, kImageFormatI420));
  // The held frame was reported as handed on before its Process call, so taking the counts here
  // leaves only the six waiting frames to be counted.
  Reported(0);
  Reported(1);
  detector->release.Set();
  Drain();
  EXPECT_EQ(1,
            log.Count("Video Remain Count: 6 > maxCount 5, ignore this frame"));
  // The held frame and the five that saw 5, 4, 3, 2 and 1 waiting.
  EXPECT_EQ(6, detector->processed.load());
  EXPECT_EQ(6u, a_->count());  // all but the dropped one
  EXPECT_EQ(6u, b_->count());
  EXPECT_EQ(5, Reported(0));
  EXPECT_EQ(1, Reported(1));

  // Texture frames skip detection, and its backlog, altogether.
  auto slow = std::make_shared<Detector>();
  slow->hold_first = true;
  plugin_->SetDetector(slow, 1280, 720);
  Send(MemoryFrame(16, 8, kImageFormatI420));
  ASSERT_TRUE(slow->entered.Wait(kDetectWaitMs));
  for (int i = 0; i < 8; ++i) {
    Send(MemoryFrame(16, 8,
                     i % 2 ? kImageFormatTextureOES : kImageFormatTexture2D));
  }
  slow->release.Set();
  Drain();
  EXPECT_EQ(1, slow->processed.load());
  // Six frames from the first part, the one held by the second detector and eight textures.
  EXPECT_EQ(15u, a_->count());
  EXPECT_EQ(1, log.Count("Video Remain Count"));
  plugin_->DestroyDetector();
  // Only the detector installed last is told to destroy itself; the replaced one hears nothing.
  EXPECT_EQ(1, slow->destroyed.load());
  EXPECT_EQ(0, detector->destroyed.load());
}

TEST_F(VideoDetectPluginTest, DebugGeometryLineOncePerPushResolution) {
  FrontEndLog log;
  plugin_->SetResolution(1280, 720);
  Send(MemoryFrame(640, 480, kImageFormatI420));
  Send(MemoryFrame(640, 480, kImageFormatI420));
  Drain();
  // The width already fits, as 480 * 1280 / 720 is more than 640. The height keeps 640 * 720 /
  // 1280 = 360 of 480 rows, and 1280 / 640 gives the scale. The second frame adds no line.
  EXPECT_EQ(1,
            log.Count("DetectFaceAndLandmark detect face, deleteX 0.000000, "
                      "deleteY 120.000000, scaleX 2.000000, scaleY 2.000000"));
  plugin_->SetResolution(1280, 720);  // unchanged: not due again
  plugin_->SetResolution(720, 1280);
  Send(MemoryFrame(1280, 720, kImageFormatI420));
  Drain();
  // Of 1280 columns 720 * 720 / 1280 = 405 remain, which leaves a margin of 875 and a scale of 720
  // / 405.
  EXPECT_EQ(1, log.Count("deleteX 875.000000, deleteY 0.000000, scaleX "
                         "1.777778, scaleY 1.777778"));
  EXPECT_EQ(2, log.Count("DetectFaceAndLandmark detect face"));
}

TEST(EncoderFrameAdapterTest, PlanesTimesAndPixelBuffers) {
  // I420 640 x 360: planes at 0, 230400 and 288000 of a private copy.
  auto frame = MemoryFrame(640, 360, kImageFormatI420);
  frame->frame_tag = 5;
  frame->source_id = 9;
  auto holder = ToEncoderFrame(frame, kEncoderKindSoftware);
  ASSERT_TRUE(holder && holder->frame);
  const avbase::VideoFrame& out = *holder->frame;
  EXPECT_EQ(5, holder->frame_tag);
  EXPECT_EQ(9, holder->stream_id);
  EXPECT_EQ(0, out.type());
  // The encoder frame must own its pixels, so its address differs while the bytes compare equal.
  EXPECT_NE(frame->data, out.DataY());
  EXPECT_EQ(230400, out.DataU() - out.DataY());
  EXPECT_EQ(288000, out.DataV() - out.DataY());
  EXPECT_EQ(0, memcmp(out.DataY(), frame->data, frame->size));
  EXPECT_EQ(1234567, out.timestamp_us);
  // Microseconds become milliseconds by cutting off the rest, not by rounding: 1234567 gives 1234.
  EXPECT_EQ(1234, out.timestamp_ms);

  // Odd size and padded rows: the planes follow the strides, chroma rows
  // rounded up.
  const int32_t strides[4] = {48, 32, 32, 0};
  // Luma takes 48 * 17 = 816 bytes and each chroma plane 32 * 9 = 288, since 17 rows need 9 chroma
  // rows.
  const int size = 48 * 17 + 2 * 32 * 9;
  auto* data = static_cast<uint8_t*>(calloc(1, size));
  auto odd = std::make_shared<duv::VideoFrame>(data, size, 33, 17, strides,
                                               kImageFormatI420, 0, 0);
  holder = ToEncoderFrame(odd, kEncoderKindHardware);
  ASSERT_TRUE(holder->frame);
  EXPECT_EQ(48 * 17, holder->frame->DataU() - holder->frame->DataY());
  EXPECT_EQ(48 * 17 + 32 * 9, holder->frame->DataV() - holder->frame->DataY());
  // A copy shorter than its strides say gives no encoder frame.
  const int32_t too_wide[4] = {64, 32, 32, 0};
  auto* small = static_cast<uint8_t*>(calloc(1, size));
  auto short_frame = std::make_shared<duv::VideoFrame>(
      small, size, 33, 17, too_wide, kImageFormatI420, 0, 0);
  // A luma stride of 64 needs 64 * 17 + 2 * 32 * 9 = 1664 bytes, but the buffer has 1392. The
  // holder itself still exists, and only its frame is null.
  EXPECT_FALSE(ToEncoderFrame(short_frame, kEncoderKindHardware)->frame);

  // A pixel buffer stays native for the hardware encoder (and an unknown
  // kind) and becomes I420 for the software encoder.
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      platform::kCVReturnSuccess,
      platform::CVPixelBufferCreate(
          64, 32, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
          nullptr, &buffer));
  const int32_t no_strides[4] = {64, 64, 0, 0};
  // The extra retain gives the frame a reference of its own, so the test keeps the one from the
  // create call.
  auto native = std::make_shared<duv::VideoFrame>(
      platform::CVPixelBufferRetain(buffer), 64, 32, kImageFormatNV12,
      no_strides, 2000, 0);
  for (int kind : {kEncoderKindHardware, kEncoderKindUnknown}) {
    holder = ToEncoderFrame(native, kind);
    ASSERT_TRUE(holder->frame);
    EXPECT_EQ(avbase::VideoFrame::kPixelBuffer, holder->frame->type());
    EXPECT_EQ(buffer, avbase::GetNativePixelBuffer(*holder->frame));
  }
  holder = ToEncoderFrame(native, kEncoderKindSoftware);
  ASSERT_TRUE(holder->frame);
  EXPECT_EQ(avbase::VideoFrame::kI420, holder->frame->type());
  EXPECT_EQ(64 * 32 * 3 / 2, holder->frame->data_size);
  EXPECT_EQ(2, holder->frame->timestamp_ms);
  // Holder and source frame must both be gone before the count is read; then only the test's own
  // reference is left.
  holder.reset();
  native.reset();
  EXPECT_EQ(1, platform::CFGetRetainCount(buffer));
  platform::CVPixelBufferRelease(buffer);

  // A format the adapter does not convert: an empty holder.
  EXPECT_FALSE(
      ToEncoderFrame(MemoryFrame(16, 8, kImageFormatARGB), kEncoderKindSoftware)
          ->frame);
}

TEST(ImageFilterTest, InitKeepsAlignmentAndFormat) {
  FrontEndLog log;
  ImageFilter filter;
  EXPECT_EQ(1, filter.alignment());
  EXPECT_EQ(5, filter.pixel_format());
  // Width alignment and pixel format must read back as given, and the log lines show that Init and
  // Release each ran once.
  EXPECT_EQ(0, filter.Init(16, 5));
  EXPECT_EQ(16, filter.alignment());
  EXPECT_EQ(1, log.Count("image filter init"));
  filter.Release();
  EXPECT_EQ(1, log.Count("release"));
}

}  // namespace
}  // namespace avcore
