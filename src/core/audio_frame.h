// Audio records: raw PCM frames and encoded audio frames. Created with
// make_shared, filled by the producer before they are shared, read-only
// afterwards.
#ifndef CORE_AUDIO_FRAME_H_
#define CORE_AUDIO_FRAME_H_

#include <cstdint>
#include <memory>

#include "core/buffer.h"

namespace avbase {

class AudioFrame {
 public:
  // Adopts `pcm`, which must come from malloc; it is freed when the last
  // reference to the buffer goes. A null block gives a frame without data.
  AudioFrame(void* pcm,
             uint32_t size,
             int format,
             int channels,
             int sample_rate,
             int samples,
             int source_id,
             int64_t t1,
             int64_t t2,
             int64_t t3);
  ~AudioFrame();
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // A frame over `size` new, uninitialised bytes.
  static std::shared_ptr<AudioFrame> Create(uint32_t size,
                                            int format,
                                            int channels,
                                            int sample_rate,
                                            int samples,
                                            int source_id,
                                            int64_t t1,
                                            int64_t t2,
                                            int64_t t3);

  // The PCM bytes, or null when the buffer has no data.
  uint8_t* data() const;

  int32_t format;  // 1 on the capture and background-music paths
  int32_t channels;
  int32_t sample_rate;  // Hz
  int32_t samples;      // per channel
  int32_t source_id;    // the audio source the frame belongs to
  // Producers put one time into all three (capture time in µs, or the
  // presentation time of external input).
  int64_t time1;
  int64_t time2;
  int64_t time3;
  uint32_t data_size;  // bytes
  ReferCountedObject<Buffer>* const buffer;
};

class EncodedAudioFrame {
 public:
  enum Kind : int32_t { kFrame = 1, kCodecConfig = 2 };

  // Copies `size` bytes of `payload`; nothing is copied from a null payload
  // or for a size of 0 or less.
  EncodedAudioFrame(const void* payload, int size);
  ~EncodedAudioFrame();
  EncodedAudioFrame(const EncodedAudioFrame&) = delete;
  EncodedAudioFrame& operator=(const EncodedAudioFrame&) = delete;

  uint8_t* data() const;

  int64_t pts_us = -1;       // presentation time, set by the encoder
  int64_t duration_us = -1;  // frame duration, where the encoder knows it
  int32_t size;              // payload bytes
  int32_t kind = kFrame;
  ReferCountedObject<Buffer>* const buffer;

  // Filled by the block encoders (G.711, Opus); AAC leaves them as they are.
  // What the payload holds: G.711 1; Opus 0 nothing, 1 speech, 2 a
  // discontinuous-transmission frame.
  int32_t content_kind = 0;
  int32_t source_id = 0;  // the input frame's source id
  // Low 32 bits of the first time stamp of the block's first input frame.
  int32_t first_input_time_low = 0;
  float value_a = 0;  // two values the Opus codec reports
  float value_b = 0;
  uint8_t flag_a = 0;
  uint8_t speech = 1;
  int32_t codec = 0;         // 1000 Opus, 1002 A-law, 1003 μ-law
  int32_t reserved_id = -1;  // carried into the audio packet unchanged
  int32_t samples_per_channel = 0;
};

}  // namespace avbase

#endif  // CORE_AUDIO_FRAME_H_
