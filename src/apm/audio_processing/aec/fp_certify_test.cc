/*
 * Checks fingerprint delay measurement and leak detection in two ways: by running synthetic audio
 * through the real calls, and by writing a matcher's state directly and looking at one decision.
 * MakeEstimator and Babble serve the audio tests, while SeamMatcher builds histories with chosen
 * Hamming distances, so a single near call meets a known set of candidates. Setup order matters:
 * settings are written first, then the configuring call, then the reset, and state overrides come
 * last because a reset would overwrite them. The death tests at the end check that broken
 * preconditions stop the process with the expected message.
 */
#include "apm/audio_processing/aec/fp_certify.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {

namespace {

constexpr int kCertifyRate = 16000;

// Preset and rates must be in place before ECDelay_cfg, which reads them. The record lives on the
// heap because a matcher takes about 400 KB, and make_unique zeroes it, so predelayms starts at
// the required 0.
std::unique_ptr<EcDelay> MakeEstimator(int preset, int rate = kCertifyRate) {
  auto d = std::make_unique<EcDelay>();
  d->preset = preset;
  d->fp.orisamplerate = rate;
  d->fp.tbisamplerate = rate;
  ECDelay_cfg(d.get());
  fpcertify_reset(&d->fp);
  gr_reset(&d->fp.generator);
  return d;
}

// Noise bursts with a syllable-like envelope: fingerprints that differ from
// hop to hop, at speech-like levels.
std::vector<int16_t> Babble(int samples, unsigned seed) {
  // A fixed seed makes a run repeatable, and different seeds give unrelated signals of the same
  // character.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<int16_t> x(samples);
  float lp = 0;
  for (int i = 0; i < samples; ++i) {
    // One-pole low-pass: the noise settles at a standard deviation of about 1.4. With the envelope
    // moving between 0.2 and 1.0 three times a second and the factor 2500, the signal level swings
    // between roughly 700 and 3500.
    lp = 0.7f * lp + g(rng);
    const float t = static_cast<float>(i) / kCertifyRate;
    const float env = 0.6f + 0.4f * sinf(2 * 3.14159265f * 3.0f * t);
    // The clamp has to come before the cast, since converting an out-of-range float to int16_t is
    // undefined.
    x[i] = static_cast<int16_t>(
        std::clamp(lp * env * 2500.0f, -32768.0f, 32767.0f));
  }
  return x;
}

TEST(FpCertifyTest, SixteenKilohertzModeOneGeometry) {
  auto d = MakeEstimator(0);
  EXPECT_EQ(5535, d->fp.ori.analysis_rate);
  EXPECT_EQ(5535, d->fp.tbi.analysis_rate);
  EXPECT_EQ(64, d->fp.ori.owas.Offset);
  EXPECT_EQ(256, d->fp.ori.owas.N);
  // One hop lasts 64 / 5535 s, about 11.56 ms, so 86 hops reach back about 994 ms, and the 155
  // hops of preset 1 about 1792 ms.
  EXPECT_EQ(86, d->fp.max_lag);
  EXPECT_EQ(32, fpcertify_bits(&d->fp));
  // 300 Hz to 5500 Hz in 33 logarithmic steps; the top edges lie beyond
  // half the spectrum and read its mirrored half.
  const int32_t* e = d->fp.ori.band_edges;
  // A bin is 5535 / 256 = 21.62 Hz wide: 300 Hz falls at 13.9, giving 14, and 5500 Hz at 254.4,
  // giving 254.
  EXPECT_EQ(14, e[0]);
  EXPECT_EQ(254, e[kAfpBands]);
  EXPECT_GT(e[kAfpBands - 1], 128);
  for (int k = 0; k < kAfpBands; ++k)
    EXPECT_LE(e[k], e[k + 1]);
  auto wide = MakeEstimator(1);
  EXPECT_EQ(155, wide->fp.max_lag);
}

TEST(FpCertifyTest, MirroredBandsSeeLowTones) {
  // A tone in bin 3 also lights the mirrored bin 253, inside the top band.
  auto d = MakeEstimator(0);
  AfpExtractor* afp = &d->fp.ori;
  // Centre of bin 3 at the analysis rate, about 65 Hz, which is well below the 300 Hz where the
  // lowest band starts.
  const float f = 3.0f * afp->analysis_rate / 256.0f;
  std::vector<int16_t> x(kCertifyRate / 2);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<int16_t>(8000 *
                                sinf(2 * 3.14159265f * f * i / kCertifyRate));
  int32_t fps[kAfpMaxHopsPerCall];
  float levels[kAfpMaxHopsPerCall];
  int nf = 0, nl = 0;
  // 2000 samples become about 692 at the analysis rate, or 10 hops. That is enough to fill the
  // first 256-sample frame and stays under the capacity of 15.
  afp_proc(afp, x.data(), 2000, fps, &nf, levels, &nl, kAfpMaxHopsPerCall);
  ASSERT_GT(nf, 0);
  float top = 0;
  // Reads the spectrum the call left in re and im. The upper edge, 254, is exclusive, so the last
  // bin summed is 253 = 256 - 3, the mirror of the tone.
  for (int k = afp->band_edges[32]; k < afp->band_edges[33]; ++k)
    top += afp->re[k] * afp->re[k] + afp->im[k] * afp->im[k];
  EXPECT_GT(top, 1e6f);
}

TEST(FpCertifyTest, FirstThreeHopsGiveLevelsOnly) {
  AfpExtractor afp{};
  afp.mode = 0;  // analysis at 16 kHz: hops are whole input blocks
  afp.input_rate = kCertifyRate;
  afp.level_flag = 1;
  afp_cfg(&afp);
  afp_reset(&afp);
  const std::vector<int16_t> x = Babble(1024, 3);
  int32_t fps[kAfpMaxHopsPerCall];
  float levels[kAfpMaxHopsPerCall];
  // Starting at -1 shows that the call writes both counts, even when a count is 0.
  int nf = -1, nl = -1;
  // 192 samples are three hops of 64. A frame needs 256, so each hop yields a level but no
  // fingerprint yet.
  afp_proc(&afp, x.data(), 192, fps, &nf, levels, &nl, kAfpMaxHopsPerCall);
  EXPECT_EQ(3, nl);
  EXPECT_EQ(0, nf);
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(levels[i], -60.0f);
  // The first 64 of these samples complete the 256-sample frame and give the first fingerprint;
  // the other 36 stay buffered for the next call.
  afp_proc(&afp, x.data() + 192, 100, fps, &nf, levels, &nl,
           kAfpMaxHopsPerCall);
  EXPECT_EQ(1, nl);
  EXPECT_EQ(1, nf);
  afp_proc(&afp, x.data() + 292, 28, fps, &nf, levels, &nl, kAfpMaxHopsPerCall);
  EXPECT_EQ(1, nl);  // 36 + 28 samples make the fifth hop
  EXPECT_EQ(1, nf);
}

// A matcher whose histories the test writes: n near fingerprints of 0 and
// far fingerprints whose popcounts make the window distances `dist`.
class SeamMatcher {
 public:
  // Start, quiet and full length are all n, so the match length stays n whatever consistent and
  // silence_count hold, and the distances written later keep their meaning.
  explicit SeamMatcher(int n) : fp_(std::make_unique<FpMatcher>()), n_(n) {
    FpMatcher* fp = fp_.get();
    fp->orisamplerate = fp->tbisamplerate = kCertifyRate;
    fp->afp_mode = 1;
    fp->start_length = fp->quiet_length = fp->full_length = n;
    fp->start_similarity = 0.65f;
    fp->found_similarity = 0.6f;
    fp->level_threshold = -36;
    fp->min_far_level = -75;
    fp->activity_threshold = 0.45f;
    fp->max_delay_ms = 1000;
    fp->jump_ms = 5000;
    fpcertify_cfg(fp);
    fpcertify_reset(fp);
    fp->best_sim_start = 1.0f;  // no threshold relaxation
    // Set after the reset, which leaves activity at -1. Together with the level below, it lets the
    // far end pass as active and loud unless a test overrides it.
    fp->activity = 1.0f;
    fp->far_max_level = -20;
  }

