// The video dynamic control of one video send stream. Declared here with the
// operations the QoS bridge calls; the video dynamic control completes it.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_

#include <cstdint>

namespace webrtc_qos {

class VideoDynamicControl {
 public:
  virtual ~VideoDynamicControl() = default;
  // A receiver's back-channel request for the stream: kind 1 from an scc
  // change, 2 from an rcc change. Posts to the control's queue.
  virtual void OnReceivedVBCM(uint32_t ssrc, uint8_t kind) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_
