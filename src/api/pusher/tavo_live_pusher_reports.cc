/*
 * Turns pusher state into key and value fields for the event reports, without taking locks or
 * sending anything. The callers gather the state, hold whatever lock guards it during the call,
 * and commit the returned fields themselves. Each builder puts the report's name under "value" and
 * gives the numbers explicit types, so that a field's type does not hang on implicit conversion.
 * Two further functions convert an engine event's fields and parse the compact text form of an
 * action report.
 */
#include "api/pusher/tavo_live_pusher_reports.h"

#include <charconv>
#include <sstream>

#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_stats_info.h"

namespace tavo_pusher_reports {

// Used for flash and previewMirror, which travel as text; pushMirror and audioOnly stay booleans.
std::string Word(bool b) {
  return b ? "true" : "false";
}

}  // namespace tavo_pusher_reports

// Just the before and after rates are divided: 1500000 becomes 1500 and 999 becomes 0. The two
// current rates are copied as they stand in the stats.
ZephReportParams TavoBitrateChangeReportFields(int32_t before,
                                               int32_t after,
                                               const TavoLivePushStatsInfo& s) {
  return {{"value", std::string("adjustBitrate")},
          {"oldEncodeBitrate", int64_t{before / 1000}},
          {"newEncodeBitrate", int64_t{after / 1000}},
          {"currentEncodeBitrate", int64_t{s.videoEncodedBitrate}},
          {"currentUploadBitrate", int64_t{s.videoUploadBitrate}}};
}

ZephReportParams TavoPushConfigReportFields(const TavoLivePushConfig& c,
                                            int32_t audioDuration,
                                            int32_t videoDuration,
                                            const TavoPushReportSettings& p) {
  int min = c.minVideoBitrate();
  int init = c.initialVideoBitrate();
  int target = c.targetVideoBitrate();
  // Modes 0 and 1 override what the configuration's getters return. The figures are literals here,
  // so changing a preset elsewhere does not change the report.
  if (c.qualityMode == 0) {
    min = 600, init = 1000, target = 1200;
  } else if (c.qualityMode == 1) {
    min = 300, init = 800, target = 1000;
  }
  using tavo_pusher_reports::Word;
  // Some fields are derived: the target is reported as maxVideoBitrate, encoder mode 0 is sent as
  // 1 and other modes as 0, and a channel value other than 1 reads "dual". uploadTimeout is
  // interval times count over 1000, so 1000 and 5 give 5.0.
  return {
      {"value", std::string("pushConfigInfo")},
      {"audioUploadTime", int64_t{audioDuration}},
      {"videoUploadTime", int64_t{videoDuration}},
      {"resolution", p.resolution},
      {"audioChannel", std::string(c.audioChannel == 1 ? "single" : "dual")},
      {"audioOnly", c.audioOnly},
      {"videoEncoderMode", int64_t{c.videoEncoderMode == 0 ? 1 : 0}},
      {"pushMirror", p.pushMirror},
      {"fps", int64_t{c.fps}},
      {"audioSampleRate", int64_t{c.audioSampleRate}},
      {"orientation", int64_t{c.orientation}},
      {"gop", int64_t{c.videoEncodeGop}},
      {"initVideoBitrate", int64_t{init}},
      {"maxVideoBitrate", int64_t{target}},
      {"minVideoBitrate", int64_t{min}},
      {"cameraType", int64_t{p.cameraType}},
      {"flash", Word(p.flash)},
      {"connectRetryCount", int64_t{c.connectRetryCount}},
      {"connectRetryInterval", double{c.connectRetryInterval}},
      {"previewMirror", Word(p.previewMirror)},
      {"uploadTimeout",
       double{c.connectRetryInterval} * c.connectRetryCount / 1000.0},
      {"watermark", int64_t{p.watermarkCount}},
  };
}

ZephReportParams TavoErrorReportFields(int64_t code,
                                       const std::string& text,
                                       const TavoLivePushStatsInfo& s) {
  return {
      {"value", std::string("sdkError")},
      {"errCode", code},
      {"errMsg", text},
      {"totalUploadSize", static_cast<int64_t>(s.totalSizeOfUploadedPackets)},
      {"totalTime", static_cast<int64_t>(s.totalTimeOfUploading)}};
}

ZephReportParams TavoReportFieldsOf(const TavoReportParams& params) {
  ZephReportParams out;
  // The init-capture copies the key because C++17 does not let a lambda capture a structured
  // binding directly.
  for (const auto& [key, value] : params)
    std::visit([&, k = key](const auto& v) { out[k] = v; }, value);
  return out;
}

// Words are split at whitespace, so a value cannot contain a space: "msg=hello world" keeps msg as
// "hello" and drops "world". A repeated key takes its last value, and a word with the key "value"
// replaces the report's name.
ZephReportParams TavoActionReportFields(const std::string& value,
                                        const std::string& words) {
  ZephReportParams out{{"value", value}};
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    // The first '=' separates, so "u=a=b" gives key u and text "a=b"; a word without '=' or with
    // an empty key is skipped.
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0)
      continue;
    const std::string key = word.substr(0, eq);
    const std::string text = word.substr(eq + 1);
    int64_t n = 0;
    // The number counts only if the whole text is consumed: "-12" becomes a number, while "12ab",
    // "+5" and values beyond int64_t stay text.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!text.empty() && r.ec == std::errc() &&
        r.ptr == text.data() + text.size())
      out[key] = n;
    else if (text == "YES" || text == "NO")
      out[key] = text == "YES";
    else
      out[key] = text;
  }
  return out;
}
