// Reads memory of the own process that may not be mapped, without faulting:
// what a crash handler needs to follow a frame chain it cannot trust (the
// mobile OS's vm_read_overwrite on the own task).
#ifndef PLATFORM_CRASH_SUPPORT_FAULT_SAFE_READ_H_
#define PLATFORM_CRASH_SUPPORT_FAULT_SAFE_READ_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// Opens the fallback pipe (for kernels or sandboxes that refuse
// process_vm_readv). Call before a crash can happen; idempotent.
bool PrepareFaultSafeRead();

// Copies `size` bytes at `address` into `out`: true when all were readable.
// process_vm_readv on the own pid, else write(2) of the bytes into the pipe
// opened by PrepareFaultSafeRead (the kernel answers EFAULT for unmapped
// memory) and reading them back. Async-signal-safe; `size` at most 4096.
bool FaultSafeRead(uintptr_t address, void* out, size_t size);

// Tests only: skip process_vm_readv, so that the pipe path is exercised.
void SetFaultSafeReadPipeOnlyForTesting(bool pipe_only);

}  // namespace platform

#endif  // PLATFORM_CRASH_SUPPORT_FAULT_SAFE_READ_H_
