/*
 * Turns 16-bit PCM into G.711 bytes, one 20 ms block at a time. EncodeDirect copies input into
 * block_ until buffered_ reaches block_size_, converts the block sample by sample with
 * LinearToAlaw or LinearToUlaw, and returns it under the times of the input that opened it. The
 * block state has no lock, so calls on one encoder must not overlap.
 */
#include "encoders/audio_encoder_g711.h"

#include <cstring>
#include <sstream>

#include "encoders/audio_encoder_log.h"

namespace avbase {

namespace {

// Segment of a magnitude: 0 up to bit 7 set, then one per further bit, so
// bit 14 gives segment 7.
int Segment(int magnitude) {
  // Starting at 7 puts magnitudes without a higher bit into segment 0. Bit 15 is not looked at, so
  // callers must pass less than 0x8000. Example: 1000 has bit 9 as its highest, which gives
  // segment 2.
  int top = 7;
  for (int bit = 14; bit > 7; --bit) {
    if (magnitude & (1 << bit)) {
      top = bit;
      break;
    }
  }
  return top - 7;
}

// 20 ms of 16-bit samples, in 32-bit arithmetic with truncation.
int32_t BlockSize(const AudioEncoderConfig& config) {
  // The 40 is 2 bytes per sample times 20 ms: 8000 Hz mono gives 8000 * 1 * 40 / 1000 = 320 bytes.
  return config.sample_rate * config.channels * 40 / 1000;
}

}  // namespace

uint8_t AudioEncoderG711::LinearToAlaw(int16_t sample) {
  const int x = sample;
  // Subtracting 1 maps -1 to 0 and -32768 to 32767, so the magnitude fits in 15 bits for every
  // input.
  const int magnitude = x >= 0 ? x : -x - 1;
  const int mask = x >= 0 ? 0xD5 : 0x55;
  const int segment = Segment(magnitude);
  // Segments 0 and 1 share the step of 16.
  const int shift = segment == 0 ? 4 : segment + 3;
  const int mantissa = (magnitude >> shift) & 0x0F;
  // Example: 1000 is in segment 2, the shift is 5 and the mantissa 15, so 0x2F ^ 0xD5 gives 0xFA.
  return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

uint8_t AudioEncoderG711::LinearToUlaw(int16_t sample) {
  const int x = sample;
  // The bias makes the smallest value 132, which has bit 7 set, so segment 0 needs no special
  // shift as in A-law. Example: 1000 becomes 1132, segment 3, mantissa 1, and 0x31 ^ 0xFF gives
  // 0xCE.
  const int biased = x >= 0 ? x + 132 : 131 - x;
  const int mask = x >= 0 ? 0xFF : 0x7F;
  int code;
  // The bias can lift a sample past 15 bits (32767 + 132 = 32899), where Segment would miss the
  // top bit; such samples take the largest code.
  if (biased >= 0x8000) {
    code = 0x7F;
  } else {
    const int segment = Segment(biased);
    code = (segment << 4) | ((biased >> (segment + 3)) & 0x0F);
  }
  return static_cast<uint8_t>(code ^ mask);
}

AudioEncoderG711::AudioEncoderG711(const AudioEncoderConfig& config,
                                   bool mu_law)
    : mu_law_(mu_law), config_(config), block_size_(BlockSize(config)) {
  // A negative size would turn into a huge size_t. With no room at all, EncodeDirect refuses every
  // frame that has data.
  const size_t bytes = block_size_ > 0 ? static_cast<size_t>(block_size_) : 0;
  block_ = std::make_unique<uint8_t[]>(bytes);
  output_ = std::make_unique<uint8_t[]>(bytes);
  std::ostringstream name;
  name << "<Audio> [AudioEncoderG711:" << static_cast<const void*>(this) << "]";
  cost_counter_.SetName(name.str());
  AUDIO_ENCODER_LOG(LS_INFO) << " g711 encoder create success"
                             << " sample_rate:" << config.sample_rate
                             << " channels:" << config.channels
                             << " type:" << (mu_law ? "PCMU" : "PCMA");
}

AudioEncoderG711::~AudioEncoderG711() = default;

int AudioEncoderG711::RegisterHandler(AudioEncoderHandler* handler) {
  handler_ = handler;
  return 0;
}

int AudioEncoderG711::EncodeDirect(const std::shared_ptr<AudioFrame>& frame,
                                   std::unique_ptr<EncodedAudioFrame>* out,
                                   const uint8_t* silence) {
  if (!out)
    return -1;
  rtc::ScopedTimeCost cost(&cost_counter_);
  if (!first_output_done_) {
    AUDIO_ENCODER_LOG(LS_INFO)
        << AUDIO_ENCODER_FIRST_FRAME_TAGS << "add audio frame to encoder";
  }
  const int32_t bytes =
      frame && frame->data() ? static_cast<int32_t>(frame->data_size) : 0;
  if (bytes <= 0) {
    out->reset();
    return 0;
  }
  // The block has no room beyond 20 ms: a frame that does not fit is
  // refused rather than written past the block.
  if (int64_t{buffered_} + bytes > block_size_) {
    AUDIO_ENCODER_LOG(LS_ERROR)
        << "encode data out of size! buffered:" << buffered_
        << " frame size:" << bytes << " block size:" << block_size_;
    // `out` stays as the caller passed it and the gathered bytes are kept, so a later frame that
    // fits can still complete the block.
    return -2;
  }
  // The times must belong to the block's first sample, so later frames of the same block do not
  // replace them.
  if (buffered_ == 0) {
    first_time_ = frame->time1;
    first_time3_ = frame->time3;
  }
  memcpy(block_.get() + buffered_, frame->data(), static_cast<size_t>(bytes));
  buffered_ += bytes;
  if (buffered_ < block_size_) {
    out->reset();
    return 0;
  }

  const int samples = buffered_ / 2;
  const uint8_t* pcm = block_.get();
  for (int i = 0; i < samples; ++i) {
    int16_t sample;
    memcpy(&sample, pcm + 2 * i, sizeof(sample));
    output_[i] = mu_law_ ? LinearToUlaw(sample) : LinearToAlaw(sample);
  }
  auto encoded = std::make_unique<EncodedAudioFrame>(output_.get(), samples);
  encoded->content_kind = 1;
  encoded->source_id = frame->source_id;
  // Keeps the low 32 bits, going through unsigned types: 0x123456789 becomes 0x23456789.
  encoded->first_input_time_low = static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(first_time_)));
  encoded->pts_us = first_time3_;
  encoded->codec = mu_law_ ? kAudioCodecPcmu : kAudioCodecPcma;
  // Stereo at 8000 Hz: 640 bytes are 320 samples, 160 per channel.
  encoded->samples_per_channel =
      config_.channels > 0 ? samples / config_.channels : samples;
  if (!first_output_done_) {
    first_output_done_ = true;
    AUDIO_ENCODER_LOG(LS_INFO)
        << AUDIO_ENCODER_FIRST_FRAME_TAGS << " encoded_size:" << samples;
  }
  *out = std::move(encoded);
  buffered_ = 0;
  return 0;
}

}  // namespace avbase
