#include "platform/dispatch/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

thread_local int t_cached_tid = 0;

// After fork() only the forking thread survives, with a new kernel id; this
// handler runs on it in the child.
void ResetTidCacheInChild() {
  t_cached_tid = 0;
}

std::atomic<SchedPriorityRangeFn> g_priority_range_override{nullptr};

}  // namespace

std::string TruncateThreadName(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes)
    return std::string(name);
  size_t cut = kMaxThreadNameBytes;
  // Back off over continuation bytes (10xxxxxx) so that no UTF-8 sequence is
  // split; the sequence's lead byte is dropped with them.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string(name.substr(0, cut));
}

bool SetCurrentThreadName(std::string_view name) {
  std::string cut = TruncateThreadName(name);
  return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

std::string CurrentThreadName() {
  char buf[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof(buf)) != 0)
    return std::string();
  return std::string(buf);
}

int CurrentThreadId() {
  if (t_cached_tid == 0) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, &ResetTidCacheInChild);
      return true;
    }();
    (void)registered;
    t_cached_tid = static_cast<int>(syscall(SYS_gettid));
  }
  return t_cached_tid;
}

SchedPriorityRange QuerySchedPriorityRange(int policy) {
  if (SchedPriorityRangeFn fn =
          g_priority_range_override.load(std::memory_order_acquire)) {
    return fn(policy);
  }
  return {sched_get_priority_min(policy), sched_get_priority_max(policy)};
}

SchedPriorityRangeFn SetSchedPriorityRangeForTesting(SchedPriorityRangeFn fn) {
  return g_priority_range_override.exchange(fn, std::memory_order_acq_rel);
}

}  // namespace platform
