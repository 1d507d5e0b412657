/*
 * Finds the backdrop colour of a frame near a requested hue and reports its centre, a range per
 * HSV channel and a probability. EstimateBackground shrinks the frame, converts it to HSV and
 * builds two histograms: a coarse one whose peak places the box of the fine one. The fine
 * histogram is then cut down channel by channel to the ranges. Around this, DoRun puts a frame and
 * a copy of the settings into a pooled task, and RunJob computes it and notifies the observers.
 * The pool and the pending queue are shared under func_mutex_, and a frame that arrives while a
 * task is pending is dropped.
 */
#include "marlo/algorithm/alg_color_range_cutout.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Length the shorter side is reduced to before counting; smaller frames keep their size.
constexpr float kCrTargetSide = 240.f;
constexpr int kCrFineBins = 16;
// Coarse box around the requested hue (8 bins an axis) and the fine box
// around the coarse peak (16 bins an axis).
const Vec3 kCrCoarseSize{64.f, 208.f, 208.f};
// Half of the coarse hue size, so the requested hue lies in the middle of the box. The fine value,
// 40 of 80, follows the same rule.
constexpr float kCrCoarseHueBefore = 32.f;
// 48 + 208 = 256, so the coarse box reaches from this floor to the top of saturation and value.
constexpr float kCrCoarseFloor = 48.f;
// Over 16 bins this gives steps of 5 in hue, 7 in saturation and 9 in value.
const Vec3 kCrFineSize{80.f, 112.f, 144.f};
constexpr float kCrFineHueBefore = 40.f;
// Has to stay the inverse of kCrFineBins: it turns fine bin numbers back into channel units.
constexpr float kCrBinUnit = 0.0625f;  // 1/16
// Lower limits for the reported ranges, which keep nearly grey and nearly black pixels out of
// them.
constexpr float kCrSaturationFloor = 36.f;
constexpr float kCrValueFloor = 40.f;
// A coarse peak holding this share of the working pixels counts fully.
constexpr float kCrPeakShare = 0.03f;

float CrClamp(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

float CrUnitOrZero(float v) {
  return v >= 0.f ? (v > 1.f ? 1.f : v) : 0.f;  // NaN gives 0
}

}  // namespace

AlgColorRangeCutoutTask::~AlgColorRangeCutoutTask() = default;

// Made on first use and then kept, so later jobs of the same task refill the same object. Its
// in-use count tells when that is allowed.
SharedRef<ColorRangeCutoutAlgData>& AlgColorRangeCutoutTask::GetResult() {
  if (!result_)
    result_ = CreateRef<ColorRangeCutoutAlgData>(GetContext());
  return result_;
}

// Scales both sides by one factor and truncates: 480 x 640 gives 0.5 and becomes 240 x 320. Frames
// whose shorter side is 240 or less come back unchanged.
void AlgColorRangeCutoutTask::WorkingSize(int rows,
                                          int cols,
                                          int* out_rows,
                                          int* out_cols) {
  *out_rows = rows;
  *out_cols = cols;
  const int shorter = std::min(rows, cols);
  if (shorter <= 0)
    return;
  const float s = kCrTargetSide / static_cast<float>(shorter);
  if (s < 1.f) {
    *out_rows = static_cast<int>(static_cast<float>(rows) * s);
    *out_cols = static_cast<int>(static_cast<float>(cols) * s);
  }
}

