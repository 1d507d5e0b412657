#include "platform/audio/audio_unit.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

struct Recorder {
  AudioUnit unit = nullptr;
  std::vector<int16_t> recorded;
  std::vector<double> sample_times;
  // Input callbacks' host times, and the monotonic clock when each ran (ns).
  std::vector<uint64_t> host_times;
  std::vector<uint64_t> call_times;
  std::vector<OSStatus> render_status;
  std::atomic<int> input_calls{0};
  std::atomic<int> render_calls{0};
  int16_t play_value = 0;
  bool silence = false;
};

OSStatus OnInput(void* ref,
                 AudioUnitRenderActionFlags* flags,
                 const AudioTimeStamp* ts,
                 uint32_t bus,
                 uint32_t frames,
                 AudioBufferList* data) {
  auto* r = static_cast<Recorder*>(ref);
  EXPECT_EQ(1u, bus);
  EXPECT_EQ(nullptr, data);
  r->sample_times.push_back(ts->mSampleTime);
  r->host_times.push_back(ts->mHostTime);
  r->call_times.push_back(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count()));
  std::vector<int16_t> buf(frames);
  AudioBufferList list{1, {{1, uint32_t(frames * 2), buf.data()}}};
  OSStatus s = AudioUnitRender(r->unit, flags, ts, bus, frames, &list);
  r->render_status.push_back(s);
  if (s == noErr)
    r->recorded.insert(r->recorded.end(), buf.begin(), buf.end());
  ++r->input_calls;
  return noErr;
}

OSStatus OnRender(void* ref,
                  AudioUnitRenderActionFlags* flags,
                  const AudioTimeStamp*,
                  uint32_t bus,
                  uint32_t frames,
                  AudioBufferList* data) {
  auto* r = static_cast<Recorder*>(ref);
  EXPECT_EQ(0u, bus);
  auto* out = static_cast<int16_t*>(data->mBuffers[0].mData);
  for (uint32_t i = 0; i < frames; ++i)
    out[i] = r->play_value;
  if (r->silence)
    *flags |= kAudioUnitRenderAction_OutputIsSilence;
  ++r->render_calls;
  return noErr;
}

AudioStreamBasicDescription Format(double rate, uint32_t channels) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags =
      kLinearPCMFormatFlagIsSignedInteger | kLinearPCMFormatFlagIsPacked;
  f.mBytesPerPacket = f.mBytesPerFrame = 2 * channels;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 16;
  return f;
}

// A started mono voice-processing unit with both callbacks on `r`.
AudioUnit MakeStartedUnit(Recorder* r) {
  AudioComponentDescription d{kAudioUnitType_Output,
                              kAudioUnitSubType_VoiceProcessingIO,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit u = nullptr;
  EXPECT_EQ(noErr,
            AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &u));
  uint32_t one = 1;
  EXPECT_EQ(noErr, AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO,
                                        kAudioUnitScope_Input, 1, &one, 4));
  AURenderCallbackStruct in{OnInput, r}, out{OnRender, r};
  EXPECT_EQ(noErr,
            AudioUnitSetProperty(u, kAudioOutputUnitProperty_SetInputCallback,
                                 kAudioUnitScope_Input, 1, &in, sizeof(in)));
  EXPECT_EQ(noErr,
            AudioUnitSetProperty(u, kAudioUnitProperty_SetRenderCallback,
                                 kAudioUnitScope_Input, 0, &out, sizeof(out)));
  auto f = Format(48000, 1);
  EXPECT_EQ(noErr,
            AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat,
                                 kAudioUnitScope_Output, 1, &f, sizeof(f)));
  EXPECT_EQ(noErr,
            AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat,
                                 kAudioUnitScope_Input, 0, &f, sizeof(f)));
  EXPECT_EQ(noErr, AudioUnitInitialize(u));
  r->unit = u;
  EXPECT_EQ(noErr, AudioOutputUnitStart(u));
  return u;
}

class AudioUnitTest : public ::testing::Test {
 protected:
  void SetUp() override { AudioHardware::Reset(); }
  void TearDown() override { AudioHardware::Reset(); }
};

