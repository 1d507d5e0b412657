#include "netsdk/transport/socket/socket_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/transport/testing/fake_receiver.h"
#include "netsdk/transport/testing/holding_recv.h"
#include "netsdk/transport/testing/standin.h"
#include "testing/netns.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using zephnet_test::FakeReceiver;
using zephnet_test::g_hold_recv;
using zephnet_test::g_in_recv;
using zephnet_test::kHoldingRecv;

SendItem Item(const std::string& bytes, bool user_disconnect = false) {
  return SendItem{CopyToBuffer(bytes.data(), bytes.size()), user_disconnect};
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class SocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = zephnet_test::Standin::Start();
    if (!server_)
      TAVO_REQUIRE_PEERS("python3 cannot run the stand-in server");
  }
  void TearDown() override {
    SocketTransport::SetSocketCallsForTesting(nullptr);
  }

  bool WaitPackets(FakeReceiver& rx, size_t n) {
    return rx.WaitFor(2000, [&] { return rx.packets_.size() >= n; });
  }

  std::unique_ptr<zephnet_test::Standin> server_;
  TransConfig config_;
  FakeReceiver rx_;
};

TEST_F(SocketTransportTest, FirstSendArrivesAtOnceAndForeignSourcesAreDropped) {
  zephnet_test::ScopedNetsdkLog log;
  SocketTransport t(&rx_);
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "tr", ""));
  EXPECT_EQ(-1,
            t.Connect("127.0.0.1", server_->port("udp"), config_, "tr", ""));
  EXPECT_EQ(1, log.Count("connect is not needed"));
  // Straight after Connect: the wake-up pipe already exists.
  const int64_t start = FakeReceiver::NowMs();
  ASSERT_EQ(0, t.Send(Item("\x80\x60hello")));
  ASSERT_TRUE(WaitPackets(rx_, 1));
  // Without the wake-up the poll would wait for the next packet, for ever:
  // a quarter second tells the two apart on a loaded machine.
  EXPECT_LT(FakeReceiver::NowMs() - start, 250);
  EXPECT_EQ("OK 1", server_->Command("udp_count"));
  EXPECT_EQ((std::vector<uint64_t>{7}), rx_.sent());
  // The status record follows the packet on the I/O thread.
  ASSERT_TRUE(rx_.WaitFor(2000, [&] { return rx_.statuses_.size() == 1; }));
  const TransportStatus st = rx_.statuses()[0];
  EXPECT_EQ(kTransEventConnected, st.type);
  EXPECT_EQ(server_->port("udp"), static_cast<int>(st.server_port));
  EXPECT_EQ(t.local_port(), st.local_port);
  EXPECT_NE(0u, st.local_port);
  EXPECT_GE(st.recv_buf, 1);
  EXPECT_EQ(t.fd(), st.fd);

  // Another port, twice, then an empty datagram: all dropped, one WARN line.
  ASSERT_EQ("OK", server_->Command("udp_send_other 8060aa"));
  ASSERT_EQ("OK", server_->Command("udp_send_other 8060bb"));
  ASSERT_EQ("OK", server_->Command("udp_send"));
  ASSERT_EQ("OK", server_->Command("udp_send 8060cc"));
  ASSERT_TRUE(WaitPackets(rx_, 2));
  EXPECT_EQ("\x80\x60\xcc", rx_.packets()[1]);
  EXPECT_EQ(2u, t.dropped());
  EXPECT_EQ(1, log.Count("invalid pkt, expected 127.0.0.1:"));
  EXPECT_EQ(1u, rx_.statuses().size());
  EXPECT_TRUE(rx_.events().empty());

  // A new server: the same socket, and one more status record.
  const uint32_t local = t.local_port();
  t.ChangeRemoteAddr("127.0.0.1", server_->port("udp2"));
  ASSERT_EQ("OK", server_->Command("udp_send 8060dd"));  // now foreign
  ASSERT_EQ("OK", server_->Command("udp_send_other 8060ee"));
  ASSERT_TRUE(WaitPackets(rx_, 3));
  EXPECT_EQ("\x80\x60\xee", rx_.packets()[2]);
  ASSERT_TRUE(rx_.WaitFor(2000, [&] { return rx_.statuses_.size() == 2; }));
  EXPECT_EQ(server_->port("udp2"),
            static_cast<int>(rx_.statuses()[1].server_port));
  EXPECT_EQ(local, t.local_port());
}

