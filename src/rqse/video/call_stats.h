// Turns the round-trip times the RTCP receivers measure into one smoothed
// call RTT and hands it, once a second, to the registered observers. Runs as
// a module on the call's module process thread.
//
// Observers are called with the CallStats lock held: an observer must not
// call back into this object (register, deregister, report or read) from
// OnRttUpdate, and must not take a lock that is held elsewhere while calling
// into it.
#ifndef RQSE_VIDEO_CALL_STATS_H_
#define RQSE_VIDEO_CALL_STATS_H_

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "rqse/rtp_rtcp/rtp_rtcp.h"
#include "rqse/utility/call_stats_observer.h"
#include "rqse/utility/process_thread.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class CallStats : public Module {
 public:
  // A report stays valid for this long.
  static constexpr int64_t kRttTimeoutMs = 1500;
  static constexpr int64_t kUpdateIntervalMs = 1000;

  explicit CallStats(webrtc::Clock* clock);
  ~CallStats() override;

  // Handed to RTP/RTCP modules: they report RTTs and read the average back.
  RtcpRttStats* rtcp_rtt_stats() const { return rtcp_observer_.get(); }

  // A duplicate registration is kept once.
  void RegisterStatsObserver(CallStatsObserver* observer);
  void DeregisterStatsObserver(CallStatsObserver* observer);

  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;

 private:
  class RtcpObserver;

  void OnRttUpdate(int64_t rtt_ms);
  int64_t avg_rtt_ms() const;

  webrtc::Clock* const clock_;
  mutable std::mutex lock_;
  std::unique_ptr<RtcpRttStats> rtcp_observer_;
  int64_t last_process_time_ms_;
  int64_t max_rtt_ms_ = -1;
  int64_t avg_rtt_ms_ = -1;
  int64_t sum_avg_rtt_ms_ = 0;
  int64_t num_avg_rtt_ = 0;
  int64_t time_of_first_rtt_ms_ = -1;
  std::list<std::pair<int64_t, int64_t>> reports_;  // (rtt, time) oldest first
  std::list<CallStatsObserver*> observers_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CALL_STATS_H_
