/*
 * Exercises the AAC encoder through its public calls and checks what reaches the handler, the
 * return codes and the log lines. SineSource makes continuous input with matching time stamps,
 * RecordingHandler stores the output or refuses it on request, and FrontEndLog counts log lines
 * while it exists. The fixture tests cover buffering, time stamps, flushing and refused frames;
 * the others cover failing Init calls, an unprepared encoder and a full encode that ffmpeg decodes
 * for comparison with the sine.
 */
#include "encoders/fdkaac_audio_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/rtc_base/logging.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace {

// A start other than zero shows that time stamps follow the input frames and do not simply count
// from 0.
constexpr int64_t kStartUs = 5000000;

// Lines of the printf-style log front end (channel 2 of the log core).
class FrontEndLog : public rtc::LogSink {
 public:
  // Listens from construction to destruction, so each test sees only the lines logged while its
  // own object exists.
  FrontEndLog() : rtc::LogSink(2) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  ~FrontEndLog() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    lines_.push_back(message);
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::vector<std::string> lines_;
};

// Records what the encoder hands out; can refuse the next N frames.
class RecordingHandler : public AudioEncoderHandler {
 public:
  // A refused frame is counted but not stored. The -1 is the answer that makes the encoder offer
  // its config again.
  int OnEncodedFrame(std::shared_ptr<EncodedAudioFrame> frame) override {
    if (refuse_ > 0) {
      --refuse_;
      ++refused_;
      return -1;
    }
    frames.push_back(std::move(frame));
    return 0;
  }
  int OnEncoderState(int code) override { return 0; }

  void Refuse(int count) { refuse_ = count; }
  int refused() const { return refused_; }

  // Audio access units (frame type 1), in order.
  std::vector<std::shared_ptr<EncodedAudioFrame>> Units() const {
    // Leaves out the config frame, so index k in the result is the k-th access unit and can be
    // used to work out its time stamp.
    std::vector<std::shared_ptr<EncodedAudioFrame>> units;
    for (const auto& f : frames) {
      if (f->kind == EncodedAudioFrame::kFrame)
        units.push_back(f);
    }
    return units;
  }

  std::vector<std::shared_ptr<EncodedAudioFrame>> frames;

 private:
  int refuse_ = 0;
  int refused_ = 0;
};

// A 16-bit interleaved sine, continuous across calls.
class SineSource {
 public:
  SineSource(int sample_rate, int channels, double hz, double amplitude)
      : rate_(sample_rate), channels_(channels), hz_(hz), amp_(amplitude) {}

  // The next `samples` per channel as a frame stamped with the media time.
  std::shared_ptr<AudioFrame> Next(int samples) {
    const uint32_t bytes = samples * channels_ * 2;
    // The time comes from the total position, not from added block lengths, so it does not drift.
    // At 48000 Hz the second block of 480 is stamped 5010000.
    const int64_t t = kStartUs + position_ * 1000000 / rate_;
    auto frame =
        AudioFrame::Create(bytes, 1, channels_, rate_, samples, 7, t, t, t);
    auto* pcm = reinterpret_cast<int16_t*>(frame->data());
    for (int i = 0; i < samples; ++i) {
      // All channels carry the same value, so comparing one channel of the decoded output is
      // enough.
      const int16_t v = Sample(position_ + i);
      for (int c = 0; c < channels_; ++c)
        pcm[i * channels_ + c] = v;
    }
    position_ += samples;
    return frame;
  }

  // Depends only on the sample index and not on position_, so the ffmpeg test can recompute any
  // input sample after encoding. The amplitude must stay within the 16-bit range.
  int16_t Sample(int64_t n) const {
    return static_cast<int16_t>(
        std::lround(amp_ * std::sin(2 * M_PI * hz_ * n / rate_)));
  }

 private:
  const int rate_;
  const int channels_;
  const double hz_;
  const double amp_;
  int64_t position_ = 0;
};

// Leaves the other settings at their defaults. The tests below count on those to accumulate input
// and not to compensate the delay.
AudioEncoderConfig AacConfig(int sample_rate, int channels, int bitrate) {
  AudioEncoderConfig config;
  config.codec = kAudioCodecAac;
  config.sample_rate = sample_rate;
  config.channels = channels;
  config.bitrate = bitrate;
  return config;
}