TEST_F(AudioUnitTest, RegistryAndPropertyStoreAnswerWithPlatformCodes) {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent c = AudioComponentFindNext(nullptr, &d);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(nullptr, AudioComponentFindNext(c, &d));
  d.componentSubType = FourCC("xxxx");
  EXPECT_EQ(nullptr, AudioComponentFindNext(nullptr, &d));

  AudioUnit u = nullptr;
  ASSERT_EQ(noErr, AudioComponentInstanceNew(c, &u));
  EXPECT_EQ(kAudioUnitSubType_RemoteIO, AudioHardware::SubType(u));
  uint32_t one = 1, v = 7, size = 4;
  // Voice-processing properties do not exist on the remote I/O unit.
  EXPECT_EQ(kAudioUnitErr_InvalidProperty,
            AudioUnitSetProperty(u, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                 kAudioUnitScope_Global, 1, &one, 4));
  EXPECT_EQ(kAudioUnitErr_InvalidProperty,
            AudioUnitGetProperty(u, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                 kAudioUnitScope_Global, 1, &v, &size));
  auto bad = Format(48000, 1);
  bad.mBitsPerChannel = 32;
  EXPECT_EQ(kAudioUnitErr_FormatNotSupported,
            AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat,
                                 kAudioUnitScope_Output, 1, &bad, sizeof(bad)));
  EXPECT_EQ(kAudioUnitErr_InvalidElement,
            AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO,
                                 kAudioUnitScope_Input, 2, &one, 4));
  // Formats and I/O enabling are fixed while initialised.
  ASSERT_EQ(noErr, AudioUnitInitialize(u));
  EXPECT_EQ(kAudioUnitErr_Initialized,
            AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO,
                                 kAudioUnitScope_Input, 1, &one, 4));
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(u));
  EXPECT_EQ(0, AudioHardware::LiveUnits());
}

TEST_F(AudioUnitTest, VoiceProcessingAgcReadsItsDefault) {
  AudioHardware::SetDefaultAgc(0);
  AudioComponentDescription d{kAudioUnitType_Output,
                              kAudioUnitSubType_VoiceProcessingIO,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioUnit u = nullptr;
  ASSERT_EQ(noErr,
            AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &u));
  uint32_t v = 9, size = 4;
  EXPECT_EQ(noErr,
            AudioUnitGetProperty(u, kAUVoiceIOProperty_VoiceProcessingEnableAGC,
                                 kAudioUnitScope_Global, 1, &v, &size));
  EXPECT_EQ(0u, v);
  AudioComponentInstanceDispose(u);
}

TEST_F(AudioUnitTest, ManualCyclesCarryQueuedSamplesAndSampleTime) {
  AudioHardware::SetManualClock(true);
  AudioHardware::SetIO(48000, 0.02);
  auto source = std::make_shared<AudioQueueSource>();
  std::vector<int16_t> in(2000);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = int16_t(i * 7 - 3000);
  source->Push(in.data(), in.size());
  auto sink = std::make_shared<AudioMemorySink>();
  AudioHardware::SetInputSource(source);
  AudioHardware::SetOutputSink(sink);

  Recorder r;
  r.play_value = 1234;
  AudioUnit u = MakeStartedUnit(&r);
  AudioHardware::RunCycles(2);
  r.silence = true;
  AudioHardware::RunCycles(1);

  ASSERT_EQ(3, r.input_calls.load());
  EXPECT_EQ((std::vector<double>{960, 1920, 2880}), r.sample_times);
  // Without a sample clock a cycle stands for the period just ended.
  for (size_t i = 0; i < r.host_times.size(); ++i)
    EXPECT_LE(r.host_times[i] + 20000000, r.call_times[i]) << "cycle " << i;
  ASSERT_EQ(3u * 960, r.recorded.size());
  // The queue's samples in order, then zeros once it ran dry.
  EXPECT_TRUE(std::equal(in.begin(), in.end(), r.recorded.begin()));
  EXPECT_EQ(0, r.recorded.back());
  auto out = sink->samples();
  ASSERT_EQ(3u * 960, out.size());
  EXPECT_EQ(1234, out[0]);
  EXPECT_EQ(1234, out[1919]);
  EXPECT_EQ(0, out[1920]);  // flagged silence is silence

  // Render is only valid inside the input callback.
  std::vector<int16_t> buf(960);
  AudioBufferList list{1, {{1, 1920, buf.data()}}};
  AudioUnitRenderActionFlags flags = 0;
  AudioTimeStamp ts{};
  EXPECT_EQ(kAudioUnitErr_CannotDoInCurrentContext,
            AudioUnitRender(u, &flags, &ts, 1, 960, &list));
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(u));
}

