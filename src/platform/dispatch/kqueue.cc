/*
 * Translates kqueue calls into epoll ones, keeping a table of read and write filters per
 * descriptor. kevent first sends its changes through ApplyChanges, where Apply edits a staged copy
 * and Commit brings epoll in line and stores it; then it hands out pending events or, if there are
 * none, waits in epoll and turns ready masks into filter events. Queue::mu guards the table, the
 * pending list and the injected failures, and is not held during the wait, so other threads can
 * change filters meanwhile. A process-wide registry maps descriptors to shared Queue objects, so a
 * call in progress keeps its Queue across kqueue_close.
 */
#include "platform/dispatch/kqueue.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

// `added` and `enabled` are separate because a disabled filter keeps its registration and `udata`
// and can be enabled again without EV_ADD.
struct Filter {
  bool added = false;
  bool enabled = false;
  void* udata = nullptr;
};

struct Registration {
  Filter read;
  Filter write;
  uint32_t epoll_mask = 0;  // what epoll holds for the descriptor now
};

// EPOLLRDHUP goes with the read filter so that a peer's half-close can be reported as EV_EOF. A
// filter that is added but disabled contributes nothing.
uint32_t WantedMask(const Registration& r) {
  uint32_t mask = 0;
  if (r.read.added && r.read.enabled)
    mask |= EPOLLIN | EPOLLRDHUP;
  if (r.write.added && r.write.enabled)
    mask |= EPOLLOUT;
  return mask;
}

struct Queue {
  explicit Queue(int fd) : epfd(fd) {}

  const int epfd;
  std::mutex mu;
  std::unordered_map<int, Registration> regs;
  // Ready filters that did not fit into the caller's list, and test events.
  std::deque<struct kevent> pending;
  int inject_error = 0;
  int inject_count = 0;
  // Atomic so that the test getter can read the counters without taking `mu`.
  std::atomic<uint64_t> change_calls{0};
  std::atomic<uint64_t> epoll_ctl_calls{0};
  std::atomic<bool> read_counts{true};
};

std::mutex& RegistryLock() {
  // Never freed, as is the registry below, so threads still running at process exit do not meet a
  // destroyed object.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::unordered_map<int, std::shared_ptr<Queue>>& Registry() {
  static auto* registry = new std::unordered_map<int, std::shared_ptr<Queue>>();
  return *registry;
}

std::shared_ptr<Queue> Find(int kq) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto it = Registry().find(kq);
  return it == Registry().end() ? nullptr : it->second;
}

Filter* FilterOf(Registration* r, int16_t filter) {
  if (filter == EVFILT_READ)
    return &r->read;
  if (filter == EVFILT_WRITE)
    return &r->write;
  return nullptr;
}

// Needs `mu` held. Removes events already queued for a filter, so that a caller does not receive
// one after deleting or disabling it.
void PurgePending(Queue* q, uintptr_t ident, int16_t filter) {
  auto& p = q->pending;
  p.erase(std::remove_if(p.begin(), p.end(),
                         [&](const struct kevent& e) {
                           return e.ident == ident && e.filter == filter;
                         }),
          p.end());
}

// Applies one change to the staged registration; an errno value on refusal.
int Apply(Queue* q, Registration* staged, const struct kevent& change) {
  Filter* f = FilterOf(staged, change.filter);
  if (!f)
    return EINVAL;
  // Tested first, so EV_DELETE wins when it is combined with other flags.
  if (change.flags & EV_DELETE) {
    if (!f->added)
      return ENOENT;
    *f = Filter();
    PurgePending(q, change.ident, change.filter);
    return 0;
  }
  if (change.flags & EV_ADD) {
    // A new filter starts enabled unless EV_DISABLE is given. Adding an existing one replaces
    // `udata` but keeps its enabled state, so a disabled filter stays disabled unless EV_ENABLE is
    // also set.
    const bool existed = f->added;
    f->added = true;
    f->udata = change.udata;
    if (change.flags & EV_DISABLE)
      f->enabled = false;
    else if (!existed || (change.flags & EV_ENABLE))
      f->enabled = true;
  } else if (change.flags & (EV_ENABLE | EV_DISABLE)) {
    if (!f->added)
      return ENOENT;
    f->enabled = (change.flags & EV_ENABLE) != 0;
  }
  if (!f->enabled)
    PurgePending(q, change.ident, change.filter);
  return 0;
}

int EpollCtl(Queue* q, int op, int fd, uint32_t mask) {
  q->epoll_ctl_calls.fetch_add(1, std::memory_order_relaxed);
  epoll_event ev = {};
  ev.events = mask;
  ev.data.fd = fd;
  return epoll_ctl(q->epfd, op, fd, &ev) == 0 ? 0 : errno;
}

