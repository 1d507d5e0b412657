/*
 * Runs the segmentation runtime on RGB frames and hands a mask, cut to the shown part of the
 * frame, to the AiSegment observers. DoRun checks and queues a frame, and RunJob feeds it, cuts
 * and pads the mask and publishes it. One frame is pending at a time; others arriving meanwhile
 * are dropped. Tasks and their buffers come from a pool and are reused once nobody uses their
 * result; func_mutex_ guards both the pool and the queue.
 */
#include "marlo/algorithm/alg_ai_segment.h"

#include <math.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "pose/air_segment.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr char kAlgSegDefaultModel[] = "marlo_res/models/bokeh";
// Below this a rectangle corner counts as the frame's own corner.
constexpr float kAlgSegCornerEpsilon = 0.01f;
constexpr int kAlgSegProbeKeep = 30;

// Reused when the size is unchanged; otherwise a fresh zero-filled buffer.
void SizeBuffer(std::vector<uint8_t>& buffer, size_t bytes) {
  // Reuse keeps the old bytes, so the caller must overwrite them. The swap, unlike a resize, also
  // frees the old memory when the size shrinks.
  if (buffer.size() == bytes && !buffer.empty())
    return;
  std::vector<uint8_t>(bytes, 0).swap(buffer);
}

bool IsQuarterTurn(int64_t in_angle, int64_t out_angle) {
  const int64_t d = in_angle - out_angle;
  return d == 90 || d == -90 || d == 270 || d == -270;
}

}  // namespace

const AirSegmentApi& DefaultAirSegmentApi() {
  static const AirSegmentApi api = {air_create_context, air_destroy_context,
                                    air_feed_frame};
  return api;
}

AlgAiSegmentTask::~AlgAiSegmentTask() = default;

SharedRef<SegmentData>& AlgAiSegmentTask::GetResult() {
  if (!result_)
    result_ = CreateRef<SegmentData>(GetContext());
  return result_;
}

AlgAISegment::AlgAISegment(AlgEngine* engine, const AirSegmentApi& api)
    : AlgBizBase(engine), api_(api) {
  SetName(kAlgSegDefaultModel);
  MARLO_LOG(4, "AlgAISegment");
}

AlgAISegment::~AlgAISegment() {
  // A job on the worker uses the context and the pool: it ends first.
  StopWorker();
  if (context_)
    api_.destroy_context(context_);
  context_ = nullptr;
  MARLO_LOG(4, "~AlgAISegment destroy");
}

bool AlgAISegment::Init() {
  MARLO_LOG(4, "AlgAISegment::Init Begin");
  AlgEngine* engine = GetEngine();
  const int mode = engine ? engine->segment_performance_mode : 0;
  const bool power_saving = engine && engine->power_saving;
  Engine* context =
      engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr;
  const std::string folder =
      context && context->GetFileUtil()
          ? context->GetFileUtil()->GetFullPath(GetName())
          : GetName();
  // Mode 1 alone picks model type 0. Skipping is on in mode 3, and in mode 0 while power saving;
  // mode 2 gives type 1 without skipping.
  const int model_type = mode == 1 ? 0 : 1;
  const bool skip = mode == 3 || (mode == 0 && power_saving);
  // A second Init keeps the context, and with it the mode it was created for.
  if (!context_)
    context_ = api_.create_context(model_type, folder.c_str(), skip);
  MARLO_LOG(4, "AlgAISegment::Init End");
  return AlgBizBase::Init();
}

void AlgAISegment::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  if (!context_ || !input)
    return;
  // A frame that cannot be given buffers, or whose pixels are not the RGB
  // the runtime reads, would be misread: it is refused before queueing.
  const AlgSize* size = input->GetSize();
  if (size->width <= 0 || size->height <= 0 || !input->GetData()) {
    MARLO_LOG(5, "invalid input data size: %dx%d", size->width, size->height);
    return;
  }
  if (input->GetImgFormat() != kAlgImageRGB) {
    MARLO_LOG(5, "invalid input data format: %d", input->GetImgFormat());
    return;
  }
  if (!EnqueueTask(input))
    return;
  RunTask([this] { RunJob(); });
}

