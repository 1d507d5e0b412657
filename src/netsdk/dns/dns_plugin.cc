/*
 * Runs a two-state machine around a resolver: OnProcessMsg takes it from idle to resolving, and an
 * answer, a time-out or a refused GetIp takes it back and posts the result. The resolver's thread
 * and the message side share state_, deadline_ and trace_id_, which are therefore read and written
 * under mutex_. That lock is released before each PostResult, which takes the same non-recursive
 * mutex again to read the trace id.
 */
#include "netsdk/dns/dns_plugin.h"

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/dns/local/local_dns.h"

namespace zephnet {

DnsPlugin::DnsPlugin(std::unique_ptr<DnsInterface> resolver)
    : resolver_(resolver ? std::move(resolver) : std::make_unique<LocalDns>()) {
  MakeName("DnsPlugin");
  // Must come before the first GetIp, because LocalDns hands its callback to each query as the
  // query starts.
  resolver_->SetCallback(this);
}

DnsPlugin::~DnsPlugin() {
  // Lets go of the running query first, so no answer arrives afterwards.
  resolver_.reset();
}

void DnsPlugin::PostResult(const std::string& url,
                           const std::string& ip,
                           int32_t code) {
  auto msg = std::make_unique<DnsResultMsg>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    msg->trace_id = trace_id_;
  }
  msg->url = url;
  msg->ip = ip;
  msg->code = code;
  PostMsg(std::move(msg), true);
}

void DnsPlugin::OnProcessMsg(Msg* msg) {
  if (!msg)
    return;
  if (msg->msg_id == kMsgDnsTimeoutCheck) {
    CheckTimeout();
    return;
  }
  if (msg->msg_id != kMsgDnsGetIp)
    return;
  auto* m = static_cast<DnsGetIpMsg*>(msg);
  int32_t state;
  {
    // Stored before the busy test: a refused request's trace id is the one
    // the running query's answer will carry.
    std::lock_guard<std::mutex> lock(mutex_);
    trace_id_ = m->trace_id;
    state = state_;
  }
  ZLOGI_T(m->tag(), "dns stat=%d, url=%s", state, m->url.c_str());
  if (state == 1) {
    PostResult("", "", kDnsBusy);
    return;
  }
  {
    // Resolving before the query starts: a fast answer must find it so.
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = ZephnetNowMillis() + m->timeout_ms;
    state_ = 1;
  }
  if (resolver_->GetIp(m->url) != 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = 0;
      deadline_ = 0;
    }
    ZLOGD("GetIp error input");
    PostResult(m->url, "", kDnsRefused);
  }
}

void DnsPlugin::OnTime() {
  CheckTimeout();
}

void DnsPlugin::CheckTimeout() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The deadline itself is still in time: with deadline_ at 12000, a check at 12000 returns and
    // one at 12001 ends the query.
    if (state_ != 1 || ZephnetNowMillis() <= deadline_)
      return;
    state_ = 0;
    deadline_ = 0;
  }
  PostResult("", "", kDnsTimeout);
}

void DnsPlugin::OnDnsResult(const std::string& url,
                            const std::string& ip,
                            int32_t code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Idle means the query has already ended, for instance by time-out; posting again would answer
    // one request twice.
    if (state_ == 0) {
      ZLOGD("callback on Dns result skip");
      return;
    }
    state_ = 0;
    deadline_ = 0;
  }
  PostResult(url, ip, code);
}

}  // namespace zephnet
