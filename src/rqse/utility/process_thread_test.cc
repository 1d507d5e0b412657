/*
 * Checks the process thread's scheduling, module list and task queue in two ways. Timing and list
 * tests hold a simulated clock and step the passes by hand or through SimulatedProcessThread, so
 * waits and run times can be compared exactly. Lifecycle and concurrency tests go through
 * ProcessThread::Create and Start, and wait on an rtc::Event where they must know that posted work
 * was reached. ScriptedModule and FlagTask record what the thread does to them, and the assertions
 * read those records.
 */
#include "rqse/utility/process_thread_impl.h"

#include <sys/prctl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "gtest/gtest.h"
#include "rqse/testing/simulated_process_thread.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_process_thread {

// A module with a fixed answer that records when it ran and what it was told.
class ScriptedModule : public Module {
 public:
  explicit ScriptedModule(int64_t answer) : answer_(answer) {}
  int64_t TimeUntilNextProcess() override {
    ++asked;
    return answer_;
  }
  void Process() override {
    run_times.push_back(rtc::TimeMillis());
    // The run time is recorded before the hook runs, so a hook that advances the clock does not
    // shift it.
    if (on_process)
      on_process();
  }
  void ProcessThreadAttached(ProcessThread* thread) override {
    attached.push_back(thread);
  }

  std::atomic<int> asked{0};
  std::vector<int64_t> run_times;
  std::vector<ProcessThread*> attached;
  std::function<void()> on_process;

 private:
  const int64_t answer_;
};

// Reports its run and its destruction through flags owned by the test. They must outlive the task,
// because its destructor writes to one.
class FlagTask : public rtc::QueuedTask {
 public:
  FlagTask(bool answer, bool* ran, bool* destroyed)
      : answer_(answer), ran_(ran), destroyed_(destroyed) {}
  ~FlagTask() override { *destroyed_ = true; }
  bool Run() override {
    *ran_ = true;
    return answer_;
  }

 private:
  const bool answer_;
  bool* const ran_;
  bool* const destroyed_;
};

TEST(ProcessThreadTest, WaitsAMinuteWithNothingToDo) {
  rtc::ScopedSimulatedClock clock(1000);
  ProcessThreadImpl thread("RQSE_ModuleProcessThread");
  int64_t wait = 0;
  ASSERT_TRUE(thread.ProcessOnce(&wait));
  EXPECT_EQ(60000, wait);
}

TEST(ProcessThreadTest, ModulesRunByTheirDueTimes) {
  rtc::ScopedSimulatedClock clock(1000);
  testing::SimulatedProcessThread driver(&clock, "RQSE_ModuleProcessThread");
  ScriptedModule every5(5);
  ScriptedModule always(-3);
  driver.RegisterModule(&every5, RTC_FROM_HERE);
  driver.RegisterModule(&always, RTC_FROM_HERE);
  driver.Start();
  driver.RunForMs(100);
  // Due at 1005, 1010, ..., 1100: twenty runs, 5 ms apart.
  ASSERT_EQ(20u, every5.run_times.size());
  for (size_t i = 1; i < every5.run_times.size(); ++i)
    EXPECT_EQ(5, every5.run_times[i] - every5.run_times[i - 1]);
  // A negative answer makes the module due in every pass.
  EXPECT_EQ(driver.passes(), static_cast<int64_t>(always.run_times.size()));
}

TEST(ProcessThreadTest, DueTimeIsReadAfterProcess) {
  rtc::ScopedSimulatedClock clock(1000);
  ProcessThreadImpl thread("t");
  ScriptedModule slow(5);
  // Makes Process last 3 ms. Counted from the start of the run, the next due time would be 1010,
  // just 2 ms after the end at 1008, and the second wait would not be 5.
  slow.on_process = [&clock] { clock.AdvanceMs(3); };
  thread.RegisterModule(&slow, RTC_FROM_HERE);
  int64_t wait = 0;
  thread.ProcessOnce(&wait);  // asks: due at 1005
  EXPECT_EQ(5, wait);
  clock.AdvanceMs(5);
  thread.ProcessOnce(&wait);  // runs at 1005, ends at 1008: due at 1013
  EXPECT_EQ(5, wait);
  EXPECT_EQ(2, slow.asked.load());
}

