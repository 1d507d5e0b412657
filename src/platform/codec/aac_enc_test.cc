#include "platform/codec/aac_enc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "gtest/gtest.h"
#include "testing/music_fixtures.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

// One encoder handle and the calls as the AAC encoder makes them.
class AacEncTest : public ::testing::Test {
 protected:
  void TearDown() override { aacEncClose(&handle_); }

  void Open(unsigned channels, unsigned transmux) {
    ASSERT_EQ(AACENC_OK, aacEncOpen(&handle_, 0, channels));
    ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(handle_, AACENC_BITRATE, 96000));
    ASSERT_EQ(AACENC_OK,
              aacEncoder_SetParam(handle_, AACENC_SAMPLERATE, 48000));
    ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(handle_, AACENC_AOT, 2));
    ASSERT_EQ(AACENC_OK,
              aacEncoder_SetParam(handle_, AACENC_TRANSMUX, transmux));
    ASSERT_EQ(AACENC_OK,
              aacEncoder_SetParam(handle_, AACENC_CHANNELMODE, channels));
    ASSERT_EQ(AACENC_OK,
              aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(AACENC_OK, aacEncInfo(handle_, &info_));
    channels_ = channels;
  }

  // Feeds `samples` per channel (or ends the stream for -1).
  AACENC_ERROR Feed(int samples, AacEncOutArgs* out_args) {
    std::vector<int16_t> pcm(samples > 0 ? samples * channels_ : 1, 1000);
    void* in_buffer = pcm.data();
    const int in_id = IN_AUDIO_DATA;
    const int in_size = static_cast<int>(pcm.size() * 2);
    const int in_el = 2;
    AacEncBufferDesc in;
    in.count = samples > 0 ? 1 : 0;
    in.buffers = &in_buffer;
    in.identifiers = &in_id;
    in.sizes = &in_size;
    in.element_sizes = &in_el;
    void* out_buffer = out_.data();
    const int out_id = OUT_BITSTREAM_DATA;
    const int out_size = static_cast<int>(out_.size());
    const int out_el = 1;
    AacEncBufferDesc out;
    out.count = 1;
    out.buffers = &out_buffer;
    out.identifiers = &out_id;
    out.sizes = &out_size;
    out.element_sizes = &out_el;
    AacEncInArgs in_args;
    in_args.num_in_samples = samples > 0 ? samples * channels_ : -1;
    return aacEncEncode(handle_, &in, &out, &in_args, out_args);
  }

  HANDLE_AACENCODER handle_ = nullptr;
  AacEncInfo info_;
  unsigned channels_ = 0;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(20480);
};

TEST_F(AacEncTest, ReportsFrameDelayAndAudioSpecificConfig) {
  Open(2, TT_MP4_RAW);
  EXPECT_EQ(1024u, info_.frame_length);
  EXPECT_EQ(1024u, info_.delay);
  EXPECT_EQ(2u, info_.input_channels);
  ASSERT_EQ(2u, info_.conf_size);
  // LC, 48 kHz (index 3), two channels, GA flags 0.
  EXPECT_EQ(0x11, info_.conf_buf[0]);
  EXPECT_EQ(0x90, info_.conf_buf[1]);
}

TEST_F(AacEncTest, OneUnitAtMostAndOnlyAtFrameBoundaries) {
  Open(1, TT_MP4_ADTS);
  int units = 0;
  for (int frame = 0; frame < 20; ++frame) {
    // 1024 samples as 1000 + 24: the first part never completes a frame.
    AacEncOutArgs out;
    ASSERT_EQ(AACENC_OK, Feed(1000, &out));
    EXPECT_EQ(1000, out.num_in_samples);
    EXPECT_EQ(0, out.num_out_bytes);
    ASSERT_EQ(AACENC_OK, Feed(24, &out));
    EXPECT_EQ(24, out.num_in_samples);
    if (out.num_out_bytes > 0) {
      ++units;
      // ADTS: sync word, no CRC, LC, 48 kHz, mono, the unit's length.
      EXPECT_EQ(0xFF, out_[0]);
      EXPECT_EQ(0xF1, out_[1]);
      EXPECT_EQ(0x4C, out_[2]);
      EXPECT_EQ(0x40, out_[3] & 0xC0);
      const int length =
          ((out_[3] & 0x3) << 11) | (out_[4] << 3) | (out_[5] >> 5);
      EXPECT_EQ(out.num_out_bytes, length);
    }
  }
  // The engine primes with one frame.
  EXPECT_EQ(19, units);

  // The end of the stream hands out what is left one unit a call, then 128.
  AacEncOutArgs out;
  ASSERT_EQ(AACENC_OK, Feed(500, &out));
  int tail = 0;
  AACENC_ERROR result;
  while ((result = Feed(-1, &out)) == AACENC_OK) {
    EXPECT_GT(out.num_out_bytes, 0);
    ++tail;
  }
  EXPECT_EQ(AACENC_ENCODE_EOF, result);
  // 1024 priming + 20 × 1024 + 500 samples fill 22 units; 19 came before.
  EXPECT_EQ(3, tail);
  EXPECT_EQ(AACENC_ENCODE_EOF, Feed(-1, &out));

  // Input after the end starts a new stream.
  ASSERT_EQ(AACENC_OK, Feed(1024, &out));
  EXPECT_EQ(1024, out.num_in_samples);
}

