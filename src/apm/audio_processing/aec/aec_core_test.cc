#include "apm/audio_processing/aec/aec_core.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apm/audio_processing/aec/aec_core_state.h"
#include "apm/audio_processing/aec/aec_modes.h"
#include "apm/audio_processing/common/apm_log.h"
#include "apm/audio_processing/common/ring_buffer.h"
#include "apm/audio_processing/testing/apm_log_capture.h"
#include "apm/audio_processing/testing/echo_fixture.h"
#include "apm/audio_processing/testing/scoped_home.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

struct Core {
  explicit Core(int rate = 16000) : c(AecCore_Create(0)) {
    AecCore_Init(c, rate);
  }
  ~Core() { AecCore_Free(c); }
  AecCore* c;
};

void WriteBlocks(AecCore* c, int count, float first_value) {
  float block[kAecBlockLen];
  for (int i = 0; i < count; ++i) {
    for (float& v : block)
      v = first_value + i;
    AecCore_WriteFarBlock(c, block);
  }
}

void ProcessFrame(AecCore* c, const float* near, float* out, int known) {
  const float* in[1] = {near};
  float* o[1] = {out};
  AecCore_Process(c, in, 1, kAecFrameLen, known, o);
}

// The frame path must hand the stages exactly the blocks a direct run
// would see: the output is 96 zeros followed by the stages' block outputs
// in order, with carries of 32, 64, 96 and then 0 after the fourth frame's
// two blocks.
TEST(AecCoreTest, FramesBecomeBlocksWithCarryAndConstantDelay) {
  const std::vector<float> near = apm_test::WhiteNoise(4 * 160, -20, 3);
  Core framed, direct;
  AecCore_SetSysDelay(framed.c, 100000);  // no start-up shift of the far end
  AecCore_SetDelayAgnostic(framed.c, 1);

  std::vector<float> out(4 * 160);
  const int64_t carries[] = {32, 64, 96, 0};
  const int64_t fills[] = {64, 32, 0, 96};
  for (int f = 0; f < 4; ++f) {
    ProcessFrame(framed.c, &near[f * 160], &out[f * 160], 0);
    EXPECT_EQ(framed.c->carry_count, carries[f]) << "frame " << f;
    EXPECT_EQ(framed.c->out_count, fills[f]) << "frame " << f;
  }

  // Five blocks straight through the stages, far end silent as in the
  // freshly cleared ring.
  std::vector<float> expected(96, 0.0f);
  const float far[kAecFftLen] = {};
  for (int b = 0; b < 5; ++b) {
    float block[kAecBlockLen], o[kAecBlockLen];
    memcpy(block, &near[b * kAecBlockLen], sizeof(block));
    const float* in[1] = {block};
    float* op[1] = {o};
    AecCore_RunStages(direct.c, far, in, op, nullptr);
    memcpy(direct.c->prev_near[0], block, sizeof(block));
    expected.insert(expected.end(), o, o + kAecBlockLen);
  }
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], expected[i]) << "sample " << i;
  // The first processed samples are not all silent (the stages did run).
  double e = 0;
  for (int i = 96; i < 640; ++i)
    e += out[i] * out[i];
  EXPECT_GT(e, 0);
}

