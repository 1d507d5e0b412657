// The process's threads as the kernel lists them (the mobile OS's
// task_threads and thread_get_state), usable inside a crash handler.
//
// A thread cannot read another thread's registers here; instead a reserved
// real-time signal goes to every thread at once and each one unwinds its own
// stack into a slot reserved beforehand, while the asking thread waits with
// one deadline for all of them.
#ifndef PLATFORM_CRASH_SUPPORT_TASK_THREADS_H_
#define PLATFORM_CRASH_SUPPORT_TASK_THREADS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Opens /proc/self/task for ListTaskThreads. Call before a crash can happen;
// idempotent.
bool PrepareTaskThreadList();

// Fills `tids` with the kernel ids of the process's threads, in the kernel's
// order, at most `max`. Returns the count, or -1 with errno. Async-signal-safe
// (getdents64 on the descriptor PrepareTaskThreadList opened; a new one after
// a fork).
int ListTaskThreads(pid_t* tids, int max);

// The thread's name ("comm", at most 15 bytes) into `name`, zero-terminated.
// False when it cannot be read. Async-signal-safe.
bool ReadTaskThreadName(pid_t tid, char* name, size_t size);

// The calling thread's kernel id (gettid). Async-signal-safe.
pid_t CurrentKernelThreadId();

// Unwinds the calling thread from the signal context `ucontext` into `out`
// (at most `max` addresses). Returns the count; on 0 `*error` holds an errno
// value. Runs inside the sampling signal's handler.
using SelfUnwindFn = int (*)(const void* ucontext,
                             uintptr_t* out,
                             int max,
                             int* error);

// Largest thread count and frame count per thread a sampling round serves.
inline constexpr int kMaxSampledThreads = 512;
inline constexpr int kMaxSampledFrames = 128;

// Reserves the slots and installs the handler of the sampling signal, which
// runs `unwind`. False (nothing left installed) when the handler cannot be
// set. Installing again only replaces `unwind`.
bool InstallThreadSampler(SelfUnwindFn unwind);
// Restores the signal's previous action; the slots stay reserved.
void UninstallThreadSampler();
// The reserved real-time signal.
int ThreadSamplerSignal();

struct ThreadSample {
  pid_t tid = 0;
  // 0, or why the thread gave no frames: the errno of sending it the signal,
  // ETIMEDOUT when it did not answer before the deadline, or what its own
  // unwind reported.
  int error = 0;
  int count = 0;
  // Into the reserved slots; valid until the next round.
  const uintptr_t* frames = nullptr;
};

// Asks each of the `n` threads to unwind itself and waits for all answers,
// at most `deadline_ms` from the start. `out` gets one sample per thread, in
// the order of `tids`. Threads beyond kMaxSampledThreads get EOVERFLOW.
// Async-signal-safe; one round at a time.
void SampleThreads(const pid_t* tids,
                   int n,
                   ThreadSample* out,
                   int deadline_ms);

}  // namespace platform

#endif  // PLATFORM_CRASH_SUPPORT_TASK_THREADS_H_
