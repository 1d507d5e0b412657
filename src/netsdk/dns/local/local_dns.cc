/*
 * Gives every query its own DnsContext with two references, one held by LocalDns and one by the
 * detached thread in QueryThread. Each side gives up its reference through Release, and whichever
 * is last deletes the context, so neither has to wait for a slow lookup. The context's mutex
 * guards the callback and the count.
 */
#include "netsdk/dns/local/local_dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "netsdk/common/logger.h"

namespace zephnet {

struct DnsContext {
  // Zero-filled, so the at most 1023 bytes that GetIp copies in stay NUL-terminated.
  char host[1024] = {};
  DnsCallback* callback = nullptr;
  std::mutex mutex;
  int32_t refs = 0;
  std::string url;
};

namespace {

// getaddrinfo is safe to call from several threads at once, unlike
// gethostbyname and its shared static result.
bool SystemResolve(const char* host, std::string* ip) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
    return false;
  bool found = false;
  for (addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family != AF_INET)
      continue;
    char text[32];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) {
      *ip = text;
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

std::atomic<HostResolver> g_resolver{&SystemResolve};

void Release(DnsContext* ctx) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ZLOGI("release dns context=%p, ref cnt=%d", static_cast<void*>(ctx),
          ctx->refs);
    ctx->callback = nullptr;
    last = --ctx->refs == 0;
  }
  // The delete comes after the lock's scope has closed, since the mutex lives inside the context.
  if (last)
    delete ctx;
}

void QueryThread(DnsContext* ctx) {
  std::string ip;
  // Looked up without the mutex; otherwise dropping the query would block for as long as the
  // lookup takes.
  const bool ok = g_resolver.load()(ctx->host, &ip);
  {
    // The callback runs with the mutex held, so a Release on another thread waits until it has
    // returned. It must not start a query on the same resolver or destroy it: both would lock this
    // mutex again.
    std::lock_guard<std::mutex> lock(ctx->mutex);
    if (ctx->callback)
      ctx->callback->OnDnsResult(ctx->url, ok ? ip : std::string(),
                                 ok ? kDnsOk : kDnsNoAddress);
  }
  Release(ctx);
}

}  // namespace

std::string DnsHostOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find('/', start);
  if (end == std::string::npos)
    end = url.size();
  const size_t colon = url.find(':', start);
  if (colon != std::string::npos && colon < end)
    end = colon;
  return url.substr(start, std::min<size_t>(end - start, 1023));
}

void LocalDns::SetResolverForTesting(HostResolver resolver) {
  g_resolver = resolver ? resolver : &SystemResolve;
}

LocalDns::~LocalDns() {
  ZLOGI("local dns, free context=%p", static_cast<void*>(context_));
  if (context_)
    Release(context_);
  context_ = nullptr;
}

int LocalDns::GetIp(const std::string& url) {
  if (DnsInterface::GetIp(url) != 0)
    return -1;
  if (context_)
    Release(context_);
  context_ = new DnsContext();
  ZLOGI("ctor dns context=%p", static_cast<void*>(context_));
  const std::string host = DnsHostOf(url);
  memcpy(context_->host, host.data(), host.size());
  context_->callback = callback_;
  context_->url = url;
  // Both references are counted before the thread exists, because it may finish and release its
  // own at once.
  context_->refs = 2;
  try {
    std::thread(&QueryThread, context_).detach();
  } catch (const std::system_error&) {
    // No thread: the query ends here without an answer from the system.
    ZLOGE("thread constructor failed");
    // Only the resolver's reference is left, so this Release frees the context; the pointer is
    // cleared to keep the destructor from releasing it again.
    context_->refs = 1;
    Release(context_);
    context_ = nullptr;
    return -1;
  }
  return 0;
}

}  // namespace zephnet
