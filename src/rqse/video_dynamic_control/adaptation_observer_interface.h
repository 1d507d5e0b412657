// What a scaler asks of the control that owns it: a lower or higher
// resolution and frame rate, for a reason.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_ADAPTATION_OBSERVER_INTERFACE_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_ADAPTATION_OBSERVER_INTERFACE_H_

namespace webrtc_qos {

class AdaptationObserverInterface {
 public:
  // Only quality (QP) and bandwidth are acted on.
  enum AdaptReason { kQuality = 0, kCpu = 1, kBandwidth = 2 };

  virtual void AdaptUp(int reason) = 0;
  virtual void AdaptDown(int reason) = 0;

 protected:
  virtual ~AdaptationObserverInterface() = default;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_ADAPTATION_OBSERVER_INTERFACE_H_
