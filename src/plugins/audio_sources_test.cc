// The default and capture sources and the mixer wrapper.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apm/audio_processing/common/ring_buffer.h"
#include "apm/audio_processing/limiter/headroom_limiter.h"
#include "apm/audio_processing/testing/speech_fixture.h"
#include "base/audio/testing/tones.h"
#include "gtest/gtest.h"
#include "plugins/audio_capture_source.h"
#include "plugins/audio_process_mixer.h"
#include "plugins/default_audio_source.h"
#include "testing/peer_check.h"

using webrtc::RingBuf;

namespace audio_process {
namespace {

using FrameState = webrtc::AudioMixer::FrameState;

using webrtc::test::Measure;
using webrtc::test::Sine;

// The rate asked for is 48000 whatever the source's own rate; a 16000 Hz source still answers with
// its own 160-sample block, as the first test checks.
webrtc::PcmFrame Pull(DefaultAudioSource* s, FrameState* state) {
  webrtc::PcmFrame f;
  *state = s->GetAudioFrame(48000, &f);
  return f;
}

// One source goes through all the steps, and each expectation depends on what the steps before it
// left in the buffer.
TEST(DefaultAudioSourceTest, BufferingPauseMuteAndEmpty) {
  DefaultAudioSource s(kSourceExternal, 3, 16000, 1, 8);
  FrameState st;
  Pull(&s, &st);
  EXPECT_EQ(st, FrameState::kError);  // never fed
  std::vector<int16_t> block(160, 1234);
  // The size is in bytes: 160 mono samples of two bytes each make 320, one 10 ms block at 16000
  // Hz.
  EXPECT_EQ(s.PutData(block.data(), 320, 16000, 1), 0);
  EXPECT_FALSE(s.HasMoreThanOneBlock());
  EXPECT_EQ(s.PutData(block.data(), 320, 16000, 1), 0);
  EXPECT_TRUE(s.HasMoreThanOneBlock());
  // This takes one of the two blocks and leaves 160 samples for the muted pull further down.
  auto f = Pull(&s, &st);
  EXPECT_EQ(st, FrameState::kNormal);
  EXPECT_EQ(f.samples_per_channel_, 160u);
  EXPECT_EQ(f.data_[100], 1234);
  s.SetMute(true);
  Pull(&s, &st);
  EXPECT_EQ(st, FrameState::kMuted);
  EXPECT_EQ(s.buffered_samples(), 0u);  // muted still drains
  // An empty buffer wins over mute: with nothing left to drain the state is kError, not kMuted.
  Pull(&s, &st);
  EXPECT_EQ(st, FrameState::kError);
  // Mute is lifted first, so that the kError after pausing cannot be put down to it.
  s.SetMute(false);
  s.PutData(block.data(), 320, 16000, 1);
  s.SetPaused(true);
  // A paused source refuses new data, and the block put in just before the pause is not played
  // either.
  EXPECT_EQ(s.PutData(block.data(), 320, 16000, 1), -1);
  Pull(&s, &st);
  EXPECT_EQ(st, FrameState::kError);
  EXPECT_EQ(s.buffered_samples(), 0u);  // pausing empties the buffer
}

TEST(DefaultAudioSourceTest, FullRingRefusesWholeBlock) {
  DefaultAudioSource s(kSourceExternal, 0, 48000, 1, 1);  // 1024 samples
  std::vector<int16_t> block(480, 1);
  EXPECT_EQ(s.PutData(block.data(), 960, 48000, 1), 0);
  EXPECT_EQ(s.PutData(block.data(), 960, 48000, 1), 0);
  // Two blocks fill 960 of the 1024 places. The third needs 480 and finds 64, and the count must
  // stay at 960 rather than rise to 1024, since a partly written block would break up the sound.
  EXPECT_EQ(s.PutData(block.data(), 960, 48000, 1),
            DefaultAudioSource::kNoRoom);
  EXPECT_EQ(s.buffered_samples(), 960u);
  // Application PCM far beyond what one conversion takes is refused.
  std::vector<int16_t> huge(20000, 1);
  DefaultAudioSource big(kSourceExternal, 1, 48000, 2, 8);
  EXPECT_EQ(big.PutData(huge.data(), 40000, 44100, 1), -1);
  EXPECT_EQ(big.buffered_samples(), 0u);
}

// Gains are fixed-point with nine fraction bits, so 512 (index 4) leaves samples as they are and
// 2048 is four times. Indices outside 0 to 10 act as the nearest end: 15 gives 2048 and -5 gives
// 0.
TEST(DefaultAudioSourceTest, VolumeTableRampAndCap) {
  DefaultAudioSource s(kSourceExternal, 0, 48000, 1, 8);
  struct Case {
    int index;
    int16_t gain;
  } cases[] = {{0, 0},     {1, 128},   {2, 256}, {3, 386},  {4, 512},
               {5, 600},   {6, 884},   {7, 963}, {8, 1224}, {9, 1500},
               {10, 2048}, {15, 2048}, {-5, 0}};
  for (const auto& c : cases) {
    s.SetVolume(c.index);
    EXPECT_EQ(s.target_gain(), c.gain) << c.index;
  }
  // The loop above changed only the target. The gain in use moves when blocks are pulled, so it is
  // still 512 here although the last target was 0.
  s.SetVolume(10);
  std::vector<int16_t> block(480, 100);
  FrameState st;
  s.PutData(block.data(), 960, 48000, 1);
  auto f = Pull(&s, &st);
  // One step per sample from 512: sample i uses 513 + i.
  EXPECT_EQ(f.data_[0], (100 * 513) >> 9);
  // Worked out: 100 * 992 = 99200, shifted right by 9 gives 193, while the first sample is still
  // 100 because 51300 >> 9 is 100.
  EXPECT_EQ(f.data_[479], (100 * 992) >> 9);
  EXPECT_EQ(s.current_gain(), 992);
  // The next block would climb from 992 to 1472 and is brought back to 1280 at its end. The later
  // ones start from 1280 again, so the target of 2048 is not reached.
  for (int i = 0; i < 3; ++i) {
    s.PutData(block.data(), 960, 48000, 1);
    Pull(&s, &st);
  }
  EXPECT_EQ(s.current_gain(), 1280);  // capped after every block
  s.PutData(block.data(), 960, 48000, 1);
  f = Pull(&s, &st);
  // The cap works between blocks, not on each sample: the ramp steps to 1281 for the first sample,
  // and 128100 >> 9 is 250.
  EXPECT_EQ(f.data_[0], (100 * 1281) >> 9);
}

TEST(DefaultAudioSourceTest, InputConversionToSourceFormat) {
  // 44100 stereo into 48000 mono: resampled and averaged.
  DefaultAudioSource s(kSourceExternal, 0, 48000, 1, 8);
  // Shared by the Sine calls, so that the tone runs on across block borders; a jump there would
  // disturb the measured frequency.
  long phase = 0;
  std::vector<int16_t> got;
  FrameState st;
  for (int b = 0; b < 20; ++b) {
    auto in = Sine(1000, 44100, 441, 8000, &phase, 2);
    // 441 frames of two channels and two bytes are 1764 bytes. The pull that follows must succeed
    // from the first pass on, so one 10 ms input block has to yield a full 480 samples at once.
    ASSERT_EQ(s.PutData(in.data(), 441 * 4, 44100, 2), 0);
    auto f = Pull(&s, &st);
    ASSERT_EQ(st, FrameState::kNormal);
    got.insert(got.end(), f.data_, f.data_ + 480);
  }
  double hz, rms;
  // The first 100 samples, about 2 ms, are left out so that the start of the conversion does not
  // count.
  Measure(std::vector<int16_t>(got.begin() + 100, got.end()), 48000, &hz, &rms);
  EXPECT_NEAR(hz, 1000, 15);
  // A sine of amplitude 8000 has an RMS of about 5657, so this checks that the conversion keeps
  // the level.
  EXPECT_NEAR(rms, 8000 / std::sqrt(2.0), 300);

  // 16000 mono into a 16000 stereo source: duplicated.
  DefaultAudioSource d(kSourceExternal, 1, 16000, 2, 8);
  std::vector<int16_t> mono(160);
  // A ramp gives each position its own value, so a shift by even one sample shows up below.
  for (int i = 0; i < 160; ++i)
    mono[i] = static_cast<int16_t>(i * 10);
  ASSERT_EQ(d.PutData(mono.data(), 320, 16000, 1), 0);
  ASSERT_EQ(d.PutData(mono.data(), 320, 16000, 1), 0);
  // The first block is thrown away, because its opening samples have no earlier input to come
  // from. The second has the end of the first before it.
  Pull(&d, &st);
  auto f = Pull(&d, &st);
  ASSERT_EQ(st, FrameState::kNormal);
  EXPECT_EQ(f.num_channels_, 2u);
  for (int i = 0; i < 160; ++i) {
    ASSERT_EQ(f.data_[2 * i], f.data_[2 * i + 1]);
    // Even at equal rates the output comes four samples late: sample 0 is mono[156] from the block
    // before, and sample 4 is mono[0].
    ASSERT_EQ(f.data_[2 * i], mono[(i + 160 - 4) % 160]) << i;
  }
}

// Records what the source asks of the capture front end.
class FakeProcessing : public CaptureProcessing {
 public:
  // Kept outside the fake because the source owns the fake and may delete it. Declare the log
  // before the source, so that it outlives every call that writes to it.
  struct Log {
    std::map<int, int> config;
    bool created = false;
    bool destroyed = false;
    int init_calls = 0;
    int process_calls = 0;
  };
  explicit FakeProcessing(Log* log) : log_(log) {}
  std::string Version() override { return "fake"; }
  // These expectations run in every test that uses the fake: the source must ask for the same four
  // flags whatever its scene.
  bool Create(bool aec, bool ns, bool agc, bool hd) override {
    EXPECT_FALSE(aec);
    EXPECT_TRUE(ns);
    EXPECT_TRUE(agc);
    EXPECT_FALSE(hd);
    log_->created = true;
    return !fail_create;
  }
  int Init(int, int refs, int, int, int) override {
    EXPECT_EQ(refs, 0);
    ++log_->init_calls;
    return init_result;
  }
  // Ids 301, 305 and 201 are passed as one byte and the rest as an int. Reading an int from a
  // one-byte value would run past it, so a new one-byte id has to be added to this condition.
  int SetConfig(int id, const void* value) override {
    int v = 0;
    if (id == 301 || id == 305 || id == 201)
      v = *static_cast<const uint8_t*>(value);
    else
      std::memcpy(&v, value, sizeof(v));
    log_->config[id] = v;
    return 0;
  }
  int Process(const int16_t* in,
              int count,
              int16_t* out,
              int* out_count) override {
    ++log_->process_calls;
    // Halving marks a processed block: 1000 comes out as 500. With process_fails the samples are
    // still halved and the result is still 0, but the count is one short; that alone must make the
    // source drop the output.
    for (int i = 0; i < count; ++i)
      out[i] = static_cast<int16_t>(in[i] / 2);
    *out_count = process_fails ? count - 1 : count;
    return 0;
  }
  void Destroy() override { log_->destroyed = true; }

