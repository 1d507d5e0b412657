#include "crash/testing/tavo_live_pusher_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

// Each function keeps its own frame (no inlining, no tail calls), so that
// the crashing frame is the fixture's own.
#define FIXTURE extern "C" __attribute__((noinline, visibility("default")))

namespace {
volatile int g_sink;
// TavoFixtureAllocate's block: a store the compiler must keep, so an
// optimised build cannot drop the new/delete pair and the failure with it.
char* volatile g_block;
}  // namespace

FIXTURE void TavoFixtureNullWrite() {
  *static_cast<volatile int*>(nullptr) = 1;
  g_sink = 1;
}

FIXTURE void TavoFixtureTruncatedMapping(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0)
    abort();
  auto* page = static_cast<volatile char*>(
      mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0)
    abort();
  g_sink = page[0];
  g_sink = 2;
}

FIXTURE int TavoFixtureDivide(int divisor) {
  volatile int dividend = 1;
  int result = dividend / divisor;
  g_sink = result;
  return result;
}

FIXTURE void TavoFixtureTrap() {
  __builtin_trap();
}

FIXTURE void TavoFixtureBreakpoint() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#else
  raise(SIGTRAP);
#endif
  g_sink = 3;
}

FIXTURE void TavoFixtureAbort() {
  abort();
}

FIXTURE int TavoFixtureRecurse(int depth) {
  if (depth < 0)
    return 0;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  int below = TavoFixtureRecurse(depth + 1);
  return below + frame[0];
}

FIXTURE void TavoFixtureThrow() {
  throw std::runtime_error("boom");
}

FIXTURE char TavoFixtureAllocate(size_t size) {
  g_block = new char[size];
  g_block[0] = 1;
  char first = g_block[0];
  delete[] g_block;
  return first;
}

FIXTURE void TavoFixtureWait(int ready_fd) {
  char ready = 'r';
  if (write(ready_fd, &ready, 1) != 1)
    abort();
  for (;;)
    pause();
}

FIXTURE void TavoFixtureIdle(int fd, int ready_fd) {
  char byte = 'i';
  if (write(ready_fd, &byte, 1) != 1)
    abort();
  while (read(fd, &byte, 1) != 0) {
  }
  g_sink = 4;
}

FIXTURE void TavoFixtureCall(void (*fn)()) {
  fn();
  g_sink = 5;
}
