/*
 * Gathers code addresses in two ways: backtrace walks the calling thread's own stack, and a signal
 * context yields the registers of the code it interrupted. The priming call belongs before any
 * crash, since the first backtrace may load a library and allocate.
 */
#include "platform/crash_support/stack_unwind.h"

#include <execinfo.h>
#include <ucontext.h>

#include <atomic>

namespace platform {

void PrepareStackUnwind() {
  static std::atomic<bool> primed{false};
  if (primed.exchange(true))
    return;
  void* frames[4];
  backtrace(frames, 4);
}

__attribute__((noinline)) int CaptureLiveStack(uintptr_t* out, int max) {
  if (max <= 0)
    return 0;
  void* frames[256];
  // One extra entry makes up for the dropped entry 0: max 10 asks for 11, and the 256-entry buffer
  // caps the result at 255.
  const int want = max + 1 < 256 ? max + 1 : 256;
  int n = backtrace(frames, want);
  // Entry 0 is this function.
  int count = 0;
  for (int i = 1; i < n && count < max; ++i)
    out[count++] = reinterpret_cast<uintptr_t>(frames[i]);
  return count;
}

bool ReadContextRegisters(const void* ucontext, ContextRegisters* regs) {
  if (!ucontext)
    return false;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  regs->pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  regs->fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  regs->sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  return true;
#elif defined(__aarch64__)
  regs->pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  regs->fp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
  regs->sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
  return true;
#else
  (void)uc;
  return false;
#endif
}

}  // namespace platform
