/*
 * Finds the pitch lag of a speech frame by a coarse-to-fine correlation search, and separately
 * computes a linear-prediction residual. The search decimates the frame to 8 and 4 kHz, picks
 * candidate lags at 4 kHz, scores them with per-sub-frame lag contours at 8 kHz and, for 12 and 16
 * kHz input, refines the winner at the full rate. The refinement reads two tables, correlations
 * and energies, which share one layout and so must be built with the same arguments. Nothing is
 * kept between calls; continuity comes from the previous lag and correlation that the caller
 * passes in.
 */
#include "apm/audio_processing/agc/silk_pitch.h"

#include <math.h>
#include <string.h>

#include "apm/audio_processing/agc/silk_fixed.h"
#include "apm/audio_processing/common/check_failure.h"

using webrtc::kSilkPitchMaxSubframes;
using webrtc::kSilkStage3Lags;
using webrtc::kSilkStage3MaxCodebooks;
using webrtc::SilkPitchAnalysisCore;
using webrtc::SilkPitchResidual;
using webrtc::SilkPitchStage3Correlations;
using webrtc::SilkPitchStage3Energies;

namespace {

// Lags and frame layout, in milliseconds.
constexpr int kLtpMemMs = 20;
constexpr int kSubfrMs = 5;
constexpr int kMinLagMs = 2;
constexpr int kMaxLagMs = 18;
constexpr int kMaxFrameMs = kLtpMemMs + kSilkPitchMaxSubframes * kSubfrMs;
constexpr int kMaxLag = kMaxLagMs * 16;
// 149 entries. The highest 8 kHz lag is 143, and the candidate widening writes up to index 147, so
// the spare entries past the lag range are needed.
constexpr int kCWidth = (kMaxLag >> 1) + 5;
// Stage 1 keeps at most 4 + 2 * 2 = 8 candidates and each widens to three lags, hence 24.
constexpr int kDSrchMax = 24;

constexpr float kShortLagBias = 0.2f;
constexpr float kPrevLagBias = 0.2f;
constexpr float kFlatContourBias = 0.05f;

// Stage 2 tries only the first columns of its table when stage 3 follows, so the column order
// matters.
constexpr int kStage2Cbks = 3;
constexpr int kStage2CbksExt = 11;
constexpr int kStage2Cbks10ms = 3;
constexpr int kStage3Cbks10ms = 12;

// Lag offsets per sub-frame (rows) for each contour (columns).
constexpr int8_t kStage2Lags[4][kStage2CbksExt] = {
    {0, 2, -1, -1, -1, 0, 0, 1, 1, 0, 1},
    {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},
    {0, -1, 2, 1, 0, 1, 1, 0, 0, -1, -1}};
constexpr int8_t kStage2Lags10ms[2][kStage2Cbks10ms] = {{0, 1, 0}, {0, 0, 1}};
constexpr int8_t kStage3Lags[4][kSilkStage3MaxCodebooks] = {
    {0, 0,  1,  -1, 0,  1, -1, 0,  -1, 1,  -2, 2, -2, -2, 2, -3, 2,
     3, -3, -4, 3,  -4, 4, 4,  -5, 5,  -6, -5, 6, -7, 6,  5, 8,  -9},
    {0, 0,  1,  0, 0,  0, 0, 0,  0, 0,  -1, 1, 0,  0, 1, -1, 0,
     1, -1, -1, 1, -1, 2, 1, -1, 2, -2, -2, 2, -2, 2, 2, 3,  -3},
    {0, 1, 0, 0,  0, 0,  0,  0, 1,  0, 1, 0,  0, 1,  -1, 1,  0,
     0, 2, 1, -1, 2, -1, -1, 2, -1, 2, 2, -1, 3, -2, -2, -2, 3},
    {0,  1, 0, 0,  1, 0,  1,  -1, 2,  -1, 2, -1, 2, 3,  -2, 3,  -2,
     -2, 4, 4, -3, 5, -3, -4, 6,  -4, 6,  5, -5, 8, -6, -5, -7, 9}};
constexpr int8_t kStage3Lags10ms[2][kStage3Cbks10ms] = {
    {0, 0, 1, -1, 1, -1, 2, -2, 2, -2, 3, -3},
    {0, 1, 0, 1, -1, 2, -1, 2, -2, 3, -2, 3}};
// Lag range searched around the start lag, per complexity and sub-frame.
constexpr int8_t kStage3Range[3][4][2] = {
    {{-5, 8}, {-1, 6}, {-1, 6}, {-4, 10}},
    {{-6, 10}, {-2, 6}, {-1, 6}, {-5, 10}},
    {{-9, 12}, {-3, 7}, {-2, 7}, {-7, 13}}};
constexpr int8_t kStage3Range10ms[2][2] = {{-3, 7}, {-2, 7}};
constexpr int kStage3CbkSearches[3] = {16, 24, 34};

// Sums in double, four products per step, as the reference does.
double InnerProduct(const float* a, const float* b, int n) {
  double r = 0.0;
  int i = 0;
  for (; i < n - 3; i += 4) {
    // The four products are added together before they join r. Regrouping them changes the
    // rounding and so the last bits of the result.
    r += a[i] * static_cast<double>(b[i]) +
         a[i + 1] * static_cast<double>(b[i + 1]) +
         a[i + 2] * static_cast<double>(b[i + 2]) +
         a[i + 3] * static_cast<double>(b[i + 3]);
  }
  for (; i < n; ++i)
    r += a[i] * static_cast<double>(b[i]);
  return r;
}

double Energy(const float* a, int n) {
  return InnerProduct(a, a, n);
}

// out[i] = sum_j x[j] * y[i + j], single precision.
void CrossCorrelation(const float* x,
                      const float* y,
                      float* out,
                      int len,
                      int count) {
  // Reads len + count - 1 samples of y. Callers pass the oldest position as y, so a rising index i
  // means a falling lag.
  for (int i = 0; i < count; ++i) {
    float s = 0.f;
    for (int j = 0; j < len; ++j)
      s += x[j] * y[i + j];
    out[i] = s;
  }
}

float Log2f(float x) {
  return static_cast<float>(3.32192809488736 * log10(x));
}

// Half-band decimator by two with two all-pass sections.
void Down2(int32_t* s, int16_t* out, const int16_t* in, int in_len) {
  // The Smulwb family takes a signed 16-bit factor, which 39809 does not fit. Subtracting 65536
  // and adding y back through Smlawb gives the same y * 39809 / 65536.
  constexpr int32_t kC0 = 9872;
  constexpr int32_t kC1 = 39809 - 65536;
  for (int k = 0; k < in_len / 2; ++k) {
    int32_t in32 = static_cast<int32_t>(in[2 * k]) << 10;
    // Even samples run through the section held in s[0] and odd samples through s[1]. The caller
    // clears both for a fresh signal.
    int32_t y = in32 - s[0];
    int32_t x = silk::Smlawb(y, y, kC1);
    int32_t out32 = s[0] + x;
    s[0] = in32 + x;
    in32 = static_cast<int32_t>(in[2 * k + 1]) << 10;
    y = in32 - s[1];
    x = silk::Smulwb(y, kC0);
    out32 = out32 + s[1] + x;
    s[1] = in32 + x;
    // The input was raised by 10 bits; shifting down by 11 also halves the sum of the two
    // branches.
    out[k] = silk::Sat16(silk::RshiftRound(out32, 11));
  }
}

int16_t FloatToShort(float v) {
  const long r = lrintf(v);
  return static_cast<int16_t>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

// 2:3 decimator: a second-order pole pair followed by a four-tap
// polyphase FIR, starting from a cleared state.
void Down2Over3(int16_t* out, const int16_t* in, int in_len) {
  constexpr int32_t kCoefs[6] = {-2797, -6507, 4697, 10739, 1567, 8276};
  // Sized for the longest frame at 12 kHz, with four zeros in front that serve as the FIR's
  // history before the first sample.
  int32_t buf[4 + kMaxFrameMs * 12] = {};
  int32_t s[2] = {0, 0};
  for (int k = 0; k < in_len; ++k) {
    int32_t v = s[0] + (static_cast<int32_t>(in[k]) << 8);
    buf[4 + k] = v;
    v <<= 2;
    s[0] = silk::Smlawb(s[1], v, kCoefs[0]);
    s[1] = silk::Smulwb(v, kCoefs[1]);
  }
  const int32_t* b = buf;
  // Each three inputs yield two outputs, whose taps are mirror images of each other. One or two
  // samples left over at the end are dropped.
  for (int counter = in_len; counter > 2; counter -= 3, b += 3) {
    int32_t r = silk::Smulwb(b[0], kCoefs[2]);
    r = silk::Smlawb(r, b[1], kCoefs[3]);
    r = silk::Smlawb(r, b[2], kCoefs[5]);
    r = silk::Smlawb(r, b[3], kCoefs[4]);
    *out++ = silk::Sat16(silk::RshiftRound(r, 6));
    r = silk::Smulwb(b[1], kCoefs[4]);
    r = silk::Smlawb(r, b[2], kCoefs[5]);
    r = silk::Smlawb(r, b[3], kCoefs[3]);
    r = silk::Smlawb(r, b[4], kCoefs[2]);
    *out++ = silk::Sat16(silk::RshiftRound(r, 6));
  }
}

// Partial sort: the k largest of a[0..n-1] to a[0..k-1] in decreasing
// order, their original positions in idx.
void SortDecreasing(float* a, int* idx, int n, int k) {
  // Works in place and needs 1 <= k <= n. The first k values are insertion-sorted; values that
  // fall out of the top k are lost, so a[] no longer maps to its old positions afterwards. Equal
  // values keep their original order because the comparisons are strict.
  for (int i = 0; i < k; ++i)
    idx[i] = i;
  for (int i = 1; i < k; ++i) {
    const float v = a[i];
    int j = i - 1;
    for (; j >= 0 && v > a[j]; --j) {
      a[j + 1] = a[j];
      idx[j + 1] = idx[j];
    }
    a[j + 1] = v;
    idx[j + 1] = i;
  }
  for (int i = k; i < n; ++i) {
    const float v = a[i];
    if (v > a[k - 1]) {
      // Starting at k - 2 overwrites the smallest kept value: {5, 3, 1} with a new 4 becomes {5,
      // 4, 3}.
      int j = k - 2;
      for (; j >= 0 && v > a[j]; --j) {
        a[j + 1] = a[j];
        idx[j + 1] = idx[j];
      }
      a[j + 1] = v;
      idx[j + 1] = i;
    }
  }
}

// Multiplies by a quarter sine, rising from near 0 when start is set and otherwise falling from
// near 1. The sine comes from the recurrence s[n+1] = c * s[n] - s[n-1], one step per two samples,
// with the sample between two steps taking their average. Four samples are written per pass, so
// length must be a multiple of 4.
void SineWindow(float* out, const float* in, int start, int length) {
  const float freq = 3.1415926536f / (length + 1);
  const float c = 2.0f - freq * freq;  // 2 cos(freq), approximately
  float s0, s1;
  if (start) {
    s0 = 0.0f;
    s1 = freq;
  } else {
    s0 = 1.0f;
    s1 = 0.5f * c;
  }
  for (int k = 0; k < length; k += 4) {
    out[k] = in[k] * 0.5f * (s0 + s1);
    out[k + 1] = in[k + 1] * s1;
    s0 = c * s1 - s0;
    out[k + 2] = in[k + 2] * 0.5f * (s1 + s0);
    out[k + 3] = in[k + 3] * s0;
    s1 = c * s0 - s1;
  }
}

// The tables differ in width, so they are passed as flat pointers and indexed as lags[k * cbk_size
// + i]. The width stays the full table's even when fewer columns are searched.
struct Stage3Layout {
  const int8_t* range;  // [nb_subfr][2]
  const int8_t* lags;   // [nb_subfr][cbk_size]
  int cbk_size;
  int searches;
};

// Complexity selects the range and search count only for the full sub-frame count; the shorter
// layout searches all 12 contours. Callers check that complexity is 0 to 2 before it is used as an
// index.
Stage3Layout Stage3For(int nb_subfr, int complexity) {
  if (nb_subfr == kSilkPitchMaxSubframes)
    return {&kStage3Range[complexity][0][0], &kStage3Lags[0][0],
            kSilkStage3MaxCodebooks, kStage3CbkSearches[complexity]};
  return {&kStage3Range10ms[0][0], &kStage3Lags10ms[0][0], kStage3Cbks10ms,
          kStage3Cbks10ms};
}

}  // namespace

namespace webrtc {

// Derives predictor coefficients from the last `window` samples, tapered at both ends, and then
// filters all `length` samples with them. The residual needs a buffer of its own, since the filter
// reads earlier input samples that in-place output would have overwritten.
void SilkPitchResidual(const float* x,
                       int length,
                       int window,
                       int taper,
                       int order,
                       float* residual) {
  // The window must fit w[384], the two tapers must not overlap, and each taper length must suit
  // the four-at-a-time sine window.
  APM_ASSERT(window <= 384 && window >= 2 * taper && window <= length);
  APM_ASSERT(order >= 1 && order <= 16 && taper % 4 == 0);
  float w[384];
  const float* src = x + length - window;
  SineWindow(w, src, 1, taper);
  memcpy(w + taper, src + taper, (window - 2 * taper) * sizeof(float));
  SineWindow(w + window - taper, src + window - taper, 0, taper);

  float ac[17];
  for (int i = 0; i <= order; ++i)
    ac[i] = static_cast<float>(InnerProduct(w, w + i, window - i));
  // Raising the zero-lag term by 0.1 % plus 1 steadies the recursion. For all-zero input it leaves
  // ac[0] at 1 and the other terms at 0, so every coefficient becomes 0.
  ac[0] += ac[0] * 1e-3f + 1.0f;

  // Schur recursion for the reflection coefficients.
  double c[17][2];
  float rc[16];
  for (int k = 0; k <= order; ++k)
    c[k][0] = c[k][1] = ac[k];
  for (int k = 0; k < order; ++k) {
    // c[0][1] is the prediction error left after k steps. With ac = {1, 0.5} the first r is -0.5
    // and the error drops to 1 - 0.25 = 0.75. The floor keeps the division finite.
    const double den = c[0][1] > 1e-9f ? c[0][1] : 1e-9f;
    const double r = -c[k + 1][0] / den;
    rc[k] = static_cast<float>(r);
    for (int n = 0; n < order - k; ++n) {
      const double t1 = c[n + k + 1][0];
      const double t2 = c[n][1];
      c[n + k + 1][0] = t1 + t2 * r;
      c[n][1] = t2 + t1 * r;
    }
  }
  // Step-up to prediction coefficients.
  float a[16];
  for (int k = 0; k < order; ++k) {
    const float r = rc[k];
    // Coefficients are updated in mirrored pairs, so both old values are read before either is
    // written. For odd k the middle one pairs with itself and both writes store the same value.
    for (int n = 0; n < (k + 1) >> 1; ++n) {
      const float t1 = a[n];
      const float t2 = a[k - n - 1];
      a[n] = t1 + t2 * r;
      a[k - n - 1] = t2 + t1 * r;
    }
    // The sign flip makes a[] a predictor that is subtracted from x: the r of -0.5 above gives
    // a[0] = 0.5.
    a[k] = -r;
  }
  // Bandwidth expansion.
  float f = 0.99f;
  // Scales a[i] by 0.99^(i + 1), which softens sharp spectral peaks in the prediction filter.
  for (int i = 0; i < order - 1; ++i) {
    a[i] *= f;
    f *= 0.99f;
  }
  a[order - 1] *= f;

  for (int i = order; i < length; ++i) {
    const float* s = x + i - 1;
    float pred = s[0] * a[0];
    for (int j = 1; j < order; ++j)
      pred += s[-j] * a[j];
    residual[i] = x[i] - pred;
  }
  // The first `order` samples lack a full history, so they are set to zero rather than predicted.
  memset(residual, 0, order * sizeof(float));
}

// Fills out[k][i][j] with the correlation of sub-frame k against the signal start_lag + (offset of
// contour i in sub-frame k) + j samples earlier. All lags of a sub-frame are correlated once and
// then copied out per contour, as many contours share offsets.
void SilkPitchStage3Correlations(
    float out[kSilkPitchMaxSubframes][kSilkStage3MaxCodebooks][kSilkStage3Lags],
    const float* frame,
    int start_lag,
    int sf_length,
    int nb_subfr,
    int complexity) {
  APM_ASSERT(complexity >= 0 && complexity <= 2);
  APM_ASSERT(nb_subfr == 2 || nb_subfr == 4);
  const Stage3Layout l = Stage3For(nb_subfr, complexity);
  // Four sub-frame lengths are the 20 ms of history in front of the first analysed sub-frame,
  // whatever nb_subfr is.
  const float* target = frame + (sf_length << 2);
  // The widest range in the tables, -9 to 12, has 22 lags.
  float xcorr[22];
  float scratch[22];
  for (int k = 0; k < nb_subfr; ++k) {
    const int lo = l.range[2 * k];
    const int hi = l.range[2 * k + 1];
    APM_ASSERT(hi - lo + 1 <= 22);
    CrossCorrelation(target, target - start_lag - hi, xcorr, sf_length,
                     hi - lo + 1);
    int n = 0;
    // Reverses the order so that scratch[0] is the shortest lag. For the range -5 to 8, the offset
    // -5 sits in xcorr[13] and moves to scratch[0].
    for (int j = lo; j <= hi; ++j)
      scratch[n++] = xcorr[hi - j];
    for (int i = 0; i < l.searches; ++i) {
      const int idx = l.lags[k * l.cbk_size + i] - lo;
      for (int j = 0; j < kSilkStage3Lags; ++j) {
        APM_ASSERT(idx + j >= 0 && idx + j < n);
        out[k][i][j] = scratch[idx + j];
      }
    }
    target += sf_length;
  }
}

// Fills the same layout with the energy of the lagged window instead of the correlation, so that
// equal indices in both tables refer to the same lag.
void SilkPitchStage3Energies(
    float out[kSilkPitchMaxSubframes][kSilkStage3MaxCodebooks][kSilkStage3Lags],
    const float* frame,
    int start_lag,
    int sf_length,
    int nb_subfr,
    int complexity) {
  APM_ASSERT(complexity >= 0 && complexity <= 2);
  APM_ASSERT(nb_subfr == 2 || nb_subfr == 4);
  const Stage3Layout l = Stage3For(nb_subfr, complexity);
  const float* target = frame + (sf_length << 2);
  float scratch[22];
  for (int k = 0; k < nb_subfr; ++k) {
    const int lo = l.range[2 * k];
    const int hi = l.range[2 * k + 1];
    APM_ASSERT(hi - lo + 1 <= 22);
    const float* basis = target - (start_lag + lo);
    // The running sum is kept in double because each further lag adds and subtracts squares, and
    // rounding errors would build up in single precision.
    double energy = Energy(basis, sf_length) + 1e-3;
    int n = 0;
    scratch[n++] = static_cast<float>(energy);
    // Slide the window one sample further back per lag.
    for (int i = 1; i < hi - lo + 1; ++i) {
      energy -=
          basis[sf_length - i] * static_cast<double>(basis[sf_length - i]);
      energy += basis[-i] * static_cast<double>(basis[-i]);
      scratch[n++] = static_cast<float>(energy);
    }
    for (int i = 0; i < l.searches; ++i) {
      const int idx = l.lags[k * l.cbk_size + i] - lo;
      for (int j = 0; j < kSilkStage3Lags; ++j) {
        APM_ASSERT(idx + j >= 0 && idx + j < n);
        out[k][i][j] = scratch[idx + j];
      }
    }
    target += sf_length;
  }
}

// Returns 0 with a lag per sub-frame, or 1 with all outputs zeroed when no lag is convincing.
// *ltp_corr is also an input: when prev_lag is positive, it must hold the previous frame's
// correlation, which weights the pull towards that lag. *lag_index counts from the minimum lag at
// the input rate.
int SilkPitchAnalysisCore(const float* frame,
                          int* pitch_out,
                          int16_t* lag_index,
                          int8_t* contour_index,
                          float* ltp_corr,
                          int prev_lag,
                          float search_thres1,
                          float search_thres2,
                          int fs_khz,
                          int complexity,
                          int nb_subfr) {
  APM_ASSERT(fs_khz == 8 || fs_khz == 12 || fs_khz == 16);
  APM_ASSERT(complexity >= 0 && complexity <= 2);
  APM_ASSERT(search_thres1 >= 0.0f && search_thres1 <= 1.0f);
  APM_ASSERT(search_thres2 >= 0.0f && search_thres2 <= 1.0f);
  APM_ASSERT(nb_subfr == 2 || nb_subfr == 4);

  const int frame_ms = kLtpMemMs + nb_subfr * kSubfrMs;
  const int frame_length = frame_ms * fs_khz;
  const int frame_length_4k = frame_ms * 4;
  const int frame_length_8k = frame_ms * 8;
  const int sf_length = kSubfrMs * fs_khz;
  const int sf_length_4k = kSubfrMs * 4;
  const int sf_length_8k = kSubfrMs * 8;
  const int min_lag = kMinLagMs * fs_khz;
  const int min_lag_4k = kMinLagMs * 4;
  const int min_lag_8k = kMinLagMs * 8;
  const int max_lag = kMaxLagMs * fs_khz - 1;
  const int max_lag_4k = kMaxLagMs * 4;
  const int max_lag_8k = kMaxLagMs * 8 - 1;

  auto unvoiced = [&]() {
    memset(pitch_out, 0, nb_subfr * sizeof(int));
    *ltp_corr = 0.0f;
    *lag_index = 0;
    *contour_index = 0;
    return 1;
  };

  // Resample to 8 kHz and then 4 kHz.
  int16_t frame_8_fix[kMaxFrameMs * 8];
  int16_t frame_4_fix[kMaxFrameMs * 4];
  float frame_8k[kMaxFrameMs * 8];
  float frame_4k[kMaxFrameMs * 4];
  int32_t state[2];
  if (fs_khz == 16) {
    int16_t frame_16_fix[kMaxFrameMs * 16];
    for (int i = 0; i < frame_length; ++i)
      frame_16_fix[i] = FloatToShort(frame[i]);
    // The whole frame with its history is decimated anew in each call, so the filter starts from
    // zero instead of carrying state over.
    state[0] = state[1] = 0;
    Down2(state, frame_8_fix, frame_16_fix, frame_length);
  } else if (fs_khz == 12) {
    int16_t frame_12_fix[kMaxFrameMs * 12];
    for (int i = 0; i < frame_length; ++i)
      frame_12_fix[i] = FloatToShort(frame[i]);
    Down2Over3(frame_8_fix, frame_12_fix, frame_length);
  } else {
    for (int i = 0; i < frame_length_8k; ++i)
      frame_8_fix[i] = FloatToShort(frame[i]);
  }
  for (int i = 0; i < frame_length_8k; ++i)
    frame_8k[i] = frame_8_fix[i];
  state[0] = state[1] = 0;
  Down2(state, frame_4_fix, frame_8_fix, frame_length_8k);
  for (int i = 0; i < frame_length_4k; ++i)
    frame_4k[i] = frame_4_fix[i];
  // Low-pass: sum of neighbours.
  for (int i = frame_length_4k - 1; i > 0; --i) {
    // Running from the end keeps frame_4k[i - 1] unfiltered until it is used. The sum saturates at
    // 16 bits, and sample 0 stays as it is.
    frame_4k[i] = silk::Sat16(static_cast<int16_t>(frame_4k[i]) +
                              static_cast<int16_t>(frame_4k[i - 1]));
  }

  // Stage 1 at 4 kHz: normalised correlation over all lags.
  float c[kSilkPitchMaxSubframes][kCWidth];
  memset(c, 0, sizeof(c));
  float xcorr[kMaxLagMs * 4 - kMinLagMs * 4 + 1];
  const float* target = frame_4k + (sf_length_4k << 2);
  // At 4 kHz, sf_length_8k samples span 10 ms, so each pass covers two sub-frames. The scores of
  // all passes add up in c[0].
  for (int k = 0; k < nb_subfr >> 1; ++k) {
    const float* basis = target - min_lag_4k;
    CrossCorrelation(target, target - max_lag_4k, xcorr, sf_length_8k,
                     max_lag_4k - min_lag_4k + 1);
    double cross = xcorr[max_lag_4k - min_lag_4k];
    // The score 2 * cross / (sum of both energies) nears 1 for a perfect repeat. The extra 40 *
    // 4000 = 160000 pulls the score of very quiet frames towards 0.
    double norm = Energy(target, sf_length_8k) + Energy(basis, sf_length_8k) +
                  sf_length_8k * 4000.0f;
    c[0][min_lag_4k] += static_cast<float>(2 * cross / norm);
    for (int d = min_lag_4k + 1; d <= max_lag_4k; ++d) {
      --basis;
      // xcorr starts at the longest lag, so lag d is found at max_lag_4k - d.
      cross = xcorr[max_lag_4k - d];
      // Stepping the lagged window back by one adds its new first sample and drops the one just
      // past its end, which saves recomputing the energy.
      norm += basis[0] * static_cast<double>(basis[0]) -
              basis[sf_length_8k] * static_cast<double>(basis[sf_length_8k]);
      c[0][d] += static_cast<float>(2 * cross / norm);
    }
    target += sf_length_8k;
  }
  // Favour short lags.
  for (int i = max_lag_4k; i >= min_lag_4k; --i)
    c[0][i] -= c[0][i] * i / 4096.0f;

  int length_d_srch = 4 + 2 * complexity;
  int d_srch[kDSrchMax];
  // After this c[0] is ordered by rank, not by lag: c[0][min_lag_4k + i] is the i-th best score,
  // and d_srch[i] holds its offset from the minimum lag.
  SortDecreasing(&c[0][min_lag_4k], d_srch, max_lag_4k - min_lag_4k + 1,
                 length_d_srch);
  const float cmax = c[0][min_lag_4k];
  if (cmax < 0.2f)
    return unvoiced();
  const float threshold = search_thres1 * cmax;
  for (int i = 0; i < length_d_srch; ++i) {
    if (c[0][min_lag_4k + i] > threshold) {
      // Offset 17 means lag 25 at 4 kHz and so 50 at 8 kHz.
      d_srch[i] = (d_srch[i] + min_lag_4k) << 1;  // to 8 kHz lags
    } else {
      // Scores are in falling order, so all later ones fail as well.
      length_d_srch = i;
      break;
    }
  }
  APM_ASSERT(length_d_srch > 0);

  // Widen each candidate to its neighbours.
  int16_t d_comp[kCWidth];
  for (int i = min_lag_8k - 5; i < max_lag_8k + 5; ++i)
    d_comp[i] = 0;
  for (int i = 0; i < length_d_srch; ++i)
    d_comp[d_srch[i]] = 1;
  // Going downwards means each sum still reads the unchanged marks below it. A candidate at 50
  // marks 50 to 52, and the i + 1 lookup that follows turns this into lags 49 to 51.
  for (int i = max_lag_8k + 3; i >= min_lag_8k; --i)
    d_comp[i] = static_cast<int16_t>(d_comp[i] + d_comp[i - 1] + d_comp[i - 2]);
  length_d_srch = 0;
  for (int i = min_lag_8k; i < max_lag_8k + 1; ++i) {
    if (d_comp[i + 1] > 0) {
      APM_ASSERT(length_d_srch < kDSrchMax);
      d_srch[length_d_srch++] = i;
    }
  }
  // A second widening covers the contour offsets of -1 to 2 around each lag. The marks 50 to 52
  // spread to 50 to 55, and the i - 2 below gives lags 48 to 53, just what lags 49 to 51 can
  // reach.
  for (int i = max_lag_8k + 3; i >= min_lag_8k; --i) {
    d_comp[i] = static_cast<int16_t>(d_comp[i] + d_comp[i - 1] + d_comp[i - 2] +
                                     d_comp[i - 3]);
  }
  int length_d_comp = 0;
  // The list is packed into the array being scanned. This works because the write index stays at
  // least min_lag_8k behind the read index.
  for (int i = min_lag_8k; i < max_lag_8k + 4; ++i) {
    if (d_comp[i] > 0)
      d_comp[length_d_comp++] = static_cast<int16_t>(i - 2);
  }

  // Stage 2 at 8 kHz on the candidate lags.
  memset(c, 0, sizeof(c));
  // At 8 kHz the original float samples are used rather than the copy rounded and clipped to 16
  // bits.
  target = fs_khz == 8 ? frame + kLtpMemMs * 8 : frame_8k + kLtpMemMs * 8;
  for (int k = 0; k < nb_subfr; ++k) {
    // The added 1.0 keeps the later division defined when the signal is silent.
    const double energy_target = Energy(target, sf_length_8k) + 1.0;
    for (int j = 0; j < length_d_comp; ++j) {
      const int d = d_comp[j];
      const float* basis = target - d;
      const double cross = InnerProduct(basis, target, sf_length_8k);
      if (cross > 0.0f) {
        const double energy = Energy(basis, sf_length_8k);
        c[k][d] = static_cast<float>(2 * cross / (energy + energy_target));
      } else {
        c[k][d] = 0.0f;
      }
    }
    target += sf_length_8k;
  }

  float ccmax = 0.0f;
  float ccmax_b = -1000.0f;
  int cbimax = 0;
  int lag = -1;
  float prev_lag_log2 = 0;
  // Brings the previous lag to 8 kHz so that it compares with the candidates: 150 at 12 kHz
  // becomes 100, and 150 at 16 kHz becomes 75.
  if (prev_lag > 0) {
    if (fs_khz == 12)
      prev_lag = (prev_lag << 1) / 3;
    else if (fs_khz == 16)
      prev_lag >>= 1;
    prev_lag_log2 = Log2f(static_cast<float>(prev_lag));
  }
  const int8_t* cb2;
  int cbk2_size, cbk2_search;
  if (nb_subfr == kSilkPitchMaxSubframes) {
    cb2 = &kStage2Lags[0][0];
    cbk2_size = kStage2CbksExt;
    // With 8 kHz input no stage 3 follows, so above complexity 0 the full set of contours is
    // searched here. Otherwise the first three are enough to choose a lag for refinement.
    cbk2_search =
        (fs_khz == 8 && complexity > 0) ? kStage2CbksExt : kStage2Cbks;
  } else {
    cb2 = &kStage2Lags10ms[0][0];
    cbk2_size = kStage2Cbks10ms;
    cbk2_search = kStage2Cbks10ms;
  }
  for (int k = 0; k < length_d_srch; ++k) {
    const int d = d_srch[k];
    float cc[kStage2CbksExt];
    for (int j = 0; j < cbk2_search; ++j) {
      cc[j] = 0.0f;
      // Sums the sub-frame scores along contour j, each at its own lag d plus the contour's
      // offset.
      for (int i = 0; i < nb_subfr; ++i)
        cc[j] += c[i][d + cb2[i * cbk2_size + j]];
    }
    float ccmax_new = -1000.0f;
    int cbimax_new = 0;
    for (int i = 0; i < cbk2_search; ++i) {
      if (cc[i] > ccmax_new) {
        ccmax_new = cc[i];
        cbimax_new = i;
      }
    }
    const float lag_log2 = Log2f(static_cast<float>(d));
    // Each doubling of the lag costs 0.2 per sub-frame, which works against picking a multiple of
    // the true period.
    float ccmax_new_b = ccmax_new - kShortLagBias * nb_subfr * lag_log2;
    if (prev_lag > 0) {
      float delta = lag_log2 - prev_lag_log2;
      delta *= delta;
      // The penalty levels off for large jumps: one octave gives 1 / 1.5, about two thirds of the
      // maximum. It scales with the previous correlation, so a weakly voiced past has little pull.
      ccmax_new_b -=
          kPrevLagBias * nb_subfr * (*ltp_corr) * delta / (delta + 0.5f);
    }
    // The biased score only ranks the candidates; the voicing threshold is applied to the plain
    // correlation sum.
    if (ccmax_new_b > ccmax_b && ccmax_new > nb_subfr * search_thres2 &&
        kStage2Lags[0][cbimax_new] <= min_lag_8k) {
      ccmax_b = ccmax_new_b;
      ccmax = ccmax_new;
      lag = d;
      cbimax = cbimax_new;
    }
  }
  if (lag == -1)
    return unvoiced();

  *ltp_corr = ccmax / nb_subfr;
  // Converts the lag to the input rate: 51 becomes 102 at 16 kHz, or 153 / 2 rounded up to 77 at
  // 12 kHz.
  if (fs_khz > 8) {
    // Stage 3 at the full rate around the refined lag.
    if (fs_khz == 12)
      lag = silk::RshiftRound(lag * 3, 1);
    else
      lag <<= 1;
    lag = lag < min_lag ? min_lag : lag > max_lag ? max_lag : lag;
    // Up to two lags on either side are tried, clipped to the valid range. Both tables start at
    // start_lag, which is why lag_counter starts at 0 there.
    const int start_lag = lag - 2 > min_lag ? lag - 2 : min_lag;
    const int end_lag = lag + 2 < max_lag ? lag + 2 : max_lag;
    int lag_new = lag;
    // The stage 2 contour is discarded because stage 3 indexes a different table. *ltp_corr is
    // already stored, so from here ccmax only ranks.
    cbimax = 0;
    ccmax = -1000.0f;

    float corr_st3[kSilkPitchMaxSubframes][kSilkStage3MaxCodebooks]
                  [kSilkStage3Lags];
    float energy_st3[kSilkPitchMaxSubframes][kSilkStage3MaxCodebooks]
                    [kSilkStage3Lags];
    SilkPitchStage3Correlations(corr_st3, frame, start_lag, sf_length, nb_subfr,
                                complexity);
    SilkPitchStage3Energies(energy_st3, frame, start_lag, sf_length, nb_subfr,
                            complexity);
    // Lowers the score in proportion to the contour's column: at lag 100, column 33 loses 0.05 /
    // 100 * 33 = 1.65 %.
    const float contour_bias = kFlatContourBias / lag;
    const Stage3Layout l = Stage3For(nb_subfr, complexity);
    target = frame + kLtpMemMs * fs_khz;
    const double energy_target = Energy(target, nb_subfr * sf_length) + 1.0;
    int lag_counter = 0;
    for (int d = start_lag; d <= end_lag; ++d) {
      for (int j = 0; j < l.searches; ++j) {
        double cross = 0.0;
        double energy = energy_target;
        for (int k = 0; k < nb_subfr; ++k) {
          cross += corr_st3[k][j][lag_counter];
          energy += energy_st3[k][j][lag_counter];
        }
        // A score of 0 still beats the starting -1000, so a lag is chosen even when no correlation
        // is positive.
        float ccmax_new = 0.0f;
        if (cross > 0.0) {
          ccmax_new = static_cast<float>(2 * cross / energy);
          ccmax_new *= 1.0f - contour_bias * j;  // prefer flat contours
        }
        // The range check reads the first contour row, as the reference.
        if (ccmax_new > ccmax && d + kStage3Lags[0][j] <= max_lag) {
          // The strict comparison lets ties go to the shorter lag, then to the lower column.
          ccmax = ccmax_new;
          lag_new = d;
          cbimax = j;
        }
      }
      ++lag_counter;
    }
    for (int k = 0; k < nb_subfr; ++k) {
      // Lag 150 with contour 1 of the four-sub-frame table gives 150, 150, 151, 151. Each value is
      // clamped on its own, while *lag_index keeps the base lag without the contour.
      int p = lag_new + l.lags[k * l.cbk_size + cbimax];
      const int hi = kMaxLagMs * fs_khz;
      pitch_out[k] = p < min_lag ? min_lag : p > hi ? hi : p;
    }
    *lag_index = static_cast<int16_t>(lag_new - min_lag);
    *contour_index = static_cast<int8_t>(cbimax);
  } else {
    for (int k = 0; k < nb_subfr; ++k) {
      // With 8 kHz input the stage 2 contour is final: lag 60 with contour 1 over four sub-frames
      // gives 62, 61, 60, 59.
      int p = lag + cb2[k * cbk2_size + cbimax];
      pitch_out[k] = p < min_lag_8k      ? min_lag_8k
                     : p > kMaxLagMs * 8 ? kMaxLagMs * 8
                                         : p;
    }
    *lag_index = static_cast<int16_t>(lag - min_lag_8k);
    *contour_index = static_cast<int8_t>(cbimax);
  }
  return 0;
}

}  // namespace webrtc
