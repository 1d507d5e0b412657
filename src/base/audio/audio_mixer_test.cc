/*
 * Runs AudioMixerImpl with hand-made sources and checks the mixed 10 ms frames, the choice of
 * sources and the limiter curve. Sources are registered by pointer, and Mix() pulls blocks from
 * them through GetAudioFrame(). A newly mixed source fades in during its first frame, so tests
 * that expect exact sums call Mix() more than once and look at a later frame. Levels are constant
 * where sums are checked by value and sine-shaped where a wrapped sum would show.
 */
#include "base/audio/audio_mixer.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {
namespace {

using FrameState = AudioMixer::FrameState;

// A source that hands out a constant (or sine) block at its own rate.
class FakeSource : public AudioMixer::Source {
 public:
  FakeSource(int rate, size_t channels, int16_t level)
      : rate_(rate), channels_(channels), level_(level) {}

  // The requested rate is ignored: a block is 10 ms at the source's own rate, such as 441 samples
  // at 44100. Calls are counted before the state is looked at, so failed requests count too.
  FrameState GetAudioFrame(int, PcmFrame* frame) override {
    ++calls;
    if (state != FrameState::kNormal && state != FrameState::kMuted)
      return state;
    frame->samples_per_channel_ = rate_ / 100;
    frame->num_channels_ = channels_;
    frame->sample_rate_hz_ = rate_;
    int16_t* d = frame->mutable_data();
    // In stereo the right channel is 100 above the left, so that an average differs from either
    // side.
    for (size_t i = 0; i < frame->samples_per_channel_ * channels_; ++i)
      d[i] =
          static_cast<int16_t>(level_ + (channels_ == 2 ? (i % 2) * 100 : 0));
    if (state == FrameState::kMuted)
      frame->Mute();
    return state;
  }
  int SourceId() const override { return 0; }
  int PreferredRate() const override { return rate_; }

  FrameState state = FrameState::kNormal;
  int calls = 0;

