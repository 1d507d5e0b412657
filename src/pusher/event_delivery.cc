/*
 * Turns messages from the plugins into application events and runs the application's callback for
 * them on the pusher queue. InitEventNotify hooks PluginMsgProcess up to the micro core; that
 * method picks a reader by message type, and the reader fills in the event id and data and decides
 * whether the event may pass. Events raised by the engine go out through NotifyEvent as messages
 * too, so they take the same route. While a restart runs, a shared flag holds plugin events back
 * until a push event lifts it. Encoder rate requests are also acted on here, by lowering the
 * capture's frame rate.
 */
#include "pusher/event_delivery.h"

#include <algorithm>
#include <iterator>

#include "base/rtc_base/location.h"
#include "core/core_log.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/event_report.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/bgm_player.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/audio_settings.h"

namespace engine {

namespace {

// Capture events that end a restart's hold: the plugin events up to the
// push set-up ones.
bool EndsRestartHold(uint64_t code) {
  return code >= kFirstPluginEvent && code <= kLastPushSetupEvent;
}

// The encoder asks for a frame rate at least this high; below it the
// capture keeps its rate.
constexpr int32_t kLowestRequestedFps = 3;
// How far under the lower of the asked and the captured rate the capture
// goes.
constexpr int32_t kFpsStepDown = 2;

}  // namespace

// The callback and user data are stored before the handler is installed, so the first message
// routed here already finds them. The handler captures this object by raw pointer, so the object
// must outlive the handler's use.
void EventDelivery::InitEventNotify(avcore::LivePusherEventCallback callback,
                                    void* user_data) {
  callback_ = callback;
  user_data_ = user_data;
  host_.micro_core()->SetNotifyHandler(
      [this](std::shared_ptr<avcore::PluginMsg> msg) -> int {
        if (!msg)
          return kReturnBadArgument;
        return PluginMsgProcess(msg);
      });
}

void EventDelivery::DeliverPendingEvents() {
  const auto& queue = host_.task_queue();
  if (queue->IsCurrent())
    return;
  // Events are tasks of this queue, run in order: an empty task run after
  // them returns once they ran. The second catches the events a body
  // queued before the first raised while it ran.
  for (int i = 0; i < 2; ++i)
    queue->InvokeInternal(RTC_FROM_HERE, [] {});
}

// Wraps the event in a message instead of calling the callback directly, which leaves the checks
// and the queueing to PluginMsgProcess. Its branch for these messages doesn't look at the restart
// hold, so engine events get through during a restart.
void EventDelivery::NotifyEvent(uint64_t event_id,
                                int32_t value0,
                                int32_t value1,
                                int32_t value2,
                                int32_t value3,
                                int32_t value4,
                                int64_t value5,
                                const std::string& text0,
                                const std::string& text1) {
  host_.micro_core()->NotifyMsg(std::make_shared<avcore::ExEventMsg>(
      event_id, value0, value1, value2, value3, value4, value5, text0, text1));
}

int EventDelivery::PluginMsgProcess(
    const std::shared_ptr<const avcore::PluginMsg>& msg) {
  if (!msg) {
    AVCORE_LOG(LS_ERROR) << "input is error in PluginMsgProcess";
    return kReturnBadArgument;
  }
  // Two separate outcomes stop an event: a reader that clears `pass` ends in success, because the
  // message was handled, while an id left at kEventUnmapped ends in kReturnBadArgument. The second
  // is reached only with a callback and user data set.
  uint64_t event_id = kEventUnmapped;
  avcore::LivePusherCallbackData data;
  bool pass = true;
  switch (msg->type()) {
    case avcore::kPluginMsgExEvent: {
      auto* e = dynamic_cast<const avcore::ExEventMsg*>(msg.get());
      if (e) {
        event_id = e->event_id;
        std::copy(std::begin(e->values), std::end(e->values), data.values);
        data.value5 = e->value5;
        data.text0 = e->text0;
        data.text1 = e->text1;
      } else {
        pass = false;
      }
      break;
    }
    case avcore::kPluginMsgEventNotifyReq:
      pass = OnEventNotifyReq(*msg, &event_id);
      // The cause of an error event goes with it to the application.
      if (auto* e = dynamic_cast<const avcore::EventNotifyReq*>(msg.get()))
        data.text0 = e->text;
      break;
    case avcore::kPluginMsgCaptureEventNotifyReq:
      pass = OnCaptureEventNotifyReq(*msg, &event_id);
      break;
    // Consumed without an event; returning here keeps it from being treated as unmapped.
    case avcore::kPluginMsgAudioEncoderStateRsp:
      return kReturnSuccess;
    case avcore::kPluginMsgVideoEncoderStateRsp:
      pass = OnVideoEncoderStateRsp(*msg, &event_id, &data);
      break;
    case avcore::kPluginMsgAudioPlayBGMReq: {
      // An external player pushes its own frames; without one registered
      // the fallback player is pulled like the internal one, so its
      // requests must reach it.
      const auto* req = dynamic_cast<const avcore::AudioPlayBGMReq*>(msg.get());
      if (req && (!host_.config().useZephPlayerForBGM ||
                  !avcore::LookUpExternalPlayerClass(
                      avcore::kExternalPlayerClassName))) {
        audio_.OnPlayoutRequest(req->channels, req->sample_rate, req->size);
      }
      return kReturnSuccess;
    }
    case avcore::kPluginMsgNuboQosBitrateUpdate:
      break;
    default:
      AVCORE_LOG(LS_INFO) << "event callback, evt.id=" << event_id;
      break;
  }
  // Each atomic is read once, so the check and the posted task use the same values. Null user data
  // blocks delivery even when a callback is set, which is how ClearEventUserData shuts events off.
  const avcore::LivePusherEventCallback callback = callback_;
  void* const user_data = user_data_;
  if (!callback || !pass || !user_data)
    return kReturnSuccess;
  AVCORE_LOG(LS_VERBOSE) << "event callback, evt.id=" << event_id;
  if (event_id == kEventUnmapped) {
    AVCORE_LOG(LS_WARNING) << "msg type is unknow!";
    return kReturnBadArgument;
  }
  // The task owns copies of everything it needs, since the message may be gone when it runs. For
  // the same reason, clearing the user data later doesn't stop an event already queued;
  // DeliverPendingEvents waits for those.
  host_.task_queue()->PostTask(avcore::CoreTask::create(
      RTC_FROM_HERE, "ExternMsgProcess", avcore::kTaskInvoke,
      [callback, event_id, data, user_data]() mutable {
        callback(static_cast<int>(event_id), data, user_data);
      }));
  return kReturnSuccess;
}

bool EventDelivery::OnEventNotifyReq(const avcore::PluginMsg& msg,
                                     uint64_t* event_id) {
  const auto* fields = dynamic_cast<const avcore::EventNotifyReq*>(&msg);
  if (!fields)
    return false;
  *event_id = static_cast<uint64_t>(fields->event_id);
  bool pass = true;
  // During a restart, ids below kFirstPluginEvent are dropped and the hold stays. An id from there
  // up to kLastPushSetupEvent passes and lifts it. A push start arriving while the hold is still
  // on also lifts it, but is renamed to kEventPushRestarted. Anything else is dropped.
  if (restarting_) {
    const uint64_t e = static_cast<uint64_t>(fields->event_id);
    if (e < kFirstPluginEvent) {
      pass = false;
    } else if (e <= kLastPushSetupEvent) {
      restarting_ = false;
    } else if (e == kEventPushStarted) {
      *event_id = kEventPushRestarted;
      restarting_ = false;
    } else {
      pass = false;
    }
  }
  // Tests the message's own id and not `pass`, so the report is sent even when the hold keeps the
  // event from the application.
  if (static_cast<uint64_t>(fields->event_id) == kEventDownToRtmp) {
    avcore::ReportEvent(avcore::kReportKindStream, avcore::kReportDuvDownToRtmp,
                        {{"errCode", std::to_string(fields->value)}});
  }
  AVCORE_LOG(LS_VERBOSE) << "OnEventNotifyReq type=," << fields->event_id
                         << ", throw=" << int{pass};
  return pass;
}

bool EventDelivery::OnCaptureEventNotifyReq(const avcore::PluginMsg& msg,
                                            uint64_t* event_id) {
  const auto* fields = dynamic_cast<const avcore::CaptureEventNotifyReq*>(&msg);
  if (!fields)
    return false;
  const uint64_t code = static_cast<uint64_t>(fields->code);
  bool pass = true;
  // Same hold as for the other event messages, but without the renaming: a code outside the range
  // is dropped and leaves the hold on.
  if (restarting_) {
    pass = EndsRestartHold(code);
    if (pass)
      restarting_ = false;
  }
  AVCORE_LOG(LS_VERBOSE) << "OnCaptureEventNotifyReq type=" << code
                         << " , throw=" << int{pass};
  *event_id = code;
  return pass;
}

// Returns true only when the capture's rate was really changed, and then the application gets
// kEventFpsChanged. An encoder error is logged and reported but raises no event from here.
bool EventDelivery::OnVideoEncoderStateRsp(
    const avcore::PluginMsg& msg,
    uint64_t* event_id,
    avcore::LivePusherCallbackData* data) {
  AVCORE_LOG(LS_INFO) << "VideoEncoderStateRsp";
  const auto* fields = dynamic_cast<const avcore::VideoEncoderStateRsp*>(&msg);
  if (!fields)
    return false;
  // The encoder sends one value with each state: the frame rate it wants
  // with a rate request, the encoder's result with an error.
  const int32_t state = static_cast<int32_t>(fields->code);
  const avcore::LivePusherConfig cfg = host_.config();
  if (state == kVideoEncoderError) {
    AVCORE_LOG(LS_ERROR) << "Video  Encode Error with "
                         << (cfg.videoHardEncoderCodec == 1 ? "H265" : "H264");
    avcore::ReportEvent(avcore::kReportKindStream, "videoEncoderError",
                        {{"errCode", "268447750"},
                         {"encoderErrorRet", std::to_string(fields->value)}});
    return false;
  }
  if (state != kVideoEncoderFpsRequest || fields->value <= 0)
    return false;
  const int32_t target = fields->value;
  AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp dstFps " << target;
  const PluginControls controls = host_.Controls();
  const auto& capture = controls.capture;
  if (!capture)
    return false;
  const int32_t current = capture->GetFrameRate();
  // Starts from the lower of the two rates, so a request never speeds the capture up. Asked for 15
  // while capturing at 20, it sets 13; asked for 25 at 20, it sets 18. The limit applies before
  // the step down: a lowest rate of 3 still gives 1, while 2 changes nothing.
  const int32_t lowest = std::min(target, current);
  const int32_t next = lowest - kFpsStepDown;
  if (lowest < kLowestRequestedFps)
    return false;
  if (const auto& encoder = controls.video_encoder) {
    AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp video_encoder_ Flush";
    encoder->FlushQueue();
  }
  AVCORE_LOG(LS_VERBOSE) << "VideoEncoderStateRsp SetFrameRate dstFps " << next;
  AVCORE_LOG(LS_INFO) << "SetFrameRate " << next;
  capture->SetFrameRate(next);
  *event_id = kEventFpsChanged;
  // The application receives the old rate first, then the new one.
  data->values[0] = current;
  data->values[1] = next;
  if (next < cfg.minFps && !push_.is_paused())
    NotifyEvent(kEventFpsTooLow);
  return true;
}

}  // namespace engine