  bool fail_create = false;
  // Has to be set before the fake is handed over, because the source runs the set-up in its
  // constructor.
  int init_result = 0;
  // Can be switched while the source is running, through a raw pointer kept by the test.
  bool process_fails = false;

 private:
  Log* log_;
};

TEST(AudioCaptureSourceTest, FrontEndSetUpByScene) {
  // Scene 1 starts with denoising on and scene 0 with it off; the gain settings are the same for
  // both.
  for (int scene : {1, 0}) {
    FakeProcessing::Log log;
    AudioCaptureSource s(0, 48000, 1, scene, 8,
                         std::make_unique<FakeProcessing>(&log));
    ASSERT_TRUE(s.processing_ready());
    const std::map<int, int> agc = {{301, 1}, {302, 2}, {303, 1},
                                    {304, 9}, {305, 1}, {306, 5}};
    // Looking up an id that was not set gives 0. The expected values are all non-zero, so a
    // setting left out fails here.
    for (const auto& [id, v] : agc)
      EXPECT_EQ(log.config[id], v) << id;
    EXPECT_EQ(s.IsDenoiseOn(), scene == 1);
    if (scene == 1) {
      EXPECT_EQ(log.config[201], 1);
      EXPECT_EQ(log.config[202], 2);
    } else {
      EXPECT_EQ(log.config[201], 0);
      // Denoising can be turned on after construction, and its level must then be 2 just as in
      // scene 1.
      s.SetDenoise(true);
      EXPECT_TRUE(s.IsDenoiseOn());
      EXPECT_EQ(log.config[202], 2);
    }
  }
}

TEST(AudioCaptureSourceTest, ProcessesBlocksAndFallsBackUnprocessed) {
  FakeProcessing::Log log;
  auto proc = std::make_unique<FakeProcessing>(&log);
  // Taken before the move. The source owns the fake from then on, so the pointer is good only
  // while the source lives.
  FakeProcessing* raw = proc.get();
  // 48 kHz stereo: a 960-sample block.
  AudioCaptureSource s(0, 48000, 2, 1, 8, std::move(proc),
                       &VoiceEffects::MakePassThrough);
  std::vector<int16_t> block(960, 1000);
  FrameState st;
  s.PutData(block.data(), 1920, 48000, 2);
  auto f = Pull(&s, &st);
  ASSERT_EQ(st, FrameState::kNormal);
  EXPECT_EQ(f.samples_per_channel_, 480u);
  // The last sample of the second channel shows that the whole interleaved block was processed,
  // not just 480 samples.
  EXPECT_EQ(f.data_[959], 500);
  raw->process_fails = true;
  s.PutData(block.data(), 1920, 48000, 2);
  f = Pull(&s, &st);
  // 1000 and not 500: the source keeps its own input when the count is short, even though the fake
  // wrote to the output.
  EXPECT_EQ(f.data_[959], 1000);
  // The failing block was offered to the front end as well, and just once.
  EXPECT_EQ(log.process_calls, 2);

  // Effects: beautify alone never turns effect processing on; the
  // pass-through keeps the block as the front end left it.
  EXPECT_FALSE(s.effects_ready());
  // The effects are created by the first preset call, not with the source, which is why readiness
  // changes across this line.
  EXPECT_EQ(s.SetBeautifyPreMode(3), 0);
  EXPECT_TRUE(s.effects_ready());
  EXPECT_EQ(s.SetVoiceChangerPreMode(2), 0);
  raw->process_fails = false;
  s.PutData(block.data(), 1920, 48000, 2);
  f = Pull(&s, &st);
  EXPECT_EQ(f.data_[959], 500);
}

// The gain control's start and loud speech reach full scale; what leaves
// the source stays under the limiter's ceiling (-3 dBFS), so that the
// encoder's overshoot does not clip after decoding.
TEST(AudioCaptureSourceTest, LoudInputLeavesUnderTheCeiling) {
  AudioCaptureSource s(0, 48000, 1, 1, 8);
  ASSERT_TRUE(s.processing_ready());
  // At -3 dB the factor is about 0.708, which puts the ceiling near 23197.
  const int ceiling = static_cast<int>(
      std::pow(10.0, webrtc::HeadroomLimiter::kCaptureCeilingDb / 20) * 32767);
  long phase = 0;
  int peak = 0;
  FrameState st;
  // Three seconds of 10 ms blocks: 120 ms loud and 80 ms quiet in turn, with the pitch stepping
  // from 220 to 380 Hz. The pauses let the gain recover, so each burst is a fresh onset for the
  // limiter.
  for (int b = 0; b < 300; ++b) {
    // Syllable-like bursts at full scale with pauses.
    auto in =
        Sine(220 + 40 * (b % 5), 48000, 480, b % 20 < 12 ? 32000 : 300, &phase);
    s.PutData(in.data(), 960, 48000, 1);
    auto f = Pull(&s, &st);
    ASSERT_EQ(st, FrameState::kNormal);
    // Each sample counts from the very first block, so an overshoot at the start fails too.
    for (int i = 0; i < 480; ++i)
      peak = std::max(peak, std::abs(static_cast<int>(f.data_[i])));
  }
  EXPECT_LE(peak, ceiling);
  // The lower bound keeps a silent or heavily damped output from passing.
  EXPECT_GT(peak, ceiling / 2) << "loud input stays loud";
}

TEST(AudioCaptureSourceTest, FailedSetUpPassesBlocksThrough) {
  FakeProcessing::Log log;
  auto proc = std::make_unique<FakeProcessing>(&log);
  proc->init_result = 1;
  AudioCaptureSource s(0, 16000, 1, 1, 8, std::move(proc));
  // A failed Init must leave the source usable: the front end is destroyed at once, denoising
  // reads as off although scene 1 asks for it, and blocks come out unchanged without a Process
  // call.
  EXPECT_FALSE(s.processing_ready());
  EXPECT_TRUE(log.destroyed);
  EXPECT_FALSE(s.IsDenoiseOn());
  std::vector<int16_t> block(160, 800);
  FrameState st;
  s.PutData(block.data(), 320, 16000, 1);
  auto f = Pull(&s, &st);
  EXPECT_EQ(f.data_[10], 800);
  EXPECT_EQ(log.process_calls, 0);
}

TEST(AudioCaptureSourceTest, RealFrontEndRunsOnSpeechRateBlocks) {
  AudioCaptureSource s(0, 48000, 1, 1, 8);
  ASSERT_TRUE(s.processing_ready());
  EXPECT_TRUE(s.IsDenoiseOn());
  long phase = 0;
  FrameState st;
  // Each block put in must give a whole block straight away, including the first, whatever delay
  // the front end has.
  for (int b = 0; b < 20; ++b) {
    auto in = Sine(300, 48000, 480, 3000, &phase);
    s.PutData(in.data(), 960, 48000, 1);
    Pull(&s, &st);
    ASSERT_EQ(st, FrameState::kNormal);
  }
}

// A block's time is when what the front end gives back for it was
// captured: the time put in, less the delay the front end reports, which
// is the delay measured on tone bursts (the band filters add about 1 ms,
// the headroom limiter 1 ms).
TEST(AudioCaptureSourceTest, BlockTimeAllowsForTheFrontEndDelay) {
  for (int scene : {0, 1}) {  // denoise off, on
    SCOPED_TRACE(scene);
    AudioCaptureSource s(0, 48000, 1, scene, 8);
    ASSERT_TRUE(s.processing_ready());
    std::vector<int16_t> in(48000 * 2);
    // A fixed seed gives the same noise on each run. The remainder is 0 to 199, so the floor lies
    // between -100 and 99.
    uint32_t seed = 1;
    for (auto& v : in) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 200 - 100);
    }
    std::vector<int> bursts;
    for (int k = 0; k < 4; ++k) {
      // Bursts start at 24000, 36345, 48690 and 61035. The step is not a multiple of 480, so they
      // fall at different places within a block. The last one plus the longest lag still ends well
      // inside the two seconds.
      bursts.push_back(24000 + k * 12345);
      for (int i = 0; i < 960; ++i) {
        // The raised-cosine window brings each burst to zero at both ends. The tones are 500,
        // 3500, 6500 and 9500 Hz, so one burst hardly matches another.
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / 960);
        in[bursts.back() + i] += static_cast<int16_t>(
            8000 * w * std::sin(2 * M_PI * (500.0 + 3000 * k) * i / 48000));
      }
    }
    constexpr int64_t kStartUs = 5000000;
    std::optional<int64_t> first;
    std::vector<int16_t> out;
    FrameState st;
    for (size_t b = 0; b + 480 <= in.size(); b += 480) {
      s.PutData(in.data() + b, 960, 48000, 1,
                kStartUs + static_cast<int64_t>(b) * 1000000 / 48000);
      // Read between the put and the pull, while the first block is still waiting in the source.
      if (b == 0)
        first = s.NextBlockTime();
      auto f = Pull(&s, &st);
      // Output is collected from the first block without gaps, so an index here and the same index
      // in the input differ by the delay alone.
      out.insert(out.end(), f.data_, f.data_ + 480);
    }
    ASSERT_TRUE(first);
    const int64_t reported_us = kStartUs - *first;
    // The headroom limiter behind the front end looks 1 ms ahead (47 of
    // 48 samples late); denoising adds its own delay on top.
    const int64_t limiter_us = 47 * 1000000 / 48000;
    // Together the two checks say that with denoising off the reported delay is exactly the
    // limiter's 979 microseconds, and with it on it is longer.
    EXPECT_EQ(scene == 1, reported_us > limiter_us) << reported_us;
    EXPECT_GE(reported_us, limiter_us);
    int best_lag = 0;
    double best = -1e300;
    // Each lag up to about 33 ms is scored by multiplying the bursts with the output shifted by
    // it; the delay is where the sum peaks.
    for (int lag = 0; lag < 1600; ++lag) {
      double c = 0;
      for (int at : bursts)
        for (int i = 0; i < 960; ++i)
          c += double(in[at + i]) * out[at + i + lag];
      if (c > best) {
        best = c;
        best_lag = lag;
      }
    }
    // 2000 microseconds is 96 samples, which leaves room for the band filters' delay that the
    // report does not include.
    EXPECT_NEAR(best_lag * 1000000.0 / 48000, reported_us, 2000);
  }
}

