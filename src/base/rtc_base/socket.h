// rtc::Socket: the socket operations of the real-time base, over BSD
// sockets. Errors are errno values, read back with GetError.
#ifndef BASE_RTC_BASE_SOCKET_H_
#define BASE_RTC_BASE_SOCKET_H_

#include <errno.h>

#include <cstddef>
#include <cstdint>

#include "base/rtc_base/socketaddress.h"

namespace rtc {

// The errors that mean "not now" rather than "failed".
inline bool IsBlockingError(int e) {
  return (e == EWOULDBLOCK) || (e == EAGAIN) || (e == EINPROGRESS);
}

class Socket {
 public:
  enum ConnState { CS_CLOSED = 0, CS_CONNECTING = 1, CS_CONNECTED = 2 };

  enum Option {
    OPT_DONTFRAGMENT = 0,  // not supported
    OPT_RCVBUF = 1,
    OPT_SNDBUF = 2,
    OPT_NODELAY = 3,
    OPT_DSCP = 5,  // not supported
  };

  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& addr) = 0;
  virtual int Connect(const SocketAddress& addr) = 0;
  virtual int Send(const void* pv, size_t cb) = 0;
  virtual int SendTo(const void* pv, size_t cb, const SocketAddress& addr) = 0;
  // `timestamp` (may be null) receives -1: no receive time is known.
  virtual int Recv(void* pv, size_t cb, int64_t* timestamp) = 0;
  virtual int RecvFrom(void* pv,
                       size_t cb,
                       SocketAddress* paddr,
                       int64_t* timestamp) = 0;
  virtual int Listen(int backlog) = 0;
  virtual Socket* Accept(SocketAddress* paddr) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  bool IsBlocking() const { return IsBlockingError(GetError()); }
  virtual ConnState GetState() const = 0;
  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;

 protected:
  Socket() = default;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_SOCKET_H_
