/*
 * Translates one engine event into an action record that says what to log, which delegate method
 * to call, which push or music status to take on and which monitoring reports to send; it performs
 * none of these itself. Codes with a meaning of their own are found in a constant table, whose
 * constants are copied first and whose optional function then adds what depends on the event's
 * values or the pusher's state. Codes without a row fall through to a range check that yields a
 * system error, an SDK error or a nearly bare action. No state is kept here: what must be
 * remembered comes in through the context and goes out in the action. Two further lookups give a
 * delegate call its kind and its name.
 */
#include "api/pusher/tavo_live_push_event.h"

#include <stdio.h>

#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

#include "core/json_value.h"

namespace {

using Call = TavoLivePushDelegateCall;

// The common start of the reports built here: a group number and the report's name under "value".
// The name is turned into a std::string first, so the field is set from text and not from a
// pointer. It must not be null, since a std::string cannot be built from a null pointer.
TavoLiveMonitorReport Report(int group, const char* value) {
  TavoLiveMonitorReport r;
  r.groupType = group;
  r.params["value"] = std::string(value);
  return r;
}

// A failure report: the code, the report's name and the code's text.
TavoLiveMonitorReport FailureReport(const TavoLivePushError& error,
                                    const char* value) {
  // Group 3 is the failure group. The text comes from the error record as it stands at this
  // moment, so any cause has to be appended to the record before this runs.
  TavoLiveMonitorReport r = Report(3, value);
  r.params["errCode"] = error.errorCode;
  r.params["errMsg"] = error.errorDescription;
  return r;
}

// The format must hold exactly one %x, as it is passed to snprintf unchecked. The longest one used
// here gives 30 characters plus at most 8 hex digits, which fits the buffer; a longer one would be
// cut off, not overrun it. The digits are lower case with no 0x in front.
std::string Hex(const char* format, uint32_t code) {
  char line[64];
  snprintf(line, sizeof(line), format, code);
  return line;
}

// A JSON value as a report field: text, number or boolean as they are;
// anything nested travels as its JSON text.
TavoReportValue ReportValueOf(const avbase::JsonValue* value) {
  switch (avbase::JsonValueGetType(value)) {
    case avbase::kJsonString:
      return std::string(avbase::JsonValueGetString(value));
    case avbase::kJsonNumber: {
      const double n = avbase::JsonValueGetNumber(value);
      // Whole numbers become integers, so 5.0 is reported as 5 while 2.5 stays a double. The limit
      // lies just under 2^53, up to which a double holds every integer exactly, and it also keeps
      // the cast within the range of int64_t. NaN fails the first test and infinity the second, so
      // both stay doubles.
      if (std::nearbyint(n) == n && std::fabs(n) < 9.0e15)
        return static_cast<int64_t>(n);
      return n;
    }
    case avbase::kJsonBoolean:
      return avbase::JsonValueGetBoolean(value) == 1;
    default: {
      // Types without a case above end here. The serialized text is copied into a string before
      // its buffer is freed, and "null" stands in when the serializer returns nothing.
      char* text = avbase::JsonSerialize(value);
      std::string out = text ? text : "null";
      avbase::JsonFreeString(text);
      return out;
    }
  }
}

// The engine's usage report: s1 names it, s2 may add fields as a JSON
// object; the group comes from the 64-bit field.
void MonitorEvent(const avcore::LivePusherCallbackData& data,
                  TavoLivePushEventAction* a) {
  // A report without a name is dropped whole, even if the second string holds fields.
  if (data.text0.empty())
    return;
  // Only the low 32 bits of the field choose the group: 1 gives 2, 2 gives 3, 3 gives 5, and other
  // values keep group 1. A field of 0x100000002 therefore counts as 2 and gives group 3.
  int group = 1;
  switch (static_cast<int32_t>(data.value5 & 0xffffffff)) {
    case 1:
      group = 2;
      break;
    case 2:
      group = 3;
      break;
    case 3:
      group = 5;
      break;
  }
  TavoLiveMonitorReport r = Report(group, data.text0.c_str());
  if (!data.text1.empty()) {
    avbase::JsonValue* root = avbase::JsonParseString(data.text1.c_str());
    const avbase::JsonObject* object = avbase::JsonValueGetObject(root);
    // The loop runs only when there is an object. If none comes out of the text, the report still
    // goes out with its name alone.
    for (size_t i = 0; object && i < avbase::JsonObjectGetCount(object); ++i) {
      const std::string name = avbase::JsonObjectGetName(object, i);
      // The report keeps the name the engine gave it in "value".
      if (name == "value")
        continue;
      r.params[name] = ReportValueOf(avbase::JsonObjectGetValueAt(object, i));
    }
    // The object belongs to this tree, so freeing has to wait until the loop is over. The report
    // is unaffected, because names and texts were copied into strings of their own.
    avbase::JsonValueFree(root);
  }
  a->reports.push_back(std::move(r));
}

// The parts of an action that depend on the event's values or the pusher's
// state. They run after the row's constants are applied.
using Data = avcore::LivePusherCallbackData;
using Context = TavoLivePushEventContext;
using Action = TavoLivePushEventAction;

// Marks a start of push as reported, sending the success report once.
void ReportStartSuccessOnce(const Data&, const Context&, Action* a) {
  // The flag was seeded from the context and may have been set by the row's flags just before, so
  // this sees both earlier events and the current one. A connect failure sets it too, which keeps
  // a later reconnect from being reported as a successful start as long as the caller carries the
  // flag into the next context.
  if (!a->startPushReportResult) {
    a->startPushReportResult = true;
    a->reports.push_back(Report(2, "startPushSuccess"));
  }
}

// Only a pause the application asked for is confirmed.
void ConfirmPause(const Data&, const Context& context, Action* a) {
  // Leaving early drops only the delegate call and the status change. The log line, the debug line
  // and the "onPause" report come from the row and go out in either case.
  if (context.pushStatus != TavoLivePushStatusPauseRequested)
    return;
  a->delegate = Call::kOnPushPaused;
  a->pushStatus = TavoLivePushStatusPaused;
}

// Only a resume the application asked for is confirmed; it lands where the
// engine is.
void ConfirmResume(const Data&, const Context& context, Action* a) {
  if (context.pushStatus != TavoLivePushStatusResumeRequested)
    return;
  a->delegate = Call::kOnPushResumed;
  // The row sets no status of its own, because the right one depends on the engine: a resume
  // during a push returns to Pushing, and a resume with only the preview running returns to
  // Previewing.
  a->pushStatus = context.enginePushing ? TavoLivePushStatusPushing
                                        : TavoLivePushStatusPreviewing;
}

// A preview comes up as "previewing" unless a push was asked for meanwhile
// (the two start together and the preview's event can come last): the push
// it would hide could then be neither seen nor stopped.
void PreviewStarted(const Data&, const Context& context, Action* a) {
  // The test relies on the numeric order of the status values: whatever lies from PushRequested to
  // RestartRequested, both included, leaves the status unset. The row's delegate call still goes
  // ahead, so the preview is announced even when the status is left alone.
  const int32_t s = context.pushStatus;
  if (s < TavoLivePushStatusPushRequested ||
      s > TavoLivePushStatusRestartRequested)
    a->pushStatus = TavoLivePushStatusPreviewing;
}

// Held back while a reconnect success is still being confirmed.
void AnnounceReconnectStart(const Data&, const Context& context, Action* a) {
  // Without the flag the delegate stays kNone, but the "reconnectStart" report and the debug line
  // are still sent.
  if (context.needSendReconnectStart)
    a->delegate = Call::kOnReconnectStart;
}

void BitrateChange(const Data& data, const Context&, Action* a) {
  // Hands on the first two event values in their order without interpreting them. The row sends no
  // report and names no delegate for this event.
  a->bitrateChange = std::make_pair(data.values[0], data.values[1]);
}

// The first value is the old rate and the second the new one, so values of 25 and 20 report oldFps
// 25 and newFps 20. The braces around the values make the compiler reject a source type that
// int64_t could not hold in full.
void FpsChange(const Data& data, const Context&, Action* a) {
  TavoLiveMonitorReport r = Report(2, "adjustFps");
  r.params["oldFps"] = int64_t{data.values[0]};
  r.params["newFps"] = int64_t{data.values[1]};
  a->reports.push_back(std::move(r));
}

void ScreenEncoderBitrate(const Data& data, const Context&, Action* a) {
  a->screenEncoderBitrate = data.values[0];
}

// The row for this event has no log or debug line, so a progress tick yields just the delegate
// call and these two numbers.
void MusicProgress(const Data& data, const Context&, Action* a) {
  a->progress = data.values[0];
  a->duration = data.values[1];
}

// The four counters are taken by position, so their order here has to match the order in which the
// engine fills the values.
void DropFrame(const Data& data, const Context&, Action* a) {
  TavoLiveMonitorReport r = Report(2, "dropFrame");
  r.params["apiubbd"] = int64_t{data.values[0]};
  r.params["apiubad"] = int64_t{data.values[1]};
  r.params["vpiubbd"] = int64_t{data.values[2]};
  r.params["vpiubad"] = int64_t{data.values[3]};
  a->reports.push_back(std::move(r));
}

void FirstFrameSent(const Data& data, const Context& context, Action* a) {
  // The pair is set each time this event comes, while the success report below is sent only if no
  // earlier event has settled the start.
  a->startPushReport = std::make_pair(data.values[0], data.values[1]);
  ReportStartSuccessOnce(data, context, a);
}

void DelayInfo(const Data& data, const Context&, Action* a) {
  TavoLiveMonitorReport r = Report(2, "pushDelayInfo");
  r.params["totalDelay"] = int64_t{data.values[0]};
  r.params["captureDelay"] = int64_t{data.values[1]};
  r.params["encoderDelay"] = int64_t{data.values[2]};
  r.params["sendDelay"] = int64_t{data.values[3]};
  a->reports.push_back(std::move(r));
  char json[48];
  // The first value, already reported as totalDelay, also goes out as a small JSON message: 1200
  // gives {"gdelay":1200}. Even the longest int, with its sign, brings the text to 22 characters,
  // well within the buffer.
  snprintf(json, sizeof(json), "{\"gdelay\":%d}", data.values[0]);
  a->delayInfoMessage = json;
}

// The crash time travels as text in the first string: an address in the
// 64-bit field would be read (and freed) on trust.
void Crash(const Data& data, const Context&, Action* a) {
  TavoLiveMonitorReport r = Report(2, "sdkCrash");
  r.params["crashTime"] = data.text0;
  a->reports.push_back(std::move(r));
}

// Adapts MonitorEvent, which needs no context, to the signature that the table's function pointers
// share.
void Monitor(const Data& data, const Context&, Action* a) {
  MonitorEvent(data, a);
}

// The flags a row sets.
enum RowFlag : unsigned {
  // Each flag has a bit of its own, so a row can combine several with |, as the reconnect failure
  // does with the error report and the countdown cancel.
  kErrorReport = 1 << 0,
  kCancelReconnectCountdown = 1 << 1,
  kReapplyWatermarks = 1 << 2,
  kDelegateAfterDebugLine = 1 << 3,
  kStartPushReported = 1 << 4,
  kStartReconnectCountdown = 1 << 5,
  kDownToRtmp = 1 << 6,
  kReportMediaInfo = 1 << 7,
};

// The report a row sends with its value.
enum class RowReport {
  kNone,
  kEvent,             // group 2
  kFailure,           // group 3
  kFailureWithError,  // group 3 with the code and its text
};

// One engine event and what it becomes.
struct EventRow {
  uint32_t code = 0;
  const char* log = nullptr;  // logged at debug level; null: no line
  Call call = Call::kNone;
  const char* debug = nullptr;  // debug-feed line; null: none
  // An empty optional means the event asks for no status change, which is different from asking
  // for an idle or initial status. The same holds for the music status below.
  std::optional<TavoLivePushStatus> push = std::nullopt;
  std::optional<TavoLivePushBGMStatus> music = std::nullopt;
  unsigned flags = 0;
  RowReport report = RowReport::kNone;
  // Has to be set whenever report is not kNone, because the report's name is built from it without
  // a null check.
  const char* report_value = nullptr;
  // Runs after the constants are copied, so it can add to them or replace them. Null means the
  // constants are the whole action.
  void (*more)(const Data&, const Context&, Action*) = nullptr;
};

// Every way a start of push fails reads as a connect failure.
constexpr EventRow ConnectFailure(uint32_t code) {
  // The flag for a reported start goes with the failure report: the attempt has had its result, so
  // ReportStartSuccessOnce stays silent afterwards. The codes that use this helper differ only in
  // the code itself and the text looked up for it.
  return {.code = code,
          .log = "TavoLivePusher Callback RTMP Connect",
          .call = Call::kOnConnectFail,
          .debug = "CallBack - RTMP Connect Error",
          .push = TavoLivePushStatusError,
          .flags = kErrorReport | kStartPushReported,
          .report = RowReport::kFailureWithError,
          .report_value = "startPushFailed"};
}

// The events with a meaning of their own; the error ranges are handled after.
constexpr EventRow kEventRows[] = {
    {.code = kTavoEventPreviewFirstFrame,
     .log = "TavoLivePusher Callback Preview First Frame",
     .call = Call::kOnFirstFramePreviewed,
     .debug = "CallBack - First Frame Capture Success"},
    {.code = kTavoEventBgmStartError,
     .log = "CallBack - BGM Start Error",
     .call = Call::kOnOpenFailed,
     .debug = "CallBack - BGM Start Error",
     .music = TavoLivePushBGMStatusIdle},
    {.code = kTavoEventBgmOpenFail,
     .log = "CallBack - BGM Open Fail",
     .call = Call::kOnOpenFailed,
     .debug = "CallBack - BGM Open Fail",
     .music = TavoLivePushBGMStatusIdle},
    {.code = kTavoEventBgmDownloadTimeout,
     .log = "CallBack - BGM Download Timeout",
     .call = Call::kOnDownloadTimeout,
     .debug = "CallBack - BGM Download Timeout",
     .music = TavoLivePushBGMStatusIdle},
    ConnectFailure(kTavoEventRtmpServiceOom),
    ConnectFailure(kTavoEventPushSetupUrl),
    ConnectFailure(kTavoEventPushConnectError),
    ConnectFailure(kTavoEventPushConnectStream),
    ConnectFailure(kTavoEventStartPushTimeout),
    {.code = kTavoEventNetworkPoor,
     .log = "TavoLivePusher Callback Network Poor",
     .call = Call::kOnNetworkPoor,
     .debug = "CallBack - Network Poor Warn",
     .flags = kErrorReport,
     .report = RowReport::kEvent,
     .report_value = "networkPoor"},
    {.code = kTavoEventNetworkStillPoor,
     .log = "TavoLivePusher Callback Network still Poor",
     .debug = "CallBack - Network still Poor Warn",
     .report = RowReport::kEvent,
     .report_value = "networkPoor"},
    {.code = kTavoEventReconnectFail,
     .log = "TavoLivePusher Callback Reconnect Fail",
     .call = Call::kOnReconnectError,
     .debug = "CallBack - Reconnect Fail",
     .push = TavoLivePushStatusError,
     .flags = kErrorReport | kCancelReconnectCountdown,
     .report = RowReport::kFailureWithError,
     .report_value = "reconnectFailed"},
    {.code = kTavoEventSendDataTimeout,
     .log = "TavoLivePusher Callback Send Data Timeout",
     .call = Call::kOnSendDataTimeout,
     .debug = "CallBack - Send Data Timeout",
     .push = TavoLivePushStatusError,
     .flags = kErrorReport,
     .report = RowReport::kFailureWithError,
     .report_value = "sendDataTimeout"},
    {.code = kTavoEventDownToRtmp, .flags = kDownToRtmp},
    {.code = kTavoEventPreviewStarted,
     .log = "TavoLivePusher Callback Preview Started",
     .call = Call::kOnPreviewStarted,
     .debug = "CallBack - Preview Started",
     .flags = kReapplyWatermarks,
     .more = PreviewStarted},
    {.code = kTavoEventPreviewStoped,
     .log = "TavoLivePusher Callback Preview Stoped",
     .call = Call::kOnPreviewStoped,
     .debug = "CallBack - Preview Stoped",
     .push = TavoLivePushStatusInitialized},
    {.code = kTavoEventPushPaused,
     .log = "TavoLivePusher Callback Push Paused",
     .debug = "Callback - Push Paused",
     .report = RowReport::kEvent,
     .report_value = "onPause",
     .more = ConfirmPause},
    {.code = kTavoEventPushResumed,
     .log = "TavoLivePusher Callback Push Resumed",
     .debug = "CallBack - Push Resumed",
     .report = RowReport::kEvent,
     .report_value = "onResume",
     .more = ConfirmResume},
    {.code = kTavoEventPushRestarted,
     .log = "TavoLivePusher Callback Push Restarted",
     .call = Call::kOnPushRestart,
     .debug = "allBack - Push Restarted",
     .push = TavoLivePushStatusPushing,
     .report = RowReport::kEvent,
     .report_value = "onRestart"},
    {.code = kTavoEventAdjustBitrate,
     .log = "TavoLivePusher Callback Adjust Bitrate",
     .debug = "CallBack - Adjust Bitrate",
     .more = BitrateChange},
    {.code = kTavoEventChangeFps,
     .log = "TavoLivePusher Callback Change FPS",
     .debug = "CallBack - Change FPS",
     .more = FpsChange},
    {.code = kTavoEventAdjustExternEncoderBitrate,
     .log = "TavoLivePusher Callback Adjust externEncoder Bitrate",
     .more = ScreenEncoderBitrate},
    {.code = kTavoEventBgmStart,
     .log = "CallBack - BGM Start",
     .debug = "CallBack - BGM Start"},
    {.code = kTavoEventBgmOpenSuccess,
     .log = "CallBack - BGM Open Success",
     .call = Call::kOnStarted,
     .debug = "CallBack - BGM Open Success",
     .music = TavoLivePushBGMStatusPlaying},
    {.code = kTavoEventBgmStop,
     .log = "CallBack - BGM Stop",
     .call = Call::kOnStoped,
     .debug = "CallBack - BGM Stop",
     .music = TavoLivePushBGMStatusStopped},
    {.code = kTavoEventBgmPause,
     .log = "CallBack - BGM Pause",
     .call = Call::kOnPaused,
     .debug = "CallBack - BGM Pause",
     .music = TavoLivePushBGMStatusPaused},
    {.code = kTavoEventBgmResume,
     .log = "CallBack - BGM Resume",
     .call = Call::kOnResumed,
     .debug = "CallBack - BGM Resume",
     .music = TavoLivePushBGMStatusPlaying},
    {.code = kTavoEventBgmComplete,
     .log = "CallBack - BGM Complete",
     .call = Call::kOnCompleted,
     .debug = "CallBack - BGM Complete",
     .music = TavoLivePushBGMStatusIdle},
    {.code = kTavoEventBgmProgress,
     .call = Call::kOnProgress,
     .more = MusicProgress},
    {.code = kTavoEventPushStarted,
     .log = "TavoLivePusher Callback Push Started",
     .call = Call::kOnPushStarted,
     .debug = "CallBack - Push Started",
     .push = TavoLivePushStatusPushing,
     .flags = kStartPushReported,
     .report = RowReport::kEvent,
     .report_value = "startPushSuccess"},
    {.code = kTavoEventPushStoped,
     .log = "TavoLivePusher Callback Push Stoped",
     .call = Call::kOnPushStoped,
     .debug = "Callback - Push Stoped",
     .push = TavoLivePushStatusPreviewing,
     .report = RowReport::kEvent,
     .report_value = "stopPushSuccess"},
    {.code = kTavoEventNetworkRecovery,
     .log = "TavoLivePusher Callback Network Recovery",
     .call = Call::kOnConnectRecovery,
     .debug = "CallBack - Network Recovery",
     .report = RowReport::kEvent,
     .report_value = "networkRecovery"},
    {.code = kTavoEventReconnectStart,
     .log = "TavoLivePusher Callback Reconnect Start",
     .debug = "CallBack - Reconnect Start",
     .report = RowReport::kEvent,
     .report_value = "reconnectStart",
     .more = AnnounceReconnectStart},
    // onReconnectSuccess comes later, from the countdown.
    {.code = kTavoEventReconnectSuccess,
     .log = "TavoLivePusher Callback Reconnect Success",
     .debug = "ACallBack - Reconnect Success",
     .push = TavoLivePushStatusPushing,
     .flags = kStartReconnectCountdown,
     .report = RowReport::kEvent,
     .report_value = "reconnectSuccess",
     .more = ReportStartSuccessOnce},
    {.code = kTavoEventDropFrame,
     .log = "TavoLivePusher Callback Drop Frame",
     .call = Call::kOnPacketsLost,
     .debug = "CallBack - Drop Frame",
     .flags = kDelegateAfterDebugLine,
     .more = DropFrame},
    {.code = kTavoEventSendFirstFrame,
     .log = "TavoLivePusher Callback Send First Frame",
     .debug = "CallBack - Send First Frame Success",
     .more = FirstFrameSent},
    {.code = kTavoEventSendSeiMessage,
     .log = "TavoLivePusher Callback Send SEI Message",
     .call = Call::kOnSendSeiMessage,
     .debug = "ACallBack - Send SEI Message"},
    {.code = kTavoEventConnectionLost,
     .log = "TavoLivePusher Callback Connection Lost",
     .call = Call::kOnConnectionLost,
     .debug = "CallBack - Connection Lost",
     .report = RowReport::kFailure,
     .report_value = "connectionLost"},
    {.code = kTavoEventPushDelayInfo,
     .log = "TavoLivePusher push delay info",
     .more = DelayInfo},
    {.code = kTavoEventPushCrash,
     .log = "CallBack - Push Crash",
     .more = Crash},
    {.code = kTavoEventMonitor,
     .log = "TavoLivePusher Callback event monitor",
     .more = Monitor},
    {.code = kTavoEventMediaInfo, .flags = kReportMediaInfo},
};

// RowFor returns the first match, so a second row with the same code would never be used.
// Comparing each pair costs nothing at run time, since the check is evaluated by the compiler.
constexpr bool CodesAreUnique() {
  for (size_t i = 0; i < std::size(kEventRows); ++i) {
    for (size_t j = i + 1; j < std::size(kEventRows); ++j) {
      if (kEventRows[i].code == kEventRows[j].code)
        return false;
    }
  }
  return true;
}
static_assert(CodesAreUnique(), "one row per event code");

// A plain walk through the table, so rows may stand in any order, unlike the sorted text table.
// The pointer refers to constant static data and stays valid. Null sends the caller on to the
// range check.
const EventRow* RowFor(uint32_t code) {
  for (const EventRow& row : kEventRows) {
    if (row.code == code)
      return &row;
  }
  return nullptr;
}

// Expects the error record to be complete and startPushReportResult to be seeded from the context,
// because the reports copy the one and the row's function reads the other.
void Apply(const EventRow& row,
           const Data& data,
           const Context& context,
           Action* a) {
  if (row.log) {
    a->logLevel = avbase::LogLevel::kDebug;
    a->logLine = row.log;
  }
  a->delegate = row.call;
  if (row.debug)
    a->debugLine = row.debug;
  a->pushStatus = row.push;
  a->bgmStatus = row.music;
  a->errorReport = row.flags & kErrorReport;
  a->cancelReconnectCountdown = row.flags & kCancelReconnectCountdown;
  a->reapplyWatermarks = row.flags & kReapplyWatermarks;
  a->delegateAfterDebugLine = row.flags & kDelegateAfterDebugLine;
  // Set only when the flag is present, not assigned like its neighbours: assigning would clear the
  // value taken over from the context, and the start could then be reported a second time.
  if (row.flags & kStartPushReported)
    a->startPushReportResult = true;
  a->startReconnectCountdown = row.flags & kStartReconnectCountdown;
  a->downToRTMP = row.flags & kDownToRtmp;
  a->reportMediaInfo = row.flags & kReportMediaInfo;
  switch (row.report) {
    case RowReport::kNone:
      break;
    case RowReport::kEvent:
      a->reports.push_back(Report(2, row.report_value));
      break;
    case RowReport::kFailure:
      a->reports.push_back(Report(3, row.report_value));
      break;
    case RowReport::kFailureWithError:
      // Uses the action's own error and not a fresh lookup, so a cause given by the plugin reaches
      // the report as well.
      a->reports.push_back(FailureReport(a->error, row.report_value));
      break;
  }
  // Has to stay last. The delegate and status were just overwritten with the row's constants, so
  // an earlier call would lose its changes. It also fixes the order of reports: a reconnect
  // success sends "reconnectSuccess" first and then, if the start is still unreported,
  // "startPushSuccess".
  if (row.more)
    row.more(data, context, a);
}

}  // namespace

