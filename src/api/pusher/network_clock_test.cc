#include "api/pusher/network_clock.h"

#include <gtest/gtest.h>
#include <math.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_url_tools.h"
#include "platform/foundation/notification_center.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/python_peer.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace network_clock_test {
namespace {

// 2026-12-12 08:00:00 UTC.
constexpr int64_t kStartMs = 1796976000000;

// Records what associations send; replies are delivered by the test as the
// socket's thread would deliver them.
struct ScriptedNet {
  std::mutex mutex;  // clocks may be made on several threads
  std::map<std::string, std::vector<SntpPacket>> sent;
  std::map<std::string, AsyncUdpSocketDelegate*> delegates;

  AsyncUdpSocketFactory Factory() {
    return [this](AsyncUdpSocketDelegate* d, const std::string& label) {
      std::lock_guard<std::mutex> lock(mutex);
      delegates[label] = d;
      return std::make_unique<Socket>(this);
    };
  }

  class Socket : public AsyncUdpSocket {
   public:
    explicit Socket(ScriptedNet* net) : net_(net) {}
    void sendData(const uint8_t* data,
                  size_t size,
                  const std::string& host,
                  int,
                  double,
                  long) override {
      SntpPacket p;
      std::copy(data, data + size, p.begin());
      std::lock_guard<std::mutex> lock(net_->mutex);
      net_->sent[host].push_back(p);
    }
    bool beginReceiving() override { return true; }

   private:
    ScriptedNet* net_;
  };
};

ntpTime AddSeconds(const ntpTime& t, double s) {
  const uint64_t f =
      t.floating() + static_cast<uint64_t>(llround(s * 4294967296.0));
  return ntpTime{static_cast<uint32_t>(f >> 32), static_cast<uint32_t>(f)};
}

void Put(SntpPacket& p, size_t at, const ntpTime& t) {
  const uint32_t w[2] = {t.wholeSeconds, t.fractSeconds};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 4; ++i)
      p[at + 4 * k + i] = static_cast<uint8_t>(w[k] >> (24 - 8 * i));
}

struct Reply {
  double server_ahead_s = 0;  // server clock minus local clock
  int mode = 4;
  int stratum = 2;
  uint32_t dispersion_raw = 0;  // 16.16 seconds
  double reference_age_s = 10;
  bool echo_originate = true;
  double round_trip_s = 0.020;
};

// A reply to `request` sent half-way through the round trip that starts at
// the request's transmit time.
SntpPacket MakeReply(const SntpPacket& request, const Reply& r) {
  SntpPacket p{};
  p[0] = static_cast<uint8_t>((4 << 3) | r.mode);
  p[1] = static_cast<uint8_t>(r.stratum);
  for (int i = 0; i < 4; ++i)
    p[8 + i] = static_cast<uint8_t>(r.dispersion_raw >> (24 - 8 * i));
  ntpTime t1;
  for (int i = 0; i < 4; ++i) {
    t1.wholeSeconds = (t1.wholeSeconds << 8) | request[40 + i];
    t1.fractSeconds = (t1.fractSeconds << 8) | request[44 + i];
  }
  const ntpTime server = AddSeconds(t1, r.round_trip_s / 2 + r.server_ahead_s);
  Put(p, 16, AddSeconds(server, -r.reference_age_s));
  if (r.echo_originate)
    Put(p, 24, t1);
  else
    Put(p, 24, AddSeconds(t1, -4));
  Put(p, 32, server);
  Put(p, 40, server);
  return p;
}

class NetAssociationTest : public testing::Test {
 protected:
  NetAssociationTest() : clock_(kStartMs) {}

  std::shared_ptr<NetAssociation> Make(const std::string& host,
                                       uint32_t random = 0) {
    NtpClockEnvironment env{net_.Factory(), [random] { return random; }};
    return NetAssociation::Create(host, 123, env);
  }

