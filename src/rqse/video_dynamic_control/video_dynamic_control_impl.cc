/*
 * Turns network and frame records of one video send stream into encoder settings and into events
 * that ask for a key frame or a dropped frame. Updates and requests are posted as closures to one
 * queue, so the working state needs no lock. An update applies a waiting configuration first, then
 * the bandwidth, then the frame, and ends in BuildAndReport, which hands the outcome to the
 * observer. The quality scaler calls back into AdaptDown and AdaptUp on that same queue.
 * Statistics are read off the queue, through atomics and through copies guarded by stats_lock_.
 */
#include "rqse/video_dynamic_control/video_dynamic_control_impl.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/kolt_subscription_list.h"
#include "rqse/video_dynamic_control/adaptive_resolution_and_framerate.h"
#include "rqse/video_dynamic_control/media_optimization.h"
#include "rqse/video_dynamic_control/quality_scaler.h"
#include "rqse/video_dynamic_control/video_source_proxy.h"

namespace webrtc_qos {

namespace vdc_internal {
constexpr char kVdcTag[] = "[CC][VDC]";
// The least a screen stream gets while it is sending at all; 0 still means stopped.
constexpr int32_t kScreenMinBitrate = 50000;
// Smaller changes are ignored, apart from the two exceptions in OnBandwidth.
constexpr int32_t kIgnoreBelowBps = 25000;
constexpr uint32_t kMaxConsecutiveDrops = 44;
// AdaptDown does nothing while the source's pixel limit is above this.
constexpr int32_t kMaxAdaptPixels = 2764800;
constexpr int32_t kPayloadSize = 1200;
// Bit 47. OnReceivedRPSI and ReportEvent treat values from here on differently from smaller ones.
constexpr uint64_t kLtrMarker = uint64_t{1} << 47;

CpuOveruseOptions DetectorOptions() {
  CpuOveruseOptions o;
  o.low_encode_usage_threshold_percent = 42;
  o.high_encode_usage_threshold_percent = 85;
  o.frame_timeout_interval_ms = 1500;
  o.min_frame_samples = 120;
  o.min_process_count = 3;
  o.high_threshold_consecutive_count = 2;
  return o;
}

// Compares each field of the struct. A field missing here would have its changes held back by
// ReportStatus whenever nothing else changed.
bool SameStatus(const UpdateStatusResult& a, const UpdateStatusResult& b) {
  return a.ssrc == b.ssrc && a.br == b.br && a.fps == b.fps && a.w == b.w &&
         a.h == b.h && a.max_qp == b.max_qp && a.min_qp == b.min_qp &&
         a.same_min_max_qp_svc == b.same_min_max_qp_svc &&
         a.svc_layers == b.svc_layers && a.remove_ns == b.remove_ns &&
         a.fast_qp == b.fast_qp;
}
}  // namespace vdc_internal

namespace vdci = vdc_internal;
using vdci::kVdcTag;

// Posts nothing, so the _w call below can run on the constructing thread: no closure can touch the
// object yet. The configuration is only stored as pending at this point; Reconfigure creates the
// quality scaler and hands out the limits on the first update.
VideoDynamicControlImpl::VideoDynamicControlImpl(const EncoderConfig& config,
                                                 int32_t call_mode,
                                                 rqse_context* context,
                                                 bool periodic_checks)
    : context_(context),
      subscriptions_(context ? context->subscription_list.get() : nullptr),
      call_mode_(call_mode),
      periodic_checks_(periodic_checks),
      queue_(std::make_unique<rtc::TaskQueue>("rqse_vdc_queue")),
      task_queue_(queue_.get()) {
  RTC_LOG(LS_INFO) << kVdcTag << "VideoDynamicControl: " << this;
  ConfigureEncoder_w(config);
  // Set here as well as pending, because InitQpRange reads it and a request that arrives before
  // the first update needs its ssrc and label.
  config_ = config;
  media_opt_ = std::make_shared<MediaOptimization>(context_);
  media_opt_->EnableFrameDropper(true);
  source_proxy_ = std::make_unique<VideoSourceProxy>(config);
  overuse_ = std::make_unique<OveruseFrameDetector>(vdci::DetectorOptions(),
                                                    this, nullptr, this);
  InitQpRange();
}

VideoDynamicControlImpl::~VideoDynamicControlImpl() {
  RTC_LOG(LS_INFO) << kVdcTag << "~VideoDynamicControl::start: " << this;
  // The scaler has to die on the queue that runs its checks. Its destructor sets the stop flags,
  // so a delayed check that still gets to run returns at once.
  queue_->PostTask([this] { quality_scaler_.reset(); });
  RTC_LOG(LS_INFO) << kVdcTag << "~VideoDynamicControl::end: " << this;
  // Runs what was posted before, then drops the rest unrun.
  queue_.reset();
}

// Goes through the raw task_queue_ because queue_.reset() empties the unique_ptr before the queue
// is destroyed, while closures may still be running. Closures may capture this because the
// destructor ends the queue before the members go.
template <class Closure>
void VideoDynamicControlImpl::Post(Closure&& closure) {
  task_queue_->PostTask(std::forward<Closure>(closure));
}

// Returns once everything posted before it has run. Calling it from a task on the queue would
// block forever, since the wait would hold up the very closure it waits for.
void VideoDynamicControlImpl::FlushForTesting() {
  std::promise<void> done;
  Post([&done] { done.set_value(); });
  done.get_future().wait();
}

// Runs both checks on the queue, as the periodic tasks would. If CheckQP reports a decision it
// empties the samples, so CheckBandwidth then returns early in the same pass.
void VideoDynamicControlImpl::RunScalerChecksForTesting() {
  Post([this] {
    if (!quality_scaler_)
      return;
    quality_scaler_->CheckQP();
    if (gray_switches.adapt_resolution_framerate && quality_scaler_)
      quality_scaler_->CheckBandwidth();
  });
  FlushForTesting();
}

// Reads the counter on the queue that writes it, so the frames posted before the call are
// included.
uint16_t VideoDynamicControlImpl::total_drops_for_testing() {
  uint16_t drops = 0;
  std::promise<void> done;
  Post([&] {
    drops = total_drops_;
    done.set_value();
  });
  done.get_future().wait();
  return drops;
}

void VideoDynamicControlImpl::RegistVideoDynamicObserver(
    VideoDynamicObserver* observer) {
  Post([this, observer] { observer_ = observer; });
}

void VideoDynamicControlImpl::UpdateVidoDynamicInfo(
    const VideoDynamicInfo& info) {
  // The record is copied into the closure, since the caller's may be gone by the time it runs.
  Post([this, info] { UpdateVidoDynamicInfo_w(info); });
}

// Opens a window of duration ms in which BuildAndReport asks for key frames more than interval ms
// apart. With 2000 and 500, one goes out with the first report and the next with the first report
// more than 500 ms later, until the 2000 ms are over. Requests ride on reports, so nothing goes
// out between updates. Setting the last time to 0 lets the first one go at once.
void VideoDynamicControlImpl::SetGopInfo(int32_t duration, int32_t interval) {
  Post([this, duration, interval] {
    RTC_LOG(LS_INFO) << kVdcTag << " SetGopInfo.--ssrc = " << config_.ssrc
                     << " ,steam_label=" << config_.stream_label
                     << " ,duration=" << duration << " ,interval=" << interval;
    const int64_t now_ms = rtc::TimeMillis();
    key_window_end_ms_ = now_ms + duration;
    key_interval_ms_ = interval;
    last_key_ms_ = 0;
    BuildAndReport(false);
  });
}

void VideoDynamicControlImpl::ConfigureEncoder(const EncoderConfig& config) {
  Post([this, config] { ConfigureEncoder_w(config); });
}

// Only stores the configuration; the next UpdateVidoDynamicInfo_w puts it into effect. If two
// arrive before that update, the second replaces the first.
void VideoDynamicControlImpl::ConfigureEncoder_w(const EncoderConfig& c) {
  RTC_LOG(LS_INFO) << kVdcTag << " ConfigureEncoder_w ssrc=" << c.ssrc
                   << ", strm_label=" << c.stream_label
                   << ", is_screen=" << c.is_screen << ", codec=" << c.codec
                   << ", max_br=" << c.max_bitrate
                   << ", min_br=" << c.min_bitrate
                   << ", max_fps=" << c.max_framerate
                   << ", max_w=" << c.max_width << ", max_h=" << c.max_height;
  pending_config_ = c;
  config_changed_ = true;
}

// The flag only bypasses the subscription list. The key frame is asked for either way, under the
// stream's own ssrc and not the one in the request.
void VideoDynamicControlImpl::OnReceivedIntraFrameRequest(uint32_t ssrc,
                                                          bool flag) {
  Post([this, ssrc, flag] {
    if (subscriptions_ && !flag &&
        subscriptions_->OnFirReceived(config_.stream_label) && observer_) {
      observer_->OnTriggerBWStragtegy(ssrc);
    }
    // Asked for whatever the share: the encoder may be running while the
    // allocator has given video nothing yet (start-up, a push started by
    // this very request, after a rate of 0), and a dropped request leaves
    // the receiver without pictures until the next periodic key frame.
    UpdateEventResult event;
    event.value = config_.ssrc;
    event.second = 1;  // key
    ReportEvent(event);
  });
}

// Values from kLtrMarker up also go to the subscription list, as an intra request without its flag
// does. The value travels unchanged in event.wide, but only while the last reported bitrate is not
// 0.
void VideoDynamicControlImpl::OnReceivedRPSI(uint32_t ssrc,
                                             uint64_t value,
                                             bool flag) {
  Post([this, ssrc, value] {
    if (value >= vdci::kLtrMarker && subscriptions_ &&
        subscriptions_->OnFirReceived(config_.stream_label) && observer_) {
      observer_->OnTriggerBWStragtegy(ssrc);
    }
    if (last_status_.br != 0) {
      UpdateEventResult event;
      event.value = ssrc;
      event.wide = static_cast<int64_t>(value);
      ReportEvent(event);
    }
  });
}

void VideoDynamicControlImpl::OnReceivedVBCM(uint32_t ssrc, uint8_t kind) {
  Post([this, ssrc, kind] {
    RTC_LOG(LS_INFO) << "OnReceivedVBCM---ssrc=" << ssrc << " ,req_stand_stream"
                     << int{kind} << " ,stream_label_=" << config_.stream_label;
    // Starting from the last status changes nothing but this one field. ReportStatus stores the
    // result, and BuildAndReport starts from the stored status too, so the kind stays in later
    // reports until another request replaces it.
    UpdateStatusResult status = last_status_;
    status.remove_ns = kind;
    ReportStatus(status, true);
  });
}

void VideoDynamicControlImpl::UpdateVidoDynamicInfo_w(
    const VideoDynamicInfo& info) {
  bool forced = false;
  // Comes before the bandwidth and the frame, so that both are judged against the new limits. The
  // forced report tells the observer even if no value changed.
  if (config_changed_) {
    config_ = pending_config_;
    Reconfigure();
    config_changed_ = false;
    forced = true;
  }
  if (info.has_network)
    OnBandwidth(info);
  if (info.has_frame)
    OnFrame(info);
  // ReportStatus holds back a zero bitrate that follows a zero bitrate. Forcing it repeats the
  // stop for each frame that still arrives while nothing may be sent.
  if (current_bitrate_bps_ == 0 && info.has_frame)
    forced = true;
  BuildAndReport(forced);
}

// Hands config_ to the helpers. The source proxy is reset before it gets its limits, so that they
// are set on a fresh state, and it is given the current bitrate again because a new configuration
// does not change that.
void VideoDynamicControlImpl::Reconfigure() {
  RTC_LOG(LS_INFO) << kVdcTag << " ReconfigureEncoder ssrc " << config_.ssrc;
  media_opt_->SetEncodingData(
      config_.max_bitrate, config_.min_bitrate,
      static_cast<uint16_t>(config_.max_width),
      static_cast<uint16_t>(config_.max_height),
      static_cast<uint32_t>(std::max(config_.max_framerate, 0)), 1,
      vdci::kPayloadSize);
  media_opt_->SetTargetRates(config_.max_bitrate);
  source_proxy_->Reset();
  source_proxy_->SetEncoderConfig(config_);
  source_proxy_->SetMaxFramerate(config_.max_framerate);
  source_proxy_->SetMaxResolution(config_.max_pixel_count);
  source_proxy_->SetTargetBitrate(current_bitrate_bps_);
  // Lets AdaptDown and AdaptUp act once more at an unchanged bitrate, now under the new limits.
  last_adapt_bitrate_.reset();
  overuse_->SetTargetFrameRate(std::min(
      source_proxy_->GetSourceInfo().max_framerate_fps, config_.max_framerate));
  SetupScalers();
  // Makes the next frame count as a change of size, so its dimensions are recorded again.
  have_frame_size_ = false;
  UpdateAdaptiveResolutionParam(true);
}

void VideoDynamicControlImpl::SetupScalers() {
  // An existing scaler is kept with its averages when adaptation stays allowed; otherwise it is
  // dropped, and the code that feeds it tests for null. Without periodic checks it gets a null
  // queue and runs only when told to.
  if (source_proxy_->AdaptationAllowed()) {
    if (!quality_scaler_) {
      quality_scaler_ = std::make_unique<QualityScaler>(
          this, config_.codec, periodic_checks_ ? task_queue_ : nullptr);
    }
  } else {
    quality_scaler_.reset();
  }
  if (!adaptive_)
    adaptive_ = std::make_unique<AdaptiveResolutionAndFramerate>();
  // The proxy gets a plain pointer. adaptive_ is created once and then kept, so the pointer does
  // not change from one configuration to the next.
  source_proxy_->SetAdaptive(adaptive_.get());
}

// Runs for each frame while there is a scaler, so it packs the switches into one number and
// returns when that has not changed. Reconfigure forces it, because the configured frame rate also
// shapes the result and is not part of the number.
void VideoDynamicControlImpl::UpdateAdaptiveResolutionParam(bool forced) {
  const bool adapt = gray_switches.adapt_resolution_framerate;
  const bool low_320 = gray_switches.enable_video_320_240_low_resolution;
  const bool min_res = gray_switches.enable_video_min_resolution;
  const int32_t quality_mode = gray_switches.video_quality_mode;
  // Mode 1 with adapt and min_res on gives 1 + 4 + 16 = 21. Modes below 4 leave the bits of the
  // switches untouched.
  const int32_t word =
      quality_mode + (adapt ? 4 : 0) + (low_320 ? 8 : 0) + (min_res ? 16 : 0);
  if (word == adaptive_param_word_ && !forced)
    return;
  adaptive_param_word_ = word;
  RTC_LOG(LS_INFO)
      << kVdcTag << " UpdateAdaptiveResolutionParam enable_video_quality_mode "
      << quality_mode << " enable_adapt_bitrate_framerate_resolution " << adapt
      << " enable_video_320_240_low_resolution " << low_320
      << " enable_video_min_resolution " << min_res
      << " cur_video_quality_param_ " << word << " max_framerate "
      << config_.max_framerate << " max_width " << config_.max_width
      << " max_height " << config_.max_height << " steam_label "
      << config_.stream_label;
  // The word is already stored here. Turning adapt on later changes it by 4, and that brings the
  // settings below into effect.
  if (!adapt || !adaptive_)
    return;
  if (quality_mode == 0) {
    // The configured rate caps both values: at 12 fps this mode gives 12 for up and 10 for down.
    adaptive_->SetNormalUpFrameRate(std::min(config_.max_framerate, 15));
    adaptive_->SetNormalDownFrameRate(std::min(config_.max_framerate, 10));
    // low_320 wins when both switches are on.
    adaptive_->SetLowestResolution(low_320 ? 76800 : min_res ? 172800 : 19200);
  } else if (quality_mode == 1 || quality_mode == 2) {
    adaptive_->SetNormalUpFrameRate(std::min(config_.max_framerate, 10));
    adaptive_->SetNormalDownFrameRate(std::min(config_.max_framerate, 5));
    adaptive_->SetLowestResolution(307200);
  }
}

void VideoDynamicControlImpl::OnBandwidth(const VideoDynamicInfo& info) {
  const bool screen = config_.is_screen == 1;
  int64_t available = info.out_alloc_media;
  // A share of 1 to 49999 is raised; 0 is left alone because it means stop.
  if (screen && available >= 1 && available < vdci::kScreenMinBitrate)
    available = vdci::kScreenMinBitrate;
  const int64_t current = current_bitrate_bps_;
  const int64_t diff = std::llabs(current - available);
  // Filters out small changes. From 500000 to 520000 is 20000, or 4 percent, and is ignored; from
  // 100000 to 112000 is only 12000 but 12 percent, and is handled. The division drops fractions,
  // so 10.9 percent still counts as 10. A fall to 0 is handled whatever its size, while a start
  // from 0 needs at least 25000.
  if (diff < vdci::kIgnoreBelowBps &&
      !(current != 0 && available != 0 && diff * 100 / current > 10) &&
      !(available == 0 && current != 0)) {
    return;
  }
  RTC_LOG(LS_VERBOSE) << kVdcTag << " up_bitrate::ssrc=" << info.ssrc
                      << " ,stream_label:" << info.track_name
                      << " ,current_bitrate_bps:" << current
                      << " ,video_avaliable_bandwidth:" << available
                      << " ,twcc_lossrate:" << info.loss
                      << " ,twcc_rtt:" << info.rtt
                      << " ,twcc_bandwidth:" << info.bitrate_bps
                      << " ,background_lossrate:" << int{info.loss_byte};
  if (screen && frame_dropper_enabled_) {
    frame_dropper_enabled_ = false;
    RTC_LOG(LS_INFO) << " frame_dropper_enabled chane::" << 0
                     << " stream_label_ " << config_.stream_label;
    media_opt_->EnableFrameDropper(false);
  }
  // Remembers what was really allocated, since available may be raised below and a stop must still
  // be recognised.
  const int64_t given = available;
  if (available == 0 && current != 0) {
    bitrate_before_close_ = static_cast<int32_t>(current);
    RTC_LOG(LS_INFO) << " Bitrate_bps_before_video_close_  "
                     << bitrate_before_close_ << " stream_label "
                     << config_.stream_label;
  } else if (available > 0 && current == 0) {
    // A restart resumes at no less than the bitrate held before the stop: closed at 800000 and
    // reopened with 300000, it starts at 800000, subject to the configured maximum.
    available = std::max<int64_t>(available, bitrate_before_close_);
    RTC_LOG(LS_VERBOSE) << "ViEEncoder_BW_CHG: bitrate_bps  " << available
                        << " stream_label " << config_.stream_label;
  }
  const int32_t clamped = static_cast<int32_t>(std::min<int64_t>(
      config_.max_bitrate, std::max<int64_t>(available, config_.min_bitrate)));
  // The clamp alone would turn 0 into min_bitrate and keep a stopped stream going.
  const int32_t next = given == 0 ? 0 : clamped;
  // The frame dropper and the scaler get the bitrate before the configured limits are applied, cut
  // only to what an int32_t can hold.
  const int32_t bitrate = static_cast<int32_t>(
      std::min<int64_t>(available, std::numeric_limits<int32_t>::max()));
  media_opt_->SetTargetRates(bitrate);
  if (next != current_bitrate_bps_) {
    current_bitrate_bps_ = next;
    source_proxy_->SetTargetBitrate(next);
  }
  RTC_LOG(LS_VERBOSE) << "   BDA current_bitrate_bps_  "
                      << current_bitrate_bps_;
  RTC_LOG(LS_VERBOSE) << "OnBitrateUpdated, bitrate " << bitrate
                      << " ,congestion loss " << info.loss
                      << " ,background loss " << int{info.loss_byte} << " ,rtt "
                      << info.rtt;
  // Taken before AdaptDown, which may report and so overwrite last_status_; the suspend check
  // further down still needs the old value. AdaptDown in turn relies on current_bitrate_bps_ being
  // up to date already.
  const int32_t last_br = last_status_.br;
  if (bitrate > 0 && last_br <= 0)
    AdaptDown(kBandwidth);  // pick a size for the restarted video
  if (screen || config_.framerate_floor) {
    // Rates under 6 become 5, so a configured 3 is raised, while 6 and above pass unchanged.
    source_proxy_->SetMaxFramerate(
        config_.max_framerate < 6 ? 5 : config_.max_framerate);
  }
  if ((bitrate == 0 && last_br > 0) || (bitrate > 0 && last_br <= 0)) {
    RTC_LOG(LS_INFO) << " stream_label:" << config_.stream_label
                     << " ,Video suspend state changed to: "
                     << (bitrate == 0 ? "suspended" : "not suspended");
  }
  if (quality_scaler_) {
    quality_scaler_->SetCurrentBitrate(static_cast<uint32_t>(bitrate));
    quality_scaler_->ReportFPS(last_status_.fps);
  }
}

// Passes one encoded frame to the overuse detector, the QP range, the scaler and the frame
// dropper. What it leaves behind is drop_next_, which the BuildAndReport call at the end of the
// same update sends out.
void VideoDynamicControlImpl::OnFrame(const VideoDynamicInfo& info) {
  RTC_LOG(LS_VERBOSE) << kVdcTag << " up_frame_info::ssrc=" << info.ssrc
                      << " ,stream_label:" << info.track_name
                      << " ,frame_width:" << info.width
                      << " ,frame_height:" << info.height
                      << " ,frame_qp:" << int{info.frame_byte}
                      << " ,frame_data_length:" << info.length
                      << " ,frame_timestamp:" << info.capture_ms
                      << " ,frame_encode_cost_ms:" << info.duration
                      << " ,codec_preset_index:" << info.codec_preset;
  const int64_t now_ms = rtc::TimeMillis();
  const int64_t now_us = rtc::TimeMicros();
  if (!have_frame_size_ || info.width != frame_width_ ||
      info.height != frame_height_) {
    if (gray_switches.adapt_resolution_framerate)
      source_proxy_->SetLastResolution(int32_t{info.width} * info.height);
    high_width_ = std::max(high_width_, info.width);
    high_height_ = std::max(high_height_, info.height);
    frame_width_ = info.width;
    frame_height_ = info.height;
    have_frame_size_ = true;
    {
      // These copies exist for Snapshot, which may run on another thread.
      std::lock_guard<std::mutex> hold(stats_lock_);
      reported_frame_width_ = frame_width_;
      reported_frame_height_ = frame_height_;
    }
    RTC_LOG(LS_INFO) << " frame param change: w*h=" << info.width << "*"
                     << info.height << ", high_w= " << high_width_
                     << ", high_h=" << high_height_ << ", img_on=" << 1
                     << ", img_valid= " << 1 << ", ssrc=" << config_.ssrc;
  }
  // The record carries the encode cost but no capture or send time: the
  // frame counts as captured when its encoding began and sent now, keyed by
  // its capture stamp.
  const int64_t cost_ms = std::max<int64_t>(info.duration, 0);
  const int64_t cost_us = cost_ms * 1000;
  const int32_t key = static_cast<int32_t>(info.capture_ms);
  overuse_->FrameCaptured(
      {info.width, info.height, static_cast<uint32_t>(info.capture_ms), key},
      now_us - cost_us);
  UpdateQpRange(int32_t{info.width} * info.height);
  // Stored before FrameSent, which may call OnEncodeMetrics and replace the value with the
  // detector's figure.
  encode_cost_ms_.store(static_cast<int32_t>(cost_ms));
  overuse_->FrameSent(key, now_us, cost_us);
  if (quality_scaler_) {
    quality_scaler_->ReportEncodedBitrate(size_t{info.length} * 8, now_ms);
    // For codec 2 the ratio follows the encoder preset, and it is set only when the preset
    // changes: 1 gives 0.85, 2 gives 0.75, and other values restore 1.
    if (config_.codec == 2 && info.codec_preset != last_preset_ && adaptive_) {
      adaptive_->SetFrameRatio(info.codec_preset == 1   ? 0.85f
                               : info.codec_preset == 2 ? 0.75f
                                                        : 1.0f);
    }
    UpdateAdaptiveResolutionParam(false);
    quality_scaler_->ReportQP(info.frame_byte);
  }
  last_preset_ = info.codec_preset;
  // The dropper has to know this frame's size before it is asked. Its answer concerns the next
  // frame, as this one is already encoded.
  media_opt_->UpdateWithEncodedData(
      info.length, static_cast<uint32_t>(info.capture_ms), info.key_frame);
  bool drop = media_opt_->DropFrame();
  if (FixedParams())
    drop = false;
  // A run of drops ends after 45, so video never stalls for good.
  if (drop && consecutive_drops_ <= vdci::kMaxConsecutiveDrops) {
    drops_since_stats_.fetch_add(1);
    ++total_drops_;
    ++consecutive_drops_;
    if (quality_scaler_)
      quality_scaler_->ReportDroppedFrame();
    RTC_LOG(LS_VERBOSE) << kVdcTag << " Drop Frame:: "
                        << ", max_bitrate_bps: " << config_.max_bitrate
                        << ", min_bitrate_bps: " << config_.min_bitrate
                        << ", current_bitrate_bps: " << current_bitrate_bps_
                        << ", old_bitrte_bps:" << bitrate_before_close_
                        << ", encoded_image._length:" << info.length
                        << ", drop_frame_count_: " << drops_since_stats_.load()
                        << ", continue_drop_cnt_:" << consecutive_drops_
                        << ", total_drop_cnt_: " << total_drops_
                        << ", stream_label:" << config_.stream_label;
  } else {
    // Also reached when the dropper still says drop after a full run: that frame is let through
    // and the count starts again at 0.
    drop = false;
    consecutive_drops_ = 0;
  }
  drop_next_ = drop;
}

// Without a context the answer is no, the opposite of CallReportsGood. This one steers the QP
// settings, while the other only sets how often log lines appear.
bool VideoDynamicControlImpl::NetworkGoodBit() const {
  return context_ && context_->g_is_network_ok;
}

// The engine stores its evaluators' verdict on the call's network in the
// context; without one the network counts as good.
bool VideoDynamicControlImpl::CallReportsGood() const {
  return !context_ || context_->g_is_network_ok;
}

bool VideoDynamicControlImpl::FixedParams() const {
  return context_ && context_->fixed_encoder_params;
}

// The first switch wins over the second when both are on.
int32_t VideoDynamicControlImpl::CameraMinQp() const {
  if (gray_switches.enable_video_mirtal_sccopt)
    return 8;
  if (gray_switches.enable_video_openh264_tlweights == 1)
    return 15;
  return 22;
}

// Sets the starting range from the stream type and the switches. UpdateQpRange then moves it with
// the network and calls this again when the camera switch has flipped since.
void VideoDynamicControlImpl::InitQpRange() {
  const bool camera_maxqp = gray_switches.enable_video_mirtal_camera_maxqp;
  if (config_.is_screen == 1) {
    min_qp_ = gray_switches.enable_video_openh264_scc ? 15 : 26;
    max_qp_ = gray_switches.mirtal_screen_maxqp ? 45 : 34;
  } else {
    min_qp_ = static_cast<uint8_t>(CameraMinQp());
    if (camera_maxqp) {
      static constexpr uint8_t kMaxQpByIndex[] = {42, 36, 33, 30};
      const int32_t index = gray_switches.video_camera_maxqp_idx;
      // An index outside 0 to 3 gets the same 34 as a camera without the switch.
      max_qp_ = index >= 0 && index <= 3 ? kMaxQpByIndex[index] : 34;
    } else {
      max_qp_ = 34;
    }
  }
  cached_camera_maxqp_ = camera_maxqp;
  same_qp_ = true;
}

void VideoDynamicControlImpl::UpdateQpRange(int32_t pixels) {
  if (cached_camera_maxqp_ != gray_switches.enable_video_mirtal_camera_maxqp)
    InitQpRange();
  // Bitrate counts too: with a maximum of 1000000, the current one must be above 700000 for the
  // network to be good here.
  good_network_ = context_ && context_->r_los <= 9 && context_->r_rtt <= 600 &&
                  current_bitrate_bps_ > 0.7 * config_.max_bitrate;
  const bool screen = config_.is_screen == 1;
  const bool both_good = NetworkGoodBit() && good_network_;
  // Only a stream whose own maximum-QP switch is off follows the network. Its limit moves between
  // two values: 34 rises to 45 as soon as either verdict is bad and returns to 34 once both are
  // good. With the switch on, the value from InitQpRange stays.
  if ((!screen && !gray_switches.enable_video_mirtal_camera_maxqp) ||
      (screen && !gray_switches.mirtal_screen_maxqp)) {
    if (max_qp_ == 45 && both_good)
      max_qp_ = 34;
    else if (max_qp_ <= 35 && !both_good)
      max_qp_ = 45;
  }
  if (!screen) {
    // Small pictures get a minimum of at most 15: 22 comes down to 15, while 8 stays 8. Larger
    // ones go back to the value the switches give.
    if (pixels > 76800)
      min_qp_ = static_cast<uint8_t>(CameraMinQp());
    else if (min_qp_ > 15)
      min_qp_ = 15;
  }
  same_qp_ = NetworkGoodBit();
}

// Picks the step of a fixed scale ladder whose pixel count is nearest to target without exceeding
// the configured maximum. For 1280x720 and a target of 500000, 3/4 gives 518400 and 1/2 gives
// 230400, so 3/4 wins and the result is 960x540. With a maximum of 500000 pixels the 3/4 step is
// ruled out and 640x360 is chosen.
void VideoDynamicControlImpl::ConvertPixels(int32_t target,
                                            uint16_t* w,
                                            uint16_t* h) const {
  const int64_t max_w = config_.max_width;
  const int64_t max_h = config_.max_height;
  const int64_t full = max_w * max_h;
  const int64_t max_pixels = config_.max_pixel_count;
  int64_t num = 1, den = 1;
  if (target < full) {
    // Full size competes only if the maximum allows it. Otherwise the distance starts at infinity,
    // so that the first permitted step is taken.
    int64_t best = max_pixels < full ? std::numeric_limits<int64_t>::max()
                                     : std::llabs(full - target);
    // 3/4, 1/2, 3/8, 1/4, 3/16, 1/8 ...: alternately x 3/4 and x 2/3.
    int64_t n = 3, d = 4;
    while (d <= (int64_t{1} << 20)) {
      const int64_t pixels = full * n * n / (d * d);
      const int64_t dist = std::llabs(pixels - target);
      if (pixels <= max_pixels && dist < best) {
        best = dist;
        num = n;
        den = d;
      }
      // Steps only get smaller from here and so lie further from the target.
      if (pixels <= target)
        break;
      if (n == 3) {
        n = 1;
        d /= 2;
      } else {
        n = 3;
        d *= 4;
      }
    }
  }
  // Odd dimensions are rounded up to even before scaling, so 853 becomes 854.
  const int64_t even_w = (max_w + 1) & ~int64_t{1};
  const int64_t even_h = (max_h + 1) & ~int64_t{1};
  *w = static_cast<uint16_t>(num * (even_w / den));
  *h = static_cast<uint16_t>(num * (even_h / den));
}

uint8_t VideoDynamicControlImpl::SvcLayers() const {
  uint8_t layers = 3;
  // Goes by the frame rate last reported, not the one being built, so a change shows up one report
  // later.
  if (config_.is_screen == 1 && gray_switches.enable_adaptive_num_temp_layer)
    layers = last_status_.fps > 9 ? 3 : 2;
  RTC_LOG(LS_VERBOSE) << " GetSvcLayerNum::svc_layers=" << int{layers};
  return layers;
}

// Assembles a status and an event from the current state and passes both on. Unchanged statuses
// and empty events are filtered further down, which makes it cheap to call after each change. An
// ssrc of 0 means no stream is configured, and nothing is sent.
void VideoDynamicControlImpl::BuildAndReport(bool forced) {
  if (config_.ssrc == 0)
    return;
  const VideoSourceInfo source = source_proxy_->GetSourceInfo();
  int32_t target = source.target_pixel_count;
  // A target of 0 means the source has set no limit of its own.
  if (target == 0 || target > config_.max_pixel_count)
    target = config_.max_pixel_count;
  UpdateStatusResult status = last_status_;
  status.ssrc = config_.ssrc;
  status.br = current_bitrate_bps_;
  status.fps = static_cast<uint16_t>(source.max_framerate_fps);
  ConvertPixels(target, &status.w, &status.h);
  if (status.w != last_status_.w || status.h != last_status_.h) {
    RTC_LOG(LS_INFO) << kVdcTag
                     << "convert_pixel:: in_w*h:" << config_.max_width << "*"
                     << config_.max_height << ", out_w*h:" << status.w << "*"
                     << status.h << ", old_w*h:" << last_status_.w << "*"
                     << last_status_.h << ", old_br:" << last_status_.br
                     << ", br:" << status.br << ", tar_pixl:" << target
                     << ", max_pixl:" << config_.max_pixel_count
                     << ", ssrc:" << config_.ssrc;
  }
  status.max_qp = max_qp_;
  status.min_qp = min_qp_;
  status.same_min_max_qp_svc = same_qp_;
  status.svc_layers = SvcLayers();
  // In this case fast_qp is 0 only when both network verdicts are good. good_network_ dates from
  // the last frame, since UpdateQpRange runs only there.
  if (config_.is_screen == 1 || !gray_switches.enable_video_mirtal_camera_maxqp)
    status.fast_qp = NetworkGoodBit() ? !good_network_ : true;
  else
    status.fast_qp = gray_switches.video_ex_bit18;
  ReportStatus(status, forced);

  UpdateEventResult event;
  event.value = config_.ssrc;
  const int64_t now_ms = rtc::TimeMillis();
  if (now_ms <= key_window_end_ms_ &&
      now_ms - last_key_ms_ > key_interval_ms_) {
    event.second = 1;
    last_key_ms_ = now_ms;
  }
  // Copied and cleared, so one decision of the dropper leads to no more than one drop request.
  // Under fixed parameters ReportStatus has already cleared it.
  event.first = drop_next_;
  drop_next_ = false;
  ReportEvent(event);
}

// Filters, stores and delivers one status. The parameter is a copy, because fixed parameters
// overwrite fields before it is compared and stored.
void VideoDynamicControlImpl::ReportStatus(UpdateStatusResult status,
                                           bool forced) {
  if (FixedParams()) {
    drop_next_ = false;
    // Only the stop survives from the computed bitrate: any positive value becomes the maximum.
    status.br = status.br >= 1 ? config_.max_bitrate : 0;
    status.fps = static_cast<uint16_t>(config_.max_framerate);
    status.w = static_cast<uint16_t>(config_.max_width);
    status.h = static_cast<uint16_t>(config_.max_height);
    status.svc_layers = 1;
    status.remove_ns = 0;
    status.fast_qp = 0;
  }
  // Without an observer nothing is stored, so last_status_ keeps describing what an observer was
  // really told.
  if (!observer_)
    return;
  if (!forced && ((last_status_.br == 0 && status.br == 0) ||
                  vdci::SameStatus(status, last_status_))) {
    return;
  }
  const UpdateStatusResult old = last_status_;
  last_status_ = status;
  {
    // The lock is released before the callback, so an observer that asks for statistics from
    // inside it does not deadlock.
    std::lock_guard<std::mutex> hold(stats_lock_);
    reported_status_ = status;
  }
  observer_->OnVideoStatusStrategy(status.ssrc, status);
  RTC_LOG(LS_VERBOSE) << source_proxy_->Description();
  const int64_t now_ms = rtc::TimeMillis();
  const int64_t interval = CallReportsGood() ? 3000 : 1000;
  const bool size_same = old.w == status.w && old.h == status.h;
  // Only the log line is held back here; the observer has its status already. A new size or a
  // restart from 0 is logged at once.
  if (now_ms - last_status_log_ms_ < interval && size_same &&
      !(old.br == 0 && status.br > 0)) {
    return;
  }
  last_status_log_ms_ = now_ms;
  RTC_LOG(LS_INFO) << kVdcTag << "up_status ssrc:" << status.ssrc
                   << ", br:" << status.br << ", old_br:" << old.br
                   << ", fps:" << status.fps << ", w:" << status.w
                   << ", h:" << status.h << ", max_qp:" << int{status.max_qp}
                   << ", min_qp:" << int{status.min_qp}
                   << ", same_min_max_qp_svc:"
                   << int{status.same_min_max_qp_svc}
                   << ", svc_layers:" << int{status.svc_layers}
                   << " ,remove_ns:" << int{status.remove_ns}
                   << ", fast_qp:" << int{status.fast_qp}
                   << ", enc_param:: max_br:" << config_.max_bitrate
                   << ", min_br:" << config_.min_bitrate
                   << ", max_fps:" << config_.max_framerate
                   << ", max_w:" << config_.max_width
                   << ", max_h:" << config_.max_height
                   << ", max_pix:" << config_.max_pixel_count
                   << ", intv_ms:" << interval;
}

// Drops events that carry nothing. Fixed parameters remove only the drop flag, so key frame
// requests and wide values still get through.
void VideoDynamicControlImpl::ReportEvent(UpdateEventResult event) {
  if (FixedParams())
    event.first = 0;
  if (!observer_ || (event.first == 0 && event.second == 0 && event.wide == 0))
    return;
  const uint64_t ltr = static_cast<uint64_t>(event.wide);
  // Limits logging only. A wide value from 1 up to just below kLtrMarker is passed on without a
  // log line.
  if (ltr == 0 || ltr >= vdci::kLtrMarker) {
    const int64_t now_ms = rtc::TimeMillis();
    const int64_t interval = CallReportsGood() ? 1500 : 500;
    if (now_ms - last_event_log_ms_ >= interval) {
      last_event_log_ms_ = now_ms;
      RTC_LOG(LS_INFO) << kVdcTag << "up_event ssrc:" << event.value
                       << ", key:" << int{event.second} << ", ltr:"
                       << (ltr >= vdci::kLtrMarker &&
                           ltr < (vdci::kLtrMarker << 1))
                       << ", drop:" << int{event.first}
                       << ", max_br: " << config_.max_bitrate
                       << ", min_br: " << config_.min_bitrate
                       << ", cur_br: " << current_bitrate_bps_
                       << ", old_br:" << bitrate_before_close_
                       << ", drp_cnt: " << drops_since_stats_.load()
                       << ", cont_drp_cnt:" << consecutive_drops_
                       << ", all_drp_cnt: " << total_drops_
                       << ", br:" << last_status_.br
                       << ", fps:" << last_status_.fps
                       << ", w:" << last_status_.w << ", h:" << last_status_.h
                       << ", intv_ms:" << interval;
    }
  }
  observer_->OnVideoEventStrategy(event.value, event);
}

// Called by the quality scaler and, when video restarts, by OnBandwidth. A new report follows only
// if the source proxy really changed something.
void VideoDynamicControlImpl::AdaptDown(int reason) {
  RTC_LOG(LS_VERBOSE) << kVdcTag << "AdaptDown::" << reason
                      << " ,stream_label_=" << config_.stream_label;
  if ((reason != kQuality && reason != kBandwidth) ||
      source_proxy_->max_pixel_count() > vdci::kMaxAdaptPixels ||
      !gray_switches.adapt_resolution_framerate) {
    return;
  }
  if (last_adapt_bitrate_ == current_bitrate_bps_)
    return;
  // Allows one attempt per bitrate, shared with AdaptUp and used up even if Adapt refuses. After a
  // step down at 500000, a request to go up is ignored until the bitrate changes or Reconfigure
  // clears this.
  last_adapt_bitrate_ = current_bitrate_bps_;
  if (!source_proxy_->Adapt(VideoSourceProxy::kDown, current_bitrate_bps_))
    return;
  BuildAndReport(false);
}

void VideoDynamicControlImpl::AdaptUp(int reason) {
  RTC_LOG(LS_VERBOSE) << kVdcTag << "AdaptUp::" << reason
                      << " ,stream_label_=" << config_.stream_label;
  // Screen streams are not stepped up here, whatever the reason given.
  if (config_.is_screen == 1 || !gray_switches.adapt_resolution_framerate)
    return;
  if (reason != kQuality && reason != kBandwidth)
    return;
  if (last_adapt_bitrate_ == current_bitrate_bps_)
    return;
  last_adapt_bitrate_ = current_bitrate_bps_;
  // The reason selects the kind of step, whereas AdaptDown uses a single kind for both reasons.
  source_proxy_->Adapt(reason == kQuality ? VideoSourceProxy::kQualityUp
                                          : VideoSourceProxy::kBandwidthUp,
                       current_bitrate_bps_);
  BuildAndReport(false);
  if (reason == kQuality)
    RTC_LOG(LS_VERBOSE) << " adaptUp rease 4";
}

// Called by the overuse detector while OnFrame hands it a frame. Its figure replaces the frame's
// own cost, which OnFrame stored just before.
void VideoDynamicControlImpl::OnEncodeMetrics(
    int encode_duration_ms,
    const CpuOveruseMetrics& metrics) {
  encode_cost_ms_.store(encode_duration_ms);
  encode_usage_percent_ = metrics.encode_usage_percent;
}

// Reading clears the encode cost and the drop count, so a second call before the next frame
// returns a cost of 0.
VideoDynamicStats VideoDynamicControlImpl::GetStats() {
  return Snapshot(/*reset=*/true);
}

VideoDynamicStats VideoDynamicControlImpl::Snapshot(bool reset) {
  VideoDynamicStats stats;
  {
    // Held just for the copied fields, so that size and bitrate come from the same report.
    std::lock_guard<std::mutex> hold(stats_lock_);
    stats.bitrate = reported_status_.br;
    stats.width = reported_status_.w;
    stats.height = reported_status_.h;
    stats.framerate = reported_status_.fps;
    stats.actual_width = reported_frame_width_;
    stats.actual_height = reported_frame_height_;
  }
  stats.input_framerate = static_cast<uint16_t>(media_opt_->InputFrameRate());
  stats.sent_framerate = media_opt_->SentFrameRate();
  // exchange reads and clears in one step, so a cost stored by the queue at the same moment is not
  // lost.
  stats.encode_cost_ms =
      reset ? encode_cost_ms_.exchange(0) : encode_cost_ms_.load();
  if (!reset)
    return stats;
  RTC_LOG(LS_VERBOSE) << kVdcTag << " GetStats: stream_label:"
                      << " input framerate:" << stats.input_framerate
                      << ", sent framerate:" << stats.sent_framerate
                      << ", sent bitrate:" << media_opt_->SentBitRate()
                      << ", drop_frame_count_:" << drops_since_stats_.load()
                      << ", bitrate_bps:" << stats.bitrate
                      << ", width:" << stats.width
                      << ", height:" << stats.height
                      << ", actual_width:" << stats.actual_width
                      << ", actual_height:" << stats.actual_height
                      << ", fps:" << stats.framerate;
  drops_since_stats_.store(0);
  return stats;
}

VideoDynamicControl::Status VideoDynamicControlImpl::GetStatus() {
  // The engine asks before every frame: a peek, which leaves the encode
  // cost and the drop count to the statistics report.
  const VideoDynamicStats stats = Snapshot(/*reset=*/false);
  Status status;
  // Follows the status last delivered, so it stays 0 until a status with a bitrate has reached an
  // observer.
  status.allowed = stats.bitrate != 0 ? 1 : 0;
  status.c_w = stats.width;
  status.c_h = stats.height;
  status.c_f = stats.framerate;
  status.i_w = stats.actual_width;
  status.i_h = stats.actual_height;
  status.i_f = stats.input_framerate;
  status.enc_ms = static_cast<uint32_t>(stats.encode_cost_ms);
  return status;
}

}  // namespace webrtc_qos