// Counts the pixels inside the box from lower to lower + size in a g x g x g histogram. Returns it
// with the centre of the fullest bin and that bin's count; mask is overwritten with the box test
// per pixel.
cv::Mat AlgColorRangeCutoutTask::calcCenterColor(const cv::Mat& hsv,
                                                 cv::Mat& mask,
                                                 const Vec3& lower,
                                                 const Vec3& size,
                                                 float bin_scale,
                                                 Vec3* center,
                                                 double* peak) {
  // Turns the hue circle so that the box's first hue becomes about 0.
  const int shift = static_cast<int>(256.f - lower.x);
  // Bins per axis: a scale of 0.5 gives 8, a scale of 1 gives 16.
  const int g = static_cast<int>(bin_scale * 16.f);
  const float lows[3] = {0.f, lower.y, lower.z};
  const float highs[3] = {size.x, lower.y + size.y, lower.z + size.z};
  // One pass over the pixels with a table per channel, indexed by the byte
  // as stored (the hue turn folded in): the box test and the bin's offset
  // into the histogram. The tables bin exactly as cv::inRange and
  // cv::calcHist do on the turned image (rounded box edges, uniform bins
  // by floor(v·a + b)); an empty box edge or a value outside the range
  // gives an offset that keeps the sum negative.
  constexpr int32_t kOutside = -(1 << 24);
  uint8_t in_box[3][256];
  int32_t offset[3][256];
  bool box_empty = false;
  // Hue varies slowest and value fastest. The reshapes here and in CalcColorRange depend on this
  // order.
  const int32_t strides[3] = {g * g, g, 1};
  for (int c = 0; c < 3; ++c) {
    const float box_hi = highs[c] - 1.f;
    const long lo = lrint(static_cast<double>(lows[c]));
    const long hi = lrint(static_cast<double>(box_hi));
    if (lo > hi || lo > 255 || hi < 0)
      box_empty = true;
    const double a = g / (static_cast<double>(highs[c]) - lows[c]);
    const double b = -a * lows[c];
    for (int byte = 0; byte < 256; ++byte) {
      // With lower.x = 53 the shift is 203 and hue byte 53 lands on 0. The second modulo keeps the
      // index in 0..255 for a negative sum too.
      const int v = c == 0 ? ((byte + shift) % 256 + 256) % 256 : byte;
      const bool inside = v >= lo && v <= hi;
      in_box[c][byte] = inside ? 0xff : 0;
      // One outside channel is enough to keep the sum negative, since offsets inside the box add
      // up to at most g * g * g - 1, or 4095 for 16 bins.
      int32_t off = kOutside;
      if (inside && v >= lows[c] && v < highs[c]) {
        const int bin = std::min(std::max(cvFloor(v * a + b), 0), g - 1);
        off = bin * strides[c];
      }
      offset[c][byte] = off;
    }
  }
  mask.create(hsv.size(), CV_8UC1);
  // Four banks of counts taken in turn, each with a last slot for the
  // pixels outside: on a flat backdrop most pixels fall into one bin, and
  // a single bank would wait on its own previous increment every pixel.
  const size_t bins = static_cast<size_t>(g) * g * g;
  const size_t bank = bins + 1;
  std::vector<int32_t> counts(4 * bank, 0);
  auto slot = [&](const uint8_t* px) {
    const int32_t at = offset[0][px[0]] + offset[1][px[1]] + offset[2][px[2]];
    return at >= 0 ? static_cast<size_t>(at) : bins;
  };
  if (box_empty) {
    mask.setTo(0);
  } else {
    for (int r = 0; r < hsv.rows; ++r) {
      const uint8_t* p = hsv.ptr<uint8_t>(r);
      uint8_t* m = mask.ptr<uint8_t>(r);
      // Has to finish before the counting loop, which moves p along the row.
      for (int c = 0; c < hsv.cols; ++c)
        m[c] = in_box[0][p[3 * c]] & in_box[1][p[3 * c + 1]] &
               in_box[2][p[3 * c + 2]];
      int c = 0;
      for (; c + 4 <= hsv.cols; c += 4, p += 12) {
        ++counts[slot(p)];
        ++counts[bank + slot(p + 3)];
        ++counts[2 * bank + slot(p + 6)];
        ++counts[3 * bank + slot(p + 9)];
      }
      // The one to three pixels left over in a row go to the first bank.
      for (; c < hsv.cols; ++c, p += 3)
        ++counts[slot(p)];
    }
  }
  const int dims[] = {g, g, g};
  cv::Mat hist(3, dims, CV_32F);
  float* h = hist.ptr<float>();
  // Adds the four banks together. The extra slot at index bins is left out, so pixels outside the
  // box drop away.
  for (size_t i = 0; i < bins; ++i) {
    h[i] = static_cast<float>(counts[i] + counts[bank + i] +
                              counts[2 * bank + i] + counts[3 * bank + i]);
  }
  double max_value = 0;
  cv::Point at;
  // Seen as g rows of g * g columns: the row is the hue bin, and the column is saturation * g +
  // value. If no pixel lies in the box, the peak is 0.
  cv::minMaxLoc(hist.reshape(1, g), nullptr, &max_value, nullptr, &at);
  const float gf = static_cast<float>(g);
  // Takes the middle of the bin and wraps it back onto the circle. With lower.x = -32 and bins of
  // 8, bin 0 gives 4 - 32 + 256 = 228.
  center->x = fmodf(
      (static_cast<float>(at.y) + 0.5f) * size.x / gf + lower.x + 256.f, 256.f);
  center->y = (static_cast<float>(at.x / g) + 0.5f) * size.y / gf + lower.y;
  center->z = (static_cast<float>(at.x % g) + 0.5f) * size.z / gf + lower.z;
  *peak = max_value;
  return hist;
}