TEST_F(SocketTransportTest, LongDatagramIsTruncatedToRecvBuf) {
  config_.recvBuf = 100;
  SocketTransport t(&rx_);
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "", ""));
  ASSERT_EQ("OK", server_->Command("udp_echo off"));
  t.Send(Item("\x80\x60"));
  ASSERT_TRUE(server_->Command("udp_count") == "OK 1" ||
              (usleep(100000), server_->Command("udp_count") == "OK 1"));
  ASSERT_EQ("OK", server_->Command("udp_send_big 500"));
  ASSERT_TRUE(WaitPackets(rx_, 1));
  EXPECT_EQ(std::string(100, '\x80'), rx_.packets()[0]);
}

TEST_F(SocketTransportTest, PollModeReceiveAndDirectSend) {
  config_.ioThread = 0;
  SocketTransport t(&rx_);
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "", ""));
  EXPECT_EQ(4, t.Send(Item("\x80\x60zz")));  // the raw sendto result
  rtc::scoped_refptr<avbase::Buffer> got;
  int rc = -1;
  for (int i = 0; i < 200 && rc != 0; ++i) {
    rc = t.Receive(&got);
    if (rc != 0)
      usleep(5000);
  }
  ASSERT_EQ(0, rc);
  EXPECT_EQ("\x80\x60zz",
            std::string(reinterpret_cast<char*>(got->payload()), got->size()));
  ASSERT_EQ("OK", server_->Command("udp_send_other 8060"));
  rc = -1;
  for (int i = 0; i < 200 && rc == -1; ++i) {
    rc = t.Receive(&got);
    if (rc == -1)
      usleep(5000);
  }
  EXPECT_EQ(-3, rc);
  EXPECT_EQ(-1, t.Receive(&got));  // nothing left
  EXPECT_EQ(1u, rx_.statuses().size());
  EXPECT_TRUE(rx_.sent().empty());  // poll mode reports through Send's result

  FakeReceiver rx2;
  SocketTransport threaded(&rx2);
  ASSERT_EQ(0, threaded.Connect("127.0.0.1", server_->port("udp"),
                                TransConfig(), "", ""));
  EXPECT_EQ(-1, threaded.Receive(&got));
}

// A port nothing listens on: bound once for a free number, then closed.
uint32_t ClosedUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  close(fd);
  return ntohs(a.sin_port);
}

// The server's "nothing here" (ICMP port unreachable) is the only answer an
// unconnected socket gets from a dead address: it must reach the receiver,
// and a queued answer must not leave the I/O loop spinning or the socket
// unusable for the next server.
TEST_F(SocketTransportTest, ServerThatAnswersUnreachableIsReported) {
  for (const int io_thread : {1, 0}) {
    SCOPED_TRACE(io_thread ? "I/O thread" : "poll mode");
    const uint32_t dead = ClosedUdpPort();
    ASSERT_NE(0u, dead);
    FakeReceiver rx;
    TransConfig config;
    config.ioThread = io_thread;
    SocketTransport t(&rx);
    ASSERT_EQ(0, t.Connect("127.0.0.1", dead, config, "", ""));
    auto reported = [&] {
      for (const auto& e : rx.events_) {
        if (e.type == kTransEventError && e.error == ECONNREFUSED)
          return true;
      }
      return false;
    };
    rtc::scoped_refptr<avbase::Buffer> got;
    for (int i = 0; i < 40 && !rx.WaitFor(0, reported); ++i) {
      t.Send(Item("\x80\xc9pub"));
      if (!io_thread)
        t.Receive(&got);
      rx.WaitFor(50, reported);
    }
    const std::vector<FakeReceiver::Event> events = rx.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(kTransEventError, events[0].type);
    EXPECT_EQ(ECONNREFUSED, events[0].error);
    EXPECT_EQ("127.0.0.1", events[0].ip);
    EXPECT_EQ(dead, events[0].port);
    if (io_thread) {
      // More answers queue up; reading none of them would keep poll()
      // returning at once: the process would burn a core while idle.
      for (int i = 0; i < 5; ++i)
        t.Send(Item("\x80\xc9pub"));
      usleep(50000);
      const clock_t cpu = clock();
      usleep(300000);
      EXPECT_LT(static_cast<double>(clock() - cpu) / CLOCKS_PER_SEC, 0.15);
    }
    // A live server on the same socket is heard as before.
    t.ChangeRemoteAddr("127.0.0.1", server_->port("udp"));
    int rc = -1;
    for (int i = 0; i < 100 && rx.packets().empty() && rc != 0; ++i) {
      t.Send(Item("\x80\x60up"));
      if (io_thread) {
        rx.WaitFor(20, [&] { return !rx.packets_.empty(); });
      } else {
        usleep(20000);
        rc = t.Receive(&got);
      }
    }
    EXPECT_TRUE(io_thread ? !rx.packets().empty() : rc == 0);
  }
}

