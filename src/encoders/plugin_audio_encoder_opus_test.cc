#include "encoders/plugin_audio_encoder_opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"

namespace avbase {
namespace {

// A codec extension over libopus, mapping the extension's control ids onto
// the library's requests.
class LibopusInstance : public AudioCodecInstance {
 public:
  // A failed creation leaves encoder_ null, which ok() reports. The extension checks that before
  // it hands the instance out, so the other methods can assume a valid encoder.
  explicit LibopusInstance(const AudioCodecParams& params)
      : channels_(params.channels) {
    int error = 0;
    encoder_ = opus_encoder_create(
        params.sample_rate, params.channels,
        params.application ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP,
        &error);
  }
  ~LibopusInstance() override { opus_encoder_destroy(encoder_); }
  bool ok() const { return encoder_ != nullptr; }

  // `value` is read only for ids 2000, 2002 and 2010. The on/off ids must not touch it, because
  // the encoder sends them with a null pointer.
  int Control(int id, const int32_t* value) override {
    switch (id) {
      case 2000:
        return opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(*value));
      case 2002:
        return opus_encoder_ctl(encoder_,
                                OPUS_SET_MAX_BANDWIDTH(Bandwidth(*value)));
      case 2004:
      case 2005:
        // Both ids of a pair land here and the comparison yields the switch: 2004 gives 1, 2005
        // gives 0.
        return opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(id == 2004));
      case 2006:
      case 2007:
        return opus_encoder_ctl(encoder_, OPUS_SET_DTX(id == 2006));
      case 2008:
      case 2009:
        // The sense is reversed because libopus has a switch for variable bitrate: 2008, constant
        // bitrate on, turns VBR off, and 2009 turns it on.
        return opus_encoder_ctl(encoder_, OPUS_SET_VBR(id == 2009));
      case 2010:
        return opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(*value));
      default:
        return -1;
    }
  }
  int Query(int id, int32_t* value) override {
    if (id != 2000)
      return -1;
    opus_int32 bitrate = 0;
    const int result = opus_encoder_ctl(encoder_, OPUS_GET_BITRATE(&bitrate));
    *value = bitrate;
    return result;
  }
  int Encode(const AudioCodecInput& input,
             AudioCodecOutput& output,
             AudioCodecResult& result) override {
    // opus_encode wants samples per channel, while the input size is in bytes of 16-bit samples:
    // 1920 / 2 / 1 = 960 for a mono block at 48 kHz.
    const int samples = static_cast<int>(input.size / 2 / input.channels);
    const opus_int32 n = opus_encode(
        encoder_, reinterpret_cast<const opus_int16*>(input.data), samples,
        output.data, static_cast<opus_int32>(output.capacity));
    // Negative libopus errors become 2, since EncodeDirect treats 0 and 1 as success and would
    // hide them. The result fields are left untouched.
    if (n < 0)
      return 2;
    result.encoded_bytes = n;
    result.samples_per_channel = samples;
    // Recognisable values, so that a test can tell they reach the encoded frame unchanged.
    result.value_a = 1.5f;
    result.value_b = 2.5f;
    return 0;
  }

 private:
  static int Bandwidth(int rate) {
    // Picks the narrowest band that covers the rate, with inclusive limits: 16000 gives wideband,
    // 16001 already superwideband, and anything above 24000 fullband.
    if (rate <= 8000)
      return OPUS_BANDWIDTH_NARROWBAND;
    if (rate <= 12000)
      return OPUS_BANDWIDTH_MEDIUMBAND;
    if (rate <= 16000)
      return OPUS_BANDWIDTH_WIDEBAND;
    if (rate <= 24000)
      return OPUS_BANDWIDTH_SUPERWIDEBAND;
    return OPUS_BANDWIDTH_FULLBAND;
  }

  OpusEncoder* encoder_ = nullptr;
  const int channels_;
};

class LibopusExtension : public AudioCodecExtension {
 public:
  AudioCodecInstance* CreateInstance(const char* name,
                                     const char* implementation,
                                     int32_t version,
                                     int32_t flags,
                                     const AudioCodecParams& params,
                                     int32_t count) override {
    last_name = name;
    last_version = version;
    // The unique_ptr deletes the instance if libopus refused the parameters. On success release()
    // passes ownership to the caller, who gives it back through DestroyInstance.
    auto instance = std::make_unique<LibopusInstance>(params);
    if (!instance->ok())
      return nullptr;
    ++live;
    return instance.release();
  }
  void DestroyInstance(AudioCodecInstance* instance) override {
    --live;
    delete instance;
  }

