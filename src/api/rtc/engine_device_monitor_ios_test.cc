/*
 * Checks the device layer's monitors and hardware description by driving simulated platform state
 * and comparing what comes out. A test sets a network status, audio accessory or application
 * state, the object under test hears of it through its registered notifications, and recording
 * monitors write what they are told into one shared journal. Network and application calls have
 * arrived by the time the setter returns, whereas work put on the main queue has to be waited for
 * before it is checked. The last tests use real kernel routes and poll the journal instead. The
 * simulated state is process-wide, so the fixture puts it back after every test.
 */
#include "api/rtc/engine_device_monitor_ios.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/property_database.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/application.h"
#include "platform/foundation/device_info.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/reachability.h"
#include "rapidjson/document.h"
#include "testing/netns.h"

namespace tavo::devmon_test {

using platform::AudioSessionPort;
using platform::AudioSessionRoute;

// One journal for every monitor of a test, so the order across monitors
// shows.
struct Journal {
  // Guards the lines because a monitor may be called on a thread other than the one reading them,
  // as when a test polls the journal while kernel route changes arrive.
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex);
    // The result is move-constructed while the lock is still held and leaves the member empty, so
    // the next call returns only lines added since this one.
    return std::move(lines);
  }
  size_t Size() {
    std::lock_guard<std::mutex> hold(mutex);
    return lines.size();
  }
};

// The hook runs from the state call alone, after its line is written and before that monitor is
// told a type. A hook that changes the set therefore acts in the middle of the walk over the
// monitors.
class NetMonitor : public ZephRTCSdk::DeviceMonitor {
 public:
  // Has to be set before the first notification, since both callbacks use it without a check.
  Journal* journal = nullptr;
  std::string name;
  std::function<void()> on_call;
  void OnNetworkStateChanged(bool lost) override {
    journal->Add(name + (lost ? " lost" : " up"));
    if (on_call)
      on_call();
  }
  void OnNetworkTypeChanged(int type) override {
    journal->Add(name + " type " + std::to_string(type));
  }
};

class AppMonitor : public ZephRTCSdk::ZephEngineDeviceMonitorIOS {
 public:
  Journal* journal = nullptr;
  std::string name;
  std::function<void()> on_call;
  void OnApplicationStateChanged(bool background) override {
    journal->Add(name + (background ? " background" : " foreground"));
    if (on_call)
      on_call();
  }
};

// Collects log lines under a lock, as messages can come from whichever thread logs. Searches hand
// back copies, so the caller can inspect them while logging goes on.
class LineSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(message);
  }
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos)
        out.push_back(l);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The empty block gets its turn only after the blocks queued before it, so when this returns their
// effects can be checked. Call it between a change that queues main-queue work and the
// expectations about that work.
void SyncMain() {
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
}

