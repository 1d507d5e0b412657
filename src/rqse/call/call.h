// The call behind an engine handle. Declared here with the operations the
// QoS engine calls; the call completes it (tests install recording fakes).
#ifndef RQSE_CALL_CALL_H_
#define RQSE_CALL_CALL_H_

#include <cstdint>

namespace rtc {
class TaskQueue;
}  // namespace rtc

namespace webrtc_qos {

class Call {
 public:
  virtual ~Call() = default;
  // "rqse_call_worker_queue": where notifications, QoS events and video
  // strategies are delivered.
  virtual rtc::TaskQueue* worker_queue() = 0;
  // Set by the call's start, cleared at construction and by stop.
  virtual bool started() const = 0;
  // The sent-packet report the transport controller's estimate is built
  // from.
  virtual void OnSentPacket(uint16_t sequence_number,
                            uint32_t ssrc,
                            int32_t packet_id,
                            int64_t send_time_ms) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_CALL_H_
