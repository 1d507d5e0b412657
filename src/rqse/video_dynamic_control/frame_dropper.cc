#include "rqse/video_dynamic_control/frame_dropper.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos {

namespace frame_dropper_internal {
constexpr float kDefaultKeyFrameRatio = 0.0033333f;  // one in 300
constexpr float kDropRatioWeight = 0.9f;
constexpr float kDropRatioFastWeight = 0.8f;
}  // namespace frame_dropper_internal

FrameDropper::FrameDropper(rqse_context* context) : context_(context) {
  Reset();
}

FrameDropper::~FrameDropper() = default;

void FrameDropper::Reset() {
  key_frame_ratio_.Reset(0.99f);
  key_frame_ratio_.Apply(1.0f, frame_dropper_internal::kDefaultKeyFrameRatio);
  delta_frame_size_avg_kbits_.Reset(0.9f);
  incoming_frame_rate_ = 30.0f;
  input_framerate_ = 30.0f;
  large_frame_accumulation_chunk_size_ = 0.0f;
  accumulator_ = 0.0f;
  accumulator_max_ = 150.0f;
  target_bitrate_ = 300.0f;
  large_frame_accumulation_spread_ = 15.0f;
  large_frame_accumulation_count_ = 0;
  drop_next_ = false;
  drop_ratio_.Reset(frame_dropper_internal::kDropRatioWeight);
  drop_ratio_.Apply(0.0f, 0.0f);
  drop_count_ = 0;
  was_below_max_ = true;
  last_frame_size_kbits_ = 0.0f;
  last_leak_ms_ = -1;
}

void FrameDropper::Enable(bool enable) {
  enabled_ = enable;
}

void FrameDropper::SetDropRatioForTesting(float ratio) {
  drop_ratio_.Reset(frame_dropper_internal::kDropRatioWeight);
  drop_ratio_.Apply(1.0f, ratio);
}

std::optional<uint32_t> FrameDropper::ActualRateKbps() const {
  const int64_t now_ms = rtc::TimeMillis();
  if (first_fill_ms_ < 0 || now_ms - first_fill_ms_ + 1 < kRateWindowMs)
    return std::nullopt;
  return encoded_rate_.Rate(now_ms);
}

void FrameDropper::Fill(size_t bytes, bool delta_frame) {
  if (!enabled_)
    return;
  RTC_LOG(LS_VERBOSE) << "\t encoded bytes \t" << bytes;
  float framesize_kbits = 8.0f * static_cast<float>(bytes) / 1000.0f;
  last_frame_size_kbits_ = framesize_kbits;
  const int64_t now_ms = rtc::TimeMillis();
  if (first_fill_ms_ < 0)
    first_fill_ms_ = now_ms;
  encoded_rate_.Update(bytes * 8, now_ms);
  RTC_LOG(LS_VERBOSE) << "\t accumulator FrameDropper::Fill framesize_kbits\t"
                      << framesize_kbits;
  if (delta_frame) {
    // A delta frame far above the average is spread like a key frame.
    if (delta_frame_size_avg_kbits_.filtered() !=
            rtc::ExpFilter::kValueUndefined &&
        framesize_kbits > 3 * delta_frame_size_avg_kbits_.filtered() &&
        large_frame_accumulation_count_ == 0) {
      large_frame_accumulation_count_ =
          static_cast<int>(large_frame_accumulation_spread_ + 0.5f);
      large_frame_accumulation_chunk_size_ =
          framesize_kbits / large_frame_accumulation_count_;
      framesize_kbits = 0;
    } else {
      delta_frame_size_avg_kbits_.Apply(1.0f, framesize_kbits);
    }
    key_frame_ratio_.Apply(1.0f, 0.0f);
  } else {
    key_frame_ratio_.Apply(1.0f, 1.0f);
    float spread = large_frame_accumulation_spread_;
    if (key_frame_ratio_.filtered() > 1e-5f &&
        1 / key_frame_ratio_.filtered() < spread) {
      spread = 1 / key_frame_ratio_.filtered();
    }
    // A key frame that comes while an earlier large frame is still being
    // spread is spread too, together with what is left of the earlier one:
    // counted whole it overfilled the bucket at once (an encoder opening
    // with two key frames, a key frame asked for at start-up).
    const float pending =
        large_frame_accumulation_count_ * large_frame_accumulation_chunk_size_;
    large_frame_accumulation_count_ =
        std::max(static_cast<int>(spread + 0.5f), 1);
    large_frame_accumulation_chunk_size_ =
        (pending + framesize_kbits) / large_frame_accumulation_count_;
    framesize_kbits = 0;
  }
  accumulator_ += framesize_kbits;
  RTC_LOG(LS_VERBOSE) << "\t accumulator FrameDropper::Fill framesize_kbits \t"
                      << framesize_kbits << "\t accumulator_ \t" << accumulator_
                      << "\t large_frame_accumulation_count_ \t "
                      << large_frame_accumulation_count_
                      << " \t large_frame_accumulation_chunk_size_ \t"
                      << large_frame_accumulation_chunk_size_
                      << " \t delta_frame_size_avg_kbits \t "
                      << delta_frame_size_avg_kbits_.filtered();
  accumulator_ = std::min(accumulator_, 3.0f * target_bitrate_);
}