// Known-delay handling, measured against a twin that ignores it: a
// difference of 256 between the core's and the given value moves one
// block; differences inside -95..159 are not logged.
TEST(AecCoreTest, KnownDelayMovesWholeBlocksAndLogsLargeJumps) {
  ApmLogCapture log;
  Core moving, agnostic;
  AecCore_SetDelayAgnostic(agnostic.c, 1);
  std::vector<float> near(160, 0.0f), out(160);
  for (AecCore* c : {moving.c, agnostic.c}) {
    WriteBlocks(c, 40, 1);
    AecCore_SetSysDelay(c, 100000);
  }
  auto lead = [&] {
    return AecCore_FarBlocksAvailable(moving.c) -
           AecCore_FarBlocksAvailable(agnostic.c);
  };

  // Given 256 while the core holds 0: (0 - 256 - 32) / 128 = -2 blocks.
  for (AecCore* c : {moving.c, agnostic.c})
    ProcessFrame(c, near.data(), out.data(), 256);
  EXPECT_EQ(lead(), 2);
  EXPECT_EQ(moving.c->known_delay, 256);
  EXPECT_EQ(log.Count("move_elements = -2, moved_elements = -2"), 1);

  // Core 256, given 0: (256 - 32) / 128 = 1 block forward.
  for (AecCore* c : {moving.c, agnostic.c})
    ProcessFrame(c, near.data(), out.data(), 0);
  EXPECT_EQ(lead(), 1);
  EXPECT_EQ(moving.c->known_delay, 128);
  EXPECT_EQ(log.Count("knownDelay = 256, knownDelay = 0, move_elements = 1, "
                      "moved_elements = 1"),
            1);

  // Core 128, given 0: within -95..159, no move, no line.
  for (AecCore* c : {moving.c, agnostic.c})
    ProcessFrame(c, near.data(), out.data(), 0);
  EXPECT_EQ(lead(), 1);
  EXPECT_EQ(log.Count("[core] knownDelay"), 2);
  EXPECT_EQ(agnostic.c->known_delay, 0);
}

TEST(AecCoreTest, LowSystemDelayStepsTheFarEndBack) {
  Core core;
  WriteBlocks(core.c, 10, 1);
  AecCore_SetDelayAgnostic(core.c, 1);
  AecCore_SetSysDelay(core.c, 100);
  std::vector<float> near(160, 0.0f), out(160);
  ProcessFrame(core.c, near.data(), out.data(), 0);
  // Back by rate_factor + 1 = 3 blocks (+384), then one block read and a
  // frame consumed (-160).
  EXPECT_EQ(AecCore_GetSysDelay(core.c), 100 + 3 * 128 - 160);
  EXPECT_EQ(AecCore_FarBlocksAvailable(core.c), 10 + 3 - 1);
}

TEST(AecCoreTest, ShiftFarReadIsBoundedAndMovesTheSystemDelay) {
  Core core;
  WriteBlocks(core.c, 5, 1);
  AecCore_SetSysDelay(core.c, 1000);
  EXPECT_EQ(AecCore_ShiftFarRead(core.c, 8), 5);
  EXPECT_EQ(AecCore_GetSysDelay(core.c), 1000 - 5 * 128);
  EXPECT_EQ(AecCore_ShiftFarRead(core.c, -3), -3);
  EXPECT_EQ(AecCore_GetSysDelay(core.c), 1000 - 2 * 128);
  EXPECT_EQ(AecCore_FarBlocksAvailable(core.c), 3);
  AecCore_ResetFarBuffer(core.c);
  EXPECT_EQ(AecCore_FarBlocksAvailable(core.c), 0);
}

// A full ring drops its oldest block only (not the 99 behind it) and the
// system delay follows the block that left.
TEST(AecCoreTest, FullFarRingDropsOnlyItsOldestBlock) {
  Core core;
  AecCore_SetSysDelay(core.c, 100 * 128);
  WriteBlocks(core.c, 100, 0);
  EXPECT_EQ(AecCore_FarBlocksAvailable(core.c), 100);
  EXPECT_EQ(core.c->far_buf_free, 1);
  WriteBlocks(core.c, 1, 100);
  EXPECT_EQ(core.c->far_buf_free, 0);
  EXPECT_EQ(AecCore_FarBlocksAvailable(core.c), 100);
  EXPECT_EQ(AecCore_GetSysDelay(core.c), 99 * 128);
  float block[kAecBlockLen];
  void* ptr = nullptr;
  RingBuf_Read(core.c->far_buf, &ptr, block, 1);
  EXPECT_EQ(static_cast<float*>(ptr)[0], 1.0f);  // block 0 went
}

std::vector<std::string>* g_homes = nullptr;

// A fresh folder with a Documents folder inside, removed at exit.
std::string MakeHome() {
  if (g_homes == nullptr) {
    g_homes = new std::vector<std::string>;
    atexit([] {
      std::error_code ec;
      for (const auto& d : *g_homes)
        std::filesystem::remove_all(d, ec);
    });
  }
  std::vector<std::string>* made = g_homes;
  char tmpl[] = "/tmp/aec_core_home_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  mkdir((dir + "/Documents").c_str(), 0700);
  made->push_back(dir);
  return dir;
}