TEST_F(SocketTransportTest, NonIpv4ServerFailsConnect) {
  for (const char* ip : {"::1", "example.test", "", "255.255.255.256"}) {
    SCOPED_TRACE(ip);
    FakeReceiver rx;
    SocketTransport t(&rx);
    EXPECT_EQ(-1, t.Connect(ip, server_->port("udp"), config_, "", ""));
    ASSERT_EQ(1u, rx.events().size());
    EXPECT_EQ(kTransEventConnectFail, rx.events()[0].type);
    EXPECT_EQ(-1, t.Send(Item("\x80\x60")));
  }
}

TEST_F(SocketTransportTest, WorksWithDescriptorsAbove1024) {
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      break;
    fds.push_back(fd);
  }
  {
    SocketTransport t(&rx_);
    ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "", ""));
    EXPECT_GE(t.fd(), 1024);
    t.Send(Item("\x80\x60high"));
    EXPECT_TRUE(WaitPackets(rx_, 1));
  }
  for (int fd : fds)
    close(fd);
}

// ---- through the socket-call seam ------------------------------------

std::atomic<int> g_send_errno{0};

ssize_t FailingSendTo(int fd,
                      const void* buf,
                      size_t len,
                      int flags,
                      const sockaddr* addr,
                      socklen_t addr_len) {
  if (g_send_errno.load() != 0) {
    errno = g_send_errno.load();
    return -1;
  }
  return ::sendto(fd, buf, len, flags, addr, addr_len);
}

// Batched sends go through send_to one by one here.
const SocketCalls kFailingSend = {&FailingSendTo, &::recvfrom, nullptr};

// A sendmmsg that can hold the I/O thread inside the call, records the
// batch sizes it is given and refuses payloads ending in "bad".
std::atomic<bool> g_hold_batch{false};
std::atomic<bool> g_in_batch{false};
std::mutex g_batch_mutex;
std::vector<unsigned int> g_batch_sizes;

int BatchingSendMmsg(int fd, mmsghdr* msgs, unsigned int vlen, int flags) {
  {
    std::lock_guard<std::mutex> lock(g_batch_mutex);
    g_batch_sizes.push_back(vlen);
  }
  g_in_batch = true;
  while (g_hold_batch.load())
    usleep(1000);
  for (unsigned int i = 0; i < vlen; ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    const std::string payload(static_cast<const char*>(h.msg_iov[0].iov_base),
                              h.msg_iov[0].iov_len);
    if (payload.size() >= 3 && payload.substr(payload.size() - 3) == "bad") {
      if (i > 0)
        return static_cast<int>(i);
      errno = ECONNREFUSED;
      return -1;
    }
    const ssize_t n =
        ::sendto(fd, h.msg_iov[0].iov_base, h.msg_iov[0].iov_len, flags,
                 static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    if (n < 0)
      return i > 0 ? static_cast<int>(i) : -1;
    msgs[i].msg_len = static_cast<unsigned int>(n);
  }
  return static_cast<int>(vlen);
}
const SocketCalls kBatchingSend = {&::sendto, &::recvfrom, &BatchingSendMmsg};

TEST_F(SocketTransportTest, SendErrorsAreRateLimitedAndEagainIsSilent) {
  rtc::ScopedSimulatedClock sim;
  sim.AdvanceMs(100000);
  SocketTransport::SetSocketCallsForTesting(&kFailingSend);
  zephnet_test::ScopedNetsdkLog log;
  for (int io_thread : {1, 0}) {
    SCOPED_TRACE(io_thread);
    FakeReceiver rx;
    config_.ioThread = io_thread;
    SocketTransport t(&rx);
    ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "", ""));
    log.Clear();
    g_send_errno = ECONNREFUSED;
    t.Send(
        Item("\x80\x60"
             "1"));
    if (io_thread) {
      ASSERT_TRUE(rx.WaitFor(2000, [&] { return rx.sent_.size() == 1; }));
    }
    sim.AdvanceMs(1000);
    t.Send(
        Item("\x80\x60"
             "2"));
    g_send_errno = EAGAIN;
    t.Send(
        Item("\x80\x60"
             "3"));
    if (io_thread) {
      ASSERT_TRUE(rx.WaitFor(2000, [&] { return rx.sent_.size() == 3; }));
    }
    EXPECT_EQ(1, log.Count("send fail, local_port="));
    ASSERT_EQ(1u, rx.events().size());
    EXPECT_EQ(kTransEventError, rx.events()[0].type);
    EXPECT_EQ(ECONNREFUSED, rx.events()[0].error);
    if (io_thread) {
      EXPECT_EQ((std::vector<uint64_t>{0, 0, 0}), rx.sent());
    }
    // Past the 5000 ms window the next failure is reported again.
    sim.AdvanceMs(5001);
    g_send_errno = ECONNREFUSED;
    t.Send(
        Item("\x80\x60"
             "4"));
    if (io_thread) {
      ASSERT_TRUE(rx.WaitFor(2000, [&] { return rx.events_.size() == 2; }));
    }
    EXPECT_EQ(2u, rx.events().size());
    g_send_errno = 0;
    sim.AdvanceMs(10000);
  }
}

