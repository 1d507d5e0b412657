/*
 * Checks a BSD-style kqueue/kevent layer built on epoll, with one end of a Unix socket pair as the
 * watched descriptor. Writing to or closing the other end produces the events. The fixture opens a
 * new queue and pair for a test, submits changes through kevent without an event list, and
 * collects results in a separate wait. Most waits use a zero timeout, so a missing event fails a
 * check instead of hanging. Counter and injection hooks show how many epoll_ctl calls were made
 * and produce errors on request.
 */
#include "platform/dispatch/kqueue.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "gtest/gtest.h"

namespace platform {
namespace {

// A zero timeout makes kevent poll and return; a null timeout would block until an event came.
const timespec kNoWait = {0, 0};

class KqueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kq_ = kqueue();
    ASSERT_GE(kq_, 0);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair_));
  }
  // Runs even when SetUp fails, so ends still at -1 are skipped. A test that closes an end itself
  // must store -1 or a new descriptor there, or the same number would be closed twice.
  void TearDown() override {
    for (int fd : pair_) {
      if (fd >= 0)
        close(fd);
    }
    EXPECT_EQ(0, kqueue_close(kq_));
  }

  // Passing no event list leaves no room to report a refused change as an EV_ERROR event, so the
  // refusal comes back as -1 with errno set.
  int Change(int fd, int16_t filter, uint16_t flags, void* udata = nullptr) {
    struct kevent kev;
    EV_SET(&kev, fd, filter, flags, 0, 0, udata);
    return kevent(kq_, &kev, 1, nullptr, 0, nullptr);
  }

  // The (filter, flags) of every event ready now.
  std::set<std::pair<int16_t, uint16_t>> Ready(int fd) {
    struct kevent events[8];
    int n = kevent(kq_, nullptr, 0, events, 8, &kNoWait);
    std::set<std::pair<int16_t, uint16_t>> out;
    for (int i = 0; i < n; ++i) {
      // A failed wait gives n = -1, so the loop is skipped and the result is empty, just as when
      // nothing is ready.
      if (events[i].ident == static_cast<uintptr_t>(fd))
        out.insert({events[i].filter, events[i].flags});
    }
    return out;
  }

  int kq_ = -1;
  int pair_[2] = {-1, -1};
};

TEST_F(KqueueTest, ReportsEachEnabledFilterWithItsUserData) {
  // Its address is what matters: it must come back unchanged as udata.
  int tag = 0;
  struct kevent changes[2];
  EV_SET(&changes[0], pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE, 0, 0, &tag);
  EV_SET(&changes[1], pair_[0], EVFILT_WRITE, EV_ADD | EV_ENABLE, 0, 0, &tag);
  ASSERT_EQ(0, kevent(kq_, changes, 2, nullptr, 0, nullptr));
  // Both filters in one call are one epoll registration.
  EXPECT_EQ(1u, GetKqueueCountersForTesting(kq_).epoll_ctl_calls);

  // Writable only: nothing to read yet.
  EXPECT_EQ((std::set<std::pair<int16_t, uint16_t>>{{EVFILT_WRITE, 0}}),
            Ready(pair_[0]));

  ASSERT_EQ(3, write(pair_[1], "abc", 3));
  struct kevent events[4];
  int n = kevent(kq_, nullptr, 0, events, 4, &kNoWait);
  // The socket is still writable, so the write filter is reported again beside the new read one.
  // Their order is not assumed, hence the test on filter in the loop.
  ASSERT_EQ(2, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(&tag, events[i].udata);
    if (events[i].filter == EVFILT_READ) {
      EXPECT_EQ(3, events[i].data);  // bytes readable
    }
  }
}

