// A BSD kqueue/kevent stand-in over epoll, limited to what the socket server
// uses: the read and write filters with EV_ADD, EV_ENABLE, EV_DISABLE and
// EV_DELETE, level-triggered, one returned event per ready filter.
//
// Differences from epoll that this layer hides:
// - kqueue keeps one registration per (descriptor, filter), epoll one per
//   descriptor; the read and write filters of a descriptor share one epoll
//   registration whose interest mask is the union of the enabled filters.
//   All changes of one descriptor that are adjacent in a change list are
//   folded into a single epoll_ctl.
// - EPOLLHUP/EPOLLERR are reported on every enabled filter with EV_EOF set
//   (as kqueue does for a reset or refused socket), never as EV_ERROR; the
//   caller reads SO_ERROR for the reason.
// - epoll_wait refuses maxevents 0; kevent with no room for events returns
//   at once, as on BSD.
// - A timeout longer than epoll can express waits the longest time epoll
//   accepts; a null timeout waits forever.
// - EV_DELETE on a descriptor that was closed fails with EBADF or ENOENT, as
//   on BSD; the registration is forgotten either way.
#ifndef PLATFORM_DISPATCH_KQUEUE_H_
#define PLATFORM_DISPATCH_KQUEUE_H_

#include <stdint.h>
#include <time.h>

namespace platform {

// Filter and flag values as the BSD kernel defines them.
inline constexpr int16_t EVFILT_READ = -1;
inline constexpr int16_t EVFILT_WRITE = -2;

inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_DELETE = 0x0002;
inline constexpr uint16_t EV_ENABLE = 0x0004;
inline constexpr uint16_t EV_DISABLE = 0x0008;
inline constexpr uint16_t EV_ERROR = 0x4000;
inline constexpr uint16_t EV_EOF = 0x8000;

struct kevent {
  uintptr_t ident;  // the descriptor
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;  // read: bytes readable; EV_ERROR: the errno
  void* udata;
};

inline void EV_SET(struct kevent* kev,
                   uintptr_t ident,
                   int16_t filter,
                   uint16_t flags,
                   uint32_t fflags,
                   intptr_t data,
                   void* udata) {
  kev->ident = ident;
  kev->filter = filter;
  kev->flags = flags;
  kev->fflags = fflags;
  kev->data = data;
  kev->udata = udata;
}

// A new queue descriptor, or -1 with errno set.
int kqueue();

// Closes a descriptor made by kqueue() and forgets its registrations.
int kqueue_close(int kq);

// Whether waits on `kq` fill a read event's data with the bytes readable, as
// kqueue does (the default). Each count costs a system call per read event;
// a caller that never looks at it turns it off. 0, or -1 with errno EBADF.
int kqueue_set_read_counts(int kq, bool wanted);

// Applies `nchanges` changes in order, then, when `nevents` > 0, waits up to
// `timeout` (null: forever) for ready filters and stores up to `nevents` of
// them. Returns the number stored, or -1 with errno set when a change fails
// (changes before it stay applied) or the wait fails.
int kevent(int kq,
           const struct kevent* changelist,
           int nchanges,
           struct kevent* eventlist,
           int nevents,
           const struct timespec* timeout);

// Tests only.
struct KqueueCounters {
  uint64_t change_calls;  // kevent calls that carried changes
  uint64_t epoll_ctl_calls;
};
// Counters of `kq` since it was made; zeros for an unknown descriptor.
KqueueCounters GetKqueueCountersForTesting(int kq);
// The next `count` kevent calls on `kq` that carry changes fail with `error`
// and apply nothing.
void InjectKeventChangeFailureForTesting(int kq, int error, int count = 1);
// `event` is returned by the next waits on `kq` before anything epoll reports.
void InjectKeventForTesting(int kq, const struct kevent& event);

}  // namespace platform

#endif  // PLATFORM_DISPATCH_KQUEUE_H_
