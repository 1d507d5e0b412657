/*
 * Assembles event reports from the caller's fields, common device and application fields and the
 * pusher's current state, then sends each as one GET with its data in the query string. A commit
 * copies its fields and posts them to a serial queue, where parseParam merges and
 * queryStringFromParams encodes them. The request's completion either caches the failed URL or
 * uses the success to retry an older one. The retry cache, the idle counter and the pusher state
 * each have their own mutex, and the counter spans both queue and network work. A timer chain on
 * the main queue feeds periodic hardware reports into the same path.
 */
#include "api/pusher/zeph_live_event_report_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "api/pusher/tavo_sdk_info.h"
#include "base/rtc_base/secret_redaction.h"
#include "base/rtc_base/time_utils.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/device_info.h"
#include "platform/foundation/host_facts.h"
#include "platform/foundation/url_session.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/user_dirs.h"
#include "platform/gl/eagl_context.h"

namespace zeph_report_util {

constexpr char kReportPath[] = "/logstores/zephlive-log/track?APIVersion=0.6.0";
// Added to a URL when its first send fails, so the cache key differs from the first URL and every
// retry carries the mark.
constexpr char kCacheMark[] = "cache=true";
// This key and the keychain service name locate the stored device identifier. Renaming one makes
// getPhoneUUID fall back to the other copy; renaming both loses the stored identifier.
constexpr char kUuidDefaultsKey[] = "ZephLiveEventReportUUIDKEY";
constexpr char kKeychainService[] = "ZephLiveEventReport";
constexpr int64_t kHardwareIntervalMs = 10000;

// Process-lifetime objects are never destroyed: the report queue may still
// be assembling while the process exits.
std::mutex& EndpointMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Returns a bare reference, so EndpointMutex() must be held for as long as it is read or written;
// reportEndpoint hands out a copy for that reason.
std::string& Endpoint() {
  static auto* endpoint = new std::string;
  return *endpoint;
}

std::string TextOf(const ZephReportValue& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return std::string(); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      // The shortest text that reads back to the same double: 5.0 -> "5".
      char buffer[64];
      // The result is not checked because 64 bytes exceed the longest shortest-form double, about
      // 24 characters. to_chars also ignores the locale, so the decimal point is never a comma.
      auto r = std::to_chars(buffer, buffer + sizeof(buffer), d);
      return std::string(buffer, r.ptr);
    }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
  };
  return std::visit(Visitor{}, value);
}

std::string UnameMachine() {
  struct utsname u;
  // On failure the text is empty, and parseParam then leaves the field out of the report.
  if (uname(&u) != 0)
    return std::string();
  return u.machine;
}

std::string UnameSystem() {
  struct utsname u;
  if (uname(&u) != 0)
    return std::string();
  return u.sysname;
}

std::string NewUpperUuid() {
  return TavoLivePusherHardwareInfo::generateUUID();
}

// "yyyy-MM-dd HH:mm:ss.SSS" of the wall clock in the local zone.
std::string LocalTimeStamp() {
  // Both parts come from a single clock reading, so the milliseconds belong to the printed second:
  // 1234567 ms gives second 1234 and ".567".
  const int64_t ms = rtc::TimeUTCMicros() / 1000;
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm t;
  localtime_r(&seconds, &t);
  char text[48];
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d",
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// The keychain stand-in: one password item per service and account, each a
// file of the application data folder readable by the user alone, replaced
// atomically so that a crash never leaves half an identifier.
std::string KeychainPath(const std::string& account) {
  const std::string data = platform::UserDocumentsDir();
  if (data.empty())
    return std::string();
  // No separator is inserted after the data folder, so its path has to end in one.
  return data + "TavoLivePush/keychain/" + kKeychainService + "." + account;
}

std::optional<std::string> KeychainRead(const std::string& account) {
  const std::string path = KeychainPath(account);
  if (path.empty())
    return std::nullopt;
  std::ifstream in(path);
  std::string value;
  // Extraction stops at white space, so only the first word of the file is read and a stored value
  // must not contain blanks. A missing or blank file counts as no value.
  if (!(in >> value) || value.empty())
    return std::nullopt;
  return value;
}

// Failures are not reported: the caller goes on with the value it has, and any earlier file stays
// in place because only the temporary one is removed.
void KeychainWrite(const std::string& account, const std::string& value) {
  const std::string path = KeychainPath(account);
  if (path.empty())
    return;
  const std::string dir = path.substr(0, path.rfind('/'));
  platform::MakePrivateDirs(dir);
  // The process id keeps two processes that write the same account from sharing one temporary
  // file.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    return;
  // A short write counts as a failure, and fsync comes before the rename so that the final name
  // never points to data that has not been flushed.
  const bool written = write(fd, value.data(), value.size()) ==
                           static_cast<ssize_t>(value.size()) &&
                       fsync(fd) == 0;
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0)
    unlink(temp.c_str());
}

