// Opus encoder that drives a codec instance of an AudioCodecExtension
// handed in from outside. Input frames are gathered into 20 ms blocks; a
// full block comes back from EncodeDirect as one Opus packet. Initialised by
// its constructor; without an extension it has no instance and refuses to
// encode.
#ifndef ENCODERS_PLUGIN_AUDIO_ENCODER_OPUS_H_
#define ENCODERS_PLUGIN_AUDIO_ENCODER_OPUS_H_

#include <cstdint>
#include <memory>

#include "base/rtc_base/time_cost_counter.h"
#include "encoders/audio_encoder.h"

namespace avbase {

class PluginAudioEncoderOpus : public AudioEncoder {
 public:
  static constexpr int kMinBitrate = 6000;
  static constexpr int kMaxBitrate = 510000;
  // Consecutive outputs of at most 2 bytes after which the next full output
  // still counts as a discontinuous-transmission frame.
  static constexpr int kDtxRunForKindTwo = 20;

  // `extension` (may be null) is not owned.
  PluginAudioEncoderOpus(AudioCodecExtension* extension,
                         const AudioEncoderConfig& config);
  // Runs Close.
  ~PluginAudioEncoderOpus() override;

  // -1 when an instance exists already or none can be made.
  int Init(const AudioEncoderConfig& config) override;
  int Close() override;
  // 0 with `out` set when a block is full, else null; -1 without an
  // instance (or without `out`); -2 when the frame does not fit into the
  // rest of the block (the frame is dropped); the instance's status when it
  // is 2 or more.
  int EncodeDirect(const std::shared_ptr<AudioFrame>& frame,
                   std::unique_ptr<EncodedAudioFrame>* out,
                   const uint8_t* silence = nullptr) override;
  int RegisterHandler(AudioEncoderHandler* handler) override;
  int SetBitrate(int bps) override;
  int SetDtx(bool on) override;
  int SetInbandFec(bool on) override;
  int SetCbr(bool on) override;
  int SetMaxSampleRate(int rate) override;
  int SetComplexity(int complexity) override;
  int GetBitrate(int* bps) override;

  // The configuration with the setters' values.
  const AudioEncoderConfig& config() const { return config_; }
  int32_t block_size() const { return block_size_; }

  // Bitrate for a configured bitrate of 0.
  static int DefaultBitrate(int channels, int sample_rate, int mode);

 private:
  int Control(int id, const int32_t* value);

  AudioEncoderHandler* handler_ = nullptr;
  AudioCodecExtension* const extension_;
  AudioCodecInstance* instance_ = nullptr;
  AudioEncoderConfig config_;
  int32_t block_size_ = 0;
  std::unique_ptr<uint8_t[]> block_;
  std::unique_ptr<uint8_t[]> output_;
  int32_t buffered_ = 0;
  int64_t first_time_ = 0;
  int64_t first_time3_ = 0;
  int32_t dtx_run_ = 0;
  bool first_output_done_ = false;
  rtc::TimeCostCounter cost_counter_;
};

}  // namespace avbase

#endif  // ENCODERS_PLUGIN_AUDIO_ENCODER_OPUS_H_
