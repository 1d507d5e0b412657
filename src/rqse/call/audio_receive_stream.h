// A subscribed audio stream of the call. Declared here with what the QoS
// engine hands it; the call's audio receive stream completes it.
#ifndef RQSE_CALL_AUDIO_RECEIVE_STREAM_H_
#define RQSE_CALL_AUDIO_RECEIVE_STREAM_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace webrtc {
class AudioFrame;
}  // namespace webrtc

namespace webrtc_qos {

struct rqse_context;

struct AudioReceiveStreamConfig {
  uint32_t ssrc = 0;
  std::string track_name;
  int32_t stream_type = 0;
  std::string cname;
  int32_t rtcp_report_interval_ms = 1000;
  int32_t mode = 4;
  rqse_context* context = nullptr;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (url, id)
  uint16_t pt = 0;
  uint32_t spl_rt = 0;
  uint8_t chn_cnt = 0;
  // The one decoder entry: pt to (codec name, spl_rt, chn_cnt).
  std::string decoder_name;
};

class AudioReceiveStream {
 public:
  virtual ~AudioReceiveStream() = default;
  // One 10 ms block at the stream's own rate: 0 normal, -1 error; a muted
  // block sets `muted` and leaves the samples alone.
  virtual int GetAudioFrameWithInfo(webrtc::AudioFrame* frame, bool* muted) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_AUDIO_RECEIVE_STREAM_H_
