/*
 * Exercises plugin registration, addressing, delivery and teardown in the dispatcher. A typical
 * test registers TestPlugin objects, posts CountedMsg objects to the ServiceAddr that registration
 * filled in, and then checks return codes, handled ids and captured log lines. Plugins registered
 * with kNoThread handle a message inside the post, so results can be read at once; threaded ones
 * need a wait or an event first. CountedMsg::live is shared by all tests here, and the fixture
 * requires it to be back at zero, so a leaked message fails whichever test lost it.
 */
#include "netsdk/common/dispatcher.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/plugin.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/common/testing/test_plugin.h"

namespace zephnet {
namespace {

using testing::ElementsAre;
using zephnet_test::CountedMsg;
using zephnet_test::ScopedNetsdkLog;
using zephnet_test::TestPlugin;

// Waits, without sleeping, until `done` holds (bounded by real time).
template <typename Pred>
bool SpinUntil(Pred done) {
  // The bound counts yields rather than time, so a condition that never holds ends in a failed
  // assertion instead of a hang.
  for (int i = 0; i < 20000000 && !done(); ++i)
    std::this_thread::yield();
  // Asks once more, so a condition that became true during the last yield still counts.
  return done();
}

// TearDown runs after the test body has returned, when its local dispatcher and plugins are
// already destroyed. Messages they still held must be gone by then too.
class DispatcherTest : public testing::Test {
 protected:
  void TearDown() override {
    // Every message was destroyed, on whatever path it took.
    EXPECT_EQ(0, CountedMsg::live.load());
  }

