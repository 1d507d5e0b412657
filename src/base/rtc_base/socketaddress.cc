/*
 * Holds a network endpoint as an optional host name, an IP address, a port and an IPv6 scope, and
 * converts it to and from the socket API's structures. A host text that parses as an IP is marked
 * literal; any other name stays unresolved until SetResolvedIP supplies its address. Printing and
 * comparison depend on which of these states the address is in.
 */
#include "base/rtc_base/socketaddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace rtc {

SocketAddress::SocketAddress() {
  Clear();
}

SocketAddress::SocketAddress(const std::string& hostname, int port) {
  Clear();
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) {
  Clear();
  SetIP(ip);
  SetPort(port);
}

SocketAddress::SocketAddress(const SocketAddress& other) = default;
SocketAddress& SocketAddress::operator=(const SocketAddress& other) = default;

void SocketAddress::Clear() {
  hostname_.clear();
  literal_ = false;
  ip_ = IPAddress();
  port_ = 0;
  scope_id_ = 0;
}

bool SocketAddress::IsNil() const {
  return hostname_.empty() && IPIsUnspec(ip_) && port_ == 0;
}

void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  literal_ = IPFromString(hostname, &ip_);
  // Drops any address from an earlier call, so a new name counts as unresolved.
  if (!literal_)
    ip_ = IPAddress();
  scope_id_ = 0;
}

void SocketAddress::SetIP(const IPAddress& ip) {
  hostname_.clear();
  literal_ = false;
  ip_ = ip;
  scope_id_ = 0;
}

// Keeps the host name, so the address still prints as that name after it is resolved.
void SocketAddress::SetResolvedIP(const IPAddress& ip) {
  ip_ = ip;
  scope_id_ = 0;
}

void SocketAddress::SetPort(int port) {
  // Only the low 16 bits are kept: 65537 would become port 1.
  port_ = static_cast<uint16_t>(port);
}

std::string SocketAddress::HostAsURIString() const {
  if (!literal_ && !hostname_.empty())
    return hostname_;
  // Brackets keep the colons of the address apart from the one before the port, as in "[::1]:80".
  if (ip_.family() == AF_INET6)
    return "[" + ip_.ToString() + "]";
  return ip_.ToString();
}

std::string SocketAddress::ToString() const {
  return HostAsURIString() + ":" + std::to_string(port_);
}

bool SocketAddress::IsAnyIP() const {
  return IPIsAny(ip_);
}

bool SocketAddress::IsLoopbackIP() const {
  return IPIsLoopback(ip_) || (IPIsAny(ip_) && hostname_ == "localhost");
}

bool SocketAddress::IsUnresolvedIP() const {
  return IPIsUnspec(ip_) && !literal_ && !hostname_.empty();
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (port_ != other.port_)
    return false;
  if (IsUnresolvedIP() || other.IsUnresolvedIP())
    return hostname_ == other.hostname_;
  return ip_ == other.ip_;
}

size_t SocketAddress::ToSockAddrStorage(sockaddr_storage* saddr) const {
  // Clears the fields that are not set below, such as the IPv6 flow information.
  std::memset(saddr, 0, sizeof(*saddr));
  saddr->ss_family = static_cast<sa_family_t>(ip_.family());
  if (ip_.family() == AF_INET) {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(saddr);
    a->sin_addr = ip_.ipv4_address();
    a->sin_port = htons(port_);
    return sizeof(sockaddr_in);
  }
  if (ip_.family() == AF_INET6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(saddr);
    a->sin6_addr = ip_.ipv6_address();
    a->sin6_port = htons(port_);
    a->sin6_scope_id = static_cast<uint32_t>(scope_id_);
    return sizeof(sockaddr_in6);
  }
  // No IP to convert, as with an unresolved name; callers must take 0 as "no usable address".
  return 0;
}

bool SocketAddressFromSockAddrStorage(const sockaddr_storage& saddr,
                                      SocketAddress* out) {
  if (!out)
    return false;
  if (saddr.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&saddr);
    *out = SocketAddress(IPAddress(a->sin_addr), ntohs(a->sin_port));
    return true;
  }
  if (saddr.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&saddr);
    *out = SocketAddress(IPAddress(a->sin6_addr), ntohs(a->sin6_port));
    // Has to follow the assignment, because the constructor resets the scope to 0.
    out->SetScopeID(static_cast<int>(a->sin6_scope_id));
    return true;
  }
  return false;
}

}  // namespace rtc
