/*
 * Tests the event's two reset modes, its wake-up across threads and its deadline arithmetic, then
 * the webrtc event and lock wrappers. A wait of 0 ms polls the flag, which is tested before any
 * waiting, so a set event succeeds at once.
 */
#include "base/rtc_base/event.h"

#include <memory>
#include <thread>

#include "base/system_wrappers/event_wrapper.h"
#include "base/system_wrappers/rw_lock_wrapper.h"
#include "gtest/gtest.h"

namespace rtc {
namespace {

TEST(EventTest, AutomaticResetIsConsumedByOneWait) {
  Event event(false, false);
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  Event event(true, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, WakesAWaiterOnAnotherThread) {
  Event event(false, false);
  std::thread t([&] { event.Set(); });
  // Set may run before this wait begins; the flag stays up until consumed, so the wake-up isn't
  // lost.
  EXPECT_TRUE(event.Wait(Event::kForever));
  t.join();
}

TEST(EventTest, DeadlineCarriesIntoSeconds) {
  struct Case {
    timespec now;
    int ms;
    timespec expected;
  };
  // In the first case 999999000 + 999000000 ns passes one second, so 1 is carried and 998999000
  // remains; the third lands on exactly one second, which must carry too and leave 0.
  const Case kCases[] = {
      {{100, 999999000}, 999, {101, 998999000}},
      {{100, 0}, 1500, {101, 500000000}},
      {{100, 500000000}, 500, {101, 0}},
      {{7, 1}, 0, {7, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    timespec d = Event::Deadline(c.now, c.ms);
    EXPECT_EQ(c.expected.tv_sec, d.tv_sec);
    EXPECT_EQ(c.expected.tv_nsec, d.tv_nsec);
  }
}

TEST(EventWrapperTest, ReportsTimeoutAndSignal) {
  std::unique_ptr<webrtc::EventWrapper> event(webrtc::EventWrapper::Create());
  EXPECT_EQ(webrtc::kEventTimeout, event->Wait(1));
  EXPECT_TRUE(event->Set());
  EXPECT_EQ(webrtc::kEventSignaled, event->Wait(WEBRTC_EVENT_INFINITE));
}

TEST(RWLockWrapperTest, SharedHoldersCoexist) {
  std::unique_ptr<webrtc::RWLockWrapper> lock(
      webrtc::RWLockWrapper::CreateRWLock());
  ASSERT_TRUE(lock);
  lock->AcquireLockShared();
  // The second shared hold has to be granted while the first is still open.
  lock->AcquireLockShared();
  lock->ReleaseLockShared();
  lock->ReleaseLockShared();
  lock->AcquireLockExclusive();
  lock->ReleaseLockExclusive();
}

}  // namespace
}  // namespace rtc