bool AlgAISegment::EnqueueTask(const SharedRef<AlgInputData>& input) {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  if (!pending_.empty())
    return false;
  // Locks func_mutex_ again, which works because the mutex is recursive.
  SharedRef<AlgAiSegmentTask> task = TakeFreeTask();
  task->input = input;
  task->GetResult()->AddInUse();
  pending_.push_back(task);
  return true;
}

SharedRef<AlgAiSegmentTask> AlgAISegment::TakeFreeTask() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  for (const SharedRef<AlgAiSegmentTask>& task : pool_) {
    // A task in the queue counts as used, and so does one whose result a consumer has marked;
    // reusing either would overwrite a mask being read.
    if (task->GetResult()->InUseCount() == 0)
      return task;
  }
  AlgEngine* engine = GetEngine();
  SharedRef<AlgAiSegmentTask> task =
      CreateRef<AlgAiSegmentTask>(engine ? engine->GetContext() : nullptr);
  pool_.push_back(task);
  return task;
}

// RunJob has to come here on every path once it holds a task. Otherwise the queue stays full and
// EnqueueTask refuses all later frames. With one task queued at most, the front is this one.
void AlgAISegment::FinishTask(const SharedRef<AlgAiSegmentTask>& task) {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  task->input = nullptr;
  task->GetResult()->ReleaseInUse();
  if (!pending_.empty())
    pending_.pop_front();
}

void AlgAISegment::NotifyResult(const SharedRef<SegmentData>& result) {
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    if (func->GetFuncType() == AiSegment)
      static_cast<AlgAiSegmentFunc*>(func.get())->Call(result);
  });
}

// Maps the output rectangle back into the upright frame by undoing offset and scale. For a 720 x
// 1280 frame, x offset 100, scale 2 and an output of 1080 x 1920 at the origin give (50, 0, 540,
// 960). A quarter turn swaps the axes to (0, 50, 960, 540), which is wider than 720, so the whole
// frame is returned.
Rect AlgAISegment::ComputeMaskRect(float wr, float hr, bool quarter_turn) {
  AlgEngine* engine = GetEngine();
  const Rect whole(0.f, 0.f, wr, hr);
  if (!engine)
    return whole;
  const AlgRenderInfo* info = engine->GetRenderInfo();
  const Rect& out = info->out_rect;
  const float a = fmaxf((info->x_offset + out.x) / info->x_scale, 0.f);
  const float b = fmaxf(out.width / info->x_scale, 0.f);
  const float c = fmaxf((info->y_offset + out.y) / info->y_scale, 0.f);
  const float d = fmaxf(out.height / info->y_scale, 0.f);
  const Rect r = quarter_turn ? Rect(c, a, d, b) : Rect(a, c, b, d);
  // A zero scale gives infinities; they are outside like any other
  // rectangle that does not fit.
  if (!isfinite(r.x) || !isfinite(r.y) || !isfinite(r.width) ||
      !isfinite(r.height) || r.width > wr || r.x + r.width > wr ||
      r.height > hr || r.y + r.height > hr) {
    return whole;
  }
  return r;
}

