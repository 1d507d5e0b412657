/*
 * Tests the resampler and the skew estimator in two ways. Two tests feed the same seeded random
 * input to this code and to an independent library loaded at run time, and demand bit-equal
 * results; the other three use values that can be worked out by hand and need no library. Both
 * sides keep their state across frames or calls, so what is carried over is compared as well as
 * single results.
 */
#include "apm/audio_processing/aec/skew_resampler.h"

#include <dlfcn.h>

#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

// Debian's libwebrtc-audio-processing 0.3 carries an independent skew
// resampler and estimator with exported C entry points; loaded into a link
// namespace of its own so its symbols and ours never meet.
struct SkewOracle {
  // These signatures are written by hand and dlsym cannot check them. Note that the library takes
  // skew before the output arguments, while SkewResampler_ResampleLinear takes it last.
  int (*init)(void* state, int device_rate);
  void (*resample)(void* state,
                   const float* in,
                   size_t count,
                   float skew,
                   float* out,
                   size_t* out_count);
  int (*get_skew)(void* state, int raw_skew, float* skew);

  static const SkewOracle* Get() {
    // Initialised once per process, so a failed load is remembered too and the library is not
    // looked for again.
    static const SkewOracle* oracle = []() -> const SkewOracle* {
      // RTLD_NOW makes an unresolved symbol show up here as null instead of in the middle of a
      // test.
      void* lib = dlmopen(LM_ID_NEWLM, "libwebrtc_audio_processing.so.1",
                          RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr)
        return nullptr;
      // Static, because its address outlives the lambda.
      static SkewOracle o;
      o.init = reinterpret_cast<decltype(o.init)>(
          dlsym(lib, "WebRtcAec_InitResampler"));
      o.resample = reinterpret_cast<decltype(o.resample)>(
          dlsym(lib, "WebRtcAec_ResampleLinear"));
      o.get_skew = reinterpret_cast<decltype(o.get_skew)>(
          dlsym(lib, "WebRtcAec_GetSkew"));
      if (!o.init || !o.resample || !o.get_skew)
        return nullptr;
      return &o;
    }();
    return oracle;
  }
};

// The oracle's state is opaque; a zeroed block larger than any plausible
// layout (ours is about 4 KB), initialised by its own Init, holds it.
struct OracleState {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 1024, 0);
  void* get() { return bytes.data(); }
};

// Frees the record at scope exit, also when an ASSERT leaves the test early. Creating it clears
// nothing, so each test calls SkewResampler_Init first.
struct Resampler {
  Resampler() : r(SkewResampler_Create()) {}
  ~Resampler() { SkewResampler_Free(r); }
  SkewResampler* r;
};

TEST(SkewResamplerTest, LinearResamplingMatchesOracleBitExactly) {
  const SkewOracle* o = SkewOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS("libwebrtc-audio-processing 0.3 not loadable");
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-32768.f, 32767.f);
  // Small skews as a sound card drifts, and the limits the front end
  // allows (-0.5 .. 1.0), also changing from frame to frame.
  const float skews[] = {0.0f, 0.0013f, -0.0021f, 0.02f, -0.5f, 1.0f};
  for (float fixed : skews) {
    for (size_t count : {size_t{80}, size_t{160}}) {
      // New states for each pair of skew and count; within a pair, 60 frames pass through the same
      // state.
      Resampler ours;
      SkewResampler_Init(ours.r, 44100);
      OracleState theirs;
      o->init(theirs.get(), 44100);
      for (int frame = 0; frame < 60; ++frame) {
        std::vector<float> in(count);
        for (float& v : in)
          v = sample(rng);
        // Frames 6, 13, 20 and so on take a random skew, so the carried read position also meets a
        // change of ratio.
        const float skew =
            frame % 7 == 6
                ? std::uniform_real_distribution<float>(-0.5f, 1.0f)(rng)
                : fixed;
        // A skew of -0.5 halves the step and doubles the output: 160 samples give about 320, and
        // 324 fit.
        std::vector<float> a(2 * count + 4), b(2 * count + 4);
        size_t na = 0, nb = 0;
        SkewResampler_ResampleLinear(ours.r, in.data(), count, a.data(), &na,
                                     skew);
        o->resample(theirs.get(), in.data(), count, skew, b.data(), &nb);
        ASSERT_EQ(na, nb) << "skew " << skew << " frame " << frame;
        for (size_t i = 0; i < na; ++i)
          ASSERT_EQ(a[i], b[i])
              << "skew " << skew << " frame " << frame << " sample " << i;
      }
    }
  }
}

