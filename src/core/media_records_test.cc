/*
 * Tests the small records and helpers that carry media data: buffers, audio and video frames,
 * colour description, callback list and bounded copy. The main theme is ownership, meaning which
 * calls adopt a block, which copy it, and when a replaced block or handle is let go. Blocks to be
 * adopted come from MallocBytes, and FakePixelBuffer exposes its count so that retains and
 * releases can be read directly. Several checks rely on a memory sanitizer to notice a leak or a
 * double free, as no assertion can see one.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/audio_frame.h"
#include "core/audio_global_config.h"
#include "core/buffer.h"
#include "core/callback_list.h"
#include "core/safe_memcpy.h"
#include "core/video_frame.h"
#include "gtest/gtest.h"

namespace avbase {
namespace {

// A counted image handle standing in for a platform pixel buffer.
class FakePixelBuffer : public ReferCountInterface {
 public:
  void AddRef() override { ++count; }
  // Returns 1 while references remain and 0 for the last one. Nothing is deleted, so the fakes can
  // live on the stack and be inspected after their release.
  int Release() override { return --count > 0 ? 1 : 0; }
  int count = 1;  // the creator's reference
};

// Uses malloc because the records that adopt the block release it themselves; a test must not free
// it again.
uint8_t* MallocBytes(size_t n, uint8_t fill = 0) {
  auto* p = static_cast<uint8_t*>(malloc(n));
  memset(p, fill, n);
  return p;
}

TEST(BufferTest, CountedBufferGoesWithItsLastReference) {
  // Leak and mismatch checks of the sanitizers watch the adopted blocks.
  auto* counted = AdoptMallocBuffer(MallocBytes(8), 8);
  // AdoptMallocBuffer returns a buffer that already holds one reference, so this makes two and the
  // second Release is the last.
  counted->AddRef();
  EXPECT_EQ(1, counted->Release());
  EXPECT_EQ(0, counted->Release());

  auto* array = new ReferCountedObject<Buffer>(new uint8_t[4], 4, true, true);
  // An object created directly starts without a reference: this single AddRef is matched by a
  // Release that returns 0.
  array->AddRef();
  EXPECT_EQ(4, array->capacity());
  EXPECT_EQ(0, array->Release());
}

TEST(AudioFrameTest, AdoptsOrCreatesItsPcm) {
  uint8_t* pcm = MallocBytes(640, 7);
  auto frame =
      std::make_shared<AudioFrame>(pcm, 640, 1, 1, 16000, 320, 3, 5, 5, 5);
  EXPECT_EQ(pcm, frame->data());  // adopted, not copied
  EXPECT_EQ(640u, frame->data_size);
  EXPECT_EQ(16000, frame->sample_rate);
  EXPECT_EQ(3, frame->source_id);
  frame.reset();  // frees the adopted block

  auto created = AudioFrame::Create(960, 1, 2, 48000, 240, 0, 0, 0, 0);
  ASSERT_NE(nullptr, created->data());
  EXPECT_EQ(960, created->buffer->size());

  // A null block stays null even though a size of 100 is claimed.
  AudioFrame empty(nullptr, 100, 1, 1, 8000, 80, 0, 0, 0, 0);
  EXPECT_EQ(nullptr, empty.data());
}

TEST(AudioFrameTest, EncodedFrameCopiesItsPayload) {
  const uint8_t payload[] = {1, 2, 3, 4};
  // The payload is a const array on the stack, which the frame could neither own nor free, so it
  // has to copy.
  EncodedAudioFrame frame(payload, sizeof(payload));
  EXPECT_NE(payload, frame.data());
  EXPECT_EQ(0, memcmp(payload, frame.data(), sizeof(payload)));
  EXPECT_EQ(4, frame.size);
  EXPECT_EQ(-1, frame.pts_us);
  EXPECT_EQ(EncodedAudioFrame::kFrame, frame.kind);

  // With no source to copy from, the claimed 16 bytes are reported as size 0.
  EncodedAudioFrame nothing(nullptr, 16);
  EXPECT_EQ(nullptr, nothing.data());
  EXPECT_EQ(0, nothing.size);
}

TEST(AudioGlobalConfigTest, SampleRateForMode) {
  // The values sit on both sides of each change: 15 and 16, then 19 and 20. Mode 20 lies past the
  // 48000 group and gives 16000 again.
  const struct {
    uint32_t mode;
    int rate;
  } kCases[] = {{0, 8000},   {1, 16000},  {15, 16000}, {16, 48000},
                {17, 48000}, {19, 48000}, {20, 16000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.rate, AudioGlobalConfig::SampleRateFor(c.mode));
  }
  // These are the defaults of an object shared by the whole process, so a test that changes them
  // has to restore them.
  EXPECT_EQ(1, AudioGlobalConfig::Instance()->audio_mode.load());
  EXPECT_FALSE(AudioGlobalConfig::Instance()->short_io_buffer.load());
}

TEST(ColorSpaceTest, SettersRefuseCodesOutsideTheirSets) {
  ColorSpace cs;
  EXPECT_EQ(2, cs.primaries());
  EXPECT_EQ(2, cs.transfer());
  EXPECT_EQ(0, cs.range());
  const struct {
    int matrix;
    bool accepted;
  } kMatrix[] = {{0, true},  {2, true},   {3, false},  {4, true},
                 {14, true}, {15, false}, {255, false}};
  for (const auto& c : kMatrix) {
    SCOPED_TRACE(c.matrix);
    // A fresh object for each case, so a refused code must leave the default 2 and not a value
    // accepted earlier.
    ColorSpace m;
    EXPECT_EQ(c.accepted, m.set_matrix(static_cast<uint8_t>(c.matrix)));
    EXPECT_EQ(c.accepted ? c.matrix : 2, m.matrix());
  }
  EXPECT_TRUE(cs.set_range(3));
  EXPECT_FALSE(cs.set_range(4));
  EXPECT_FALSE(cs.set_range(-1));
  // The two refused calls left the accepted 3 in place.
  EXPECT_EQ(3, cs.range());

  ColorSpace copy;
  cs.CopyTo(&copy);
  EXPECT_EQ(3, copy.range());
}

TEST(VideoFrameTest, I420PlanesFollowTheStrides) {
  uint8_t* data = MallocBytes(64);
  auto frame =
      std::make_shared<VideoFrame>(data, 64, 8, 5, VideoFrame::kI420, 0);
  // Strides are set after construction, so SetData has to run again to place the planes by them.
  frame->strides[0] = 8;
  frame->strides[1] = 4;
  frame->strides[2] = 4;
  // Re-deriving from the same data must not free it.
  frame->SetData(data, VideoFrame::kI420, /*free_old=*/true);
  EXPECT_EQ(data, frame->DataY());
  // Y takes 8 * 5 = 40 bytes. The odd height rounds up to 3 chroma rows of 4 bytes, so V starts at
  // 40 + 12 = 52 and ends at 64, the size of the block.
  EXPECT_EQ(data + 40, frame->DataU());
  EXPECT_EQ(data + 52, frame->DataV());

  uint8_t* other = MallocBytes(64);
  frame->SetData(other, VideoFrame::kI420, /*free_old=*/true);  // frees data
  EXPECT_EQ(other, frame->Data());
  // A null block wins over the type passed with it: the frame ends up as kNone.
  frame->SetData(nullptr, VideoFrame::kI420, /*free_old=*/true);  // and other
  EXPECT_EQ(VideoFrame::kNone, frame->type());
  EXPECT_EQ(nullptr, frame->Data());
}

