// The congestion controller as its owner, the send-side congestion
// controller, sees it: every message goes in by value and a ControlUpdate
// comes out. One thread at a time (the owner serialises the calls). The slot
// order below is the interface's contract; do not reorder.
//
//   BbrNetworkControllerFactory factory;
//   std::unique_ptr<NetworkControllerInterface> bbr = factory.Create(config);
//   bbr->OnPacketSent(sent);
//   ControlUpdate u = bbr->OnFeedbackReport(report);
#ifndef RQSE_CONGESTION_CONTROLLER_BBR_NETWORK_CONTROLLER_H_
#define RQSE_CONGESTION_CONTROLLER_BBR_NETWORK_CONTROLLER_H_

#include <cstdint>
#include <memory>

#include "rqse/congestion_controller/bbr/network_types.h"

namespace webrtc_qos {

// The owner's round-trip and loss reports; the controller reads neither.
struct RttReport {
  TimePoint receive_time = TimePoint::PlusInfinity();
  Duration round_trip_time;
  bool flag = false;
};
struct LossReport {
  int64_t lost = 0;
  int64_t received = 0;
};

class NetworkControllerInterface {
 public:
  virtual ~NetworkControllerInterface() = default;

  virtual ControlUpdate OnNetworkReset(ResetReport msg) = 0;
  virtual ControlUpdate OnNetworkRouteChange(RouteChangeReport msg) = 0;
  virtual ControlUpdate OnProcessInterval(ProcessTick msg) = 0;
  virtual ControlUpdate OnReservedReport1() = 0;
  virtual ControlUpdate OnRttReport(RttReport msg) = 0;
  virtual ControlUpdate OnPacketSent(SentPacketInfo msg) = 0;
  virtual ControlUpdate OnReservedReport2() = 0;
  virtual ControlUpdate OnReservedReport3() = 0;
  virtual ControlUpdate OnRateConstraints(RateConstraints msg) = 0;
  virtual ControlUpdate OnLossReport(LossReport msg) = 0;
  virtual ControlUpdate OnFeedbackReport(FeedbackReport msg) = 0;
  virtual ControlUpdate OnReservedReport4() = 0;
  // The sender ran out of data to send before the packet it reports next.
  virtual void OnAppLimited() {}

  // The minimum RTT, or the RTT statistics' initial RTT while there is none.
  virtual Duration GetMinRtt() const = 0;
  // The smallest raw RTT of the last feedback.
  virtual Duration GetOriRtt() const = 0;
  // Long-term loss rate times 100, truncated to 8 bits.
  virtual int8_t GetLossRatePercent() const = 0;
  // Loss percent of the last feedback; -1 until one with packets arrived.
  virtual int8_t GetFeedbackLossPercent() const = 0;
  virtual int64_t GetLastLostCount() const = 0;
  virtual int64_t GetLastExpectedCount() const = 0;
  // At least 50000 bit/s.
  virtual BitRate GetPredictFeedbackBw() const = 0;
  virtual void SetStartBitrate(int32_t bps) = 0;
  virtual void SetAudioMaxBitrate(BitRate rate) = 0;
  // The maximum rate after the big-video limit.
  virtual BitRate GetLimitedMaxRate() const = 0;
};

class NetworkControllerFactoryInterface {
 public:
  virtual ~NetworkControllerFactoryInterface() = default;
  virtual std::unique_ptr<NetworkControllerInterface> Create(
      ControllerConfig config) = 0;
  // Plus infinity: the controller wants no periodic ticks.
  virtual Duration GetTickInterval() const = 0;
};

class BbrNetworkControllerFactory : public NetworkControllerFactoryInterface {
 public:
  std::unique_ptr<NetworkControllerInterface> Create(
      ControllerConfig config) override;
  Duration GetTickInterval() const override;
};

}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_BBR_NETWORK_CONTROLLER_H_
