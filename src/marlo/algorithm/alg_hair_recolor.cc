/*
 * Segments hair on RGB frames with a neural network and publishes the mask to the HairRecolor
 * observers. Face callbacks feed TrackFaces, which keeps a box around head and hair and decides
 * whether the head has moved. DoRun takes both under faces_mutex_, runs the network on a move or
 * after enough frames, and otherwise publishes the last mask again. The model starts on a CPU
 * session while a worker thread prepares a GPU one, and Run changes over once that is ready. The
 * engine context and the result record point into mask_, so the context's pointer is cleared
 * before the buffer is replaced or freed.
 */
#include "marlo/algorithm/alg_hair_recolor.h"

#include <math.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/tensor.h"
#include "ulmo/cv/image_process.h"
#include "ulmo/cv/matrix.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr char kHairModelFolder[] = "marlo_res/models/hair_segment";
constexpr char kHairModelFile[] = "/model_hair_seg.ulmo";
constexpr char kHairCacheFile[] = "model_hair_seg.cache";
constexpr float kHairMoveThreshold = 0.115f;
// A pose angle nearer 0 than this would blow the relative movement up.
constexpr float kHairAngleFloor = 1e-3f;
constexpr float kHairDropBox = 0.95f;
// Below 2 pixels a crop cannot be scaled to the network's input.
constexpr int kHairMinCrop = 2;
constexpr int kHairProbeKeep = 30;
const float kHairMean[4] = {123.675f, 116.28f, 103.53f, 0.f};
const float kHairNormal[4] = {0.0171247f, 0.017507f, 0.0174292f, 1.0f};

// The backend cache is a file in the model folder (the folder itself is
// no file to read or write); none without a folder.
std::string HairCacheFile(std::string folder) {
  if (folder.empty())
    return folder;
  if (folder.back() != '/')
    folder += '/';
  return folder + kHairCacheFile;
}

// The change is measured against the new value: from 10 to 11 it is 1 / 11, about 0.09 and alone
// under kHairMoveThreshold; from 10 to 12 it is 2 / 12, about 0.17 and a move.
float Relative(float now, float before) {
  return (now - before) / std::max(fabsf(now), kHairAngleFloor);
}

}  // namespace

HairSegModel::HairSegModel() = default;

HairSegModel::~HairSegModel() {
  {
    // Clearing alive does not interrupt the worker. If it is still building the GPU session, the
    // join below waits until that is done.
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->alive = false;
  }
  // The worker sees the model gone and frees what it made.
  if (worker_.joinable())
    worker_.join();
  host_input_.reset();
  current_ = Set();
  first_ = Set();
}

// Fills `out` only after every check has passed, so a failed call leaves an empty Set with a null
// net, which Init and Run test for. The Set stores the raw session and tensor pointers beside the
// shared_ptr to the interpreter they came from.
bool HairSegModel::CreateSession(bool gpu,
                                 const std::string& model_path,
                                 const std::string& cache_name,
                                 int model_width,
                                 int model_height,
                                 Set* out) {
  std::shared_ptr<Ulmo::Interpreter> net(
      Ulmo::Interpreter::createFromFile(model_path.c_str()));
  if (!net) {
    MARLO_LOG(6, "Create Net failed\n");
    return false;
  }
  if (gpu && !cache_name.empty())
    net->setCacheFile(cache_name.c_str(), 1024);
  MARLO_LOG(4, "HairSegModel :CreateSession %s", gpu ? "GPU" : "CPU");
  Ulmo::BackendSettings settings;
  settings.mode2 = 2;  // precision
  Ulmo::SessionConfig config;
  config.type = gpu ? 3 : 0;
  config.numThread = gpu ? 1 : 8;
  config.backupType = 0;
  config.backendConfig = &settings;
  Ulmo::Session* session = net->createSession(config);
  MARLO_LOG(4, "HairSegModel::CreateSession %s createSession",
            gpu ? "GPU" : "CPU");
  if (!session)
    return false;
  Ulmo::Tensor* input = net->getSessionInput(session, "input");
  Ulmo::Tensor* output = net->getSessionOutput(session, "output");
  if (!input || !output)
    return false;
  net->resizeTensor(input, {1, 3, model_height, model_width});
  net->resizeSession(session);
  out->net = std::move(net);
  out->session = session;
  out->input = input;
  out->output = output;
  return true;
}

