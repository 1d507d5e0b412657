/*
 * Chooses an audio bitrate and a redundancy count from reports of loss, round-trip time and
 * bandwidth in both directions. UpdateAudioDynamicInfo stores and smooths each report, then
 * AudioBitrateCHG turns loss and RTT into a redundancy level, fits bitrate and redundancy into the
 * bandwidth, and derives the total rate. GetResult and GetStatus only read back the last decision.
 * The gray switches and the engine mode select the smoothing, limits and overrides along the way.
 * Entry points that touch this shared state take a recursive lock, because the calculation
 * re-enters MaxAudioBitrate.
 */
#include "rqse/audio_dynamic_control/audio_dynamic_control_impl.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {

namespace {

constexpr char kTag[] = "<RQSE> [CC][ADC]";
constexpr int64_t kStaleInputMs = 5000;
constexpr int64_t kComputeIntervalMs = 500;
constexpr int64_t kChangeLogIntervalMs = 10000;
// Besides being a ceiling in MaxAudioBitrateFor, this is the starting value of bw_ and the audio
// share that AllowOverUseRed adds to v_av_bw_.
constexpr int32_t kSpeechMaxBps = 114400;

int64_t NowMs() {
  return rtc::TimeMillis();
}

}  // namespace

AudioDynamicControlImpl::AudioDynamicControlImpl(
    const AudioDynamicControlConfig& config,
    rqse_context* context)
    : config_(config),
      context_(context),
      loss_20s_(20000, 0.0f, NowMs()),
      loss_5s_(5000, 0.0f, NowMs()),
      r_loss_5s_(5000, 0.0f, NowMs()),
      rtt_5s_(5000, 0, NowMs()),
      drtt_5s_(5000, 0, NowMs()),
      loss_10s_(10000, 0.0f, NowMs()),
      r_loss_10s_(10000, 0.0f, NowMs()),
      rtt_10s_(10000, 0, NowMs()),
      drtt_10s_(10000, 0, NowMs()),
      rtt_red_5s_(5000, 0, NowMs()) {
  RTC_LOG(LS_INFO) << kTag << " AudioDynamicControl:object= " << this;
  // The first Reset sees the configured mode and bw_mode 0, so the bitrate
  // reported before the first decision is the mode's own clamp of 0.
  eng_mode_ = GetEngineMode();
  Reset();
  cfg_loss_smoothed_ = 0;
}

AudioDynamicControlImpl::~AudioDynamicControlImpl() {
  RTC_LOG(LS_INFO) << kTag << " ~AudioDynamicControl:object= " << this;
}

int32_t AudioDynamicControlImpl::GetEngineMode() {
  // The unsigned cast turns negative modes into large numbers, so -1 and 25 both fall back to 1.
  // Modes 2 to 15 pass and take the default branches of the switches below.
  const int32_t mode = static_cast<uint32_t>(config_.cfg_eng_mode) < 20
                           ? config_.cfg_eng_mode
                           : 1;
  RTC_LOG(LS_INFO) << kTag << " GetEngineMode:: eng_mode=" << mode
                   << ", chnl_cnt=" << static_cast<int>(config_.chnl_cnt)
                   << ", smpl_rt=" << config_.smpl_rt
                   << ", def_brt=" << config_.def_brt
                   << ", cfg_eng_mode=" << config_.cfg_eng_mode;
  return mode;
}

