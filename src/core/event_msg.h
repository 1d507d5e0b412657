// Event messages from plugins and the engine's own notifications to the
// engine's message handler, which passes them to the application.
#ifndef CORE_EVENT_MSG_H_
#define CORE_EVENT_MSG_H_

#include <cstdint>
#include <string>

#include "core/plugin_interface.h"

namespace avcore {

// Media dropped on the push path, values (video before, video after, audio
// before, audio after); the application hears it as lost packets. Audio
// lost for its time or for lack of room is raised as (0, 0, n, 0), with
// the milliseconds of sound in the int64 value where the stage knows them.
inline constexpr uint64_t kEventMediaDropped = 0xf0030907;

class EventMsg : public PluginMsg {
 public:
  EventMsg() : PluginMsg(kPluginMsgEvent) {}
  ~EventMsg() override;
};

// An event with its payload: five int32 values, one int64 value and two
// texts, delivered as they are.
class ExEventMsg : public EventMsg {
 public:
  ExEventMsg(uint64_t event_id,
             int32_t value0,
             int32_t value1,
             int32_t value2,
             int32_t value3,
             int32_t value4,
             int64_t value5,
             std::string text0,
             std::string text1);
  ~ExEventMsg() override;

  uint64_t event_id;
  int32_t values[5];
  int64_t value5;
  std::string text0;
  std::string text1;
};

}  // namespace avcore

#endif  // CORE_EVENT_MSG_H_