TEST(ProcessThreadTest, WakeUpMakesAModuleDueAtOnce) {
  rtc::ScopedSimulatedClock clock(1000);
  ProcessThreadImpl thread("t");
  ScriptedModule lazy(10000);
  thread.RegisterModule(&lazy, RTC_FROM_HERE);
  int64_t wait = 0;
  thread.ProcessOnce(&wait);
  EXPECT_EQ(10000, wait);
  EXPECT_TRUE(lazy.run_times.empty());
  // The clock stays at 1000 while the module is due at 11000, so only the wake-up can cause the
  // run.
  thread.WakeUp(&lazy);
  thread.ProcessOnce(&wait);
  EXPECT_EQ(1u, lazy.run_times.size());
  EXPECT_EQ(2, lazy.asked.load());  // asked again after the woken run
  EXPECT_EQ(10000, wait);
}

TEST(ProcessThreadTest, TwiceRegisteredRunsTwiceAndGoesAtOnce) {
  rtc::ScopedSimulatedClock clock(1000);
  ProcessThreadImpl thread("t");
  ScriptedModule m(0);
  ScriptedModule stranger(0);
  thread.RegisterModule(&m, RTC_FROM_HERE);
  thread.RegisterModule(&m, RTC_FROM_HERE);
  int64_t wait = 0;
  thread.ProcessOnce(&wait);
  EXPECT_EQ(2u, m.run_times.size());
  // One call removes both entries, so the next pass must leave the count at 2.
  thread.DeRegisterModule(&m);
  EXPECT_TRUE(thread.Modules().empty());
  thread.ProcessOnce(&wait);
  EXPECT_EQ(2u, m.run_times.size());
  // The thread was never started, so registering reported nothing; the single entry is the null
  // from DeRegisterModule.
  ASSERT_EQ(1u, m.attached.size());
  EXPECT_EQ(nullptr, m.attached[0]);
  // Not registered: only told it is detached.
  thread.DeRegisterModule(&stranger);
  EXPECT_EQ(std::vector<ProcessThread*>{nullptr}, stranger.attached);
}

TEST(ProcessThreadTest, ModuleMayChangeTheListFromInsideProcess) {
  rtc::ScopedSimulatedClock clock(1000);
  ProcessThreadImpl thread("t");
  ScriptedModule other(0);
  ScriptedModule self(0);
  // Removes the entry being run and appends another while the pass is still walking the list.
  self.on_process = [&] {
    thread.DeRegisterModule(&self);
    thread.RegisterModule(&other, RTC_FROM_HERE);
    thread.WakeUp(&other);
  };
  thread.RegisterModule(&self, RTC_FROM_HERE);
  int64_t wait = 0;
  // The first pass runs self and then the appended other; the second runs other alone.
  thread.ProcessOnce(&wait);
  thread.ProcessOnce(&wait);
  EXPECT_EQ(1u, self.run_times.size());
  EXPECT_EQ(2u, other.run_times.size());  // appended entries run in the pass
  EXPECT_EQ(std::vector<Module*>{&other}, thread.Modules());
}

