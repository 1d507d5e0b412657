#include "platform/crash_support/alt_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Maps guard page + stack and makes it the thread's alternate stack.
// Returns the mapping, or null (nothing left behind).
void* InstallNewStack() {
  const size_t guard = PageSize();
  const size_t total = guard + kAltSignalStackSize;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED)
    return nullptr;
  // The stack grows down: an overflow of the handler itself faults on the
  // guard instead of writing into whatever lies below.
  if (mprotect(base, guard, PROT_NONE) != 0) {
    munmap(base, total);
    return nullptr;
  }
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + guard;
  ss.ss_size = kAltSignalStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, total);
    return nullptr;
  }
  return base;
}

}  // namespace

bool HasAltSignalStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0)
    return false;
  return (current.ss_flags & SS_DISABLE) == 0;
}

ScopedAltSignalStack::ScopedAltSignalStack() {
  if (!HasAltSignalStack())
    base_ = InstallNewStack();
}

ScopedAltSignalStack::~ScopedAltSignalStack() {
  if (!base_)
    return;
  stack_t current{};
  // Only take away what is still ours; code in the thread may have replaced
  // it, and that stack is not ours to disable.
  if (sigaltstack(nullptr, &current) == 0 &&
      current.ss_sp == static_cast<char*>(base_) + PageSize() &&
      (current.ss_flags & SS_DISABLE) == 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(base_, PageSize() + kAltSignalStackSize);
}

bool EnsureAltSignalStack() {
  if (HasAltSignalStack())
    return true;
  return InstallNewStack() != nullptr;
}

}  // namespace platform
