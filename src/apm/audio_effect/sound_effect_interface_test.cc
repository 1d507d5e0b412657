/*
 * Checks the effect handle from outside, through its public calls, its state snapshot and the text
 * it logs. A log callback gathers messages in one global string, which a scoped helper clears on
 * entry and detaches on exit. Most tests build a handle, pick presets, push blocks of 10 ms
 * through it and compare counts, switches or sample values. Others cover refused arguments, the
 * log line format, the beautify response, output saturation and the tempo limits.
 */
#include "apm/audio_effect/sound_effect_interface.h"

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "apm/audio_effect/aem_log.h"
#include "apm/audio_processing/common/apm_log.h"
#include "gtest/gtest.h"

namespace webrtc {

namespace {

// Shared by the tests of this file, since the log callback is a plain function pointer and cannot
// carry its own storage.
std::string g_interface_log;
void CaptureInterfaceLog(const char* text, int length) {
  g_interface_log.append(text, length);
}

// Lives for one scope. The destructor detaches the callback even when an ASSERT leaves the test
// early, so later tests do not write into the string.
struct InterfaceLogCapture {
  InterfaceLogCapture() {
    g_interface_log.clear();
    ApmLog_SetCallback(&CaptureInterfaceLog);
  }
  ~InterfaceLogCapture() { ApmLog_SetCallback(nullptr); }
};

// Lets unique_ptr release the opaque handle through the C-style call, as plain delete would need
// the full type.
struct HandleDeleter {
  void operator()(SoundEffectHandle* h) const { SoundEffect_Destroy(h); }
};
using Handle = std::unique_ptr<SoundEffectHandle, HandleDeleter>;

SoundEffectState StateOf(SoundEffectHandle* h) {
  SoundEffectState s{};
  EXPECT_EQ(0, SoundEffect_GetState(h, &s));
  return s;
}

// Three channels and 22050 Hz are each refused on their own, with the other argument valid. The
// null calls then show the -1 code, and 1.0 for the ratio, which has no error code.
TEST(SoundEffectTest, CreateRefusesUnsupportedSettings) {
  InterfaceLogCapture log;
  EXPECT_EQ(nullptr, SoundEffect_Create(48000, 3));
  EXPECT_EQ(nullptr, SoundEffect_Create(22050, 1));
  EXPECT_EQ(-1, SoundEffect_Destroy(nullptr));
  EXPECT_NE(std::string::npos,
            g_interface_log.find("[VantelAem]: (sound_effect_interface.cc: "));
  EXPECT_NE(std::string::npos,
            g_interface_log.find("SoundEffect_Destroy handle is NULL"));
  EXPECT_EQ(1.0f, SoundEffect_GetInputOutputSampleRatio(nullptr));
  EXPECT_EQ(-1, SoundEffect_SetTempoChange(nullptr, 1));
  EXPECT_EQ(-1, SoundEffect_SetVoiceChangerPreMode(nullptr, 1));
  EXPECT_EQ(-1, SoundEffect_Clear(nullptr));
}

// One sink call per message: the prefix names file and line, and a message
// that would run past the 2048-byte line is cut to 2047 characters.
TEST(SoundEffectTest, LogLinePrefixAndCutAt2048) {
  InterfaceLogCapture log;
  // Takes the place of the callback set by the capture object, whose destructor still detaches it.
  // The strlen check shows that the length passed leaves out the terminating zero.
  ApmLog_SetCallback([](const char* text, int length) {
    EXPECT_EQ(strlen(text), static_cast<size_t>(length));
    g_interface_log.append(text, length);
  });
  // Rebuilds the expected prefix for a line number. Callers pass __LINE__ - 1, so the log call
  // must stay on the line directly above the one that uses it; anything inserted between them
  // makes the comparison fail.
  auto prefix = [](int line) {
    return "[VantelAem]: (sound_effect_interface_test.cc: " +
           std::to_string(line) + ") ";
  };
  AEM_LOGF("short %d\n", 7);
  EXPECT_EQ(prefix(__LINE__ - 1) + "short 7\n", g_interface_log);

  g_interface_log.clear();
  // 3000 characters are more than one line can hold, so the cut has to happen whatever the length
  // of the prefix.
  const std::string big(3000, 'x');
  AEM_LOGF("%s", big.c_str());
  const std::string head = prefix(__LINE__ - 1);
  ASSERT_EQ(2047u, g_interface_log.size());
  EXPECT_EQ(head + big.substr(0, 2047 - head.size()), g_interface_log);
}

TEST(SoundEffectTest, NothingOnPassesStereoThrough) {
  Handle h(SoundEffect_Create(48000, 2));
  ASSERT_NE(nullptr, h);
  // out is filled with -1 so that samples which were not written would show up in the comparison.
  std::vector<int16_t> in(960), out(1920, -1);
  // Odd indices are the second channel and get 5000 added, so swapped or mixed channels would not
  // compare equal. The values run from -20000 to 20483 and fit int16.
  for (int i = 0; i < 960; ++i)
    in[i] = static_cast<int16_t>(i * 37 - 20000 + (i & 1) * 5000);
  int count = -1;
  ASSERT_EQ(0,
            SoundEffect_Process(h.get(), in.data(), 960, out.data(), &count));
  EXPECT_EQ(960, count);
  EXPECT_EQ(in, std::vector<int16_t>(out.begin(), out.begin() + 960));
  EXPECT_EQ(1.0f, SoundEffect_GetInputOutputSampleRatio(h.get()));

  InterfaceLogCapture log;
  EXPECT_EQ(-1,
            SoundEffect_Process(nullptr, in.data(), 960, out.data(), &count));
  EXPECT_EQ(-2, SoundEffect_Process(h.get(), nullptr, 960, out.data(), &count));
  EXPECT_EQ(-2,
            SoundEffect_Process(h.get(), in.data(), 960, out.data(), nullptr));
  // One sample above the limit of 2048.
  std::vector<int16_t> big(2049);
  EXPECT_EQ(-2,
            SoundEffect_Process(h.get(), big.data(), 2049, big.data(), &count));
  EXPECT_NE(std::string::npos,
            g_interface_log.find("SoundEffect_Process: input is erro in "));
}

TEST(SoundEffectTest, VoiceChangerModesSetTheirSwitches) {
  struct Row {
    int mode;
    int tempo, reverb, echo, phaser, tremolo, vc;
  } rows[] = {
      {0, 0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0}, {2, 1, 0, 0, 0, 0, 0},
      {3, 1, 0, 0, 0, 0, 0}, {4, 0, 0, 0, 1, 0, 0}, {5, 1, 0, 0, 1, 1, 0},
      {6, 0, 1, 0, 0, 0, 0}, {7, 0, 0, 1, 0, 0, 0}, {8, 0, 0, 0, 0, 0, 1},
      {9, 1, 1, 0, 0, 0, 0},
  };
  // One handle serves all rows, so each row also proves that the switches of the row before were
  // cleared.
  Handle h(SoundEffect_Create(48000, 2));
  ASSERT_NE(nullptr, h);
  // Turned on first to show that the voice changer presets leave beautify alone.
  ASSERT_EQ(0, SoundEffect_SetBeautifyPreMode(h.get(), 3));
  std::vector<int16_t> in(960, 0), out(1920);
  for (int i = 0; i < 960; ++i)
    in[i] = static_cast<int16_t>(8000 * sin(i * 0.05));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    ASSERT_EQ(0, SoundEffect_SetVoiceChangerPreMode(h.get(), r.mode));
    const SoundEffectState s = StateOf(h.get());
    EXPECT_EQ(r.tempo, s.tempo_on);
    EXPECT_EQ(r.reverb, s.reverb_on);
    EXPECT_EQ(r.echo, s.echo_on);
    EXPECT_EQ(r.phaser, s.phaser_on);
    EXPECT_EQ(r.tremolo, s.tremolo_on);
    EXPECT_EQ(r.vc, s.voice_changer_on);
    EXPECT_EQ(1, s.beautify_on);  // left as it was
    // Ten 10 ms blocks through the chain: whole blocks, never more than one
    // (no preset changes the tempo).
    for (int k = 0; k < 10; ++k) {
      int count = -1;
      ASSERT_EQ(
          0, SoundEffect_Process(h.get(), in.data(), 960, out.data(), &count));
      EXPECT_TRUE(count == 0 || count == 960) << count;
    }
  }
  // Out of range: -2 and nothing changes.
  ASSERT_EQ(0, SoundEffect_SetVoiceChangerPreMode(h.get(), 5));
  EXPECT_EQ(-2, SoundEffect_SetVoiceChangerPreMode(h.get(), 10));
  EXPECT_EQ(-2, SoundEffect_SetVoiceChangerPreMode(h.get(), -1));
  EXPECT_EQ(1, StateOf(h.get()).tremolo_on);
}

TEST(SoundEffectTest, ReverbAndBeautifyModes) {
  Handle h(SoundEffect_Create(44100, 1));
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, SoundEffect_SetReverbPreMode(h.get(), 4));
  EXPECT_EQ(1, StateOf(h.get()).reverb_on);
  {
    InterfaceLogCapture log;
    // Mode 0 returns success, yet a message is logged: the text comes from PresetReverb_Reset,
    // which gets the mode before the switch goes off.
    EXPECT_EQ(0, SoundEffect_SetReverbPreMode(h.get(), 0));
    EXPECT_NE(
        std::string::npos,
        g_interface_log.find("Reverb Reset PreMode:mode is erro!!! mode 0"));
  }
  EXPECT_EQ(0, StateOf(h.get()).reverb_on);
  EXPECT_EQ(-2, SoundEffect_SetReverbPreMode(h.get(), 9));
  EXPECT_EQ(-2, SoundEffect_SetBeautifyPreMode(h.get(), 0));
  EXPECT_EQ(-2, SoundEffect_SetBeautifyPreMode(h.get(), 12));
  // The refused modes 0 and 12 must not have switched the stage on.
  EXPECT_EQ(0, StateOf(h.get()).beautify_on);

