#include "rqse/neteq/background_noise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/comfort_noise.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/post_decode_vad.h"
#include "rqse/neteq/sync_buffer.h"
#include "testing/log_recorder.h"

namespace webrtc_qos::background_noise_test {

// Deterministic white noise of roughly `amplitude` RMS.
std::vector<int16_t> WhiteNoise(size_t n, int amplitude, uint32_t seed) {
  std::vector<int16_t> v(n);
  for (auto& s : v) {
    seed = seed * 1664525u + 1013904223u;
    int u = static_cast<int>(seed >> 16) - 32768;  // uniform, RMS ~ 18919
    s = static_cast<int16_t>(u * amplitude / 18919);
  }
  return v;
}

std::vector<int16_t> Tone(size_t n, double amplitude, double hz, int fs) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * i / fs));
  return v;
}

std::unique_ptr<AudioMultiVector> Mono(const std::vector<int16_t>& x) {
  auto m = std::make_unique<AudioMultiVector>(1);
  m->AppendInterleaved(x.data(), x.size());
  return m;
}

bool AtReset(const BackgroundNoise& bgn) {
  const int16_t* f = bgn.Filter(0);
  bool flat = f[0] == 4096;
  for (size_t i = 1; i <= BackgroundNoise::kMaxLpcOrder; ++i)
    flat = flat && f[i] == 0;
  return flat && !bgn.Initialized() && bgn.Energy(0) == 2500 &&
         bgn.Scale(0) == 20000 && bgn.ScaleShift(0) == 24;
}

TEST(BackgroundNoiseTest, SpeechLeavesEverythingAlone) {
  BackgroundNoise bgn(1);
  PostDecodeVad vad;
  vad.Enable();
  // Loud voiced sound at 8 kHz: the detector calls it speech.
  std::vector<int16_t> x(480);
  for (size_t i = 0; i < x.size(); ++i)
    for (int h = 1; h <= 6; ++h)
      x[i] += static_cast<int16_t>(
          3000 * std::sin(2 * M_PI * 150.0 * h * i / 8000 + h) / h);
  vad.Update(x.data(), x.size(), 0, false, 8000);
  ASSERT_TRUE(vad.running());
  ASSERT_TRUE(vad.active_speech());
  bgn.Update(*Mono(x), vad);
  EXPECT_TRUE(AtReset(bgn));
  EXPECT_EQ(500000, bgn.EnergyUpdateThreshold(0));
}

TEST(BackgroundNoiseTest, LoudInputWithoutVadOnlyRaisesThreshold) {
  BackgroundNoise bgn(1);
  PostDecodeVad vad;                                 // not running
  const auto loud = Mono(WhiteNoise(256, 3000, 1));  // energy ~9e6
  double previous = bgn.EnergyUpdateThreshold(0);
  for (int call = 0; call < 50; ++call) {
    bgn.Update(*loud, vad);
    const double now = bgn.EnergyUpdateThreshold(0);
    EXPECT_NEAR(now / previous, 1.0035, 0.0002) << "call " << call;
    previous = now;
  }
  EXPECT_TRUE(AtReset(bgn));
}

TEST(BackgroundNoiseTest, ColouredSignalMovesOnlyThreshold) {
  BackgroundNoise bgn(1);
  PostDecodeVad vad;
  // A pure tone is perfectly predictable: its residual is far below the
  // flatness bound, so it is not taken as noise.
  const auto tone = Mono(Tone(256, 300, 440, 8000));
  bgn.Update(*tone, vad);
  EXPECT_LT(bgn.EnergyUpdateThreshold(0), 500000);
  EXPECT_GT(bgn.EnergyUpdateThreshold(0), 30000);  // ~300^2 / 2
  EXPECT_TRUE(AtReset(bgn));
}

