#include "apm/audio_effect/delay_effects.h"

#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "apm/audio_processing/common/apm_log.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

std::string g_log;
void CaptureLog(const char* text, int length) {
  g_log.append(text, length);
}

TEST(Au2DelayTest, DelaysAcrossBlocksAndInPlace) {
  auto d = std::make_unique<Au2Delay>();
  AU2_delay_clear(d.get());
  d->channels = 1;
  d->delay_per_channel = 3;
  ASSERT_EQ(0, AU2_delay_cfg(d.get()));
  int16_t a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8}, oa[4], ob[4];
  AU2_delay_proc(d.get(), a, 4, oa);
  AU2_delay_proc(d.get(), b, 4, ob);
  EXPECT_EQ((std::vector<int16_t>{0, 0, 0, 1}),
            std::vector<int16_t>(oa, oa + 4));
  EXPECT_EQ((std::vector<int16_t>{2, 3, 4, 5}),
            std::vector<int16_t>(ob, ob + 4));
  // Blocks shorter than the delay, in place.
  int16_t c[] = {9, 10};
  AU2_delay_proc(d.get(), c, 2, c);
  EXPECT_EQ(6, c[0]);
  EXPECT_EQ(7, c[1]);
  int16_t e[] = {11, 12, 13};
  AU2_delay_proc(d.get(), e, 3, e);
  EXPECT_EQ((std::vector<int16_t>{8, 9, 10}), std::vector<int16_t>(e, e + 3));

  d->delay_per_channel = 60000;
  d->channels = 2;
  EXPECT_EQ(-1, AU2_delay_cfg(d.get()));
  EXPECT_EQ(3, d->tao);
  d->rate = 48000;
  d->delay_ms = 10;
  ASSERT_EQ(0, AU2_delay_timein_cfg(d.get()));
  EXPECT_EQ(960, d->tao);
}

TEST(EchoStageTest, ImpulseDecaysByTheMixEveryDelay) {
  auto e = std::make_unique<EchoStage>();
  EchoStage_Clear(e.get());
  ASSERT_EQ(0, EchoStage_Reset(e.get(), 48000, 0.2f, 0.5f));
  EXPECT_EQ(9600, e->delay);
  std::vector<int16_t> in(30000, 0), out(30000);
  in[100] = 10000;
  const int sizes[] = {480, 2048, 333};  // 2048 runs in two pieces
  size_t at = 0;
  for (int k = 0; at < in.size(); ++k) {
    const int m = std::min<int>(sizes[k % 3], in.size() - at);
    int count = 0;
    EXPECT_EQ(m, EchoStage_Process(e.get(), &in[at], m, &out[at], &count));
    EXPECT_EQ(m, count);
    at += m;
  }
  EXPECT_EQ(5000, out[100]);
  EXPECT_EQ(2500, out[100 + 9600]);
  EXPECT_EQ(1250, out[100 + 19200]);
  EXPECT_EQ(625, out[100 + 28800]);
  int nonzero = 0;
  for (int16_t v : out)
    nonzero += v != 0;
  EXPECT_EQ(4, nonzero);

  // Longest delay accepted; longer refused with the record unchanged.
  EXPECT_EQ(0, EchoStage_Reset(e.get(), 48000, 87176.0f / 48000 + 1e-6f, 0.5f));
  EXPECT_EQ(87176, e->delay);
  EXPECT_EQ(-1, EchoStage_Reset(e.get(), 48000, 2.0f, 0.5f));
  EXPECT_EQ(87176, e->delay);
  // Loud feedback saturates at +-32767.
  ASSERT_EQ(0, EchoStage_Reset(e.get(), 8000, 0.001f, 0.5f));
  std::vector<int16_t> loud(800, -32768), lo(800);
  EchoStage_Process(e.get(), loud.data(), 800, lo.data(), nullptr);
  EXPECT_EQ(-32767, *std::min_element(lo.begin(), lo.end()));
}

