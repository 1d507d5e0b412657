// Loopback transfers through the socket server (non-blocking sockets driven
// by readiness signals on two rtc::Threads) beside the same transfers with
// plain blocking sockets on two std::threads:
// - TCP bulk throughput,
// - UDP ping-pong round trips (packets per second each way).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/physicalsocketserver.h"
#include "base/rtc_base/thread.h"
#include "benchmark/benchmark.h"

namespace {

// Measures how fast data crosses loopback, over TCP and UDP, when signal handlers on rtc::Threads
// do the work and when blocking calls do it. In the rtc versions the benchmark thread posts one
// job per iteration to the sending side, then sleeps on an event that a read handler sets once
// enough has arrived. In between, the handlers drive the transfer, looping on their socket until a
// call yields nothing more. Teardown runs on each socket's own thread and destroys the handler
// object before the socket it is connected to.
constexpr size_t kTransferBytes = 16 << 20;
constexpr size_t kChunk = 64 << 10;
constexpr int kRoundTrips = 2000;
constexpr size_t kPacket = 200;

// A connected loopback TCP pair of blocking descriptors.
void TcpPair(int* a, int* b) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick a free one; getsockname then reads it back into addr so
  // that connect has a real target.
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  *a = socket(AF_INET, SOCK_STREAM, 0);
  // This can finish before accept is called because the kernel completes the handshake through the
  // listen backlog, so one thread can make both ends.
  connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  *b = accept(listener, nullptr, nullptr);
  close(listener);
}

// ---------------------------------------------------------------------------
// TCP throughput

class TcpSource : public sigslot::has_slots<> {
 public:
  explicit TcpSource(rtc::AsyncSocket* s) : socket_(s), chunk_(kChunk, 'x') {
    s->SignalWriteEvent.connect(this, &TcpSource::OnWrite);
  }
  // On the socket's thread.
  void Add(size_t bytes) {
    remaining_ += bytes;
    // Sending starts here directly instead of waiting for a write event; events only resume a
    // transfer that Send cut short.
    OnWrite(socket_);
  }
  void OnWrite(rtc::AsyncSocket*) {
    while (remaining_ > 0) {
      // Send may take less than it was offered. The next call starts again at the front of chunk_,
      // which is fine because every byte is the same. If each call takes a full chunk, 16 MiB goes
      // out in 256 calls.
      int n = socket_->Send(chunk_.data(), std::min(remaining_, kChunk));
      if (n <= 0)
        return;  // the write event says when to go on
      remaining_ -= n;
    }
  }

 private:
  rtc::AsyncSocket* socket_;
  std::vector<char> chunk_;
  size_t remaining_ = 0;
};

// Counts bytes over the whole run, not per iteration, so the target must be a running total too:
// 16777216 after the first iteration, 33554432 after the second.
class TcpSink : public sigslot::has_slots<> {
 public:
  explicit TcpSink(rtc::AsyncSocket* s) : buf_(kChunk) {
    s->SignalReadEvent.connect(this, &TcpSink::OnRead);
  }
  // Called from the benchmark thread while OnRead runs on the receiver thread, hence the atomic
  // target_. It must come before the matching Add is posted, or the new bytes would be checked
  // against the old, already reached total.
  void Expect(size_t total) { target_ = total; }
  void OnRead(rtc::AsyncSocket* s) {
    int n;
    while ((n = s->Recv(buf_.data(), buf_.size(), nullptr)) > 0)
      received_ += n;
    if (received_ >= target_.load())
      done.Set();
  }
  // Auto-reset and initially unset, so each Wait uses up one Set and the next iteration blocks
  // again.
  rtc::Event done{false, false};

 private:
  std::vector<char> buf_;
  size_t received_ = 0;
  std::atomic<size_t> target_{0};
};

