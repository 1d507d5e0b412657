/*
 * Tests the preprocessor at three levels: its create and control calls, its choice of residual
 * source per mode, and its effect on audio. The audio tests measure levels rather than compare
 * samples, with the system's libspeexdsp, opened at run time, as the yardstick. Noise suppression
 * is judged by sending one noisy mix through both implementations; echo suppression by sending one
 * microphone and far-end pair through canceller and then preprocessor, frame by frame.
 * Preprocessor output lags by one frame, so each measurement shifts it back before comparing it
 * with the input.
 */
#include "apm/audio_processing/mdf/spx_preprocess.h"

#include <dlfcn.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/mdf/mdf_residual.h"
#include "apm/audio_processing/testing/apm_log_capture.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "apm/audio_processing/testing/noisy_speech.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

constexpr int kSpxN = 128;
constexpr int kSpxRate = 16000;

// Lets a test return early, as the ASSERT macros do, without leaking the state.
struct PreDeleter {
  void operator()(SpxPreprocessState* s) const { spx_preprocess_free(s); }
};
using PrePtr = std::unique_ptr<SpxPreprocessState, PreDeleter>;
struct MdfDeleter {
  void operator()(MdfState* s) const { mdf_free(s); }
};
using MdfPtr = std::unique_ptr<MdfState, MdfDeleter>;

TEST(SpxPreprocessTest, CreateRejectsBadShapes) {
  // 8 is below the smallest accepted frame size of 16; the next call has a valid size and a zero
  // sampling rate.
  EXPECT_EQ(spx_preprocess_create(8, kSpxRate), nullptr);
  EXPECT_EQ(spx_preprocess_create(kSpxN, 0), nullptr);
  PrePtr st(spx_preprocess_create(kSpxN, kSpxRate));
  EXPECT_NE(st, nullptr);
  // Passes by returning without a crash.
  spx_preprocess_free(nullptr);
}

TEST(SpxPreprocessTest, Requests) {
  PrePtr st(spx_preprocess_create(kSpxN, kSpxRate));
  MdfPtr mdf(mdf_create(kSpxN, 5376, 1, 1));
  MdfPtr small(mdf_create(64, 5376, 1, 1));
  EXPECT_EQ(spx_preprocess_ctl(st.get(), kSpxPreprocessSetEchoState, mdf.get()),
            0);
  // A canceller of another frame size has other bins.
  EXPECT_EQ(
      spx_preprocess_ctl(st.get(), kSpxPreprocessSetEchoState, small.get()),
      -1);
  EXPECT_EQ(spx_preprocess_ctl(st.get(), kSpxPreprocessSetEchoState, nullptr),
            0);
  float* gains = nullptr;
  // The pointer is requested before any run, so the array must already exist and hold unity gains.
  EXPECT_EQ(spx_preprocess_ctl(st.get(), kSpxPreprocessGetGains, &gains), 0);
  ASSERT_NE(gains, nullptr);
  for (int k = 0; k < kSpxN; ++k)
    EXPECT_EQ(gains[k], 1.0f) << k;  // nothing processed yet
  int mode = 5;
  EXPECT_EQ(spx_preprocess_ctl(st.get(), kSpxPreprocessSetNlpMode, &mode), 0);
  EXPECT_EQ(spx_preprocess_ctl(nullptr, kSpxPreprocessSetNlpMode, &mode), -1);

  // 25, 47 and 50 sit right beside the valid requests 24, 48 and 49, so a range check in place of
  // exact matching would fail here.
  for (int request : {0, 2, 25, 47, 50, -1}) {
    // A fresh capture per request makes lines()[0] this request's own warning.
    ApmLogCapture log;
    int dummy = 0;
    EXPECT_EQ(spx_preprocess_ctl(st.get(), request, &dummy), -1) << request;
    // With nothing logged this becomes an empty string, so the searches below fail cleanly instead
    // of indexing an empty list.
    const std::string err = log.lines().empty() ? "" : log.lines()[0];
    EXPECT_NE(err.find("Unknown speex_preprocess_ctl request: "),
              std::string::npos)
        << err;
    // The space and the newline pin the whole number: " 2\n" is not found in a message that ends
    // in " 25\n".
    EXPECT_NE(err.find(" " + std::to_string(request) + "\n"), std::string::npos)
        << err;
  }
}