// Median F0 (Hz) over 40 ms windows of a 4:1 averaged copy, by normalised
// autocorrelation with parabolic peak refinement; lags cover 50..400 Hz and
// windows below `min_rms` or without a clear period are skipped.
double MedianF0(const std::vector<int16_t>& x, int rate, double min_rms = 0) {
  std::vector<double> d;
  for (size_t i = 0; i + 4 <= x.size(); i += 4)
    d.push_back((x[i] + x[i + 1] + x[i + 2] + x[i + 3]) / 4.0);
  const double dr = rate / 4.0;
  // At 48000 Hz the averaged copy runs at 12000, so a window is 480 samples and the lags go from
  // 30 to 240.
  const int w = static_cast<int>(dr / 25), lo = static_cast<int>(dr / 400),
            hi = static_cast<int>(dr / 50);
  // Two entries more than hi, because the lag hi + 1 is stored as well.
  std::vector<double> f0s, r(hi + 2);
  // The furthest sample read is i + w + hi, hence the + 1 in the bound. Windows overlap by half.
  for (size_t i = 0; i + w + hi + 1 <= d.size(); i += w / 2) {
    const double* m = &d[i];
    double e = 0;
    for (int k = 0; k < w; ++k)
      e += m[k] * m[k];
    if (e / w < min_rms * min_rms)
      continue;
    int best = 0;
    // One lag beyond each end is computed so that the peak has two neighbours for the refinement.
    // Those outer lags cannot be chosen as the peak themselves.
    for (int lag = lo - 1; lag <= hi + 1; ++lag) {
      double c = 0, e1 = 0, e2 = 0;
      for (int k = 0; k < w; ++k) {
        c += m[k] * m[k + lag];
        e1 += m[k] * m[k];
        e2 += m[k + lag] * m[k + lag];
      }
      // The small constant avoids dividing by zero in silence.
      r[lag] = c / (std::sqrt(e1 * e2) + 1e-9);
      if (lag >= lo && lag <= hi && (best == 0 || r[lag] > r[best]))
        best = lag;
    }
    if (r[best] < 0.7)
      continue;
    const double a = r[best - 1], b = r[best], c = r[best + 1];
    // With 0.8, 0.9 and 0.85 around lag 60, den is -0.15 and the shift 0.167, so F0 is 12000 /
    // 60.167 = 199.4 Hz instead of 200. Three values on a line give den 0 and no shift.
    const double den = a - 2 * b + c;
    const double shift = den != 0 ? 0.5 * (a - c) / den : 0;
    f0s.push_back(dr / (best + std::clamp(shift, -0.5, 0.5)));
  }
  // Too few voiced windows give 0, which callers must treat as no result.
  if (f0s.size() < 5)
    return 0;
  std::nth_element(f0s.begin(), f0s.begin() + f0s.size() / 2, f0s.end());
  return f0s[f0s.size() / 2];
}

