/*
 * Checks the level, ramp and remix helpers, and the channel operations beneath them, on small
 * frames whose results can be worked out by hand. Samples are interleaved; short frames come from
 * Frame(), while larger ones set their counts directly. The frame operations work in place, so the
 * checks read back the frame that was passed in.
 */
#include "base/audio/audio_mixer_helpers.h"

#include <vector>

#include "base/audio/channel_ops.h"
#include "gtest/gtest.h"

namespace webrtc {
namespace {

// The samples per channel follow from the data: 8 values in 2 channels give 4. channels must not
// be 0.
AudioFrame Frame(size_t channels, std::vector<int16_t> data) {
  AudioFrame f;
  f.num_channels_ = channels;
  f.samples_per_channel_ = data.size() / channels;
  std::copy(data.begin(), data.end(), f.data_);
  return f;
}

TEST(AudioMixerHelpersTest, LevelIsPeakOverFirstSamplesPerChannelEntries) {
  AudioFrame mono;
  mono.num_channels_ = 1;
  mono.samples_per_channel_ = 480;
  mono.data_[100] = -32768;
  EXPECT_EQ(32767u, AudioMixerCalculateEnergy(mono));
  mono.muted_ = true;
  EXPECT_EQ(0u, AudioMixerCalculateEnergy(mono));

  // Stereo: only the first half of the frame's duration is looked at.
  AudioFrame stereo;
  stereo.num_channels_ = 2;
  stereo.samples_per_channel_ = 480;
  // Entries 480 to 959 are sample frames 240 to 479, past the 480 entries that the level reads.
  for (size_t i = 480; i < 960; ++i)
    stereo.data_[i] = 20000;
  EXPECT_EQ(0u, AudioMixerCalculateEnergy(stereo));
}

TEST(AudioMixerHelpersTest, RampScalesLinearlyAndSumsFirstChannelEnergy) {
  AudioFrame f = Frame(2, {1000, 7, 1000, 7, 1000, 7, 1000, 7});
  // 1000, 750, 500 and 250 squared add up to 1875000; the 7s of the second channel do not count.
  EXPECT_EQ(1875000u, Ramp(&f, true, 1.0f, 0.0f));
  // Scaled values are cut, not rounded: 7 * 0.75 = 5.25 gives 5 and 7 * 0.25 = 1.75 gives 1.
  const int16_t expected[] = {1000, 7, 750, 5, 500, 3, 250, 1};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(expected[i], f.data_[i]) << i;

  AudioFrame same = Frame(1, {1000, 1000});
  EXPECT_EQ(0u, Ramp(&same, true, 0.5f, 0.5f));
  EXPECT_EQ(1000, same.data_[1]);

  // Counts that claim more than the frame holds stop at its storage.
  AudioFrame huge = Frame(1, {1000});
  huge.samples_per_channel_ = 100000;
  Ramp(&huge, false, 1.0f, 0.0f);
  EXPECT_EQ(1000, huge.data_[0]);
}

TEST(AudioMixerHelpersTest, RemixAndChannelOps) {
  AudioFrame m = Frame(1, {1, -2, 3});
  RemixFrame(2, &m);
  EXPECT_EQ(2u, m.num_channels_);
  const int16_t up[] = {1, 1, -2, -2, 3, 3};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(up[i], m.data_[i]);

  AudioFrame s = Frame(2, {-3, 0, 5, 6});
  RemixFrame(1, &s);
  EXPECT_EQ(1u, s.num_channels_);
  EXPECT_EQ(-2, s.data_[0]);  // (-3 + 0) >> 1 rounds toward minus infinity
  EXPECT_EQ(5, s.data_[1]);

  AudioFrame six = Frame(2, {1, 2});
  six.num_channels_ = 6;
  RemixFrame(1, &six);
  EXPECT_EQ(6u, six.num_channels_);

  AudioFrame big;
  big.num_channels_ = 1;
  big.samples_per_channel_ = 1920;
  big.data_[0] = 9;
  // Twice 1920 reaches the capacity limit, while twice 1919, tried next, stays below it.
  EXPECT_EQ(-1, AudioChannelOps::UpmixMonoToStereo(&big));
  EXPECT_EQ(1u, big.num_channels_);
  big.samples_per_channel_ = 1919;
  EXPECT_EQ(0, AudioChannelOps::UpmixMonoToStereo(&big));
  EXPECT_EQ(9, big.data_[1]);

  AudioFrame muted = Frame(1, {4, 5});
  muted.muted_ = true;
  EXPECT_EQ(0, AudioChannelOps::UpmixMonoToStereo(&muted));
  EXPECT_EQ(2u, muted.num_channels_);
  // Still 5: a real upmix would have put the first sample, 4, here.
  EXPECT_EQ(5, muted.data_[1]);

  const int16_t quad[] = {1, 3, 10, 20, -1, -2, -3, -4};
  int16_t out[4] = {77, 77, 77, 77};
  AudioChannelOps::DownmixChannels(quad, 4, 2, 2, out);
  EXPECT_EQ(2, out[0]);
  EXPECT_EQ(15, out[1]);
  EXPECT_EQ(-2, out[2]);
  EXPECT_EQ(-4, out[3]);
  AudioChannelOps::DownmixChannels(quad, 4, 2, 1, out);
  // All four at once: 34 >> 2 = 8, and -10 >> 2 = -3, rounded down from -2.5.
  EXPECT_EQ(8, out[0]);
  EXPECT_EQ(-3, out[1]);
  int16_t untouched[2] = {77, 77};
  // Neither 3 to 1 nor 4 to 3 is a supported pair, so the 77 must survive both calls.
  AudioChannelOps::DownmixChannels(quad, 3, 2, 1, untouched);
  AudioChannelOps::DownmixChannels(quad, 4, 2, 3, untouched);
  EXPECT_EQ(77, untouched[0]);
  EXPECT_EQ(0, CheckH5CompatibleFlag());
}

}  // namespace
}  // namespace webrtc
