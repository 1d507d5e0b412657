// Asynchronous host-name resolution: getaddrinfo runs on a worker task
// queue and the result is reported on the thread that asked.
#ifndef BASE_RTC_BASE_NETHELPERS_H_
#define BASE_RTC_BASE_NETHELPERS_H_

#include <memory>
#include <vector>

#include "base/rtc_base/ipaddress.h"
#include "base/rtc_base/scoped_refptr.h"
#include "base/rtc_base/sigslot.h"
#include "base/rtc_base/socketaddress.h"

namespace rtc {

class TaskQueue;
class Thread;

class AsyncResolverInterface {
 public:
  AsyncResolverInterface();
  virtual ~AsyncResolverInterface();

  virtual void Start(const SocketAddress& addr) = 0;
  // The address asked for with the first resolved IP of `family`; false
  // when the resolution failed or gave none of that family.
  virtual bool GetResolvedAddress(int family, SocketAddress* addr) const = 0;
  // 0 on success, the getaddrinfo error, or -1 while nothing has finished.
  virtual int GetError() const = 0;
  // Deletes the resolver: now when `wait` is true or nothing is in flight,
  // otherwise when the answer arrives (it is then not signalled).
  virtual void Destroy(bool wait) = 0;

  // The first IPv4 result, or an empty address.
  SocketAddress address() const {
    SocketAddress addr;
    GetResolvedAddress(AF_INET, &addr);
    return addr;
  }

  // Emitted on the thread that made the resolver.
  sigslot::signal1<AsyncResolverInterface*> SignalDone;
};

// The getaddrinfo results for `hostname` of `family` (AF_UNSPEC: any), in
// their order. Returns 0 or the getaddrinfo error.
int ResolveHostname(const std::string& hostname,
                    int family,
                    std::vector<IPAddress>* addresses);

class AsyncResolver : public AsyncResolverInterface {
 public:
  // Must be made on a thread with a current rtc::Thread, which receives the
  // result; without one Start fails at once.
  AsyncResolver();

  void Start(const SocketAddress& addr) override;
  bool GetResolvedAddress(int family, SocketAddress* addr) const override;
  int GetError() const override;
  void Destroy(bool wait) override;

  const std::vector<IPAddress>& addresses() const { return addresses_; }

 private:
  class Trampoline;

  ~AsyncResolver() override;
  void ResolveDone(int error, std::vector<IPAddress> addresses);

  // The link from the worker's answer back to this object; cleared when the
  // object goes, so a late answer finds nobody.
  scoped_refptr<Trampoline> trampoline_;
  Thread* const construction_thread_;
  bool destroy_called_ = false;
  std::unique_ptr<TaskQueue> resolver_queue_;
  SocketAddress addr_;
  std::vector<IPAddress> addresses_;
  int error_ = -1;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_NETHELPERS_H_
