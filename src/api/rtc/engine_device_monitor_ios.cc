/*
 * Turns platform events into calls on registered monitors and collects device facts as JSON. One
 * class follows network reachability; the other follows the application's active state and the
 * audio route. Both keep a set of monitor pointers under crit_ and guard their platform handle
 * with a separate mutex. Platform callbacks reach the objects through weak pointers, so an object
 * must be owned by a shared_ptr before it registers, and a late event after its end does nothing.
 * The hardware functions keep no state and read the platform on each call.
 */
#include "api/rtc/engine_device_monitor_ios.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstring>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/property_database.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/application.h"
#include "platform/foundation/device_info.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/reachability.h"
#include "rapidjson/document.h"
#include "rapidjson/encodings.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stream.h"
#include "rapidjson/stringbuffer.h"

namespace {

constexpr char kDevMonLogSource[] = "engine_device_monitor_ios";
constexpr char kDevMonLogPrefix[] = "ZephEngine(Private)";
// Two places write this property: the first reading made at registration and each later change of
// the application's state.
constexpr char kDevMonBackgroundKey[] = "app.bBackground";

// Info lines of the device monitor, written only when someone takes them.
void DevMonLog(const std::string& text) {
  // Severities grow with importance, so a minimum above info means that info lines are filtered
  // out.
  if (rtc::LogMessage::GetMinLogSeverity() > rtc::LS_INFO)
    return;
  rtc::LogMessage(kDevMonLogSource, __LINE__, rtc::LS_INFO).stream()
      << kDevMonLogPrefix << text;
}

std::string DevMonAddress(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Calls `fn` for every member of `set` in address order. Each step looks the
// next member up again, so a call that removes members (itself included)
// leaves the walk valid and removed members are not called.
template <typename T, typename Fn>
void DevMonWalk(const std::set<T*>& set, Fn fn) {
  // The next step searches by the pointer's value and never dereferences it, so the current member
  // may already be gone. With members A, B and C, a call on A that removes A and B continues at C.
  // A member added during the walk is reached only if its address lies higher.
  auto it = set.begin();
  while (it != set.end()) {
    T* current = *it;
    fn(current);
    it = set.upper_bound(current);
  }
}

// Text that JSON can carry: well-formed UTF-8.
bool DevMonIsUtf8(const std::string& text) {
  // Goes by the byte count, not by the first zero byte, so text after an embedded zero is checked
  // as well. A sequence cut short at the end, such as a lone C3 byte, meets the terminating zero
  // instead of a continuation byte and fails.
  rapidjson::StringStream in(text.c_str());
  while (static_cast<size_t>(in.Tell()) < text.size()) {
    unsigned codepoint = 0;
    if (!rapidjson::UTF8<>::Decode(in, &codepoint))
      return false;
  }
  return true;
}

}  // namespace

// The position counts: entry i belongs to kTexts[i] in getNetwrokType. A change here needs the
// same change there, including the size of 13 in both tables and the loop.
const char* const kZephRadioAccessTechnologies[13] = {
    "CTRadioAccessTechnologyGPRS",
    "CTRadioAccessTechnologyEdge",
    "CTRadioAccessTechnologyWCDMA",
    "CTRadioAccessTechnologyHSDPA",
    "CTRadioAccessTechnologyHSUPA",
    "CTRadioAccessTechnologyCDMA1x",
    "CTRadioAccessTechnologyCDMAEVDORev0",
    "CTRadioAccessTechnologyCDMAEVDORevA",
    "CTRadioAccessTechnologyCDMAEVDORevB",
    "CTRadioAccessTechnologyeHRPD",
    "CTRadioAccessTechnologyLTE",
    "CTRadioAccessTechnologyNRNSA",
    "CTRadioAccessTechnologyNR",
};

// Takes the texts made by getNetwrokType. The generation is searched for anywhere in the text, so
// "3G HSDPA" gives 5 and "5G NSA" gives 6. Texts without one, such as "HRPD" or an empty text,
// give 0, the same as no network.
int ZephNetworkTypeCode(const std::string& text) {
  if (text == "no network")
    return 0;
  if (text == "Wifi")
    return 2;
  static const struct {
    const char* generation;
    int code;
  } kGenerations[] = {{"2G", 3}, {"3G", 5}, {"4G", 4}, {"5G", 6}};
  // The codes do not rise with the generation: 4G is 4 while 3G is 5, so they must not be compared
  // as a ranking.
  for (const auto& g : kGenerations) {
    if (text.find(g.generation) != std::string::npos)
      return g.code;
  }
  return 0;
}

// Zeph_RTC_Reachability

Zeph_RTC_Reachability::Zeph_RTC_Reachability() = default;

Zeph_RTC_Reachability::~Zeph_RTC_Reachability() {
  stopNotification();
  platform::NSNotificationCenter::defaultCenter()->removeObserver(this);
}

void Zeph_RTC_Reachability::setMonitor(ZephRTCSdk::DeviceMonitor* monitor) {
  // The set stores the bare pointer and does not own it, so a monitor has to be removed before it
  // is destroyed. Adding the same one twice keeps a single entry.
  rtc::CritScope hold(&crit_);
  monitors_.insert(monitor);
}

unsigned Zeph_RTC_Reachability::removeMonitor(
    ZephRTCSdk::DeviceMonitor* monitor) {
  // Events are delivered under this lock, so removal from another thread waits until a running
  // delivery has ended. The result is the number left; removing an unknown monitor changes
  // nothing.
  rtc::CritScope hold(&crit_);
  monitors_.erase(monitor);
  return static_cast<unsigned>(monitors_.size());
}

unsigned Zeph_RTC_Reachability::getMonitorCount() const {
  rtc::CritScope hold(&crit_);
  return static_cast<unsigned>(monitors_.size());
}

std::shared_ptr<platform::Reachability> Zeph_RTC_Reachability::reachability()
    const {
  // Hands out a shared copy, which keeps the object alive for the caller even if it is replaced or
  // stopped right after the lock is released.
  std::lock_guard<std::mutex> hold(reach_mutex_);
  return reachability_;
}

void Zeph_RTC_Reachability::startNotification() {
  auto reach = platform::Reachability::reachabilityForInternetConnection();
  std::shared_ptr<platform::Reachability> previous;
  {
    std::lock_guard<std::mutex> hold(reach_mutex_);
    // Starting again replaces the old object. It is swapped out under the lock but stopped
    // outside, so the platform call does not run while reach_mutex_ is held.
    previous = std::move(reachability_);
    reachability_ = reach;
  }
  if (previous)
    previous->stopNotifier();
  auto* center = platform::NSNotificationCenter::defaultCenter();
  // Without this a second start would leave two observers and tell the monitors twice about each
  // change.
  center->removeObserver(this, platform::kReachabilityChangedNotification,
                         nullptr);
  std::weak_ptr<Zeph_RTC_Reachability> weak = weak_from_this();
  center->addObserver(
      this,
      [weak](const platform::NSNotification& n) {
        if (auto self = weak.lock())
          self->updateInterfaceWithReachability(n.object);
      },
      platform::kReachabilityChangedNotification, nullptr);
  // Comes last: the observer is in place and reachability_ already names this object, so the first
  // change it posts passes the identity check in the update.
  reach->startNotifier();
}

void Zeph_RTC_Reachability::stopNotification() {
  std::shared_ptr<platform::Reachability> reach;
  {
    std::lock_guard<std::mutex> hold(reach_mutex_);
    // Emptying the member makes a second stop harmless, and a notification still on its way is
    // then ignored by the update because there is no object left to match.
    reach = std::move(reachability_);
  }
  if (reach)
    reach->stopNotifier();
  platform::NSNotificationCenter::defaultCenter()->removeObserver(
      this, platform::kReachabilityChangedNotification, nullptr);
}

void Zeph_RTC_Reachability::updateInterfaceWithReachability(
    const void* reachability) {
  // The notification can come from another reachability object in the process, so just the one
  // started here is accepted. The local copy keeps it alive while its status is read.
  std::shared_ptr<platform::Reachability> kept = this->reachability();
  if (!kept || kept.get() != reachability)
    return;
  const bool lost =
      kept->currentReachabilityStatus() == platform::kNotReachable;
  // Worked out before crit_ is taken, so the platform is not queried under the monitors' lock.
  const int code = ZephNetworkTypeCode(getNetwrokType());
  rtc::CritScope hold(&crit_);
  DevMonWalk(monitors_, [&](ZephRTCSdk::DeviceMonitor* m) {
    // Both calls go to the same pointer. A monitor that removes itself during the first one still
    // receives the second and must live until then.
    m->OnNetworkStateChanged(lost);
    m->OnNetworkTypeChanged(code);
  });
}

int Zeph_RTC_Reachability::networkStatus() {
  // The platform's enum names its states; this class numbers Wi-Fi 1 and
  // cellular 2.
  switch (platform::Reachability::reachabilityForInternetConnection()
              ->currentReachabilityStatus()) {
    case platform::kReachableViaWiFi:
      return 1;
    case platform::kReachableViaWWAN:
      return 2;
    default:
      return 0;
  }
}

std::string Zeph_RTC_Reachability::getNetwrokType() {
  const int status = networkStatus();
  if (status == 0)
    return "no network";
  if (status == 1)
    return "Wifi";
  if (status != 2)
    return "";
  // Matches the technology names by position. HSDPA is entry 3 and gives "3G HSDPA", which
  // ZephNetworkTypeCode turns into 5; LTE is entry 10 and gives "4G", code 4. A name that is not
  // in the table gives an empty text.
  static const char* const kTexts[13] = {
      "2G GPRS", "2G EDGE", "3G",   "3G HSDPA", "3G HSUPA", "2G", "3G",
      "3G",      "3G",      "HRPD", "4G",       "5G NSA",   "5G"};
  const std::string technology = platform::CurrentRadioAccessTechnology();
  for (int i = 0; i < 13; ++i) {
    if (technology == kZephRadioAccessTechnologies[i])
      return kTexts[i];
  }
  return "";
}

// ZephEngineSystemMonitor

// Hands the audio session's route changes to the monitor while it lives.
class ZephEngineSystemMonitor::RouteObserver
    : public platform::AudioSessionNotificationObserver {
 public:
  explicit RouteObserver(std::weak_ptr<ZephEngineSystemMonitor> owner)
      : owner_(std::move(owner)) {}
  void OnRouteChange(uint32_t,
                     const platform::AudioSessionRoute& previous) override {
    // The locked pointer keeps the monitor alive for the length of the call; once it is gone the
    // event is dropped.
    if (auto owner = owner_.lock())
      owner->audioSessionRouteChanged(previous);
  }

 private:
  std::weak_ptr<ZephEngineSystemMonitor> owner_;
};

// Returns a shared_ptr because the registration methods use weak_from_this, which yields an empty
// pointer for an object without a shared owner.
std::shared_ptr<ZephEngineSystemMonitor> ZephEngineSystemMonitor::init() {
  return std::shared_ptr<ZephEngineSystemMonitor>(
      new ZephEngineSystemMonitor());
}

ZephEngineSystemMonitor::ZephEngineSystemMonitor() = default;

ZephEngineSystemMonitor::~ZephEngineSystemMonitor() {
  // The audio session holds a bare pointer to the observer, so it must be taken back before the
  // members are destroyed.
  unRegistAudioSessionRouteChangeNotification();
  platform::NSNotificationCenter::defaultCenter()->removeObserver(this);
}

unsigned ZephEngineSystemMonitor::getMonitorCount() const {
  rtc::CritScope hold(&crit_);
  return static_cast<unsigned>(monitors_.size());
}

void ZephEngineSystemMonitor::setMonitor(
    ZephRTCSdk::ZephEngineDeviceMonitorIOS* monitor) {
  rtc::CritScope hold(&crit_);
  monitors_.insert(monitor);
}

unsigned ZephEngineSystemMonitor::removeMonitor(
    ZephRTCSdk::ZephEngineDeviceMonitorIOS* monitor) {
  // As with the reachability class, this waits for a delivery running on another thread, after
  // which the monitor can be destroyed.
  rtc::CritScope hold(&crit_);
  monitors_.erase(monitor);
  return static_cast<unsigned>(monitors_.size());
}

void ZephEngineSystemMonitor::registBackgroundNotification() {
  auto* center = platform::NSNotificationCenter::defaultCenter();
  std::weak_ptr<ZephEngineSystemMonitor> weak = weak_from_this();
  center->addObserver(
      this,
      [weak](const platform::NSNotification&) {
        if (auto self = weak.lock())
          self->applicationWillBecomeActive();
      },
      platform::UIApplicationDidBecomeActiveNotification, nullptr);
  center->addObserver(
      this,
      [weak](const platform::NSNotification&) {
        if (auto self = weak.lock())
          self->applicationWillResignActive();
      },
      platform::UIApplicationWillResignActiveNotification, nullptr);
  // The application's state is read where the platform allows it: on the
  // main queue.
  platform::dispatch_async(platform::dispatch_get_main_queue(), [] {
    // Any state but active counts as background, so an inactive application is recorded the same
    // way as one that resigned active. The task captures nothing and can run even if this object
    // is gone.
    const bool background =
        platform::UIApplication::sharedApplication()->applicationState() !=
        platform::UIApplicationStateActive;
    rtc::PropertyDatabase::Instance()->SetBool(true, kDevMonBackgroundKey,
                                               background);
  });
}

void ZephEngineSystemMonitor::unRegistBackgroundNotification() {
  auto* center = platform::NSNotificationCenter::defaultCenter();
  center->removeObserver(
      this, platform::UIApplicationDidBecomeActiveNotification, nullptr);
  center->removeObserver(
      this, platform::UIApplicationWillResignActiveNotification, nullptr);
}

void ZephEngineSystemMonitor::registAudioSessionRouteChangeNotification() {
  std::lock_guard<std::mutex> hold(route_mutex_);
  // A second registration is ignored, so there is at most one observer and one call per route
  // change.
  if (route_observer_)
    return;
  route_observer_ = std::make_unique<RouteObserver>(weak_from_this());
  platform::AudioSession::SharedInstance()->AddObserver(route_observer_.get());
}

void ZephEngineSystemMonitor::unRegistAudioSessionRouteChangeNotification() {
  std::unique_ptr<RouteObserver> observer;
  {
    std::lock_guard<std::mutex> hold(route_mutex_);
    // The observer is moved out so that the wait below happens with route_mutex_ free. It is
    // deleted at the end of the function, after the session has let go of it.
    observer = std::move(route_observer_);
  }
  // Removal waits for a change being delivered on another thread.
  if (observer)
    platform::AudioSession::SharedInstance()->RemoveObserver(observer.get());
}

void ZephEngineSystemMonitor::TellMonitors(bool background) {
  {
    rtc::CritScope hold(&crit_);
    DevMonLog(background ? "[v][sdk] app enter background"
                         : "[v][sdk] app enter foreground");
    const char* what = background ? "applicationWillResignActive == monitor:"
                                  : "applicationWillBecomeActive == monitor:";
    // Monitors are called with crit_ held, so a slow one delays the others as well as any thread
    // that adds or removes monitors.
    DevMonWalk(monitors_, [&](ZephRTCSdk::ZephEngineDeviceMonitorIOS* m) {
      DevMonLog(what + DevMonAddress(m));
      m->OnApplicationStateChanged(background);
    });
  }
  // Written after the monitors have been told and the lock released, so during their callbacks the
  // property can still hold the previous state.
  rtc::PropertyDatabase::Instance()->SetBool(true, kDevMonBackgroundKey,
                                             background);
}

void ZephEngineSystemMonitor::applicationWillBecomeActive() {
  TellMonitors(false);
}

void ZephEngineSystemMonitor::applicationWillResignActive() {
  TellMonitors(true);
}

void ZephEngineSystemMonitor::audioSessionRouteChanged(
    const platform::AudioSessionRoute& previous) {
  const int previous_type = GetRouteTypeFromRouteDescription(previous);
  const int current = GetRouteTypeFromRouteDescription(
      platform::AudioSession::SharedInstance()->currentRoute());
  // Two filters: the route type did not change, or the new type was already recorded. Going from
  // type 4 to 5 is recorded once, and a repeated notice with current type 5 stops here.
  if (previous_type == current || current == last_audio_route_type_.load())
    return;
  DevMonLog(" audioSessionRouteChanged: previousRouteType = " +
            std::to_string(previous_type) +
            ", currentRouteType = " + std::to_string(current));
  last_audio_route_type_.store(current);
  // The follow-up walks the set on the main queue and tells nobody; it is
  // kept for the engine that will want to.
  std::weak_ptr<ZephEngineSystemMonitor> weak = weak_from_this();
  platform::dispatch_async(platform::dispatch_get_main_queue(), [weak] {
    auto self = weak.lock();
    if (!self)
      return;
    // The task runs later on another queue, so it takes the lock itself. The lock also covers the
    // follow-up counter.
    rtc::CritScope hold(&self->crit_);
    DevMonWalk(self->monitors_, [](ZephRTCSdk::ZephEngineDeviceMonitorIOS*) {});
    ++self->route_follow_ups_;
  });
}

int ZephEngineSystemMonitor::GetRouteTypeFromRouteDescription(
    const platform::AudioSessionRoute& route) {
  auto is = [](const std::string& type, const char* name) {
    return type == name;
  };
  auto is_bluetooth = [&](const std::string& type) {
    return is(type, platform::kAudioSessionPortBluetoothLE) ||
           is(type, platform::kAudioSessionPortBluetoothHFP) ||
           is(type, platform::kAudioSessionPortBluetoothA2DP);
  };
  int input = 0;
  // If there are several ports, the last recognised one decides. An unknown port leaves the value
  // as it was, and with no known port it stays 0, the same as for the built-in microphone.
  for (const auto& port : route.inputs) {
    if (is(port.type, platform::kAudioSessionPortBuiltInMic))
      input = 0;
    else if (is(port.type, platform::kAudioSessionPortHeadsetMic))
      input = 1;
    else if (is_bluetooth(port.type))
      input = 6;
  }
  int output = 0;
  for (const auto& port : route.outputs) {
    if (is(port.type, platform::kAudioSessionPortBuiltInSpeaker))
      output = 4;
    else if (is(port.type, platform::kAudioSessionPortBuiltInReceiver))
      output = 2;
    else if (is(port.type, platform::kAudioSessionPortHeadphones))
      output = 1;
    else if (is_bluetooth(port.type))
      output = 6;
  }
  // Equal values mean that both directions use one device: headset microphone with headphones
  // gives 1, Bluetooth both ways gives 6. Otherwise the output decides: headphones with the
  // built-in microphone are 0 and 1 and give 3, while Bluetooth output with the built-in
  // microphone gives 5.
  if (input == output)
    return input;
  switch (output) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 4:
      return 4;
    case 6:
      return 5;
    default:
      return 0;
  }
}