 private:
  int rate_;
  size_t channels_;
  int16_t level_;
};

// The selection test depends on the 3 given here: of its four audible sources three are mixed.
std::unique_ptr<AudioMixerImpl> MakeMixer() {
  return std::make_unique<AudioMixerImpl>(
      std::make_unique<duv::DefaultOutputRateCalculator>(), true, 3);
}

TEST(AudioMixerTest, NoSourceGivesMuted48kFrame) {
  auto mixer = MakeMixer();
  PcmFrame out;
  mixer->Mix(1, &out);
  EXPECT_TRUE(out.muted_);
  EXPECT_EQ(out.sample_rate_hz_, 48000);
  EXPECT_EQ(out.samples_per_channel_, 480u);
  EXPECT_EQ(out.timestamp_, 0xFFFFFFFFu);
}

// The rows fit one rule: the highest input rate goes up to the next of 8000, 16000, 32000 and
// 48000, with 48000 as the cap and as the answer for no input.
TEST(AudioMixerTest, OutputRateTable) {
  duv::DefaultOutputRateCalculator calc;
  struct Case {
    std::vector<int> rates;
    int expected;
  } cases[] = {
      {{}, 48000},      {{44100, 16000}, 48000}, {{16000, 8000}, 16000},
      {{11025}, 16000}, {{8000}, 8000},          {{4000}, 8000},
      {{32000}, 32000}, {{96000}, 48000}};
  for (const auto& c : cases)
    EXPECT_EQ(calc.CalculateOutputRate(c.rates.data(), c.rates.size()),
              c.expected);
}

TEST(AudioMixerTest, SingleSourceFadesInOnceThenCopiesUnchanged) {
  auto mixer = MakeMixer();
  FakeSource s(16000, 1, 10000);
  mixer->AddSource(&s);
  PcmFrame out;
  mixer->Mix(1, &out);
  ASSERT_FALSE(out.muted_);
  EXPECT_EQ(out.samples_per_channel_, 160u);
  EXPECT_EQ(out.data_[0], 0);
  // A linear ramp from 0 to 1 over 160 samples ends at 10000 * 159 / 160, about 9937.
  EXPECT_GT(out.data_[159], 9800);
  for (int i = 1; i < 160; ++i)
    EXPECT_GE(out.data_[i], out.data_[i - 1]);
  mixer->Mix(1, &out);
  for (int i = 0; i < 160; ++i)
    ASSERT_EQ(out.data_[i], 10000);
  // Muted for a frame, then back: no second fade-in.
  s.state = AudioMixer::FrameState::kMuted;
  mixer->Mix(1, &out);
  EXPECT_FALSE(mixer->IsMixed(0));
  s.state = AudioMixer::FrameState::kNormal;
  mixer->Mix(1, &out);
  EXPECT_EQ(out.data_[0], 10000);
}

TEST(AudioMixerTest, ThreeLoudestOfFourAreMixedAndMutedSortLast) {
  auto mixer = MakeMixer();
  FakeSource quiet(48000, 1, 100), a(48000, 1, 1000), b(48000, 1, 2000),
      c(48000, 1, 3000), muted(48000, 1, 30000);
  // By level alone this source would be the loudest; being muted must outweigh that.
  muted.state = AudioMixer::FrameState::kMuted;
  for (auto* s : {&muted, &quiet, &a, &b, &c})
    mixer->AddSource(s);
  PcmFrame out;
  mixer->Mix(1, &out);
  mixer->Mix(1, &out);  // past the fade-in
  // The argument is the position in order of adding, not SourceId(), which is 0 for each
  // FakeSource.
  EXPECT_FALSE(mixer->IsMixed(0));
  EXPECT_FALSE(mixer->IsMixed(1));
  EXPECT_TRUE(mixer->IsMixed(2));
  EXPECT_TRUE(mixer->IsMixed(3));
  EXPECT_TRUE(mixer->IsMixed(4));
  // 1000 + 2000 + 3000; the quiet 100 is left out.
  EXPECT_EQ(out.data_[240], 6000);
  // Error: left out, state kept.
  c.state = AudioMixer::FrameState::kError;
  // With c failing, quiet takes the free place. Ten samples into a linear fade it adds only about
  // 2 to the 3000 of a and b.
  mixer->Mix(1, &out);
  // The quiet one joins with its own fade-in; once in, the sum is exact.
  EXPECT_LT(out.data_[10], 3100);
  mixer->Mix(1, &out);
  EXPECT_EQ(out.data_[240], 3100);
  EXPECT_TRUE(mixer->IsMixed(4));
}

TEST(AudioMixerTest, TwoSourcesOneMutedTakeTheFloatPath) {
  auto mixer = MakeMixer();
  FakeSource loud(48000, 1, 32000), muted(48000, 1, 0);
  muted.state = AudioMixer::FrameState::kMuted;
  mixer->AddSource(&loud);
  mixer->AddSource(&muted);
  PcmFrame out;
  // The first round holds the fade-in; the later ones let the gain settle before the last sample
  // is read.
  for (int i = 0; i < 3; ++i)
    mixer->Mix(1, &out);
  // 32000 is above the knee: the limiter pulls it below the input.
  EXPECT_LT(out.data_[479], 32000);
  EXPECT_NEAR(out.data_[479], 32000 * LimiterGainCurve(32000.f), 40);
}

TEST(AudioMixerTest, LimiterGainCurve) {
  EXPECT_EQ(LimiterGainCurve(1000.f), 1.f);
  EXPECT_EQ(LimiterGainCurve(30057.297f), 1.f);
  // Past the end of the curve the gain is 32768 / x, which holds the output at 32768 whatever the
  // input.
  EXPECT_FLOAT_EQ(LimiterGainCurve(40000.f), 32768.f / 40000.f);
  EXPECT_FLOAT_EQ(LimiterGainCurve(36766.301f), 32768.f / 36766.301f);
  // 31000 lies between rows 6 and 7: row 6 applies.
  EXPECT_FLOAT_EQ(LimiterGainCurve(31000.f),
                  -7.35325784e-06f * 31000.f + 1.22462904f);
  // Above the last threshold the last row applies.
  EXPECT_FLOAT_EQ(LimiterGainCurve(36700.f),
                  -1.9392779e-05f * 36700.f + 1.60425174f);
  // The curve is continuous enough that output level never decreases with
  // input level across the knee.
  float prev = 0.f;
  // Steps of 7 walk over the knee and past the end of the curve; the slack of 1 allows for small
  // drops where two pieces meet.
  for (float x = 29000.f; x < 38000.f; x += 7.f) {
    const float y = x * LimiterGainCurve(x);
    EXPECT_GE(y, prev - 1.f) << x;
    prev = y;
  }
}

// A full-scale sine; two in phase sum to twice full scale.
class SineSource : public AudioMixer::Source {
 public:
  explicit SineSource(double hz) : hz_(hz) {}
  // Unlike FakeSource, this one follows the requested rate. n_ runs on across calls, so the wave
  // has no jump between blocks.
  FrameState GetAudioFrame(int rate, PcmFrame* frame) override {
    frame->samples_per_channel_ = rate / 100;
    frame->num_channels_ = 1;
    frame->sample_rate_hz_ = rate;
    int16_t* d = frame->mutable_data();
    for (int i = 0; i < rate / 100; ++i, ++n_)
      d[i] = static_cast<int16_t>(32767 * std::sin(2 * M_PI * hz_ * n_ / rate));
    return FrameState::kNormal;
  }
  int SourceId() const override { return 1; }
  int PreferredRate() const override { return 48000; }

