#include "api/pusher/tavo_live_service_hosts.h"

#include <ctype.h>

#include <string>

#include "api/pusher/network_clock.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "core/cloud_config.h"
#include "core/duv_log.h"
#include "pusher/crash_manager.h"

namespace tavo_service_hosts {

// The host of a plain "http://" URL, or "" for any other URL.
std::string PlainHttpHost(const std::string& url) {
  static constexpr char kScheme[] = "http://";
  if (url.size() < sizeof(kScheme) - 1)
    return std::string();
  for (size_t i = 0; i + 1 < sizeof(kScheme); ++i) {
    if (tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
      return std::string();
  }
  std::string host = url.substr(sizeof(kScheme) - 1);
  host = host.substr(0, host.find_first_of("/?#"));
  const size_t at = host.rfind('@');
  if (at != std::string::npos)
    host.erase(0, at + 1);
  if (!host.empty() && host[0] == '[')
    return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

// Reports, configuration and crash uploads may name the user's streams: a
// plain transport to another machine is the application's choice, but one
// it should see.
void WarnOfPlainHttp(const char* what, const std::string& url) {
  const std::string host = PlainHttpHost(url);
  if (host.empty() || IsLoopback(host))
    return;
  DUV_LOGW("TavoLiveServiceSettings",
           "%s is plain http to %s: what it carries is not encrypted", what,
           host.c_str());
}

void ApplyOtherHosts(const TavoLiveServiceHosts& hosts) {
  WarnOfPlainHttp("reportEndpoint", hosts.reportEndpoint);
  WarnOfPlainHttp("cloudConfigEndpoint", hosts.cloudConfigEndpoint);
  WarnOfPlainHttp("crashUploadEndpoint", hosts.crashUploadEndpoint);
  ZephLiveEventReportUtil::setReportEndpoint(hosts.reportEndpoint);
  avcore::CloudConfigManager::SetServiceEndpoints(hosts.cloudConfigEndpoint,
                                                  hosts.cloudConfigEndpoint);
  if (auto* config = avcore::SDKCommonConfig::Instance())
    config->Set("crash_upload_url", hosts.crashUploadEndpoint);
  // The clock keeps the servers it was made with: a new one takes these.
  NtpNetWorkTime::destory();
}

}  // namespace tavo_service_hosts

void TavoLiveServiceSettings::setServiceHosts(
    const TavoLiveServiceHosts& hosts) {
  NtpNetWorkTime::setTimeServers(hosts.timeServers);
  tavo_service_hosts::ApplyOtherHosts(hosts);
}

bool TavoLiveServiceSettings::setServiceHostsWithResourceFolder(
    const std::string& folder,
    const TavoLiveServiceHosts& hosts) {
  if (!NtpNetWorkTime::setTimeServersFromFolder(folder))
    return false;
  tavo_service_hosts::ApplyOtherHosts(hosts);
  return true;
}
