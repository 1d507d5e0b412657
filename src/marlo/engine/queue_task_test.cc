#include "marlo/engine/queue_task.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "gtest/gtest.h"

namespace marlo {
namespace {

constexpr int kWaitMs = 5000;

// Holds the worker in a closure until released, so that later submissions
// stay pending.
struct Gate {
  rtc::Event entered{false, false};
  rtc::Event release{false, false};
  void Block(QueueTask* queue) {
    queue->Async(
        [this] {
          entered.Set();
          release.Wait(kWaitMs);
        },
        false);
    ASSERT_TRUE(entered.Wait(kWaitMs));
  }
};

TEST(QueueTaskTest, FrontSubmissionRunsBeforePendingOnes) {
  QueueTaskThread worker;
  SharedRef<QueueTask> queue = worker.GetQueueTask();
  Gate gate;
  gate.Block(queue.get());
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(n);
    };
  };
  queue->Async(record(1), false);
  queue->Async(record(2), false);
  EXPECT_EQ(2u, queue->PendingCount());
  queue->Async(record(3), true);
  queue->Async(nullptr, false);  // dropped
  EXPECT_EQ(3u, queue->PendingCount());
  gate.release.Set();
  queue->Sync([] {}, false);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), order);
  EXPECT_EQ(0u, queue->PendingCount());
}

TEST(QueueTaskTest, SyncReturnsAfterItsEffect) {
  QueueTaskThread worker;
  int value = 0;
  worker.GetQueueTask()->Sync([&value] { value = 42; }, false);
  EXPECT_EQ(42, value);
}

TEST(QueueTaskTest, DestructionRunsEveryQueuedClosure) {
  std::atomic<int> ran{0};
  SharedRef<QueueTask> queue;
  Gate gate;  // outlives the worker's closure that waits on it
  {
    QueueTaskThread worker;
    queue = worker.GetQueueTask();
    gate.Block(queue.get());
    for (int i = 0; i < 5; ++i)
      queue->Async([&ran] { ran.fetch_add(1); }, false);
    gate.release.Set();
  }
  EXPECT_EQ(5, ran.load());
  EXPECT_TRUE(queue->IsStopped());
  // A stopped queue drops submissions, and Sync there returns at once.
  bool ran_after = false;
  queue->Async([&ran_after] { ran_after = true; }, false);
  queue->Sync([&ran_after] { ran_after = true; }, false);
  EXPECT_FALSE(ran_after);
  EXPECT_EQ(0u, queue->PendingCount());
}

TEST(QueueTaskTest, ThreadDestroyedByItsOwnClosureDoesNotWaitForItself) {
  auto* worker = new QueueTaskThread();
  SharedRef<QueueTask> queue = worker->GetQueueTask();
  rtc::Event destroyed(false, false);
  std::string name;
  queue->Async(
      [&] {
        char buf[16] = "";
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        name = buf;
        // Sync on the worker runs in place rather than waiting for itself.
        int inner = 0;
        queue->Sync([&inner] { inner = 1; }, false);
        EXPECT_EQ(1, inner);
        delete worker;
        destroyed.Set();
      },
      false);
  ASSERT_TRUE(destroyed.Wait(kWaitMs));
  EXPECT_EQ(QueueTaskThread::kThreadName, name);
  EXPECT_LE(name.size(), 15u);
  // The stop was posted: the queue ends and refuses new work.
  for (int i = 0; i < 500 && !queue->IsStopped(); ++i)
    rtc::Event(false, false).Wait(1);
  EXPECT_TRUE(queue->IsStopped());
}

// The owner frees what the closures touch right after the thread object
// is gone, however the queue was stopped (ASan sees a late write).
TEST(QueueTaskTest, DestructionWaitsForTheWorkerWhoeverStoppedTheQueue) {
  auto state = std::make_unique<std::atomic<int>>(0);
  {
    rtc::Event entered(false, false);
    QueueTaskThread worker;
    SharedRef<QueueTask> queue = worker.GetQueueTask();
    std::atomic<int>* value = state.get();
    queue->Async(
        [&entered, value] {
          entered.Set();
          rtc::Event(false, false).Wait(100);
          value->store(1);
        },
        false);
    ASSERT_TRUE(entered.Wait(kWaitMs));
    queue->Stop();
  }
  EXPECT_EQ(1, state->load());
  state.reset();

  // Two workers on one queue: both have ended once both objects are gone.
  auto done = std::make_unique<std::atomic<int>>(0);
  {
    // Manual reset: the two closures and the test all wait on it. Made
    // before the threads, so that it outlives them.
    rtc::Event all_in(true, false);
    std::atomic<int> entered{0};
    SharedRef<QueueTask> queue(new QueueTask());
    QueueTaskThread first(queue);
    QueueTaskThread second(queue);
    std::atomic<int>* counter = done.get();
    for (int i = 0; i < 2; ++i) {
      queue->Async(
          [&entered, &all_in, counter] {
            if (entered.fetch_add(1) == 1)
              all_in.Set();
            all_in.Wait(kWaitMs);
            rtc::Event(false, false).Wait(50);
            counter->fetch_add(1);
          },
          false);
    }
    ASSERT_TRUE(all_in.Wait(kWaitMs));
  }
  EXPECT_EQ(2, done->load());
}

TEST(QueueTaskTest, StartsOnceAndOnAGivenQueue) {
  SharedRef<QueueTask> mine(new QueueTask());
  QueueTaskThread worker(mine);
  EXPECT_EQ(mine.get(), worker.GetQueueTask().get());
  EXPECT_FALSE(worker.Start(mine));
  int value = 0;
  mine->Sync([&value] { value = 7; }, false);
  EXPECT_EQ(7, value);
}

TEST(QueueTaskTest, ThrowingClosureNeitherEndsTheWorkerNorHangsSync) {
  QueueTaskThread worker;
  SharedRef<QueueTask> queue = worker.GetQueueTask();
  queue->Sync([] { throw std::runtime_error("boom"); }, false);
  int value = 0;
  queue->Sync([&value] { value = 1; }, false);
  EXPECT_EQ(1, value);
}

// Submitters on several threads against the worker and the stop: the
// pending count and the stop flag are read and written without races
// (TSan).
TEST(QueueTaskTest, SubmittersRaceTheStop) {
  // Closures accepted after the stop closure may still run once the thread
  // object is gone: they own what they touch.
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> submitted{0};
  std::vector<std::thread> submitters;
  {
    QueueTaskThread worker;
    SharedRef<QueueTask> queue = worker.GetQueueTask();
    for (int i = 0; i < 4; ++i) {
      submitters.emplace_back([queue, ran, &submitted] {
        for (int j = 0; j < 200; ++j) {
          if (queue->PendingCount() < 50)
            queue->Async([ran] { ran->fetch_add(1); }, j % 2 == 0);
          submitted.fetch_add(1);
        }
      });
    }
    // Stop while the submitters are still at it.
    while (submitted.load() < 100)
      std::this_thread::yield();
  }
  for (auto& t : submitters)
    t.join();
  EXPECT_GT(ran->load(), 0);
}

}  // namespace
}  // namespace marlo
