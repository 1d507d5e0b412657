/*
 * Exercises the task queue from the test thread while its tasks run on a dispatch thread. Results
 * come back through atomics, the locked Order list, or plain variables read after an Event has
 * been waited for. Several tests put the queue in an inner scope: leaving it runs the destructor,
 * which waits for the tasks posted earlier, so the checks after the scope see the final state.
 * Objects a task refers to are therefore declared before the queue or outlive its last use of
 * them.
 */
#include "base/rtc_base/task_queue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"

namespace rtc {
namespace {

// Upper bound for a wait, so that a lost task fails the test instead of hanging it.
constexpr int kTimeoutMs = 10000;

// Records what a task saw; shared by the queue thread and the test.
struct Order {
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(s);
  }
  // Returns a copy made under the lock, so the caller can compare it while tasks may still add
  // entries.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// Tells whether it ran and whether it was destroyed; Run returns `result`.
class ProbeTask : public QueuedTask {
 public:
  ProbeTask(std::atomic<bool>* ran,
            std::atomic<bool>* destroyed,
            bool result = true,
            Event* ran_event = nullptr)
      : ran_(ran),
        destroyed_(destroyed),
        result_(result),
        ran_event_(ran_event) {}
  // The flag lives outside the task, so a test can read it after the task is gone.
  ~ProbeTask() override { *destroyed_ = true; }

  bool Run() override {
    *ran_ = true;
    // Signalled after `ran_` is set, so a test woken by the event sees the flag as true.
    if (ran_event_)
      ran_event_->Set();
    return result_;
  }

 private:
  std::atomic<bool>* const ran_;
  std::atomic<bool>* const destroyed_;
  const bool result_;
  Event* const ran_event_;
};

TEST(TaskQueueTest, PostedTasksRunInOrderOnTheQueue) {
  TaskQueue queue("post_order");
  Order order;
  for (int i = 0; i < 50; ++i)
    queue.PostTask([&order, i] { order.Add(std::to_string(i)); });
  Event done(false, false);
  // The queue is serial, so once this last task has run, the 50 before it have finished.
  queue.PostTask([&done] { done.Set(); });
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i)
    expected.push_back(std::to_string(i));
  EXPECT_EQ(expected, order.Get());
}

TEST(TaskQueueTest, IsCurrentAndCurrent) {
  TaskQueue queue("current");
  TaskQueue other("other");
  EXPECT_EQ(nullptr, TaskQueue::Current());
  EXPECT_FALSE(queue.IsCurrent());

  std::atomic<TaskQueue*> seen{nullptr};
  std::atomic<bool> is_current{false};
  // Starts true, the opposite of the expected value, so the check below cannot pass unless the
  // task has written it.
  std::atomic<bool> other_is_current{true};
  Event done(false, false);
  queue.PostTask([&] {
    seen = TaskQueue::Current();
    is_current = queue.IsCurrent();
    other_is_current = other.IsCurrent();
    done.Set();
  });
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  EXPECT_EQ(&queue, seen.load());
  EXPECT_TRUE(is_current);
  EXPECT_FALSE(other_is_current);
  // The current queue is kept per thread, so running a task elsewhere leaves the test thread's
  // value null.
  EXPECT_EQ(nullptr, TaskQueue::Current());
}

TEST(TaskQueueTest, ThreadIsNamedAfterTheQueueCutToFifteenBytes) {
  TaskQueue queue("AsyncResolverQueue");
  std::string name;
  Event done(false, false);
  queue.PostTask([&] {
    // The name is read from inside a task because it belongs to the thread that runs the task.
    // Linux keeps at most 15 bytes of a thread name plus a terminator, so the 18 characters of
    // "AsyncResolverQueue" lose their last three.
    std::ifstream comm("/proc/self/task/" + std::to_string(CurrentThreadId()) +
                       "/comm");
    std::getline(comm, name);
    done.Set();
  });
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  EXPECT_EQ("AsyncResolverQu", name);
}

TEST(TaskQueueTest, ZeroDelayTaskRunsAfterTasksAlreadyQueued) {
  TaskQueue queue("zero_delay");
  Order order;
  Event gate(false, false);
  // Holds the serial queue until `gate` is set, so the tasks below are all waiting in line before
  // the first of them can run. Without it the order could depend on how fast the queue thread is.
  queue.PostTask([&gate] { gate.Wait(kTimeoutMs); });
  queue.PostTask([&order] { order.Add("a"); });
  queue.PostTask([&order] { order.Add("b"); });
  queue.PostDelayedTask([&order] { order.Add("zero"); }, 0);
  queue.PostTask([&order] { order.Add("c"); });
  Event done(false, false);
  // Also posted with zero delay, so it lines up behind "c" and the list is complete when it fires.
  queue.PostDelayedTask([&done] { done.Set(); }, 0);
  gate.Set();
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "zero", "c"}), order.Get());
}