  FpMatcher* fp() { return fp_.get(); }

  // Returns false when no popcounts give these distances.
  bool SetDistances(const std::vector<int>& dist) {
    // Near fingerprints are 0, so the distance of candidate k is the sum of popcounts p[k] to p[k
    // + n - 1]. Moving on by one candidate drops p[k] and adds p[k + n], so c candidates need c +
    // n - 1 far values.
    const int c = static_cast<int>(dist.size());
    const int total = c + n_ - 1;
    // p[r + m n] = p[r] + sum of the distance steps along the chain.
    std::vector<int> lo(n_, 0), hi(n_, 32), p(total);
    for (int r = 0; r < n_; ++r) {
      int offset = 0;
      for (int k = r + n_; k < total; k += n_) {
        offset += dist[k - n_ + 1] - dist[k - n_];
        lo[r] = std::max(lo[r], -offset);
        hi[r] = std::min(hi[r], 32 - offset);
      }
      if (lo[r] > hi[r])
        return false;
      p[r] = lo[r];
    }
    // The first n popcounts must add up to dist[0]. Example with n = 10, 175 everywhere and 150 at
    // index 5: p[4] must be at least 25 and p[5] at most 7. That leaves 150 to spread: 32 each for
    // p[0] to p[3], 7 more for p[4], 7 for p[5] and 8 for p[6].
    int rest = dist[0];
    for (int r = 0; r < n_; ++r)
      rest -= p[r];
    for (int r = 0; r < n_ && rest > 0; ++r) {
      const int add = std::min(rest, hi[r] - p[r]);
      p[r] += add;
      rest -= add;
    }
    // A negative rest means the lower bounds alone exceed dist[0]; a positive one means the upper
    // bounds cannot reach it.
    if (rest != 0)
      return false;
    for (int k = n_; k < total; ++k)
      p[k] = p[k - n_] + dist[k - n_ + 1] - dist[k - n_];
    FpMatcher* fp = fp_.get();
    fp->far_history.count = total;
    // Sets the lowest p[k] bits. A count of 32 gets -1, all bits set, because shifting a 32-bit
    // value by 32 is undefined.
    for (int k = 0; k < total; ++k)
      fp->far_history.values[k] =
          p[k] >= 32 ? -1 : static_cast<int32_t>((1u << p[k]) - 1u);
    fp->near_history.count = n_;
    memset(fp->near_history.values, 0, sizeof(int32_t) * n_);
    return true;
  }