TEST_F(AacEncTest, RefusesWhatTheEngineCannotHonour) {
  ASSERT_EQ(AACENC_OK, aacEncOpen(&handle_, 0, 2));
  const struct {
    AACENC_PARAM param;
    unsigned value;
  } kRefused[] = {
      {AACENC_AOT, 5},
      {AACENC_AOT, 29},
      {AACENC_AOT, 39},
      {AACENC_TRANSMUX, TT_MP4_LATM_MCP1},
      {AACENC_TRANSMUX, 0xFFFFFFFFu},
      {AACENC_CHANNELMODE, 3},
      {AACENC_CHANNELMODE, 0xFFFFFFFFu},
      {AACENC_SAMPLERATE, 12345},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(::testing::Message() << c.param << "=" << c.value);
    EXPECT_NE(AACENC_OK, aacEncoder_SetParam(handle_, c.param, c.value));
  }
  // Without a sample rate there is nothing to open.
  EXPECT_EQ(AACENC_INIT_ERROR,
            aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr));
  AacEncInfo info;
  EXPECT_EQ(AACENC_INIT_ERROR, aacEncInfo(handle_, &info));
}

std::vector<std::pair<int, std::string>>* g_engine_lines = nullptr;

void CollectEngineLine(int level, const char* line) {
  g_engine_lines->emplace_back(level, line);
}

// The engine's summary at close goes to the sink, one whole line each,
// instead of standard error.
TEST_F(AacEncTest, EngineMessagesGoToTheSink) {
  std::vector<std::pair<int, std::string>> lines;
  g_engine_lines = &lines;
  aacEncSetLogSink(&CollectEngineLine);
  Open(1, TT_MP4_RAW);
  AacEncOutArgs out_args;
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(AACENC_OK, Feed(1024, &out_args));
  aacEncClose(&handle_);
  aacEncSetLogSink(nullptr);
  g_engine_lines = nullptr;
  bool summary = false;
  for (const auto& [level, line] : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(0u, line.find("[aac @ "));
    EXPECT_EQ(std::string::npos, line.find('\n'));
    if (line.find("Qavg:") != std::string::npos) {
      summary = true;
      EXPECT_EQ(AACENC_LOG_INFO, level);
    }
  }
  EXPECT_TRUE(summary);
}

// 16-bit PCM (`channels` interleaved, 48 kHz) through a fresh handle at
// `bitrate`, fed in 10 ms blocks as the AAC encoder feeds it; the raw
// access units and the AudioSpecificConfig.
struct Encoded {
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> config;
};