void FrameDropper::Leak(uint32_t input_framerate) {
  if (!enabled_ || input_framerate < 1 || target_bitrate_ < 0)
    return;
  input_framerate_ = static_cast<float>(input_framerate);
  large_frame_accumulation_spread_ = std::max(0.5f * input_framerate_, 5.0f);
  // The bucket drains the target over the time since the last leak. Drained
  // by target / frame rate per leak, it followed the measured frame rate,
  // which trails every change by its two-second window: each run of drops
  // (or a lower encoder frame rate) drained it at a fraction of the target,
  // and the frames kept after it were dropped for bits never sent.
  const int64_t now_ms = rtc::TimeMillis();
  float expected_bits_per_frame = target_bitrate_ / input_framerate_;
  if (last_leak_ms_ >= 0) {
    expected_bits_per_frame =
        target_bitrate_ * static_cast<float>(now_ms - last_leak_ms_) / 1000.0f;
  }
  last_leak_ms_ = now_ms;
  RTC_LOG(LS_VERBOSE) << "\t accumulator FrameDropper::Leak "
                         "expected_bits_per_frame \t"
                      << expected_bits_per_frame << " \t target_bitrate_ \t "
                      << target_bitrate_ << " \t input_framerate \t"
                      << input_framerate
                      << "\t large_frame_accumulation_count_ \t"
                      << large_frame_accumulation_count_;
  if (large_frame_accumulation_count_ > 0) {
    expected_bits_per_frame -= large_frame_accumulation_chunk_size_;
    --large_frame_accumulation_count_;
  }
  accumulator_ -= expected_bits_per_frame;
  RTC_LOG(LS_VERBOSE) << "\t accumulator FrameDropper::Leak accumulator_ \t"
                      << accumulator_;
  const float floor =
      gray_switches.adapt_resolution_framerate ? -accumulator_max_ : 0.0f;
  accumulator_ = std::max(accumulator_, floor);
  UpdateDropRatio();
}

void FrameDropper::UpdateDropRatio() {
  drop_ratio_.UpdateBase(accumulator_ > 1.3f * accumulator_max_
                             ? frame_dropper_internal::kDropRatioFastWeight
                             : frame_dropper_internal::kDropRatioWeight);
  const std::optional<uint32_t> actual = ActualRateKbps();
  bool overfull;
  if (gray_switches.adapt_resolution_framerate) {
    overfull = accumulator_ > accumulator_max_ ||
               (actual && accumulator_ > 0.5f * accumulator_max_ &&
                static_cast<int64_t>(static_cast<int>(target_bitrate_)) <
                    static_cast<int64_t>(*actual));
  } else {
    overfull = accumulator_ > accumulator_max_;
  }
  if (overfull) {
    if (was_below_max_)
      drop_next_ = true;
    drop_ratio_.Apply(1.0f, 1.0f);
    drop_ratio_.UpdateBase(frame_dropper_internal::kDropRatioWeight);
    RTC_LOG(LS_VERBOSE) << "\t drop_ratio accumulator_ > accumulator_max_\t "
                        << drop_ratio_.filtered();
  } else {
    drop_ratio_.Apply(1.0f, 0.0f);
    RTC_LOG(LS_VERBOSE)
        << "\t drop_ratio else accumulator_ > accumulator_max_\t "
        << drop_ratio_.filtered();
  }
  RTC_LOG(LS_VERBOSE) << "\t accumulator  all drop_ratio \t "
                      << drop_ratio_.filtered();
  was_below_max_ = accumulator_ < accumulator_max_;
}

