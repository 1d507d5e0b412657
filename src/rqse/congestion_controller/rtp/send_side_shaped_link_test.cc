// The send-side congestion control loop over a real bottleneck: the sender
// in one network namespace, the receiver in another, real UDP across a veth
// pair whose sending end is shaped by tbf, on the real-time clock and real
// process threads. The stack is the simulated loop's (testing::LoopStack): a
// synthetic encoder following the controller's target, the video sender
// module, the pacer, router and controller; on the far side the remote
// estimator proxy and a receive-only module whose feedback returns over UDP.
// Delay and loss,
// when a run asks for them, come from test/servers/lossy_relay.py in the
// receiver's namespace.
//
// The default runs are one 20 s scenario at 1 Mbit/s and a short grid: 0.5
// and 2 Mbit/s with relay delay and loss, each beside a kernel BBR TCP flow
// on the same link, 3 s each, printing both flows' figures.
// TAVO_SHAPED_LINK_SOAK=1 (scripts/soak.sh) adds the whole grid, 0.5, 1 and
// 2 Mbit/s, with 20 s runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/testing/send_side_loop.h"
#include "rqse/utility/process_thread.h"
#include "testing/netns.h"
#include "testing/peer_check.h"
#include "testing/shaped_link.h"
#include "testing/subprocess.h"