TEST(TaskQueueTest, DelayedTasksRunByDueTimeNoEarlierThanTheDelay) {
  TaskQueue queue("delayed");
  Order order;
  Event done(false, false);
  // Taken before the posts, so the measured spans include the whole delay and the lower bounds
  // below hold even on a slow machine.
  const int64_t start = SystemTimeMillis();
  std::atomic<int64_t> short_at{0};
  std::atomic<int64_t> long_at{0};
  // The longer delay is posted first, so running by posting order would give "long" before "short"
  // and fail.
  queue.PostDelayedTask(
      [&] {
        long_at = SystemTimeMillis();
        order.Add("long");
        done.Set();
      },
      60);
  queue.PostDelayedTask(
      [&] {
        short_at = SystemTimeMillis();
        order.Add("short");
      },
      20);
  queue.PostTask([&order] { order.Add("now"); });
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  EXPECT_EQ((std::vector<std::string>{"now", "short", "long"}), order.Get());
  EXPECT_GE(short_at - start, 20);
  EXPECT_GE(long_at - start, 60);
}

TEST(TaskQueueTest, DestructionRunsTasksPostedBefore) {
  std::atomic<int> count{0};
  {
    Event gate(false, false);  // outlives the queue, which waits on it
    TaskQueue queue("drain");
    queue.PostTask([&gate] { gate.Wait(kTimeoutMs); });
    // These wait behind the gate task. The destructor's synchronous step lines up after them, so
    // the count is 100 when the scope ends.
    for (int i = 0; i < 100; ++i)
      queue.PostTask([&count] { ++count; });
    gate.Set();
  }
  EXPECT_EQ(100, count.load());
}

TEST(TaskQueueTest, DestructionDropsDelayedTaskNotYetDue) {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  const int64_t start = SystemTimeMillis();
  {
    TaskQueue queue("drop_delayed");
    // Due in an hour (3,600,000 ms), so it can only be destroyed early by being dropped. The 5
    // second limit below shows that the destructor did not sit out the delay.
    queue.PostDelayedTask(std::make_unique<ProbeTask>(&ran, &destroyed),
                          60 * 60 * 1000);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran);
  EXPECT_LT(SystemTimeMillis() - start, 5000);
}

TEST(TaskQueueTest, TaskReturningFalseIsNotDeleted) {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  Event ran_event(false, false);
  auto task = std::make_unique<ProbeTask>(&ran, &destroyed, /*result=*/false,
                                          &ran_event);
  // Taken before the move, because the test must delete the task itself: when Run returns false,
  // the queue gives up ownership.
  QueuedTask* raw = task.get();
  {
    TaskQueue queue("keeps_task");
    queue.PostTask(std::move(task));
    ASSERT_TRUE(ran_event.Wait(kTimeoutMs));
  }
  EXPECT_TRUE(ran);
  EXPECT_FALSE(destroyed);
  delete raw;  // the task took charge of its lifetime
  EXPECT_TRUE(destroyed);
}

