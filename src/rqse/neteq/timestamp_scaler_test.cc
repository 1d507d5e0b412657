/*
 * Unit tests for the timestamp scaler, the buffer level filter, the post-decode voice detector and
 * the tick timer. The scaler runs against a fixed table of payload types, and its expectations
 * depend on their order, because a scaled call moves the references that the next one starts from.
 * The detector test feeds synthetic speech and compares the outcome with a detector driven
 * directly.
 */
#include "rqse/neteq/timestamp_scaler.h"

#include <cmath>
#include <map>
#include <vector>

#include "base/audio/vad.h"
#include "gtest/gtest.h"
#include "rqse/neteq/buffer_level_filter.h"
#include "rqse/neteq/post_decode_vad.h"
#include "rqse/neteq/tick_timer.h"

namespace webrtc_qos::timestamp_scaler_test {

class FakeRates : public DecoderRateSource {
 public:
  FakeRates() {
    rates_[0] = {8000, 8000, false, false};   // PCMU
    rates_[9] = {16000, 8000, false, false};  // G.722
    rates_[13] = {8000, 8000, true, false};   // comfort noise
    rates_[101] = {8000, 8000, false, true};  // DTMF
    rates_[111] = {48000, 0, false, false};   // clock rate unset
  }
  const DecoderRates* GetDecoderRates(uint8_t pt) const override {
    auto it = rates_.find(pt);
    return it == rates_.end() ? nullptr : &it->second;
  }

 private:
  std::map<uint8_t, DecoderRates> rates_;
};

TEST(TimestampScalerTest, ScalesG722AndKeepsThePairAcrossDtmf) {
  FakeRates rates;
  TimestampScaler s(rates);
  EXPECT_EQ(5000u, s.ToInternal(5000, 77));  // unknown: unchanged
  EXPECT_EQ(5000u, s.ToInternal(5000, 0));   // equal rates: unchanged
  // The unset clock rate falls back on the 48000 sample rate, so the pair is equal and nothing is
  // scaled.
  EXPECT_EQ(5000u, s.ToInternal(5000, 111));
  EXPECT_EQ(1000u, s.ToInternal(1000, 9));
  EXPECT_EQ(1320u, s.ToInternal(1160, 9));
  // DTMF and comfort noise keep G.722's pair.
  EXPECT_EQ(1640u, s.ToInternal(1320, 101));
  EXPECT_EQ(1960u, s.ToInternal(1480, 13));
  EXPECT_EQ(1480u, s.ToExternal(1960));
  // A timestamp behind the reference works as well: 1800 - 1960 is -160, halved to -80, and 1480 -
  // 80 gives 1400.
  EXPECT_EQ(1400u, s.ToExternal(1800));
  // Across the 32-bit wrap.
  s.Reset();
  EXPECT_EQ(0xFFFFFF00u, s.ToInternal(0xFFFFFF00u, 9));
  EXPECT_EQ(0x00000200u, s.ToInternal(0x00000080u, 9));  // +0x180 x 2
}

TEST(BufferLevelFilterTest, UpdatesAndTimeStretchCorrection) {
  BufferLevelFilter f;
  f.Update(2, 0, 480);
  EXPECT_EQ(6, f.FilteredLevel());  // (256 - 253) * 2
  BufferLevelFilter g;
  for (int i = 0; i < 200; ++i)
    g.Update(4, 0, 480);
  const int before = g.FilteredLevel();
  g.Update(4, 480, 480);  // a 480-sample accelerate: one packet less
  // In units of 1/256 packet, the old level keeps the weight 253/256, four packets add 3 * 4, and
  // 480 removed samples at 480 per packet take off 256.
  EXPECT_EQ(((253 * before) >> 8) + 3 * 4 - 256, g.FilteredLevel());
  g.Update(0, 1 << 30, 1);  // never below 0
  EXPECT_EQ(0, g.FilteredLevel());
  g.Update(0, -480, 480);  // preemptive expand raises it
  EXPECT_EQ(256, g.FilteredLevel());
  const struct {
    int target, factor;
  } kTargets[] = {{0, 251}, {1, 251}, {3, 252}, {7, 253}, {8, 254}};
  for (const auto& t : kTargets) {
    BufferLevelFilter h;
    h.SetTargetLevel(t.target);
    // The level starts at 0, so one update with 100 packets shows the factor directly: for target
    // 0, (256 - 251) * 100 is 500.
    h.Update(100, 0, 0);
    EXPECT_EQ((256 - t.factor) * 100, h.FilteredLevel()) << t.target;
  }
}

std::vector<int16_t> Voiced(size_t n, int fs) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    double x = 0;
    for (int h = 1; h <= 10; ++h)
      x += std::sin(2 * M_PI * 140.0 * h * i / fs) / h;
    // The ten weights 1/h sum to less than 2.93, so the peak stays below 14,650 and fits 16 bits.
    v[i] = static_cast<int16_t>(5000 * x);
  }
  return v;
}

TEST(PostDecodeVadTest, FramesSidPauseAndRestart) {
  PostDecodeVad vad;
  const auto x = Voiced(960, 48000);
  vad.Update(x.data(), x.size(), 0, false, 48000);  // not enabled
  EXPECT_FALSE(vad.running());
  vad.Enable();
  ASSERT_TRUE(vad.running());
  vad.Update(x.data(), x.size(), 0, false, 48000);
  // 960 samples at 48 kHz: no 30 ms frame, one 20 ms frame; the same as a
  // fresh detector on that frame.
  VadInst* ref = VadCreate();
  VadInit(ref);
  VadSetMode(ref, 0);
  int16_t level = 0;
  const int r = VadProcess(ref, 48000, x.data(), 960, &level);
  VadFree(ref);
  EXPECT_EQ(r == 1, vad.active_speech());
  EXPECT_EQ(level, vad.max_vad_level());
  EXPECT_GT(level, 0);

  vad.Update(x.data(), x.size(), 0, /*sid_frame=*/true, 48000);
  EXPECT_FALSE(vad.running());
  EXPECT_TRUE(vad.active_speech());
  EXPECT_EQ(0, vad.max_vad_level());
  // These are 2999 calls without a SID frame, one short of the restart.
  for (int i = 1; i < 3000; ++i)
    vad.Update(nullptr, 0, 0, false, 48000);
  EXPECT_FALSE(vad.running());
  vad.Update(nullptr, 0, 0, false, 48000);  // the 3000th
  EXPECT_TRUE(vad.running());
  // A rate the detector refuses: analysed as nothing.
  const auto y = Voiced(441, 44100);
  vad.Update(y.data(), y.size(), 0, false, 44100);
  EXPECT_FALSE(vad.active_speech());
  EXPECT_EQ(0, vad.max_vad_level());
  vad.Disable();
  EXPECT_FALSE(vad.running());
}

TEST(TickTimerTest, StopwatchAndCountdownFollowTicks) {
  TickTimer t;
  auto sw = t.GetNewStopwatch();
  auto cd = t.GetNewCountdown(6);
  t.Increment(5);
  EXPECT_EQ(5u, sw->ElapsedTicks());
  // Five ticks read as 50 ms, so a tick stands for 10 ms.
  EXPECT_EQ(50u, sw->ElapsedMs());
  EXPECT_FALSE(cd->Finished());
  // The sixth tick ends the countdown of 6; Increment without an argument adds one.
  t.Increment();
  EXPECT_TRUE(cd->Finished());
}

}  // namespace webrtc_qos::timestamp_scaler_test
