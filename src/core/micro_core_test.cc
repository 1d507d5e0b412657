/*
 * Runs the handler against real plugins with real task queues. TestPlugin records what reaches it
 * on its own queue, and a test flushes that queue with Settle before reading the records, which is
 * what makes the plain fields readable without a lock. Where a test needs tasks to stay pending, a
 * Gate holds the queue for the length of a block. The fixture owns the core and the plugins made
 * through Add, and uninitialises those at the end; plugins made through MakePlugin are left to the
 * test.
 */
#include "core/micro_core.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_util.h"
#include "core/msg_center.h"
#include "core/plugin_interface.h"
#include "core/task_base_dispatcher.h"
#include "gtest/gtest.h"
#include "platform/dispatch/thread.h"

namespace avcore {
namespace {

using test::Gate;
using test::LogRecorder;

// Written out as numbers, so a changed value in MicroCoreHandler fails these tests.
constexpr int kEmptyArgument = static_cast<int>(0x80000066);
// Expected both when the message centre is gone and when a link's destination is gone.
constexpr int kNotValid = static_cast<int>(0x800003e9);
constexpr int kNotFound = static_cast<int>(0x800003ea);

// Items are video unless told otherwise, which is why most sent counts below are read at index 1;
// the audio item is read at index 0.
struct Item : PluginData {
  explicit Item(int seq, int32_t type = kPluginDataRawVideo)
      : PluginData(type), seq(seq) {}
  const int seq;
};

struct TestMsg : PluginMsg {
  explicit TestMsg(int value) : PluginMsg(kPluginMsgEvent), value(value) {}
  const int value;
};

// Compares by value, so two separate objects holding the same number name the same link.
class ValueConfig : public PluginLinkConfig {
 public:
  explicit ValueConfig(int v) : v_(v) {}
  bool IsEqual(const std::shared_ptr<PluginLinkConfig>& other) override {
    // The cast yields null for a null config or one of another type, and both then count as
    // unequal.
    auto* o = dynamic_cast<ValueConfig*>(other.get());
    return o && o->v_ == v_;
  }
  std::string ToString() override { return "v" + std::to_string(v_); }

 private:
  const int v_;
};

// A pipeline stage that records what reaches it and forwards media to its
// output link. Its state is touched on its own queue; tests read it after
// flushing that queue.
class TestPlugin : public PluginInterface {
 public:
  TestPlugin(MicroCoreHandler* core,
             int id,
             const std::string& name,
             int mode = SerialTaskQueue::kModeOwnThread)
      : PluginInterface(core, id, name, "tp", nullptr, mode) {}

  // Each item ends in one of three counters: forwarded, forward_failures or unsent. The chain test
  // relies on this to account for every item.
  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override {
    // The cast is unchecked, so tests must send nothing but Item objects to this plugin.
    const int seq = static_cast<Item&>(*data).seq;
    received.push_back(seq);
    last_link = link;
    data_thread = std::this_thread::get_id();
    if (output) {
      if (output->SendData(data) == 0)
        ++forwarded;
      else
        ++forward_failures;
    } else {
      ++unsent;
      if (on_unsent)
        on_unsent();
    }
    // Called after the item is recorded, whether or not it was forwarded.
    if (on_data)
      on_data(seq);
    return 0;
  }
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override {
    messages.push_back(static_cast<TestMsg&>(*msg).value);
    msg_thread_name = platform::CurrentThreadName();
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override {
    output = link;
    ++links_as_source;
    return 0;
  }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override {
    // Clears the output only if it is the link being removed; a newer link that has replaced it
    // stays in use.
    if (output == link)
      output.reset();
    ++unlinks_as_source;
    return 0;
  }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override {
    ++links_as_destination;
    return 0;
  }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override {
    ++unlinks_as_destination;
    return 0;
  }

  // Covers this plugin's queue alone. Items it forwards land on the next plugin's queue, which
  // needs its own flush afterwards.
  void Settle() { GetTaskQueue()->Flush(true, true); }

  // Set before any media flows.
  std::function<void(int)> on_data;
  // Runs on the thread that processes the item, for items that arrive while there is no output
  // link.
  std::function<void()> on_unsent;

  std::shared_ptr<PluginLinkInfo> output;
  std::shared_ptr<PluginLinkInfo> last_link;
  std::vector<int> received;
  std::vector<int> messages;
  std::string msg_thread_name;
  std::thread::id data_thread;
  int forwarded = 0;
  int forward_failures = 0;
  int unsent = 0;
  int links_as_source = 0;
  int unlinks_as_source = 0;
  int links_as_destination = 0;
  int unlinks_as_destination = 0;
};

// Init registers the plugin with the core, so messages can find it by id. The caller must see to
// UnInit or stop the queue itself.
std::shared_ptr<TestPlugin> MakePlugin(
    MicroCoreHandler* core,
    int id,
    const std::string& name,
    int mode = SerialTaskQueue::kModeOwnThread) {
  auto plugin = std::make_shared<TestPlugin>(core, id, name, mode);
  EXPECT_EQ(0, plugin->Init());
  return plugin;
}

class MicroCoreTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the core is still there while each plugin
  // unregisters.
  ~MicroCoreTest() override {
    for (auto& p : plugins_)
      p->UnInit();
  }
  std::shared_ptr<TestPlugin> Add(int id,
                                  const std::string& name,
                                  int mode = SerialTaskQueue::kModeOwnThread) {
    plugins_.push_back(MakePlugin(&core_, id, name, mode));
    return plugins_.back();
  }
  // Flushes in the order of Add. Adding a chain from source to sink lets each flush push its items
  // on to the next queue before that one is flushed.
  void SettleAll() {
    for (auto& p : plugins_)
      p->Settle();
  }