TEST_F(KqueueTest, ReadCountsCanBeTurnedOff) {
  ASSERT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));
  ASSERT_EQ(3, write(pair_[1], "abc", 3));
  struct kevent ev;
  // The three bytes are never read, so the read filter stays ready in both rounds; the setting
  // changes the data field, not whether the event arrives. Going from false to true also shows
  // that counts can be turned back on.
  for (bool wanted : {false, true}) {
    ASSERT_EQ(0, kqueue_set_read_counts(kq_, wanted));
    ASSERT_EQ(1, kevent(kq_, nullptr, 0, &ev, 1, &kNoWait));
    EXPECT_EQ(EVFILT_READ, ev.filter);
    EXPECT_EQ(wanted ? 3 : 0, ev.data);
  }
  // Cleared so that EBADF must come from the call that follows.
  errno = 0;
  EXPECT_EQ(-1, kqueue_set_read_counts(-5, false));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(KqueueTest, DisableEnableAndSwitchFilters) {
  ASSERT_EQ(3, write(pair_[1], "abc", 3));
  ASSERT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));
  EXPECT_EQ(1u, Ready(pair_[0]).count({EVFILT_READ, 0}));

  // Read to write in one call: one epoll_ctl(MOD).
  const uint64_t before = GetKqueueCountersForTesting(kq_).epoll_ctl_calls;
  struct kevent changes[2];
  EV_SET(&changes[0], pair_[0], EVFILT_READ, EV_DISABLE, 0, 0, nullptr);
  EV_SET(&changes[1], pair_[0], EVFILT_WRITE, EV_ADD | EV_ENABLE, 0, 0,
         nullptr);
  ASSERT_EQ(0, kevent(kq_, changes, 2, nullptr, 0, nullptr));
  EXPECT_EQ(before + 1, GetKqueueCountersForTesting(kq_).epoll_ctl_calls);
  // The three bytes are still unread, so a missing read event proves that the disable took effect.
  EXPECT_EQ((std::set<std::pair<int16_t, uint16_t>>{{EVFILT_WRITE, 0}}),
            Ready(pair_[0]));

  // Everything disabled: the descriptor stays known but reports nothing.
  ASSERT_EQ(0, Change(pair_[0], EVFILT_WRITE, EV_DISABLE));
  EXPECT_TRUE(Ready(pair_[0]).empty());
  // EV_ENABLE without EV_ADD succeeds because disabling kept the filter; RefusedChanges shows
  // ENOENT for a filter that was not added.
  ASSERT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ENABLE));
  EXPECT_EQ(1u, Ready(pair_[0]).count({EVFILT_READ, 0}));

  // Both filters were added at some time, so both can be deleted.
  struct kevent deletes[2];
  EV_SET(&deletes[0], pair_[0], EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&deletes[1], pair_[0], EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  EXPECT_EQ(0, kevent(kq_, deletes, 2, nullptr, 0, nullptr));
  EXPECT_TRUE(Ready(pair_[0]).empty());
}

// Each kind of refusal has its own errno: ENOENT for a filter that was not added, EINVAL for an
// unsupported filter, EBADF for a number that is not an open descriptor or queue.
TEST_F(KqueueTest, RefusedChanges) {
  errno = 0;
  EXPECT_EQ(-1, Change(pair_[0], EVFILT_READ, EV_DELETE));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, Change(pair_[0], EVFILT_WRITE, EV_ENABLE));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, Change(pair_[0], -4 /* a timer */, EV_ADD));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, Change(987654, EVFILT_READ, EV_ADD));
  EXPECT_EQ(EBADF, errno);
  struct kevent kev;
  EXPECT_EQ(-1, kevent(kq_ + 1000, nullptr, 0, &kev, 1, &kNoWait));
  EXPECT_EQ(EBADF, errno);

  // A descriptor closed while registered: deleting fails the BSD way and the
  // registration is gone, so the number can be registered again.
  ASSERT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));
  close(pair_[0]);
  EXPECT_EQ(-1, Change(pair_[0], EVFILT_READ, EV_DELETE));
  EXPECT_TRUE(errno == EBADF || errno == ENOENT) << errno;
  // The system hands out the lowest free number, so the new pair_[0] normally reuses the one just
  // closed, and the EV_ADD would run into any stale registration.
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair_));
  EXPECT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));
}