std::string DashlessLower(std::string uuid) {
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return uuid;
}

// The context of one timer chain. A single tick is allocated per start, handed from each firing to
// the next, and deleted by the first firing that finds itself retired.
struct HardwareTick {
  ZephLiveEventReportUtil* util;
  uint64_t generation;
};

}  // namespace zeph_report_util

namespace zru = zeph_report_util;

// Holds the queue, the retry cache and the shared state. Get may run with cache_mutex_ held and
// then takes idle_mutex_ through Begin, so the order is cache_mutex_ first; taking them the other
// way round could deadlock. state_mutex_ is held together with neither.
class ZephLiveEventReportUtil::Impl {
 public:
  Impl() {
    queue_ = platform::dispatch_queue_create("com.zeph.live.eventreport",
                                             platform::DISPATCH_QUEUE_SERIAL);
  }

  // Posts one report; every step after the copy runs on the queue.
  void Commit(ZephLiveEventReportUtil* util, ZephReportParams fields) {
    // No endpoint: dropped here, before any work is queued.
    if (reportEndpoint().empty())
      return;
    // Counted before the block is queued, so a wait that starts right after a commit already sees
    // it. The raw pointers in the block stay valid because the shared instance is never destroyed.
    Begin();
    platform::dispatch_async(queue_, [this, util, f = std::move(fields)] {
      SendLog(util->parseParam(f));
      // SendLog has already called Begin for its request by now, so the count does not touch zero
      // between the queue stage and the network stage.
      End();
    });
  }

  void SendLog(const ZephReportParams& fields) {
    // Read again here because the endpoint may have been cleared or changed while the block waited
    // in the queue.
    std::string endpoint = reportEndpoint();
    if (endpoint.empty())
      return;  // no endpoint: nothing leaves the process
    while (!endpoint.empty() && endpoint.back() == '/')
      endpoint.pop_back();
    // The report path already contains a "?" with its first parameter, so the fields are joined
    // with "&".
    Get(endpoint + zru::kReportPath + "&" + queryStringFromParams(fields),
        /*retry=*/false);
  }

  // One request; its completion runs on the URL session's thread.
  void Get(const std::string& url, bool retry) {
    Begin();
    {
      // Registered before the request starts, since the completion runs on another thread and
      // looks the URL up.
      std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
      requesting_.insert(url);
    }
    platform::UrlSession::Shared().Get(
        url,
        [this, url, retry](const platform::UrlResponse& r) {
          {
            std::lock_guard<std::recursive_mutex> lock(cache_mutex_);
            auto it = requesting_.find(url);
            // Erases through the iterator to remove one entry; erasing by value would drop every
            // equal URL still in flight.
            if (it != requesting_.end())
              requesting_.erase(it);
            // Exactly 200 counts as success; any other status, 204 included, is handled like a
            // transport failure.
            if (!r.failed && r.status == 200)
              CheckCacheWithSuccessUrl(url);
            else
              AddToCache(url, retry);
          }
          // Comes last: a retry started above has already called Begin, so waiters are not woken
          // between the two requests.
          End();
        },
        /*max_body_bytes=*/0);  // only the status counts
  }

