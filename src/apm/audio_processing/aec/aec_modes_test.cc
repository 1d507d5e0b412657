#include "apm/audio_processing/aec/aec_modes.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "apm/audio_processing/aec/aec_core_kernels.h"
#include "apm/audio_processing/aec/aec_suppressor.h"
#include "apm/audio_processing/mdf/mdf.h"
#include "apm/audio_processing/mdf/spx_preprocess.h"
#include "apm/audio_processing/testing/aec_stage_fixture.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

using apm_test::NewStageCore;
using apm_test::Noise;
using apm_test::StageCore;

// A stand-in speech preprocessor: halves the block and reports fixed gains.
struct FakePreprocessor {
  int nlpmode = -1;
  void* echo_state = nullptr;
  int runs = 0;
  float gains[kAecBins];
};

void* FakeCreate(int frame_size, int rate) {
  EXPECT_EQ(128, frame_size);
  EXPECT_EQ(16000, rate);
  auto* p = new FakePreprocessor;
  for (int k = 0; k < kAecBins; ++k)
    p->gains[k] = k < 64 ? 0.9f : 0.2f;
  return p;
}
void FakeDestroy(void* s) {
  delete static_cast<FakePreprocessor*>(s);
}
int FakeRun(void* s, int16_t* block) {
  for (int i = 0; i < kAecBlockLen; ++i)
    block[i] = static_cast<int16_t>(block[i] / 2);
  ++static_cast<FakePreprocessor*>(s)->runs;
  return 0;
}
int FakeCtl(void* s, int request, void* ptr) {
  auto* p = static_cast<FakePreprocessor*>(s);
  switch (request) {
    case kAecPreprocessSetEchoState:
      p->echo_state = ptr;
      return 0;
    case kAecPreprocessGetGains:
      *static_cast<float**>(ptr) = p->gains;
      return 0;
    case kAecPreprocessSetNlpMode:
      p->nlpmode = *static_cast<int*>(ptr);
      return 0;
    default:
      return -1;
  }
}
const AecPreprocessorOps kFakeOps = {FakeCreate, FakeDestroy, FakeRun, FakeCtl};

struct Out {
  std::vector<float> b[3] = {std::vector<float>(kAecBlockLen, -7.0f),
                             std::vector<float>(kAecBlockLen, -7.0f),
                             std::vector<float>(kAecBlockLen, -7.0f)};
  float* ptr[3] = {b[0].data(), b[1].data(), b[2].data()};
};

struct Near {
  std::vector<float> b[3];
  const float* ptr[3];
  explicit Near(unsigned seed, float rms = 1000.0f) {
    for (int i = 0; i < 3; ++i) {
      b[i] = Noise(kAecBlockLen, rms, seed + i);
      ptr[i] = b[i].data();
    }
  }
};

void Remember(AecCore* c, const Near& n) {
  for (int b = 0; b < 3; ++b)
    memcpy(c->prev_near[b], n.ptr[b], sizeof(float) * kAecBlockLen);
}

TEST(AecModesTest, PreprocessorModesOutputItsBlockUnchanged) {
  for (int mode : {0, 3, 5, 6}) {
    SCOPED_TRACE(mode);
    StageCore core = NewStageCore(32000, nullptr, /*with_mdf=*/true);
    core->nlpmode = mode;
    AecCore_AttachPreprocessor(core.get(), &kFakeOps);
    auto* fake = static_cast<FakePreprocessor*>(core->preprocess);
    ASSERT_NE(nullptr, fake);
    EXPECT_EQ(mode, fake->nlpmode);
    EXPECT_EQ(static_cast<void*>(core->mdf), fake->echo_state);

    for (int b = 0; b < 3; ++b) {
      SCOPED_TRACE(b);
      Near near(10 * b + 1);
      const std::vector<float> far = Noise(kAecFftLen, 2000.0f, 40 + b);
      std::vector<float> e(kAecBlockLen);
      Out out;
      AecCore_RunStages(core.get(), far.data(), near.ptr, out.ptr, e.data());
      // This block's error, truncated to 16 bits and halved: no delay, no
      // comfort noise, no overlap-add.
      for (int i = 0; i < kAecBlockLen; ++i) {
        const float t = truncf(fminf(32767.0f, fmaxf(-32768.0f, e[i])));
        ASSERT_EQ(static_cast<float>(static_cast<int16_t>(t) / 2), out.b[0][i])
            << i;
      }
      EXPECT_NEAR(0.9f, core->nlpG, 1e-6f);
      // Upper band: previous near block times 0.2^3 (the mean of 64 gains
      // of 0.2 carries float rounding).
      for (int i = 0; i < kAecBlockLen; ++i) {
        ASSERT_NEAR(core->prev_near[1][i] * 0.008f, out.b[1][i],
                    fabsf(core->prev_near[1][i]) * 1e-5f)
            << i;
      }
      EXPECT_EQ(-7.0f, out.b[2][0]) << "two bands only";
      Remember(core.get(), near);
    }
    EXPECT_EQ(3, fake->runs);
    // The coherence suppressor's own state is left alone.
    EXPECT_EQ(777u, core->seed);
    for (int i = 0; i < kAecBlockLen; ++i)
      ASSERT_EQ(0.0f, core->prev_error[i]);
    for (int k = 0; k < kAecBins; ++k)
      ASSERT_EQ(0.0f, core->supp_far_store[0][0][k]);
    AecCore_DetachPreprocessor(core.get());
  }
}

