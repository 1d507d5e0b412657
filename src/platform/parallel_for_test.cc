#include "platform/parallel_for.h"

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(ParallelForTest, EveryIndexRunsOnceBeforeReturn) {
  ParallelFor(0, [](size_t) { FAIL() << "no iteration for n = 0"; });
  for (size_t n = 1; n <= 64; ++n) {
    std::vector<std::atomic<int>> runs(n);
    ParallelFor(n, [&runs](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(1, runs[i].load()) << "n " << n << " index " << i;
  }
}

TEST(ParallelForTest, WorkersAndTheCallerShareTheIterations) {
  if (ParallelForWorkerCount() == 0)
    GTEST_SKIP() << "one core: loops run inline";
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> arrived{0};
  const int parties = std::min(ParallelForWorkerCount() + 1, 4);
  // Each iteration waits until `parties` of them run at once, which only
  // several threads can achieve.
  ParallelFor(parties, [&](size_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    arrived.fetch_add(1);
    while (arrived.load() < parties)
      std::this_thread::yield();
  });
  EXPECT_EQ(static_cast<size_t>(parties), threads.size());
}

TEST(ParallelForTest, NestedLoopsAndConcurrentCallersComplete) {
  std::atomic<int> total{0};
  // Nested from iterations (which run on workers and on the caller), two
  // levels deep.
  ParallelFor(8, [&](size_t) {
    ParallelFor(8, [&](size_t) {
      ParallelFor(3, [&](size_t) { total.fetch_add(1); });
    });
  });
  EXPECT_EQ(8 * 8 * 3, total.load());

  // Several threads calling at once, each with nested loops.
  total = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&total, t] {
      std::mt19937 rng(t);
      for (int round = 0; round < 50; ++round) {
        const size_t outer = rng() % 17;
        const size_t inner = rng() % 5;
        ParallelFor(outer, [&](size_t) {
          ParallelFor(inner, [&](size_t) { total.fetch_add(1); });
        });
        total.fetch_sub(static_cast<int>(outer * inner));
      }
    });
  }
  for (auto& c : callers)
    c.join();
  EXPECT_EQ(0, total.load());
}

}  // namespace
}  // namespace platform
