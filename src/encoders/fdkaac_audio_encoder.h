// AAC encoder over the AAC encoder library calls
// (src/platform/codec/aac_enc.h). It sends the AudioSpecificConfig first (frame
// type 2, pts 0), gathers input until a whole AAC frame is there (when
// `accumulate` is set), feeds the library so that every call ends at a frame
// boundary or at the end of the input, and stamps access units with continuous
// time stamps counted from the first input frame.
#ifndef ENCODERS_FDKAAC_AUDIO_ENCODER_H_
#define ENCODERS_FDKAAC_AUDIO_ENCODER_H_

#include <cstdint>
#include <memory>

#include "encoders/audio_encoder.h"
#include "platform/codec/aac_enc.h"

namespace avbase {

class AudioEncoderFdkAAC : public AudioEncoder {
 public:
  static constexpr int kOutputBufferBytes = 20480;
  // base_pts before the first input frame.
  static constexpr int64_t kNoBasePts = -1234;

  AudioEncoderFdkAAC();
  // Closes the library handle if the owner did not.
  ~AudioEncoderFdkAAC() override;

  int Init(const AudioEncoderConfig& config) override;
  int Close() override;
  int Encode(const std::shared_ptr<AudioFrame>& frame) override;
  int RegisterHandler(AudioEncoderHandler* handler) override;
  int Flush() override;

  // State the owner and tests may read.
  int frame_length() const { return static_cast<int>(info_.frame_length); }
  int encoder_delay() const { return static_cast<int>(info_.delay); }
  int pending_samples() const { return pending_samples_; }
  int64_t base_pts() const { return base_pts_; }
  // Bytes the accumulation frame can hold; 0 before the first input.
  int32_t accumulation_capacity() const { return capacity_; }

 private:
  // Feeds every sample of `frame` to the library.
  int EncodeSamples(const AudioFrame& frame);
  void Append(const AudioFrame& frame);
  void ClearAccumulation();
  // Hands the `bytes` in output_ to the handler as one access unit.
  void Deliver(int bytes);

  AudioEncoderHandler* handler_ = nullptr;
  AacEncInfo info_;
  bool config_sent_ = false;
  HANDLE_AACENCODER handle_ = nullptr;
  // Samples per channel of the current AAC frame already in the library.
  int32_t pending_samples_ = 0;
  uint8_t output_[kOutputBufferBytes];
  int64_t base_pts_ = kNoBasePts;
  int64_t samples_out_ = 0;  // per channel, of every unit delivered
  int32_t capacity_ = 0;
  std::shared_ptr<AudioFrame> accumulation_;
  AudioEncoderConfig config_;
};

}  // namespace avbase

#endif  // ENCODERS_FDKAAC_AUDIO_ENCODER_H_
