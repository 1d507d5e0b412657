/*
 * These tests drive PhysicalSocketServer and its sockets against real kernel sockets on the
 * loopback addresses, some between two local sockets and some against a python3 echo process. Most
 * run on the test's own thread: socket calls start work, and signals arrive only while PumpUntil
 * or ProcessMessages runs the loop, so a test decides when events may fire. SocketEvents counts
 * those signals, and the tests wait on its counters. Failures that are hard to provoke are
 * injected, either as errno values through FailingSocket or as a forged kqueue event. The POSIX
 * signal test is the exception, with a loop on a second thread.
 */
#include "base/rtc_base/physicalsocketserver.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/thread.h"
#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "platform/dispatch/kqueue.h"
#include "testing/echo_peer.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace rtc {
namespace {

// An upper bound for one wait, not a delay: waiting ends as soon as its condition holds, so the
// full time is spent only on failure.
constexpr int kSocketTimeoutMs = 10000;

// Counts what a socket signals.
class SocketEvents : public sigslot::has_slots<> {
 public:
  // Counting starts here, so earlier signals are missed. Declare the object after its socket so
  // that it is destroyed first, while the socket's signals still exist.
  explicit SocketEvents(AsyncSocket* s) {
    s->SignalReadEvent.connect(this, &SocketEvents::OnRead);
    s->SignalWriteEvent.connect(this, &SocketEvents::OnWrite);
    s->SignalConnectEvent.connect(this, &SocketEvents::OnConnect);
    s->SignalCloseEvent.connect(this, &SocketEvents::OnClose);
  }
  void OnRead(AsyncSocket*) { ++reads; }
  void OnWrite(AsyncSocket*) { ++writes; }
  void OnConnect(AsyncSocket*) { ++connects; }
  void OnClose(AsyncSocket*, int err) {
    ++closes;
    close_error = err;
  }
  // close_error starts at -1 because 0 is a real value: an orderly close by the peer reports error
  // 0.
  int reads = 0, writes = 0, connects = 0, closes = 0, close_error = -1;
};

// Runs the sockets on the test's own thread: a Thread wrapped around it
// whose loop is pumped until a condition holds.
class PhysicalSocketServerTest : public ::testing::Test {
 protected:
  // The previous current thread is saved first, because wrapping replaces it and TearDown has to
  // put it back.
  void SetUp() override {
    saved_current_ = ThreadManager::Instance()->CurrentThread();
    auto ss = std::make_unique<PhysicalSocketServer>();
    // The raw pointer is taken before the move. The Thread then owns the server, so server_ is
    // valid only until thread_ is reset.
    server_ = ss.get();
    thread_ = std::make_unique<Thread>(std::move(ss));
    ASSERT_TRUE(thread_->WrapCurrentThread());
  }
  // Unwrapping comes before the Thread is destroyed, and the saved thread is restored last.
  // Sockets made by a test must be gone by now, since the reset also destroys the server they
  // point to; as locals of the test body they are.
  void TearDown() override {
    thread_->UnwrapCurrentThread();
    thread_.reset();
    ThreadManager::Instance()->SetCurrentThread(saved_current_);
  }

  // The condition is tested before the first pump, so one that already holds returns without
  // running the loop. It may be called many times and may do work of its own, such as sending or
  // reading; after it returns true it is not called again. The deadline is checked between slices
  // of 10 ms.
  bool PumpUntil(const std::function<bool()>& done) {
    const int64_t deadline = SystemTimeMillis() + kSocketTimeoutMs;
    while (!done()) {
      if (SystemTimeMillis() > deadline)
        return false;
      thread_->ProcessMessages(10);
    }
    return true;
  }

  std::unique_ptr<AsyncSocket> Make(int family, int type) {
    return std::unique_ptr<AsyncSocket>(
        server_->CreateAsyncSocket(family, type));
  }

