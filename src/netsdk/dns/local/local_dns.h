// The system resolver behind DnsInterface: one detached thread per query.
// A query's context is shared by the resolver and its thread; letting go of
// it (a new query, or the resolver's end) clears its callback under the
// context's mutex, so a late answer is dropped and never reaches a freed
// plugin.
#ifndef NETSDK_DNS_LOCAL_LOCAL_DNS_H_
#define NETSDK_DNS_LOCAL_LOCAL_DNS_H_

#include <string>

#include "netsdk/dns/dns_interface.h"

namespace zephnet {

struct DnsContext;

// Resolves `host` to the dotted text of its first IPv4 address; false when
// there is none. Replaceable by tests, which must not send queries out.
using HostResolver = bool (*)(const char* host, std::string* ip);

// The host part of a URL as the resolver sees it: after the first "://",
// up to the next "/" or an earlier ":", at most 1023 characters.
std::string DnsHostOf(const std::string& url);

class LocalDns : public DnsInterface {
 public:
  LocalDns() = default;
  ~LocalDns() override;
  LocalDns(const LocalDns&) = delete;
  LocalDns& operator=(const LocalDns&) = delete;

  int GetIp(const std::string& url) override;

  // Null restores the system resolver (getaddrinfo, IPv4 only).
  static void SetResolverForTesting(HostResolver resolver);

 private:
  DnsContext* context_ = nullptr;
};

}  // namespace zephnet

#endif  // NETSDK_DNS_LOCAL_LOCAL_DNS_H_