// Makes epoll hold what `staged` wants for `fd` with at most one epoll_ctl
// in the common case, then stores the staged state. An errno on failure.
int Commit(Queue* q, int fd, Registration staged) {
  auto it = q->regs.find(fd);
  const uint32_t old_mask = it == q->regs.end() ? 0 : it->second.epoll_mask;
  const uint32_t new_mask = WantedMask(staged);
  int err = 0;
  if (new_mask != old_mask) {
    // The descriptor is removed rather than given an empty mask, because epoll reports EPOLLHUP
    // and EPOLLERR even when they are not asked for. With filters added but disabled, the record
    // stays in `regs` with mask 0, and the next enable takes the ADD branch.
    if (new_mask == 0) {
      err = EpollCtl(q, EPOLL_CTL_DEL, fd, 0);
    } else if (old_mask == 0) {
      err = EpollCtl(q, EPOLL_CTL_ADD, fd, new_mask);
      // The descriptor number was closed and reused behind our back.
      if (err == EEXIST)
        err = EpollCtl(q, EPOLL_CTL_MOD, fd, new_mask);
    } else {
      err = EpollCtl(q, EPOLL_CTL_MOD, fd, new_mask);
      // The record says epoll knows this descriptor but epoll does not, as happens when it was
      // closed and its number opened again; it is then registered afresh.
      if (err == ENOENT)
        err = EpollCtl(q, EPOLL_CTL_ADD, fd, new_mask);
    }
  }
  const bool any_filter = staged.read.added || staged.write.added;
  if (err != 0) {
    // A closed descriptor has left epoll already; keeping its record would
    // only confuse a later registration of the same number.
    if ((err == EBADF || err == ENOENT) && it != q->regs.end() &&
        (!any_filter || new_mask == 0)) {
      q->regs.erase(it);
    }
    return err;
  }
  // Stored even if the mask did not change, since `udata` or a disabled filter may have. Adding
  // write to an enabled read filter costs one MOD; changing only `udata` costs no system call.
  staged.epoll_mask = new_mask;
  if (!any_filter) {
    if (it != q->regs.end())
      q->regs.erase(it);
  } else if (it != q->regs.end()) {
    it->second = staged;
  } else {
    q->regs.emplace(fd, staged);
  }
  return 0;
}

int ApplyChanges(Queue* q, const struct kevent* changes, int n) {
  std::lock_guard<std::mutex> lock(q->mu);
  q->change_calls.fetch_add(1, std::memory_order_relaxed);
  // Checked before any change is looked at, so an injected failure leaves the table and epoll as
  // they were.
  if (q->inject_count > 0) {
    --q->inject_count;
    return q->inject_error;
  }
  int i = 0;
  while (i < n) {
    const uintptr_t ident = changes[i].ident;
    // Rejected before the cast, which would otherwise turn a large ident into some other
    // descriptor number.
    if (ident > static_cast<uintptr_t>(INT_MAX))
      return EBADF;
    const int fd = static_cast<int>(ident);
    auto it = q->regs.find(fd);
    Registration staged = it == q->regs.end() ? Registration() : it->second;
    int err = 0;
    int j = i;
    // Fold every adjacent change of this descriptor into one commit.
    for (; j < n && changes[j].ident == ident; ++j) {
      err = Apply(q, &staged, changes[j]);
      if (err != 0)
        break;
    }
    // Runs even when Apply refused a change, so the earlier changes of the same descriptor still
    // take effect. The refusal is the error returned, ahead of any from the commit.
    const int commit_err = Commit(q, fd, staged);
    if (err == 0)
      err = commit_err;
    if (err != 0)
      return err;
    i = j;
  }
  return 0;
}

int ToEpollTimeout(const struct timespec* timeout) {
  if (!timeout)
    return -1;
  if (timeout->tv_sec < 0 || timeout->tv_nsec < 0)
    return 0;
  // Round up so that a wait never ends before the time asked for.
  const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 +
                       (timeout->tv_nsec + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int TakePending(Queue* q, struct kevent* out, int nevents) {
  int n = 0;
  while (n < nevents && !q->pending.empty()) {
    out[n++] = q->pending.front();
    q->pending.pop_front();
  }
  return n;
}

}  // namespace

int kqueue() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0)
    return -1;
  std::lock_guard<std::mutex> lock(RegistryLock());
  Registry()[fd] = std::make_shared<Queue>(fd);
  return fd;
}

int kqueue_close(int kq) {
  {
    std::lock_guard<std::mutex> lock(RegistryLock());
    // Erased before the close: once the number is free, another thread's kqueue() could receive
    // it, and erasing afterwards would drop that new queue.
    if (Registry().erase(kq) == 0) {
      errno = EBADF;
      return -1;
    }
  }
  return close(kq);
}

