/*
 * Wraps each payload in one frame that decodes it later as plain PCM. A frame keeps a raw pointer
 * to its decoder and reads the decoder's switches at the moment of use, so a test can change them
 * after packets were inserted, and the decoder must outlive its frames.
 */
#include "rqse/testing/neteq_test_decoder.h"

#include <algorithm>

namespace webrtc_qos::testing_neteq {
namespace {

class PcmTestFrame : public AudioDecoder::EncodedAudioFrame {
 public:
  PcmTestFrame(PcmTestDecoder* decoder, std::vector<uint8_t>&& payload)
      : decoder_(decoder), payload_(std::move(payload)) {}

  // Counts samples per channel: 640 bytes in stereo give 160.
  size_t Duration() const override {
    if (payload_.size() == 1)
      return DtxSamples();
    return payload_.size() / 2 / decoder_->OutputChannels();
  }

  std::optional<AudioDecoder::DecodeResult> Decode(
      int16_t* decoded,
      size_t max_samples) const override {
    // Counted before the failure switch is checked, so failed decodes show up too.
    ++decoder_->decodes;
    if (decoder_->fail_decode)
      return std::nullopt;
    AudioDecoder::DecodeResult r;
    r.bridge_flag = decoder_->bridge_flag;
    if (payload_.size() == 1) {
      // The count spans all channels: 48000 Hz stereo with dtx_samples 0 gives 960 * 2 = 1920.
      const size_t n =
          std::min(DtxSamples() * decoder_->OutputChannels(), max_samples);
      std::fill(decoded, decoded + n, decoder_->dtx_value);
      r.num_decoded_samples = n;
      r.one_byte_payload = true;
      return r;
    }
    const size_t n = std::min(payload_.size() / 2, max_samples);
    // Low byte first: 0x34, 0x12 become 0x1234. The halving above drops an odd last byte.
    for (size_t i = 0; i < n; ++i) {
      decoded[i] =
          static_cast<int16_t>(payload_[2 * i] | (payload_[2 * i + 1] << 8));
    }
    r.num_decoded_samples = n;
    return r;
  }

 private:
  size_t DtxSamples() const {
    return decoder_->dtx_samples != 0
               ? decoder_->dtx_samples
               : static_cast<size_t>(decoder_->OutputSampleRate() / 50);
  }

  PcmTestDecoder* const decoder_;
  const std::vector<uint8_t> payload_;
};

}  // namespace

std::vector<AudioDecoder::FrameRecord> PcmTestDecoder::MakeFrames(
    std::vector<uint8_t>&& payload,
    uint32_t timestamp,
    uint32_t /*ssrc*/) {
  std::vector<FrameRecord> out(1);
  out[0].timestamp = timestamp;
  out[0].frame = std::make_unique<PcmTestFrame>(this, std::move(payload));
  return out;
}

// Fills 10 ms of silence whatever number of frames is asked for. max_bytes counts bytes, hence the
// halving: 16000 Hz mono needs 320 for its 160 samples.
int PcmTestDecoder::DecodeConcealment(size_t /*num_frames*/,
                                      int16_t* decoded,
                                      int16_t max_bytes,
                                      uint32_t /*ssrc*/) {
  if (!conceals)
    return -1;
  const size_t n = std::min(static_cast<size_t>(rate_hz_ / 100) * channels_,
                            static_cast<size_t>(max_bytes) / 2);
  std::fill(decoded, decoded + n, 0);
  return static_cast<int>(n);
}

int PcmTestDecoder::DecodeNoPayload(int /*sample_rate_hz*/,
                                    size_t max_bytes,
                                    uint32_t /*ssrc*/,
                                    int16_t* decoded,
                                    int* speech_type) {
  if (cng_samples <= 0)
    return -1;
  // cng_samples is per channel, while the returned count covers all channels.
  const size_t n =
      std::min(static_cast<size_t>(cng_samples) * channels_, max_bytes / 2);
  std::fill(decoded, decoded + n, cng_value);
  *speech_type = kComfortNoise;
  return static_cast<int>(n);
}

std::unique_ptr<AudioDecoder> PcmTestDecoderFactory::MakeAudioDecoder(
    const SdpAudioFormat& format) {
  // Zero channels become 1, because Duration divides by the count.
  auto d = std::make_unique<PcmTestDecoder>(
      format.clockrate_hz, std::max<size_t>(format.num_channels, 1));
  // Only the newest decoder is remembered, and the pointer dangles once the decoder's owner
  // destroys it.
  last = d.get();
  return d;
}

std::vector<uint8_t> PcmPayload(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    out.push_back(static_cast<uint8_t>(s & 0xFF));
    out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8)));
  }
  return out;
}

}  // namespace webrtc_qos::testing_neteq
