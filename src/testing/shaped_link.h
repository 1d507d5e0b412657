// A real bottleneck between two network namespaces, for tests that run a
// sender and a receiver over real UDP or TCP across a shaped link. Made
// inside the private namespaces of testing/netns.h (a test that
// RunTestInNetns runs), where the test is root of its user namespace:
//
//   near namespace (the test's)          far namespace (`unshare -n`)
//   10.55.0.1 shp0 --[tbf rate R]-->  shp1 10.55.0.2  [lossy_relay.py]
//
// The kernel here has no netem: one-way delay, loss and reordering come
// from test/servers/lossy_relay.py run in the far namespace, never from a
// qdisc. Only the near end is shaped: traffic back is not.
//
//   test::ShapedLink link;
//   std::string error;
//   ASSERT_TRUE(link.Build({1000000}, &error)) << error;
//   uint16_t port;
//   const int rx = link.OpenUdp(/*far=*/true, &port);
//   ... send to 10.55.0.2:port from a socket made here ...
//   const test::QdiscCounters c = link.ReadQdisc();   // sent, dropped
//
// Has no test-framework dependency so that benchmarks can use it too.
#ifndef TESTING_SHAPED_LINK_H_
#define TESTING_SHAPED_LINK_H_

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/python_peer.h"

namespace test {

struct ShapedLinkConfig {
  int64_t rate_bps = 1000000;
  int burst_bytes = 3000;
  int latency_ms = 100;  // tbf's queue limit, as time at the rate
};

// The tbf's own counters (`tc -s qdisc`).
struct QdiscCounters {
  bool valid = false;
  int64_t sent_bytes = 0;
  int64_t sent_packets = 0;
  int64_t dropped = 0;
  int64_t overlimits = 0;
  int64_t backlog_bytes = 0;
};

class ShapedLink {
 public:
  static constexpr char kNearAddress[] = "10.55.0.1";
  static constexpr char kFarAddress[] = "10.55.0.2";
  static constexpr char kNearDevice[] = "shp0";

  // Empty when the programs the link needs are installed, else which are
  // missing (a skip or failure message).
  static std::string MissingReason();

  ShapedLink() = default;
  // Ends the relays and the far namespace and deletes the veth pair.
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // Makes the far namespace, the veth pair with its addresses and the tbf
  // on the near end. False, with the failing step in `error`, when any
  // step fails (outside a private user namespace every step does).
  bool Build(const ShapedLinkConfig& config, std::string* error);

  // Runs `fn` on a thread that has entered the far namespace, and waits
  // for it: sockets it opens and programs it starts belong there.
  bool InFar(const std::function<void()>& fn);

  // A UDP socket bound to the near or far address on a free port (written
  // to `port`), with room for bursts; -1 on failure.
  int OpenUdp(bool far, uint16_t* port);

  // Starts lossy_relay.py in the far namespace, listening on `listen_host`
  // and forwarding to `to` ("host:port") with `options` (its --drop-rate,
  // --delay-ms, ...). Returns the port it listens on, 0 on failure. It
  // runs until the link goes.
  int StartRelay(const std::string& listen_host,
                 const std::string& to,
                 const std::vector<std::string>& options);

  // The tbf's counters now (valid false when `tc` could not be read).
  QdiscCounters ReadQdisc() const;

  // Stops the near end from handing the qdisc segments larger than one
  // packet (TCP's segmentation offloads), so that the tbf and a TCP
  // sender's figures count wire packets. False, with why in `error`, when
  // the kernel refuses.
  bool LimitSegmentation(std::string* error);

  int64_t rate_bps() const { return config_.rate_bps; }

 private:
  ShapedLinkConfig config_;
  pid_t holder_ = -1;  // `unshare -n sleep`: keeps the far namespace
  int far_ns_ = -1;
  bool veth_made_ = false;
  std::vector<std::unique_ptr<PythonPeer>> relays_;
};

}  // namespace test

#endif  // TESTING_SHAPED_LINK_H_