  // Under cache_mutex_.
  void AddToCache(const std::string& url, bool retry) {
    // A first failure is stored under the marked URL. A retry was sent with that same marked URL,
    // so it finds its own entry.
    std::string key = url;
    if (!retry && key.find(zru::kCacheMark) == std::string::npos)
      key += std::string("&") + zru::kCacheMark;
    auto it = FindCached(key);
    if (it == cache_.end()) {
      // A retry whose entry is gone was dropped by the bound: it must not
      // start another round of attempts.
      if (retry)
        return;
      // The count starts at 1 for the first send that has just failed. Beyond 200 entries the
      // oldest is dropped, even if its retry is in flight.
      cache_.emplace_back(key, 1);
      if (cache_.size() > kMaxCachedRequests)
        cache_.pop_front();
      return;
    }
    // With kMaxAttempts at 3, the first failure stores 1, a failed first retry raises it to 2, and
    // a failed second retry meets 2 >= 2 and is erased: three sends in all.
    if (it->second >= kMaxAttempts - 1)
      cache_.erase(it);
    else
      ++it->second;
  }

  // Under cache_mutex_. One retry per success: the oldest cached report not
  // already on its way.
  void CheckCacheWithSuccessUrl(const std::string& url) {
    // Finds an entry only when the success was itself a retry, because first sends are not cached
    // under their plain URL.
    auto it = FindCached(url);
    if (it != cache_.end())
      cache_.erase(it);
    for (const auto& entry : cache_) {
      // An entry stays in the cache while its retry is in flight, so without this test two quick
      // successes would send the same report twice.
      if (requesting_.count(entry.first) == 0) {
        Get(entry.first, /*retry=*/true);
        return;
      }
    }
  }

  std::list<std::pair<std::string, int>>::iterator FindCached(
      const std::string& url) {
    return std::find_if(cache_.begin(), cache_.end(),
                        [&](const auto& e) { return e.first == url; });
  }

  void Begin() {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    ++outstanding_;
  }
  void End() {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    if (--outstanding_ == 0)
      idle_.notify_all();
  }
  // Returns the predicate's value at the timeout, so a timeout of 0 simply polls. Reports resting
  // in the retry cache are not counted, but a retry already sent is.
  bool WaitIdle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(idle_mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return outstanding_ == 0; });
  }

  platform::dispatch_queue_t queue_ = nullptr;

  // Recursive because the completion holds it while CheckCacheWithSuccessUrl calls Get, which
  // locks it again on the same thread.
  std::recursive_mutex cache_mutex_;
  // Failed request URLs in the order they first failed, with failure counts.
  std::list<std::pair<std::string, int>> cache_;  // guarded by cache_mutex_
  // A multiset, since two identical reports produce the same URL and each request must be tracked
  // separately.
  std::multiset<std::string> requesting_;         // guarded by cache_mutex_

  std::mutex idle_mutex_;
  std::condition_variable idle_;
  // Queued report blocks plus requests in flight; each Begin needs exactly one End or WaitIdle can
  // only time out.
  int outstanding_ = 0;  // guarded by idle_mutex_

  std::mutex state_mutex_;
  PusherReader reader_;              // guarded by state_mutex_
  std::string push_id_;              // guarded by state_mutex_
  bool beauty_open_ = false;         // guarded by state_mutex_
  bool beauty_advance_ = false;      // guarded by state_mutex_
  std::string live_mode_ = "basic";  // guarded by state_mutex_

  // Starts true, so timerAction() sends nothing until cyclistHarewareInfoEvent() has been called.
  std::atomic<bool> hardware_stopped_{true};
  std::atomic<uint64_t> hardware_generation_{0};
};

