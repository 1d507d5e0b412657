/*
 * Runs the plugin inside a real MicroCoreHandler, linked to a FrameSink that collects what it
 * sends. A test registers sources, sends items through the core, drains the queue and then
 * compares the frames in the sink, the drop counters, the monitor's counts or the log lines.
 * Draining has to come before those checks, since the items are processed on the plugin's queue.
 * Two helpers build source configurations and memory items, and the cases cover the three kinds of
 * input, the causes of a drop, a missing link and the frame rate.
 */
#include "plugins/custom_video_plugin.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/rtc_base/location.h"
#include "core/duv_custom_video_frame.h"
#include "core/duv_video_frame.h"
#include "core/micro_core.h"
#include "core/task_queue_monitor.h"
#include "gtest/gtest.h"
#include "platform/media/pixel_buffer.h"
#include "plugins/testing/frame_sink.h"

namespace avcore {
namespace test_custom_video {

CustomVideoSourceConfig Source(int32_t w, int32_t h, int32_t format) {
  // Fields not set here keep their defaults, so the source has texture id 0 until a test gives it
  // one.
  CustomVideoSourceConfig c;
  c.width = w;
  c.height = h;
  c.format = format;
  return c;
}

// A memory item of `bytes` bytes (the block from malloc, owned by the item).
std::shared_ptr<duv::CustomVideoFrame> MemoryItem(int32_t source,
                                                  int32_t w,
                                                  int32_t h,
                                                  int32_t stride,
                                                  int32_t bytes,
                                                  int64_t pts = 1000) {
  auto item = std::make_shared<duv::CustomVideoFrame>();
  auto* block = static_cast<uint8_t*>(malloc(bytes));
  memset(block, 0x5A, bytes);
  item->SetData(block, bytes);
  item->width = w;
  item->height = h;
  item->stride = stride;
  item->source_id = source;
  // With the default pts every item carries the same time, so the frame rate window opens but
  // never reaches a second.
  item->pts = pts;
  return item;
}

}  // namespace test_custom_video

using test_custom_video::MemoryItem;
using test_custom_video::Source;
using testing_support::FrameSink;

// Each test gets its own core, plugin (id 9) and sink (id 6), so sources and counters do not carry
// over.
class CustomVideoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = std::make_shared<CustomVideoPlugin>(&core_, 9);
    sink_ = std::make_shared<FrameSink>(&core_, 6);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    Drain();
    // Taking the counts here discards whatever the setup produced, so a test sees its own items
    // only.
    Reported(0);
    Reported(1);
  }
  void TearDown() override {
    plugin_->UnInit();
    core_.UnlinkAll();
  }
  void Drain() {
    // An empty synchronous task is ordered behind the work already queued. The assertions in this
    // helper and in Send end only the helper when they fail; the test is marked as failed but runs
    // on.
    plugin_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
    ASSERT_TRUE(testing_support::DrainDataTasks(*plugin_));
  }
  void Send(std::shared_ptr<PluginData> item) {
    ASSERT_EQ(0, core_.SendData(plugin_, std::move(item)));
  }
  // State 0 counts items handed on and state 1 items dropped. Reading takes the count, so a second
  // call reports only what came in between.
  int64_t Reported(int state) {
    return plugin_->GetTaskQueue()->monitor()->TakeCountDelta(
        TaskQueueMonitor::kVideo, state);
  }

  MicroCoreHandler core_;
  std::shared_ptr<CustomVideoPlugin> plugin_;
  std::shared_ptr<FrameSink> sink_;
};

TEST_F(CustomVideoPluginTest, SourceOperations) {
  auto first = Source(640, 360, kImageFormatI420);
  first.texture_id = 17;
  EXPECT_EQ(0, plugin_->InitReq(2, first));
  // The second registration must change nothing: id 2 keeps I420 and texture 17.
  EXPECT_EQ(0, plugin_->InitReq(2, Source(1, 1, kImageFormatNV12)));
  EXPECT_EQ(17, plugin_->GetTextureId(2));
  EXPECT_EQ(0, plugin_->GetTextureId(5));
  EXPECT_EQ(-1, plugin_->UpdateSourceResolution(5, 10, 10));
  EXPECT_EQ(0, plugin_->UpdateSourceResolution(2, 320, 180));
  // The first configuration stayed (I420), with the new size.
  Send(MemoryItem(2, 320, 180, 320, 320 * 180 * 3 / 2));
  Drain();
  ASSERT_EQ(1u, sink_->count());
  EXPECT_EQ(kImageFormatI420, sink_->frames()[0]->format);
  EXPECT_EQ(0, plugin_->UnInitReq(2));
  // Removing an id that is already gone still returns 0.
  EXPECT_EQ(0, plugin_->UnInitReq(2));
  EXPECT_EQ(0, plugin_->GetTextureId(2));
}