// The return value speaks for the CPU session alone. The GPU session arrives later through
// shared_->second, or not at all if it cannot be made; even after false, Run can work once it is
// there. Call this once per object: assigning over a worker_ that is still joinable terminates the
// program.
bool HairSegModel::Init(const std::string& model_path,
                        const std::string& cache_name,
                        int model_width,
                        int model_height) {
  model_width_ = model_width;
  model_height_ = model_height;
  cache_file_ = cache_name;
  const bool ok = CreateSession(false, model_path, cache_name, model_width,
                                model_height, &first_);
  // The worker has its own copies and the shared state only: it may still
  // run while the model goes.
  std::shared_ptr<Shared> shared = shared_;
  worker_ =
      std::thread([shared, model_path, cache_name, model_width, model_height] {
        Set made;
        CreateSession(true, model_path, cache_name, model_width, model_height,
                      &made);
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->alive && made.net)
          shared->second = std::move(made);
        // Otherwise `made` frees its interpreter here.
      });
  return ok;
}

bool HairSegModel::UsesSecondSetForTesting() {
  return switched_;
}

void HairSegModel::JoinWorkerForTesting() {
  if (worker_.joinable())
    worker_.join();
}

// Expects packed rows of 3 × width bytes in rgb and room for width × height bytes in mask;
// Preprocess and Postprocess reach both through members. A failed step returns false, while OpenCV
// errors leave as exceptions, which DoRun catches.
bool HairSegModel::Run(const uint8_t* rgb,
                       int height,
                       int width,
                       const std::vector<Rect>& boxes,
                       uint8_t* mask) {
  image_ = rgb;
  mask_ = mask;
  boxes_ = boxes;
  {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    // The change to the GPU set happens here, between two inferences, and once. Overwriting
    // current_ and first_ drops the references to the CPU interpreter; until then current_ is a
    // copy that shares it with first_.
    if (!switched_ && shared_->second.net) {
      current_ = std::move(shared_->second);
      shared_->second = Set();
      first_ = Set();
      switched_ = true;
    } else if (!switched_) {
      current_ = first_;
    }
  }
  if (!current_.net || !current_.session)
    return false;
  if (!Preprocess(height, width))
    return false;
  inference_probe_.Begin();
  const bool ran = current_.net->runSession(current_.session) == 0;
  inference_probe_.End();
  inference_probe_.Report(false, kHairProbeKeep);
  return ran && Postprocess();
}

// Turns the first box, given in shares of the frame, into whole pixels inside it. Preprocess and
// Postprocess both call this with the same box and frame size, so the mask goes back where the
// crop came from. On false they use the whole frame.
bool HairSegModel::CropOf(int height, int width, int* x, int* y, int* w, int* h)
    const {
  if (boxes_.empty())
    return false;
  const Rect& b = boxes_[0];
  const double fx = static_cast<double>(b.x) * width;
  const double fy = static_cast<double>(b.y) * height;
  const double fw = static_cast<double>(b.width) * width;
  const double fh = static_cast<double>(b.height) * height;
  // Casting NaN or a value beyond int's range is undefined, so the first is refused here and the
  // second clamped below. In a frame 640 wide, x = 0.5 and width = 0.75 give 320 and 480, and the
  // width is cut to the 320 left.
  if (!isfinite(fx) || !isfinite(fy) || !isfinite(fw) || !isfinite(fh))
    return false;
  *x = static_cast<int>(std::clamp(fx, 0.0, static_cast<double>(width)));
  *y = static_cast<int>(std::clamp(fy, 0.0, static_cast<double>(height)));
  *w = static_cast<int>(std::clamp(fw, 0.0, static_cast<double>(width - *x)));
  *h = static_cast<int>(std::clamp(fh, 0.0, static_cast<double>(height - *y)));
  return *w >= kHairMinCrop && *h >= kHairMinCrop;
}

