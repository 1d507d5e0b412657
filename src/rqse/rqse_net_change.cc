/*
 * Turns loss and RTT estimates into rare requests for a network change. rqse_check_net_change
 * spaces out the checks and tests the estimate, then DoNetChange applies the mode range and the
 * longer gap. Both keep their times in the caller's NetChangeState, so one state has to live
 * across calls.
 */
#include "rqse/rqse_net_change.h"

#include "base/rtc_base/logging.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {

namespace {

constexpr int64_t kLossCheckIntervalMs = 300;
constexpr int64_t kChangeIntervalMs = 10000;
constexpr int64_t kMaxRttMs = 999;

float LossThreshold(int32_t index) {
  static const float kThresholds[] = {0.6f, 0.7f, 0.8f, 0.9f};
  return index >= 0 && index <= 3 ? kThresholds[index] : 0.7f;
}

int DoNetChange(NetChangeState* state,
                float threshold,
                int64_t now_ms,
                bool have_callback) {
  if (!have_callback) {
    RTC_LOG(LS_WARNING) << "<RQSE> do_net_change callback is null";
    return -1;
  }
  const int32_t mode = gray_switches.net_change_mode_param;
  if (mode < 1 || mode > 3 ||
      now_ms - state->last_change_ms <= kChangeIntervalMs)
    return -1;
  // Stamped only when a request goes out; a missing callback or a bad mode does not start the 10 s
  // wait.
  state->last_change_ms = now_ms;
  RTC_LOG(LS_INFO) << "<RQSE> do_net_change change now mode = " << mode - 1
                   << " loss_threshold:" << threshold;
  return mode - 1;
}

}  // namespace

int rqse_check_net_change(NetChangeState* state,
                          float loss,
                          int64_t rtt_ms,
                          int64_t now_ms,
                          bool have_callback) {
  if (!state || gray_switches.net_change_mode_param <= 0 ||
      now_ms - state->last_loss_check_ms <= kLossCheckIntervalMs)
    return -1;
  // Stamped before the loss and RTT tests, so a failing estimate also uses up its 300 ms slot.
  state->last_loss_check_ms = now_ms;
  const float threshold =
      LossThreshold(gray_switches.net_change_loss_threshold);
  if (rtt_ms > kMaxRttMs || loss < threshold)
    return -1;
  return DoNetChange(state, threshold, now_ms, have_callback);
}

}  // namespace webrtc_qos
