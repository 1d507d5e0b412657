/*
 * Keeps the live host, the gateway and the event reporter in one process-wide store whose single
 * mutex guards all three. Setters turn an empty string into an unset value, so readers need to
 * test only for nullopt. The URL prefixes are built from the current host on each call, and
 * monitor events go to the installed reporter or, without one, to the pusher's transport.
 */
#include "api/rtc/tavo_rtc_settings.h"

#include <mutex>
#include <utility>

#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_reports.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "api/rtc/tavo_rtc_event_reporter.h"

namespace {

struct TavoRtcSettingValues {
  std::mutex mutex;
  std::optional<std::string> live_host;
  std::optional<std::string> gateway;
  std::shared_ptr<TavoRTCEventReporter> reporter;
};

TavoRtcSettingValues& TavoRtcSettingsStore() {
  // Allocated on first use and never deleted, so calls during static destruction still find a live
  // mutex.
  static auto* const values = new TavoRtcSettingValues;
  return *values;
}

std::optional<std::string> TavoRtcNonEmpty(
    const std::optional<std::string>& s) {
  if (!s || s->empty())
    return std::nullopt;
  return s;
}

}  // namespace

void TavoRTCSettings::setLiveHost(const std::optional<std::string>& host) {
  {
    std::lock_guard<std::mutex> hold(TavoRtcSettingsStore().mutex);
    TavoRtcSettingsStore().live_host = TavoRtcNonEmpty(host);
  }
  // Must stay outside the locked block: pushURLPrefix() takes the same non-recursive mutex through
  // liveHost().
  TavoLivePusher::setInteractivePushURLPrefix(pushURLPrefix());
}

std::optional<std::string> TavoRTCSettings::liveHost() {
  std::lock_guard<std::mutex> hold(TavoRtcSettingsStore().mutex);
  return TavoRtcSettingsStore().live_host;
}

void TavoRTCSettings::setRTCGateway(const std::optional<std::string>& gateway) {
  std::lock_guard<std::mutex> hold(TavoRtcSettingsStore().mutex);
  TavoRtcSettingsStore().gateway = TavoRtcNonEmpty(gateway);
}

std::optional<std::string> TavoRTCSettings::rtcGateway() {
  std::lock_guard<std::mutex> hold(TavoRtcSettingsStore().mutex);
  return TavoRtcSettingsStore().gateway;
}

std::string TavoRTCSettings::pushURLPrefix() {
  auto host = liveHost();
  return host ? "nubo://" + *host + "/push/" : std::string();
}

std::string TavoRTCSettings::playURLPrefix() {
  auto host = liveHost();
  return host ? "nubo://" + *host + "/play/" : std::string();
}

std::shared_ptr<TavoRTCEventReporter> TavoRTCSetEventReporter(
    std::shared_ptr<TavoRTCEventReporter> reporter) {
  std::lock_guard<std::mutex> hold(TavoRtcSettingsStore().mutex);
  // After the swap the parameter holds the former reporter, which the caller gets back and can
  // reinstall later; null uninstalls.
  std::swap(TavoRtcSettingsStore().reporter, reporter);
  return reporter;
}

void TavoRTCCommitMonitor(int groupType, const TavoReportParams& params) {
  std::shared_ptr<TavoRTCEventReporter> reporter;
  {
    std::lock_guard<std::mutex> hold(TavoRtcSettingsStore().mutex);
    // The copy keeps the reporter alive if another thread replaces it, and lets the call below run
    // unlocked, so a reporter may use these settings itself.
    reporter = TavoRtcSettingsStore().reporter;
  }
  if (reporter) {
    reporter->commitMonitorWithGroupType(groupType, params);
    return;
  }
  // The pusher's report transport; it sends nothing without an endpoint.
  ZephLiveEventReportUtil::sharedInstance().commitMonitorWithGroupType(
      groupType, TavoReportFieldsOf(params));
}
