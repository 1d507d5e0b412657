/*
 * Checks the priority mapping as plain arithmetic, then both thread forms on real threads, and
 * last the identity helpers. The thread tests share a pattern: a state object on the test's stack
 * goes to the worker as `obj`, events order the two sides where needed, and Stop joins before the
 * results are final. That join also keeps the state alive for as long as the worker uses it.
 */
#include "base/rtc_base/platform_thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <string>

#include "base/rtc_base/event.h"
#include "base/rtc_base/platform_thread_types.h"
#include "gtest/gtest.h"
#include "platform/dispatch/thread.h"

namespace rtc {
namespace {

// An upper bound for a stuck worker; a wait returns as soon as its event is set.
constexpr int kThreadStartTimeoutMs = 10000;

// Reads the name back from the kernel, so it shows the shortened form and not the string passed
// in. It must run on the thread being examined, and gives an empty string when the file cannot be
// read.
std::string KernelNameOfCallingThread() {
  std::ifstream comm("/proc/self/task/" + std::to_string(CurrentThreadId()) +
                     "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(PlatformThreadPriorityTest, MapsOntoTheFifoRange) {
  struct Case {
    ThreadPriority priority;
    int expected;
  };
  // For 15..47, normal is (15 + 47 - 1) / 2 = 61 / 2, which truncates to 30; low counts up from
  // 15, and the other three count down from 47.
  const Case kCases[] = {
      {kLowPriority, 16},     {kNormalPriority, 30},   {kHighPriority, 44},
      {kHighestPriority, 45}, {kRealtimePriority, 46},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.priority);
    // No mapping of this range gives -100, so an output left unwritten would show.
    int prio = -100;
    EXPECT_TRUE(MapThreadPriority(c.priority, 15, 47, &prio));
    EXPECT_EQ(c.expected, prio);
  }
}

TEST(PlatformThreadPriorityTest, RefusesShortOrUnknownRanges) {
  struct Case {
    int min;
    int max;
  };
  // 15..17 has two steps and 1..1 has none. -1..99 is wide enough, so only the explicit test for
  // -1 refuses it.
  const Case kCases[] = {{15, 17}, {1, 1}, {-1, 99}, {1, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    int prio = -100;
    EXPECT_FALSE(MapThreadPriority(kRealtimePriority, c.min, c.max, &prio));
    EXPECT_EQ(-100, prio);
  }
  // Three steps are enough; high and highest never drop below low.
  int prio = 0;
  // High is max(4 - 3, 1 + 1) = 2, the same as low.
  EXPECT_TRUE(MapThreadPriority(kHighPriority, 1, 4, &prio));
  EXPECT_EQ(2, prio);
}

// The counter is atomic because both threads may touch it at once. The plain ints are changed only
// while no worker runs: before Start, or between Stop and the next Start.
struct LoopState {
  std::atomic<int> calls{0};
  int stop_after = 0;  // return false on this call (0: never)
  Event reached{false, false};
  int reach_at = 1;
};

// Calls are numbered from 1, which is why a stop_after of 0 never matches. The event is set before
// the return, so a waiting test may wake while this call is still finishing.
bool LoopFunction(void* obj) {
  auto* s = static_cast<LoopState*>(obj);
  const int n = ++s->calls;
  if (n == s->reach_at)
    s->reached.Set();
  return n != s->stop_after;
}

TEST(PlatformThreadTest, LoopEndsWhenFunctionReturnsFalseAndStopJoins) {
  LoopState state;
  state.stop_after = 1;
  PlatformThread thread(&LoopFunction, &state, "loop_false");
  thread.Start();
  // Holds even if the loop has already ended, since only Stop clears the handle.
  EXPECT_TRUE(thread.IsRunning());
  ASSERT_TRUE(state.reached.Wait(kThreadStartTimeoutMs));
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(1, state.calls.load());
}

TEST(PlatformThreadTest, LoopRunsUntilStoppedAndCanRestart) {
  LoopState state;
  state.reach_at = 3;
  PlatformThread thread(&LoopFunction, &state, "loop_until_stop");
  thread.Start();
  ASSERT_TRUE(state.reached.Wait(kThreadStartTimeoutMs));
  thread.Stop();
  const int after_stop = state.calls.load();
  // The loop goes on between the event and the stop flag, so the count may pass 3; after the join
  // it is stable.
  EXPECT_GE(after_stop, 3);
  thread.Stop();  // not running: nothing
  EXPECT_EQ(after_stop, state.calls.load());

  // Numbers the first call after the restart, so the event is set again at once. That call happens
  // only if the earlier Stop left the object ready for another Start.
  state.reach_at = after_stop + 1;
  thread.Start();
  ASSERT_TRUE(state.reached.Wait(kThreadStartTimeoutMs));
  thread.Stop();
  EXPECT_GT(state.calls.load(), after_stop);
}

TEST(PlatformThreadTest, StopWithoutStartDoesNothing) {
  LoopState state;
  // The null name selects the constructor's default. Stop then returns before it touches the flag
  // or tries to join.
  PlatformThread thread(&LoopFunction, &state, nullptr);
  EXPECT_EQ("webrtc", thread.name());
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(0, state.calls.load());
}

// Plain fields suffice: the test reads them after Stop, and the join makes the worker's writes
// visible.
struct OnceState {
  int calls = 0;
  std::string kernel_name;
  size_t stack_size = 0;
};

void OnceFunction(void* obj) {
  auto* s = static_cast<OnceState*>(obj);
  ++s->calls;
  s->kernel_name = KernelNameOfCallingThread();
  pthread_attr_t attr;
  // Asks for the attributes of the running thread, so the size is the one in effect. On failure
  // stack_size stays 0 and the test's comparison fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &s->stack_size);
    pthread_attr_destroy(&attr);
  }
}

TEST(PlatformThreadTest, SingleShotRunsOnceNamedWithOneMebibyteStack) {
  OnceState state;
  // The name has 24 characters; the object keeps them all, while the kernel keeps the first 15,
  // "RQSE_ModuleProc".
  PlatformThread thread(&OnceFunction, &state, "RQSE_ModuleProcessThread",
                        kHighPriority);
  EXPECT_EQ("RQSE_ModuleProcessThread", thread.name());
  thread.Start();
  // The single-shot form has no stop flag to obey, so this waits for the function to finish and
  // cannot skip it.
  thread.Stop();  // joins
  EXPECT_EQ(1, state.calls);
  EXPECT_EQ("RQSE_ModuleProc", state.kernel_name);
  EXPECT_EQ(1024u * 1024u, state.stack_size);
}

TEST(PlatformThreadTest, SetPriorityFalseForShortRange) {
  // Replaces the range query for the whole process, so the previous function is kept and put back
  // at the end. Two steps make the mapping fail before the OS is asked for anything.
  platform::SchedPriorityRangeFn previous =
      platform::SetSchedPriorityRangeForTesting([](int) {
        return platform::SchedPriorityRange{15, 17};
      });
  LoopState state;
  state.stop_after = 1;
  state.reach_at = 1;
  // Blocks in its first call until the priority was tried.
  Event tried(false, false);
  struct Blocking {
    Event* tried;
    LoopState* state;
  } blocking{&tried, &state};
  // A lambda without captures converts to a function pointer, and its bool result selects the
  // looping constructor.
  PlatformThread thread(
      [](void* obj) {
        auto* b = static_cast<Blocking*>(obj);
        b->tried->Wait(kThreadStartTimeoutMs);
        return LoopFunction(b->state);
      },
      &blocking, "short_range");
  thread.Start();
  EXPECT_FALSE(thread.SetPriority(kRealtimePriority));
  // Must precede Stop, or the join would sit out the worker's full wait.
  tried.Set();
  thread.Stop();
  platform::SetSchedPriorityRangeForTesting(previous);
  EXPECT_EQ(1, state.calls.load());
}

TEST(PlatformThreadTest, RealtimeRequestMayBeRefusedButNeverBreaksTheThread) {
  Event release(false, false);
  Event ran(false, false);
  struct Pair {
    Event* release;
    Event* ran;
  } pair{&release, &ran};
  PlatformThread thread(
      [](void* obj) {
        auto* p = static_cast<Pair*>(obj);
        p->release->Wait(kThreadStartTimeoutMs);
        p->ran->Set();
        return false;
      },
      &pair, "realtime");
  thread.Start();
  // The result depends on the privileges of the process, so it is only reported; what is tested is
  // that the worker still runs and can be joined.
  const bool granted = thread.SetPriority(kRealtimePriority);
  release.Set();
  EXPECT_TRUE(ran.Wait(kThreadStartTimeoutMs));
  thread.Stop();
  // Granted only with CAP_SYS_NICE (and real-time budget in the cgroup).
  SUCCEED() << "SCHED_FIFO " << (granted ? "granted" : "refused");
}

TEST(PlatformThreadTypesTest, IdentityHelpers) {
  EXPECT_EQ(platform::CurrentThreadId(), CurrentThreadId());
  EXPECT_TRUE(IsThreadRefEqual(CurrentThreadRef(), pthread_self()));
  PlatformThreadRef other{};
  int other_id = 0;
  struct Capture {
    PlatformThreadRef* ref;
    int* id;
  } capture{&other, &other_id};
  // The lambda returns nothing, which selects the single-shot constructor. The worker fills
  // `other` and `other_id`, and the test reads them after the join.
  PlatformThread thread(
      [](void* obj) {
        auto* c = static_cast<Capture*>(obj);
        *c->ref = CurrentThreadRef();
        *c->id = CurrentThreadId();
        // Replaces the name given by Run. Of these 20 characters the kernel keeps
        // "task_base_dispa".
        SetCurrentThreadName("task_base_dispatcher");
        EXPECT_EQ("task_base_dispa", KernelNameOfCallingThread());
      },
      &capture, "identity");
  thread.Start();
  thread.Stop();
  EXPECT_FALSE(IsThreadRefEqual(CurrentThreadRef(), other));
  EXPECT_NE(CurrentThreadId(), other_id);
}

}  // namespace
}  // namespace rtc
