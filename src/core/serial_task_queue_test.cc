#include "core/serial_task_queue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "core/core_test_util.h"
#include "gtest/gtest.h"
#include "platform/dispatch/thread.h"
#include "testing/simulated_clock.h"

namespace avcore {
namespace {

using test::Gate;
using test::LogRecorder;
using test::MakeQueue;
using test::Post;

constexpr int kQueueNotValid = static_cast<int>(0x800003e9);

// Appends labels from any thread; read after the queue has drained.
class Trace {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(s);
  }
  std::vector<std::string> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
};

TEST(SerialTaskQueueTest, CommandsOvertakeDataAndDataIsBoundedAt256) {
  LogRecorder log;
  auto q = MakeQueue("bounded_tid");
  Trace trace;
  {
    Gate gate(q);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(0, Post(
                       q, [&trace, i] { trace.Add("d" + std::to_string(i)); },
                       kTaskData, "data"));
    }
    EXPECT_EQ(-1,
              Post(
                  q, [&trace] { trace.Add("dropped"); }, kTaskData, "data"));
    EXPECT_EQ(0, Post(q, [&trace] { trace.Add("cmd"); }));
    EXPECT_EQ(256, q->PendingDataTasks());
    EXPECT_EQ(1, q->PendingCommandTasks());
  }
  q->Flush(true, true);
  std::vector<std::string> items = trace.items();
  ASSERT_EQ(257u, items.size());
  EXPECT_EQ("cmd", items[0]);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ("d" + std::to_string(i), items[i + 1]);

  std::vector<std::string> drops = log.Matching("data task queue is too long");
  ASSERT_EQ(1u, drops.size());
  EXPECT_NE(std::string::npos,
            drops[0].find("name:bounded_tid,data task queue is too long than "
                          "256, drop task:data-"));
  EXPECT_NE(std::string::npos,
            drops[0].find("drop task:data-Post@core_test_util:"));
  EXPECT_NE(std::string::npos, drops[0].find(", total drop 1"));
  // Every command posted was taken: nothing pending in the monitor.
  EXPECT_EQ(0, q->monitor()->GetPending(TaskQueueMonitor::kCommand));
  q->Stop();
}

// Posts go without the lock; the data limit still counts exactly what is
// queued, taken or cleared.
TEST(SerialTaskQueueTest, DataClearedByARunningTaskFreesTheWholeLimit) {
  LogRecorder log;
  auto q = MakeQueue("cleared_limit_tid");
  std::vector<int> results;
  rtc::Event posted(true, false);
  {
    Gate gate(q);
    ASSERT_EQ(0, Post(
                     q,
                     [&] {
                       // The 255 behind this one were taken with it.
                       q->ClearDataTasks();
                       for (int i = 0; i < 257; ++i) {
                         results.push_back(Post(
                             q, [] {}, kTaskData));
                       }
                       posted.Set();
                     },
                     kTaskData));
    for (int i = 1; i < 256; ++i)
      ASSERT_EQ(0, Post(
                       q, [] {}, kTaskData));
    EXPECT_EQ(-1, Post(
                      q, [] {}, kTaskData));
  }
  // A flush before the posts end would hold the rest of them.
  ASSERT_TRUE(posted.Wait(test::kWaitMs));
  q->Flush(true, true);
  ASSERT_EQ(257u, results.size());
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(0, results[i]) << i;
  EXPECT_EQ(-1, results[256]);
  EXPECT_EQ(0, q->PendingDataTasks());
  q->Stop();
}

// The same task object posted again before it ran: it runs twice, in order.
TEST(SerialTaskQueueTest, ATaskPostedTwiceRunsTwice) {
  auto q = MakeQueue("twice_tid");
  Trace trace;
  int runs = 0;
  auto again = CoreTask::create(RTC_FROM_HERE, "again", kTaskInvoke, [&] {
    trace.Add("again" + std::to_string(++runs));
  });
  {
    Gate gate(q);
    EXPECT_EQ(0, q->PostTask(again));
    EXPECT_EQ(0, Post(q, [&] { trace.Add("between"); }));
    EXPECT_EQ(0, q->PostTask(again));
    EXPECT_EQ(3, q->PendingCommandTasks());
  }
  q->Flush(true, true);
  EXPECT_EQ((std::vector<std::string>{"again1", "between", "again2"}),
            trace.items());
  q->Stop();
}