  // A listener on the loopback address of `family`, or null when the host
  // has no such loopback.
  std::unique_ptr<AsyncSocket> Listen(int family) {
    auto s = Make(family, SOCK_STREAM);
    // Port 0 lets the kernel pick a free port; callers learn it from GetLocalAddress.
    SocketAddress any(family == AF_INET ? "127.0.0.1" : "::1", 0);
    // Any failure gives null, not just a missing loopback, so callers must check the family before
    // they treat null as a host without IPv6.
    if (!s || s->Bind(any) != 0 || s->Listen(5) != 0)
      return nullptr;
    return s;
  }

  // Sends `data` whole, pumping while the socket is full.
  bool SendAll(AsyncSocket* s, const std::string& data) {
    // Progress lives outside the lambda, so each round resumes where the last one stopped. If
    // 200000 of 300000 bytes go out before the socket is full, the next round offers the remaining
    // 100000.
    size_t sent = 0;
    return PumpUntil([&] {
             while (sent < data.size()) {
               int n = s->Send(data.data() + sent, data.size() - sent);
               if (n < 0)
                 return !s->IsBlocking();  // a hard error ends the wait (and
                                           // fails)
               sent += n;
             }
             return true;
           }) &&
           sent == data.size();
  }

  // Reads until `size` bytes arrived.
  std::string RecvAll(AsyncSocket* s, size_t size) {
    // On a timeout this returns what has arrived so far, and it can return more than `size` bytes,
    // since each round drains the socket. Callers therefore compare the whole content rather than
    // rely on the length.
    std::string got;
    char buf[65536];
    PumpUntil([&] {
      int n;
      while ((n = s->Recv(buf, sizeof(buf), nullptr)) > 0)
        got.append(buf, n);
      return got.size() >= size;
    });
    return got;
  }

  // TCP and UDP echo through `peer` on sockets of `family`.
  void EchoRoundTrips(const test::EchoPeer& peer, int family);

  Thread* saved_current_ = nullptr;
  PhysicalSocketServer* server_ = nullptr;
  std::unique_ptr<Thread> thread_;
};

// Test data in which misplaced blocks show. i * 7 alone would repeat every 256 bytes; adding i /
// 251 shifts it. Index 0 gives 0, while index 256 gives 1792 + 1 = 1793, which is 1 as a byte.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST_F(PhysicalSocketServerTest, TcpBetweenOurSocketsBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    auto listener = Listen(family);
    if (!listener) {
      // Only the IPv6 loopback may be absent; a failed IPv4 listener fails the test here.
      ASSERT_EQ(AF_INET6, family);
      TAVO_REQUIRE_PEERS("no IPv6 loopback address (::1)");
    }
    SocketEvents listen_events(listener.get());
    auto client = Make(family, SOCK_STREAM);
    SocketEvents client_events(client.get());
    // Zero means the connect has started, not finished: completion is signalled from the loop. The
    // loop has not run yet, so the second call finds an attempt under way and gets EALREADY.
    ASSERT_EQ(0, client->Connect(listener->GetLocalAddress()));
    EXPECT_EQ(-1, client->Connect(listener->GetLocalAddress()));
    EXPECT_EQ(EALREADY, client->GetError());

    // A listener reports a pending connection as a read event.
    ASSERT_TRUE(PumpUntil([&] { return listen_events.reads > 0; }));
    SocketAddress from;
    std::unique_ptr<AsyncSocket> accepted(listener->Accept(&from));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(family, from.family());
    ASSERT_TRUE(PumpUntil([&] { return client_events.connects == 1; }));
    EXPECT_EQ(Socket::CS_CONNECTED, client->GetState());
    // The client's own port must be the remote port the accepted socket sees, which shows that the
    // two are ends of one connection.
    EXPECT_EQ(client->GetLocalAddress().port(),
              accepted->GetRemoteAddress().port());

    const std::string data = Pattern(300000);
    // Nothing reads from the accepted socket during this call, so the kernel's buffers on both
    // sides must hold all the data. A much larger size would leave SendAll pumping until its
    // timeout.
    ASSERT_TRUE(SendAll(client.get(), data));
    EXPECT_EQ(data, RecvAll(accepted.get(), data.size()));