// Both monitor classes keep their sets the same way; one test per rule,
// run against each.
template <typename Owner, typename Monitor>
struct SetCase {
  // Expects an owner with no monitors yet and a `notify` that calls the monitors on this thread
  // before it returns. A completed run removes all three monitors again (two in the hook, one at
  // the end), so the owner keeps no pointer to these locals.
  static void Run(const std::shared_ptr<Owner>& owner,
                  const std::function<void()>& notify) {
    Journal journal;
    Monitor m[3];
    for (int i = 0; i < 3; ++i) {
      m[i].journal = &journal;
      m[i].name = "m" + std::to_string(i);
    }
    // Registered backwards; called by address (the array's order).
    owner->setMonitor(&m[2]);
    owner->setMonitor(&m[0]);
    owner->setMonitor(&m[1]);
    owner->setMonitor(&m[0]);
    EXPECT_EQ(3u, owner->getMonitorCount()) << "a second add keeps one entry";
    Monitor stranger;
    // Removing a monitor that was never added changes nothing and still returns the number left,
    // here 3.
    EXPECT_EQ(3u, owner->removeMonitor(&stranger));

    // m0 removes itself and m2 from inside its call: neither a deadlock
    // (the lock is recursive) nor a broken walk; m2 is not called.
    std::future<unsigned> other;
    // The future is declared outside the hook because the destructor of a future from std::async
    // waits for its task. Held inside, it would wait for a thread that needs the set's lock while
    // this thread still holds it, and neither could go on.
    m[0].on_call = [&] {
      // The set's lock is held while monitors run: another thread cannot
      // read the count until the walk ends.
      other = std::async(std::launch::async,
                         [owner] { return owner->getMonitorCount(); });
      // The task was launched on its own thread, not deferred, so a timeout here means that it is
      // blocked or has not finished. Without the lock the count would normally be back well within
      // the 30 ms.
      EXPECT_EQ(std::future_status::timeout,
                other.wait_for(std::chrono::milliseconds(30)));
      // The counts fall from 3 to 2 to 1 at once, so a removal takes effect during the walk and is
      // not put off until its end.
      EXPECT_EQ(2u, owner->removeMonitor(&m[0]));
      EXPECT_EQ(1u, owner->removeMonitor(&m[2]));
      m[0].on_call = nullptr;
    };
    notify();
    ASSERT_TRUE(other.valid());
    // The other thread gets the lock only after the walk, when both removals are done, so it reads
    // 3 - 2 = 1 and not the 3 that held when it started.
    EXPECT_EQ(1u, other.get());
    const auto lines = journal.Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines[0].find("m0"));
    for (const auto& l : lines)
      EXPECT_EQ(std::string::npos, l.find("m2")) << l;
    // Looks for any line of m1 instead of counting lines, because a network monitor writes two
    // lines per notification and an application monitor one.
    bool saw_m1 = false;
    for (const auto& l : lines)
      saw_m1 = saw_m1 || l.find("m1") == 0;
    EXPECT_TRUE(saw_m1);
    EXPECT_EQ(0u, owner->removeMonitor(&m[1]));
  }
};

class DeviceMonitorTest : public ::testing::Test {
 protected:
  // Status, radio technology, audio session and application state are shared by the whole process,
  // and a value left behind would change what the next test sees. The nullopt lifts the fixed
  // status, so reachability follows the host again.
  void TearDown() override {
    platform::Reachability::SetStatusForTesting(std::nullopt);
    platform::SetCurrentRadioAccessTechnology("");
    platform::AudioSession::SharedInstance()->Reset();
    platform::UIApplication::sharedApplication()->SetApplicationStateForTesting(
        platform::UIApplicationStateActive);
  }
};

TEST_F(DeviceMonitorTest, ReachabilityMonitorSet) {
  auto reach = std::make_shared<Zeph_RTC_Reachability>();
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWiFi);
  reach->startNotification();
  SetCase<Zeph_RTC_Reachability, NetMonitor>::Run(reach, [&] {
    // The kept monitor's own pointer has to be passed, as any other is ignored. It exists only
    // between start and stop, which is why the set is tested inside that pair.
    reach->updateInterfaceWithReachability(reach->reachability().get());
  });
  reach->stopNotification();
}

TEST_F(DeviceMonitorTest, SystemMonitorSet) {
  auto monitor = ZephEngineSystemMonitor::init();
  // Calls the handler directly, so the set can be tested without registering for notifications or
  // changing the application's state.
  SetCase<ZephEngineSystemMonitor, AppMonitor>::Run(
      monitor, [&] { monitor->applicationWillResignActive(); });
}

