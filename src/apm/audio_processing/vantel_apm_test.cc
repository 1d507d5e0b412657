/*
 * Drives the capture processor through its C-style handle calls in their usual order: create,
 * init, set options by numeric ID, process blocks, destroy. The tests pin return codes, output
 * counts, logged text, sample values and dumped bytes. Log lines reach a test through a global
 * pointer that the fixture aims at its own vector, so checks on messages become substring counts.
 * Two helpers supply a fully configured handle and repeatable noise.
 */
#include "apm/audio_processing/vantel_apm.h"

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/common/pcm_dump.h"
#include "base/audio/silk_resampler.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace webrtc {

namespace {

std::vector<std::string>* g_apm_lines;
// The callback has no context argument, so the global is its only route to the running test. Lines
// that arrive while no fixture is active are dropped.
void CaptureApmLine(const char* text, int) {
  if (g_apm_lines)
    g_apm_lines->push_back(text);
}

class VantelApmTest : public ::testing::Test {
 protected:
  // The pointer is set before the callback is registered, so the first line already has somewhere
  // to go.
  void SetUp() override {
    g_apm_lines = &lines_;
    VantelAP_SetLogCallback(&CaptureApmLine);
  }
  // Undoes SetUp in reverse: the callback goes first, then the pointer, because lines_ dies with
  // the fixture.
  void TearDown() override {
    VantelAP_SetLogCallback(nullptr);
    g_apm_lines = nullptr;
  }
  // Counts matching lines, not matches: a line that holds the needle twice still adds one.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines_)
      n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines_;
};

// The push path's configuration sequence.
VantelAPHandle* ApmPushPath(int channels, int rate, bool denoise) {
  // A non-null result does not prove that Init succeeded. When Init returns non-zero, the handle
  // comes back without any of the options below.
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  if (!h || VantelAP_Init(h, channels, 0, rate, rate, rate) != 0)
    return h;
  // Options are passed by address, so the variable's width matters: 301, 305 and 201 get one-byte
  // values here, the others four-byte ones.
  const uint8_t one = 1, dn = denoise ? 1 : 0;
  const int32_t two = 2, target = 1, gain = 9, mode = 5;
  EXPECT_EQ(0, VantelAP_SetConfig(h, 301, &one));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 302, &two));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 303, &target));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 304, &gain));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 305, &one));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 306, &mode));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 201, &dn));
  if (denoise)
    EXPECT_EQ(0, VantelAP_SetConfig(h, 202, &two));
  return h;
}

// The fixed seed makes equal arguments give equal samples within one build. Values are clamped
// before the cast because converting an out-of-range float to int16_t is undefined. n counts
// samples over all channels.
std::vector<int16_t> Noise(int n, float sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, sigma);
  std::vector<int16_t> v(n);
  for (auto& x : v)
    x = static_cast<int16_t>(std::max(-32768.f, std::min(32767.f, d(rng))));
  return v;
}

TEST_F(VantelApmTest, VersionAndPushPathSequenceAtEveryRate) {
  EXPECT_STREQ("2.0.20221024f57136c", VantelAP_GetVersion());
  for (int rate : {8000, 16000, 32000, 44100, 48000}) {
    for (int ch : {1, 2}) {
      VantelAPHandle* h = ApmPushPath(ch, rate, true);
      ASSERT_TRUE(h);
      // Lengths count samples over all channels, so 10 ms of stereo at 44100 Hz is 2 * 441 = 882.
      const int n = ch * (rate == 44100 ? 441 : rate / 100);
      std::vector<int16_t> in = Noise(n, 1000.f, 1), out(n);
      // Starting at -1 means that the count check can pass only if the call writes the value.
      int32_t out_count = -1;
      for (int f = 0; f < 20; ++f) {
        ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, in.data(), n, out.data(),
                                                  &out_count));
        ASSERT_EQ(n, out_count) << rate << " " << ch;
      }
      EXPECT_EQ(0, VantelAP_Destroy(h));
    }
  }
}