TEST_F(SocketTransportTest, DisconnectSendsOnlyUserDisconnectItems) {
  SocketTransport::SetSocketCallsForTesting(&kHoldingRecv);
  SocketTransport t(&rx_);
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "", ""));
  g_hold_recv = true;
  g_in_recv = false;
  t.Send(
      Item("\x80\x60"
           "first"));
  // The echo wakes the thread, which now waits inside the receive call.
  for (int i = 0; i < 200 && !g_in_recv; ++i)
    usleep(5000);
  ASSERT_TRUE(g_in_recv.load());
  t.Send(
      Item("\x80\x60"
           "media"));
  t.Send(
      Item("\x80\x60"
           "leave",
           true));
  t.Send(
      Item("\x80\x60"
           "more"));
  std::thread release([] {
    usleep(50000);
    g_hold_recv = false;
  });
  t.DisConnect("");
  release.join();
  std::string payloads;
  for (int i = 0; i < 100; ++i) {
    payloads = server_->Command("udp_payloads");
    if (payloads.find(';') != std::string::npos)
      break;
    usleep(10000);
  }
  EXPECT_EQ("OK " +
                Hex("\x80\x60"
                    "first") +
                ";" +
                Hex("\x80\x60"
                    "leave"),
            payloads);
}

// Sends queued while the I/O thread is busy leave in one sendmmsg call;
// a refused message is reported on its own and the rest still go out.
TEST_F(SocketTransportTest, QueuedSendsLeaveInOneBatchAndARefusalStaysAlone) {
  {
    std::lock_guard<std::mutex> lock(g_batch_mutex);
    g_batch_sizes.clear();
  }
  SocketTransport::SetSocketCallsForTesting(&kBatchingSend);
  ASSERT_EQ("OK", server_->Command("udp_echo off"));
  SocketTransport t(&rx_);
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "", ""));
  g_in_batch = false;
  g_hold_batch = true;
  t.Send(
      Item("\x80\x60"
           "first"));
  // Nothing notifies the receiver here: poll, for up to 20 s.
  for (int i = 0; i < 20000 && !g_in_batch; ++i)
    usleep(1000);
  ASSERT_TRUE(g_in_batch.load());
  t.Send(
      Item("\x80\x60"
           "a"));
  t.Send(
      Item("\x80\x60"
           "bad"));
  t.Send(
      Item("\x80\x60"
           "c"));
  g_hold_batch = false;
  ASSERT_TRUE(rx_.WaitFor(20000, [&] { return rx_.sent_.size() == 4; }));
  EXPECT_EQ((std::vector<uint64_t>{7, 3, 0, 3}), rx_.sent());
  {
    std::lock_guard<std::mutex> lock(g_batch_mutex);
    // [first], [a bad c] (a sent), [bad c] (bad refused), [c].
    EXPECT_EQ((std::vector<unsigned int>{1, 3, 2, 1}), g_batch_sizes);
  }
  ASSERT_EQ(1u, rx_.events().size());
  EXPECT_EQ(kTransEventError, rx_.events()[0].type);
  EXPECT_EQ(ECONNREFUSED, rx_.events()[0].error);
  std::string count;
  for (int i = 0; i < 2000 && count != "OK 3"; ++i) {
    count = server_->Command("udp_count");
    if (count != "OK 3")
      usleep(10000);
  }
  EXPECT_EQ("OK 3", count);
}