TEST_F(AudioUnitTest, InjectedFailuresHitTheNamedCallOnly) {
  AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_RemoteIO,
                              kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent c = AudioComponentFindNext(nullptr, &d);
  AudioUnit u = nullptr;
  AudioHardware::InjectFailure(AudioUnitCall::kInstanceNew, -1);
  EXPECT_EQ(-1, AudioComponentInstanceNew(c, &u));
  EXPECT_EQ(nullptr, u);
  ASSERT_EQ(noErr, AudioComponentInstanceNew(c, &u));

  uint32_t one = 1;
  AudioHardware::InjectFailure(AudioUnitCall::kSetProperty, -10, 1,
                               kAudioUnitProperty_ShouldAllocateBuffer);
  EXPECT_EQ(noErr, AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO,
                                        kAudioUnitScope_Input, 1, &one, 4));
  EXPECT_EQ(-10,
            AudioUnitSetProperty(u, kAudioUnitProperty_ShouldAllocateBuffer,
                                 kAudioUnitScope_Output, 1, &one, 4));
  AudioHardware::InjectFailure(AudioUnitCall::kInitialize, -66635, 2);
  EXPECT_EQ(-66635, AudioUnitInitialize(u));
  EXPECT_EQ(-66635, AudioUnitInitialize(u));
  EXPECT_EQ(noErr, AudioUnitInitialize(u));
  AudioHardware::InjectFailure(AudioUnitCall::kStart, 561015905);
  EXPECT_EQ(561015905, AudioOutputUnitStart(u));
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(u));
}

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Cycles run on absolute deadlines from the unit's clock origin (the first
// buffer's host time): never ahead of that clock, and a late wake-up is
// caught up rather than lost, so at most the scheduling delay at the moment
// of the stop (allowed 100 ms here, as sanitizers and a loaded machine
// delay wake-ups) plus one cycle is missing.
void ExpectPacedOnTheClock(const Recorder& r,
                           int calls,
                           uint64_t before_stop_ns,
                           uint64_t after_stop_ns,
                           uint64_t period_ns) {
  ASSERT_FALSE(r.host_times.empty());
  const uint64_t origin = r.host_times[0];
  const int64_t most = int64_t((after_stop_ns - origin) / period_ns);
  const int64_t least = int64_t((before_stop_ns - origin) / period_ns) -
                        int64_t(100000000 / period_ns) - 1;
  EXPECT_LE(calls, most);
  EXPECT_GE(calls, least);
}

TEST_F(AudioUnitTest, IoThreadPacesCyclesAndStopQuiesces) {
  AudioHardware::SetIO(16000, 0.01);
  Recorder r;
  AudioUnit u = MakeStartedUnit(&r);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A machine too loaded to start the thread at all within 20 s is not
  // what this measures.
  while (r.input_calls.load() < 1 &&
         std::chrono::steady_clock::now() < t0 + std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t before_stop = NowNs();
  ASSERT_EQ(noErr, AudioOutputUnitStop(u));
  const uint64_t after_stop = NowNs();
  const int calls = r.input_calls.load();
  ExpectPacedOnTheClock(r, calls, before_stop, after_stop, 10000000);
  EXPECT_EQ(calls, r.render_calls.load());
  for (OSStatus s : r.render_status)
    EXPECT_EQ(noErr, s);
  // Nothing runs once Stop has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, r.input_calls.load());
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(u));
}