ZephLiveEventReportUtil& ZephLiveEventReportUtil::sharedInstance() {
  // Never destroyed: completions may still arrive while the process ends.
  static ZephLiveEventReportUtil* util = new ZephLiveEventReportUtil();
  return *util;
}

ZephLiveEventReportUtil::ZephLiveEventReportUtil()
    : impl_(std::make_unique<Impl>()) {}
ZephLiveEventReportUtil::~ZephLiveEventReportUtil() = default;

void ZephLiveEventReportUtil::setReportEndpoint(const std::string& baseUrl) {
  std::lock_guard<std::mutex> lock(zru::EndpointMutex());
  zru::Endpoint() = baseUrl;
}

std::string ZephLiveEventReportUtil::reportEndpoint() {
  std::lock_guard<std::mutex> lock(zru::EndpointMutex());
  return zru::Endpoint();
}

std::string ZephLiveEventReportUtil::stringOfGroupType(int64_t groupType) {
  // A constant table: nothing to build on first use, so two first commits
  // cannot see it half made.
  static constexpr const char* kNames[] = {"none",  "action",  "event",
                                           "error", "zephrtc", "biz"};
  // The bound must match the table: 3 gives "error", while 6 or -1 gives "", which makes
  // commitMonitorWithGroupType drop the report.
  if (groupType < 0 || groupType > 5)
    return std::string();
  return kNames[groupType];
}

void ZephLiveEventReportUtil::commitMonitorWithGroupType(
    int64_t groupType,
    const ZephReportParams& params) {
  const std::string topic = stringOfGroupType(groupType);
  if (topic.empty())
    return;
  ZephReportParams fields = params;
  // Overwrites any "topic" the caller supplied.
  fields["topic"] = topic;
  impl_->Commit(this, std::move(fields));
}

void ZephLiveEventReportUtil::sendEvent(int32_t eventId,
                                        const std::optional<std::string>& type,
                                        const ZephReportParams& params) {
  ZephReportParams fields = params;
  fields["eventId"] = int64_t{eventId};
  // Without a type the topic is an empty string, which parseParam removes, so the report is still
  // sent but has no topic.
  fields["topic"] = type.value_or(std::string());
  impl_->Commit(this, std::move(fields));
}

// An empty function detaches the pusher. A report being assembled works on its own copy of the
// reader, so the previous one may still run shortly after this returns. Captures released by the
// replacement are destroyed under state_mutex_, so their destructors must not call these setters.
void ZephLiveEventReportUtil::setLivePusher(PusherReader reader) {
  std::lock_guard<std::mutex> lock(impl_->state_mutex_);
  impl_->reader_ = std::move(reader);
}

void ZephLiveEventReportUtil::setLivePusherMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(impl_->state_mutex_);
  impl_->live_mode_ = mode == 1 ? "interactive" : "basic";
}

void ZephLiveEventReportUtil::setPushId(const std::string& pushId) {
  std::lock_guard<std::mutex> lock(impl_->state_mutex_);
  impl_->push_id_ = pushId;
}

void ZephLiveEventReportUtil::setBeautyStatus(bool open) {
  std::lock_guard<std::mutex> lock(impl_->state_mutex_);
  impl_->beauty_open_ = open;
}

void ZephLiveEventReportUtil::setBeautyLevel(bool advance) {
  std::lock_guard<std::mutex> lock(impl_->state_mutex_);
  impl_->beauty_advance_ = advance;
}

std::string ZephLiveEventReportUtil::getAppDisplayName() {
  const auto info = platform::GetMainBundle().info;
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    auto it = info.find(key);
    // A key that is present but empty falls through to the next one.
    if (it != info.end() && !it->second.empty())
      return it->second;
  }
  return std::string();
}

std::string ZephLiveEventReportUtil::getAppVersion() {
  const auto info = platform::GetMainBundle().info;
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    auto it = info.find(key);
    if (it != info.end() && !it->second.empty())
      return it->second;
  }
  return std::string();
}

