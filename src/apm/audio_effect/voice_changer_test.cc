#include "apm/audio_effect/voice_changer.h"

#include <math.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct VcDeleter {
  void operator()(vc_channel_memory* vc) const { audio_voicechange_free(vc); }
};
using VcPtr = std::unique_ptr<vc_channel_memory, VcDeleter>;

VcPtr MakeVc(int channels, int rate) {
  vc_channel_memory* vc = nullptr;
  EXPECT_EQ(0, audio_voicechange_create(&vc));
  EXPECT_EQ(0, audio_voicechange_init(vc, channels, rate, 1, 0, -7, 0));
  return VcPtr(vc);
}

TEST(VoiceChangerTest, KeysAndDeferredTypes) {
  VcPtr vc = MakeVc(1, 48000);
  int v = 0;
  EXPECT_EQ(0, audio_voicechange_set(vc.get(), "getversion", 0, &v));
  EXPECT_EQ(5, v);
  ASSERT_EQ(0, audio_voicechange_set(vc.get(), "key", 5, nullptr));
  EXPECT_EQ(10, audio_voicechange_set(vc.get(), "key", 7, nullptr));
  EXPECT_EQ(10, audio_voicechange_set(vc.get(), "nokey", 1, nullptr));
  EXPECT_EQ(-1, vc->voice_type);
  EXPECT_EQ(5, vc->effect_type);
  EXPECT_EQ(624, vc->echo.delay);
  // "et" stores; the echo keeps running until "set" reconfigures.
  EXPECT_EQ(0, audio_voicechange_set(vc.get(), "et", 1, nullptr));
  EXPECT_EQ(0.0f, vc->reverb.comb_delay[0]);
  EXPECT_EQ(0, audio_voicechange_set(vc.get(), "set", 0, nullptr));
  EXPECT_FLOAT_EQ(1440, vc->reverb.comb_delay[0]);
  EXPECT_EQ(-2, audio_voicechange_init(vc.get(), 3, 48000, 1, 0, 0, 0));
  EXPECT_EQ(-2, audio_voicechange_init(vc.get(), 1, 22050, 1, 0, 0, 0));
}

TEST(VoiceChangerTest, Key5IsAVibratoDelayOf2To24Ms) {
  VcPtr vc = MakeVc(1, 48000);
  ASSERT_EQ(0, audio_voicechange_set(vc.get(), "key", 5, nullptr));
  const int n = 48000;
  std::vector<int16_t> in(n, 0), out(n);
  for (int i = 0; i < n; i += 4800)
    in[i] = 10000;
  std::vector<int16_t> block(480 + 960);
  for (int k = 0; k < n; k += 480) {
    int count = -1;
    ASSERT_EQ(0, audio_voicechange_proc(vc.get(), &in[k], 480, block.data(), &count));
    ASSERT_EQ(480, count);
    std::copy(block.begin(), block.begin() + 480, out.begin() + k);
  }
  int min_lag = n, max_lag = 0;
  for (int i = 0; i < n; ++i) {
    if (out[i] == 0)
      continue;
    min_lag = std::min(min_lag, i % 4800);
    max_lag = std::max(max_lag, i % 4800);
  }
  EXPECT_GE(min_lag, 96);    // 2 ms
  EXPECT_LE(max_lag, 1152);  // 24 ms
}

TEST(VoiceChangerTest, StretcherPathReportsEveryBlock) {
  VoiceChangerBySoundTouch_channel_memory* m =
      new VoiceChangerBySoundTouch_channel_memory();
  AU_st_init(m, 1, 48000, 1, 0, -7, 0);
  std::vector<int16_t> in(480), out(960);
  for (int i = 0; i < 480; ++i)
    in[i] = static_cast<int16_t>(5000 * sin(2 * M_PI * 220 * i / 48000.0));
  int first_zeros = -1;
  for (int k = 0; k < 50; ++k) {
    int count = 0;
    const int zeros = AU_st_proc(m, in.data(), 480, out.data(), &count);
    EXPECT_EQ(480, count);
    if (k == 0)
      first_zeros = zeros;
    if (k > 20)
      EXPECT_EQ(0, zeros) << k;
  }
  EXPECT_EQ(480, first_zeros);
  int c = 0;
  std::vector<int16_t> big(1921);
  EXPECT_EQ(-1, AU_st_proc(m, big.data(), 1921, big.data(), &c));
  delete m;
}

TEST(VoiceChangerTest, RobotAndPitchKeysProduceWholeBlocks) {
  for (const char* key : {"robot_AlphaGo", "key"}) {
    for (int value : {1, 2, 4, 6}) {
      VcPtr vc = MakeVc(2, 44100);
      ASSERT_EQ(0, audio_voicechange_set(vc.get(), key, value, nullptr));
      std::vector<int16_t> in(882), out(882 + 1764);
      for (int i = 0; i < 441; ++i)
        in[2 * i] = in[2 * i + 1] =
            static_cast<int16_t>(8000 * sin(2 * M_PI * 200 * i / 44100.0));
      long energy = 0;
      for (int k = 0; k < 60; ++k) {
        int count = -1;
        ASSERT_EQ(0, audio_voicechange_proc(vc.get(), in.data(), 882, out.data(), &count));
        EXPECT_EQ(0, count % 882) << key << value;
        for (int i = 0; i < count; ++i)
          energy += std::abs(out[i]);
      }
      EXPECT_GT(energy, 0) << key << " " << value;
      if (key[0] == 'r')
        break;
    }
  }
}

}  // namespace
