// The front end's echo cancellation and howling control switches.
#include <math.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "apm/audio_processing/vantel_apm.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace webrtc {

namespace {

// Drives the front end through its C functions with synthetic noise and tones, then judges the
// echo and howling switches by the output samples and the wording of the log. While a test runs,
// the log sink appends lines to the fixture's vector through g_lines, and the tests search them by
// substring, so a changed log message can fail a test whose audio is still right. Handles follow
// one order: create, initialise, set parameters, process whole or odd blocks, destroy. Log counts
// add up over a test unless it clears the lines itself.
std::vector<std::string>* g_lines;
void Capture(const char* text, int) {
  // A line logged while no fixture is active is dropped.
  if (g_lines)
    g_lines->push_back(text);
}

class VantelApmEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vector is published before the sink is installed, and TearDown goes in reverse, so the
    // sink is not left installed with a pointer to a finished fixture.
    g_lines = &lines_;
    VantelAP_SetLogCallback(&Capture);
  }
  void TearDown() override {
    VantelAP_SetLogCallback(nullptr);
    g_lines = nullptr;
  }
  // Counts matching lines, not matches: a line holding the text twice adds one.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines_)
      n += l.find(needle) != std::string::npos;
    return n;
  }
  // Gives the first match, or an empty string; the tests use it as failure text only.
  std::string Find(const std::string& needle) const {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos)
        return l;
    return "";
  }
  std::vector<std::string> lines_;
};

// The capture source's configuration, optionally with echo cancellation.
VantelAPHandle* PushPath(int channels, int rate, bool aec) {
  // The caller owns the result. If Init is refused the handle comes back without any of the
  // parameters below.
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  if (!h || VantelAP_Init(h, channels, 0, rate, rate, rate) != 0)
    return h;
  const uint8_t one = 1;
  const int32_t two = 2, target = 1, gain = 9, mode = 5;
  EXPECT_EQ(0, VantelAP_SetConfig(h, 301, &one));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 302, &two));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 303, &target));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 304, &gain));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 305, &one));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 306, &mode));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 201, &one));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 202, &two));
  // Sent last, so the two variants get identical calls up to this point and differ in this switch
  // alone.
  if (aec)
    EXPECT_EQ(0, VantelAP_SetConfig(h, 101, &one));
  return h;
}

// Speech-like test input: noise bursts with pauses.
std::vector<int16_t> Bursts(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, 3000.f);
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    // Each run of 7200 samples has 4800 loud ones, then 2400 at 2 %: i = 5000 gives 5000 / 2400 =
    // 2, a pause with deviation 60 instead of 3000. The index counts interleaved samples, so with
    // two channels a pause lasts 1200 per channel.
    const float env = (i / 2400) % 3 == 2 ? 0.02f : 1.f;
    // Converting a float outside the 16-bit range would be undefined, hence the clamp before the
    // cast.
    v[i] = static_cast<int16_t>(std::clamp(d(rng) * env, -32768.f, 32767.f));
  }
  return v;
}

std::vector<int16_t> Tone(int rate, int channels, double seconds) {
  // The cast comes before the multiplication, so the buffer always holds complete interleaved
  // frames.
  std::vector<int16_t> v(static_cast<size_t>(rate * seconds) * channels);
  // The integer division i / channels gives both samples of a stereo pair the same phase. The
  // amplitude 3277 is a tenth of full scale.
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(
        3277 * sin(2 * 3.14159265358979 * 1000 * (i / channels) / rate));
  return v;
}

