/*
 * Runs the thread class on real pthreads and checks its naming, ordering, blocking sends and
 * cleanup. Where order matters, the target is held inside an Invoke while another thread queues
 * its send, so the result does not depend on scheduling. Handlers write to the test's locals. The
 * test reads them once an event, a join or a returning Invoke shows that the handler has run.
 */
#include "base/rtc_base/thread.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "platform/dispatch/thread.h"

namespace rtc {
namespace {

// Only a bound on failure: a passing test goes on as soon as its event or send arrives.
constexpr int kThreadTimeoutMs = 10000;

// Exposes the pending-send probe so a test can order a post after a send.
class TestThread : public Thread {
 public:
  using Thread::FirstPendingSendRef;
  ~TestThread() override {
    Stop();
    DoDestroy();
  }
};

// Spins (yielding) until a send to `thread` is queued; no clock involved.
void WaitForPendingSend(TestThread* thread) {
  int32_t ref;
  // The system clock is read directly, so an installed test clock could not freeze this deadline.
  const int64_t deadline = SystemTimeMillis() + kThreadTimeoutMs;
  while (!thread->FirstPendingSendRef(&ref)) {
    // A fatal assertion returns from this helper only; the calling test carries on.
    ASSERT_LT(SystemTimeMillis(), deadline) << "send never queued";
    std::this_thread::yield();
  }
}

// Turns a lambda into a handler. The callable is copied in, but what it captures by reference must
// still exist when the message is dispatched.
class FunctionHandler : public MessageHandler {
 public:
  explicit FunctionHandler(std::function<void(Message*)> fn)
      : fn_(std::move(fn)) {}
  void OnMessage(Message* msg) override { fn_(msg); }

 private:
  std::function<void(Message*)> fn_;
};

TEST(ThreadTest, StartsNamedAndStops) {
  Thread thread;
  EXPECT_EQ(0u, thread.name().find("Thread 0x"));
  // "Thread" is 6 characters, and the 16-byte buffer for the address suffix holds at most 15 plus
  // the terminator.
  EXPECT_LE(thread.name().size(), 6u + 15u);
  ASSERT_TRUE(thread.SetName("AudioDeviceModule", nullptr));
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.SetName("other", nullptr));
  EXPECT_TRUE(thread.IsRunning());

  struct Seen {
    std::string os_name;
    bool current;
    bool registered;
  };
  Seen seen = thread.Invoke<Seen>(RTC_FROM_HERE, [&] {
    auto running = ThreadManager::Instance()->RunningThreadsForTesting();
    auto it = running.find(CurrentThreadId());
    return Seen{platform::CurrentThreadName(), thread.IsCurrent(),
                it != running.end() && it->second == "AudioDeviceModule"};
  });
  // Linux keeps 15 characters of a thread name, so the 17 of "AudioDeviceModule" lose the last
  // two. The registry entry checked above holds the full name.
  EXPECT_EQ("AudioDeviceModu", seen.os_name);
  EXPECT_TRUE(seen.current);
  EXPECT_TRUE(seen.registered);
  EXPECT_FALSE(thread.IsCurrent());

  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  // A stopped thread can be started again.
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(5, thread.Invoke<int>(RTC_FROM_HERE, [] { return 5; }));
}

TEST(ThreadTest, PostsAndDelayedPostsRunOnTheThread) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  Event done(false, false);
  std::vector<int> order;
  thread.PostFunctor(RTC_FROM_HERE, [&] { order.push_back(1); });
  FunctionHandler delayed([&](Message*) {
    order.push_back(2);
    EXPECT_TRUE(thread.IsCurrent());
    done.Set();
  });
  thread.PostDelayed(RTC_FROM_HERE, 5, &delayed);
  ASSERT_TRUE(done.Wait(kThreadTimeoutMs));
  // The event is set from inside the handler, which may still be returning. Stop joins the thread
  // before the handler and the vector, declared after it, are destroyed.
  thread.Stop();
  EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST(ThreadTest, SendRunsInlineOnItselfAndNotAtAllWhenQuitting) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  int runs = 0;
  FunctionHandler count([&](Message*) { ++runs; });
  thread.Invoke<void>(RTC_FROM_HERE, [&] {
    // Inline: the handler runs before Send returns, on this thread.
    thread.Send(RTC_FROM_HERE, &count);
    EXPECT_EQ(1, runs);
  });
  thread.Stop();
  // Stop leaves the queue quitting, so the count stays at the 1 from the inline send.
  thread.Send(RTC_FROM_HERE, &count);  // quitting: returns at once
  EXPECT_EQ(1, runs);
}