TEST_F(VantelApmTest, InitRefusesBadArgumentsAndKeepsTheEarlierSetup) {
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  EXPECT_EQ(201, VantelAP_Init(nullptr, 1, 0, 16000, 16000, 16000));
  // Bad channel counts and a bad third argument give 7, while the unsupported rates further down
  // give 1.
  EXPECT_EQ(7, VantelAP_Init(h, 3, 0, 16000, 16000, 16000));
  EXPECT_EQ(7, VantelAP_Init(h, 0, 0, 16000, 16000, 16000));
  EXPECT_EQ(7, VantelAP_Init(h, 1, 3, 16000, 16000, 16000));
  EXPECT_EQ(1, VantelAP_Init(h, 1, 0, 11025, 16000, 16000));
  EXPECT_EQ(1,
            Count("sampling rate [11025] is not supported for near channel"));
  EXPECT_EQ(1, VantelAP_Init(h, 1, 0, 16000, 16000, 96000));
  EXPECT_EQ(1, Count("sampling rate [96000] is not supported for out channel"));
  EXPECT_EQ(1, VantelAP_Init(h, 1, 0, 16000, 12345, 16000));
  int16_t buf[960] = {};
  int32_t n = 0;
  // No Init has succeeded on this handle yet, so processing is refused with 1. The same call
  // returns 0 once a valid Init has run.
  EXPECT_EQ(1, VantelAP_ProcessCaptureAudio(h, buf, 160, buf, &n));

  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 16000, 16000, 16000));
  // The refused 48000 Hz setup must leave the 16000 Hz mono one in force, which the next call
  // shows by turning 160 samples into 160. That call also uses one buffer for input and output.
  EXPECT_EQ(7, VantelAP_Init(h, 3, 0, 48000, 48000, 48000));
  EXPECT_EQ(0, VantelAP_ProcessCaptureAudio(h, buf, 160, buf, &n));
  EXPECT_EQ(160, n);
  EXPECT_EQ(201, VantelAP_ProcessCaptureAudio(nullptr, buf, 160, buf, &n));
  EXPECT_EQ(201, VantelAP_ProcessCaptureAudio(h, nullptr, 160, buf, &n));
  VantelAP_Destroy(h);
  EXPECT_EQ(201, VantelAP_Destroy(nullptr));
}

// Frame lengths: 22050 Hz works in 20 ms frames on either side.
TEST_F(VantelApmTest, FrameTablesGiveTheRightCounts) {
  // A 10 ms frame at 22050 Hz would be 220.5 samples, so 20 ms is the length that gives a whole
  // 441. The other side stretches with it: 48000 Hz takes 960 samples instead of 480.
  struct Case {
    int near, out, in_frame, out_frame;
  } cases[] = {{22050, 16000, 441, 320}, {16000, 22050, 320, 441},
               {22050, 22050, 441, 441}, {48000, 22050, 960, 441},
               {44100, 48000, 441, 480}, {24000, 8000, 240, 80},
               {8000, 32000, 80, 320}};
  for (const Case& c : cases) {
    VantelAPHandle* h = ApmPushPath(1, c.near, true);
    // The helper set the output rate equal to the input rate. This second Init on the same handle
    // brings in the case's own output rate.
    ASSERT_EQ(0, VantelAP_Init(h, 1, 0, c.near, c.near, c.out));
    std::vector<int16_t> in = Noise(c.in_frame, 500.f, 2), out(2 * 960);
    int32_t n = 0;
    ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, in.data(), c.in_frame,
                                              out.data(), &n));
    EXPECT_EQ(c.out_frame, n) << c.near << "->" << c.out;
    VantelAP_Destroy(h);
  }
}

TEST_F(VantelApmTest, ParametersFollowTheirRules) {
  VantelAPHandle* h = VantelAP_Create(0, 0, 0, 0);
  ASSERT_TRUE(h);
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 16000, 16000, 16000));
  const int32_t v = 1;
  const uint8_t one = 1;
  EXPECT_EQ(201, VantelAP_SetConfig(nullptr, 303, &v));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 106, &v));
  // IDs 308 and 313 return 0 although they are unsupported, so the log line is what tells a caller
  // that nothing was set.
  EXPECT_EQ(0, VantelAP_SetConfig(h, 308, &v));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 313, &v));
  EXPECT_EQ(1, Count("Check the params ID, 308 is not supported!"));
  EXPECT_EQ(1, Count("Check the params ID, 313 is not supported!"));
  // Echo cancellation and howling detection switch on.
  EXPECT_EQ(0, VantelAP_SetConfig(h, 101, &one));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 205, &one));
  // Gain-control words reach the gain controller's checks.
  const int32_t bad_target = 32, neg_gain = -1;
  // A target of 32 is refused while 1 is accepted, and a negative gain is refused, all visible in
  // the return code.
  EXPECT_EQ(-1, VantelAP_SetConfig(h, 303, &bad_target));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 303, &v));
  EXPECT_EQ(-1, VantelAP_SetConfig(h, 304, &neg_gain));
  // 201 while an external suppressor runs: stays off, not remembered.
  const int32_t ext = 5, none = 0;
  // The order is the point: 206 is switched on, 201 is requested meanwhile, then 206 is cleared.
  // If the request had been remembered, it would take effect at the last step.
  EXPECT_EQ(0, VantelAP_SetConfig(h, 206, &ext));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 201, &one));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 206, &none));
  int16_t buf[160] = {};
  int32_t n = 0;
  ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, buf, 160, buf, &n));
  EXPECT_EQ(1, Count("ANSon = 0"));
  VantelAP_Destroy(h);
}

