// IPv4 and IPv6 addresses as values, and their conversion from getaddrinfo
// results.
#ifndef BASE_RTC_BASE_IPADDRESS_H_
#define BASE_RTC_BASE_IPADDRESS_H_

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace rtc {

class IPAddress {
 public:
  // AF_UNSPEC, all bytes zero.
  IPAddress();
  // AF_INET6: the any address (::); AF_INET: 0.0.0.0; any other family:
  // AF_UNSPEC with all bytes zero.
  explicit IPAddress(int family);
  explicit IPAddress(const in_addr& ip4);
  explicit IPAddress(const in6_addr& ip6);
  // An IPv4 address in host byte order.
  explicit IPAddress(uint32_t ip_in_host_byte_order);
  IPAddress(const IPAddress& other);
  IPAddress& operator=(const IPAddress& other);
  virtual ~IPAddress();

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

  int family() const { return family_; }
  in_addr ipv4_address() const { return u_.ip4; }
  in6_addr ipv6_address() const { return u_.ip6; }

  // The inet_ntop text; empty for AF_UNSPEC or on failure.
  std::string ToString() const;

 private:
  int family_;
  union {
    in_addr ip4;
    in6_addr ip6;
  } u_;
};

// Parses dotted IPv4 or textual IPv6; false (and `out` untouched) otherwise.
bool IPFromString(const std::string& str, IPAddress* out);
// False for a null record or socket address, or a family other than
// AF_INET and AF_INET6.
bool IPFromAddrInfo(const struct addrinfo* info, IPAddress* out);

bool IPIsUnspec(const IPAddress& ip);
// :: or ::ffff:0.0.0.0 for AF_INET6, 0.0.0.0 for AF_INET.
bool IPIsAny(const IPAddress& ip);
// ::1 for AF_INET6, 127.x.x.x for AF_INET.
bool IPIsLoopback(const IPAddress& ip);

}  // namespace rtc

#endif  // BASE_RTC_BASE_IPADDRESS_H_
