// A network peer that is not our code: a small python3 server on a loopback
// address, started and stopped by the test. It offers
// - a TCP echo port (echoes until the client closes),
// - a TCP port that echoes the first `close_after_bytes` bytes and then
//   closes the connection,
// - a UDP echo port.
//
//   auto peer = test::EchoPeer::Start("127.0.0.1");
//   ASSERT_TRUE(peer) << "python3 is missing";
//   Connect(peer->host(), peer->tcp_echo_port());
#ifndef TESTING_ECHO_PEER_H_
#define TESTING_ECHO_PEER_H_

#include <memory>
#include <string>

#include "testing/python_peer.h"

namespace test {

class EchoPeer {
 public:
  // Whether a python3 interpreter is installed.
  static bool Available();
  // Null when python3 cannot be run or the peer does not come up within a
  // few seconds (for example no IPv6 on the host).
  static std::unique_ptr<EchoPeer> Start(const std::string& host = "127.0.0.1",
                                         int close_after_bytes = 1000);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  const std::string& host() const { return host_; }
  int tcp_echo_port() const { return tcp_echo_port_; }
  int tcp_close_port() const { return tcp_close_port_; }
  int udp_echo_port() const { return udp_echo_port_; }
  int close_after_bytes() const { return close_after_bytes_; }

  // Ends the peer and waits for it; also done by the destructor.
  void Stop();

 private:
  EchoPeer() = default;

  std::string host_;
  int close_after_bytes_ = 0;
  int tcp_echo_port_ = 0;
  int tcp_close_port_ = 0;
  int udp_echo_port_ = 0;
  PythonPeer python_;
};

}  // namespace test

#endif  // TESTING_ECHO_PEER_H_
