#include "apm/audio_processing/aec/echo_cancellation.h"

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "apm/audio_processing/aec/aec_core.h"
#include "apm/audio_processing/aec/aec_core_state.h"
#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/testing/apm_log_capture.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "gtest/gtest.h"

namespace webrtc {

#if defined(__SANITIZE_ADDRESS__)
#define EC_COUNTS_ALLOCATIONS 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*));
#else
#define EC_COUNTS_ALLOCATIONS 0
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

#if EC_COUNTS_ALLOCATIONS
void OnMalloc(const volatile void*, size_t) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void OnFree(const volatile void*) {}
#endif

struct Instance {
  Instance() : ec(EchoCancel_Create()) {}
  ~Instance() { EchoCancel_Free(ec); }
  EchoCancelInstance* ec;
};

int Process(EchoCancelInstance* ec,
            const float* near,
            float* out,
            size_t n,
            int16_t delay,
            int32_t skew = 0) {
  const float* in[1] = {near};
  float* o[1] = {out};
  return EchoCancel_Process(ec, in, 1, o, n, delay, skew);
}

TEST(EchoCancelTest, ReturnCodesAndTheirOrder) {
  Instance i;
  float near[160] = {}, out[160];
  const float* in[1] = {near};
  // A null output is reported before the missing Init.
  EXPECT_EQ(EchoCancel_Process(i.ec, in, 1, nullptr, 160, 0, 0), 12003);
  EXPECT_EQ(Process(i.ec, near, out, 160, 0), 12002);
  EXPECT_EQ(EchoCancel_BufferFarend(i.ec, nullptr, 160), 12003);
  EXPECT_EQ(EchoCancel_BufferFarend(i.ec, near, 160), 12002);
  EXPECT_EQ(EchoCancel_SetConfig(i.ec, {1, 0, 0, 0}), 12002);
  EchoCancelMetrics m;
  EXPECT_EQ(EchoCancel_GetMetrics(i.ec, nullptr), 12003);
  EXPECT_EQ(EchoCancel_GetMetrics(i.ec, &m), 12002);
  EXPECT_EQ(EchoCancel_GetMetrics(nullptr, &m), -1);
  EXPECT_EQ(EchoCancel_SetExtendedFilter(nullptr, 1), -1);

  EXPECT_EQ(EchoCancel_Init(i.ec, 22050, 48000), 12004);
  EXPECT_EQ(EchoCancel_Init(i.ec, 16000, 0), 12004);
  EXPECT_EQ(EchoCancel_Init(i.ec, 16000, 96001), 12004);
  ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 48000), 0);
  EXPECT_EQ(Process(i.ec, near, out, 120, 0), 12004);
  EXPECT_EQ(EchoCancel_BufferFarend(i.ec, near, 120), 12004);

  // SetConfig: the skew mode is checked first and kept once it passes.
  const struct {
    EchoCancelConfig config;
    int result;
  } cases[] = {
      {{1, 2, 0, 0}, 12004}, {{7, 1, 0, 0}, 12004}, {{-1, 0, 0, 0}, 12004},
      {{1, 0, 2, 0}, 12004}, {{1, 0, 0, 2}, 12004}, {{6, 1, 1, 1}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EchoCancel_SetConfig(i.ec, c.config), c.result);
  EXPECT_EQ(i.ec->skew_mode, 1);
  EXPECT_EQ(i.ec->core->nlpmode, 6);
  EXPECT_EQ(EchoCancel_SetConfig(i.ec, {9, 0, 0, 0}), 12004);
  EXPECT_EQ(i.ec->skew_mode, 0);  // accepted before the nlp mode failed
}

// The delay warning: extended mode reports it, the normal mode's result
// replaces it; the extended step takes 500 ms or more as 10 ms.
TEST(EchoCancelTest, ReportedDelayLimits) {
  ApmLogCapture log;
  Instance i;
  ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 16000), 0);
  float far[160] = {}, near[160] = {}, out[160];
  EXPECT_EQ(Process(i.ec, near, out, 160, 500), 0);
  EXPECT_EQ(Process(i.ec, near, out, 160, 501), 12050);
  EXPECT_EQ(Process(i.ec, near, out, 160, -1), 12050);
  EXPECT_EQ(log.Count("target_delay"), 0);  // far end not started yet
  EchoCancel_BufferFarend(i.ec, far, 160);
  EXPECT_EQ(Process(i.ec, near, out, 160, 500), 0);
  EXPECT_EQ(log.Count("startup_size_ms = 10, self->rate_factor = 2"), 1);

  Instance n;
  ASSERT_EQ(EchoCancel_Init(n.ec, 16000, 16000), 0);
  EchoCancel_SetExtendedFilter(n.ec, 0);
  EXPECT_EQ(Process(n.ec, near, out, 160, 501), 0);
  EXPECT_EQ(n.ec->reported_delay, 510);
}