  // Sends a query from `a` and answers it after the reply's round trip.
  void Exchange(NetAssociation& a, const Reply& r) {
    a.queryTimeServer();
    const SntpPacket reply = MakeReply(net_.sent[a.server()].back(), r);
    clock_.AdvanceUs(llround(r.round_trip_s * 1e6));
    a.udpSocketDidReceiveData(reply.data(), reply.size(), a.server(), 123);
  }

  rtc::ScopedSimulatedClock clock_;
  ScriptedNet net_;
};

TEST_F(NetAssociationTest, FirstQueryAfterEnableAndPollingByStratum) {
  struct Case {
    uint32_t random;
    int stratum;
    int64_t first_ms, poll_ms;
  };
  const Case kCases[] = {
      {0, 1, 1500, 6000}, {0x7fffffffu, 1, 2499, 9999},
      {0, 3, 1500, 3000}, {0x7fffffffu, 3, 2499, 4999},
      {0, 2, 1500, 6000},  // stratum 2 polls at the same 8 s base
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.random << " stratum " << c.stratum);
    auto a = Make("192.0.2.1", c.random);
    a->enable();
    const int64_t now = rtc::TimeMillis();
    EXPECT_NEAR(c.first_ms, a->nextFireMs() - now, 1);
    EXPECT_FALSE(a->fireIfDue(a->nextFireMs() - 1));
    clock_.AdvanceMs(a->nextFireMs() - now);
    ASSERT_TRUE(a->fireIfDue(rtc::TimeMillis()));
    const SntpPacket reply =
        MakeReply(net_.sent["192.0.2.1"].back(), {.stratum = c.stratum});
    a->udpSocketDidReceiveData(reply.data(), reply.size(), "192.0.2.1", 123);
    // The next query after an answered one uses the stratum's interval.
    a->queryTimeServer();
    EXPECT_NEAR(c.poll_ms, a->nextFireMs() - rtc::TimeMillis(), 1);
    net_.sent.clear();
  }
}

TEST_F(NetAssociationTest, IgnoredDatagramsChangeNothing) {
  auto a = Make("192.0.2.1");
  a->enable();
  a->queryTimeServer();
  const SntpPacket request = net_.sent["192.0.2.1"].back();
  const SntpPacket good = MakeReply(request, {});
  struct Case {
    const char* what;
    SntpPacket packet;
    size_t size;
    std::string host;
    int port;
  };
  const Case kCases[] = {
      {"other originate", MakeReply(request, {.echo_originate = false}), 48,
       "192.0.2.1", 123},
      {"client mode", MakeReply(request, {.mode = 3}), 48, "192.0.2.1", 123},
      {"broadcast mode", MakeReply(request, {.mode = 5}), 48, "192.0.2.1", 123},
      {"short", good, 47, "192.0.2.1", 123},
      {"empty", good, 0, "192.0.2.1", 123},
      {"other address", good, 48, "192.0.2.99", 123},
      {"other port", good, 48, "192.0.2.1", 124},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    a->udpSocketDidReceiveData(c.packet.data(), c.size, c.host, c.port);
    EXPECT_FALSE(a->active());
    EXPECT_FALSE(a->trusty());
    EXPECT_TRUE(isinf(a->offset()));
    EXPECT_EQ(0, a->stratum());
  }
  // The genuine reply still counts afterwards.
  a->udpSocketDidReceiveData(good.data(), good.size(), "192.0.2.1", 123);
  EXPECT_TRUE(a->active());
}

TEST_F(NetAssociationTest, UnusableRepliesFeedInfinityIntoTheFilter) {
  const Reply kUnusable[] = {
      {.stratum = 0},
      {.dispersion_raw = 6554},  // 100.006 ms
      {.reference_age_s = 3600},
  };
  for (const Reply& r : kUnusable) {
    auto a = Make("192.0.2.1");
    a->enable();
    // Up to three bad samples leave the offset at 0; the fourth makes the
    // filter give up (no good sample: not a number).
    for (int i = 0; i < 3; ++i)
      Exchange(*a, r);
    EXPECT_EQ(0.0, a->offset());
    Exchange(*a, r);
    EXPECT_TRUE(isnan(a->offset()));
    EXPECT_FALSE(a->active());
    EXPECT_FALSE(a->trusty());
  }
}

