/*
 * Tests what plays after a concealment or comfort noise, in normal decoding and in merging. The
 * tests build a fresh chain of sync buffer, background noise and expander, preloaded with a 400 Hz
 * tone, and hand it to the object under test. The normal-mode tests check the fade-in weights
 * exactly and the refusal of unusable lengths. The merge test runs one concealment first, then
 * checks the sample accounting and looks for jumps in the audio that would be played.
 */
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/comfort_noise.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/merge.h"
#include "rqse/neteq/normal.h"
#include "rqse/neteq/random_vector.h"
#include "rqse/neteq/statistics_calculator.h"
#include "rqse/neteq/sync_buffer.h"

namespace webrtc_qos::merge_normal_test {

// A comfort-noise source whose decoder never saw a SID: it generates
// silence, so a fade from it shows its weights directly.
class SilentCngSource : public ComfortNoiseDecoderSource {
 public:
  int SetActiveCngDecoder(uint8_t) override { return 0; }
  ComfortNoiseDecoder* GetActiveCngDecoder() override { return &decoder_; }

 private:
  ComfortNoiseDecoder decoder_;
};

// Parameterised by rate so that the pitch stays the same: one period is 20 samples at 8 kHz and
// 120 at 48 kHz.
int16_t MergeToneAt(size_t i, int fs) {
  return static_cast<int16_t>(8000 * sin(2 * M_PI * 400.0 * i / fs));
}

// The concealment chain of one rate, with a played tone in the sync buffer.
struct ConcealmentChain {
  ConcealmentChain(int fs, size_t future)
      : fs_hz(fs),
        background_noise(1),
        sync_buffer(1, static_cast<size_t>(8640 * (fs / 8000))),
        expand(&background_noise, &sync_buffer, &random_vector, &stats, fs, 1) {
    std::vector<int16_t> tone(sync_buffer.Size());
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = MergeToneAt(i, fs);
    AudioMultiVector played(1);
    played.AppendInterleaved(tone.data(), tone.size());
    sync_buffer.Append(played);
    // Leaves exactly `future` samples of the tone unplayed.
    sync_buffer.SetNextIndex(sync_buffer.Size() - future);
  }
  // Members are initialised in this order, and the expander receives the addresses of those before
  // it. Keeping it last also means it is destroyed first.
  int fs_hz;
  BackgroundNoise background_noise;
  SyncBuffer sync_buffer;
  RandomVector random_vector;
  StatisticsCalculator stats;
  Expand expand;
};

TEST(NormalTest, FadesInAfterComfortNoiseOverOneMillisecond) {
  // The slope is 16384 divided by the window and rounded down: 16384 / 48 = 341.
  struct Row {
    int fs;
    size_t window;
    int slope;
  } rows[] = {{48000, 48, 341}, {8000, 8, 2048}, {16000, 16, 1024}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fs);
    ConcealmentChain chain(r.fs, 0);
    SilentCngSource cng;
    Normal normal(r.fs, &cng, chain.background_noise, &chain.expand);
    EXPECT_EQ(r.window, normal.samples_per_ms());
    EXPECT_EQ(r.slope, normal.default_win_slope_q14());
    const std::vector<int16_t> input(static_cast<size_t>(r.fs / 100), 16384);
    AudioMultiVector out(1);
    int16_t mute[1] = {8000};
    ASSERT_EQ(static_cast<int>(input.size()),
              normal.Process(input.data(), input.size(), kModeComfortNoise,
                             mute, &out));
    EXPECT_EQ(16384, mute[0]);
    // Against silence the output is the input times its weight. With an input of 16384 that is the
    // weight itself, so at 48 kHz the samples climb 341, 682 and so on to 16368.
    for (size_t i = 0; i < r.window; ++i)
      ASSERT_EQ((r.slope * static_cast<int>(i + 1) * 16384 + 8192) >> 14,
                out[0][i])
          << i;
    EXPECT_EQ(16384, out[0][r.window]);
  }
}

