#include "pusher/bitrate_monitor.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/duv_log.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/live_pusher_config.h"

namespace engine {

namespace {

constexpr char kTag[] = "BitMonit";

// Short side of each resolution class, in the order a size is tested.
constexpr int32_t kClassShortSide[BitrateMonitor::kClassCount] = {
    192, 240, 368, 480, 544, 720, 1088};
constexpr int32_t kClassLongSide[BitrateMonitor::kClassCount] = {
    320, 320, 640, 640, 960, 1280, 1920};

constexpr QualityRow kQualityTables[2][BitrateMonitor::kClassCount] = {
    {
        {0, 120, 550, 300, 20},
        {1, 180, 750, 450, 20},
        {2, 300, 1000, 600, 20},
        {3, 300, 1200, 800, 20},
        {4, 600, 1400, 1000, 20},
        {5, 600, 2000, 1500, 20},
        {6, 1200, 2500, 1800, 20},
    },
    {
        {0, 80, 250, 200, 25},
        {1, 120, 350, 300, 25},
        {2, 200, 600, 400, 25},
        {3, 300, 800, 600, 25},
        {4, 300, 1000, 800, 25},
        {5, 300, 1200, 1000, 25},
        {6, 1200, 2200, 1500, 25},
    },
};

// Resolution steps are only proposed between this class and the initial
// one.
constexpr int32_t kLowestSteppedClass = 2;
// Consecutive proposals needed before a resolution step is taken.
constexpr int32_t kStepConfirmations = 2;
// Checks skipped after acting while congested or recovering.
constexpr int32_t kQuietChecks = 3;
// Consecutive failures to hit the target before it is reported.
constexpr int32_t kCantControlReports = 2;
constexpr int64_t kSendDelayLimitMs = 100;
// A step down leaves room to send the frames already queued within this
// many seconds.
constexpr int64_t kBacklogDrainSeconds = 10;

// For log lines: a figure as int, saturating.
int Sat(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

// kbit/s from the configuration to bit/s, saturating.
int32_t KbpsToBps(int32_t kbps) {
  return static_cast<int32_t>(std::clamp<int64_t>(
      static_cast<int64_t>(kbps) * 1000, std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max()));
}

}  // namespace

BitrateMonitor::BitrateMonitor() = default;
BitrateMonitor::~BitrateMonitor() = default;

void BitrateMonitor::SetConfig(
    const std::shared_ptr<const avcore::LivePusherConfig>& config) {
  if (config)
    SetConfig(*config);
}

void BitrateMonitor::SetConfig(const avcore::LivePusherConfig& config) {
  control_ticks_ = 0;
  fps_ = config.fps;
  max_bitrate_ = KbpsToBps(config.maxBitrate);
  min_bitrate_ = KbpsToBps(config.minBitrate);
  initial_bitrate_ = KbpsToBps(config.initialBitrate);
  bandwidth_window_us_ = config.bandwidthWindowUs;
  audio_bitrate_ = config.audioBitrate;
  control_ticks_needed_ = config.bitrateControlTicks;
  quality_mode_ = config.qualityMode;
  encoding_width_ = config.videoEncodingWidth;
  encoding_height_ = config.videoEncodingHeight;
  auto_resolution_ = config.enableAutoResolution;
  const int32_t cls = ResolutionClass(encoding_width_, encoding_height_);
  if (initial_class_ == kNoClass)
    initial_class_ = cls;
  current_class_ = cls;
  lowered_ = false;
  below_min_count_ = 0;
  DUV_LOGD(kTag, "set config with config=%p",
           static_cast<const void*>(&config));
}

void BitrateMonitor::AttachRtmp(
    std::shared_ptr<avcore::VideoEncoderControl> encoder,
    std::shared_ptr<avcore::OutputControl> rtmp) {
  encoder_ = std::move(encoder);
  rtmp_ = std::move(rtmp);
  nubo_.reset();
  lowered_ = false;
  below_min_count_ = 0;
  ResetRtmpStatistics();
}

void BitrateMonitor::AttachNubo(
    std::shared_ptr<avcore::VideoEncoderControl> encoder,
    std::shared_ptr<avcore::OutputControl> nubo) {
  encoder_ = std::move(encoder);
  nubo_ = std::move(nubo);
  rtmp_.reset();
  lowered_ = false;
  below_min_count_ = 0;
  last_nubo_bitrate_ = 0;
}

void BitrateMonitor::Detach() {
  rtmp_.reset();
  nubo_.reset();
  encoder_.reset();
  lowered_ = false;
  below_min_count_ = 0;
  last_nubo_bitrate_ = 0;
}

void BitrateMonitor::SetExternPacketInfo(
    std::shared_ptr<avcore::ExternVideoPacketInfo> info) {
  if (info)
    extern_info_ = std::move(info);
}

int64_t BitrateMonitor::Check() {
  if (rtmp_ && encoder_)
    return RtmpCheck();
  if (nubo_ && encoder_)
    return NuboCheck();
  return kBitrateSignalNone;
}

std::optional<QualityRow> BitrateMonitor::QualityEntry(int32_t mode,
                                                       int32_t width,
                                                       int32_t height) {
  if (mode != 0 && mode != 1)
    return std::nullopt;
  const int32_t cls = ResolutionClass(width, height);
  if (cls < 0 || cls >= kClassCount)
    return std::nullopt;
  return kQualityTables[mode][cls];
}

int32_t BitrateMonitor::ResolutionClass(int32_t width, int32_t height) {
  for (int32_t cls = 0; cls < kClassCount; ++cls) {
    if (width == kClassShortSide[cls] || height == kClassShortSide[cls])
      return cls;
  }
  return kNoClass;
}

bool BitrateMonitor::ClassSize(int32_t resolution_class,
                               int32_t* width,
                               int32_t* height) {
  if (resolution_class < 0 || resolution_class >= kClassCount)
    return false;
  if (width)
    *width = kClassShortSide[resolution_class];
  if (height)
    *height = kClassLongSide[resolution_class];
  return true;
}

bool BitrateMonitor::ReadEncoder(VideoEncodeFigures* out) {
  if (extern_info_) {
    *out = extern_info_->Snapshot();
    return true;
  }
  if (!encoder_)
    return false;
  *out = encoder_->Figures();
  return true;
}

void BitrateMonitor::ResetRtmpStatistics() {
  if (rtmp_)
    rtmp_->ResetStatisticsInfo();
}

bool BitrateMonitor::SocketOverflow(const RtmpSendFigures& f) {
  // An unknown buffer size says nothing about filling it.
  if (f.socket_buffer_bytes > 0 &&
      f.socket_pending_bytes > f.socket_buffer_bytes / 2) {
    return overflow_count_++ > 1;
  }
  overflow_count_ = 0;
  return false;
}

bool BitrateMonitor::SocketDelay(const RtmpSendFigures& f) {
  if (f.socket_send_delay_ms > kSendDelayLimitMs)
    return delay_count_++ > 1;
  delay_count_ = 0;
  return false;
}

int64_t BitrateMonitor::RtmpCheck() {
  VideoEncodeFigures enc;
  if (!ReadEncoder(&enc) || !rtmp_)
    return kBitrateSignalNone;
  const RtmpSendFigures f = rtmp_->SendFigures(bandwidth_window_us_);
  const int64_t real = enc.real_bps;
  const int64_t cache = f.cached_frames;
  // Frames wait in the output's queue and, as bytes, in the socket's
  // buffer: on a thin link that buffer holds seconds of video, and a queue
  // that counted only the frames would notice the link late. (The socket
  // also counts what is in flight, so the ramp up goes by the frames.)
  int64_t queued = cache;
  if (f.socket_pending_bytes > 0 && real > 0 && fps_ > 0)
    queued += f.socket_pending_bytes * 8 * fps_ / real;
  const int64_t dst = enc.target_kbps;
  const int64_t bw = f.bandwidth_bps;
  const bool overflow = SocketOverflow(f);
  const bool delay = SocketDelay(f);
  // Without a target there is nothing to compare with (and nothing to
  // divide by).
  if (real < 1 || dst <= 0)
    return kBitrateSignalNone;
  // No send rate while its window refills after a step's reset. A clear
  // link still counts towards the next step up, which does not need the
  // rate; were those checks lost, each step up would wait the window out
  // on top of its quiet checks.
  if (bw < 0 && !(cache == 1 && !overflow && !delay))
    return kBitrateSignalNone;
  const int64_t dst_bps = dst * 1000;
  DUV_LOGD(kTag,
           "rtmp bitrate_info:cacheSize %d codecRealBitrate %d codecDstBitrate "
           "%d rtmpBandWidth %d socketBufferOverflow %d socketSendTimeDelay %d",
           static_cast<int>(cache), Sat(real / 1000), static_cast<int>(dst),
           Sat(bw / 1000), overflow ? 1 : 0, delay ? 1 : 0);

  int64_t result = kBitrateSignalNone;
  if ((overflow || delay) && fps_ < queued) {
    if (congested_ticks_ >= 1 && congested_ticks_ <= kQuietChecks) {
      ++congested_ticks_;
      return kBitrateSignalNone;
    }
    congested_ticks_ = 1;
    recover_ticks_ = 0;
    // What the queued frames take to send, spread over the drain time; one
    // frame waiting is the normal state.
    const int64_t backlog_bps =
        (queued - 1) * real / std::max<int64_t>(fps_, 1) / kBacklogDrainSeconds;
    if (bw < min_bitrate_) {
      const int64_t s = dst_bps == min_bitrate_
                            ? kBitrateSignalNetworkPoor
                            : static_cast<int64_t>(min_bitrate_ / 1000);
      const int64_t r = AutoResolutionCheck(bw / 1000);
      result = r ? r : s;
      DUV_LOGW(kTag, "adjust bitrate:%d", Sat(result));
    } else if (bw < dst_bps || (real <= bw && bw - real < backlog_bps)) {
      // Below what the link carries by the rate that sends the queued
      // frames in time: 95% of it alone leaves them waiting, and a queue
      // that stands while the encoder stays under the measured rate says
      // the link carries less than it seems to.
      const int64_t target = std::max<int64_t>(
          min_bitrate_, static_cast<int64_t>(
                            static_cast<double>(std::min(bw, dst_bps)) * 0.95) -
                            backlog_bps);
      // Already there (at the minimum, say): nothing new to ask for.
      if (target >= dst_bps)
        return kBitrateSignalNone;
      ResetRtmpStatistics();
      const int64_t r = AutoResolutionCheck(target / 1000);
      result = r ? r : target / 1000;
      DUV_LOGW(kTag, "adjust bitrate:%d", Sat(result));
    } else {
      if (real <= bw)
        return kBitrateSignalNone;
      if (static_cast<double>(std::llabs(dst_bps - real)) /
              static_cast<double>(dst_bps) >
          0.5) {
        DUV_LOGW(kTag,
                 "bitrate_info: can not effectively control the bit rate");
        if (cant_control_count_ < kCantControlReports) {
          ++cant_control_count_;
          result = kBitrateSignalNone;
        } else {
          cant_control_count_ = 0;
          result = kBitrateSignalControlFail;
        }
      }
    }
    return HoldBack(result);
  }

  cant_control_count_ = 0;
  if (cache != 1 || overflow || delay) {
    if (lowered_ && bw > initial_bitrate_) {
      lowered_ = false;
      return kBitrateSignalRecovered;
    }
    return kBitrateSignalNone;
  }
  control_ticks_ = 0;
  congested_ticks_ = 0;
  if (recover_ticks_ >= 1 && recover_ticks_ <= kQuietChecks) {
    ++recover_ticks_;
    return kBitrateSignalNone;
  }
  recover_ticks_ = 1;
  int64_t target;
  if (dst_bps < initial_bitrate_) {
    target = std::min<int64_t>(
        {static_cast<int64_t>(initial_bitrate_),
         static_cast<int64_t>(max_bitrate_),
         static_cast<int64_t>(static_cast<double>(dst_bps) * 1.1)});
  } else {
    target = std::min<int64_t>(dst_bps + 20000, max_bitrate_);
  }
  const int64_t r = AutoResolutionCheck(target / 1000);
  result = r ? r : target / 1000;
  DUV_LOGD(kTag, "adjust bitrate:%d", Sat(result));
  ResetRtmpStatistics();
  if (lowered_ && target > initial_bitrate_) {
    lowered_ = false;
    return kBitrateSignalRecovered;
  }
  return HoldBack(result);
}

int64_t BitrateMonitor::HoldBack(int64_t result) {
  if (result != kBitrateSignalNetworkPoor &&
      result != kBitrateSignalControlFail) {
    return result;
  }
  DUV_LOGW(kTag, "control time %d", control_ticks_);
  if (control_ticks_ < control_ticks_needed_ || lowered_) {
    ++control_ticks_;
    return kBitrateSignalNone;
  }
  lowered_ = true;
  control_ticks_ = 0;
  return result;
}

int64_t BitrateMonitor::NuboCheck() {
  VideoEncodeFigures enc;
  if (!ReadEncoder(&enc) || !nubo_)
    return kBitrateSignalNone;
  const int64_t real = enc.real_bps;
  const int64_t dst = enc.target_kbps;
  const int64_t b = nubo_->BandwidthEstimate();
  if (real < 0 || dst < 0 || b < 0) {
    DUV_LOGI(kTag,
             "Error birate value, won't udpate nubo codecRealBitrate=%d, "
             "codecDstBitrate=%d, bitrate:%d",
             Sat(real), static_cast<int>(dst), Sat(b));
    return kBitrateSignalNone;
  }
  DUV_LOGD(kTag,
           "nubo bitrate_info:codecRealBitrate %d codecDstBitrate %d "
           "nuboBandWidth %d mMinBitrate %d mMaxBitrate %d mInitBitrate %d",
           Sat(real), static_cast<int>(dst), Sat(b), min_bitrate_, max_bitrate_,
           initial_bitrate_);

  int64_t result;
  if (b == 0) {
    result = kBitrateSignalNoEstimate;
  } else if (b < min_bitrate_) {
    if (below_min_count_++ > 0) {
      const int64_t r = AutoResolutionCheck(b / 1000);
      result = r ? r : kBitrateSignalNetworkPoor;
    } else {
      result = b / 1000;
    }
    DUV_LOGD(kTag, "Less than min bitrate, nubo adjust bitrate:%d ",
             Sat(result));
  } else {
    below_min_count_ = 0;
    const int64_t r = AutoResolutionCheck(b / 1000);
    result = r ? r : std::min<int64_t>(max_bitrate_ / 1000, b / 1000);
    if (lowered_ && min_bitrate_ / 1000 < result) {
      lowered_ = false;
      result = kBitrateSignalRecovered;
    }
    DUV_LOGD(kTag, "More than min bitrate, nubo adjust bitrate:%d",
             Sat(result));
  }

  if (result == kBitrateSignalNetworkPoor) {
    if (lowered_)
      result = kBitrateSignalStillPoor;
    else
      lowered_ = true;
  } else if (result != kBitrateSignalStepDown &&
             result != kBitrateSignalStepUp &&
             result != kBitrateSignalNoEstimate &&
             result != kBitrateSignalStillPoor &&
             result != kBitrateSignalRecovered) {
    if (result == last_nubo_bitrate_) {
      DUV_LOGD(kTag, "Same bitrate, won't udpate nubo bitrate:%d", Sat(result));
      return kBitrateSignalNone;
    }
    last_nubo_bitrate_ = result;
  }
  DUV_LOGI(kTag, "nubo last adjust bitrate:%d", Sat(result));
  return result;
}

int64_t BitrateMonitor::AutoResolutionCheck(int64_t kbps) {
  if (!auto_resolution_ || initial_class_ <= kLowestSteppedClass) {
    DUV_LOGD(kTag, "nubo autoResolutionCheck, won't change Resolution");
    return kBitrateSignalNone;
  }
  if (quality_mode_ != 0 && quality_mode_ != 1)
    return kBitrateSignalNone;
  const int32_t d = current_class_;
  // A size outside the table (after a free resolution change) has no
  // neighbours to step to.
  if (d < 0 || d >= kClassCount)
    return kBitrateSignalNone;
  const QualityRow* table = kQualityTables[quality_mode_];
  if (d > kLowestSteppedClass && kbps < table[d - 1].init_kbps) {
    ++down_count_;
    DUV_LOGI(kTag, "nubo autoResolutionCheck, take down resolution, count=%d",
             down_count_);
    if (down_count_ >= kStepConfirmations) {
      down_count_ = 0;
      return kBitrateSignalStepDown;
    }
    return kBitrateSignalNone;
  }
  if (d >= initial_class_ || kbps < table[d].max_kbps) {
    down_count_ = 0;
    up_count_ = 0;
    return kBitrateSignalNone;
  }
  ++up_count_;
  DUV_LOGI(kTag, "nubo autoResolutionCheck, take up resolution, count=%d",
           up_count_);
  if (up_count_ >= kStepConfirmations) {
    up_count_ = 0;
    return kBitrateSignalStepUp;
  }
  return kBitrateSignalNone;
}

}  // namespace engine
