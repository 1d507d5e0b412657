// A process-wide pool of row workers: parallel_rows spreads a loop body over
// a row range, the calling thread taking chunks beside the workers. Chunks
// shrink as the range drains so that the threads finish together.
#ifndef PLUGINS_MPF_PAL_POOL_H_
#define PLUGINS_MPF_PAL_POOL_H_

#include <cstdint>

namespace mpf {

struct Range {
  int32_t start = 0;
  int32_t end = 0;
};

// A loop body: runs over the rows [range.start, range.end). Called from
// several threads at once with disjoint ranges.
class PalLoop {
 public:
  virtual ~PalLoop() = default;
  virtual void operator()(const Range& range) const = 0;
};

// Runs `body` over `range` with up to `threads` threads (the caller's among
// them). A loop started from inside a running loop body, on any thread,
// runs serially on its caller. nstripes <= 0 leaves the chunking to the
// pool; a positive value bounds the number of chunks.
void parallel_rows(const Range& range,
                   const PalLoop& body,
                   int32_t threads,
                   double nstripes);

// Processors this process may run on (at least 1).
int32_t ProcessorsAvailable();

// Tests: the worker with this 1-based id fails to start its thread
// (0: none). Takes effect for workers created afterwards.
void SetWorkerStartFailureForTesting(int32_t worker_id);
// Tests: a processor count for the pool and the filter's thread bound (0
// restores the machine's), so that several workers run on one core too.
void SetMaxThreadsForTesting(int32_t max_threads);
// Tests: workers the pool holds now (0 before the first parallel run).
int32_t PoolWorkerCountForTesting();

}  // namespace mpf

#endif  // PLUGINS_MPF_PAL_POOL_H_