Encoded Encode(const std::vector<int16_t>& pcm,
               unsigned channels,
               unsigned bitrate) {
  Encoded result;
  HANDLE_AACENCODER h = nullptr;
  if (aacEncOpen(&h, 0, channels) != AACENC_OK)
    return result;
  AacEncInfo info;
  if (aacEncoder_SetParam(h, AACENC_BITRATE, bitrate) != AACENC_OK ||
      aacEncoder_SetParam(h, AACENC_SAMPLERATE, 48000) != AACENC_OK ||
      aacEncoder_SetParam(h, AACENC_AOT, 2) != AACENC_OK ||
      aacEncoder_SetParam(h, AACENC_CHANNELMODE, channels) != AACENC_OK ||
      aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK ||
      aacEncInfo(h, &info) != AACENC_OK) {
    aacEncClose(&h);
    return result;
  }
  result.config.assign(info.conf_buf, info.conf_buf + info.conf_size);
  std::vector<uint8_t> out(info.max_out_buf_bytes);
  size_t at = 0;
  for (;;) {
    const int remain = static_cast<int>(pcm.size() - at);
    const int block = std::min(remain, 480 * static_cast<int>(channels));
    void* in_buffer = const_cast<int16_t*>(pcm.data() + at);
    const int in_id = IN_AUDIO_DATA, in_size = block * 2, in_el = 2;
    void* out_buffer = out.data();
    const int out_id = OUT_BITSTREAM_DATA, out_el = 1;
    const int out_size = static_cast<int>(out.size());
    AacEncBufferDesc in{1, &in_buffer, &in_id, &in_size, &in_el};
    AacEncBufferDesc out_desc{1, &out_buffer, &out_id, &out_size, &out_el};
    AacEncInArgs in_args;
    in_args.num_in_samples = block > 0 ? block : -1;
    AacEncOutArgs out_args;
    const AACENC_ERROR r = aacEncEncode(h, &in, &out_desc, &in_args, &out_args);
    if (r == AACENC_ENCODE_EOF)
      break;
    if (r != AACENC_OK) {
      result.units.clear();
      break;
    }
    at += static_cast<size_t>(out_args.num_in_samples);
    if (out_args.num_out_bytes > 0)
      result.units.emplace_back(out.begin(),
                                out.begin() + out_args.num_out_bytes);
  }
  aacEncClose(&h);
  return result;
}

// The units decoded to floats, channels interleaved; empty when they do
// not decode.
std::vector<float> Decode(const Encoded& e) {
  std::vector<float> pcm;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx || e.config.empty())
    return pcm;
  ctx->extradata = static_cast<uint8_t*>(
      av_mallocz(e.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, e.config.data(), e.config.size());
  ctx->extradata_size = static_cast<int>(e.config.size());
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (size_t u = 0; ok && u <= e.units.size(); ++u) {
    if (u < e.units.size()) {
      av_new_packet(pkt, static_cast<int>(e.units[u].size()));
      std::memcpy(pkt->data, e.units[u].data(), e.units[u].size());
      ok = avcodec_send_packet(ctx, pkt) == 0;
      av_packet_unref(pkt);
    } else {
      ok = avcodec_send_packet(ctx, nullptr) == 0;
    }
    while (ok && avcodec_receive_frame(ctx, frame) == 0) {
      ok = frame->format == AV_SAMPLE_FMT_FLTP;
      const int ch = frame->ch_layout.nb_channels;
      for (int i = 0; ok && i < frame->nb_samples; ++i) {
        for (int c = 0; c < ch; ++c)
          pcm.push_back(reinterpret_cast<const float*>(frame->data[c])[i]);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  if (!ok)
    pcm.clear();
  return pcm;
}

// A spoken phrase at 48 kHz (espeak-ng, resampled by ffmpeg), its peak at
// full scale; empty when a program is missing or failed.
std::vector<double> Speech() {
  test::ScopedTempDir dir;
  const std::string wav = dir.path() + "/speech.wav";
  int code = -1;
  test::RunProgram({"espeak-ng", "-w", wav,
                    "This is the live pusher speaking. One, two, three, four, "
                    "five. The quick brown fox jumps over the lazy dog."},
                   &code);
  if (code != 0)
    return {};
  const std::vector<int16_t> pcm = test::DecodeS16(wav, 48000, 1);
  std::vector<double> x(pcm.begin(), pcm.end());
  double peak = 0;
  for (double v : x)
    peak = std::max(peak, std::fabs(v));
  if (peak > 0) {
    for (double& v : x)
      v /= peak;
  }
  return x;
}

// `x` made `loudness` times as loud and held at `ceiling` by a look-ahead
// limiter (5 ms each side, 100 ms release), as the capture path holds loud
// speech; 16-bit.
std::vector<int16_t> Limited(const std::vector<double>& x,
                             double loudness,
                             double ceiling) {
  constexpr size_t kLook = 240;
  constexpr double kKeep = 1 - 1.0 / 4800;
  const size_t n = x.size();
  std::vector<double> need(n);
  for (size_t i = 0; i < n; ++i)
    need[i] =
        std::min(1.0, ceiling / std::max(loudness * std::fabs(x[i]), 1e-9));
  std::deque<size_t> lowest;  // the window's indices, their need rising
  std::vector<int16_t> out(n);
  double gain = 1;
  size_t ahead = 0;
  for (size_t i = 0; i < n; ++i) {
    for (; ahead < n && ahead <= i + kLook; ++ahead) {
      while (!lowest.empty() && need[lowest.back()] >= need[ahead])
        lowest.pop_back();
      lowest.push_back(ahead);
    }
    while (lowest.front() + kLook < i)
      lowest.pop_front();
    const double g = need[lowest.front()];
    gain = g < gain ? g : kKeep * gain + (1 - kKeep) * g;
    const double y = std::clamp(loudness * x[i] * gain, -ceiling, ceiling);
    out[i] = static_cast<int16_t>(std::lround(y * 32767));
  }
  return out;
}

// Bits per second of the access units for `frames` sample frames.
double PayloadRate(const Encoded& e, size_t frames) {
  size_t bytes = 0;
  for (const auto& u : e.units)
    bytes += u.size();
  return bytes * 8.0 * 48000 / static_cast<double>(frames);
}

// Waveform SNR of the decoded sound against the input it lags by `delay`.
double SnrDb(const std::vector<int16_t>& in,
             const std::vector<float>& decoded,
             size_t delay) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < in.size() && i + delay < decoded.size(); ++i) {
    const double x = in[i] / 32767.0;
    signal += x * x;
    noise += (decoded[i + delay] - x) * (decoded[i + delay] - x);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-20));
}

