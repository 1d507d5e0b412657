/*
 * Exercises serial queues on real worker threads: submission order, delays, release, per-queue
 * keys, priority tags, time arithmetic and a replaced clock. Work functions get raw pointers,
 * often to objects on the test's stack, which must stay alive until the worker is done with them;
 * a dispatch_sync_f, a promise or the joining release marks that point. Gate holds the worker
 * while several submissions pile up, so the resulting order does not depend on thread timing.
 * Record appends to a mutex-guarded Log, which the test then compares with the expected sequence.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/thread.h"

namespace platform {
namespace {

// Bounds the waits on futures, so that a queue which never runs its work fails the test instead of
// hanging it.
constexpr auto kTimeout = std::chrono::seconds(10);

// Records the order in which work ran; shared by the worker and the test.
struct Log {
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(s);
  }
  // Returns a copy made under the lock, so the caller can compare it while the worker may still be
  // adding.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// Argument of Record. `ran_at` is a plain field written on the worker, so a test reads it only
// after a future has shown that the work ran.
struct Entry {
  Log* log;
  std::string text;
  dispatch_time_t due = 0;
  dispatch_time_t ran_at = 0;
};

void Record(void* arg) {
  auto* e = static_cast<Entry*>(arg);
  // Stamped with the clock the queue's timers use, so it can be compared directly with `due`.
  e->ran_at = dispatch_time(DISPATCH_TIME_NOW, 0);
  e->log->Add(e->text);
}

// Holds the worker until the test opens the gate.
struct Gate {
  std::promise<void> open;
  // Taken once when the Gate is built, because get_future() may be called a single time per
  // promise.
  std::shared_future<void> opened = open.get_future().share();
};

void WaitGate(void* arg) {
  static_cast<Gate*>(arg)->opened.wait();
}

void Noop(void*) {}

TEST(DispatchQueueTest, AsyncRunsInOrderOnThreadNamedAfterLabel) {
  dispatch_queue_t q =
      dispatch_queue_create("rqse_call_worker_queue", DISPATCH_QUEUE_SERIAL);
  ASSERT_NE(nullptr, q);
  EXPECT_STREQ("rqse_call_worker_queue", dispatch_queue_get_label(q));
  Log log;
  std::vector<Entry> entries;
  entries.reserve(100);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    entries.push_back({&log, std::to_string(i)});
    expected.push_back(std::to_string(i));
  }
  // Addresses are handed out only once the vector is full; growing it later could move entries the
  // worker still has to read.
  for (auto& e : entries)
    dispatch_async_f(q, &e, &Record);
  std::string name;
  // Doubles as a barrier: it runs behind the 100 records, so the log is complete when it returns.
  dispatch_sync_f(q, &name, [](void* arg) {
    *static_cast<std::string*>(arg) = CurrentThreadName();
  });
  EXPECT_EQ(expected, log.Get());
  // The label has 22 characters and comes back whole from the getter, but the thread name keeps
  // the first 15.
  EXPECT_EQ("rqse_call_worke", name);
  dispatch_release(q);
}

TEST(DispatchQueueTest, DelayedWorkRunsByDueTimeThenSubmissionOrder) {
  dispatch_queue_t q = dispatch_queue_create("delays", DISPATCH_QUEUE_SERIAL);
  Log log;
  // One base for all the due times, so the gaps between them are exact however long the
  // submissions take.
  const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
  const dispatch_time_t shared = dispatch_time(now, 20 * NSEC_PER_MSEC);
  Entry a{&log, "a", dispatch_time(now, 40 * NSEC_PER_MSEC)};
  Entry b{&log, "b", dispatch_time(now, 5 * NSEC_PER_MSEC)};
  Entry c{&log, "c", shared};
  Entry d{&log, "d", shared};
  // Submitted with due times of 40, 20, 20 and 5 ms, so b must overtake the others, and c precedes
  // d only through the tie-break on submission order.
  for (Entry* e : {&a, &c, &d, &b})
    dispatch_after_f(e->due, q, e, &Record);

  std::promise<void> done;
  // Due 20 ms after the latest entry, so once this promise is set the four records have run.
  dispatch_after_f(
      dispatch_time(now, 60 * NSEC_PER_MSEC), q, &done,
      [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); });
  ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kTimeout));
  EXPECT_EQ((std::vector<std::string>{"b", "c", "d", "a"}), log.Get());
  for (Entry* e : {&a, &b, &c, &d}) {
    SCOPED_TRACE(e->text);
    EXPECT_GE(e->ran_at, e->due);
  }
  dispatch_release(q);
}

TEST(DispatchQueueTest, AfterNowQueuesInSubmissionOrder) {
  dispatch_queue_t q = dispatch_queue_create("due", DISPATCH_QUEUE_SERIAL);
  Gate gate;
  Log log;
  Entry x{&log, "x"}, y{&log, "y"}, z{&log, "z"};
  // Blocks the worker, so x, y and z are all waiting before the first of them can run.
  dispatch_async_f(q, &gate, &WaitGate);
  dispatch_async_f(q, &x, &Record);
  dispatch_after_f(DISPATCH_TIME_NOW, q, &y, &Record);
  dispatch_async_f(q, &z, &Record);
  gate.open.set_value();
  dispatch_sync_f(q, nullptr, &Noop);
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), log.Get());
  dispatch_release(q);
}

TEST(DispatchQueueTest, AfterNowRunsBehindDelayedWorkAlreadyDue) {
  dispatch_queue_t q = dispatch_queue_create("due2", DISPATCH_QUEUE_SERIAL);
  Gate gate;
  Log log;
  Entry early{&log, "early"}, now{&log, "now"};
  dispatch_async_f(q, &gate, &WaitGate);
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 1 * NSEC_PER_MSEC), q,
                   &early, &Record);
  // Let `early` come due while the worker is held.
  const dispatch_time_t due =
      dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_MSEC);
  // The clock is read for `due` after early's deadline was computed, so `due` lies at least 1 ms
  // beyond that deadline. Spinning up to it leaves `early` due but not yet run.
  while (dispatch_time(DISPATCH_TIME_NOW, 0) < due) {
  }
  dispatch_after_f(DISPATCH_TIME_NOW, q, &now, &Record);
  gate.open.set_value();
  dispatch_sync_f(q, nullptr, &Noop);
  EXPECT_EQ((std::vector<std::string>{"early", "now"}), log.Get());
  dispatch_release(q);
}

TEST(DispatchQueueTest, PastTimeRunsBehindQueuedWork) {
  dispatch_queue_t q = dispatch_queue_create("past", DISPATCH_QUEUE_SERIAL);
  Gate gate;
  Log log;
  Entry x{&log, "x"}, past{&log, "past"};
  dispatch_async_f(q, &gate, &WaitGate);
  dispatch_async_f(q, &x, &Record);
  // 1 is a real point in time, one nanosecond on the clock; 0 would be DISPATCH_TIME_NOW and take
  // the other path.
  dispatch_after_f(1, q, &past, &Record);  // long gone
  gate.open.set_value();
  // The first barrier may be queued ahead of `past`; by the time it has run
  // the worker has looked at its timers, so `past` is ahead of the second.
  dispatch_sync_f(q, nullptr, &Noop);
  dispatch_sync_f(q, nullptr, &Noop);
  EXPECT_EQ((std::vector<std::string>{"x", "past"}), log.Get());
  dispatch_release(q);
}

struct FinalizeRecord {
  Log* log;
  int calls = 0;
};

TEST(DispatchQueueTest, ReleaseRunsPendingWorkEarlyThenFinalizer) {
  dispatch_queue_t q = dispatch_queue_create("release", DISPATCH_QUEUE_SERIAL);
  Log log;
  FinalizeRecord fin{&log};
  dispatch_set_context(q, &fin);
  EXPECT_EQ(&fin, dispatch_get_context(q));
  dispatch_set_finalizer_f(q, [](void* ctx) {
    auto* f = static_cast<FinalizeRecord*>(ctx);
    ++f->calls;
    f->log->Add("finalizer");
  });
  Entry late{&log, "late"};
  Entry later{&log, "later"};
  Entry queued{&log, "queued"};
  const dispatch_time_t start = dispatch_time(DISPATCH_TIME_NOW, 0);
  // `later` is due in an hour and `late` in ten minutes, submitted in the reverse of that order,
  // so the log shows that the early run at release sorts by due time.
  dispatch_after_f(dispatch_time(start, 3600000 * NSEC_PER_MSEC), q, &later,
                   &Record);
  dispatch_after_f(dispatch_time(start, 600000 * NSEC_PER_MSEC), q, &late,
                   &Record);
  dispatch_async_f(q, &queued, &Record);
  dispatch_release(q);  // joins the worker
  EXPECT_EQ((std::vector<std::string>{"queued", "late", "later", "finalizer"}),
            log.Get());
  // A plain int can be read here without a lock because the release has joined the worker that
  // incremented it.
  EXPECT_EQ(1, fin.calls);
  // Under five seconds in total proves that neither delay was waited out.
  EXPECT_LT(dispatch_time(DISPATCH_TIME_NOW, 0) - start,
            static_cast<uint64_t>(5000 * NSEC_PER_MSEC));
}

TEST(DispatchQueueTest, RetainKeepsQueueUntilLastRelease) {
  dispatch_queue_t q = dispatch_queue_create("retain", DISPATCH_QUEUE_SERIAL);
  int finalized = 0;
  dispatch_set_context(q, &finalized);
  dispatch_set_finalizer_f(q, [](void* c) { ++*static_cast<int*>(c); });
  // References go from 1 to 2 and back to 1, so the queue must still accept the work below.
  dispatch_retain(q);
  dispatch_release(q);
  int ran = 0;
  dispatch_sync_f(q, &ran, [](void* c) { ++*static_cast<int*>(c); });
  EXPECT_EQ(1, ran);
  EXPECT_EQ(0, finalized);
  dispatch_release(q);
  // The last release happens off the worker and joins it, so the finalizer's increment is visible
  // at once.
  EXPECT_EQ(1, finalized);
}

TEST(DispatchQueueTest, LastReleaseOnOwnWorkerFinishesDetached) {
  dispatch_queue_t q = dispatch_queue_create("self", DISPATCH_QUEUE_SERIAL);
  // The worker outlives this test's stack frame by a little: it frees the
  // queue after the finalizer, so the promise is shared with it.
  using Shared = std::shared_ptr<std::promise<void>>;
  auto finalized = std::make_shared<std::promise<void>>();
  std::future<void> done = finalized->get_future();
  // A void* cannot carry shared ownership, so a heap copy of the shared_ptr travels as the context
  // and the finalizer deletes it through `holder`.
  dispatch_set_context(q, new Shared(finalized));
  dispatch_set_finalizer_f(q, [](void* p) {
    std::unique_ptr<Shared> holder(static_cast<Shared*>(p));
    Shared promise = *holder;
    promise->set_value();
  });
  // Drops the sole reference from the worker itself, which cannot join its own thread. The test
  // must not touch `q` after this submission.
  dispatch_async_f(q, q, [](void* self) {
    dispatch_release(static_cast<dispatch_queue_t>(self));
  });
  EXPECT_EQ(std::future_status::ready, done.wait_for(kTimeout));
}

TEST(DispatchQueueTest, SpecificIsSeenOnlyOnItsQueue) {
  // A key is identified by its address, so two variables with the same value are still two keys.
  static const char kKey = 0;
  static const char kOtherKey = 0;
  dispatch_queue_t q = dispatch_queue_create("specific", DISPATCH_QUEUE_SERIAL);
  int value = 42;
  int destroyed = 0;
  struct Probe {
    void* seen = nullptr;
    void* other = nullptr;
  } probe;
  dispatch_queue_set_specific(q, &kKey, &value, nullptr);
  dispatch_queue_set_specific(q, &kOtherKey, &destroyed,
                              [](void* d) { ++*static_cast<int*>(d); });
  dispatch_sync_f(q, &probe, [](void* p) {
    static_cast<Probe*>(p)->seen = dispatch_get_specific(&kKey);
    // The probe's own address was never set as a key, so the lookup must give null even on the
    // right queue.
    static_cast<Probe*>(p)->other = dispatch_get_specific(p);  // unset key
  });
  EXPECT_EQ(&value, probe.seen);
  EXPECT_EQ(nullptr, probe.other);
  EXPECT_EQ(nullptr, dispatch_get_specific(&kKey));  // not a queue's thread
  EXPECT_EQ(0, destroyed);
  dispatch_release(q);
  // The destructor runs when the queue ends, not when the value is set or read, hence 0 before the
  // release and 1 after it.
  EXPECT_EQ(1, destroyed);
}

TEST(DispatchQueueTest, TargetRecordsGlobalQueuePriority) {
  dispatch_queue_t q = dispatch_queue_create("prio", DISPATCH_QUEUE_SERIAL);
  EXPECT_EQ(DISPATCH_QUEUE_PRIORITY_DEFAULT,
            dispatch_queue_get_target_priority(q));
  // Ends on the default after other values, which shows that going back to 0 is recorded too and
  // not mistaken for "unset".
  for (long p : {DISPATCH_QUEUE_PRIORITY_HIGH, DISPATCH_QUEUE_PRIORITY_LOW,
                 DISPATCH_QUEUE_PRIORITY_DEFAULT}) {
    dispatch_set_target_queue(q, dispatch_get_global_queue(p, 0));
    EXPECT_EQ(p, dispatch_queue_get_target_priority(q));
  }
  dispatch_release(q);
}

TEST(DispatchQueueTest, TimeArithmetic) {
  EXPECT_EQ(1500u, dispatch_time(1000, 500));
  EXPECT_EQ(500u, dispatch_time(1000, -500));
  // 100 - 200 stops at 1 rather than 0, since 0 would read as DISPATCH_TIME_NOW.
  EXPECT_EQ(1u, dispatch_time(100, -200));
  EXPECT_EQ(DISPATCH_TIME_FOREVER, dispatch_time(DISPATCH_TIME_FOREVER, 1));
  // Plain unsigned addition would wrap round to 89, a time long past; the sum saturates at forever
  // instead.
  EXPECT_EQ(DISPATCH_TIME_FOREVER,
            dispatch_time(DISPATCH_TIME_FOREVER - 10, 100));
  const dispatch_time_t now = dispatch_time(DISPATCH_TIME_NOW, 0);
  EXPECT_GT(now, 0u);
  EXPECT_GE(dispatch_time(DISPATCH_TIME_NOW, 0), now);
}

// Atomic because the worker reads it through the time source while the test moves it.
std::atomic<uint64_t> g_fake_dispatch_now{1000};
uint64_t FakeDispatchNow() {
  return g_fake_dispatch_now.load();
}

// Work delayed by ten seconds runs as soon as the replaced source passes its
// due time, and not a nanosecond before; the worker must not take the
// source's figures for CLOCK_MONOTONIC deadlines.
TEST(DispatchQueueTest, ReplacedTimeSourceDrivesTimers) {
  g_fake_dispatch_now = 1000;
  dispatch_time_source_t previous = dispatch_set_time_source(&FakeDispatchNow);
  EXPECT_EQ(1000u, dispatch_time(DISPATCH_TIME_NOW, 0));
  dispatch_queue_t q = dispatch_queue_create("simtime", DISPATCH_QUEUE_SERIAL);
  Log log;
  Entry e{&log, "late"};
  std::promise<void> ran;
  // The fake clock stands still, so both delayed calls get the same due time, 10000001000, and
  // submission order puts the record before the promise.
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, 10000 * NSEC_PER_MSEC), q,
                   &e, &Record);
  dispatch_after_f(
      dispatch_time(DISPATCH_TIME_NOW, 10000 * NSEC_PER_MSEC), q, &ran,
      [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); });
  // One nanosecond short of the due time. The store alone wakes nobody; the call after it makes
  // the worker look again.
  g_fake_dispatch_now = 1000 + 10000 * NSEC_PER_MSEC - 1;
  dispatch_time_source_advanced();
  // Two round trips: the second runs behind any batch the first saw due.
  dispatch_sync_f(q, nullptr, &Noop);
  dispatch_sync_f(q, nullptr, &Noop);
  EXPECT_TRUE(log.Get().empty());
  g_fake_dispatch_now = 1000 + 10000 * NSEC_PER_MSEC;
  dispatch_time_source_advanced();
  ASSERT_EQ(std::future_status::ready,
            ran.get_future().wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(std::vector<std::string>{"late"}, log.Get());
  // Equality holds, where real time would allow only a lower bound, because the fake clock does
  // not move while the work runs.
  EXPECT_EQ(1000 + 10000 * NSEC_PER_MSEC, e.ran_at);
  dispatch_release(q);
  // The source is process-wide, so the previous one is put back for later tests, after this queue
  // has ended.
  EXPECT_EQ(&FakeDispatchNow, dispatch_set_time_source(previous));
}

}  // namespace
}  // namespace platform
