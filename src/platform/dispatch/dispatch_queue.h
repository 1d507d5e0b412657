// A serial dispatch queue in the shape of the Grand Central Dispatch calls
// that rtc::TaskQueue makes (dispatch_queue_create, dispatch_async_f,
// dispatch_after_f, dispatch_sync_f, context, finalizer, retain/release,
// target priority). Each queue owns one worker thread named after its label.
//
// Differences from GCD, all on purpose:
// - Only serial queues exist; the global queues are priority tags that a
//   serial queue can target, and the priority is only recorded (GCD's QoS has
//   no Linux counterpart for an unprivileged process).
// - Releasing the last reference ends the queue at once instead of keeping it
//   alive until its last timer fires: queued functions run, then every delayed
//   function that has not come due is called early, in due order, then the
//   finalizer runs with the context and the worker thread exits (joined when
//   the release happens on another thread). A delayed function that must not
//   run early checks its own state, as rtc::TaskQueue does.
// - Times are nanoseconds of CLOCK_MONOTONIC, unless a test replaced the
//   time source (dispatch_set_time_source).
#ifndef PLATFORM_DISPATCH_DISPATCH_QUEUE_H_
#define PLATFORM_DISPATCH_DISPATCH_QUEUE_H_

#include <cstdint>

namespace platform {

struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
struct dispatch_queue_global_s;
using dispatch_queue_global_t = const dispatch_queue_global_s*;

using dispatch_function_t = void (*)(void*);
using dispatch_time_t = uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr int64_t NSEC_PER_MSEC = 1000000;

inline constexpr long DISPATCH_QUEUE_PRIORITY_HIGH = 2;
inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr long DISPATCH_QUEUE_PRIORITY_LOW = -2;
inline constexpr long DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768;

// Only serial queues are offered; the attribute exists so calls read as GCD's.
struct dispatch_queue_attr_s;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;

// A new serial queue with one reference, its worker thread started and named
// after `label` (cut to 15 bytes). Null only when no thread can be started.
dispatch_queue_t dispatch_queue_create(const char* label,
                                       dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_retain(dispatch_queue_t queue);
// Drops one reference; the last one ends the queue (see the header comment).
void dispatch_release(dispatch_queue_t queue);

void dispatch_set_context(dispatch_queue_t queue, void* context);
void* dispatch_get_context(dispatch_queue_t queue);
// Called with the context once the queue has ended, on its worker thread.
void dispatch_set_finalizer_f(dispatch_queue_t queue,
                              dispatch_function_t finalizer);

// Attaches `context` to `queue` under `key` (a unique non-null address; at
// most 8 keys per queue). `destructor`, when given, is called with the
// context when the queue ends or the key is set again.
void dispatch_queue_set_specific(dispatch_queue_t queue,
                                 const void* key,
                                 void* context,
                                 dispatch_function_t destructor);
// The context stored under `key` on the queue whose work the calling thread
// is running, or null (also on threads that are no queue's).
void* dispatch_get_specific(const void* key);

// Runs work(context) on the queue after everything submitted before.
void dispatch_async_f(dispatch_queue_t queue,
                      void* context,
                      dispatch_function_t work);
// Runs work(context) on the queue no earlier than `when`. Delayed functions
// run by (due time, submission order). DISPATCH_TIME_NOW queues the function
// at once, behind everything submitted before (and behind delayed functions
// already due); a time already past runs behind everything queued when the
// worker next looks at its timers.
void dispatch_after_f(dispatch_time_t when,
                      dispatch_queue_t queue,
                      void* context,
                      dispatch_function_t work);
// Runs work(context) on the queue after everything submitted before and
// returns when it has run. Calling it from the queue's own thread deadlocks
// in GCD; here it aborts.
void dispatch_sync_f(dispatch_queue_t queue,
                     void* context,
                     dispatch_function_t work);

// `when` (DISPATCH_TIME_NOW: the monotonic clock now) plus `delta` ns.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

dispatch_queue_global_t dispatch_get_global_queue(long priority,
                                                  unsigned long flags);
void dispatch_set_target_queue(dispatch_queue_t queue,
                               dispatch_queue_global_t target);
// The priority of the global queue that `queue` targets (default: 0).
long dispatch_queue_get_target_priority(dispatch_queue_t queue);

// The clock that dispatch_time() and every queue's timers read, in
// nanoseconds. Tests point it at a simulated clock so that work delayed by
// seconds runs as soon as simulated time passes its due time, with no real
// wait. While a replaced source is installed, a worker with pending timers
// does not sleep until a deadline of its own (the source's time need not
// move with real time): it waits until new work arrives or until
// dispatch_time_source_advanced() is called.
using dispatch_time_source_t = uint64_t (*)();
// Installs `source` (null: CLOCK_MONOTONIC again) for the whole process and
// returns the one installed before. Queues re-check their timers at once.
dispatch_time_source_t dispatch_set_time_source(dispatch_time_source_t source);
// Makes every queue re-check its timers against the time source now; call it
// after moving the time a replaced source reads.
void dispatch_time_source_advanced();

}  // namespace platform

#endif  // PLATFORM_DISPATCH_DISPATCH_QUEUE_H_