TEST_F(NetAssociationTest, FilterTrustsAFirstSampleAndRejectsTinyOnes) {
  auto a = Make("192.0.2.1");
  a->enable();
  Exchange(*a, {.server_ahead_s = -0.020});
  EXPECT_TRUE(a->active());
  EXPECT_TRUE(a->trusty());
  EXPECT_NEAR(0.020, a->offset(), 1e-6);
  EXPECT_NEAR(0.010, a->max_diff(), 1e-6);
  EXPECT_NEAR(0.020, a->roundtrip(), 1e-6);

  // Eight samples under 0.1 ms are all "bad": not a number, not trusty.
  for (int i = 0; i < 8; ++i)
    Exchange(*a, {.server_ahead_s = -0.00005});
  EXPECT_TRUE(isnan(a->offset()));
  EXPECT_FALSE(a->trusty());
  EXPECT_NE(std::string::npos, a->description().find("↓ [192.0.2.1]"));
}

TEST_F(NetAssociationTest, ApplicationStateNotifications) {
  auto a = Make("192.0.2.1");
  a->enable();
  auto* center = platform::NSNotificationCenter::defaultCenter();
  // Four bad samples, then one good: too little agreement to trust.
  for (int i = 0; i < 4; ++i)
    Exchange(*a, {.stratum = 0});
  Exchange(*a, {.server_ahead_s = -0.3});
  EXPECT_FALSE(a->trusty());
  // A clock jump empties the filter: the same sample is trusted again.
  center->postNotificationName(kNtpSignificantTimeChangeNotification, nullptr);
  Exchange(*a, {.server_ahead_s = -0.3});
  EXPECT_TRUE(a->trusty());

  center->postNotificationName(kNtpDidEnterBackgroundNotification, nullptr);
  EXPECT_FALSE(a->active());
  EXPECT_EQ(INT64_MAX, a->nextFireMs());
  center->postNotificationName(kNtpWillEnterForegroundNotification, nullptr);
  EXPECT_GT(INT64_MAX, a->nextFireMs());
  const size_t observers = center->ObserverCountForTesting();
  center->postNotificationName(kNtpWillTerminateNotification, nullptr);
  EXPECT_EQ(INT64_MAX, a->nextFireMs());
  EXPECT_EQ(observers - 4, center->ObserverCountForTesting());
}

// Notifications posted on another thread while associations come and go
// never reach a destroyed one.
TEST_F(NetAssociationTest, NotificationsWhileAssociationsEnd) {
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) {
      platform::NSNotificationCenter::defaultCenter()->postNotificationName(
          kNtpSignificantTimeChangeNotification, nullptr);
    }
  });
  for (int i = 0; i < 200; ++i)
    Make("192.0.2." + std::to_string(i % 250 + 1))->enable();
  stop = true;
  poster.join();
}

class NetworkClockTest : public NetAssociationTest {
 protected:
  // `count` associations on 192.0.2.x, each answered once; `untrusted`
  // ones first get four bad replies so that their one good sample is not
  // trusted.
  std::unique_ptr<NetworkClock> MakeClock(int count, int untrusted) {
    auto clock = std::make_unique<NetworkClock>(
        NtpClockEnvironment{net_.Factory(), [] { return 0u; }});
    std::vector<std::string> lines = {"# time servers", "", " indented"};
    for (int i = 1; i <= count; ++i)
      lines.push_back("192.0.2." + std::to_string(i));
    lines.push_back("192.0.2.1");  // duplicates make one association
    clock->createAssociationsWithServers(lines);
    EXPECT_EQ(static_cast<size_t>(count), clock->associationCount());
    int n = 0;
    for (auto& a : clock->associations()) {
      if (n++ < untrusted) {
        for (int i = 0; i < 4; ++i)
          Exchange(*a, {.stratum = 0});
      }
      // The later an address, the shorter its round trip.
      Exchange(*a, {.server_ahead_s = 0.5 + n,
                    .round_trip_s = 0.020 + 0.002 * (count - n)});
    }
    return clock;
  }
};