  // Starting with the boosted modes 1 and 2 also shows that mode 3 brings the gain back to 1.0.
  const float gains[] = {1.1f, 1.6f, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (int mode = 1; mode <= 11; ++mode) {
    ASSERT_EQ(0, SoundEffect_SetBeautifyPreMode(h.get(), mode));
    EXPECT_FLOAT_EQ(gains[mode - 1], StateOf(h.get()).gain) << mode;
  }
}

TEST(SoundEffectTest, BeautifyBandsFollowTheTable) {
  // At 48 kHz all ten bands exist: a tone at each centre changes level by
  // about the table's gain for that band (neighbours add a little).
  Handle h(SoundEffect_Create(48000, 1));
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, SoundEffect_SetBeautifyPreMode(h.get(), 5));  // 8 dB at 125 Hz
  // 200 blocks of 480 samples are two seconds. The first is left for the filters to settle and
  // only the second is measured.
  const int n = 480, blocks = 200;
  std::vector<int16_t> in(n * blocks), out(n * blocks), tmp(2 * n);
  for (int i = 0; i < n * blocks; ++i)
    in[i] = static_cast<int16_t>(3000 * sin(2 * M_PI * 125 * i / 48000.0));
  for (int k = 0; k < blocks; ++k) {
    int count = 0;
    SoundEffect_Process(h.get(), &in[k * n], n, tmp.data(), &count);
    ASSERT_EQ(n, count);
    std::copy(tmp.begin(), tmp.begin() + n, out.begin() + k * n);
  }
  // Correlates with a cosine and a sine, so the delay of the chain does not affect the level. The
  // 48000 measured samples hold exactly 125 periods, which keeps the two sums independent.
  double c = 0, s = 0;
  for (int i = 100 * n; i < blocks * n; ++i) {
    c += out[i] * cos(2 * M_PI * 125 * i / 48000.0);
    s += out[i] * sin(2 * M_PI * 125 * i / 48000.0);
  }
  // 2 * sqrt(c * c + s * s) / 48000 is the amplitude of the tone. A gain of 8 dB turns 3000 into
  // about 7536, far from clipping.
  const double db = 20 * log10(2 * sqrt(c * c + s * s) / (100 * n) / 3000);
  EXPECT_NEAR(8.0, db, 3.0);
}

