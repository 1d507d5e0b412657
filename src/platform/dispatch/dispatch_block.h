// Blocks on dispatch queues: the dispatch_async / dispatch_sync calls that
// Objective-C code makes with a block, over the function-pointer calls of
// dispatch_queue.h. A block is a std::function here.
#ifndef PLATFORM_DISPATCH_DISPATCH_BLOCK_H_
#define PLATFORM_DISPATCH_DISPATCH_BLOCK_H_

#include <functional>

#include "platform/dispatch/dispatch_queue.h"

namespace platform {

using dispatch_block_t = std::function<void()>;

// Runs `block` on `queue` after everything submitted before. An empty block
// or a null queue is ignored.
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);

// Runs `block` on `queue` and returns once it has run. Aborts when called on
// the queue's own thread (GCD deadlocks there).
void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block);

// The application's main queue: one process-wide serial queue labelled
// "main", created on first use and never ended. There is no UI run loop on
// this platform, so it has a worker thread of its own rather than the
// process's first thread; code that waits on the main queue from the
// process's first thread therefore cannot deadlock here.
dispatch_queue_t dispatch_get_main_queue();

}  // namespace platform

#endif  // PLATFORM_DISPATCH_DISPATCH_BLOCK_H_