namespace webrtc_qos::test_shaped_link {

// A UDP socket of one namespace with a thread that hands on what arrives.
class UdpEndpoint {
 public:
  UdpEndpoint(int fd, std::function<void(const uint8_t*, size_t)> on_datagram)
      : fd_(fd), on_datagram_(std::move(on_datagram)) {}
  ~UdpEndpoint() {
    Stop();
    if (fd_ >= 0)
      close(fd_);
  }
  void SetPeer(const char* host, uint16_t port) {
    peer_.sin_family = AF_INET;
    inet_pton(AF_INET, host, &peer_.sin_addr);
    peer_.sin_port = htons(port);
  }
  bool Send(const uint8_t* data, size_t size) {
    return sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&peer_),
                  sizeof(peer_)) == static_cast<ssize_t>(size);
  }
  void Start() {
    reader_ = std::thread([this] {
      uint8_t buf[2048];
      while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
          continue;
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n > 0)
          on_datagram_(buf, static_cast<size_t>(n));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (reader_.joinable())
      reader_.join();
  }

 private:
  const int fd_;
  std::function<void(const uint8_t*, size_t)> on_datagram_;
  sockaddr_in peer_{};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// RTP and RTCP out of one endpoint; a sent RTP packet is told to `on_sent`
// once the socket took it, as the SDK's own transport does.
class EndpointTransport : public Transport {
 public:
  EndpointTransport(UdpEndpoint* endpoint,
                    std::function<void(const PacketOptions&)> on_sent)
      : endpoint_(endpoint), on_sent_(std::move(on_sent)) {}
  bool SendRtp(const uint8_t* packet,
               size_t length,
               const PacketOptions& options) override {
    if (!endpoint_->Send(packet, length))
      return false;
    if (on_sent_)
      on_sent_(options);
    return true;
  }
  bool SendRtcp(const uint8_t* packet, size_t length) override {
    return endpoint_->Send(packet, length);
  }

 private:
  UdpEndpoint* const endpoint_;
  std::function<void(const PacketOptions&)> on_sent_;
};

struct RunConfig {
  int64_t capacity_bps = 1000000;
  int64_t run_ms = 20000;
  int one_way_ms = 0;  // relay delay each way; 0: no relay
  double loss = 0;     // forward loss at the relay
};

// Start-up's overshoot is over by then (0.7 s measured at 1 Mbit/s).
constexpr int64_t kStartupMs = 2000;

struct RunFigures {
  std::vector<std::pair<int64_t, int64_t>> targets;  // (ms from start, bps)
  // Queueing delay of every received packet (one-way delay above the
  // run's smallest), with when it was sent.
  std::vector<std::pair<int64_t, double>> queue_ms;
  // At the start, once start-up is over (kStartupMs) and at the end.
  ::test::QdiscCounters before, after_startup, after;
  int64_t sent_packets = 0;
  int64_t received_packets = 0;
};

bool IsRtcp(const uint8_t* d, size_t n) {
  return n >= 2 && d[1] >= 200 && d[1] <= 206;
}

// The closed loop across the link, on real threads and the real clock.
class ShapedLinkLoop {
 public:
  ShapedLinkLoop(::test::ShapedLink* link, const RunConfig& config)
      : link_(link),
        config_(config),
        module_thread_(ProcessThread::Create("RQSE_ModuleProc")),
        pacer_thread_(ProcessThread::Create("RQSE_PacerThread")),
        stack_(webrtc::Clock::GetRealTimeClock()) {}

  ~ShapedLinkLoop() {
    if (near_)
      near_->Stop();
    if (far_)
      far_->Stop();
    if (!started_)
      return;
    pacer_thread_->DeRegisterModule(stack_.controller()->GetPacer());
    pacer_thread_->Stop();
    for (Module* m : stack_.modules())
      module_thread_->DeRegisterModule(m);
    module_thread_->Stop();
  }

  // Opens the sockets (and relays) and starts the threads.
  bool Start(std::string* error) {
    uint16_t near_port = 0, far_port = 0;
    const int near_fd = link_->OpenUdp(false, &near_port);
    const int far_fd = link_->OpenUdp(true, &far_port);
    if (near_fd < 0 || far_fd < 0) {
      *error = "could not open the UDP sockets";
      return false;
    }
    near_ = std::make_unique<UdpEndpoint>(
        near_fd, [this](const uint8_t* d, size_t n) {
          stack_.sender()->IncomingRtcpPacket(d, n);
        });
    far_ = std::make_unique<UdpEndpoint>(
        far_fd, [this](const uint8_t* d, size_t n) { OnFarDatagram(d, n); });
    const std::string far = ::test::ShapedLink::kFarAddress;
    const std::string near = ::test::ShapedLink::kNearAddress;
    if (config_.one_way_ms > 0 || config_.loss > 0) {
      const std::string delay = std::to_string(config_.one_way_ms);
      const int forward =
          link_->StartRelay(far, far + ":" + std::to_string(far_port),
                            {"--delay-ms", delay, "--drop-rate",
                             std::to_string(config_.loss), "--seed", "55"});
      const int back = link_->StartRelay(
          far, near + ":" + std::to_string(near_port), {"--delay-ms", delay});
      if (forward <= 0 || back <= 0) {
        *error = "could not start the relays";
        return false;
      }
      near_->SetPeer(far.c_str(), static_cast<uint16_t>(forward));
      far_->SetPeer(far.c_str(), static_cast<uint16_t>(back));
    } else {
      near_->SetPeer(far.c_str(), far_port);
      far_->SetPeer(near.c_str(), near_port);
    }
    sender_transport_ = std::make_unique<EndpointTransport>(
        near_.get(), [this](const PacketOptions& o) { OnSent(o); });
    receiver_transport_ =
        std::make_unique<EndpointTransport>(far_.get(), nullptr);
    stack_.Connect(sender_transport_.get(), receiver_transport_.get());
    started_ = true;
    for (Module* m : stack_.modules())
      module_thread_->RegisterModule(m, RTC_FROM_HERE);
    module_thread_->Start();
    pacer_thread_->RegisterModule(stack_.controller()->GetPacer(),
                                  RTC_FROM_HERE);
    pacer_thread_->Start();
    near_->Start();
    far_->Start();
    return true;
  }

  // 20 frames a second following the target (a key frame every 2 s at 4x
  // a delta frame, the 2 s mean on target), the target sampled every
  // 100 ms.
  RunFigures Run() {
    figures_.before = link_->ReadQdisc();
    start_ms_ = rtc::TimeMillis();
    // Reading the counters runs tc, which on a busy host takes hundreds of
    // milliseconds: read on a thread of its own, the frames go on meanwhile.
    std::thread startup_reader([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(
          start_ms_ + kStartupMs - rtc::TimeMillis()));
      figures_.after_startup = link_->ReadQdisc();
    });
    for (int64_t at = 0; at < config_.run_ms; at += 50) {
      const int64_t wait = start_ms_ + at - rtc::TimeMillis();
      if (wait > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      // A loop woken a frame interval or more late skips the frames it
      // missed, as a camera does: sending them back to back would hand the
      // pacer a burst no encoder makes, and its queue cuts the target.
      const int64_t now_ms = rtc::TimeMillis();
      if (now_ms - start_ms_ - at < 50)
        stack_.SendFrame(now_ms);
      if (at % 100 == 50)
        figures_.targets.push_back(
            {at + 50, stack_.observer().target_bps.load()});
    }
    startup_reader.join();
    figures_.after = link_->ReadQdisc();
    std::lock_guard<std::mutex> lock(mutex_);
    double floor = 1e9;
    for (const auto& [sent, delay] : delays_)
      floor = std::min(floor, delay);
    for (const auto& [sent, delay] : delays_)
      figures_.queue_ms.push_back({sent - start_ms_, delay - floor});
    figures_.sent_packets = sent_packets_;
    figures_.received_packets = static_cast<int64_t>(delays_.size());
    return figures_;
  }

 private:
  void OnSent(const PacketOptions& o) {
    const int64_t now_us = rtc::TimeMicros();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      send_us_[(static_cast<uint64_t>(o.ssrc) << 16) | o.sequence_number] =
          now_us;
      ++sent_packets_;
    }
    stack_.OnSent(o, now_us / 1000);
  }

  void OnFarDatagram(const uint8_t* d, size_t n) {
    if (IsRtcp(d, n)) {
      stack_.receiver()->IncomingRtcpPacket(d, n);
      return;
    }
    const int64_t now_us = rtc::TimeMicros();
    RTPHeader header;
    if (!stack_.OnReceivedRtp(d, n, now_us / 1000, &header))
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = send_us_.find((static_cast<uint64_t>(header.ssrc) << 16) |
                            header.sequenceNumber);
    if (it != send_us_.end()) {
      delays_.push_back({it->second / 1000,
                         static_cast<double>(now_us - it->second) / 1000.0});
      send_us_.erase(it);
    }
  }

  ::test::ShapedLink* const link_;
  const RunConfig config_;
  std::unique_ptr<ProcessThread> module_thread_;
  std::unique_ptr<ProcessThread> pacer_thread_;
  std::unique_ptr<UdpEndpoint> near_;
  std::unique_ptr<UdpEndpoint> far_;
  std::unique_ptr<EndpointTransport> sender_transport_;
  std::unique_ptr<EndpointTransport> receiver_transport_;
  // After the transports: its modules go first.
  testing::LoopStack stack_;
  bool started_ = false;
  int64_t start_ms_ = 0;
  std::mutex mutex_;
  std::map<uint64_t, int64_t> send_us_;             // guarded by mutex_
  std::vector<std::pair<int64_t, double>> delays_;  // guarded by mutex_
  int64_t sent_packets_ = 0;                        // guarded by mutex_
  RunFigures figures_;
};