TEST(SerialTaskQueueTest, DropLinesAreRateLimitedAndCarryTheTotal) {
  rtc::ScopedSimulatedClock clock(1000);
  LogRecorder log;
  auto q = MakeQueue("drops_tid");
  Gate gate(q);
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(0, Post(
                     q, [] {}, kTaskData));
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(-1, Post(
                      q, [] {}, kTaskData));
  EXPECT_EQ(1u, log.Count("data task queue is too long"));

  clock.AdvanceMs(2000);  // not more than 2000 ms yet
  EXPECT_EQ(-1, Post(
                    q, [] {}, kTaskData));
  EXPECT_EQ(1u, log.Count("data task queue is too long"));

  clock.AdvanceMs(1);
  EXPECT_EQ(-1, Post(
                    q, [] {}, kTaskData));
  std::vector<std::string> lines = log.Matching("data task queue is too long");
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find(", total drop 1002"));

  // The command limit, with its own counter and text.
  for (int i = 0; i < SerialTaskQueue::kCommandTaskLimit; ++i)
    ASSERT_EQ(0, Post(q, [] {}));
  EXPECT_EQ(-1, Post(q, [] {}));
  lines = log.Matching("command task queue is too long than 100000");
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos,
            lines[0].find("name:drops_tidcommand task queue is too long"));
  EXPECT_NE(std::string::npos, lines[0].find(", total drop 1"));
  // A dropped command still counts as queued (the gate's was taken).
  EXPECT_EQ(SerialTaskQueue::kCommandTaskLimit + 1,
            q->monitor()->GetPending(TaskQueueMonitor::kCommand));
  gate.Open();
  q->Stop();
}

TEST(SerialTaskQueueTest, StoppedQueueRefusesSilently) {
  auto q = MakeQueue("stopped_tid");
  q->Stop();
  LogRecorder log;
  bool ran = false;
  EXPECT_EQ(kQueueNotValid, Post(q, [&ran] { ran = true; }));
  EXPECT_EQ(kQueueNotValid, Post(
                                q, [&ran] { ran = true; }, kTaskData));
  EXPECT_EQ(0u, log.size());

  EXPECT_FALSE(q->InvokeInternal(RTC_FROM_HERE, [&ran] { ran = true; }));
  EXPECT_EQ(1u, log.Count("in SerialTaskQueue::InvokeInternal, state error, "
                          "is_valid_=0"));
  q->Stop();
  EXPECT_EQ(1u, log.Count("serial task queue stop, is_stopped_ is true"));
  EXPECT_FALSE(ran);
}

TEST(SerialTaskQueueTest, InvokeRunsOnTheQueueAndInlineFromItsOwnTasks) {
  auto q = MakeQueue("invoke_queue_tid");
  std::string outer_thread;
  bool inner_ran_before_return = false;
  EXPECT_TRUE(q->InvokeInternal(RTC_FROM_HERE, [&] {
    outer_thread = platform::CurrentThreadName();
    bool inner = false;
    // Would deadlock if it waited for the queue it is running on.
    EXPECT_TRUE(q->InvokeInternal(RTC_FROM_HERE, [&inner] { inner = true; }));
    inner_ran_before_return = inner;
  }));
  EXPECT_EQ("invoke_queue_ti", outer_thread);  // the OS keeps 15 bytes
  EXPECT_TRUE(inner_ran_before_return);
  EXPECT_EQ(0, q->monitor()->GetPending(TaskQueueMonitor::kCommand));
  q->Stop();
}

TEST(SerialTaskQueueTest, StopReleasesAWaitingInvokerWithoutRunningIt) {
  auto q = MakeQueue("stop_invoke_tid");
  Gate gate(q);
  std::atomic<bool> ran{false};
  std::atomic<bool> returned_true{true};
  std::thread invoker([&] {
    returned_true = q->InvokeInternal(RTC_FROM_HERE, [&ran] { ran = true; });
    // Stop joins the worker, which the gate holds: only a released invoker
    // can let it go.
    gate.Open();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return q->PendingCommandTasks() == 1; }));
  q->Stop();
  invoker.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(returned_true);
}

