// Addresses and the message base of the network SDK's plugin framework.
// Plugins talk only by posting heap messages through the dispatcher; once
// posted, a message belongs to the framework, which destroys it exactly once
// (refused, dropped, handled, flushed or left behind when a thread ends).
#ifndef NETSDK_COMMON_MSG_H_
#define NETSDK_COMMON_MSG_H_

#include <cstdint>
#include <memory>
#include <string>

namespace rtc {
class Event;
}

namespace zephnet {

// Where a message goes. Every plugin keeps type all bits set; the id comes
// from registration and the name from the plugin class (MakeName).
struct ServiceAddr {
  static constexpr uint32_t kAnyType = 0xFFFFFFFFu;

  uint32_t type = kAnyType;
  int32_t id = -1;
  std::string name;

  bool operator==(const ServiceAddr& other) const {
    return type == other.type && id == other.id && name == other.name;
  }
  bool operator!=(const ServiceAddr& other) const { return !(*this == other); }
};

// Ids the framework itself reserves.
enum FrameworkMsgId : int32_t {
  kMsgIdStop = 1,           // stop one plugin's share of its thread
  kMsgIdPluginReset = 3,    // PluginResetMsg; reaches OnProcessMsg
  kMsgIdWaitProcessed = 4,  // wait-processed marker; never handled
};

// The trace-id part of every message: the tag of the stream or request the
// message belongs to, used as the tag of the handler's log lines.
class InvokeBassInner {
 public:
  InvokeBassInner() = default;
  explicit InvokeBassInner(std::string trace) : trace_id(std::move(trace)) {}
  virtual ~InvokeBassInner() = default;

  std::string trace_id;
};

class Msg : public InvokeBassInner {
 public:
  explicit Msg(int32_t id, bool may_discard = false)
      : msg_id(id), discardable(may_discard) {}
  Msg(int32_t id, bool may_discard, std::string trace)
      : InvokeBassInner(std::move(trace)),
        msg_id(id),
        discardable(may_discard) {}
  ~Msg() override = default;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  // The trace id as a log tag.
  const char* tag() const { return trace_id.c_str(); }

  int32_t msg_id;
  // Media: refused while media posting is off, dropped when the destination
  // queue is over its limit, removed by ClearMsgAllowedDiscard.
  bool discardable;
};

// Id 3: every plugin resets its state.
class PluginResetMsg : public Msg {
 public:
  PluginResetMsg() : Msg(kMsgIdPluginReset) {}
};

// Id 4. Releases its waiter when it goes away, whether the thread reached it
// or threw it away, so a waiter can never be left hanging.
class WaitProcessedMsg : public Msg {
 public:
  explicit WaitProcessedMsg(std::shared_ptr<rtc::Event> done);
  ~WaitProcessedMsg() override;

 private:
  std::shared_ptr<rtc::Event> done_;
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_MSG_H_
