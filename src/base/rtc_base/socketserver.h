// rtc::SocketServer: what a message queue sleeps in. Wait blocks until the
// time is up, WakeUp is called, or (with I/O processing) socket readiness
// has been delivered.
#ifndef BASE_RTC_BASE_SOCKETSERVER_H_
#define BASE_RTC_BASE_SOCKETSERVER_H_

#include "base/rtc_base/socketfactory.h"

namespace rtc {

class MessageQueue;

class SocketServer : public SocketFactory {
 public:
  static constexpr int kForever = -1;

  virtual void SetMessageQueue(MessageQueue* queue) {}
  // `cms` milliseconds, or kForever. False on a wait error.
  virtual bool Wait(int cms, bool process_io) = 0;
  // Ends a Wait in progress on another thread; may be called from any
  // thread.
  virtual void WakeUp() = 0;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_SOCKETSERVER_H_
