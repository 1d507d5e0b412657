// The network SDK's transports: WebSocket frame encode and parse, the
// receive demultiplexer, and UDP packets per second both ways through the
// socket transport beside plain one-per-call and batched system-call loops.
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

#include "netsdk/common/dispatcher.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/plugin.h"
#include "netsdk/transport/socket/socket_transport.h"
#include "netsdk/transport/transport_plugin.h"
#include "netsdk/transport/ws/curl_websocket.h"

namespace {

// A function-local static is initialised once, even if several threads arrive together, so any
// benchmark may call this first and later calls cost only a check.
void Quiet() {
  static const bool once = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)once;
}

// Encode cost alone: the client is never connected here, and the loop empties the send buffer
// itself. Throughput counts payload bytes, not the frame headers.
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
// 200 and 1200 take WebSocket's 16-bit extended length; 65536 is the first size that needs the
// 64-bit form, so both header paths are timed.
BENCHMARK(BM_WsFrameEncode)->Arg(200)->Arg(1200)->Arg(65536);

// Builds one unmasked binary frame by hand, repeats it 64 times and has the parser take the whole
// run in one call. The stream ends on a frame boundary, so no partial frame carries over into the
// next iteration.
void BM_WsFrameParse(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // 0x82 is the FIN bit plus opcode 2 (binary): each frame is a complete message with no
  // continuation to wait for.
  std::string frame(1, '\x82');
  if (n < 126) {
    frame += static_cast<char>(n);
  } else {
    // The marker 126 announces a 16-bit big-endian length. For n = 1200 (0x04B0) the next bytes
    // are 0x04 and 0xB0. Two bytes hold at most 65535, so a larger Arg would need the 64-bit form
    // here.
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
  }
  frame += std::string(n, 'y');
  std::string stream;
  for (int i = 0; i < 64; ++i)
    stream += frame;
  zephnet::CwsClient c;
  // Handing the pointer to DoNotOptimize keeps the compiler from treating the delivered payload as
  // unused.
  c.on_binary = [](void* d, void*, const void* m, size_t len) {
    benchmark::DoNotOptimize(m);
  };
  for (auto _ : state)
    zephnet::_cws_receive_data(stream.data(), 1, stream.size(), &c);
  zephnet::cws_free(&c, false);
  // Header bytes count here: for n = 200 a frame is 204 bytes and the stream 13056.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_WsFrameParse)->Arg(200)->Arg(1200);

// Routing only: the plugin is not registered, so each message is made and
// refused, as costly as a delivery up to the queue.
void BM_ReceiveDemux(benchmark::State& state) {
  Quiet();
  zephnet::TransportPlugin plugin;
  // The explicit length is required because the literal contains zero bytes; without it the string
  // would end after the first two. The bytes form an RTP header: version 2, payload type 96,
  // sequence 1, timestamp 1, SSRC 2.
  std::string rtp("\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x02", 12);
  rtp += std::string(1000, 'z');
  // The buffer is made once outside the loop, so copying the packet is not part of the figure.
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
    // Asks for 8 MiB so bursts can queue while the thread is not scheduled; the kernel may grant
    // less.
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one. getsockname then stores the real
    // address in addr_, which senders read through addr() and port(). The thread starts last
    // because it uses the bound socket.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(addr_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this] {
      char buf[2048];
      while (running_) {
        // The 20 ms timeout bounds how long the destructor waits: with no traffic the loop still
        // wakes to look at running_.
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 &&
            recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0)
          received_++;
      }
    });
  }
  // The order matters: clear the flag, join, then close, so the thread never polls a closed or
  // reused descriptor.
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
  // A call with zero bytes counts as a failed send, so sent + failed is the number of sends
  // reported back. The senders use that sum to tell how many are still outstanding.
  void OnDataSent(uint64_t bytes) override { (bytes ? sent : failed)++; }
  void OnTransportEvent(int32_t,
                        const std::string&,
                        uint32_t,
                        uint32_t,
                        int32_t) override {}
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
  zephnet::SendItem item{zephnet::CopyToBuffer(bytes.data(), bytes.size()),
                         false};
  uint64_t queued = 0;
  for (auto _ : state) {
    t.Send(item);
    // Counted before the subtraction below, so the unsigned difference cannot wrap when the report
    // arrives quickly. With 257 sends outstanding the loop yields until one more is reported.
    ++queued;
    // Keep the queue bounded so that the figure is the thread's rate.
    while (queued - rx.sent.load() - rx.failed.load() > 256)
      std::this_thread::yield();
  }
  // Every queued item must be reported, as sent or failed, before DisConnect; otherwise the failed
  // counter would be read too early. This wait runs after timing has stopped.
  while (rx.sent.load() + rx.failed.load() < queued)
    std::this_thread::yield();
  t.DisConnect("");
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(rx.failed.load());
}
BENCHMARK(BM_UdpSendSocketTransport)->UseRealTime();

