/*
 * Checks when looper runs are posted, skipped, cancelled and refused. The fixture tests move a
 * simulated clock in 40 ms steps and call Tick themselves, so each due time can be worked out by
 * hand, while the bodies run on the queue's thread and record the simulated time they see. Two
 * further tests start a real dispatcher thread and wait on events, to show which thread a body
 * runs on and what the last Stop leaves behind. The final test covers the fixed worker thread
 * alone.
 */
#include "core/task_base_dispatcher.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "core/core_test_util.h"
#include "core/task_base_thread.h"
#include "gtest/gtest.h"
#include "platform/dispatch/thread.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace {

using test::Gate;
using test::LogRecorder;
using test::MakeQueue;

// A dispatcher without its own thread, ticked by the test on a simulated
// clock that starts at 1000 ms.
class ManualDispatcherTest : public ::testing::Test {
 protected:
  ManualDispatcherTest() : clock_(1000), dispatcher_(/*with_thread=*/false) {
    dispatcher_.Start();
  }
  ~ManualDispatcherTest() override {
    // Loopers go first so that no tick can post to a stopping queue. The queue is stopped here,
    // not left to member destruction, because mutex_ and runs_ are destroyed before queue_ and a
    // late body would still use them.
    dispatcher_.UnregisterQueue(queue_.get());
    queue_->Stop();
    dispatcher_.Stop();
  }

  std::shared_ptr<DispatcherLooperId> Register(int loop_ms,
                                               std::function<void()> body) {
    return dispatcher_.RegisterLooper(queue_, loop_ms, std::move(body),
                                      RTC_FROM_HERE, false);
  }

  // Advances in 40 ms steps up to `until_ms`, ticking at each; with `settle`
  // every posted run finishes before the next tick.
  void TickUntil(int64_t until_ms, bool settle = true) {
    // A step that would pass `until_ms` is not taken: from 1000, a limit of 4100 makes the last
    // tick at 4080 and leaves the clock there.
    while (clock_.TimeMs() + 40 <= until_ms) {
      clock_.AdvanceMs(40);
      dispatcher_.Tick();
      if (settle)
        queue_->Flush(true, true);
    }
  }

  // Simulated times at which looper bodies ran.
  std::vector<int64_t> runs() {
    // Bodies append on the queue's thread while the test thread reads, so callers get a copy made
    // under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  void RecordRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back(rtc::TimeMillis());
  }

  // Declared first, so simulated time is in force before the dispatcher and the queue are built
  // and until both are gone.
  rtc::ScopedSimulatedClock clock_;
  TaskBaseDispatcher dispatcher_;
  std::shared_ptr<SerialTaskQueue> queue_ = MakeQueue("looper_tid");
  std::mutex mutex_;
  std::vector<int64_t> runs_;
};

TEST_F(ManualDispatcherTest, OneSecondLooperStaysOnItsGridWith40MsTicks) {
  EXPECT_EQ(40, dispatcher_.TickIntervalMs());
  auto id = Register(1000, [this] { RecordRun(); });
  ASSERT_NE(nullptr, id);
  EXPECT_EQ(2000, dispatcher_.NextRunMs(id->id()));
  TickUntil(4100);
  // Due at 2000, 3000, 4000: a run due exactly at a tick goes at the next.
  EXPECT_EQ((std::vector<int64_t>{2040, 3040, 4040}), runs());
  // Counted from the due time 4000, not from the 4040 tick that posted the run, so tick delay does
  // not add up.
  EXPECT_EQ(5000, dispatcher_.NextRunMs(id->id()));
}