int ZephEngineSystemMonitor::lastAudioRouteType() const {
  return last_audio_route_type_.load();
}

void ZephEngineSystemMonitor::setLastAudioRouteType(int type) {
  // Also sets what audioSessionRouteChanged compares with, so a later change to this same type is
  // not recorded again.
  last_audio_route_type_.store(type);
}

// ZephEngineHWInfo

std::string ZephEngineHWInfo::covertJsonString(
    const ZephHWInfoDictionary& dict) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  // One flag runs through all the steps. The first failure ends the loop and gives an empty text,
  // so a caller gets a complete object or nothing, never half of one.
  bool ok = writer.StartObject();
  for (const auto& [key, value] : dict) {
    ok = ok && DevMonIsUtf8(key) &&
         writer.Key(key.c_str(), static_cast<rapidjson::SizeType>(key.size()));
    if (const auto* s = std::get_if<std::string>(&value)) {
      ok = ok && DevMonIsUtf8(*s) &&
           writer.String(s->c_str(),
                         static_cast<rapidjson::SizeType>(s->size()));
    } else if (const auto* i = std::get_if<int64_t>(&value)) {
      ok = ok && writer.Int64(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      // JSON has no form for NaN or infinity, so such a value makes the whole conversion fail.
      ok = ok && std::isfinite(*d) && writer.Double(*d);
    } else {
      ok = ok && writer.Bool(std::get<bool>(value));
    }
    if (!ok)
      return "";
  }
  ok = ok && writer.EndObject();
  return ok ? std::string(buffer.GetString(), buffer.GetSize()) : "";
}

