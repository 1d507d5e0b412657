#include "netsdk/common/thread/plugin_thread.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/plugin.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"
#include "netsdk/common/thread/plugin_thread_manager.h"
#include "platform/dispatch/thread.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using testing::ElementsAre;
using zephnet_test::CountedMsg;
using zephnet_test::ScopedNetsdkLog;
using zephnet_test::TestPlugin;

constexpr int32_t kBlock = 1000;

template <typename Pred>
bool SpinUntilThread(Pred done) {
  for (int i = 0; i < 20000000 && !done(); ++i)
    std::this_thread::yield();
  return done();
}

// A plugin whose thread can be held inside a handler, so that the queue
// fills up behind it.
class BlockablePlugin : public TestPlugin {
 public:
  explicit BlockablePlugin(const std::string& prefix = "Blockable")
      : TestPlugin(prefix) {
    on_msg = [this](Msg* msg) {
      if (msg->msg_id == kBlock) {
        entered_.Set();
        release_.Wait(rtc::Event::kForever);
      }
    };
  }
  // Posts the blocking message and returns once the thread is inside it.
  void Block() {
    ASSERT_EQ(
        0, thread()->PostMsg(GetAddr(), std::make_unique<CountedMsg>(kBlock)));
    ASSERT_TRUE(entered_.Wait(5000));
  }
  void Release() { release_.Set(); }

 private:
  rtc::Event entered_{false, false};
  rtc::Event release_{false, false};
};

class PluginThreadTest : public testing::Test {
 protected:
  ~PluginThreadTest() override {
    PluginThread::SetMsgQueueSize(PluginThread::kDefaultMsgQueueSize);
    PluginThreadWatcher::Instance().TakeDropCounts();
  }
  void TearDown() override { EXPECT_EQ(0, CountedMsg::live.load()); }

  int Post(Plugin& plugin, int32_t id, bool discardable, int value = 0) {
    return plugin.thread()->PostMsg(
        plugin.GetAddr(), std::make_unique<CountedMsg>(id, discardable, value));
  }

  ScopedNetsdkLog log_;
  Dispatcher dispatcher_;
};