std::string ZephLiveEventReportUtil::getDeviceBrand() {
  static const std::string* brand =
      new std::string(platform::UIDeviceModelName());
  return *brand;
}

std::string ZephLiveEventReportUtil::cpuTypeText(int cpuType,
                                                 const std::string& machine) {
  switch (cpuType) {
    case platform::kCpuTypeX86:
      // The generic x86 type can also be given on a 64-bit host, so the uname text decides:
      // "x86_64" is kept, while "i386" becomes "x86".
      return machine == "x86_64" ? machine : std::string("x86");
    case platform::kCpuTypeArm:
      return "ARM";
    case platform::kCpuTypeX86_64:
      return "x86_64";
    case platform::kCpuTypeArm64:
      return "ARM64";
    default:
      return "unSupport";
  }
}

std::string ZephLiveEventReportUtil::getCPUType() {
  return cpuTypeText(platform::HostCpuType(), zru::UnameMachine());
}

std::string ZephLiveEventReportUtil::getOpenGLVersion() {
  // Making a context costs a driver load: once per process is enough.
  static const std::string* version = [] {
    const char* found = "0";
    // The context is only a probe and is released at once; ES 2 is tried only when ES 3 fails.
    if (platform::EAGLContext::Create(platform::kEAGLRenderingAPIOpenGLES3))
      found = "3";
    else if (platform::EAGLContext::Create(
                 platform::kEAGLRenderingAPIOpenGLES2))
      found = "2";
    return new std::string(found);
  }();
  return *version;
}

std::map<std::string, std::string>
ZephLiveEventReportUtil::getCommomProperties() {
  // New on every call and upper case without dashes, whereas "device_id" stays the same between
  // calls.
  std::string unique = zeph_report_util::NewUpperUuid();
  unique.erase(std::remove(unique.begin(), unique.end(), '-'), unique.end());
  return {{"unique_id", unique},
          {"device_id", getPhoneUUID()},
          {"app_id", TavoLivePusherHardwareInfo::getBundleId()},
          {"app_n", getAppDisplayName()},
          {"app_v", getAppVersion()},
          {"osn", zeph_report_util::UnameSystem()},
          {"osv", TavoLivePusherHardwareInfo::getSystemVersion()},
          {"brand", getDeviceBrand()},
          {"den", zeph_report_util::UnameMachine()}};
}

ZephLiveEventReportCommonParams& ZephLiveEventReportCommonParams::shared() {
  // Never destroyed: reports may still be made while the process exits.
  static ZephLiveEventReportCommonParams* params =
      new ZephLiveEventReportCommonParams();
  return *params;
}

// session_id_ and zone_ are initialised before the body runs, as setupCommonParamDic copies both
// into the common fields. A zone change later in the run shows in "time" but not in "zone".
ZephLiveEventReportCommonParams::ZephLiveEventReportCommonParams()
    : session_id_(zru::NewUpperUuid()),
      zone_(ZephLiveEventReportUtil::getTimeZone()) {
  setupCommonParamDic();
}

void ZephLiveEventReportCommonParams::setupCommonParamDic() {
  ZephReportParams& f = common_;
  f["livesdkv"] = TavoLiveBase::getSDKVersion();
  f["lv"] = std::string("1.0.0");
  f["tt"] = TavoLivePusherHardwareInfo::getTerminalType();
  f["den"] = zru::UnameMachine();
  f["osn"] = zru::UnameSystem();
  f["osv"] = TavoLivePusherHardwareInfo::getSystemVersion();
  f["duuid"] = ZephLiveEventReportUtil::getPhoneUUID();
  f["app_id"] = TavoLivePusherHardwareInfo::getBundleId();
  f["app_n"] = ZephLiveEventReportUtil::getAppDisplayName();
  f["sesid"] = session_id_;
  f["zone"] = zone_;
  f["module"] = std::string("ZephLiveSDK");
}