TEST(SkewResamplerTest, OutputRunsOneSampleBehindWithoutSkew) {
  Resampler r;
  SkewResampler_Init(r.r, 16000);
  float in[160], out[322];
  size_t n = 0;
  for (int i = 0; i < 160; ++i)
    in[i] = static_cast<float>(i + 1);
  SkewResampler_ResampleLinear(r.r, in, 160, out, &n, 0.0f);
  ASSERT_EQ(n, 160u);
  // The read starts at the last history sample, which Init zeroed, so in[0] comes out as out[1]
  // and in[159] waits for the next frame.
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[159], 159.0f);
}

// Raw skew series: a drift around a mean with outliers, all outside the
// outer limit, constant, and mixtures, at several device rates.
std::vector<int> SkewSeries(int kind, int rate, std::mt19937* rng) {
  std::vector<int> v(kSkewEstimateFrames);
  std::normal_distribution<float> jitter(0.f, 0.0005f * rate);
  // Up to 20 % of the rate either way, so some values fall inside the 4 % limit and some outside.
  std::uniform_int_distribution<int> wild(-rate / 5, rate / 5);
  for (int i = 0; i < kSkewEstimateFrames; ++i) {
    switch (kind) {
      case 0:  // drift with jitter
        v[i] = static_cast<int>(0.001f * rate + jitter(*rng));
        break;
      case 1:  // jitter with 10 % wild outliers
        v[i] = i % 10 == 3 ? wild(*rng) : static_cast<int>(jitter(*rng));
        break;
      case 2:  // everything beyond 4 % of the rate
        // Starts at 5 % of the rate with alternating sign: 800 and up at 16000, where the limit is
        // 640.
        v[i] = (i % 2 ? 1 : -1) * (rate / 20 + i);
        break;
      case 3:  // constant
        v[i] = 3;
        break;
      default:  // anything
        v[i] = wild(*rng);
        break;
    }
  }
  return v;
}

TEST(SkewResamplerTest, SkewEstimateMatchesOracleBitExactly) {
  const SkewOracle* o = SkewOracle::Get();
  if (!o)
    TAVO_REQUIRE_PEERS("libwebrtc-audio-processing 0.3 not loadable");
  std::mt19937 rng(11);
  // At rate 1 both limits truncate to 0 and no report passes, so every kind ends in the -1 result.
  for (int rate : {8000, 16000, 44100, 48000, 96000, 1}) {
    for (int kind = 0; kind < 5; ++kind) {
      const std::vector<int> series = SkewSeries(kind, rate, &rng);
      Resampler ours;
      SkewResampler_Init(ours.r, rate);
      OracleState theirs;
      o->init(theirs.get(), rate);
      // Calls 0 to 399 collect, call 400 makes the estimate, and the last two read the stored one.
      for (int call = 0; call < kSkewEstimateFrames + 3; ++call) {
        const int raw = series[call % kSkewEstimateFrames];
        // The same marker on both sides shows whether a call wrote the skew or left it alone.
        float a = 123.f, b = 123.f;
        const int ra = SkewResampler_GetSkew(ours.r, raw, &a);
        const int rb = o->get_skew(theirs.get(), raw, &b);
        ASSERT_EQ(ra, rb) << "rate " << rate << " kind " << kind << " call "
                          << call;
        ASSERT_EQ(a, b) << "rate " << rate << " kind " << kind << " call "
                        << call;
      }
    }
  }
}

TEST(SkewResamplerTest, ReportsBeyondFourPercentGiveNoEstimate) {
  Resampler r;
  SkewResampler_Init(r.r, 16000);
  float skew = 5.f;
  for (int i = 0; i < kSkewEstimateFrames; ++i) {
    EXPECT_EQ(SkewResampler_GetSkew(r.r, i % 2 ? 700 : -700, &skew), 0);
    EXPECT_EQ(skew, 5.f);  // untouched while collecting
  }
  // The 0 passed here would be usable, but this call only evaluates the 400 stored reports and
  // does not add its own.
  EXPECT_EQ(SkewResampler_GetSkew(r.r, 0, &skew), -1);
  EXPECT_EQ(skew, 0.f);
  skew = 5.f;
  // The failure is reported once; later calls return 0 with the stored estimate of 0.
  EXPECT_EQ(SkewResampler_GetSkew(r.r, 0, &skew), 0);
  EXPECT_EQ(skew, 0.f);
}

TEST(SkewResamplerTest, SteadyDriftGivesItsSlope) {
  Resampler r;
  SkewResampler_Init(r.r, 16000);
  float skew = 0;
  // 401 calls, the last of which makes the estimate. The running sum is 16, 32, 48 and so on, so
  // its slope is 16.
  for (int i = 0; i <= kSkewEstimateFrames; ++i)
    SkewResampler_GetSkew(r.r, 16, &skew);
  EXPECT_FLOAT_EQ(skew, 16.f);
}

}  // namespace

}  // namespace webrtc
