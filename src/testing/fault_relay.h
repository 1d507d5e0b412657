// A TCP relay on 127.0.0.1 in front of a local server that breaks the first
// connection on request, the way links break in the field: a reset, a link
// that goes dark (nothing passes either way, nothing is closed, as when a
// NAT forgets the flow or a radio path dies), a server that stops reading
// the client while still talking to it, or a server that sends garbage.
// Later connections pass untouched, so a client that reconnects recovers.
//
// The relay reads the client through a small receive buffer and holds at
// most one chunk itself, so that what it stops taking stays unacknowledged
// in the client's socket, as it would on a dead link. When the client gives
// up a darkened connection, the relay closes the server's side too, unless
// it was started with FarSide::kHeld: then the server's side stays open,
// as over a real network, where the server learns of the dead peer only
// through its own time-outs (and may refuse a new publish meanwhile).
// No test-framework dependency, so that benchmarks and tools can use it.
//
//   auto relay = test::FaultRelay::Start(server->port());
//   Publish("rtmp://127.0.0.1:" + std::to_string(relay->port()) + "/live/s");
//   relay->Inject(test::FaultRelay::Fault::kDark);  // first connection
//   relay->Lift();                                  // a pause ends
#ifndef TESTING_FAULT_RELAY_H_
#define TESTING_FAULT_RELAY_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test {

class FaultRelay {
 public:
  enum class Fault {
    kNone,
    kReset,          // the client's side is reset, the server's closed
    kDark,           // nothing passes either way; nothing is closed
    kStoppedReader,  // the client is no longer read; the server still heard
    kGarbage,        // random bytes reach the client among the server's
  };

  // What the server's side of a faulted connection sees when the client
  // gives it up.
  enum class FarSide {
    kClosed,  // closed with the client's
    kHeld,    // open until the server closes it (or the relay ends)
  };

  // Listens on a free loopback port and relays every connection to
  // 127.0.0.1:`upstream_port`. Null when the listening socket cannot be
  // made.
  static std::unique_ptr<FaultRelay> Start(int upstream_port,
                                           FarSide far = FarSide::kClosed);
  // Closes every connection.
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Puts `fault` on the first connection from now on (it takes effect
  // within a few milliseconds); later connections are never touched.
  void Inject(Fault fault);
  // Ends a dark link or a stopped reader: the first connection passes
  // again, as after a short outage.
  void Lift();
  // With FarSide::kHeld: times the server closed a held side, having
  // found the peer dead on its own.
  int server_drops() const { return server_drops_.load(); }

 private:
  struct Connection;
  FaultRelay() = default;
  void AcceptLoop();
  void Relay(Connection* c, bool first);
  // Keeps the server's side of a given-up connection open until the
  // server closes it, reading and discarding what it still says.
  void Hold(int server);

  int upstream_port_ = 0;
  FarSide far_ = FarSide::kClosed;
  std::atomic<int> server_drops_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<int> garbage_sent_{0};

  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test

#endif  // TESTING_FAULT_RELAY_H_