std::string ZephEngineHWInfo::getDeviceName() {
  return platform::UIDeviceModelName();
}

std::string ZephEngineHWInfo::getDeviceModelName() {
  // Zero-filled, so the name is still terminated if the call writes fewer bytes than the buffer
  // holds.
  char machine[256] = {};
  size_t size = sizeof(machine);
  if (platform::sysctlbyname("hw.machine", machine, &size, nullptr, 0) != 0)
    return "";
  return machine;
}

std::string ZephEngineHWInfo::getOSVersion() {
  std::string version = platform::OsReleaseValue("VERSION_ID");
  // The release file's version comes first; the device's system version answers when that entry is
  // empty.
  return version.empty() ? platform::UIDeviceSystemVersion() : version;
}

std::string ZephEngineHWInfo::getOSName() {
  return platform::UIDeviceSystemName();
}

std::string ZephEngineHWInfo::getPhysicalMemory() {
  char text[32];
  snprintf(text, sizeof(text), "%lld",
           static_cast<long long>(platform::PhysicalMemoryBytes()));
  return text;
}

std::string ZephEngineHWInfo::getCPUTypeInfo() {
  struct utsname uts;
  if (uname(&uts) != 0)
    return "unknow";
  const std::string m = uts.machine;
  if (m == "x86_64")
    return "x86_64";
  if (m == "aarch64" || m == "arm64")
    return "arm64";
  // Matches "i", any one character, then "86", so "i386" and "i686" both give "x86".
  if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0)
    return "x86";
  // Has to follow the arm64 test above, because "arm64" begins with "arm" too. Names such as
  // "armv7l" end up here.
  if (m.rfind("arm", 0) == 0)
    return "arm";
  return "unknow";
}