TEST(BackgroundNoiseTest, QuietFlatNoiseIsLearnedAndReadThroughSource) {
  BackgroundNoise bgn(2);
  PostDecodeVad vad;
  AudioMultiVector in(2);
  const auto a = WhiteNoise(300, 200, 7), b = WhiteNoise(300, 400, 9);
  std::vector<int16_t> inter;
  for (size_t i = 0; i < a.size(); ++i) {
    inter.push_back(a[i]);
    inter.push_back(b[i]);
  }
  in.AppendInterleaved(inter.data(), inter.size());
  bgn.Update(in, vad);
  const NoiseLevelSource& source = bgn;
  ASSERT_TRUE(source.initialized());
  EXPECT_NEAR(source.Energy(0), 200 * 200, 200 * 200 * 0.3);
  EXPECT_NEAR(source.Energy(1), 400 * 400, 400 * 400 * 0.3);
  EXPECT_EQ(bgn.Energy(0), bgn.EnergyUpdateThreshold(0));
  EXPECT_EQ(4096, bgn.Filter(0)[0]);
  // The filter state is the channel's last samples.
  for (size_t i = 0; i < BackgroundNoise::kMaxLpcOrder; ++i)
    EXPECT_EQ(a[a.size() - 8 + i], bgn.FilterState(0)[i]);
  // sqrt of the normalised residual energy: in [2^14, 2^15).
  EXPECT_GE(bgn.Scale(0), 1 << 14);
  const int16_t big[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  bgn.SetFilterState(1, big, 12);  // copies 8
  EXPECT_EQ(8, bgn.FilterState(1)[7]);
  bgn.Reset();
  EXPECT_TRUE(AtReset(bgn));
}

TEST(ComfortNoiseDecoderTest, EnergyTableRounding) {
  EXPECT_EQ(1081109975, ComfortNoiseDecoder::EnergyOfLevel(0));
  EXPECT_EQ(541838517, ComfortNoiseDecoder::EnergyOfLevel(3));
  EXPECT_EQ(108110997, ComfortNoiseDecoder::EnergyOfLevel(10));
  EXPECT_EQ(1, ComfortNoiseDecoder::EnergyOfLevel(93));
  for (int i : {1, 20, 50, 80})
    EXPECT_EQ(std::llround(1081109975.0 * std::pow(10.0, -i / 10.0)),
              ComfortNoiseDecoder::EnergyOfLevel(i));
}

TEST(ComfortNoiseDecoderTest, SidParsing) {
  ComfortNoiseDecoder cng;
  // 13 bytes: signed Q7 coefficients.
  uint8_t full[13] = {20, 0x80, 0x7F, 0x01, 0xFF};
  cng.UpdateFromSid(full, sizeof(full));
  EXPECT_EQ(12u, cng.order());
  const int32_t t20 = ComfortNoiseDecoder::EnergyOfLevel(20);
  EXPECT_EQ((t20 >> 1) + (t20 >> 3), cng.target_energy());
  EXPECT_EQ(-32768, cng.target_reflection()[0]);
  EXPECT_EQ(32512, cng.target_reflection()[1]);
  EXPECT_EQ(256, cng.target_reflection()[2]);
  EXPECT_EQ(-256, cng.target_reflection()[3]);
  EXPECT_EQ(0, cng.target_reflection()[4]);
  // 6 bytes: five offset-127 coefficients, the rest zero.
  uint8_t short_sid[6] = {127, 127, 0, 254, 128, 126};
  cng.UpdateFromSid(short_sid, sizeof(short_sid));
  EXPECT_EQ(5u, cng.order());
  const int16_t want[12] = {0, -127 * 256, 127 * 256, 256, -256};
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(want[i], cng.target_reflection()[i]) << i;
  // Level 127 reads as 93.
  const int32_t t93 = ComfortNoiseDecoder::EnergyOfLevel(93);
  EXPECT_EQ((t93 >> 1) + (t93 >> 3), cng.target_energy());

  // An empty SID carries no level: ignored with an error line.
  test::LogRecorder log(rtc::LS_ERROR);
  cng.UpdateFromSid(full, 0);
  EXPECT_EQ(1, log.Count("<RQSE> ComfortNoiseDecoder: empty SID ignored"));
  EXPECT_EQ(5u, cng.order());
  EXPECT_EQ(want[1], cng.target_reflection()[1]);
}

double SteadyLevelDb(int level) {
  ComfortNoiseDecoder cng;
  uint8_t sid[6] = {static_cast<uint8_t>(level), 127, 127, 127, 127, 127};
  cng.UpdateFromSid(sid, sizeof(sid));
  int16_t out[640];
  double sum = 0;
  size_t count = 0;
  for (int frame = 0; frame < 60; ++frame) {
    EXPECT_TRUE(cng.Generate(out, 640, frame == 0));
    if (frame < 20)
      continue;  // let the smoothing settle
    for (int16_t s : out)
      sum += static_cast<double>(s) * s;
    count += 640;
  }
  return 10 * std::log10(sum / count + 1e-9);
}

TEST(ComfortNoiseDecoderTest, GenerateLimitAndLevelSteps) {
  ComfortNoiseDecoder cng;
  int16_t out[641];
  EXPECT_FALSE(cng.Generate(out, 641, true));
  EXPECT_TRUE(cng.Generate(out, 640, true));
  // Each SID level is 1 dB of output power, down to level 72. Quieter
  // levels leave a smoothed energy below about 40, whose integer square
  // root takes only the values 6 to 0: their steps are 0 or 1.5 to 5 dB,
  // and from level 85 the noise is silent.
  double prev = SteadyLevelDb(20);
  for (int level = 21; level <= 72; ++level) {
    const double now = SteadyLevelDb(level);
    EXPECT_NEAR(prev - now, 1.0, 0.5) << "level " << level;
    prev = now;
  }
  // The loudest level with a flat filter saturates the gain rather than
  // wrapping it to something quiet.
  EXPECT_GT(SteadyLevelDb(0), SteadyLevelDb(5));
}

// Welch periodogram (256-point, Hann) of the settled output against the
// one-pole model the SID describes: band powers within 1.5 dB.
TEST(ComfortNoiseDecoderTest, SpectrumFollowsTheModel) {
  ComfortNoiseDecoder cng;
  // First coefficient 64 / 127 -> k = 0.5 (Q15 16384); a1 = k.
  const uint8_t sid[6] = {40, 191, 127, 127, 127, 127};
  cng.UpdateFromSid(sid, sizeof(sid));
  std::vector<int16_t> x;
  int16_t frame[640];
  for (int f = 0; f < 60; ++f) {
    ASSERT_TRUE(cng.Generate(frame, 640, f == 0));
    if (f >= 20)
      x.insert(x.end(), frame, frame + 640);
  }
  constexpr size_t kN = 256;
  std::vector<double> psd(kN / 2 + 1, 0.0);
  for (size_t start = 0; start + kN <= x.size(); start += kN / 2) {
    for (size_t k = 0; k <= kN / 2; ++k) {
      double re = 0, im = 0;
      for (size_t n = 0; n < kN; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / kN);
        re += w * x[start + n] * std::cos(2 * M_PI * k * n / kN);
        im -= w * x[start + n] * std::sin(2 * M_PI * k * n / kN);
      }
      psd[k] += re * re + im * im;
    }
  }
  auto band = [&](size_t lo, size_t hi, bool model) {
    double sum = 0;
    for (size_t k = lo; k <= hi; ++k) {
      const double w = M_PI * k / (kN / 2);
      sum += model ? 1.0 / (1.25 + std::cos(w)) : psd[k];  // |1+0.5e^-jw|^2
    }
    return sum;
  };
  const double measured =
      10 * std::log10(band(100, 127, false) / band(1, 28, false));
  const double model =
      10 * std::log10(band(100, 127, true) / band(1, 28, true));
  EXPECT_GT(model, 5.0);
  EXPECT_NEAR(measured, model, 1.5);
}