// Centres the fine box on the coarse saturation and value, but keeps the hue around the requested
// colour. The upper limits, 256 - 112 = 144 and 256 - 144 = 112, hold the box inside the byte
// range: a saturation centre of 243 would start at 187 and is set to 144.
Vec3 AlgColorRangeCutoutTask::FineLowerCorner(const Vec3& coarse_center,
                                              float color) {
  return Vec3{255.f * color - kCrFineHueBefore,
              CrClamp(coarse_center.y - 56.f, 0.f, 144.f),
              CrClamp(coarse_center.z - 72.f, 0.f, 112.f)};
}

// Factor on the edge thresholds, falling as tolerance grows: 0 gives 3, 0.5 gives 1 and 1 gives
// 0.2. Both branches meet at 1. A smaller factor lowers the thresholds and so widens the ranges.
float AlgColorRangeCutoutTask::RangeFactor(float tolerance) {
  const float k = static_cast<float>(1.0 - static_cast<double>(tolerance));
  return k >= 0.5f ? 4.f * (k - 0.5f) + 1.f : 1.6f * k + 0.2f;
}

// Rises from 0.4 at tolerance 0 through 1 at 0.5 to 2 at 1, with both branches meeting at 1.
float AlgColorRangeCutoutTask::ProbabilityWeight(float tolerance) {
  return tolerance >= 0.5f ? (tolerance - 0.5f) * 2.f + 1.f
                           : tolerance * 1.2f + 0.4f;
}

// Turns a span of bins into channel units. The upper edge takes 0.9 of the last bin and so stops
// short of the next one: bins 4 to 6 with size 112 and lower 31 give 59 to 79.3.
void AlgColorRangeCutoutTask::ChannelBounds(int low_bin,
                                            int high_bin,
                                            float lower,
                                            float size,
                                            float floor,
                                            float* low,
                                            float* high) {
  float lo = static_cast<float>(low_bin) * size * kCrBinUnit + lower;
  if (lo < floor)
    lo = floor;
  else if (lo > 255.f)
    lo = 255.f;
  float hi = (static_cast<float>(high_bin) + 0.9f) * size * kCrBinUnit + lower;
  // Raising the lower edge to the floor can lift it past the upper one. Bins 0 to 2 from 0 end at
  // 20.3, below the saturation floor of 36, so both edges become 36.
  if (hi < lo)
    hi = lo;
  if (hi > 255.f)
    hi = 255.f;
  *low = lo;
  *high = hi;
}

// Share of the coarse peak, damped for pale colours: the saturation factor is 0 up to 20 and 1
// from 40. With 76800 pixels, 3 percent is 2304; a peak of 1152 at weight 1 gives 0.5, saturation
// 30 gives another 0.5, and 0.25 to the power 1.3 is about 0.16. working_pixels must not be 0.
float AlgColorRangeCutoutTask::Probability(float weight,
                                           double coarse_peak,
                                           int working_pixels,
                                           float saturation_center) {
  float i = weight * static_cast<float>(coarse_peak) /
            (static_cast<float>(working_pixels) * kCrPeakShare);
  if (i > 1.f)
    i = 1.f;
  const float q = CrClamp((saturation_center - 20.f) / 20.f, 0.f, 1.f);
  return powf(i * q, 1.3f);
}