int kevent(int kq,
           const struct kevent* changelist,
           int nchanges,
           struct kevent* eventlist,
           int nevents,
           const struct timespec* timeout) {
  std::shared_ptr<Queue> q = Find(kq);
  if (!q) {
    errno = EBADF;
    return -1;
  }
  if (nchanges < 0 || nevents < 0 || (nchanges > 0 && !changelist) ||
      (nevents > 0 && !eventlist)) {
    errno = EINVAL;
    return -1;
  }
  if (nchanges > 0) {
    int err = ApplyChanges(q.get(), changelist, nchanges);
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  // Changes are already applied here; without this return a call that only registers filters would
  // go on to the wait.
  if (nevents == 0)
    return 0;

  {
    std::lock_guard<std::mutex> lock(q->mu);
    // Leftovers go out first and alone, without asking epoll, so the call does not block while
    // something is already waiting.
    int n = TakePending(q.get(), eventlist, nevents);
    if (n > 0)
      return n;
  }

  // epoll reports at most one entry per descriptor, and each becomes at most
  // two events, so asking for `nevents` entries is enough to fill the list.
  constexpr int kMaxBatch = 256;
  epoll_event ready[kMaxBatch];
  // At most 256 descriptors are taken per call even if the list is longer. The rest stay ready, as
  // registration is level-triggered, and show up in a later wait.
  int r = epoll_wait(q->epfd, ready, std::min(nevents, kMaxBatch),
                     ToEpollTimeout(timeout));
  // 0 is a timeout; -1 leaves the errno that epoll_wait set, such as EINTR.
  if (r <= 0)
    return r;

  int n = 0;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    for (int i = 0; i < r; ++i) {
      auto it = q->regs.find(ready[i].data.fd);
      if (it == q->regs.end())
        continue;  // deleted while we waited
      // Filters are checked as they stand now, so one disabled during the wait yields no event.
      // The result can therefore be 0 before the timeout has passed.
      const Registration& reg = it->second;
      const uint32_t ev = ready[i].events;
      const bool broken = (ev & (EPOLLHUP | EPOLLERR)) != 0;
      struct kevent out[2];
      int count = 0;
      if (reg.read.added && reg.read.enabled &&
          (broken || (ev & (EPOLLIN | EPOLLPRI | EPOLLRDHUP)))) {
        // A half-close marks only the read event with EV_EOF, since the socket may still be
        // writable; a broken descriptor marks both.
        EV_SET(&out[count++], static_cast<uintptr_t>(ready[i].data.fd),
               EVFILT_READ, (broken || (ev & EPOLLRDHUP)) ? EV_EOF : 0, 0, 0,
               reg.read.udata);
      }
      if (reg.write.added && reg.write.enabled && (broken || (ev & EPOLLOUT))) {
        EV_SET(&out[count++], static_cast<uintptr_t>(ready[i].data.fd),
               EVFILT_WRITE, broken ? EV_EOF : 0, 0, 0, reg.write.udata);
      }
      // With room for one event and a socket both readable and writable, the read event is
      // returned and the write event waits in `pending` for the next call.
      for (int k = 0; k < count; ++k) {
        if (n < nevents)
          eventlist[n++] = out[k];
        else
          q->pending.push_back(out[k]);
      }
    }
  }
  // Bytes readable, as kqueue reports them; 0 where the descriptor cannot
  // tell (a listening socket), or where the caller asked for no counts.
  if (!q->read_counts.load(std::memory_order_relaxed))
    return n;
  for (int i = 0; i < n; ++i) {
    if (eventlist[i].filter != EVFILT_READ)
      continue;
    int avail = 0;
    if (ioctl(static_cast<int>(eventlist[i].ident), FIONREAD, &avail) == 0)
      eventlist[i].data = avail;
  }
  return n;
}

int kqueue_set_read_counts(int kq, bool wanted) {
  std::shared_ptr<Queue> q = Find(kq);
  if (!q) {
    errno = EBADF;
    return -1;
  }
  q->read_counts.store(wanted, std::memory_order_relaxed);
  return 0;
}

KqueueCounters GetKqueueCountersForTesting(int kq) {
  std::shared_ptr<Queue> q = Find(kq);
  if (!q)
    return {0, 0};
  return {q->change_calls.load(), q->epoll_ctl_calls.load()};
}

void InjectKeventChangeFailureForTesting(int kq, int error, int count) {
  if (std::shared_ptr<Queue> q = Find(kq)) {
    std::lock_guard<std::mutex> lock(q->mu);
    q->inject_error = error;
    q->inject_count = count;
  }
}

// The event is neither checked against the registrations nor able to wake a wait already blocked
// in epoll; a following kevent call picks it up.
void InjectKeventForTesting(int kq, const struct kevent& event) {
  if (std::shared_ptr<Queue> q = Find(kq)) {
    std::lock_guard<std::mutex> lock(q->mu);
    q->pending.push_back(event);
  }
}

}  // namespace platform
