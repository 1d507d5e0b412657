/*
 * Drives the plugin through a real MicroCoreHandler: frames go in with Send, pass through the
 * plugin's queue and end in a FrameSink. Most inputs hold a sharp vertical edge, because
 * sharpening pushes the pixels beside it beyond their original values, which HasFringes detects.
 * The plugin changes frames in place, so tests keep the frame pointer, copy bytes before sending
 * when they need a comparison, and call Drain before looking at results.
 */
#include "plugins/video_sharp_process_plugin.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/duv_video_frame.h"
#include "core/micro_core.h"
#include "gtest/gtest.h"
#include "platform/media/pixel_buffer.h"
#include "plugins/testing/frame_sink.h"

namespace avcore {
namespace test_video_sharp {

constexpr int kW = 32;
constexpr int kH = 12;
constexpr uint8_t kDark = 60;
constexpr uint8_t kBright = 180;

// Luma: a vertical edge at column kW / 2. `size` may claim less memory than
// the planes need.
std::shared_ptr<duv::VideoFrame> EdgeFrame(ImageFormat format,
                                           int32_t size = -1) {
  const int32_t strides[4] = {kW, kW / 2, kW / 2, 0};
  // 32 * 12 = 384 luma bytes plus 192 of chroma, 576 in all.
  const int32_t full = kW * kH * 3 / 2;
  auto* data = static_cast<uint8_t*>(malloc(full));
  memset(data, 128, full);
  for (int y = 0; y < kH; ++y) {
    memset(data + y * kW, kDark, kW / 2);
    memset(data + y * kW + kW / 2, kBright, kW / 2);
  }
  // Only the claimed size shrinks; the allocation stays full, so a test can still read the whole
  // luma plane afterwards.
  return std::make_shared<duv::VideoFrame>(data, size < 0 ? full : size, kW, kH,
                                           strides, format, 1000, 0);
}

// Dark and bright fringes on the two sides of the edge, inside the frame.
bool HasFringes(const uint8_t* luma, int stride) {
  // Looks at columns 15 and 16, skipping two rows at the top and bottom. Both comparisons are
  // strict: an untouched edge of exactly 60 and 180 does not count as fringes.
  for (int y = 2; y < kH - 2; ++y) {
    if (luma[y * stride + kW / 2 - 1] >= kDark ||
        luma[y * stride + kW / 2] <= kBright)
      return false;
  }
  return true;
}

std::vector<uint8_t> Luma(const duv::VideoFrame& f) {
  return std::vector<uint8_t>(f.data, f.data + kW * kH);
}

}  // namespace test_video_sharp

using test_video_sharp::EdgeFrame;
using test_video_sharp::HasFringes;
using test_video_sharp::kH;
using test_video_sharp::kW;
using testing_support::FrameSink;

class VideoSharpProcessPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = std::make_shared<VideoSharpProcessPlugin>(&core_, 14);
    sink_ = std::make_shared<FrameSink>(&core_, 5);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    // Lets the link settle on the plugin's queue before a test sends its first frame.
    Drain();
  }
  void TearDown() override {
    plugin_->UnInit();
    core_.UnlinkAll();
  }
  // Needed between Send and any check, because the plugin handles frames on its own task queue.
  void Drain() {
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
    ASSERT_TRUE(testing_support::DrainDataTasks(*plugin_));
  }
  void Send(const std::shared_ptr<duv::VideoFrame>& frame) {
    // A failing ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(0, core_.SendData(plugin_, frame));
  }

  MicroCoreHandler core_;
  std::shared_ptr<VideoSharpProcessPlugin> plugin_;
  std::shared_ptr<FrameSink> sink_;
};

