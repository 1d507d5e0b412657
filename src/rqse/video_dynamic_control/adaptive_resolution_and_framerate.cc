/*
 * Converts a bitrate to a pixel count by way of bits per frame, and a pixel count back to bits.
 * BandwidthUp and Down interpolate in the resolution table, while QualityUp picks whole steps from
 * the quality ladder. Each compares its result with the caller's target and overwrites it when it
 * moves the right way. Down also stamps the caller's change time, which the ups read to hold off
 * for 4000 ms.
 */
#include "rqse/video_dynamic_control/adaptive_resolution_and_framerate.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "rqse/gray_config.h"

namespace webrtc_qos {

namespace adaptive_resolution_internal {

constexpr char kArTag[] = "[CC][VDC]";

// Rows must rise in both columns: the lookups take the first row that reaches the input, and the
// interpolation divides by the difference between neighbours, so two equal rows would divide by
// zero.
struct ResolutionRow {
  int32_t pixels;
  int32_t bits_per_frame;
};
// Pixel counts of the usual capture sizes, from 256x144 to 1920x1440.
constexpr ResolutionRow kResolutionTable[] = {
    {36864, 2000},    {61440, 3000},    {76800, 4000},    {103680, 5300},
    {135424, 6000},   {176640, 8000},   {235520, 16500},  {307200, 22000},
    {407040, 29000},  {486400, 36000},  {522240, 38000},  {691200, 50000},
    {949760, 64000},  {1228800, 72000}, {1459200, 75000}, {1566720, 80000},
    {1920000, 87000}, {2337280, 94000}, {2764800, 100000}};

struct QualityStep {
  int32_t unit;  // bitrate per frame rate
  int32_t pixels;
};
constexpr QualityStep kQualityLadder[] = {
    {5000, 20480},    {8000, 76800},    {11000, 176640},  {15000, 307200},
    {18000, 407040},  {22000, 486400},  {25000, 522240},  {32000, 691200},
    {36000, 949760},  {38000, 1228800}, {40000, 1459200}, {44000, 1566720},
    {47000, 1920000}, {50000, 2337280}};

// Lies below the first table row, so the mapping jumps: at 10 fps, 20000 bps gives 20480 pixels
// and slightly more gives at least 36864.
constexpr int32_t kBottomPixels = 20480;
constexpr int32_t kUpGateMs = 4000;

}  // namespace adaptive_resolution_internal

namespace ari = adaptive_resolution_internal;
using ari::kArTag;

AdaptiveResolutionAndFramerate::AdaptiveResolutionAndFramerate() {
  RTC_LOG(LS_INFO) << kArTag << " AdaptiveResolutionAndFramerate object "
                   << this;
}

AdaptiveResolutionAndFramerate::~AdaptiveResolutionAndFramerate() {
  RTC_LOG(LS_INFO) << "~AdaptiveResolutionAndFramerate() object " << this;
}

void AdaptiveResolutionAndFramerate::SetNormalUpFrameRate(int32_t fps) {
  normal_up_frame_rate_ = fps;
  RTC_LOG(LS_INFO) << kArTag << " SetNormalUpFrameRate " << fps << " object "
                   << this;
}

void AdaptiveResolutionAndFramerate::SetNormalDownFrameRate(int32_t fps) {
  normal_down_frame_rate_ = fps;
  RTC_LOG(LS_INFO) << kArTag << " SetNormalDownFrameRate " << fps << " object "
                   << this;
}

void AdaptiveResolutionAndFramerate::SetLowestResolution(int32_t pixels) {
  lowest_resolution_ = pixels;
  RTC_LOG(LS_INFO) << kArTag << " SetLowestResolution " << pixels << " object "
                   << this;
}

// Scales the frame rate of the up mappings, not of Down. A ratio below 1 leaves more bits for each
// frame, so the same bitrate can map to a larger size.
void AdaptiveResolutionAndFramerate::SetFrameRatio(float ratio) {
  frame_ratio_ = ratio;
  RTC_LOG(LS_INFO) << kArTag << " SetFrameRatio " << ratio << " frame_ratio_ "
                   << frame_ratio_ << " object " << this;
}

// Scales the table's bits by frame_rate and interpolates between the two rows around the bitrate.
// For 50000 bps at 10 fps the rows are 40000 and 53000, x is 10000 / 13000, and 76800 + 26880 * x
// is cut to 97476.
int32_t AdaptiveResolutionAndFramerate::BitrateToResolution(
    int32_t bitrate_bps,
    double frame_rate) const {
  int32_t pixels;
  if (bitrate_bps <= ari::kResolutionTable[0].bits_per_frame * frame_rate) {
    pixels = ari::kBottomPixels;
  } else {
    pixels = kMaxPixels;
    for (size_t i = 1; i < std::size(ari::kResolutionTable); ++i) {
      const ari::ResolutionRow& lo = ari::kResolutionTable[i - 1];
      const ari::ResolutionRow& hi = ari::kResolutionTable[i];
      const double upper = hi.bits_per_frame * frame_rate;
      // The bitrate already exceeds row 0, so at the first row that reaches it x is above 0 and at
      // most 1. A bitrate equal to a row gives x = 1 and that row's pixels.
      if (upper < bitrate_bps)
        continue;
      const double lower = lo.bits_per_frame * frame_rate;
      const double x = (bitrate_bps - lower) / (upper - lower);
      pixels = static_cast<int32_t>((hi.pixels - lo.pixels) * x + lo.pixels);
      RTC_LOG(LS_VERBOSE) << kArTag << " BitrateToResolution "
                          << " in_bitrate_bps " << bitrate_bps
                          << " in_lower_bitrate " << lower
                          << " in_upper_bitrate " << upper
                          << " in_lower_pixels " << lo.pixels
                          << " in_upper_pixels " << hi.pixels << " out_radio "
                          << x << " out_up_bitrate " << upper
                          << " out_down_bitrate " << lower << " out_up_pixels "
                          << hi.pixels << " out_resolution " << pixels;
      break;
    }
    if (pixels == 0)
      pixels = kMaxPixels;
  }
  return std::max(pixels, lowest_resolution_);
}

int32_t AdaptiveResolutionAndFramerate::BandwidthResolution(
    int32_t bitrate_bps) const {
  return BitrateToResolution(
      bitrate_bps, static_cast<float>(normal_up_frame_rate_) * frame_ratio_);
}

int32_t AdaptiveResolutionAndFramerate::BandwidthUp(
    int32_t bitrate_bps,
    int64_t now_ms,
    int32_t* target_pixels,
    int64_t last_change_ms) const {
  const int32_t pixels = BandwidthResolution(bitrate_bps);
  // An up leaves the change time alone, so a further up may follow at once if it maps higher.
  if (pixels > *target_pixels && now_ms - last_change_ms > ari::kUpGateMs) {
    *target_pixels = pixels;
    return pixels;
  }
  return -1;
}

int32_t AdaptiveResolutionAndFramerate::QualityUp(
    int32_t bitrate_bps,
    int64_t now_ms,
    int32_t* target_pixels,
    int64_t last_change_ms) const {
  int32_t pixels = kMaxPixels;
  for (const ari::QualityStep& step : ari::kQualityLadder) {
    const float budget =
        static_cast<float>(step.unit * normal_up_frame_rate_) * frame_ratio_;
    // The first budget that covers the bitrate wins, equality included: 165000 bps is exactly
    // 11000 * 15, which gives 176640. If even the top step is short, the maximum stays.
    if (budget >= static_cast<float>(bitrate_bps)) {
      pixels = step.pixels;
      break;
    }
  }
  pixels = std::max(pixels, lowest_resolution_);
  if (pixels > *target_pixels && now_ms - last_change_ms > ari::kUpGateMs) {
    *target_pixels = pixels;
    return pixels;
  }
  return -1;
}

int32_t AdaptiveResolutionAndFramerate::Down(int32_t bitrate_bps,
                                             int64_t now_ms,
                                             int32_t* target_pixels,
                                             int64_t* last_change_ms) const {
  // Uses the down rate and no frame ratio. With the defaults, 50000 bps maps to 97476 pixels here
  // at 10 fps but to 66560 in BandwidthUp at 15 fps, so an unchanged bitrate does not undo the
  // down.
  const int32_t pixels =
      BitrateToResolution(bitrate_bps, normal_down_frame_rate_);
  if (pixels < *target_pixels) {
    *target_pixels = pixels;
    *last_change_ms = now_ms;
    return pixels;
  }
  return -1;
}

int32_t AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(
    int32_t pixels) {
  if (pixels < ari::kResolutionTable[0].pixels + 1)
    return ari::kResolutionTable[0].bits_per_frame;
  for (size_t i = 1; i < std::size(ari::kResolutionTable); ++i) {
    const ari::ResolutionRow& lo = ari::kResolutionTable[i - 1];
    const ari::ResolutionRow& hi = ari::kResolutionTable[i];
    if (hi.pixels < pixels)
      continue;
    // Without the cast the integer division would give 0 for anything below the upper row. 271360
    // lies halfway from 235520 to 307200, so it gets 16500 + 5500 / 2 = 19250 bits.
    const double ratio =
        static_cast<double>(pixels - lo.pixels) / (hi.pixels - lo.pixels);
    int32_t bits = static_cast<int32_t>(
        (hi.bits_per_frame - lo.bits_per_frame) * ratio + lo.bits_per_frame);
    RTC_LOG(LS_INFO) << kArTag << " ResolutionToBitratePerFrame "
                     << " in_pixel_count " << pixels << " in_lower_pixels "
                     << lo.pixels << " in_upper_pixels " << hi.pixels
                     << " in_lower_bitrate " << lo.bits_per_frame
                     << " in_upper_bitrate " << hi.bits_per_frame
                     << " out_ratio " << ratio << " out_up_pixels " << hi.pixels
                     << " out_down_pixels " << lo.pixels << " out_up_bitrate "
                     << hi.bits_per_frame << " out_lower_bitrate "
                     << lo.bits_per_frame << " out_bitrate_perframe " << bits;
    static constexpr float kScale[] = {1.0f, 0.8f, 0.7f, 0.5f,
                                       1.2f, 1.3f, 1.5f, 1.6f};
    const int32_t index = gray_switches.enable_video_birate_perframe_ratio;
    // Other values, 0 among them, leave the bits unscaled, and the check keeps the index inside
    // kScale. Sizes up to the first row or past the last one return without reaching this scale.
    if (index >= 1 && index <= 7)
      bits = static_cast<int32_t>(bits * kScale[index]);
    return bits;
  }
  return ari::kResolutionTable[std::size(ari::kResolutionTable) - 1]
      .bits_per_frame;
}

// Reads the ladder one step low: it returns the unit below the step whose pixels cover the input.
// 307200 matches the 15000 step and yields 11000.
int32_t AdaptiveResolutionAndFramerate::QualityUnit(int32_t pixels) {
  if (pixels <= ari::kQualityLadder[0].pixels)
    return 1000;
  for (size_t i = 1; i < std::size(ari::kQualityLadder); ++i) {
    if (pixels <= ari::kQualityLadder[i].pixels)
      return ari::kQualityLadder[i - 1].unit;
  }
  return 50000;
}

}  // namespace webrtc_qos
