#include "base/rtc_base/kqueue_module.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/kqueue.h"
#include "testing/log_recorder.h"

namespace rtc {
namespace {

class RecordingSink : public kQueueModuleEvent {
 public:
  void OnReadEvent(kQueueHandle* h) override { reads.push_back(h->descriptor); }
  void OnWriteEvent(kQueueHandle* h) override {
    writes.push_back(h->descriptor);
  }
  void OnErrorEvent(kQueueHandle* h) override {
    errors.push_back(h->descriptor);
  }
  std::vector<int> reads, writes, errors;
};

class KqueueModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, module_.Init(&sink_, 128));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair_));
  }
  void TearDown() override {
    module_.Free();
    close(pair_[0]);
    close(pair_[1]);
  }
  platform::KqueueCounters Counters() {
    return platform::GetKqueueCountersForTesting(module_.kqueue_descriptor());
  }
  int WaitAndProcess() {
    int n = module_.Wait(0);
    if (n > 0)
      module_.ProcessEvents(n);
    return n;
  }

  RecordingSink sink_;
  kQueueModule module_;
  int pair_[2] = {-1, -1};
};

TEST_F(KqueueModuleTest, RefusesSecondInitAndBadDescriptors) {
  EXPECT_EQ(-1, module_.Init(&sink_, 128));
  test::LogRecorder log(LS_WARNING);
  EXPECT_EQ(-1, module_.Add(0, kQueueRead, nullptr));
  EXPECT_EQ(-1, module_.Add(-1, kQueueRead, nullptr));
  EXPECT_EQ(-1, module_.Update(0, kQueueRead, nullptr));
  EXPECT_EQ(2, log.Count("Failed to add kqueue handle:"));
  EXPECT_EQ(1, log.Count("Failed to update kqueue handle:"));
  EXPECT_EQ(-1, module_.Remove(pair_[0]));  // never added

  kQueueModule closed;
  EXPECT_EQ(-1, closed.Add(pair_[0], kQueueRead, nullptr));
}

TEST_F(KqueueModuleTest, DeliversReadinessWithUserData) {
  ASSERT_EQ(0, module_.Add(pair_[0], kQueueRead | kQueueWrite, &sink_));
  EXPECT_EQ(1, WaitAndProcess());  // writable only
  EXPECT_EQ(std::vector<int>{pair_[0]}, sink_.writes);
  ASSERT_EQ(2, write(pair_[1], "hi", 2));
  // The longest timeout is accepted; the descriptor is ready anyway. Room
  // is one event per registered descriptor, so the second filter comes
  // with the next wait.
  for (int i = 0; i < 2; ++i) {
    int n = module_.Wait(4294967295u);
    ASSERT_EQ(1, n);
    module_.ProcessEvents(n);
  }
  EXPECT_EQ(std::vector<int>{pair_[0]}, sink_.reads);
  EXPECT_EQ(2u, sink_.writes.size());
}

TEST_F(KqueueModuleTest, UpdateChangesOnlyWhatDiffers) {
  ASSERT_EQ(0, module_.Add(pair_[0], kQueueRead, nullptr));
  const platform::KqueueCounters before = Counters();
  EXPECT_EQ(0, module_.Update(pair_[0], kQueueRead, &sink_));
  EXPECT_EQ(before.change_calls, Counters().change_calls);  // no kernel call

  // Read to write: one kevent call holding both changes, one epoll_ctl.
  EXPECT_EQ(0, module_.Update(pair_[0], kQueueWrite, nullptr));
  EXPECT_EQ(before.change_calls + 1, Counters().change_calls);
  EXPECT_EQ(before.epoll_ctl_calls + 1, Counters().epoll_ctl_calls);
  WaitAndProcess();
  EXPECT_EQ(std::vector<int>{pair_[0]}, sink_.writes);

  // Both filters were added at some time, so removal deletes both without
  // complaint.
  test::LogRecorder log(LS_WARNING);
  EXPECT_EQ(0, module_.Remove(pair_[0]));
  EXPECT_EQ(0, log.Count("InternalRemove"));

  // An unknown descriptor is added by Update.
  EXPECT_EQ(0, module_.Update(pair_[1], kQueueWrite, nullptr));
  EXPECT_EQ(1u, module_.handle_count());
}