// The stand-in answers each class of datagram its own way: a test hook
// (Python file) for one, a fixed reply or silence for the others.
TEST_F(SocketTransportTest, StandinAnswersPerClass) {
  char dir_template[] = "/tmp/tavo_hooks_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  const std::string hooks = std::string(dir_template) + "/hooks.py";
  {
    FILE* f = fopen(hooks.c_str(), "w");
    ASSERT_TRUE(f);
    // APP packets are answered with their name reversed, twice.
    fputs(
        "def on_app(data, src):\n"
        "    return [data[:8] + data[8:12][::-1]] * 2\n",
        f);
    fclose(f);
  }
  server_ = zephnet_test::Standin::Start("", {"--hooks", hooks});
  ASSERT_TRUE(server_);
  SocketTransport t(&rx_);
  ASSERT_EQ(0, t.Connect("127.0.0.1", server_->port("udp"), config_, "", ""));
  ASSERT_EQ("OK", server_->Command("udp_answer rtcp hex:80c90001cafe"));
  ASSERT_EQ("OK", server_->Command("udp_answer rtp drop"));
  t.Send(
      Item(std::string("\x81\xcc\x00\x02\x00\x00\x00\x00"
                       "ABCD",
                       12)));
  t.Send(Item("\x80\xc8sr"));
  t.Send(Item("\x80\x60media"));
  ASSERT_TRUE(WaitPackets(rx_, 3));
  ASSERT_TRUE(server_->Command("udp_count") == "OK 3" ||
              (usleep(100000), server_->Command("udp_count") == "OK 3"));
  usleep(50000);
  EXPECT_EQ(
      (std::vector<std::string>{std::string("\x81\xcc\x00\x02\x00\x00\x00\x00"
                                            "DCBA",
                                            12),
                                std::string("\x81\xcc\x00\x02\x00\x00\x00\x00"
                                            "DCBA",
                                            12),
                                std::string("\x80\xc9\x00\x01\xca\xfe", 6)}),
      rx_.packets());
  // Back to the usual echo for RTP.
  ASSERT_EQ("OK", server_->Command("udp_answer rtp default"));
  const std::string again = std::string("\x80\x60") + "again";
  t.Send(Item(again));
  ASSERT_TRUE(WaitPackets(rx_, 4));
  EXPECT_EQ(again, rx_.packets()[3]);
  unlink(hooks.c_str());
  rmdir(dir_template);
}

// From the server's port but another address (127.0.0.2, in a private
// network namespace): dropped with the rate-limited WARN and counted; the
// next valid datagram arrives.
TEST(SocketTransportNetnsInside, OtherAddressSamePortIsDropped) {
  if (!::test::InPrivateNetns())
    GTEST_SKIP() << "runs inside a private network namespace, started by "
                    "SocketTransportNetns.OtherAddressSamePortIsDropped";
  auto server = zephnet_test::Standin::Start("", {"--alt-ip", "127.0.0.2"});
  ASSERT_TRUE(server);
  ASSERT_EQ(server->port("udp"), server->port("alt"));
  zephnet_test::ScopedNetsdkLog log;
  FakeReceiver rx;
  SocketTransport t(&rx);
  ASSERT_EQ(0,
            t.Connect("127.0.0.1", server->port("udp"), TransConfig(), "", ""));
  t.Send(Item("\x80\x60hi"));
  ASSERT_TRUE(rx.WaitFor(2000, [&] { return rx.packets_.size() == 1; }));
  ASSERT_EQ("OK", server->Command("udp_send_alt 8060aa"));
  ASSERT_EQ("OK", server->Command("udp_send_alt 8060bb"));
  ASSERT_EQ("OK", server->Command("udp_send 8060cc"));
  ASSERT_TRUE(rx.WaitFor(2000, [&] { return rx.packets_.size() == 2; }));
  EXPECT_EQ("\x80\x60\xcc", rx.packets()[1]);
  EXPECT_EQ(2u, t.dropped());
  const std::string port = std::to_string(server->port("udp"));
  EXPECT_EQ(1, log.Count("invalid pkt, expected 127.0.0.1:" + port +
                         ", pkt 127.0.0.2:" + port));
}

TEST(SocketTransportNetns, OtherAddressSamePortIsDropped) {
  EXPECT_PASSES_IN_NETNS(
      "SocketTransportNetnsInside.OtherAddressSamePortIsDropped", 1);
}

}  // namespace
}  // namespace zephnet