// With no far end the cancellers pass the near end through: the output is
// bit-identical to echo cancellation off.
TEST_F(VantelApmEchoTest, NoFarEndLeavesTheOutputUnchanged) {
  for (int rate : {8000, 16000, 32000, 44100, 48000}) {
    for (int ch : {1, 2}) {
      VantelAPHandle* off = PushPath(ch, rate, false);
      VantelAPHandle* on = PushPath(ch, rate, true);
      ASSERT_TRUE(off && on);
      const int n = ch * (rate == 44100 ? 441 : rate / 100);
      const std::vector<int16_t> in = Bursts(n * 150, rate + ch);
      std::vector<int16_t> a(n), b(n);
      for (int f = 0; f < 150; ++f) {
        int32_t na = 0, nb = 0;
        ASSERT_EQ(
            0, VantelAP_ProcessCaptureAudio(off, &in[f * n], n, a.data(), &na));
        ASSERT_EQ(
            0, VantelAP_ProcessCaptureAudio(on, &in[f * n], n, b.data(), &nb));
        ASSERT_EQ(na, nb);
        // Compared from the first frame on, so even a delay added by the cancellers would fail,
        // not just a changed sample.
        ASSERT_EQ(a, b) << rate << " Hz, " << ch << " ch, frame " << f;
      }
      VantelAP_Destroy(off);
      VantelAP_Destroy(on);
    }
  }
  EXPECT_EQ(0, Count("something wrong"));
}

TEST_F(VantelApmEchoTest, EchoParametersFollowTheSwitch) {
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  ASSERT_EQ(0, VantelAP_Init(h, 2, 0, 16000, 16000, 16000));
  const int32_t nlp2 = 2, da0 = 0;
  const uint8_t one = 1, zero = 0;
  // Ignored while echo cancellation is off.
  EXPECT_EQ(0, VantelAP_SetConfig(h, 102, &nlp2));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 103, &da0));
  EXPECT_EQ(0, Count("[AEC]"));
  // Switching on creates and initialises one canceller per channel with the
  // stored defaults.
  EXPECT_EQ(0, VantelAP_SetConfig(h, 101, &one));
  EXPECT_EQ(2, Count("[AEC] Aec_Init."));
  // Mode 4, not 2, shows that the value sent while the switch was off was not kept for later.
  EXPECT_EQ(2, Count("Aec_set_config:log 1,nlpmode 4"));
  EXPECT_EQ(2, Count("Aec_SetDelayAgnostic:mode 3"));
  // Applied while on, only when changed.
  EXPECT_EQ(0, VantelAP_SetConfig(h, 102, &nlp2));
  EXPECT_EQ(2, Count("Aec_set_config:log 1,nlpmode 2"));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 102, &nlp2));
  // Still 2 because the count is cumulative: the repeated value logged nothing new.
  EXPECT_EQ(2, Count("Aec_set_config:log 1,nlpmode 2"));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 108, &one));
  EXPECT_GE(Count("IsHardAecUsed: 1"), 2);
  // Off and on again: the existing cancellers are re-initialised at the
  // next frame.
  EXPECT_EQ(0, VantelAP_SetConfig(h, 101, &zero));
  EXPECT_EQ(0, VantelAP_SetConfig(h, 101, &one));
  EXPECT_EQ(2, Count("[AEC] Aec_SetReinit."));
  // Unchanged since the first switch-on, so switching back on only marks the cancellers; the next
  // processed frame does the work.
  EXPECT_EQ(2, Count("[AEC] Aec_Init."));
  std::vector<int16_t> in = Bursts(320, 1), out(320);
  int32_t n = 0;
  ASSERT_EQ(0, VantelAP_SetConfig(h, 108, &zero));
  ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(h, in.data(), 320, out.data(), &n));
  EXPECT_EQ(2, Count("[AEC] Vantel_Aec_ReInit."));
  // A new Init initialises the cancellers again.
  ASSERT_EQ(0, VantelAP_Init(h, 2, 0, 32000, 32000, 32000));
  EXPECT_EQ(4, Count("[AEC] Aec_Init."));
  VantelAP_Destroy(h);
  // Four initialisations but two destructions: the second Init reused the canceller of each
  // channel.
  EXPECT_EQ(2, Count("[AEC] Aec_Destory."));
}

