/*
 * Constructs and destroys the event messages, moving the texts from the by-value parameters into
 * the message and storing the numbers unchanged.
 */
#include "core/event_msg.h"

#include <utility>

namespace avcore {

EventMsg::~EventMsg() = default;

ExEventMsg::ExEventMsg(uint64_t event_id,
                       int32_t value0,
                       int32_t value1,
                       int32_t value2,
                       int32_t value3,
                       int32_t value4,
                       int64_t value5,
                       std::string text0,
                       std::string text1)
    : event_id(event_id),
      values{value0, value1, value2, value3, value4},
      value5(value5),
      text0(std::move(text0)),
      text1(std::move(text1)) {
  // The EventMsg base has already set kPluginMsgEvent, so the type must be replaced here.
  set_type(kPluginMsgExEvent);
}

ExEventMsg::~ExEventMsg() = default;

}  // namespace avcore