// Loud speech held at -3 dBFS, as the capture path holds it, coded at the
// push's 64 kbit/s mono. The engine's default search decoded it up to 1.4
// times its peak, past full scale, depending on where its frames fell
// against the syllables (hence the starts), with a waveform SNR of about
// 19 dB; its fast search alone held the peaks but ran a third over the
// rate. Now: the peaks where they were, at the rate asked, less noise.
TEST(AacEncLoudSpeechTest, DecodesUnderFullScaleAtTheRateAsked) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"espeak-ng", "ffmpeg"}));
  const std::vector<double> speech = Speech();
  ASSERT_GT(speech.size(), 48000u * 4);
  constexpr double kCeiling = 0.708;
  const struct {
    double loudness;  // before the limiter, on the phrase at full scale
    size_t start;     // the first sample coded
  } kCases[] = {{2, 192}, {2, 320}, {2, 832}, {2, 16320}, {4, 0}, {4, 192}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.loudness << " times as loud, from " << c.start);
    const std::vector<int16_t> held = Limited(speech, c.loudness, kCeiling);
    const std::vector<int16_t> pcm(held.begin() + c.start, held.end());
    const Encoded e = Encode(pcm, 1, 64000);
    const std::vector<float> decoded = Decode(e);
    ASSERT_FALSE(decoded.empty());
    float peak = 0;
    for (float v : decoded)
      peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 0.99f);
    EXPECT_LT(peak, 1.1 * kCeiling) << "the peaks stay where they were";
    EXPECT_GT(peak, 0.9 * kCeiling) << "loud speech stays loud";
    EXPECT_NEAR(64000, PayloadRate(e, pcm.size()), 6400);
    EXPECT_GE(SnrDb(pcm, decoded, 1024), 22);
  }
}

// Energy above 12 kHz of `x` against its whole, in dB: over everything,
// and in its loudest 5 ms. A windowed-sinc high-pass (255 taps, Blackman,
// over 70 dB down below 11 kHz), so speech under the edge does not count.
struct HighBand {
  double all_db;
  double burst_db;
};
HighBand HighBandOf(const std::vector<float>& x) {
  constexpr int kTaps = 255;
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kCut = 12000.0 / 48000;
  std::vector<double> h(kTaps);
  for (int n = 0; n < kTaps; ++n) {
    const int m = n - kTaps / 2;
    const double sinc =
        m == 0 ? 2 * kCut : std::sin(2 * kPi * kCut * m) / (kPi * m);
    const double w = 0.42 - 0.5 * std::cos(2 * kPi * n / (kTaps - 1)) +
                     0.08 * std::cos(4 * kPi * n / (kTaps - 1));
    h[n] = (m == 0 ? 1.0 : 0.0) - sinc * w;
  }
  constexpr size_t kWindow = 240;
  double all = 0, high = 0, window = 0, loudest = 0;
  for (size_t i = kTaps; i < x.size(); ++i) {
    double y = 0;
    for (int k = 0; k < kTaps; ++k)
      y += h[k] * x[i - k];
    all += double(x[i]) * x[i];
    high += y * y;
    window += y * y;
    if (i % kWindow == 0) {
      loudest = std::max(loudest, window);
      window = 0;
    }
  }
  const double mean = all / double(x.size() - kTaps);
  return {10 * std::log10(std::max(high, 1e-30) / all),
          10 * std::log10(std::max(loudest / kWindow, 1e-30) / mean)};
}