void AudioDynamicControlImpl::Reset() {
  // A negative loss means no sample yet: SmoothLossrate then takes the first sample whole instead
  // of easing towards it.
  ul_ = -1;
  dl_ = 0;
  cl_ = -1;
  rtt_ = 0;
  bw_ = kSpeechMaxBps;
  // With bw_mode_ 0, mode 1 starts at 24576, while mode 16 without its low-rate switches starts at
  // its floor of 32000.
  bitrate_ = ClampToEngineRange(0);
  red_ = 0;
  fbw_ = 0;
  logged_fbw_ = logged_red_ = -1;
  last_input_ms_ = last_change_log_ms_ = last_compute_ms_ = last_rtt_ms_ =
      last_overuse_log_ms_ = 0;
  recent_r_loss_.clear();
  v_av_bw_ = all_avlb_ = 0;
  last_ssrc_ = 0;
  last_tar_br_ = last_tar_red_ = last_tar_red_br_ = 0;
  last_report_ms_ = 0;
  const int64_t now = NowMs();
  for (MaxFloat* f :
       {&loss_20s_, &loss_5s_, &r_loss_5s_, &loss_10s_, &r_loss_10s_})
    f->Reset(0.0f, now);
  for (MaxInt* f : {&rtt_5s_, &drtt_5s_, &rtt_10s_, &drtt_10s_})
    f->Reset(0, now);
}

// Returns 1 when `out` holds new targets, 0 when there is no `out` or neither bitrate nor
// redundancy changed. A call without `out` leaves the last_tar_ values alone, so a later call can
// still report the change.
int32_t AudioDynamicControlImpl::UpdateAudioDynamicInfo(
    const AudioDynamicInfo& in,
    UpdateResult* out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  const int64_t now = NowMs();
  // Stamped before anything else: RedundancyLevel calls ResetIfStale, which would otherwise
  // discard the losses stored below after a long pause.
  last_input_ms_ = now;
  UpdateLoss(in.loss);
  UpdateRtt(static_cast<int32_t>(in.rtt));
  all_avlb_ = static_cast<int32_t>(in.bw);
  UpdateRemoteLoss(in.r_loss);
  UpdateDownlinkRtt(in.r_rtt);
  dbw_ = in.r_bw;
  v_av_bw_ = static_cast<int32_t>(in.v_av_bw);
  // Comes after the loss, RTT and downlink fields, since the cap on the bandwidth is worked out
  // from them.
  UpdateAudioBandwidth(static_cast<int32_t>(in.a_av_bw));
  AudioBitrateCHG();

  if (!out)
    return 0;
  if (bitrate_ == last_tar_br_ && red_ == last_tar_red_)
    return 0;
  last_ssrc_ = in.ssrc;
  last_tar_br_ = bitrate_;
  last_tar_red_ = red_;
  last_tar_red_br_ = fbw_;
  out->ssrc = in.ssrc;
  out->tar_br = static_cast<uint32_t>(bitrate_);
  out->tar_red = red_;
  out->tar_red_br = fbw_;

  // Affects only how often the line is logged; having no context counts as a good network.
  const bool network_good =
      !context_ || (context_->g_is_network_ok && context_->is_downlink_ok);
  const int64_t interval = network_good ? 3000 : 1000;
  if (now - last_report_ms_ > interval) {
    RTC_LOG(LS_INFO) << kTag << " UpdateAudioDynamicInfo:: ssrc=" << in.ssrc
                     << ", tar_br=" << out->tar_br
                     << ", tar_red=" << out->tar_red
                     << ", tar_red_br=" << out->tar_red_br
                     << ", loss=" << in.loss << ", rtt=" << in.rtt
                     << ", bw=" << in.bw << ", r_loss=" << in.r_loss
                     << ", a_av_bw=" << in.a_av_bw << ", v_av_bw=" << in.v_av_bw
                     << ", intvl=" << (now - last_report_ms_) << " ms ";
    last_report_ms_ = now;
  }
  return 1;
}