// Modes 0, 3 and 5 take the residual from the estimator, the others from
// the canceller itself; without a canceller there is none.
TEST(SpxPreprocessTest, ResidualSourcePerMode) {
  // The first case sets an estimator mode without a canceller and must still report none. The last
  // never sets a mode and so pins the default, the canceller's own estimate.
  struct Case {
    int mode;  // -1: never set
    bool attach;
    SpxResidualSource want;
  } cases[] = {
      {5, false, kSpxResidualNone},     {0, true, kSpxResidualEstimator},
      {3, true, kSpxResidualEstimator}, {5, true, kSpxResidualEstimator},
      {6, true, kSpxResidualCanceller}, {1, true, kSpxResidualCanceller},
      {-1, true, kSpxResidualCanceller}};
  const auto far = apm_test::WhiteNoise(4 * kSpxN, -20.0f, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    PrePtr st(spx_preprocess_create(kSpxN, kSpxRate));
    MdfPtr mdf(mdf_create(kSpxN, 5376, 1, 1));
    if (c.attach)
      spx_preprocess_ctl(st.get(), kSpxPreprocessSetEchoState, mdf.get());
    if (c.mode >= 0) {
      int mode = c.mode;
      spx_preprocess_ctl(st.get(), kSpxPreprocessSetNlpMode, &mode);
    }
    std::vector<int16_t> x(kSpxN), out(kSpxN);
    for (int f = 0; f < 4; ++f) {
      for (int i = 0; i < kSpxN; ++i)
        x[i] = apm_test::ToS16(far[f * kSpxN + i]);
      // The same signal serves as microphone and far end, so the input is pure echo. The canceller
      // runs in the detached case too, since it fills the buffer that the preprocessor then works
      // on.
      mdf_process(mdf.get(), x.data(), x.data(), out.data(), nullptr);
      spx_preprocess_run(st.get(), out.data());
    }
    EXPECT_EQ(spx_preprocess_residual_source_for_testing(st.get()), c.want);
  }
}

// The packaged speexdsp preprocessor, loaded at run time as a black-box
// peer (our symbols share no names with it).
struct StockPreprocess {
  using Init = void* (*)(int, int);
  using Run = int (*)(void*, int16_t*);
  using Destroy = void (*)(void*);
  // All pointers stay null when the library is absent, and a missing symbol leaves its own pointer
  // null; ok() must hold before any of them is called.
  void* lib = nullptr;
  Init init = nullptr;
  Run run = nullptr;
  Destroy destroy = nullptr;
  StockPreprocess() {
    // RTLD_LOCAL keeps the library's symbols out of global lookup, so they are reached through
    // dlsym alone.
    lib = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
      return;
    init = reinterpret_cast<Init>(dlsym(lib, "speex_preprocess_state_init"));
    run = reinterpret_cast<Run>(dlsym(lib, "speex_preprocess_run"));
    destroy =
        reinterpret_cast<Destroy>(dlsym(lib, "speex_preprocess_state_destroy"));
  }
  // Closing the library invalidates the function pointers, so states made through init must be
  // destroyed before this object goes.
  ~StockPreprocess() {
    if (lib != nullptr)
      dlclose(lib);
  }
  bool ok() const { return init && run && destroy; }
};

// Runs a fresh preprocessor over a copy of the input, in place, and tracks the extremes of the
// gains over all frames and bins. The extremes start at 1 and 0, the wrong way round, so real
// gains replace them and a value outside [0, 1] still shows. A last partial frame stays
// unprocessed.
std::vector<int16_t> RunOurs(const std::vector<int16_t>& in,
                             float* min_gain,
                             float* max_gain) {
  PrePtr st(spx_preprocess_create(kSpxN, kSpxRate));
  float* gains = nullptr;
  spx_preprocess_ctl(st.get(), kSpxPreprocessGetGains, &gains);
  std::vector<int16_t> out(in);
  *min_gain = 1.0f;
  *max_gain = 0.0f;
  for (size_t f = 0; f + kSpxN <= out.size(); f += kSpxN) {
    spx_preprocess_run(st.get(), &out[f]);
    for (int k = 0; k < kSpxN; ++k) {
      *min_gain = std::min(*min_gain, gains[k]);
      *max_gain = std::max(*max_gain, gains[k]);
    }
  }
  return out;
}