TEST_F(DeviceMonitorTest, NetworkTypeCodes) {
  // Longer texts are matched by what they contain: "3G HSDPA" holds "3G" and gives 5, while "HRPD"
  // holds none of the generations and gives 0. The codes do not follow the generations, since 3G
  // is 5 and 4G is 4.
  const struct {
    const char* text;
    int code;
  } kCases[] = {{"5G NSA", 6},     {"HRPD", 0}, {"2G GPRS", 3}, {"Wifi", 2},
                {"no network", 0}, {"", 0},     {"2G EDGE", 3}, {"3G", 5},
                {"3G HSDPA", 5},   {"2G", 3},   {"4G", 4},      {"5G", 6}};
  for (const auto& c : kCases)
    EXPECT_EQ(c.code, ZephNetworkTypeCode(c.text)) << c.text;

  // Every technology while cellular; none of them, nor any status, yields 1.
  const char* kTexts[13] = {"2G GPRS", "2G EDGE", "3G", "3G HSDPA", "3G HSUPA",
                            "2G",      "3G",      "3G", "3G",       "HRPD",
                            "4G",      "5G NSA",  "5G"};
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWWAN);
  EXPECT_EQ(2, Zeph_RTC_Reachability::networkStatus());
  for (int i = 0; i < 13; ++i) {
    platform::SetCurrentRadioAccessTechnology(kZephRadioAccessTechnologies[i]);
    EXPECT_EQ(kTexts[i], Zeph_RTC_Reachability::getNetwrokType());
    EXPECT_NE(1, ZephNetworkTypeCode(Zeph_RTC_Reachability::getNetwrokType()));
  }
  platform::SetCurrentRadioAccessTechnology("");
  EXPECT_EQ("", Zeph_RTC_Reachability::getNetwrokType()) << "no modem";
  // A name outside the list gives the same empty text as no name at all, not "no network": the
  // device is still on cellular, only the generation is unknown.
  platform::SetCurrentRadioAccessTechnology("CTRadioAccessTechnologyWiMAX");
  EXPECT_EQ("", Zeph_RTC_Reachability::getNetwrokType());
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWiFi);
  // Wi-Fi is 1 in this numbering but 2 as a type code, and 2 here means cellular, so the two sets
  // of numbers must not be mixed.
  EXPECT_EQ(1, Zeph_RTC_Reachability::networkStatus());
  // The unknown technology set above is still in place, which shows that it does not affect the
  // text on Wi-Fi.
  EXPECT_EQ("Wifi", Zeph_RTC_Reachability::getNetwrokType());
  platform::Reachability::SetStatusForTesting(platform::kNotReachable);
  EXPECT_EQ(0, Zeph_RTC_Reachability::networkStatus());
  EXPECT_EQ("no network", Zeph_RTC_Reachability::getNetwrokType());
}

TEST_F(DeviceMonitorTest, ReachabilityChangesReachMonitorsInAddressOrder) {
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWiFi);
  auto reach = std::make_shared<Zeph_RTC_Reachability>();
  Journal journal;
  NetMonitor m[2];
  for (int i = 0; i < 2; ++i) {
    m[i].journal = &journal;
    m[i].name = "m" + std::to_string(i);
  }
  reach->setMonitor(&m[1]);
  reach->setMonitor(&m[0]);
  reach->startNotification();

  // The same notification from another monitor object is not ours.
  auto other = platform::Reachability::reachabilityForInternetConnection();
  // The center calls its observers before the post returns, so the empty journal can be checked at
  // once, without a wait. The notification does arrive, but its object is not the kept monitor.
  platform::NSNotificationCenter::defaultCenter()->postNotificationName(
      platform::kReachabilityChangedNotification, other.get());
  EXPECT_EQ(0u, journal.Size());

  // A status change posts on the caller's thread through the kept monitor.
  platform::Reachability::SetStatusForTesting(platform::kNotReachable);
  // Each monitor gets its state and its type before the next monitor is called; the walk does not
  // tell everyone the state first.
  EXPECT_EQ((std::vector<std::string>{"m0 lost", "m0 type 0", "m1 lost",
                                      "m1 type 0"}),
            journal.Take());
  // Set before the status changes because the type is worked out when the change is told: cellular
  // with this technology reads "5G NSA", which is code 6. The four lines expected below also show
  // that setting the technology tells the monitors nothing by itself.
  platform::SetCurrentRadioAccessTechnology("CTRadioAccessTechnologyNRNSA");
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWWAN);
  EXPECT_EQ(
      (std::vector<std::string>{"m0 up", "m0 type 6", "m1 up", "m1 type 6"}),
      journal.Take());

  reach->stopNotification();
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWiFi);
  EXPECT_EQ(0u, journal.Size()) << "stopped";
}