TEST(EchoCancelTest, ExtendedStartupLineOncePerInit) {
  ApmLogCapture log;
  Instance i;
  float far[160] = {}, near[160] = {}, out[160];
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 16000), 0);
    for (int k = 0; k < 20; ++k) {
      EchoCancel_BufferFarend(i.ec, far, 160);
      Process(i.ec, near, out, 160, 40);
    }
  }
  EXPECT_EQ(log.Count("[core] target_delay = 640, startup_size_ms = 40, "
                      "self->rate_factor = 2, sysdelay = 160"),
            2);
}

// 8 kHz runs the core on 20 ms frames: the first call returns silence, the
// second the first 80 samples that went through (here the pass-through
// before the far end starts), and so on.
TEST(EchoCancelTest, EightKilohertzIsReblockedIntoTwentyMsFrames) {
  Instance i;
  ASSERT_EQ(EchoCancel_Init(i.ec, 8000, 8000), 0);
  std::vector<float> near(400), out(80);
  for (size_t k = 0; k < near.size(); ++k)
    near[k] = static_cast<float>(k + 1);
  EXPECT_EQ(Process(i.ec, &near[0], out.data(), 80, 20), 0);
  for (float v : out)
    ASSERT_EQ(v, 0.0f);
  Process(i.ec, &near[80], out.data(), 80, 20);
  for (int k = 0; k < 80; ++k)
    ASSERT_EQ(out[k], near[k]);
  Process(i.ec, &near[160], out.data(), 80, 20);
  for (int k = 0; k < 80; ++k)
    ASSERT_EQ(out[k], near[80 + k]);
  Process(i.ec, &near[240], out.data(), 80, 20);
  for (int k = 0; k < 80; ++k)
    ASSERT_EQ(out[k], near[160 + k]);
}

// Far frames piling up against processed ones: the 500th call resets the
// far end once, logged once.
TEST(EchoCancelTest, FarBufferResetWhenFarFramesPileUp) {
  ApmLogCapture log;
  Instance i;
  ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 16000), 0);
  float far[160] = {}, near[160] = {}, out[160];
  for (int call = 1; call <= 1000; ++call) {
    EchoCancel_BufferFarend(i.ec, far, 160);
    if (call <= 30)
      EchoCancel_BufferFarend(i.ec, far, 160);  // 30 extra far frames
    Process(i.ec, near, out, 160, 40);
    if (call == 499) {
      EXPECT_EQ(log.Count("there is bigger diff far buffer reset"), 0);
    }
    if (call == 500) {
      EXPECT_EQ(i.ec->far_end_started, 0);
      EXPECT_EQ(AecCore_FarBlocksAvailable(i.ec->core), 0);
      EXPECT_EQ(i.ec->previous_diff, 30);
    }
  }
  EXPECT_EQ(log.Count("there is bigger diff far buffer reset"), 1);
}

// Skew reports all beyond 4 % of the rate: the estimate fails once, the
// call that made it returns the warning, later calls carry skew 0.
TEST(EchoCancelTest, FailedSkewEstimateWarnsForOneCall) {
  Instance i;
  ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 16000), 0);
  EchoCancel_SetExtendedFilter(i.ec, 0);
  ASSERT_EQ(EchoCancel_SetConfig(i.ec, {1, 1, 0, 0}), 0);
  float far[160] = {}, near[160] = {}, out[160];
  std::vector<int> results;
  for (int call = 0; call < 25 + 400 + 3; ++call) {
    EchoCancel_BufferFarend(i.ec, far, 160);
    results.push_back(Process(i.ec, near, out, 160, 40, 2000));
  }
  for (int call = 0; call < 425; ++call)
    ASSERT_EQ(results[call], 0) << call;
  EXPECT_EQ(results[425], 12050);
  EXPECT_EQ(results[426], 0);
  EXPECT_EQ(results[427], 0);
  EXPECT_EQ(i.ec->skew, 0.0f);
  EXPECT_EQ(i.ec->resample, 0);
}

