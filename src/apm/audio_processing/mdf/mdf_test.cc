#include "apm/audio_processing/mdf/mdf.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/mdf/mdf_kernels.h"
#include "apm/audio_processing/testing/apm_log_capture.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "apm/audio_processing/testing/echo_speech.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"

namespace webrtc {

namespace {

constexpr int kMdfN = 128;
constexpr int kTaps = 5376;
constexpr int kMdfRate = 16000;

struct MdfTestDeleter {
  void operator()(MdfState* s) const { mdf_free(s); }
};
using MdfTestPtr = std::unique_ptr<MdfState, MdfTestDeleter>;

MdfTestPtr Make() {
  return MdfTestPtr(mdf_create(kMdfN, kTaps, 1, 1));
}

int GetInt(MdfState* st, int request) {
  int v = -12345;
  EXPECT_EQ(mdf_ctl(st, request, &v), 0) << request;
  return v;
}

int16_t GetShort(MdfState* st, int request) {
  int16_t v = -1;
  EXPECT_EQ(mdf_ctl(st, request, &v), 0) << request;
  return v;
}

TEST(MdfTest, CreateRejectsBadShapes) {
  EXPECT_EQ(mdf_create(1, kTaps, 1, 1), nullptr);
  EXPECT_EQ(mdf_create(kMdfN, 0, 1, 1), nullptr);
  EXPECT_EQ(mdf_create(kMdfN, kTaps, 2, 1), nullptr);
  EXPECT_EQ(mdf_create(kMdfN, kTaps, 1, 0), nullptr);
  mdf_free(nullptr);
}

TEST(MdfTest, Requests) {
  MdfTestPtr st = Make();
  ASSERT_TRUE(st);
  EXPECT_EQ(GetInt(st.get(), kMdfGetFrameSize), 128);
  EXPECT_EQ(GetInt(st.get(), kMdfGetImpulseResponseSize), 5376);  // M = 42
  EXPECT_EQ(GetInt(st.get(), kMdfGetSamplingRate), 16000);
  EXPECT_EQ(GetInt(st.get(), kMdfGetStrongestBlock), -1);
  EXPECT_EQ(GetShort(st.get(), kMdfGetAdapted), 0);
  EXPECT_EQ(GetShort(st.get(), kMdfGetResetFlag), 0);
  EXPECT_EQ(GetInt(st.get(), kMdfGetResetCount), 0);
  int rate = 48000;
  EXPECT_EQ(mdf_ctl(st.get(), kMdfSetSamplingRate, &rate), 0);
  EXPECT_EQ(GetInt(st.get(), kMdfGetSamplingRate), 48000);
  float leak = 0;
  EXPECT_EQ(mdf_ctl(st.get(), kMdfGetLeakEstimate, &leak), 0);
  EXPECT_EQ(leak, 1.0f);  // as after a reset
  float* x = nullptr;
  EXPECT_EQ(mdf_ctl(st.get(), kMdfGetFarBuffer, &x), 0);
  EXPECT_NE(x, nullptr);

  // Block count: only 2 .. the allocated 42.
  struct {
    int m;
    int rc;
  } cases[] = {{0, -1}, {1, -1}, {43, -1}, {-5, -1}, {2, 0}, {42, 0}, {10, 0}};
  for (const auto& c : cases) {
    int m = c.m;
    EXPECT_EQ(mdf_ctl(st.get(), kMdfSetBlockCount, &m), c.rc) << c.m;
  }
  EXPECT_EQ(GetInt(st.get(), kMdfGetImpulseResponseSize), 10 * 128);

  ApmLogCapture log;
  int dummy = 0;
  EXPECT_EQ(mdf_ctl(st.get(), 77, &dummy), -1);
  const std::string err = log.lines().empty() ? "" : log.lines()[0];
  EXPECT_NE(err.find("Unknown speex_echo_ctl request: "), std::string::npos);
  EXPECT_NE(err.find("77"), std::string::npos);
}

TEST(MdfTest, SilentFarEndNeverAdapts) {
  MdfTestPtr st = Make();
  std::vector<int16_t> near(kMdfN), far(kMdfN, 0), out(kMdfN);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> u(-3000, 3000);
  int strongest = -7;
  for (int f = 0; f < 300; ++f) {
    for (auto& v : near)
      v = static_cast<int16_t>(u(rng));
    mdf_process(st.get(), near.data(), far.data(), out.data(), &strongest);
  }
  EXPECT_EQ(GetShort(st.get(), kMdfGetAdapted), 0);
  EXPECT_EQ(strongest, 0);  // all blocks zero: the first on ties
  EXPECT_EQ(GetInt(st.get(), kMdfGetStrongestBlock), 0);
  // With nothing to cancel the near end passes through.
  for (int i = 0; i < kMdfN; ++i)
    EXPECT_NEAR(out[i], near[i], 1) << i;
}

TEST(MdfTest, ConvergenceIndicatorTable) {
  struct {
    float s, q, want;
  } cases[] = {
      {0.0f, 0.0f, 0.003748f},  // v = 0.004685 above s: 0.8 v
      {0.5f, 0.7f, 0.5f},       // both midpoints
      {1.0f, 1.0f, 0.99984f},   // s above v: 0.9 s + 0.1 v
      {0.2f, 0.9f, 0.45284f},   // v = 0.51605, s below it
  };
  for (const auto& c : cases)
    EXPECT_NEAR(mdf_convergence_indicator(c.s, c.q), c.want, 2e-4f)
        << c.s << " " << c.q;
}

// The impulse-response request: per block, the first n taps of the
// block's response times 32767, truncated.
TEST(MdfTest, ImpulseResponseOfAUnitBlock) {
  MdfTestPtr st = Make();
  // A flat spectrum of 0.5 in block 4: the unscaled inverse gives an
  // impulse of 0.5 N at tap 0 of that block, nothing elsewhere.
  for (int i = 0; i < 2 * kMdfN; ++i)
    mdf_poke_weight_for_testing(st.get(), 4, i,
                                (i == 0 || i % 2 == 1) ? 0.5f : 0.0f);
  std::vector<int> ir(42 * kMdfN, -1);
  ASSERT_EQ(mdf_ctl(st.get(), kMdfGetImpulseResponse, ir.data()), 0);
  for (int j = 0; j < 42 * kMdfN; ++j) {
    if (j == 4 * kMdfN)
      EXPECT_NEAR(ir[j], 32767 * kMdfN, 1) << j;
    else
      EXPECT_EQ(ir[j], 0) << j;
  }
}

std::vector<std::string>* g_log = nullptr;
void Sink(const char* text, int length) {
  if (g_log != nullptr)
    g_log->emplace_back(text, length);
}

// A NaN weight makes every sum bad: silence out, 50 points a frame, a reset
// after 2000 points with the log line, and clean output afterwards.
TEST(MdfTest, NanWeightGivesSilenceThenReset) {
  MdfTestPtr st = Make();
  std::vector<std::string> log;
  g_log = &log;
  ApmLog_SetCallback(&Sink);
  std::vector<int16_t> near(kMdfN), far(kMdfN), out(kMdfN);
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> u(-3000, 3000);
  auto frame = [&] {
    for (int i = 0; i < kMdfN; ++i) {
      near[i] = static_cast<int16_t>(u(rng));
      far[i] = static_cast<int16_t>(u(rng));
    }
    mdf_process(st.get(), near.data(), far.data(), out.data(), nullptr);
  };
  for (int f = 0; f < 20; ++f)
    frame();
  mdf_poke_weight_for_testing(st.get(), 3, 17, NAN);
  int reset_at = -1;
  for (int f = 0; f < 60 && reset_at < 0; ++f) {
    frame();
    for (int16_t v : out)
      ASSERT_EQ(v, 0) << "frame " << f;
    if (GetShort(st.get(), kMdfGetResetFlag) == 1)
      reset_at = f;
  }
  EXPECT_EQ(reset_at, 39);  // 40 frames x 50 points
  EXPECT_EQ(GetInt(st.get(), kMdfGetResetCount), 1);
  frame();
  EXPECT_EQ(GetShort(st.get(), kMdfGetResetFlag), 0);
  EXPECT_EQ(GetInt(st.get(), kMdfGetResetCount), 1);
  bool any = false;
  for (int16_t v : out)
    any |= v != 0;
  EXPECT_TRUE(any);
  std::vector<int> ir(42 * kMdfN);
  EXPECT_EQ(mdf_ctl(st.get(), kMdfGetImpulseResponse, ir.data()), 0);
  bool found = false;
  for (const auto& l : log)
    found |= l.find("got slapped (reset)") != std::string::npos &&
             l.find("index") != std::string::npos;
  EXPECT_TRUE(found);
  ApmLog_SetCallback(nullptr);
  g_log = nullptr;
}

// A frame whose error exceeds the input energy by more than 10000 N counts
// one point; 2000 in a row reset the canceller. A block of unit weights
// written before every frame puts a delayed copy of the far end on a silent
// microphone's echo estimate.
TEST(MdfTest, TwoThousandBadFramesReset) {
  MdfTestPtr st = Make();
  std::vector<std::string> log;
  g_log = &log;
  ApmLog_SetCallback(&Sink);
  std::vector<int16_t> near(kMdfN, 0), far(kMdfN), out(kMdfN);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> u(-8000, 8000);
  int reset_at = -1;
  for (int f = 0; f < 2100 && reset_at < 0; ++f) {
    for (auto& v : far)
      v = static_cast<int16_t>(u(rng));
    // Block 9 becomes a pure delay: unit real part, zero imaginary part.
    for (int i = 0; i < 2 * kMdfN; ++i)
      mdf_poke_weight_for_testing(st.get(), 9, i,
                                  (i == 0 || i % 2 == 1) ? 1.0f : 0.0f);
    mdf_process(st.get(), near.data(), far.data(), out.data(), nullptr);
    if (GetShort(st.get(), kMdfGetResetFlag) == 1)
      reset_at = f;
  }
  // Block 9 first sees far signal in frame 9: frames 9 .. 2008 are bad.
  EXPECT_EQ(reset_at, 2008);
  EXPECT_EQ(GetInt(st.get(), kMdfGetResetCount), 1);
  EXPECT_EQ(GetShort(st.get(), kMdfGetAdapted), 0);
  mdf_process(st.get(), near.data(), far.data(), out.data(), nullptr);
  EXPECT_EQ(GetShort(st.get(), kMdfGetResetFlag), 0);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("got slapped (reset)"), std::string::npos);
  EXPECT_NE(log.back().find("index 9"), std::string::npos) << log.back();
  ApmLog_SetCallback(nullptr);
  g_log = nullptr;
}

// Plain and SSE2 kernels agree to 1e-5 relative, the step-size kernel's
// other summation order included.
TEST(MdfKernelsTest, PlainAndSse2Agree) {
  const MdfKernels& a = MdfPlainKernels();
  const MdfKernels& b = MdfSse2Kernels();
  const int N = 256, M = 42;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-100.f, 100.f);
  std::vector<float> X((M + 1) * N), W(M * N), w(N / 2 + 1);
  for (float& v : X)
    v = u(rng);
  for (float& v : W)
    v = u(rng) * 0.01f;
  for (float& v : w)
    v = std::fabs(u(rng)) * 0.001f;
  auto close = [](const std::vector<float>& p, const std::vector<float>& q) {
    for (size_t i = 0; i < p.size(); ++i) {
      const float tol = 1e-5f * std::max(1.0f, std::fabs(p[i]));
      if (std::fabs(p[i] - q[i]) > tol)
        return false;
    }
    return true;
  };
  std::vector<float> y1(N), y2(N);
  a.spectral_mul_accum(X.data(), W.data(), y1.data(), N, M);
  b.spectral_mul_accum(X.data(), W.data(), y2.data(), N, M);
  EXPECT_TRUE(close(y1, y2));
  std::vector<float> p1(M), p2(M);
  const int s1 = a.adjust_prop(W.data(), N, M, p1.data());
  const int s2 = b.adjust_prop(W.data(), N, M, p2.data());
  EXPECT_EQ(s1, s2);
  EXPECT_TRUE(close(p1, p2));
  a.weighted_mul_conj(w.data(), 0.3f, X.data(), X.data() + N, y1.data(), N);
  b.weighted_mul_conj(w.data(), 0.3f, X.data(), X.data() + N, y2.data(), N);
  EXPECT_TRUE(close(y1, y2));
  // Strongest block: the first on ties, the largest norm otherwise.
  std::vector<float> Z(M * N, 0.0f);
  EXPECT_EQ(a.adjust_prop(Z.data(), N, M, p1.data()), 0);
  EXPECT_EQ(b.adjust_prop(Z.data(), N, M, p2.data()), 0);
  Z[7 * N + 5] = 3.0f;
  Z[20 * N + 9] = 3.0f;
  EXPECT_EQ(a.adjust_prop(Z.data(), N, M, p1.data()), 7);
  EXPECT_EQ(b.adjust_prop(Z.data(), N, M, p2.data()), 7);
}

