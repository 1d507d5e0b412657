/*
 * Checks thread naming, thread ids and the scheduler range query against what the kernel itself
 * reports. Names and ids are set and read on short-lived threads, which hand results back through
 * captured locals that are read after join.
 */
#include "platform/dispatch/thread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace platform {
namespace {

// Reads the name from procfs, independently of CurrentThreadName; getline drops the trailing
// newline, and an unreadable file gives "".
std::string KernelName(int tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(PlatformThreadNameTest, TruncatesToFifteenBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"", ""},
      {"short", "short"},
      {"exactly15_bytes", "exactly15_bytes"},
      {"task_base_dispatcher", "task_base_dispa"},
      {"rqse_call_worker_queue", "rqse_call_worke"},
      // "é" is two bytes at offsets 14..15: dropped whole, not split.
      {"abcdefghijklmn\xc3\xa9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, TruncateThreadName(c.in));
  }
}

TEST(PlatformThreadNameTest, LongNameReachesKernelCut) {
  std::string seen_comm;
  std::string seen_self;
  bool ok = false;
  std::thread t([&] {
    ok = SetCurrentThreadName("CameraCaptureOutputThread");
    // Read inside the thread, because its procfs entry goes away when it exits.
    seen_comm = KernelName(CurrentThreadId());
    seen_self = CurrentThreadName();
  });
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ("CameraCaptureOu", seen_comm);
  EXPECT_EQ("CameraCaptureOu", seen_self);
}

TEST(PlatformThreadIdTest, IsKernelTidAndDiffersPerThread) {
  const int main_id = CurrentThreadId();
  EXPECT_EQ(static_cast<int>(syscall(SYS_gettid)), main_id);
  EXPECT_EQ(main_id, CurrentThreadId());  // cached value stays right
  int other = 0;
  std::thread t([&] { other = CurrentThreadId(); });
  t.join();
  EXPECT_NE(0, other);
  // The main thread is still alive, so the kernel cannot have given its id to the other one.
  EXPECT_NE(main_id, other);
}

TEST(PlatformSchedTest, RangeQueryAndOverride) {
  SchedPriorityRange fifo = QuerySchedPriorityRange(SCHED_FIFO);
  // Linux uses priorities 1 to 99 for SCHED_FIFO.
  EXPECT_EQ(1, fifo.min);
  EXPECT_EQ(99, fifo.max);

  SchedPriorityRangeFn previous = SetSchedPriorityRangeForTesting([](int) {
    return SchedPriorityRange{15, 47};
  });
  EXPECT_EQ(nullptr, previous);
  SchedPriorityRange fake = QuerySchedPriorityRange(SCHED_FIFO);
  EXPECT_EQ(15, fake.min);
  EXPECT_EQ(47, fake.max);
  // The override is process-wide and would otherwise reach later tests.
  SetSchedPriorityRangeForTesting(nullptr);
  EXPECT_EQ(99, QuerySchedPriorityRange(SCHED_FIFO).max);
}

}  // namespace
}  // namespace platform
