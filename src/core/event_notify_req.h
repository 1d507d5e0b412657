// The event message that the capture and output plugins send to the engine
// (message type 11): an event id and two values, the first read as the
// error code of some events.
#ifndef CORE_EVENT_NOTIFY_REQ_H_
#define CORE_EVENT_NOTIFY_REQ_H_

#include <cstdint>

#include "core/plugin_interface.h"

namespace avcore {

class EventNotifyReq : public PluginMsg {
 public:
  EventNotifyReq(int64_t event_id, int32_t value, int32_t value2)
      : PluginMsg(kPluginMsgEventNotifyReq),
        event_id(event_id),
        value(value),
        value2(value2) {}
  ~EventNotifyReq() override;

  int64_t event_id;
  int32_t value;
  int32_t value2;
};

}  // namespace avcore

#endif  // CORE_EVENT_NOTIFY_REQ_H_
