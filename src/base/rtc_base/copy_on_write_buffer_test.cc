/*
 * Tests how storage is shared, copied and resized. Equal cdata() pointers show sharing and
 * different ones show a copy; several tests also check that one holder's change leaves the other's
 * size or bytes alone.
 */
#include "base/rtc_base/copy_on_write_buffer.h"

#include <cstring>

#include "gtest/gtest.h"

namespace rtc {
namespace {

const uint8_t kData[] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(CopyOnWriteBufferTest, SizeZeroHoldsNothing) {
  CopyOnWriteBuffer empty(0);
  EXPECT_EQ(nullptr, empty.cdata());
  EXPECT_EQ(0u, empty.capacity());
  CopyOnWriteBuffer sized(10);
  EXPECT_EQ(10u, sized.size());
  EXPECT_EQ(10u, sized.capacity());
}

TEST(CopyOnWriteBufferTest, CopiesShareUntilOneChanges) {
  CopyOnWriteBuffer a(kData, sizeof(kData));
  CopyOnWriteBuffer b(a);
  EXPECT_EQ(a.cdata(), b.cdata());
  EXPECT_TRUE(a.IsShared());

  // The write moves b to its own copy, which leaves a as the sole holder, so its IsShared turns
  // false below.
  b.MutableData()[0] = 99;
  EXPECT_NE(a.cdata(), b.cdata());
  EXPECT_EQ(1, a[0]);
  EXPECT_EQ(99, b[0]);
  EXPECT_FALSE(a.IsShared());
}

TEST(CopyOnWriteBufferTest, SetSizeOnSharedBufferLeavesOtherHolderAlone) {
  CopyOnWriteBuffer a(kData, sizeof(kData));
  CopyOnWriteBuffer b(a);
  b.SetSize(3);
  EXPECT_EQ(8u, a.size());
  EXPECT_EQ(0, std::memcmp(a.cdata(), kData, 8));
  EXPECT_EQ(3u, b.size());
  EXPECT_EQ(8u, b.capacity()) << "capacity max(old capacity, new size)";
  EXPECT_EQ(0, std::memcmp(b.cdata(), kData, 3));

  // Growing a private buffer uses the 1.5x headroom rule.
  CopyOnWriteBuffer c(kData, 8);
  // Capacity 8 grows to max(9, 8 + 4) = 12; the later request for 40 exceeds 12 + 6 = 18, so it is
  // taken as it is.
  c.SetSize(9);
  EXPECT_EQ(12u, c.capacity());
  EXPECT_EQ(0, std::memcmp(c.cdata(), kData, 8));
  c.SetSize(40);
  EXPECT_EQ(40u, c.capacity());
}

TEST(CopyOnWriteBufferTest, EnsureUniqueCapacityCopiesOnlyWhenShared) {
  CopyOnWriteBuffer a(kData, sizeof(kData));
  const uint8_t* before = a.cdata();
  // 4 is below the capacity of 8, so the storage stays where it is.
  a.EnsureUniqueCapacity(4);
  EXPECT_EQ(before, a.cdata()) << "sole holder: nothing to do";

  CopyOnWriteBuffer b(a);
  b.EnsureUniqueCapacity(20);
  EXPECT_NE(a.cdata(), b.cdata());
  EXPECT_EQ(20u, b.capacity());
  EXPECT_EQ(8u, b.size());
  // Equality compares size and bytes, so the differing capacities of 8 and 20 don't matter.
  EXPECT_EQ(a, b);

  // Without storage it makes some instead of dereferencing nothing.
  CopyOnWriteBuffer none;
  none.EnsureUniqueCapacity(16);
  EXPECT_EQ(16u, none.capacity());
  EXPECT_EQ(0u, none.size());
}

TEST(CopyOnWriteBufferTest, AppendAndClearRespectSharing) {
  CopyOnWriteBuffer a(kData, 4);
  CopyOnWriteBuffer b(a);
  b.AppendData(kData + 4, 4);
  EXPECT_EQ(4u, a.size());
  EXPECT_EQ(CopyOnWriteBuffer(kData, 8), b);
  b.Clear();
  EXPECT_EQ(0u, b.size());
  EXPECT_GE(b.capacity(), 8u) << "private storage keeps its capacity";
  CopyOnWriteBuffer c(a);
  // c still shares with a, so clearing only drops c's reference.
  c.Clear();
  EXPECT_EQ(4u, a.size());
}

}  // namespace
}  // namespace rtc