// The whole canceller on either kernel set: same output to a few LSB, the
// residual estimate finite and non-negative.
TEST(MdfKernelsTest, CancellerOnPlainAndSse2KernelsAgrees) {
  MdfTestPtr a = Make(), b = Make();
  mdf_use_kernels_for_testing(a.get(), &MdfPlainKernels());
  mdf_use_kernels_for_testing(b.get(), &MdfSse2Kernels());
  std::vector<int16_t> near(kMdfN), far(kMdfN), oa(kMdfN), ob(kMdfN);
  std::vector<float> ra(kMdfN + 1), rb(kMdfN + 1);
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0.0f, 2000.0f);
  std::vector<int16_t> hist(kMdfN * 4, 0);
  int max_diff = 0;
  for (int f = 0; f < 400; ++f) {
    for (int i = 0; i < kMdfN; ++i) {
      far[i] = apm_test::ToS16(g(rng));
      // Echo: the far end two frames late at half level.
      near[i] = static_cast<int16_t>(hist[i] / 2);
    }
    std::copy(hist.begin() + kMdfN, hist.end(), hist.begin());
    std::copy(far.begin(), far.end(), hist.end() - kMdfN);
    mdf_process(a.get(), near.data(), far.data(), oa.data(), nullptr);
    mdf_process(b.get(), near.data(), far.data(), ob.data(), nullptr);
    for (int i = 0; i < kMdfN; ++i)
      max_diff = std::max(max_diff, std::abs(oa[i] - ob[i]));
    mdf_get_residual(a.get(), ra.data());
    mdf_get_residual(b.get(), rb.data());
    for (int i = 0; i <= kMdfN; ++i) {
      ASSERT_TRUE(std::isfinite(ra[i]) && ra[i] >= 0.0f) << i;
      ASSERT_NEAR(ra[i], rb[i], 1e-3f * std::max(1.0f, ra[i])) << i;
    }
  }
  EXPECT_LE(max_diff, 2);
}

