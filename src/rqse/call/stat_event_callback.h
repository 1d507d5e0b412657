// Statistics interface the media stack reports first packets, first frames
// and two value events through. The engine's statistics adapter implements
// it; the streams raise it.
#ifndef RQSE_CALL_STAT_EVENT_CALLBACK_H_
#define RQSE_CALL_STAT_EVENT_CALLBACK_H_

#include <cstdint>

namespace rqse_qos {

// Declares one-way reports that carry the SSRC they concern, so one implementation can serve
// several streams. Methods return nothing, so a caller learns of no failure, and all are pure
// virtual, so a concrete implementation has to define each one. It lives in namespace rqse_qos,
// not webrtc_qos.
class StatEventCallback {
 public:
  virtual ~StatEventCallback() = default;
  virtual void OnFirstPacketPubVideo(uint32_t cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstPacketSubVideo(uint32_t cost_ms,
                                     int64_t time_ms,
                                     int64_t key_time_ms,
                                     uint32_t ssrc) = 0;
  // Takes the same parameter types as OnFirstPacketSubVideo, so the compiler will not notice if
  // the two calls, or their two time arguments, are swapped.
  virtual void OnFirstKeyPacketSubVideo(uint32_t cost_ms,
                                        int64_t time_ms,
                                        int64_t key_time_ms,
                                        uint32_t ssrc) = 0;
  virtual void OnFirstFramePubVideo(uint32_t cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstFrameSubVideo(uint32_t cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstPacketPubAudio(uint32_t cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstFrameSubAudio(uint32_t cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstFramePubAudio(uint32_t cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstPacketSubAudio(uint32_t cost_ms,
                                     int64_t time_ms,
                                     uint32_t ssrc) = 0;
  // The value comes without a unit in its name, unlike the cost_ms arguments above.
  virtual void OnValueEvent9(uint32_t value, uint32_t ssrc) = 0;
  virtual void OnValueEvent10(uint32_t value, uint32_t ssrc) = 0;
};

}  // namespace rqse_qos

#endif  // RQSE_CALL_STAT_EVENT_CALLBACK_H_