TEST_F(KqueueModuleTest, KernelRefusalsLeaveNoTrace) {
  const int kq = module_.kqueue_descriptor();
  const size_t pool = module_.pool_size();
  platform::InjectKeventChangeFailureForTesting(kq, ENOMEM);
  EXPECT_EQ(-3, module_.Add(pair_[0], kQueueRead, nullptr));
  EXPECT_EQ(0u, module_.handle_count());
  EXPECT_EQ(pool, module_.pool_size());

  ASSERT_EQ(0, module_.Add(pair_[0], kQueueRead, nullptr));
  platform::InjectKeventChangeFailureForTesting(kq, ENOMEM);
  EXPECT_EQ(-4, module_.Update(pair_[0], kQueueWrite, nullptr));
  ASSERT_EQ(2, write(pair_[1], "hi", 2));
  WaitAndProcess();  // still watching read, not write
  EXPECT_EQ(std::vector<int>{pair_[0]}, sink_.reads);
  EXPECT_TRUE(sink_.writes.empty());

  platform::InjectKeventChangeFailureForTesting(kq, EIO);
  EXPECT_EQ(-3, module_.Remove(pair_[0]));
  EXPECT_EQ(0u, module_.handle_count());  // forgotten all the same
}

TEST_F(KqueueModuleTest, RemovedOrClosedDescriptors) {
  ASSERT_EQ(0, module_.Add(pair_[0], kQueueWrite, nullptr));
  // An event for a descriptor removed since the wait is not delivered.
  int n = module_.Wait(0);
  ASSERT_EQ(1, n);
  EXPECT_EQ(0, module_.Remove(pair_[0]));
  module_.ProcessEvents(n);
  EXPECT_TRUE(sink_.writes.empty());

  // A descriptor the application already closed is removed quietly.
  int fd = dup(pair_[0]);
  ASSERT_EQ(0, module_.Add(fd, kQueueRead, nullptr));
  close(fd);
  test::LogRecorder log(LS_WARNING);
  EXPECT_EQ(0, module_.Remove(fd));
  EXPECT_EQ(0, log.Count("InternalRemove"));
}

TEST_F(KqueueModuleTest, ErrorEventReportsOnceAndUnregisters) {
  ASSERT_EQ(0, module_.Add(pair_[0], kQueueRead, nullptr));
  // The handle record is the kevent user data; fetch it from a real event.
  ASSERT_EQ(1, write(pair_[1], "x", 1));
  struct platform::kevent ev;
  ASSERT_EQ(1, platform::kevent(module_.kqueue_descriptor(), nullptr, 0, &ev, 1,
                                nullptr));
  ev.flags = platform::EV_ERROR;
  ev.data = EIO;
  platform::InjectKeventForTesting(module_.kqueue_descriptor(), ev);
  int n = module_.Wait(0);
  ASSERT_EQ(1, n);
  module_.ProcessEvents(n);
  EXPECT_EQ(std::vector<int>{pair_[0]}, sink_.errors);
  EXPECT_TRUE(sink_.reads.empty());
  EXPECT_EQ(0u, module_.handle_count());
}

// Registers dups of one socket; the pool starts at `max` records and grows
// by max / 2, up to 8192 descriptors.
TEST(KqueueModulePoolTest, GrowsInHalfStepsUpToTheCap) {
  rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  const rlim_t needed = kQueueModule::kMaxHandles + 64;
  if (lim.rlim_cur < needed) {
    if (lim.rlim_max < needed)
      GTEST_SKIP() << "needs " << needed << " descriptors";
    rlimit raised = lim;
    raised.rlim_cur = needed;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  }

  RecordingSink sink;
  kQueueModule module;
  ASSERT_EQ(0, module.Init(&sink, 128));
  EXPECT_EQ(128u, module.pool_size());
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  std::vector<int> fds;
  test::LogRecorder log(LS_WARNING);
  // Thousands of warnings follow; keep them off the console.
  const int console = LogMessage::GetConsoleSeverity();
  LogMessage::SetConsoleSeverity(LS_NONE);
  for (int i = 0; i < kQueueModule::kMaxHandles; ++i) {
    int fd = dup(pair[0]);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(0, module.Add(fd, kQueueRead, nullptr)) << i;
    if (i == 127) {
      EXPECT_EQ(0u, module.pool_size());
    }
    if (i == 128) {
      EXPECT_EQ(63u, module.pool_size());  // 64 made, one taken
    }
  }
  EXPECT_EQ(0u, module.pool_size());
  EXPECT_GT(log.Count("kqueue alloc handle over 1024:"), 0);
  int extra = dup(pair[0]);
  EXPECT_EQ(-2, module.Add(extra, kQueueRead, nullptr));

  // A removed record is reused.
  EXPECT_EQ(0, module.Remove(fds.back()));
  EXPECT_EQ(0, module.Add(extra, kQueueRead, nullptr));

  module.Free();
  for (int fd : fds)
    close(fd);
  close(extra);
  close(pair[0]);
  close(pair[1]);
  LogMessage::SetConsoleSeverity(static_cast<LoggingSeverity>(console));
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
}  // namespace rtc
