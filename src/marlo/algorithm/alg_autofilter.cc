/*
 * Measures the colour and lightness of camera frames and hands the figures to the registered
 * AutoFilter functions. DoRun picks one call in kInterval, copies its pixels and exposure data
 * into members and posts a task; the task analyses the copy, frees it and delivers. The running_
 * flag ties the two together: while it is set the copied frame belongs to the task, so it must be
 * cleared last. Pixels are weighted by a skin probability table that Init loads, except in dark
 * scenes, where the whole picture counts equally.
 */
#include "marlo/algorithm/alg_autofilter.h"

#include <math.h>
#include <string.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/image.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr char kAlgAfSkinTableName[] = "skin_prob.png";
constexpr float kAlgAfRefL = 70.0f;
constexpr float kAlgAfRefA = 14.1f;
constexpr float kAlgAfRefB = 9.8f;
constexpr float kAlgAfProbabilityGain = 4.f;
constexpr float kAlgAfProbabilityFloor = 0.2f;
// Below this EXIF brightness the scene is dark and the whole picture
// counts, not only what reads as skin.
constexpr float kAlgAfDarkBrightness = -1.0f;
// Keeps the divisions defined when no pixel has weight. The means are then 0 and castScore becomes
// about 17.2 / 1e-6, a huge but finite number.
constexpr double kAlgAfStabiliser = 1e-6;
constexpr float kAlgAfGradientDivisor = 10000.f;

// Bytes between pixels of a decoded image, by its pixel format.
int LutPixelStride(uint8_t format) {
  if (format >= 1 && format <= 3)
    return 4;
  if (format == 4 || format == 5)
    return 3;
  return 1;
}

}  // namespace

AlgAutofilter::AlgAutofilter(AlgEngine* engine) : AlgBizBase(engine) {
  if (engine) {
    engine->SetBizResident(kBizType, true);
    engine->SetBizAsync(kBizType, true);
  }
}

AlgAutofilter::~AlgAutofilter() {
  // An analysis in flight uses the table and the picture: it ends first.
  StopWorker();
}

// A table that is missing or has the wrong size is logged but does not fail Init: lut_ stays
// empty, and Analyse then gives weight only to dark scenes.
bool AlgAutofilter::Init() {
  AlgEngine* engine = GetEngine();
  auto* context =
      engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr;
  const std::string path =
      Engine::GetGlobalConfig().LookupsDir() + kAlgAfSkinTableName;
  SharedRef<Image> image = Image::CreateFromFile(
      context ? context->GetFileUtil().get() : nullptr, path);
  lut_.clear();
  if (image && image->EnsureLoaded(false) && image->GetData() &&
      image->width() == kLutSide && image->height() == kLutSide) {
    const uint8_t* pixels = image->GetData();
    const int stride = LutPixelStride(image->pixel_format());
    lut_.resize(kLutSide * kLutSide);
    // Keeps the first byte of each pixel, so the table holds one probability per entry whatever
    // the image's format.
    for (size_t i = 0; i < lut_.size(); ++i)
      lut_[i] = pixels[i * stride];
  } else {
    MARLO_LOG(6, "Load rgbLut512x512(%s) failed\n", path.c_str());
  }
  return AlgBizBase::Init();
}

bool AlgAutofilter::NeedRun(const SharedRef<AlgInputData>& input, bool flag) {
  if (!mode_.load())
    return false;
  return AlgBizBase::NeedRun(input, flag);
}

void AlgAutofilter::SetMode(bool on) {
  // From -1 the next DoRun steps the counter to 0, so a change of mode gets its first analysis at
  // once instead of waiting out the interval.
  if (on != mode_.load())
    frame_counter_ = -1;
  // Deliver holds the same mutex during its callbacks. Once a switch-off from another thread
  // returns, no callback is still running and none will start until the mode is on again.
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  mode_.store(on);
}

void AlgAutofilter::PutFeatures(const AutoFilterSavedSettings& settings) {
  saved_ = settings;
  saved_.valid = true;
}

// The settings can be taken as valid once per PutFeatures: a second call returns the same values
// with valid false.
void AlgAutofilter::TakeFeatures(AutoFilterSavedSettings& out) {
  out = saved_;
  saved_.valid = false;
}

