// SNTP reply handling: one datagram decoded, checked and folded into the
// association's filter (with the query that makes it expected), beside a
// bare sendto/recvfrom of a 48-byte datagram on loopback. The figure is the
// ratio: the reply's handling should cost little next to receiving it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "api/pusher/network_clock.h"
#include "api/pusher/ntp_time.h"
#include "benchmark/benchmark.h"

namespace sntp_bench {

// Keeps the last request; nothing leaves the process.
class LastRequestSocket : public AsyncUdpSocket {
 public:
  explicit LastRequestSocket(SntpPacket* last) : last_(last) {}
  void sendData(const uint8_t* data,
                size_t size,
                const std::string&,
                int,
                double,
                long) override {
    std::copy(data, data + std::min(size, last_->size()), last_->begin());
  }
  bool beginReceiving() override { return true; }

 private:
  SntpPacket* last_;
};

void PutTime(SntpPacket& p, size_t at, uint32_t whole, uint32_t fract) {
  const uint32_t w[2] = {whole, fract};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 4; ++i)
      p[at + 4 * k + i] = static_cast<uint8_t>(w[k] >> (24 - 8 * i));
}

// A stratum-2 reply to `request`, the server 10 ms after its transmit time.
SntpPacket ReplyTo(const SntpPacket& request) {
  SntpPacket p{};
  p[0] = (4 << 3) | 4;
  p[1] = 2;
  uint32_t whole = 0, fract = 0;
  for (int i = 0; i < 4; ++i) {
    whole = (whole << 8) | request[40 + i];
    fract = (fract << 8) | request[44 + i];
  }
  const uint64_t t = ((uint64_t{whole} << 32) | fract) + (1ull << 32) / 100;
  PutTime(p, 16, whole - 10, 0);
  PutTime(p, 24, whole, fract);
  PutTime(p, 32, static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t));
  PutTime(p, 40, static_cast<uint32_t>(t >> 32), static_cast<uint32_t>(t));
  return p;
}

void BM_Sntp_QueryAndReply(benchmark::State& state) {
  SntpPacket last{};
  NtpClockEnvironment env;
  env.socket_factory = [&last](AsyncUdpSocketDelegate*, const std::string&) {
    return std::make_unique<LastRequestSocket>(&last);
  };
  env.random = [] { return 0u; };
  auto association =
      std::make_shared<NetAssociation>("127.0.0.1", 123, std::move(env));
  association->enable();
  for (auto _ : state) {
    association->queryTimeServer();
    const SntpPacket reply = ReplyTo(last);
    association->udpSocketDidReceiveData(reply.data(), reply.size(),
                                         "127.0.0.1", 123);
  }
  if (!association->active())
    state.SkipWithError("the replies were not taken");
}
BENCHMARK(BM_Sntp_QueryAndReply);

void BM_Sntp_LoopbackRecvfrom(benchmark::State& state) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  uint8_t out[48] = {0x23};
  uint8_t in[1500];
  for (auto _ : state) {
    sendto(tx, out, sizeof(out), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    benchmark::DoNotOptimize(recvfrom(
        rx, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &from_len));
  }
  close(rx);
  close(tx);
}
BENCHMARK(BM_Sntp_LoopbackRecvfrom);

}  // namespace sntp_bench