void AudioDynamicControlImpl::UpdateLoss(float x) {
  const int64_t now = NowMs();
  if (gray_switches.enable_red_loss_use_short_peroid && context_) {
    // The record holds an integer percent.
    const float c = static_cast<float>(context_->rsfec_loss_percent) / 100.0f;
    // Rises at once but falls by a tenth of the gap: from 0.20, a reading of 0.30 gives 0.30 and
    // one of 0.10 gives 0.19.
    cfg_loss_smoothed_ =
        c > cfg_loss_smoothed_ ? c : 0.1f * c + 0.9f * cfg_loss_smoothed_;
    x = std::max(cfg_loss_smoothed_, x);
  }
  loss_20s_.Update(x, now);
  loss_5s_.Update(x, now);
  loss_10s_.Update(x, now);
  if (!gray_switches.disable_red_effect_from_downlink && HighQualityMode()) {
    ul_ = x;
    // Chance of loss on either leg: 0.1 up and 0.2 down give 1 - 0.9 * 0.8 = 0.28. Here only the
    // combined figure is smoothed and ul_ stays raw. dl_ is still the value from the previous
    // report, as UpdateRemoteLoss runs later.
    cl_ = SmoothLossrate(cl_, 1 - (1 - x) * (1 - dl_));
  } else {
    ul_ = SmoothLossrate(ul_, x);
  }
  const int32_t window = gray_switches.enable_audio_red_use_max_lr_window;
  if (window == 1)
    ul_ = std::max(loss_5s_.GetBest(), ul_);
  else if (window == 2)
    ul_ = std::max(loss_10s_.GetBest(), ul_);
}

// Follows rises quickly and falls slowly. Rises up to 0.28 are taken whole; above that the result
// jumps to 0.28 or 0.42 and then creeps. From 0.1, a sample of 0.5 gives 0.42, and from 0.45 it
// gives 0.4515. A fall moves 1% of the way: 0.2 with a sample of 0 gives 0.198.
float AudioDynamicControlImpl::SmoothLossrate(float s, float x) {
  double r = s;
  const double xd = x;
  if (r < 0) {
    r = xd;
  } else if (xd > r) {
    if (xd > 0.42)
      r = std::max(0.42, 0.03 * xd + 0.97 * r);
    else if (xd > 0.28)
      r = std::max(0.28, 0.1 * xd + 0.9 * r);
    else
      r = xd;
  } else {
    r = 0.01 * xd + 0.99 * r;
  }
  const float out = static_cast<float>(r);
  RTC_LOG(LS_VERBOSE) << kTag << "SmoothLossrate cur_loss " << x
                      << " smoothed_loss " << out;
  return out;
}

void AudioDynamicControlImpl::UpdateRtt(int32_t r) {
  const int64_t now = NowMs();
  // Samples less than 100 ms after the last accepted one are dropped, from the windows as well.
  if (now - last_rtt_ms_ < 100)
    return;
  rtt_ = r;
  rtt_red_5s_.Update(r, now);
  rtt_5s_.Update(r, now);
  rtt_10s_.Update(r, now);
  last_rtt_ms_ = now;
  const int32_t window = gray_switches.enable_audio_red_use_max_lr_window;
  if (window == 1)
    rtt_ = rtt_5s_.GetBest();
  else if (window == 2)
    rtt_ = rtt_10s_.GetBest();
}

void AudioDynamicControlImpl::UpdateRemoteLoss(float x) {
  const int64_t now = NowMs();
  recent_r_loss_.push_back(x);
  // Keeps the latest four reports, so without a window switch one lossy report holds dl_ up for
  // four calls. The list is never empty here, as x has just been added.
  if (recent_r_loss_.size() >= 5)
    recent_r_loss_.pop_front();
  dl_ = *std::max_element(recent_r_loss_.begin(), recent_r_loss_.end());
  r_loss_5s_.Update(x, now);
  r_loss_10s_.Update(x, now);
  const int32_t window = gray_switches.enable_audio_red_use_max_lr_window;
  if (window == 1)
    dl_ = std::max(r_loss_5s_.GetBest(), SmoothLossrate(dl_, x));
  else if (window == 2)
    dl_ = std::max(r_loss_10s_.GetBest(), SmoothLossrate(dl_, x));
}

void AudioDynamicControlImpl::UpdateDownlinkRtt(int32_t r) {
  const int64_t now = NowMs();
  drtt_ = r;
  drtt_5s_.Update(r, now);
  drtt_10s_.Update(r, now);
  const int32_t window = gray_switches.enable_audio_red_use_max_lr_window;
  if (window == 1)
    drtt_ = drtt_5s_.GetBest();
  else if (window == 2)
    drtt_ = drtt_10s_.GetBest();
}