// A measured skew stretches the far end: with resampling on, a 1.25 % skew
// turns 160 far samples into about 158.
TEST(EchoCancelTest, MeasuredSkewResamplesTheFarEnd) {
  Instance i;
  ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 16000), 0);
  EchoCancel_SetExtendedFilter(i.ec, 0);
  ASSERT_EQ(EchoCancel_SetConfig(i.ec, {1, 1, 0, 0}), 0);
  float far[160] = {}, near[160] = {}, out[160];
  for (int call = 0; call < 426; ++call) {
    EchoCancel_BufferFarend(i.ec, far, 160);
    Process(i.ec, near, out, 160, 40, 2);  // 2 per 160 samples
  }
  EXPECT_NEAR(i.ec->skew, 0.0125f, 1e-6f);
  EXPECT_EQ(i.ec->resample, 1);
  const int before = AecCore_GetSysDelay(i.ec->core);
  EchoCancel_BufferFarend(i.ec, far, 160);
  const int grew = AecCore_GetSysDelay(i.ec->core) - before;
  EXPECT_GE(grew, 157);
  EXPECT_LE(grew, 160);
}

// The output level is each instance's own: a silent instance never shows
// the level of a loud one.
TEST(EchoCancelTest, OutputLevelIsPerInstance) {
  Instance loud, quiet;
  ASSERT_EQ(EchoCancel_Init(loud.ec, 16000, 16000), 0);
  ASSERT_EQ(EchoCancel_Init(quiet.ec, 16000, 16000), 0);
  float silence[160] = {}, tone[160], out[160];
  for (int k = 0; k < 160; ++k)
    tone[k] = k == 17 ? -12345.6f : 100.0f;
  for (int call = 0; call < 500; ++call) {
    Process(loud.ec, tone, out, 160, 40);
    Process(quiet.ec, silence, out, 160, 40);
  }
  EchoCancelStatistics s;
  EchoCancel_GetStatistics(loud.ec, &s);
  EXPECT_EQ(s.level, 12345);
  EchoCancel_GetStatistics(quiet.ec, &s);
  EXPECT_EQ(s.level, 0);
  EXPECT_EQ(s.del, -1);
  EXPECT_EQ(s.reserved, -1);
  EXPECT_EQ(s.partition_count, 12);
  EXPECT_EQ(s.extended_filter_enabled, 1);
}

TEST(EchoCancelTest, MetricConversions) {
  Instance i;
  ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 16000), 0);
  EchoCancelMetrics m;
  ASSERT_EQ(EchoCancel_GetMetrics(i.ec, &m), 0);
  // Reset values: everything -100 (min 100 counts as unset).
  EXPECT_EQ(m.erl.instant, -100);
  EXPECT_EQ(m.erl.average, -100);
  EXPECT_EQ(m.erl.max, -100);
  EXPECT_EQ(m.erl.min, -100);
  EXPECT_EQ(m.rerl.instant, -100);
  EXPECT_EQ(m.divergent_filter_fraction, -1.0f);

  AecCore* c = i.ec->core;
  c->erl = {7.9f, 5.0f, -3.7f, 12.2f, 0, 0, 9.0f, 3, 1};
  c->erle = {20.5f, 15.0f, 10.1f, 30.9f, 0, 0, 25.0f, 3, 1};
  c->linear_erle = {-2.5f, -100.0f, 100.0f, 4.0f, 0, 0, 3.0f, 3, 1};
  c->divergent_fraction = 0.25f;
  ASSERT_EQ(EchoCancel_GetMetrics(i.ec, &m), 0);
  EXPECT_EQ(m.erl.instant, 7);
  EXPECT_EQ(m.erl.average, 7);  // 0.7 * 9 + 0.3 * 5 = 7.8
  EXPECT_EQ(m.erl.max, 12);
  EXPECT_EQ(m.erl.min, -3);
  EXPECT_EQ(m.erle.average, 22);  // 17.5 + 4.5
  EXPECT_EQ(m.a_nlp.instant, -2);
  EXPECT_EQ(m.a_nlp.average, -100);  // an average still at -100
  EXPECT_EQ(m.a_nlp.min, -100);      // min of 100: none yet
  for (int32_t v : {m.rerl.instant, m.rerl.average, m.rerl.max, m.rerl.min})
    EXPECT_EQ(v, 29);
  EXPECT_EQ(m.divergent_filter_fraction, 0.25f);
}

