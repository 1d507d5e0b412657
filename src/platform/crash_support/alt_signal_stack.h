// Alternate signal stacks, so that a crash handler still has a stack to run
// on when the thread it interrupts has overflowed its own.
//
// Every thread the SDK creates puts a ScopedAltSignalStack at the top of its
// entry function; the thread that installs the crash capture calls
// EnsureAltSignalStack. A thread that already has an alternate stack (the
// host's, or a sanitizer's) keeps it.
#ifndef PLATFORM_CRASH_SUPPORT_ALT_SIGNAL_STACK_H_
#define PLATFORM_CRASH_SUPPORT_ALT_SIGNAL_STACK_H_

#include <cstddef>

namespace platform {

// Usable bytes of each stack; a crash report is composed on it (unwinding,
// formatting), so it is far larger than SIGSTKSZ. Pages are committed only
// when touched.
inline constexpr size_t kAltSignalStackSize = 128 * 1024;

class ScopedAltSignalStack {
 public:
  // Gives the calling thread an alternate stack with a guard page below it,
  // unless it has one already.
  ScopedAltSignalStack();
  // Takes away and frees the stack this object installed, if any.
  ~ScopedAltSignalStack();
  ScopedAltSignalStack(const ScopedAltSignalStack&) = delete;
  ScopedAltSignalStack& operator=(const ScopedAltSignalStack&) = delete;

  bool installed() const { return base_ != nullptr; }

 private:
  void* base_ = nullptr;  // the mapping, guard page first
};

// Gives the calling thread an alternate stack that it keeps for its life,
// unless it has one already. False when none could be set up.
bool EnsureAltSignalStack();

// Whether the calling thread has an alternate signal stack.
bool HasAltSignalStack();

}  // namespace platform

#endif  // PLATFORM_CRASH_SUPPORT_ALT_SIGNAL_STACK_H_