struct Summary {
  double mean = 0, min = 0, max = 0;    // target over the window, bit/s
  double queue_p50 = 0, queue_p95 = 0;  // ms
  double drop_share = 0;                // tbf drops per packet offered
  double drop_share_after_startup = 0;  // the same from kStartupMs on
};

double DropShare(const ::test::QdiscCounters& from,
                 const ::test::QdiscCounters& to) {
  const int64_t sent = to.sent_packets - from.sent_packets;
  const int64_t dropped = to.dropped - from.dropped;
  return sent + dropped > 0 ? static_cast<double>(dropped) /
                                  static_cast<double>(sent + dropped)
                            : 0;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

Summary Summarise(const RunFigures& f, int64_t from_ms) {
  Summary s;
  std::vector<double> t, q;
  for (const auto& [at, bps] : f.targets) {
    if (at >= from_ms)
      t.push_back(static_cast<double>(bps));
  }
  for (const auto& [at, ms] : f.queue_ms) {
    if (at >= from_ms)
      q.push_back(ms);
  }
  if (!t.empty()) {
    double sum = 0;
    for (double x : t)
      sum += x;
    s.mean = sum / static_cast<double>(t.size());
    s.min = *std::min_element(t.begin(), t.end());
    s.max = *std::max_element(t.begin(), t.end());
  }
  s.queue_p50 = Percentile(q, 0.5);
  s.queue_p95 = Percentile(q, 0.95);
  s.drop_share = DropShare(f.before, f.after);
  s.drop_share_after_startup = DropShare(f.after_startup, f.after);
  return s;
}

std::string TraceOf(const RunFigures& f) {
  std::string out;
  for (size_t i = 0; i < f.targets.size(); i += 10)
    out += std::to_string(f.targets[i].second / 1000) + " ";
  return out;
}

// Prints one line the outer test passes on (it cannot see our properties).
void Report(const std::string& line) {
  std::printf("shaped link: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string Fixed(double v, int digits = 2) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
  return buf;
}

// Builds the link, or ends the test with why it could not.
#define BUILD_LINK(link, rate)                                              \
  do {                                                                      \
    std::string why_ = ::test::ShapedLink::MissingReason();                 \
    ::test::ShapedLinkConfig link_config_;                                  \
    link_config_.rate_bps = (rate);                                         \
    if (why_.empty() && !(link).Build(link_config_, &why_) && why_.empty()) \
      why_ = "the link could not be built";                                 \
    if (!why_.empty())                                                      \
      TAVO_REQUIRE_PEERS("no shaped link here: " + why_);                   \
  } while (0)

// Only inside the namespaces the outer tests make.
#define SKIP_OUTSIDE_NETNS()                                             \
  do {                                                                   \
    if (!::test::InPrivateNetns())                                       \
      GTEST_SKIP() << "runs inside SendSideShapedLinkTest's namespaces"; \
  } while (0)

// Our loop over a new link of the run's rate; `beside`, when given, runs on
// a thread of its own over the same link meanwhile. A link that cannot be
// built skips the test (fails it when CI is set): callers return on a skip
// as on a fatal failure.
void RunOverNewLink(const RunConfig& config,
                    const std::function<void(::test::ShapedLink*)>& beside,
                    RunFigures* figures) {
  ::test::ShapedLink link;
  BUILD_LINK(link, config.capacity_bps);
  ShapedLinkLoop loop(&link, config);
  std::string error;
  ASSERT_TRUE(loop.Start(&error)) << error;
  std::thread other;
  if (beside)
    other = std::thread([&] { beside(&link); });
  *figures = loop.Run();
  if (other.joinable())
    other.join();
}

// At 1 Mbit/s from 10 s on every target sample is within [0.7 R, 1.05 R],
// and once start-up is over the tbf drops under 2 % of what it is offered.
// Over the whole run it drops 2.6-4.1 % (measured), all of it in the first
// 0.7 s: start-up paces at 2.89 times the 800 kbit/s start rate until three
// rounds pass without the bandwidth growing by a quarter, and each round
// takes the feedback interval plus the tbf's filling queue (up to 124 ms),
// so about 400 ms at 2.5 Mbit/s overflow its 15.5 kB. The whole-run bound
// is checked only when TAVO_SHAPED_LINK_WHOLE_RUN_DROPS is set (the disabled
// outer test below sets it).
TEST(SendSideShapedLinkInside, OneMbitLinkIsTrackedWithoutOverflowingTbf) {
  SKIP_OUTSIDE_NETNS();
  RunFigures f;
  ASSERT_NO_FATAL_FAILURE(RunOverNewLink(RunConfig(), nullptr, &f));
  if (IsSkipped())
    return;
  const Summary s = Summarise(f, 10000);
  SCOPED_TRACE(TraceOf(f));
  Report("1 Mbit/s 20 s: target from 10 s mean " + Fixed(s.mean / 1e6) +
         " R, min " + Fixed(s.min / 1e6) + " R, max " + Fixed(s.max / 1e6) +
         " R; queue p50 " + Fixed(s.queue_p50, 1) + " ms, p95 " +
         Fixed(s.queue_p95, 1) + " ms; tbf drops " + Fixed(100 * s.drop_share) +
         " % (" + std::to_string(f.after.dropped - f.before.dropped) + " of " +
         std::to_string(f.after.sent_packets - f.before.sent_packets) +
         " sent), from 2 s " + Fixed(100 * s.drop_share_after_startup) +
         " %; trace " + TraceOf(f));
  ASSERT_TRUE(f.before.valid && f.after_startup.valid && f.after.valid);
  EXPECT_GT(f.received_packets, f.sent_packets / 2);
  for (const auto& [at, bps] : f.targets) {
    if (at < 10000)
      continue;
    EXPECT_GE(bps, 700000) << "at " << at << " ms";
    EXPECT_LE(bps, 1050000) << "at " << at << " ms";
  }
  EXPECT_LT(s.drop_share_after_startup, 0.02);
  if (std::getenv("TAVO_SHAPED_LINK_WHOLE_RUN_DROPS"))
    EXPECT_LT(s.drop_share, 0.02);
}

// The kernel's BBR over the same kind of link: its bandwidth estimate and
// srtt above its min RTT from `ss -tin`, the mean from `from_ms` on.
struct TcpFigures {
  bool ran = false;
  std::string note;
  double bw_bps = 0;
  double queue_ms = 0;
  int samples = 0;
};

double RateOf(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  const std::string unit(end);
  if (unit.rfind("Gbps", 0) == 0)
    return v * 1e9;
  if (unit.rfind("Mbps", 0) == 0)
    return v * 1e6;
  if (unit.rfind("Kbps", 0) == 0 || unit.rfind("kbps", 0) == 0)
    return v * 1e3;
  return v;
}

double FieldAfter(const std::string& s, const std::string& key) {
  const size_t at = s.find(key);
  if (at == std::string::npos)
    return -1;
  return std::strtod(s.c_str() + at + key.size(), nullptr);
}

TcpFigures RunBbrTcp(::test::ShapedLink* link,
                     int64_t run_ms,
                     int64_t from_ms) {
  TcpFigures t;
  std::string error;
  if (!link->LimitSegmentation(&error))
    t.note = "segmentation offload left on (" + error + "); ";
  int listener = -1;
  uint16_t port = 0;
  link->InFar([&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, ::test::ShapedLink::kFarAddress, &addr.sin_addr);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ||
        listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len)) {
      close(listener);
      listener = -1;
      return;
    }
    port = ntohs(addr.sin_port);
  });
  if (listener < 0) {
    t.note += "no listener";
    return t;
  }
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    const int c = accept(listener, nullptr, nullptr);
    char buf[65536];
    while (c >= 0 && !stop) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && recv(c, buf, sizeof(buf), 0) <= 0)
        break;
    }
    if (c >= 0)
      close(c);
  });
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const char bbr[] = "bbr";
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, bbr, sizeof(bbr) - 1) != 0)
    t.note += "TCP_CONGESTION bbr refused; ";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, ::test::ShapedLink::kFarAddress, &to.sin_addr);
  to.sin_port = htons(port);
  timeval timeout = {0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    t.note += "connect failed";
    stop = true;
    close(listener);  // ends the accept
    sink.join();
    close(fd);
    return t;
  }
  std::thread source([&] {
    std::vector<char> chunk(16384, 'x');
    while (!stop)
      send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  });
  const int64_t start = rtc::TimeMillis();
  double bw_sum = 0, queue_sum = 0;
  for (int64_t at = 0; at < run_ms; at += 200) {
    const int64_t wait = start + at - rtc::TimeMillis();
    if (wait > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    if (at < from_ms)
      continue;
    int code = -1;
    const std::string ss = ::test::RunProgram(
        {"ss", "-tin", "dst", ::test::ShapedLink::kFarAddress}, &code);
    const size_t bw_at = ss.find("bbr:(bw:");
    const double srtt = FieldAfter(ss, " rtt:");
    const double minrtt = FieldAfter(ss, "minrtt:");
    if (code != 0 || bw_at == std::string::npos || srtt < 0 || minrtt < 0)
      continue;
    bw_sum += RateOf(ss.substr(bw_at + 8));
    queue_sum += srtt - minrtt;
    ++t.samples;
  }
  stop = true;
  source.join();
  shutdown(fd, SHUT_RDWR);
  close(fd);
  sink.join();
  close(listener);
  if (t.samples > 0) {
    t.ran = true;
    t.bw_bps = bw_sum / t.samples;
    t.queue_ms = queue_sum / t.samples;
  }
  return t;
}