bool FrameDropper::ShouldDrop() {
  if (!enabled_)
    return false;
  if (drop_next_) {
    drop_next_ = false;
    drop_count_ = 0;
  }
  const bool adapt = gray_switches.adapt_resolution_framerate;
  // While the bucket has room nothing needs paying back: the drop ratio
  // decays over tens of frames after the bucket falls under its maximum,
  // and an encoder back on target lost a frame in every few to it. While it
  // is over, the last second's rate is not asked: a run of drops pulls that
  // rate under the target long before the bucket has drained, and an
  // encoder over its target then sent everything the run had saved again.
  if (adapt && accumulator_ <= accumulator_max_)
    return false;
  const float ratio = drop_ratio_.filtered();
  if (ratio >= 0.5f) {
    const int max_limit =
        static_cast<int>(incoming_frame_rate_ * max_drop_duration_secs_);
    int limit = 1 - ratio < 1e-5f
                    ? 99999
                    : static_cast<int>(1 / (1 - ratio) - 1 + 0.5f);
    limit = std::min(limit, max_limit);
    // A zero target has no per-frame budget: the bucket alone bounds it.
    const float expected_bits_per_frame =
        input_framerate_ > 0 ? target_bitrate_ / input_framerate_ : 0.0f;
    if (accumulator_ > 0 && adapt && expected_bits_per_frame > 0) {
      const float frames = accumulator_ / expected_bits_per_frame;
      if (frames < static_cast<float>(limit))
        limit = static_cast<int>(frames);
    }
    RTC_LOG(LS_VERBOSE) << "all drop_ratio max_drop_frames \t" << max_limit
                        << " \t limit \t" << limit << "\t accumulator_\t"
                        << accumulator_ << " \t expected_bits_per_frame \t"
                        << expected_bits_per_frame;
    RTC_LOG(LS_VERBOSE) << "\t all drop_ratio more 5 drop_ratio \t " << ratio
                        << " \t limit \t " << limit << " \t max_limit \t "
                        << max_limit << "\tincoming_frame_rate_\t"
                        << incoming_frame_rate_ << "\tmax_drop_duration_secs_"
                        << max_drop_duration_secs_;
    if (drop_count_ < 0)
      drop_count_ = -drop_count_;
    if (drop_count_ < limit) {
      ++drop_count_;
      return true;
    }
    drop_count_ = 0;
    return false;
  }
  if (ratio > 0.0f && ratio < 0.5f) {
    if (drop_count_ > 0)
      drop_count_ = -drop_count_;
    const int limit =
        ratio < 1e-5f ? 99999 : static_cast<int>(1 / ratio - 1 + 0.5f);
    RTC_LOG(LS_VERBOSE) << "\t all drop_ratio less 5 drop_ratio \t " << ratio
                        << "\tlimit\t" << -limit << "\tdrop_count_\t"
                        << drop_count_;
    if (drop_count_ > -limit) {
      if (drop_count_ == 0) {
        drop_count_ = -1;
        return true;
      }
      --drop_count_;
      return false;
    }
    drop_count_ = 0;
    return false;
  }
  drop_count_ = 0;
  return false;
}

void FrameDropper::UpdateRates(float bitrate_kbps, float incoming_frame_rate) {
  if (context_ && context_->g_is_network_ok &&
      gray_switches.enable_dropframebpsx2_when_net_ok) {
    bitrate_kbps *= 2;
  }
  accumulator_max_ = 0.5f * bitrate_kbps;
  if (target_bitrate_ > 0 && bitrate_kbps < target_bitrate_ &&
      accumulator_ > accumulator_max_) {
    accumulator_ = bitrate_kbps / target_bitrate_ * accumulator_;
  }
  target_bitrate_ = bitrate_kbps;
  accumulator_ = std::min(accumulator_, 3.0f * bitrate_kbps);
  incoming_frame_rate_ = incoming_frame_rate;
}

}  // namespace webrtc_qos
