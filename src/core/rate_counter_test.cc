#include "core/rate_counter.h"

#include "gtest/gtest.h"

namespace avcore {
namespace {

TEST(RateCounterTest, RateOverTheWindow) {
  RateCounter counter(1000000);
  EXPECT_EQ(0.0f, counter.Rate());
  for (int64_t t = 0; t <= 900000; t += 100000)
    counter.AddSample(t);
  EXPECT_FLOAT_EQ(10.0f, counter.Rate());

  // Samples older than the window go; the mean interval is a whole number
  // of microseconds (900009 / 9 -> 100001).
  counter.AddSample(1000009);
  EXPECT_FLOAT_EQ(1000000.0f / 100001, counter.Rate());

  // After a pause longer than the window only the new sample is left.
  counter.AddSample(5000000);
  EXPECT_EQ(0.0f, counter.Rate());
  counter.AddSample(5004000);  // 4 ms span: too short to tell
  EXPECT_EQ(0.0f, counter.Rate());

  counter.Reset();
  EXPECT_EQ(0.0f, counter.Rate());
}

TEST(RateCounterTest, MoreSamplesThanMicroseconds) {
  RateCounter counter(1000000);
  for (int i = 0; i <= 10000; ++i)
    counter.AddSample(i / 2);  // 10001 samples over 5000 µs
  EXPECT_FLOAT_EQ(2000000.0f, counter.Rate());
}

}  // namespace
}  // namespace avcore