TEST(TaskQueueTest, TaskReturningTrueIsDeletedAfterRunning) {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  {
    TaskQueue queue("deletes_task");
    // No event is needed: the destructor waits for this task, which is run and deleted by then.
    queue.PostTask(std::make_unique<ProbeTask>(&ran, &destroyed));
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(destroyed);
}

// A task that re-posts itself on its own queue and returns false, the shape
// of periodic timers; it stops once the queue drops it.
class RepostingTask : public QueuedTask {
 public:
  RepostingTask(TaskQueue* queue, std::atomic<int>* runs, Event* third)
      : queue_(queue), runs_(runs), third_(third) {}
  ~RepostingTask() override { ++destructions; }

  bool Run() override {
    if (++*runs_ == 3)
      third_->Set();
    // Hands ownership of this object to the queue again, so Run must return false; returning true
    // would delete the object while the new post still holds it. The next run cannot overlap this
    // one, because the queue is serial.
    queue_->PostDelayedTask(std::unique_ptr<QueuedTask>(this), 1);
    return false;
  }

  static std::atomic<int> destructions;

 private:
  TaskQueue* const queue_;
  std::atomic<int>* const runs_;
  Event* const third_;
};
std::atomic<int> RepostingTask::destructions{0};

TEST(TaskQueueTest, SelfRepostingTaskEndsWithTheQueue) {
  // The counter is static, so a repeated run of the test would otherwise start from the earlier
  // total.
  RepostingTask::destructions = 0;
  std::atomic<int> runs{0};
  Event third(false, false);
  {
    TaskQueue queue("repost");
    queue.PostTask(std::make_unique<RepostingTask>(&queue, &runs, &third));
    ASSERT_TRUE(third.Wait(kTimeoutMs));
  }
  // One object was posted again and again, and the drop of its last pending post deletes it once.
  EXPECT_EQ(1, RepostingTask::destructions.load());
  // At least 3, not exactly: the task keeps reposting between the third run and the moment the
  // queue becomes inactive.
  const int final_runs = runs.load();
  EXPECT_GE(final_runs, 3);
}

TEST(TaskQueueTest, TaskPostedByATaskDuringDestructionIsRunOrDropped) {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  {
    TaskQueue queue("post_during_dtor");
    // The inner post may land before or after the destructor's closing step, so the task may be
    // run or dropped. Only its destruction is certain, and `ran` is left unchecked. The queue is
    // still alive for the inner post, since the destructor waits for the outer task.
    queue.PostTask(
        [&] { queue.PostTask(std::make_unique<ProbeTask>(&ran, &destroyed)); });
  }
  EXPECT_TRUE(destroyed);
}

TEST(TaskQueueTest, MoveOnlyClosuresAndPriorities) {
  for (auto priority : {TaskQueue::Priority::NORMAL, TaskQueue::Priority::HIGH,
                        TaskQueue::Priority::LOW}) {
    TaskQueue queue("prio", priority);
    auto value = std::make_unique<int>(7);
    std::atomic<int> seen{0};
    Event done(false, false);
    // Capturing a unique_ptr makes the closure impossible to copy, so this compiles only if
    // posting moves it all the way.
    queue.PostDelayedTask(
        [v = std::move(value), &seen, &done] {
          seen = *v;
          done.Set();
        },
        1);
    ASSERT_TRUE(done.Wait(kTimeoutMs));
    EXPECT_EQ(7, seen.load());
  }
}

// Closures are made in recycled blocks up to a size; larger and over-aligned
// ones come from the general allocator. All three kinds run and are freed
// (the sanitizer build checks the pairing).
TEST(TaskQueueTest, SmallLargeAndOverAlignedClosuresRunAndAreFreed) {
  // 64 is stricter than the usual maximum alignment, which takes this closure out of the recycled
  // blocks despite its small size.
  struct alignas(64) Wide {
    int value = 3;
  };
  TaskQueue queue("closures");
  std::atomic<int> sum{0};
  Event done(false, false);
  // 1000 bytes exceed the 256-byte task block. The last element carries the value, so a closure
  // cut short would spoil the sum.
  std::array<char, 1000> big{};
  big[999] = 2;
  for (int round = 0; round < 100; ++round) {
    queue.PostTask([&sum] { sum += 1; });
    queue.PostTask([&sum, big] { sum += big[999]; });
    queue.PostTask([&sum, wide = Wide()] {
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(&wide) % alignof(Wide));
      sum += wide.value;
    });
  }
  queue.PostTask([&done] { done.Set(); });
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  // Each round adds 1 + 2 + 3 = 6, and 100 rounds give 600.
  EXPECT_EQ(600, sum.load());
}

}  // namespace
}  // namespace rtc
