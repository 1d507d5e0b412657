#include "plugins/mpf/pal_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "plugins/mpf/cas.h"
#include "plugins/mpf/mpf_log.h"

namespace mpf {
namespace test_pal_pool {

// Records every range it is run over and the thread that ran it.
class RecordingLoop : public PalLoop {
 public:
  struct Call {
    Range range;
    std::thread::id thread;
  };
  void operator()(const Range& range) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({range, std::this_thread::get_id()});
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto sorted = calls_;
    std::sort(sorted.begin(), sorted.end(), [](const Call& a, const Call& b) {
      return a.range.start < b.range.start;
    });
    return sorted;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// The calls tile [start, end) without gaps or overlaps.
void ExpectTiles(const std::vector<RecordingLoop::Call>& calls,
                 int start,
                 int end) {
  int next = start;
  for (const auto& c : calls) {
    EXPECT_EQ(next, c.range.start);
    EXPECT_LT(c.range.start, c.range.end);
    next = c.range.end;
  }
  EXPECT_EQ(end, next);
}

// Four workers whatever the machine has, restored afterwards.
class ForcedPool {
 public:
  explicit ForcedPool(int threads) { SetMaxThreadsForTesting(threads); }
  ~ForcedPool() {
    SetMaxThreadsForTesting(0);
    SetWorkerStartFailureForTesting(0);
  }
};

// Starts a loop from inside each chunk of the outer loop.
class NestingLoop : public PalLoop {
 public:
  void operator()(const Range& range) const override {
    RecordingLoop inner;
    parallel_rows(Range{0, 64}, inner, 4, -1.0);
    const auto calls = inner.calls();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calls) {
      if (c.thread != std::this_thread::get_id() || c.range.start != 0 ||
          c.range.end != 64)
        ++parallel_inner;
    }
    inner_calls += static_cast<int>(calls.size());
  }
  mutable std::mutex mutex_;
  mutable int parallel_inner = 0;
  mutable int inner_calls = 0;
};

}  // namespace test_pal_pool

using test_pal_pool::ForcedPool;
using test_pal_pool::RecordingLoop;

TEST(PalPoolTest, ChunksTileTheRangeAndShrink) {
  ForcedPool pool(4);
  RecordingLoop body;
  parallel_rows(Range{10, 170}, body, 4, -1.0);
  const auto calls = body.calls();
  test_pal_pool::ExpectTiles(calls, 10, 170);
  // Four threads: 16 parts of what is left, so the first chunk is 160 / 16
  // rows and the last ones are single rows.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(10, calls.front().range.end - calls.front().range.start);
  EXPECT_EQ(1, calls.back().range.end - calls.back().range.start);
  // A positive stripe count bounds the chunks: 2 stripes, 2 chunks at most
  // when one thread takes them in turn.
  RecordingLoop striped;
  parallel_rows(Range{0, 100}, striped, 1, 2.0);
  test_pal_pool::ExpectTiles(striped.calls(), 0, 100);
  // Zero stripes leave the chunking to the pool (no division by zero).
  RecordingLoop zero;
  parallel_rows(Range{0, 100}, zero, 4, 0.0);
  test_pal_pool::ExpectTiles(zero.calls(), 0, 100);
}

TEST(PalPoolTest, SmallOrEmptyRangesRunOnTheCaller) {
  ForcedPool pool(4);
  RecordingLoop empty, one;
  parallel_rows(Range{5, 5}, empty, 4, -1.0);
  parallel_rows(Range{5, 6}, one, 4, -1.0);
  EXPECT_TRUE(empty.calls().empty());
  ASSERT_EQ(1u, one.calls().size());
  EXPECT_EQ(std::this_thread::get_id(), one.calls()[0].thread);
}

TEST(PalPoolTest, NestedLoopsRunSerially) {
  ForcedPool pool(4);
  test_pal_pool::NestingLoop body;
  parallel_rows(Range{0, 40}, body, 4, -1.0);
  EXPECT_EQ(0, body.parallel_inner);
  EXPECT_GT(body.inner_calls, 0);
  // The flag is cleared afterwards: a later loop is parallel again.
  RecordingLoop after;
  parallel_rows(Range{0, 160}, after, 4, -1.0);
  EXPECT_GT(after.calls().size(), 1u);
}

TEST(PalPoolTest, AWorkerThatFailsToStartDoesNotBlockCompletion) {
  ForcedPool pool(4);
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](const std::string& l) { lines.push_back(l); });
  // One worker first, then worker 2 fails to start when the pool grows.
  RecordingLoop warm;
  parallel_rows(Range{0, 50}, warm, 2, -1.0);
  SetWorkerStartFailureForTesting(2);
  RecordingLoop body;
  parallel_rows(Range{0, 300}, body, 4, -1.0);
  SetLogSinkForTesting(nullptr);
  test_pal_pool::ExpectTiles(body.calls(), 0, 300);
  EXPECT_EQ(3, PoolWorkerCountForTesting());
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const auto& l) {
              return l.find("[MPF-PalWorkerThread:") == 0 &&
                     l.find("id 2 can not create thread") != std::string::npos;
            }));
  // Shrinking drops the failed worker; growing again makes a working one.
  SetWorkerStartFailureForTesting(0);
  RecordingLoop shrink;
  parallel_rows(Range{0, 50}, shrink, 2, -1.0);
  EXPECT_EQ(1, PoolWorkerCountForTesting());
}

TEST(PalPoolTest, SharpeningGivesTheSameBytesWithOneToEightThreads) {
  ForcedPool pool(8);
  const int w = 203, h = 131;
  std::vector<uint8_t> src(w * h);
  for (int i = 0; i < w * h; ++i)
    src[i] = static_cast<uint8_t>((i * 37) ^ (i / w * 11));
  for (auto kind : {CasKernelKind::kPortable, CasKernelKind::kAvx2,
                    CasKernelKind::kAvx512}) {
    if (!CpuSupports(kind))
      continue;
    std::vector<uint8_t> reference;
    for (int threads = 1; threads <= 8; ++threads) {
      SCOPED_TRACE(threads);
      Cas cas(1, threads, 0.75f);
      ASSERT_TRUE(cas.ForceKernel(kind));
      std::vector<uint8_t> plane = src;
      ASSERT_EQ(0, cas.process_luma(plane.data(), w, plane.data(), w, w, h));
      if (threads == 1)
        reference = plane;
      else
        EXPECT_EQ(reference, plane);
    }
  }
}

}  // namespace mpf
