/*
 * Decodes encoded audio for the engine's decode callback, with one decoder per SSRC, and returns
 * interleaved 16-bit PCM. Add opens a decoder and stores it under its SSRC, and Attach registers
 * the static Callback with the object as user data. Callback then looks up the stream, decodes
 * into a temporary vector and copies the samples into the caller's buffer or one of its own.
 * Decoder state lives in the stream between calls, so payloads of one SSRC must arrive in order.
 */
#include "rqse/testing/audio_decode_callbacks.h"

#include <opus.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/buffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace webrtc_qos::testing_neteq {

// Holds the decoder of one SSRC. At most one of `opus` and `av` is set, and neither for plain PCM;
// the destructor also cleans up when Add gives up halfway.
struct TestAudioDecoders::Stream {
  Codec codec = Codec::kPcm16;
  int rate_hz = 0;
  int channels = 0;
  OpusDecoder* opus = nullptr;
  AVCodecContext* av = nullptr;
  int last_frame = 0;  // samples per channel of the last Opus frame

  ~Stream() {
    if (opus)
      opus_decoder_destroy(opus);
    avcodec_free_context(&av);
  }

  // Interleaved 16-bit samples of one payload into `pcm`; -1 on failure.
  int Decode(const rqse_audio_encoded_frame& in, std::vector<int16_t>* pcm) {
    pcm->clear();
    // Concealment needs both the flag and an absent payload; a flagged frame that carries data is
    // decoded normally.
    const bool conceal = in.flag == 1 && (!in.data || in.length == 0);
    switch (codec) {
      case Codec::kPcm16:
        if (conceal)
          return -1;
        // Halving rounds down, so an odd last byte is dropped: 5 bytes give 2 samples.
        pcm->resize(in.length / 2);
        memcpy(pcm->data(), in.data, pcm->size() * 2);
        return 0;
      case Codec::kOpus: {
        // An Opus packet lasts at most 120 ms, so this fits any of them: 5760 samples per channel
        // at 48 kHz. The vector is cut to the decoded length afterwards.
        const int max = rate_hz * 120 / 1000;
        pcm->resize(static_cast<size_t>(max * channels));
        int n;
        if (conceal) {
          // A null packet makes libopus conceal a loss of the requested length. That is the length
          // of the last decoded frame, or 20 ms before there is one, which is 960 samples at 48
          // kHz.
          n = opus_decode(opus, nullptr, 0, pcm->data(),
                          last_frame > 0 ? last_frame : rate_hz / 50, 0);
        } else {
          n = opus_decode(opus, in.data, static_cast<opus_int32>(in.length),
                          pcm->data(), max, 0);
          if (n > 0)
            last_frame = n;
        }
        if (n < 0)
          return -1;
        pcm->resize(static_cast<size_t>(n * channels));
        return 0;
      }
      default:
        return conceal ? -1 : DecodeAv(in, pcm);
    }
  }

  // Sends one payload to libavcodec and drains every frame it yields, converting them to
  // interleaved 16-bit samples. A payload that yields no frame still succeeds with empty output.
  // Failures fall through to the end, so packet and frame are freed on every path.
  int DecodeAv(const rqse_audio_encoded_frame& in, std::vector<int16_t>* pcm) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int rc = -1;
    if (av_new_packet(packet, static_cast<int>(in.length)) == 0) {
      if (in.length)
        memcpy(packet->data, in.data, in.length);
      if (avcodec_send_packet(av, packet) == 0) {
        rc = 0;
        while (avcodec_receive_frame(av, frame) == 0) {
          const int ch = frame->ch_layout.nb_channels;
          // Callback divides the sample count by the configured channels, so a frame with another
          // layout would give a wrong length and is refused.
          if (ch != channels) {
            rc = -1;
            break;
          }
          for (int i = 0; i < frame->nb_samples; ++i) {
            for (int c = 0; c < ch; ++c) {
              int16_t s = 0;
              switch (frame->format) {
                case AV_SAMPLE_FMT_S16:
                  // Packed audio keeps all channels in the first plane, whereas the planar formats
                  // below have one plane per channel.
                  s = reinterpret_cast<const int16_t*>(
                      frame->data[0])[i * ch + c];
                  break;
                case AV_SAMPLE_FMT_S16P:
                  s = reinterpret_cast<const int16_t*>(frame->data[c])[i];
                  break;
                case AV_SAMPLE_FMT_FLTP: {
                  const float f =
                      reinterpret_cast<const float*>(frame->data[c])[i];
                  // Full scale is 32768, so 0.5 becomes 16384, while 1.0 would overflow 16 bits
                  // and is clamped to 32767.
                  s = static_cast<int16_t>(
                      std::clamp(f * 32768.0f, -32768.0f, 32767.0f));
                  break;
                }
                default:
                  rc = -1;
              }
              pcm->push_back(s);
            }
          }
          av_frame_unref(frame);
        }
      }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return rc;
  }
};