void AlgAISegment::RunJob() {
  SharedRef<AlgAiSegmentTask> task;
  {
    // Held only to look at the front: the inference below runs unlocked, and the task stays queued
    // so that no second frame gets in.
    std::lock_guard<std::recursive_mutex> guard(func_mutex_);
    if (pending_.empty())
      return;
    task = pending_.front();
  }
  SharedRef<AlgInputData> input = task->input;
  const int w = input->GetSize()->width;
  const int h = input->GetSize()->height;
  const int64_t in_angle = input->GetInputAngle();
  const int64_t out_angle = input->GetOutputAngle();
  SizeBuffer(task->mask, static_cast<size_t>(w) * h);
  // The mask is upright: a 1280 x 720 frame at 90 degrees gives one of 720 x 1280, with the same
  // number of bytes.
  const bool sideways = in_angle == 90 || in_angle == 270;
  const int wr = sideways ? h : w;
  const int hr = sideways ? w : h;
  Rect rect = ComputeMaskRect(static_cast<float>(wr), static_cast<float>(hr),
                              IsQuarterTurn(in_angle, out_angle));
  // Truncation can turn a width such as 0.8 into 0, which the next check catches.
  int cut_w = static_cast<int>(rect.width);
  int cut_h = static_cast<int>(rect.height);
  if (cut_w == 0 || cut_h == 0) {
    // The whole frame, from its corner: a rectangle kept at an offset
    // would reach past the mask.
    rect = Rect(0.f, 0.f, static_cast<float>(wr), static_cast<float>(hr));
    cut_w = wr;
    cut_h = hr;
  }
  SizeBuffer(task->output, static_cast<size_t>(cut_w) * cut_h);

  int out_w = wr;
  int out_h = hr;
  probe_.Begin();
  const int code = api_.feed_frame(context_, input->GetData(), w, h,
                                   static_cast<int>(in_angle), true, out_w,
                                   out_h, task->mask.data(), 0);
  probe_.End();
  probe_.Report(false, kAlgSegProbeKeep);
  if (code != 0) {
    // Nothing was written: publishing would hand the consumers a stale or
    // empty mask as this frame's person.
    MARLO_LOG(5, "air_feed_frame failed: %d", code);
    FinishTask(task);
    return;
  }

  try {
    cv::Mat mask(hr, wr, CV_8UC1, task->mask.data());
    cv::Mat cut = mask;
    if (rect.x > kAlgSegCornerEpsilon || rect.y > kAlgSegCornerEpsilon ||
        cut_w != wr || cut_h != hr) {
      cut = mask(cv::Rect(static_cast<int>(rect.x), static_cast<int>(rect.y),
                          cut_w, cut_h));
    }
    // Read once, so that the test and the dilation use the same value. The empty kernel means 3 x
    // 3, so each iteration grows the mask by one pixel.
    const int padding = foreground_padding.load();
    if (padding > 0) {
      cv::Mat grown(cut_h, cut_w, CV_8UC1);
      // Isolated: the cut grows on its own, with a constant border, and
      // never from the mask outside the shown part.
      cv::dilate(cut, grown, cv::Mat(), cv::Point(-1, -1), padding,
                 cv::BORDER_CONSTANT | cv::BORDER_ISOLATED,
                 cv::morphologyDefaultBorderValue());
      cut = grown;
    }
    cv::Mat out(cut_h, cut_w, CV_8UC1, task->output.data());
    // The header already has the right size and type, so copyTo writes into task->output;
    // otherwise it would allocate memory of its own and leave that buffer untouched.
    cut.copyTo(out);
  } catch (const cv::Exception& e) {
    CountCvException("AlgAISegment", e.what());
    FinishTask(task);
    return;
  }

  AlgEngine* engine = GetEngine();
  const bool flip_y = engine && engine->render_flip_y;
  SharedRef<SegmentData>& result = task->GetResult();
  // Points into the task's buffer, so it holds only while the result is marked as in use.
  result->pixels = task->output.data();
  result->flip_axis = input->GetFlipAxis();
  result->input_angle = in_angle;
  result->output_angle = out_angle;
  result->upside_down =
      (out_angle == 180 && !flip_y) || (out_angle == 0 && flip_y);
  result->changed = true;
  result->mask_size = AlgSize{cut_w, cut_h, 0};
  // Compares with the last size of this pooled result, so it must come before size is overwritten.
  if (result->size.width != cut_w || result->size.height != cut_h)
    result->recreate = true;
  result->size = AlgSize{cut_w, cut_h, 0};
  // Observers run before FinishTask releases the task, so it cannot be taken for another frame
  // while they read it.
  NotifyResult(result);
  FinishTask(task);
}

size_t AlgAISegment::TaskCountForTesting() {
  std::lock_guard<std::recursive_mutex> guard(func_mutex_);
  return pool_.size();
}

}  // namespace algorithm
}  // namespace marlo
