/*
 * Runs the packet loss concealer on synthetic histories and checks what it produces and reports.
 * Setup fills a sync buffer with 100 ms of signal and builds an Expand over it; Next then makes
 * one concealment call and returns its samples. The noise model, random source and outage recorder
 * belong to the fixture, so a test can prepare or read them around those calls. Setup must come
 * before Next, but it leaves the noise model alone, which lets the fade test teach the model
 * first.
 */
#include "rqse/neteq/expand.h"

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/post_decode_vad.h"
#include "rqse/neteq/random_vector.h"
#include "rqse/neteq/sync_buffer.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace webrtc_qos::expand_test {

TEST(RandomVectorTest, TableKeepsTheGivenValuesAndRange) {
  const int16_t* t = RandomVector::Table();
  const int16_t kFirst[] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(kFirst[i], t[i]);
  EXPECT_EQ(3205, t[253]);
  EXPECT_EQ(-12259, t[254]);
  EXPECT_EQ(-8579, t[255]);
  EXPECT_EQ(-22969, *std::min_element(t, t + 256));
  EXPECT_EQ(24340, *std::max_element(t, t + 256));
  double mean = 0, sq = 0;
  for (int i = 0; i < 256; ++i) {
    mean += t[i];
    sq += double(t[i]) * t[i];
  }
  mean /= 256;
  const double sd = std::sqrt(sq / 256 - mean * mean);
  EXPECT_LT(std::abs(mean), 1500.0);  // noise: centred
  EXPECT_GT(sd, 4000.0);
  EXPECT_LT(sd, 9000.0);
  // The seed walks the table by its step.
  RandomVector r;
  r.Reset();
  int16_t out[3];
  r.Generate(3, out);
  // After Reset the first sample comes from index 778 & 255 = 10 and the third from 12, a step of
  // 1. Adding 255 to that step makes 256, which has to wrap to 0.
  EXPECT_EQ(t[778 & 255], out[0]);
  EXPECT_EQ(t[780 & 255], out[2]);
  r.IncreaseSeedIncrement(255);
  EXPECT_EQ(0, r.seed_increment());
}

class RecordingOutage : public OutageRecorder {
 public:
  void RecordOutage(int64_t ms) override { outages.push_back(ms); }
  std::vector<int64_t> outages;
};

// A 200 Hz harmonic tone (or silence, or a decaying tone) in a sync
// buffer, concealed at `fs`.
class ExpandTest : public ::testing::Test {
 protected:
  void Setup(int fs, double amplitude, double decay_per_second = 1.0) {
    fs_ = fs;
    const size_t len = static_cast<size_t>(fs) / 10;  // 100 ms of history
    sync_ = std::make_unique<SyncBuffer>(1, len);
    for (size_t i = 0; i < len; ++i) {
      const double t = double(i) / fs;
      double v = 0;
      // The amplitudes 1, 1/2, 1/3 and 1/4 sum to less than 2.09, so even at amplitude 12000 the
      // peak is about 25000 and fits int16_t.
      for (int h = 1; h <= 4; ++h)
        v += std::sin(2 * M_PI * 200 * h * t + h) / h;
      const double env = std::pow(decay_per_second, t);
      (*sync_)[0][i] = static_cast<int16_t>(amplitude * env * v);
    }
    random_.Reset();
    expand_ = std::make_unique<Expand>(&bgn_, sync_.get(), &random_, &outages_,
                                       fs, 1);
  }
  // The result points at the fixture's out_, so the next call overwrites it.
  AudioMultiVector* Next() {
    out_.Clear();
    expand_->Process(&out_);
    return &out_;
  }

  int fs_ = 8000;
  BackgroundNoise bgn_{1};
  RandomVector random_;
  RecordingOutage outages_;
  std::unique_ptr<SyncBuffer> sync_;
  std::unique_ptr<Expand> expand_;
  AudioMultiVector out_{1};
};

TEST_F(ExpandTest, AnalysesOnceAndWalksTheLags) {
  Setup(16000, 8000);
  std::vector<int> indices;
  std::vector<bool> analysed;
  for (int i = 0; i < 6; ++i) {
    Next();
    indices.push_back(expand_->current_lag_index());
    analysed.push_back(expand_->analysed_last_call());
    EXPECT_EQ(expand_->current_lag(), out_.Size());
  }
  // The lag index turns back at both ends, 0 and 2, instead of jumping from 2 to 0.
  EXPECT_EQ((std::vector<int>{0, 1, 2, 1, 0, 1}), indices);
  EXPECT_EQ((std::vector<bool>{true, false, false, false, false, false}),
            analysed);
  // 200 Hz at 16 kHz: an 80-sample period.
  EXPECT_NEAR(80.0, double(expand_->current_lag()), 2.0);

  expand_->PrepareForNormal();
  ASSERT_EQ(1u, outages_.outages.size());
  EXPECT_GT(outages_.outages[0], 0);
  // Reset discards the analysis, so the next call has to analyse again. PrepareForMerge below
  // keeps it and sends the lag index back to 0.
  expand_->Reset();
  Next();
  EXPECT_TRUE(expand_->analysed_last_call());
  expand_->PrepareForMerge();
  Next();
  EXPECT_EQ(0, expand_->current_lag_index());
  EXPECT_FALSE(expand_->analysed_last_call());
}

TEST_F(ExpandTest, SilentHistoryGivesOnlyBackgroundNoise) {
  Setup(8000, 0);
  for (int i = 0; i < 5; ++i) {
    const AudioMultiVector& out = *Next();
    EXPECT_EQ(0, expand_->VoiceMixFactor(0));
    for (size_t s = 0; s < out.Size(); ++s)
      ASSERT_EQ(0, out[0][s]);  // the noise model has not learnt anything
  }
}

