// Told the call's smoothed round-trip time once a second (by CallStats).
#ifndef RQSE_UTILITY_CALL_STATS_OBSERVER_H_
#define RQSE_UTILITY_CALL_STATS_OBSERVER_H_

#include <cstdint>

namespace webrtc_qos {

class CallStatsObserver {
 public:
  virtual void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) = 0;

 protected:
  virtual ~CallStatsObserver() = default;
};

}  // namespace webrtc_qos

#endif  // RQSE_UTILITY_CALL_STATS_OBSERVER_H_
