#include "codec/h264/encoder/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::codec::test_thread_pool {

using WelsCommon::CWelsTaskBatch;
using WelsCommon::CWelsThreadPool;
using WelsCommon::IWelsTask;
using WelsCommon::IWelsTaskSink;

// A task that records the worker's name, optionally waits until `gate`
// has seen `expect` tasks arrive, and returns `result`.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
};
class PoolProbeTask : public IWelsTask {
 public:
  PoolProbeTask(int32_t result, Gate* gate, int expect)
      : IWelsTask(nullptr), result_(result), gate_(gate), expect_(expect) {}
  int32_t Execute() override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    thread_name = name;
    ++runs;
    if (gate_) {
      std::unique_lock<std::mutex> l(gate_->mu);
      ++gate_->arrived;
      gate_->cv.notify_all();
      // Generous: only a pool short of threads would ever wait this long.
      all_met = gate_->cv.wait_for(l, std::chrono::seconds(20),
                                   [&] { return gate_->arrived >= expect_; });
    }
    return result_;
  }
  std::string thread_name;
  std::atomic<int> runs{0};
  bool all_met = false;

 private:
  int32_t result_;
  Gate* gate_;
  int expect_;
};

class CountingSink : public IWelsTaskSink {
 public:
  int32_t OnTaskExecuted(IWelsTask*) override {
    ++executed;
    return 0;
  }
  int32_t OnTaskCancelled(IWelsTask*) override {
    ++cancelled;
    return 0;
  }
  std::atomic<int> executed{0}, cancelled{0};
};

TEST(WelsThreadPoolTest, OnePoolCountedByReferenceWithItsThreadCountFixed) {
  ASSERT_FALSE(CWelsThreadPool::IsReferenced());
  EXPECT_EQ(CWelsThreadPool::SetThreadNum(0), 0);
  EXPECT_EQ(CWelsThreadPool::GetThreadNum(), 1);
  ASSERT_EQ(CWelsThreadPool::SetThreadNum(3), 0);
  CWelsThreadPool* a = CWelsThreadPool::AddReference();
  CWelsThreadPool* b = CWelsThreadPool::AddReference();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // A second user asking for another count keeps the one in use.
  EXPECT_EQ(CWelsThreadPool::SetThreadNum(2), 1);
  EXPECT_EQ(CWelsThreadPool::GetThreadNum(), 3);
  // Three tasks that each wait for the other two: only three workers
  // running at once let them all meet. Workers are named within 15
  // characters.
  Gate gate;
  std::vector<std::unique_ptr<PoolProbeTask>> tasks;
  std::vector<IWelsTask*> list;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(std::make_unique<PoolProbeTask>(0, &gate, 3));
    list.push_back(tasks.back().get());
  }
  CWelsTaskBatch batch;
  EXPECT_EQ(batch.Run(a, list), 0);
  for (const auto& t : tasks) {
    EXPECT_TRUE(t->all_met);
    EXPECT_EQ(t->thread_name.rfind("WelsPool", 0), 0u) << t->thread_name;
    EXPECT_LE(t->thread_name.size(), 15u);
  }
  a->RemoveInstance();
  EXPECT_TRUE(CWelsThreadPool::IsReferenced());
  b->RemoveInstance();
  EXPECT_FALSE(CWelsThreadPool::IsReferenced());
  // The last release joined every worker.
  EXPECT_EQ(CWelsThreadPool::LiveThreadsForTesting(), 0);
  EXPECT_EQ(CWelsThreadPool::SetThreadNum(2), 0);
  // A release without a reference changes nothing.
  b->RemoveInstance();
  EXPECT_FALSE(CWelsThreadPool::IsReferenced());
}

TEST(WelsThreadPoolTest, BatchWaitsForEveryTaskAndOrsTheirResults) {
  ASSERT_EQ(CWelsThreadPool::SetThreadNum(2), 0);
  CWelsThreadPool* pool = CWelsThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  CWelsTaskBatch batch;
  EXPECT_EQ(batch.Run(pool, {}), 0);  // nothing to wait for
  const int32_t results[] = {0, 2, 0, 4, 0, 0, 16, 0};
  std::vector<std::unique_ptr<PoolProbeTask>> tasks;
  std::vector<IWelsTask*> list;
  for (int32_t r : results) {
    tasks.push_back(std::make_unique<PoolProbeTask>(r, nullptr, 0));
    list.push_back(tasks.back().get());
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(batch.Run(pool, list), 2 | 4 | 16);
    for (const auto& t : tasks)
      EXPECT_EQ(t->runs.load(), round + 1);
  }
  // Without a pool every task is cancelled, and the batch still ends.
  EXPECT_EQ(batch.Run(nullptr, list), 1);
  pool->RemoveInstance();
  EXPECT_EQ(CWelsThreadPool::LiveThreadsForTesting(), 0);
}

