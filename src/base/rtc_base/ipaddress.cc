/*
 * Holds an address as a family tag plus a union of the two binary forms, both in network byte
 * order. The tag decides which union member comparison, printing and the predicates read. The
 * parsing and getaddrinfo helpers build a temporary address and assign it to the output only once
 * they have succeeded.
 */
#include "base/rtc_base/ipaddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace rtc {

IPAddress::IPAddress() : family_(AF_UNSPEC) {
  std::memset(&u_, 0, sizeof(u_));
}

IPAddress::IPAddress(int family) : IPAddress() {
  if (family == AF_INET || family == AF_INET6)
    family_ = family;  // the any address of that family is all zeros
}

IPAddress::IPAddress(const in_addr& ip4) : IPAddress() {
  family_ = AF_INET;
  u_.ip4 = ip4;
}

IPAddress::IPAddress(const in6_addr& ip6) : IPAddress() {
  family_ = AF_INET6;
  u_.ip6 = ip6;
}

IPAddress::IPAddress(uint32_t ip_in_host_byte_order) : IPAddress() {
  family_ = AF_INET;
  u_.ip4.s_addr = htonl(ip_in_host_byte_order);
}

// Copies the whole union, so the bytes of either family come across without a look at the tag.
IPAddress::IPAddress(const IPAddress& other) : family_(other.family_) {
  std::memcpy(&u_, &other.u_, sizeof(u_));
}

IPAddress& IPAddress::operator=(const IPAddress& other) {
  family_ = other.family_;
  std::memcpy(&u_, &other.u_, sizeof(u_));
  return *this;
}

IPAddress::~IPAddress() = default;

bool IPAddress::operator==(const IPAddress& other) const {
  if (family_ != other.family_)
    return false;
  if (family_ == AF_UNSPEC)
    return true;
  if (family_ == AF_INET)
    return std::memcmp(&u_.ip4, &other.u_.ip4, sizeof(u_.ip4)) == 0;
  if (family_ == AF_INET6)
    return std::memcmp(&u_.ip6, &other.u_.ip6, sizeof(u_.ip6)) == 0;
  return false;
}

std::string IPAddress::ToString() const {
  if (family_ != AF_INET && family_ != AF_INET6)
    return std::string();
  // INET6_ADDRSTRLEN counts the terminating null and exceeds the longest IPv4 text, so one buffer
  // serves both families.
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* src = family_ == AF_INET ? static_cast<const void*>(&u_.ip4)
                                       : static_cast<const void*>(&u_.ip6);
  if (!inet_ntop(family_, src, buf, sizeof(buf)))
    return std::string();
  return std::string(buf);
}

bool IPFromString(const std::string& str, IPAddress* out) {
  if (!out)
    return false;
  in_addr a4;
  if (inet_pton(AF_INET, str.c_str(), &a4) == 1) {
    *out = IPAddress(a4);
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, str.c_str(), &a6) == 1) {
    *out = IPAddress(a6);
    return true;
  }
  return false;
}

bool IPFromAddrInfo(const struct addrinfo* info, IPAddress* out) {
  if (!info || !info->ai_addr)
    return false;
  // The family must be known before the cast, since it tells which socket address structure the
  // pointer really refers to.
  if (info->ai_addr->sa_family == AF_INET) {
    const sockaddr_in* addr =
        reinterpret_cast<const sockaddr_in*>(info->ai_addr);
    *out = IPAddress(addr->sin_addr);
    return true;
  }
  if (info->ai_addr->sa_family == AF_INET6) {
    const sockaddr_in6* addr =
        reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
    *out = IPAddress(addr->sin6_addr);
    return true;
  }
  return false;
}

bool IPIsUnspec(const IPAddress& ip) {
  return ip.family() == AF_UNSPEC;
}

bool IPIsAny(const IPAddress& ip) {
  if (ip.family() == AF_INET)
    return ip.ipv4_address().s_addr == INADDR_ANY;
  if (ip.family() == AF_INET6) {
    const in6_addr a = ip.ipv6_address();
    // The IPv4 any address in mapped form, with 0xff in bytes 10 and 11. IN6_IS_ADDR_UNSPECIFIED
    // accepts only sixteen zero bytes, so this form needs its own comparison.
    static const unsigned char kMappedAny[16] = {0, 0, 0,    0,    0, 0, 0, 0,
                                                 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return IN6_IS_ADDR_UNSPECIFIED(&a) ||
           std::memcmp(&a, kMappedAny, sizeof(kMappedAny)) == 0;
  }
  return false;
}

bool IPIsLoopback(const IPAddress& ip) {
  if (ip.family() == AF_INET)
    return (ntohl(ip.ipv4_address().s_addr) >> 24) == 127;
  if (ip.family() == AF_INET6) {
    const in6_addr a = ip.ipv6_address();
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

}  // namespace rtc
