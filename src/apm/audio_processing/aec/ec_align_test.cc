#include "apm/audio_processing/aec/ec_align.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/temp_dir.h"

namespace webrtc {

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
constexpr int kHopSamples = 185;  // 64 analysis samples at 5535 Hz

std::unique_ptr<EcAlign> MakeAligner(int preset,
                                     int margin_ms,
                                     int rate = kRate,
                                     int frame = kFrame) {
  auto a = std::make_unique<EcAlign>();
  a->orisamplerate = rate;
  a->tbiFs = rate;
  a->preset = preset;
  a->usebufrear = 0;
  a->framelen = frame;
  a->marginms = margin_ms;
  ECAlign_cfg(a.get());
  ECAlign_reset(a.get());
  return a;
}

// About 20 s of espeak-ng speech at 16 kHz; empty when the tools are
// missing. Synthetic speech repeats a word bit for bit, which real talkers
// never do: the text has no phrase repeated within the search range.
const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> speech = [] {
    std::vector<int16_t> out;
    if (system("command -v espeak-ng >/dev/null 2>&1 && "
               "command -v sox >/dev/null 2>&1") != 0)
      return out;
    test::ScopedTempDir dir;
    const std::string wav = dir.path() + "/s.wav";
    const std::string raw = dir.path() + "/s.raw";
    const std::string cmd =
        "espeak-ng -s 165 -w " + wav +
        " 'Please call Stella. Ask her to bring these things with her from "
        "the store: six spoons of fresh snow peas, five thick slabs of blue "
        "cheese, and maybe a snack for her brother Bob. We also need a small "
        "plastic snake and a big toy frog for the kids. She can scoop these "
        "things into three red bags, and we will go meet her Wednesday at "
        "the train station.' >/dev/null 2>&1 && "
        "sox -q -R " +
        wav + " -r 16000 -c 1 -b 16 -e signed-integer " + raw +
        " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
      return out;
    const std::string bytes = test::ReadFileToString(raw);
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] =
          static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                               (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return out;
  }();
  return speech;
}

double Rms(const std::vector<int16_t>& x) {
  double e = 0;
  for (int16_t v : x)
    e += static_cast<double>(v) * v;
  return sqrt(e / std::max<size_t>(1, x.size()));
}

// near[t] = far[t - delay(t)] plus white noise 30 dB below the speech.
std::vector<int16_t> Near(const std::vector<int16_t>& far,
                          int delay_ms,
                          int later_delay_ms = -1,
                          int change_at_ms = -1) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const float noise = static_cast<float>(Rms(far) * pow(10.0, -30.0 / 20));
  std::vector<int16_t> near(far.size());
  for (size_t t = 0; t < far.size(); ++t) {
    const bool later =
        change_at_ms >= 0 && t >= static_cast<size_t>(change_at_ms) * 16;
    const size_t d =
        static_cast<size_t>(later ? later_delay_ms : delay_ms) * kRate / 1000;
    const float v = (t >= d ? far[t - d] : 0) + noise * g(rng);
    near[t] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  return near;
}

struct AlignRun {
  std::vector<float> delays;  // one per frame
  std::vector<int16_t> aligned;
};

AlignRun Align(EcAlign* a,
               const std::vector<int16_t>& far,
               const std::vector<int16_t>& near) {
  AlignRun r;
  const size_t frames = far.size() / kFrame;
  r.aligned.resize(frames * kFrame);
  for (size_t k = 0; k < frames; ++k) {
    ECAlign_profar(a, far.data() + k * kFrame, kFrame);
    r.delays.push_back(ECAlign_pronear(a, r.aligned.data() + k * kFrame, kFrame,
                                       near.data() + k * kFrame, kFrame));
  }
  return r;
}