// Defined here because Stream is incomplete in the header, and destroying the map's unique
// pointers needs the full type.
TestAudioDecoders::TestAudioDecoders() = default;
TestAudioDecoders::~TestAudioDecoders() = default;

// The stream is stored only once its decoder is open. A failure leaves an earlier stream of the
// same SSRC in place, and a success replaces and destroys it.
bool TestAudioDecoders::Add(uint32_t ssrc,
                            Codec codec,
                            int rate_hz,
                            int channels) {
  auto s = std::make_unique<Stream>();
  s->codec = codec;
  s->rate_hz = rate_hz;
  s->channels = channels;
  if (codec == Codec::kOpus) {
    int error = 0;
    s->opus = opus_decoder_create(rate_hz, channels, &error);
    if (!s->opus)
      return false;
  } else if (codec != Codec::kPcm16) {
    const AVCodecID id = codec == Codec::kPcmu   ? AV_CODEC_ID_PCM_MULAW
                         : codec == Codec::kPcma ? AV_CODEC_ID_PCM_ALAW
                         : codec == Codec::kG722 ? AV_CODEC_ID_ADPCM_G722
                                                 : AV_CODEC_ID_AAC;
    const AVCodec* c = avcodec_find_decoder(id);
    if (!c)
      return false;
    s->av = avcodec_alloc_context3(c);
    // Rate and layout are set before opening because raw G.711 payloads carry neither.
    s->av->sample_rate = rate_hz;
    av_channel_layout_default(&s->av->ch_layout, channels);
    if (avcodec_open2(s->av, c, nullptr) < 0)
      return false;
  }
  streams_[ssrc] = std::move(s);
  return true;
}

void TestAudioDecoders::Attach(rqse_handle_s* handle) {
  // The engine gets a plain pointer to this object, which must outlive the last callback.
  rqse_set_audio_decode_callback(handle, &TestAudioDecoders::Callback, this);
}

int64_t TestAudioDecoders::Callback(void* user_data,
                                    uint32_t ssrc,
                                    const rqse_audio_encoded_frame* encoded,
                                    rqse_audio_decoded_frame* decoded) {
  auto* self = static_cast<TestAudioDecoders*>(user_data);
  // Counted before the checks, so calls that fail are included.
  ++self->calls;
  auto it = self->streams_.find(ssrc);
  if (it == self->streams_.end() || !encoded || !decoded || !decoded->buffer)
    return -1;
  Stream& s = *it->second;
  std::vector<int16_t> pcm;
  if (s.Decode(*encoded, &pcm) != 0)
    return -1;
  const int32_t bytes = static_cast<int32_t>(pcm.size() * 2);
  avbase::Buffer* out = decoded->buffer;
  if (self->swap_buffer) {
    // At least one byte is allocated even when the decoder produced no samples.
    auto* own = new avbase::ReferCountedObject<avbase::Buffer>(
        new uint8_t[std::max(bytes, 1)], std::max(bytes, 1), true, true);
    own->AddRef();
    out = own;
    decoded->buffer = own;  // the caller releases both
  }
  // Output that does not fit is refused as a whole, not truncated.
  if (bytes > out->capacity())
    return -1;
  if (bytes)
    memcpy(out->payload(), pcm.data(), static_cast<size_t>(bytes));
  out->set_size(bytes);
  decoded->sample_size = 1;
  decoded->channels = static_cast<uint16_t>(s.channels);
  decoded->sample_rate = static_cast<uint32_t>(s.rate_hz);
  // The vector counts samples of all channels: 1920 in stereo are 960 per channel.
  decoded->samples_per_channel =
      static_cast<uint32_t>(pcm.size() / static_cast<size_t>(s.channels));
  decoded->extra16 = 1;
  decoded->extra_byte = self->flag_byte;
  return 0;
}

}  // namespace webrtc_qos::testing_neteq