// Baseline for the transport: one system call per packet on the calling thread, with no queue and
// no hand-over.
void BM_UdpSendPlainSendto(benchmark::State& state) {
  Sink sink;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const std::string bytes(kPacket, '\x80');
  for (auto _ : state) {
    sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&sink.addr()),
           sizeof(sockaddr_in));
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
    // All 32 entries share one payload, as sending only reads it. The casts are needed because
    // iovec and msghdr hold non-const pointers.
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
  zephnet::SendItem item{zephnet::CopyToBuffer(bytes.data(), bytes.size()),
                         false};
  std::vector<double> us;
  for (auto _ : state) {
    // Read before Send: a packet counted before the snapshot would leave the loop below waiting
    // for a change that had already happened.
    const uint64_t before = sink.received();
    const auto start = std::chrono::steady_clock::now();
    t.Send(item);
    // The time also includes the sink thread's wake-up and its recv, since the count moves only
    // after both.
    while (sink.received() == before)
      std::this_thread::yield();
    us.push_back(std::chrono::duration<double, std::micro>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  }
  t.DisConnect("");
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With the 2000 samples fixed below, these are the sorted entries 1000 and 1980.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_UdpSendToWireLatency)->UseRealTime()->Iterations(2000);

// ---- receiving -------------------------------------------------------
//
// One sender blasts 1200-byte RTP datagrams from a fixed socket (the
// "server") with sendmmsg, at most kWindow ahead of what the receiver has
// counted, so nothing overflows the socket buffer and the figure is the
// receiver's rate. Each receiver runs on its own thread: the transport's
// I/O thread (recvfrom -> demux -> RtpMsg to a counting plugin), or a plain
// poll + recvfrom loop, or poll + recvmmsg in batches of 32.

constexpr uint64_t kWindow = 256;
// Also the size of the batches Blaster sends, so a full batch from the sender can fill one
// recvmmsg call.
constexpr int kRecvBatch = 32;

// Sends from one bound port, which lets a transport connect to it as its server and lets LearnPeer
// receive on the same socket.
class Blaster {
 public:
  Blaster() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    packet_.assign("\x80\x60\x00\x01\x00\x00\x00\x01\x00\x00\x00\x02", 12);
    // The filler brings the datagram, RTP header included, to kPacket bytes.
    packet_ += std::string(kPacket - 12, 'z');
  }
  ~Blaster() { close(fd_); }
  uint16_t port() const { return port_; }

  // The source port of the first datagram to arrive within 2 s, or 0.
  uint16_t LearnPeer() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0)
      return 0;
    char buf[2048];
    sockaddr_in from = {};
    socklen_t len = sizeof(from);
    if (recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from),
                 &len) < 0)
      return 0;
    // Zero can stand for failure because a bound UDP socket never has source port 0.
    return ntohs(from.sin_port);
  }

  // Sends batches to `dst` until the loop ends; every sent datagram is
  // waited for. Returns the datagrams sent.
  uint64_t Run(benchmark::State& state,
               uint16_t dst,
               const std::atomic<uint64_t>& received) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(dst);
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    for (int i = 0; i < kRecvBatch; ++i) {
      iov[i] = {const_cast<char*>(packet_.data()), packet_.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof(to);
    }
    // Progress is measured from this starting value, so anything counted before the run does not
    // open the window early.
    const uint64_t base = received.load();
    uint64_t sent = 0;
    for (auto _ : state) {
      while (sent - (received.load() - base) > kWindow)
        std::this_thread::yield();
      const int n = sendmmsg(fd_, msgs, kRecvBatch, MSG_NOSIGNAL);
      // sendmmsg may accept fewer than 32 or fail with -1. Only accepted datagrams are added, so
      // the window and the loss figure follow what really left.
      if (n > 0)
        sent += static_cast<uint64_t>(n);
    }
    // Timing is over by now. The deadline keeps a dropped datagram from hanging the drain.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (received.load() - base < sent &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    // Items are datagrams received, not sent: 3200 sent and 3190 received gives 3190 items and 10
    // lost.
    state.SetItemsProcessed(static_cast<int64_t>(received.load() - base));
    state.counters["lost"] =
        static_cast<double>(sent - (received.load() - base));
    return sent;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::string packet_;
};

