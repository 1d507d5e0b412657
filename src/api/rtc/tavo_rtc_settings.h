// Deployment settings of the interactive mode, process-wide and without a
// default: the live host (in "nubo://<host>/push/" and "nubo://<host>/play/"
// and hashed into the mix task id) and the RTC gateway (an HTTPS URL, the
// credentials' only gateway). With no live host every interactive push or
// play URL is refused.
#ifndef API_RTC_TAVO_RTC_SETTINGS_H_
#define API_RTC_TAVO_RTC_SETTINGS_H_

#include <optional>
#include <string>

#include "api/tavo_export.h"

class TAVO_EXPORT TavoRTCSettings {
 public:
  // An empty host unsets it. Also tells the basic pusher which push URLs
  // belong to the interactive mode.
  static void setLiveHost(const std::optional<std::string>& host);
  static std::optional<std::string> liveHost();
  static void setRTCGateway(const std::optional<std::string>& gateway);
  static std::optional<std::string> rtcGateway();

  // "nubo://<host>/push/" and "nubo://<host>/play/"; empty while no live
  // host is set (an empty prefix matches nothing).
  static std::string pushURLPrefix();
  static std::string playURLPrefix();
};

#endif  // API_RTC_TAVO_RTC_SETTINGS_H_
