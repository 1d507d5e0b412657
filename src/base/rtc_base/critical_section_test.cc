/*
 * Tests recursion, hand-over and mutual exclusion of the lock with real threads. Seeing whether
 * the lock is held takes a second thread, since the owner can enter again at will.
 */
#include "base/rtc_base/critical_section.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "gtest/gtest.h"

namespace rtc {
namespace {

TEST(CriticalSectionTest, RecursiveEntryNeedsMatchingLeaves) {
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // the owner may always enter again

  auto try_from_other_thread = [&cs] {
    bool got = true;
    std::thread t([&] {
      got = cs.TryEnter();
      if (got)
        cs.Leave();
    });
    // got is read only after the join, so the two threads don't race on it.
    t.join();
    return got;
  };

  cs.Leave();
  cs.Leave();
  EXPECT_FALSE(try_from_other_thread());  // still held once
  cs.Leave();
  EXPECT_TRUE(try_from_other_thread());
}

TEST(CriticalSectionTest, ContendingThreadSleepsAndIsHandedTheLock) {
  CriticalSection cs;
  Event waiter_started(false, false);
  Event waiter_done(false, false);
  std::atomic<bool> entered{false};

  cs.Enter();
  cs.Enter();
  std::thread waiter([&] {
    waiter_started.Set();
    cs.Enter();  // spins, then sleeps on the semaphore
    entered = true;
    cs.Leave();
    waiter_done.Set();
  });
  // The waiter may still be spinning or already be asleep from here on; the checks below hold in
  // both cases.
  ASSERT_TRUE(waiter_started.Wait(10000));
  // Not released by a nested leave.
  cs.Leave();
  EXPECT_FALSE(waiter_done.Wait(50));
  EXPECT_FALSE(entered);
  // If the waiter has announced itself, the lock word drops from 2 to 1 while recursion reaches 0,
  // which signals the semaphore; the remaining 1 becomes the waiter's own hold.
  cs.Leave();
  EXPECT_TRUE(waiter_done.Wait(30000));
  EXPECT_TRUE(entered);
  waiter.join();
}

TEST(CriticalSectionTest, MutualExclusionUnderContention) {
  CriticalSection cs;
  int counter = 0;  // guarded by cs
  constexpr int kThreads = 4;
  constexpr int kIterations = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        CritScope scope(&cs);
        CritScope nested(&cs);
        // A plain int, so lost updates would show as a total below 4 * 2000 = 8000.
        ++counter;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  CritScope scope(&cs);
  EXPECT_EQ(kThreads * kIterations, counter);
}

}  // namespace
}  // namespace rtc