// Counts RTP messages and ignores other kinds. Relaxed order is enough because the count publishes
// no other data.
class CountingPlugin : public zephnet::Plugin {
 public:
  CountingPlugin() { MakeName("BenchCount"); }
  void OnProcessMsg(zephnet::Msg* msg) override {
    if (msg->msg_id == zephnet::kMsgRtp)
      count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> count{0};
};

void BM_UdpRecvTransportPlugin(benchmark::State& state) {
  Quiet();
  Blaster blaster;
  zephnet::Dispatcher dispatcher;
  CountingPlugin media;
  // Takes signaling and event messages, keeping them away from the plugin whose count paces the
  // sender.
  CountingPlugin other;
  zephnet::TransportPlugin plugin;
  dispatcher.RegPlugin(&media, "", zephnet::kNoThread, 0);
  dispatcher.RegPlugin(&other, "", zephnet::kNoThread, 0);
  dispatcher.RegPlugin(&plugin, "", zephnet::kNoThread, 0);
  plugin.SetMediaDataProcessor(media.GetAddr());
  plugin.SetSignalingProcessor(other.GetAddr());
  plugin.SetEventAddr(other.GetAddr());
  zephnet::TransportConnectMsg connect;
  connect.server = "127.0.0.1";
  connect.port = blaster.port();
  connect.trans_type = 0;
  // Called directly on this thread with a message on the stack, so it skips the dispatcher's queue
  // and has run before the next step.
  plugin.OnProcessMsg(&connect);
  // The socket gets its port with its first send.
  const std::string hello("\x80\x60hello", 7);
  zephnet::ByteDataMsg first(zephnet::CopyToBuffer(hello.data(), hello.size()));
  plugin.OnProcessMsg(&first);
  // Must follow the first send: that datagram's source port is the transport's local port, the
  // only place to aim the traffic.
  const uint16_t local = blaster.LearnPeer();
  if (local == 0)
    state.SkipWithError("transport did not connect");
  else
    blaster.Run(state, local, media.count);
  // The transport goes first, while the plugins it delivers to are still registered.
  dispatcher.UnregPlugin(&plugin);
  dispatcher.UnregPlugin(&other);
  dispatcher.UnregPlugin(&media);
}
BENCHMARK(BM_UdpRecvTransportPlugin)->UseRealTime();

// A receiving socket on its own thread, counting datagrams.
class PlainReceiver {
 public:
  explicit PlainReceiver(bool batched) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;  // what the transport asks for
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket is bound before the thread starts, so datagrams sent early wait in its buffer.
    // `batched` is captured by value because the parameter is gone once the constructor returns.
    thread_ = std::thread(
        [this, batched] { batched ? LoopBatched() : LoopSingle(); });
  }
  ~PlainReceiver() {
    running_ = false;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  std::atomic<uint64_t> received{0};

 private:
  void LoopSingle() {
    std::vector<char> buf(4096);
    while (running_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      sockaddr_in from;
      socklen_t len = sizeof(from);
      // Drains the socket after each wake-up, so one poll is spread over all the datagrams
      // waiting. An empty socket returns -1 and leads back to poll.
      while (recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&from), &len) > 0) {
        received.fetch_add(1, std::memory_order_relaxed);
        // recvfrom overwrites len with the size of the address it stored, so the capacity is
        // restored for the next call.
        len = sizeof(from);
      }
    }
  }
  void LoopBatched() {
    std::vector<char> bufs(kRecvBatch * 4096);
    mmsghdr msgs[kRecvBatch];
    iovec iov[kRecvBatch];
    sockaddr_in from[kRecvBatch];
    while (running_) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      while (true) {
        // The headers are rebuilt each round because recvmmsg writes the address length, flags and
        // byte count into them. Slot i owns 4096 bytes from i * 4096, so slot 2 starts at 8192.
        for (int i = 0; i < kRecvBatch; ++i) {
          iov[i] = {bufs.data() + i * 4096, 4096};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &from[i];
          msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        // Without blocking, this returns whatever is queued, from 1 to 32 datagrams, and -1 once
        // the socket is empty, which ends the drain.
        const int n = recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
          break;
        received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      }
    }
  }

  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

void BM_UdpRecvPlainRecvfrom(benchmark::State& state) {
  Blaster blaster;
  PlainReceiver rx(false);
  blaster.Run(state, rx.port(), rx.received);
}
BENCHMARK(BM_UdpRecvPlainRecvfrom)->UseRealTime();

// Uses the same sender, window and socket setup as the recvfrom run, so the two differ only in the
// receive loop.
void BM_UdpRecvRecvmmsg(benchmark::State& state) {
  Blaster blaster;
  PlainReceiver rx(true);
  blaster.Run(state, rx.port(), rx.received);
}
BENCHMARK(BM_UdpRecvRecvmmsg)->UseRealTime();

}  // namespace
