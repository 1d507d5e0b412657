// G.711 encoder (A-law "PCMA" for codec 1002, μ-law "PCMU" for 1003). Input
// frames are gathered into 20 ms blocks; a full block comes back from
// EncodeDirect as one byte per sample. Ready after construction.
#ifndef ENCODERS_AUDIO_ENCODER_G711_H_
#define ENCODERS_AUDIO_ENCODER_G711_H_

#include <cstdint>
#include <memory>

#include "base/rtc_base/time_cost_counter.h"
#include "encoders/audio_encoder.h"

namespace avbase {

class AudioEncoderG711 : public AudioEncoder {
 public:
  AudioEncoderG711(const AudioEncoderConfig& config, bool mu_law);
  ~AudioEncoderG711() override;

  // 0 with `out` set to a frame when a block is full, else null. A frame
  // that does not fit into the rest of the block is refused with -2 (it is
  // dropped and logged); -1 without `out`. `silence` is ignored.
  int EncodeDirect(const std::shared_ptr<AudioFrame>& frame,
                   std::unique_ptr<EncodedAudioFrame>* out,
                   const uint8_t* silence = nullptr) override;
  int RegisterHandler(AudioEncoderHandler* handler) override;

  // Bytes of 20 ms of 16-bit input.
  int32_t block_size() const { return block_size_; }

  static uint8_t LinearToAlaw(int16_t sample);
  static uint8_t LinearToUlaw(int16_t sample);

 private:
  AudioEncoderHandler* handler_ = nullptr;
  const bool mu_law_;
  const AudioEncoderConfig config_;
  const int32_t block_size_;
  std::unique_ptr<uint8_t[]> block_;
  int32_t buffered_ = 0;
  std::unique_ptr<uint8_t[]> output_;
  int64_t first_time_ = 0;
  int64_t first_time3_ = 0;
  bool first_output_done_ = false;
  rtc::TimeCostCounter cost_counter_;
};

}  // namespace avbase

#endif  // ENCODERS_AUDIO_ENCODER_G711_H_
