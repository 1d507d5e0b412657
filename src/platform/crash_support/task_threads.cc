/*
 * Lists the process's threads and has them record their own stacks. The listing walks
 * /proc/self/task with raw system calls on a descriptor opened ahead of time. For stacks, the
 * sampler must be installed first: a round then marks one slot per target thread, sends each the
 * signal, and polls the slots until the handlers have answered or the deadline passes. Asker and
 * handler meet in the slots, where each slot's state carries the handoff between them.
 */
#include "platform/crash_support/task_threads.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/crash_support/signal_action.h"

namespace platform {
namespace {

std::atomic<int> g_task_fd{-1};
// Process that opened the descriptor; a forked child finds a mismatch with its own getpid() and so
// does not reuse the parent's listing.
std::atomic<pid_t> g_task_fd_pid{0};

// One slot per thread of a round. States: 0 idle, 1 asked, 2 answered.
struct Slot {
  std::atomic<pid_t> tid;
  // Stored with release after the other fields, so a thread that loads 1 or 2 with acquire also
  // sees what was written before it.
  std::atomic<int> state;
  int error;
  int count;
  uintptr_t frames[kMaxSampledFrames];
};

Slot* g_slots = nullptr;  // reserved by the first install, never freed
std::atomic<SelfUnwindFn> g_unwind{nullptr};
std::atomic<bool> g_installed{false};
struct sigaction g_previous_action;

int64_t MonotonicMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Small decimal writer: snprintf is not on the async-signal-safe list.
char* AppendDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    // Digits come out lowest first, 305 as 5, 0, 3, and are copied back in reverse; the do-while
    // makes 0 print one digit.
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0)
    *out++ = digits[--n];
  *out = '\0';
  return out;
}

void OnSampleSignal(int, siginfo_t* info, void* ucontext) {
  // The signal may land between a failed call and the interrupted code's look at errno, so every
  // exit puts the old value back.
  const int saved_errno = errno;
  // Only our own requests: another process could send the same number.
  if (info->si_code != SI_TKILL || info->si_pid != getpid()) {
    errno = saved_errno;
    return;
  }
  const pid_t self = CurrentKernelThreadId();
  Slot* slot = nullptr;
  // Each thread finds its own slot by kernel id; a slot reset to 0 at the end of a round no longer
  // matches.
  for (int i = 0; g_slots && i < kMaxSampledThreads; ++i) {
    if (g_slots[i].tid.load(std::memory_order_acquire) == self &&
        g_slots[i].state.load(std::memory_order_acquire) == 1) {
      slot = &g_slots[i];
      break;
    }
  }
  SelfUnwindFn unwind = g_unwind.load(std::memory_order_acquire);
  if (slot && unwind) {
    int error = 0;
    slot->count = unwind(ucontext, slot->frames, kMaxSampledFrames, &error);
    slot->error = slot->count > 0 ? 0 : error;
    slot->state.store(2, std::memory_order_release);
  }
  errno = saved_errno;
}

}  // namespace

pid_t CurrentKernelThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

bool PrepareTaskThreadList() {
  if (g_task_fd.load(std::memory_order_acquire) >= 0 &&
      g_task_fd_pid.load(std::memory_order_acquire) == getpid()) {
    return true;
  }
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  int old = g_task_fd.exchange(fd, std::memory_order_acq_rel);
  g_task_fd_pid.store(getpid(), std::memory_order_release);
  if (old >= 0)
    close(old);
  return true;
}

int ListTaskThreads(pid_t* tids, int max) {
  int fd = g_task_fd.load(std::memory_order_acquire);
  bool own_fd = false;
  // A descriptor opened before a fork lists the parent's threads.
  if (fd < 0 || g_task_fd_pid.load(std::memory_order_acquire) != getpid()) {
    fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return -1;
    own_fd = true;
  } else if (lseek(fd, 0, SEEK_SET) != 0) {
    return -1;
  }
  int count = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A failure midway keeps the ids already gathered; only one before the first id is reported
      // as -1.
      if (n < 0 && count == 0) {
        if (own_fd)
          close(fd);
        return -1;
      }
      break;
    }
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      memcpy(&reclen, buf + offset + 16, sizeof(reclen));
      const char* name = buf + offset + 19;
      // The "." and ".." entries fail the digit test; ids past `max` are read over but not stored.
      if (name[0] >= '0' && name[0] <= '9' && count < max) {
        pid_t tid = 0;
        for (const char* p = name; *p >= '0' && *p <= '9'; ++p)
          tid = tid * 10 + (*p - '0');
        tids[count++] = tid;
      }
      offset += reclen;
    }
  }
  if (own_fd)
    close(fd);
  return count;
}