// Tells which kind of delegate a call belongs to. Similar names go different ways: kOnPushPaused
// is an info call about the push, while kOnPaused is a music call. A new call needs a case here
// and in the name lookup below, or it falls out of the switch and counts as kNone.
TavoLivePushDelegateKind TavoLivePushDelegateKindOf(Call call) {
  switch (call) {
    case Call::kNone:
      return TavoLivePushDelegateKind::kNone;
    case Call::kOnFirstFramePreviewed:
    case Call::kOnPreviewStarted:
    case Call::kOnPreviewStoped:
    case Call::kOnPushPaused:
    case Call::kOnPushResumed:
    case Call::kOnPushRestart:
    case Call::kOnPushStarted:
    case Call::kOnPushStoped:
      return TavoLivePushDelegateKind::kInfo;
    case Call::kOnOpenFailed:
    case Call::kOnDownloadTimeout:
    case Call::kOnStarted:
    case Call::kOnStoped:
    case Call::kOnPaused:
    case Call::kOnResumed:
    case Call::kOnCompleted:
    case Call::kOnProgress:
      return TavoLivePushDelegateKind::kMusic;
    case Call::kOnConnectFail:
    case Call::kOnNetworkPoor:
    case Call::kOnReconnectError:
    case Call::kOnSendDataTimeout:
    case Call::kOnConnectRecovery:
    case Call::kOnReconnectStart:
    case Call::kOnPacketsLost:
    case Call::kOnSendSeiMessage:
    case Call::kOnConnectionLost:
      return TavoLivePushDelegateKind::kNetwork;
    case Call::kOnSystemError:
    case Call::kOnSDKError:
      return TavoLivePushDelegateKind::kError;
  }
  return TavoLivePushDelegateKind::kNone;
}

