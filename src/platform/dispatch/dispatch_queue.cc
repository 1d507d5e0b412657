#include "platform/dispatch/dispatch_queue.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crash_support/alt_signal_stack.h"
#include "platform/dispatch/thread.h"

namespace platform {

struct dispatch_queue_global_s {
  long priority;
};

namespace {

uint64_t SystemMonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(ts.tv_nsec);
}

// Null: CLOCK_MONOTONIC.
std::atomic<dispatch_time_source_t> g_dispatch_time_source{nullptr};

uint64_t MonotonicNanos() {
  dispatch_time_source_t source =
      g_dispatch_time_source.load(std::memory_order_acquire);
  return source ? source() : SystemMonotonicNanos();
}

// Every live queue, so that a moved time source can wake them all.
std::mutex& DispatchQueuesMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
std::vector<dispatch_queue_s*>& DispatchQueues() {
  static auto* const queues = new std::vector<dispatch_queue_s*>;
  return *queues;
}

timespec ToTimespec(uint64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return ts;
}

struct Item {
  dispatch_function_t work;
  void* context;
};

struct DelayedItem {
  dispatch_time_t due;
  uint64_t seq;
  Item item;
};

// std::push_heap builds a max-heap; this order puts the earliest (due, seq)
// on top.
struct LaterFirst {
  bool operator()(const DelayedItem& a, const DelayedItem& b) const {
    if (a.due != b.due)
      return a.due > b.due;
    return a.seq > b.seq;
  }
};

struct Specific {
  const void* key;
  void* context;
  dispatch_function_t destructor;
};

// Queue-specific keys per queue; a queue carries one or two in practice.
constexpr int kMaxSpecifics = 8;

constexpr dispatch_queue_global_s kGlobalHigh{DISPATCH_QUEUE_PRIORITY_HIGH};
constexpr dispatch_queue_global_s kGlobalDefault{
    DISPATCH_QUEUE_PRIORITY_DEFAULT};
constexpr dispatch_queue_global_s kGlobalLow{DISPATCH_QUEUE_PRIORITY_LOW};
constexpr dispatch_queue_global_s kGlobalBackground{
    DISPATCH_QUEUE_PRIORITY_BACKGROUND};

// The queue whose worker is the calling thread.
thread_local dispatch_queue_s* t_current_queue = nullptr;

}  // namespace

struct dispatch_queue_s {
  explicit dispatch_queue_s(const char* label_in)
      : label(label_in ? label_in : "") {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&mutex, nullptr);
    std::lock_guard<std::mutex> hold(DispatchQueuesMutex());
    DispatchQueues().push_back(this);
  }
  ~dispatch_queue_s() {
    {
      std::lock_guard<std::mutex> hold(DispatchQueuesMutex());
      auto& queues = DispatchQueues();
      queues.erase(std::remove(queues.begin(), queues.end(), this),
                   queues.end());
    }
    pthread_mutex_destroy(&specific_mutex);
    pthread_cond_destroy(&wake);
    pthread_mutex_destroy(&mutex);
  }

  static void* ThreadMain(void* self) {
    // Crash handlers need a stack even when this thread overflows its own.
    ScopedAltSignalStack alt_stack;
    static_cast<dispatch_queue_s*>(self)->Run();
    return nullptr;
  }

  // Moves the delayed items due by `now` to the end of the FIFO, earliest
  // first. Requires `mutex`.
  void MoveDue(uint64_t now) {
    while (!delayed.empty() && delayed.front().due <= now) {
      fifo.push_back(delayed.front().item);
      std::pop_heap(delayed.begin(), delayed.end(), LaterFirst());
      delayed.pop_back();
    }
  }

  void Run();

  const std::string label;
  std::atomic<int> refs{1};
  pthread_t thread{};

  // Set before the first submission and read on the worker; GCD leaves the
  // synchronisation of dispatch_set_context with running work to the caller.
  void* context = nullptr;
  dispatch_function_t finalizer = nullptr;
  std::atomic<long> target_priority{DISPATCH_QUEUE_PRIORITY_DEFAULT};
  // Queue-specific values. Running work reads them on every task, so reads
  // take no lock: a slot's context is published before its key, and a key
  // never changes once set. Writers serialise on `specific_mutex`.
  pthread_mutex_t specific_mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<const void*> specific_keys[kMaxSpecifics] = {};
  std::atomic<void*> specific_contexts[kMaxSpecifics] = {};
  dispatch_function_t specific_destructors[kMaxSpecifics] = {};

  // Guards everything below.
  pthread_mutex_t mutex;
  pthread_cond_t wake;
  // Work in submission order, ready to run.
  std::vector<Item> fifo;
  // Min-heap (by LaterFirst) of delayed work that was not due when submitted.
  std::vector<DelayedItem> delayed;
  uint64_t next_seq = 0;
  // The worker is blocked on `wake`; submitters signal only then.
  bool idle = false;
  // Deadline the idle worker waits for (DISPATCH_TIME_FOREVER: none).
  dispatch_time_t idle_until = DISPATCH_TIME_FOREVER;
  // The last reference is gone: drain, finalise, exit.
  bool released = false;
  // Released from its own worker: the worker frees the queue when it exits.
  bool self_delete = false;
};