void BM_SocketServer_TcpThroughput(benchmark::State& state) {
  int a, b;
  TcpPair(&a, &b);
  auto send_ss = std::make_unique<rtc::PhysicalSocketServer>();
  auto recv_ss = std::make_unique<rtc::PhysicalSocketServer>();
  // Raw pointers are kept because the threads take ownership of the servers below, while
  // WrapSocket still has to be called on them.
  rtc::PhysicalSocketServer* send_server = send_ss.get();
  rtc::PhysicalSocketServer* recv_server = recv_ss.get();
  rtc::Thread sender(std::move(send_ss));
  rtc::Thread receiver(std::move(recv_ss));
  sender.Start();
  receiver.Start();
  // Invoke blocks until the lambda has run on the sender thread, so capturing locals by reference
  // holds.
  std::unique_ptr<rtc::AsyncSocket> out(sender.Invoke<rtc::AsyncSocket*>(
      RTC_FROM_HERE, [&] { return send_server->WrapSocket(a); }));
  std::unique_ptr<rtc::AsyncSocket> in(receiver.Invoke<rtc::AsyncSocket*>(
      RTC_FROM_HERE, [&] { return recv_server->WrapSocket(b); }));
  auto source = std::make_unique<TcpSource>(out.get());
  auto sink = std::make_unique<TcpSink>(in.get());
  size_t total = 0;
  for (auto _ : state) {
    total += kTransferBytes;
    sink->Expect(total);
    // PostFunctor returns without waiting for the lambda; the Wait below keeps this iteration open
    // until the sink has the bytes.
    sender.PostFunctor(RTC_FROM_HERE, [&] { source->Add(kTransferBytes); });
    sink->done.Wait(rtc::Event::kForever);
  }
  // The source goes first because it holds a raw pointer to the socket and is connected to its
  // signal. Running this on the sender thread keeps it from overlapping a write event there.
  sender.Invoke<void>(RTC_FROM_HERE, [&] {
    source.reset();
    out.reset();
  });
  receiver.Invoke<void>(RTC_FROM_HERE, [&] {
    sink.reset();
    in.reset();
  });
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
// The benchmark thread mostly sleeps while others work, so rates must be based on wall time, not
// on its CPU time.
BENCHMARK(BM_SocketServer_TcpThroughput)->UseRealTime();

void BM_Blocking_TcpThroughput(benchmark::State& state) {
  int a, b;
  TcpPair(&a, &b);
  std::vector<char> out(kChunk, 'x');
  std::vector<char> in(kChunk);
  for (auto _ : state) {
    // A new thread is started and joined in every iteration, so that cost is part of the measured
    // time.
    std::thread sender([&] {
      size_t left = kTransferBytes;
      while (left > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return rather than a SIGPIPE that
        // would end the process.
        ssize_t n = send(a, out.data(), std::min(left, kChunk), MSG_NOSIGNAL);
        if (n <= 0)
          return;
        left -= n;
      }
    });
    size_t got = 0;
    while (got < kTransferBytes) {
      ssize_t n = recv(b, in.data(), in.size(), 0);
      if (n <= 0)
        break;
      got += n;
    }
    sender.join();
  }
  close(a);
  close(b);
  state.SetBytesProcessed(state.iterations() * kTransferBytes);
}
BENCHMARK(BM_Blocking_TcpThroughput)->UseRealTime();

// ---------------------------------------------------------------------------
// UDP ping-pong

class UdpEcho : public sigslot::has_slots<> {
 public:
  explicit UdpEcho(rtc::AsyncSocket* s) : buf_(2048) {
    s->SignalReadEvent.connect(this, &UdpEcho::OnRead);
  }
  void OnRead(rtc::AsyncSocket* s) {
    rtc::SocketAddress from;
    int n;
    // Zero is accepted because an empty datagram is valid; only a negative result means there is
    // nothing left to read.
    while ((n = s->RecvFrom(buf_.data(), buf_.size(), &from, nullptr)) >= 0)
      s->SendTo(buf_.data(), n, from);
  }

 private:
  std::vector<char> buf_;
};

// Keeps one packet in flight: Start sends the first and each reply triggers the next. With 2000
// round trips, Start sends one and OnRead 1999; the 2000th reply brings left_ to 0 and sets done
// instead of sending.
class UdpPinger : public sigslot::has_slots<> {
 public:
  UdpPinger(rtc::AsyncSocket* s, const rtc::SocketAddress& to)
      : socket_(s), to_(to), buf_(2048), packet_(kPacket, 'p') {
    s->SignalReadEvent.connect(this, &UdpPinger::OnRead);
  }
  // On the socket's thread.
  void Start(int round_trips) {
    left_ = round_trips;
    socket_->SendTo(packet_.data(), packet_.size(), to_);
  }
  void OnRead(rtc::AsyncSocket* s) {
    while (s->RecvFrom(buf_.data(), buf_.size(), nullptr, nullptr) >= 0) {
      if (--left_ == 0) {
        done.Set();
        return;
      }
      s->SendTo(packet_.data(), packet_.size(), to_);
    }
  }
  rtc::Event done{false, false};

 private:
  rtc::AsyncSocket* socket_;
  rtc::SocketAddress to_;
  std::vector<char> buf_;
  std::vector<char> packet_;
  int left_ = 0;
};

void BM_SocketServer_UdpPingPong(benchmark::State& state) {
  auto ping_ss = std::make_unique<rtc::PhysicalSocketServer>();
  auto echo_ss = std::make_unique<rtc::PhysicalSocketServer>();
  rtc::PhysicalSocketServer* ping_server = ping_ss.get();
  rtc::PhysicalSocketServer* echo_server = echo_ss.get();
  rtc::Thread ping_thread(std::move(ping_ss));
  rtc::Thread echo_thread(std::move(echo_ss));
  ping_thread.Start();
  echo_thread.Start();
  const rtc::SocketAddress loopback("127.0.0.1", 0);
  std::unique_ptr<rtc::AsyncSocket> echo_socket(
      echo_thread.Invoke<rtc::AsyncSocket*>(RTC_FROM_HERE, [&] {
        auto* s = echo_server->CreateAsyncSocket(AF_INET, SOCK_DGRAM);
        s->Bind(loopback);
        return s;
      }));
  auto echo = std::make_unique<UdpEcho>(echo_socket.get());
  std::unique_ptr<rtc::AsyncSocket> ping_socket(
      ping_thread.Invoke<rtc::AsyncSocket*>(RTC_FROM_HERE, [&] {
        auto* s = ping_server->CreateAsyncSocket(AF_INET, SOCK_DGRAM);
        s->Bind(loopback);
        return s;
      }));
  // The echo socket must be bound by now, since its port was chosen by the system and is copied
  // into the pinger here.
  auto pinger = std::make_unique<UdpPinger>(ping_socket.get(),
                                            echo_socket->GetLocalAddress());
  for (auto _ : state) {
    ping_thread.PostFunctor(RTC_FROM_HERE, [&] { pinger->Start(kRoundTrips); });
    pinger->done.Wait(rtc::Event::kForever);
  }
  ping_thread.Invoke<void>(RTC_FROM_HERE, [&] {
    pinger.reset();
    ping_socket.reset();
  });
  echo_thread.Invoke<void>(RTC_FROM_HERE, [&] {
    echo.reset();
    echo_socket.reset();
  });
  // Each round trip counts as two packets, so one iteration adds 4000 items.
  state.SetItemsProcessed(state.iterations() * kRoundTrips * 2);
}
BENCHMARK(BM_SocketServer_UdpPingPong)->UseRealTime();

void BM_Blocking_UdpPingPong(benchmark::State& state) {
  int ping = socket(AF_INET, SOCK_DGRAM, 0);
  int echo = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // bind does not write to addr, so its port is still 0 and this socket gets a port of its own.
  bind(ping, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  sockaddr_in echo_addr;
  socklen_t len = sizeof(echo_addr);
  getsockname(echo, reinterpret_cast<sockaddr*>(&echo_addr), &len);
  std::atomic<bool> stop{false};
  std::thread echo_thread([&] {
    char buf[2048];
    while (!stop) {
      sockaddr_storage from;
      socklen_t flen = sizeof(from);
      ssize_t n = recvfrom(echo, buf, sizeof(buf), 0,
                           reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0)
        continue;
      // Replying to the address recvfrom filled in means the echo side never needs to be told the
      // ping socket's port.
      sendto(echo, buf, n, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  std::vector<char> packet(kPacket, 'p');
  char buf[2048];
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      sendto(ping, packet.data(), packet.size(), 0,
             reinterpret_cast<sockaddr*>(&echo_addr), sizeof(echo_addr));
      recv(ping, buf, sizeof(buf), 0);
    }
  }
  // Must be set before the wake-up packet: otherwise the echo thread could handle that packet,
  // still see false and block in recvfrom again.
  stop = true;
  // Unblock the echo thread's recvfrom.
  sendto(ping, packet.data(), 1, 0, reinterpret_cast<sockaddr*>(&echo_addr),
         sizeof(echo_addr));
  echo_thread.join();
  close(ping);
  close(echo);
  state.SetItemsProcessed(state.iterations() * kRoundTrips * 2);
}
BENCHMARK(BM_Blocking_UdpPingPong)->UseRealTime();

}  // namespace