    // The peer closes. A read that sees the end first reports "would
    // block"; the close comes from the next readiness check, error 0.
    SocketEvents accepted_events(accepted.get());
    test::LogRecorder log(LS_WARNING);
    client->Close();
    // The descriptor is reached by a cross-cast, as the socket is also a Dispatcher. Polling it
    // directly waits for the FIN without running the loop, which could otherwise deliver the close
    // event before the Recv below.
    pollfd p = {dynamic_cast<Dispatcher*>(accepted.get())->GetDescriptor(),
                POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(1, poll(&p, 1, kSocketTimeoutMs));  // the FIN is here
    char c;
    EXPECT_EQ(-1, accepted->Recv(&c, 1, nullptr));
    EXPECT_EQ(EWOULDBLOCK, accepted->GetError());
    EXPECT_EQ(1, log.Count("EOF from socket; deferring close event"));
    // The loop has not run since the Recv, so the close is still outstanding; the pump on the next
    // line delivers it.
    EXPECT_EQ(0, accepted_events.closes);
    ASSERT_TRUE(PumpUntil([&] { return accepted_events.closes == 1; }));
    EXPECT_EQ(0, accepted_events.close_error);
    EXPECT_EQ(Socket::CS_CLOSED, accepted->GetState());
  }
}

TEST_F(PhysicalSocketServerTest, UdpBetweenOurSocketsBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    SocketAddress loopback(family == AF_INET ? "127.0.0.1" : "::1", 0);
    auto a = Make(family, SOCK_DGRAM);
    auto b = Make(family, SOCK_DGRAM);
    if (a->Bind(loopback) != 0) {
      ASSERT_EQ(AF_INET6, family);
      TAVO_REQUIRE_PEERS("no IPv6 loopback address (::1)");
    }
    ASSERT_EQ(0, b->Bind(loopback));
    SocketEvents b_events(b.get());
    ASSERT_EQ(5, a->SendTo("hello", 5, b->GetLocalAddress()));
    ASSERT_TRUE(PumpUntil([&] { return b_events.reads > 0; }));
    char buf[16];
    SocketAddress from;
    // Starting at 0 makes the check for -1 below meaningful: RecvFrom has to overwrite the value.
    int64_t ts = 0;
    ASSERT_EQ(5, b->RecvFrom(buf, sizeof(buf), &from, &ts));
    EXPECT_EQ("hello", std::string(buf, 5));
    EXPECT_EQ(a->GetLocalAddress(), from);
    EXPECT_EQ(-1, ts);
    // An empty datagram is a datagram, not an end of stream.
    ASSERT_EQ(0, a->SendTo("", 0, b->GetLocalAddress()));
    ASSERT_TRUE(PumpUntil([&] { return b_events.reads > 1; }));
    // Zero is the datagram's length here. On a stream, the end shows as -1 with EWOULDBLOCK, as in
    // the TCP test.
    EXPECT_EQ(0, b->Recv(buf, sizeof(buf), nullptr));
  }
}

TEST_F(PhysicalSocketServerTest, RealPeerTcpAndUdpEcho) {
  if (!test::EchoPeer::Available())
    TAVO_REQUIRE_PEERS(
        "python3 is not installed (scripts/deps.sh installs it)");
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const int family = host[0] == ':' ? AF_INET6 : AF_INET;
    auto peer = test::EchoPeer::Start(host);
    if (!peer && family == AF_INET6)
      TAVO_REQUIRE_PEERS("no IPv6 loopback address (::1)");
    ASSERT_TRUE(peer) << "python3 peer did not start";
    EchoRoundTrips(*peer, family);
  }
}

