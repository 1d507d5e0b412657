// The microphone's sound as the push carries it: the capture front end
// (noise suppression, gain control, headroom limiter) and the AAC encoder at
// the push's settings, decoded by libavcodec to floats so that anything past
// full scale shows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "apm/audio_processing/testing/speech_fixture.h"
#include "core/audio_frame.h"
#include "encoders/audio_encoder.h"
#include "encoders/fdkaac_audio_encoder.h"
#include "gtest/gtest.h"
#include "plugins/audio_capture_source.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace audio_process {
namespace {

constexpr int kRate = 48000;
constexpr int kBlock = kRate / 100;

class Units : public avbase::AudioEncoderHandler {
 public:
  int OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame> f) override {
    const uint8_t* p = f->data();
    (f->kind == avbase::EncodedAudioFrame::kCodecConfig ? config : units)
        .emplace_back(p, p + f->size);
    return 0;
  }
  int OnEncoderState(int) override { return 0; }

  std::vector<std::vector<uint8_t>> config;
  std::vector<std::vector<uint8_t>> units;
};

// The largest magnitude the access units decode to (1.0 = full scale);
// negative when they do not decode.
double DecodedPeak(const std::vector<uint8_t>& config,
                   const std::vector<std::vector<uint8_t>>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec)
    return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->extradata = static_cast<uint8_t*>(
      av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, config.data(), config.size());
  ctx->extradata_size = static_cast<int>(config.size());
  ctx->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
  double peak = -1;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    peak = 0;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& unit : units) {
      av_new_packet(pkt, static_cast<int>(unit.size()));
      std::memcpy(pkt->data, unit.data(), unit.size());
      if (avcodec_send_packet(ctx, pkt) != 0)
        peak = -1;
      av_packet_unref(pkt);
      while (peak >= 0 && avcodec_receive_frame(ctx, frame) == 0) {
        if (frame->format != AV_SAMPLE_FMT_FLTP) {
          peak = -1;
          break;
        }
        for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
          const float* s = reinterpret_cast<const float*>(frame->data[c]);
          for (int i = 0; i < frame->nb_samples; ++i)
            peak = std::max(peak, std::fabs(static_cast<double>(s[i])));
        }
      }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
  }
  avcodec_free_context(&ctx);
  return peak;
}

// A spoken phrase pushed from its `start`-th sample on (the sound a push
// begins with depends on when the microphone starts), scaled by `gain`
// (clipped to 16 bits, as a hot microphone delivers it), at the capture
// volume `volume` (an index, none when negative), for two seconds through
// a fresh front end and encoder; the decoded peak.
double PushedPeak(const std::vector<int16_t>& speech,
                  size_t start,
                  double gain,
                  int volume = -1) {
  AudioCaptureSource source(0, kRate, 1, 1, 8);
  if (!source.processing_ready())
    return -1;
  if (volume >= 0)
    source.SetVolume(volume);
  Units units;
  avbase::AudioEncoderFdkAAC encoder;
  encoder.RegisterHandler(&units);
  avbase::AudioEncoderConfig config;
  config.codec = avbase::kAudioCodecAac;
  config.sample_rate = kRate;
  config.channels = 1;
  config.bitrate = 64000;  // the pusher's default
  config.compensate_delay = 1;
  if (encoder.Init(config) != 0)
    return -1;
  std::vector<int16_t> in(kBlock);
  size_t at = start;
  for (int b = 0; b < 200; ++b) {
    for (auto& v : in) {
      const double x = std::round(speech[at++ % speech.size()] * gain);
      v = static_cast<int16_t>(std::clamp(x, -32768.0, 32767.0));
    }
    source.PutData(in.data(), kBlock * 2, kRate, 1);
    webrtc::PcmFrame pcm;
    if (source.GetAudioFrame(kRate, &pcm) !=
        webrtc::AudioMixer::FrameState::kNormal)
      return -1;
    const int64_t t = int64_t{b} * 10000;
    auto frame =
        avbase::AudioFrame::Create(kBlock * 2, 1, 1, kRate, kBlock, 0, t, t, t);
    std::memcpy(frame->data(), pcm.data_, kBlock * 2);
    encoder.Encode(frame);
  }
  encoder.Flush();
  encoder.Close();
  if (units.config.empty() || units.units.empty())
    return -1;
  return DecodedPeak(units.config.front(), units.units);
}

// The gain control's output touches full scale on loud syllables from its
// first frames on, and the encoder overshoots on what the limiter leaves
// of them (the more, the more densely the peaks are held; by how much also
// depends on where the encoder's frames fall against the onset, hence the
// starts): whatever the push begins with, the decoded sound stays under
// full scale. An application may raise the capture volume up to 2.5 times:
// that too stays under full scale, the first frame a step from nothing to
// loud speech.
TEST(AudioCaptureEncodeTest, LoudOnsetDecodesUnderFullScale) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"espeak-ng", "sox"}));
  const std::vector<int16_t> speech = apm_test::SpeechWithNoise(kRate);
  ASSERT_GT(speech.size(), static_cast<size_t>(kRate));
  const struct {
    double start_s;
    double gain;  // on the spoken level (peaks about 0.8 of full scale)
    int volume;   // the capture volume's index; -1: never set
  } kCases[] = {
      {0.0, 1.0, -1},  {0.1, 1.0, -1}, {0.34, 1.0, -1}, {0.0, 2.0, -1},
      {0.34, 2.0, -1}, {0.2, 4.0, -1},  // a hot microphone, clipping
      {0.34, 1.0, 10}, {0.2, 1.0, 8},   // the capture volume raised
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "from " << c.start_s << " s, gain "
                                    << c.gain << ", volume " << c.volume);
    const double peak = PushedPeak(
        speech, static_cast<size_t>(c.start_s * kRate), c.gain, c.volume);
    ASSERT_GE(peak, 0) << "the chain or the decoder failed";
    EXPECT_LT(peak, 0.99);
    EXPECT_GT(peak, 0.5) << "loud speech stays loud";
  }
}

}  // namespace
}  // namespace audio_process