// Builds a route from port types alone, using the same text for both fields of a port and keeping
// the order given.
AudioSessionRoute Route(std::vector<const char*> in,
                        std::vector<const char*> out) {
  AudioSessionRoute r;
  for (const char* t : in)
    r.inputs.push_back(AudioSessionPort{t, t});
  for (const char* t : out)
    r.outputs.push_back(AudioSessionPort{t, t});
  return r;
}

TEST_F(DeviceMonitorTest, RouteTypes) {
  using namespace platform;
  // Input and output both count: headphones give 1 with a headset microphone but 3 with the
  // built-in one. Ports that fit no known pairing give 0, and so does a route with no ports, so
  // empty lists have to be accepted.
  const struct {
    AudioSessionRoute route;
    int type;
  } kCases[] = {
      {Route({kAudioSessionPortHeadsetMic}, {kAudioSessionPortHeadphones}), 1},
      {Route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortHeadphones}), 3},
      {Route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortBuiltInReceiver}),
       2},
      {Route({kAudioSessionPortBluetoothHFP}, {kAudioSessionPortBluetoothHFP}),
       6},
      {Route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortBuiltInSpeaker}),
       4},
      {Route({kAudioSessionPortBuiltInMic}, {kAudioSessionPortBluetoothA2DP}),
       5},
      {Route({kAudioSessionPortUSBAudio}, {kAudioSessionPortLineOut}), 0},
      {Route({}, {}), 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.type, ZephEngineSystemMonitor::GetRouteTypeFromRouteDescription(
                          c.route))
        << c.route.Description();
  }
}

