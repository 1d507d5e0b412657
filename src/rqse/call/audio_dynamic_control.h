// The audio send stream's bitrate and redundancy control. Declared here with
// the operations the QoS engine calls; the call's audio side completes it.
#ifndef RQSE_CALL_AUDIO_DYNAMIC_CONTROL_H_
#define RQSE_CALL_AUDIO_DYNAMIC_CONTROL_H_

#include <cstdint>

namespace webrtc_qos {

struct AudioDynamicInfo {
  uint32_t ssrc = 0;
  float loss = 0;
  int64_t rtt = 0;
  uint32_t bw = 0;
  float r_loss = 0;
  int32_t r_rtt = -1;
  int32_t r_bw = -1;
  uint32_t a_av_bw = 0;
  int64_t v_av_bw = 0;
};

class AudioDynamicControl {
 public:
  struct UpdateResult {
    uint32_t ssrc = 0;
    uint32_t tar_br = 0;
    int32_t tar_red = 0;
    int32_t tar_red_br = 0;
  };
  struct Status {
    uint32_t red_ct = 0;
  };
  virtual ~AudioDynamicControl() = default;
  // 1, with `result` filled, when the bitrate or redundancy changed; else 0.
  virtual int32_t UpdateAudioDynamicInfo(const AudioDynamicInfo& info,
                                         UpdateResult* result) = 0;
  // The stream's maximum bitrate (bps) for its engine mode, RTT and loss.
  virtual int32_t MaxAudioBitrate() = 0;
  virtual Status GetStatus() = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_AUDIO_DYNAMIC_CONTROL_H_