  // A near call that adds no fingerprints and matches the histories.
  void Match(int first_match_mode) {
    FpMatcher* fp = fp_.get();
    // Empty results marked as ready stand in for extraction, which is why null samples with a
    // count of 0 will do. The mark is set again before each call.
    fp->near_results = {};
    fp->near_ready = kAfpResultsReady;
    fpcertify_proc_ecdelay_near(fp, nullptr, 0, first_match_mode);
  }

 private:
  std::unique_ptr<FpMatcher> fp_;
  int n_;
};

// Twelve candidates, lags 11 down to 0. With n = 10 the background of 175 out of 320 bits is a
// similarity of 0.453, and a dip to 150 is 0.531.
std::vector<int> Distances(const std::map<int, int>& dips) {
  std::vector<int> d(12, 175);
  for (auto [index, value] : dips)
    d[index] = value;
  return d;
}

// One decision: matcher state before a single near call, and the found flag and lag expected after
// it. A lag of -123 means none has been accepted yet.
struct AcceptCase {
  const char* name;
  std::map<int, int> dips;  // candidate index (lag 11 - index) -> distance
  int consistent;
  int lag_before;
  float threshold;
  int mode;
  float far_level;
  float activity;
  int found;
  int lag_after;
};

// Cases come mostly in pairs on either side of a limit. With lag 7 accepted at distance 166 and
// lag 6 at 150, the gain is 16/320 = 0.05 and the lag moves; at 164 it is 14/320 = 0.044 and lag 7
// stays. A refused move still reports found = 1, whereas a low similarity, a quiet far end or an
// inactive one gives found = 0 and leaves the lag alone.
TEST(FpCertifyTest, AcceptanceRules) {
  // n = 10 hops of 32 bits: a distance step of 1 is 1/320 of similarity.
  // clang-format off
  const AcceptCase kCases[] = {
    // name, dips (index: distance), consistent, lag before, threshold,
    // first-match mode, far level, activity, found, lag after
    {"first usable match",              {{5, 150}},                        0, -123, 0.3f, 0, -20, 1,    1,  6},
    {"first match, mode 1",             {{5, 150}},                        0, -123, 0.3f, 1, -20, 1,    1,  6},
    {"below threshold",                 {{5, 150}},                        0, -123, 0.6f, 0, -20, 1,    0, -123},
    {"far end too quiet",               {{5, 150}},                        1,  2,   0.3f, 0, -80, 1,    0,  2},
    {"far end inactive",                {{5, 150}},                        1,  2,   0.3f, 0, -20, 0.4f, 0,  2},
    {"adjacent, step down by 0.05",     {{4, 166}, {5, 150}},              1,  7,   0.3f, 0, -20, 1,    1,  6},
    {"adjacent, step down by 0.044",    {{4, 164}, {5, 150}},              1,  7,   0.3f, 0, -20, 1,    1,  7},
    {"adjacent, step up by 0.056",      {{6, 168}, {5, 150}},              1,  5,   0.3f, 0, -20, 1,    1,  6},
    {"adjacent, step up by 0.053",      {{6, 167}, {5, 150}},              1,  5,   0.3f, 0, -20, 1,    1,  5},
    {"adjacent, shorter than accepted", {{4, 151}, {5, 150}},              1,  9,   0.3f, 0, -20, 1,    1,  6},
    {"adjacent, longer by 0.009",       {{6, 153}, {5, 150}},              1,  2,   0.3f, 0, -20, 1,    1,  2},
    {"adjacent, longer by 0.016",       {{6, 155}, {5, 150}},              1,  2,   0.3f, 0, -20, 1,    1,  6},
    {"second near accepted, 0.019",     {{5, 150}, {8, 156}},              1,  2,   0.3f, 0, -20, 1,    1,  2},
    {"second near accepted, 0.025",     {{5, 150}, {8, 158}},              1,  2,   0.3f, 0, -20, 1,    1,  6},
    {"weak accepted, 0.006 better",     {{5, 158}, {8, 159}, {11, 160}},   1,  0,   0.5f, 0, -20, 1,    1,  0},
    {"weak accepted, 0.0094 better",    {{5, 158}, {8, 159}, {11, 161}},   1,  0,   0.5f, 0, -20, 1,    1,  6},
    {"strong accepted, 0.022 better",   {{5, 150}, {8, 155}, {11, 157}},   1,  0,   0.3f, 0, -20, 1,    1,  0},
    {"strong accepted, 0.034 better",   {{5, 150}, {8, 155}, {11, 161}},   1,  0,   0.3f, 0, -20, 1,    1,  6},
  };
  // clang-format on
  for (const AcceptCase& c : kCases) {
    SCOPED_TRACE(c.name);
    SeamMatcher m(10);
    ASSERT_TRUE(m.SetDistances(Distances(c.dips)));
    FpMatcher* fp = m.fp();
    // These overrides follow construction, whose configure and reset calls would otherwise replace
    // them.
    fp->consistent = c.consistent;
    fp->lag = c.lag_before;
    fp->similarity_threshold = c.threshold;
    fp->far_max_level = c.far_level;
    fp->activity = c.activity;
    m.Match(c.mode);
    EXPECT_EQ(c.found, fp->found);
    EXPECT_EQ(c.lag_after, fp->lag);
    // A first accepted match makes the matcher consistent, except in first-match mode 1.
    if (c.consistent == 0 && c.found) {
      EXPECT_EQ(c.mode == 1 ? 0 : 1, fp->consistent);
    }
  }
}

TEST(FpCertifyTest, TiesPickTheEarliestIndex) {
  SeamMatcher m(10);
  ASSERT_TRUE(m.SetDistances(Distances({{3, 150}, {7, 150}})));
  m.fp()->similarity_threshold = 0.3f;
  m.Match(0);
  EXPECT_EQ(1, m.fp()->found);
  EXPECT_EQ(3, m.fp()->best_index);
  EXPECT_EQ(8, m.fp()->lag);  // the larger of the two lags
}

TEST(FpCertifyTest, TooFewFarFingerprintsFindNothing) {
  SeamMatcher m(10);
  ASSERT_TRUE(m.SetDistances(Distances({{5, 150}})));
  FpMatcher* fp = m.fp();
  fp->similarity_threshold = 0.3f;
  fp->lag = 4;
  fp->found = 1;
  // Cutting the count hides the later far values without changing them. The found flag set above
  // must be cleared by the failed call, while the old lag survives.
  fp->far_history.count = 11;  // n + 1
  m.Match(0);
  EXPECT_EQ(0, fp->found);
  EXPECT_EQ(4, fp->lag);
  // The three windows left all have distance 175, and their similarity of 0.453 still passes the
  // 0.3 threshold.
  fp->far_history.count = 12;  // n + 2: three candidates
  m.Match(0);
  EXPECT_EQ(1, fp->found);
}

TEST(FpCertifyTest, ModeOneAcceptsEveryUsableMatch) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    SeamMatcher m(10);
    FpMatcher* fp = m.fp();
    fp->similarity_threshold = 0.3f;
    ASSERT_TRUE(m.SetDistances(Distances({{5, 150}})));
    m.Match(mode);
    EXPECT_EQ(6, fp->lag);
    // One hop shorter and only 0.009 better: a consistent matcher keeps 6.
    ASSERT_TRUE(m.SetDistances(Distances({{5, 153}, {6, 150}})));
    // Only the histories were rewritten, so lag 6 and the consistent flag carry over from the
    // first call. The gain is 3/320 = 0.0094.
    m.Match(mode);
    EXPECT_EQ(1, fp->found);
    EXPECT_EQ(mode == 1 ? 5 : 6, fp->lag);
    EXPECT_EQ(mode == 1 ? 0 : 1, fp->consistent);
  }
}