TEST(VideoFrameTest, PixelBufferFramesHoldOneRetain) {
  // Declared outside the inner scope so that both outlive the frame, whose destructor still has to
  // release the one it holds.
  FakePixelBuffer first;
  FakePixelBuffer second;
  {
    auto frame = std::make_shared<VideoFrame>(&first, 0, 16, 16,
                                              VideoFrame::kPixelBuffer, 90);
    // The creator's reference plus the frame's own.
    EXPECT_EQ(2, first.count);
    // Replacing the handle releases the first buffer and retains the second, so neither count
    // drifts.
    frame->SetPixelBuffer(&second, false);
    EXPECT_EQ(1, first.count);
    EXPECT_EQ(2, second.count);
    EXPECT_EQ(&second, frame->GetPixelBuffer());
    frame->SetPixelBuffer(&second, false);  // the same buffer: no extra retain
    EXPECT_EQ(2, second.count);
  }
  EXPECT_EQ(1, second.count);

  // Moving a frame from memory to a pixel buffer and back.
  auto frame = std::make_shared<VideoFrame>(MallocBytes(16), 16, 4, 2,
                                            VideoFrame::kI420, 0);
  // The malloc block is freed and the handle retained in a single call.
  frame->SetData(&first, VideoFrame::kPixelBuffer, /*free_old=*/true);
  EXPECT_EQ(2, first.count);
  // The handle is released even though free_old is false.
  frame->SetData(MallocBytes(16), VideoFrame::kI420, false);
  EXPECT_EQ(1, first.count);
}