// The rounded echo-estimate history is the de-emphasised raw estimate,
// rounded to 16 bits; the raw one is the filter output itself.
TEST(MdfTest, EchoEstimateHistories) {
  MdfTestPtr st = Make();
  std::vector<int16_t> near(kMdfN), far(kMdfN), out(kMdfN);
  std::vector<float> raw(2 * kMdfN), rounded(2 * kMdfN),
      prev_raw(2 * kMdfN, 0.0f);
  std::mt19937 rng(12);
  std::normal_distribution<float> g(0.0f, 4000.0f);
  std::vector<int16_t> delayed(kMdfN, 0);
  double d = 0;
  for (int f = 0; f < 150; ++f) {
    for (int i = 0; i < kMdfN; ++i) {
      far[i] = apm_test::ToS16(g(rng));
      near[i] = delayed[i];
    }
    delayed = far;
    mdf_process(st.get(), near.data(), far.data(), out.data(), nullptr);
    mdf_copy_echo_estimates(st.get(), raw.data(), rounded.data());
    mdf_copy_echo_estimates(st.get(), nullptr, nullptr);  // allowed
    for (int i = 0; i < kMdfN; ++i)
      ASSERT_EQ(raw[i], prev_raw[kMdfN + i]);
    for (int i = 0; i < kMdfN; ++i) {
      d = 0.9 * d + raw[kMdfN + i];
      const double want =
          std::min(32767.0, std::max(-32768.0, std::floor(d + 0.5)));
      ASSERT_NEAR(rounded[kMdfN + i], want, 1.0) << f << " " << i;
      ASSERT_EQ(rounded[kMdfN + i], std::floor(rounded[kMdfN + i]));
    }
    prev_raw = raw;
  }
  double e = 0;
  for (int i = 0; i < kMdfN; ++i)
    e += double(raw[kMdfN + i]) * raw[kMdfN + i];
  EXPECT_GT(e, 0.0);  // the filter has picked up the one-frame echo
}