bool HairSegModel::Preprocess(int height, int width) {
  pre_probe_.Begin();
  frame_width_ = width;
  frame_height_ = height;
  if (!host_input_) {
    host_input_.reset(Ulmo::Tensor::create({1, model_height_, model_width_, 3},
                                           Ulmo::ElementType{}, nullptr,
                                           Ulmo::Tensor::TENSORFLOW));
  }
  Ulmo::CV::ImageProcessConfig config;
  config.filterType = Ulmo::CV::FILTER_NEAREST;
  config.sourceFormat = Ulmo::CV::RGB;
  config.destFormat = Ulmo::CV::RGB;
  config.wrap = Ulmo::CV::WRAP_CLAMP;
  std::copy(kHairMean, kHairMean + 4, config.mean);
  std::copy(kHairNormal, kHairNormal + 4, config.normal);
  std::unique_ptr<Ulmo::CV::ImageProcess> process =
      Ulmo::CV::ImageProcess::create(config);
  int x = 0, y = 0, cw = width, ch = height;
  // Declared outside the branch because source points into it until convertToBuffer has read it.
  cv::Mat crop;
  const uint8_t* source = image_;
  if (CropOf(height, width, &x, &y, &cw, &ch)) {
    cv::Mat frame(height, width, CV_8UC3, const_cast<uint8_t*>(image_));
    // The clone packs the rows: within the frame, the rows of a crop lie a whole frame row apart,
    // while convertToBuffer is called with a stride of 0.
    crop = frame(cv::Rect(x, y, cw, ch)).clone();
    source = crop.data;
  } else {
    // A box that came out too small has already overwritten cw and ch, and the whole frame needs
    // its own size back.
    cw = width;
    ch = height;
  }
  // The matrix leads from network pixel to source pixel, last onto last: for a crop 448 wide and a
  // network 224 wide the scale is 447 / 223, so column 223 reads column 447.
  Ulmo::CV::Matrix m;
  m.setScale(static_cast<float>(cw - 1) / (model_width_ - 1),
             static_cast<float>(ch - 1) / (model_height_ - 1));
  process->setMatrix(m);
  const bool ok =
      process->convertToBuffer(source, cw, ch, 0, host_input_->host<uint8_t>(),
                               model_width_, model_height_, 3, 0,
                               Ulmo::ElementType{}) == 0 &&
      current_.input->copyFromHostTensor(host_input_.get());
  pre_probe_.End();
  pre_probe_.Report(false, kHairProbeKeep);
  return ok;
}

bool HairSegModel::Postprocess() {
  post_probe_.Begin();
  Ulmo::Tensor* output = current_.output;
  const int side_w = model_width_ / 4;
  const int side_h = model_height_ / 4;
  // A network whose output is not one quarter-size channel would be read
  // out of bounds or as garbage: nothing is written. Elements are counted by
  // shape: a network ending in a convolution keeps its output packed, with
  // the one channel padded to four in the byte size.
  int elements = output && output->dimensions() > 0 ? 1 : 0;
  if (output) {
    for (int extent : output->shape())
      elements *= extent;
  }
  if (elements != side_w * side_h) {
    MARLO_LOG(5, "HairSegModel::Postprocess: output of %d elements, %d wanted",
              elements, side_w * side_h);
    return false;
  }
  Ulmo::Tensor host(output, output->dimensionType() == 0
                                ? Ulmo::Tensor::TENSORFLOW
                                : Ulmo::Tensor::CAFFE);
  if (!output->copyToHostTensor(&host))
    return false;
  cv::Mat prob(side_h, side_w, CV_32FC1, host.host<float>());
  cv::Mat scaled = prob * 255.f;
  // Wraps mask_ without owning it. convertTo writes into that memory because size and type already
  // match; otherwise it would allocate a new buffer and mask_ would stay as it was. It also rounds
  // and saturates, so 300 becomes 255.
  cv::Mat out(frame_height_, frame_width_, CV_8UC1, mask_);
  int x = 0, y = 0, cw = 0, ch = 0;
  if (!CropOf(frame_height_, frame_width_, &x, &y, &cw, &ch)) {
    cv::Mat resized;
    cv::resize(scaled, resized, cv::Size(frame_width_, frame_height_), 0, 0,
               cv::INTER_LINEAR);
    resized.convertTo(out, CV_8U);
  } else {
    cv::Mat resized, placed;
    cv::resize(scaled, resized, cv::Size(cw, ch), 0, 0, cv::INTER_LINEAR);
    // Zeros fill what lies outside the crop. In a frame 100 high with y = 20 and ch = 50, 20 rows
    // go above and 30 below. CropOf's limits keep the borders from going negative.
    cv::copyMakeBorder(resized, placed, y, frame_height_ - ch - y, x,
                       frame_width_ - cw - x, cv::BORDER_CONSTANT,
                       cv::Scalar(0));
    placed.convertTo(out, CV_8U);
  }
  post_probe_.End();
  post_probe_.Report(false, kHairProbeKeep);
  return true;
}

AlgHairRecolor::AlgHairRecolor(AlgEngine* engine)
    : AlgBizBase(engine),
      context_(engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr) {
  SetName(kHairModelFolder);
  MARLO_LOG(3, "AlgHairRecolor");
}

AlgHairRecolor::~AlgHairRecolor() {
  MARLO_LOG(3, "~AlgHairRecolor");
  model_.reset();
  // The context may still hold the pointer given to SetAlgMaskBuffer, so it is cleared while mask_
  // exists.
  if (context_)
    context_->ClearAlgMaskBuffer(mask_.data());
  if (face_func_registered_) {
    face_func_registered_ = false;
    if (AlgEngine* engine = GetEngine())
      engine->UnRegisterFunc(this);
  }
}

