// Name resolution behind an interface: a resolver takes a URL, resolves its
// host to the first IPv4 address on a thread of its own, and reports
// through a DnsCallback.
#ifndef NETSDK_DNS_DNS_INTERFACE_H_
#define NETSDK_DNS_DNS_INTERFACE_H_

#include <cstdint>
#include <string>

namespace zephnet {

// Result codes of a query.
enum DnsResultCode : int32_t {
  kDnsOk = 0,
  kDnsTimeout = 1,
  kDnsRefused = 2,
  kDnsNoAddress = 3,
  kDnsBusy = 4,
};

class DnsCallback {
 public:
  virtual ~DnsCallback() = default;
  virtual void OnDnsResult(const std::string& url,
                           const std::string& ip,
                           int32_t code) = 0;
};

class DnsInterface {
 public:
  virtual ~DnsInterface() = default;
  // 0 started, -1 refused (URL shorter than 8 characters, or no callback).
  virtual int GetIp(const std::string& url) {
    return url.size() < 8 || !callback_ ? -1 : 0;
  }
  void SetCallback(DnsCallback* callback) { callback_ = callback; }

 protected:
  DnsCallback* callback_ = nullptr;
};

}  // namespace zephnet

#endif  // NETSDK_DNS_DNS_INTERFACE_H_