TEST_F(VideoSharpProcessPluginTest, SharpensPlanarFormatsAndForwardsOthers) {
  struct Case {
    ImageFormat format;
    bool sharpened;
  };
  const Case kCases[] = {{kImageFormatI420, true},  {kImageFormatNV21, true},
                         {kImageFormatNV12, true},  {kImageFormatBGRA, false},
                         {kImageFormatRGBA, false}, {kImageFormatYV12, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    auto frame = EdgeFrame(c.format);
    // Copied before Send, since the frame itself is about to be overwritten.
    const auto before = test_video_sharp::Luma(*frame);
    const std::vector<uint8_t> chroma(frame->data + kW * kH,
                                      frame->data + kW * kH * 3 / 2);
    Send(frame);
    Drain();
    // The same item travels on, changed in place.
    ASSERT_FALSE(sink_->frames().empty());
    EXPECT_EQ(frame, sink_->frames().back());
    EXPECT_EQ(c.sharpened, HasFringes(frame->data, kW));
    if (!c.sharpened)
      EXPECT_EQ(before, test_video_sharp::Luma(*frame));
    // The 192 bytes after the luma plane must stay the same in every case, sharpened or not.
    EXPECT_EQ(chroma, std::vector<uint8_t>(frame->data + kW * kH,
                                           frame->data + kW * kH * 3 / 2));
  }
  // Texture frames pass untouched.
  for (ImageFormat f : {kImageFormatTexture2D, kImageFormatTextureOES}) {
    auto texture = std::make_shared<duv::VideoFrame>(7, kW, kH, f, 1000);
    Send(texture);
    Drain();
    EXPECT_EQ(texture, sink_->frames().back());
  }
  // Six formats from the table plus two texture frames: none lost and none delivered twice.
  EXPECT_EQ(8u, sink_->count());
}

TEST_F(VideoSharpProcessPluginTest, SharpensPixelBufferLumaThroughALock) {
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(0, platform::CVPixelBufferCreate(
                   kW, test_video_sharp::kH,
                   platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
                   nullptr, &buffer));
  // The test's own lock is released before Send, so the lock count checked at the end shows
  // whether Sharpen paired its lock with an unlock.
  ASSERT_EQ(0, platform::CVPixelBufferLockBaseAddress(buffer, 0));
  auto* luma = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const int stride =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
  for (int y = 0; y < test_video_sharp::kH; ++y) {
    memset(luma + y * stride, test_video_sharp::kDark, kW / 2);
    memset(luma + y * stride + kW / 2, test_video_sharp::kBright, kW / 2);
  }
  ASSERT_EQ(0, platform::CVPixelBufferUnlockBaseAddress(buffer, 0));
  // The buffer picks its own row stride, which may be larger than kW, so the frame and HasFringes
  // are given that value.
  const int32_t strides[4] = {stride, stride, 0, 0};
  // The frame takes over the buffer's reference.
  auto frame = std::make_shared<duv::VideoFrame>(
      buffer, kW, test_video_sharp::kH, kImageFormatNV12, strides, 1000, 0);
  Send(frame);
  Drain();
  EXPECT_EQ(0, platform::CVPixelBufferGetLockCount(buffer));
  EXPECT_TRUE(HasFringes(luma, stride));
  EXPECT_EQ(frame, sink_->frames().back());
}

TEST_F(VideoSharpProcessPluginTest, UniformLumaKeepsItsValue) {
  auto frame = EdgeFrame(kImageFormatI420);
  // With no contrast there is nothing to enhance. Exact equality over all 384 pixels, borders
  // included, also catches rounding drift.
  memset(frame->data, 100, kW * test_video_sharp::kH);
  Send(frame);
  Drain();
  for (int i = 0; i < kW * test_video_sharp::kH; ++i)
    ASSERT_EQ(100, frame->data[i]);
}

// A frame claiming more luma than its memory holds is forwarded unsharpened
// and counted, never read past.
TEST_F(VideoSharpProcessPluginTest, ShortMemoryFramePassesUnsharpened) {
  testing_support::FrontEndLog log;
  // Claims 128 bytes where the luma plane needs 32 * 11 + 32 = 384.
  auto frame = EdgeFrame(kImageFormatI420, kW * 4);
  const auto before = test_video_sharp::Luma(*frame);
  Send(frame);
  Drain();
  EXPECT_EQ(before, test_video_sharp::Luma(*frame));
  EXPECT_EQ(1, plugin_->short_frames());
  // The counter starts at 0, so the very first short frame is logged.
  EXPECT_EQ(1, log.Count("not sharpened"));
  EXPECT_EQ(frame, sink_->frames().back());
}

TEST_F(VideoSharpProcessPluginTest, UnlinkedFramesAreSharpenedAndKeptNowhere) {
  // Drained before the next Send so that the plugin has dropped its link by then.
  ASSERT_EQ(0, core_.UnLinkSourceDest(plugin_, sink_, nullptr));
  Drain();
  auto frame = EdgeFrame(kImageFormatNV12);
  Send(frame);
  Drain();
  EXPECT_TRUE(HasFringes(frame->data, kW));
  EXPECT_EQ(0u, sink_->count());
  // Only the test's own pointer is left: neither the plugin nor its queue still holds the frame.
  EXPECT_EQ(1, frame.use_count());
}

}  // namespace avcore
