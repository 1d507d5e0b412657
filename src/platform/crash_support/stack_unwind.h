// Reading a thread's stack: the return addresses of the live stack from the
// unwind tables, and the registers a signal context holds.
#ifndef PLATFORM_CRASH_SUPPORT_STACK_UNWIND_H_
#define PLATFORM_CRASH_SUPPORT_STACK_UNWIND_H_

#include <cstdint>

namespace platform {

// Loads and runs the unwinder once, so that its first use inside a crash
// handler neither loads a library nor allocates. Idempotent.
void PrepareStackUnwind();

// Addresses of the calling thread's stack from the unwind tables, innermost
// first: entry 0 is the return address into this function's caller. At
// most `max`.
int CaptureLiveStack(uintptr_t* out, int max);

// The interrupted program counter, frame pointer and stack pointer of a
// signal context (the third argument of an SA_SIGINFO handler). False on a
// processor this code does not know.
struct ContextRegisters {
  uintptr_t pc = 0;
  uintptr_t fp = 0;
  uintptr_t sp = 0;
};
bool ReadContextRegisters(const void* ucontext, ContextRegisters* regs);

}  // namespace platform

#endif  // PLATFORM_CRASH_SUPPORT_STACK_UNWIND_H_
