// A network endpoint: an IP address or a host name still to be resolved,
// with a port, and its conversion to and from BSD socket addresses.
#ifndef BASE_RTC_BASE_SOCKETADDRESS_H_
#define BASE_RTC_BASE_SOCKETADDRESS_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/rtc_base/ipaddress.h"

namespace rtc {

class SocketAddress {
 public:
  // Empty host name, AF_UNSPEC address, port 0.
  SocketAddress();
  // `hostname` is either an IP text (the address is then literal) or a name
  // to resolve.
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(const IPAddress& ip, int port);
  SocketAddress(const SocketAddress& other);
  SocketAddress& operator=(const SocketAddress& other);

  void Clear();
  bool IsNil() const;

  // Parses `hostname` as an IP text (literal) or keeps it as a name to
  // resolve, with an AF_UNSPEC address.
  void SetIP(const std::string& hostname);
  // Clears the host name, the literal flag and the scope.
  void SetIP(const IPAddress& ip);
  // Keeps the host name: the result of resolving it.
  void SetResolvedIP(const IPAddress& ip);
  void SetPort(int port);

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ipaddr() const { return ip_; }
  int family() const { return ip_.family(); }
  uint16_t port() const { return port_; }
  int scope_id() const { return scope_id_; }
  void SetScopeID(int id) { scope_id_ = id; }
  bool literal() const { return literal_; }

  // The host name unless the address is literal or has none; otherwise the
  // IP text, in brackets for IPv6.
  std::string HostAsURIString() const;
  // HostAsURIString, ":" and the port.
  std::string ToString() const;

  bool IsAnyIP() const;
  // A loopback IP, or the any address named "localhost".
  bool IsLoopbackIP() const;
  // A host name without an address yet.
  bool IsUnresolvedIP() const;

  bool operator==(const SocketAddress& other) const;
  bool operator!=(const SocketAddress& other) const {
    return !(*this == other);
  }

  // Fills `saddr` (zeroed first) and returns the length used: 16 for IPv4,
  // 28 for IPv6, 0 for other families.
  size_t ToSockAddrStorage(sockaddr_storage* saddr) const;

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_;
  int scope_id_;
  bool literal_;
};

// False for a null `out` or a family other than AF_INET and AF_INET6.
bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr,
                                      SocketAddress* out);

}  // namespace rtc

#endif  // BASE_RTC_BASE_SOCKETADDRESS_H_
