// Answers the engine's name-resolution requests (601) with exactly one
// result message (603) each, one query at a time, and times a query out
// from its tick or a 602 message.
#ifndef NETSDK_DNS_DNS_PLUGIN_H_
#define NETSDK_DNS_DNS_PLUGIN_H_

#include <memory>
#include <mutex>
#include <string>

#include "netsdk/common/plugin.h"
#include "netsdk/dns/dns_interface.h"

namespace zephnet {

class DnsPlugin : public Plugin, public DnsCallback {
 public:
  // Null: the system resolver (LocalDns).
  explicit DnsPlugin(std::unique_ptr<DnsInterface> resolver = nullptr);
  ~DnsPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;
  // On a resolver thread.
  void OnDnsResult(const std::string& url,
                   const std::string& ip,
                   int32_t code) override;

  int32_t dns_state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  void CheckTimeout();
  void PostResult(const std::string& url, const std::string& ip, int32_t code);

  std::unique_ptr<DnsInterface> resolver_;
  int64_t deadline_ = 0;
  std::mutex mutex_;
  int32_t state_ = 0;  // 0 idle, 1 resolving
  std::string trace_id_;
};

}  // namespace zephnet

#endif  // NETSDK_DNS_DNS_PLUGIN_H_
