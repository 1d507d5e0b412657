/*
 * Copies possibly unmapped memory by letting the kernel do the access, so that a bad address comes
 * back as an error instead of a signal. FaultSafeRead tries process_vm_readv first and turns to a
 * process-wide pipe once that call has been refused. The pipe must have been opened by
 * PrepareFaultSafeRead beforehand, otherwise the fallback just fails. Descriptors and flags are
 * atomics shared by all threads.
 */
#include "platform/crash_support/fault_safe_read.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
// Set at the first refusal and not cleared again, so later reads go straight to the pipe.
std::atomic<bool> g_vm_readv_refused{false};
std::atomic<bool> g_pipe_only{false};
// The pipe carries one read at a time; threads unwinding themselves at a
// crash may use it together.
std::atomic_flag g_pipe_busy = ATOMIC_FLAG_INIT;

bool ReadThroughPipe(uintptr_t address, void* out, size_t size) {
  const int rfd = g_pipe_read.load(std::memory_order_acquire);
  const int wfd = g_pipe_write.load(std::memory_order_acquire);
  if (rfd < 0 || wfd < 0)
    return false;
  while (g_pipe_busy.test_and_set(std::memory_order_acquire)) {
  }
  bool ok = false;
  ssize_t written;
  do {
    written = write(wfd, reinterpret_cast<const void*>(address), size);
  } while (written < 0 && errno == EINTR);
  // Only a full write counts. The bytes are then read back until all have arrived, which leaves
  // the pipe empty for the next caller.
  if (written == static_cast<ssize_t>(size)) {
    size_t got = 0;
    while (got < size) {
      ssize_t n = read(rfd, static_cast<char*>(out) + got, size - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
    ok = got == size;
  } else if (written > 0) {
    // Partly readable: drain what got in so the next read starts clean.
    char sink[64];
    ssize_t left = written;
    while (left > 0) {
      ssize_t n = read(rfd, sink, left < 64 ? left : 64);
      if (n <= 0)
        break;
      left -= n;
    }
  }
  g_pipe_busy.clear(std::memory_order_release);
  return ok;
}

}  // namespace

bool PrepareFaultSafeRead() {
  if (g_pipe_read.load(std::memory_order_acquire) >= 0)
    return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return false;
  int expected = -1;
  // The read end decides which of two racing threads wins; the loser closes its own pair and still
  // reports success.
  if (!g_pipe_read.compare_exchange_strong(expected, fds[0])) {
    close(fds[0]);
    close(fds[1]);
    return true;
  }
  g_pipe_write.store(fds[1], std::memory_order_release);
  return true;
}

bool FaultSafeRead(uintptr_t address, void* out, size_t size) {
  if (size == 0)
    return true;
  // 4096 bytes fit into an empty pipe, so the write need not wait for a reader.
  if (size > 4096 || address == 0)
    return false;
  if (!g_pipe_only.load(std::memory_order_relaxed) &&
      !g_vm_readv_refused.load(std::memory_order_relaxed)) {
    struct iovec local = {out, size};
    struct iovec remote = {reinterpret_cast<void*>(address), size};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(size))
      return true;
    // A short count or EFAULT is a final answer about the memory, so the pipe is not tried.
    if (n >= 0 || errno == EFAULT)
      return false;
    // EPERM or ENOSYS: a sandbox forbids it; the pipe works everywhere.
    g_vm_readv_refused.store(true, std::memory_order_relaxed);
  }
  return ReadThroughPipe(address, out, size);
}

void SetFaultSafeReadPipeOnlyForTesting(bool pipe_only) {
  g_pipe_only.store(pipe_only, std::memory_order_relaxed);
}

}  // namespace platform