// Runs the canceller over mic = echo + near, frame by frame.
std::vector<int16_t> RunCanceller(MdfState* st,
                                  const std::vector<int16_t>& mic,
                                  const std::vector<int16_t>& far) {
  std::vector<int16_t> out(mic.size());
  for (size_t f = 0; f + kMdfN <= mic.size(); f += kMdfN)
    mdf_process(st, &mic[f], &far[f], &out[f], nullptr);
  return out;
}

// The packaged speexdsp echo canceller, loaded at run time as a black-box
// peer (our symbols share no names with it).
struct StockEcho {
  using Init = void* (*)(int, int);
  using Cancel = void (*)(void*, const int16_t*, const int16_t*, int16_t*);
  using Ctl = int (*)(void*, int, void*);
  using Destroy = void (*)(void*);
  void* lib = nullptr;
  Init init = nullptr;
  Cancel cancel = nullptr;
  Ctl ctl = nullptr;
  Destroy destroy = nullptr;
  StockEcho() {
    lib = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
      return;
    init = reinterpret_cast<Init>(dlsym(lib, "speex_echo_state_init"));
    cancel = reinterpret_cast<Cancel>(dlsym(lib, "speex_echo_cancellation"));
    ctl = reinterpret_cast<Ctl>(dlsym(lib, "speex_echo_ctl"));
    destroy = reinterpret_cast<Destroy>(dlsym(lib, "speex_echo_state_destroy"));
  }
  ~StockEcho() {
    if (lib != nullptr)
      dlclose(lib);
  }
  bool ok() const { return init && cancel && ctl && destroy; }
  std::vector<int16_t> Run(const std::vector<int16_t>& mic,
                           const std::vector<int16_t>& far) {
    void* st = init(kMdfN, kTaps);
    int rate = kMdfRate;
    ctl(st, 24, &rate);
    std::vector<int16_t> out(mic.size());
    for (size_t f = 0; f + kMdfN <= mic.size(); f += kMdfN)
      cancel(st, &mic[f], &far[f], &out[f]);
    destroy(st);
    return out;
  }
};