TEST_F(NetworkClockTest, PicksTheBestAndDropsUntrustedSurplus) {
  {
    test::LogRecorder log;
    auto clock = MakeClock(10, 1);
    // The walk stops after eight trusted associations: the ninth, with the
    // shortest round trip of all, is never reached.
    EXPECT_NEAR(0.011, clock->networkMaxDiff(), 1e-6);
    EXPECT_EQ(9u, clock->associationCount());
    EXPECT_EQ(1, log.Count("Clock•Drop: [192.0.2.1]"));
    EXPECT_NEAR(-9.5, clock->networkOffset(), 1e-6);
  }
  {
    test::LogRecorder log;
    auto clock = MakeClock(8, 1);
    clock->networkOffset();
    EXPECT_EQ(8u, clock->associationCount());
    EXPECT_EQ(0, log.Count("Clock•Drop"));
  }
  NetworkClock empty;
  EXPECT_EQ(0.0, empty.networkOffset());
  EXPECT_EQ(0.0, empty.networkMaxDiff());
}

TEST_F(NetworkClockTest, TicksSendOnlyWhenDue) {
  auto clock = MakeClock(2, 0);
  net_.sent.clear();
  clock->tick();
  EXPECT_TRUE(net_.sent.empty());
  clock_.AdvanceMs(3000);  // default poll: 3 s with the lowest wobble
  clock->tick();
  EXPECT_EQ(2u, net_.sent.size());
}

TEST(WallClockJumpDetectorTest, OnlyDriftOverASecondCounts) {
  struct Step {
    int64_t wall_us, monotonic_us;
    bool jumped;
  };
  const Step kSteps[] = {
      {5000000, 0, false},        // first reading: nothing to compare
      {6000000, 1000000, false},  // both moved a second
      {7900000, 1900000, false},  // 0.9 s each
      {9100000, 2000000, true},   // wall moved 1.2 s, monotonic 0.1 s
      {9500000, 2500000, false},  // compared with the last reading only
      {8400000, 2600000, true},   // set back
      {8400000, 3600000, false},  // exactly one second apart is no jump
  };
  WallClockJumpDetector detector;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.wall_us);
    EXPECT_EQ(s.jumped, detector.Update(s.wall_us, s.monotonic_us));
  }
}

TEST(NtpNetWorkTimeTest, ServersFromAHostsFile) {
  test::ScopedTempDir dir;
  EXPECT_FALSE(NtpNetWorkTime::setTimeServersFromFolder(dir.path()));
  ASSERT_TRUE(test::WriteStringToFile(
      dir.path() + "/ntp.hosts", "# ours\n192.0.2.5:4000\r\n\n 192.0.2.6\n"));
  ScriptedNet net;
  NtpNetWorkTime::setClockEnvironmentForTesting({net.Factory(), nullptr},
                                                /*drive_timers=*/false);
  ASSERT_TRUE(NtpNetWorkTime::setTimeServersFromFolder(dir.path()));
  NtpNetWorkTime::destory();
  auto associations = NtpNetWorkTime::getInstance()->clock()->associations();
  ASSERT_EQ(1u, associations.size());
  EXPECT_EQ("192.0.2.5", associations[0]->server());
  EXPECT_EQ(4000, associations[0]->port());

  NtpNetWorkTime::destory();
  NtpNetWorkTime::setTimeServers({});
  NtpNetWorkTime::setClockEnvironmentForTesting({}, true);
}