TEST_F(DeviceMonitorTest, RouteChangeKeptOnceAndToldToNoMonitor) {
  using namespace platform;
  auto* session = AudioSession::SharedInstance();
  // Built-in microphone and receiver: type 2.
  ASSERT_TRUE(
      session->setCategory(kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  LineSink sink;
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_INFO);
  auto monitor = ZephEngineSystemMonitor::init();
  Journal journal;
  AppMonitor app;
  app.journal = &journal;
  app.name = "app";
  monitor->setMonitor(&app);
  monitor->registAudioSessionRouteChangeNotification();

  session->SetAccessory(AudioSessionAccessory::kWiredHeadset);
  // The follow-up counter moves on the main queue, so it is read only after that queue has caught
  // up.
  SyncMain();
  EXPECT_EQ(1, monitor->lastAudioRouteType());
  EXPECT_EQ(1u, sink.Matching("ZephEngine(Private) audioSessionRouteChanged: "
                              "previousRouteType = 2, currentRouteType = 1")
                    .size());
  EXPECT_EQ(1, monitor->routeFollowUpsForTesting());

  // Unplugging takes the route from type 1 back to 2, which differs from the kept 1, so it is
  // logged and followed up a second time.
  session->SetAccessory(AudioSessionAccessory::kNone);
  SyncMain();
  EXPECT_EQ(2, monitor->lastAudioRouteType());
  EXPECT_EQ(2, monitor->routeFollowUpsForTesting());
  // The route moves from a headset to type 2 again: equal to the kept type,
  // so neither logged nor kept again.
  monitor->audioSessionRouteChanged(
      Route({kAudioSessionPortHeadsetMic}, {kAudioSessionPortHeadphones}));
  SyncMain();
  // The one match is the line from unplugging. The line from plugging in has 2 only as its
  // previous type and ends in "currentRouteType = 1".
  EXPECT_EQ(1u, sink.Matching("currentRouteType = 2").size());
  EXPECT_EQ(2, monitor->routeFollowUpsForTesting());
  EXPECT_EQ(0u, journal.Size()) << "no monitor hears of routes";

  monitor->unRegistAudioSessionRouteChangeNotification();
  session->SetAccessory(AudioSessionAccessory::kBluetoothHFP);
  SyncMain();
  // The new accessory would give type 6, so a kept value of 2 shows that the change was not heard.
  EXPECT_EQ(2, monitor->lastAudioRouteType()) << "unregistered";
  // The log holds the address of a local, so the sink is taken out before it goes out of scope.
  rtc::LogMessage::RemoveLogToStream(&sink);
}

TEST_F(DeviceMonitorTest, ApplicationStateLinesAndFlag) {
  auto* db = rtc::PropertyDatabase::Instance();
  auto* app = platform::UIApplication::sharedApplication();
  // Registration reads the current state on the main queue.
  app->SetApplicationStateForTesting(platform::UIApplicationStateBackground);
  // Starts the flag at the opposite of the state just set, so the "true" read below can only come
  // from registration.
  db->SetBool(true, "app.bBackground", false);
  auto monitor = ZephEngineSystemMonitor::init();
  Journal journal;
  AppMonitor m;
  m.journal = &journal;
  m.name = "m";
  monitor->setMonitor(&m);
  monitor->registBackgroundNotification();
  SyncMain();
  // The flag is stored as a bool but reads back as text. The empty default keeps a missing
  // property apart from one that is "false".
  EXPECT_EQ("true", db->GetString(true, "app.bBackground", ""));

  LineSink sink;
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_INFO);
  app->SetApplicationStateForTesting(platform::UIApplicationStateActive);
  // This is the only line since the monitor was added, so registering corrected the flag without
  // telling the monitor about the background state.
  EXPECT_EQ(std::vector<std::string>{"m foreground"}, journal.Take());
  EXPECT_EQ("false", db->GetString(true, "app.bBackground", ""));
  app->SetApplicationStateForTesting(platform::UIApplicationStateBackground);
  EXPECT_EQ(std::vector<std::string>{"m background"}, journal.Take());
  EXPECT_EQ("true", db->GetString(true, "app.bBackground", ""));
  EXPECT_EQ("true", db->GetString(true, "app.bBackground", "")) << "primary";

  const auto fg =
      sink.Matching("ZephEngine(Private)[v][sdk] app enter foreground");
  const auto bg =
      sink.Matching("ZephEngine(Private)[v][sdk] app enter background");
  ASSERT_EQ(1u, fg.size());
  ASSERT_EQ(1u, bg.size());
  EXPECT_NE(std::string::npos, bg[0].find("[I]")) << bg[0];
  EXPECT_NE(std::string::npos, bg[0].find("engine_device_monitor_ios"));
  char address[32];
  // Formats the address with %p to match the text in the log. The owner holds a pointer to the
  // base class, which here has the same address as the whole object because it is the single,
  // polymorphic base.
  snprintf(address, sizeof(address), "%p", static_cast<void*>(&m));
  EXPECT_EQ(1u, sink.Matching(std::string("applicationWillResignActive == "
                                          "monitor:") +
                              address)
                    .size());
  EXPECT_EQ(1u, sink.Matching(std::string("applicationWillBecomeActive == "
                                          "monitor:") +
                              address)
                    .size());
  rtc::LogMessage::RemoveLogToStream(&sink);

  // With nothing taking info lines nothing is written; the flag still moves.
  LineSink warnings;
  rtc::LogMessage::AddLogToStream(&warnings, rtc::LS_WARNING);
  // The console's level is process-wide, so it is kept here and restored once the quiet part is
  // over.
  const int console = rtc::LogMessage::GetConsoleSeverity();
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
  // If something else in the process still takes info lines, the condition being tested cannot be
  // set up and the block is passed over.
  if (rtc::LogMessage::GetMinLogSeverity() > rtc::LS_INFO) {
    app->SetApplicationStateForTesting(platform::UIApplicationStateActive);
    EXPECT_EQ(std::vector<std::string>{"m foreground"}, journal.Take());
    EXPECT_TRUE(warnings.Matching("app enter").empty());
    EXPECT_EQ("false", db->GetString(true, "app.bBackground", ""));
  }
  rtc::LogMessage::SetConsoleSeverity(
      static_cast<rtc::LoggingSeverity>(console));
  rtc::LogMessage::RemoveLogToStream(&warnings);

  monitor->unRegistBackgroundNotification();
  // The block above may have left the application in either state. Going to active and then to
  // background makes at least one real change in both cases, so the empty journal means something.
  app->SetApplicationStateForTesting(platform::UIApplicationStateActive);
  app->SetApplicationStateForTesting(platform::UIApplicationStateBackground);
  EXPECT_EQ(0u, journal.Size()) << "unregistered";
}