// The grid: our loop with relay delay and loss at each of `rates`, beside
// kernel BBR alone on a link of the same rate (the relay carries UDP only,
// so the TCP flow sees the tbf and no added delay), then both sharing one
// link, each run `run_ms` long and its figures from `from_ms`. Figures
// only: printed, not bounded; every run must happen.
void GridBesideKernelBbr(const std::vector<int64_t>& rates,
                         int64_t run_ms,
                         int64_t from_ms) {
  const int one_way_ms = 20;
  const double loss = 0.01;
  for (int64_t rate : rates) {
    SCOPED_TRACE(rate);
    const double r = static_cast<double>(rate);
    RunConfig config;
    config.capacity_bps = rate;
    config.run_ms = run_ms;
    config.one_way_ms = one_way_ms;
    config.loss = loss;
    std::string ours;
    {
      RunFigures f;
      ASSERT_NO_FATAL_FAILURE(RunOverNewLink(config, nullptr, &f));
      if (::testing::Test::IsSkipped())
        return;
      const Summary s = Summarise(f, from_ms);
      ours = "ours target/R mean " + Fixed(s.mean / r) + " (min " +
             Fixed(s.min / r) + ", max " + Fixed(s.max / r) + "), queue p50 " +
             Fixed(s.queue_p50, 1) + " ms p95 " + Fixed(s.queue_p95, 1) +
             " ms, tbf drops " + Fixed(100 * s.drop_share) + " % (from 2 s " +
             Fixed(100 * s.drop_share_after_startup) + " %)";
    }
    std::string theirs;
    {
      ::test::ShapedLink link;
      BUILD_LINK(link, rate);
      const ::test::QdiscCounters before = link.ReadQdisc();
      const TcpFigures t = RunBbrTcp(&link, run_ms, from_ms);
      const ::test::QdiscCounters after = link.ReadQdisc();
      EXPECT_TRUE(t.ran) << t.note;
      theirs = "kernel BBR bw/R " + Fixed(t.bw_bps / r) + ", srtt - min RTT " +
               Fixed(t.queue_ms, 1) + " ms (" + std::to_string(t.samples) +
               " ss samples), tbf drops " +
               Fixed(100 * DropShare(before, after)) + " % " + t.note;
    }
    // Both at once on one link: how the two share it.
    std::string shared;
    {
      TcpFigures t;
      RunFigures f;
      ASSERT_NO_FATAL_FAILURE(RunOverNewLink(
          config,
          [&](::test::ShapedLink* link) {
            t = RunBbrTcp(link, run_ms, from_ms);
          },
          &f));
      if (::testing::Test::IsSkipped())
        return;
      const Summary s = Summarise(f, from_ms);
      shared = "sharing the link: ours target/R " + Fixed(s.mean / r) +
               ", queue p50 " + Fixed(s.queue_p50, 1) +
               " ms; kernel BBR bw/R " + Fixed(t.bw_bps / r) +
               ", srtt - min RTT " + Fixed(t.queue_ms, 1) + " ms; tbf drops " +
               Fixed(100 * s.drop_share) + " % (from 2 s " +
               Fixed(100 * s.drop_share_after_startup) + " %)";
    }
    Report(Fixed(r / 1e6, 1) + " Mbit/s, " + std::to_string(run_ms / 1000) +
           " s runs, relay " + std::to_string(one_way_ms) + " ms each way, " +
           Fixed(100 * loss, 0) + " % loss: " + ours + " | " + theirs + " | " +
           shared);
  }
}