void dispatch_queue_s::Run() {
  t_current_queue = this;
  if (!label.empty())
    SetCurrentThreadName(label);
  // Swapped with `fifo` so that a whole batch runs per lock round-trip and no
  // allocation happens in the steady state.
  std::vector<Item> batch;
  pthread_mutex_lock(&mutex);
  for (;;) {
    if (!delayed.empty())
      MoveDue(MonotonicNanos());
    if (!fifo.empty()) {
      batch.swap(fifo);
      pthread_mutex_unlock(&mutex);
      for (const Item& item : batch)
        item.work(item.context);
      batch.clear();
      pthread_mutex_lock(&mutex);
      continue;
    }
    if (released) {
      if (delayed.empty())
        break;
      // Fire what has not come due, early, so the thread can end now.
      MoveDue(DISPATCH_TIME_FOREVER);
      continue;
    }
    idle = true;
    if (delayed.empty()) {
      idle_until = DISPATCH_TIME_FOREVER;
      pthread_cond_wait(&wake, &mutex);
    } else if (g_dispatch_time_source.load(std::memory_order_acquire)) {
      // A replaced source's time does not follow CLOCK_MONOTONIC: wait for
      // dispatch_time_source_advanced() or new work.
      idle_until = delayed.front().due;
      pthread_cond_wait(&wake, &mutex);
    } else {
      idle_until = delayed.front().due;
      timespec deadline = ToTimespec(idle_until);
      pthread_cond_timedwait(&wake, &mutex, &deadline);
    }
    idle = false;
  }
  bool delete_self = self_delete;
  pthread_mutex_unlock(&mutex);

  if (finalizer)
    finalizer(context);
  pthread_mutex_lock(&specific_mutex);
  std::vector<Specific> ended;
  for (int i = 0; i < kMaxSpecifics; ++i) {
    if (specific_keys[i].load(std::memory_order_relaxed)) {
      ended.push_back(Specific{nullptr, specific_contexts[i].load(),
                               specific_destructors[i]});
    }
  }
  pthread_mutex_unlock(&specific_mutex);
  for (const Specific& s : ended) {
    if (s.destructor)
      s.destructor(s.context);
  }
  t_current_queue = nullptr;
  if (delete_self)
    delete this;
}

dispatch_queue_t dispatch_queue_create(const char* label,
                                       dispatch_queue_attr_t attr) {
  auto* queue = new dispatch_queue_s(label);
  if (pthread_create(&queue->thread, nullptr, &dispatch_queue_s::ThreadMain,
                     queue) != 0) {
    delete queue;
    return nullptr;
  }
  return queue;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  return queue->label.c_str();
}