// A send queued before a post runs first; a post queued before a send runs
// first. The target is held inside a handler while both are queued.
TEST(ThreadTest, SendsAndPostsRunInQueueingOrder) {
  for (bool send_first : {true, false}) {
    SCOPED_TRACE(send_first ? "send first" : "post first");
    TestThread target;
    ASSERT_TRUE(target.Start());
    std::vector<char> order;
    std::unique_ptr<std::thread> sender;
    FunctionHandler sent([&](Message*) { order.push_back('S'); });
    FunctionHandler posted([&](Message*) { order.push_back('P'); });
    Event done(false, false);
    FunctionHandler last([&](Message*) { done.Set(); });

    target.Invoke<void>(RTC_FROM_HERE, [&] {
      if (!send_first)
        target.Post(RTC_FROM_HERE, &posted);
      // The send needs its own pthread: from the target it would run inline, and it blocks until
      // the target leaves this handler.
      sender = std::make_unique<std::thread>(
          [&] { target.Send(RTC_FROM_HERE, &sent); });
      WaitForPendingSend(&target);
      if (send_first)
        target.Post(RTC_FROM_HERE, &posted);
      // Queued behind both messages, so its signal means that the order is complete. With the send
      // first, its reference is lower than the post's and S is popped at once; with the post
      // first, the send is held back until P has left the queue.
      target.Post(RTC_FROM_HERE, &last);
    });
    ASSERT_TRUE(done.Wait(kThreadTimeoutMs));
    sender->join();
    EXPECT_EQ(send_first ? (std::vector<char>{'S', 'P'})
                         : (std::vector<char>{'P', 'S'}),
              order);
  }
}

// While a waits for b, and b in turn sends to a, the wait loop in a's Send picks up sends coming
// from b. The innermost functor therefore runs on a, nested in its first handler, and 42 travels
// back through both calls.
TEST(ThreadTest, ThreadsInvokingEachOtherDoNotDeadlock) {
  Thread a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  int result = a.Invoke<int>(RTC_FROM_HERE, [&] {
    return b.Invoke<int>(RTC_FROM_HERE, [&] {
      return a.Invoke<int>(RTC_FROM_HERE, [&] {
        EXPECT_TRUE(a.IsCurrent());
        return 42;
      });
    });
  });
  EXPECT_EQ(42, result);
}

TEST(ThreadTest, ClearReleasesBlockedSenders) {
  TestThread target;
  ASSERT_TRUE(target.Start());
  bool ran = false;
  FunctionHandler never([&](Message*) { ran = true; });
  std::unique_ptr<std::thread> sender;
  target.Invoke<void>(RTC_FROM_HERE, [&] {
    sender = std::make_unique<std::thread>(
        [&] { target.Send(RTC_FROM_HERE, &never, 7); });
    WaitForPendingSend(&target);
    // The target is still busy in this handler, so the send cannot have started. Clear takes it
    // off the send list, marks it ready and wakes the sender.
    target.Clear(&never, 7);
  });
  sender->join();  // returns: the send was released
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, CurrentThreadOnForeignPthreads) {
  std::thread other([] {
    EXPECT_EQ(nullptr, Thread::Current());  // only the main thread is wrapped
    {
      AutoThread auto_thread;
      EXPECT_EQ(&auto_thread, Thread::Current());
      EXPECT_TRUE(auto_thread.IsCurrent());
    }
    EXPECT_EQ(nullptr, ThreadManager::Instance()->CurrentThread());

    // Invoke from a pthread without a Thread works too.
    Thread target;
    ASSERT_TRUE(target.Start());
    EXPECT_EQ(3, target.Invoke<int>(RTC_FROM_HERE, [] { return 3; }));
    // Send gave this pthread a temporary AutoThread to wait on, which is gone again once the call
    // returns.
    EXPECT_EQ(nullptr, ThreadManager::Instance()->CurrentThread());
  });
  other.join();
}

// The thread is never started, so ProcessMessages runs the loop on the test's own pthread. The
// second call returns false because the queue is quitting, not because time ran out.
TEST(ThreadTest, TimedProcessMessagesReturnsWhenIdle) {
  Thread thread;
  // Nothing is ever posted: the loop must still end after its 20 ms.
  EXPECT_TRUE(thread.ProcessMessages(20));
  thread.Quit();
  EXPECT_FALSE(thread.ProcessMessages(20));
}

TEST(ThreadTest, DestructionFreesPendingPayloads) {
  struct Counted : MessageData {
    explicit Counted(std::atomic<int>* n) : n_(n) {}
    ~Counted() override { ++*n_; }
    std::atomic<int>* n_;
  };
  std::atomic<int> destroyed{0};
  // Declared outside the block so that it outlives the thread: the payloads are freed by the
  // queue's destruction, not the handler's.
  FunctionHandler handler([](Message*) {});
  {
    Thread thread;  // never started: nothing is dispatched
    thread.Post(RTC_FROM_HERE, &handler, 1, new Counted(&destroyed));
    // The 100-second delay keeps this message pending, so both the posted and the delayed queue
    // hold a payload to free.
    thread.PostDelayed(RTC_FROM_HERE, 100000, &handler, 1,
                       new Counted(&destroyed));
  }
  EXPECT_EQ(2, destroyed.load());
}

}  // namespace
}  // namespace rtc