void PhysicalSocketServerTest::EchoRoundTrips(const test::EchoPeer& peer,
                                              int family) {
  auto tcp = Make(family, SOCK_STREAM);
  SocketEvents events(tcp.get());
  ASSERT_EQ(0, tcp->Connect(SocketAddress(peer.host(), peer.tcp_echo_port())));
  ASSERT_TRUE(PumpUntil([&] { return events.connects == 1; }));
  ASSERT_EQ(0, tcp->SetOption(Socket::OPT_NODELAY, 1));
  int nodelay = 0;
  ASSERT_EQ(0, tcp->GetOption(Socket::OPT_NODELAY, &nodelay));
  // Compared with 0 rather than 1, because a system may report an enabled flag as any nonzero
  // value.
  EXPECT_NE(0, nodelay);
  const std::string data = Pattern(200000);
  // The peer echoes while we send: read as we go so neither side stalls.
  size_t sent = 0;
  std::string got;
  char buf[65536];
  // Each round sends what fits and then drains what came back. A hard send error only breaks the
  // inner loop, so it surfaces as a timeout. The size must match exactly: surplus bytes would also
  // keep the condition false.
  ASSERT_TRUE(PumpUntil([&] {
    while (sent < data.size()) {
      int n = tcp->Send(data.data() + sent, data.size() - sent);
      if (n <= 0)
        break;
      sent += n;
    }
    int n;
    while ((n = tcp->Recv(buf, sizeof(buf), nullptr)) > 0)
      got.append(buf, n);
    return got.size() == data.size();
  }));
  EXPECT_EQ(data, got);

  auto udp = Make(family, SOCK_DGRAM);
  ASSERT_EQ(0, udp->Bind(SocketAddress(peer.host(), 0)));
  SocketEvents udp_events(udp.get());
  const SocketAddress udp_peer(peer.host(), peer.udp_echo_port());
  // One datagram is in flight at a time: the next goes out only after the echo of the last, so
  // replies cannot be mixed up. RecvFrom is simply retried each round, without waiting for a read
  // event.
  for (int i = 0; i < 20; ++i) {
    const std::string packet = "packet " + std::to_string(i);
    ASSERT_EQ(static_cast<int>(packet.size()),
              udp->SendTo(packet.data(), packet.size(), udp_peer));
    int n = -1;
    SocketAddress from;
    ASSERT_TRUE(PumpUntil([&] {
      n = udp->RecvFrom(buf, sizeof(buf), &from, nullptr);
      return n >= 0;
    }));
    EXPECT_EQ(packet, std::string(buf, n));
    EXPECT_EQ(udp_peer, from);
  }
}

TEST_F(PhysicalSocketServerTest, RealPeerClosesMidStream) {
  if (!test::EchoPeer::Available())
    TAVO_REQUIRE_PEERS(
        "python3 is not installed (scripts/deps.sh installs it)");
  // The number equals the bytes sent below: the test gets all 1000 back and then sees the peer
  // close.
  auto peer = test::EchoPeer::Start("127.0.0.1", 1000);
  ASSERT_TRUE(peer) << "python3 peer did not start";
  auto tcp = Make(AF_INET, SOCK_STREAM);
  SocketEvents events(tcp.get());
  // By name: resolved on a worker, connected on this thread.
  ASSERT_EQ(0,
            tcp->Connect(SocketAddress("localhost", peer->tcp_close_port())));
  // The resolver's answer is handled on this thread, and the loop has not run since Connect, so
  // the socket must still be connecting.
  EXPECT_EQ(Socket::CS_CONNECTING, tcp->GetState());
  ASSERT_TRUE(PumpUntil([&] { return events.connects == 1; }));
  EXPECT_EQ("127.0.0.1", tcp->GetRemoteAddress().ipaddr().ToString());

  const std::string data = Pattern(1000);
  ASSERT_TRUE(SendAll(tcp.get(), data));
  EXPECT_EQ(data, RecvAll(tcp.get(), data.size()));
  // The reads go on so that the end of the stream is noticed. Their result is ignored, because the
  // end is reported through the close event.
  ASSERT_TRUE(PumpUntil([&] {
    char c;
    tcp->Recv(&c, 1, nullptr);
    return events.closes > 0;
  }));
  EXPECT_EQ(1, events.closes);
  EXPECT_EQ(0, events.close_error);
  EXPECT_EQ(Socket::CS_CLOSED, tcp->GetState());

  // Writing on after the peer has gone fails with an error instead of
  // raising SIGPIPE (which would end this process).
  int rc = 0;
  // The first sends may succeed, since the local kernel accepts a byte before it learns that the
  // peer is gone. Only an error other than "would block" ends the wait; timing decides which of
  // the two codes it is.
  ASSERT_TRUE(PumpUntil([&] {
    rc = tcp->Send("x", 1);
    return rc < 0 && !tcp->IsBlocking();
  }));
  EXPECT_TRUE(tcp->GetError() == EPIPE || tcp->GetError() == ECONNRESET)
      << tcp->GetError();
}