// Drives the smoothing alone by setting lag and found by hand, with no audio. In this preset a
// rise above 5000 ms is held back until five calls with found set have seen it.
TEST(FpCertifyTest, LargeRiseNeedsFiveFoundCallsAndFallIsImmediate) {
  auto d = MakeEstimator(0);
  FpMatcher* fp = &d->fp;
  const float hop_ms = 64 * 1000.0f / 5535;
  fp->lag = 10;
  fp->found = 1;
  EXPECT_NEAR(10 * hop_ms, fpcertify_delayms(fp), 1e-3);
  fp->lag = 10 + 433;  // 5006 ms more
  for (int call = 1; call <= 4; ++call) {
    EXPECT_NEAR(10 * hop_ms, fpcertify_delayms(fp), 1e-3) << call;
  }
  fp->found = 0;  // calls without a match do not count
  EXPECT_NEAR(10 * hop_ms, fpcertify_delayms(fp), 1e-3);
  // Fifth call with found set since the rise, so the new delay is taken now; the call without a
  // match neither counted nor restarted the count.
  fp->found = 1;
  EXPECT_NEAR(443 * hop_ms, fpcertify_delayms(fp), 1e-2);
  fp->lag = 3;
  EXPECT_NEAR(3 * hop_ms, fpcertify_delayms(fp), 1e-3);
  fp->lag = 3 + 432;  // 4994 ms more: taken at once
  EXPECT_NEAR(435 * hop_ms, fpcertify_delayms(fp), 1e-2);
  // Without an accepted lag the last smoothed delay is kept.
  fp->lag = -123;
  EXPECT_NEAR(435 * hop_ms, fpcertify_delayms(fp), 1e-2);
}