// Field 0 gives the system name and any other value the machine. The text is copied into the
// returned string before the local buffer goes away.
std::string Uname(int field) {
  struct utsname u;
  uname(&u);
  return field == 0 ? u.sysname : u.machine;
}

TEST_F(DeviceMonitorTest, PlatformJsonIsTrueForTheHost) {
  platform::Reachability::SetStatusForTesting(platform::kReachableViaWiFi);
  const std::string json = ZephEngineHWInfo::getPlatformInfo();
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(json.c_str()).HasParseError()) << json;
  ASSERT_TRUE(doc.IsObject());
  // Matches the eight keys read below, so an added or dropped key fails here even if the others
  // are right.
  EXPECT_EQ(8u, doc.MemberCount());
  EXPECT_NE(std::string::npos, json.find("\n    \"")) << "pretty-printed";
  // Looks the key up first because rapidjson asserts on indexing a member that is absent. An
  // absent or non-text value becomes "<missing>" and shows up as an ordinary mismatch.
  auto text = [&](const char* key) -> std::string {
    return doc.HasMember(key) && doc[key].IsString() ? doc[key].GetString()
                                                     : "<missing>";
  };
  const std::string os_release_name = platform::OsReleaseValue("NAME");
  EXPECT_EQ(os_release_name.empty() ? Uname(0) : os_release_name,
            text("os_name"));
  const std::string version_id = platform::OsReleaseValue("VERSION_ID");
  EXPECT_EQ(version_id.empty() ? platform::UIDeviceSystemVersion() : version_id,
            text("os_version"));
  EXPECT_EQ(Uname(1), text("devicename"));
  EXPECT_EQ(platform::UIDeviceMakerName(), text("brand"));
  EXPECT_EQ("EmptyUDID.NotReady.Try..", text("udid"));
  EXPECT_EQ("Wifi", text("access"));
  const std::string m = Uname(1);
  // For a machine other than these two the expected value is the reported one itself, so the check
  // below holds there whatever the text is.
  const std::string cpu = m == "x86_64"    ? "x86_64"
                          : m == "aarch64" ? "arm64"
                                           : text("cpu_type");
  EXPECT_EQ(cpu, text("cpu_type"));
  // The size is a decimal string in bytes. Widening before the multiplication keeps it from
  // overflowing where long has 32 bits: 4194304 pages of 4096 bytes make 17179869184.
  EXPECT_EQ(std::to_string(static_cast<long long>(sysconf(_SC_PHYS_PAGES)) *
                           sysconf(_SC_PAGESIZE)),
            text("physical_memory"));

  // JSON has no form for NaN, and the bytes 0xff and 0xfe in the next case never occur in UTF-8.
  // One such value makes the whole result empty, not just its own entry.
  EXPECT_EQ("", ZephEngineHWInfo::covertJsonString(
                    {{"x", ZephHWInfoValue(std::nan(""))}}));
  EXPECT_EQ("", ZephEngineHWInfo::covertJsonString(
                    {{"x", ZephHWInfoValue(std::string("\xff\xfe bad"))}}));
  EXPECT_EQ("{\n    \"n\": 1\n}",
            ZephEngineHWInfo::covertJsonString({{"n", int64_t{1}}}));
}

TEST_F(DeviceMonitorTest, AudioPermission) {
  auto* session = platform::AudioSession::SharedInstance();
  // Read before the table sets anything, so this checks the permission the session starts with.
  EXPECT_TRUE(ZephEngineHWInfo::getAudioPermissionInfo()) << "granted";
  const struct {
    platform::AudioSessionRecordPermission permission;
    // A permission not yet asked for counts as usable; only restricted and denied give false.
    bool usable;
  } kCases[] = {{platform::kRecordPermissionUndetermined, true},
                {platform::kRecordPermissionRestricted, false},
                {platform::kRecordPermissionDenied, false},
                {platform::kRecordPermissionGranted, true}};
  for (const auto& c : kCases) {
    session->SetRecordPermissionForTesting(c.permission);
    EXPECT_EQ(c.usable, ZephEngineHWInfo::getAudioPermissionInfo())
        << c.permission;
  }
}

