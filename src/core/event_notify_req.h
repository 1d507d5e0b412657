// The event message that the capture and output plugins send to the engine
// (message type 11): an event id and two values, the first read as the
// error code of some events.
#ifndef CORE_EVENT_NOTIFY_REQ_H_
#define CORE_EVENT_NOTIFY_REQ_H_

#include <cstdint>
#include <string>
#include <utility>

#include "core/plugin_interface.h"

namespace avcore {

class EventNotifyReq : public PluginMsg {
 public:
  EventNotifyReq(int64_t event_id,
                 int32_t value,
                 int32_t value2,
                 std::string text = std::string())
      : PluginMsg(kPluginMsgEventNotifyReq),
        event_id(event_id),
        value(value),
        value2(value2),
        text(std::move(text)) {}
  ~EventNotifyReq() override;

  int64_t event_id;
  int32_t value;
  int32_t value2;
  // What caused an error event, in words (the host not found, the server's
  // refusal); empty for the others.
  std::string text;
};

}  // namespace avcore

#endif  // CORE_EVENT_NOTIFY_REQ_H_
