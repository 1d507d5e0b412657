#include "api/pusher/tavo_live_push_event.h"

#include <stdio.h>

#include <cmath>

#include "core/json_value.h"

namespace {

using Call = TavoLivePushDelegateCall;

TavoLiveMonitorReport Report(int group, const char* value) {
  TavoLiveMonitorReport r;
  r.groupType = group;
  r.params["value"] = std::string(value);
  return r;
}

// A failure report: the code, the report's name and the code's text.
TavoLiveMonitorReport FailureReport(const TavoLivePushError& error,
                                    const char* value) {
  TavoLiveMonitorReport r = Report(3, value);
  r.params["errCode"] = error.errorCode;
  r.params["errMsg"] = error.errorDescription;
  return r;
}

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
      if (std::nearbyint(n) == n && std::fabs(n) < 9.0e15)
        return static_cast<int64_t>(n);
      return n;
    }
    case avbase::kJsonBoolean:
      return avbase::JsonValueGetBoolean(value) == 1;
    default: {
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
  if (data.text0.empty())
    return;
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
    for (size_t i = 0; object && i < avbase::JsonObjectGetCount(object); ++i) {
      const std::string name = avbase::JsonObjectGetName(object, i);
      // The report keeps the name the engine gave it in "value".
      if (name == "value")
        continue;
      r.params[name] = ReportValueOf(avbase::JsonObjectGetValueAt(object, i));
    }
    avbase::JsonValueFree(root);
  }
  a->reports.push_back(std::move(r));
}