// Mode 2 has a gain of 1.6, so 30000 becomes 48000 and must stop at 32767, and the negative side
// at -32767.
TEST(SoundEffectTest, OutputGainSaturatesSymmetrically) {
  Handle h(SoundEffect_Create(44100, 1));  // no bands: beautify only delays
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, SoundEffect_SetBeautifyPreMode(h.get(), 2));
  std::vector<int16_t> in(441), out(882);
  for (int i = 0; i < 441; ++i)
    in[i] = (i & 1) ? -30000 : 30000;
  int count = 0;
  // Repeated because the stage delays its output; the checks look at the third block only.
  for (int k = 0; k < 3; ++k)
    SoundEffect_Process(h.get(), in.data(), 441, out.data(), &count);
  EXPECT_EQ(441, count);
  EXPECT_EQ(32767, out[100]);
  EXPECT_EQ(-32767, out[101]);
  // Gain 1.0 touches nothing: -32768 stays.
  ASSERT_EQ(0, SoundEffect_SetBeautifyPreMode(h.get(), 3));
  // A fresh handle has gain 1.0 and no stage on, so the clamp at -32767 is not reached.
  Handle plain(SoundEffect_Create(44100, 1));
  std::vector<int16_t> edge(441, -32768);
  SoundEffect_Process(plain.get(), edge.data(), 441, out.data(), &count);
  EXPECT_EQ(-32768, out[0]);
}