  // Instances handed out and not yet returned; 0 after the encoders are gone shows that each one
  // was given back.
  int live = 0;
  std::string last_name;
  int32_t last_version = 0;
};

// Reports encoded sizes from a script, for the DTX-run rules.
class ScriptedInstance : public AudioCodecInstance {
 public:
  int Control(int id, const int32_t* value) override { return 0; }
  int Query(int id, int32_t* value) override { return 0; }
  int Encode(const AudioCodecInput& input,
             AudioCodecOutput& output,
             AudioCodecResult& result) override {
    // Each full block takes one entry, so a test must queue at least as many sizes as it encodes
    // blocks; front() on an empty deque is undefined. A size must also fit the output buffer, as
    // memset writes that many bytes.
    result.encoded_bytes = sizes.front();
    sizes.pop_front();
    memset(output.data, 0xAB, result.encoded_bytes);
    return 0;
  }
  std::deque<int> sizes;
};

class ScriptedExtension : public AudioCodecExtension {
 public:
  AudioCodecInstance* CreateInstance(const char*,
                                     const char*,
                                     int32_t,
                                     int32_t,
                                     const AudioCodecParams&,
                                     int32_t) override {
    // The instance is a member of the extension, so tests can fill its script before the encoder
    // exists. For the same reason DestroyInstance must not delete it.
    return &instance;
  }
  void DestroyInstance(AudioCodecInstance*) override {}
  ScriptedInstance instance;
};

// The bitrate keeps the struct's default; the default-bitrate test relies on that to make Init
// choose one.
AudioEncoderConfig OpusConfig(int sample_rate, int channels, int mode) {
  AudioEncoderConfig config;
  config.codec = kAudioCodecOpus;
  config.sample_rate = sample_rate;
  config.channels = channels;
  config.mode = mode;
  return config;
}

// 10 ms of a 440 Hz tone.
std::shared_ptr<AudioFrame> TenMs(int sample_rate, int channels, int64_t t) {
  // At 48 kHz this is 480 samples per channel, or 960 bytes in mono, exactly half of the encoder's
  // 1920-byte block.
  const int samples = sample_rate / 100;
  auto frame = AudioFrame::Create(samples * channels * 2, 1, channels,
                                  sample_rate, samples, 3, t, t, t + 1);
  auto* pcm = reinterpret_cast<int16_t*>(frame->data());
  for (int i = 0; i < samples; ++i) {
    for (int c = 0; c < channels; ++c) {
      // `t` counts microseconds, so t / 10000 * samples is the number of samples before this
      // frame, and the sine runs on smoothly from one frame to the next. For t = 10000 at 48 kHz
      // the offset is 480.
      pcm[i * channels + c] = static_cast<int16_t>(
          8000 *
          std::sin(2 * M_PI * 440 * (t / 10000 * samples + i) / sample_rate));
    }
  }
  return frame;
}

TEST(OpusEncoderTest, DefaultBitrates) {
  struct Case {
    int channels;
    int sample_rate;
    int mode;
    int bitrate;
  } const kCases[] = {
      {1, 8000, 1, 12288},  {1, 8000, 2, 12288},   {1, 16000, 3, 24576},
      {1, 48000, 1, 48000}, {1, 48000, 2, 96000},  {1, 48000, 3, 64000},
      {2, 48000, 1, 64000}, {2, 48000, 2, 128000}, {2, 48000, 3, 64000},
      {2, 16000, 2, 64000}, {1, 24000, 1, 64000},
  };
  LibopusExtension extension;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.channels << "ch " << c.sample_rate << " mode " << c.mode);
    // Created inside the loop, so each encoder is destroyed before the next case and the live
    // count checked afterwards can be 0.
    PluginAudioEncoderOpus encoder(
        &extension, OpusConfig(c.sample_rate, c.channels, c.mode));
    EXPECT_EQ(c.bitrate, encoder.config().bitrate);
    int bps = 0;
    EXPECT_EQ(0, encoder.GetBitrate(&bps));
    EXPECT_EQ(c.bitrate, bps) << "the codec instance got it";
  }
  EXPECT_EQ(0, extension.live);
  EXPECT_EQ("PluginOpus", extension.last_name);
  EXPECT_EQ(0x20003, extension.last_version);
}