 private:
  double hz_;
  long n_ = 0;
};

// 1000 Hz at 48000 has 48 samples per period, so a sine held to full scale moves at most about
// 4289 per sample, while a wrapped sum would jump by nearly 65536. The bound of 8000 lies between
// the two.
TEST(AudioMixerTest, TwoFullScaleInPhaseSourcesNeverWrap) {
  auto mixer = MakeMixer();
  SineSource a(1000), b(1000);
  mixer->AddSource(&a);
  mixer->AddSource(&b);
  PcmFrame out;
  for (int f = 0; f < 50; ++f) {
    mixer->Mix(1, &out);
    // A wrapped sum would flip sign against the sine it came from.
    for (int i = 1; i < 480; ++i)
      ASSERT_LE(std::abs(out.data_[i] - out.data_[i - 1]), 8000)
          << "frame " << f << " sample " << i;
  }
  // Holding the sum back must not make it quiet, so the last frame still has to peak above 25000.
  int peak = 0;
  for (int i = 0; i < 480; ++i)
    peak = std::max(peak, std::abs(static_cast<int>(out.data_[i])));
  EXPECT_GT(peak, 25000);
}

TEST(AudioMixerTest, ChannelMatchingAndShortFrames) {
  {
    // Stereo averaged into mono, with a second source to use the sum path.
    auto mixer = MakeMixer();
    // Left 1000 and right 1100 average to 1050.
    FakeSource st(48000, 2, 1000), silent(48000, 1, 0);
    mixer->AddSource(&st);
    mixer->AddSource(&silent);
    PcmFrame out;
    mixer->Mix(1, &out);
    mixer->Mix(1, &out);
    EXPECT_EQ(out.num_channels_, 1u);
    EXPECT_EQ(out.data_[10], 1050);
  }
  {
    auto mixer = MakeMixer();
    FakeSource mono(16000, 1, 700);
    mixer->AddSource(&mono);
    PcmFrame out;
    mixer->Mix(2, &out);
    mixer->Mix(2, &out);
    EXPECT_EQ(out.data_[20], 700);
    EXPECT_EQ(out.data_[21], 700);
  }
  {
    // 44100 keeps its 441 samples in a 48000 mix: the tail reads as zeros.
    auto mixer = MakeMixer();
    FakeSource odd(44100, 1, 500), other(48000, 1, 0);
    mixer->AddSource(&odd);
    mixer->AddSource(&other);
    PcmFrame out;
    mixer->Mix(1, &out);
    mixer->Mix(1, &out);
    EXPECT_EQ(out.sample_rate_hz_, 48000);
    EXPECT_EQ(out.data_[440], 500);
    EXPECT_EQ(out.data_[441], 0);
    EXPECT_EQ(out.data_[479], 0);
  }
}

TEST(AudioMixerTest, RemoveSourceAndUnknownRemoval) {
  auto mixer = MakeMixer();
  FakeSource a(48000, 1, 100), b(48000, 1, 100);
  mixer->AddSource(&a);
  mixer->RemoveSource(&b);  // ignored
  mixer->AddSource(&a);     // twice: asked twice
  PcmFrame out;
  mixer->Mix(1, &out);
  EXPECT_EQ(a.calls, 2);
  // One of the two registrations goes, so the next Mix() asks once more; the second removal takes
  // the last one and the output is muted.
  mixer->RemoveSource(&a);
  mixer->Mix(1, &out);
  EXPECT_EQ(a.calls, 3);
  mixer->RemoveSource(&a);
  mixer->Mix(1, &out);
  EXPECT_EQ(a.calls, 3);
  EXPECT_TRUE(out.muted_);
}

}  // namespace
}  // namespace webrtc