// An offset source whose answers the test sets.
class FakeOffsets : public NtpOffsetSource {
 public:
  double networkOffset() override { return offset; }
  double networkMaxDiff() override { return max_diff; }
  void finishAssociations() override { ++finished; }
  double offset = 0, max_diff = 0;
  int finished = 0;
};

TEST(NtpNetWorkTimeTest, AdoptsBetterOffsetsNeverBackwardsThenConverges) {
  rtc::ScopedSimulatedClock clock(kStartMs);
  auto offsets = std::make_shared<FakeOffsets>();
  NtpNetWorkTime time(offsets);
  // Nothing usable: local time, and the first real answer still counts as
  // the first evaluation.
  EXPECT_EQ(kStartMs, time.getNetWorkTime());
  offsets->max_diff = 0.120;
  offsets->offset = -3.0;  // network 3 s ahead
  clock.AdvanceMs(1000);
  EXPECT_EQ(kStartMs + 4000, time.getNetWorkTime());
  // Within 10 s nothing new is read.
  offsets->max_diff = 0.110;
  offsets->offset = -4.0;
  clock.AdvanceMs(9000);
  EXPECT_EQ(kStartMs + 13000, time.getNetWorkTime());
  // A better offset that would run the time backwards is refused.
  offsets->offset = 1.0;
  clock.AdvanceMs(2000);
  EXPECT_EQ(kStartMs + 15000, time.getNetWorkTime());
  offsets->offset = -4.0;
  EXPECT_EQ(kStartMs + 16000, time.getNetWorkTime());
  EXPECT_EQ(0, offsets->finished);
  // Good enough: frozen from now on, the associations finished each call.
  offsets->max_diff = 0.05;
  offsets->offset = -5.0;
  clock.AdvanceMs(10001);
  EXPECT_EQ(kStartMs + 12001 + 15000, time.getNetWorkTime());
  offsets->offset = 100;
  offsets->max_diff = 0.001;
  clock.AdvanceMs(20000);
  EXPECT_EQ(kStartMs + 32001 + 15000, time.getNetWorkTime());
  EXPECT_EQ(1, offsets->finished);
  time.getNetWorkTime();
  EXPECT_EQ(2, offsets->finished);
}

TEST(NtpNetWorkTimeTest, InstalledBehindTheUrlToolsSeam) {
  rtc::ScopedSimulatedClock clock(kStartMs);
  ScriptedNet net;
  NtpNetWorkTime::setClockEnvironmentForTesting(
      {net.Factory(), [] { return 0u; }}, /*drive_timers=*/false);
  NtpNetWorkTime::setTimeServers({"192.0.2.7:4123"});
  NtpNetWorkTime::destory();
  TavoLiveURLTools::setNetworkTimeSource(NtpNetWorkTime::networkTimeSource());
  const std::string url =
      "rtmp://h/app/s?auth_key=" + std::to_string(kStartMs / 1000 + 170) +
      "-0-0-x";
  // Before any answer: local time.
  EXPECT_EQ(170, TavoLiveURLTools::getPushURLValidTime(url));
  auto instance = NtpNetWorkTime::getInstance();
  clock.AdvanceMs(1500);
  instance->clock()->tick();
  const SntpPacket reply =
      MakeReply(net.sent["192.0.2.7"].back(), {.server_ahead_s = 120});
  clock.AdvanceMs(20);
  net.delegates["192.0.2.7"]->udpSocketDidReceiveData(
      reply.data(), reply.size(), "192.0.2.7", 4123);
  EXPECT_EQ(170 - 120 - 1, TavoLiveURLTools::getPushURLValidTime(url));
  // destory, then a new instance starts from local time again.
  TavoLiveURLTools::destory();
  EXPECT_NE(instance, NtpNetWorkTime::getInstance());
  EXPECT_EQ(170 - 1, TavoLiveURLTools::getPushURLValidTime(url));

  NtpNetWorkTime::destory();
  NtpNetWorkTime::setTimeServers({});
  NtpNetWorkTime::setClockEnvironmentForTesting({}, true);
  TavoLiveURLTools::setNetworkTimeSource({});
}