void AudioDynamicControlImpl::UpdateAudioBandwidth(int32_t a) {
  if (a <= 0)
    return;
  // Must be set before CapBandwidth, which reads it both directly and through RedundancyLevel. A
  // report without bandwidth leaves the old mode and bw_ in place.
  bw_mode_ = gray_switches.enable_audio_bw_adpt != 0 ? 1 : 0;
  bw_ = CapBandwidth(a);
}

int32_t AudioDynamicControlImpl::CapBandwidth(int32_t a) {
  const int32_t m = MaxAudioBitrate();
  // In mode 1 an estimate of 20000 is lifted to 30000 and a large one is cut to m; in mode 0 the
  // estimate itself is ignored.
  if (bw_mode_ == 1)
    return std::min(std::max(a, 30000), m);
  return m;
}

// When the downlink is the bottleneck, only the uplink loss counts here, as DownlinkBitrate
// accounts for dl_ separately.
float AudioDynamicControlImpl::DecisionLoss() {
  if (gray_switches.disable_red_effect_from_downlink || !HighQualityMode() ||
      DownlinkLimited()) {
    return ul_;
  }
  return cl_;
}

int32_t AudioDynamicControlImpl::MaxAudioBitrate() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return MaxAudioBitrateFor(DecisionLoss());
}

int32_t AudioDynamicControlImpl::MaxAudioBitrateFor(float loss) {
  // The ceiling grows with the level in some modes because every copy needs room. In mode 1,
  // 114400 at level 5 leaves 270 / 6 = 45 units, or 16000 bps, exactly the floor; level 6 would
  // leave 13200.
  const int32_t level = RedundancyLevel(rtt_, loss);
  switch (eng_mode_) {
    case 0:
    case 1:
      return level < 6 ? kSpeechMaxBps : 165400;
    case 16:
      return level < 6 ? 148400 : 212400;
    case 17:
    case 18:
      return 212400;
    case 19:
      return 286400;
    default:
      return kSpeechMaxBps;
  }
}

bool AudioDynamicControlImpl::DownlinkLimited() {
  if (!gray_switches.enable_use_down_info || dbw_ <= 0)
    return false;
  // The maximum here is taken at the uplink loss: with the combined loss it
  // would ask DownlinkLimited again, without end.
  return dbw_ < MaxAudioBitrateFor(ul_) / 1000 - 5 && drtt_ != -1;
}

// Has side effects: even a query such as MaxAudioBitrate clears the loss state once reports have
// been absent for over 5 seconds.
bool AudioDynamicControlImpl::ResetIfStale() {
  if (NowMs() - last_input_ms_ <= kStaleInputMs)
    return false;
  ul_ = dl_ = 0;
  cl_ = -1;
  recent_r_loss_.clear();
  return true;
}

int32_t AudioDynamicControlImpl::RedundancyLevel(int32_t rtt, float loss) {
  if (ResetIfStale() || bw_mode_ == 0)
    return 3;
  // Loss gives the base level, jumping from 5 to 7 above 0.5, and RTT adds to it. With the RTT
  // option, loss 0.15 and 160 ms give 2 + 2 = 4, while 0.45 and 320 ms give 9, cut to 7.
  int32_t level = loss <= 0.1f   ? 1
                  : loss <= 0.2f ? 2
                  : loss <= 0.3f ? 3
                  : loss <= 0.4f ? 4
                  : loss <= 0.5f ? 5
                                 : 7;
  if (gray_switches.enable_red_rtt_adjust_opt) {
    if (rtt >= 300)
      level += 4;
    else if (rtt >= 230)
      level += 3;
    else if (rtt >= 150)
      level += 2;
    else if (rtt >= 80)
      level += 1;
    level = std::min(level, 7);
  } else if (rtt >= 1000) {
    // Up to 9: the algorithm caps only the RTT-option branch.
    level += 2;
  } else if (rtt >= 500) {
    level += 1;
  }
  return level;
}

