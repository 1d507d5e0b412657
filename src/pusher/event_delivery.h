// The engine's event delivery: the plugins' messages mapped to application
// events and handed to the application's callback on the pusher queue. It
// owns the callback and its user data, and the hold on plugin events while
// a restart runs, which the first push event of the new push lifts.
#ifndef PUSHER_EVENT_DELIVERY_H_
#define PUSHER_EVENT_DELIVERY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pusher/live_pusher_config.h"
#include "pusher/part_host.h"

namespace avcore {
class PluginMsg;
}  // namespace avcore

namespace engine {

class AudioSettings;

// Events the engine raises itself on its life cycle.
inline constexpr uint64_t kEventInitialized = 0xf0030201;
inline constexpr uint64_t kEventPushRestarted = 0xf0030206;
inline constexpr uint64_t kEventPushStarted = 0xf0030901;
inline constexpr uint64_t kEventDownToRtmp = 0x3002090a;
// The id of a message nothing maps to an event.
inline constexpr uint64_t kEventUnmapped = 65534;
// The video encoder's states.
inline constexpr int32_t kVideoEncoderError = 0x10003006;
inline constexpr int32_t kVideoEncoderFpsRequest = 0x10003002;

class EventDelivery {
 public:
  // All three outlive the part; playout requests of the music player go to
  // `audio`.
  EventDelivery(PartHost& host, PushView& push, AudioSettings& audio)
      : host_(host), push_(push), audio_(audio) {}
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // Sets the callback and routes the micro core's messages here.
  void InitEventNotify(avcore::LivePusherEventCallback callback,
                       void* user_data);
  // On the thread that sent the message: 0, or -2 for a null message and
  // for one no event maps to.
  int PluginMsgProcess(const std::shared_ptr<const avcore::PluginMsg>& msg);
  void NotifyEvent(uint64_t event_id,
                   int32_t value0 = 0,
                   int32_t value1 = 0,
                   int32_t value2 = 0,
                   int32_t value3 = 0,
                   int32_t value4 = 0,
                   int64_t value5 = 0,
                   const std::string& text0 = std::string(),
                   const std::string& text1 = std::string());
  // From now on no new event reaches the application.
  void ClearEventUserData() { user_data_ = nullptr; }
  // Returns once the events raised before the call (also those a body
  // queued before it raises when it runs) have reached the event callback.
  // Does nothing on the pusher queue, where they run after the current
  // task.
  void DeliverPendingEvents();

  // Holds plugin events back until the push is up again.
  void SetRestarting(bool restarting) { restarting_ = restarting; }
  bool is_restarting() const { return restarting_; }

 private:
  bool OnEventNotifyReq(const avcore::PluginMsg& msg, uint64_t* event_id);
  bool OnCaptureEventNotifyReq(const avcore::PluginMsg& msg,
                               uint64_t* event_id);
  bool OnVideoEncoderStateRsp(const avcore::PluginMsg& msg,
                              uint64_t* event_id,
                              avcore::LivePusherCallbackData* data);

  PartHost& host_;
  PushView& push_;
  AudioSettings& audio_;
  std::atomic<avcore::LivePusherEventCallback> callback_{nullptr};
  std::atomic<void*> user_data_{nullptr};
  // Read and cleared on plugin threads, set by the restart.
  std::atomic<bool> restarting_{false};
};

}  // namespace engine

#endif  // PUSHER_EVENT_DELIVERY_H_
