/*
 * Checks the ring in two ways. Fixed sequences on a four-slot ring pin down clamping, the lazy
 * wrap, backward moves, pointer reads and null arguments. A random run then applies the same
 * operations to this ring and to the oracle's buffer, comparing results and fill levels after each
 * step, so a mismatch shows up at the step that caused it.
 */
#include "apm/audio_processing/common/ring_buffer.h"

#include <string.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/audio_oracle.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

TEST(RingBufTest, EdgeCases) {
  EXPECT_EQ(nullptr, RingBuf_Create(0, 4));
  EXPECT_EQ(nullptr, RingBuf_Create(4, 0));
  RingBuf* r = RingBuf_Create(4, sizeof(int));
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0u, RingBuf_AvailableRead(r));
  EXPECT_EQ(4u, RingBuf_AvailableWrite(r));
  const int six[] = {1, 2, 3, 4, 5, 6};
  // Six offered, four slots free: the write is cut, not refused.
  EXPECT_EQ(4u, RingBuf_Write(r, six, 6));
  EXPECT_EQ(0u, RingBuf_AvailableWrite(r));
  EXPECT_EQ(4u, RingBuf_AvailableRead(r));
  // Filling exactly to the end leaves the writer at the end of the same lap
  // (as the reference does); it wraps on the next write.
  EXPECT_EQ(0, r->rw_wrap);
  EXPECT_EQ(4u, r->write_pos);

  // Back by one on an empty ring at 0: slot 3 is readable again.
  RingBuf_Init(r);
  EXPECT_EQ(4u, RingBuf_Write(r, six, 4));
  int out[4] = {};
  EXPECT_EQ(4u, RingBuf_Read(r, nullptr, out, 4));
  RingBuf_Init(r);
  int slot3 = 9;
  r->data[3 * sizeof(int)] = 0;
  memcpy(r->data + 3 * sizeof(int), &slot3, sizeof(int));
  EXPECT_EQ(-1, RingBuf_MoveReadPos(r, -1));
  EXPECT_EQ(3u, r->read_pos);
  EXPECT_EQ(1u, RingBuf_AvailableRead(r));
  // This read leaves read_pos at 4, the end, with the wrap flag still set; the count is 4 - 4 + 0
  // = 0, so the move below has nothing to skip.
  EXPECT_EQ(1u, RingBuf_Read(r, nullptr, out, 1));
  EXPECT_EQ(9, out[0]);
  EXPECT_EQ(0, RingBuf_MoveReadPos(r, 3));  // nothing readable

  // A wrapping read copies and points the out pointer at the destination;
  // a contiguous one hands out a pointer into the ring.
  RingBuf_Init(r);
  RingBuf_Write(r, six, 2);
  RingBuf_Read(r, nullptr, out, 2);
  RingBuf_Write(r, six, 3);  // held at 2, 3, 0
  void* ptr = nullptr;
  int dest[3] = {-1, -1, -1};
  // Two elements come from slots 2 and 3 and the third from slot 0, so they are joined in dest.
  // The reader ends at slot 1 on the writer's lap.
  EXPECT_EQ(3u, RingBuf_Read(r, &ptr, dest, 3));
  EXPECT_EQ(dest, ptr);
  EXPECT_EQ(3, dest[2]);
  RingBuf_Write(r, six, 2);
  // The -1 values prove that a contiguous read with a pointer never writes to the destination.
  int untouched[2] = {-1, -1};
  EXPECT_EQ(2u, RingBuf_Read(r, &ptr, untouched, 2));
  EXPECT_EQ(-1, untouched[0]);
  EXPECT_EQ(1, static_cast<int*>(ptr)[0]);
  EXPECT_EQ(0u, RingBuf_Read(nullptr, &ptr, untouched, 2));
  EXPECT_EQ(0u, RingBuf_Read(r, &ptr, nullptr, 2));
  EXPECT_EQ(0u, RingBuf_Write(r, nullptr, 2));
  RingBuf_Free(r);
  RingBuf_Free(nullptr);
}

TEST(RingBufTest, MatchesReferenceOverRandomOperations) {
  const test::AudioOracle* o = test::AudioOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS(test::AudioOracle::MissingReason());
  // A fixed seed makes a failing step reproducible.
  std::mt19937 rng(11);
  for (size_t capacity : {1u, 4u, 7u, 100u}) {
    RingBuf* ours = RingBuf_Create(capacity, sizeof(float));
    void* ref = o->create_buffer(capacity, sizeof(float));
    ASSERT_TRUE(ref);
    std::uniform_int_distribution<int> op(0, 2);
    // Reaches two past the capacity in both directions, so oversized writes, reads and moves get
    // clamped too. Writes and reads use the magnitude, moves the signed value.
    std::uniform_int_distribution<int> n(-static_cast<int>(capacity) - 2,
                                         static_cast<int>(capacity) + 2);
    float next = 0;
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE(testing::Message()
                   << "capacity " << capacity << " step " << step);
      const int k = n(rng);
      const size_t count = static_cast<size_t>(k < 0 ? -k : k);
      switch (op(rng)) {
        case 0: {
          std::vector<float> in(count);
          // Rising values make a lost, repeated or misplaced element visible; they stay far below
          // 2^24, so floats hold them exactly.
          for (auto& v : in)
            v = next++;
          ASSERT_EQ(o->write_buffer(ref, in.data(), count),
                    RingBuf_Write(ours, in.data(), count));
          break;
        }
        case 1: {
          // One spare element keeps data() non-null when count is 0; a null destination would take
          // the early return instead of the normal path.
          std::vector<float> a(count + 1, -1), b(count + 1, -1);
          void* pa = nullptr;
          void* pb = nullptr;
          // Odd steps ask for a pointer, even steps for a plain copy.
          const bool want_ptr = step % 2;
          size_t ra =
              RingBuf_Read(ours, want_ptr ? &pa : nullptr, a.data(), count);
          size_t rb =
              o->read_buffer(ref, want_ptr ? &pb : nullptr, b.data(), count);
          ASSERT_EQ(rb, ra);
          // In pointer mode the vector may be untouched, so the data is compared through the
          // returned pointer, before a later write can overwrite it.
          const float* da = want_ptr ? static_cast<float*>(pa) : a.data();
          const float* db = want_ptr ? static_cast<float*>(pb) : b.data();
          for (size_t i = 0; i < ra; ++i)
            ASSERT_EQ(db[i], da[i]);
          break;
        }
        default:
          ASSERT_EQ(o->move_read_ptr(ref, k), RingBuf_MoveReadPos(ours, k));
      }
      ASSERT_EQ(o->available_read(ref), RingBuf_AvailableRead(ours));
      ASSERT_EQ(o->available_write(ref), RingBuf_AvailableWrite(ours));
    }
    RingBuf_Free(ours);
    o->free_buffer(ref);
  }
}

}  // namespace

}  // namespace webrtc