int32_t AudioDynamicControlImpl::ClampToEngineRange(int32_t bps) const {
  int32_t floor = 16000, cap = 24576;
  switch (eng_mode_) {
    case 16:
      floor = 32000;
      cap = 64000;
      // The second switch only counts inside the first. A request for 20000 becomes 32000 with
      // neither, 24000 with the first and stays 20000 with both.
      if (gray_switches.enable_48khz_32kps_support) {
        floor = 24000;
        cap = 48000;
        if (gray_switches.enable_48khz_can_low_bitrate) {
          floor = 16000;
          cap = 32000;
        }
      }
      break;
    case 17:
      floor = 40000;
      cap = 80000;
      break;
    case 18:
      floor = 48000;
      cap = 96000;
      break;
    case 19:
      floor = 64000;
      cap = 128000;
      break;
    default:
      // Without bandwidth adaptation these modes have one fixed rate, whatever was asked for.
      if (bw_mode_ == 0)
        return 24576;
      break;
  }
  return std::max(std::min(bps, cap), floor);
}

int32_t AudioDynamicControlImpl::DownlinkBitrate() {
  const int32_t level = RedundancyLevel(drtt_, dl_);
  // In 64 bits: the far side's bandwidth figure is not trusted to be small.
  const int64_t units = (static_cast<int64_t>(dbw_) * 1000) / 400 - 16;
  const int64_t bps = (units / (level + 1)) * 400 - 2000;
  return ClampToEngineRange(
      static_cast<int32_t>(std::clamp<int64_t>(bps, INT32_MIN, INT32_MAX)));
}

void AudioDynamicControlImpl::AudioBitrateCHG() {
  const int64_t now = NowMs();
  // Reports arriving within 500 ms of the last decision only update the inputs. Zero means no
  // decision since Reset, so the first one is made at once.
  if (last_compute_ms_ != 0 && now - last_compute_ms_ < kComputeIntervalMs)
    return;
  last_compute_ms_ = now;
  const int32_t previous = bitrate_;
  const float loss = DecisionLoss();
  const int32_t downlink = DownlinkLimited() ? DownlinkBitrate() : -1;
  int32_t red = RedundancyLevel(rtt_, loss);
  // red goes in as the wanted level and comes back as the count that was granted.
  bitrate_ = AllowOverUseRed(&red, downlink);
  red_ = red;
  if (context_ && context_->bypass_bitrate_control) {
    bitrate_ = config_.def_brt > 8000 ? config_.def_brt : 48000;
    red_ = context_->fix_audio_red;
  }
  // Total rate: red_ + 1 copies of the payload, 5 units per redundant copy and a fixed 8400. 24576
  // bps with red 1 gives (5 + 61 * 2) * 400 + 8400 = 59200.
  fbw_ = (5 * red_ + (bitrate_ / 400) * (red_ + 1)) * 400 + 8400;
  if (now - last_change_log_ms_ >= kChangeLogIntervalMs &&
      (fbw_ != logged_fbw_ || red_ != logged_red_)) {
    last_change_log_ms_ = now;
    RTC_LOG(LS_INFO) << kTag << " AudioBitrateCHG: " << previous << "->"
                     << bitrate_ << ",red=" << red_ << ",bw=" << bw_
                     << ",fbw=" << fbw_ << ",rtt=" << rtt_
                     << ",dl=" << static_cast<int>(dl_ * 100)
                     << ",drtt=" << drtt_ << ",dbw=" << dbw_
                     << ",ul=" << static_cast<int>(ul_ * 100)
                     << ",cl=" << (cl_ < 0 ? 0 : static_cast<int>(cl_ * 100));
    logged_fbw_ = fbw_;
    logged_red_ = red_;
  }
}

