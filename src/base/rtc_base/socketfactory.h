// Makes blocking and non-blocking sockets.
#ifndef BASE_RTC_BASE_SOCKETFACTORY_H_
#define BASE_RTC_BASE_SOCKETFACTORY_H_

#include "base/rtc_base/asyncsocket.h"
#include "base/rtc_base/socket.h"

namespace rtc {

class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  // AF_INET sockets; null on failure. The caller owns the result.
  virtual Socket* CreateSocket(int type) = 0;
  virtual Socket* CreateSocket(int family, int type) = 0;
  virtual AsyncSocket* CreateAsyncSocket(int type) = 0;
  virtual AsyncSocket* CreateAsyncSocket(int family, int type) = 0;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_SOCKETFACTORY_H_