TEST_F(VantelApmEchoTest, ConfigRecordSwitchesEchoCancellationOn) {
  VantelAPHandle* h = VantelAP_Create(0, 0, 1, 0);
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 48000, 48000, 48000));
  // Filled by position, so reordering the struct's fields would silently shift these values. The
  // fourth, NlpMode 3, is the one looked for in the log below.
  VantelAPConfig c = {1, 1, 1, 3, 3, 1, 0, 3, 1, 2, 1, 9, 1, 5};
  EXPECT_EQ(0, VantelAP_SetConfig(h, 501, &c));
  EXPECT_EQ(1, Count("[AEC] Aec_Init."));
  EXPECT_EQ(1, Count("Aec_set_config:log 1,nlpmode 3"));
  // 500 frames of 480 samples, just enough for one status line.
  std::vector<int16_t> in = Bursts(480 * 500, 2), out(480);
  int32_t n = 0;
  for (int f = 0; f < 500; ++f)
    ASSERT_EQ(
        0, VantelAP_ProcessCaptureAudio(h, &in[480 * f], 480, out.data(), &n));
  EXPECT_EQ(1, Count("aec info - delayIdx = "));
  // Delay agnostic: diff counts far calls (none) against near calls.
  EXPECT_EQ(1, Count(", diff = -500, sp = ")) << Find("aec info");
  EXPECT_EQ(1, Count(", leak = 0, rate = 0.00, ms = ")) << Find("aec info");
  VantelAP_Destroy(h);
}

TEST_F(VantelApmEchoTest, EchoOutputDump) {
  test::ScopedTempDir dir;
  ASSERT_EQ(0, system(("mkdir -p " + dir.path() + "/Documents").c_str()));
  const char* old_home = getenv("HOME");
  // Copied because setenv may invalidate the string getenv returned; old_home itself is later
  // tested only for null, to tell an unset HOME from an empty one.
  const std::string saved = old_home ? old_home : "";
  // The dump is written under HOME, so HOME has to point at the temporary directory before the
  // handle exists and until it is destroyed.
  setenv("HOME", dir.path().c_str(), 1);
  VantelAPHandle* h = VantelAP_Create(1, 0, 1, 0);
  const uint8_t one = 1;
  ASSERT_EQ(0, VantelAP_SetConfig(h, 502, &one));
  ASSERT_EQ(0, VantelAP_Init(h, 2, 0, 32000, 32000, 32000));
  std::vector<int16_t> in = Bursts(640 * 3, 3), out(640);
  int32_t n = 0;
  for (int f = 0; f < 3; ++f)
    ASSERT_EQ(
        0, VantelAP_ProcessCaptureAudio(h, &in[640 * f], 640, out.data(), &n));
  VantelAP_Destroy(h);
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  // Three frames of 640 samples at 2 bytes each, 3840 bytes: both channels are in the dump.
  EXPECT_EQ(
      3u * 640 * 2,
      test::ReadFileToString(dir.path() + "/Documents/apm_aec_out.pcm").size());
}

// Howling control: one report when the detector first fires, the status
// line every 500th frame, and detector modes outside 1..4 refused.
TEST_F(VantelApmEchoTest, HowlingReportsAndStatus) {
  const struct {
    int rate, channels;
  } cases[] = {{16000, 1}, {48000, 1}, {32000, 2}};
  for (const auto& c : cases) {
    const int rate = c.rate;
    // Each case counts only its own log lines.
    lines_.clear();
    VantelAPHandle* h = PushPath(c.channels, rate, false);
    const uint8_t one = 1;
    const int32_t bad = 5;
    // PushPath creates the handle with howling detection off; this switches it on.
    ASSERT_EQ(0, VantelAP_SetConfig(h, 205, &one));
    EXPECT_NE(0, VantelAP_SetConfig(h, 403, &bad));
    const int n = c.channels * rate / 100;
    // 5.05 s makes 505 frames: past the 500th, which logs the status line, and well short of the
    // 1000th.
    const std::vector<int16_t> tone = Tone(rate, c.channels, 5.05);
    std::vector<int16_t> out(n);
    int32_t count = 0;
    for (size_t f = 0; f + n <= tone.size(); f += n)
      ASSERT_EQ(
          0, VantelAP_ProcessCaptureAudio(h, &tone[f], n, out.data(), &count));
    EXPECT_EQ(1, Count("Howling info howling happened at")) << rate;
    EXPECT_EQ(1, Count("Howling info - delayIdx = ")) << rate;
    VantelAP_Destroy(h);
  }
}

