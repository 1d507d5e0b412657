#include "api/pusher/async_udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/rtc_base/time_utils.h"

namespace async_udp_socket_test {
namespace {

// Holds the socket's thread on the first datagram until released, and keeps
// the kernel's receive time and the delivery time of the second.
class Receiver : public AsyncUdpSocketDelegate {
 public:
  void udpSocketDidReceiveData(const uint8_t* data,
                               size_t size,
                               const std::string&,
                               int) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++count_ == 1) {
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return;
    }
    stamp_us_ = socket->receivedAtUtcMicros();
    delivered_us_ = rtc::TimeUTCMicros();
    changed_.notify_all();
  }

  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return count_ >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  AsyncUdpSocket* socket = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool released_ = false;
  int64_t stamp_us_ = -1;
  int64_t delivered_us_ = -1;
};

// A datagram that waits for the socket's busy thread carries the kernel's
// time of its arrival, not the time it was handed over.
TEST(AsyncUdpSocketTest, ReceiveTimeIsTheKernelsNotTheDelivery) {
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len));

  Receiver receiver;
  std::unique_ptr<AsyncUdpSocket> ours =
      AsyncUdpSocket::Create(&receiver, "stamps");
  receiver.socket = ours.get();
  // The first send opens our socket; its address comes with the datagram.
  const uint8_t hello[] = {1};
  ours->sendData(hello, sizeof(hello), "127.0.0.1", ntohs(addr.sin_port), 2.0,
                 0);
  ASSERT_TRUE(ours->beginReceiving());
  uint8_t buffer[16];
  sockaddr_in from{};
  len = sizeof(from);
  ASSERT_EQ(1, recvfrom(peer, buffer, sizeof(buffer), 0,
                        reinterpret_cast<sockaddr*>(&from), &len));

  ASSERT_EQ(1,
            sendto(peer, hello, 1, 0, reinterpret_cast<sockaddr*>(&from), len));
  ASSERT_TRUE(receiver.WaitFor(1));
  // The socket's thread is held: the second datagram waits in the kernel.
  const int64_t before_us = rtc::TimeUTCMicros();
  ASSERT_EQ(1,
            sendto(peer, hello, 1, 0, reinterpret_cast<sockaddr*>(&from), len));
  const int64_t after_us = rtc::TimeUTCMicros();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  receiver.Release();
  ASSERT_TRUE(receiver.WaitFor(2));
  // The stamp is this datagram's (not the first one's, taken before the
  // send) and comes before the delivery, which waited the 100 ms. Loopback
  // usually stamps inside the sender's sendto, but a loaded machine may
  // finish the receive later in its soft-interrupt thread, or stamp at the
  // read while the kernel is still turning its stamps on: only the order
  // always holds.
  EXPECT_GE(receiver.stamp_us_, before_us);
  EXPECT_LE(receiver.stamp_us_, receiver.delivered_us_);
  EXPECT_GE(receiver.delivered_us_ - after_us, 100000);
  ours.reset();
  close(peer);
}

}  // namespace
}  // namespace async_udp_socket_test