// The spoken scene: far talker at -20 dBFS through the synthetic room
// (40 ms bulk delay, 150 ms tail, -6 dB), near noise at -70 dBFS; 20 s
// single talk, 5 s double talk, 2 s single talk, then 10 s after the room
// changes. Beside stock speexdsp on the same audio.
TEST(MdfEchoTest, CancelsSpokenEcho) {
  const apm_test::SpeechEchoScene s =
      apm_test::MakeSpeechEchoScene(kMdfRate, 20, 5, 12, 40, 2);
  if (s.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  const size_t s1 = s.single, s2 = s.dbl, total = s.mic.size();
  const std::vector<int16_t>&mic = s.mic, &far = s.far;
  // ERLE per second after the room change.
  auto after_change = [&](const std::vector<int16_t>& out) {
    std::vector<double> v;
    for (size_t sec = s.change; sec + kMdfRate <= total; sec += kMdfRate)
      v.push_back(apm_test::ErleDb(mic, out, far, sec, sec + kMdfRate, kMdfN));
    return v;
  };
  MdfTestPtr st = Make();
  const auto out = RunCanceller(st.get(), mic, far);
  const double erle_single =
      apm_test::ErleDb(mic, out, far, s1 - 5 * kMdfRate, s1, kMdfN);
  const double erle_after_dt =
      apm_test::ErleDb(mic, out, far, s1 + s2, s1 + s2 + kMdfRate, kMdfN);
  const double dist =
      apm_test::DistortionDb(out, s.clean, s1 + kMdfRate / 2, s1 + s2);
  const std::vector<double> after = after_change(out);
  printf(
      "MDF: ERLE single talk %.1f dB, near distortion in double talk "
      "%.1f dB, ERLE after it %.1f dB, after the room change: 4-5 s %.1f "
      "dB, 9-10 s %.1f dB\n",
      erle_single, dist, erle_after_dt, after[4], after[9]);
  StockEcho stock;
  if (!stock.ok())
    TAVO_REQUIRE_PEERS("libspeexdsp missing");
  const auto ref = stock.Run(mic, far);
  const double stock_single =
      apm_test::ErleDb(mic, ref, far, s1 - 5 * kMdfRate, s1, kMdfN);
  const double stock_dist =
      apm_test::DistortionDb(ref, s.clean, s1 + kMdfRate / 2, s1 + s2);
  const std::vector<double> stock_after = after_change(ref);
  printf(
      "stock: ERLE single talk %.1f dB, near distortion in double talk "
      "%.1f dB, ERLE after the room change: 4-5 s %.1f dB, 9-10 s %.1f dB\n",
      stock_single, stock_dist, stock_after[4], stock_after[9]);
  printf("per second after the change, ours / stock:");
  for (size_t i = 0; i < after.size(); ++i)
    printf(" %.1f/%.1f", after[i], stock_after[i]);
  printf("\n");
  EXPECT_GE(erle_single, 20.0);
  EXPECT_GE(erle_single, stock_single - 3.0);
  EXPECT_LE(dist, -10.0);
  // Double talk does not throw the filter off.
  EXPECT_GE(erle_after_dt, erle_single - 3.0);
  // Re-convergence after the room change trails stock's by 2 to 5 dB
  // (4-5 s: 9.0 against 11.6 dB; 9-10 s: 13.9 against 17.4 dB): the step
  // sizes cap the RER at 0.3 and the leak-weighted echo share at 0.3 of the
  // error where stock allows 0.5. With stock's caps on the same audio the
  // two track each other within 1 dB (12.4 and 17.7 dB); the RER cap alone
  // makes 2.6 dB of the gap at 4-5 s, the echo-share cap 0.7 dB. The caps
  // are kept as designed. Neither reaches 15 dB by 4-5 s on speech; ours
  // passes it from 7 s on.
  EXPECT_GE(after[4], 7.0);
  EXPECT_GE(after[7], 15.0);
  for (size_t i = 3; i < after.size(); ++i)
    EXPECT_GE(after[i], stock_after[i] - 5.0) << i << "-" << i + 1 << " s";
  EXPECT_EQ(GetShort(st.get(), kMdfGetAdapted), 1);
  // The bulk delay of 640 samples sits in block 5.
  EXPECT_EQ(GetInt(st.get(), kMdfGetStrongestBlock), 640 / kMdfN);
  const float c = mdf_convergence(st.get());
  EXPECT_TRUE(std::isfinite(c));
}

}  // namespace

}  // namespace webrtc
