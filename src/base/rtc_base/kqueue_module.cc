/*
 * Maps each descriptor to a pooled record and gives the kernel that record as the filter's user
 * data, so an event leads straight back to its registration. Init fills the pool, adding moves a
 * record from the pool to the map, Remove moves it back, and Free deletes both sets. Wait fills
 * events_ and ProcessEvents reads the same array, so a batch must be processed before the next
 * Wait. Registrations may change in between, which is why each event is checked against the map
 * before the sink sees it.
 */
#include "base/rtc_base/kqueue_module.h"

#include <errno.h>

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "platform/dispatch/kqueue.h"

namespace rtc {

using platform::EV_ADD;
using platform::EV_DELETE;
using platform::EV_DISABLE;
using platform::EV_ENABLE;
using platform::EV_ERROR;
using platform::EV_SET;
using platform::EVFILT_READ;
using platform::EVFILT_WRITE;

// Sized for the cap at once, so Wait can offer room for every registered descriptor without the
// array ever being reallocated.
kQueueModule::kQueueModule()
    : events_(new struct platform::kevent[kMaxHandles]) {
  RTC_LOG(LS_VERBOSE) << "kQueueModule create...";
}

kQueueModule::~kQueueModule() {
  Free();
  RTC_LOG(LS_VERBOSE) << "kQueueModule destroy...";
}

int kQueueModule::Init(kQueueModuleEvent* sink, size_t max_events) {
  // Free sets the descriptor back to -1, so Init may be called again after it.
  if (kq_fd_ >= 0)
    return -1;
  // The lower bound of 2 keeps max_events_ / 2 at 1 or more, so growing the pool yields at least
  // one record.
  RTC_CHECK(max_events >= 2 && max_events <= kMaxHandles);
  kq_fd_ = platform::kqueue();
  // Descriptor 0 is closed and reported as a failure, because Add and Update read kq_fd_ <= 0 as
  // having no kqueue.
  if (kq_fd_ <= 0) {
    if (kq_fd_ == 0)
      platform::kqueue_close(kq_fd_);
    kq_fd_ = -1;
    return -2;
  }
  // The byte count of a read event is never used here (event_data matters
  // for errors only): spare the wait its FIONREAD per event.
  platform::kqueue_set_read_counts(kq_fd_, false);
  sink_ = sink;
  max_events_ = max_events;
  free_pool_.reserve(max_events);
  for (size_t i = 0; i < max_events; ++i)
    free_pool_.push_back(new kQueueHandle());
  // Cleared only on success, so Free after a failed Init returns at once.
  closed_ = false;
  return 0;
}

int kQueueModule::Add(int fd, int filters, void* user_data) {
  if (fd <= 0 || kq_fd_ <= 0) {
    RTC_LOG_ERRNO(LS_WARNING)
        << "Failed to add kqueue handle:" << fd << " type:" << filters;
    return -1;
  }
  return InternalAdd(fd, filters, user_data);
}

int kQueueModule::InternalAdd(int fd, int filters, void* user_data) {
  if (free_pool_.empty()) {
    if (handles_.size() > kMaxHandles - 1)
      return -2;
    // With max_events_ at 128, the 129th descriptor makes min(8192 - 128, 64) = 64 records. Near
    // the cap the first operand trims the batch, so pool and map together stay within kMaxHandles.
    const size_t grow =
        std::min(kMaxHandles - handles_.size(), max_events_ / 2);
    for (size_t i = 0; i < grow; ++i)
      free_pool_.push_back(new kQueueHandle());
  }
  // The record is only looked at here and leaves the pool once the kernel has accepted it, so a
  // refusal changes neither pool nor map.
  kQueueHandle* handle = free_pool_.back();

  struct platform::kevent changes[2];
  int n = 0;
  if (filters & kQueueRead)
    EV_SET(&changes[n++], fd, EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, handle);
  if (filters & kQueueWrite)
    EV_SET(&changes[n++], fd, EVFILT_WRITE, EV_ADD | EV_ENABLE, 0, 0, handle);

  if (fd > 1024 && LogMessage::IsLoggable(LS_WARNING)) {
    RTC_LOG_ERRNO(LS_WARNING) << "kqueue alloc handle over 1024:" << fd
                              << "  event_count:" << handles_.size();
  }

  if (platform::kevent(kq_fd_, changes, n, nullptr, 0, nullptr) == -1) {
    RTC_LOG_ERRNO(LS_WARNING)
        << "kqueue Failed to kevent InternalAdd handle:" << fd
        << " errcode:" << errno;
    return -3;
  }

  // The kernel already holds this address as user data, so the record is reset in place; the reset
  // clears what an earlier descriptor left in it.
  free_pool_.pop_back();
  *handle = kQueueHandle();
  handle->descriptor = fd;
  handle->filters = filters;
  handle->filters_added = filters;
  handle->user_data = user_data;
  handles_[fd] = handle;
  registered_.store(handles_.size(), std::memory_order_relaxed);
  return 0;
}

int kQueueModule::Update(int fd, int filters, void* user_data) {
  if (fd <= 0 || kq_fd_ <= 0) {
    RTC_LOG_ERRNO(LS_WARNING)
        << "Failed to update kqueue handle:" << fd << " type:" << filters;
    return -1;
  }
  auto it = handles_.find(fd);
  if (it == handles_.end())
    return InternalAdd(fd, filters, user_data);

  kQueueHandle* handle = it->second;
  if (handle->filters != filters) {
    struct platform::kevent changes[2];
    int n = 0;
    // Going from read (1) to write (2) gives added = 2 & ~1 = 2 and dropped = 1 & ~2 = 1, so both
    // changes travel in one kevent call.
    const int added = filters & ~handle->filters;
    const int dropped = handle->filters & ~filters;
    if (added & kQueueRead)
      EV_SET(&changes[n++], fd, EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, handle);
    else if (dropped & kQueueRead)
      EV_SET(&changes[n++], fd, EVFILT_READ, EV_DISABLE, 0, 0, handle);
    if (added & kQueueWrite)
      EV_SET(&changes[n++], fd, EVFILT_WRITE, EV_ADD | EV_ENABLE, 0, 0, handle);
    else if (dropped & kQueueWrite)
      EV_SET(&changes[n++], fd, EVFILT_WRITE, EV_DISABLE, 0, 0, handle);
    if (n > 0 &&
        platform::kevent(kq_fd_, changes, n, nullptr, 0, nullptr) == -1) {
      return -4;
    }
    handle->filters = filters;
    // A dropped filter is only disabled and stays registered in the kernel. Its bit is kept here
    // so that InternalRemove deletes it too.
    handle->filters_added |= filters;
  }
  if (user_data)
    handle->user_data = user_data;
  return 0;
}

int kQueueModule::Remove(int fd) {
  auto it = handles_.find(fd);
  if (it == handles_.end())
    return -1;
  kQueueHandle* handle = it->second;
  int rc = InternalRemove(handle);
  handles_.erase(it);
  registered_.store(handles_.size(), std::memory_order_relaxed);
  // The record is recycled, not deleted: events already fetched by Wait may still point to it, and
  // ProcessEvents reads its descriptor to recognise them as stale.
  free_pool_.push_back(handle);
  return rc;
}

int kQueueModule::InternalRemove(kQueueHandle* handle) {
  struct platform::kevent changes[2];
  int n = 0;
  if (handle->filters_added & kQueueRead)
    EV_SET(&changes[n++], handle->descriptor, EVFILT_READ, EV_DELETE, 0, 0,
           nullptr);
  if (handle->filters_added & kQueueWrite)
    EV_SET(&changes[n++], handle->descriptor, EVFILT_WRITE, EV_DELETE, 0, 0,
           nullptr);
  if (platform::kevent(kq_fd_, changes, n, nullptr, 0, nullptr) == 0)
    return 0;
  // The filter or the whole descriptor is already gone.
  if (errno == ENOENT || errno == EBADF)
    return 0;
  RTC_LOG_ERRNO(LS_WARNING)
      << "Failed to InternalRemove kqueue handle:" << handle->descriptor
      << " rc:" << errno;
  return -3;
}

int kQueueModule::Wait(uint32_t timeout_ms) {
  timespec ts;
  ts.tv_sec = timeout_ms / 1000;
  // 1500 ms becomes 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000;
  // Room is one event per descriptor, so when both filters of one are ready the second may come
  // with a later wait. The count only limits the batch, so relaxed ordering is enough.
  const int room =
      static_cast<int>(registered_.load(std::memory_order_relaxed));
  int rc = platform::kevent(kq_fd_, nullptr, 0, events_.get(), room, &ts);
  ++wait_count_;
  // True on the first wait and then once in 4096. Logging may overwrite errno, which the caller
  // reads when rc is -1, so it is saved and restored.
  if (wait_count_ % 4096 == 1 && LogMessage::IsLoggable(LS_INFO)) {
    const int saved_errno = errno;
    RTC_LOG(LS_INFO) << "kqueue handle obj:" << static_cast<void*>(this)
                     << " count:" << room << " rc:" << rc
                     << " flag:" << (rc > 0 ? events_[0].flags : 0)
                     << " filter:" << (rc > 0 ? events_[0].filter : 0)
                     << " handle:" << kq_fd_;
    errno = saved_errno;
  }
  return rc;
}

void kQueueModule::ProcessEvents(int count) {
  for (int i = 0; i < count; ++i) {
    const struct platform::kevent& ev = events_[i];
    kQueueHandle* handle = static_cast<kQueueHandle*>(ev.udata);
    if (handles_.empty() || !handle)
      continue;
    // The record must still be the one registered for this descriptor: an
    // earlier event of this batch may have removed it, or handed it to
    // another descriptor.
    auto it = handles_.find(handle->descriptor);
    // The ident test catches a reused record: if an event for descriptor 7 points to a record now
    // serving 9, the lookup of 9 finds that same record and only ident tells them apart.
    if (it == handles_.end() || it->second != handle ||
        ev.ident != static_cast<uintptr_t>(handle->descriptor)) {
      continue;
    }
    handle->event_flags = ev.flags;
    handle->event_data = static_cast<int32_t>(ev.data);
    if (ev.flags & EV_ERROR) {
      sink_->OnErrorEvent(handle);
      // The sink may have removed the descriptor itself during the callback, so it is looked up
      // again and removed only if this record still holds it.
      auto again = handles_.find(static_cast<int>(ev.ident));
      if (again != handles_.end() && again->second == handle)
        Remove(static_cast<int>(ev.ident));
    } else if (ev.filter == EVFILT_WRITE) {
      sink_->OnWriteEvent(handle);
    } else if (ev.filter == EVFILT_READ) {
      sink_->OnReadEvent(handle);
    }
  }
}

void kQueueModule::Free() {
  // Makes a second call harmless, as when the destructor follows an explicit Free.
  if (closed_)
    return;
  closed_ = true;
  if (!handles_.empty() && LogMessage::IsLoggable(LS_WARNING)) {
    RTC_LOG(LS_WARNING) << "kqueue free event count:" << handles_.size();
  }
  for (auto it = handles_.begin(); it != handles_.end();) {
    InternalRemove(it->second);
    delete it->second;
    it = handles_.erase(it);
  }
  registered_.store(0, std::memory_order_relaxed);
  for (kQueueHandle* handle : free_pool_)
    delete handle;
  free_pool_.clear();
  // Closed last, because InternalRemove above still needs the kqueue to delete the filters.
  platform::kqueue_close(kq_fd_);
  kq_fd_ = -1;
}

}  // namespace rtc