// The I/O thread stops its own unit from a callback: the unit can neither
// start nor go from there, and a start or dispose on another thread later
// joins the ended thread (no terminate on a joinable thread).
TEST_F(AudioUnitTest, UnitStoppedFromItsOwnIoThreadStartsAndGoesLater) {
  AudioHardware::SetIO(16000, 0.01);
  struct SelfStop {
    AudioUnit unit = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    OSStatus start_inside = noErr;
    OSStatus dispose_inside = noErr;
  } self;
  AudioComponentDescription d{kAudioUnitType_Output,
                              kAudioUnitSubType_VoiceProcessingIO,
                              kAudioUnitManufacturer_Apple, 0, 0};
  ASSERT_EQ(noErr, AudioComponentInstanceNew(
                       AudioComponentFindNext(nullptr, &d), &self.unit));
  AURenderCallbackStruct out{
      [](void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*,
         uint32_t, uint32_t, AudioBufferList*) -> OSStatus {
        auto* s = static_cast<SelfStop*>(ref);
        if (++s->calls == 2) {
          EXPECT_EQ(noErr, AudioOutputUnitStop(s->unit));
          s->start_inside = AudioOutputUnitStart(s->unit);
          s->dispose_inside = AudioComponentInstanceDispose(s->unit);
          s->stopped = true;
        }
        return noErr;
      },
      &self};
  ASSERT_EQ(noErr, AudioUnitSetProperty(
                       self.unit, kAudioUnitProperty_SetRenderCallback,
                       kAudioUnitScope_Input, 0, &out, sizeof(out)));
  ASSERT_EQ(noErr, AudioUnitInitialize(self.unit));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    self.calls = 0;
    self.stopped = false;
    ASSERT_EQ(noErr, AudioOutputUnitStart(self.unit));
    const auto t0 = std::chrono::steady_clock::now();
    while (!self.stopped &&
           std::chrono::steady_clock::now() < t0 + std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(self.stopped);
    EXPECT_EQ(kAudioUnitErr_CannotDoInCurrentContext, self.start_inside);
    EXPECT_EQ(kAudioUnitErr_CannotDoInCurrentContext, self.dispose_inside);
  }
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(self.unit));
}

// The input time stamp says when the buffer's first sample was captured:
// one period or more before the callback, and on the sample clock, so that
// wake-up jitter does not move it.
TEST_F(AudioUnitTest, InputHostTimeIsTheFirstSampleOnTheSampleClock) {
  AudioHardware::SetIO(48000, 0.01);
  constexpr uint64_t kPeriodNs = 10000000;
  Recorder r;
  AudioUnit u = MakeStartedUnit(&r);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r.input_calls.load() < 10 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(noErr, AudioOutputUnitStop(u));
  ASSERT_GE(r.host_times.size(), 10u);
  for (size_t i = 0; i < r.host_times.size(); ++i) {
    EXPECT_LE(r.host_times[i] + kPeriodNs, r.call_times[i]) << "cycle " << i;
    if (i > 0)
      EXPECT_EQ(kPeriodNs, r.host_times[i] - r.host_times[i - 1])
          << "cycle " << i;
  }
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(u));
}

TEST_F(AudioUnitTest, WavSinkAndLoopSourceRoundTrip) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/out.wav";
  std::vector<int16_t> samples = {1, -2, 300, -32768, 32767};
  {
    auto sink = MakeWavFileSink(path, 16000, 1);
    ASSERT_TRUE(sink);
    sink->Write(samples.data(), samples.size(), 1);
  }
  auto source = MakeWavLoopSource(path);
  ASSERT_TRUE(source);
  std::vector<int16_t> stereo(2 * 7);
  source->Read(stereo.data(), 7, 2);
  // Looped, the mono channel repeated into both.
  const std::vector<int16_t> want = {1,      1,     -2,    -2, 300, 300, -32768,
                                     -32768, 32767, 32767, 1,  1,   -2,  -2};
  EXPECT_EQ(want, stereo);
  EXPECT_EQ(nullptr, MakeWavLoopSource(dir.path() + "/missing.wav"));
}

// The test tone, read in uneven pieces over 4 s, stays on a sine of its
// frequency: each sample within one step of rounding of the phase summed
// sample by sample (what the tone was first made from), in every channel.
// Whole-number tones repeat after their period; the others take the summed
// phase itself.
TEST_F(AudioUnitTest, SineSourceFollowsTheSummedPhase) {
  struct Case {
    double hz;
    int16_t amplitude;
    double rate;
  };
  for (const Case& c : {Case{440, 16384, 48000}, Case{1000, 32767, 44100},
                        Case{997, 8000, 48000}, Case{440.5, 16384, 48000},
                        Case{3, 32767, 16000}}) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate);
    auto source = MakeSineSource(c.hz, c.amplitude, c.rate);
    const size_t total = static_cast<size_t>(4 * c.rate);
    const double step = 2 * M_PI * c.hz / c.rate;
    double phase = 0;
    size_t n = 0;
    int worst = 0;
    size_t off = 0;
    std::vector<int16_t> block;
    for (size_t piece = 1; n < total; piece = piece % 997 + 131) {
      const size_t frames = std::min(piece, total - n);
      block.assign(2 * frames, 0);
      source->Read(block.data(), frames, 2);
      for (size_t i = 0; i < frames; ++i, ++n) {
        const long want = std::lround(c.amplitude * std::sin(phase));
        phase = std::fmod(phase + step, 2 * M_PI);
        ASSERT_EQ(block[2 * i], block[2 * i + 1]) << n;
        const int diff = static_cast<int>(std::labs(block[2 * i] - want));
        worst = std::max(worst, diff);
        off += diff != 0;
      }
    }
    EXPECT_LE(worst, 1);
    EXPECT_LT(off, total / 1000);
  }
}