bool ReadTaskThreadName(pid_t tid, char* name, size_t size) {
  if (size == 0)
    return false;
  char path[64] = "/proc/self/task/";
  char* end = AppendDecimal(path + strlen(path), tid);
  memcpy(end, "/comm", 6);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  ssize_t n;
  do {
    // One byte is held back so that the terminator fits even when the name fills the buffer.
    n = read(fd, name, size - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0)
    return false;
  if (n > 0 && name[n - 1] == '\n')
    --n;
  name[n] = '\0';
  return true;
}

int ThreadSamplerSignal() {
  // glibc keeps the first real-time signals for itself; SIGRTMIN is the
  // first one left to programs.
  return SIGRTMIN + 5;
}

bool InstallThreadSampler(SelfUnwindFn unwind) {
  if (!g_slots) {
    void* memory =
        mmap(nullptr, sizeof(Slot) * kMaxSampledThreads, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
      return false;
    g_slots = static_cast<Slot*>(memory);  // zero pages: every slot idle
  }
  // Published before the handler goes in, so the first signal already finds a function to run.
  g_unwind.store(unwind, std::memory_order_release);
  if (g_installed.load(std::memory_order_acquire))
    return true;
  struct sigaction action = {};
  action.sa_sigaction = &OnSampleSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (SignalAction(ThreadSamplerSignal(), &action, &g_previous_action) != 0)
    return false;
  g_installed.store(true, std::memory_order_release);
  return true;
}

void UninstallThreadSampler() {
  // The exchange lets one caller restore the saved action; a repeated call finds false and does
  // nothing.
  if (!g_installed.exchange(false, std::memory_order_acq_rel))
    return;
  SignalAction(ThreadSamplerSignal(), &g_previous_action, nullptr);
}

void SampleThreads(const pid_t* tids,
                   int n,
                   ThreadSample* out,
                   int deadline_ms) {
  const pid_t pid = getpid();
  const int signo = ThreadSamplerSignal();
  const bool ready = g_slots && g_installed.load(std::memory_order_acquire);
  int asked = 0;
  for (int i = 0; i < n; ++i) {
    out[i] = ThreadSample();
    out[i].tid = tids[i];
    // With 600 ids, indexes 512 to 599 get EOVERFLOW and no signal.
    if (!ready || i >= kMaxSampledThreads) {
      out[i].error = ready ? EOVERFLOW : ENOTSUP;
      continue;
    }
    Slot& slot = g_slots[i];
    slot.count = 0;
    slot.error = 0;
    slot.tid.store(tids[i], std::memory_order_release);
    // Marked as asked before the signal goes out, because the target may run its handler before
    // tgkill even returns.
    slot.state.store(1, std::memory_order_release);
    if (syscall(SYS_tgkill, pid, tids[i], signo) != 0) {
      out[i].error = errno;
      // An unsent request must not stay at 1, or the wait below would run to the deadline for an
      // answer that cannot come.
      slot.state.store(0, std::memory_order_release);
      slot.tid.store(0, std::memory_order_release);
      continue;
    }
    ++asked;
  }
  const int64_t deadline = MonotonicMillis() + deadline_ms;
  const int served = n < kMaxSampledThreads ? n : kMaxSampledThreads;
  for (;;) {
    int pending = 0;
    for (int i = 0; ready && i < served; ++i) {
      if (g_slots[i].state.load(std::memory_order_acquire) == 1)
        ++pending;
    }
    // Checked before sleeping, so a round with nothing pending ends at once, and a `deadline_ms`
    // of 0 still gets one look.
    if (pending == 0 || MonotonicMillis() >= deadline)
      break;
    struct timespec pause = {0, 1000000};  // 1 ms
    nanosleep(&pause, nullptr);
  }
  for (int i = 0; ready && i < served; ++i) {
    Slot& slot = g_slots[i];
    if (out[i].error != 0)
      continue;
    if (slot.state.load(std::memory_order_acquire) == 2) {
      out[i].error = slot.error;
      out[i].count = slot.count;
      out[i].frames = slot.frames;
    } else {
      out[i].error = ETIMEDOUT;
    }
    // A late answer finds no asked slot and leaves it alone.
    slot.state.store(0, std::memory_order_release);
    slot.tid.store(0, std::memory_order_release);
  }
  (void)asked;
}

}  // namespace platform