ZephReportParams ZephLiveEventReportCommonParams::getCommonParamsDic() const {
  // common_ does not change after construction, so it is copied without a lock and "time" is set
  // on the copy alone.
  ZephReportParams all = common_;
  all["time"] = timeStamp();
  return all;
}

ZephReportParams ZephLiveEventReportCommonParams::getCommonOnceParamDic() {
  // call_once lets concurrent first callers wait for one build; once_ is not written again, so the
  // copy below needs no lock.
  std::call_once(once_made_, [this] { setupOnceParamDic(); });
  return once_;
}

void ZephLiveEventReportCommonParams::setupOnceParamDic() {
  once_ = {{"cp", ZephLiveEventReportUtil::getCPUType()},
           {"ci", std::string("unSupport")},
           {"gi", std::string("unSupport")},
           {"gl_v", ZephLiveEventReportUtil::getOpenGLVersion()},
           {"db", ZephLiveEventReportUtil::getDeviceBrand()},
           {"dma", std::string("Apple")}};
}

std::string ZephLiveEventReportCommonParams::getTimeZone() {
  return ZephLiveEventReportUtil::getTimeZone();
}

std::string ZephLiveEventReportCommonParams::createUUID() {
  return zru::NewUpperUuid();
}

ZephReportParams ZephLiveEventReportCommonParams::getCommonCyclistParamDic() {
  char cpu[32], mem[32], ele[32];
  snprintf(cpu, sizeof(cpu), "%f", TavoLivePusherHardwareInfo::getCurrentCPU());
  snprintf(mem, sizeof(mem), "%f",
           TavoLivePusherHardwareInfo::getCurrentMemoryUsed());
  // Battery monitoring is never switched on here: the level reads -1.
  snprintf(ele, sizeof(ele), "%f", -1.0);
  return {{"cpu", std::string(cpu)},
          {"mem", std::string(mem)},
          {"ele", std::string(ele)}};
}

std::string ZephLiveEventReportCommonParams::timeStamp() {
  return zru::LocalTimeStamp();
}

// Merges in rising priority: the caller's fields, then the common fields, then the push fields. A
// caller's "time" or "liveMode" is therefore replaced. For a committed report this runs on the
// queue, so "time" is the moment of assembly, not of the commit.
ZephReportParams ZephLiveEventReportUtil::parseParam(
    const ZephReportParams& fields) {
  ZephReportParams all = fields;
  for (const auto& [key, value] :
       ZephLiveEventReportCommonParams::shared().getCommonParamsDic())
    all[key] = value;

  PusherReader reader;
  std::string push_id, mode;
  bool beauty_open, beauty_advance;
  {
    // Everything is copied under the lock and the reader is called after its release; a reader
    // that used one of the setters would otherwise deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(impl_->state_mutex_);
    reader = impl_->reader_;
    push_id = impl_->push_id_;
    mode = impl_->live_mode_;
    beauty_open = impl_->beauty_open_;
    beauty_advance = impl_->beauty_advance_;
  }
  std::optional<ZephReportPusherFields> pusher;
  if (reader)
    pusher = reader();
  if (pusher && !pusher->businessTraceId.empty())
    all["extra"] = pusher->businessTraceId;
  if (pusher && !pusher->traceId.empty())
    all["traceid"] = pusher->traceId;

  // The push fields.
  if (pusher && !pusher->pushURL.empty()) {
    all["pushurl"] = pusher->pushURL;
    // rfind with position 0 is a prefix test: URLs beginning with "nubo" report "duv", and all
    // others report "rtmp".
    all["pushprotocol"] =
        std::string(pusher->pushURL.rfind("nubo", 0) == 0 ? "duv" : "rtmp");
  }
  if (!push_id.empty())
    all["pushid"] = push_id;
  // The three configuration flags read "false" both when the flag is off and when there is no
  // pusher or configuration.
  const bool has_config = pusher && pusher->hasConfig;
  auto word = [](bool b) { return std::string(b ? "true" : "false"); };
  all["isPush"] = word(pusher && pusher->isPushing);
  all["extern"] = word(has_config && pusher->externMainStream);
  all["audioonly"] = word(has_config && pusher->audioOnly);
  all["videoonly"] = word(has_config && pusher->videoOnly);
  // The level matters only while beauty is open; closed reads "Off" even if the advanced level is
  // set.
  all["openbeauty"] = std::string(!beauty_open     ? "Off"
                                  : beauty_advance ? "Advance"
                                                   : "Basic");
  all["liveMode"] = mode;

  ZephReportParams out;
  for (auto& [key, value] : all) {
    if (key.empty())
      continue;
    // Only empty strings are removed. A null value passes through and later appears in the query
    // as a bare key.
    const std::string* text = std::get_if<std::string>(&value);
    if (text && text->empty())
      continue;
    out.emplace(key, std::move(value));
  }
  return out;
}