  ScopedNetsdkLog log_;
};

TEST_F(DispatcherTest, IdsCountFromZeroAndAreKept) {
  Dispatcher dispatcher;
  TestPlugin a, b;
  // An unregistered plugin has id -1; registration replaces it with the next free number, here 0
  // and then 1.
  EXPECT_EQ(-1, a.GetAddr().id);
  ASSERT_EQ(0, dispatcher.RegPlugin(&a, "", kNoThread, 0));
  ASSERT_EQ(0, dispatcher.RegPlugin(&b, "", kNoThread, 0));
  EXPECT_EQ(0, a.GetAddr().id);
  EXPECT_EQ(1, b.GetAddr().id);
  EXPECT_EQ(1, a.state());
  EXPECT_EQ(-1, dispatcher.RegPlugin(&b, "", kNoThread, 0));  // twice
  EXPECT_EQ(-1, dispatcher.RegPlugin(nullptr, "", kNoThread, 0));
  // Of the two refusals above only the null plugin writes this line; registering b twice does not.
  EXPECT_EQ(1, log_.Count("register service is null"));

  // An id above 0 survives registering again.
  EXPECT_EQ(0, dispatcher.UnregPlugin(&b));
  EXPECT_EQ(0, b.state());
  ASSERT_EQ(0, dispatcher.RegPlugin(&b, "", kNoThread, 0));
  EXPECT_EQ(1, b.GetAddr().id);
  dispatcher.UnregPlugin(&a);
  dispatcher.UnregPlugin(&b);
}

TEST_F(DispatcherTest, NamesHaveFixedWidthSoNoneIsAPrefixOfAnother) {
  std::vector<std::unique_ptr<TestPlugin>> plugins;
  for (int i = 0; i < 8; ++i)
    plugins.push_back(std::make_unique<TestPlugin>("NetsdkEngine"));
  for (const auto& a : plugins) {
    EXPECT_THAT(a->name(), testing::MatchesRegex("NetsdkEngine[0-9a-f]{16}"));
    for (const auto& b : plugins) {
      if (a != b) {
        // The suffix makes the searched text longer than a name, as a signal name built from it
        // would be. With digits of varying width, "NetsdkEngine1" would be found inside
        // "NetsdkEngine12"; sixteen digits for each name rule that out.
        EXPECT_EQ(std::string::npos,
                  (b->name() + "engine_sig").find(a->name()));
      }
    }
  }
}

TEST_F(DispatcherTest, PostEnables) {
  struct Case {
    bool post_enable;
    bool media_enable;
    int32_t msg_id;
    bool discardable;
    bool delivered;
    const char* line;  // the refusal's line, if any
  };
  // With posting off, ids 1 and 3 still get through while 101 is refused. The media switch stops
  // 10004 but not 10101. When both switches are off, the general refusal is the one logged, not
  // the media one.
  const Case kCases[] = {
      {false, true, 3, false, true, nullptr},
      {false, true, 1, false, true, nullptr},
      {false, true, 3, true, true, nullptr},
      {false, true, 101, false, false, "post msg fail, enable=0, msg id=101"},
      {false, false, 10004, true, false,
       "post msg fail, enable=0, msg id=10004"},
      {true, false, 10004, true, false,
       "post media msg fail, media enable=0, msg id=10004"},
      {true, false, 10101, false, true, nullptr},
      {true, true, 10004, true, true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "id " << c.msg_id << " post " << c.post_enable << " media "
                 << c.media_enable);
    Dispatcher dispatcher;
    TestPlugin src, dst;
    dispatcher.RegPlugin(&src, "", kNoThread, 0);
    dispatcher.RegPlugin(&dst, "", kNoThread, 0);
    src.SetSinkAddr(dst.GetAddr());
    src.SetMessagePostEnable(c.post_enable);
    src.SetMediaMessagePostEnable(c.media_enable);
    // Drops what registration logged, so the count below covers this one post.
    log_.Clear();
    const int ret =
        src.PostMsg(std::make_unique<CountedMsg>(c.msg_id, c.discardable),
                    /*to_event=*/false);
    EXPECT_EQ(c.delivered ? 0 : -1, ret);
    EXPECT_EQ(c.delivered ? 1u : 0u, dst.handled_ids().size());
    if (c.line) {
      EXPECT_EQ(1, log_.Count(c.line));
    }
    // Checked per row because dst has no thread: handled or refused, the message must be destroyed
    // by the time PostMsg has returned.
    EXPECT_EQ(0, CountedMsg::live.load());
    dispatcher.UnregPlugin(&src);
    dispatcher.UnregPlugin(&dst);
  }
}

TEST_F(DispatcherTest, RefusedWhenNothingMatches) {
  Dispatcher dispatcher;
  ServiceAddr nowhere;
  nowhere.id = 0;
  nowhere.name = "Nobody";
  // No plugin is registered yet, so the refusal reports "plug num=0"; the later post, with one
  // plugin listed, fails on the lookup instead.
  EXPECT_EQ(-1, dispatcher.PostMsg(std::make_unique<CountedMsg>(7), nowhere,
                                   nowhere));
  EXPECT_EQ(1, log_.Count("[WARN]"));
  EXPECT_EQ(1, log_.Count("post msg fail, plug num=0, msg id=7"));

  TestPlugin plugin;
  dispatcher.RegPlugin(&plugin, "", kNoThread, 0);
  ServiceAddr other = plugin.GetAddr();
  // Matching on the id alone would deliver message 8 to the plugin, so this shows that the name is
  // compared as well.
  other.name += "x";  // same id, another name
  EXPECT_EQ(-1, dispatcher.PostMsg(std::make_unique<CountedMsg>(8),
                                   plugin.GetAddr(), other));
  EXPECT_THAT(log_.Find("cannot found service"),
              testing::HasSubstr("cannot found service[type:4294967295, id:0, "
                                 "name:" +
                                 other.name + "]"));
  EXPECT_TRUE(plugin.handled_ids().empty());
  dispatcher.UnregPlugin(&plugin);
  log_.Clear();
  // The second removal finds an empty list. The plugin still carries id 0 from its registration,
  // which is why the line names it.
  dispatcher.UnregPlugin(&plugin);
  EXPECT_EQ(1, log_.Count("unregister plugin by addr[type:4294967295 id:0] "
                          "failed, list is empty."));
}

TEST_F(DispatcherTest, TypeTwoHandlesOnThePosterThreadBeforePostReturns) {
  Dispatcher dispatcher;
  TestPlugin inline_plugin, threaded;
  dispatcher.RegPlugin(&inline_plugin, "", kNoThread, 0);
  dispatcher.RegPlugin(&threaded, "disp_test_thread", kThreadWithoutTimer, 0);
  EXPECT_EQ(nullptr, inline_plugin.thread());
  ASSERT_NE(nullptr, threaded.thread());

  EXPECT_EQ(0, dispatcher.PostMsg(std::make_unique<CountedMsg>(10), {},
                                  inline_plugin.GetAddr()));
  // Read without any wait: the handler ran on this thread, inside PostMsg.
  EXPECT_THAT(inline_plugin.handled_ids(), ElementsAre(10));
  EXPECT_EQ(std::this_thread::get_id(), inline_plugin.handled_thread());

  EXPECT_EQ(0, dispatcher.PostMsg(std::make_unique<CountedMsg>(11), {},
                                  threaded.GetAddr()));
  // A threaded post returns once the message is queued, so handled_ids may be read only after the
  // queue has been worked off.
  threaded.WaitMsgsProcessed();
  EXPECT_THAT(threaded.handled_ids(), ElementsAre(11));
  EXPECT_NE(std::this_thread::get_id(), threaded.handled_thread());

  dispatcher.UnregPlugin(&inline_plugin);
  dispatcher.UnregPlugin(&threaded);
  // Unregistered: later posts are refused and destroyed.
  EXPECT_EQ(-1, dispatcher.PostMsg(std::make_unique<CountedMsg>(12), {},
                                   threaded.GetAddr()));
}

TEST_F(DispatcherTest, WaitMsgsProcessedNeverHangs) {
  Dispatcher dispatcher;
  TestPlugin unregistered, inline_plugin, threaded;
  unregistered.WaitMsgsProcessed();  // not initialised: returns at once
  dispatcher.RegPlugin(&inline_plugin, "", kNoThread, 0);
  inline_plugin.WaitMsgsProcessed();  // no thread: returns at once

  // Both events reset themselves and start unset. The handler signals entered and then parks on
  // release, which keeps the plugin's thread busy for as long as the test needs.
  rtc::Event entered(false, false), release(false, false);
  threaded.on_msg = [&](Msg* msg) {
    if (msg->msg_id == 1000) {
      entered.Set();
      release.Wait(rtc::Event::kForever);
    }
  };
  dispatcher.RegPlugin(&threaded, "disp_wait_thread", kThreadWithoutTimer, 0);
  dispatcher.PostMsg(std::make_unique<CountedMsg>(1000), {},
                     threaded.GetAddr());
  // Once the handler has started, message 1000 has left the queue, so the queue length below
  // counts the marker alone.
  ASSERT_TRUE(entered.Wait(5000));

  // The marker is queued behind the busy handler, then flushed away
  // unhandled: its waiter is released all the same.
  rtc::Event waited(false, false);
  std::thread waiter([&] {
    threaded.WaitMsgsProcessed();
    waited.Set();
  });
  // Flushing before the marker is queued would miss it, and the waiter would then stay stuck
  // behind the parked handler.
  ASSERT_TRUE(SpinUntil([&] { return threaded.thread()->QueueLength() == 1; }));
  threaded.FlushMsgs();
  // The handler is still parked here, so it must be the flush that let the waiter go.
  EXPECT_TRUE(waited.Wait(5000));
  waiter.join();
  release.Set();
  dispatcher.UnregPlugin(&inline_plugin);
  dispatcher.UnregPlugin(&threaded);
}

// Messages queued behind the last plugin's stop are destroyed unhandled when
// the thread ends; later posts are refused.
TEST_F(DispatcherTest, MessagesLeftAtThreadEndAreDestroyed) {
  Dispatcher dispatcher;
  TestPlugin plugin;
  rtc::Event entered(false, false), release(false, false);
  plugin.on_msg = [&](Msg* msg) {
    if (msg->msg_id == 1000) {
      entered.Set();
      release.Wait(rtc::Event::kForever);
    }
  };
  dispatcher.RegPlugin(&plugin, "disp_end_thread", kThreadWithoutTimer, 0);
  // Saved while the plugin is registered, because the checks below still use the thread object
  // after the unregistration.
  PluginThread* thread = plugin.thread();
  dispatcher.PostMsg(std::make_unique<CountedMsg>(1000), {}, plugin.GetAddr());
  ASSERT_TRUE(entered.Wait(5000));
  dispatcher.PostMsg(std::make_unique<CountedMsg>(1001), {}, plugin.GetAddr());
  // Unregistering waits for the parked handler, so it needs its own thread; called from here it
  // would never reach release.Set().
  std::thread stopper([&] { dispatcher.UnregPlugin(&plugin); });
  // Two entries mean that message 1001 and the stop are both queued, so 1002 is certain to land
  // behind the stop.
  ASSERT_TRUE(SpinUntil([&] { return thread->QueueLength() == 2; }));
  const ServiceAddr addr = plugin.GetAddr();
  EXPECT_EQ(0, thread->PostMsg(addr, std::make_unique<CountedMsg>(1002)));
  release.Set();
  stopper.join();
  EXPECT_FALSE(thread->IsRunning());
  // 1001 was ahead of the stop and is handled. 1002 was accepted with 0 but is only destroyed,
  // which the live count in TearDown confirms.
  EXPECT_THAT(plugin.handled_ids(), ElementsAre(1000, 1001));
  EXPECT_EQ(-1, thread->PostMsg(addr, std::make_unique<CountedMsg>(1003)));
}

// Four threads keep posting while the destination is registered,
// unregistered and destroyed, round after round. A delivery keeps its
// destination registered, so no post ever reaches a destroyed plugin; an
// inline handler that posts on does not deadlock with the unregistration.
TEST_F(DispatcherTest, PostersSurviveUnregisterAndDestroy) {
  ScopedNetsdkLog quiet(-1);
  // Media messages under a short limit keep the queues, and so each stop's
  // wait, short.
  PluginThread::SetMsgQueueSize(64);
  Dispatcher dispatcher;
  TestPlugin sink("Sink");
  dispatcher.RegPlugin(&sink, "disp_stress_sink", kThreadWithoutTimer, 0);
  // Keeps the targets' thread alive between rounds: a threaded target then
  // leaves a thread that goes on calling its neighbour.
  TestPlugin anchor("Anchor");
  dispatcher.RegPlugin(&anchor, "disp_stress_target", kThreadWithoutTimer, 0);

  // Guards target, whose name is a string that must not be copied while the main thread assigns
  // it.
  std::mutex target_mutex;
  ServiceAddr target;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> posted{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      int n = 0;
      while (!stop.load()) {
        ServiceAddr dst;
        {
          // Copies the address and lets go of the lock before posting, so a post may well use an
          // address whose plugin is being removed. That overlap is what the test is after.
          std::lock_guard<std::mutex> lock(target_mutex);
          dst = target;
        }
        // Ids alternate between 10004 and 10005: thread 0 starts with 10004, thread 1 with 10005.
        dispatcher.PostMsg(std::make_unique<CountedMsg>(10004 + (n++ + t) % 2,
                                                        /*discardable=*/true),
                           sink.GetAddr(), dst);
        posted.fetch_add(1);
        std::this_thread::yield();  // leave the main thread room to work
      }
    });
  }
  for (int round = 0; round < 1000; ++round) {
    auto plugin = std::make_unique<TestPlugin>("Stress");
    TestPlugin* raw = plugin.get();
    // Even rounds use an inline target and odd rounds a threaded one, 500 of each.
    const bool inline_type = round % 2 == 0;
    if (inline_type) {
      // Posts again from inside a delivery, on the poster's own thread, while the main thread may
      // be waiting in UnregPlugin for that delivery to end.
      raw->on_msg = [&dispatcher, &sink, raw](Msg*) {
        dispatcher.PostMsg(std::make_unique<CountedMsg>(10001, true),
                           raw->GetAddr(), sink.GetAddr());
      };
    }
    dispatcher.RegPlugin(raw, "disp_stress_target",
                         inline_type ? kNoThread : kThreadWithoutTimer, 0);
    {
      std::lock_guard<std::mutex> lock(target_mutex);
      target = raw->GetAddr();
    }
    const int64_t before = posted.load();
    // Waits for four more finished posts, so the posters really run during the round before the
    // target is removed.
    ASSERT_TRUE(SpinUntil([&] { return posted.load() >= before + 4; }));
    // The plugin is freed on the next line, so this call may return only when no delivery is still
    // inside it.
    dispatcher.UnregPlugin(raw);
    plugin.reset();
  }
  stop.store(true);
  for (std::thread& t : posters)
    t.join();
  dispatcher.UnregPlugin(&anchor);
  dispatcher.UnregPlugin(&sink);
  // The limit is set through a static call and outlives this test, so the default is put back for
  // those that follow.
  PluginThread::SetMsgQueueSize(PluginThread::kDefaultMsgQueueSize);
}

TEST_F(DispatcherTest, DestroyedWhileRegisteredIsUnlisted) {
  Dispatcher dispatcher;
  ServiceAddr addr;
  {
    TestPlugin plugin;
    dispatcher.RegPlugin(&plugin, "disp_forget_thread", kThreadWithoutTimer, 0);
    // Copied out because the plugin dies at the end of this scope without UnregPlugin; the address
    // must then lead nowhere.
    addr = plugin.GetAddr();
  }
  EXPECT_EQ(0u, dispatcher.PluginCount());
  EXPECT_EQ(-1, dispatcher.PostMsg(std::make_unique<CountedMsg>(5), {}, addr));
}

}  // namespace
}  // namespace zephnet