void AlgAutofilter::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  frame_counter_ = (frame_counter_ + 1) % kInterval;
  if (frame_counter_ != 0)
    return;
  bool idle = false;
  // Claims the shared frame buffer. If an analysis is still running this frame is dropped, not
  // queued, and the next attempt comes kInterval calls later.
  if (!running_.compare_exchange_strong(idle, true))
    return;
  const uint8_t format =
      input ? input->GetImgFormat() : static_cast<uint8_t>(kAlgImageNone);
  const uint8_t* pixels = input ? input->GetData() : nullptr;
  const AlgSize size = input ? *input->GetSize() : AlgSize();
  // Only a 3-byte RGB frame with pixels is analysed: anything else would
  // be read as RGB past its end, or leave the copy unfilled.
  if (format != kAlgImageRGB || !pixels || size.width <= 0 ||
      size.height <= 0) {
    if (format != kAlgImageRGB)
      MARLO_LOG(5, "invalid input data format: %d", format);
    else
      MARLO_LOG(5, "AlgAutofilter: frame without pixels skipped");
    // Gives the claim back, since no task will do it; otherwise every later frame would be turned
    // away.
    running_.store(false);
    return;
  }
  const size_t row = static_cast<size_t>(size.width) * 3;
  // A reported stride shorter than a row is taken to mean tightly packed rows. The copy drops any
  // padding, which Analyse relies on.
  const size_t stride = input->GetStride() > row ? input->GetStride() : row;
  image_.resize(row * size.height);
  for (int y = 0; y < size.height; ++y)
    memcpy(&image_[y * row], pixels + y * stride, row);
  image_width_ = size.width;
  image_height_ = size.height;
  const ExposureInfo* exposure = input->GetExposureInfo();
  exif_.hasExif = exposure->valid;
  exif_.isoSpeed = exposure->iso;
  exif_.brightness = exposure->brightness;
  ++started_;
  RunTask([this] { RunAnalysis(); });
}

void AlgAutofilter::RunAnalysis() {
  AutoImageFeatures features;
  bool ok = true;
  try {
    features = Analyse(image_.data(), image_width_, image_height_, exif_,
                       lut_.empty() ? nullptr : lut_.data());
  } catch (const cv::Exception& e) {
    CountCvException("AlgAutofilter::Analyse", e.what());
    ok = false;
  }
  // The buffer must be released before running_ is cleared, because from then on DoRun may refill
  // it on another thread.
  image_.clear();
  image_.shrink_to_fit();
  if (ok)
    Deliver(features);
  running_.store(false);
}

void AlgAutofilter::Deliver(const AutoImageFeatures& features) {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  // The mode is read again: a switch-off during the analysis wins.
  if (!mode_.load())
    return;
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    if (func->GetFuncType() == AutoFilter)
      static_cast<const AlgAutoFilterFunc*>(func.get())->Call(features);
  });
}

// Scales the shorter side to kShortSide and keeps the aspect ratio, rounding the longer side to
// nearest: 640 × 480 becomes 4/3 kShortSide wide. A square gives kShortSide both ways.
AlgSize AlgAutofilter::AnalysisSize(int cols, int rows) {
  AlgSize size;
  if (cols <= 0 || rows <= 0)
    return size;
  if (rows < cols) {
    const float q = static_cast<float>(cols) * kShortSide / rows;
    size.width = static_cast<int32_t>(q + 0.5f);
    size.height = kShortSide;
  } else {
    const float q = static_cast<float>(rows) * kShortSide / cols;
    size.width = kShortSide;
    size.height = static_cast<int32_t>(q + 0.5f);
  }
  return size;
}