// The kernel's routes in a private network namespace, through veth links
// (this kernel has no dummy links).
TEST_F(DeviceMonitorTest, NetnsRoutes) {
  // Keeps a run that is already inside the namespace from starting another one. The inner test is
  // found by the name in the string below, so renaming it means changing that string too.
  if (::test::InPrivateNetns())
    GTEST_SKIP() << "already inside";
  EXPECT_PASSES_IN_NETNS("DeviceMonitorTest.NetnsInsideDefaultRouteChanges", 1);
}

// True only if the shell ends with status 0. In a chain joined by && the first failing step stops
// the rest and makes this false.
bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Waits (bounded) until the journal holds `count` lines.
bool WaitForLines(Journal& journal, size_t count) {
  // Uses the steady clock so that setting the system time can neither cut the 20 seconds short nor
  // stretch them.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (journal.Size() < count) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(DeviceMonitorTest, NetnsInsideDefaultRouteChanges) {
  if (!::test::InPrivateNetns())
    GTEST_SKIP() << "runs inside DeviceMonitorTest.NetnsRoutes";
  platform::Reachability::SetStatusForTesting(std::nullopt);
  // A fresh namespace has no default route. Starting from not reachable is what makes the first
  // added route a change that gets told.
  ASSERT_EQ(platform::kNotReachable, platform::Reachability::HostStatus());
  auto reach = std::make_shared<Zeph_RTC_Reachability>();
  Journal journal;
  NetMonitor m;
  m.journal = &journal;
  m.name = "m";
  reach->setMonitor(&m);
  reach->startNotification();

  // Both ends of the pair are brought up because a veth link has no carrier while its peer is
  // down. The address comes before the route since the kernel accepts a gateway only on a network
  // it can already reach directly.
  ASSERT_TRUE(
      Sh("ip link add veth0 type veth peer name veth1 && "
         "ip addr add 10.77.0.1/24 dev veth0 && "
         "ip link set veth1 up && ip link set veth0 up && "
         "ip route add default via 10.77.0.2 dev veth0"));
  // One change writes two lines, state and then type. Waiting for both keeps the journal from
  // being taken between them, which would shift every later comparison.
  ASSERT_TRUE(WaitForLines(journal, 2));
  EXPECT_EQ((std::vector<std::string>{"m up", "m type 2"}), journal.Take());

  // The link and its address stay, so this shows that losing the default route alone counts as
  // losing the network.
  ASSERT_TRUE(Sh("ip route del default"));
  ASSERT_TRUE(WaitForLines(journal, 2));
  EXPECT_EQ((std::vector<std::string>{"m lost", "m type 0"}), journal.Take());

  // A wireless WAN interface is cellular: no modem, so no generation.
  ASSERT_TRUE(
      Sh("ip link add wwan0 type veth peer name wwan1 && "
         "ip addr add 10.78.0.1/24 dev wwan0 && "
         "ip link set wwan1 up && ip link set wwan0 up && "
         "ip route add default via 10.78.0.2 dev wwan0"));
  ASSERT_TRUE(WaitForLines(journal, 2));
  // Type 0 also goes with a lost network, so only the state line tells the two apart: here the
  // network is up but its generation is unknown.
  EXPECT_EQ((std::vector<std::string>{"m up", "m type 0"}), journal.Take());
  EXPECT_EQ("", Zeph_RTC_Reachability::getNetwrokType());
  EXPECT_EQ(2, Zeph_RTC_Reachability::networkStatus());
  // The monitor and the journal are destroyed before `reach`, being declared after it, so
  // notifications are stopped while both still exist.
  reach->stopNotification();
}

}  // namespace tavo::devmon_test