TEST(AudioCaptureSourceTest, PitchDownPresetLowersTheFundamental) {
  // The fake front end only halves the level, so a change of pitch can come from nothing but the
  // effects.
  FakeProcessing::Log log;
  // The library's effects are the default.
  AudioCaptureSource s(0, 48000, 1, 1, 8,
                       std::make_unique<FakeProcessing>(&log));
  ASSERT_EQ(s.SetVoiceChangerPreMode(1), 0);
  ASSERT_TRUE(s.effects_ready());
  // A 200 Hz harmonic tone (five partials falling 1/k).
  constexpr int kRate = 48000;
  std::vector<int16_t> out;
  // Counts on across blocks to keep the tone unbroken. The five partials add up to less than 2.29,
  // so the peak stays under 13800 and cannot overflow.
  long t = 0;
  FrameState st;
  for (int b = 0; b < 100; ++b) {
    std::vector<int16_t> in(480);
    for (int i = 0; i < 480; ++i, ++t) {
      double v = 0;
      for (int k = 1; k <= 5; ++k)
        v += std::sin(2 * M_PI * 200 * k * t / kRate) / k;
      in[i] = static_cast<int16_t>(6000 * v);
    }
    s.PutData(in.data(), 960, kRate, 1);
    auto f = Pull(&s, &st);
    ASSERT_EQ(st, FrameState::kNormal);
    ASSERT_EQ(f.samples_per_channel_, 480u);
    out.insert(out.end(), f.data_, f.data_ + 480);
  }
  // Past the start-up delay.
  const std::vector<int16_t> tail(out.begin() + kRate / 4, out.end());
  const double f0 = MedianF0(tail, kRate);
  // 200 Hz has to come out at 150 Hz, give or take 3 percent.
  EXPECT_NEAR(f0 / 200.0, 0.75, 0.75 * 0.03) << f0;
}

