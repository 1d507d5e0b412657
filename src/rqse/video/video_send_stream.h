// One published video stream of the call. Declared here with what the QoS
// bridge touches; the video send stream completes the class.
#ifndef RQSE_VIDEO_VIDEO_SEND_STREAM_H_
#define RQSE_VIDEO_VIDEO_SEND_STREAM_H_

#include <cstdint>
#include <string>

namespace webrtc_qos {

class VideoDynamicControl;

class VideoSendStream {
 public:
  uint32_t ssrc = 0;
  std::string track_label;  // the msid
  uint8_t scc = 0;          // a receiver asked for screen-content coding
  uint8_t rcc = 0;          // a receiver asked for a codec change
  VideoDynamicControl* dynamic_control = nullptr;  // not owned here
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_VIDEO_SEND_STREAM_H_