void dispatch_retain(dispatch_queue_t queue) {
  queue->refs.fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(dispatch_queue_t queue) {
  if (queue->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  const bool on_worker = pthread_equal(pthread_self(), queue->thread);
  pthread_mutex_lock(&queue->mutex);
  queue->released = true;
  queue->self_delete = on_worker;
  if (queue->idle)
    pthread_cond_signal(&queue->wake);
  pthread_mutex_unlock(&queue->mutex);
  if (on_worker) {
    pthread_detach(queue->thread);
    return;
  }
  pthread_join(queue->thread, nullptr);
  delete queue;
}

void dispatch_set_context(dispatch_queue_t queue, void* context) {
  queue->context = context;
}

void* dispatch_get_context(dispatch_queue_t queue) {
  return queue->context;
}

void dispatch_set_finalizer_f(dispatch_queue_t queue,
                              dispatch_function_t finalizer) {
  queue->finalizer = finalizer;
}

void dispatch_queue_set_specific(dispatch_queue_t queue,
                                 const void* key,
                                 void* context,
                                 dispatch_function_t destructor) {
  Specific old{nullptr, nullptr, nullptr};
  pthread_mutex_lock(&queue->specific_mutex);
  int slot = -1;
  for (int i = 0; i < kMaxSpecifics && slot < 0; ++i) {
    const void* k = queue->specific_keys[i].load(std::memory_order_relaxed);
    if (k == key || k == nullptr)
      slot = i;
  }
  if (slot < 0) {
    std::fprintf(stderr, "dispatch_queue_set_specific: more than %d keys\n",
                 kMaxSpecifics);
    std::abort();
  }
  if (queue->specific_keys[slot].load(std::memory_order_relaxed) == key) {
    old = Specific{key, queue->specific_contexts[slot].load(),
                   queue->specific_destructors[slot]};
  }
  queue->specific_contexts[slot].store(context, std::memory_order_release);
  queue->specific_destructors[slot] = destructor;
  queue->specific_keys[slot].store(key, std::memory_order_release);
  pthread_mutex_unlock(&queue->specific_mutex);
  if (old.destructor)
    old.destructor(old.context);
}

void* dispatch_get_specific(const void* key) {
  dispatch_queue_s* queue = t_current_queue;
  if (!queue || !key)
    return nullptr;
  for (int i = 0; i < kMaxSpecifics; ++i) {
    const void* k = queue->specific_keys[i].load(std::memory_order_acquire);
    if (k == key)
      return queue->specific_contexts[i].load(std::memory_order_acquire);
    if (k == nullptr)
      break;  // slots fill in order
  }
  return nullptr;
}

void dispatch_async_f(dispatch_queue_t queue,
                      void* context,
                      dispatch_function_t work) {
  pthread_mutex_lock(&queue->mutex);
  const bool was_empty = queue->fifo.empty();
  queue->fifo.push_back(Item{work, context});
  // An idle worker has seen an empty FIFO; once it is non-empty it has been
  // signalled already.
  if (was_empty && queue->idle)
    pthread_cond_signal(&queue->wake);
  pthread_mutex_unlock(&queue->mutex);
}

void dispatch_after_f(dispatch_time_t when,
                      dispatch_queue_t queue,
                      void* context,
                      dispatch_function_t work) {
  if (when == DISPATCH_TIME_FOREVER)
    return;  // GCD never runs it either.
  pthread_mutex_lock(&queue->mutex);
  if (when == DISPATCH_TIME_NOW) {
    // Behind everything queued, and behind delayed work that came due
    // earlier but has not been picked up yet.
    if (!queue->delayed.empty())
      queue->MoveDue(MonotonicNanos());
    const bool was_empty = queue->fifo.empty();
    queue->fifo.push_back(Item{work, context});
    if (was_empty && queue->idle)
      pthread_cond_signal(&queue->wake);
  } else {
    // No clock read here: a time already past is simply the earliest due and
    // is picked up the next time the worker looks at its timers.
    queue->delayed.push_back(
        DelayedItem{when, queue->next_seq++, Item{work, context}});
    std::push_heap(queue->delayed.begin(), queue->delayed.end(), LaterFirst());
    // Wake the worker only when it would otherwise sleep past `when`.
    if (queue->idle && queue->fifo.empty() && when < queue->idle_until) {
      queue->idle_until = when;
      pthread_cond_signal(&queue->wake);
    }
  }
  pthread_mutex_unlock(&queue->mutex);
}

namespace {

struct SyncCall {
  dispatch_function_t work;
  void* context;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t done_cond = PTHREAD_COND_INITIALIZER;
  bool done = false;
};

void RunSyncCall(void* arg) {
  auto* call = static_cast<SyncCall*>(arg);
  call->work(call->context);
  pthread_mutex_lock(&call->mutex);
  call->done = true;
  pthread_cond_signal(&call->done_cond);
  pthread_mutex_unlock(&call->mutex);
}

}  // namespace

void dispatch_sync_f(dispatch_queue_t queue,
                     void* context,
                     dispatch_function_t work) {
  if (pthread_equal(pthread_self(), queue->thread)) {
    std::fprintf(stderr,
                 "dispatch_sync_f called on the thread of queue \"%s\"\n",
                 queue->label.c_str());
    std::abort();
  }
  SyncCall call{work, context};
  dispatch_async_f(queue, &call, &RunSyncCall);
  pthread_mutex_lock(&call.mutex);
  while (!call.done)
    pthread_cond_wait(&call.done_cond, &call.mutex);
  pthread_mutex_unlock(&call.mutex);
  pthread_cond_destroy(&call.done_cond);
  pthread_mutex_destroy(&call.mutex);
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER)
    return DISPATCH_TIME_FOREVER;
  const uint64_t base = when == DISPATCH_TIME_NOW ? MonotonicNanos() : when;
  if (delta >= 0) {
    const uint64_t d = static_cast<uint64_t>(delta);
    return d >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER : base + d;
  }
  const uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
  return d >= base ? 1 : base - d;  // 0 would read as DISPATCH_TIME_NOW.
}

dispatch_queue_global_t dispatch_get_global_queue(long priority,
                                                  unsigned long flags) {
  switch (priority) {
    case DISPATCH_QUEUE_PRIORITY_HIGH:
      return &kGlobalHigh;
    case DISPATCH_QUEUE_PRIORITY_LOW:
      return &kGlobalLow;
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
      return &kGlobalBackground;
    default:
      return &kGlobalDefault;
  }
}

void dispatch_set_target_queue(dispatch_queue_t queue,
                               dispatch_queue_global_t target) {
  queue->target_priority.store(
      target ? target->priority : DISPATCH_QUEUE_PRIORITY_DEFAULT,
      std::memory_order_relaxed);
}

long dispatch_queue_get_target_priority(dispatch_queue_t queue) {
  return queue->target_priority.load(std::memory_order_relaxed);
}

dispatch_time_source_t dispatch_set_time_source(dispatch_time_source_t source) {
  dispatch_time_source_t previous =
      g_dispatch_time_source.exchange(source, std::memory_order_acq_rel);
  dispatch_time_source_advanced();
  return previous;
}

void dispatch_time_source_advanced() {
  std::lock_guard<std::mutex> hold(DispatchQueuesMutex());
  for (dispatch_queue_s* queue : DispatchQueues()) {
    pthread_mutex_lock(&queue->mutex);
    if (queue->idle)
      pthread_cond_signal(&queue->wake);
    pthread_mutex_unlock(&queue->mutex);
  }
}

}  // namespace platform
