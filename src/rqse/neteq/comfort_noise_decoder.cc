/*
 * Keeps two sets of parameters: UpdateFromSid stores the targets, and each successful Generate
 * moves the used set part of the way towards them. Generate then derives a predictor and a gain
 * from the used set, scales random samples and filters them. The seed and filter state carry over
 * between calls, so consecutive blocks join up until Reset.
 */
#include "rqse/neteq/comfort_noise_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/audio/signal_processing.h"
#include "base/rtc_base/logging.h"

namespace webrtc_qos {
namespace {

int16_t Saturate16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

const std::array<int32_t, ComfortNoiseDecoder::kMaxLevel + 1>& EnergyTable() {
  static const auto table = [] {
    std::array<int32_t, ComfortNoiseDecoder::kMaxLevel + 1> t{};
    for (int i = 0; i <= ComfortNoiseDecoder::kMaxLevel; ++i) {
      // Each level step lowers the energy by 1 dB, so level 10 has a tenth of the energy of level
      // 0.
      double e = 1081109975.0 * std::pow(10.0, -i / 10.0);
      t[i] = static_cast<int32_t>(std::llround(e));
    }
    // These two entries were rounded down where the table was first made;
    // senders tuned against them.
    t[3] = 541838517;
    t[10] = 108110997;
    t[ComfortNoiseDecoder::kMaxLevel] = 1;
    return t;
  }();
  return table;
}

}  // namespace

ComfortNoiseDecoder::ComfortNoiseDecoder() {
  SplInit();
  Reset();
}

void ComfortNoiseDecoder::Reset() {
  seed_ = 7777;
  target_energy_ = used_energy_ = 0;
  std::fill(std::begin(target_reflection_), std::end(target_reflection_), 0);
  std::fill(std::begin(used_reflection_), std::end(used_reflection_), 0);
  std::fill(std::begin(filter_state_), std::end(filter_state_), 0);
  std::fill(std::begin(filter_state_low_), std::end(filter_state_low_), 0);
  order_ = 5;
  target_scale_ = used_scale_ = 0;
}

int32_t ComfortNoiseDecoder::EnergyOfLevel(int level) {
  return EnergyTable()[std::clamp(level, 0, kMaxLevel)];
}

void ComfortNoiseDecoder::UpdateFromSid(const uint8_t* sid, size_t length) {
  if (length == 0 || sid == nullptr) {
    RTC_LOG(LS_ERROR) << "<RQSE> ComfortNoiseDecoder: empty SID ignored";
    return;
  }
  size_t n = std::min(length, kMaxOrder + 1);
  order_ = n - 1;
  int32_t t = EnergyOfLevel(std::min<int>(sid[0], kMaxLevel));
  // Keeps 62.5 % of the table energy: 1000 becomes 500 + 125.
  target_energy_ = (t >> 1) + (t >> 3);
  // Generate runs the filter at kMaxOrder whatever order_ is, so coefficients that a short SID
  // does not carry must be cleared, or old targets would still shape the noise.
  for (size_t i = 0; i < kMaxOrder; ++i) {
    if (i >= order_) {
      target_reflection_[i] = 0;
    } else if (n == kMaxOrder + 1) {
      // Full set: signed Q7 bytes.
      target_reflection_[i] =
          static_cast<int16_t>(static_cast<uint16_t>(sid[i + 1] << 8));
    } else {
      // Shorter sets are offset by 127: byte 191 gives 64 << 8 = 16384, or 0.5 in Q15.
      target_reflection_[i] = static_cast<int16_t>((sid[i + 1] - 127) << 8);
    }
  }
}

bool ComfortNoiseDecoder::Generate(int16_t* out,
                                   size_t length,
                                   bool new_period) {
  // Checked before any state moves, and needed because excitation and low are fixed arrays of
  // kMaxGenerate samples.
  if (length > kMaxGenerate)
    return false;
  int32_t beta, beta_c;
  if (new_period) {
    used_scale_ = target_scale_;
    // The target weighs 0.4 here against 0.2 within a period, so the first block adapts faster.
    beta = 19661;  // 0.6
    beta_c = 13107;
  } else {
    beta = 26214;  // 0.8
    beta_c = 6553;
  }
  used_scale_ = Saturate16(((used_scale_ * (beta >> 2)) >> 13) +
                           ((target_scale_ * (beta_c >> 2)) >> 13));
  // Halves the distance at each call: from 0 towards 1000 it goes 500, 750, 875.
  used_energy_ = (used_energy_ >> 1) + (target_energy_ >> 1);
  for (size_t i = 0; i < kMaxOrder; ++i) {
    used_reflection_[i] =
        static_cast<int16_t>(((used_reflection_[i] * beta) >> 15) +
                             ((target_reflection_[i] * beta_c) >> 15));
  }

  // Step-up recursion from reflection coefficients to the Q12 predictor.
  int16_t a[kMaxOrder + 1] = {4096};
  int16_t a_prev[kMaxOrder + 1];
  const int16_t* k = used_reflection_;
  a[1] = static_cast<int16_t>((k[0] + 4) >> 3);
  for (size_t m = 1; m < kMaxOrder; ++m) {
    // The update reads the coefficients from both ends, so it needs the previous order's values
    // untouched.
    std::copy(std::begin(a), std::end(a), a_prev);
    a[m + 1] = static_cast<int16_t>((k[m] + 4) >> 3);
    for (size_t i = 1; i <= m; ++i)
      a[i] = static_cast<int16_t>(a_prev[i] +
                                  ((a_prev[m + 1 - i] * k[m] + 16384) >> 15));
  }

  // Multiplies up 1 - k^2 over the coefficients, so a strongly resonant filter gets a quieter
  // excitation. A k of 16384 (0.5) takes 8192 to 6143, about 0.75.
  int32_t gain = 8192;  // Q13
  for (size_t i = 0; i < kMaxOrder; ++i)
    gain = (gain * (32767 - ((k[i] * k[i]) >> 15))) >> 15;

  int32_t e = SplSqrtRounded(used_energy_);
  // A root of 90 becomes 5760 here, then 8640 after the factor of 1.5.
  int32_t s = static_cast<int16_t>(SplSqrtRounded(gain) << 6);
  s = (s * 3) >> 1;
  // The loudest levels with a flat filter pass 16 bits: saturate rather
  // than wrap to a small or negative gain.
  used_scale_ = Saturate16((s * e) >> 12);

  int16_t excitation[kMaxGenerate];
  for (size_t i = 0; i < length; ++i)
    excitation[i] = static_cast<int16_t>(SplRandN(&seed_) >> 1);
  SplScaleVector(excitation, excitation, used_scale_, length, 13);

  int16_t low[kMaxGenerate];
  SplFilterARWithState(a, kMaxOrder + 1, excitation, length, filter_state_,
                       kMaxOrder, filter_state_low_, kMaxOrder, out, low,
                       length);
  return true;
}

}  // namespace webrtc_qos