// The names are literals, so the result must not be freed. The spellings follow the enumerators,
// "Stoped" included, and have to stay in step with them.
const char* TavoLivePushDelegateCallName(Call call) {
  switch (call) {
    case Call::kNone:
      return "";
    case Call::kOnFirstFramePreviewed:
      return "onFirstFramePreviewed";
    case Call::kOnPreviewStarted:
      return "onPreviewStarted";
    case Call::kOnPreviewStoped:
      return "onPreviewStoped";
    case Call::kOnPushPaused:
      return "onPushPaused";
    case Call::kOnPushResumed:
      return "onPushResumed";
    case Call::kOnPushRestart:
      return "onPushRestart";
    case Call::kOnPushStarted:
      return "onPushStarted";
    case Call::kOnPushStoped:
      return "onPushStoped";
    case Call::kOnOpenFailed:
      return "onOpenFailed";
    case Call::kOnDownloadTimeout:
      return "onDownloadTimeout";
    case Call::kOnStarted:
      return "onStarted";
    case Call::kOnStoped:
      return "onStoped";
    case Call::kOnPaused:
      return "onPaused";
    case Call::kOnResumed:
      return "onResumed";
    case Call::kOnCompleted:
      return "onCompleted";
    case Call::kOnProgress:
      return "onProgress";
    case Call::kOnConnectFail:
      return "onConnectFail";
    case Call::kOnNetworkPoor:
      return "onNetworkPoor";
    case Call::kOnReconnectError:
      return "onReconnectError";
    case Call::kOnSendDataTimeout:
      return "onSendDataTimeout";
    case Call::kOnConnectRecovery:
      return "onConnectRecovery";
    case Call::kOnReconnectStart:
      return "onReconnectStart";
    case Call::kOnPacketsLost:
      return "onPacketsLost";
    case Call::kOnSendSeiMessage:
      return "onSendSeiMessage";
    case Call::kOnConnectionLost:
      return "onConnectionLost";
    case Call::kOnSystemError:
      return "onSystemError";
    case Call::kOnSDKError:
      return "onSDKError";
  }
  return "";
}

