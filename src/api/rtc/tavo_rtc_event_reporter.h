// Where the RTC bridge files its event reports (group 1 actions, 2 events,
// 3 errors). With none installed they go to the pusher's report transport
// (ZephLiveEventReportUtil). Tests install a recorder.
#ifndef API_RTC_TAVO_RTC_EVENT_REPORTER_H_
#define API_RTC_TAVO_RTC_EVENT_REPORTER_H_

#include <memory>

#include "api/pusher/tavo_live_push_event.h"

class TavoRTCEventReporter {
 public:
  virtual ~TavoRTCEventReporter() = default;
  // Copies the fields; never fails towards the caller.
  virtual void commitMonitorWithGroupType(int groupType,
                                          const TavoReportParams& params) = 0;
};

// Installs the process-wide reporter (null: none) and returns the previous.
std::shared_ptr<TavoRTCEventReporter> TavoRTCSetEventReporter(
    std::shared_ptr<TavoRTCEventReporter> reporter);
// Files one report through the installed reporter, or the transport.
void TavoRTCCommitMonitor(int groupType, const TavoReportParams& params);

#endif  // API_RTC_TAVO_RTC_EVENT_REPORTER_H_
