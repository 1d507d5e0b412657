// Test support, header only: socket calls whose receive can be held, so a
// transport's I/O thread waits inside it as on a machine that gives the
// thread no time.
#ifndef NETSDK_TRANSPORT_TESTING_HOLDING_RECV_H_
#define NETSDK_TRANSPORT_TESTING_HOLDING_RECV_H_

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "netsdk/transport/socket/socket_transport.h"

namespace zephnet_test {

// While set, a receive waits; `g_in_recv` tells that one has begun.
inline std::atomic<bool> g_hold_recv{false};
inline std::atomic<bool> g_in_recv{false};

inline ssize_t HoldingRecvFrom(int fd,
                               void* buf,
                               size_t len,
                               int flags,
                               sockaddr* addr,
                               socklen_t* addr_len) {
  g_in_recv = true;
  while (g_hold_recv.load())
    usleep(1000);
  return ::recvfrom(fd, buf, len, flags, addr, addr_len);
}

inline const zephnet::SocketCalls kHoldingRecv = {&::sendto, &HoldingRecvFrom,
                                                  &::sendmmsg};

}  // namespace zephnet_test

#endif  // NETSDK_TRANSPORT_TESTING_HOLDING_RECV_H_