TEST_F(PhysicalSocketServerTest, RefusedConnectIsACloseWithTheError) {
  // A port nobody listens on: bound, then closed without listening.
  SocketAddress gone;
  {
    std::unique_ptr<Socket> probe(server_->CreateSocket(AF_INET, SOCK_STREAM));
    ASSERT_EQ(0, probe->Bind(SocketAddress("127.0.0.1", 0)));
    gone = probe->GetLocalAddress();
  }

  auto tcp = Make(AF_INET, SOCK_STREAM);
  SocketEvents events(tcp.get());
  int rc = tcp->Connect(gone);
  // A refusal can come from the Connect call itself or later through the loop. On this path the
  // error is already on the socket, so the event checks below do not apply.
  if (rc == -1) {
    EXPECT_EQ(ECONNREFUSED, tcp->GetError());  // refused on the spot
    return;
  }
  ASSERT_TRUE(PumpUntil([&] { return events.closes > 0; }));
  EXPECT_EQ(0, events.connects);
  EXPECT_EQ(1, events.closes);
  EXPECT_EQ(ECONNREFUSED, events.close_error);
  EXPECT_EQ(Socket::CS_CLOSED, tcp->GetState());
}

TEST_F(PhysicalSocketServerTest, CloseDuringResolutionNeverConnects) {
  auto tcp = Make(AF_INET, SOCK_STREAM);
  SocketEvents events(tcp.get());
  auto listener = Listen(AF_INET);
  ASSERT_TRUE(listener);
  SocketEvents listen_events(listener.get());
  ASSERT_EQ(0, tcp->Connect(SocketAddress("localhost",
                                          listener->GetLocalAddress().port())));
  // Closed before the loop runs, so the resolver's answer cannot have been handled yet.
  tcp->Close();
  // Give the answer every chance to arrive.
  thread_->ProcessMessages(200);
  // Something that must not happen cannot be waited for, hence the fixed 200 ms of pumping above.
  // The listener's count also shows that no connection reached it.
  EXPECT_EQ(0, events.connects);
  EXPECT_EQ(0, listen_events.reads);
  EXPECT_EQ(Socket::CS_CLOSED, tcp->GetState());
}