// Stands in for the decoder database: one comfort-noise type, 13.
class OneCngType : public ComfortNoiseDecoderSource {
 public:
  int SetActiveCngDecoder(uint8_t payload_type) override {
    if (payload_type != 13)
      return -1;
    active_ = &decoder_;
    return 0;
  }
  ComfortNoiseDecoder* GetActiveCngDecoder() override { return active_; }

 private:
  ComfortNoiseDecoder decoder_;
  ComfortNoiseDecoder* active_ = nullptr;
};

TEST(ComfortNoiseTest, ResultCodesAndFadeIn) {
  OneCngType db;
  SyncBuffer sync(1, 200);
  const auto history = Tone(200, 10000, 300, 16000);
  sync.Append(*Mono(history));
  ComfortNoise cn(16000, &db, &sync);
  test::LogRecorder log(rtc::LS_ERROR);

  AudioMultiVector stereo(2);
  EXPECT_EQ(ComfortNoise::kMultiChannelNotSupported, cn.Generate(160, &stereo));
  EXPECT_EQ(1, log.Count("<RQSE> No multi-channel support"));
  AudioMultiVector out(1);
  EXPECT_EQ(ComfortNoise::kUnknownPayloadType, cn.Generate(160, &out));
  const uint8_t sid[6] = {30, 127, 127, 127, 127, 127};
  EXPECT_EQ(ComfortNoise::kUnknownPayloadType, cn.UpdateFromSid(0, sid, 6));
  ASSERT_EQ(ComfortNoise::kOK, cn.UpdateFromSid(13, sid, 6));

  // Too long for the decoder: silence of the requested length.
  EXPECT_EQ(ComfortNoise::kInternalError, cn.Generate(700, &out));
  EXPECT_EQ(700u, out.Size());
  for (size_t i = 0; i < out.Size(); ++i)
    ASSERT_EQ(0, out[0][i]);
  EXPECT_EQ(1, log.Count("<RQSE> ComfortNoiseDecoder::Genererate failed to "
                         "generate comfort noise"));
  // Nothing of the sync buffer was touched so far.
  std::vector<int16_t> before(200);
  sync[0].CopySamples(200, 0, before.data());
  EXPECT_EQ(history, before);

  // First call: 10 overlap samples (16 kHz / 1600) fade into the sync
  // buffer's end and leave the output's front.
  AudioMultiVector first(1);
  ASSERT_EQ(ComfortNoise::kOK, cn.Generate(160, &first));
  EXPECT_EQ(160u, first.Size());
  std::vector<int16_t> after(200);
  sync[0].CopySamples(200, 0, after.data());
  EXPECT_TRUE(
      std::equal(history.begin(), history.begin() + 190, after.begin()));
  EXPECT_NE(history[199], after[199]);
  // The faded end is quieter than the loud tone was.
  int old_peak = 0, new_peak = 0;
  for (size_t i = 195; i < 200; ++i) {
    old_peak = std::max(old_peak, std::abs(int{history[i]}));
    new_peak = std::max(new_peak, std::abs(int{after[i]}));
  }
  EXPECT_LT(new_peak, old_peak);
  // Later calls: exactly the requested length, the sync buffer left alone.
  AudioMultiVector next(1);
  ASSERT_EQ(ComfortNoise::kOK, cn.Generate(160, &next));
  EXPECT_EQ(160u, next.Size());
  std::vector<int16_t> again(200);
  sync[0].CopySamples(200, 0, again.data());
  EXPECT_EQ(after, again);
}

}  // namespace webrtc_qos::background_noise_test