TEST_F(VantelApmTest, StatusLineOncePerInit) {
  VantelAPHandle* h = VantelAP_Create(0, 0, 0, 0);
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 16000, 16000, 16000));
  int16_t buf[160] = {};
  int32_t n = 0;
  for (int i = 0; i < 3; ++i)
    VantelAP_ProcessCaptureAudio(h, buf, 160, buf, &n);
  // Three processed blocks add one line, so it is not written per block. Another Init allows
  // exactly one more, which makes the total two.
  EXPECT_EQ(1, Count("Params::SampleRate = 16000"));
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 16000, 16000, 16000));
  VantelAP_ProcessCaptureAudio(h, buf, 160, buf, &n);
  EXPECT_EQ(2, Count("Params::SampleRate = 16000"));
  VantelAP_Destroy(h);
}

// With every switch off the output is the resampler's output, bit-exact.
TEST_F(VantelApmTest, AllSwitchesOffEqualsTheResampler) {
  struct Case {
    int near, out;
  } cases[] = {{48000, 16000}, {16000, 48000}, {44100, 32000}};
  for (const Case& c : cases) {
    VantelAPHandle* h = VantelAP_Create(0, 0, 0, 0);
    ASSERT_EQ(0, VantelAP_Init(h, 1, 0, c.near, c.near, c.out));
    // The processing rate is the lower of the two rates, kept up to 16000 and otherwise raised to
    // 32000 or 48000. For 48000 to 16000 and for 16000 to 48000 it is 16000; for 44100 to 32000 it
    // is 32000.
    const int proc = std::min(c.near, c.out) <= 16000 ? std::min(c.near, c.out)
                     : std::min(c.near, c.out) <= 32000 ? 32000
                                                        : 48000;
    // Both resamplers live outside the block loop because they carry filter history from block to
    // block, as the handle under test must do over the same 20 blocks.
    SilkResampler a, b;
    ASSERT_EQ(0, SilkResampler_Init(&a, c.near, proc));
    ASSERT_EQ(0, SilkResampler_Init(&b, proc, c.out));
    const int in_frame = c.near == 44100 ? 441 : c.near / 100;
    const int out_frame = c.out / 100;
    std::vector<int16_t> in = Noise(in_frame * 20, 3000.f, 4);
    for (int f = 0; f < 20; ++f) {
      int16_t got[960], mid[960], want[960];
      int32_t n = 0;
      ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, &in[f * in_frame], in_frame,
                                                got, &n));
      ASSERT_EQ(out_frame, n);
      // p points at the result of the latest stage. A stage whose rates are equal is skipped, so
      // the reference holds just the conversions that are needed.
      const int16_t* p = &in[f * in_frame];
      if (proc != c.near) {
        SilkResampler_Process(&a, mid, p, in_frame);
        p = mid;
      }
      if (proc != c.out) {
        SilkResampler_Process(&b, want, p, proc / 100);
        p = want;
      }
      for (int i = 0; i < out_frame; ++i)
        ASSERT_EQ(p[i], got[i]) << c.near << "->" << c.out << " f" << f;
    }
    VantelAP_Destroy(h);
  }
}

// Odd block sizes: the output count follows the input, stereo pairs stay.
TEST_F(VantelApmTest, ArbitraryBlockSizesKeepCountsAndChannels) {
  VantelAPHandle* h = VantelAP_Create(0, 0, 0, 0);
  ASSERT_EQ(0, VantelAP_Init(h, 2, 0, 48000, 48000, 48000));
  std::vector<int16_t> in(2 * 1024), out(2 * 2048);
  for (int i = 0; i < 1024; ++i)
    in[2 * i] = 1000, in[2 * i + 1] = -1000;
  long total_in = 0, total_out = 0;
  int32_t n = 0;
  for (int call = 0; call < 300; ++call) {
    // A 10 ms frame here is 480 samples per channel. None of these sizes is a multiple of it, so
    // input has to be held over between calls.
    const int frames = (int[]){1024, 441, 37}[call % 3];
    ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, in.data(), 2 * frames,
                                              out.data(), &n));
    ASSERT_TRUE(n == 0 || n == 2 * frames);
    // Opposite signs on the two channels expose a swap or a shift by one sample. Zero pairs are
    // allowed for the start, before real output is ready.
    for (int i = 0; i + 1 < n; i += 2)
      ASSERT_TRUE((out[i] == 1000 && out[i + 1] == -1000) ||
                  (out[i] == 0 && out[i + 1] == 0));
    total_in += 2 * frames;
    total_out += n;
  }
  // The 300 calls feed 100 * 2 * (1024 + 441 + 37) = 300400 samples. Output may lag by less than
  // three of the largest blocks, 6144 samples, however long the run.
  EXPECT_GT(total_out, total_in - 3 * 2 * 1024);
  // A stereo block with half a frame is refused rather than unpaired.
  EXPECT_EQ(6, VantelAP_ProcessCaptureAudio(h, in.data(), 37, out.data(), &n));
  VantelAP_Destroy(h);

  // Rate conversion: no drift in the count over many odd blocks.
  h = VantelAP_Create(0, 0, 0, 0);
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 44100, 44100, 48000));
  total_in = total_out = 0;
  for (int call = 0; call < 3000; ++call) {
    const int frames = (int[]){1024, 441, 37}[call % 3];
    ASSERT_EQ(
        0, VantelAP_ProcessCaptureAudio(h, in.data(), frames, out.data(), &n));
    total_in += frames;
    total_out += n;
  }
  // 1502000 input samples should give about 1634830. The tolerance is a fixed 2229 or so, so
  // losing even one sample per call would add up to 3000 and fail.
  const double expected = total_in * 48000.0 / 44100.0;
  EXPECT_NEAR(expected, double(total_out), 2 * 1024 * 48000.0 / 44100.0);
  VantelAP_Destroy(h);
}