// Registers the handler before each test because Init fails without one. The encoder is declared
// after the handler and therefore destroyed first, so its pointer stays valid to the end.
class AacEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { encoder_.RegisterHandler(&handler_); }
  void TearDown() override { encoder_.Close(); }

  RecordingHandler handler_;
  AudioEncoderFdkAAC encoder_;
};

TEST_F(AacEncoderTest, SendsConfigFirstThenAccumulatesToFrameBoundaries) {
  ASSERT_EQ(0, encoder_.Init(AacConfig(48000, 1, 64000)));
  ASSERT_EQ(1024, encoder_.frame_length());
  SineSource sine(48000, 1, 1000, 8000);

  EXPECT_EQ(0, encoder_.Encode(sine.Next(480)));
  // One block of 480 is less than an AAC frame, so the config is the only thing handed out so far.
  ASSERT_EQ(1u, handler_.frames.size());
  const EncodedAudioFrame& conf = *handler_.frames[0];
  EXPECT_EQ(EncodedAudioFrame::kCodecConfig, conf.kind);
  EXPECT_EQ(0, conf.pts_us);
  EXPECT_EQ(0, conf.duration_us);
  // The two bytes are an AudioSpecificConfig: 5 bits of object type 2, 4 bits of rate index 3 for
  // 48000 Hz, 4 bits of channel count 1 and three zero bits, which together give 0x11 0x88.
  ASSERT_EQ(2, conf.size);
  EXPECT_EQ(0x11, conf.data()[0]);
  EXPECT_EQ(0x88, conf.data()[1]);
  // (1024 / 480 + 1) × 960 bytes.
  EXPECT_EQ(2880, encoder_.accumulation_capacity());
  EXPECT_EQ(0, encoder_.pending_samples());

  EXPECT_EQ(0, encoder_.Encode(sine.Next(480)));
  EXPECT_EQ(0, encoder_.pending_samples()) << "the second frame only buffers";
  EXPECT_EQ(0, encoder_.Encode(sine.Next(480)));
  // The third block brings the accumulation to 1440 samples. One AAC frame is completed and 1440 -
  // 1024 = 416 samples stay pending in the library.
  EXPECT_EQ(416, encoder_.pending_samples()) << "fed as 1024 + 416";

  // 2 s of media: time stamps run on from the first frame, 21333 µs apart.
  for (int i = 3; i < 200; ++i)
    ASSERT_EQ(0, encoder_.Encode(sine.Next(480)));
  const auto units = handler_.Units();
  // 200 blocks hold 96000 samples, or 93 whole AAC frames at most. The bound of 80 leaves room for
  // encoder delay and for blocks still waiting in the accumulation.
  ASSERT_GT(units.size(), 80u);
  for (size_t k = 0; k < units.size(); ++k) {
    SCOPED_TRACE(k);
    // Uses the same order of multiplication and division as the encoder, so the rounded values
    // match exactly.
    EXPECT_EQ(kStartUs + static_cast<int64_t>(k) * 1024 * 1000000 / 48000,
              units[k]->pts_us);
    EXPECT_EQ(21333, units[k]->duration_us);
    EXPECT_GT(units[k]->size, 0);
  }
  // Written out as plain numbers so that an error shared by the formula above and the encoder
  // would still show.
  EXPECT_EQ(kStartUs + 21333, units[1]->pts_us);
  EXPECT_EQ(kStartUs + 42666, units[2]->pts_us);
}

TEST_F(AacEncoderTest, ConfigIsOfferedAgainUntilTaken) {
  ASSERT_EQ(0, encoder_.Init(AacConfig(48000, 1, 64000)));
  SineSource sine(48000, 1, 1000, 8000);
  handler_.Refuse(1);
  // The refused call returns before its input is buffered. The second call then delivers the
  // config as the first stored frame.
  EXPECT_EQ(kAudioEncoderErrNotPrepared, encoder_.Encode(sine.Next(480)));
  EXPECT_EQ(1, handler_.refused());
  EXPECT_TRUE(handler_.frames.empty());
  EXPECT_EQ(0, encoder_.Encode(sine.Next(480)));
  ASSERT_EQ(1u, handler_.frames.size());
  EXPECT_EQ(EncodedAudioFrame::kCodecConfig, handler_.frames[0]->kind);
}