bool AlgHairRecolor::Init() {
  MARLO_LOG(3, "AlgHairRecolor::Init");
  return AlgBizBase::Init();
}

// The first observer also subscribes this object to face data. If that fails the observer is
// refused and the next call tries again; without an engine the subscription is passed over.
bool AlgHairRecolor::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  MARLO_LOG(4, "AlgHairRecolor::RegisterFunc");
  AlgEngine* engine = GetEngine();
  if (!face_func_registered_ && engine) {
    auto faces = CreateRef<AlgFaceInfoFunc>(
        engine->GetContext(), this,
        [this](TFaceInfos* infos) { OnFaceInfo(infos); });
    face_func_registered_ = faces && engine->RegisterFunc(faces);
    if (!face_func_registered_)
      return false;
  }
  return AlgBizBase::RegisterFunc(func);
}

void AlgHairRecolor::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  MARLO_LOG(4, "AlgHairRecolor::UnRegisterFunc");
  // This comes first so that HasNoFunc sees what is left: when the last observer goes, the face
  // subscription ends too.
  AlgBizBase::UnRegisterFunc(func);
  if (HasNoFunc() && face_func_registered_) {
    face_func_registered_ = false;
    if (AlgEngine* engine = GetEngine())
      engine->UnRegisterFunc(this);
  }
}

void AlgHairRecolor::OnFaceInfo(TFaceInfos* infos) {
  // With several faces, all rectangles go into the box, but only the first face's pose decides
  // about movement.
  const int n = infos ? infos->GetFaceCount() : 0;
  TrackFaces(n > 0 ? GetFaceRects(infos, true) : std::vector<Rect>(),
             n > 0 ? infos->GetPose(0) : Vec3());
}

void AlgHairRecolor::TrackFaces(const std::vector<Rect>& faces,
                                const Vec3& pose) {
  std::lock_guard<std::mutex> guard(faces_mutex_);
  if (faces.empty()) {
    // No face, no pose to compare: nothing moved.
    face_moved_ = 0.f;
    face_rects_.clear();
    face_boxes_.clear();
    return;
  }
  const float dy = Relative(pose.x, last_pose_.x);
  const float dp = Relative(pose.y, last_pose_.y);
  const float dr = Relative(pose.z, last_pose_.z);
  const float d = sqrtf(dy * dy + dp * dp + dr * dr);
  // A pose that cannot be measured counts as a move: the mask is redone.
  if (!isfinite(d) || d > kHairMoveThreshold) {
    // last_pose_ changes on a move only, so a slow turn adds up until it passes the threshold
    // instead of slipping by in small steps. A pose with a non-finite angle is not stored, as it
    // would spoil each later comparison.
    if (isfinite(pose.x) && isfinite(pose.y) && isfinite(pose.z))
      last_pose_ = pose;
    face_moved_ = 1.f;
  } else {
    face_moved_ = 0.f;
  }
  face_rects_ = faces;
  face_boxes_ = HairBoxes(face_rects_, frame_width_, frame_height_);
}

// Joins all faces into one box, widened for the hair, in shares of the frame. In a 640 × 480
// frame, a face at (200, 200) sized 60 × 80 spans x from 200 − 78 = 122 to 200 + 156 = 356, and y
// from 200 − 144 = 56 to 479, cut from 480. The box is about (0.19, 0.12, 0.37, 0.88). An empty
// result stands for the whole frame.
std::vector<Rect> AlgHairRecolor::HairBoxes(const std::vector<Rect>& faces,
                                            int frame_width,
                                            int frame_height) {
  if (faces.empty())
    return {};
  const float w = static_cast<float>(frame_width);
  const float h = static_cast<float>(frame_height);
  float min_x = 3 * w, min_y = 3 * h, max_x = 0, max_y = 0;
  for (const Rect& f : faces) {
    min_x = std::min(min_x, std::max(f.x - 1.3f * f.width, 0.f));
    min_y = std::min(min_y, std::max(f.y - 1.8f * f.height, 0.f));
    max_x = std::max(max_x, std::min(f.x + 2.6f * f.width, w - 1));
    max_y = std::max(max_y, std::min(f.y + 3.5f * f.height, h - 1));
  }
  const Rect box(min_x / w, min_y / h, (max_x - min_x) / w,
                 (max_y - min_y) / h);
  if (box.width > kHairDropBox && box.height > kHairDropBox)
    return {};
  return {box};
}