// In workmode 1 the detector keeps firing; reports come at most once per
// 400 frames and the signal is left alone.
TEST_F(VantelApmEchoTest, DetectOnlyModeReportsAtMostEvery400Frames) {
  VantelAPHandle* h = VantelAP_Create(0, 0, 0, 1);
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 16000, 16000, 16000));
  const int32_t mode1 = 1;
  ASSERT_EQ(0, VantelAP_SetConfig(h, 403, &mode1));
  // Same chain without the detector: echo cancellation without a far end
  // changes nothing either.
  VantelAPHandle* ref = VantelAP_Create(1, 0, 0, 0);
  ASSERT_EQ(0, VantelAP_Init(ref, 1, 0, 16000, 16000, 16000));
  // 1200 frames leave room for several reports 400 frames apart; at least two are needed to
  // measure a gap.
  const std::vector<int16_t> tone = Tone(16000, 1, 12.0);
  std::vector<int16_t> out(160), want(160);
  int32_t count = 0;
  bool same = true;
  for (size_t f = 0; f + 160 <= tone.size(); f += 160) {
    ASSERT_EQ(
        0, VantelAP_ProcessCaptureAudio(h, &tone[f], 160, out.data(), &count));
    ASSERT_EQ(0, VantelAP_ProcessCaptureAudio(ref, &tone[f], 160, want.data(),
                                              &count));
    // Accumulates, so one differing frame fails the check after the loop.
    same &= out == want;
  }
  EXPECT_TRUE(same);
  VantelAP_Destroy(ref);
  std::vector<double> times;
  for (const auto& l : lines_) {
    // The text searched for is 20 characters long, so p + 20 below is where the time in seconds
    // starts.
    const auto p = l.find("howling happened at ");
    if (p != std::string::npos)
      times.push_back(atof(l.c_str() + p + 20));
  }
  ASSERT_GE(times.size(), 2u);
  // 400 frames of 10 ms are 4.0 s; the small allowance absorbs rounding in the parsed decimals.
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 4.0 - 1e-9);
  VantelAP_Destroy(h);
}

// Odd block sizes with both modules on: every call returns 0 and the
// output count never drifts from the input count by more than the buffered
// latency. (The hour-long run of the same loop is left to manual runs.)
TEST_F(VantelApmEchoTest, OddBlocksWithEchoAndHowlingKeepTheCount) {
  VantelAPHandle* h = VantelAP_Create(1, 1, 1, 1);
  ASSERT_EQ(0, VantelAP_Init(h, 1, 0, 44100, 44100, 44100));
  // One second holds 1000 whole periods, so wrapping round the buffer causes no jump in the tone.
  const std::vector<int16_t> tone = Tone(44100, 1, 1.0);
  const std::vector<int16_t> noise = Bursts(44100, 4);
  // Longer than, equal to and shorter than the 441-sample frame.
  const int blocks[] = {1024, 441, 37};
  std::vector<int16_t> out(1024);
  int64_t in_total = 0, out_total = 0;
  size_t pos = 0;
  for (int call = 0; in_total < 44100 * 12; ++call) {
    const int n = blocks[call % 3];
    std::vector<int16_t> in(n);
    // The sum stays within 1638 + 8192 = 9830, so the cast cannot overflow.
    for (int i = 0; i < n; ++i, ++pos)
      in[i] = static_cast<int16_t>(tone[pos % tone.size()] / 2 +
                                   noise[pos % noise.size()] / 4);
    int32_t count = -1;
    ASSERT_EQ(
        0, VantelAP_ProcessCaptureAudio(h, in.data(), n, out.data(), &count));
    // A call yields nothing or exactly as much as it was given. Starting from -1 catches a count
    // that was never written.
    ASSERT_TRUE(count == 0 || count == n) << count;
    in_total += n;
    out_total += count;
    // One frame plus the largest block, 1465 samples.
    ASSERT_LE(in_total - out_total, 441 + 1024);
  }
  VantelAP_Destroy(h);
}

}  // namespace

}  // namespace webrtc
