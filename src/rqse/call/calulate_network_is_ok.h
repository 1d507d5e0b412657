// A network-quality profile: windowed RTT, loss and bandwidth against three
// thresholds (0 turns one off). Declared here with the operations the QoS
// engine calls; the call's side completes it and its factory makes it.
#ifndef RQSE_CALL_CALULATE_NETWORK_IS_OK_H_
#define RQSE_CALL_CALULATE_NETWORK_IS_OK_H_

#include <cstdint>

namespace webrtc_qos {

class CalulateNetWorkIsOK {
 public:
  virtual ~CalulateNetWorkIsOK() = default;
  virtual bool IsNetworkOK(int64_t rtt_ms, float loss, int64_t bandwidth) = 0;
  // The bandwidth threshold, kbps.
  virtual bool set(int32_t value) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_CALULATE_NETWORK_IS_OK_H_