// Spoken words through a 48 kHz capture source with its real front end and
// voice-changer preset 1: the fundamental comes out at 0.75 times the
// input's, and the effect call fills exactly one block of the frame.
TEST(AudioCaptureSourceTest, PitchDownPresetOnSpeech) {
  constexpr int kRate = 48000, kBlock = 480;
  const std::vector<int16_t> speech = apm_test::SpeechWithNoise(kRate);
  if (speech.empty())
    TAVO_REQUIRE_PEERS("espeak-ng or sox missing");
  AudioCaptureSource s(0, kRate, 1, 1, 8);
  ASSERT_TRUE(s.processing_ready());
  ASSERT_EQ(s.SetVoiceChangerPreMode(1), 0);
  ASSERT_TRUE(s.effects_ready());
  constexpr int16_t kGuard = 0x5a5a;
  std::vector<int16_t> out;
  for (size_t p = 0; p + kBlock <= speech.size(); p += kBlock) {
    s.PutData(&speech[p], 2 * kBlock, kRate, 1);
    webrtc::PcmFrame f;
    int16_t* data = f.mutable_data();
    // Filled before the call, so the test makes its own frame instead of using Pull. The three
    // blocks behind the first must still hold the guard value afterwards.
    std::fill(data + kBlock, data + 4 * kBlock, kGuard);
    ASSERT_EQ(s.GetAudioFrame(kRate, &f), FrameState::kNormal);
    ASSERT_EQ(f.samples_per_channel_, static_cast<size_t>(kBlock));
    ASSERT_TRUE(std::all_of(f.data_ + kBlock, f.data_ + 4 * kBlock,
                            [](int16_t v) { return v == kGuard; }))
        << "written past the block at " << p;
    out.insert(out.end(), f.data_, f.data_ + kBlock);
  }
  // The floor of 500 skips the pauses between words, where there is only noise and no pitch to
  // measure.
  const double f0_in = MedianF0(speech, kRate, 500);
  const double f0_out = MedianF0(out, kRate, 500);
  printf("capture source, preset 1: F0 %.1f -> %.1f Hz (x%.3f)\n", f0_in,
         f0_out, f0_out / f0_in);
  // Catches the 0 that MedianF0 returns when it finds too little speech.
  ASSERT_GT(f0_in, 60.0);
  EXPECT_NEAR(f0_out / f0_in, 0.75, 0.75 * 0.03);
}

