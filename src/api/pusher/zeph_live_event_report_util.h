// The process-wide event-report utility: adds the common, trace and push
// fields to a report's own fields and sends it as one HTTP GET to the report
// endpoint; a failed report is tried again after later successes, three
// attempts at most. Any thread may commit: the call copies the fields and
// posts them to the utility's serial queue, so reports start in commit order
// and nothing waits for the network. With no endpoint set (the default)
// reports are dropped.
//
//   ZephLiveEventReportUtil::sharedInstance().commitMonitorWithGroupType(
//       3, {{"value", std::string("joinChannelError")},
//           {"errCode", int64_t{-1}}});
#ifndef API_PUSHER_ZEPH_LIVE_EVENT_REPORT_UTIL_H_
#define API_PUSHER_ZEPH_LIVE_EVENT_REPORT_UTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "api/tavo_export.h"

// A report field. Null travels as the key alone, a boolean as "1" or "0",
// numbers in decimal (doubles as the shortest text that reads back); an
// empty string is not sent at all.
using ZephReportValue =
    std::variant<std::nullptr_t, std::string, int64_t, double, bool>;
using ZephReportParams = std::map<std::string, ZephReportValue>;

// What the reports read of the current pusher, taken on the report queue.
struct ZephReportPusherFields {
  std::string pushURL;
  bool isPushing = false;
  std::string traceId;
  bool hasConfig = false;
  bool externMainStream = false;
  bool audioOnly = false;
  bool videoOnly = false;
  // The configuration's businessInfo["traceId"].
  std::string businessTraceId;
};

// The fields every report carries, made once per process: the SDK, the
// host and the application, this run's session id and time zone.
class TAVO_EXPORT ZephLiveEventReportCommonParams {
 public:
  static ZephLiveEventReportCommonParams& shared();

  // A copy of the common fields, "time" taken now.
  ZephReportParams getCommonParamsDic() const;
  // The periodic hardware fields now: "cpu" (percent), "mem" (MiB) and
  // "ele" (the battery level, -1 while it is not monitored).
  static ZephReportParams getCommonCyclistParamDic();
  // The fields of the device that do not change while the process runs
  // (processor, GL version, brand), made on first use; a copy. No report
  // carries them.
  ZephReportParams getCommonOnceParamDic();
  // Now as "yyyy-MM-dd HH:mm:ss.SSS" in the local zone.
  static std::string timeStamp();
  // The local zone as "UTC+8" (ZephLiveEventReportUtil::getTimeZone).
  static std::string getTimeZone();
  // A new upper-case UUID.
  static std::string createUUID();
  // An upper-case UUID made once per process.
  const std::string& sessionId() const { return session_id_; }
  const std::string& zone() const { return zone_; }

  // The key vocabulary of the common fields and the event ids of the
  // once, periodic and crash reports. Kept for callers that name fields by
  // these; no report of the pusher uses them.
  static std::string getSDKVersionkey() { return "av"; }
  static std::string getSubModuleNamekey() { return "md"; }
  static std::string getSessionIdkey() { return "ri"; }
  static std::string getTraceIdkey() { return "ti"; }
  static std::string getRequestIdkey() { return "reqid"; }
  static std::string getUserIdkey() { return "uid"; }
  static std::string getRoomIdkey() { return "rid"; }
  static std::string getVideoUrlkey() { return "vu"; }
  static std::string getVideoTypekey() { return "vt"; }
  static std::string getEnvironmentTypeKey() { return "se"; }
  static std::string getVantelAppIdKey() { return "zeph_app_id"; }
  static std::string getRoleKey() { return "role"; }
  static int32_t getOnceEventId() { return 6001; }
  static int32_t getCyclistEventId() { return 6002; }
  static int32_t getCrashEventId() { return 6005; }
  // No text form of the common fields is kept: always nothing.
  static std::optional<std::string> getCommonParamsString() {
    return std::nullopt;
  }

 private:
  ZephLiveEventReportCommonParams();
  void setupCommonParamDic();
  void setupOnceParamDic();
  const std::string session_id_;
  const std::string zone_;
  ZephReportParams common_;
  std::once_flag once_made_;
  ZephReportParams once_;
};

class TAVO_EXPORT ZephLiveEventReportUtil {
 public:
  // Group types; the name of the type travels as "topic".
  enum GroupType : int64_t {
    kGroupNone = 0,
    kGroupAction = 1,
    kGroupEvent = 2,
    kGroupError = 3,
    kGroupZephRtc = 4,
    kGroupBiz = 5,
  };
  // Answers the pusher's fields, or nothing once the pusher is gone. Runs on
  // the report queue, so what it reads must be safe from another thread.
  using PusherReader = std::function<std::optional<ZephReportPusherFields>()>;