TEST(OpusEncoderTest, BitrateIsClamped) {
  LibopusExtension extension;
  PluginAudioEncoderOpus encoder(&extension, OpusConfig(48000, 1, 1));
  // Covers both sides of each limit: 6000 is kept, 6001 is the first value above the floor, and
  // 510000 is still allowed.
  const struct {
    int asked;
    int stored;
  } kCases[] = {{1000, 6000},
                {6000, 6000},
                {6001, 6001},
                {510000, 510000},
                {600000, 510000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(0, encoder.SetBitrate(c.asked));
    EXPECT_EQ(c.stored, encoder.config().bitrate);
    // libopus itself caps a mono stream at 300 kbps.
    int bps = 0;
    encoder.GetBitrate(&bps);
    EXPECT_EQ(std::min(c.stored, 300000), bps);
  }
}

TEST(OpusEncoderTest, EncodesTwentyMillisecondBlocksThatLibopusDecodes) {
  LibopusExtension extension;
  PluginAudioEncoderOpus encoder(&extension, OpusConfig(48000, 1, 1));
  // The constructor has already run Init, so this call must fail without making a second instance;
  // the live count below stays 1.
  EXPECT_EQ(-1, encoder.Init(OpusConfig(48000, 1, 1))) << "already made";
  EXPECT_EQ(1, extension.live);
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_TRUE(decoder);
  std::vector<opus_int16> pcm(960);
  int packets = 0;
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<EncodedAudioFrame> out;
    ASSERT_EQ(0, encoder.EncodeDirect(TenMs(48000, 1, i * 10000), &out));
    // Frames with even i fill half a block and give a null output; odd ones complete it. Twenty
    // frames therefore make ten packets.
    ASSERT_EQ(i % 2 == 1, out != nullptr);
    if (!out)
      continue;
    ++packets;
    EXPECT_EQ(1000, out->codec);
    EXPECT_EQ(1, out->content_kind);
    EXPECT_EQ(1, out->speech);
    EXPECT_EQ(1, out->flag_a);
    EXPECT_EQ(960, out->samples_per_channel);
    EXPECT_FLOAT_EQ(1.5f, out->value_a);
    // TenMs passes t + 1 as the third time, and the packet takes it from the block's first frame:
    // for i = 3 that is 2 * 10000 + 1 = 20001.
    EXPECT_EQ((i - 1) * 10000 + 1, out->pts_us);
    EXPECT_EQ(3, out->source_id);
    EXPECT_EQ(960,
              opus_decode(decoder, out->data(), out->size, pcm.data(), 960, 0));
  }
  EXPECT_EQ(10, packets);
  opus_decoder_destroy(decoder);
  encoder.Close();
  EXPECT_EQ(0, extension.live);
  std::unique_ptr<EncodedAudioFrame> out;
  // Close has dropped the instance, so encoding is refused instead of reaching a destroyed object.
  EXPECT_EQ(-1, encoder.EncodeDirect(TenMs(48000, 1, 0), &out));
}

TEST(OpusEncoderTest, SilenceByteGivesATableOfContentsOnly) {
  const struct {
    int sample_rate;
    int channels;
    uint8_t toc;
  } kCases[] = {
      {48000, 2, 0x7C}, {48000, 1, 0x78}, {8000, 1, 0x08}, {16000, 1, 0x48}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sample_rate);
    LibopusExtension extension;
    PluginAudioEncoderOpus encoder(&extension,
                                   OpusConfig(c.sample_rate, c.channels, 1));
    const uint8_t silence = 1;
    std::unique_ptr<EncodedAudioFrame> out;
    // The first call only buffers. The silence byte takes effect in the call that completes the
    // block, which is why the second one must pass it too.
    encoder.EncodeDirect(TenMs(c.sample_rate, c.channels, 0), &out, &silence);
    ASSERT_EQ(0, encoder.EncodeDirect(TenMs(c.sample_rate, c.channels, 1), &out,
                                      &silence));
    ASSERT_TRUE(out);
    ASSERT_EQ(1, out->size);
    EXPECT_EQ(c.toc, out->data()[0]);
    EXPECT_EQ(2, out->content_kind);
    EXPECT_EQ(0, out->speech);
  }
}

