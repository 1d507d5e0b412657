// The 10 ms audio block the jitter buffer hands out: interleaved 16-bit
// samples with their timestamp, rate, channels, speech type and VAD activity.
#ifndef RQSE_NETEQ_NETEQ_AUDIO_FRAME_H_
#define RQSE_NETEQ_NETEQ_AUDIO_FRAME_H_

#include <stddef.h>
#include <stdint.h>

namespace webrtc_qos {

struct AudioFrame {
  enum SpeechType {
    kNormalSpeech = 0,
    kPLC = 1,
    kCNG = 2,
    kPLCCNG = 3,
    kUndefined = 4,
  };
  enum VADActivity { kVadActive = 0, kVadPassive = 1, kVadUnknown = 2 };
  // Capacity over all channels.
  static constexpr size_t kMaxDataSizeSamples = 3840;

  // Back to the empty frame: no samples, nothing known about them.
  void Reset() {
    id_ = -1;
    timestamp_ = 0;
    elapsed_time_ms_ = -1;
    ntp_time_ms_ = -1;
    receive_time_ms_ = -1;
    samples_per_channel_ = 0;
    sample_rate_hz_ = 0;
    num_channels_ = 0;
    speech_type_ = kUndefined;
    vad_activity_ = kVadUnknown;
    profile_timestamp_ms_ = 0;
    ssrc_ = 0;
    decode_flag_ = false;
    for (auto& s : data_)
      s = 0;
    muted_ = false;
  }

  int id_ = -1;
  uint32_t timestamp_ = 0;
  int64_t elapsed_time_ms_ = -1;
  int64_t ntp_time_ms_ = -1;
  int64_t receive_time_ms_ = -1;
  size_t samples_per_channel_ = 0;
  int sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  SpeechType speech_type_ = kUndefined;
  VADActivity vad_activity_ = kVadUnknown;
  int32_t profile_timestamp_ms_ = 0;
  uint32_t ssrc_ = 0;
  // Set when the decode behind this block reported a bridge flag.
  bool decode_flag_ = false;
  int16_t data_[kMaxDataSizeSamples] = {};
  bool muted_ = false;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_NETEQ_AUDIO_FRAME_H_
