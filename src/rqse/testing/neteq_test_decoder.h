// A decoder for jitter-buffer tests: the payload is interleaved 16-bit
// little-endian PCM at the format's clock rate. A one-byte payload stands
// for a DTX frame and decodes to one `dtx_samples` frame of `dtx_value`.
// Failures, concealment and codec comfort noise are switched by the test.
#ifndef RQSE_TESTING_NETEQ_TEST_DECODER_H_
#define RQSE_TESTING_NETEQ_TEST_DECODER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "rqse/common_types.h"
#include "rqse/neteq/audio_decoder.h"

namespace webrtc_qos::testing_neteq {

class PcmTestDecoder : public AudioDecoder {
 public:
  PcmTestDecoder(int rate_hz, size_t channels)
      : rate_hz_(rate_hz), channels_(channels) {}

  std::vector<FrameRecord> MakeFrames(std::vector<uint8_t>&& payload,
                                      uint32_t timestamp,
                                      uint32_t ssrc) override;
  bool SupportsConcealment() const override { return conceals; }
  int DecodeConcealment(size_t num_frames,
                        int16_t* decoded,
                        int16_t max_bytes,
                        uint32_t ssrc) override;
  void Reset() override { ++resets; }
  int LastError() override { return last_error; }
  int DecodeNoPayload(int sample_rate_hz,
                      size_t max_bytes,
                      uint32_t ssrc,
                      int16_t* decoded,
                      int* speech_type) override;
  int OutputSampleRate() const override { return rate_hz_; }
  size_t OutputChannels() const override { return channels_; }

  // Switches of the test.
  bool fail_decode = false;
  int last_error = 0;
  bool conceals = false;
  int bridge_flag = 0;
  int16_t dtx_value = 8000;
  size_t dtx_samples = 0;  // per channel; 0: 20 ms
  int cng_samples = -1;    // per call of DecodeNoPayload; <= 0 fails
  int16_t cng_value = 100;
  int resets = 0;
  int decodes = 0;

 private:
  const int rate_hz_;
  const size_t channels_;
};

class PcmTestDecoderFactory : public AudioDecoderFactory {
 public:
  std::unique_ptr<AudioDecoder> MakeAudioDecoder(
      const SdpAudioFormat& format) override;
  // The last decoder made (owned by the jitter buffer).
  PcmTestDecoder* last = nullptr;
};

// 16-bit little-endian bytes of interleaved samples.
std::vector<uint8_t> PcmPayload(const std::vector<int16_t>& samples);

}  // namespace webrtc_qos::testing_neteq

#endif  // RQSE_TESTING_NETEQ_TEST_DECODER_H_