std::string ZephLiveEventReportUtil::encodeQueryComponent(
    const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps the table index within 0..15 for bytes above 127: 0xE4 gives 14 and 4,
  // hence "%E4". A signed char would shift to a negative index.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                       c == '_' || c == '~' || c == '/' || c == '?';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ZephLiveEventReportUtil::queryStringFromParams(
    const ZephReportParams& fields) {
  // std::map orders its keys bytewise, which is the order the service signs.
  std::string query;
  for (const auto& [key, value] : fields) {
    if (!query.empty())
      query.push_back('&');
    query += encodeQueryComponent(key);
    if (std::holds_alternative<std::nullptr_t>(value))
      continue;
    // Redaction comes before encoding so that it sees the plain text; afterwards separators such
    // as "=" and "&" would already be "%3D" and "%26". Keys are encoded but not redacted.
    query.push_back('=');
    // Fields carry push URLs and error texts: the report names the server
    // and the stream, never a key.
    query += encodeQueryComponent(rtc::RedactSecrets(zru::TextOf(value)));
  }
  return query;
}

std::string ZephLiveEventReportUtil::timeZoneText(long gmtOffsetSeconds) {
  // From the offset itself: cutting a zone description after two characters
  // turned "+10" into "+1" and lost half hours.
  const char sign = gmtOffsetSeconds < 0 ? '-' : '+';
  // The sign is split off first so that the divisions work on a positive number: 19800 gives 5
  // hours and 30 minutes, "UTC+5:30", and -12600 gives "UTC-3:30".
  const long magnitude =
      gmtOffsetSeconds < 0 ? -gmtOffsetSeconds : gmtOffsetSeconds;
  const long hours = magnitude / 3600;
  const long minutes = (magnitude % 3600) / 60;
  char text[32];
  if (minutes)
    snprintf(text, sizeof(text), "UTC%c%ld:%02ld", sign, hours, minutes);
  else
    snprintf(text, sizeof(text), "UTC%c%ld", sign, hours);
  return text;
}

std::string ZephLiveEventReportUtil::getTimeZone() {
  // localtime_r is not required to read TZ itself, so the zone is loaded first. The offset is the
  // one in force now, daylight saving time included.
  tzset();
  const time_t now = static_cast<time_t>(rtc::TimeUTCMicros() / 1000000);
  struct tm t;
  localtime_r(&now, &t);
  return timeZoneText(t.tm_gmtoff);
}

std::string ZephLiveEventReportUtil::getPhoneUUID() {
  static auto* mutex = new std::mutex;
  // Held over the whole lookup and store, so two first callers cannot each create and save a
  // different identifier.
  std::lock_guard<std::mutex> lock(*mutex);
  auto& defaults = platform::UserDefaults::Standard();
  if (auto stored = defaults.ObjectForKey(zru::kUuidDefaultsKey)) {
    if (const auto* text = std::get_if<std::string>(&*stored);
        text && !text->empty())
      return *text;
  }
  // The file is the second copy: if the defaults are lost, the same identifier is read from here
  // and written back to them below.
  std::optional<std::string> id = zru::KeychainRead("uuid");
  if (!id) {
    std::string vendor = TavoLivePusherHardwareInfo::getDeviceId();
    if (vendor.empty())
      vendor = zru::NewUpperUuid();
    // The form is fixed before either copy is stored, so both hold the same text: "AB-12" would
    // become "ab12".
    id = zru::DashlessLower(vendor);
    zru::KeychainWrite("uuid", *id);
  }
  defaults.SetObject(zru::kUuidDefaultsKey, *id);
  defaults.Synchronize();
  return *id;
}

