// When the engine asks its user for a network change: a loss at or above
// the configured threshold with an RTT under a second, checked at most every
// 300 ms and asked at most once in 10000 ms.
#ifndef RQSE_RQSE_NET_CHANGE_H_
#define RQSE_RQSE_NET_CHANGE_H_

#include <cstdint>

namespace webrtc_qos {

// The handle's two times.
struct NetChangeState {
  int64_t last_loss_check_ms = 0;
  int64_t last_change_ms = 0;
};

// One network estimate. Returns the mode to hand to the net change callback
// (0 to 2), or -1 for no request. Reads the net_change gray switches.
int rqse_check_net_change(NetChangeState* state,
                          float loss,
                          int64_t rtt_ms,
                          int64_t now_ms,
                          bool have_callback);

}  // namespace webrtc_qos

#endif  // RQSE_RQSE_NET_CHANGE_H_
