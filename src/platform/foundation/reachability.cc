/*
 * Derives a network status from the interface of the host's default route and posts a notification
 * when that status changes. startNotifier records the current status and starts a thread in
 * NotifierLoop, which sleeps in poll until netlink or the wake descriptor fires; on a netlink
 * message PostIfChanged compares a fresh status with last_posted_. SetStatusForTesting uses the
 * same comparison on its caller's thread. Where locks nest, post_mutex_ comes before mutex_, and
 * mutex_ before g_reach_registry_mutex.
 */
#include "platform/foundation/reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"

namespace platform {
namespace {

std::mutex g_reach_registry_mutex;
// Started monitors, for SetStatusForTesting.
std::vector<std::weak_ptr<Reachability>>& ReachRegistry() {
  static auto* registry = new std::vector<std::weak_ptr<Reachability>>();
  return *registry;
}
std::optional<NetworkStatus> g_reach_override;  // g_reach_registry_mutex

NetworkStatus ReachStatusOfInterface(const std::string& name) {
  // With position 0, rfind is a prefix test: "wwan0" gives WWAN, while "wlan0" and "eth0" fall
  // through to WiFi.
  if (name.rfind("ww", 0) == 0 || name.rfind("rmnet", 0) == 0)
    return kReachableViaWWAN;
  return kReachableViaWiFi;
}

// The interface of the first default route in a /proc route table, or "".
std::string ReachDefaultInterfaceV4() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest;
    // The table gives addresses in hexadecimal, so a default destination reads as eight zeros.
    if (f >> iface >> dest && dest == "00000000" && iface != "lo")
      return iface;
  }
  return "";
}
std::string ReachDefaultInterfaceV6() {
  std::ifstream in("/proc/net/ipv6_route");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    // Seven fields lie between the prefix length and the interface name, which is the tenth
    // column; a line that ends early leaves iface empty and is passed over below.
    std::string dest, dest_len, fields[7], iface;
    f >> dest >> dest_len;
    for (auto& x : fields)
      f >> x;
    f >> iface;
    if (dest == std::string(32, '0') && dest_len == "00" && !iface.empty() &&
        iface != "lo") {
      return iface;
    }
  }
  return "";
}

std::string& ReachRadioTechnology() {  // g_reach_registry_mutex
  static auto* technology = new std::string();
  return *technology;
}

}  // namespace

std::string CurrentRadioAccessTechnology() {
  std::lock_guard<std::mutex> lock(g_reach_registry_mutex);
  return ReachRadioTechnology();
}

void SetCurrentRadioAccessTechnology(std::string technology) {
  std::lock_guard<std::mutex> lock(g_reach_registry_mutex);
  ReachRadioTechnology() = std::move(technology);
}

std::shared_ptr<Reachability>
Reachability::reachabilityForInternetConnection() {
  return std::shared_ptr<Reachability>(new Reachability());
}

Reachability::~Reachability() {
  stopNotifier();
}

NetworkStatus Reachability::HostStatus() {
  std::string iface = ReachDefaultInterfaceV4();
  // IPv6 counts only when no IPv4 default exists: with eth0 on IPv4 and wwan0 on IPv6 the answer
  // is WiFi.
  if (iface.empty())
    iface = ReachDefaultInterfaceV6();
  return iface.empty() ? kNotReachable : ReachStatusOfInterface(iface);
}

NetworkStatus Reachability::currentReachabilityStatus() const {
  {
    std::lock_guard<std::mutex> lock(g_reach_registry_mutex);
    if (g_reach_override)
      return *g_reach_override;
  }
  return HostStatus();
}