// With the real speech preprocessor: band 0 is exactly what a preprocessor
// of the same settings, fed the same 16-bit blocks, puts out.
TEST(AecModesTest, SpeechPreprocessorBlockPassesUnchanged) {
  for (int mode : {0, 3, 5, 6}) {
    SCOPED_TRACE(mode);
    StageCore core = NewStageCore(16000, nullptr, /*with_mdf=*/true);
    core->nlpmode = mode;
    AecCore_AttachPreprocessor(core.get(), AecDefaultPreprocessorOps());
    ASSERT_NE(nullptr, core->preprocess);
    // The reference gets a canceller of its own: the residual estimate
    // keeps state inside the canceller.
    MdfState* ref_mdf = mdf_create(kAecBlockLen, 5376, 1, 1);
    SpxPreprocessState* ref = spx_preprocess_create(kAecBlockLen, 16000);
    ASSERT_EQ(0, spx_preprocess_ctl(ref, kSpxPreprocessSetEchoState, ref_mdf));
    ASSERT_EQ(0, spx_preprocess_ctl(ref, kSpxPreprocessSetNlpMode, &mode));
    for (int b = 0; b < 20; ++b) {
      const std::vector<float> far = Noise(kAecFftLen, 1000.0f, 50 + b);
      const std::vector<float> e = Noise(kAecBlockLen, 2000.0f, 80 + b);
      Out out;
      AecModes_RunPreprocessor(core.get(), far.data(), e.data(), out.ptr);
      int16_t want[kAecBlockLen];
      for (int i = 0; i < kAecBlockLen; ++i)
        want[i] = static_cast<int16_t>(e[i]);
      spx_preprocess_run(ref, want);
      float* gains = nullptr;
      ASSERT_EQ(0, spx_preprocess_ctl(ref, kSpxPreprocessGetGains, &gains));
      float mean = 0;
      for (int k = 0; k < 64; ++k)
        mean += gains[k];
      for (int i = 0; i < kAecBlockLen; ++i)
        ASSERT_EQ(want[i], out.b[0][i]) << "block " << b << " sample " << i;
      ASSERT_FLOAT_EQ(mean / 64, core->nlpG);
    }
    spx_preprocess_free(ref);
    mdf_free(ref_mdf);
    AecCore_DetachPreprocessor(core.get());
  }
}

TEST(AecModesTest, PreprocessorModeWithoutPreprocessorPassesError) {
  StageCore core = NewStageCore(16000);
  core->nlpmode = 5;
  AecCore_AttachPreprocessor(core.get(), nullptr);
  Near near(3);
  const std::vector<float> far = Noise(kAecFftLen, 2000.0f, 4);
  std::vector<float> e = Noise(kAecBlockLen, 1000.0f, 5);
  Out out;
  AecModes_RunPreprocessor(core.get(), far.data(), e.data(), out.ptr);
  for (int i = 0; i < kAecBlockLen; ++i)
    ASSERT_EQ(truncf(e[i]), out.b[0][i]);
  EXPECT_EQ(1.0f, core->nlpG);
}

