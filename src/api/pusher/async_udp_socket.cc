#include "api/pusher/async_udp_socket.h"

#include <errno.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <utility>
#include <vector>

#include "base/rtc_base/asyncsocket.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/physicalsocketserver.h"
#include "base/rtc_base/sigslot.h"
#include "base/rtc_base/socketaddress.h"
#include "base/rtc_base/thread.h"

namespace {

class ServerUdpSocket : public AsyncUdpSocket, public sigslot::has_slots<> {
 public:
  ServerUdpSocket(AsyncUdpSocketDelegate* delegate, const std::string& label)
      : delegate_(delegate),
        thread_(std::make_unique<rtc::PhysicalSocketServer>()) {
    thread_.SetName(label, nullptr);
    thread_.Start();
  }

  ~ServerUdpSocket() override {
    thread_.Invoke<void>(RTC_FROM_HERE, [this] {
      if (socket_) {
        socket_->SignalReadEvent.disconnect(this);
        socket_->Close();
        socket_.reset();
      }
    });
    thread_.Stop();
  }

  void sendData(const uint8_t* data,
                size_t size,
                const std::string& host,
                int port,
                double /*timeout_s*/,
                long tag) override {
    // A datagram leaves at once or fails; there is no send queue to time out.
    std::vector<uint8_t> bytes(data, data + size);
    thread_.Invoke<void>(RTC_FROM_HERE, [&] {
      rtc::SocketAddress to(host, port);
      if (!Open(to.family())) {
        delegate_->udpSocketDidNotSendData(tag, errno);
        return;
      }
      delegate_->udpSocketWillSendData(tag);
      const int sent = socket_->SendTo(bytes.data(), bytes.size(), to);
      if (sent == static_cast<int>(bytes.size()))
        delegate_->udpSocketDidSendData(tag);
      else
        delegate_->udpSocketDidNotSendData(tag, socket_->GetError());
    });
  }

  int64_t receivedAtUtcMicros() const override { return received_at_us_; }

  bool beginReceiving() override {
    return thread_.Invoke<bool>(RTC_FROM_HERE, [this] {
      receiving_ = true;
      // A reply can beat the call that starts receiving.
      std::vector<Datagram> held;
      held.swap(held_);
      for (const Datagram& d : held) {
        received_at_us_ = d.received_at_us;
        delegate_->udpSocketDidReceiveData(d.bytes.data(), d.bytes.size(),
                                           d.host, d.port);
      }
      received_at_us_ = -1;
      return socket_ != nullptr;
    });
  }

 private:
  // Opens the socket for the family of the first address it talks to.
  bool Open(int family) {
    if (socket_)
      return true;
    socket_.reset(
        thread_.socketserver()->CreateAsyncSocket(family, SOCK_DGRAM));
    if (!socket_)
      return false;
    socket_->SignalReadEvent.connect(this, &ServerUdpSocket::OnRead);
    // The kernel stamps each datagram it receives, read back with
    // SIOCGSTAMP; a reply's wait for this thread stays out of its timing.
    // The first SIOCGSTAMP turns the stamps on (it fails with ENOENT, no
    // datagram yet). SO_TIMESTAMP must stay off: with it the stamp goes
    // only to a control message, which recvfrom drops, and SIOCGSTAMP
    // fails for every datagram.
    if (auto* d = dynamic_cast<rtc::Dispatcher*>(socket_.get())) {
      timeval tv;
      timestamps_ =
          ioctl(d->GetDescriptor(), SIOCGSTAMP, &tv) == 0 || errno == ENOENT;
    }
    return true;
  }

  void OnRead(rtc::AsyncSocket* socket) {
    uint8_t buffer[1500];
    rtc::SocketAddress from;
    int64_t timestamp = 0;
    const int n = socket->RecvFrom(buffer, sizeof(buffer), &from, &timestamp);
    if (n < 0)
      return;
    const int64_t received_at_us = KernelStamp(socket);
    if (!receiving_) {
      if (held_.size() < kMaxHeld)
        held_.push_back({std::vector<uint8_t>(buffer, buffer + n),
                         from.ipaddr().ToString(), from.port(),
                         received_at_us});
      return;
    }
    received_at_us_ = received_at_us;
    delegate_->udpSocketDidReceiveData(buffer, static_cast<size_t>(n),
                                       from.ipaddr().ToString(), from.port());
    received_at_us_ = -1;
  }

  // The receive time of the datagram just read; -1 when unknown.
  int64_t KernelStamp(rtc::AsyncSocket* socket) const {
    auto* d = timestamps_ ? dynamic_cast<rtc::Dispatcher*>(socket) : nullptr;
    timeval tv;
    if (!d || ioctl(d->GetDescriptor(), SIOCGSTAMP, &tv) != 0)
      return -1;
    return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
  }

  struct Datagram {
    std::vector<uint8_t> bytes;
    std::string host;
    int port;
    int64_t received_at_us;
  };
  static constexpr size_t kMaxHeld = 16;

  AsyncUdpSocketDelegate* const delegate_;
  rtc::Thread thread_;
  std::unique_ptr<rtc::AsyncSocket> socket_;  // on thread_
  bool receiving_ = false;                    // on thread_
  bool timestamps_ = false;                   // on thread_
  int64_t received_at_us_ = -1;               // on thread_, while delivering
  std::vector<Datagram> held_;  // on thread_, until receiving begins
};

}  // namespace

std::unique_ptr<AsyncUdpSocket> AsyncUdpSocket::Create(
    AsyncUdpSocketDelegate* delegate,
    const std::string& label) {
  return std::make_unique<ServerUdpSocket>(delegate, label);
}
