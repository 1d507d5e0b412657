/*
 * Checks the decisions TavoLivePushEventActionFor makes from an event code, the engine's data and
 * the pusher state, without creating a pusher. Two tables run the codes through it with default
 * data, one for delegate calls, state writes and lines, the other for reports and follow-ups. The
 * tests after them fill in data or context to check payload values, error causes, monitor groups
 * and the rule of one start report. Where events depend on each other, the test itself copies
 * startPushReportResult from one action into the next context, as the pusher is expected to do.
 * The error record and the warning range are also checked directly. Each test builds its own
 * inputs, so none depends on another having run.
 */
#include "api/pusher/tavo_live_push_event.h"

#include <string>

#include "gtest/gtest.h"

namespace {

using Call = TavoLivePushDelegateCall;

// Pins how fromCode turns a raw code into text and a signed number. A code with no text of its own
// falls back to "unknown system error", even one the dispatch names, such as 0x30010500. That
// differs from 0x10004003, whose text is known and empty, so an empty result must not be treated
// as a failed lookup.
TEST(TavoLivePushErrorTest, TextsAndSignedCodes) {
  struct Case {
    uint32_t code;
    const char* text;
    // The code read as a signed 32-bit number and then widened. Codes below 0x80000000 keep their
    // value, while 0xffffffff becomes -1 and 0xf0f00000 becomes 0xf0f00000 - 2^32 = -252706816.
    // Widening the unsigned value directly would give large positive numbers and fail these rows.
    int64_t error_code;
  };
  const Case kCases[] = {
      {0x00000000, "return succeed", 0},
      {0x10003103,
       "there is no available buffer in video encoder, please try again",
       0x10003103},
      {0x10004003, "", 0x10004003},
      {0x10005002, "capture init faled.", 0x10005002},
      // Leading blanks belong to the texts.
      {0x10006001, " failed to create Audio output context", 0x10006001},
      {0x10007000, " file have got the eof", 0x10007000},
      {0x10006002, "unknown system error", 0x10006002},
      {0x30010500, "unknown system error", 0x30010500},
      {0x30020905, "push invalid url.", 0x30020905},
      {0x30020908, "start push timeout", 0x30020908},
      {0x30030900, "network rtmp start.", 0x30030900},
      {0xf0f00000, "reserive start tag", -252706816},
      // Notifications carry no text and come out negative.
      {0xf0030901, "unknown system error", -268236543},
      {0xffffffff, "unknown system error", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    const TavoLivePushError e = TavoLivePushError::fromCode(c.code);
    EXPECT_EQ(c.error_code, e.errorCode);
    EXPECT_EQ(c.text, e.errorDescription);
  }
}

// Expected outcome of one event in one push state, with states written as plain numbers. The same
// code may appear in several rows when the state changes the result.
struct EventCase {
  uint32_t code;
  // Decides the result for some codes: the preview-started event 0xf0030202 moves states 2 and 11
  // to 3, but leaves 4 and 5 alone so that a push under way is not overwritten.
  int32_t state_before;
  Call call;
  int push_after;   // -1: unchanged
  // Zero is a real music state, reached when a track completes or fails to open, so "unchanged"
  // needs a number that no row expects as a state.
  int music_after;  // -1: unchanged
  const char* log_line;
  const char* debug_line;
  // Follows the event and not the mere presence of a warning: poor network 0x30020301 sets it,
  // while still-poor 0x30020305 and the music failures do not.
  bool error_report;
};

// One row per dispatch case of the table: the delegate method, the state
// writes and the lines.
TEST(TavoLivePushEventTest, DispatchTable) {
  // Rows with call kNone can still expect lines: an unrequested pause (0xf0030204 in state 5) is
  // logged and shown in the debug feed, yet neither reaches the delegate nor changes the state.
  // The catch-all rows end their lines with the code in hex without a prefix, so 0x30010777 gives
  // "Error:30010777". When a new code gets its own case, add a row here and one in the reports
  // table below.
  const EventCase kCases[] = {
      {0x10004001, 3, Call::kOnFirstFramePreviewed, -1, -1,
       "TavoLivePusher Callback Preview First Frame",
       "CallBack - First Frame Capture Success", false},
      {0x30010500, 3, Call::kOnOpenFailed, -1, 0, "CallBack - BGM Start Error",
       "CallBack - BGM Start Error", false},
      {0x30010501, 3, Call::kOnOpenFailed, -1, 0, "CallBack - BGM Open Fail",
       "CallBack - BGM Open Fail", false},
      {0x30010502, 3, Call::kOnDownloadTimeout, -1, 0,
       "CallBack - BGM Download Timeout", "CallBack - BGM Download Timeout",
       false},
      {0x30010901, 4, Call::kOnConnectFail, 11, -1,
       "TavoLivePusher Callback RTMP Connect", "CallBack - RTMP Connect Error",
       true},
      {0x30020902, 4, Call::kOnConnectFail, 11, -1,
       "TavoLivePusher Callback RTMP Connect", "CallBack - RTMP Connect Error",
       true},
      {0x30020903, 4, Call::kOnConnectFail, 11, -1,
       "TavoLivePusher Callback RTMP Connect", "CallBack - RTMP Connect Error",
       true},
      {0x30020904, 4, Call::kOnConnectFail, 11, -1,
       "TavoLivePusher Callback RTMP Connect", "CallBack - RTMP Connect Error",
       true},
      {0x30020908, 4, Call::kOnConnectFail, 11, -1,
       "TavoLivePusher Callback RTMP Connect", "CallBack - RTMP Connect Error",
       true},
      {0x30020301, 5, Call::kOnNetworkPoor, -1, -1,
       "TavoLivePusher Callback Network Poor", "CallBack - Network Poor Warn",
       true},
      {0x30020305, 5, Call::kNone, -1, -1,
       "TavoLivePusher Callback Network still Poor",
       "CallBack - Network still Poor Warn", false},
      {0x30020906, 10, Call::kOnReconnectError, 11, -1,
       "TavoLivePusher Callback Reconnect Fail", "CallBack - Reconnect Fail",
       true},
      {0x30020907, 5, Call::kOnSendDataTimeout, 11, -1,
       "TavoLivePusher Callback Send Data Timeout",
       "CallBack - Send Data Timeout", true},
      {0x3002090a, 5, Call::kNone, -1, -1, "", "", false},
      {0xf0030202, 2, Call::kOnPreviewStarted, 3, -1,
       "TavoLivePusher Callback Preview Started", "CallBack - Preview Started",
       false},
      // A preview whose event comes after the push was asked for, or after
      // it started, leaves the push to be seen and stopped.
      {0xf0030202, 4, Call::kOnPreviewStarted, -1, -1,
       "TavoLivePusher Callback Preview Started", "CallBack - Preview Started",
       false},
      {0xf0030202, 5, Call::kOnPreviewStarted, -1, -1,
       "TavoLivePusher Callback Preview Started", "CallBack - Preview Started",
       false},
      {0xf0030202, 11, Call::kOnPreviewStarted, 3, -1,
       "TavoLivePusher Callback Preview Started", "CallBack - Preview Started",
       false},
      {0xf0030203, 3, Call::kOnPreviewStoped, 1, -1,
       "TavoLivePusher Callback Preview Stoped", "CallBack - Preview Stoped",
       false},
      // Pause and resume are confirmed only when they were requested.
      {0xf0030204, 7, Call::kOnPushPaused, 8, -1,
       "TavoLivePusher Callback Push Paused", "Callback - Push Paused", false},
      {0xf0030204, 5, Call::kNone, -1, -1,
       "TavoLivePusher Callback Push Paused", "Callback - Push Paused", false},
      {0xf0030205, 9, Call::kOnPushResumed, 5, -1,
       "TavoLivePusher Callback Push Resumed", "CallBack - Push Resumed",
       false},
      {0xf0030205, 8, Call::kNone, -1, -1,
       "TavoLivePusher Callback Push Resumed", "CallBack - Push Resumed",
       false},
      {0xf0030206, 10, Call::kOnPushRestart, 5, -1,
       "TavoLivePusher Callback Push Restarted", "allBack - Push Restarted",
       false},
      {0xf0030209, 5, Call::kNone, -1, -1,
       "TavoLivePusher Callback Adjust Bitrate", "CallBack - Adjust Bitrate",
       false},
      {0xf003020a, 5, Call::kNone, -1, -1, "TavoLivePusher Callback Change FPS",
       "CallBack - Change FPS", false},
      {0xf003020e, 5, Call::kNone, -1, -1,
       "TavoLivePusher Callback Adjust externEncoder Bitrate", "", false},
      {0xf0030300, 5, Call::kNone, -1, -1, "CallBack - BGM Start",
       "CallBack - BGM Start", false},
      {0xf0030301, 5, Call::kOnStarted, -1, 1, "CallBack - BGM Open Success",
       "CallBack - BGM Open Success", false},
      {0xf0030302, 5, Call::kOnStoped, -1, 3, "CallBack - BGM Stop",
       "CallBack - BGM Stop", false},
      {0xf0030303, 5, Call::kOnPaused, -1, 2, "CallBack - BGM Pause",
       "CallBack - BGM Pause", false},
      {0xf0030304, 5, Call::kOnResumed, -1, 1, "CallBack - BGM Resume",
       "CallBack - BGM Resume", false},
      {0xf0030305, 5, Call::kOnCompleted, -1, 0, "CallBack - BGM Complete",
       "CallBack - BGM Complete", false},
      {0xf0030306, 5, Call::kOnProgress, -1, -1, "", "", false},
      {0xf0030901, 4, Call::kOnPushStarted, 5, -1,
       "TavoLivePusher Callback Push Started", "CallBack - Push Started",
       false},
      {0xf0030902, 6, Call::kOnPushStoped, 3, -1,
       "TavoLivePusher Callback Push Stoped", "Callback - Push Stoped", false},
      {0xf0030904, 5, Call::kOnConnectRecovery, -1, -1,
       "TavoLivePusher Callback Network Recovery",
       "CallBack - Network Recovery", false},
      {0xf0030905, 5, Call::kOnReconnectStart, -1, -1,
       "TavoLivePusher Callback Reconnect Start", "CallBack - Reconnect Start",
       false},
      {0xf0030906, 10, Call::kNone, 5, -1,
       "TavoLivePusher Callback Reconnect Success",
       "ACallBack - Reconnect Success", false},
      {0xf0030907, 5, Call::kOnPacketsLost, -1, -1,
       "TavoLivePusher Callback Drop Frame", "CallBack - Drop Frame", false},
      {0xf0030908, 5, Call::kNone, -1, -1,
       "TavoLivePusher Callback Send First Frame",
       "CallBack - Send First Frame Success", false},
      {0xf0030909, 5, Call::kOnSendSeiMessage, -1, -1,
       "TavoLivePusher Callback Send SEI Message",
       "ACallBack - Send SEI Message", false},
      {0xf003090a, 5, Call::kOnConnectionLost, -1, -1,
       "TavoLivePusher Callback Connection Lost", "CallBack - Connection Lost",
       false},
      {0xf003090b, 5, Call::kNone, -1, -1, "TavoLivePusher push delay info", "",
       false},
      {0xf003090e, 5, Call::kNone, -1, -1, "", "", false},
      // The catch-alls: system errors, SDK errors, capture failures.
      {0x30010777, 5, Call::kOnSystemError, 11, -1,
       "TavoLivePusher Callback Error:30010777",
       "CallBack - System Error:30010777", true},
      {0x30020905, 4, Call::kOnSDKError, 11, -1,
       "TavoLivePusher Callback Error:30020905",
       "CallBack - SDK Error:30020905", true},
      {0x10005003, 2, Call::kOnSDKError, 11, -1,
       "TavoLivePusher Callback Error:10005003",
       "CallBack - SDK Error:10005003", true},
      {0x10005000, 2, Call::kOnSDKError, 11, -1,
       "TavoLivePusher Callback Error:10005000",
       "CallBack - SDK Error:10005000", true},
      // Warnings keep a running push in its state.
      {0x30020302, 5, Call::kOnSDKError, -1, -1,
       "TavoLivePusher Callback Error:30020302",
       "CallBack - SDK Error:30020302", true},
      {0x30020303, 5, Call::kOnSDKError, -1, -1,
       "TavoLivePusher Callback Error:30020303",
       "CallBack - SDK Error:30020303", true},
      {0x30020304, 5, Call::kOnSDKError, -1, -1,
       "TavoLivePusher Callback Error:30020304",
       "CallBack - SDK Error:30020304", true},
      // Outside every range: the error record only.
      {0x10005007, 5, Call::kNone, -1, -1, "", "", false},
      {0x10003006, 5, Call::kNone, -1, -1, "", "", false},
      {0xf0030201, 1, Call::kNone, -1, -1, "", "", false},
  };
  for (const auto& c : kCases) {
    // The state is part of the trace because several codes have more than one row. The stream
    // stays in hex once switched, so std::dec is needed to print state 11 as 11 and not as b.
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " in state "
                                    << std::dec << c.state_before);
    TavoLivePushEventContext context;
    context.pushStatus = c.state_before;
    // The resume row (0xf0030205 in state 9) expects 5 only because the engine is pushing. The
    // other landing place is checked in ResumeLandsWhereTheEngineIs.
    context.enginePushing = true;
    // Default data carries no cause text, and the rows here do not look at payload values; those
    // have their own tests further down.
    const TavoLivePushEventAction a = TavoLivePushEventActionFor(
        c.code, avcore::LivePusherCallbackData(), context);
    EXPECT_EQ(c.call, a.delegate) << TavoLivePushDelegateCallName(a.delegate);
    // An unset optional means the pusher must leave its state alone, which is not the same as
    // writing zero. Mapping it to -1 lets one integer column express both cases.
    EXPECT_EQ(c.push_after, a.pushStatus ? int{*a.pushStatus} : -1);
    EXPECT_EQ(c.music_after, a.bgmStatus ? int{*a.bgmStatus} : -1);
    EXPECT_EQ(c.log_line, a.logLine);
    // The level must be set exactly when there is a line: an empty log_line expects nullopt, any
    // other expects kDebug, even for errors. The pusher can therefore take a missing level to mean
    // that nothing is logged.
    EXPECT_EQ(
        c.log_line[0] ? std::optional(avbase::LogLevel::kDebug) : std::nullopt,
        a.logLevel);
    EXPECT_EQ(c.debug_line, a.debugLine);
    EXPECT_EQ(c.error_report, a.errorReport);
    // Checked for every row, including codes outside all ranges, since the error record is filled
    // in even when the event leads to no other action.
    EXPECT_EQ(TavoLivePushError::fromCode(c.code).errorCode, a.error.errorCode);
    // Error delegates get their calls on the error delegate, and so on.
    if (c.call == Call::kOnSDKError || c.call == Call::kOnSystemError) {
      EXPECT_EQ(TavoLivePushDelegateKind::kError,
                TavoLivePushDelegateKindOf(a.delegate));
    }
  }
}

// One row per event: the reports it sends ("group:value", in order) and the
// follow-ups it asks of the pusher, with the start of push already reported
// so that no success report is added.
TEST(TavoLivePushEventTest, ReportsAndFollowUpsTable) {
  struct Case {
    uint32_t code;
    const char* reports;
    // Names of the requested follow-ups, joined by blanks in the order of the add calls below. An
    // empty string means that none of the listed ones may be set, so a stray follow-up fails the
    // row too.
    const char* follow_ups;
  };
  // A report's group does not follow from the code's prefix: the poor-network warning goes out in
  // group 2, the send timeout in group 3, and the lost connection in group 3 although its code is
  // in the 0xf range.
  const Case kCases[] = {
      {kTavoEventPreviewFirstFrame, "", ""},
      {kTavoEventBgmStartError, "", ""},
      {kTavoEventBgmOpenFail, "", ""},
      {kTavoEventBgmDownloadTimeout, "", ""},
      {kTavoEventRtmpServiceOom, "3:startPushFailed", ""},
      {kTavoEventNetworkPoor, "2:networkPoor", ""},
      {kTavoEventNetworkStillPoor, "2:networkPoor", ""},
      {kTavoEventPushSetupUrl, "3:startPushFailed", ""},
      {kTavoEventPushConnectError, "3:startPushFailed", ""},
      {kTavoEventPushConnectStream, "3:startPushFailed", ""},
      {kTavoEventReconnectFail, "3:reconnectFailed", "cancelCountdown"},
      {kTavoEventSendDataTimeout, "3:sendDataTimeout", ""},
      {kTavoEventStartPushTimeout, "3:startPushFailed", ""},
      {kTavoEventDownToRtmp, "", "downToRTMP"},
      {kTavoEventPreviewStarted, "", "watermarks"},
      {kTavoEventPreviewStoped, "", ""},
      {kTavoEventPushPaused, "2:onPause", ""},
      {kTavoEventPushResumed, "2:onResume", ""},
      {kTavoEventPushRestarted, "2:onRestart", ""},
      {kTavoEventAdjustBitrate, "", "bitrate"},
      {kTavoEventChangeFps, "2:adjustFps", ""},
      {kTavoEventAdjustExternEncoderBitrate, "", "screenBitrate"},
      {kTavoEventBgmStart, "", ""},
      {kTavoEventBgmOpenSuccess, "", ""},
      {kTavoEventBgmStop, "", ""},
      {kTavoEventBgmPause, "", ""},
      {kTavoEventBgmResume, "", ""},
      {kTavoEventBgmComplete, "", ""},
      {kTavoEventBgmProgress, "", ""},
      {kTavoEventPushStarted, "2:startPushSuccess", ""},
      {kTavoEventPushStoped, "2:stopPushSuccess", ""},
      {kTavoEventNetworkRecovery, "2:networkRecovery", ""},
      {kTavoEventReconnectStart, "2:reconnectStart", ""},
      {kTavoEventReconnectSuccess, "2:reconnectSuccess", "countdown"},
      {kTavoEventDropFrame, "2:dropFrame", "delegateLast"},
      {kTavoEventSendFirstFrame, "", "startReport"},
      {kTavoEventSendSeiMessage, "", ""},
      {kTavoEventConnectionLost, "3:connectionLost", ""},
      {kTavoEventPushDelayInfo, "2:pushDelayInfo", "delayMessage"},
      {kTavoEventPushCrash, "2:sdkCrash", ""},
      {kTavoEventMonitor, "", ""},  // no name: no report
      {kTavoEventMediaInfo, "", "mediaInfo"},
      {0x30010777, "3:systemError", ""},
      {0x30020905, "3:sdkError", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    TavoLivePushEventContext context;
    // One state serves all rows. It is neither a pause nor a resume request, so the onPause and
    // onResume rows also show that those reports go out when the delegate call is withheld.
    context.pushStatus = TavoLivePushStatusPushing;
    // Left at false, the first-frame row would gain a startPushSuccess report. The push-started
    // row expects its report even with the flag set, so that event does not depend on it.
    context.startPushReportResult = true;
    const TavoLivePushEventAction a = TavoLivePushEventActionFor(
        c.code, avcore::LivePusherCallbackData(), context);
    std::string reports;
    for (const auto& r : a.reports) {
      // Builds text such as "2:networkPoor". A report without "value", or with a value that is not
      // text, makes at() or std::get throw and fails the test, which enforces the rule that params
      // carry "value" as a string.
      reports += (reports.empty() ? "" : " ") + std::to_string(r.groupType) +
                 ":" + std::get<std::string>(r.params.at("value"));
    }
    EXPECT_EQ(c.reports, reports);
    std::string follow_ups;
    // Appends a name only when its follow-up is set, with a blank between names. The order of the
    // calls below fixes the order in the result, so a row expecting two names must list them in
    // that order.
    auto add = [&](bool set, const char* name) {
      if (set)
        follow_ups += (follow_ups.empty() ? "" : " ") + std::string(name);
    };
    add(a.cancelReconnectCountdown, "cancelCountdown");
    add(a.reapplyWatermarks, "watermarks");
    add(a.delegateAfterDebugLine, "delegateLast");
    add(a.startReconnectCountdown, "countdown");
    add(a.downToRTMP, "downToRTMP");
    // Only presence is tested here. A set optional counts as a request even if its numbers are
    // zero; the numbers themselves are checked in ActionsCarryTheEventValues.
    add(a.bitrateChange.has_value(), "bitrate");
    add(a.screenEncoderBitrate.has_value(), "screenBitrate");
    add(a.startPushReport.has_value(), "startReport");
    add(a.delayInfoMessage.has_value(), "delayMessage");
    add(a.reportMediaInfo, "mediaInfo");
    EXPECT_EQ(c.follow_ups, follow_ups);
  }
}

// A push can end while it is paused, so a confirmed resume must follow the engine and not assume
// pushing. With enginePushing false the state becomes previewing; the dispatch table covers the
// true case.
TEST(TavoLivePushEventTest, ResumeLandsWhereTheEngineIs) {
  TavoLivePushEventContext context;
  context.pushStatus = TavoLivePushStatusResumeRequested;
  context.enginePushing = false;
  const auto a = TavoLivePushEventActionFor(
      kTavoEventPushResumed, avcore::LivePusherCallbackData(), context);
  EXPECT_EQ(TavoLivePushStatusPreviewing, a.pushStatus);
  // The report is the same wherever the resume lands.
  EXPECT_EQ("onResume",
            std::get<std::string>(a.reports.at(0).params.at("value")));
}

// Either push started or the first sent frame can be the first sign of success, and the flag keeps
// the pair from reporting it twice. The test plays the pusher's part by carrying the flag from
// each action into the next context.
TEST(TavoLivePushEventTest, OneStartPushSuccessReportPerStart) {
  TavoLivePushEventContext context;
  context.pushStatus = TavoLivePushStatusPushRequested;
  avcore::LivePusherCallbackData data;
  data.values[0] = 120;  // audio ms
  data.values[1] = 340;  // video ms

  auto count_success = [](const TavoLivePushEventAction& a) {
    int n = 0;
    for (const auto& r : a.reports) {
      n += std::get<std::string>(r.params.at("value")) == "startPushSuccess";
    }
    return n;
  };
  const auto started =
      TavoLivePushEventActionFor(kTavoEventPushStarted, data, context);
  EXPECT_EQ(1, count_success(started));
  EXPECT_TRUE(started.startPushReportResult);
  // Without this copy the next call would see a start not yet reported, and the first frame would
  // add a second startPushSuccess.
  context.startPushReportResult = started.startPushReportResult;
  const auto first_frame =
      TavoLivePushEventActionFor(kTavoEventSendFirstFrame, data, context);
  EXPECT_EQ(0, count_success(first_frame));
  // The duration report is separate from the success report: it is still requested when the
  // success was already sent, with audio 120 first and video 340 second.
  EXPECT_EQ(std::make_pair(120, 340), first_frame.startPushReport);

  // Without push started first, the first frame reports the success, and a
  // reconnect success afterwards does not.
  context.startPushReportResult = false;
  const auto ff =
      TavoLivePushEventActionFor(kTavoEventSendFirstFrame, data, context);
  EXPECT_EQ(1, count_success(ff));
  context.startPushReportResult = ff.startPushReportResult;
  const auto rs =
      TavoLivePushEventActionFor(kTavoEventReconnectSuccess, data, context);
  EXPECT_EQ(0, count_success(rs));
  // The flag silences only the success report; the countdown after a reconnect starts regardless.
  EXPECT_TRUE(rs.startReconnectCountdown);

  // A connection failure counts as the start's report.
  context.startPushReportResult = false;
  const auto fail =
      TavoLivePushEventActionFor(kTavoEventPushConnectError, data, context);
  // The failure sets the flag as a success would, so a first frame arriving later in the same
  // start adds no success report.
  EXPECT_TRUE(fail.startPushReportResult);
  // Asserted and not merely expected, because indexing reports[0] below would be undefined on an
  // empty vector.
  ASSERT_EQ(1u, fail.reports.size());
  EXPECT_EQ(3, fail.reports[0].groupType);
  EXPECT_EQ("startPushFailed",
            std::get<std::string>(fail.reports[0].params.at("value")));
  // The code travels as a 64-bit integer, not as text. std::get throws if the variant holds
  // another type, so this checks the type as well as the number.
  EXPECT_EQ(int64_t{0x30020903},
            std::get<int64_t>(fail.reports[0].params.at("errCode")));
  // With no cause in the data, the message is the code's plain text, including its closing period.
  EXPECT_EQ("push connect error.",
            std::get<std::string>(fail.reports[0].params.at("errMsg")));
}

// While the countdown after a successful reconnect runs, a new reconnect start is kept from the
// delegate only. The debug line and the one report still go out, so the event stays traceable.
TEST(TavoLivePushEventTest, ReconnectStartHeldWhileCountdownRuns) {
  TavoLivePushEventContext context;
  context.pushStatus = TavoLivePushStatusPushing;
  context.needSendReconnectStart = false;
  const auto held = TavoLivePushEventActionFor(
      kTavoEventReconnectStart, avcore::LivePusherCallbackData(), context);
  EXPECT_EQ(Call::kNone, held.delegate);
  EXPECT_EQ("CallBack - Reconnect Start", held.debugLine);
  ASSERT_EQ(1u, held.reports.size());

  const auto fail = TavoLivePushEventActionFor(
      kTavoEventReconnectFail, avcore::LivePusherCallbackData(), context);
  // Cancelling does not depend on needSendReconnectStart: the reports table expects it for the
  // same event with the default true.
  EXPECT_TRUE(fail.cancelReconnectCountdown);
}

TEST(TavoLivePushEventTest, ActionsCarryTheEventValues) {
  // Four different numbers, so that a swapped or repeated field shows up in the comparisons below.
  avcore::LivePusherCallbackData data;
  data.values[0] = 11;
  data.values[1] = 22;
  data.values[2] = 33;
  data.values[3] = 44;
  TavoLivePushEventContext context;
  context.pushStatus = TavoLivePushStatusPushing;

  const auto drop =
      TavoLivePushEventActionFor(kTavoEventDropFrame, data, context);
  EXPECT_TRUE(drop.delegateAfterDebugLine);
  // The whole map is compared, so an extra or missing field fails too. The explicit std::string
  // and int64_t matter: variants are equal only if they hold the same type, and under older
  // variant rules a bare literal may convert to bool.
  const TavoReportParams kDrop = {{"value", std::string("dropFrame")},
                                  {"apiubbd", int64_t{11}},
                                  {"apiubad", int64_t{22}},
                                  {"vpiubbd", int64_t{33}},
                                  {"vpiubad", int64_t{44}}};
  EXPECT_EQ(kDrop, drop.reports.at(0).params);

  const auto delay =
      TavoLivePushEventActionFor(kTavoEventPushDelayInfo, data, context);
  // The message takes only the first value, the same 11 that the report below sends as totalDelay.
  EXPECT_EQ("{\"gdelay\":11}", delay.delayInfoMessage);
  const TavoReportParams kDelay = {{"value", std::string("pushDelayInfo")},
                                   {"totalDelay", int64_t{11}},
                                   {"captureDelay", int64_t{22}},
                                   {"encoderDelay", int64_t{33}},
                                   {"sendDelay", int64_t{44}}};
  EXPECT_EQ(kDelay, delay.reports.at(0).params);

  const auto fps =
      TavoLivePushEventActionFor(kTavoEventChangeFps, data, context);
  const TavoReportParams kFps = {{"value", std::string("adjustFps")},
                                 {"oldFps", int64_t{11}},
                                 {"newFps", int64_t{22}}};
  EXPECT_EQ(kFps, fps.reports.at(0).params);

  // Order matters: values[0] is the bitrate before and values[1] the one after, so 11 to 22 must
  // not come out as 22 to 11.
  EXPECT_EQ(std::make_pair(11, 22),
            TavoLivePushEventActionFor(kTavoEventAdjustBitrate, data, context)
                .bitrateChange);
  EXPECT_EQ(11, TavoLivePushEventActionFor(kTavoEventAdjustExternEncoderBitrate,
                                           data, context)
                    .screenEncoderBitrate);
  const auto progress =
      TavoLivePushEventActionFor(kTavoEventBgmProgress, data, context);
  EXPECT_EQ(11, progress.progress);
  EXPECT_EQ(22, progress.duration);
  EXPECT_TRUE(TavoLivePushEventActionFor(kTavoEventDownToRtmp, data, context)
                  .downToRTMP);
  EXPECT_TRUE(TavoLivePushEventActionFor(kTavoEventMediaInfo, data, context)
                  .reportMediaInfo);
  EXPECT_TRUE(
      TavoLivePushEventActionFor(kTavoEventPreviewStarted, data, context)
          .reapplyWatermarks);
}

TEST(TavoLivePushEventTest, CrashTimeIsReadAsText) {
  avcore::LivePusherCallbackData data;
  data.text0 = "2026-12-12 07:00:00";
  // A stray value in the 64-bit field is never taken for an address.
  data.value5 = 0x1234;
  // The empty context leaves the start unreported, and the single report expected below shows that
  // a crash adds no start report of its own.
  const auto a = TavoLivePushEventActionFor(kTavoEventPushCrash, data, {});
  const TavoReportParams kExpected = {
      {"value", std::string("sdkCrash")},
      {"crashTime", std::string("2026-12-12 07:00:00")}};
  ASSERT_EQ(1u, a.reports.size());
  EXPECT_EQ(2, a.reports[0].groupType);
  EXPECT_EQ(kExpected, a.reports[0].params);
}

// A failure its plugin explained reaches the delegate with the cause after
// the code's text; without one, or for an event that is no failure, the
// text stays the code's.
TEST(TavoLivePushEventTest, PushFailureCarriesItsCause) {
  // A cause replaces the closing period of the code's text with a colon and a blank, so "push
  // connect error." plus a cause becomes "push connect error: cannot resolve host...". An empty
  // cause leaves the period in place. The capture row shows that the rule is not limited to
  // network codes, and the last row that a notification ignores the text.
  const struct {
    uint32_t code;
    const char* cause;
    const char* text;
  } kCases[] = {
      {0x30020903, "cannot resolve host \"nohost.invalid\" (Name unknown)",
       "push connect error: cannot resolve host \"nohost.invalid\" (Name "
       "unknown)"},
      {0x30020906, "server refused publish (NetStream.Publish.BadName)",
       "push reconnect fail: server refused publish "
       "(NetStream.Publish.BadName)"},
      {0x30020903, "", "push connect error."},
      {0x10005001, "pause: the capture refused (-77)",
       "capture invalid state: pause: the capture refused (-77)"},
      // Not a failure: the text is the event's own.
      {0xf0030901, "stray", "unknown system error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    avcore::LivePusherCallbackData data;
    data.text0 = c.cause;
    // A default context is enough, because the text depends on the code and the cause and not on
    // the push state.
    const auto a = TavoLivePushEventActionFor(c.code, data, {});
    EXPECT_EQ(c.text, a.error.errorDescription);
  }
}

TEST(TavoLivePushEventTest, MonitorEventGroupsAndFields) {
  struct Case {
    // Goes into value5, whose low half picks the report group: 1 gives 2, 2 gives 3, 3 gives 5 and
    // 7 gives 1. For (5 << 32) | 2 the low half is 2, so the group is 3.
    int64_t w;
    const char* s1;
    const char* s2;
    int group;  // 0: no report
    TavoReportParams params;
  };
  // The first string becomes "value" and the fields of the second, if it is a JSON object, are
  // added beside it with their types kept: 3 as an integer, 1.5 as a double, true as a boolean, a
  // nested object as its JSON text. A "value" inside the JSON does not replace the event's name.
  // The row without a name sends nothing, even though its second string is a valid object.
  const Case kCases[] = {
      {1, "bgmOpen", "", 2, {{"value", std::string("bgmOpen")}}},
      {2, "x", "", 3, {{"value", std::string("x")}}},
      {3, "x", "", 5, {{"value", std::string("x")}}},
      {7, "x", "", 1, {{"value", std::string("x")}}},
      // Only the low 32 bits choose the group.
      {(int64_t{5} << 32) | 2, "x", "", 3, {{"value", std::string("x")}}},
      {0, "", "{\"a\":1}", 0, {}},
      {1,
       "usage",
       "{\"n\":3,\"f\":1.5,\"s\":\"t\",\"b\":true,\"o\":{\"k\":1},"
       "\"value\":\"other\"}",
       2,
       {{"value", std::string("usage")},
        {"n", int64_t{3}},
        {"f", 1.5},
        {"s", std::string("t")},
        {"b", true},
        {"o", std::string("{\"k\":1}")}}},
      // A second string that is not a JSON object adds nothing.
      {1, "x", "[1,2]", 2, {{"value", std::string("x")}}},
      {1, "x", "{broken", 2, {{"value", std::string("x")}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.s1) + " " + c.s2);
    avcore::LivePusherCallbackData data;
    data.value5 = c.w;
    data.text0 = c.s1;
    data.text1 = c.s2;
    const auto a = TavoLivePushEventActionFor(kTavoEventMonitor, data, {});
    // Leaves before reports[0] is read, since these rows expect an empty vector.
    if (c.group == 0) {
      EXPECT_TRUE(a.reports.empty());
      continue;
    }
    ASSERT_EQ(1u, a.reports.size());
    EXPECT_EQ(c.group, a.reports[0].groupType);
    EXPECT_EQ(c.params, a.reports[0].params);
  }
}

// The range includes both ends, 0x30020301 to 0x30020305, and the codes on either side are tested
// to catch an off-by-one. These are the codes whose rows in the dispatch table leave a running
// push in its state.
TEST(TavoLivePushEventTest, NonFatalWarningRange) {
  EXPECT_FALSE(TavoLivePushIsNonFatalWarning(0x30020300));
  for (uint32_t code = 0x30020301; code <= 0x30020305; ++code)
    EXPECT_TRUE(TavoLivePushIsNonFatalWarning(code));
  EXPECT_FALSE(TavoLivePushIsNonFatalWarning(0x30020306));
  // The send timeout is a network event too, but it moves the push to state 11 in the dispatch
  // table and so must not count as a mere warning.
  EXPECT_FALSE(TavoLivePushIsNonFatalWarning(0x30020907));
}

}  // namespace