// Walks from the peak m in direction d and returns the last bin that still belongs to the range; e
// is the index just past the end on that side. The threshold is the mean of 10 percent of the peak
// and 68 percent of the average, both scaled by f. A peak of 100 and an average of 10 at f = 1
// give 8.4, and the hard limit is 0.42.
int AlgColorRangeCutoutTask::FindRangeEdge(const float* p,
                                           int m,
                                           int d,
                                           int e,
                                           float a,
                                           float f) {
  const float hard0 = 0.1f * p[m] * f;
  const float avg_thr = a * 0.68f * f;
  MARLO_LOG(3, "maxThr: %d(max location: %d), avg thr: %d",
            static_cast<int>(hard0), m, static_cast<int>(avg_thr));
  // The peak is the last bin on this side; going on would read p[e], outside the profile.
  if (m + d == e)
    return m;
  const float thr = (avg_thr + hard0) * 0.5f;
  const float hard = 0.05f * thr;
  int i = m + d;
  float last = p[m];
  float cur = p[i];
  auto stop = [&](int at, float value) {
    MARLO_LOG(3,
              "stop at %d(offset: %d): last: %d, val: %d, threshold: %d, "
              "thresholdHard: %d",
              at, d, static_cast<int>(last), static_cast<int>(value),
              static_cast<int>(thr), static_cast<int>(hard));
  };
  // The neighbour is practically empty, so the range ends at the peak itself.
  if (cur < hard) {
    stop(i, cur);
    return m;
  }
  for (;;) {
    // An empty bin never ends the walk here (its power is 1 or undefined);
    // a bin after an empty one is steep when it lies below the threshold.
    bool steep = false;
    if (cur < thr && cur > 0.f) {
      // Tells a low, flat tail from a slope that is still falling. With a threshold of 8 and a bin
      // of 2, a previous bin of 2 gives 4 to the power 1 and ends the walk, while a previous bin
      // of 4 gives 4 to the power 0.5 = 2 and lets it go on.
      steep = last > 0.f ? powf(thr / cur, cur / last) > 2.2f : thr / cur > 1.f;
    }
    if (steep) {
      stop(i, cur);
      // The bin that failed the test is left out. The two exits below return i itself, which has
      // passed.
      return i - d;
    }
    if (i + d == e)
      return i;
    const float next = p[i + d];
    if (next < hard) {
      last = cur;
      stop(i + d, next);
      return i;
    }
    last = cur;
    cur = next;
    i += d;
  }
}

// Of equal peaks the first one wins. In a profile of zeros the peak is bin 0 and nothing ends the
// walk, so the range covers all n bins.
PeakRange AlgColorRangeCutoutTask::FindPeakRange(const float* profile,
                                                 int n,
                                                 float factor) {
  double sum = 0;
  int m = 0;
  for (int i = 0; i < n; ++i) {
    sum += profile[i];
    if (profile[i] > profile[m])
      m = i;
  }
  const float a = static_cast<float>(sum / n);
  PeakRange r;
  r.peak = m;
  // -1 and n are the positions just past either end, as FindRangeEdge expects them.
  r.low = FindRangeEdge(profile, m, -1, -1, a, factor);
  r.high = FindRangeEdge(profile, m, +1, n, a, factor);
  return r;
}

