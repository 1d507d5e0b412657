/*
 * Both ends of a relay use IPv4 loopback addresses: a listener whose port the kernel picks, and an
 * outgoing connection to a port the caller names.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

int ListenOnLoopback(int receive_buffer, int backlog, int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Set on the listener before listen, so that connections are accepted with this size already in
  // place.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer,
             sizeof(receive_buffer));
  // Port 0 asks the kernel for a free port; getsockname then writes the chosen one back into addr.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  // The caller owns the descriptor from here and must close it.
  return fd;
}

bool ConnectToLoopback(int fd, int port) {
  const sockaddr_in addr = Loopback(port);
  return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) ==
         0;
}

}  // namespace test