// The queue's thread takes a whole list per lock; what it has taken but not
// started still counts as queued, yields to a new command, is dropped by
// ClearDataTasks and releases its invokers on Stop.
TEST(SerialTaskQueueTest, TakenDataYieldsToCommandsAndGoesWithClearData) {
  auto q = MakeQueue("taken_data_tid");
  Trace trace;
  int pending_in_d0 = -1;
  int pending_after_clear = -1;
  {
    Gate gate(q);
    Post(
        q,
        [&] {
          trace.Add("d0");
          pending_in_d0 = q->PendingDataTasks();
          Post(q, [&] { trace.Add("cmd"); });
        },
        kTaskData);
    Post(
        q,
        [&] {
          q->ClearDataTasks();
          pending_after_clear = q->PendingDataTasks();
          // Last: the test's Flush below may put markers in the lists.
          trace.Add("d1");
        },
        kTaskData);
    Post(
        q, [&] { trace.Add("d2"); }, kTaskData);
    Post(
        q, [&] { trace.Add("d3"); }, kTaskData);
  }
  // A flush now would mark the lists and hold "cmd": wait for the tasks.
  ASSERT_TRUE(test::WaitUntil([&] { return trace.items().size() >= 3; }));
  q->Flush(true, true);
  EXPECT_EQ((std::vector<std::string>{"d0", "cmd", "d1"}), trace.items());
  EXPECT_EQ(3, pending_in_d0);
  EXPECT_EQ(0, pending_after_clear);
  EXPECT_EQ(0, q->PendingDataTasks());
  q->Stop();
}

TEST(SerialTaskQueueTest, StopReleasesAnInvokerTakenBehindTheRunningTask) {
  auto q = MakeQueue("taken_invoke_tid");
  rtc::Event entered(true, false);
  rtc::Event go(true, false);
  std::atomic<bool> ran{false};
  std::atomic<bool> returned_true{true};
  std::thread invoker;
  {
    Gate gate(q);
    Post(q, [&] {
      entered.Set();
      go.Wait(rtc::Event::kForever);
    });
    invoker = std::thread([&] {
      returned_true = q->InvokeInternal(RTC_FROM_HERE, [&ran] { ran = true; });
    });
    ASSERT_TRUE(test::WaitUntil([&] { return q->PendingCommandTasks() == 2; }));
  }
  ASSERT_TRUE(entered.Wait(test::kWaitMs));
  EXPECT_EQ(1, q->PendingCommandTasks());  // the invoke, taken with it
  std::thread stopper([&] { q->Stop(); });
  ASSERT_TRUE(test::WaitUntil([&] { return !q->is_valid(); }));
  go.Set();
  stopper.join();
  invoker.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(returned_true);
}

TEST(SerialTaskQueueTest, StopDuringFlushReleasesHeldInvokerAndFlusher) {
  auto q = MakeQueue("stop_flush_tid");
  Gate gate(q);
  Post(q, [] {});
  std::thread flusher([&] { q->Flush(true, true); });
  // The flush's marker is queued behind the command.
  ASSERT_TRUE(test::WaitUntil([&] { return q->PendingCommandTasks() == 2; }));
  std::atomic<bool> ran{false};
  std::thread invoker([&] {
    // Posted during the flush: held until it ends.
    q->InvokeInternal(RTC_FROM_HERE, [&ran] { ran = true; });
    gate.Open();
  });
  ASSERT_TRUE(test::WaitUntil([&] {
    return q->monitor()->GetPending(TaskQueueMonitor::kCommand) == 2;
  }));
  q->Stop();
  invoker.join();
  flusher.join();
  EXPECT_FALSE(ran);
}

TEST(SerialTaskQueueTest, StopDiscardsQueuedDataAndReleasesIt) {
  auto q = MakeQueue("stop_data_tid");
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    Gate gate(q);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(0, Post(
                       q, [token, &ran] { ++ran; }, kTaskData));
    EXPECT_EQ(11, token.use_count());
    // The worker is let go only once Stop has discarded the tasks.
    std::thread opener([&gate, &token] {
      test::WaitUntil([&token] { return token.use_count() == 1; });
      gate.Open();
    });
    q->Stop();
    opener.join();
  }
  EXPECT_EQ(0, ran.load());
  EXPECT_EQ(1, token.use_count());
}

TEST(SerialTaskQueueTest, NoTaskStartsAfterStopReturns) {
  auto q = MakeQueue("stop_race_tid");
  std::atomic<bool> stopped{false};
  std::atomic<int> runs{0};
  std::atomic<int> late_runs{0};
  std::atomic<bool> producing{true};
  auto body = [&] {
    ++runs;
    if (stopped)
      ++late_runs;
  };
  std::thread producer([&] {
    while (producing) {
      Post(q, body, kTaskData);
      Post(q, body);
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return runs > 1000; }));
  q->Stop();
  stopped = true;
  producing = false;
  producer.join();
  EXPECT_EQ(0, late_runs.load());
}