// Readers on four threads, replies arriving on a fifth and destory on the
// test's thread: a reader or the socket never touches a freed clock.
TEST(NtpNetWorkTimeTest, ReadersRepliesAndDestoryTogether) {
  rtc::ScopedSimulatedClock clock(kStartMs);
  ScriptedNet net;
  NtpNetWorkTime::setClockEnvironmentForTesting(
      {net.Factory(), [] { return 0u; }}, /*drive_timers=*/false);
  NtpNetWorkTime::setTimeServers({"192.0.2.7"});
  NtpNetWorkTime::destory();
  TavoLiveURLTools::setNetworkTimeSource(NtpNetWorkTime::networkTimeSource());
  std::shared_ptr<NtpNetWorkTime> first = NtpNetWorkTime::getInstance();
  first->clock()->associations()[0]->queryTimeServer();
  AsyncUdpSocketDelegate* socket_delegate;
  SntpPacket reply;
  {
    std::lock_guard<std::mutex> lock(net.mutex);
    socket_delegate = net.delegates["192.0.2.7"];
    reply = MakeReply(net.sent["192.0.2.7"].back(), {.server_ahead_s = 9});
  }
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        const int64_t t = TavoLiveURLTools::getCurrentTimeStamp();
        EXPECT_GE(t, kStartMs / 1000);
        ++reads;
      }
    });
  }
  // The socket's thread delivers while the clock it belongs to lives.
  threads.emplace_back([&, keep = first] {
    for (int i = 0; i < 200; ++i)
      socket_delegate->udpSocketDidReceiveData(reply.data(), reply.size(),
                                               "192.0.2.7", 123);
  });
  first.reset();
  for (int i = 0; i < 50; ++i) {
    NtpNetWorkTime::destory();
    const int target = reads + 4;
    for (int spin = 0; reads < target && spin < 20000000; ++spin)
      std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads)
    t.join();
  EXPECT_GT(reads, 50);

  NtpNetWorkTime::destory();
  NtpNetWorkTime::setTimeServers({});
  NtpNetWorkTime::setClockEnvironmentForTesting({}, true);
  TavoLiveURLTools::setNetworkTimeSource({});
}

}  // namespace
}  // namespace network_clock_test