// Matcher state and the length and limits it should select. Limits are bit counts: 20 hops are 640
// bits, so 640 * (1 - 0.665) = 214.4 is cut to 214, and 640 * (1 - 0.65) gives the strong limit
// 224.
struct LengthCase {
  int consistent;
  int silence;
  int length;
  float threshold;
  int found_distance;
  int strong_distance;
};

TEST(FpCertifyTest, MatchLengthFollowsStartQuietAndFull) {
  // Preset 0: start 20, quiet 25, full 30 hops; start similarity 0.65.
  const LengthCase kCases[] = {
      {0, 0, 20, 0.665f, 214, 224},
      {0, 80, 20, 0.665f, 214, 224},
      {1, 51, 25, 0.67f, 264, 280},
      // 0.6 held as a float32 lies a hair above 0.6: 383.99998 -> 383.
      {1, 50, 30, 0.6f, 383, 336},
  };
  for (const LengthCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.consistent << "/" << c.silence);
    auto d = MakeEstimator(0);
    FpMatcher* fp = &d->fp;
    EXPECT_EQ(30, fp->match_length);
    // A length no case expects, so the call has to switch; the activity window is shortened with
    // it to keep the two in step.
    fp->match_length = 1;  // force a switch
    movsum_update(&fp->activity_window, 1);
    fp->consistent = c.consistent;
    // Silence matters only once the matcher is consistent: 51 selects the quiet length and 50
    // still the full one.
    fp->silence_count = c.silence;
    // With no hops delivered, the call changes nothing but the length and its limits, and the
    // resized window must have a sum of 0.
    fp->far_results = {};
    fp->far_ready = kAfpResultsReady;
    fpcertify_proc_ecdelay_far(fp, nullptr, 0);
    EXPECT_EQ(c.length, fp->match_length);
    EXPECT_FLOAT_EQ(c.threshold, fp->similarity_threshold);
    EXPECT_EQ(c.found_distance, fp->found_distance);
    EXPECT_EQ(c.strong_distance, fp->strong_distance);
    EXPECT_EQ(c.length, fp->activity_window.length);
    EXPECT_EQ(0, fp->activity_window.sum);
  }
}

