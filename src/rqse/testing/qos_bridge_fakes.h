// Recording fakes of the media-stack interfaces the QoS bridge calls.
#ifndef RQSE_TESTING_QOS_BRIDGE_FAKES_H_
#define RQSE_TESTING_QOS_BRIDGE_FAKES_H_

#include <string>

#include "base/rtc_base/event.h"
#include "base/rtc_base/task_queue.h"
#include "gmock/gmock.h"
#include "rqse/call/call.h"
#include "rqse/call/notify_callback.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos::testing {

// A recording call whose worker queue is a real task queue.
class MockCall : public Call {
 public:
  MockCall() : queue_("rqse_call_worker_queue") {}
  rtc::TaskQueue* worker_queue() override { return &queue_; }
  MOCK_METHOD(bool, started, (), (const, override));
  MOCK_METHOD(void,
              OnSentPacket,
              (uint16_t sequence_number,
               uint32_t ssrc,
               int32_t packet_id,
               int64_t send_time_ms),
              (override));

  // Returns once every task posted before has run.
  void Flush() {
    rtc::Event done(false, false);
    queue_.PostTask([&done] { done.Set(); });
    done.Wait(10000);
  }
  // Runs `task` on the worker queue and waits for it.
  template <typename F>
  void RunOnQueue(F task) {
    rtc::Event done(false, false);
    queue_.PostTask([&] {
      task();
      done.Set();
    });
    done.Wait(10000);
  }

 private:
  rtc::TaskQueue queue_;  // last: its tasks go before the mock does
};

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
