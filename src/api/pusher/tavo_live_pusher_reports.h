// The fields of the pusher's own reports, built from its state so that the
// pusher only gathers the state and commits: the bitrate change, the push
// configuration, the error report and the action reports of public calls.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_REPORTS_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_REPORTS_H_

#include <stdint.h>

#include <string>

#include "api/pusher/tavo_live_push_event.h"
#include "api/pusher/zeph_live_event_report_util.h"

class TavoLivePushConfig;
struct TavoLivePushStatsInfo;

// The pusher's settings the push-configuration report copies.
struct TavoPushReportSettings {
  std::string resolution;  // getResolutionSting
  bool pushMirror = false;
  bool previewMirror = false;
  int cameraType = 1;
  bool flash = false;
  int watermarkCount = 0;
};

// "adjustBitrate": the engine's bit/s as kbit/s (integer division), with
// the current encode and upload rates.
ZephReportParams TavoBitrateChangeReportFields(int32_t before,
                                               int32_t after,
                                               const TavoLivePushStatsInfo& s);
// "pushConfigInfo": quality modes 0 and 1 report their presets' bitrates.
ZephReportParams TavoPushConfigReportFields(const TavoLivePushConfig& config,
                                            int32_t audioDuration,
                                            int32_t videoDuration,
                                            const TavoPushReportSettings& p);
// "sdkError" with the upload totals (bytes, not divided).
ZephReportParams TavoErrorReportFields(int64_t code,
                                       const std::string& text,
                                       const TavoLivePushStatsInfo& s);
// An engine event's report as the utility takes it.
ZephReportParams TavoReportFieldsOf(const TavoReportParams& params);
// An action report: "value" and the call's further fields, given as
// space-separated "key=value" words. Integers travel as numbers, "YES" and
// "NO" as 1 and 0, other words as text.
ZephReportParams TavoActionReportFields(const std::string& value,
                                        const std::string& words);

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_REPORTS_H_