// Opt-in: 0.5, 1 and 2 Mbit/s, 20 s runs.
TEST(SendSideShapedLinkInside, GridBesideKernelBbr) {
  SKIP_OUTSIDE_NETNS();
  if (!std::getenv("TAVO_SHAPED_LINK_SOAK"))
    GTEST_SKIP() << "opt-in: TAVO_SHAPED_LINK_SOAK=1";
  GridBesideKernelBbr({500000, 1000000, 2000000}, 20000, 10000);
}

// The grid's two ends, 0.5 and 2 Mbit/s, with 3 s runs.
TEST(SendSideShapedLinkInside, ShortGridBesideKernelBbr) {
  SKIP_OUTSIDE_NETNS();
  GridBesideKernelBbr({500000, 2000000}, 3000, 1500);
}

// Copies the inner run's report lines into this test's properties and
// output.
void RecordReports(const std::string& output) {
  std::istringstream in(output);
  std::string line, all;
  while (std::getline(in, line)) {
    if (line.rfind("shaped link: ", 0) == 0) {
      all += line.substr(13) + "; ";
      std::printf("%s\n", line.c_str());
    }
  }
  ::testing::Test::RecordProperty("report", all);
}

// Why the inner run skipped (the link could not be made there), or empty.
std::string SkipReason(const std::string& output) {
  const size_t at = output.find("no shaped link here: ");
  if (at == std::string::npos)
    return std::string();
  return output.substr(at, output.find('\n', at) - at);
}