TEST_F(ManualDispatcherTest, PeriodsAreSkippedWhileARunIsPending) {
  rtc::Event release(true, false);
  bool first = true;
  // `first` needs no lock: after this point only the body touches it, and the queue runs its tasks
  // one after another.
  auto id = Register(1000, [&] {
    RecordRun();
    if (first) {
      first = false;
      release.Wait(test::kWaitMs);  // a 2500 ms body, in simulated time
    }
  });
  // The tick at exactly 2000 posts nothing yet, so settling cannot block on the waiting body.
  TickUntil(2000);
  TickUntil(2040, /*settle=*/false);  // the first run is posted and starts
  // The body must have read the clock before it moves on, or it would record a time later than
  // 2040.
  ASSERT_TRUE(test::WaitUntil([this] { return runs().size() == 1; }));
  // The run due at 3000 is skipped at 3040, which moves the due time to 3040 + 1000 = 4040. The
  // 4080 tick skips again and moves it to 5080.
  TickUntil(4520, /*settle=*/false);
  // Still pending at the 3040 tick: re-anchored there; again at 4080.
  EXPECT_EQ(5080, dispatcher_.NextRunMs(id->id()));
  release.Set();  // the body ends
  // The first run must have ended before the next due tick, or that period would be skipped too.
  // The tick at 5080 is exactly on the due time, so the run goes at 5120.
  queue_->Flush(true, true);
  TickUntil(5200);
  EXPECT_EQ((std::vector<int64_t>{2040, 5120}), runs());
}

TEST_F(ManualDispatcherTest, TickIntervalFollowsTheShortestPeriodEver) {
  auto short_id = Register(3, [] {});
  EXPECT_EQ(5, dispatcher_.TickIntervalMs());  // never below 5 ms
  EXPECT_EQ(0, dispatcher_.UnregisterLooper(queue_, short_id));
  // The handle is dropped but the looper stays registered; the fixture's UnregisterQueue removes
  // it.
  Register(20, [] {});
  EXPECT_EQ(5, dispatcher_.TickIntervalMs());  // never raised again

  // The interval belongs to one dispatcher: the 5 ms reached above does not carry over to this
  // one.
  TaskBaseDispatcher other(false);
  other.Start();
  other.RegisterLooper(
      queue_, 20, [] {}, RTC_FROM_HERE, false);
  EXPECT_EQ(20, other.TickIntervalMs());
  other.UnregisterQueue(queue_.get());
  other.Stop();
}

TEST_F(ManualDispatcherTest, UnregisteredLooperDoesNothingWhenItsRunComesUp) {
  auto id = Register(1000, [this] { RecordRun(); });
  {
    // The gate keeps the queue busy, so the run posted at 2040 is still waiting when its looper is
    // unregistered.
    Gate gate(queue_);
    TickUntil(2040, /*settle=*/false);
    ASSERT_EQ(1, queue_->PendingCommandTasks());  // the run is queued
    EXPECT_EQ(0, dispatcher_.UnregisterLooper(queue_, id));
    EXPECT_EQ(0u, dispatcher_.LooperCount());
  }
  // Waits until the queued run has had its turn; without this the empty list would prove nothing.
  queue_->Flush(true, true);
  EXPECT_TRUE(runs().empty());
}

TEST_F(ManualDispatcherTest, RefusedPostAdvancesThePeriod) {
  auto id = Register(1000, [this] { RecordRun(); });
  queue_->Stop();  // still registered here: its posts are refused
  TickUntil(2040, /*settle=*/false);
  EXPECT_EQ(3000, dispatcher_.NextRunMs(id->id()));
  TickUntil(3040, /*settle=*/false);
  // Had the refused post left the run pending, the 3040 tick would have re-anchored the looper to
  // 4040 instead of 4000.
  EXPECT_EQ(4000, dispatcher_.NextRunMs(id->id()));  // not stuck as pending
  EXPECT_TRUE(runs().empty());
}

TEST_F(ManualDispatcherTest, RegistrationErrorsAndCodes) {
  LogRecorder log;
  EXPECT_EQ(nullptr, Register(0, [] {}));
  EXPECT_EQ(nullptr, dispatcher_.RegisterLooper(
                         nullptr, 100, [] {}, RTC_FROM_HERE, false));
  EXPECT_EQ(2u, log.Count("register loop param err task_q="));

  auto id = Register(100, [] {});
  // The size of 1 shows that the two refused registrations added nothing, and a 100 ms period
  // leaves the 40 ms interval alone.
  EXPECT_EQ(1u, log.Count(" loop_ms 100 size 1looper_mini_wait_ms_ 40 "
                          "comensate 0 succ"));
  EXPECT_EQ(TaskBaseDispatcher::kErrEmptyArgument,
            dispatcher_.UnregisterLooper(queue_, nullptr));
  EXPECT_EQ(TaskBaseDispatcher::kErrEmptyArgument,
            dispatcher_.UnregisterLooper(nullptr, id));
  EXPECT_EQ(TaskBaseDispatcher::kErrNotFound,
            dispatcher_.UnregisterLooper(
                queue_, std::make_shared<DispatcherLooperId>(id->id() + 1000)));
  EXPECT_EQ(1u, log.Count(" not find"));
  // Another queue's looper is not this queue's.
  auto other = MakeQueue("other_tid");
  EXPECT_EQ(TaskBaseDispatcher::kErrNotFound,
            dispatcher_.UnregisterLooper(other, id));
  other->Stop();

  TaskBaseDispatcher stopped(false);
  EXPECT_EQ(nullptr, stopped.RegisterLooper(
                         queue_, 100, [] {}, RTC_FROM_HERE, false));
  // The handle is unknown to this dispatcher as well, so the code shows that the running check
  // comes before the lookup.
  EXPECT_EQ(TaskBaseDispatcher::kErrNotRunning,
            stopped.UnregisterLooper(queue_, id));
  // One line from the refused registration and one from the refused removal.
  EXPECT_EQ(2u, log.Count("TaskBaseDispatcher state error, running is false"));
}