TEST(WelsThreadPoolTest, LastReleaseRunsWhatIsQueuedThenStops) {
  ASSERT_EQ(CWelsThreadPool::SetThreadNum(1), 0);
  CWelsThreadPool* pool = CWelsThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  CountingSink sink;
  std::vector<std::unique_ptr<PoolProbeTask>> tasks;
  for (int i = 0; i < 20; ++i) {
    tasks.push_back(std::make_unique<PoolProbeTask>(0, nullptr, 0));
    tasks.back()->SetSink(&sink);
    ASSERT_TRUE(pool->QueueTask(tasks.back().get()));
  }
  EXPECT_FALSE(pool->QueueTask(nullptr));
  pool->RemoveInstance();
  EXPECT_EQ(sink.executed.load(), 20);
  EXPECT_EQ(sink.cancelled.load(), 0);
  EXPECT_EQ(CWelsThreadPool::LiveThreadsForTesting(), 0);
}

// Every index of the range is run exactly once, by runs in order on the
// pool, so a run may wait for the one before it (as the loop filter's rows
// do); without a pool everything runs on the caller.
TEST(WelsThreadPoolTest, RangesCoverEveryIndexOnceAndMayWaitOnEarlierOnes) {
  ASSERT_EQ(CWelsThreadPool::SetThreadNum(3), 0);
  CWelsThreadPool* pool = CWelsThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  const struct {
    int32_t count, parts;
  } cases[] = {{0, 3}, {1, 3}, {2, 8}, {7, 3}, {45, 45}, {100, 1}, {5, -1}};
  for (CWelsThreadPool* p : {pool, static_cast<CWelsThreadPool*>(nullptr)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.parts) +
                   (p ? " on the pool" : " without a pool"));
      std::vector<std::atomic<int32_t>> seen(static_cast<size_t>(c.count));
      for (auto& v : seen)
        v.store(0);
      std::atomic<int32_t> finished{0};
      std::atomic<bool> out_of_order{false};
      WelsCommon::RunRangesOnPool(
          p, c.count, c.parts, [&](int32_t first, int32_t end) {
            for (int32_t i = first; i < end; ++i) {
              // The run before this one ends first.
              for (int32_t f = finished.load(); f < first; f = finished.load())
                finished.wait(f);
              if (finished.load() != i)
                out_of_order = true;
              ++seen[static_cast<size_t>(i)];
              ++finished;
              finished.notify_all();
            }
          });
      EXPECT_EQ(finished.load(), c.count);
      EXPECT_FALSE(out_of_order.load());
      for (int32_t i = 0; i < c.count; ++i)
        EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << i;
    }
  }
  pool->RemoveInstance();
  EXPECT_EQ(CWelsThreadPool::LiveThreadsForTesting(), 0);
}

// The caller runs indices itself, so a batch never waits for a worker to
// be woken: with both workers held up it finishes on the calling thread,
// each index once and in order. Its helpers, queued behind the held tasks,
// run after it has returned and touch nothing of it. With the workers free
// a second batch is shared: index 0 waits until another thread has taken
// index 1.
TEST(WelsThreadPoolTest, IndexedRunsGoOnWhileTheWorkersAreHeldUp) {
  ASSERT_EQ(CWelsThreadPool::SetThreadNum(2), 0);
  CWelsThreadPool* pool = CWelsThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  Gate hold;
  PoolProbeTask held[2] = {{0, &hold, 3}, {0, &hold, 3}};
  for (PoolProbeTask& t : held)
    ASSERT_TRUE(pool->QueueTask(&t));

  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int32_t> order;
  bool elsewhere = false;
  WelsCommon::RunIndexedOnPool(pool, 6, 2, [&](int32_t i) {
    order.push_back(i);
    elsewhere |= std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(elsewhere);

  {
    std::lock_guard<std::mutex> l(hold.mu);
    hold.arrived = 3;  // lets the held tasks go
    hold.cv.notify_all();
  }
  std::atomic<bool> second_started{false};
  std::atomic<int32_t> runs{0};
  bool shared = false;
  WelsCommon::RunIndexedOnPool(pool, 2, 1, [&](int32_t i) {
    if (i == 1) {
      second_started = true;
    } else {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!second_started.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      shared = second_started.load();
    }
    ++runs;
  });
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(shared);
  pool->RemoveInstance();
  EXPECT_EQ(CWelsThreadPool::LiveThreadsForTesting(), 0);
  for (PoolProbeTask& t : held)
    EXPECT_EQ(t.runs.load(), 1);
}

}  // namespace tavo::codec::test_thread_pool