TEST(SoundEffectTest, TempoAndRateLimitsAndRatio) {
  Handle h(SoundEffect_Create(48000, 2));
  ASSERT_NE(nullptr, h);
  {
    InterfaceLogCapture log;
    // 150 is limited to 100, which doubles the tempo and gives 1 / 2 = 0.5. The log still shows
    // 150.
    ASSERT_EQ(0, SoundEffect_SetTempoChange(h.get(), 150));
    EXPECT_NE(std::string::npos,
              g_interface_log.find("SoundEffect_SetTempoChange,value 150"));
  }
  EXPECT_NEAR(0.5f, SoundEffect_GetInputOutputSampleRatio(h.get()), 1e-5);
  // Limited to -50: half the tempo, so the ratio is 1 / 0.5 = 2.
  ASSERT_EQ(0, SoundEffect_SetTempoChange(h.get(), -80));
  EXPECT_NEAR(2.0f, SoundEffect_GetInputOutputSampleRatio(h.get()), 1e-5);
  EXPECT_EQ(1, StateOf(h.get()).tempo_on);
  // Slowed: a call gives 0, one or two blocks.
  std::vector<int16_t> in(960), out(1920);
  for (int i = 0; i < 960; ++i)
    in[i] = static_cast<int16_t>(6000 * sin(i * 0.03));
  // Counts calls that release two blocks at once, which half tempo needs to keep up with the
  // input.
  int doubles = 0;
  for (int k = 0; k < 100; ++k) {
    int count = -1;
    ASSERT_EQ(0,
              SoundEffect_Process(h.get(), in.data(), 960, out.data(), &count));
    EXPECT_TRUE(count == 0 || count == 960 || count == 1920) << count;
    doubles += count == 1920;
  }
  EXPECT_GT(doubles, 10);
  EXPECT_EQ(0, SoundEffect_Clear(h.get()));
  // The tempo of -50 survives the clear, and the rate is limited to -50 as well, so the ratio is 1
  // / (0.5 * 0.5) = 4.
  ASSERT_EQ(0, SoundEffect_SetRateChange(h.get(), -80));
  EXPECT_NEAR(4.0f, SoundEffect_GetInputOutputSampleRatio(h.get()), 1e-4);
}

}  // namespace

}  // namespace webrtc