TEST(AuReverbTest, ConfigAndDecayOverTheReverbTime) {
  auto r = std::make_unique<AuReverb>();
  AU_reverb_clear(r.get());
  r->rate = 48000;
  r->channels = 2;
  r->ap1_ms = 2.3f;
  r->ap2_ms = 1.2f;
  r->reverb_time_ms = 1300;
  r->dry = 0.0f;
  r->wet = 1.0f;
  ASSERT_EQ(0, AU_reverb_cfg(r.get()));
  EXPECT_FLOAT_EQ(1440, r->comb_delay[0]);
  EXPECT_FLOAT_EQ(1680, r->comb_delay[1]);
  EXPECT_FLOAT_EQ(1920, r->comb_delay[2]);
  EXPECT_FLOAT_EQ(2160, r->comb_delay[3]);
  EXPECT_NEAR(110.4, r->ap_delay[0], 1e-3);
  EXPECT_NEAR(57.6, r->ap_delay[1], 1e-3);

  // Left impulse only: the right channel stays silent; the left decays by
  // about 60 dB over the reverb time.
  const int frames = 48000 * 3 / 2;
  std::vector<int16_t> in(2 * frames, 0), out(2 * frames);
  in[0] = 4000;
  for (int k = 0; k < frames; k += 480)
    ASSERT_EQ(0, AU_reverb_proc(r.get(), &in[2 * k], 960, &out[2 * k]));
  auto rms = [&](int from_ms, int to_ms) {
    double e = 0;
    for (int i = from_ms * 48; i < to_ms * 48; ++i)
      e += static_cast<double>(out[2 * i]) * out[2 * i];
    return sqrt(e / ((to_ms - from_ms) * 48));
  };
  for (int i = 0; i < frames; ++i)
    ASSERT_EQ(0, out[2 * i + 1]) << i;
  const double drop = 20 * log10(rms(50, 150) / rms(1350, 1450));
  EXPECT_NEAR(60, drop, 6);

  g_log.clear();
  ApmLog_SetCallback(&CaptureLog);
  r->ap2_ms = 2.5f;
  EXPECT_EQ(-1, AU_reverb_cfg(r.get()));
  ApmLog_SetCallback(nullptr);
  EXPECT_NE(std::string::npos, g_log.find("mReverb->ap1>mReverb->ap2"));
  r->channels = 3;
  EXPECT_EQ(-1, AU_reverb_proc(r.get(), in.data(), 960, out.data()));
}

TEST(AuEchoTest, ConfigLimitsPlainEchoAndSweptVibrato) {
  auto e = std::make_unique<AuEcho>();
  AU_echo_clear(e.get());
  e->rate = 48000;
  e->channels = 1;
  e->a = 1.0f;
  e->b = 0.0f;
  e->c = 0.0f;
  e->delay_ms = 13;
  e->depth_ms = 11;
  e->mod_hz = 2.461f;
  ASSERT_EQ(0, AU_echo_cfg(e.get()));
  EXPECT_EQ(624, e->delay);
  EXPECT_FLOAT_EQ(528, e->gen.amplitude);

  // Impulses every 100 ms come out 96..1152 samples later, once each.
  const int n = 48000;
  std::vector<int16_t> in(n, 0), out(n);
  for (int i = 0; i < n; i += 4800)
    in[i] = 10000;
  for (int k = 0; k < n; k += 480)
    ASSERT_EQ(0, AU_echo_proc(e.get(), &in[k], 480, &out[k]));
  int min_lag = 1 << 30, max_lag = 0, hits = 0;
  for (int i = 0; i < n; ++i) {
    if (out[i] == 0)
      continue;
    const int lag = i % 4800;
    min_lag = std::min(min_lag, lag);
    max_lag = std::max(max_lag, lag);
    hits += out[i];
  }
  EXPECT_GE(min_lag, 96);
  EXPECT_LE(max_lag, 1152);
  EXPECT_LT(min_lag, 400);  // the sweep reaches both ends within a second
  EXPECT_GT(max_lag, 900);

  // Plain echo: x + a * (x[t - D] + b * w[t - D]).
  AU_echo_clear(e.get());
  e->depth_ms = 0;
  e->a = 0.5f;
  e->b = 0.5f;
  e->delay_ms = 10;
  ASSERT_EQ(0, AU_echo_cfg(e.get()));
  std::fill(in.begin(), in.end(), 0);
  in[10] = 8000;
  for (int k = 0; k < n; k += 480)
    AU_echo_proc(e.get(), &in[k], 480, &out[k]);
  EXPECT_EQ(8000, out[10]);
  EXPECT_EQ(4000, out[490]);
  EXPECT_EQ(2000, out[970]);
  EXPECT_EQ(1000, out[1450]);

  // Limits: D above 13439, or D plus the sweep beyond the history.
  e->delay_ms = 280;  // 13440 samples
  EXPECT_EQ(-1, AU_echo_cfg(e.get()));
  e->delay_ms = 279;  // 13392
  e->depth_ms = 25;   // + 1200
  EXPECT_EQ(-1, AU_echo_cfg(e.get()));
  e->depth_ms = 0;
  EXPECT_EQ(0, AU_echo_cfg(e.get()));
  EXPECT_EQ(13392, e->delay);
}

}  // namespace

}  // namespace webrtc
