// The observers through which the send-side congestion controller reports
// to the call.
#ifndef RQSE_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_INTERFACE_H_
#define RQSE_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_INTERFACE_H_

#include <cstdint>
#include <map>
#include <vector>

#include "rqse/congestion_controller/bbr/network_types.h"

namespace webrtc_qos {

class SendSideCongestionController {
 public:
  // Implemented by the call. Called from the thread that delivered the
  // transport-wide feedback (under the controller's lock) and from the
  // module process thread.
  class Observer {
   public:
    virtual void OnNetworkChanged(uint32_t bitrate_bps,
                                  uint8_t reserved_loss,
                                  uint8_t fraction_loss,
                                  bool reserved_flag,
                                  int64_t rtt_ms,
                                  int64_t probing_interval_ms) = 0;

   protected:
    virtual ~Observer() = default;
  };

  // Implemented by the call; called on the feedback thread with the
  // received packets grouped by media key.
  class PacketArrivedObserver {
   public:
    virtual void OnPacketsArrived(
        const std::map<uint32_t, std::vector<ReceivedMediaEntry>>& arrived) = 0;

   protected:
    virtual ~PacketArrivedObserver() = default;
  };

  virtual ~SendSideCongestionController() = default;
};

}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_SEND_SIDE_CONGESTION_CONTROLLER_INTERFACE_H_
