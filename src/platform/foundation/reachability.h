// Stand-in for the platform's network reachability monitor, in the shape of
// the calls the pusher makes: a monitor for the internet connection, its
// current status, and a notifier that posts kReachabilityChangedNotification
// (sender: the monitor) on the default notification centre when the status
// changes.
//
// The status comes from the host's default route: none is "not reachable",
// one through a wireless WAN interface ("ww...", "rmnet...") is WWAN, any
// other is WiFi. The notifier listens to the kernel's route and link
// changes over netlink and posts from its own thread.
//
//   auto r = platform::Reachability::reachabilityForInternetConnection();
//   r->startNotifier();
//   if (r->currentReachabilityStatus() == platform::kNotReachable) ...
//   r->stopNotifier();   // also in the destructor
//
// Tests set the status of every monitor with SetStatusForTesting, which
// posts the change notification of each started monitor on the caller's
// thread and returns after the observers ran.
#ifndef PLATFORM_FOUNDATION_REACHABILITY_H_
#define PLATFORM_FOUNDATION_REACHABILITY_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

enum NetworkStatus : int {
  kNotReachable = 0,
  kReachableViaWiFi = 1,
  kReachableViaWWAN = 2,
};

inline constexpr char kReachabilityChangedNotification[] =
    "kNetworkReachabilityChangedNotification";

// The cellular radio's access technology, as the telephony information
// names it ("CTRadioAccessTechnologyLTE", ...). There is no modem interface
// on this host: the value is whatever was set, empty by default.
std::string CurrentRadioAccessTechnology();
void SetCurrentRadioAccessTechnology(std::string technology);

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // True once the notifier runs (also when it already ran).
  bool startNotifier();
  // Returns after the notifier thread ended; no notification follows.
  void stopNotifier();
  NetworkStatus currentReachabilityStatus() const;

  // Every monitor reports `status` from now on (nullopt: the host's route
  // again); started monitors whose status changes post their notification.
  static void SetStatusForTesting(std::optional<NetworkStatus> status);
  // The status the host's routing tables give now.
  static NetworkStatus HostStatus();

 private:
  Reachability() = default;
  // `detached`: set when the notifier was stopped from its own thread, which
  // then closes the wake descriptor itself.
  void NotifierLoop(int netlink_fd,
                    int wake_fd,
                    std::shared_ptr<std::atomic<bool>> detached);
  // Posts when the status differs from the last one posted.
  void PostIfChanged();

  mutable std::mutex mutex_;
  std::thread notifier_;                                  // guarded by mutex_
  std::shared_ptr<std::atomic<bool>> notifier_detached_;  // guarded by mutex_
  int wake_fd_ = -1;                                      // guarded by mutex_
  bool started_ = false;                                  // guarded by mutex_
  NetworkStatus last_posted_ = kNotReachable;             // guarded by mutex_
  // Serialises posts, so observers see changes in order; recursive, since
  // an observer may stop the notifier.
  std::recursive_mutex post_mutex_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_REACHABILITY_H_
