/*
 * Checks RunningAverage for partly filled, full and reset windows and for large sums, then
 * ValueHistogram for clamping and for dropping old values.
 */
#include "rqse/video_coding/running_average.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"
#include "rqse/video_coding/histogram.h"

namespace webrtc_qos::video_coding {
namespace test_running_average {

TEST(RunningAverageTest, AveragesTheLastSamplesOfItsWindow) {
  RunningAverage avg(5);
  EXPECT_FALSE(avg.Average());
  avg.Add(10);
  avg.Add(20);
  EXPECT_EQ(15, avg.Average());
  EXPECT_EQ(20, avg.Average(1));
  EXPECT_FALSE(avg.Average(3));
  EXPECT_FALSE(avg.Average(0));
  // Seven samples now sum to 45. The ring has six slots, so slot (7 - 5) % 6 = 2 still holds 30,
  // and (45 - 30) / 5 = 3.
  for (int v : {1, 2, 3, 4, 5})
    avg.Add(v);  // 10 and 20 leave the window
  EXPECT_EQ(5u, avg.SampleCount());
  EXPECT_EQ(3, avg.Average());
  avg.Reset();
  EXPECT_EQ(0u, avg.SampleCount());
  EXPECT_FALSE(avg.Average());
}

// The running sum passes 2^31 long before a window does: it must neither
// overflow (UBSan) nor lose the window's exact sum.
TEST(RunningAverageTest, RunningSumPastTwoToThe31) {
  RunningAverage avg(2);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (int i = 0; i < 5; ++i)
    avg.Add(kMax);
  EXPECT_EQ(kMax, avg.Average());
  // Two small samples push out every kMax, so any rounding of the large totals would show in the
  // result.
  avg.Add(100);
  avg.Add(100);
  EXPECT_EQ(100, avg.Average());
}

TEST(RunningAverageTest, HistogramClampsAndForgetsTheOldest) {
  ValueHistogram tall(10, 5);
  tall.Add(25);
  EXPECT_EQ(1u, tall.buckets()[9]);

  // With room for three values, adding 4 must take 1 out of its bucket again.
  ValueHistogram ring(10, 3);
  for (size_t v : {1, 2, 3, 4})
    ring.Add(v);
  EXPECT_EQ(0u, ring.buckets()[1]);
  EXPECT_EQ(1u, ring.buckets()[2]);
  EXPECT_EQ(1u, ring.buckets()[3]);
  EXPECT_EQ(1u, ring.buckets()[4]);
  EXPECT_EQ(3u, ring.NumValues());
}

}  // namespace test_running_average
}  // namespace webrtc_qos::video_coding
