// A synchronous parallel loop on one process-wide pool: stands in for
// dispatch_apply on the global concurrent queue, which the inference
// engine's CPU operators call to run their chunks.
//
//   platform::ParallelFor(chunks, [&](size_t i) { RunChunk(i); });
//
// Runs fn(0) .. fn(n - 1), each exactly once, and returns when all have
// finished. The calling thread runs iterations too. The workers (hardware
// concurrency - 1, started on first use, named "parallel_for") are shared
// by every caller; two threads may run loops at once. A call made from a
// worker or from inside an iteration runs its iterations inline on that
// thread, so nested loops never wait for workers that are busy with their
// parents. n = 0 returns at once. Priorities are not modelled.
#ifndef PLATFORM_PARALLEL_FOR_H_
#define PLATFORM_PARALLEL_FOR_H_

#include <cstddef>
#include <functional>

namespace platform {

void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

// Workers of the pool (0 on a one-core machine: every loop runs inline).
int ParallelForWorkerCount();

}  // namespace platform

#endif  // PLATFORM_PARALLEL_FOR_H_