std::vector<Rect> AlgHairRecolor::FaceBoxesForTesting() {
  std::lock_guard<std::mutex> guard(faces_mutex_);
  return face_boxes_;
}

float AlgHairRecolor::FaceMovedForTesting() {
  std::lock_guard<std::mutex> guard(faces_mutex_);
  return face_moved_;
}

void AlgHairRecolor::AdaptBuffer(int width, int height) {
  const size_t bytes = static_cast<size_t>(width) * height;
  if (mask_.size() == bytes)
    return;
  MARLO_LOG(3, "AlgHairRecolor::AdaptBuffer ");
  if (context_)
    context_->ClearAlgMaskBuffer(mask_.data());
  // Zero until the network has run: no hair rather than leftover bytes.
  std::vector<uint8_t>(bytes, 0).swap(mask_);
}

void AlgHairRecolor::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  if (!input)
    return;
  const int w = input->GetSize()->width;
  const int h = input->GetSize()->height;
  if (input->GetImgFormat() != kAlgImageRGB || w <= 0 || h <= 0 ||
      !input->GetData()) {
    MARLO_LOG(5, "AlgHairRecolor: frame %dx%d of format %d skipped", w, h,
              input->GetImgFormat());
    return;
  }
  probe_.Begin();
  bool moved;
  std::vector<Rect> boxes;
  {
    std::lock_guard<std::mutex> guard(faces_mutex_);
    // The faces may have been measured before this frame's size was known
    // (the first frame): the box is taken in the frame being segmented.
    if (frame_width_ != w || frame_height_ != h) {
      frame_width_ = w;
      frame_height_ = h;
      face_boxes_ = HairBoxes(face_rects_, w, h);
    }
    moved = face_moved_ != 0.f;
    boxes = face_boxes_;
  }
  if (!model_ || model_->model_width() != kModelSide ||
      model_->model_height() != kModelSide) {
    model_.reset();
    AlgEngine* engine = GetEngine();
    Engine* context =
        engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr;
    const std::string path =
        (context && context->GetFileUtil()
             ? context->GetFileUtil()->GetFullPath(GetName())
             : GetName()) +
        kHairModelFile;
    // The model is kept even when Init fails. It has stored its size by then, so later frames pass
    // the test above instead of loading the file again, and the worker can still deliver a GPU
    // session.
    model_ = std::make_unique<HairSegModel>();
    if (!model_->Init(path, HairCacheFile(Engine::GetGlobalConfig().ModelDir()),
                      kModelSide, kModelSide)) {
      MARLO_LOG(5, "mHairSeg FAIL: %s ", path.c_str());
    }
  }
  AdaptBuffer(w, h);
  // After a run, the next kRunInterval frames without movement reuse the mask, and the one after
  // them runs the network again.
  if (moved || frames_since_run_ >= kRunInterval) {
    frames_since_run_ = 0;
    ++runs_;
    bool ok = false;
    try {
      ok = model_->Run(input->GetData(), h, w, boxes, mask_.data());
    } catch (const cv::Exception& e) {
      CountCvException("AlgHairRecolor", e.what());
    }
    if (!ok) {
      // What a failed run left in the mask is never published as hair.
      probe_.End();
      return;
    }
  } else {
    ++frames_since_run_;
  }
  if (context_)
    context_->SetAlgMaskBuffer(mask_.data(), w, h, 0, 1);
  AlgEngine* engine = GetEngine();
  if (!result_)
    result_ = CreateRef<SegmentData>(engine ? engine->GetContext() : nullptr);
  const int64_t out_angle = input->GetOutputAngle();
  // The record points into mask_: its pixels change with the next run and are gone after a resize,
  // so an observer that needs them longer must copy them.
  result_->pixels = mask_.data();
  result_->flip_axis = input->GetFlipAxis();
  result_->input_angle = input->GetInputAngle();
  result_->output_angle = out_angle;
  result_->upside_down =
      engine && engine->render_flip_y ? out_angle == 0 : out_angle == 180;
  result_->changed = true;
  // Compares with the size of the last published mask, so it must come before the assignments
  // below.
  if (result_->mask_size.width != w || result_->mask_size.height != h)
    result_->recreate = true;
  result_->mask_size = AlgSize{w, h, 0};
  result_->size = AlgSize{w, h, 0};
  SharedRef<SegmentData> result = result_;
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    if (func->GetFuncType() == HairRecolor)
      static_cast<AlgMarloAIHairRecolorFunc*>(func.get())->Call(result);
  });
  probe_.End();
  probe_.Report(false, kHairProbeKeep);
}

}  // namespace algorithm
}  // namespace marlo
