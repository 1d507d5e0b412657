// The network SDK's transports: WebSocket frame encode and parse, the
// receive demultiplexer, and UDP packets per second through the socket
// transport beside plain one-per-call and batched system-call loops.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/logger.h"
#include "netsdk/transport/socket/socket_transport.h"
#include "netsdk/transport/transport_plugin.h"
#include "netsdk/transport/ws/curl_websocket.h"

namespace {

void Quiet() {
  static const bool once = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)once;
}

void BM_WsFrameEncode(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  zephnet::CwsClient c;
  for (auto _ : state) {
    zephnet::cws_send(&c, zephnet::kCwsBinary, payload.data(), payload.size());
    c.send_len = 0;  // keep the block, drop the frame
  }
  zephnet::cws_free(&c, false);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WsFrameEncode)->Arg(200)->Arg(1200)->Arg(65536);

void BM_WsFrameParse(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string frame(1, '\x82');
  if (n < 126) {
    frame += static_cast<char>(n);
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
  }
  frame += std::string(n, 'y');
  std::string stream;
  for (int i = 0; i < 64; ++i)
    stream += frame;
  zephnet::CwsClient c;
  c.on_binary = [](void* d, void*, const void* m, size_t len) {
    benchmark::DoNotOptimize(m);
  };
  for (auto _ : state)
    zephnet::_cws_receive_data(stream.data(), 1, stream.size(), &c);
  zephnet::cws_free(&c, false);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_WsFrameParse)->Arg(200)->Arg(1200);

// Routing only: the plugin is not registered, so each message is made and
// refused, as costly as a delivery up to the queue.
void BM_ReceiveDemux(benchmark::State& state) {
  Quiet();
  zephnet::TransportPlugin plugin;
  std::string rtp("\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x02", 12);
  rtp += std::string(1000, 'z');
  const auto buf = zephnet::CopyToBuffer(rtp.data(), rtp.size());
  for (auto _ : state)
    plugin.OnReceiveRtpRtcp(buf);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDemux);

// A loopback UDP sink that counts what arrives.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(addr_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this] {
      char buf[2048];
      while (running_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0)
          received_++;
      }
    });
  }
  ~Sink() {
    running_ = false;
    thread_.join();
    close(fd_);
  }
  const sockaddr_in& addr() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }
  uint64_t received() const { return received_.load(); }

 private:
  int fd_;
  sockaddr_in addr_ = {};
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

class CountingReceiver : public zephnet::MediaReceiver {
 public:
  void OnReceiveRtpRtcp(const rtc::scoped_refptr<avbase::Buffer>&) override {}
  void OnDataSent(uint64_t bytes) override { (bytes ? sent : failed)++; }
  void OnTransportEvent(int32_t, const std::string&, uint32_t, uint32_t, int32_t) override {}
  void OnTransportStatus(const zephnet::TransportStatus&) override {}
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> failed{0};
};

constexpr size_t kPacket = 1200;

void BM_UdpSendSocketTransport(benchmark::State& state) {
  Quiet();
  Sink sink;
  CountingReceiver rx;
  zephnet::SocketTransport t(&rx);
  t.Connect("127.0.0.1", sink.port(), zephnet::TransConfig(), "", "");
  const std::string bytes(kPacket, '\x80');
  zephnet::SendItem item{zephnet::CopyToBuffer(bytes.data(), bytes.size()), false};
  uint64_t queued = 0;
  for (auto _ : state) {
    t.Send(item);
    ++queued;
    // Keep the queue bounded so that the figure is the thread's rate.
    while (queued - rx.sent.load() - rx.failed.load() > 256)
      std::this_thread::yield();
  }
  while (rx.sent.load() + rx.failed.load() < queued)
    std::this_thread::yield();
  t.DisConnect("");
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(rx.failed.load());
}
BENCHMARK(BM_UdpSendSocketTransport)->UseRealTime();

void BM_UdpSendPlainSendto(benchmark::State& state) {
  Sink sink;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const std::string bytes(kPacket, '\x80');
  for (auto _ : state) {
    sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&sink.addr()), sizeof(sockaddr_in));
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpSendPlainSendto)->UseRealTime();

void BM_UdpSendSendmmsg(benchmark::State& state) {
  Sink sink;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const std::string bytes(kPacket, '\x80');
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {const_cast<char*>(bytes.data()), bytes.size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&sink.addr());
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  for (auto _ : state)
    sendmmsg(fd, msgs, kBatch, MSG_NOSIGNAL);
  close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UdpSendSendmmsg)->UseRealTime();

// Send to wire: time from Send until the sink sees the packet, one at a
// time.
void BM_UdpSendToWireLatency(benchmark::State& state) {
  Quiet();
  Sink sink;
  CountingReceiver rx;
  zephnet::SocketTransport t(&rx);
  t.Connect("127.0.0.1", sink.port(), zephnet::TransConfig(), "", "");
  const std::string bytes(kPacket, '\x80');
  zephnet::SendItem item{zephnet::CopyToBuffer(bytes.data(), bytes.size()), false};
  std::vector<double> us;
  for (auto _ : state) {
    const uint64_t before = sink.received();
    const auto start = std::chrono::steady_clock::now();
    t.Send(item);
    while (sink.received() == before)
      std::this_thread::yield();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  t.DisConnect("");
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_UdpSendToWireLatency)->UseRealTime()->Iterations(2000);

}  // namespace
