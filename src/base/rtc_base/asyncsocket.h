// rtc::AsyncSocket: a non-blocking socket that reports readiness through
// signals, emitted on the thread that waits on its socket server.
#ifndef BASE_RTC_BASE_ASYNCSOCKET_H_
#define BASE_RTC_BASE_ASYNCSOCKET_H_

#include "base/rtc_base/sigslot.h"
#include "base/rtc_base/socket.h"

namespace rtc {

class AsyncSocket : public Socket {
 public:
  AsyncSocket() = default;
  ~AsyncSocket() override = default;

  AsyncSocket* Accept(SocketAddress* paddr) override = 0;

  // Read and write may be connected to on one thread while the server emits
  // on another, so they carry their own mutex.
  sigslot::signal1<AsyncSocket*, sigslot::multi_threaded_local> SignalReadEvent;
  sigslot::signal1<AsyncSocket*, sigslot::multi_threaded_local>
      SignalWriteEvent;
  sigslot::signal1<AsyncSocket*> SignalConnectEvent;
  // The error is 0 for an orderly close.
  sigslot::signal2<AsyncSocket*, int> SignalCloseEvent;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_ASYNCSOCKET_H_
