// Whether the network currently carries one track class well: the smallest
// bandwidth of the last 3 s and the largest RTT and loss of the last 10 s
// against per-instance thresholds (0 or below turns a test off). The engine
// serialises its calls; there is no lock here.
#ifndef RQSE_CALL_CALULATE_NETWORK_IS_OK_IMPL_H_
#define RQSE_CALL_CALULATE_NETWORK_IS_OK_IMPL_H_

#include <cstdint>
#include <string>

#include "rqse/call/calulate_network_is_ok.h"
#include "rqse/call/windowed_filter.h"

namespace webrtc_qos {

class CalulateNetWorkIsOKImpl : public CalulateNetWorkIsOK {
 public:
  static constexpr int64_t kBandwidthWindowMs = 3000;
  static constexpr int64_t kRttWindowMs = 10000;
  static constexpr int64_t kLossWindowMs = 10000;

  CalulateNetWorkIsOKImpl(const std::string& track_id,
                          int64_t rtt_threshold,
                          int64_t loss_threshold,
                          int64_t bandwidth_threshold);

  bool set(int32_t value) override;
  // Loss in the unit of its threshold; bandwidth in kbps.
  bool IsNetworkOK(int64_t rtt_ms, float loss, int64_t bandwidth) override;

 private:
  using MinFilter = WindowedFilter<int32_t, MinFilterOrder<int32_t>>;
  using MaxFilter = WindowedFilter<int32_t, MaxFilterOrder<int32_t>>;

  const std::string track_id_;
  const int64_t k_rtt_threshold_;
  const int64_t k_loss_threshold_;
  int64_t k_bandwidth_threshold_;
  MinFilter bandwidth_filter_;
  MaxFilter rtt_filter_;
  MaxFilter loss_filter_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_CALULATE_NETWORK_IS_OK_IMPL_H_