std::vector<int16_t> ReadPcm(const std::string& path) {
  std::vector<int16_t> v;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    return v;
  int16_t s;
  while (fread(&s, sizeof(s), 1, f) == 1)
    v.push_back(s);
  fclose(f);
  return v;
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Dumps: enabling twice opens once; the far dump shows that an empty ring
// gives the latest block again; the number is shared by live cores.
TEST(AecCoreTest, DumpsOpenOnceAndShowTheReusedFarBlock) {
  const std::string home = MakeHome();
  ScopedHome scoped(home.c_str());
  ApmLogCapture log;
  Core core;
  AecCore_EnableAudioDump(core.c, 1, 0);
  AecCore_EnableAudioDump(core.c, 1, 0);
  EXPECT_EQ(log.Count("[core] dump files are created, inner, 0, 0x"), 1);
  EXPECT_EQ(log.Count("dump files are created"), 1);

  AecCore_SetSysDelay(core.c, 100000);
  AecCore_SetDelayAgnostic(core.c, 1);
  WriteBlocks(core.c, 1, 7);
  std::vector<float> near(160, 3.0f), out(160);
  ProcessFrame(core.c, near.data(), out.data(), 0);
  ProcessFrame(core.c, near.data(), out.data(), 0);  // ring now empty
  AecCore_Free(core.c);
  core.c = nullptr;
  EXPECT_EQ(log.Count("[core] dump files are closed, inner, 0x"), 1);

  const auto far = ReadPcm(home + "/Documents/far_inner_0.pcm");
  const auto nearp = ReadPcm(home + "/Documents/near_inner_0.pcm");
  const auto outp = ReadPcm(home + "/Documents/out_inner_0.pcm");
  ASSERT_EQ(far.size(), 2u * kAecBlockLen);
  EXPECT_EQ(nearp.size(), 2u * kAecBlockLen);
  EXPECT_EQ(outp.size(), 2u * kAecBlockLen);
  for (int16_t s : far)
    ASSERT_EQ(s, 7);
  EXPECT_EQ(nearp[0], 3);
}

TEST(AecCoreTest, DumpNumberingSurvivesWhileAnotherCoreLives) {
  const std::string home = MakeHome();
  ScopedHome scoped(home.c_str());
  Core a;
  AecCore* b = AecCore_Create(1);
  AecCore_Init(b, 16000);
  AecCore_EnableAudioDump(a.c, 1, 0);  // index 0
  AecCore_EnableAudioDump(b, 1, 0);    // index 1
  AecCore_Free(b);
  // `a` still writes the files numbered 0: a new core must not reuse 0.
  AecCore* c = AecCore_Create(2);
  AecCore_Init(c, 16000);
  AecCore_EnableAudioDump(c, 1, 0);
  EXPECT_TRUE(Exists(home + "/Documents/near_inner_2.pcm"));
  AecCore_Free(c);
  AecCore_Free(a.c);
  a.c = nullptr;
  // With no core left the numbering starts again.
  Core d;
  AecCore_EnableAudioDump(d.c, 1, 0);
  ApmLogCapture log;
  AecCore_EnableAudioDump(d.c, 1, 1);  // reset: reopened as number 1
  EXPECT_EQ(log.Count("[core] dump files are reset, inner, 1, 0x"), 1);
  EXPECT_EQ(log.Count("dump files are created"), 0);
  Core e;
  AecCore_EnableAudioDump(e.c, 1, 0);
  EXPECT_EQ(log.Count("[core] dump files are created, inner, 2, 0x"), 1);
}

TEST(AecCoreTest, NoDumpsWithoutHomeOrWhenThePathWouldBeCut) {
  {
    ScopedHome scoped(nullptr);
    Core core;
    AecCore_EnableAudioDump(core.c, 1, 0);
    EXPECT_EQ(core.c->dump_near, nullptr);
    std::vector<float> near(160, 1.0f), out(160);
    ProcessFrame(core.c, near.data(), out.data(), 0);  // dump on, no files
  }
  {
    const std::string home = MakeHome();
    std::string deep = home + "/" + std::string(100, 'd');
    mkdir(deep.c_str(), 0700);
    mkdir((deep + "/Documents").c_str(), 0700);
    ScopedHome scoped(deep.c_str());
    Core core;
    AecCore_EnableAudioDump(core.c, 1, 0);
    EXPECT_EQ(core.c->dump_near, nullptr);
    EXPECT_FALSE(Exists(deep + "/Documents/near_inner_0.pcm"));
  }
  ApmLogCapture log;
  AecCore_ResetDumpFiles(nullptr);
  EXPECT_EQ(log.Count("[AEC] AecCore is null."), 1);
}

// Configure: metrics reset when asked, delay logging forced on by the
// delay-agnostic mode.
TEST(AecCoreTest, ConfigureSetsModesAndDelayLogging) {
  Core core;
  AecCore_Configure(core.c, 4, 0, 0);
  EXPECT_EQ(core.c->nlpmode, 4);
  EXPECT_EQ(core.c->delay_logging, 0);
  AecCore_SetDelayAgnostic(core.c, 1);
  core.c->delay_histogram[3] = 9;
  AecCore_Configure(core.c, 1, 1, 0);
  EXPECT_EQ(core.c->delay_logging, 1);
  EXPECT_EQ(core.c->delay_histogram[3], 0);
  EXPECT_EQ(core.c->metrics_mode, 1);
  EXPECT_EQ(core.c->erl.instant, -100);
  EXPECT_EQ(core.c->divergent_fraction, -1);
}

// Frames [first, last) of an echo run; the far end stays two blocks ahead
// (the read position, not the system delay, aligns it).
void RunEcho(AecCore* c,
             const std::vector<float>& far,
             const std::vector<float>& mic,
             size_t first,
             size_t last) {
  std::vector<float> out(160);
  size_t written =
      std::min(far.size(), first * 160 + 256) / kAecBlockLen * kAecBlockLen;
  if (first == 0)
    written = 0;
  for (size_t f = first; f < last; ++f) {
    while (written + kAecBlockLen <=
           std::min(far.size(), (f + 1) * 160 + 256)) {
      AecCore_WriteFarBlock(c, &far[written]);
      written += kAecBlockLen;
    }
    AecCore_SetSysDelay(c, 100000);
    ProcessFrame(c, &mic[f * 160], out.data(), 0);
  }
}

// Ratio metrics wait for 101 echo blocks within one far-end average block
// (255 blocks); silence never qualifies, echo does, but not before the
// first average block is complete.
TEST(AecCoreTest, MetricsStayAtResetWithoutEchoAndMoveWithIt) {
  const int rate = 16000;
  const size_t frames = 600;  // 6 s
  const auto far = apm_test::TalkerLikeNoise(rate, 6.0f, -20, 5);
  const auto h = apm_test::RoomResponse(rate, 10, 60, -6, 9);
  const auto echo = apm_test::Convolve(far, h);

  Core silent, live;
  for (AecCore* c : {silent.c, live.c}) {
    AecCore_Configure(c, 1, 1, 0);
    AecCore_SetDelayAgnostic(c, 1);
  }
  std::vector<float> zeros(far.size(), 0.0f);
  RunEcho(silent.c, zeros, zeros, 0, frames);
  AecMetric erl, erle, lin;
  float frac = 0;
  AecCore_GetMetrics(silent.c, &erl, &erle, &lin, &frac);
  EXPECT_EQ(erl.instant, -100);
  EXPECT_EQ(erle.average, -100);
  EXPECT_EQ(lin.min, 100);
  EXPECT_EQ(erl.counter, 0u);

  // 203 frames make 253 blocks: the first far average is not complete.
  RunEcho(live.c, far, echo, 0, 203);
  AecCore_GetMetrics(live.c, &erl, &erle, &lin, &frac);
  EXPECT_EQ(erl.counter, 0u);
  EXPECT_EQ(erle.instant, -100);
  RunEcho(live.c, far, echo, 203, frames);
  AecCore_GetMetrics(live.c, &erl, &erle, &lin, &frac);
  EXPECT_GT(erl.counter, 0u);
  EXPECT_GT(erle.instant, -100);
  EXPECT_GT(lin.instant, -100);
  EXPECT_GE(frac, 0);  // computed every 250 blocks
}

}  // namespace

}  // namespace webrtc