int32_t AudioDynamicControlImpl::AllowOverUseRed(int32_t* red,
                                                 int32_t downlink) {
  if (bw_mode_ == 0)
    return 24576;
  const int32_t units = bw_ / 400 - 16;
  const int32_t own = ClampToEngineRange((units / (*red + 1)) * 400 - 2000);
  const int32_t chosen =
      DownlinkLimited() && downlink != -1 && downlink < own ? downlink : own;
  // The clamp may leave room to spare or take too much, so redundancy is refitted to the chosen
  // rate. For bw_ 114400, level 1 and mode 1, the rate is cut to 24576 and 270 / 66 - 1 allows 3
  // copies. For bw_ 30000 the rate is lifted to 16000 and 59 / 45 - 1 allows none.
  const int32_t full_use_red = units / (chosen / 400 + 5) - 1;
  const int32_t alloc_adjust = gray_switches.enable_bw_alloc_adjust;
  const bool loss_high = loss_20s_.GetBest() >= 0.05f;
  const bool rtt_high =
      rtt_red_5s_.GetBest() >= 500 && (alloc_adjust & (1 << 7)) != 0;
  const int32_t maxlimit_red = loss_high || rtt_high ? *red + 1 : *red;
  *red = v_av_bw_ == 0 ? full_use_red : std::min(maxlimit_red, full_use_red);

  if (gray_switches.enable_audio_bw_adpt != 0 && (alloc_adjust & 0x70) != 0 &&
      all_avlb_ > 0 && rtt_ > 0) {
    // Bits 4, 5 and 6 select the RTT limit; the lowest set bit wins.
    const int32_t limit = (alloc_adjust & (1 << 4))   ? 300
                          : (alloc_adjust & (1 << 5)) ? 400
                                                      : 500;
    const int32_t all_limit = v_av_bw_ + kSpeechMaxBps;
    const int32_t max_rtt = rtt_red_5s_.GetBest();
    const float max_loss = loss_20s_.GetBest();
    const bool strained =
        max_rtt < limit && max_loss > 0.05f && full_use_red < 2;
    const bool room =
        v_av_bw_ != 0 ? all_avlb_ > all_limit / 2 : all_avlb_ > kSpeechMaxBps;
    // Takes the larger figure instead of the smaller, so redundancy may exceed what bw_ alone
    // would hold: a fit of 0 and a limit of 2 give 2.
    if (strained || room)
      *red = std::max(maxlimit_red, full_use_red);
    const int64_t now = NowMs();
    if (strained && now - last_overuse_log_ms_ > kChangeLogIntervalMs) {
      RTC_LOG(LS_INFO) << "AllowOverUseRed: maxlimit_red=" << maxlimit_red
                       << ", fullUse_red=" << full_use_red
                       << ", loss=" << max_loss << ", rtt=" << max_rtt
                       << ", allLimit=" << all_limit
                       << ", allAvlb=" << all_avlb_;
      last_overuse_log_ms_ = now;
    }
  }
  // The fit can be -1 when the mode's floor is above the bandwidth: 59 units against 64000 bps
  // gives 59 / 165 - 1.
  if (*red < 0)
    *red = 0;
  // Comes last so that it overrides every grant above, including the strained and room cases. The
  // chosen bitrate is not raised in return.
  if (!gray_switches.enable_min_red_for_high_quality &&
      DecisionLoss() < 0.05f && HighQualityMode()) {
    *red = 0;
  }
  return chosen;
}

// Copies the latest decision without making a new one or marking it as reported; `result` must not
// be null, and its ssrc is left as it was.
int32_t AudioDynamicControlImpl::GetResult(UpdateResult* result) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  result->tar_br = static_cast<uint32_t>(bitrate_);
  result->tar_red = red_;
  result->tar_red_br = fbw_;
  return 0;
}

AudioDynamicControl::Status AudioDynamicControlImpl::GetStatus() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  Status s;
  s.red_ct = static_cast<uint32_t>(red_);
  return s;
}

}  // namespace webrtc_qos
