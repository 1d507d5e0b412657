// Asynchronous UDP for the network clock: a socket with a delegate and its
// own serial thread (the socket's queue). Sends go out with a time-out and a
// tag; once receiving has begun, every datagram is handed to the delegate
// on that thread together with its source address.
//
//   auto socket = AsyncUdpSocket::Create(this, "10.0.0.1");
//   socket->sendData(bytes, size, "10.0.0.1", 123, 2.0, 0);
//   socket->beginReceiving();
#ifndef API_PUSHER_ASYNC_UDP_SOCKET_H_
#define API_PUSHER_ASYNC_UDP_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

class AsyncUdpSocketDelegate {
 public:
  virtual ~AsyncUdpSocketDelegate() = default;
  // `host` is the numeric address text, as getaddrinfo lists it.
  virtual void udpSocketDidReceiveData(const uint8_t* data,
                                       size_t size,
                                       const std::string& host,
                                       int port) = 0;
  // Right before the datagram of `tag` is handed to the kernel, on the
  // socket's thread.
  virtual void udpSocketWillSendData(long /*tag*/) {}
  virtual void udpSocketDidSendData(long /*tag*/) {}
  virtual void udpSocketDidNotSendData(long /*tag*/, int /*error*/) {}
  virtual void udpSocketDidClose(int /*error*/) {}
};

class AsyncUdpSocket {
 public:
  // The production socket over the base socket server. `label` names the
  // socket's thread. The delegate must outlive the socket.
  static std::unique_ptr<AsyncUdpSocket> Create(
      AsyncUdpSocketDelegate* delegate,
      const std::string& label);

  // Stops delivery: no delegate call runs once the destructor returns.
  virtual ~AsyncUdpSocket() = default;
  virtual void sendData(const uint8_t* data,
                        size_t size,
                        const std::string& host,
                        int port,
                        double timeout_s,
                        long tag) = 0;
  // Starts continuous receiving; false when the socket could not be opened.
  virtual bool beginReceiving() = 0;
  // Inside udpSocketDidReceiveData: when the kernel received the datagram
  // (UTC microseconds), which a busy machine may hand over much later;
  // -1 when unknown.
  virtual int64_t receivedAtUtcMicros() const { return -1; }
};

using AsyncUdpSocketFactory =
    std::function<std::unique_ptr<AsyncUdpSocket>(AsyncUdpSocketDelegate*,
                                                  const std::string& label)>;

#endif  // API_PUSHER_ASYNC_UDP_SOCKET_H_