// Lag (samples) at which the near stream best matches the aligned far
// stream over [from, to), searched within +-max_lag.
int BestLag(const std::vector<int16_t>& aligned,
            const std::vector<int16_t>& near,
            size_t from,
            size_t to,
            int max_lag) {
  int best = 0;
  double best_c = -1e300;
  for (int lag = -max_lag; lag <= max_lag; lag += 4) {
    double c = 0;
    for (size_t t = from; t < to; ++t)
      c += static_cast<double>(aligned[t]) * near[t + lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

struct DelayCase {
  int preset;
  int delay_ms;
  int margin_ms;
};

TEST(EcAlignTest, FindsTheDelayAndAlignsTheFarEnd) {
  const std::vector<int16_t>& speech = Speech();
  if (speech.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  ASSERT_GT(speech.size(), static_cast<size_t>(kRate * 11));
  const DelayCase kCases[] = {
      {0, 120, 0}, {0, 400, 0}, {1, 1500, 0}, {0, 120, 30}};
  for (const DelayCase& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "preset " << c.preset << ", " << c.delay_ms
                 << " ms, margin " << c.margin_ms);
    // 6 s of speech after the estimate is due.
    const size_t seconds = 9 + (c.delay_ms > 1000 ? 2 : 0);
    const std::vector<int16_t> far(speech.begin(),
                                   speech.begin() + seconds * kRate);
    auto a = MakeAligner(c.preset, c.margin_ms);
    const std::vector<int16_t> near = Near(far, c.delay_ms);
    const AlignRun r = Align(a.get(), far, near);
    // From 3 s of speech on the estimate holds (speech starts at once; the
    // 1.5 s delay adds its own wait before the echo starts).
    const size_t settled = (3000 + (c.delay_ms > 1000 ? c.delay_ms : 0)) / 10;
    size_t off = 0, first_off = 0;
    for (size_t k = settled; k < r.delays.size(); ++k) {
      if (fabsf(r.delays[k] - c.delay_ms) > 12 && off++ == 0)
        first_off = k;
    }
    // Preset 1 takes every usable match: over noise draws, up to 2 % of its
    // estimates are single-call jumps to a chance match. The consistency
    // rules of the other presets allow none.
    const size_t allowed = c.preset == 1 ? (r.delays.size() - settled) / 20 : 0;
    EXPECT_LE(off, allowed) << "first at frame " << first_off;
    EXPECT_NEAR(c.delay_ms, r.delays.back(), 12);
    // The aligned far frame leads the near frame by the margin.
    const int lag = BestLag(r.aligned, near, settled * kFrame,
                            r.aligned.size() - 1000, 1000);
    EXPECT_NEAR(c.margin_ms * kRate / 1000, lag, kHopSamples);
    if (c.preset == 1) {
      EXPECT_EQ(0, a->est1.fp.consistent);
    }
  }
}

TEST(EcAlignTest, FollowsADelayChangeWithinFiveSeconds) {
  const std::vector<int16_t>& far = Speech();
  if (far.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  ASSERT_GT(far.size(), static_cast<size_t>(kRate * 12));
  auto a = MakeAligner(0, 0);
  const int change_ms = 5000;
  const std::vector<int16_t> near = Near(far, 120, 300, change_ms);
  const AlignRun r = Align(a.get(), far, near);
  EXPECT_NEAR(120, r.delays[change_ms / 10 - 1], 12);
  // The last frame off by more than 12 ms ends the change-over.
  size_t last_off = change_ms / 10;
  for (size_t k = change_ms / 10; k < r.delays.size(); ++k) {
    if (fabsf(r.delays[k] - 300) > 12)
      last_off = k;
  }
  const int follow_ms = static_cast<int>(last_off + 1) * 10 - change_ms;
  RecordProperty("follow_ms", follow_ms);
  EXPECT_LE(follow_ms, 5000);
  const size_t followed = (change_ms + 5000) / 10;
  ASSERT_LT(followed * kFrame + 20000, r.aligned.size());
  const int lag = BestLag(r.aligned, near, followed * kFrame,
                          r.aligned.size() - 1000, 1000);
  EXPECT_NEAR(0, lag, kHopSamples);
}

// Capture stalls for 300 ms and loses those near frames, while the far end
// keeps coming: the waiting far frames hold the near end's echo, so
// estimator 2 releases them and the output stays aligned.
TEST(EcAlignTest, ReleasesFarFramesAfterLostNearFrames) {
  const std::vector<int16_t>& speech = Speech();
  if (speech.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const std::vector<int16_t> far(speech.begin(), speech.begin() + 12 * kRate);
  const std::vector<int16_t> near = Near(far, 120);
  auto a = MakeAligner(0, 0);
  const size_t frames = far.size() / kFrame;
  const size_t stall_at = 300, lost = 30;
  std::vector<int16_t> aligned, delivered_near;
  std::vector<int16_t> out(kFrame);
  size_t next_far = 0;
  size_t released_at = 0;
  for (size_t k = 0; k + lost < frames; ++k) {
    const size_t n = k < stall_at ? k : k + lost;  // near frame delivered
    for (; next_far <= n; ++next_far)
      ECAlign_profar(a.get(), far.data() + next_far * kFrame, kFrame);
    ECAlign_pronear(a.get(), out.data(), kFrame, near.data() + n * kFrame,
                    kFrame);
    if (a->realign_state == kAlignReleasedNear && released_at == 0)
      released_at = k;
    aligned.insert(aligned.end(), out.begin(), out.end());
    delivered_near.insert(delivered_near.end(), near.begin() + n * kFrame,
                          near.begin() + (n + 1) * kFrame);
  }
  ASSERT_GT(released_at, stall_at);
  EXPECT_LT(a->release_buffer.count, 2 * kFrame);
  // Aligned from the release on, not only once estimator 1 realigns.
  EXPECT_NEAR(0,
              BestLag(aligned, delivered_near, released_at * kFrame,
                      (released_at + 12) * kFrame, 1000),
              kHopSamples);
  const size_t from = (stall_at + 300) * kFrame;
  EXPECT_NEAR(
      0, BestLag(aligned, delivered_near, from, aligned.size() - 1000, 1000),
      kHopSamples);
}

TEST(EcAlignTest, NoFarFrameYetGivesZerosAndMinus123) {
  auto a = MakeAligner(0, 30);
  std::vector<int16_t> near(kFrame, 1000), out(kFrame, 5);
  EXPECT_FLOAT_EQ(-123.0f, ECAlign_pronear1(a.get(), out.data(), kFrame,
                                            near.data(), kFrame));
  EXPECT_EQ(std::vector<int16_t>(kFrame, 0), out);
  EXPECT_EQ(1, a->near_calls);
  // Once a far frame arrived, a near frame before any delay is known gives
  // -2345.6.
  std::vector<int16_t> far(kFrame, 100);
  ECAlign_profar1(a.get(), far.data(), kFrame);
  EXPECT_FLOAT_EQ(-2345.6f, ECAlign_pronear1(a.get(), out.data(), kFrame,
                                             near.data(), kFrame));
}

TEST(EcAlignTest, PresetOutsideZeroToThreeIsRefused) {
  auto a = MakeAligner(0, 30);
  EXPECT_EQ(17600, a->remainlen);
  for (int bad : {-1, 4, 100}) {
    EXPECT_EQ(-2, ECAlign_SetPreset(a.get(), bad));
    EXPECT_EQ(0, a->preset);
    EXPECT_EQ(0, a->est1.preset);
    EXPECT_EQ(1000, a->est1.fp.max_delay_ms);
  }
  EXPECT_EQ(0, ECAlign_SetPreset(a.get(), 3));
  EXPECT_EQ(3, a->est2.preset);
  EXPECT_EQ(1800, a->est1.fp.max_delay_ms);
  EXPECT_EQ(30400, a->remainlen);
}

class EcAlignDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EcAlignDeathTest, BrokenPreconditionsStop) {
  EXPECT_DEATH(MakeAligner(0, 51),
               "mAlign->marginms >= 0 && mAlign->marginms <= 50");
  EXPECT_DEATH(MakeAligner(0, -1),
               "mAlign->marginms >= 0 && mAlign->marginms <= 50");
  // 1.9 s at 48 kHz does not fit the far buffer.
  EXPECT_DEATH(MakeAligner(1, 30, 48000, 480), "mAlign->remainlen < BUFFLEN");
  {
    auto a = std::make_unique<EcAlign>();
    a->orisamplerate = 100;
    a->tbiFs = 16000;
    a->framelen = 1;
    EXPECT_DEATH(ECAlign_cfg(a.get()),
                 "mAlign->remainlen > mAlign->tbiFs\\*0.02");
  }
  auto a = MakeAligner(0, 30);
  std::vector<int16_t> x(kFrame * 2, 0), out(kFrame * 2);
  EXPECT_DEATH(ECAlign_profar(a.get(), x.data(), kFrame - 1),
               "mAlign->framelen == farlen");
  EXPECT_DEATH(ECAlign_profar1(a.get(), x.data(), kFrame + 1),
               "mAlign->framelen == farlen");
  a->usebufrear = 2;
  EXPECT_DEATH(ECAlign_profar(a.get(), x.data(), kFrame),
               "mAlign->usebufrear == 1 \\|\\| mAlign->usebufrear == 0");
  a->usebufrear = 1;
  ECAlign_profar1(a.get(), x.data(), kFrame);
  EXPECT_DEATH(
      ECAlign_pronear1(a.get(), out.data(), kFrame, x.data(), kFrame + 1),
      "mAlign->framelen == nearlen");
  EXPECT_DEATH(
      ECAlign_pronear1(a.get(), out.data(), kFrame - 1, x.data(), kFrame),
      "mAlign->framelen == faralignedpcmlen");
}

}  // namespace

}  // namespace webrtc
