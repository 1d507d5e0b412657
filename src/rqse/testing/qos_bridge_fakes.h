// Recording fakes of the media-stack interfaces the QoS bridge calls.
#ifndef RQSE_TESTING_QOS_BRIDGE_FAKES_H_
#define RQSE_TESTING_QOS_BRIDGE_FAKES_H_

#include <string>

#include "gmock/gmock.h"
#include "rqse/call/notify_callback.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos::testing {

class MockVideoDynamicControl : public VideoDynamicControl {
 public:
  MOCK_METHOD(void, OnReceivedVBCM, (uint32_t ssrc, uint8_t kind), (override));
};

class MockNotifyCallback : public NotifyCallback {
 public:
  MOCK_METHOD(void,
              Scc,
              (const std::string& msid, uint8_t need_ack, uint32_t ssrc),
              (override));
  MOCK_METHOD(void,
              Rcc,
              (const std::string& msid, uint8_t need_ack, uint32_t ssrc),
              (override));
  MOCK_METHOD(void,
              RealSn,
              (const std::string& msid,
               uint8_t need_ack,
               uint32_t ssrc,
               const RealSnReport& report),
              (override));
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_QOS_BRIDGE_FAKES_H_
