/*
 * Checks the ring wrappers and the linear buffers against small cases worked out by hand. The ring
 * tests drive writes, reads and index moves around the end of the storage; the linear tests fill
 * buffers to capacity or take more than is held, and compare counts, return values and remaining
 * samples. Steps in a test often build on the state left by earlier ones, so their order matters.
 */
#include "apm/audio_effect/effect_buffers.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

TEST(EffectRingTest, WrapsAndReadsThroughScratchInOrder) {
  RingBuf* r = nullptr;
  ASSERT_EQ(0, EffectRing_Create(&r, 4, sizeof(int16_t)));
  const int16_t a[] = {1, 2, 3};
  const int16_t b[] = {4, 5, 6};
  EXPECT_EQ(3u, EffectRing_Write(r, a, 3));
  void* p = nullptr;
  int16_t scratch[4] = {};
  EXPECT_EQ(2u, EffectRing_Read(r, &p, scratch, 2));
  // Slots 0..2 received 1, 2, 3 and two were read, so 4 goes to slot 3 and 5, 6 wrap into slots 0
  // and 1.
  EXPECT_EQ(3u, EffectRing_Write(r, b, 3));
  EXPECT_EQ(4u, EffectRing_Held(r));
  // Read and write index now both stand at slot 2; the wrap flag is what tells this full ring from
  // an empty one.
  EXPECT_EQ(1, r->rw_wrap);
  EXPECT_EQ(0u, EffectRing_Write(r, a, 1));  // full: nothing taken

  // The four elements lie in slots 2, 3, 0, 1, which is not contiguous, so the result must come
  // through scratch.
  EXPECT_EQ(4u, EffectRing_Read(r, &p, scratch, 4));
  EXPECT_EQ(static_cast<void*>(scratch), p);
  EXPECT_EQ((std::vector<int16_t>{3, 4, 5, 6}),
            std::vector<int16_t>(scratch, scratch + 4));
  EXPECT_EQ(0u, EffectRing_Held(r));

  // Advance is limited to -free..held.
  EffectRing_Write(r, a, 2);
  // With 2 held, 5 is cut to 2. That leaves 4 free, so -9 is cut to -4 and all four slots count as
  // held again.
  EXPECT_EQ(2, EffectRing_Advance(r, 5));
  EXPECT_EQ(-4, EffectRing_Advance(r, -9));
  EXPECT_EQ(4u, EffectRing_Held(r));

  EXPECT_EQ(0, EffectRing_Reset(r));
  EXPECT_EQ(0u, EffectRing_Held(r));
  EXPECT_EQ(0, EffectRing_Free(r));
}

TEST(EffectRingTest, NullArguments) {
  EXPECT_EQ(-1, EffectRing_Create(nullptr, 4, 2));
  // A non-null junk value shows that a failed create writes null to the pointer.
  RingBuf* r = reinterpret_cast<RingBuf*>(1);
  EXPECT_EQ(-1, EffectRing_Create(&r, 0, 2));
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(-1, EffectRing_Reset(nullptr));
  EXPECT_EQ(-1, EffectRing_Free(nullptr));
  int16_t s[2];
  void* p;
  EXPECT_EQ(0u, EffectRing_Write(nullptr, s, 2));
  EXPECT_EQ(0u, EffectRing_Read(nullptr, &p, s, 2));
  EXPECT_EQ(0u, EffectRing_Held(nullptr));
  EXPECT_EQ(0u, EffectRing_Room(nullptr));
}

