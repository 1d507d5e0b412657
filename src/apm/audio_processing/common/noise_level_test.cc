#include "apm/audio_processing/common/noise_level.h"

#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

struct Floor {
  float db = 0;
  int32_t index = 0;
  float peaks[kNoiseUpThresholdMax] = {};
  int Update(float level, float threshold, int history = 100) {
    return estnoise_db(nullptr, &db, &index, peaks, history, level, threshold);
  }
};

TEST(NoiseLevelTest, FallsAtOnceRisesSevenDbPerCollection) {
  Floor f;
  EXPECT_EQ(1, f.Update(-95, -56));
  EXPECT_FLOAT_EQ(-80.0f, f.db);  // never below -80
  // A floor below -40 ignores a level more than 10 dB under it.
  f.db = -50;
  EXPECT_EQ(0, f.Update(-61, -56));
  EXPECT_FLOAT_EQ(-50.0f, f.db);
  EXPECT_EQ(1, f.Update(-59, -56));
  EXPECT_FLOAT_EQ(-59.0f, f.db);

  // Steady noise 10 dB up: +7 dB after 100 blocks, there after 200.
  f.db = -60;
  f.index = 0;
  for (int i = 0; i < 99; ++i)
    EXPECT_EQ(0, f.Update(-50, -56));
  EXPECT_EQ(1, f.Update(-50, -56));
  EXPECT_FLOAT_EQ(-53.0f, f.db);
  for (int i = 0; i < 100; ++i)
    f.Update(-50, -56);
  EXPECT_FLOAT_EQ(-50.0f, f.db);
}

TEST(NoiseLevelTest, GuardAgainstLoudBlocks) {
  struct Case {
    float floor, level, threshold;
    bool collected;
  };
  const Case kCases[] = {
      {-30, -5, -56, false},  // above -40 and 21 dB over a floor above guard
      {-30, -10, -56, true},
      {-50, -5, -36, true},  // the guard lies above the floor
      {-50, -20, -36, true},
  };
  for (const auto& c : kCases) {
    Floor f;
    f.db = c.floor;
    f.Update(c.level, c.threshold);
    EXPECT_EQ(c.collected ? 1 : 0, f.index) << c.floor << " " << c.level;
  }
}

TEST(NoiseLevelTest, CollectionNeverLiftsTheFloorAboveZero) {
  Floor f;
  f.db = -3;
  for (int i = 0; i < 10; ++i)
    f.Update(0, -56, 10);
  EXPECT_FLOAT_EQ(0.0f, f.db);
}

TEST(NoiseLevelDeathTest, ThresholdOutsideItsRangeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Floor f;
  EXPECT_DEATH(f.Update(-50, -30), "boost_threshold_db < -35");
  EXPECT_DEATH(f.Update(-50, -56, kNoiseUpThresholdMax + 1), "history_length");
}

}  // namespace

}  // namespace webrtc