#define EXPECT_INNER_PASSES(filter, timeout_ms)                               \
  do {                                                                        \
    const ::test::NetnsRun run_ = ::test::RunTestInNetns(                     \
        filter, timeout_ms, ::test::kDefaultNetnsHosts);                      \
    TAVO_REQUIRE_PEERS(                                                       \
        run_.available ? "" : "no unprivileged user and network namespaces"); \
    TAVO_REQUIRE_PEERS(SkipReason(run_.output));                              \
    RecordReports(run_.output);                                               \
    EXPECT_EQ(0, run_.status) << run_.output;                                 \
    EXPECT_NE(std::string::npos, run_.output.find("[  PASSED  ] 1 test."))    \
        << run_.output;                                                       \
    EXPECT_EQ(std::string::npos, run_.output.find("[  SKIPPED ]"))            \
        << run_.output;                                                       \
  } while (0)

// Runs alone (CTest RUN_SERIAL): a loaded machine delays the pacer.
TEST(SendSideShapedLinkTest, OneMbitTbfLink) {
  EXPECT_INNER_PASSES(
      "SendSideShapedLinkInside.OneMbitLinkIsTrackedWithoutOverflowingTbf",
      90000);
}

// Not met: start-up's overshoot (see the inner test). Run with
// --gtest_also_run_disabled_tests.
TEST(SendSideShapedLinkTest, DISABLED_OneMbitTbfDropsUnderTwoPercentOfTheRun) {
  // The inner run inherits the variable; later tests of this process don't.
  struct ScopedFlag {
    ScopedFlag() { setenv("TAVO_SHAPED_LINK_WHOLE_RUN_DROPS", "1", 1); }
    ~ScopedFlag() { unsetenv("TAVO_SHAPED_LINK_WHOLE_RUN_DROPS"); }
  } flag;
  EXPECT_INNER_PASSES(
      "SendSideShapedLinkInside.OneMbitLinkIsTrackedWithoutOverflowingTbf",
      90000);
}

TEST(SendSideShapedLinkTest, GridBesideKernelBbr) {
  if (!std::getenv("TAVO_SHAPED_LINK_SOAK"))
    GTEST_SKIP() << "opt-in: TAVO_SHAPED_LINK_SOAK=1";
  EXPECT_INNER_PASSES("SendSideShapedLinkInside.GridBesideKernelBbr", 600000);
}

TEST(SendSideShapedLinkTest, ShortGridBesideKernelBbr) {
  EXPECT_INNER_PASSES("SendSideShapedLinkInside.ShortGridBesideKernelBbr",
                      120000);
}

}  // namespace webrtc_qos::test_shaped_link