namespace network_clock_test {
namespace {

// Answers SNTP requests with its own clock moved 3 s ahead; ends when its
// stdin closes.
constexpr char kSntpServer[] = R"(
import select, socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print("READY", s.getsockname()[1], flush=True)
def stamp(t):
    t += 2208988800
    return struct.pack("!II", int(t) & 0xffffffff, int((t % 1) * 2**32))
while True:
    r, _, _ = select.select([s, sys.stdin], [], [])
    if sys.stdin in r and not sys.stdin.readline():
        break
    if s in r:
        data, peer = s.recvfrom(512)
        if len(data) < 48:
            continue
        now = time.time() + 3.0
        reply = bytes([0x24, 2, 4, 0xEC]) + struct.pack("!III", 0, 0, 0)
        reply += stamp(now - 1) + data[40:48] + stamp(now) + stamp(now)
        s.sendto(reply, peer)
)";

TEST(NtpNetWorkTimePeerTest, AgreesWithALocalServerThreeSecondsAhead) {
  if (!test::PythonPeer::Available())
    TAVO_REQUIRE_PEERS(
        "python3 is not installed (scripts/deps.sh installs it)");
  test::PythonPeer server;
  ASSERT_TRUE(server.Start({"-c", kSntpServer}));
  const std::string ready = server.ReadLine(20000);
  ASSERT_EQ(0u, ready.rfind("READY ", 0)) << ready;
  const std::string port = ready.substr(6);

  // Real sockets and timers; the lowest wobble sends the first query 1.5 s
  // after the associations are enabled.
  auto clock = std::make_shared<NetworkClock>(
      NtpClockEnvironment{nullptr, [] { return 0u; }});
  clock->startInBackground({"127.0.0.1:" + port});
  NtpNetWorkTime time(clock, clock);
  int64_t diff = 0;
  const int64_t deadline = rtc::TimeMillis() + 20000;
  while (rtc::TimeMillis() < deadline) {
    diff = time.getNetWorkTime() - rtc::TimeUTCMicros() / 1000;
    if (diff > 2000)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto associations = clock->associations();
  ASSERT_EQ(1u, associations.size());
  // The server stamps its receive and transmit times together, so a sample
  // can be off by up to half its round trip, which a loaded machine or a
  // sanitizer stretches well past loopback's fraction of a millisecond.
  const double half_roundtrip_ms = associations[0]->roundtrip() * 500;
  EXPECT_NEAR(3000, diff, 20 + half_roundtrip_ms);
  EXPECT_EQ(2, associations[0]->stratum());
  server.Stop();
}

// Runs chronyd as a local server of stratum 8 on a free port, serving this
// machine's clock; prints the port once it answers, and stops it when its
// stdin closes.
constexpr char kChronyServer[] = R"(
import os, select, shutil, socket, struct, subprocess, sys, tempfile, time
folder = tempfile.mkdtemp()
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
conf = os.path.join(folder, "chrony.conf")
with open(conf, "w") as f:
    f.write("port %d\nbindaddress 127.0.0.1\nlocal stratum 8\n" % port)
    f.write("allow 127.0.0.1\ncmdport 0\npidfile %s/chronyd.pid\n" % folder)
chronyd = shutil.which("chronyd", path=os.environ.get("PATH", "") + ":/usr/sbin")
server = subprocess.Popen([chronyd, "-x", "-d", "-u", "root", "-f", conf],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
client.settimeout(0.2)
request = bytes([0x23]) + bytes(47)
for _ in range(100):
    try:
        client.sendto(request, ("127.0.0.1", port))
        if len(client.recv(512)) >= 48:
            break
    except OSError:
        pass
print("READY", port, flush=True)
sys.stdin.readline()
server.terminate()
server.wait()
shutil.rmtree(folder, ignore_errors=True)
)";

bool ChronydInstalled() {
  return access("/usr/sbin/chronyd", X_OK) == 0 ||
         test::ProgramAvailable("chronyd");
}

TEST(NtpNetWorkTimePeerTest, AgreesWithChrony) {
  if (!test::PythonPeer::Available() || !ChronydInstalled())
    TAVO_REQUIRE_PEERS(
        "python3 or chrony is not installed (scripts/deps.sh installs them)");
  test::PythonPeer server;
  ASSERT_TRUE(server.Start({"-c", kChronyServer}));
  const std::string ready = server.ReadLine(20000);
  ASSERT_EQ(0u, ready.rfind("READY ", 0)) << ready;

  auto clock = std::make_shared<NetworkClock>(
      NtpClockEnvironment{nullptr, [] { return 0u; }});
  clock->startInBackground({"127.0.0.1:" + ready.substr(6)});
  const int64_t deadline = rtc::TimeMillis() + 20000;
  std::shared_ptr<NetAssociation> association;
  while (rtc::TimeMillis() < deadline) {
    auto all = clock->associations();
    if (!all.empty() && all[0]->active()) {
      association = all[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(association);
  EXPECT_EQ(8, association->stratum());
  // Whether it is trusted depends on chance: against the machine's own
  // clock most samples fall under the filter's 0.1 ms floor.
  NtpNetWorkTime time(clock, clock);
  // Same machine, so the true offset is 0; a sample's error is up to half
  // its round trip, which on a loaded machine can reach several ms.
  EXPECT_NEAR(0, time.getNetWorkTime() - rtc::TimeUTCMicros() / 1000, 25);
  server.Stop();
}

}  // namespace
}  // namespace network_clock_test