// Narrows hue, then saturation, then value, each measured only on what the earlier cuts left, and
// finally measures hue again. hist is consumed: bins outside the ranges are set to zero. Writes
// the refined peak to center and returns rows for hue, saturation and value with the low and high
// edges as columns.
cv::Mat AlgColorRangeCutoutTask::CalcColorRange(cv::Mat& hist,
                                                const Vec3& lower,
                                                const Vec3& size,
                                                Vec3* center,
                                                float tolerance) {
  constexpr int n = kCrFineBins;
  // Every view below shares the histogram's data, so zeroing a part of one
  // restricts the others.
  cv::Mat a = hist.reshape(1, n);  // hue × (saturation × 16 + value)
  const float f = RangeFactor(tolerance);

  cv::Mat profile;
  // Summing along the columns leaves one total per hue bin.
  cv::reduce(a, profile, 1, cv::REDUCE_SUM, CV_32F);
  const PeakRange hue = FindPeakRange(profile.ptr<float>(), n, f);
  a.rowRange(0, hue.low).setTo(0);
  a.rowRange(hue.high + 1, n).setTo(0);

  cv::Mat sv_row;
  cv::reduce(a, sv_row, 0, cv::REDUCE_SUM, CV_32F);
  // cv::reduce wrote sv_row into memory of its own, so cutting rows of sv does not touch the
  // histogram. That is why the saturation cut is repeated on a further down.
  cv::Mat sv = sv_row.reshape(1, n);  // saturation × value
  cv::reduce(sv, profile, 1, cv::REDUCE_SUM, CV_32F);
  // The larger factor raises the thresholds, so saturation is cut more strictly than the other two
  // channels.
  const PeakRange sat = FindPeakRange(profile.ptr<float>(), n, 1.5f * f);
  sv.rowRange(0, sat.low).setTo(0);
  sv.rowRange(sat.high + 1, n).setTo(0);

  cv::reduce(sv, profile, 0, cv::REDUCE_SUM, CV_32F);
  const PeakRange val = FindPeakRange(profile.ptr<float>(), n, f);

  // Hue × saturation with the 16 values of each next to one another: a
  // saturation is a run of n columns.
  a.colRange(0, sat.low * n).setTo(0);
  // For saturation bins 4 to 6, columns 64 to 111 survive.
  a.colRange((sat.high + 1) * n, n * n).setTo(0);
  cv::Mat by_val = a.reshape(1, n * n);  // (hue, saturation) × value
  by_val.colRange(0, val.low).setTo(0);
  by_val.colRange(val.high + 1, n).setTo(0);

  cv::reduce(a, profile, 1, cv::REDUCE_SUM, CV_32F);
  // The first hue range was measured with every saturation and value in it. Now only the chosen
  // ones count, so unrelated colours of similar hue no longer shape the edges.
  const PeakRange hue2 = FindPeakRange(profile.ptr<float>(), n, f);

  cv::Mat ranges(3, 2, CV_32F);
  // Hue edges are neither clamped nor wrapped, so they stay in order across the ends of the
  // circle. For colour 0 the box starts at -40, and a low bin of 4 gives -20.
  ranges.at<float>(0, 0) =
      static_cast<float>(hue2.low) * size.x * kCrBinUnit + lower.x;
  ranges.at<float>(0, 1) =
      (static_cast<float>(hue2.high) + 0.9f) * size.x * kCrBinUnit + lower.x;
  ChannelBounds(sat.low, sat.high, lower.y, size.y, kCrSaturationFloor,
                &ranges.at<float>(1, 0), &ranges.at<float>(1, 1));
  ChannelBounds(val.low, val.high, lower.z, size.z, kCrValueFloor,
                &ranges.at<float>(2, 0), &ranges.at<float>(2, 1));
  center->x =
      (static_cast<float>(hue2.peak) + 0.5f) * size.x * kCrBinUnit + lower.x;
  center->y =
      (static_cast<float>(sat.peak) + 0.5f) * size.y * kCrBinUnit + lower.y;
  center->z =
      (static_cast<float>(val.peak) + 0.5f) * size.z * kCrBinUnit + lower.z;
  return ranges;
}