  // Declared before plugins_, so it is destroyed after them; the plugins hold a raw pointer to it.
  MicroCoreHandler core_;
  std::vector<std::shared_ptr<TestPlugin>> plugins_;
};

TEST_F(MicroCoreTest, PluginIsNamedAfterItsIdAndRunsOnItsOwnThread) {
  LogRecorder log;
  auto p = Add(5, "video_encoder");
  EXPECT_EQ("video_encoder5", p->name());
  EXPECT_EQ("video_encoder5_tid", p->GetTaskQueue()->name());
  EXPECT_NE(std::string::npos, p->Describe().find("_video_encoder5_5"));
  EXPECT_EQ(0, core_.SendMsg(5, std::make_shared<TestMsg>(1)));
  p->Settle();
  // The queue name video_encoder5_tid has 18 characters, so the thread name loses the last three.
  EXPECT_EQ("video_encoder5_", p->msg_thread_name);  // OS name: 15 bytes
  EXPECT_EQ(1u, log.Count(", name=video_encoder5, id =5, New"));
}

TEST_F(MicroCoreTest, LinksMatchByIdAndConfig) {
  LogRecorder log;
  auto a = Add(1, "a");
  auto b = Add(2, "b");
  auto c1 = std::make_shared<ValueConfig>(1);

  EXPECT_EQ(0, core_.LinkSourceDest(a, b, nullptr));
  EXPECT_EQ(-1, core_.LinkSourceDest(a, b, nullptr));
  // Another object under the same ids is the same plugin to the core.
  auto a_again = std::make_shared<TestPlugin>(&core_, 1, "a");
  // This object never had Init called, so it is not registered; the link is refused on its id
  // alone.
  EXPECT_EQ(-1, core_.LinkSourceDest(a_again, b, nullptr));
  EXPECT_EQ(
      2u, log.Count("MicroCoreHandler::LinkSourceDest, link is already exist, "
                    "srcid=1, dstid=2"));
  EXPECT_EQ(0, core_.LinkSourceDest(b, a, nullptr));  // the other direction
  EXPECT_EQ(0, core_.LinkSourceDest(a, b, c1));
  EXPECT_EQ(-1, core_.LinkSourceDest(a, b, std::make_shared<ValueConfig>(1)));
  EXPECT_EQ(0, core_.LinkSourceDest(a, b, std::make_shared<ValueConfig>(2)));
  // The four are a -> b without config, b -> a, a -> b with v1 and a -> b with v2.
  EXPECT_EQ(4u, core_.LinkCount());
  // The link line is logged before the duplicate check, so refused calls count too: three a -> b
  // calls without config, and two with v1. The b -> a call names another destination.
  EXPECT_EQ(3u, log.Count("dest=" + b->Describe() + ", link conf=[ ]"));
  EXPECT_EQ(2u, log.Count("dest=" + b->Describe() + ", link conf=[v1]"));
  // Not in plugins_, so the fixture will not stop this queue.
  a_again->GetTaskQueue()->Stop();

  EXPECT_EQ(kEmptyArgument, core_.LinkSourceDest(nullptr, b, nullptr));
  EXPECT_EQ(kEmptyArgument, core_.UnLinkSourceDest(a, nullptr, nullptr));
  EXPECT_EQ(kNotFound,
            core_.UnLinkSourceDest(a, b, std::make_shared<ValueConfig>(3)));
  // A fresh config equal to c1 removes the link made with c1, so the next call with c1 itself
  // finds nothing.
  EXPECT_EQ(0, core_.UnLinkSourceDest(a, b, std::make_shared<ValueConfig>(1)));
  EXPECT_EQ(kNotFound, core_.UnLinkSourceDest(a, b, c1));
  EXPECT_EQ(3u, core_.LinkCount());
}

TEST_F(MicroCoreTest, LinkAndUnlinkTasksRunOnBothEnds) {
  auto a = Add(1, "a");
  auto b = Add(2, "b");
  ASSERT_EQ(0, core_.LinkSourceDest(a, b, nullptr));
  SettleAll();
  // LinkAsSource has run by now and stored the link the rest of the test sends through.
  ASSERT_NE(nullptr, a->output);
  EXPECT_EQ(b, a->output->destination());
  EXPECT_EQ(1, b->links_as_destination);

  EXPECT_EQ(0, a->output->SendData(std::make_shared<Item>(7)));
  b->Settle();
  EXPECT_EQ(std::vector<int>{7}, b->received);
  EXPECT_EQ(a->output, b->last_link);
  // Sent items are counted on the source's monitor, not the destination's.
  EXPECT_EQ(1, a->GetTaskQueue()->monitor()->TakeSentDelta(1));

  ASSERT_EQ(0, core_.UnLinkSourceDest(a, b, nullptr));
  SettleAll();
  EXPECT_EQ(nullptr, a->output);
  EXPECT_EQ(1, a->unlinks_as_source);
  EXPECT_EQ(1, b->unlinks_as_destination);
}

TEST_F(MicroCoreTest, MessagesReachPluginsById) {
  LogRecorder log;
  auto first = Add(3, "first");
  EXPECT_EQ(kEmptyArgument, core_.SendMsg(0, std::make_shared<TestMsg>(1)));
  EXPECT_EQ(kEmptyArgument, core_.SendMsg(3, nullptr));
  // An id nobody registered still gives 0, so that result does not prove delivery.
  EXPECT_EQ(0, core_.SendMsg(99, std::make_shared<TestMsg>(1)));  // nobody
  EXPECT_EQ(0, core_.SendMsg(3, std::make_shared<TestMsg>(2)));
  first->Settle();
  EXPECT_EQ(std::vector<int>{2}, first->messages);

  auto second = Add(3, "second");  // same id: replaces the first
  EXPECT_EQ(1u, log.Count(", name=second3, id =3, Replace"));
  EXPECT_EQ(0, core_.SendMsg(3, std::make_shared<TestMsg>(4)));
  SettleAll();
  EXPECT_EQ(std::vector<int>{2}, first->messages);
  EXPECT_EQ(std::vector<int>{4}, second->messages);
}

TEST_F(MicroCoreTest, MessageForAPluginGoneBeforeItRunsIsDiscarded) {
  // Made without Add, because a reference in plugins_ would keep the plugin alive and the weak
  // pointer would never expire.
  auto plugin = MakePlugin(&core_, 4, "short_lived");
  std::shared_ptr<SerialTaskQueue> queue = plugin->GetTaskQueue();
  std::weak_ptr<TestPlugin> weak = plugin;
  {
    // Holds the queue so that the message is still pending when the plugin is destroyed.
    Gate gate(queue);
    EXPECT_EQ(0, core_.SendMsg(4, std::make_shared<TestMsg>(1)));
    core_.UnregisterPlugin(plugin);
    plugin.reset();
    // Shows that the waiting message task does not own the plugin.
    EXPECT_TRUE(weak.expired());
  }
  queue->Flush(true, true);  // the message task ran and found nobody
  EXPECT_EQ(0, queue->PendingCommandTasks());
  // UnInit was never called on this plugin, so its queue is stopped by hand.
  queue->Stop();
}

TEST_F(MicroCoreTest, NotifyCallsTheHandlerOnTheSendingThread) {
  // With no handler set, a notification is accepted and gives 0.
  EXPECT_EQ(0, core_.NotifyMsg(std::make_shared<TestMsg>(1)));  // no handler
  std::thread::id handler_thread;
  core_.SetNotifyHandler([&](std::shared_ptr<PluginMsg> msg) {
    handler_thread = std::this_thread::get_id();
    return static_cast<TestMsg&>(*msg).value + 1;
  });
  // The handler's own result comes back through NotifyMsg: 7 + 1 = 8.
  EXPECT_EQ(8, core_.NotifyMsg(std::make_shared<TestMsg>(7)));
  EXPECT_EQ(std::this_thread::get_id(), handler_thread);
}

TEST_F(MicroCoreTest, UnlinkAllDropsTheMessageCentreAndEveryLink) {
  LogRecorder log;
  auto a = Add(1, "a");
  auto b = Add(2, "b");
  auto c = Add(3, "c");
  core_.LinkSourceDest(a, b, nullptr);
  core_.LinkSourceDest(b, c, nullptr);
  SettleAll();
  core_.UnlinkAll();
  EXPECT_EQ(0u, core_.LinkCount());
  EXPECT_EQ(kNotValid, core_.SendMsg(2, std::make_shared<TestMsg>(1)));
  EXPECT_EQ(kNotValid, core_.NotifyMsg(std::make_shared<TestMsg>(1)));
  // One line from SendMsg and one from NotifyMsg.
  EXPECT_EQ(2u, log.Count("msg center must registe first"));
  // The plugin queues keep running after UnlinkAll, so the unlink tasks still reach both ends of
  // each link.
  SettleAll();
  EXPECT_EQ(nullptr, a->output);
  EXPECT_EQ(nullptr, b->output);
  EXPECT_EQ(1, c->unlinks_as_destination);
}

TEST_F(MicroCoreTest, UnInitRemovesEveryLinkOfThePlugin) {
  auto a = Add(1, "a");
  // Made without Add, as the test itself calls UnInit in the middle.
  auto b = MakePlugin(&core_, 2, "b");
  auto c = Add(3, "c");
  core_.LinkSourceDest(a, b, nullptr);
  core_.LinkSourceDest(b, c, nullptr);
  core_.LinkSourceDest(a, c, nullptr);
  SettleAll();
  b->Settle();
  // Unregisters b from the core, which removes a -> b and b -> c and tells the plugins at the
  // other ends.
  EXPECT_EQ(0, b->UnInit());
  EXPECT_TRUE(b->uninited());
  EXPECT_EQ(1u, core_.LinkCount());  // a -> c stays
  SettleAll();
  EXPECT_EQ(1, a->unlinks_as_source);
  EXPECT_EQ(1, c->unlinks_as_destination);
  EXPECT_EQ(c, a->output->destination());
  EXPECT_FALSE(b->GetTaskQueue()->is_valid());
  EXPECT_EQ(0, core_.SendMsg(2, std::make_shared<TestMsg>(1)));  // unregistered
}

TEST_F(MicroCoreTest, DataToAGoneDestinationIsRefusedAndNotCounted) {
  auto a = Add(1, "a");
  auto b = MakePlugin(&core_, 2, "b");
  core_.LinkSourceDest(a, b, nullptr);
  a->Settle();
  // Own reference to the link, since unlinking makes the plugin clear its output.
  std::shared_ptr<PluginLinkInfo> link = a->output;
  ASSERT_NE(nullptr, link);
  EXPECT_EQ(kEmptyArgument, link->SendData(nullptr));
  b->UnInit();
  b.reset();
  // The link object outlives its destination; sending over it fails before the item is counted.
  EXPECT_EQ(kNotValid, link->SendData(std::make_shared<Item>(1)));
  EXPECT_EQ(0, a->GetTaskQueue()->monitor()->TakeSentDelta(1));
}

TEST_F(MicroCoreTest, FullDestinationDropsButCountsFirst) {
  auto a = Add(1, "a");
  auto b = Add(2, "b");
  core_.LinkSourceDest(a, b, nullptr);
  SettleAll();
  {
    // With the queue held, nothing is taken off it, so the limit is reached exactly.
    Gate gate(b->GetTaskQueue());
    for (int i = 0; i < SerialTaskQueue::kDataTaskLimit; ++i)
      ASSERT_EQ(0, a->output->SendData(std::make_shared<Item>(i)));
    // Items 0 to 255 fill the queue and this one, the 257th, is turned away. It was counted before
    // the post, hence 257 sent but 256 received.
    EXPECT_EQ(-1, a->output->SendData(std::make_shared<Item>(256)));
  }
  b->Settle();
  EXPECT_EQ(256u, b->received.size());
  EXPECT_EQ(257, a->GetTaskQueue()->monitor()->TakeSentDelta(1));
}

TEST_F(MicroCoreTest, ThreadlessDestinationIsServedOnTheCallersThread) {
  auto a = Add(1, "a");
  auto inline_plugin = Add(2, "inline", SerialTaskQueue::kModeNoThread);
  core_.LinkSourceDest(a, inline_plugin, nullptr);
  // Waits for LinkAsSource, so that a->output is set.
  a->Settle();
  auto audio = std::make_shared<Item>(1, kPluginDataRawAudio);
  EXPECT_EQ(0, a->output->SendData(audio));
  // The test thread calls SendData on the link, so it is also the thread that runs DataProcess.
  EXPECT_EQ(std::this_thread::get_id(), inline_plugin->data_thread);
  EXPECT_EQ(a->output, inline_plugin->last_link);
  EXPECT_EQ(1, a->GetTaskQueue()->monitor()->TakeSentDelta(0));

  // Straight to a plugin: no link.
  EXPECT_EQ(0, core_.SendData(inline_plugin, std::make_shared<Item>(2)));
  EXPECT_EQ(nullptr, inline_plugin->last_link);
  EXPECT_EQ((std::vector<int>{1, 2}), inline_plugin->received);
  EXPECT_EQ(kEmptyArgument, core_.SendData(nullptr, audio));
  EXPECT_EQ(kEmptyArgument, core_.SendData(inline_plugin, nullptr));
}

// Three plugins, each on its own queue, linked A -> B -> C.
TEST_F(MicroCoreTest, EndToEndChainDeliversInOrderAndUnlinksCleanly) {
  constexpr int kItems = 10000;
  // Items in flight end to end; below every queue's data limit, so nothing
  // may be dropped.
  std::counting_semaphore<200> credits(200);
  auto a = Add(11, "src");
  auto b = Add(12, "mid");
  auto c = Add(13, "sink");
  // Every item gives back one credit: here if B has no output, or at C if B forwarded it. A failed
  // forward would give back none, and the sender could run dry.
  b->on_unsent = [&credits] { credits.release(); };
  c->on_data = [&credits](int) { credits.release(); };
  ASSERT_EQ(0, core_.LinkSourceDest(a, b, nullptr));
  ASSERT_EQ(0, core_.LinkSourceDest(b, c, nullptr));
  SettleAll();

  int refused = 0;
  // Blocks while 200 items are in flight, until one of them is finished.
  auto send = [&](int seq) {
    credits.acquire();
    if (core_.SendData(a, std::make_shared<Item>(seq)) != 0)
      ++refused;
  };
  for (int i = 0; i < kItems; ++i)
    send(i);
  EXPECT_EQ(0, core_.SendMsg(12, std::make_shared<TestMsg>(5)));
  // A, B and C are flushed in that order, so items move down the chain before the counts are read.
  SettleAll();
  ASSERT_EQ(0, refused);
  ASSERT_EQ(static_cast<size_t>(kItems), c->received.size());
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(i, c->received[i]);
  EXPECT_EQ(std::vector<int>{5}, b->messages);
  EXPECT_TRUE(c->messages.empty());
  EXPECT_EQ(kItems, a->GetTaskQueue()->monitor()->TakeSentDelta(1));

  // Unlink B -> C while items flow.
  for (int i = 0; i < kItems; ++i) {
    send(kItems + i);
    // Unlinks after item 15000 is sent; the remaining 4999 follow while B's unlink task makes its
    // way through the queue.
    if (i == kItems / 2)
      ASSERT_EQ(0, core_.UnLinkSourceDest(b, c, nullptr));
  }
  SettleAll();
  EXPECT_EQ(0, refused);
  EXPECT_EQ(0, b->forward_failures);
  // Everything B handed on reached C; the rest B kept, none lost.
  EXPECT_EQ(static_cast<size_t>(b->forwarded), c->received.size());
  // Both rounds together: 20000 items were sent, and each was either forwarded or kept.
  EXPECT_EQ(2 * kItems, b->forwarded + b->unsent);
  EXPECT_GT(b->unsent, 0);
  // Checks for rising numbers rather than a fixed run, since where the sequence at C ends depends
  // on when the unlink task ran.
  for (size_t i = 1; i < c->received.size(); ++i)
    ASSERT_LT(c->received[i - 1], c->received[i]);

  // Nothing reaches C any more.
  const size_t at_c = c->received.size();
  // B now releases the credits through on_unsent, so this loop does not stall although C sees
  // nothing.
  for (int i = 0; i < 100; ++i)
    send(3 * kItems + i);
  SettleAll();
  EXPECT_EQ(at_c, c->received.size());
}

}  // namespace
}  // namespace avcore