// Memory items: strides follow the registered format (bytes in every entry
// of a four-byte format); the frame takes the block over.
TEST_F(CustomVideoPluginTest, MemoryItemsBecomeFramesOfTheSourceFormat) {
  struct Case {
    int32_t source, format, w, h, stride, bytes;
    int32_t strides[4];
  };
  // The sizes are exact fits. The NV12 case has odd sides: 17 rows of luma and 9 of chroma at
  // stride 34 make 578 + 306 = 884 bytes. RGB24 is a format MemoryStrides does not list, so its
  // strides stay 0.
  const Case kCases[] = {
      {1, kImageFormatI420, 720, 480, 720, 720 * 480 * 3 / 2, {720, 360, 360}},
      {2,
       kImageFormatBGRA,
       720,
       480,
       2880,
       2880 * 480,
       {2880, 2880, 2880, 2880}},
      {3, kImageFormatNV12, 33, 17, 34, 34 * 17 + 34 * 9, {34, 34, 0, 0}},
      {4, kImageFormatRGB24, 8, 8, 24, 24 * 8, {0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    ASSERT_EQ(0, plugin_->InitReq(c.source, Source(c.w, c.h, c.format)));
    auto item = MemoryItem(c.source, c.w, c.h, c.stride, c.bytes);
    // Kept before the item is moved away, to show below that the frame holds the very same block
    // and not a copy.
    uint8_t* block = item->data();
    Send(std::move(item));
    Drain();
    auto frame = sink_->frames().back();
    EXPECT_EQ(block, frame->data);
    EXPECT_EQ(c.bytes, frame->size);
    EXPECT_EQ(c.source, frame->source_id);
    EXPECT_EQ(c.format, frame->format);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(c.strides[i], frame->strides[i]) << i;
  }
  EXPECT_EQ(4, Reported(0));
  EXPECT_EQ(0, Reported(1));
}

TEST_F(CustomVideoPluginTest, PixelBufferAndTextureItems) {
  // The first two items set no source id and are processed as source 0, which is why this id is
  // registered.
  ASSERT_EQ(0, plugin_->InitReq(0, Source(64, 32, kImageFormatNV12)));
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(
      0, platform::CVPixelBufferCreate(
             64, 32, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
             nullptr, &buffer));
  auto item = std::make_shared<duv::CustomVideoFrame>();
  item->SetPixelBuffer(buffer);
  item->width = 64;
  item->height = 32;
  // For a pixel buffer the frame takes the strides from the item; they are not derived from the
  // format.
  item->strides[0] = item->strides[1] = 64;
  item->rotation = 90;
  Send(item);
  // The source is NV12, but a texture id in the item decides: the frame comes out as a 2D texture.
  auto texture = std::make_shared<duv::CustomVideoFrame>();
  texture->texture_id = 42;
  texture->width = 100;
  texture->height = 50;
  Send(texture);
  // A texture source's item without a texture of its own is drawn from the
  // source's.
  auto texture_source = Source(8, 8, kImageFormatTexture2D);
  texture_source.texture_id = 33;
  ASSERT_EQ(0, plugin_->InitReq(6, texture_source));
  auto from_source = std::make_shared<duv::CustomVideoFrame>();
  from_source->source_id = 6;
  from_source->width = 8;
  from_source->height = 8;
  Send(from_source);
  Drain();
  // The test still holds the item, so it can see that the buffer moved from the item into the
  // frame.
  EXPECT_EQ(nullptr, item->pixel_buffer());
  auto frames = sink_->frames();
  ASSERT_EQ(3u, frames.size());
  EXPECT_TRUE(frames[2]->is_texture);
  EXPECT_EQ(33, frames[2]->texture_id);
  EXPECT_EQ(6, frames[2]->source_id);
  EXPECT_EQ(buffer, frames[0]->pixel_buffer);
  EXPECT_EQ(90, frames[0]->rotation);
  EXPECT_EQ(kImageFormatNV12, frames[0]->format);
  EXPECT_TRUE(frames[1]->is_texture);
  EXPECT_EQ(kImageFormatTexture2D, frames[1]->format);
  EXPECT_EQ(42, frames[1]->texture_id);
  // The id the fixture gave the plugin.
  EXPECT_EQ(9, frames[1]->source_plugin_id);
}

// Every refused item is counted as dropped and releases what it carries
// (LeakSanitizer checks the blocks, the pool count the pixel buffer).
TEST_F(CustomVideoPluginTest, RefusedItemsAreDroppedCountedAndReleased) {
  testing_support::FrontEndLog log;
  ASSERT_EQ(0, plugin_->InitReq(1, Source(16, 8, kImageFormatNone)));
  ASSERT_EQ(0, plugin_->InitReq(2, Source(16, 8, kImageFormatTextureOES)));
  ASSERT_EQ(0, plugin_->InitReq(4, Source(16, 9, kImageFormatI420)));
  ASSERT_EQ(0, plugin_->InitReq(5, Source(16, 9, kImageFormatBGRA)));
  // Source 3 is not registered: a memory item and a pixel buffer item.
  Send(MemoryItem(3, 16, 8, 16, 16 * 8 * 3 / 2));
  platform::CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(0,
            platform::CVPixelBufferCreate(
                16, 8, platform::kCVPixelFormatType_32BGRA, nullptr, &buffer));
  platform::CVPixelBufferRetain(buffer);  // the test's own reference
  auto pb_item = std::make_shared<duv::CustomVideoFrame>();
  pb_item->SetPixelBuffer(buffer);
  pb_item->source_id = 3;
  Send(std::move(pb_item));
  Send(MemoryItem(1, 16, 8, 16, 16 * 8 * 3 / 2));
  Send(MemoryItem(2, 16, 8, 16, 16 * 8 * 3 / 2));
  // I420 16x9: 16*9 + 2 * 8 * 5 = 224 bytes needed (chroma rows round up).
  Send(MemoryItem(4, 16, 9, 16, 223));
  // Exactly the needed size, and the only item here that reaches the sink.
  Send(MemoryItem(4, 16, 9, 16, 224));
  // BGRA counts as one plane of 64 * 9 = 576 bytes, so 575 is one short.
  Send(MemoryItem(5, 16, 9, 64, 64 * 9 - 1));
  // Valid plugin data but not a CustomVideoFrame: the cast in DataProcess yields null. The monitor
  // counts it as dropped, while no field of Drops does.
  Send(std::make_shared<duv::VideoFrame>(7, 4, 4, kImageFormatTexture2D, 1));
  Drain();
  EXPECT_EQ(1u, sink_->count());
  const auto drops = plugin_->drops();
  EXPECT_EQ(2, drops.unregistered);
  EXPECT_EQ(2, drops.format);
  EXPECT_EQ(2, drops.short_data);
  // Two unregistered, two of an unusable format, two too short and the one of the wrong type.
  EXPECT_EQ(7, Reported(1));
  EXPECT_EQ(1, Reported(0));
  EXPECT_EQ(2, log.Count("data process a unint src.id=3"));
  EXPECT_EQ(1, log.Count("data process a empty video data="));
  // Two items were too short, but only the first drop of every hundred is logged; unregistered
  // items are logged each time.
  EXPECT_EQ(1, log.Count("bytes below its layout"));
  // Only the test's reference is left on the dropped pixel buffer: the
  // release below frees it (LeakSanitizer would see a second one).
  platform::CVPixelBufferRelease(buffer);
}

TEST_F(CustomVideoPluginTest, UseSourceSizeTakesTheSourceSizeOrDrops) {
  testing_support::FrontEndLog log;
  ASSERT_EQ(0, plugin_->InitReq(0, Source(720, 1280, kImageFormatI420)));
  auto fit = MemoryItem(0, 720, 1280, 720, 720 * 1280 * 3 / 2);
  fit->use_source_size = true;
  Send(fit);
  for (int i = 0; i < 3; ++i) {
    // Turned on its side, this picture has the same 1382400 bytes as the fitting one, so the byte
    // check alone would accept it; only the comparison of the sizes refuses it.
    auto other = MemoryItem(0, 1280, 720, 1280, 1280 * 720 * 3 / 2);
    other->use_source_size = true;
    Send(other);
  }
  Drain();
  ASSERT_EQ(1u, sink_->count());
  EXPECT_EQ(720, sink_->frames()[0]->width);
  EXPECT_EQ(1280, sink_->frames()[0]->height);
  EXPECT_EQ(3, plugin_->drops().wrong_size);
  // Logged once for the three (rate-limited).
  EXPECT_EQ(1, log.Count("differs from its source's 720x1280"));
}

TEST_F(CustomVideoPluginTest, WithoutALinkFramesAreBuiltAndReleased) {
  ASSERT_EQ(0, core_.UnLinkSourceDest(plugin_, sink_, nullptr));
  ASSERT_EQ(0, plugin_->InitReq(0, Source(16, 8, kImageFormatI420)));
  Send(MemoryItem(0, 16, 8, 16, 16 * 8 * 3 / 2));
  Drain();
  EXPECT_EQ(0u, sink_->count());
  // A missing destination is not a drop: the item counts as handed on.
  EXPECT_EQ(1, Reported(0));
}

TEST_F(CustomVideoPluginTest, MeasuresTheFrameRateOverASecondOfPts) {
  ASSERT_EQ(0, plugin_->InitReq(0, Source(16, 8, kImageFormatI420)));
  // The first window counts its opening frame too (26 over a second); the
  // later ones count the frames after the window's start.
  for (int i = 0; i <= 25; ++i)
    Send(MemoryItem(0, 16, 8, 16, 16 * 8 * 3 / 2, 5000000 + i * 40000));
  Drain();
  EXPECT_EQ(26, plugin_->measured_fps());
  // The second window starts at 6000000 with a count of 0 and closes at 7000000 with 25 frames.
  for (int i = 26; i <= 50; ++i)
    Send(MemoryItem(0, 16, 8, 16, 16 * 8 * 3 / 2, 5000000 + i * 40000));
  Drain();
  EXPECT_EQ(25, plugin_->measured_fps());
}

}  // namespace avcore
