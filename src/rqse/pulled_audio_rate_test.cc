// Pulled audio carries the rate its samples were made at: a tone sent
// through each codec the receive side decodes plays at its own pitch when
// read at the rate the pull reports, before and after the first packet.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <opus.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/buffer.h"
#include "gtest/gtest.h"
#include "rqse/call/call_factory.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/testing/audio_decode_callbacks.h"
#include "rqse/testing/neteq_test_decoder.h"

namespace webrtc_qos::test_pulled_audio_rate {

using testing_neteq::TestAudioDecoders;

// Below half of the lowest decoded rate, 8000 Hz, so the tone survives every codec in the test.
// Read at half or twice its true rate it would measure 220 or 880 Hz, far outside the tolerance.
constexpr double kToneHz = 440.0;
constexpr int kPackets = 50;  // 1 s of 20 ms packets

// The phase comes from the absolute sample index, first + i, so consecutive packets join without a
// jump. At 48000 Hz packet 1 starts at sample 960, exactly where packet 0 stopped. A phase
// restarted per packet would add false zero crossings and spoil the measured pitch.
std::vector<int16_t> Tone(int rate_hz, int first, int count) {
  std::vector<int16_t> pcm(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    pcm[static_cast<size_t>(i)] =
        static_cast<int16_t>(8000.0 * std::sin(2 * std::numbers::pi * kToneHz *
                                               (first + i) / rate_hz));
  }
  return pcm;
}

// One codec's 20 ms packets of the tone.
class ToneEncoder {
 public:
  // The test deletes encoders through a pointer to this base, so the destructor has to be virtual.
  virtual ~ToneEncoder() = default;
  // Call with index rising by one from 0, since an encoder may carry state from one packet to the
  // next. An empty result means encoding failed, and the test stops on it.
  virtual std::vector<uint8_t> Packet(int index) = 0;
};

class OpusToneEncoder : public ToneEncoder {
 public:
  OpusToneEncoder() {
    int error = 0;
    enc_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  }
  ~OpusToneEncoder() override { opus_encoder_destroy(enc_); }
  std::vector<uint8_t> Packet(int index) override {
    const auto pcm = Tone(48000, index * 960, 960);
    std::vector<uint8_t> out(1500);
    // A missing encoder and a negative opus_encode result both end up as an empty packet. The
    // count passed in is 960 samples, which is 20 ms at 48000 Hz.
    const int n = enc_ ? opus_encode(enc_, pcm.data(), 960, out.data(),
                                     static_cast<int>(out.size()))
                       : -1;
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  OpusEncoder* enc_ = nullptr;
};

// libavcodec's encoder for the codecs it has (G.722, G.711 mu-law).
class AvToneEncoder : public ToneEncoder {
 public:
  // A codec that is missing or fails to open leaves ctx_ null, because avcodec_free_context also
  // clears the pointer. Packet then returns nothing instead of using a half-built context.
  AvToneEncoder(AVCodecID id, int rate_hz) : rate_hz_(rate_hz) {
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec)
      return;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = rate_hz;
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx_->bit_rate = 64000;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    if (avcodec_open2(ctx_, codec, nullptr) < 0)
      avcodec_free_context(&ctx_);
  }
  ~AvToneEncoder() override { avcodec_free_context(&ctx_); }
  std::vector<uint8_t> Packet(int index) override {
    std::vector<uint8_t> out;
    if (!ctx_)
      return out;
    // A fiftieth of a second: 320 samples at 16000 Hz, 160 at 8000 Hz.
    const int n = rate_hz_ / 50;
    const auto pcm = Tone(rate_hz_, index * n, n);
    AVFrame* frame = av_frame_alloc();
    frame->nb_samples = n;
    frame->format = AV_SAMPLE_FMT_S16;
    frame->sample_rate = rate_hz_;
    // av_frame_get_buffer sizes the buffer from the sample count, format and channel layout, so
    // all three are set before it is called.
    av_channel_layout_copy(&frame->ch_layout, &ctx_->ch_layout);
    AVPacket* packet = av_packet_alloc();
    if (av_frame_get_buffer(frame, 0) == 0) {
      // S16 is interleaved and the stream is mono, so plane 0 holds the whole frame at two bytes a
      // sample.
      std::memcpy(frame->data[0], pcm.data(), pcm.size() * 2);
      if (avcodec_send_frame(ctx_, frame) == 0) {
        // One frame in does not guarantee exactly one packet out, so the encoder is drained and
        // whatever it gives is joined into one RTP payload.
        while (avcodec_receive_packet(ctx_, packet) == 0) {
          out.insert(out.end(), packet->data, packet->data + packet->size);
          av_packet_unref(packet);
        }
      }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    return out;
  }

 private:
  const int rate_hz_;
  AVCodecContext* ctx_ = nullptr;
};

class PcmToneEncoder : public ToneEncoder {
 public:
  std::vector<uint8_t> Packet(int index) override {
    return testing_neteq::PcmPayload(Tone(16000, index * 320, 320));
  }
};

// Frequency from the zero crossings between the first and the last.
double ToneFrequency(const std::vector<int16_t>& pcm, int rate_hz) {
  // -1 marks that no crossing has been seen; real positions are never negative.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < pcm.size(); ++i) {
    if ((pcm[i - 1] < 0) != (pcm[i] < 0)) {
      // Places the crossing between the two samples by linear interpolation: 300 at index 4 and
      // -100 at index 5 give 4 + 300/400 = 4.75. The signs differ here, so the divisor cannot be
      // zero.
      const double at = static_cast<double>(i - 1) +
                        static_cast<double>(pcm[i - 1]) / (pcm[i - 1] - pcm[i]);
      if (first < 0)
        first = at;
      last = at;
      ++crossings;
    }
  }
  // Silence or near silence yields 0, which fails the caller's comparison rather than dividing by
  // a meaningless span.
  if (crossings < 3)
    return 0;
  // Crossings are half a period apart, so n of them span n - 1 half periods. For example 441
  // crossings over 8000 samples at 16000 Hz give 440 / 2 / 0.5 s = 440 Hz.
  return (crossings - 1) / 2.0 / ((last - first) / rate_hz);
}

struct CodecCase {
  const char* name;         // as the stream is signalled
  uint32_t signalled_rate;  // its RTP clock
  TestAudioDecoders::Codec codec;
  int decoded_rate;           // what the decoder puts out
  uint32_t ticks_per_packet;  // RTP clock ticks of 20 ms
};

TEST(PulledAudioRateTest, ToneKeepsItsPitchAtTheReportedRate) {
  // G722 is the row whose RTP clock and decoded rate differ: 20 ms is 160 ticks but 320 samples.
  // Labelling its output with the signalled 8000 Hz would make the tone measure 220 Hz.
  const CodecCase kCases[] = {
      {"G722", 8000, TestAudioDecoders::Codec::kG722, 16000, 160},
      {"opus", 48000, TestAudioDecoders::Codec::kOpus, 48000, 960},
      {"PCMU", 8000, TestAudioDecoders::Codec::kPcmu, 8000, 160},
      {"L16", 16000, TestAudioDecoders::Codec::kPcm16, 16000, 320},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ToneEncoder> encoder;
    switch (c.codec) {
      case TestAudioDecoders::Codec::kOpus:
        encoder = std::make_unique<OpusToneEncoder>();
        break;
      case TestAudioDecoders::Codec::kG722:
        encoder =
            std::make_unique<AvToneEncoder>(AV_CODEC_ID_ADPCM_G722, 16000);
        break;
      case TestAudioDecoders::Codec::kPcmu:
        encoder = std::make_unique<AvToneEncoder>(AV_CODEC_ID_PCM_MULAW, 8000);
        break;
      default:
        encoder = std::make_unique<PcmToneEncoder>();
    }
    RqseCallFactory factory;
    rqse_set_call_factory(&factory);
    rqse_handle_s* h = rqse_create();
    ASSERT_NE(h, nullptr);
    TestAudioDecoders decoders;
    // The same 7 identifies the decoder, the sub stream, the pull and the SSRC in the last header
    // byte below; they have to agree.
    ASSERT_TRUE(decoders.Add(7, c.codec, c.decoded_rate, 1));
    decoders.Attach(h);
    rqse_sub_stream sub{};
    sub.ssrc = 7;
    sub.is_audio = 1;
    sub.pt = 96;
    sub.spl_rt = c.signalled_rate;
    sub.chn_cnt = 1;
    std::snprintf(sub.msid, sizeof(sub.msid), "%s", "halden_audio");
    std::snprintf(sub.codec, sizeof(sub.codec), "%s", c.name);
    rqse_update_sub_streams(h, &sub, 1, 1);

    // Each pull is expected to give 10 ms: 160 samples for G722, 480 for opus.
    const uint32_t block = static_cast<uint32_t>(c.decoded_rate / 100);
    std::vector<int16_t> played;
    auto pull = [&] {
      rqse_pulled_audio* f = rqse_get_audio_frame(h, 7);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(static_cast<uint32_t>(c.decoded_rate), f->sample_rate);
      EXPECT_EQ(block, f->samples_per_channel);
      // The samples are copied into played before the frame is released, as the payload belongs to
      // the frame.
      const auto* pcm = reinterpret_cast<const int16_t*>(f->buffer->payload());
      played.insert(played.end(), pcm, pcm + f->samples_per_channel);
      rqse_release_audio_frame(f);
    };
    // Before the first packet, already at the decoder's rate.
    ASSERT_NO_FATAL_FAILURE(pull());
    played.clear();
    for (int i = 0; i < kPackets; ++i) {
      const std::vector<uint8_t> payload = encoder->Packet(i);
      ASSERT_FALSE(payload.empty());
      // Counted in RTP clock ticks, not decoded samples.
      const uint32_t ts = static_cast<uint32_t>(i) * c.ticks_per_packet;
      // A bare 12-byte RTP header: version 2 without padding, extension or CSRCs, then payload
      // type 96 with the marker clear. The multi-byte fields are big-endian; opus packet 49 has
      // timestamp 47040, sent as 0, 0, 0xB7, 0xC0.
      std::vector<uint8_t> packet = {0x80,
                                     96,
                                     static_cast<uint8_t>(i >> 8),
                                     static_cast<uint8_t>(i),
                                     static_cast<uint8_t>(ts >> 24),
                                     static_cast<uint8_t>(ts >> 16),
                                     static_cast<uint8_t>(ts >> 8),
                                     static_cast<uint8_t>(ts),
                                     0,
                                     0,
                                     0,
                                     7};
      packet.insert(packet.end(), payload.begin(), payload.end());
      rqse_rtp_desc desc{};
      desc.media_type = 1;
      desc.from_cache = 1;  // media only
      rqse_add_rtp(h, packet.data(), packet.size(), &desc);
      // Two 10 ms pulls for each 20 ms packet keep playout level with arrival.
      ASSERT_NO_FATAL_FAILURE(pull());
      ASSERT_NO_FATAL_FAILURE(pull());
    }
    // The second half: past the start-up and the codec's delay.
    const std::vector<int16_t> settled(
        played.begin() + static_cast<std::ptrdiff_t>(played.size() / 2),
        played.end());
    // The window is half of 100 blocks, 0.5 s or about 440 crossings, enough to tell the pitch
    // within 2 Hz.
    EXPECT_NEAR(kToneHz, ToneFrequency(settled, c.decoded_rate), 2.0);
    rqse_destroy(h);
    // The factory is local to this iteration, so the global pointer is cleared before it goes out
    // of scope, and after the handle is destroyed.
    rqse_set_call_factory(nullptr);
  }
}

}  // namespace webrtc_qos::test_pulled_audio_rate