TEST_F(PhysicalSocketServerTest, KernelErrorEventClosesTheSocket) {
  auto udp = Make(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(0, udp->Bind(SocketAddress("127.0.0.1", 0)));
  SocketEvents events(udp.get());
  // Take the registration's user data from a real event (a fresh UDP
  // socket is writable), then report an error on it.
  const int kq = server_->kqueue_module_for_testing()->kqueue_descriptor();
  const timespec no_wait = {0, 0};
  struct platform::kevent ev;
  // Reads the server's kqueue directly, with no changes to apply and no waiting. There is room for
  // one event, so the socket must be the only thing ready; that is why nothing is pumped or sent
  // first.
  ASSERT_EQ(1, platform::kevent(kq, nullptr, 0, &ev, 1, &no_wait));
  // Only flags and data change, so the event still carries the identity of the socket's
  // registration. With EV_ERROR set, kqueue's data field holds an errno value.
  ev.flags = platform::EV_ERROR;
  ev.data = EIO;
  platform::InjectKeventForTesting(kq, ev);
  ASSERT_TRUE(PumpUntil([&] { return events.closes > 0; }));
  EXPECT_EQ(EIO, events.close_error);
  EXPECT_EQ(Socket::CS_CLOSED, udp->GetState());
}

// Fails sends on purpose.
class FailingSocket : public SocketDispatcher {
 public:
  // Makes no descriptor: call Create before using the socket.
  explicit FailingSocket(PhysicalSocketServer* ss) : SocketDispatcher(ss) {}
  // The errno value that sends report; 0 passes them to the real system call. It can be switched
  // while the socket is in use.
  int fail_with = 0;
  int descriptor() { return GetDescriptor(); }

 protected:
  int DoSend(int s, const char* buf, int len, int flags) override {
    if (!fail_with)
      return SocketDispatcher::DoSend(s, buf, len, flags);
    // Fails the way the system call does, with errno set and -1 returned, so the calling code
    // takes its normal error path and no data leaves.
    errno = fail_with;
    return -1;
  }
  int DoSendTo(int s,
               const char* buf,
               int len,
               int flags,
               const sockaddr* to,
               socklen_t tolen) override {
    if (!fail_with)
      return SocketDispatcher::DoSendTo(s, buf, len, flags, to, tolen);
    errno = fail_with;
    return -1;
  }
};

TEST_F(PhysicalSocketServerTest, FullInterfaceQueueMeansWouldBlock) {
  FailingSocket udp(server_);
  ASSERT_TRUE(udp.Create(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(0, udp.Bind(SocketAddress("127.0.0.1", 0)));
  SocketEvents events(&udp);
  // The initial write event has to be used up first. Otherwise the second one, awaited below,
  // would not prove that the failed send turned write events back on.
  ASSERT_TRUE(PumpUntil([&] { return events.writes == 1; }));  // initial
  udp.fail_with = ENOBUFS;
  EXPECT_EQ(-1, udp.SendTo("x", 1, udp.GetLocalAddress()));
  EXPECT_EQ(EWOULDBLOCK, udp.GetError());
  EXPECT_TRUE(udp.IsBlocking());
  // The write event is back on: the caller hears when to try again.
  ASSERT_TRUE(PumpUntil([&] { return events.writes == 2; }));
  // Send goes through DoSend rather than DoSendTo, so this covers the other send path.
  EXPECT_EQ(-1, udp.Send("x", 1));
  EXPECT_EQ(EWOULDBLOCK, udp.GetError());
}

TEST_F(PhysicalSocketServerTest, BrokenPipeRecreatesUdpSocketFiveTimes) {
  // Time moves only through AdvanceMs, so the 3 s logging limit does not depend on how fast the
  // test runs.
  ScopedSimulatedClock clock(1000000);
  test::LogRecorder log(LS_WARNING);
  FailingSocket udp(server_);
  ASSERT_TRUE(udp.Create(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(0, udp.Bind(SocketAddress("127.0.0.1", 0)));
  const SocketAddress local = udp.GetLocalAddress();
  udp.fail_with = EPIPE;
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    const int before = udp.descriptor();
    EXPECT_EQ(-1, udp.SendTo("x", 1, local));
    // The count follows i up to 5 and stays there: the sixth failure still reads 5, while the
    // total of failures reaches 6.
    EXPECT_EQ(std::min(i, 5), udp.broken_pipe_retries_for_testing());
    if (i <= 5) {
      // Whether the number changed is not checked, because the kernel may give the new socket the
      // descriptor number just freed.
      EXPECT_NE(-1, udp.descriptor());
      EXPECT_EQ(local, udp.GetLocalAddress());  // same address again
    } else {
      EXPECT_EQ(before, udp.descriptor());  // only counted
    }
  }
  EXPECT_EQ(6u, udp.send_failures_for_testing());
  EXPECT_EQ(5, log.Count("reuse because of broken pipe"));
  // The same error again within 3 s is logged once: the first time only.
  EXPECT_EQ(1, log.Count("sendto("));
  clock.AdvanceMs(3000);
  // The seventh failure. With 3000 ms gone by, the same error is logged again, which makes two log
  // lines in all.
  udp.SendTo("x", 1, local);
  EXPECT_EQ(2, log.Count("sendto("));

  // A send that goes through resets the retries; the socket still works.
  udp.fail_with = 0;
  // The socket sends to its own address, so the byte needs no second socket.
  EXPECT_EQ(1, udp.SendTo("x", 1, local));
  EXPECT_EQ(0, udp.broken_pipe_retries_for_testing());
}

TEST_F(PhysicalSocketServerTest, WakeUpEndsWaitAndUnknownRemoveWarns) {
  // A wake-up sent before the wait is not lost: it stays pending and ends the next Wait at once.
  // Were it dropped, kForever would hang the test. The second pair shows the same with process_io
  // false.
  server_->WakeUp();
  EXPECT_TRUE(server_->Wait(SocketServer::kForever, true));
  server_->WakeUp();
  EXPECT_TRUE(server_->Wait(SocketServer::kForever, false));

  // From another thread, while this one waits.
  std::thread waker([this] { server_->WakeUp(); });
  // The waker may run before or after this Wait begins; either order ends it.
  EXPECT_TRUE(server_->Wait(SocketServer::kForever, true));
  waker.join();

  class Stray : public Dispatcher {
   public:
    uint32_t GetRequestedEvents() override { return 0; }
    void OnPreEvent(uint32_t) override {}
    void OnEvent(uint32_t, int) override {}
    int GetDescriptor() override { return -1; }
    bool IsDescriptorClosed() override { return false; }
  } stray;
  test::LogRecorder log(LS_WARNING);
  // The dispatcher was never added. Removing it must only log a warning.
  server_->Remove(&stray);
  EXPECT_EQ(1, log.Count("PhysicalSocketServer asked to remove a unknown "
                         "dispatcher, potentially from a duplicate call to "
                         "Add."));
}

TEST_F(PhysicalSocketServerTest, UnsupportedOptions) {
  auto s = Make(AF_INET, SOCK_STREAM);
  test::LogRecorder log(LS_WARNING);
  int v = 0;
  EXPECT_EQ(-1, s->SetOption(Socket::OPT_DONTFRAGMENT, 1));
  EXPECT_EQ(-1, s->GetOption(Socket::OPT_DSCP, &v));
  // A raw option number. It must fail as well, without adding to either of the two warnings
  // counted below.
  EXPECT_EQ(-1, s->SetOption(static_cast<Socket::Option>(4), 1));
  EXPECT_EQ(1, log.Count("Socket::OPT_DONTFRAGMENT not supported."));
  EXPECT_EQ(1, log.Count("Socket::OPT_DSCP not supported."));
  EXPECT_EQ(0, s->SetOption(Socket::OPT_RCVBUF, 65536));
  EXPECT_EQ(0, s->GetOption(Socket::OPT_SNDBUF, &v));
  // Only the sign is checked, since the buffer size is up to the system.
  EXPECT_GT(v, 0);
}

// Atomic because the loop thread writes it and the test thread reads it. The event pointer is
// plain: it is set before the loop starts and cleared after the loop has stopped.
std::atomic<Thread*> g_signal_thread{nullptr};
Event* g_signal_event = nullptr;

// The server calls this from its loop and not in signal context, so it may use Thread and Event.
// The thread is stored before Set, so whoever wakes from the event sees it.
void OnUsr1(int signum) {
  g_signal_thread = Thread::Current();
  g_signal_event->Set();
}

TEST(PhysicalSocketServerSignalTest, PosixSignalRunsOnTheLoopThread) {
  Event event(false, false);
  g_signal_event = &event;
  auto ss = std::make_unique<PhysicalSocketServer>();
  PhysicalSocketServer* server = ss.get();
  Thread loop(std::move(ss));
  ASSERT_TRUE(loop.Start());
  // Invoke returns only once the handler is installed. Raising SIGUSR1 earlier would take the
  // default action and end the process.
  ASSERT_TRUE(loop.Invoke<bool>(RTC_FROM_HERE, [&] {
    return server->SetPosixSignalHandler(SIGUSR1, &OnUsr1);
  }));
  // raise delivers the signal to the calling thread, the test's own. Finding `loop` in the handler
  // therefore shows that the server carried it over.
  ASSERT_EQ(0, raise(SIGUSR1));
  ASSERT_TRUE(event.Wait(kSocketTimeoutMs));
  EXPECT_EQ(&loop, g_signal_thread.load());
  // The default disposition returns while the loop still runs, so OnUsr1 is dropped before the
  // event it uses goes away.
  EXPECT_TRUE(loop.Invoke<bool>(RTC_FROM_HERE, [&] {
    return server->SetPosixSignalHandler(SIGUSR1, SIG_DFL);
  }));
  loop.Stop();
  g_signal_event = nullptr;
}

}  // namespace
}  // namespace rtc