TEST_F(ExpandTest, DecayingSignalMutes) {
  // The envelope is 0.001^t, so across the 0.1 s of history the tone falls to about half its
  // level.
  Setup(8000, 12000, /*decay_per_second=*/0.001);
  int muted_at = -1;
  for (int i = 0; i < 200 && muted_at < 0; ++i) {
    Next();
    if (expand_->IsMuted())
      muted_at = i + 1;
  }
  EXPECT_GT(muted_at, 4);
  EXPECT_EQ(0, expand_->MuteFactor(0));
  expand_->PrepareForNormal();
  EXPECT_FALSE(expand_->IsMuted());  // stop muting set
}

TEST_F(ExpandTest, CountsAndDurationSaturate) {
  Setup(8000, 8000);
  for (int i = 0; i < 450; ++i)
    Next();
  EXPECT_EQ(200, expand_->consecutive_expands());
  EXPECT_TRUE(expand_->TooManyExpands());
  // One 200 Hz period is 40 samples at 8 kHz, so 450 calls of one period would make 18000 samples.
  // The count must stop at 16000, which is the 2000 ms reported below.
  EXPECT_EQ(2u * 8000, expand_->expand_duration_samples());
  expand_->PrepareForNormal();
  EXPECT_EQ(2000, outages_.outages.back());
}

TEST_F(ExpandTest, NoiseFadesOnlyAfterTheLongestConcealment) {
  // Teach the noise model on quiet, flat noise (no VAD running).
  PostDecodeVad vad;
  AudioMultiVector quiet(1, 256);
  uint32_t seed = 1;
  for (int rep = 0; rep < 20 && !bgn_.Initialized(); ++rep) {
    for (size_t i = 0; i < 256; ++i) {
      // The fixed seed gives the same noise on each run. The upper half is used because the low
      // bits of such a generator repeat quickly: seed 1 becomes 1103527590, its upper half is
      // 16838, that modulo 201 is 155, and the first sample is 55.
      seed = seed * 1103515245u + 12345u;
      quiet[0][i] =
          static_cast<int16_t>(static_cast<int>((seed >> 16) % 201) - 100);
    }
    bgn_.Update(quiet, vad);
  }
  ASSERT_TRUE(bgn_.Initialized());
  bgn_.set_mode(BackgroundNoise::kFade);
  Setup(8000, 4000);
  std::vector<int> gains;
  for (int i = 0; i < 1100; ++i) {
    Next();
    // gains[i] is the gain after call i + 1, so gains[199] belongs to the 200th call.
    gains.push_back(bgn_.MuteFactor(0));
  }
  // Rising (or full) through the 200th call; the 201st is the first that
  // sees 200 consecutive expands and fades, down to silence.
  for (size_t i = 1; i < 200; ++i)
    ASSERT_GE(gains[i], gains[i - 1]) << "call " << i + 1;
  EXPECT_GT(gains[199], 0);
  EXPECT_LT(gains[200], gains[199]);
  EXPECT_EQ(0, gains.back());
}

// numpy on the 48 kHz 200 Hz fixture: the concealed pitch and its decay.
TEST_F(ExpandTest, ConcealedPitchAndDecayAt48kHz) {
  TAVO_REQUIRE_PEERS(::test::PyOracle::MissingReason({"numpy"}));
  Setup(48000, 8000);
  std::vector<double> samples;
  std::vector<double> bounds;
  for (int i = 0; i < 12; ++i) {
    const AudioMultiVector& out = *Next();
    for (size_t s = 0; s < out.Size(); ++s)
      samples.push_back(out[0][s]);
    bounds.push_back(double(samples.size()));
  }
  ::test::PyOracle py;
  ASSERT_TRUE(py.Put("x", samples, {int64_t(samples.size())}));
  ASSERT_TRUE(py.Put("b", bounds, {int64_t(bounds.size())}));
  std::string err;
  // The pitch is the strongest autocorrelation peak over the first four blocks. Lags 120 to 479
  // are searched, so the 240-sample period is inside while zero lag and two periods (480) are
  // outside. Energy is a mean square per block, so blocks of different length compare fairly.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "x = np.load('x.npy'); b = np.load('b.npy').astype(int)\n"
             "seg = x[:int(b[3])] - x[:int(b[3])].mean()\n"
             "ac = np.correlate(seg, seg, 'full')[len(seg) - 1:]\n"
             "lo, hi = 48000 // 400, 48000 // 100\n"
             "lag = lo + int(np.argmax(ac[lo:hi]))\n"
             "np.save('f0.npy', np.array([48000.0 / lag]))\n"
             "starts = np.concatenate(([0], b[:-1]))\n"
             "e = np.array([np.mean(x[s:t] ** 2) for s, t in zip(starts, b)])\n"
             "np.save('e.npy', e)\n",
             &err))
      << err;
  const double f0 = py.GetAsDoubles("f0").at(0);
  // The lag is a whole number, so this tolerance admits lags 236 to 244.
  EXPECT_NEAR(200.0, f0, 4.0);
  const std::vector<double> e = py.GetAsDoubles("e");
  ASSERT_EQ(12u, e.size());
  for (size_t i = 3; i < e.size(); ++i)
    EXPECT_LT(e[i], e[i - 1]) << "call " << i + 1;
}

}  // namespace webrtc_qos::expand_test