TEST(AudioProcessMixerTest, MixesIntoBufferAndRing) {
  AudioMixerImpl mixer(16000, 1);
  // Filled with a non-zero byte so that silence has to be written, not merely left in place.
  std::vector<uint8_t> buf(320, 0xAB);
  EXPECT_EQ(mixer.MixInto(buf.data()), 320);
  for (uint8_t b : buf)
    ASSERT_EQ(b, 0);  // no source: silence of the mix format
  DefaultAudioSource s(kSourceExternal, 0, 16000, 1, 8);
  mixer.AddSource(&s);
  std::vector<int16_t> block(160, 300);
  s.PutData(block.data(), 320, 16000, 1);
  // Two blocks are queued: one for the mix into the buffer and one for the first mix into the
  // ring.
  s.PutData(block.data(), 320, 16000, 1);
  mixer.MixInto(buf.data());
  int16_t last;
  std::memcpy(&last, &buf[318], 2);
  EXPECT_GT(last, 290);  // end of the fade-in
  RingBuf* ring = RingBuf_Create(200, 2);
  // The ring call counts samples, where MixInto counts bytes. 160 of the 200 places are used, and
  // the 40 left cannot take another block, so the next call writes nothing.
  EXPECT_EQ(mixer.MixIntoRing(ring), 160);
  EXPECT_EQ(mixer.MixIntoRing(ring), 0);  // no room for a second block
  RingBuf_Free(ring);
  // The source is declared after the mixer and is destroyed first, so it is taken out while its
  // pointer is still good.
  mixer.RemoveSource(&s);
}

}  // namespace
}  // namespace audio_process