// A queue at the limit takes one more discardable message and drops the
// next; control and other non-discardable messages always queue.
TEST_F(PluginThreadTest, QueueLimit) {
  struct Case {
    int32_t limit;
    int fill;  // discardable messages queued before the checks
  };
  const Case kCases[] = {{2048, 2048}, {0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    PluginThread::SetMsgQueueSize(c.limit);
    BlockablePlugin plugin;
    dispatcher_.RegPlugin(&plugin, "limit_thread", kThreadWithoutTimer, 0);
    plugin.Block();
    for (int i = 0; i < c.fill; ++i)
      ASSERT_EQ(0, Post(plugin, 10004, true));
    EXPECT_EQ(0, Post(plugin, 10004, true));   // at the limit: one more
    EXPECT_EQ(-1, Post(plugin, 10005, true));  // over it: dropped
    EXPECT_EQ(0, Post(plugin, 10101, false));  // not discardable
    EXPECT_EQ(0, Post(plugin, kMsgIdPluginReset, true));  // exempt
    EXPECT_EQ(static_cast<size_t>(c.fill + 3), plugin.thread()->QueueLength());
    EXPECT_EQ(1, log_.Count("drop msgid=10005 dst plugin[type:-1, id:" +
                            std::to_string(plugin.GetAddr().id) + ", name:" +
                            plugin.name() + "], thread name=limit_thread"));
    const auto drops = PluginThreadWatcher::Instance().TakeDropCounts();
    EXPECT_EQ(1u, drops.at("limit_thread").at(plugin.name()));
    plugin.Release();
    plugin.WaitMsgsProcessed();
    EXPECT_EQ(static_cast<size_t>(c.fill + 4), plugin.handled_ids().size());
    dispatcher_.UnregPlugin(&plugin);
    log_.Clear();
  }
}

TEST_F(PluginThreadTest, DropLineAtMostEvery5001MsEveryDropCounted) {
  rtc::ScopedSimulatedClock clock(/*start_ms=*/1000);
  PluginThread::SetMsgQueueSize(0);
  BlockablePlugin plugin;
  dispatcher_.RegPlugin(&plugin, "drop_log_thread", kThreadWithoutTimer, 0);
  plugin.Block();
  ASSERT_EQ(0, Post(plugin, 10004, true));
  auto drop = [&] { EXPECT_EQ(-1, Post(plugin, 10004, true)); };
  drop();  // the first drop is always logged
  drop();
  clock.AdvanceMs(5000);
  drop();
  EXPECT_EQ(1, log_.Count("drop msgid="));
  clock.AdvanceMs(1);
  drop();
  EXPECT_EQ(2, log_.Count("drop msgid="));

  PluginThreadWatcher& watcher = PluginThreadWatcher::Instance();
  EXPECT_EQ(4u, watcher.TakeDropCounts()["drop_log_thread"][plugin.name()]);
  EXPECT_TRUE(watcher.TakeDropCounts().empty());  // deltas only
  drop();
  EXPECT_EQ(1u, watcher.TakeDropCounts()["drop_log_thread"][plugin.name()]);
  plugin.Release();
  dispatcher_.UnregPlugin(&plugin);
}

TEST_F(PluginThreadTest, FlushAndClearMsgAllowedDiscard) {
  BlockablePlugin plugin, neighbour("Neighbour");
  dispatcher_.RegPlugin(&plugin, "flush_thread", kThreadWithoutTimer, 0);
  dispatcher_.RegPlugin(&neighbour, "flush_thread", kThreadWithoutTimer, 0);
  plugin.Block();
  Post(plugin, 10004, true, 1);
  Post(plugin, 10101, false, 2);
  Post(neighbour, 10004, true, 3);
  Post(plugin, 10005, true, 4);
  plugin.ClearMsgAllowedDiscard();
  Post(plugin, 10102, false, 5);
  plugin.Release();
  plugin.WaitMsgsProcessed();
  neighbour.WaitMsgsProcessed();
  EXPECT_THAT(plugin.handled_values(), ElementsAre(0, 2, 5));
  EXPECT_THAT(neighbour.handled_values(), ElementsAre(3));

  plugin.Block();
  Post(plugin, 10101, false, 6);
  Post(neighbour, 10101, false, 7);
  plugin.FlushMsgs();
  plugin.Release();
  plugin.WaitMsgsProcessed();
  neighbour.WaitMsgsProcessed();
  EXPECT_THAT(plugin.handled_values(), ElementsAre(0, 2, 5, 0));
  EXPECT_THAT(neighbour.handled_values(), ElementsAre(3, 7));
  dispatcher_.UnregPlugin(&plugin);
  dispatcher_.UnregPlugin(&neighbour);
}

// The thread ticks at the smallest period asked for, lower ids first; a
// handler that overruns several periods leaves overdue ticks that then run
// one per pass, with a queue pass between them, and none is skipped.
TEST_F(PluginThreadTest, TimerTicksAndCatchesUpOnePerPass) {
  rtc::ScopedSimulatedClock clock(/*start_ms=*/1000);
  TestPlugin fast("Fast"), slow("Slow");
  std::mutex mutex;
  std::string order;  // tick order within one tick
  std::string trace;  // fast's ticks (T) and its own messages (M)
  rtc::Event progress(false, false);
  fast.on_time = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order += "f";
    trace += "T";
    fast.thread()->PostMsg(fast.GetAddr(), std::make_unique<CountedMsg>(2));
  };
  slow.on_time = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    order += "s";
  };
  fast.on_msg = [&](Msg* msg) {
    if (msg->msg_id == 77) {  // the overrunning handler
      clock.AdvanceMs(100);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    trace += "M";
    progress.Set();
  };
  dispatcher_.RegPlugin(&slow, "timer_thread", kThreadWithTimer, 50);
  dispatcher_.RegPlugin(&fast, "timer_thread", kThreadWithTimer, 15);
  ASSERT_EQ(slow.thread(), fast.thread());
  EXPECT_EQ(15, fast.thread()->period_ms());
  ASSERT_LT(slow.GetAddr().id, fast.GetAddr().id);

  clock.AdvanceMs(15);
  ASSERT_TRUE(progress.Wait(5000));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ("sf", order);
    EXPECT_EQ("TM", trace);
    trace.clear();
  }
  // Now at 15 ms; the handler moves the clock to 115 ms, so the ticks due
  // at 30, 45, 60, 75, 90 and 105 ms are overdue.
  fast.thread()->PostMsg(fast.GetAddr(), std::make_unique<CountedMsg>(77));
  ASSERT_TRUE(SpinUntilThread([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return trace.size() >= 12;
  }));
  fast.WaitMsgsProcessed();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ("TMTMTMTMTMTM", trace);
  }
  EXPECT_EQ(7, fast.ticks.load());
  EXPECT_EQ(7, slow.ticks.load());
  dispatcher_.UnregPlugin(&fast);
  dispatcher_.UnregPlugin(&slow);
}