// Silent far end and silent echo estimate at start-up: gains 1, no comfort
// noise, and the output is the previous block's error.
TEST(AecModesTest, PostFilterSilentStartReturnsPreviousError) {
  StageCore core = NewStageCore(16000, nullptr, /*with_mdf=*/true);
  core->nlpmode = 4;
  for (float& v : core->startup_noise_power)
    v = 1e4f;  // noise present, yet gains of 1 leave no room for it
  const std::vector<float> far(kAecFftLen, 0.0f);
  std::vector<float> prev_e;
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    Near near(20 + 3 * b);
    const std::vector<float> e = Noise(kAecBlockLen, 3000.0f, 30 + b);
    Out out;
    AecModes_RunPostFilter(core.get(), far.data(), near.ptr, e.data(), out.ptr);
    EXPECT_LT(core->peak_level, 2.0f);
    EXPECT_FLOAT_EQ(1.0f, core->nlpG);
    if (b > 0) {
      for (int i = 0; i < kAecBlockLen; ++i)
        ASSERT_NEAR(prev_e[i], out.b[0][i], 0.05f) << i;
    }
    prev_e = e;
    Remember(core.get(), near);
  }
}

TEST(AecModesTest, PostFilterEchoState) {
  struct Case {
    int budget, level1;
    float peak;
    int echo_state;
  } const kCases[] = {
      {150, 0, 0.0f, 1000},      // start-up budget left
      {0, 500, 1000.0f, 1000},   // quiet output
      {0, 20000, 1000.0f, 500},  // loud output, loud far end
      {0, 20000, 100.0f, 0},     // loud output, quiet far end
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.budget << " " << c.level1 << " " << c.peak);
    StageCore core = NewStageCore(16000, nullptr, /*with_mdf=*/true);
    core->nlpmode = 4;
    core->startup_budget = c.budget;
    core->level1 = static_cast<int16_t>(c.level1);
    core->peak_level = c.peak;
    Near near(7);
    const std::vector<float> far(kAecFftLen, 0.0f);
    const std::vector<float> e = Noise(kAecBlockLen, 300.0f, 8);
    Out out;
    AecModes_RunPostFilter(core.get(), far.data(), near.ptr, e.data(), out.ptr);
    EXPECT_EQ(c.echo_state, core->echo_state);
  }
}

// Switching nlpmode between blocks keeps every smoothed array; each
// suppressor updates only its own state.
TEST(AecModesTest, SwitchingModesKeepsSmoothedState) {
  StageCore core = NewStageCore(16000, nullptr, /*with_mdf=*/true);
  AecCore_AttachPreprocessor(core.get(), &kFakeOps);
  auto run = [&](int mode, int seed) {
    core->nlpmode = mode;
    Near near(seed, 3000.0f);
    const std::vector<float> far = Noise(kAecFftLen, 3000.0f, seed + 7);
    Out out;
    AecCore_RunStages(core.get(), far.data(), near.ptr, out.ptr, nullptr);
    Remember(core.get(), near);
  };
  for (int b = 0; b < 5; ++b)
    run(4, 100 + 10 * b);
  run(1, 200);
  const AecCore before = *core;
  run(1, 210);  // coherence suppressor
  run(5, 220);  // preprocessor
  EXPECT_EQ(0, memcmp(before.gain_a3, core->gain_a3, sizeof(core->gain_a3)));
  EXPECT_EQ(0, memcmp(before.gain_a4, core->gain_a4, sizeof(core->gain_a4)));
  EXPECT_EQ(0, memcmp(before.gain_a5, core->gain_a5, sizeof(core->gain_a5)));
  EXPECT_EQ(0, memcmp(before.near_mag, core->near_mag, sizeof(core->near_mag)));
  EXPECT_EQ(0, memcmp(before.echo_near_ratio, core->echo_near_ratio,
                      sizeof(core->echo_near_ratio)));
  const AecCore mid = *core;
  run(4, 230);  // post-filter: the coherence state stays
  EXPECT_EQ(0, memcmp(&mid.coherence, &core->coherence, sizeof(mid.coherence)));
  EXPECT_EQ(0, memcmp(mid.supp_far_store, core->supp_far_store,
                      sizeof(mid.supp_far_store)));
  EXPECT_NE(0, memcmp(mid.gain_a5, core->gain_a5, sizeof(mid.gain_a5)));
  AecCore_DetachPreprocessor(core.get());
}

}  // namespace