TavoLivePushEventAction TavoLivePushEventActionFor(
    uint32_t code,
    const avcore::LivePusherCallbackData& data,
    const TavoLivePushEventContext& context) {
  TavoLivePushEventAction a;
  a.code = code;
  // Filled before anything else, since the row's failure reports and the range errors below both
  // copy from it.
  a.error = TavoLivePushError::fromCode(code);
  // A failure whose plugin said why (the host not found, the server's
  // refusal, the step that failed) carries the cause after the code's text.
  const uint32_t failure_range = code & 0xffff0000;
  const bool failure = failure_range == 0x30010000 ||
                       failure_range == 0x30020000 ||
                       (code >= 0x10005000 && code <= 0x10005006);
  if (failure && !data.text0.empty()) {
    std::string& text = a.error.errorDescription;
    // A closing full stop gives way to the colon. With "host not found" as the cause, "push
    // connect error." becomes "push connect error: host not found". A text without a full stop,
    // such as "start push timeout", is simply extended.
    if (!text.empty() && text.back() == '.')
      text.pop_back();
    text += ": " + data.text0;
  }
  // Carried over before the row is applied, so an event that has nothing to do with starting a
  // push hands the flag back unchanged.
  a.startPushReportResult = context.startPushReportResult;
  // A row takes precedence over the ranges: a code inside an error range that has its own row gets
  // that row's delegate and status and never reaches the general error handling below.
  if (const EventRow* row = RowFor(code)) {
    Apply(*row, data, context, &a);
    return a;
  }

  // Clearing the low 16 bits leaves the family of the code: 0x30010501 gives 0x30010000, a system
  // error, and 0x30020901 gives 0x30020000, an SDK error. The capture errors are an SDK range of
  // their own, with both ends included. No code can be in both groups, so the choices below need
  // to test only one of them.
  const uint32_t range = code & 0xffff0000;
  const bool system_error = range == 0x30010000;
  const bool sdk_error =
      range == 0x30020000 || (code >= 0x10005000 && code <= 0x10005006);
  // Codes outside both groups, 0x10003001 for example, return with just the code, its error record
  // and the carried-over flag filled in.
  if (!system_error && !sdk_error)
    return a;
  a.logLevel = avbase::LogLevel::kDebug;
  a.logLine = Hex("TavoLivePusher Callback Error:%x", code);
  // A warning leaves a running push in its state: an Error state would
  // refuse pause and messages on a push that goes on.
  if (!TavoLivePushIsNonFatalWarning(code))
    a.pushStatus = TavoLivePushStatusError;
  a.delegate = system_error ? Call::kOnSystemError : Call::kOnSDKError;
  // Set for warnings too: they skip the Error status above but are still reported to the delegate
  // and the monitor like the rest.
  a.errorReport = true;
  a.debugLine = Hex(
      system_error ? "CallBack - System Error:%x" : "CallBack - SDK Error:%x",
      code);
  // Carries the signed code and the full text, cause included. For 0x30020901 without a cause,
  // that is errCode 805439745 and errMsg "push invalid state.".
  a.reports.push_back(
      FailureReport(a.error, system_error ? "systemError" : "sdkError"));
  return a;
}