bool Reachability::startNotifier() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_)
    return true;
  // The status at the start is the baseline and is not posted. mutex_ is held here, so
  // currentReachabilityStatus must not take it.
  last_posted_ = currentReachabilityStatus();
  // The kernel's route and link changes wake the notifier; without netlink
  // (a sandbox) only the test override posts.
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl >= 0) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(nl, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(nl);
      nl = -1;
    }
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    if (nl >= 0)
      close(nl);
    return false;
  }
  started_ = true;
  // Each run gets its own flag, shared with the thread, which can still read it after the monitor
  // is gone.
  notifier_detached_ = std::make_shared<std::atomic<bool>>(false);
  notifier_ = std::thread(&Reachability::NotifierLoop, this, nl, wake_fd_,
                          notifier_detached_);
  std::lock_guard<std::mutex> reg(g_reach_registry_mutex);
  auto& r = ReachRegistry();
  // Stopping removes no entry, so a monitor started again is listed twice; the second visit in
  // SetStatusForTesting then finds the status equal to last_posted_ and posts nothing.
  r.erase(std::remove_if(r.begin(), r.end(),
                         [](const auto& w) { return w.expired(); }),
          r.end());
  r.push_back(weak_from_this());
  return true;
}

void Reachability::stopNotifier() {
  std::thread notifier;
  std::shared_ptr<std::atomic<bool>> detached;
  int wake = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_)
      return;
    started_ = false;
    // Moved out under the lock but joined after it: the notifier may be waiting for mutex_ in
    // PostIfChanged, and joining with the lock held would deadlock. With started_ already false,
    // that call returns without posting.
    notifier = std::move(notifier_);
    detached = std::move(notifier_detached_);
    wake = wake_fd_;
    wake_fd_ = -1;
  }
  // From a handler on the notifier's own thread (one that dropped the last
  // reference, say) it cannot be joined: it ends by itself once the handler
  // returns, and closes the wake descriptor itself.
  const bool own_thread = notifier.get_id() == std::this_thread::get_id();
  if (own_thread)
    *detached = true;
  const uint64_t one = 1;
  (void)!write(wake, &one, sizeof(one));
  if (own_thread) {
    notifier.detach();
  } else {
    if (notifier.joinable())
      notifier.join();
    close(wake);
  }
  // A test post running now finishes before this returns.
  std::lock_guard<std::recursive_mutex> post(post_mutex_);
}

void Reachability::NotifierLoop(int netlink_fd,
                                int wake_fd,
                                std::shared_ptr<std::atomic<bool>> detached) {
  pthread_setname_np(pthread_self(), "reachability");
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {netlink_fd, POLLIN, 0}};
  const nfds_t count = netlink_fd >= 0 ? 2 : 1;
  char buf[8192];
  for (;;) {
    if (poll(fds, count, -1) < 0)
      continue;
    if (fds[0].revents)
      break;
    if (count == 2 && (fds[1].revents & POLLIN)) {
      // The messages only say that something changed; the tables tell what.
      (void)!recv(netlink_fd, buf, sizeof(buf), MSG_DONTWAIT);
      // The monitor may be gone when this returns. The loop then goes on with its arguments and
      // locals alone, so it must not touch members.
      PostIfChanged();
    }
  }
  if (netlink_fd >= 0)
    close(netlink_fd);
  if (*detached)
    close(wake_fd);
}

void Reachability::PostIfChanged() {
  // Held across the post: a handler may drop the last reference, and the
  // monitor then goes after the post's lock, here.
  const std::shared_ptr<Reachability> self = weak_from_this().lock();
  // Null once the destructor has begun, since no shared owner is left.
  if (!self)
    return;
  std::lock_guard<std::recursive_mutex> post(post_mutex_);
  const NetworkStatus now = currentReachabilityStatus();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the endpoints count: a change from WiFi to WWAN and back between two checks posts
    // nothing.
    if (!started_ || now == last_posted_)
      return;
    last_posted_ = now;
  }
  NSNotificationCenter::defaultCenter()->postNotificationName(
      kReachabilityChangedNotification, this);
}

void Reachability::SetStatusForTesting(std::optional<NetworkStatus> status) {
  // Strong references are gathered under the registry lock and used after it, because
  // PostIfChanged takes that same lock through currentReachabilityStatus.
  std::vector<std::shared_ptr<Reachability>> started;
  {
    std::lock_guard<std::mutex> lock(g_reach_registry_mutex);
    g_reach_override = status;
    for (const auto& w : ReachRegistry())
      if (auto r = w.lock())
        started.push_back(std::move(r));
  }
  for (const auto& r : started)
    r->PostIfChanged();
}

}  // namespace platform