// Larger blocks than the per-call results hold are processed in pieces and
// give the same histories as 10 ms calls.
TEST(FpCertifyTest, LongCallsGiveTheFingerprintsOfShortCalls) {
  const std::vector<int16_t> far = Babble(4800 * 3, 11);
  const std::vector<int16_t> near = Babble(4800 * 3, 12);
  for (int warm_calls : {0, 7}) {
    SCOPED_TRACE(warm_calls);
    auto a = MakeEstimator(0);
    auto b = MakeEstimator(0);
    // Seven warm-up calls leave samples of an unfinished hop in the buffers, so the long call also
    // starts from a partly filled state.
    for (int k = 0; k < warm_calls; ++k) {
      for (EcDelay* d : {a.get(), b.get()}) {
        fpcertify_proc_ecdelay_far(&d->fp, far.data() + k * 160, 160);
        fpcertify_proc_ecdelay_near(&d->fp, near.data() + k * 160, 160, 0);
      }
    }
    const int start = warm_calls * 160;
    for (int k = 0; k < 30; ++k) {
      fpcertify_proc_ecdelay_far(&a->fp, far.data() + start + k * 160, 160);
      fpcertify_proc_ecdelay_near(&a->fp, near.data() + start + k * 160, 160,
                                  0);
    }
    // 4800 samples are the same audio as the 30 short calls. They make about 1660 analysis
    // samples, some 25 hops, which exceeds the 15 one piece may hold and forces a split.
    fpcertify_proc_ecdelay_far(&b->fp, far.data() + start, 4800);
    fpcertify_proc_ecdelay_near(&b->fp, near.data() + start, 4800, 0);
    ASSERT_GT(a->fp.far_history.count, 20);
    ASSERT_EQ(a->fp.far_history.count, b->fp.far_history.count);
    EXPECT_EQ(0, memcmp(a->fp.far_history.values, b->fp.far_history.values,
                        sizeof(int32_t) * a->fp.far_history.count));
    ASSERT_EQ(a->fp.near_history.count, b->fp.near_history.count);
    EXPECT_EQ(0, memcmp(a->fp.near_history.values, b->fp.near_history.values,
                        sizeof(int32_t) * a->fp.near_history.count));
    // From reset the long call's first piece still counts activity over
    // the configured length before the window shrinks to the start length.
    if (warm_calls > 0) {
      EXPECT_EQ(a->fp.activity_window.sum, b->fp.activity_window.sum);
    }
    EXPECT_EQ(a->fp.active_count, b->fp.active_count);
  }
  // Far more than the buffers hold in one call: bounded histories.
  auto c = MakeEstimator(0);
  const std::vector<int16_t> big = Babble(kCertifyRate * 20, 13);
  fpcertify_proc_ecdelay_far(&c->fp, big.data(), static_cast<int>(big.size()));
  fpcertify_proc_ecdelay_near(&c->fp, big.data(), static_cast<int>(big.size()),
                              0);
  // Far history needs the longest lag plus the longest match, 86 + 30 = 116 hops; near history
  // needs just one match, 30.
  EXPECT_EQ(c->fp.max_lag + c->fp.full_length, c->fp.far_history.count);
  EXPECT_EQ(c->fp.full_length, c->fp.near_history.count);
}