AutoImageFeatures AlgAutofilter::Analyse(const uint8_t* rgb,
                                         int width,
                                         int height,
                                         const CameraExifInfo& exif,
                                         const uint8_t* lut) {
  const AlgSize scaled = AnalysisSize(width, height);
  // Wraps the caller's pixels without copying, so they must be packed and outlive the resize,
  // which only reads them.
  cv::Mat frame(height, width, CV_8UC3, const_cast<uint8_t*>(rgb));
  cv::Mat small;
  cv::resize(frame, small, cv::Size(scaled.width, scaled.height), 0, 0,
             cv::INTER_LINEAR);

  cv::Mat weight(small.size(), CV_32F);
  if (exif.hasExif && exif.brightness < kAlgAfDarkBrightness) {
    weight.setTo(1.0f);
  } else if (!lut) {
    MARLO_LOG(5, "rgbLut512x512 is empty\n");
    weight.setTo(0.0f);
  } else {
    for (int y = 0; y < small.rows; ++y) {
      const uint8_t* p = small.ptr<uint8_t>(y);
      float* w = weight.ptr<float>(y);
      for (int x = 0; x < small.cols; ++x, p += 3) {
        // The table is a colour cube laid out as 8 × 8 tiles of 64 × 64: blue picks the tile,
        // green the row in it and red the column. RGB (200, 150, 120) gives k = 29, tile row 3 and
        // tile column 5, hence row 37 + 192 = 229 and column 50 + 320 = 370.
        const int k = static_cast<int>(floorf(p[2] * 63.f / 255.f));
        const int row = (p[1] >> 2) + 64 * (k / 8);
        const int column = (p[0] >> 2) + 64 * (k % 8);
        // A table byte of 12 gives 0.188 and drops to 0, 13 gives 0.204 and is kept, and 64 or
        // more saturates at 1.
        float v = lut[row * kLutSide + column] / 255.f * kAlgAfProbabilityGain;
        if (v > 1.0f)
          v = 1.0f;
        if (v < kAlgAfProbabilityFloor)
          v = 0.0f;
        w[x] = v;
      }
    }
  }

  cv::Mat lab;
  cv::cvtColor(small, lab, cv::COLOR_RGB2Lab);
  // Converted to float before the smoothing so the 3 × 3 averages are not rounded. The values keep
  // the 8-bit Lab encoding, L stretched to 0..255 and a, b offset by 128, which the sums below
  // undo.
  lab.convertTo(lab, CV_32F);
  cv::boxFilter(lab, lab, -1, cv::Size(3, 3), cv::Point(-1, -1), true,
                cv::BORDER_REFLECT_101);
  // The sums in two passes over the Lab pixels, in double precision; the
  // Sobel derivatives of the unscaled L, scaled with the magnitude.
  constexpr double kLScale = 100.0 / 255.0;
  cv::Mat raw_l;
  cv::extractChannel(lab, raw_l, 0);
  cv::Mat gx, gy;
  cv::Sobel(raw_l, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(raw_l, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
  double sum_w = 0, sum_l = 0, sum_a = 0, sum_b = 0, sum_g = 0;
  for (int y = 0; y < lab.rows; ++y) {
    const float* w = weight.ptr<float>(y);
    const float* p = lab.ptr<float>(y);
    const float* dx = gx.ptr<float>(y);
    const float* dy = gy.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x, p += 3) {
      if (w[x] == 0.f)
        continue;
      // The two scales combine to magnitude / 255: a derivative of 51 in x and 0 in y gives 0.2.
      const double g = kLScale *
                       sqrt(static_cast<double>(dx[x]) * dx[x] +
                            static_cast<double>(dy[x]) * dy[x]) /
                       sqrt(static_cast<double>(kAlgAfGradientDivisor));
      sum_w += w[x];
      sum_l += w[x] * (p[0] * kLScale);
      sum_a += w[x] * (p[1] - 128.0);
      sum_b += w[x] * (p[2] - 128.0);
      sum_g += w[x] * g;
    }
  }
  const double d = sum_w + kAlgAfStabiliser;
  const double mean_l = sum_l / d;
  const double mean_a = sum_a / d;
  const double mean_b = sum_b / d;
  // The spreads need the means, hence a second pass: a standard deviation for L, mean absolute
  // deviations for a and b.
  double sum_dl2 = 0, sum_da = 0, sum_db = 0;
  for (int y = 0; y < lab.rows; ++y) {
    const float* w = weight.ptr<float>(y);
    const float* p = lab.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x, p += 3) {
      if (w[x] == 0.f)
        continue;
      const double dl = p[0] * kLScale - mean_l;
      sum_dl2 += w[x] * dl * dl;
      sum_da += w[x] * fabs(p[1] - 128.0 - mean_a);
      sum_db += w[x] * fabs(p[2] - 128.0 - mean_b);
    }
  }
  const double std_l = sqrt(sum_dl2 / d);
  const double mad_a = sum_da / d;
  const double mad_b = sum_db / d;
  // Distance of the mean colour from the reference, measured in units of the colour's own spread.
  // Means of 20.1 and 17.8 lie 6 and 8 away, so 10; with deviations of 3 and 4, so 5, the score is
  // 2. An evenly tinted picture therefore scores higher than a varied one with the same mean.
  const double cast = sqrt((mean_a - kAlgAfRefA) * (mean_a - kAlgAfRefA) +
                           (mean_b - kAlgAfRefB) * (mean_b - kAlgAfRefB)) /
                      (sqrt(mad_a * mad_a + mad_b * mad_b) + kAlgAfStabiliser);

  AutoImageFeatures f;
  f.refL = kAlgAfRefL;
  f.refA = kAlgAfRefA;
  f.refB = kAlgAfRefB;
  f.castScore = static_cast<float>(cast);
  f.meanA = static_cast<float>(mean_a);
  f.meanB = static_cast<float>(mean_b);
  f.meanL = static_cast<float>(mean_l);
  f.stdL = static_cast<float>(std_l);
  f.gradient = static_cast<float>(sum_g / d);
  f.hasExif = exif.hasExif;
  f.isoSpeed = exif.isoSpeed;
  f.brightness = exif.brightness;
  return f;
}

}  // namespace algorithm
}  // namespace marlo