TEST_F(PluginThreadTest, StopFirstKeepsThreadSecondJoins) {
  BlockablePlugin first("First");
  TestPlugin second("Second");
  dispatcher_.RegPlugin(&first, "stop_thread", kThreadWithoutTimer, 0);
  dispatcher_.RegPlugin(&second, "stop_thread", kThreadWithoutTimer, 0);
  PluginThread* thread = second.thread();
  ASSERT_EQ(first.thread(), thread);

  // A message queued before the stop is handled; one queued after it is
  // destroyed unhandled, while the thread goes on for the other plugin.
  first.Block();
  Post(first, 10101, false, 1);
  std::thread stopper([&] { dispatcher_.UnregPlugin(&first); });
  ASSERT_TRUE(SpinUntilThread([&] { return thread->QueueLength() == 2; }));
  Post(first, 10101, false, 2);
  first.Release();
  stopper.join();
  EXPECT_THAT(first.handled_values(), ElementsAre(0, 1));
  EXPECT_TRUE(thread->IsRunning());
  EXPECT_EQ(1, log_.Count("stop msg thread, thread=stop_thread"));

  Post(second, 10101, false, 3);
  second.WaitMsgsProcessed();
  EXPECT_THAT(second.handled_values(), ElementsAre(3));
  dispatcher_.UnregPlugin(&second);
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(1, log_.Count("PluginThread wait for task finished, "
                          "thread=stop_thread"));
  EXPECT_EQ(1, log_.Count("PluginThread task finished, thread=stop_thread"));
}

TEST_F(PluginThreadTest, OsNameIsCutFullNameKept) {
  const std::string name =
      "NetsdkEngine00005581a3c0e2a0engine_sig";  // longer than 15 bytes
  TestPlugin plugin;
  std::string os_name;
  rtc::Event handled(false, false);
  plugin.on_msg = [&](Msg*) {
    os_name = platform::CurrentThreadName();
    handled.Set();
  };
  dispatcher_.RegPlugin(&plugin, name, kThreadWithoutTimer, 0);
  EXPECT_EQ(name, plugin.thread()->name());
  Post(plugin, 5, false);
  ASSERT_TRUE(handled.Wait(5000));
  EXPECT_EQ(name.substr(0, 15), os_name);
  dispatcher_.UnregPlugin(&plugin);
}

TEST_F(PluginThreadTest, ThreadThatCannotBeCreatedIsAnErrorNotAnAbort) {
  PluginThread::SetCreateFailureForTesting(true);
  TestPlugin plugin;
  dispatcher_.RegPlugin(&plugin, "unborn_thread", kThreadWithTimer, 15);
  PluginThread::SetCreateFailureForTesting(false);
  EXPECT_EQ(1, log_.Count("[ERROR]"));
  EXPECT_EQ(1, log_.Count("PluginThread create failed, name=unborn_thread"));
  EXPECT_FALSE(plugin.thread()->IsRunning());
  EXPECT_EQ(-1, Post(plugin, 5, false));
  EXPECT_EQ(0, dispatcher_.PostMsg(std::make_unique<CountedMsg>(6), {},
                                   plugin.GetAddr()));
  plugin.WaitMsgsProcessed();
  dispatcher_.UnregPlugin(&plugin);
  EXPECT_TRUE(plugin.handled_ids().empty());
}

// Two engines, each with its own pair of threads, start and stop from two
// threads at once; the manager's map is shared between them.
TEST_F(PluginThreadTest, TwoEnginesStartAndStopConcurrently) {
  ScopedNetsdkLog quiet(-1);
  auto engine = [&](const std::string& prefix) {
    for (int round = 0; round < 50; ++round) {
      TestPlugin a(prefix), b(prefix), c(prefix);
      dispatcher_.RegPlugin(&a, prefix + "engine_sig", kThreadWithTimer, 15);
      dispatcher_.RegPlugin(&b, prefix + "trans_qos", kThreadWithTimer, 15);
      dispatcher_.RegPlugin(&c, prefix + "engine_sig", kThreadWithTimer, 50);
      dispatcher_.PostMsg(std::make_unique<CountedMsg>(7), {}, c.GetAddr());
      c.WaitMsgsProcessed();
      EXPECT_EQ(1u, c.handled_ids().size());
      dispatcher_.UnregPlugin(&b);
      dispatcher_.UnregPlugin(&c);
      dispatcher_.UnregPlugin(&a);
    }
  };
  std::thread one(engine, "EngineOne");
  std::thread two(engine, "EngineTwo");
  one.join();
  two.join();
  EXPECT_EQ(0u, PluginThreadManager::Instance().ThreadCount());
}

}  // namespace
}  // namespace zephnet
