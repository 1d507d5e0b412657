// The pusher's side of the event reports: what it hands the report utility
// and the reports it builds from its own state.
#include <inttypes.h>
#include <stdio.h>

#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "api/pusher/tavo_live_pusher_reports.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/pusher/zeph_live_event_report_util.h"
#include "core/duv_log.h"

namespace tavo_pusher_report_calls {

// Lists the states that count as up, so a paused push still reports isPushing as true. A status
// added later falls into the default and reads as not pushing until it is listed here.
bool PushIsUp(int status) {
  switch (status) {
    case TavoLivePushStatusPushing:
    case TavoLivePushStatusPauseRequested:
    case TavoLivePushStatusPaused:
    case TavoLivePushStatusResumeRequested:
    case TavoLivePushStatusRestartRequested:
      return true;
    default:
      return false;
  }
}

}  // namespace tavo_pusher_report_calls

// The pusher must already be owned by a shared_ptr when this runs: in a constructor
// weak_from_this() is empty, and the callback would then yield nullopt each time.
void TavoLivePusher::InstallReportSource() {
  auto& util = ZephLiveEventReportUtil::sharedInstance();
  util.setLivePusherMode(config_->livePushMode);
  // Read on the report queue: only fields behind the pusher's locks.
  util.setLivePusher(
      [weak = weak_from_this()]() -> std::optional<ZephReportPusherFields> {
        // The weak capture keeps the report singleton from prolonging the pusher's life. Once
        // locked, the pusher stays alive until the callback returns, and if this is the last owner
        // its destructor runs on the report queue.
        auto pusher = weak.lock();
        if (!pusher || pusher->destroyed_)
          return std::nullopt;
        ZephReportPusherFields f;
        {
          // The two locks are taken one after the other, never nested, so no lock order arises
          // here. The price is that the URL, the status and the settings may come from slightly
          // different moments.
          std::lock_guard<std::mutex> lock(pusher->mutex_);
          f.pushURL = pusher->current_url_;
        }
        f.isPushing = tavo_pusher_report_calls::PushIsUp(
            pusher->status_monitor_->pushStatus());
        {
          std::lock_guard<std::mutex> lock(pusher->settings_mutex_);
          const TavoLivePushConfig& c = *pusher->config_;
          f.hasConfig = true;
          f.externMainStream = c.externMainStream;
          f.audioOnly = c.audioOnly;
          f.videoOnly = c.videoOnly;
          // A lookup with find leaves the shared configuration untouched; without a "traceId"
          // entry the field keeps its default.
          auto it = c.businessInfo.find("traceId");
          if (it != c.businessInfo.end())
            f.businessTraceId = it->second;
        }
        return f;
      });
}

void TavoLivePusher::MakePushId() {
  const std::string push_id = TavoLivePusherHardwareInfo::generateUUID();
  DUV_LOG(avbase::LogLevel::kDebug, "TavoLivePusher",
          "StartPush with pushId :%s ", push_id.c_str());
  auto& util = ZephLiveEventReportUtil::sharedInstance();
  util.setPushId(push_id);
  // A second pusher may have taken the reports over since this one was made.
  InstallReportSource();
}

// The send methods below all commit through here, with group 3 for errors and group 2 for the
// rest.
void TavoLivePusher::CommitReport(int group_type,
                                  const ZephReportParams& params) const {
  ZephLiveEventReportUtil::sharedInstance().commitMonitorWithGroupType(
      group_type, params);
}

void TavoLivePusher::sendMediaInfoReport() {
  auto stats = getLivePushStatusSnapshot();
  if (!stats || stats->reportSlsStr.empty())
    return;
  // snprintf cuts off text that would not fit instead of overrunning the buffer. For 12.5 and 80
  // it gives ",cpu:12.500000,mem:80.000000", which is appended to the report string.
  char hold[64];
  snprintf(hold, sizeof(hold), ",cpu:%f,mem:%f", stats->CPUHold,
           stats->memoryHold);
  CommitReport(2, {{"value", std::string("mediaInfo")},
                   {"mediaInfo", stats->reportSlsStr + hold}});
}

void TavoLivePusher::sendBitrateChangeReport(int32_t before, int32_t after) {
  if (config_->monitorLevel != 0)
    return;
  auto stats = getLivePushStatusInfo();
  if (!stats)
    return;
  ZephReportParams fields;
  {
    // The stats object is shared, so its fields are copied under the lock; the commit follows
    // after release.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    fields = TavoBitrateChangeReportFields(before, after, *stats);
  }
  CommitReport(2, fields);
}

void TavoLivePusher::sendStartPushReport(int32_t audio, int32_t video) {
  TavoPushReportSettings s;
  // Called before settings_mutex_ is taken, so any lock it needs is not nested inside that one.
  s.resolution = getResolutionSting(0);
  ZephReportParams fields;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    s.pushMirror = is_push_mirror_;
    s.previewMirror = is_preview_mirror_;
    s.cameraType = camera_type_;
    s.flash = flash_;
    s.watermarkCount = watermark_count_;
    fields = TavoPushConfigReportFields(*config_, audio, video, s);
  }
  CommitReport(2, fields);
}

void TavoLivePusher::sendErrorReport(int64_t code, const std::string& text) {
  // Without stats the error is still reported, with default-constructed totals, whereas the
  // bitrate report is dropped.
  TavoLivePushStatsInfo totals;
  if (auto stats = getLivePushStatusInfo()) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    totals = *stats;
  }
  CommitReport(3, TavoErrorReportFields(code, text, totals));
}