TEST(VideoFrameTest, FactoriesFillTheRecord) {
  const int32_t strides[4] = {16, 8, 8, 0};
  // 16 x 4 pixels of I420 take 96 bytes: 64 for Y and 16 each for U and V, hence the offsets 64
  // and 80 below.
  uint8_t* data = MallocBytes(16 * 4 * 3 / 2);
  auto frame = VideoFrame::VideoFrameWithInfo(data, data, data + 64, data + 80,
                                              96, strides, 16, 4, 9, 33, 33000,
                                              "cam", VideoFrame::kI420, 270);
  EXPECT_EQ(data + 80, frame->DataV());
  EXPECT_EQ("cam", frame->label);
  EXPECT_EQ(33000, frame->timestamp_us);
  EXPECT_EQ(9, frame->producer_value);
  EXPECT_EQ(-1, frame->texture_id);

  // Each element holds its own index, so reading 15 from the last one shows that the copy kept the
  // order and reached the end.
  float transform[16];
  for (int i = 0; i < 16; ++i)
    transform[i] = static_cast<float>(i);
  auto texture = VideoFrame::VideoFrameTexture(7, 32, 32, transform,
                                               VideoFrame::kTexture, 0);
  EXPECT_EQ(7, texture->texture_id);
  EXPECT_EQ(15.0f, texture->texture_transform[15]);
  // A texture frame is described by its id and transform alone and has no bytes in memory.
  EXPECT_EQ(nullptr, texture->Data());
}

TEST(EncodedVideoFrameTest, CloneKeepsTheDescriptionOverANewPayload) {
  uint8_t* payload = MallocBytes(10, 0xAA);
  auto frame = EncodedVideoFrame::Create(payload, 10, 640, 360, 2, 40, 40000,
                                         EncodedVideoFrame::kKeyFrame, 90,
                                         EncodedVideoFrame::kH264);
  // Set after Create, so the clone can only get these three values from the frame itself.
  frame->label = "main";
  frame->codec_details[95] = 5;
  frame->color_space.set_range(2);

  // Different size and fill from the original, so a clone that mixed up the two payloads would
  // show.
  uint8_t* rewritten = MallocBytes(12, 0xBB);
  auto clone = frame->Clone(rewritten, 12);
  EXPECT_EQ(rewritten, clone->data());
  EXPECT_EQ(payload, frame->data());
  // The original keeps its block unfreed and unchanged; each frame owns its own payload.
  EXPECT_EQ(0xAA, frame->data()[9]);
  EXPECT_EQ(12, clone->size);
  EXPECT_EQ(frame->timestamp_ms, clone->timestamp_ms);
  EXPECT_EQ(frame->timestamp_us, clone->timestamp_us);
  EXPECT_TRUE(clone->IsKeyFrame());
  EXPECT_EQ(90, clone->rotation);
  EXPECT_EQ("main", clone->label);
  EXPECT_EQ(5, clone->codec_details[95]);
  EXPECT_EQ(2, clone->color_space.range());
}

TEST(CallbackListTest, RunsInInsertionOrderThenEmpties) {
  std::vector<std::string> order;
  CallbackList undo;
  undo.push_back([&] { order.push_back("A"); });
  // Adds to the list while RunAll is going through it. The new callback must neither run in this
  // pass nor disturb the ones still to come.
  undo.push_back([&] {
    order.push_back("B");
    undo.push_back([&] { order.push_back("late"); });  // kept for later
  });
  undo.push_back([&] { order.push_back("C"); });
  undo.RunAll();
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), order);
  // Only "late" remains: the three that ran are gone.
  EXPECT_EQ(1u, undo.size());
  // Clearing drops "late" without running it, so the next RunAll adds nothing to the order.
  undo.clear();
  undo.RunAll();
  EXPECT_EQ(3u, order.size());
}

TEST(SafeMemcpyTest, CopiesOnlyWhatFits) {
  uint8_t dst[10] = {};
  const uint8_t src[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Eleven bytes for a space of ten copy nothing at all, not the first ten. Exactly ten fit, and
  // this last case is the only one that writes to dst.
  const struct {
    void* dst;
    uint32_t dst_size;
    const void* src;
    uint32_t length;
    uint32_t copied;
  } kCases[] = {
      {dst, 10, src, 11, 0}, {nullptr, 10, src, 4, 0}, {dst, 10, nullptr, 4, 0},
      {dst, 0, src, 0, 0},   {dst, 10, src, 0, 0},     {dst, 10, src, 10, 10},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.copied, SafeMemcpy(c.dst, c.dst_size, c.src, c.length));
  }
  EXPECT_EQ(10, dst[9]);

  // Overlapping ranges: the source starts 2 bytes after the destination.
  uint8_t buf[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  // The copy must behave like memmove: 2, 3, 4, 5 land in the first four places, and the last four
  // bytes keep their values.
  EXPECT_EQ(4u, SafeMemcpy(buf, 8, buf + 2, 4));
  EXPECT_EQ((std::vector<uint8_t>{2, 3, 4, 5, 4, 5, 6, 7}),
            std::vector<uint8_t>(buf, buf + 8));
}

}  // namespace
}  // namespace avbase
