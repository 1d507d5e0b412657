// What the pusher does with one engine event: the error record, the log and
// debug-feed lines, the push and music state writes, the one delegate method
// to call and the reports to send. One pure function decides it all from the
// code, the event's data and a little pusher state, so the whole dispatch
// table is testable without a pusher; the pusher carries the action out.
//
//   TavoLivePushEventAction a = TavoLivePushEventActionFor(code, data, ctx);
//   // then, in this order:
//   //  1. cancelReconnectCountdown, reapplyWatermarks
//   //  2. log line (level logLevel, tag "TavoLivePusher") when not empty
//   //  3. pushStatus, bgmStatus
//   //  4. the delegate call, unless delegateAfterDebugLine
//   //  5. errorReport (sendErrorReport with the code and text)
//   //  6. debug-feed line (addDebugLog) when not empty
//   //  7. the delegate call when delegateAfterDebugLine
//   //  8. startPushReportResult, startReconnectCountdown, downToRTMP,
//   //     bitrateChange, screenEncoderBitrate, startPushReport,
//   //     delayInfoMessage, reportMediaInfo, then `reports` in order.
#ifndef API_PUSHER_TAVO_LIVE_PUSH_EVENT_H_
#define API_PUSHER_TAVO_LIVE_PUSH_EVENT_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "core/duv_log.h"
#include "pusher/live_pusher_config.h"

// Event codes the dispatch names.
inline constexpr uint32_t kTavoEventPreviewFirstFrame = 0x10004001;
inline constexpr uint32_t kTavoEventBgmStartError = 0x30010500;
inline constexpr uint32_t kTavoEventBgmOpenFail = 0x30010501;
inline constexpr uint32_t kTavoEventBgmDownloadTimeout = 0x30010502;
inline constexpr uint32_t kTavoEventRtmpServiceOom = 0x30010901;
inline constexpr uint32_t kTavoEventNetworkPoor = 0x30020301;
inline constexpr uint32_t kTavoEventNetworkStillPoor = 0x30020305;
inline constexpr uint32_t kTavoEventPushSetupUrl = 0x30020902;
inline constexpr uint32_t kTavoEventPushConnectError = 0x30020903;
inline constexpr uint32_t kTavoEventPushConnectStream = 0x30020904;
inline constexpr uint32_t kTavoEventReconnectFail = 0x30020906;
inline constexpr uint32_t kTavoEventSendDataTimeout = 0x30020907;
inline constexpr uint32_t kTavoEventStartPushTimeout = 0x30020908;
inline constexpr uint32_t kTavoEventDownToRtmp = 0x3002090a;
inline constexpr uint32_t kTavoEventPreviewStarted = 0xf0030202;
inline constexpr uint32_t kTavoEventPreviewStoped = 0xf0030203;
inline constexpr uint32_t kTavoEventPushPaused = 0xf0030204;
inline constexpr uint32_t kTavoEventPushResumed = 0xf0030205;
inline constexpr uint32_t kTavoEventPushRestarted = 0xf0030206;
inline constexpr uint32_t kTavoEventAdjustBitrate = 0xf0030209;
inline constexpr uint32_t kTavoEventChangeFps = 0xf003020a;
inline constexpr uint32_t kTavoEventAdjustExternEncoderBitrate = 0xf003020e;
inline constexpr uint32_t kTavoEventBgmStart = 0xf0030300;
inline constexpr uint32_t kTavoEventBgmOpenSuccess = 0xf0030301;
inline constexpr uint32_t kTavoEventBgmStop = 0xf0030302;
inline constexpr uint32_t kTavoEventBgmPause = 0xf0030303;
inline constexpr uint32_t kTavoEventBgmResume = 0xf0030304;
inline constexpr uint32_t kTavoEventBgmComplete = 0xf0030305;
inline constexpr uint32_t kTavoEventBgmProgress = 0xf0030306;
inline constexpr uint32_t kTavoEventPushStarted = 0xf0030901;
inline constexpr uint32_t kTavoEventPushStoped = 0xf0030902;
inline constexpr uint32_t kTavoEventNetworkRecovery = 0xf0030904;
inline constexpr uint32_t kTavoEventReconnectStart = 0xf0030905;
inline constexpr uint32_t kTavoEventReconnectSuccess = 0xf0030906;
inline constexpr uint32_t kTavoEventDropFrame = 0xf0030907;
inline constexpr uint32_t kTavoEventSendFirstFrame = 0xf0030908;
inline constexpr uint32_t kTavoEventSendSeiMessage = 0xf0030909;
inline constexpr uint32_t kTavoEventConnectionLost = 0xf003090a;
inline constexpr uint32_t kTavoEventPushDelayInfo = 0xf003090b;
inline constexpr uint32_t kTavoEventPushCrash = 0xf003090c;
inline constexpr uint32_t kTavoEventMonitor = 0xf003090d;
inline constexpr uint32_t kTavoEventMediaInfo = 0xf003090e;