// Level change in dB from `in` to `out` (delayed by one frame) over the
// samples that `pick` selects.
template <typename Pick>
double LevelChangeDb(const std::vector<int16_t>& in,
                     const std::vector<int16_t>& out,
                     Pick pick) {
  double ei = 0, eo = 0;
  // Input sample i comes out at i + 128, so the last frame of input has no partner and is left
  // out.
  for (size_t i = 0; i + kSpxN < in.size(); ++i) {
    if (!pick(i))
      continue;
    ei += double(in[i]) * in[i];
    eo += double(out[i + kSpxN]) * out[i + kSpxN];
  }
  // The small terms keep the logarithm finite on silence; if pick selects nothing the result is 0
  // dB. Output at half the input's amplitude gives about -6 dB.
  return 10.0 * std::log10((eo + 1e-9) / (ei + 1e-9));
}

// Speech in white noise at 10 dB SNR: the noise attenuation and the level
// of the speech segments match the packaged preprocessor within 1 dB.
TEST(SpxPreprocessTest, MatchesStockOnNoisySpeech) {
  const apm_test::NoisySpeech s = apm_test::MakeNoisySpeech(kSpxRate, 10, 3);
  if (s.clean.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  StockPreprocess stock;
  if (!stock.ok())
    TAVO_REQUIRE_PEERS("libspeexdsp missing");
  // Speech power is averaged over active samples only, so pauses do not lower it and the 10 dB
  // ratio holds while someone talks. An active RMS of 3276.8 gives -20 dB of full scale, and the
  // noise is then requested at -30 dB.
  double se = 0;
  size_t active = 0;
  for (size_t i = 0; i < s.clean.size(); ++i)
    if (s.speech[i])
      se += double(s.clean[i]) * s.clean[i], ++active;
  const float speech_db =
      static_cast<float>(10.0 * std::log10(se / active / (32768.0 * 32768.0)));
  const auto noise =
      apm_test::WhiteNoise(s.clean.size(), speech_db - 10.0f, 77);
  std::vector<int16_t> mix(s.clean.size());
  for (size_t i = 0; i < mix.size(); ++i)
    mix[i] = apm_test::ToS16(s.clean[i] + noise[i]);

  float gmin = 0, gmax = 0;
  const auto ours = RunOurs(mix, &gmin, &gmax);
  // Both implementations start from the same mix and use the same frame loop, so level differences
  // come from the processing alone.
  std::vector<int16_t> ref(mix);
  void* st = stock.init(kSpxN, kSpxRate);
  for (size_t f = 0; f + kSpxN <= ref.size(); f += kSpxN)
    stock.run(st, &ref[f]);
  stock.destroy(st);

  // Noise-only: at least 0.5 s in and 0.2 s away from any speech.
  std::vector<uint8_t> quiet(mix.size(), 0);
  // 3200 samples, or 0.2 s on each side.
  const size_t guard = kSpxRate / 5;
  // Samples before 8000 keep their 0 and so count as not quiet, which leaves the start-up phase
  // out of the noise figure.
  for (size_t i = kSpxRate / 2; i < mix.size(); ++i) {
    const size_t a = i > guard ? i - guard : 0;
    const size_t b = std::min(mix.size(), i + guard);
    bool any = false;
    // Looks at one sample in 16, which is 1 ms, to keep the nested scan cheap. For i = 10000 it
    // covers 6800 up to 13200; at the ends of the signal the window is cut short.
    for (size_t j = a; j < b && !any; j += 16)
      any = s.speech[j];
    quiet[i] = !any;
  }
  auto noise_only = [&](size_t i) { return quiet[i] != 0; };
  auto speech = [&](size_t i) { return s.speech[i] != 0; };
  // Negated so that attenuation reads as a positive number, while the speech figures below keep
  // their sign.
  const double ours_noise = -LevelChangeDb(mix, ours, noise_only);
  const double stock_noise = -LevelChangeDb(mix, ref, noise_only);
  const double ours_speech = LevelChangeDb(mix, ours, speech);
  const double stock_speech = LevelChangeDb(mix, ref, speech);
  printf(
      "noise attenuation: ours %.2f dB, stock %.2f dB; speech level change: "
      "ours %.2f dB, stock %.2f dB\n",
      ours_noise, stock_noise, ours_speech, stock_speech);
  EXPECT_NEAR(ours_noise, stock_noise, 1.0);
  EXPECT_NEAR(ours_speech, stock_speech, 1.0);
  // Agreement alone would also hold if both sides did nothing, so a minimum attenuation is
  // required as well.
  EXPECT_GT(ours_noise, 8.0);
  EXPECT_GE(gmin, 0.0f);
  EXPECT_LE(gmax, 1.0f);
}

// Gain of the clean near-end speech inside `out` (least-squares
// projection) in dB, over [begin, end).
double NearGainDb(const std::vector<int16_t>& out,
                  const std::vector<float>& clean,
                  size_t begin,
                  size_t end) {
  // oc / cc is the factor a that makes a * clean the best fit to out. Echo and noise that do not
  // correlate with the clean speech largely cancel in oc, so they hardly move the result; out =
  // 0.5 * clean gives about -6 dB. Both signals must be aligned, or the correlation collapses.
  double oc = 0, cc = 0;
  for (size_t i = begin; i < end; ++i) {
    oc += double(out[i]) * clean[i];
    cc += double(clean[i]) * clean[i];
  }
  // The projection can be zero or negative when the speech is gone; the clamp then gives a very
  // low finite figure instead of an invalid logarithm.
  return 20.0 * std::log10(std::max(oc, 1e-9) / (cc + 1e-9));
}

// The packaged speexdsp canceller with its preprocessor attached: the
// reference figures printed beside ours.
struct StockChain {
  using Init2 = void* (*)(int, int);
  using Cancel = void (*)(void*, const int16_t*, const int16_t*, int16_t*);
  using Ctl = int (*)(void*, int, void*);
  using Run = int (*)(void*, int16_t*);
  using Destroy = void (*)(void*);
  void* lib = nullptr;
  Init2 echo_init = nullptr, pre_init = nullptr;
  Cancel cancel = nullptr;
  Ctl echo_ctl = nullptr, pre_ctl = nullptr;
  Run run = nullptr;
  Destroy echo_destroy = nullptr, pre_destroy = nullptr;
  StockChain() {
    lib = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
      return;
    auto sym = [&](const char* name) { return dlsym(lib, name); };
    echo_init = reinterpret_cast<Init2>(sym("speex_echo_state_init"));
    pre_init = reinterpret_cast<Init2>(sym("speex_preprocess_state_init"));
    cancel = reinterpret_cast<Cancel>(sym("speex_echo_cancellation"));
    echo_ctl = reinterpret_cast<Ctl>(sym("speex_echo_ctl"));
    pre_ctl = reinterpret_cast<Ctl>(sym("speex_preprocess_ctl"));
    run = reinterpret_cast<Run>(sym("speex_preprocess_run"));
    echo_destroy = reinterpret_cast<Destroy>(sym("speex_echo_state_destroy"));
    pre_destroy =
        reinterpret_cast<Destroy>(sym("speex_preprocess_state_destroy"));
  }
  ~StockChain() {
    if (lib != nullptr)
      dlclose(lib);
  }
  // One missing symbol is enough to rule out the whole chain, since Process calls the pointers
  // without checking them.
  bool ok() const {
    return echo_init && pre_init && cancel && echo_ctl && pre_ctl && run &&
           echo_destroy && pre_destroy;
  }
  // Canceller output and preprocessor output (one frame later).
  void Process(const std::vector<int16_t>& mic,
               const std::vector<int16_t>& far,
               std::vector<int16_t>* alone,
               std::vector<int16_t>* both) {
    // New states on each call, so no adaptation carries over from an earlier signal.
    void* echo = echo_init(kSpxN, 5376);
    void* pre = pre_init(kSpxN, kSpxRate);
    int rate = kSpxRate;
    // Request numbers are private to each object: 24 takes the sampling rate here, but the echo
    // state on the preprocessor below.
    echo_ctl(echo, 24, &rate);
    pre_ctl(pre, 24, echo);  // the echo-state request
    alone->assign(mic.size(), 0);
    both->assign(mic.size(), 0);
    for (size_t f = 0; f + kSpxN <= mic.size(); f += kSpxN) {
      // The canceller's output is kept in alone and copied, because the preprocessor overwrites
      // the buffer it is given.
      cancel(echo, &mic[f], &far[f], &(*alone)[f]);
      std::copy(alone->begin() + f, alone->begin() + f + kSpxN,
                both->begin() + f);
      run(pre, &(*both)[f]);
    }
    // The preprocessor refers to the canceller, so it is destroyed first.
    pre_destroy(pre);
    echo_destroy(echo);
  }
};

// Shifts a signal earlier to undo the preprocessor's lag: with by = 128, out[0] is v[128] and the
// last 128 samples are zero. The length stays the same, so indices into the microphone signal
// still apply.
std::vector<int16_t> Advance(const std::vector<int16_t>& v, size_t by) {
  std::vector<int16_t> out(v.size(), 0);
  for (size_t i = 0; i + by < v.size(); ++i)
    out[i] = v[i + by];
  return out;
}

// Far-end speech through a synthetic room: 10 s single talk, 4 s double
// talk, 1 s single talk. Behind the canceller, the preprocessor with the
// residual echo estimator (mode 5) removes at least 10 dB more echo and
// keeps the near talker within 6 dB in double talk.
TEST(SpxPreprocessEchoTest, SuppressesResidualEcho) {
  const float kSingle = 10, kDouble = 4, kAfter = 1;
  // 160000 samples of single talk, then 64000 of double talk; with the final second the total is
  // 240000, exactly 1875 frames, so no partial frame is left over.
  const size_t s1 = size_t(kSingle * kSpxRate), s2 = size_t(kDouble * kSpxRate);
  const size_t total = s1 + s2 + size_t(kAfter * kSpxRate);
  const auto farf = apm_test::SpokenText(apm_test::kFarText, "en-us", kSpxRate,
                                         float(total) / kSpxRate, -20.0f);
  const auto talker = apm_test::SpokenText(apm_test::kNearText, "en-gb+f3",
                                           kSpxRate, kDouble, -26.0f);
  if (farf.empty() || talker.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const auto h = apm_test::RoomResponse(kSpxRate, 40, 150, -6, 21);
  const auto echo = apm_test::Convolve(farf, h);
  const auto noise = apm_test::WhiteNoise(total, -70.0f, 31);
  std::vector<float> clean(total, 0.0f);
  std::vector<int16_t> mic(total), far(total);
  for (size_t i = 0; i < total; ++i) {
    // clean stays zero outside double talk, so the microphone carries just echo and noise there.
    // The same array is later the reference for the near-speech gain.
    if (i >= s1 && i < s1 + s2)
      clean[i] = talker[i - s1];
    mic[i] = apm_test::ToS16(echo[i] + noise[i] + clean[i]);
    far[i] = apm_test::ToS16(farf[i]);
  }
  // Echo reduction is measured over samples 80000 to 160000, which leaves the canceller 5 s to
  // converge. The double-talk window starts at 168000, 0.5 s after the near talker comes in.
  const size_t erle_from = s1 - 5 * kSpxRate, dt_from = s1 + kSpxRate / 2;

  struct Result {
    std::vector<int16_t> alone, both;  // aligned with the microphone
    // The starting values 0 and 1 << 30 give way to the first real counter through max and min.
    int dt_single = 0;                 // peak counter, last single talk
    int dt_min_double = 1 << 30;       // lowest counter in double talk
  };
  // Each mode gets new states and the same signals, so the results differ by the mode alone. The
  // canceller is declared before the preprocessor and is therefore destroyed after it.
  auto run = [&](int mode) {
    Result r;
    MdfPtr mdf(mdf_create(kSpxN, 5376, 1, 1));
    PrePtr pre(spx_preprocess_create(kSpxN, kSpxRate));
    // The mode goes to both objects: the canceller here, and the preprocessor below, where it
    // picks the residual source.
    mdf_ctl(mdf.get(), kMdfSetResidualMode, &mode);
    spx_preprocess_ctl(pre.get(), kSpxPreprocessSetEchoState, mdf.get());
    spx_preprocess_ctl(pre.get(), kSpxPreprocessSetNlpMode, &mode);
    r.alone.assign(total, 0);
    std::vector<int16_t> both(total, 0);
    MdfResidualProbe probe{};
    for (size_t f = 0; f + kSpxN <= total; f += kSpxN) {
      mdf_process(mdf.get(), &mic[f], &far[f], &r.alone[f], nullptr);
      std::copy(r.alone.begin() + f, r.alone.begin() + f + kSpxN,
                both.begin() + f);
      spx_preprocess_run(pre.get(), &both[f]);
      mdf_residual_probe_for_testing(mdf.get(), &probe);
      // The counter is sampled over the same windows as the level measurements, so the two
      // describe the same stretch of audio.
      if (f >= erle_from && f < s1)
        r.dt_single = std::max(r.dt_single, probe.dt_count);
      if (f >= dt_from && f < s1 + s2)
        r.dt_min_double = std::min(r.dt_min_double, probe.dt_count);
    }
    // Only the preprocessor adds the lag, so alone needs no shift.
    r.both = Advance(both, kSpxN);
    return r;
  };
  // gain is the extra echo reduction that the preprocessor brings on top of the canceller, not the
  // total: 25 dB alone and 37 dB together give 12. near is the speech level after both stages.
  auto report = [&](const char* who, const std::vector<int16_t>& alone,
                    const std::vector<int16_t>& both, double* gain,
                    double* near) {
    const double e0 = apm_test::ErleDb(mic, alone, far, erle_from, s1, kSpxN);
    const double e1 = apm_test::ErleDb(mic, both, far, erle_from, s1, kSpxN);
    const double n0 = NearGainDb(alone, clean, dt_from, s1 + s2);
    *near = NearGainDb(both, clean, dt_from, s1 + s2);
    *gain = e1 - e0;
    printf(
        "%s: ERLE canceller %.1f dB, with preprocessor %.1f dB (+%.1f dB); "
        "near speech in double talk %.1f dB, with preprocessor %.1f dB\n",
        who, e0, e1, *gain, n0, *near);
  };
  StockChain stock;
  // The packaged chain is printed for comparison and nothing is asserted on it, so the checks
  // below run without the library too.
  if (stock.ok()) {
    std::vector<int16_t> alone, both;
    stock.Process(mic, far, &alone, &both);
    double gain = 0, near = 0;
    report("stock", alone, Advance(both, kSpxN), &gain, &near);
  }
  for (int mode : {5, 6}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const Result r = run(mode);
    double gain = 0, near = 0;
    report(mode == 5 ? "mode 5" : "mode 6", r.alone, r.both, &gain, &near);
    // -6 dB is about half the amplitude. Required in both modes, so echo reduction cannot be
    // bought by muting the near talker.
    EXPECT_GE(near, -6.0);
    if (mode == 5) {
      EXPECT_GE(gain, 10.0);
      // The counter of the estimator's "double talk" state (full
      // suppression) climbs while only the far end talks and falls to 0
      // once the near talker's speech dominates the output.
      printf(
          "mode 5: counter peak %d in single talk, lowest %d in double "
          "talk\n",
          r.dt_single, r.dt_min_double);
      // The two checks belong together: a counter stuck at 0 would pass the second alone, and one
      // that never falls back would pass the first.
      EXPECT_GT(r.dt_single, 20);
      EXPECT_EQ(r.dt_min_double, 0);
    } else {
      // The canceller's own estimate adds less than mode 5's (about 6 dB,
      // as the packaged pair's does): it is formed from the pre-emphasised
      // echo estimate, which lacks up to 20 dB below 1 kHz where speech
      // echo sits.
      EXPECT_GE(gain, 4.5);
    }
  }
}

}  // namespace

}  // namespace webrtc