// Normal mode at 16 kHz and above must leave its start-up: with one block
// per call counted, the pass-through ends after six stable reports and the
// known delay follows the reported one.
TEST(EchoCancelTest, NormalModeStartupEndsAtSixteenKilohertz) {
  Instance i;
  ASSERT_EQ(EchoCancel_Init(i.ec, 16000, 16000), 0);
  EchoCancel_SetExtendedFilter(i.ec, 0);
  float far[160] = {}, near[160] = {}, out[160];
  for (int call = 0; call < 6; ++call) {
    EchoCancel_BufferFarend(i.ec, far, 160);
    Process(i.ec, near, out, 160, 40);
  }
  EXPECT_EQ(i.ec->check_buffer_size, 0);
  // Reports of 40 ms count as 50: (3 * 300 * 2 * 8) / (4 * 6 * 128) = 4.
  EXPECT_EQ(i.ec->start_buffer_size, 4);
  for (int call = 0; call < 6; ++call) {
    EchoCancel_BufferFarend(i.ec, far, 160);
    Process(i.ec, near, out, 160, 40);
  }
  EXPECT_EQ(i.ec->startup_phase, 0);
  for (int call = 0; call < 100; ++call) {
    EchoCancel_BufferFarend(i.ec, far, 160);
    Process(i.ec, near, out, 160, 40);
  }
  EXPECT_GT(i.ec->filtered_delay, 0);
  EXPECT_EQ(i.ec->known_delay, i.ec->filtered_delay - 160);
}

// Two instances on two threads share nothing that changes their output:
// each thread's result equals a run of the same input alone.
TEST(EchoCancelTest, TwoInstancesOnTwoThreadsMatchSoloRuns) {
  const int kFrames = 300;
  auto run = [](unsigned seed, std::vector<float>* out) {
    const auto far = apm_test::TalkerLikeNoise(16000, 3.0f, -20, seed);
    const auto h = apm_test::RoomResponse(16000, 20, 60, -6, seed + 1);
    const auto mic = apm_test::Convolve(far, h);
    EchoCancelInstance* ec = EchoCancel_Create();
    EchoCancel_Init(ec, 16000, 16000);
    EchoCancel_SetConfig(ec, {1, 0, 1, 1});
    out->assign(kFrames * 160, 0.0f);
    for (int f = 0; f < kFrames; ++f) {
      EchoCancel_BufferFarend(ec, &far[f * 160], 160);
      Process(ec, &mic[f * 160], &(*out)[f * 160], 160, 20);
    }
    EchoCancelStatistics stats;
    EchoCancel_GetStatistics(ec, &stats);
    EchoCancel_Free(ec);
  };
  std::vector<float> a_solo, b_solo, a, b;
  run(1, &a_solo);
  run(2, &b_solo);
  std::thread ta(run, 1, &a), tb(run, 2, &b);
  ta.join();
  tb.join();
  EXPECT_EQ(a, a_solo);
  EXPECT_EQ(b, b_solo);
}

// Processing allocates nothing: every buffer lives in the instance and the
// core, in every configuration.
TEST(EchoCancelTest, NoAllocationPerFrame) {
#if EC_COUNTS_ALLOCATIONS
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  ASSERT_TRUE(installed);
#else
  GTEST_SKIP() << "counts allocations only under AddressSanitizer";
#endif
  const struct {
    int rate, speex, nlpmode, extended;
  } configs[] = {{16000, 0, 1, 0}, {16000, 0, 2, 1}, {16000, 1, 4, 1},
                 {16000, 1, 5, 1}, {16000, 1, 6, 1}, {48000, 1, 4, 1},
                 {8000, 0, 1, 1}};
  const auto far = apm_test::TalkerLikeNoise(16000, 2.0f, -20, 3);
  const auto mic =
      apm_test::Convolve(far, apm_test::RoomResponse(16000, 20, 60, -6, 4));
  for (const auto& c : configs) {
    EchoCancelInstance* ec = EchoCancel_Create();
    ASSERT_EQ(EchoCancel_Init(ec, c.rate, c.rate), 0);
    EchoCancel_SetSpeexEnabled(ec, c.speex);
    EchoCancel_SetExtendedFilter(ec, c.extended);
    EchoCancel_SetConfig(ec, {int16_t(c.nlpmode), 1, 1, 1});
    const size_t n = c.rate == 8000 ? 80 : 160;
    const size_t bands = c.rate == 48000 ? 3 : 1;
    float out[3][160];
    float* o[3] = {out[0], out[1], out[2]};
    long during = 0;
    for (int f = 0; f < 190; ++f) {
      if (f == 60) {
        g_allocations = 0;
        g_counting = true;
      }
      const float* near = &mic[f * n];
      const float* in[3] = {near, near, near};
      EchoCancel_BufferFarend(ec, &far[f * n], n);
      EchoCancel_Process(ec, in, bands, o, n, 20, 0);
    }
    g_counting = false;
    during = g_allocations;
    EXPECT_EQ(during, 0) << "rate " << c.rate << " nlpmode " << c.nlpmode;
    EchoCancel_Free(ec);
  }
}

}  // namespace

}  // namespace webrtc
