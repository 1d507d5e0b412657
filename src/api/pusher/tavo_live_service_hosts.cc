#include "api/pusher/tavo_live_service_hosts.h"

#include "api/pusher/network_clock.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "core/cloud_config.h"
#include "pusher/crash_manager.h"

namespace tavo_service_hosts {

void ApplyOtherHosts(const TavoLiveServiceHosts& hosts) {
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
