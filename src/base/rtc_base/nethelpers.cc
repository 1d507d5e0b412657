#include "base/rtc_base/nethelpers.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/ref_count.h"
#include "base/rtc_base/ref_counted_object.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/thread.h"

namespace rtc {

AsyncResolverInterface::AsyncResolverInterface() = default;
AsyncResolverInterface::~AsyncResolverInterface() = default;

namespace {

int Lookup(const std::string& hostname,
           int family,
           int flags,
           bool loopback_only,
           std::vector<IPAddress>* addresses) {
  struct addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_flags = flags;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address
  struct addrinfo* result = nullptr;
  int ret = getaddrinfo(hostname.c_str(), nullptr, &hints, &result);
  if (ret != 0)
    return ret;
  for (struct addrinfo* cursor = result; cursor; cursor = cursor->ai_next) {
    if (family == AF_UNSPEC || cursor->ai_family == family) {
      IPAddress ip;
      // The hosts file may give one address twice (glibc answers an IPv4
      // query for a "::1" line with 127.0.0.1).
      if (IPFromAddrInfo(cursor, &ip) && (!loopback_only || IPIsLoopback(ip)) &&
          std::find(addresses->begin(), addresses->end(), ip) ==
              addresses->end())
        addresses->push_back(ip);
    }
  }
  freeaddrinfo(result);
  return addresses->empty() ? EAI_NONAME : 0;
}

}  // namespace

int ResolveHostname(const std::string& hostname,
                    int family,
                    std::vector<IPAddress>* addresses) {
  addresses->clear();
  // AI_ADDRCONFIG leaves out a family the host has no address of, but it
  // does not count loopback addresses: where loopback is all there is (a
  // container, a private network namespace) "localhost" would not resolve.
  // Asked again without it, only loopback answers are kept, as the others
  // could not be reached anyway.
  int ret = Lookup(hostname, family, AI_ADDRCONFIG, false, addresses);
  if (ret == EAI_NONAME || ret == EAI_ADDRFAMILY || ret == EAI_NODATA) {
    addresses->clear();
    if (Lookup(hostname, family, 0, true, addresses) == 0)
      ret = 0;
  }
  return ret;
}

// Only its reference count and its back pointer are shared with the worker;
// the back pointer is read and cleared on the construction thread alone.
class AsyncResolver::Trampoline : public RefCountInterface {
 public:
  explicit Trampoline(AsyncResolver* resolver) : resolver(resolver) {}
  AsyncResolver* resolver;
};

AsyncResolver::AsyncResolver() : construction_thread_(Thread::Current()) {}

AsyncResolver::~AsyncResolver() {
  if (trampoline_)
    trampoline_->resolver = nullptr;
  // Waits for a getaddrinfo in flight; its answer then finds no resolver.
  resolver_queue_.reset();
  trampoline_ = nullptr;
}

void AsyncResolver::Start(const SocketAddress& addr) {
  if (!construction_thread_) {
    // The answer is posted to the asking thread; with none it would be lost
    // (or crash), so refuse instead.
    RTC_LOG(LS_ERROR) << "AsyncResolver::Start without a current thread";
    error_ = EAI_FAIL;
    return;
  }
  resolver_queue_.reset(
      new TaskQueue("AsyncResolverQueue", TaskQueue::Priority::NORMAL));
  addr_ = addr;
  trampoline_ = new RefCountedObject<Trampoline>(this);
  scoped_refptr<Trampoline> trampoline = trampoline_;
  Thread* caller = construction_thread_;
  resolver_queue_->PostTask([trampoline, addr, caller]() {
    std::vector<IPAddress> addresses;
    int error = ResolveHostname(addr.hostname(), addr.family(), &addresses);
    caller->PostFunctor(
        RTC_FROM_HERE_WITH_FUNCTION("operator()"),
        [trampoline, error, addresses = std::move(addresses)]() mutable {
          if (trampoline->resolver)
            trampoline->resolver->ResolveDone(error, std::move(addresses));
        });
  });
}

bool AsyncResolver::GetResolvedAddress(int family, SocketAddress* addr) const {
  if (error_ != 0 || addresses_.empty())
    return false;
  *addr = addr_;
  for (const IPAddress& ip : addresses_) {
    RTC_LOG(LS_INFO) << "GetResolvedAddress family " << family << " ipaddr "
                     << ip.ToString();
    if (family == ip.family()) {
      addr->SetResolvedIP(ip);
      return true;
    }
  }
  return false;
}

int AsyncResolver::GetError() const {
  return error_;
}

void AsyncResolver::Destroy(bool wait) {
  if (wait || !trampoline_) {
    delete this;
    return;
  }
  destroy_called_ = true;
}

void AsyncResolver::ResolveDone(int error, std::vector<IPAddress> addresses) {
  error_ = error;
  addresses_ = std::move(addresses);
  if (destroy_called_) {
    delete this;
    return;
  }
  SignalDone(this);
  if (destroy_called_) {
    delete this;
    return;
  }
  trampoline_ = nullptr;
}

}  // namespace rtc
