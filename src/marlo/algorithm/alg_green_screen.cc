/*
 * Turns an RGB frame into one gain that stretches the screen key to full strength. DoRun checks
 * the frame and queues a task that holds it with the settings of that moment. RunJob measures a
 * half-size map of key strength, reads the gain from its histogram, hands the record to the
 * observers and gives the task back. The queue holds at most one task, so a frame arriving while
 * another is pending is dropped. func_mutex_ guards queue and pool, but the pixel work runs
 * outside it.
 */
#include "marlo/algorithm/alg_green_screen.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr int kGsBins = 256;
constexpr float kGsMinLevel = 20.f;
constexpr float kGsMaxLevel = 60.f;
// Below this share of the pixels the screen peak is noise; above the other
// the whole frame is screen and the background peak is taken as 255.
constexpr double kGsMinScreenShare = 0.01;
constexpr double kGsMaxScreenShare = 0.95;
// L sits this share of the way from the screen peak J towards the
// background peak I.
constexpr float kGsPeakBlend = -0.03125f;

}  // namespace

AlgGreenScreenTask::~AlgGreenScreenTask() = default;

SharedRef<GreenScreenAlgData>& AlgGreenScreenTask::GetResult() {
  if (!result_)
    result_ = CreateRef<GreenScreenAlgData>(GetContext());
  return result_;
}

AlgGreenScreen::AlgGreenScreen(AlgEngine* engine) : AlgBizBase(engine) {}

AlgGreenScreen::~AlgGreenScreen() {
  MARLO_LOG(4, "~AlgGreenScreen destroy");
  // A job on the worker uses the pool: it ends first.
  StopWorker();
}

void AlgGreenScreen::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  if (!automatic.load() || !input)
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
  if (!EnqueueTask(input, blue_screen.load(), automatic.load(), split_level))
    return;
  RunTask([this] { RunJob(); });
}

// Returns false while a task is queued, even one already running: RunJob leaves it at the front
// until FinishTask. TakeFreeTask locks func_mutex_ again, which works because the mutex is
// recursive.
bool AlgGreenScreen::EnqueueTask(const SharedRef<AlgInputData>& input,
                                 bool blue,
                                 bool automatic_flag,
                                 float level) {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  if (!pending_.empty())
    return false;
  SharedRef<AlgGreenScreenTask> task = TakeFreeTask();
  task->blue_screen = blue ? 1 : 0;
  task->split_level = level;
  task->automatic = automatic_flag;
  task->input = input;
  task->GetResult()->AddInUse();
  pending_.push_back(task);
  return true;
}

// Finds a task whose record has no users left, or adds one to the pool. The task is not marked
// here: EnqueueTask calls AddInUse under the same lock, or a second call could return the same
// task.
SharedRef<AlgGreenScreenTask> AlgGreenScreen::TakeFreeTask() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  for (const SharedRef<AlgGreenScreenTask>& task : pool_) {
    if (task->GetResult()->InUseCount() == 0)
      return task;
  }
  AlgEngine* engine = GetEngine();
  SharedRef<AlgGreenScreenTask> task =
      CreateRef<AlgGreenScreenTask>(engine ? engine->GetContext() : nullptr);
  pool_.push_back(task);
  return task;
}

// Undoes EnqueueTask and removes the front of the queue, which must be this task. Both ways out of
// RunJob once it holds a task come through here; otherwise the queue would stay full and later
// frames would be refused.
void AlgGreenScreen::FinishTask(const SharedRef<AlgGreenScreenTask>& task) {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  task->input = nullptr;
  task->GetResult()->ReleaseInUse();
  if (!pending_.empty())
    pending_.pop_front();
}

void AlgGreenScreen::NotifyResult(const SharedRef<GreenScreenAlgData>& result) {
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    if (func->GetFuncType() == GreenScreen)
      static_cast<AlgGreenScreenFunc*>(func.get())->Call(result);
  });
}

void AlgGreenScreen::RunJob() {
  SharedRef<AlgGreenScreenTask> task;
  {
    std::lock_guard<std::recursive_mutex> guard(func_mutex_);
    if (pending_.empty())
      return;
    task = pending_.front();
  }
  SharedRef<AlgInputData> input = task->input;
  const int w = input->GetSize()->width;
  const int h = input->GetSize()->height;
  SharedRef<GreenScreenAlgData>& result = task->GetResult();
  if (task->automatic) {
    float gain = 1.f;
    try {
      gain = EstimateKeyGain(input->GetData(), task->blue_screen != 0, w, h,
                             task->split_level, input->GetStride());
    } catch (const cv::Exception& e) {
      CountCvException("AlgGreenScreen", e.what());
      FinishTask(task);
      return;
    }
    result->key_gain = gain;
    MARLO_LOG(4, "green_data_log_ %f", gain);
  }
  NotifyResult(result);
  FinishTask(task);
}

