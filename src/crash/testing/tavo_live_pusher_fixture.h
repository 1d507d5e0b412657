// Functions that crash on purpose, in a shared library whose file name holds
// the filter module "TavoLivePusher", so that crash reports see them as the
// SDK's frames. Test use only.
#ifndef CRASH_TESTING_TAVO_LIVE_PUSHER_FIXTURE_H_
#define CRASH_TESTING_TAVO_LIVE_PUSHER_FIXTURE_H_

#include <stddef.h>

extern "C" {

void TavoFixtureNullWrite();
// Maps one page of `path`, truncates the file, then reads the page.
void TavoFixtureTruncatedMapping(const char* path);
int TavoFixtureDivide(int divisor);
void TavoFixtureTrap();
void TavoFixtureBreakpoint();
void TavoFixtureAbort();
int TavoFixtureRecurse(int depth);
void TavoFixtureThrow();
// new char[size]; returns the first byte.
char TavoFixtureAllocate(size_t size);
// Writes one byte to `ready_fd`, then waits for signals forever.
void TavoFixtureWait(int ready_fd);
// Writes one byte to `ready_fd`, then blocks reading `fd` (an idle thread
// of the SDK).
void TavoFixtureIdle(int fd, int ready_fd);
// Calls `fn` (a fault elsewhere, reached through the SDK).
void TavoFixtureCall(void (*fn)());

}  // extern "C"

#endif  // CRASH_TESTING_TAVO_LIVE_PUSHER_FIXTURE_H_