namespace {

// All stages on 128-sample blocks over a synthetic room (bulk delay and a
// decaying tail inside the normal filter's reach): returns the ERLE (dB)
// over the last 1.5 s of 4 s of single talk, and the near-end speech level
// lost (dB) in 1.5 s of double talk that follows (speech 6 dB above the
// echo).
struct StageFigures {
  double erle_db, dt_loss_db;
};

StageFigures RunStagesOnRoom(int nlpmode, bool speex, int extended) {
  constexpr int kRate = 16000;
  const int st_blocks = 4 * kRate / kAecBlockLen;
  const int dt_blocks = 3 * kRate / 2 / kAecBlockLen;
  const int blocks = st_blocks + dt_blocks;
  const size_t len = static_cast<size_t>(blocks + 1) * kAecBlockLen;
  const std::vector<float> far =
      apm_test::TalkerLikeNoise(kRate, len / float(kRate), -20.0f, 31);
  const std::vector<float> h =
      apm_test::RoomResponse(kRate, 30.0f, 50.0f, -6.0f, 32);
  const std::vector<float> echo = apm_test::Convolve(far, h);
  const std::vector<float> talk =
      apm_test::TalkerLikeNoise(kRate, len / float(kRate), -20.0f, 33);
  const std::vector<float> floor = Noise(len, 3.0f, 34);

  StageCore core = NewStageCore(kRate, nullptr, /*with_mdf=*/true);
  core->nlpmode = nlpmode;
  core->enable_speex = speex;
  AecLinear_SetExtendedFilter(core.get(), extended);
  AecCore_AttachPreprocessor(core.get(), AecDefaultPreprocessorOps());
  std::vector<float> out(len, 0.0f), mic(len, 0.0f);
  float* unused[3] = {nullptr, nullptr, nullptr};
  for (int b = 1; b <= blocks; ++b) {
    const size_t at = static_cast<size_t>(b) * kAecBlockLen;
    for (size_t i = at; i < at + kAecBlockLen; ++i)
      mic[i] = echo[i] + floor[i] + (b > st_blocks ? talk[i] : 0.0f);
    const float* near[3] = {&mic[at], nullptr, nullptr};
    float* o[3] = {&out[at], unused[1], unused[2]};
    AecCore_RunStages(core.get(), &far[at - kAecBlockLen], near, o, nullptr);
    memcpy(core->prev_near[0], &mic[at], sizeof(float) * kAecBlockLen);
  }
  AecCore_DetachPreprocessor(core.get());
  auto energy = [](const std::vector<float>& v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i)
      e += double(v[i]) * v[i];
    return e;
  };
  const size_t st_end = static_cast<size_t>(st_blocks + 1) * kAecBlockLen;
  const size_t st_begin = st_end - 3 * kRate / 2;
  StageFigures f;
  f.erle_db = 10 * log10(energy(mic, st_begin, st_end) /
                         (energy(out, st_begin, st_end) + 1e-9));
  // Double talk: output level against the clean near speech, skipping the
  // first quarter second.
  const size_t dt_begin = st_end + kRate / 4, dt_end = len;
  f.dt_loss_db = 10 * log10(energy(talk, dt_begin, dt_end) /
                            (energy(out, dt_begin, dt_end) + 1e-9));
  return f;
}

// The stages together remove a linear echo in every suppression mode and
// keep near-end speech in double talk. The printed figures are for the
// record; the end-to-end thresholds are measured through the front end.
TEST(AecModesTest, StagesSuppressEchoOnSyntheticRoom) {
  struct Case {
    const char* name;
    int nlpmode;
    bool speex;
    int extended;
  } const kCases[] = {
      {"partitioned, nlpmode 1", 1, false, 0},
      {"partitioned extended, nlpmode 2", 2, false, 1},
      {"MDF, nlpmode 4", 4, true, 1},
      {"MDF, nlpmode 5", 5, true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const StageFigures f = RunStagesOnRoom(c.nlpmode, c.speex, c.extended);
    printf("%-32s ERLE %5.1f dB, double-talk loss %4.1f dB\n", c.name,
           f.erle_db, f.dt_loss_db);
    EXPECT_GE(f.erle_db, 25.0);
    EXPECT_LE(f.dt_loss_db, 20.0);
  }
}

}  // namespace

}  // namespace webrtc