size_t AlgGreenScreen::TaskCountForTesting() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  return pool_.size();
}

void AlgGreenScreen::ComputeKeyStrength(const cv::Mat& image,
                                        cv::Mat& strength,
                                        bool blue,
                                        float scale) {
  const int w = static_cast<int>(static_cast<float>(image.cols) * scale);
  const int h = static_cast<int>(static_cast<float>(image.rows) * scale);
  strength = cv::Mat::zeros(h, w, CV_8UC1);
  cv::Mat small = cv::Mat::zeros(h, w, CV_8UC3);
  cv::resize(image, small, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::Mat c[3];
  cv::split(small, c);
  // The frame is red, green, blue: the key channel is 1 for green and 2 for
  // blue, measured against the other two.
  const cv::Mat& key = blue ? c[2] : c[1];
  const cv::Mat& other_a = c[0];
  const cv::Mat& other_b = blue ? c[1] : c[2];
  // Keyed on green, the pixel (100, 150, 120) has 110 as the mean of the other two and gives 2 ×
  // 150 − 2 × 110 = 80. Both steps saturate: (40, 200, 60) would reach 300 and ends at 255, a
  // negative result at 0.
  cv::addWeighted(other_a, 0.5, other_b, 0.5, 0, strength);
  cv::addWeighted(key, 2.0, strength, -2.0, 0, strength);
}

float AlgGreenScreen::KeyGainFromHistogram(const float* counts,
                                           float split_level) {
  cv::Mat hist(kGsBins, 1, CV_32F, const_cast<float*>(counts));
  float level = split_level;
  if (!(level >= kGsMinLevel))  // NaN too
    level = kGsMinLevel;
  if (level > kGsMaxLevel)
    level = kGsMaxLevel;
  // A level of 35 gives s = 36: bins 0..35 are searched for the background peak, 36..255 for the
  // screen peak. The clamp keeps s in 21..61, so neither range is empty.
  const int s = static_cast<int>(level + 1.f);
  double q = 0;
  cv::Point screen_at, background_at;
  cv::minMaxLoc(hist.rowRange(s, kGsBins), nullptr, &q, nullptr, &screen_at);
  cv::minMaxLoc(hist.rowRange(0, s), nullptr, nullptr, nullptr, &background_at);
  // minMaxLoc counts rows from the start of the range it is given, so s is added back.
  int j = s + screen_at.y;
  int i = background_at.y;
  const double n = cv::sum(hist)[0];
  // An empty histogram (every strength 255, or no pixels) has no screen
  // peak to stretch: the share is taken as 0.
  const double share = n > 0 ? q / n : 0.0;
  // The share is that of the tallest single bin. When it is too small, j = 0 makes l zero or less
  // and the gain is 1.
  if (share < kGsMinScreenShare)
    j = 0;
  else if (share > kGsMaxScreenShare)
    i = 255;
  // The negative blend moves l from j away from i. With j = 100 and i = 4, l = 100 + 96 × 0.03125
  // = 103 and the gain is about 2.48; with i = 255, l drops to about 95.2 and the gain rises to
  // about 2.68.
  float l = static_cast<float>(j) + static_cast<float>(i - j) * kGsPeakBlend;
  if (l < 0.f)
    l = 0.f;
  if (l > 255.f)
    l = 255.f;
  return l > 0.f ? 255.f / l : 1.f;
}

float AlgGreenScreen::EstimateKeyGain(const uint8_t* pixels,
                                      bool blue,
                                      int width,
                                      int height,
                                      float split_level,
                                      int stride) {
  // The half-size map of a frame under 2 × 2 is empty, which resize
  // refuses.
  if (!pixels || width < 2 || height < 2)
    return 1.f;
  const size_t step = stride >= width * 3 ? static_cast<size_t>(stride)
                                          : static_cast<size_t>(width) * 3;
  const cv::Mat image(height, width, CV_8UC3, const_cast<uint8_t*>(pixels),
                      step);
  cv::Mat strength;
  ComputeKeyStrength(image, strength, blue, 0.5f);
  cv::Mat hist;
  const int channels[] = {0};
  const int bins[] = {kGsBins};
  // The upper end is exclusive. With 256 bins, each strength from 0 to 254 lands in the bin of its
  // own number, which lets KeyGainFromHistogram read a bin index as a strength.
  const float range[] = {0.f, 255.f};
  const float* ranges[] = {range};
  cv::calcHist(&strength, 1, channels, cv::Mat(), hist, 1, bins, ranges, true,
               false);
  return KeyGainFromHistogram(hist.ptr<float>(), split_level);
}

}  // namespace algorithm
}  // namespace marlo