TEST(SerialTaskQueueTest, FlushCommandsOnlyKeepsDataQueuedInOrder) {
  auto q = MakeQueue("flush_cmd_tid");
  Trace trace;
  rtc::Event flush_returned(true, false);
  bool d1_saw_flush_return = false;
  {
    Gate gate(q);
    Post(
        q,
        [&] {
          d1_saw_flush_return = flush_returned.Wait(test::kWaitMs);
          trace.Add("d1");
        },
        kTaskData);
    Post(
        q, [&] { trace.Add("d2"); }, kTaskData);
    Post(q, [&] {
      trace.Add("c1");
      // Posted while the flush runs: held, then run after d1 and d2.
      Post(
          q, [&] { trace.Add("d3"); }, kTaskData);
      Post(q, [&] { trace.Add("c2"); });
    });
    std::thread flusher([&] {
      // Must not wait for d1, which waits for this flush to return.
      q->Flush(true, false);
      flush_returned.Set();
    });
    // The flush has set its marker behind c1 and set the data aside.
    ASSERT_TRUE(test::WaitUntil([&] {
      return q->PendingCommandTasks() == 2 && q->PendingDataTasks() == 0;
    }));
    gate.Open();
    flusher.join();
  }
  q->Flush(true, true);
  EXPECT_TRUE(d1_saw_flush_return);
  EXPECT_EQ((std::vector<std::string>{"c1", "c2", "d1", "d2", "d3"}),
            trace.items());
  q->Stop();
}

TEST(SerialTaskQueueTest, FlushFromOwnTaskRunsQueuedWorkInline) {
  auto q = MakeQueue("flush_inline_tid");
  Trace trace;
  int pending_data_after_flush = -1;
  rtc::Event flushed(true, false);
  {
    Gate gate(q);
    Post(q, [&] {
      q->Flush(true, false);
      trace.Add("flushed");
      pending_data_after_flush = q->PendingDataTasks();
      flushed.Set();
    });
    Post(
        q, [&] { trace.Add("data"); }, kTaskData);
    Post(q, [&] {
      trace.Add("before");
      Post(q, [&] { trace.Add("during"); });
    });
  }
  // A second flusher while the task flushes would deadlock (each waits for
  // the other), so wait for it first.
  ASSERT_TRUE(flushed.Wait(test::kWaitMs));
  q->Flush(true, true);
  // "before" was queued ahead of the flush and ran inside it; "during" was
  // held until it ended; the data waited throughout.
  EXPECT_EQ((std::vector<std::string>{"before", "flushed", "during", "data"}),
            trace.items());
  EXPECT_EQ(1, pending_data_after_flush);
  EXPECT_EQ(0, q->monitor()->GetPending(TaskQueueMonitor::kCommand));
  q->Stop();
}

TEST(SerialTaskQueueTest, FlushOnEmptyListsWaitsForTheRunningTask) {
  auto q = MakeQueue("flush_empty_tid");
  std::atomic<bool> task_ended{false};
  rtc::Event started(true, false);
  rtc::Event release(true, false);
  Post(q, [&] {
    started.Set();
    release.Wait(test::kWaitMs);
    task_ended = true;
  });
  ASSERT_TRUE(started.Wait(test::kWaitMs));
  std::thread releaser([&release] { release.Set(); });
  q->Flush(true, true);
  EXPECT_TRUE(task_ended);
  releaser.join();
  q->Stop();
}