TEST(FpCertifyTest, BothStreamsAtOnceFindTheLag) {
  auto d = MakeEstimator(0);
  FpMatcher* fp = &d->fp;
  // Comes to 7400 samples, about 462 ms.
  const int delay = 40 * 64 * kCertifyRate / 5535;  // 40 hops
  const std::vector<int16_t> far = Babble(kCertifyRate * 4, 21);
  std::vector<int16_t> near(far.size(), 0);
  for (size_t i = delay; i < far.size(); ++i)
    near[i] = far[i - delay];
  int strong = 0, found = 0;
  // A 10 ms block is about 55 analysis samples, less than a hop of 64, so some calls complete no
  // hop.
  for (size_t k = 0; k + 160 <= far.size(); k += 160) {
    strong += fpcertify_proc(fp, far.data() + k, 160, near.data() + k, 160);
    found += fp->found;
  }
  // Calls without a new hop see no near level and find nothing.
  EXPECT_GT(strong, 100);
  EXPECT_GT(found, 100);
  EXPECT_NEAR(40, fp->lag, 1);
  // The tolerance of 12 ms is just over one hop, matching the one-hop tolerance on the lag.
  EXPECT_NEAR(40 * 64 * 1000.0f / 5535, fpcertify_delayms(fp), 12);
}

