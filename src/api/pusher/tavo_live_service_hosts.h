// The maker's service hosts, which have no default: with none set nothing
// leaves the process (network time is local time, reports are dropped).
// One call sets them all; call it before the first pusher is made.
//
//   TavoLiveServiceHosts hosts;
//   hosts.timeServers = {"127.0.0.1:12300"};
//   hosts.reportEndpoint = "http://127.0.0.1:8080";
//   TavoLiveServiceSettings::setServiceHosts(hosts);
#ifndef API_PUSHER_TAVO_LIVE_SERVICE_HOSTS_H_
#define API_PUSHER_TAVO_LIVE_SERVICE_HOSTS_H_

#include <string>
#include <vector>

#include "api/tavo_export.h"

struct TavoLiveServiceHosts {
  // SNTP servers, "host" or "host:port" (port 123 by default).
  std::vector<std::string> timeServers;
  // The event reports' base URL, before "/logstores/...".
  std::string reportEndpoint;
  // The cloud configuration's URL.
  std::string cloudConfigEndpoint;
  // Where crash reports are uploaded. Setting it switches crash capture on
  // for the pushers made afterwards, unless the cloud configuration turns
  // it off; empty: no capture unless the cloud configuration asks for it.
  std::string crashUploadEndpoint;
};

class TAVO_EXPORT TavoLiveServiceSettings {
 public:
  // Replaces every host; the network clock restarts on the new servers.
  static void setServiceHosts(const TavoLiveServiceHosts& hosts);
  // The time servers from the "ntp.hosts" file of `folder` (one a line),
  // the other hosts as given. False, changing nothing, when the file cannot
  // be read.
  static bool setServiceHostsWithResourceFolder(
      const std::string& folder,
      const TavoLiveServiceHosts& hosts);
};

#endif  // API_PUSHER_TAVO_LIVE_SERVICE_HOSTS_H_
