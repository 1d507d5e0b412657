// TavoLivePusher's status queries and statistics.
#include <string>

#include "api/pusher/tavo_live_push_stats_report.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "core/duv_log.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/push_url.h"

using avbase::LogLevel;

namespace {
// Answer of the two log setters when there is neither an interactive pusher nor an engine; 0 is
// their success value.
constexpr int kStatsReturnNotInit = -4;
}  // namespace

// An interactive pusher, when present, answers alone. Otherwise the null check runs first, so a
// pusher whose engine is gone reports false.
bool TavoLivePusher::isPushing() {
  if (rtc_pusher_)
    return rtc_pusher_->isPushing();
  return native_pusher_ && native_pusher_->is_pushing();
}

std::string TavoLivePusher::getPushURL() {
  if (rtc_pusher_)
    return rtc_pusher_->getPushURL();
  // The string is copied out under the lock, so the result stays valid when another thread changes
  // the URL.
  std::lock_guard<std::mutex> lock(mutex_);
  return current_url_;
}

std::string TavoLivePusher::getTraceId() {
  return native_pusher_ ? native_pusher_->GetTraceId() : std::string();
}

std::shared_ptr<TavoLivePushConfig> TavoLivePusher::getLivePusherConfig()
    const {
  return config_;
}

int TavoLivePusher::setLogPath(const std::string& path,
                               int maxPartFileSizeInKB) {
  if (rtc_pusher_)
    return rtc_pusher_->setLogPath(path, maxPartFileSizeInKB);
  if (!native_pusher_) {
    DUV_LOG(LogLevel::kError, "TavoLivePusher", "TavoLivePusher Not Init");
    return kStatsReturnNotInit;
  }
  // A static engine call: the null check above only decides whether to refuse, and the path then
  // applies to the whole process, not to this pusher.
  engine::NativeLivePusher::SetLogPath(path, maxPartFileSizeInKB);
  return 0;
}

int TavoLivePusher::setLogLevel(int level) {
  if (rtc_pusher_)
    return rtc_pusher_->setLogLevel(level);
  if (!native_pusher_) {
    DUV_LOG(LogLevel::kError, "TavoLivePusher", "TavoLivePusher Not Init");
    return kStatsReturnNotInit;
  }
  engine::NativeLivePusher::SetLogLevel(level);
  return 0;
}

std::string TavoLivePusher::getSDKVersion() {
  std::string version = engine::NativeLivePusher::GetSdkVersion();
  DUV_LOG(LogLevel::kDebug, "TavoLivePusher", "SDK Version:%s",
          version.c_str());
  return version;
}

std::string TavoLivePusher::createUUID() const {
  return TavoLivePusherHardwareInfo::generateUUID();
}

std::shared_ptr<TavoLivePushStatsInfo> TavoLivePusher::getLivePushStatusInfo() {
  if (rtc_pusher_)
    return rtc_pusher_->getLivePushStatusInfo();
  return RefreshStatusInfo(native_pusher_.get());
}

std::shared_ptr<TavoLivePushStatsInfo> TavoLivePusher::RefreshStatusInfo(
    engine::NativeLivePusher* engine) {
  // On null the shared object keeps the values of its last refresh.
  if (!engine || !Live())
    return nullptr;
  // The engine call waits for the pusher queue, which may itself be
  // refreshing (a background pause does): it runs outside the lock.
  avcore::LivePushStatusInfo record = tavo_stats::DefaultStatusRecord();
  // Fields the engine does not fill keep the defaults set above.
  engine->GetLiveInfo(&record);
  const float cpu = TavoLivePusherHardwareInfo::getCurrentCPU();
  const float memory = TavoLivePusherHardwareInfo::getCurrentMemoryUsed();
  // Read before stats_mutex_ is taken: getPushURL locks mutex_, and calling it further down would
  // nest the two locks.
  const std::string url = getPushURL();
  // One object for the pusher's life, as applications keep it; refreshes
  // from several threads take turns, and readers elsewhere take a copy.
  std::lock_guard<std::mutex> lock(stats_mutex_);
  TavoLivePushStatsInfo& info = *performance_info_;
  tavo_stats::CopyStatusRecord(record, &info);
  info.reportSlsStr = tavo_stats::StatusReportText(record, info);
  info.CPUHold = cpu;
  info.memoryHold = memory;
  // rfind at position 0 is a prefix test. An RTMP address gives 1; everything else gives 2, the
  // empty URL before a push included.
  info.publishType = url.rfind(engine::kRtmpUrlPrefix, 0) == 0 ? 1 : 2;
  return performance_info_;
}

std::optional<TavoLivePushStatsInfo>
TavoLivePusher::getLivePushStatusSnapshot() {
  // The refresh releases the lock before the copy below takes it again, so the copy may show
  // another thread's later refresh, but not a half-written one.
  auto info = getLivePushStatusInfo();
  if (!info)
    return std::nullopt;
  if (info != performance_info_)
    return *info;  // the interactive pusher's own object
  std::lock_guard<std::mutex> lock(stats_mutex_);
  return *info;
}