TEST(OpusEncoderTest, DiscontinuousTransmissionRuns) {
  // After exactly 20 outputs of at most 2 bytes, the next full output still
  // counts as discontinuous transmission; after 21 it is speech again.
  const struct {
    int run;
    int kind;
  } kCases[] = {{19, 1}, {20, 2}, {21, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.run);
    ScriptedExtension extension;
    // Alternates 1 and 2, so both sizes that count as tiny take part in the run. The two entries
    // of 100 that follow are the output judged by the run and the one after it.
    for (int i = 0; i < c.run; ++i)
      extension.instance.sizes.push_back(i % 2 + 1);
    extension.instance.sizes.push_back(100);
    extension.instance.sizes.push_back(100);
    // At 8 kHz mono a block is 320 bytes, so the scripted 100 passes the encoder's range check.
    PluginAudioEncoderOpus encoder(&extension, OpusConfig(8000, 1, 1));
    std::unique_ptr<EncodedAudioFrame> out;
    for (int i = 0; i < c.run; ++i) {
      encoder.EncodeDirect(TenMs(8000, 1, 0), &out);
      encoder.EncodeDirect(TenMs(8000, 1, 0), &out);
      ASSERT_TRUE(out);
      EXPECT_EQ(2, out->content_kind);
      EXPECT_EQ(0, out->speech);
    }
    encoder.EncodeDirect(TenMs(8000, 1, 0), &out);
    encoder.EncodeDirect(TenMs(8000, 1, 0), &out);
    ASSERT_TRUE(out);
    EXPECT_EQ(c.kind, out->content_kind);
    EXPECT_EQ(c.kind == 1 ? 1 : 0, out->speech);
    encoder.EncodeDirect(TenMs(8000, 1, 0), &out);
    encoder.EncodeDirect(TenMs(8000, 1, 0), &out);
    // The 100-byte output before this one reset the run to 0, so this one is kind 1 in all three
    // cases.
    EXPECT_EQ(1, out->content_kind) << "the run ended";
  }
}

TEST(OpusEncoderTest, RefusesWhatItCannotDo) {
  ::test::LogRecorder log;
  // Without an extension there is no instance.
  PluginAudioEncoderOpus encoder(nullptr, OpusConfig(48000, 1, 1));
  EXPECT_EQ(1, log.Count("opus encoder plugin create failed!"));
  // No instance exists, so this is a fresh attempt and not a refused repeat; it fails because
  // there is still no extension.
  EXPECT_EQ(-1, encoder.Init(OpusConfig(48000, 1, 1)));
  // The setters return -1 here because the value cannot be forwarded, although it is still stored
  // in the configuration.
  EXPECT_EQ(-1, encoder.SetBitrate(64000));
  EXPECT_EQ(-1, encoder.SetDtx(true));
  EXPECT_EQ(-1, encoder.SetComplexity(3));
  int bps = 0;
  EXPECT_EQ(-1, encoder.GetBitrate(&bps));
  std::unique_ptr<EncodedAudioFrame> out;
  EXPECT_EQ(-1, encoder.EncodeDirect(TenMs(48000, 1, 0), &out));
  EXPECT_EQ(1, log.Count("extension not exists, encode failed!"));
  EXPECT_EQ(-1, encoder.Encode(nullptr));
  EXPECT_EQ(-1, encoder.Flush());

  // A frame that would overrun the block is dropped.
  LibopusExtension extension;
  PluginAudioEncoderOpus opus(&extension, OpusConfig(48000, 1, 1));
  // 4000 bytes cannot fit a 1920-byte block even when it is empty, so the size check rejects the
  // frame before anything is copied.
  auto big = AudioFrame::Create(4000, 1, 1, 48000, 2000, 0, 0, 0, 0);
  memset(big->data(), 0, 4000);
  EXPECT_EQ(-2, opus.EncodeDirect(big, &out));
  EXPECT_EQ(1, log.Count("encode data out of size!"));
}

}  // namespace
}  // namespace avbase