TEST_F(VantelApmTest, FirstNonFrameCallsReturnZerosUntilAFrameIsDone) {
  VantelAPHandle* h = VantelAP_Create(0, 0, 0, 0);
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 16000, 16000, 16000));
  // The output is prefilled with 5 so that the zero expected after the first call must have been
  // written by it.
  std::vector<int16_t> in(100, 7), out(100, 5);
  int32_t n = -1;
  ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, in.data(), 100, out.data(), &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, out[0]);
  // The first 100 samples do not fill a 160-sample frame. With these there are 200, one frame
  // completes, and a full block of 100 can be returned.
  ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, in.data(), 100, out.data(), &n));
  EXPECT_EQ(100, n);
  EXPECT_EQ(7, out[0]);
  // More than the capture buffer can hold is refused whole.
  std::vector<int16_t> big(60000);
  EXPECT_EQ(6,
            VantelAP_ProcessCaptureAudio(h, big.data(), 60000, big.data(), &n));
  VantelAP_Destroy(h);
}

TEST_F(VantelApmTest, MirrorCopiesChannelZeroToChannelOne) {
  VantelAPHandle* h = ApmPushPath(2, 16000, true);
  const uint8_t one = 1;
  ASSERT_EQ(0, VantelAP_SetConfig(h, 505, &one));
  // The channels get unrelated noise at different levels, so equal outputs cannot come from equal
  // inputs. The comparison reads the block left by the last of the 30 calls.
  std::vector<int16_t> a = Noise(160, 2000.f, 8), b = Noise(160, 500.f, 9);
  std::vector<int16_t> in(320), out(320);
  int32_t n = 0;
  for (int f = 0; f < 30; ++f) {
    for (int i = 0; i < 160; ++i)
      in[2 * i] = a[i], in[2 * i + 1] = b[i];
    ASSERT_EQ(0,
              VantelAP_ProcessCaptureAudio(h, in.data(), 320, out.data(), &n));
  }
  for (int i = 0; i < 160; ++i)
    ASSERT_EQ(out[2 * i], out[2 * i + 1]);
  VantelAP_Destroy(h);
}

TEST_F(VantelApmTest, DumpsWriteMetaRecords) {
  test::ScopedTempDir dir;
  ASSERT_EQ(0, system(("mkdir -p " + dir.path() + "/Documents").c_str()));
  const char* old_home = getenv("HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old_home
  // serves only to tell whether the variable was set at all.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", dir.path().c_str(), 1);
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  const uint8_t one = 1;
  ASSERT_EQ(0, VantelAP_SetConfig(h, 502, &one));
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 16000, 16000, 16000));
  int16_t buf[160] = {};
  int32_t n = 0;
  ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, buf, 160, buf, &n));
  VantelAP_Destroy(h);
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  const std::string meta =
      test::ReadFileToString(dir.path() + "/Documents/apm_meta_info.pcm");
  const int16_t want[] = {502, 1, 2, 1, 0, 1600, 1600, 1600, 5, 160, 3};
  // The size is checked first because memcmp reads all 22 bytes of the eleven expected values. The
  // comparison is bytewise, so it relies on the host's int16_t layout.
  ASSERT_EQ(sizeof(want), meta.size());
  EXPECT_EQ(0, memcmp(want, meta.data(), sizeof(want)));
  // One processed block of 160 samples at two bytes each makes 320 bytes, in the input dump and
  // the output dump alike.
  EXPECT_EQ(
      320u,
      test::ReadFileToString(dir.path() + "/Documents/apm_near.pcm").size());
  EXPECT_EQ(
      320u,
      test::ReadFileToString(dir.path() + "/Documents/apm_out.pcm").size());
}

}  // namespace

}  // namespace webrtc