// Loud limited speech has nothing above 12 kHz, and the decoded sound
// keeps next to nothing there. With temporal noise shaping the fast search
// coded some consonants and onsets as 5 ms bursts of noise up there
// (-26 to -33 dB of the speech's mean power; -57 to -60 dB over all) where
// the frames fell on them.
TEST(AacEncLoudSpeechTest, AddsNoNoiseBurstsAboveTwelveKilohertz) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"espeak-ng", "ffmpeg"}));
  const std::vector<double> speech = Speech();
  ASSERT_GT(speech.size(), 48000u * 4);
  const struct {
    double loudness;
    size_t start;
  } kCases[] = {{2, 0}, {2, 320}, {2, 832}, {4, 0}, {4, 192}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.loudness << " times as loud, from " << c.start);
    const std::vector<int16_t> held = Limited(speech, c.loudness, 0.708);
    const std::vector<int16_t> pcm(held.begin() + c.start, held.end());
    const std::vector<float> decoded = Decode(Encode(pcm, 1, 64000));
    ASSERT_FALSE(decoded.empty());
    const HighBand band = HighBandOf(decoded);
    EXPECT_LT(band.all_db, -61);
    EXPECT_LT(band.burst_db, -36);
  }
}

// What the engine spends follows the rate asked whatever it codes: dense
// sound, tones, flattened tops, two channels; silence takes no more.
TEST(AacEncRateTest, HoldsTheRateAsked) {
  constexpr int kRate = 48000;
  constexpr double kPi = 3.14159265358979323846;
  uint32_t seed = 7;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) & 0xFFFF) / 32768.0 - 1;
  };
  // Notes of five harmonics, a note a second, each fading.
  auto tone = [](size_t i) {
    static constexpr double kNotes[] = {220, 277, 330, 440, 392, 294};
    const double t = static_cast<double>(i) / kRate;
    const double f = kNotes[static_cast<size_t>(t) % std::size(kNotes)];
    double v = 0;
    for (int h = 1; h <= 5; ++h)
      v += std::sin(2 * kPi * f * h * t) / h;
    return 0.4 * v * std::exp(-3 * (t - std::floor(t)));
  };
  const struct {
    const char* name;
    unsigned channels;
    unsigned bitrate;
    std::function<double(size_t, unsigned)> sample;
    bool quiet;
  } kCases[] = {
      {"noise at -12 dBFS", 1, 64000,
       [&](size_t, unsigned) { return 0.25 * noise(); }, false},
      {"tones", 1, 64000, [&](size_t i, unsigned) { return tone(i); }, false},
      {"tones with flattened tops", 1, 64000,
       [&](size_t i, unsigned) { return std::clamp(3 * tone(i), -0.7, 0.7); },
       false},
      {"tones and noise, two channels", 2, 128000,
       [&](size_t i, unsigned c) { return c ? 0.1 * noise() : tone(i); },
       false},
      {"silence", 1, 64000, [](size_t, unsigned) { return 0.0; }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t frames = 6 * kRate;
    std::vector<int16_t> pcm(frames * c.channels);
    for (size_t i = 0; i < frames; ++i) {
      for (unsigned ch = 0; ch < c.channels; ++ch) {
        pcm[i * c.channels + ch] =
            static_cast<int16_t>(std::lround(c.sample(i, ch) * 32767));
      }
    }
    const Encoded e = Encode(pcm, c.channels, c.bitrate);
    ASSERT_FALSE(e.units.empty());
    const double rate = PayloadRate(e, frames);
    EXPECT_LE(rate, 1.1 * c.bitrate);
    if (!c.quiet)
      EXPECT_GE(rate, 0.9 * c.bitrate);
  }
}

}  // namespace