// Expects packed RGB rows. The fields of result are written together at the very end, so an early
// return or an OpenCV exception leaves the previous values in place.
void AlgColorRangeCutoutTask::EstimateBackground(
    const uint8_t* pixels,
    int rows,
    int cols,
    ColorRangeCutoutAlgData* result,
    float color,
    float tolerance,
    int stride) {
  // Under 2 × 2 the working size may be empty, and an empty frame would
  // divide by zero.
  if (!pixels || !result || rows < 2 || cols < 2)
    return;
  // Out of 0..1 the hue box leaves the circle and a tolerance above 1 turns
  // the edge thresholds negative, which keys out the whole frame.
  color = CrUnitOrZero(color);
  tolerance = CrUnitOrZero(tolerance);
  // A stride too small for a row, 0 included, is taken to mean rows without padding.
  const size_t step = stride >= cols * 3 ? static_cast<size_t>(stride)
                                         : static_cast<size_t>(cols) * 3;
  // Wraps the caller's memory without copying. The const_cast only satisfies the constructor; the
  // image is just read.
  const cv::Mat image(rows, cols, CV_8UC3, const_cast<uint8_t*>(pixels), step);
  int wr = rows, wc = cols;
  WorkingSize(rows, cols, &wr, &wc);
  cv::Mat small = image;
  // small still points at the caller's pixels here. As the sizes differ, cv::resize allocates a
  // new buffer instead of writing into them. Nearest neighbour picks existing pixels, so no
  // blended colours get into the histogram.
  if (wr != rows || wc != cols)
    cv::resize(image, small, cv::Size(wc, wr), 0, 0, cv::INTER_NEAREST);
  cv::Mat hsv;
  // The FULL variant spreads hue over the whole byte range instead of 0 to 179, which the
  // arithmetic on a circle of 256 steps relies on.
  cv::cvtColor(small, hsv, cv::COLOR_RGB2HSV_FULL);
  cv::Mat mask(hsv.size(), CV_8UC1);

  const Vec3 coarse_lower{255.f * color - kCrCoarseHueBefore, kCrCoarseFloor,
                          kCrCoarseFloor};
  Vec3 c1;
  double p1 = 0;
  calcCenterColor(hsv, mask, coarse_lower, kCrCoarseSize, 0.5f, &c1, &p1);
  MARLO_LOG(3,
            "bg color near(1): [%.1f, %.1f, %.1f], maxVal: %d\xef\xbc\x8c "
            "color ratio: %f",
            c1.x, c1.y, c1.z, static_cast<int>(p1), color);
  const float weight = ProbabilityWeight(tolerance);

  // Needs the coarse centre, so the two histogram passes cannot change places.
  const Vec3 fine_lower = FineLowerCorner(c1, color);
  Vec3 c2;
  double p2 = 0;
  cv::Mat fine =
      calcCenterColor(hsv, mask, fine_lower, kCrFineSize, 1.f, &c2, &p2);
  MARLO_LOG(3,
            "bg color near(2): [%.1f, %.1f, %.1f], maxVal: %d\xef\xbc\x8c "
            "color ratio: %f",
            c2.x, c2.y, c2.z, static_cast<int>(p2), color);
  hsv.release();
  mask.release();

  // Replaces c2: the centre now comes from the narrowed histogram, and its saturation goes into
  // the probability below.
  const cv::Mat r =
      CalcColorRange(fine, fine_lower, kCrFineSize, &c2, tolerance);
  // p1 was counted on the reduced frame, so it is set against wr * wc and not the original size.
  const float p = Probability(weight, p1, wr * wc, c2.y);
  MARLO_LOG(3,
            "bg color st: [%f, %f, %f], range: [%f, %f, %f] -> [%f, %f, %f], "
            "prob: %f",
            c2.x, c2.y, c2.z, r.at<float>(0, 0), r.at<float>(1, 0),
            r.at<float>(2, 0), r.at<float>(0, 1), r.at<float>(1, 1),
            r.at<float>(2, 1), p);
  result->hue = c2.x / 255.f;
  result->saturation = c2.y / 255.f;
  result->value = c2.z / 255.f;
  result->hue_low = r.at<float>(0, 0) / 255.f;
  result->hue_high = r.at<float>(0, 1) / 255.f;
  result->saturation_low = r.at<float>(1, 0) / 255.f;
  result->saturation_high = r.at<float>(1, 1) / 255.f;
  result->value_low = r.at<float>(2, 0) / 255.f;
  result->value_high = r.at<float>(2, 1) / 255.f;
  result->probability = p;
}

AlgColorRangeCutout::AlgColorRangeCutout(AlgEngine* engine)
    : AlgBizBase(engine) {}

AlgColorRangeCutout::~AlgColorRangeCutout() {
  MARLO_LOG(4, "~AlgColorRangeCutout destroy");
  // Queued jobs hold a plain pointer to this object, so the worker has to stop while pool_ and
  // pending_ still exist.
  StopWorker();
}

