/*
 * Adapts std::function blocks to the queue's function-pointer calls by passing the block's address
 * as the context. An asynchronous block is moved to the heap and freed by the function that runs
 * it; a synchronous one is borrowed from the caller.
 */
#include "platform/dispatch/dispatch_block.h"

#include <memory>
#include <utility>

namespace platform {
namespace {

void RunAndDelete(void* context) {
  std::unique_ptr<dispatch_block_t> block(
      static_cast<dispatch_block_t*>(context));
  (*block)();
}

void RunBorrowed(void* context) {
  (*static_cast<const dispatch_block_t*>(context))();
}

}  // namespace

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block)
    return;
  dispatch_async_f(queue, new dispatch_block_t(std::move(block)),
                   &RunAndDelete);
}

void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block) {
  if (!queue || !block)
    return;
  // Borrowing works without a copy because dispatch_sync_f returns only after the block has run.
  dispatch_sync_f(queue, const_cast<dispatch_block_t*>(&block), &RunBorrowed);
}

dispatch_queue_t dispatch_get_main_queue() {
  // Never released: work may be posted to it until the process ends.
  static dispatch_queue_t const main_queue =
      dispatch_queue_create("main", DISPATCH_QUEUE_SERIAL);
  return main_queue;
}

}  // namespace platform