TEST(TaskBaseDispatcherTest, ThreadPostsRunsToTheQueueThatRegistered) {
  auto* dispatcher = TaskBaseDispatcher::Instance();
  dispatcher->Start();
  auto queue = MakeQueue("looper_real_tid");
  std::atomic<int> runs{0};
  rtc::Event three(true, false);
  std::string thread_name;
  // `thread_name` is a plain string: the first run writes it, the third sets the event, and later
  // runs leave it alone, so the test may read it after the wait.
  auto id = queue->StartLooperTask(40, [&] {
    const int n = ++runs;
    if (n == 1)
      thread_name = platform::CurrentThreadName();
    if (n == 3)
      three.Set();
  });
  ASSERT_NE(nullptr, id);
  EXPECT_TRUE(three.Wait(test::kWaitMs));
  EXPECT_EQ("looper_real_tid", thread_name);
  // Stop takes the queue's loopers away with it.
  const size_t before = dispatcher->LooperCount();
  // Compared with the count before, since the shared instance may hold loopers of other users.
  // Stopping also comes before the locals captured by the body go out of scope.
  queue->Stop();
  EXPECT_EQ(before - 1, dispatcher->LooperCount());
  EXPECT_EQ(TaskBaseDispatcher::kErrNotFound, queue->RemoveLooperTask(id));
  dispatcher->Stop();
}

TEST(TaskBaseDispatcherTest, DispatcherThreadIsNamedAndStopsWithItsLastUser) {
  TaskBaseDispatcher dispatcher(/*with_thread=*/true);
  dispatcher.Start();
  dispatcher.Start();
  // An inline queue runs the looper body on the dispatcher thread itself.
  auto inline_queue = MakeQueue("inline_looper", 2);
  rtc::Event ran(true, false);
  std::atomic<bool> first{true};
  std::string name;
  dispatcher.RegisterLooper(
      inline_queue, 5,
      [&] {
        // The looper keeps running every few milliseconds, so only the first run may write `name`;
        // later ones would race with the test reading it.
        if (first.exchange(false)) {
          name = platform::CurrentThreadName();
          ran.Set();
        }
      },
      RTC_FROM_HERE, false);
  ASSERT_TRUE(ran.Wait(test::kWaitMs));
  // Linux keeps at most 15 characters of a thread name, which cuts "task_base_dispatcher" here.
  EXPECT_EQ("task_base_dispa", name);
  dispatcher.Stop();
  EXPECT_TRUE(dispatcher.running());
  dispatcher.Stop();
  EXPECT_FALSE(dispatcher.running());
  // Nobody unregistered the looper; the last Stop dropped it.
  EXPECT_EQ(0u, dispatcher.LooperCount());
  inline_queue->Stop();
}

TEST(TaskBaseThreadTest, FixedThreadRefusesAfterStopAndMeasuresOnlyWhenAsked) {
  avbase::TaskBaseFixedThread thread("fixed_worker");
  EXPECT_EQ(-1, thread.GetLoadPercent());
  thread.Stop();
  // The refusal comes from the stopped state, not from the empty pointer: a running thread would
  // accept the entry and skip it later.
  EXPECT_EQ(-1, thread.PostQueue({}));
  EXPECT_EQ("fixed_worker", thread.name());
}

}  // namespace
}  // namespace avcore