void Simple(TavoLivePushEventAction* a,
            const char* log,
            Call call,
            const char* debug) {
  if (log) {
    a->logLevel = avbase::LogLevel::kDebug;
    a->logLine = log;
  }
  a->delegate = call;
  if (debug)
    a->debugLine = debug;
}

}  // namespace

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
  a.error = TavoLivePushError::fromCode(code);
  a.startPushReportResult = context.startPushReportResult;
  const int32_t i1 = data.values[0];
  const int32_t i2 = data.values[1];
  const int32_t i3 = data.values[2];
  const int32_t i4 = data.values[3];

  // Marks a start of push as reported, sending the success report once.
  auto report_start_success_once = [&] {
    if (!a.startPushReportResult) {
      a.startPushReportResult = true;
      a.reports.push_back(Report(2, "startPushSuccess"));
    }
  };

  switch (code) {
    case kTavoEventPreviewFirstFrame:
      Simple(&a, "TavoLivePusher Callback Preview First Frame",
             Call::kOnFirstFramePreviewed,
             "CallBack - First Frame Capture Success");
      return a;
    case kTavoEventBgmStartError:
      Simple(&a, "CallBack - BGM Start Error", Call::kOnOpenFailed,
             "CallBack - BGM Start Error");
      a.bgmStatus = TavoLivePushBGMStatusIdle;
      return a;
    case kTavoEventBgmOpenFail:
      Simple(&a, "CallBack - BGM Open Fail", Call::kOnOpenFailed,
             "CallBack - BGM Open Fail");
      a.bgmStatus = TavoLivePushBGMStatusIdle;
      return a;
    case kTavoEventBgmDownloadTimeout:
      Simple(&a, "CallBack - BGM Download Timeout", Call::kOnDownloadTimeout,
             "CallBack - BGM Download Timeout");
      a.bgmStatus = TavoLivePushBGMStatusIdle;
      return a;
    case kTavoEventRtmpServiceOom:
    case kTavoEventPushSetupUrl:
    case kTavoEventPushConnectError:
    case kTavoEventPushConnectStream:
    case kTavoEventStartPushTimeout:
      Simple(&a, "TavoLivePusher Callback RTMP Connect", Call::kOnConnectFail,
             "CallBack - RTMP Connect Error");
      a.pushStatus = TavoLivePushStatusError;
      a.errorReport = true;
      a.startPushReportResult = true;
      a.reports.push_back(FailureReport(a.error, "startPushFailed"));
      return a;
    case kTavoEventNetworkPoor:
      Simple(&a, "TavoLivePusher Callback Network Poor", Call::kOnNetworkPoor,
             "CallBack - Network Poor Warn");
      a.errorReport = true;
      a.reports.push_back(Report(2, "networkPoor"));
      return a;
    case kTavoEventNetworkStillPoor:
      Simple(&a, "TavoLivePusher Callback Network still Poor", Call::kNone,
             "CallBack - Network still Poor Warn");
      a.reports.push_back(Report(2, "networkPoor"));
      return a;
    case kTavoEventReconnectFail:
      a.cancelReconnectCountdown = true;
      Simple(&a, "TavoLivePusher Callback Reconnect Fail",
             Call::kOnReconnectError, "CallBack - Reconnect Fail");
      a.pushStatus = TavoLivePushStatusError;
      a.errorReport = true;
      a.reports.push_back(FailureReport(a.error, "reconnectFailed"));
      return a;
    case kTavoEventSendDataTimeout:
      Simple(&a, "TavoLivePusher Callback Send Data Timeout",
             Call::kOnSendDataTimeout, "CallBack - Send Data Timeout");
      a.pushStatus = TavoLivePushStatusError;
      a.errorReport = true;
      a.reports.push_back(FailureReport(a.error, "sendDataTimeout"));
      return a;
    case kTavoEventDownToRtmp:
      a.downToRTMP = true;
      return a;
    case kTavoEventPreviewStarted:
      a.reapplyWatermarks = true;
      Simple(&a, "TavoLivePusher Callback Preview Started",
             Call::kOnPreviewStarted, "CallBack - Preview Started");
      a.pushStatus = TavoLivePushStatusPreviewing;
      return a;
    case kTavoEventPreviewStoped:
      Simple(&a, "TavoLivePusher Callback Preview Stoped",
             Call::kOnPreviewStoped, "CallBack - Preview Stoped");
      a.pushStatus = TavoLivePushStatusInitialized;
      return a;
    case kTavoEventPushPaused: {
      // Only a pause the application asked for is confirmed.
      const bool requested =
          context.pushStatus == TavoLivePushStatusPauseRequested;
      Simple(&a, "TavoLivePusher Callback Push Paused",
             requested ? Call::kOnPushPaused : Call::kNone,
             "Callback - Push Paused");
      if (requested)
        a.pushStatus = TavoLivePushStatusPaused;
      a.reports.push_back(Report(2, "onPause"));
      return a;
    }
    case kTavoEventPushResumed: {
      const bool requested =
          context.pushStatus == TavoLivePushStatusResumeRequested;
      Simple(&a, "TavoLivePusher Callback Push Resumed",
             requested ? Call::kOnPushResumed : Call::kNone,
             "CallBack - Push Resumed");
      if (requested) {
        a.pushStatus = context.enginePushing ? TavoLivePushStatusPushing
                                             : TavoLivePushStatusPreviewing;
      }
      a.reports.push_back(Report(2, "onResume"));
      return a;
    }
    case kTavoEventPushRestarted:
      Simple(&a, "TavoLivePusher Callback Push Restarted", Call::kOnPushRestart,
             "allBack - Push Restarted");
      a.pushStatus = TavoLivePushStatusPushing;
      a.reports.push_back(Report(2, "onRestart"));
      return a;
    case kTavoEventAdjustBitrate:
      Simple(&a, "TavoLivePusher Callback Adjust Bitrate", Call::kNone,
             "CallBack - Adjust Bitrate");
      a.bitrateChange = std::make_pair(i1, i2);
      return a;
    case kTavoEventChangeFps: {
      Simple(&a, "TavoLivePusher Callback Change FPS", Call::kNone,
             "CallBack - Change FPS");
      TavoLiveMonitorReport r = Report(2, "adjustFps");
      r.params["oldFps"] = int64_t{i1};
      r.params["newFps"] = int64_t{i2};
      a.reports.push_back(std::move(r));
      return a;
    }
    case kTavoEventAdjustExternEncoderBitrate:
      Simple(&a, "TavoLivePusher Callback Adjust externEncoder Bitrate",
             Call::kNone, nullptr);
      a.screenEncoderBitrate = i1;
      return a;
    case kTavoEventBgmStart:
      Simple(&a, "CallBack - BGM Start", Call::kNone, "CallBack - BGM Start");
      return a;
    case kTavoEventBgmOpenSuccess:
      Simple(&a, "CallBack - BGM Open Success", Call::kOnStarted,
             "CallBack - BGM Open Success");
      a.bgmStatus = TavoLivePushBGMStatusPlaying;
      return a;
    case kTavoEventBgmStop:
      Simple(&a, "CallBack - BGM Stop", Call::kOnStoped, "CallBack - BGM Stop");
      a.bgmStatus = TavoLivePushBGMStatusStopped;
      return a;
    case kTavoEventBgmPause:
      Simple(&a, "CallBack - BGM Pause", Call::kOnPaused,
             "CallBack - BGM Pause");
      a.bgmStatus = TavoLivePushBGMStatusPaused;
      return a;
    case kTavoEventBgmResume:
      Simple(&a, "CallBack - BGM Resume", Call::kOnResumed,
             "CallBack - BGM Resume");
      a.bgmStatus = TavoLivePushBGMStatusPlaying;
      return a;
    case kTavoEventBgmComplete:
      Simple(&a, "CallBack - BGM Complete", Call::kOnCompleted,
             "CallBack - BGM Complete");
      a.bgmStatus = TavoLivePushBGMStatusIdle;
      return a;
    case kTavoEventBgmProgress:
      a.delegate = Call::kOnProgress;
      a.progress = i1;
      a.duration = i2;
      return a;
    case kTavoEventPushStarted:
      Simple(&a, "TavoLivePusher Callback Push Started", Call::kOnPushStarted,
             "CallBack - Push Started");
      a.pushStatus = TavoLivePushStatusPushing;
      a.reports.push_back(Report(2, "startPushSuccess"));
      a.startPushReportResult = true;
      return a;
    case kTavoEventPushStoped:
      Simple(&a, "TavoLivePusher Callback Push Stoped", Call::kOnPushStoped,
             "Callback - Push Stoped");
      a.pushStatus = TavoLivePushStatusPreviewing;
      a.reports.push_back(Report(2, "stopPushSuccess"));
      return a;
    case kTavoEventNetworkRecovery:
      Simple(&a, "TavoLivePusher Callback Network Recovery",
             Call::kOnConnectRecovery, "CallBack - Network Recovery");
      a.reports.push_back(Report(2, "networkRecovery"));
      return a;
    case kTavoEventReconnectStart:
      // Held back while a reconnect success is still being confirmed.
      Simple(&a, "TavoLivePusher Callback Reconnect Start",
             context.needSendReconnectStart ? Call::kOnReconnectStart
                                            : Call::kNone,
             "CallBack - Reconnect Start");
      a.reports.push_back(Report(2, "reconnectStart"));
      return a;
    case kTavoEventReconnectSuccess:
      // onReconnectSuccess comes later, from the countdown.
      Simple(&a, "TavoLivePusher Callback Reconnect Success", Call::kNone,
             "ACallBack - Reconnect Success");
      a.pushStatus = TavoLivePushStatusPushing;
      a.startReconnectCountdown = true;
      a.reports.push_back(Report(2, "reconnectSuccess"));
      report_start_success_once();
      return a;
    case kTavoEventDropFrame: {
      Simple(&a, "TavoLivePusher Callback Drop Frame", Call::kOnPacketsLost,
             "CallBack - Drop Frame");
      a.delegateAfterDebugLine = true;
      TavoLiveMonitorReport r = Report(2, "dropFrame");
      r.params["apiubbd"] = int64_t{i1};
      r.params["apiubad"] = int64_t{i2};
      r.params["vpiubbd"] = int64_t{i3};
      r.params["vpiubad"] = int64_t{i4};
      a.reports.push_back(std::move(r));
      return a;
    }
    case kTavoEventSendFirstFrame:
      Simple(&a, "TavoLivePusher Callback Send First Frame", Call::kNone,
             "CallBack - Send First Frame Success");
      a.startPushReport = std::make_pair(i1, i2);
      report_start_success_once();
      return a;
    case kTavoEventSendSeiMessage:
      Simple(&a, "TavoLivePusher Callback Send SEI Message",
             Call::kOnSendSeiMessage, "ACallBack - Send SEI Message");
      return a;
    case kTavoEventConnectionLost:
      Simple(&a, "TavoLivePusher Callback Connection Lost",
             Call::kOnConnectionLost, "CallBack - Connection Lost");
      a.reports.push_back(Report(3, "connectionLost"));
      return a;
    case kTavoEventPushDelayInfo: {
      Simple(&a, "TavoLivePusher push delay info", Call::kNone, nullptr);
      TavoLiveMonitorReport r = Report(2, "pushDelayInfo");
      r.params["totalDelay"] = int64_t{i1};
      r.params["captureDelay"] = int64_t{i2};
      r.params["encoderDelay"] = int64_t{i3};
      r.params["sendDelay"] = int64_t{i4};
      a.reports.push_back(std::move(r));
      char json[48];
      snprintf(json, sizeof(json), "{\"gdelay\":%d}", i1);
      a.delayInfoMessage = json;
      return a;
    }
    case kTavoEventPushCrash: {
      // The crash time travels as text in the first string: an address in
      // the 64-bit field would be read (and freed) on trust.
      Simple(&a, "CallBack - Push Crash", Call::kNone, nullptr);
      TavoLiveMonitorReport r = Report(2, "sdkCrash");
      r.params["crashTime"] = data.text0;
      a.reports.push_back(std::move(r));
      return a;
    }
    case kTavoEventMonitor:
      Simple(&a, "TavoLivePusher Callback event monitor", Call::kNone, nullptr);
      MonitorEvent(data, &a);
      return a;
    case kTavoEventMediaInfo:
      a.reportMediaInfo = true;
      return a;
  }

  const uint32_t range = code & 0xffff0000;
  const bool system_error = range == 0x30010000;
  const bool sdk_error =
      range == 0x30020000 || (code >= 0x10005000 && code <= 0x10005006);
  if (!system_error && !sdk_error)
    return a;
  a.logLevel = avbase::LogLevel::kDebug;
  a.logLine = Hex("TavoLivePusher Callback Error:%x", code);
  // A warning leaves a running push in its state: an Error state would
  // refuse pause and messages on a push that goes on.
  if (!TavoLivePushIsNonFatalWarning(code))
    a.pushStatus = TavoLivePushStatusError;
  a.delegate = system_error ? Call::kOnSystemError : Call::kOnSDKError;
  a.errorReport = true;
  a.debugLine = Hex(
      system_error ? "CallBack - System Error:%x" : "CallBack - SDK Error:%x",
      code);
  a.reports.push_back(
      FailureReport(a.error, system_error ? "systemError" : "sdkError"));
  return a;
}