// The delegate that receives a call.
enum class TavoLivePushDelegateKind { kNone, kInfo, kMusic, kNetwork, kError };

// The one delegate method an event calls, named after the method. Every
// method receives the pusher first; the ones marked (error) also receive
// the error record, onProgress the progress and duration.
enum class TavoLivePushDelegateCall {
  kNone,
  // Information delegate.
  kOnFirstFramePreviewed,
  kOnPreviewStarted,
  kOnPreviewStoped,
  kOnPushPaused,
  kOnPushResumed,
  kOnPushRestart,
  kOnPushStarted,
  kOnPushStoped,
  // Background-music delegate.
  kOnOpenFailed,
  kOnDownloadTimeout,
  kOnStarted,
  kOnStoped,
  kOnPaused,
  kOnResumed,
  kOnCompleted,
  kOnProgress,
  // Network delegate.
  kOnConnectFail,  // (error)
  kOnNetworkPoor,
  kOnReconnectError,  // (error)
  kOnSendDataTimeout,
  kOnConnectRecovery,
  kOnReconnectStart,
  kOnPacketsLost,
  kOnSendSeiMessage,
  kOnConnectionLost,
  // Error delegate.
  kOnSystemError,  // (error)
  kOnSDKError,     // (error)
};

TavoLivePushDelegateKind TavoLivePushDelegateKindOf(
    TavoLivePushDelegateCall call);
// The method's name ("onConnectFail"), "" for kNone.
const char* TavoLivePushDelegateCallName(TavoLivePushDelegateCall call);

// A field of a report: numbers and booleans travel differently from text.
using TavoReportValue = std::variant<std::string, int64_t, double, bool>;
using TavoReportParams = std::map<std::string, TavoReportValue>;

// One commitMonitorWithGroupType:params: call: group type 1 public
// operations, 2 events, 3 failures, 5 business; params always carry "value".
struct TavoLiveMonitorReport {
  int groupType = 0;
  TavoReportParams params;
};

// The pusher state the decision reads.
struct TavoLivePushEventContext {
  int32_t pushStatus = TavoLivePushStatusNone;
  // Whether the engine pushes (decides where a resume lands).
  bool enginePushing = false;
  // Set once a start of push has been reported; cleared by each push start.
  bool startPushReportResult = false;
  // False while a reconnect-success countdown runs.
  bool needSendReconnectStart = true;
};

struct TavoLivePushEventAction {
  uint32_t code = 0;
  TavoLivePushError error;

  bool cancelReconnectCountdown = false;
  bool reapplyWatermarks = false;

  std::optional<avbase::LogLevel> logLevel;  // none: no line
  std::string logLine;

  std::optional<TavoLivePushStatus> pushStatus;
  std::optional<TavoLivePushBGMStatus> bgmStatus;

  TavoLivePushDelegateCall delegate = TavoLivePushDelegateCall::kNone;
  bool delegateAfterDebugLine = false;
  int64_t progress = 0;  // onProgress
  int64_t duration = 0;  // onProgress

  bool errorReport = false;
  std::string debugLine;  // empty: none

  // The value the pusher keeps after the event.
  bool startPushReportResult = false;
  bool startReconnectCountdown = false;
  bool downToRTMP = false;
  // sendBitrateChangeReportWithBefore:after:
  std::optional<std::pair<int32_t, int32_t>> bitrateChange;
  // updateScreenEncoderBitrate: (when the pusher streams a screen)
  std::optional<int32_t> screenEncoderBitrate;
  // sendStartPushReportAudioDuration:videoDuration:
  std::optional<std::pair<int32_t, int32_t>> startPushReport;
  // Sent as a delay-information message: repeat 10, delay 0, any frame.
  std::optional<std::string> delayInfoMessage;
  bool reportMediaInfo = false;

  std::vector<TavoLiveMonitorReport> reports;
};

// The action for one event. `data` is the engine's record: values[0..3] are
// the four integers, value5 the 64-bit field, text0 and text1 the strings.
TavoLivePushEventAction TavoLivePushEventActionFor(
    uint32_t code,
    const avcore::LivePusherCallbackData& data,
    const TavoLivePushEventContext& context);

#endif  // API_PUSHER_TAVO_LIVE_PUSH_EVENT_H_