  // Made on first use, thread-safely; lives for the process.
  static ZephLiveEventReportUtil& sharedInstance();

  // The report endpoint: the base URL that "/logstores/zephlive-log/track"
  // follows (for example "https://log.example.net"). Empty, the default,
  // sends nothing.
  static void setReportEndpoint(const std::string& baseUrl);
  static std::string reportEndpoint();

  // The main entry: a report of `groupType` (0..5; any other is dropped)
  // with the given fields, which should carry "value", the report's name.
  void commitMonitorWithGroupType(int64_t groupType,
                                  const ZephReportParams& params);
  // A report with "eventId" = `eventId` and "topic" = `type` ("" for none).
  void sendEvent(int32_t eventId,
                 const std::optional<std::string>& type,
                 const ZephReportParams& params);

  void setLivePusher(PusherReader reader);
  // 1: "interactive", anything else "basic".
  void setLivePusherMode(int32_t mode);
  void setPushId(const std::string& pushId);
  void setBeautyStatus(bool open);
  void setBeautyLevel(bool advance);

  // The periodic hardware report ("hardwareInfo", group 2): sent at once and
  // on every timerAction() until stopped. The 10 s timer runs on the main
  // queue; tests call timerAction() themselves.
  void cyclistHarewareInfoEvent();
  void stopHarewareInfoEvent();
  void timerAction();

  // The group type's name ("action", ...), "" outside 0..5.
  static std::string stringOfGroupType(int64_t groupType);
  // The query text of `fields`: keys in byte order, each "key=value" with
  // both percent-encoded, joined by "&".
  static std::string queryStringFromParams(const ZephReportParams& fields);
  // Percent-encodes UTF-8 text: all but A-Z a-z 0-9 and "-._~/?" escaped.
  static std::string encodeQueryComponent(const std::string& text);
  // The time-zone text of a UTC offset in seconds: "UTC+8", "UTC+5:30",
  // "UTC-3", "UTC+0".
  static std::string timeZoneText(long gmtOffsetSeconds);
  // The zone of the local time now (through TZ).
  static std::string getTimeZone();
  // The persistent device identifier: 32 lower-case hex digits.
  static std::string getPhoneUUID();
  // "CFBundleDisplayName", else the bundle name, else "".
  static std::string getAppDisplayName();
  // "CFBundleShortVersionString", else the bundle version, else "".
  static std::string getAppVersion();
  // The machine's model name as its firmware gives it, else "".
  static std::string getDeviceBrand();
  // The host's processor: "x86_64", "x86", "ARM", "ARM64" or "unSupport".
  static std::string getCPUType();
  // The text of a processor type in the mobile OS's numbering; a 32-bit x86
  // type names the machine field of uname when that says "x86_64".
  static std::string cpuTypeText(int cpuType, const std::string& machine);
  // "3" when an OpenGL ES 3 context can be made, else "2" when an ES 2
  // one can, else "0"; found once per process.
  static std::string getOpenGLVersion();
  // What the pusher hands the engine's common parameters: "unique_id",
  // "device_id", "app_id", "app_n", "app_v", "osn", "osv", "brand", "den".
  static std::map<std::string, std::string> getCommomProperties();

  // The fields a report with these event fields would carry (common, trace
  // and push fields merged, empty texts removed). Runs on the caller's
  // thread.
  ZephReportParams parseParam(const ZephReportParams& fields);

  // Waits until the reports committed so far have been sent and answered;
  // false after `timeoutMs`. For an application about to exit.
  bool waitForPendingReports(int timeoutMs);

  // ---- For tests ----
  // Waits until everything committed so far has been sent and answered;
  // false after `timeoutMs`.
  bool waitIdleForTesting(int timeoutMs);
  // Number of failed reports waiting for a retry.
  size_t cachedRequestCountForTesting();
  // Forgets the cache, the pusher, the push id, the beauty state and the
  // mode.
  void resetForTesting();

  // The retry cache's bound: offline, every report would stay in memory.
  static constexpr size_t kMaxCachedRequests = 200;
  // A failed report is sent at most this often in all.
  static constexpr int kMaxAttempts = 3;

  class Impl;

 private:
  ZephLiveEventReportUtil();
  ~ZephLiveEventReportUtil();
  std::unique_ptr<Impl> impl_;
};

#endif  // API_PUSHER_ZEPH_LIVE_EVENT_REPORT_UTIL_H_