TEST(ProcessThreadTest, TasksRunOnceAfterStartAndLeftOnesAreDestroyedUnrun) {
  // Declared outside the block, since the task left behind writes its flag when the thread object
  // is destroyed at the block's end.
  bool ran_before = false, destroyed_before = false;
  bool ran_false = false, destroyed_false = false;
  bool ran_left = false, destroyed_left = false;
  {
    auto thread = ProcessThread::Create("RQSE_ModuleProcessThread");
    thread->PostTask(
        std::make_unique<FlagTask>(true, &ran_before, &destroyed_before));
    thread->PostTask(
        std::make_unique<FlagTask>(false, &ran_false, &destroyed_false));
    rtc::Event done(false, false);
    std::string os_name;
    thread->PostTask(rtc::NewClosure([&] {
      // PR_GET_NAME reads the calling thread's name, so this has to run as a task on the process
      // thread.
      char name[17] = {};
      prctl(PR_GET_NAME, name);
      os_name = name;
      done.Set();
    }));
    thread->Start();
    ASSERT_TRUE(done.Wait(10000));
    thread->Stop();
    EXPECT_TRUE(ran_before && destroyed_before);
    EXPECT_TRUE(ran_false && destroyed_false);  // false still destroys it
    // Linux keeps 15 characters of a thread name and drops the rest.
    EXPECT_EQ("RQSE_ModuleProc", os_name);
    thread->PostTask(
        std::make_unique<FlagTask>(true, &ran_left, &destroyed_left));
  }
  EXPECT_FALSE(ran_left);
  EXPECT_TRUE(destroyed_left);
}

TEST(ProcessThreadTest, StopAndStartAttachAgain) {
  auto thread = ProcessThread::Create("RQSE_PacerThread");
  ScriptedModule m(1000);
  thread->RegisterModule(&m, RTC_FROM_HERE);
  thread->Start();
  thread->Start();  // nothing
  thread->Stop();
  thread->Stop();  // nothing
  thread->Start();
  thread->Stop();
  thread->DeRegisterModule(&m);
  // Registering before Start adds no entry. The last null comes from DeRegisterModule, which
  // reports even though Stop has already detached the module.
  const std::vector<ProcessThread*> expected = {thread.get(), nullptr,
                                                thread.get(), nullptr, nullptr};
  EXPECT_EQ(expected, m.attached);
}

// Registration, wake-ups and posts from other threads meet modules that do
// the same from inside Process (a TSan build checks the locking).
TEST(ProcessThreadTest, ListChangesFromManyThreadsAreSafe) {
  auto thread = ProcessThread::Create("RQSE_ModuleProcessThread");
  ScriptedModule inner(0);
  ScriptedModule churn(0);
  std::atomic<int> tasks{0};
  // Replaces inner's entry in the middle of a pass while the outer threads change the same list.
  churn.on_process = [&] {
    thread->DeRegisterModule(&inner);
    thread->RegisterModule(&inner, RTC_FROM_HERE);
    thread->PostTask(rtc::NewClosure([&] { ++tasks; }));
  };
  thread->RegisterModule(&churn, RTC_FROM_HERE);
  thread->Start();
  std::vector<std::thread> others;
  ScriptedModule outer0(1);
  ScriptedModule outer1(1);
  ScriptedModule* outer[2] = {&outer0, &outer1};
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    others.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        thread->RegisterModule(outer[i], RTC_FROM_HERE);
        thread->WakeUp(outer[i]);
        thread->PostTask(rtc::NewClosure([&] { ++tasks; }));
        // Each round ends unregistered, so neither outer module is still listed when it goes out
        // of scope.
        thread->DeRegisterModule(outer[i]);
      }
    });
  }
  for (auto& t : others)
    t.join();
  rtc::Event done(false, false);
  // Posted after the joins, so with tasks run in posting order its signal means the 400 outer
  // tasks have run.
  thread->PostTask(rtc::NewClosure([&] { done.Set(); }));
  ASSERT_TRUE(done.Wait(10000));
  thread->Stop();
  // The modules are declared after thread and die before it, so they must leave the list first.
  thread->DeRegisterModule(&churn);
  thread->DeRegisterModule(&inner);
  // Two threads post 200 tasks each; the runs of churn add a varying number more.
  EXPECT_GE(tasks.load(), 400);
}

}  // namespace webrtc_qos::test_process_thread
