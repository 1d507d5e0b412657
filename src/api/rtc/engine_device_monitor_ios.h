// The RTC engine's device layer: the network monitor (reachability and the
// kind of network), the system monitor (foreground/background and the audio
// route) and the hardware description. Nothing in the SDK registers a
// monitor today; an engine that does gets its monitors called in address
// order, under a recursive lock that a monitor may re-enter (to remove
// itself, for one).
//
//   auto reach = std::make_shared<Zeph_RTC_Reachability>();
//   reach->setMonitor(&my_network_monitor);
//   reach->startNotification();   // route changes now reach the monitor
//   ...
//   reach->stopNotification();
#ifndef API_RTC_ENGINE_DEVICE_MONITOR_IOS_H_
#define API_RTC_ENGINE_DEVICE_MONITOR_IOS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "base/rtc_base/critical_section.h"
#include "platform/audio/audio_session.h"

namespace platform {
class Reachability;
}

namespace ZephRTCSdk {

// What the engine's network monitor is told.
class DeviceMonitor {
 public:
  virtual ~DeviceMonitor() = default;
  virtual void OnNetworkStateChanged(bool lost) = 0;
  virtual void OnNetworkTypeChanged(int type) = 0;
};

// What the engine's application-state monitor is told.
class ZephEngineDeviceMonitorIOS {
 public:
  virtual ~ZephEngineDeviceMonitorIOS() = default;
  virtual void OnApplicationStateChanged(bool background) = 0;
};

}  // namespace ZephRTCSdk

// The code handed to network monitors for a network-type text: "no
// network" 0, "Wifi" 2, else the first of "2G" 3, "3G" 5, "4G" 4, "5G" 6
// the text contains, else 0.
int ZephNetworkTypeCode(const std::string& text);

// The radio access technology names of the telephony information, in the
// order they are tested.
extern const char* const kZephRadioAccessTechnologies[13];

class Zeph_RTC_Reachability
    : public std::enable_shared_from_this<Zeph_RTC_Reachability> {
 public:
  Zeph_RTC_Reachability();
  ~Zeph_RTC_Reachability();
  Zeph_RTC_Reachability(const Zeph_RTC_Reachability&) = delete;
  Zeph_RTC_Reachability& operator=(const Zeph_RTC_Reachability&) = delete;

  void setMonitor(ZephRTCSdk::DeviceMonitor* monitor);
  // The number of monitors left.
  unsigned removeMonitor(ZephRTCSdk::DeviceMonitor* monitor);
  unsigned getMonitorCount() const;

  void startNotification();
  void stopNotification();
  // Tells every monitor (lost, then the type code) when `reachability` is
  // the monitor kept by startNotification; any other is ignored.
  void updateInterfaceWithReachability(const void* reachability);

  // 0 not reachable, 1 Wi-Fi, 2 cellular (this class's own numbering).
  static int networkStatus();
  static std::string getNetwrokType();

  // The kept reachability monitor (null when not started).
  std::shared_ptr<platform::Reachability> reachability() const;

 private:
  mutable rtc::CriticalSection crit_;
  std::set<ZephRTCSdk::DeviceMonitor*> monitors_;  // guarded by crit_
  mutable std::mutex reach_mutex_;
  std::shared_ptr<platform::Reachability> reachability_;  // reach_mutex_
};

class ZephEngineSystemMonitor
    : public std::enable_shared_from_this<ZephEngineSystemMonitor> {
 public:
  static std::shared_ptr<ZephEngineSystemMonitor> init();
  ~ZephEngineSystemMonitor();
  ZephEngineSystemMonitor(const ZephEngineSystemMonitor&) = delete;
  ZephEngineSystemMonitor& operator=(const ZephEngineSystemMonitor&) = delete;

  unsigned getMonitorCount() const;
  void setMonitor(ZephRTCSdk::ZephEngineDeviceMonitorIOS* monitor);
  unsigned removeMonitor(ZephRTCSdk::ZephEngineDeviceMonitorIOS* monitor);

  void registBackgroundNotification();
  void unRegistBackgroundNotification();
  void registAudioSessionRouteChangeNotification();
  void unRegistAudioSessionRouteChangeNotification();

  void applicationWillBecomeActive();
  void applicationWillResignActive();
  // A route change whose previous route was `previous`.
  void audioSessionRouteChanged(const platform::AudioSessionRoute& previous);

  static int GetRouteTypeFromRouteDescription(
      const platform::AudioSessionRoute& route);

  int lastAudioRouteType() const;
  void setLastAudioRouteType(int type);

  // Tests: the route-change follow-ups that ran on the main queue.
  int routeFollowUpsForTesting() const { return route_follow_ups_; }

 private:
  class RouteObserver;
  ZephEngineSystemMonitor();
  void TellMonitors(bool background);

  mutable rtc::CriticalSection crit_;
  // guarded by crit_
  std::set<ZephRTCSdk::ZephEngineDeviceMonitorIOS*> monitors_;
  std::atomic<int> last_audio_route_type_{0};
  std::atomic<int> route_follow_ups_{0};
  std::mutex route_mutex_;
  std::unique_ptr<RouteObserver> route_observer_;  // route_mutex_
};

using ZephHWInfoValue = std::variant<std::string, int64_t, double, bool>;
using ZephHWInfoDictionary = std::map<std::string, ZephHWInfoValue>;

class ZephEngineHWInfo {
 public:
  // Pretty-printed JSON; "" when a value cannot be written (a non-finite
  // number, text that is not UTF-8).
  static std::string covertJsonString(const ZephHWInfoDictionary& dict);
  static std::string getDeviceName();
  static std::string getDeviceModelName();
  static std::string getOSVersion();
  static std::string getOSName();
  static std::string getPhysicalMemory();
  static std::string getCPUTypeInfo();
  static ZephHWInfoDictionary getPlatformInfoDictionary();
  static std::string getPlatformInfo();
  static bool getAudioPermissionInfo();
};

#endif  // API_RTC_ENGINE_DEVICE_MONITOR_IOS_H_