TEST(SerialTaskQueueTest, InlineQueuesRunOnThePostingThread) {
  struct Case {
    int mode;
    const char* name;
  };
  // Mode 2, and a shared-thread mode given no thread.
  const Case kCases[] = {{2, "inline_tid"}, {0, "threadless_tid"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto q = MakeQueue(c.name, c.mode);
    const auto caller = std::this_thread::get_id();
    std::vector<int> order;
    EXPECT_EQ(0, Post(q, [&] {
                EXPECT_EQ(caller, std::this_thread::get_id());
                order.push_back(1);
                // Re-entrant post: taken by the drain already running, after
                // this task.
                EXPECT_EQ(0, Post(q, [&] { order.push_back(3); }));
                order.push_back(2);
              }));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
    bool invoked = false;
    EXPECT_TRUE(q->InvokeInternal(RTC_FROM_HERE, [&] { invoked = true; }));
    EXPECT_TRUE(invoked);
    q->Flush(true, true);
    q->Stop();
  }
}

TEST(SerialTaskQueueTest, ConcurrentProducersKeepPerProducerOrder) {
  auto q = MakeQueue("stress_tid");
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::vector<int> last_command(kProducers, -1);
  std::vector<int> last_data(kProducers, -1);
  std::atomic<int> out_of_order{0};
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const bool data = i % 2 == 0;
        std::vector<int>& last = data ? last_data : last_command;
        int r = Post(
            q,
            [&, p, i] {
              // Only the queue's thread touches `last`.
              if (last[p] >= i)
                ++out_of_order;
              last[p] = i;
              ++ran;
            },
            data ? kTaskData : kTaskInvoke);
        if (r == 0)
          ++accepted;
        if (i % 500 == 0)
          q->Flush(true, i % 1000 == 0);
        if (i % 700 == 0)
          q->InvokeInternal(RTC_FROM_HERE, [] {});
      }
    });
  }
  for (auto& t : producers)
    t.join();
  q->Flush(true, true);
  EXPECT_EQ(0, out_of_order.load());
  EXPECT_EQ(accepted.load(), ran.load());
  q->Stop();
}

TEST(SerialTaskQueueTest, QueueReleasedOnItsOwnThreadShutsDownCleanly) {
  LogRecorder log;
  auto q = MakeQueue("self_release_tid");
  rtc::Event ran(true, false);
  log.Expect("name=self_release_tid is stop compleate.");
  // The task holds the last reference: the queue goes on its own worker.
  Post(q, [keep = q, &ran] { ran.Set(); });
  q.reset();
  ASSERT_TRUE(ran.Wait(test::kWaitMs));
  EXPECT_TRUE(log.WaitFor());
}

TEST(SerialTaskQueueTest, QueueReleasedWithoutStopStopsItsThread) {
  LogRecorder log;
  log.Expect("name=forgotten_tid is stop compleate.");
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    auto q = MakeQueue("forgotten_tid");
    for (int i = 0; i < 100; ++i)
      Post(q, [ran] { ++*ran; });
  }
  // The worker may have held the last reference: then the queue went on it.
  EXPECT_TRUE(log.WaitFor());
  EXPECT_EQ(1u, log.Count("serial task queue stop success"));
}

TEST(SerialTaskQueueTest, FlushFromATaskWhileAnotherThreadFlushes) {
  auto q = MakeQueue("two_flushers_tid");
  rtc::Event other_flushing(true, false);
  rtc::Event inner_done(true, false);
  std::thread other;
  {
    Gate gate(q);
    Post(q, [&] {
      other_flushing.Wait(test::kWaitMs);
      // The other flush holds its lock and waits for this queue.
      q->Flush(true, true);
      inner_done.Set();
    });
    other = std::thread([&] { q->Flush(true, true); });
    ASSERT_TRUE(test::WaitUntil([&] { return q->PendingCommandTasks() == 2; }));
    other_flushing.Set();
  }
  other.join();
  EXPECT_TRUE(inner_done.Wait(test::kWaitMs));
  q->Stop();
}

TEST(SerialTaskQueueTest, MonitorAveragesTheRunTimeOfTasks) {
  rtc::ScopedSimulatedClock clock(1000);
  auto q = MakeQueue("timed_tid");
  rtc::Event second_ran(true, false);
  Post(q, [&clock] { clock.AdvanceUs(100); });
  Post(q, [&] {
    clock.AdvanceUs(300);
    second_ran.Set();
  });
  ASSERT_TRUE(second_ran.Wait(test::kWaitMs));
  q->Stop();  // the drain has recorded its runs once the thread is joined
  EXPECT_EQ(200, q->monitor()->TakeAverageRunTime());
}

TEST(CoreTaskTest, CreateRefusesAnEmptyBodyAndRecordsItsCallSite) {
  EXPECT_EQ(nullptr, CoreTask::create(RTC_FROM_HERE, "x", 0, nullptr));
  auto task = CoreTask::create(RTC_FROM_HERE_WITH_FUNCTION("Caller"), "data",
                               kTaskData, [] {});
  ASSERT_NE(nullptr, task);
  EXPECT_EQ("data", task->name());
  EXPECT_TRUE(task->is_data());
  EXPECT_EQ(0, task->enqueued_us());
  EXPECT_EQ(0u, task->location().find("Caller@serial_task_queue_test:"));
}

}  // namespace
}  // namespace avcore
