/*
 * Tests name resolution from end to end, with real threads and the system resolver. A listener
 * attached to SignalDone copies the outcome inside the callback and then sets an event, which is
 * what the test body waits on. The resolver is made, started and destroyed through Invoke, because
 * the thread that constructs it is the one that receives the answer.
 */
#include "base/rtc_base/nethelpers.h"

#include <netdb.h>

#include <thread>

#include "base/rtc_base/event.h"
#include "base/rtc_base/physicalsocketserver.h"
#include "base/rtc_base/thread.h"
#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"

namespace rtc {
namespace {

constexpr int kTimeoutMs = 10000;

// The fields are written on the resolver's thread and read by the test body. Setting the event
// last in OnDone is what makes that order hold.
class DoneListener : public sigslot::has_slots<> {
 public:
  void OnDone(AsyncResolverInterface* resolver) {
    on_thread = Thread::Current();
    error = resolver->GetError();
    got_v4 = resolver->GetResolvedAddress(AF_INET, &v4);
    got_v6 = resolver->GetResolvedAddress(AF_INET6, &v6);
    done.Set();
  }
  // Auto-reset and initially unset, so Wait can succeed only after OnDone has run.
  Event done{false, false};
  Thread* on_thread = nullptr;
  int error = -1;
  bool got_v4 = false;
  bool got_v6 = false;
  SocketAddress v4, v6;
};

TEST(AsyncResolverTest, ResultArrivesOnTheAskingThread) {
  struct Case {
    const char* host;
    const char* ip;
  };
  const Case kCases[] = {{"localhost", "127.0.0.1"},
                         {"127.0.0.1", "127.0.0.1"}};
  Thread thread;
  ASSERT_TRUE(thread.Start());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    DoneListener listener;
    AsyncResolver* resolver = thread.Invoke<AsyncResolver*>(RTC_FROM_HERE, [&] {
      auto* r = new AsyncResolver();
      // Connected before Start, so the answer cannot come before the listener is attached.
      r->SignalDone.connect(&listener, &DoneListener::OnDone);
      r->Start(SocketAddress(c.host, 8080));
      return r;
    });
    ASSERT_TRUE(listener.done.Wait(kTimeoutMs));
    // The signal has to come from the constructing thread, not from the worker that ran
    // getaddrinfo.
    EXPECT_EQ(&thread, listener.on_thread);
    EXPECT_EQ(0, listener.error);
    ASSERT_TRUE(listener.got_v4);
    EXPECT_EQ(c.ip, listener.v4.ipaddr().ToString());
    EXPECT_EQ(8080, listener.v4.port());
    EXPECT_EQ(c.host, listener.v4.hostname());  // the name is kept
    // IPv4-only answers have nothing for IPv6.
    EXPECT_FALSE(listener.got_v6);
    thread.Invoke<void>(RTC_FROM_HERE, [&] { resolver->Destroy(false); });
  }
}

TEST(AsyncResolverTest, DestroyWhileResolvingNeverSignals) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  DoneListener listener;
  thread.Invoke<void>(RTC_FROM_HERE, [&] {
    auto* r = new AsyncResolver();
    r->SignalDone.connect(&listener, &DoneListener::OnDone);
    r->Start(SocketAddress("localhost", 1));
    r->Destroy(false);  // the answer is still to come
    // Hold the thread until the answer is queued, so the next Invoke runs
    // after it has been handled (and the resolver deleted).
    const int64_t deadline = SystemTimeMillis() + kTimeoutMs;
    while (thread.empty() && SystemTimeMillis() < deadline)
      std::this_thread::yield();
    // Tells a timeout from a pass: without an answer in the queue, the silence checked below would
    // prove nothing.
    EXPECT_FALSE(thread.empty());
  });
  thread.Invoke<void>(RTC_FROM_HERE, [] {});
  // A zero timeout only looks at the event, since whatever was going to signal has already run.
  EXPECT_FALSE(listener.done.Wait(0));
}

// A plain std::thread has no current rtc::Thread, so Start has to report its failure through
// GetError before it returns.
TEST(AsyncResolverTest, RefusesWithoutAThreadToAnswerOn) {
  std::thread plain([] {
    ASSERT_EQ(nullptr, Thread::Current());
    AsyncResolver* r = new AsyncResolver();
    r->Start(SocketAddress("localhost", 1));
    EXPECT_EQ(EAI_FAIL, r->GetError());
    SocketAddress out;
    EXPECT_FALSE(r->GetResolvedAddress(AF_INET, &out));
    r->Destroy(false);

    // A socket connecting by name there fails at once instead of hanging.
    PhysicalSocketServer server;
    std::unique_ptr<AsyncSocket> s(
        server.CreateAsyncSocket(AF_INET, SOCK_STREAM));
    ASSERT_TRUE(s);
    EXPECT_EQ(-1, s->Connect(SocketAddress("localhost", 1)));
    EXPECT_EQ(EINVAL, s->GetError());
    // Connect moves to CS_CONNECTING only once the resolver has accepted the request, so a refusal
    // leaves the socket closed.
    EXPECT_EQ(Socket::CS_CLOSED, s->GetState());
  });
  plain.join();
}

}  // namespace
}  // namespace rtc