// Covers both conditions for a leak: the output must resemble the far end and be loud enough. The
// quiet case is the same far-end signal scaled down, so level alone rules it out.
TEST(FpCertifyTest, LeakMonitorCountsOnlyLoudSimilarOutput) {
  const std::vector<int16_t> far = Babble(kCertifyRate * 3, 31);
  const std::vector<int16_t> other = Babble(kCertifyRate * 3, 32);
  struct Case {
    const char* name;
    float gain;
    bool unrelated;
    bool counts;
  };
  const Case kCases[] = {
      {"echo left in the output", 1.0f, false, true},
      {"echo left, at most 600", 0.0f, false, false},
      {"loud unrelated output", 1.0f, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto leak = std::make_unique<EcLeak>();
    leak->rate = kCertifyRate;
    ECLeak_cfg(leak.get());
    ECLeak_reset(leak.get());
    int peak = 0;
    for (int16_t v : far)
      peak = std::max(peak, abs(v));
    // A gain of 0 in the table asks for scaling that puts the far end's peak at 600.
    const float gain = c.gain > 0 ? c.gain : 600.0f / peak;
    int counted = 0, blocks = 0;
    for (size_t k = 0; k + 160 <= far.size(); k += 160) {
      std::vector<int16_t> out(160);
      const std::vector<int16_t>& src = c.unrelated ? other : far;
      for (int i = 0; i < 160; ++i)
        out[i] = static_cast<int16_t>(src[k + i] * gain);
      ECLeak_profar(leak.get(), far.data() + k, 160);
      counted += ECLeak_procout(leak.get(), out.data(), 160);
      ++blocks;
    }
    if (c.counts) {
      EXPECT_GT(counted, blocks / 2);
      // Each counted block adds its 10 ms to leak_ms.
      EXPECT_FLOAT_EQ(counted * 10.0f, leak->fp.leak_ms);
    } else {
      EXPECT_EQ(0, counted);
      EXPECT_EQ(0, leak->fp.leak_ms);
    }
    // Far-end activity is counted whatever the output holds, so a zero leak count cannot come from
    // an idle far end.
    EXPECT_GT(leak->fp.far_active_ms, 1000);
  }
}

class FpCertifyDeathTest : public testing::Test {
 protected:
  // The threadsafe style runs each death statement in a freshly started copy of the test program,
  // which is slower but does not depend on threads in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FpCertifyDeathTest, BrokenPreconditionsStop) {
  std::vector<int16_t> x(160, 0);
  // The second argument is a pattern looked for in the child's error output, so these strings are
  // tied to the text of the failed checks.
  EXPECT_DEATH(MakeEstimator(4), "mECDelay->index");
  EXPECT_DEATH(MakeEstimator(-1), "mECDelay->index");
  {
    auto d = MakeEstimator(0);
    d->predelayms = 5;
    float delay;
    EXPECT_DEATH(ECDelay_procnear(d.get(), &delay, x.data(), 160),
                 "mECDelay->predelayms == 0");
  }
  {
    auto d = std::make_unique<EcDelay>();
    d->preset = 0;
    d->fp.orisamplerate = kCertifyRate;
    d->fp.tbisamplerate = 8000;
    // Configuring with unequal rates succeeds; the mismatch stops the process when samples arrive.
    // The child's death leaves this record intact for the second check.
    ECDelay_cfg(d.get());
    EXPECT_DEATH(fpcertify_proc_ecdelay_far(&d->fp, x.data(), 160),
                 "mFPAU->orisamplerate == mFPAU->tbisamplerate");
    EXPECT_DEATH(fpcertify_proc_ecdelay_near(&d->fp, x.data(), 160, 0),
                 "mFPAU->orisamplerate == mFPAU->tbisamplerate");
  }
  {
    auto d = MakeEstimator(0);
    EXPECT_DEATH(fpcertify_proc(&d->fp, x.data(), 160, x.data(), 80),
                 "orilen == tbilen");
  }
  AfpExtractor afp{};
  afp.mode = 3;
  afp.input_rate = kCertifyRate;
  EXPECT_DEATH(afp_cfg(&afp), "mAHRAFS->mode");
  WinOpt w{};
  w.N = 256;
  w.Offset = 0;
  EXPECT_DEATH(winopt_cfg(&w), "mOWAS->Offset>0");
  w.Offset = 64;
  // The overlap would be 4096 - 64 = 4032 samples, more than the 2047 the history holds.
  w.N = 4096;
  EXPECT_DEATH(winopt_cfg(&w), "OVERLAP_MAX >= mOWAS->N - mOWAS->Offset");
}

}  // namespace

}  // namespace webrtc