void AlgColorRangeCutout::DoRun(const SharedRef<AlgInputData>& input,
                                bool flag) {
  if (!run.load() || !input)
    return;
  const AlgSize* size = input->GetSize();
  if (input->GetImgFormat() != kAlgImageRGB) {
    // Read as three bytes a pixel, a frame of another layout would be read
    // past its end.
    MARLO_LOG(5, "invalid input data format: %d", input->GetImgFormat());
    return;
  }
  if (size->width < 2 || size->height < 2 || !input->GetData()) {
    MARLO_LOG(5, "invalid input data size: %dx%d", size->width, size->height);
    return;
  }
  // The settings are copied into the task, so a change made while the job runs takes effect with a
  // later frame.
  if (!EnqueueTask(input, run.load(), color.load(), tolerance.load()))
    return;
  RunTask([this] { RunJob(); });
}

bool AlgColorRangeCutout::EnqueueTask(const SharedRef<AlgInputData>& input,
                                      bool run_flag,
                                      float color_value,
                                      float tolerance_value) {
  // The mutex has to be recursive: TakeFreeTask locks it again while it is held here.
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  // A task stays in the queue until FinishTask, so this also refuses frames while a job is
  // running, and the queue never holds more than one.
  if (!pending_.empty())
    return false;
  SharedRef<AlgColorRangeCutoutTask> task = TakeFreeTask();
  task->run = run_flag;
  task->color = color_value;
  task->tolerance = tolerance_value;
  task->input = input;
  // Marks the result as taken before the lock is released; TakeFreeTask passes over it until the
  // count is back to 0.
  task->GetResult()->AddInUse();
  pending_.push_back(task);
  return true;
}

// Reuses a task whose result nobody holds and adds one to the pool otherwise. A receiver that
// raises the in-use count thus keeps its result from being overwritten by the next frame.
SharedRef<AlgColorRangeCutoutTask> AlgColorRangeCutout::TakeFreeTask() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  for (const SharedRef<AlgColorRangeCutoutTask>& task : pool_) {
    if (task->GetResult()->InUseCount() == 0)
      return task;
  }
  AlgEngine* engine = GetEngine();
  SharedRef<AlgColorRangeCutoutTask> task = CreateRef<AlgColorRangeCutoutTask>(
      engine ? engine->GetContext() : nullptr);
  pool_.push_back(task);
  return task;
}

void AlgColorRangeCutout::FinishTask(
    const SharedRef<AlgColorRangeCutoutTask>& task) {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  // The pooled task lives on, so the frame is let go here instead of being held until the task is
  // used again.
  task->input = nullptr;
  task->GetResult()->ReleaseInUse();
  // The front is this very task, because EnqueueTask admits one at a time.
  if (!pending_.empty())
    pending_.pop_front();
}

void AlgColorRangeCutout::NotifyResult(
    const SharedRef<ColorRangeCutoutAlgData>& result) {
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    // The type test has to come first, as it is what justifies the static_cast.
    if (func->GetFuncType() == ColorRangeCutout)
      static_cast<AlgColorRangeCutoutFunc*>(func.get())->Call(result);
  });
}

void AlgColorRangeCutout::RunJob() {
  SharedRef<AlgColorRangeCutoutTask> task;
  {
    std::lock_guard<std::recursive_mutex> guard(func_mutex_);
    if (pending_.empty())
      return;
    // The task is only looked at, not removed. The lock is dropped before the computation, so
    // DoRun does not have to wait for it.
    task = pending_.front();
  }
  SharedRef<AlgInputData> input = task->input;
  SharedRef<ColorRangeCutoutAlgData>& result = task->GetResult();
  if (task->run) {
    try {
      AlgColorRangeCutoutTask::EstimateBackground(
          input->GetData(), input->GetSize()->height, input->GetSize()->width,
          result.get(), task->color, task->tolerance, input->GetStride());
    } catch (const cv::Exception& e) {
      CountCvException("AlgColorRangeCutout", e.what());
      // Without this the task would stay pending and every later frame would be dropped. Observers
      // are not called for a failed frame.
      FinishTask(task);
      return;
    }
  }
  // Observers are called while the task still counts as in use, so its result cannot be handed to
  // a new frame in the meantime.
  NotifyResult(result);
  FinishTask(task);
}

size_t AlgColorRangeCutout::TaskCountForTesting() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  return pool_.size();
}

}  // namespace algorithm
}  // namespace marlo