TEST(NormalTest, RefusesLengthsThatDoNotSplitIntoChannels) {
  ConcealmentChain chain(16000, 0);
  Normal normal(16000, nullptr, chain.background_noise, &chain.expand);
  AudioMultiVector out(2);
  // Filled beforehand so that the size check proves the refused call emptied the output.
  out.FillZeros(10);
  const int16_t input[7] = {1, 2, 3, 4, 5, 6, 7};
  int16_t mute[2] = {16384, 16384};
  EXPECT_EQ(0, normal.Process(input, 7, kModeNormal, mute, &out));
  EXPECT_EQ(0u, out.Size());
  out.FillZeros(10);
  EXPECT_EQ(0, normal.Process(input, 0, kModeNormal, mute, &out));
  EXPECT_EQ(0u, out.Size());
}

// Merging decoded data after one expand: the join is smooth and at most
// 1260 future samples are borrowed; short input still ends far enough on.
TEST(MergeTest, BorrowsAtMostTheCapAndJoinsSmoothly) {
  struct Row {
    int fs;
    size_t future;
    size_t input;
  } rows[] = {{48000, 2000, 480},
              {48000, 1500, 120},
              {16000, 300, 160},
              {8000, 100, 40},
              {8000, 30, 80}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message()
                 << r.fs << " " << r.future << " " << r.input);
    ConcealmentChain chain(r.fs, r.future);
    AudioMultiVector expanded(1);
    chain.expand.Process(&expanded);  // the concealment the merge follows
    chain.sync_buffer.Append(expanded);
    // Read before the merge, which may shorten the future to the cap.
    const size_t future = chain.sync_buffer.FutureLength();
    Merge merge(r.fs, 1, &chain.expand, &chain.sync_buffer);
    EXPECT_EQ(static_cast<size_t>(r.fs / 100), merge.RequiredFutureSamples());

    std::vector<int16_t> input(r.input);
    // The same tone taken from 37 samples on, so its phase need not match the end of the
    // concealment and the lag search has to line it up.
    for (size_t i = 0; i < input.size(); ++i)
      input[i] = MergeToneAt(i + 37, r.fs);
    int16_t mute[1] = {16384};
    AudioMultiVector out(1);
    const size_t added = merge.Process(input.data(), input.size(), mute, &out);
    const size_t borrowed = std::min(future, Merge::kMaxOldLength);
    // The merged signal is the lag plus the input, and the borrowed part of it goes back into the
    // sync buffer, so only the difference is new.
    EXPECT_EQ(merge.last_best_index() + r.input - borrowed, added);
    EXPECT_EQ(added, out.Size());
    EXPECT_EQ(borrowed, chain.sync_buffer.FutureLength());

    // What plays next: the borrowed future, then the merge output.
    std::vector<int16_t> played(borrowed + out.Size());
    chain.sync_buffer[0].CopySamples(borrowed, chain.sync_buffer.next_index(),
                                     played.data());
    out[0].CopySamples(out.Size(), 0, played.data() + borrowed);
    const size_t block = static_cast<size_t>(r.fs / 100);
    for (size_t i = 1; i < played.size(); ++i) {
      // The peak is taken over up to ten milliseconds around the sample, four periods of the tone,
      // so the limit follows the local loudness.
      const size_t from = i > block / 2 ? i - block / 2 : 0;
      const size_t to = std::min(played.size(), from + block);
      int peak = 0;
      for (size_t k = from; k < to; ++k)
        peak = std::max(peak, abs(played[k]));
      // At a peak of 8000 a step may be up to 12000. The tone itself moves about 2500 per sample
      // at 8 kHz, while a flip from crest to trough would be 16000.
      ASSERT_LE(abs(played[i] - played[i - 1]), peak * 3 / 2) << i;
    }
  }
}

}  // namespace webrtc_qos::merge_normal_test