// A WAV recorded at another rate than the one it is read at plays at its own
// speed: a 1 kHz tone stays 1 kHz, the loop keeps its length in time, its
// level holds and the loop point stays seamless.
TEST_F(AudioUnitTest, WavLoopSourcePlaysAFileAtItsOwnRate) {
  struct Case {
    int file_rate;
    double read_rate;
  };
  for (const Case& k : {Case{22050, 48000}, Case{48000, 22050},
                        Case{16000, 16000}, Case{44100, 48000}}) {
    SCOPED_TRACE(testing::Message() << k.file_rate << " -> " << k.read_rate);
    test::ScopedTempDir dir;
    const std::string path = dir.path() + "/tone.wav";
    // Half a second: a whole number of 1 kHz cycles at every rate above.
    const size_t file_frames = k.file_rate / 2;
    std::vector<int16_t> tone(file_frames);
    for (size_t i = 0; i < file_frames; ++i)
      tone[i] = int16_t(std::lround(
          16000 * std::sin(2 * M_PI * 1000.0 * double(i) / k.file_rate)));
    {
      auto sink = MakeWavFileSink(path, k.file_rate, 1);
      ASSERT_TRUE(sink);
      sink->Write(tone.data(), tone.size(), 1);
    }
    auto source = MakeWavLoopSource(path, k.read_rate);
    ASSERT_TRUE(source);
    const size_t loop = size_t(k.read_rate / 2);
    std::vector<int16_t> got(2 * loop);
    source->Read(got.data(), got.size(), 1);
    if (k.file_rate == int(k.read_rate)) {
      EXPECT_TRUE(std::equal(tone.begin(), tone.end(), got.begin()));
      continue;
    }
    // The second pass repeats the first: the loop is `loop` samples long.
    EXPECT_TRUE(
        std::equal(got.begin(), got.begin() + loop, got.begin() + loop));
    int rising = 0;
    double worst = 0;
    for (size_t i = 0; i < loop; ++i) {
      if (got[i] < 0 && got[i + 1] >= 0)
        ++rising;
      const double want =
          16000 * std::sin(2 * M_PI * 1000.0 * double(i) / k.read_rate);
      worst = std::max(worst, std::abs(got[i] - want));
    }
    EXPECT_NEAR(500, rising, 1);
    // Within 0.05 % of the tone's peak, sample by sample (a straight line
    // between samples would be 40 off).
    EXPECT_LT(worst, 8.0);
  }
}

// 50 cycles a second at 20 ms buffers. CI runs 2 s; TAVO_AUDIO_PACING_SECONDS
// sets a longer run (10 s was measured by hand).
TEST_F(AudioUnitTest, PacesFiftyCyclesPerSecondAtTwentyMs) {
  int seconds = 2;
  if (const char* env = getenv("TAVO_AUDIO_PACING_SECONDS"))
    seconds = std::max(1, atoi(env));
  AudioHardware::SetIO(48000, 0.02);
  Recorder r;
  AudioUnit u = MakeStartedUnit(&r);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * seconds + 10));
  const uint64_t before_stop = NowNs();
  ASSERT_EQ(noErr, AudioOutputUnitStop(u));
  const uint64_t after_stop = NowNs();
  ExpectPacedOnTheClock(r, r.input_calls.load(), before_stop, after_stop,
                        20000000);
  EXPECT_EQ(r.input_calls.load(), r.render_calls.load());
  EXPECT_EQ(uint64_t(r.render_calls.load()), AudioHardware::CyclesRun(u));
  EXPECT_EQ(noErr, AudioComponentInstanceDispose(u));
}

}  // namespace
}  // namespace platform