TEST(LinearBufferTest, TakesFromTheFrontAndFillsWithZeros) {
  auto buf = std::make_unique<LinearBuffer16>();
  bufclear2(buf.get());
  buf->count = 0;
  const int16_t in[] = {7, 8, 9};
  EXPECT_EQ(3, putinbuf2(buf.get(), in, 3));
  // The -1 fill tells the two padding zeros apart from slots that were not written.
  int16_t out[5] = {-1, -1, -1, -1, -1};
  EXPECT_EQ(2, putoutbuf2(buf.get(), out, 5));
  EXPECT_EQ((std::vector<int16_t>{7, 8, 9, 0, 0}),
            std::vector<int16_t>(out, out + 5));
  EXPECT_EQ(0, buf->count);

  // Re-framing: 479 of 480 held -> nothing taken; the zero-filling variant
  // writes zeros but keeps the samples.
  std::vector<int16_t> ramp(481);
  for (int i = 0; i < 481; ++i)
    ramp[i] = static_cast<int16_t>(i + 1);
  putinbuf2(buf.get(), ramp.data(), 479);
  std::vector<int16_t> frame(480, -1);
  EXPECT_EQ(0, putoutAPI_ForReframe2(buf.get(), frame.data(), 480));
  // Still -1: the refused take wrote nothing to the frame.
  EXPECT_EQ(-1, frame[0]);
  EXPECT_EQ(0, putout_forReframe_02(buf.get(), frame.data(), 480));
  EXPECT_EQ(std::vector<int16_t>(480, 0), frame);
  EXPECT_EQ(479, buf->count);
  // 479 + 2 = 481 held, so one frame of 480 goes out and the sample of value 481 moves to the
  // front.
  putinbuf2(buf.get(), ramp.data() + 479, 2);
  EXPECT_EQ(1, putoutAPI_ForReframe2(buf.get(), frame.data(), 480));
  EXPECT_EQ(1, frame[0]);
  EXPECT_EQ(480, frame[479]);
  EXPECT_EQ(1, buf->count);
  EXPECT_EQ(481, buf->data[0]);
}

TEST(LinearBufferTest, AppendsOnlyWhatFits) {
  auto buf = std::make_unique<LinearBuffer16>();
  // Setting count by hand gives a nearly full buffer without appending 95990 samples.
  buf->count = kLinearBufferCapacity - 10;
  std::vector<int16_t> in(50, 3);
  EXPECT_EQ(10, putinbuf2(buf.get(), in.data(), 50));
  EXPECT_EQ(kLinearBufferCapacity, buf->count);
  EXPECT_EQ(0, putinbuf2(buf.get(), in.data(), 50));

  // Float input: scaled, truncated, saturated (NaN to 0).
  buf->count = 0;
  // 0.5 scales to exactly 16384. -1.0 reaches -32768, which fits, while 1.0 gives 32768, one above
  // the int16 maximum.
  const float f[] = {0.5f, -1.0f, 1.0f, 2.0f, -3.0f, 1e-5f, NAN};
  EXPECT_EQ(7, putinbuf_iNormalize2(buf.get(), f, 7));
  EXPECT_EQ((std::vector<int16_t>{16384, -32768, 32767, 32767, -32768, 0, 0}),
            std::vector<int16_t>(buf->data, buf->data + 7));

  auto b32 = std::make_unique<LinearBuffer32>();
  b32->count = kLinearBufferCapacity - 2;
  const int32_t v[] = {1, 2, 3};
  EXPECT_EQ(2, putin_32uint2(b32.get(), v, 3));
  // The append put 1 and 2 in the last two slots, filling all 96000. Dropping 95999 leaves the 2.
  putout_32uint_nottooutput2(b32.get(), kLinearBufferCapacity - 1);
  EXPECT_EQ(1, b32->count);
  EXPECT_EQ(2, b32->data[0]);
  putout_32uint_nottooutput2(b32.get(), 5);
  EXPECT_EQ(0, b32->count);
}

TEST(LocalBufferTest, CapacityBoundsAndRelease) {
  LocalBuffer16 b{};
  EXPECT_EQ(0, Bufcreateloc2(&b, 0));
  ASSERT_EQ(4, Bufcreateloc2(&b, 4));
  const int16_t in[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(4, putinloc2(&b, in, 6));
  // Samples 1..4 fitted, so dropping 3 leaves the 4 and room for three more.
  putout_onlymoveloc2(&b, 3);
  EXPECT_EQ(1, b.count);
  EXPECT_EQ(4, b.data[0]);
  EXPECT_EQ(3, putinloc2(&b, in, 6));
  discardloc2(&b);
  EXPECT_EQ(0, b.count);
  EXPECT_EQ(1, Buffreeloc2(&b));
  EXPECT_EQ(0, Buffreeloc2(&b));
  EXPECT_EQ(0, putinloc2(&b, in, 1));
}

}  // namespace

}  // namespace webrtc