void ZephLiveEventReportUtil::cyclistHarewareInfoEvent() {
  // Cleared before timerAction(), which would otherwise return without sending the immediate
  // report.
  impl_->hardware_stopped_ = false;
  const uint64_t generation = ++impl_->hardware_generation_;
  timerAction();
  // A repeating main-queue timer: each firing arms the next, and a newer
  // start or a stop retires the older chain.
  struct Chain {
    static void Fire(void* context) {
      auto* tick = static_cast<zru::HardwareTick*>(context);
      ZephLiveEventReportUtil* util = tick->util;
      // The flag alone is not enough: after a stop and a quick restart it is false again. Start,
      // stop, start moves the generation through 1, 2 and 3, so the old tick holding 1 still
      // retires.
      if (util->impl_->hardware_stopped_ ||
          util->impl_->hardware_generation_ != tick->generation) {
        delete tick;
        return;
      }
      util->timerAction();
      // Armed after the report is committed, so the interval runs from the end of one firing to
      // the next.
      Arm(tick);
    }
    static void Arm(zru::HardwareTick* tick) {
      platform::dispatch_after_f(
          platform::dispatch_time(platform::DISPATCH_TIME_NOW,
                                  zru::kHardwareIntervalMs * 1000000),
          platform::dispatch_get_main_queue(), tick, &Fire);
    }
  };
  Chain::Arm(new zru::HardwareTick{this, generation});
}

// Does not cancel the pending timer; its next firing, up to 10 seconds later, sees the change and
// frees the tick.
void ZephLiveEventReportUtil::stopHarewareInfoEvent() {
  impl_->hardware_stopped_ = true;
  ++impl_->hardware_generation_;
}

void ZephLiveEventReportUtil::timerAction() {
  if (impl_->hardware_stopped_)
    return;
  // The hardware figures are sampled on the calling thread, even when no endpoint is set and
  // Commit then drops the report.
  ZephReportParams fields =
      ZephLiveEventReportCommonParams::getCommonCyclistParamDic();
  fields["value"] = std::string("hardwareInfo");
  commitMonitorWithGroupType(kGroupEvent, fields);
}

bool ZephLiveEventReportUtil::waitForPendingReports(int timeoutMs) {
  return impl_->WaitIdle(timeoutMs);
}

bool ZephLiveEventReportUtil::waitIdleForTesting(int timeoutMs) {
  return impl_->WaitIdle(timeoutMs);
}

size_t ZephLiveEventReportUtil::cachedRequestCountForTesting() {
  std::lock_guard<std::recursive_mutex> lock(impl_->cache_mutex_);
  // Includes entries whose retry is currently in flight.
  return impl_->cache_.size();
}

void ZephLiveEventReportUtil::resetForTesting() {
  {
    // Released before state_mutex_ is taken, so the two are never nested. Requests in flight and
    // the endpoint are left as they are: a first send that fails after the reset enters the cache
    // again, so wait for idle before resetting.
    std::lock_guard<std::recursive_mutex> lock(impl_->cache_mutex_);
    impl_->cache_.clear();
  }
  stopHarewareInfoEvent();
  std::lock_guard<std::mutex> lock(impl_->state_mutex_);
  impl_->reader_ = nullptr;
  impl_->push_id_.clear();
  impl_->beauty_open_ = impl_->beauty_advance_ = false;
  impl_->live_mode_ = "basic";
}