ZephHWInfoDictionary ZephEngineHWInfo::getPlatformInfoDictionary() {
  // The udid is a fixed text, the same on every device. It is spelled as std::string to pick the
  // text alternative, since a character pointer can also convert to bool. The access entry is the
  // network at the moment of the call.
  return {
      {"os_name", getOSName()},
      {"os_version", getOSVersion()},
      {"devicename", getDeviceModelName()},
      {"brand", platform::UIDeviceMakerName()},
      {"udid", std::string("EmptyUDID.NotReady.Try..")},
      {"access", Zeph_RTC_Reachability::getNetwrokType()},
      {"cpu_type", getCPUTypeInfo()},
      {"physical_memory", getPhysicalMemory()},
  };
}

std::string ZephEngineHWInfo::getPlatformInfo() {
  // A single value that is not valid UTF-8 makes the whole result empty.
  return covertJsonString(getPlatformInfoDictionary());
}

bool ZephEngineHWInfo::getAudioPermissionInfo() {
  const auto permission =
      platform::AudioSession::SharedInstance()->recordPermission();
  // Anything but restricted or denied counts as permission, so a user who has not been asked yet
  // also gives true.
  return permission != platform::kRecordPermissionRestricted &&
         permission != platform::kRecordPermissionDenied;
}