TEST_F(KqueueTest, HangUpIsEndOfFileOnEveryEnabledFilter) {
  ASSERT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));
  ASSERT_EQ(0, Change(pair_[0], EVFILT_WRITE, EV_ADD | EV_ENABLE));
  close(pair_[1]);
  // Keeps TearDown from closing this end a second time.
  pair_[1] = -1;
  EXPECT_EQ((std::set<std::pair<int16_t, uint16_t>>{{EVFILT_READ, EV_EOF},
                                                    {EVFILT_WRITE, EV_EOF}}),
            Ready(pair_[0]));
}

TEST_F(KqueueTest, RefusedConnectIsWritableWithEndOfFile) {
  // A port that nobody listens on: bind, then close without listening.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname below reads back which.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len));
  close(probe);

  // Non-blocking, so connect returns without waiting; on loopback the refusal may come at once or
  // be reported later through the queue, and both are accepted.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ASSERT_TRUE(rc == -1 && (errno == EINPROGRESS || errno == ECONNREFUSED));
  ASSERT_EQ(0, Change(s, EVFILT_WRITE, EV_ADD | EV_ENABLE));
  // The refusal may still be on its way, so this wait needs real time rather than a poll.
  const timespec one_second = {1, 0};
  struct kevent ev;
  ASSERT_EQ(1, kevent(kq_, nullptr, 0, &ev, 1, &one_second));
  EXPECT_EQ(EVFILT_WRITE, ev.filter);
  EXPECT_TRUE(ev.flags & EV_EOF);
  close(s);
}

TEST_F(KqueueTest, WaitEdges) {
  // No room for events: returns at once even without a timeout.
  ASSERT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));
  EXPECT_EQ(0, kevent(kq_, nullptr, 0, nullptr, 0, nullptr));
  struct kevent ev[4];
  EXPECT_EQ(0, kevent(kq_, nullptr, 0, ev, 4, &kNoWait));

  // The longest timeout the module passes is accepted, not refused.
  ASSERT_EQ(1, write(pair_[1], "x", 1));
  // 4294967 s and 295000000 ns are 4294967295 ms, or 2^32 - 1, which exceeds the signed 32-bit
  // millisecond timeout of epoll_wait. The byte already written makes the wait return without
  // sleeping.
  const timespec longest = {4294967, 295000000};
  EXPECT_EQ(1, kevent(kq_, nullptr, 0, ev, 4, &longest));

  // More ready filters than room: the rest come with the next wait.
  ASSERT_EQ(0, Change(pair_[0], EVFILT_WRITE, EV_ADD | EV_ENABLE));
  EXPECT_EQ(1, kevent(kq_, nullptr, 0, ev, 1, &kNoWait));
  int16_t first = ev[0].filter;
  EXPECT_EQ(1, kevent(kq_, nullptr, 0, ev, 1, &kNoWait));
  // Either filter may come first, but the second wait must give the other one; repeating the first
  // would starve it.
  EXPECT_NE(first, ev[0].filter);
}

// An injected change failure hits one change and is then used up: the same EV_ADD fails with
// ENOMEM and succeeds when repeated. Nothing was written to the peer, so the single event seen
// later is the injected one, with its flags and data intact.
TEST_F(KqueueTest, InjectedFailuresAndEvents) {
  InjectKeventChangeFailureForTesting(kq_, ENOMEM);
  EXPECT_EQ(-1, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));
  EXPECT_EQ(ENOMEM, errno);
  EXPECT_EQ(0, Change(pair_[0], EVFILT_READ, EV_ADD | EV_ENABLE));

  struct kevent injected;
  EV_SET(&injected, pair_[0], EVFILT_READ, EV_ERROR, 0, EIO, nullptr);
  InjectKeventForTesting(kq_, injected);
  struct kevent ev;
  ASSERT_EQ(1, kevent(kq_, nullptr, 0, &ev, 1, &kNoWait));
  EXPECT_EQ(EV_ERROR, ev.flags);
  EXPECT_EQ(EIO, ev.data);
}

}  // namespace
}  // namespace platform