TEST_F(AacEncoderTest, CompensateDelayStartsEarlierByTheEncoderDelay) {
  AudioEncoderConfig config = AacConfig(48000, 1, 64000);
  config.compensate_delay = 1;
  ASSERT_EQ(0, encoder_.Init(config));
  ASSERT_GT(encoder_.encoder_delay(), 0);
  SineSource sine(48000, 1, 1000, 8000);
  // One block is enough: the base is fixed when the first frame is accepted, before any unit comes
  // out.
  encoder_.Encode(sine.Next(480));
  EXPECT_EQ(kStartUs - int64_t{encoder_.encoder_delay()} * 1000000 / 48000,
            encoder_.base_pts());
}

TEST_F(AacEncoderTest, WithoutAccumulationFeedsEachFrameAtOnce) {
  AudioEncoderConfig config = AacConfig(48000, 2, 128000);
  config.accumulate = 0;
  ASSERT_EQ(0, encoder_.Init(config));
  SineSource sine(48000, 2, 440, 8000);
  EXPECT_EQ(0, encoder_.Encode(nullptr)) << "an empty call only sends config";
  ASSERT_EQ(1u, handler_.frames.size());
  EXPECT_EQ(0x11, handler_.frames[0]->data()[0]);
  // Stereo changes only the channel bits of the config, from 1 to 2, which turns the second byte
  // from 0x88 into 0x90.
  EXPECT_EQ(0x90, handler_.frames[0]->data()[1]);
  EXPECT_EQ(0, encoder_.Encode(sine.Next(700)));
  EXPECT_EQ(700, encoder_.pending_samples());
  EXPECT_EQ(0, encoder_.Encode(sine.Next(700)));
  // The second block is split at the frame boundary: 324 samples complete the first 1024, and the
  // remaining 376 start the next frame.
  EXPECT_EQ(376, encoder_.pending_samples());
  // Without accumulation no buffer is ever created, so its capacity stays 0.
  EXPECT_EQ(0, encoder_.accumulation_capacity());
}

TEST_F(AacEncoderTest, FlushDrainsEveryFrameAndEndsWithZero) {
  ASSERT_EQ(0, encoder_.Init(AacConfig(48000, 1, 64000)));
  EXPECT_EQ(0, encoder_.Flush()) << "nothing pending: end of stream at once";
  EXPECT_TRUE(handler_.Units().empty());

  SineSource sine(48000, 1, 1000, 8000);
  // 10 × 480 = 4800 samples: 4 whole frames and a partial one.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(0, encoder_.Encode(sine.Next(480)));
  // After ten blocks nine have been fed in groups of three, and the tenth still waits in the
  // accumulation. Flush has to feed that one as well as drain the library.
  const size_t before = handler_.Units().size();
  EXPECT_EQ(0, encoder_.Flush());
  const auto units = handler_.Units();
  EXPECT_GT(units.size(), before);
  // Every input sample is covered, the engine's priming frame included.
  EXPECT_GE(static_cast<int64_t>(units.size()) * 1024,
            4800 + encoder_.encoder_delay());
  // A frame lasts 21333.33 µs, so rounded time stamps lie 21333 or 21334 apart; hence the
  // tolerance of 1.
  for (size_t k = 1; k < units.size(); ++k)
    EXPECT_NEAR(21333, units[k]->pts_us - units[k - 1]->pts_us, 1);
}

TEST_F(AacEncoderTest, RefusesFramesThatDoNotMatchTheStream) {
  ASSERT_EQ(0, encoder_.Init(AacConfig(48000, 2, 128000)));
  // A mono frame in a stereo stream would be read from before its buffer.
  auto mono = AudioFrame::Create(960, 1, 1, 48000, 480, 0, 0, 0, 0);
  memset(mono->data(), 0, 960);
  EXPECT_EQ(kAudioEncoderErrEncode, encoder_.Encode(mono));
  // A frame that claims more samples than its bytes hold.
  auto short_frame = AudioFrame::Create(100, 1, 2, 48000, 480, 0, 0, 0, 0);
  // 480 stereo samples need 1920 bytes, and this frame has 100.
  EXPECT_EQ(kAudioEncoderErrEncode, encoder_.Encode(short_frame));
  // The config was still handed out by the first call, so the check looks at audio units and not
  // at all frames.
  EXPECT_TRUE(handler_.Units().empty());
  // A frame without samples is an empty frame.
  auto empty = AudioFrame::Create(0, 1, 2, 48000, 0, 0, 0, 0, 0);
  EXPECT_EQ(0, encoder_.Encode(empty));
  // The empty frame must not size the accumulation either, since its sample count would be the
  // divisor.
  EXPECT_EQ(0, encoder_.accumulation_capacity());
}

