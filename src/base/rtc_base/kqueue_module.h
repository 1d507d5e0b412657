// rtc::kQueueModule: one kqueue for the socket server. It registers socket
// descriptors for read and write readiness, waits with a millisecond timeout,
// and hands every ready descriptor back to an event sink with the caller's
// per-descriptor user data (the socket dispatcher).
//
// Handle records are pooled so that steady operation allocates nothing: the
// first `max_events` exist from Init, more are made in batches of half that,
// and at most kMaxHandles descriptors can be registered.
//
// Not thread-safe: the socket server serialises Add, Update, Remove and
// ProcessEvents under its lock. Wait runs without that lock on the waiting
// thread, concurrently with registrations from other threads.
#ifndef BASE_RTC_BASE_KQUEUE_MODULE_H_
#define BASE_RTC_BASE_KQUEUE_MODULE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace platform {
struct kevent;
}

namespace rtc {

// Filter bits of a registration.
enum kQueueFilter {
  kQueueRead = 1,
  kQueueWrite = 2,
};

// One registered descriptor; the kqueue's user data for its filters.
struct kQueueHandle {
  int32_t descriptor;
  int32_t filters;        // the bits wanted now
  int32_t filters_added;  // every bit registered since Add (for removal)
  int32_t event_data;     // data of the last event: bytes readable, errno
  uint16_t event_flags;   // flags of the last event (EV_EOF, EV_ERROR)
  void* user_data;
};

class kQueueModuleEvent {
 public:
  virtual ~kQueueModuleEvent() = default;
  virtual void OnReadEvent(kQueueHandle* handle) = 0;
  virtual void OnWriteEvent(kQueueHandle* handle) = 0;
  // The module unregisters the descriptor after this returns.
  virtual void OnErrorEvent(kQueueHandle* handle) = 0;
};

class kQueueModule {
 public:
  static constexpr int kMaxHandles = 8192;

  kQueueModule();
  virtual ~kQueueModule();
  kQueueModule(const kQueueModule&) = delete;
  kQueueModule& operator=(const kQueueModule&) = delete;

  // 0; -1 when already initialised; -2 when no kqueue can be made.
  // `max_events` is between 2 and kMaxHandles.
  int Init(kQueueModuleEvent* sink, size_t max_events);
  // 0; -1 for a descriptor <= 0 or no kqueue; -2 when kMaxHandles descriptors
  // are registered; -3 when the kernel refuses. `fd` must not be registered.
  int Add(int fd, int filters, void* user_data);
  // 0; -1 as for Add; -4 when the kernel refuses (nothing changes). A null
  // `user_data` keeps the old one. An unknown descriptor is added.
  int Update(int fd, int filters, void* user_data);
  // 0; -1 when `fd` is not registered; -3 when the kernel refuses for a
  // reason other than a descriptor that is already gone (it is forgotten
  // all the same).
  int Remove(int fd);
  // The number of ready events (0 on timeout), or -1 with errno set.
  // 4294967295 waits practically forever.
  int Wait(uint32_t timeout_ms);
  // Delivers the first `count` events of the last Wait to the sink.
  void ProcessEvents(int count);
  // Unregisters everything and closes the kqueue.
  void Free();

  // Tests only.
  int kqueue_descriptor() const { return kq_fd_; }
  size_t handle_count() const { return handles_.size(); }
  size_t pool_size() const { return free_pool_.size(); }

 private:
  int InternalAdd(int fd, int filters, void* user_data);
  int InternalRemove(kQueueHandle* handle);

  bool closed_ = true;
  int kq_fd_ = -1;
  size_t max_events_ = 0;
  std::map<int, kQueueHandle*> handles_;
  std::vector<kQueueHandle*> free_pool_;
  std::unique_ptr<platform::kevent[]> events_;
  kQueueModuleEvent* sink_ = nullptr;
  int wait_count_ = 0;
  // handles_.size() for Wait, which runs beside registrations.
  std::atomic<size_t> registered_{0};
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_KQUEUE_MODULE_H_
