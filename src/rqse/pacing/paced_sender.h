// The paced sender. For now only the interface through which it hands queued
// packets back for sending; the pacer itself is built on top of it.
#ifndef RQSE_PACING_PACED_SENDER_H_
#define RQSE_PACING_PACED_SENDER_H_

#include <stdint.h>

#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"

namespace webrtc_qos {

class PacedSender {
 public:
  // Implemented by the packet router; called on the pacer thread with the
  // pacer's lock released.
  class PacketSender {
   public:
    // Sends that packet from the stream's history now. True: done with it
    // (sent, or no longer known); false: not sent, keep it queued.
    virtual bool TimeToSendPacket(uint32_t ssrc,
                                  uint16_t sequence_number,
                                  int64_t capture_time_ms,
                                  bool retransmission,
                                  const PacingInfo& pacing_info) = 0;
    // Bytes of padding actually sent.
    virtual uint64_t TimeToSendPadding(uint64_t bytes,
                                       const PacingInfo& pacing_info) = 0;
    virtual ~PacketSender() = default;
  };
};

}  // namespace webrtc_qos

#endif  // RQSE_PACING_PACED_SENDER_H_