TEST(AacEncoderInitTest, FailsWithTheSpecifiedResultsAndLogLines) {
  // One row is one Init call with a single expected log text. Settings that log two lines, such as
  // transport 3 and 7 channels, therefore appear twice.
  struct Case {
    const char* name;
    int aot;
    int transport;
    int channels;
    int sample_rate;
    bool handler;
    int expected;
    const char* log;
  } const kCases[] = {
      {"no handler", 2, 0, 1, 48000, false, kAudioEncoderErrNoHandler,
       "encoder widthout work"},
      {"transport 3", 2, 3, 1, 48000, true, 1, "unknown AacBitStreamType 3"},
      {"transport 3 refused", 2, 3, 1, 48000, true, 1,
       "Unable to set the AACENC_TRANSMUX mode"},
      {"LATM", 2, 2, 1, 48000, true, 1,
       "Unable to set the AACENC_TRANSMUX mode"},
      {"7 channels", 2, 0, 7, 48000, true, 1, "not support channel 7"},
      {"7 channels refused", 2, 0, 7, 48000, true, 1,
       "Unable to set the AACENC_CHANNELMODE mode"},
      {"HE-AAC", 5, 0, 1, 48000, true, 1, "Unable to set the AACENC_AOT mode"},
      {"HE-AAC v2", 29, 1, 2, 48000, true, 1,
       "Unable to set the AACENC_AOT mode"},
      {"ELD", 39, 0, 1, 48000, true, 1, "Unable to set the AACENC_AOT mode"},
      {"odd rate", 2, 0, 1, 12345, true, 1,
       "Unable to set the AACENC_SAMPLERATE mode"},
      {"no channels", 2, 0, 0, 48000, true, kAudioEncoderErrOpen,
       "fdk enc_init initial failed, maybe configuration is not proper!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FrontEndLog log;
    RecordingHandler handler;
    AudioEncoderFdkAAC encoder;
    if (c.handler)
      encoder.RegisterHandler(&handler);
    AudioEncoderConfig config = AacConfig(c.sample_rate, c.channels, 64000);
    config.aot = c.aot;
    config.transport = c.transport;
    EXPECT_EQ(c.expected, encoder.Init(config));
    // Exactly one line must match, so a message that is missing or repeated fails the row.
    EXPECT_EQ(1, log.Count(c.log));
    // The handle a refused parameter left open is released by Close (and
    // by the destructor otherwise; LeakSanitizer watches both).
    EXPECT_EQ(0, encoder.Close());
    // With the handle closed, Encode refuses before it touches the handler, which also holds for
    // the row that registers none.
    EXPECT_EQ(kAudioEncoderErrNotPrepared, encoder.Encode(nullptr));
  }
}

TEST(AacEncoderInitTest, UnpreparedEncoderRefusesWork) {
  FrontEndLog log;
  AudioEncoderFdkAAC encoder;
  EXPECT_EQ(kAudioEncoderErrNotPrepared, encoder.Encode(nullptr));
  EXPECT_EQ(1, log.Count("without prepare encoder"));
  EXPECT_EQ(kAudioEncoderErrNotPrepared, encoder.Flush());
  EXPECT_EQ(1, log.Count("AAC Encoder Flush Failed, Encoder Not Exists!"));
  // Operations AAC does not offer.
  std::unique_ptr<EncodedAudioFrame> out;
  // The encoder class does not override these calls, so the answers come from its base class.
  EXPECT_EQ(-1, encoder.EncodeDirect(nullptr, &out));
  EXPECT_EQ(-1, encoder.SetBitrate(64000));
  int bps = 0;
  EXPECT_EQ(-1, encoder.GetBitrate(&bps));
}

// Decoded by a decoder we did not write: 10 s of a 1 kHz sine as ADTS,
// checked with ffprobe and decoded with ffmpeg.
TEST(AacEncoderPeerTest, AdtsStreamDecodesWithFfmpeg) {
  if (!::test::ProgramAvailable("ffmpeg") ||
      !::test::ProgramAvailable("ffprobe"))
    TAVO_REQUIRE_PEERS(
        "ffmpeg/ffprobe not installed (scripts/deps.sh installs)");
  struct Case {
    int sample_rate;
    int channels;
    int bitrate;
    const char* probe;
  } const kCases[] = {
      {48000, 1, 128000, "aac (LC), 48000 Hz, mono"},
      {44100, 2, 128000, "aac (LC), 44100 Hz, stereo"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.probe);
    RecordingHandler handler;
    AudioEncoderFdkAAC encoder;
    encoder.RegisterHandler(&handler);
    AudioEncoderConfig config = AacConfig(c.sample_rate, c.channels, c.bitrate);
    // Transport 1 selects ADTS, where each unit brings its own header, so the units joined
    // together form a playable file.
    config.transport = 1;
    ASSERT_EQ(0, encoder.Init(config));
    SineSource sine(c.sample_rate, c.channels, 1000, 12000);
    // Blocks of 10 ms: 480 samples at 48000 Hz and 441 at 44100 Hz. Both rates divide evenly, so
    // the loop feeds exactly 10 s.
    const int block = c.sample_rate / 100;
    const int total = c.sample_rate * 10;
    for (int n = 0; n < total; n += block)
      ASSERT_EQ(0, encoder.Encode(sine.Next(block)));
    // Without the flush the last samples would stay in the encoder and the decoded length checked
    // below could fall short.
    ASSERT_EQ(0, encoder.Flush());
    encoder.Close();

    std::string adts;
    for (const auto& unit : handler.Units()) {
      // An ADTS header starts with twelve set bits, so its first byte is 0xFF.
      ASSERT_EQ(0xFF, unit->data()[0]) << "every unit carries its header";
      adts.append(reinterpret_cast<const char*>(unit->data()), unit->size);
    }
    ::test::ScopedTempDir dir;
    const std::string aac = dir.path() + "/out.aac";
    const std::string pcm = dir.path() + "/out.raw";
    ASSERT_TRUE(::test::WriteStringToFile(aac, adts));

    int code = -1;
    std::string err;
    ::test::RunProgram({"ffprobe", "-hide_banner", aac}, &code, &err);
    ASSERT_EQ(0, code) << err;
    // ffprobe describes the stream in its error output, which is why the text is searched for
    // there.
    EXPECT_NE(std::string::npos, err.find(c.probe)) << err;

    ::test::RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "aac", "-i", aac,
                        "-f", "s16le", "-ac", std::to_string(c.channels), pcm},
                       &code, &err);
    ASSERT_EQ(0, code) << err;
    const std::string decoded = ::test::ReadFileToString(pcm);
    const auto* out = reinterpret_cast<const int16_t*>(decoded.data());
    const int64_t frames = decoded.size() / 2 / c.channels;
    // The decoder may add lead-in and padding, so only a minimum length is required. It also keeps
    // the reads below in range: the highest index is under 9 s plus 4096 samples, which is less
    // than 10 s at both rates.
    ASSERT_GE(frames, total);

    // Align on the decoder's lead-in (the lag that matches best over 0.1 s),
    // then compare the first channel with the input over the middle 8 s.
    const int64_t from = c.sample_rate;
    // Returns the energy of the reference and of the difference over [from, to), with the decoded
    // signal read lag samples later. Multiplying by the channel count picks the first channel.
    auto error_at = [&](int lag, int64_t to) {
      double signal = 0, noise = 0;
      for (int64_t n = from; n < to; ++n) {
        const double ref = sine.Sample(n);
        const double got = out[(n + lag) * c.channels];
        signal += ref * ref;
        noise += (got - ref) * (got - ref);
      }
      return std::make_pair(signal, noise);
    };
    int lag = 0;
    double least = -1;
    // Tries each shift over 0.1 s only, which keeps the search short. A 1 kHz sine repeats every
    // 48 samples at 48000 Hz, so several shifts fit almost equally well, and any of them serves
    // for the comparison.
    for (int l = 0; l <= 4096; ++l) {
      const double noise = error_at(l, from + c.sample_rate / 10).second;
      // The negative start value means that nothing has been measured yet, so the first shift is
      // always taken.
      if (least < 0 || noise < least) {
        least = noise;
        lag = l;
      }
    }
    const auto [signal, noise] = error_at(lag, 9LL * c.sample_rate);
    // Signal-to-noise ratio in decibels. The floor of 1.0 avoids dividing by zero on an exact
    // match, and a result above 30 means the error has less than a thousandth of the signal's
    // energy.
    const double best = 10 * std::log10(signal / std::max(noise, 1.0));
    EXPECT_GT(best, 30.0);
  }
}

}  // namespace
}  // namespace avbase
