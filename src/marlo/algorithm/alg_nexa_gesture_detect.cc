/*
 * Finds hands in an input image with the nexa library and passes gestures, distances and key
 * points to the registered gesture callbacks. Each run creates the detector context if there is
 * none yet, wraps the input as a nexa image, detects into one result buffer reused between runs,
 * drops unusable hands and then transforms the coordinates in place. Only after that is the buffer
 * copied into a result object for the callbacks, so they see transformed points. The debug drawing
 * helpers build the same kind of copy and share its scaling code.
 */
#include "marlo/algorithm/alg_nexa_gesture_detect.h"

#include <cmath>
#include <utility>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "nexa/hand/nexa_hand.h"
#include "nexa/image/nexa_image.h"

namespace marlo {
namespace algorithm {
namespace {

// Pins the entry layout at 300 bytes, so a library header with a different struct stops the build
// instead of shifting fields at run time.
static_assert(sizeof(nexa_hand_entry) == 75 * 4);
// Flat point lists are filled by walking the library's array but indexed with our own constant, so
// the two counts must agree.
static_assert(NEXA_HAND_KEYPOINTS == kHandKeyPointCount);

// Gives the number of entries that may be read: the smaller of count and capacity, so a count of 5
// with capacity 2 yields 2. Null info, null entries and non-positive values all yield 0, which
// lets callers loop without checks of their own.
int ClampedCount(const nexa_hand_info* info) {
  if (!info || !info->entries || info->count <= 0 || info->capacity <= 0)
    return 0;
  return info->count < info->capacity ? info->count : info->capacity;
}

// Looks at the first two values of each key point only; other fields of the entry, such as
// distance, are not checked.
bool KeyPointsFinite(const nexa_hand_entry& hand) {
  for (const auto& p : hand.keypoints) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
      return false;
  }
  return true;
}

}  // namespace

// Draws a hand as one continuous stroke: from point 0 out along a finger and back again, so no
// stray line joins two fingertips. The repeated tip, as in 4, 4, only adds a zero-length segment.
// The last finger ends at 17 with no return to 0, since 0 to 17 is already drawn.
const int kHandPolyline[kHandPolylineLength] = {
    0,  1,  2,  3,  4,  4,  3,  2,  1,  0,  5,  6,  7,  8,  8,
    7,  6,  5,  0,  9,  10, 11, 12, 12, 11, 10, 9,  0,  13, 14,
    15, 16, 16, 15, 14, 13, 0,  17, 18, 19, 20, 20, 19, 18, 17};

// These members forward straight to the C functions. The detector makes its hand calls through
// this object, so an instance given to its constructor is the one used throughout.
nexa_hand_info* NexaHandLibrary::CreateInfo(int count) {
  return nexa_hand_create_info(count);
}
int NexaHandLibrary::DestroyInfo(nexa_hand_info** info) {
  return nexa_hand_destroy_info(info);
}
nexa_hand_context* NexaHandLibrary::CreateDetectorContext(
    const nexa_hand_config* config) {
  return nexa_hand_create_detector_context(config);
}
int NexaHandLibrary::DestroyDetectorContext(nexa_hand_context** context) {
  return nexa_hand_destroy_detector_context(context);
}
int NexaHandLibrary::DetectRun(nexa_hand_info* info,
                               const nexa_image* image,
                               nexa_hand_context* context) {
  return nexa_hand_detect_run(info, image, context);
}

// Applies the steps in a fixed order: subtract origin, divide by size, then map 0..1 to -1..1.
// With out at (10, 20) sized 100 by 200, point (60, 120) becomes (0.5, 0.5) and then (0, 0). The
// last step does not depend on the division, so callers wanting a -1..1 result must ask for both.
std::vector<Vec2> NormaliseOutputPoints(std::vector<Vec2> points,
                                        const Rect& out,
                                        bool subtract_origin,
                                        bool divide_by_size,
                                        bool to_ndc) {
  // Written as a negated comparison so that NaN sizes are rejected along with zero and negative
  // ones. The caller gets an empty list, not unscaled points.
  if (divide_by_size && (!(out.width > 0.f) || !(out.height > 0.f)))
    return {};
  const float ox = subtract_origin ? out.x : 0.f;
  const float oy = subtract_origin ? out.y : 0.f;
  const float w = divide_by_size ? out.width : 1.f;
  const float h = divide_by_size ? out.height : 1.f;
  for (Vec2& p : points) {
    p.x = (p.x - ox) / w;
    p.y = (p.y - oy) / h;
    if (to_ndc) {
      p.x = 2.f * p.x - 1.f;
      p.y = 2.f * p.y - 1.f;
    }
  }
  return points;
}

void AdaptHandInput(const SharedRef<AlgInputData>& input,
                    nexa_image* image,
                    const char* log_name) {
  *image = nexa_image{};
  // The image has already been reset, so a null input leaves no data from the previous frame in
  // it.
  if (!input)
    return;
  const int width = input->GetSize()->width;
  const int height = input->GetSize()->height;
  int stride = input->GetStride();
  int64_t data_size = 0;
  if (input->GetImgFormat() == kAlgImageRGB) {
    // Widened before multiplying so that large images do not overflow int. A 640 by 480 RGB image
    // gives 921600 bytes.
    data_size = static_cast<int64_t>(width) * height * 3;
    // Zero stride is taken to mean tightly packed rows, 1920 bytes for a width of 640; any other
    // value is kept as given.
    if (stride == 0)
      stride = width * 3;
  } else {
    MARLO_LOG(5, "invalid input data format: %d", input->GetImgFormat());
  }
  nexa_image_init_rgba_aligned(image, width, height, 1);
  nexa_matrix_set_data(image, input->GetData(), data_size);
  image->row_length0 = stride;
  MARLO_LOG(4,
            "%sAdaptInput [inputWidth: %d, inputHeight: %d, stride: %d,  "
            "dataSize: %d]",
            log_name, width, height, stride, static_cast<int>(data_size));
}

// ---- the result ----

NEXAGestureData::NEXAGestureData(const nexa_hand_info* info,
                                 const AlgEngine* engine)
    : engine_(engine) {
  const int n = ClampedCount(info);
  // Copies the entries, so this object stays valid when the detector overwrites its buffer on the
  // next run.
  hands_.assign(info ? info->entries : nullptr,
                info ? info->entries + n : nullptr);
}

NEXAGestureData::~NEXAGestureData() = default;

int NEXAGestureData::GetHandCount() const {
  return static_cast<int>(hands_.size());
}

std::vector<int32_t> NEXAGestureData::GetGestures() const {
  std::vector<int32_t> out;
  for (const nexa_hand_entry& h : hands_)
    out.push_back(h.gesture);
  return out;
}

std::vector<int32_t> NEXAGestureData::GetActions() const {
  std::vector<int32_t> out;
  for (const nexa_hand_entry& h : hands_)
    out.push_back(h.dynamic_gesture);
  return out;
}

std::vector<float> NEXAGestureData::GetDistances() const {
  std::vector<float> out;
  for (const nexa_hand_entry& h : hands_)
    out.push_back(h.distance);
  return out;
}

// Returns one flat list, hand after hand, so point k of hand h sits at h * kHandKeyPointCount + k.
// If division is requested and the output rectangle has no size, the list is empty even when hands
// exist; callers must not derive the hand count from it in that case.
std::vector<Vec2> NEXAGestureData::GetKeyPoints(bool subtract_origin,
                                                bool divide_by_size,
                                                bool to_ndc) const {
  std::vector<Vec2> points;
  points.reserve(hands_.size() * kHandKeyPointCount);
  for (const nexa_hand_entry& h : hands_) {
    for (const auto& p : h.keypoints)
      points.push_back(Vec2{p[0], p[1]});
  }
  const Rect out = engine_ ? engine_->GetOutRect() : Rect{};
  return NormaliseOutputPoints(std::move(points), out, subtract_origin,
                               divide_by_size, to_ndc);
}

// The rig is built from the stored coordinates, with no origin, size or range conversion applied.
std::vector<Mat4> NEXAGestureData::GetHandRig(int32_t rig_type) const {
  return BuildHandRigMatrices(rig_type, GetKeyPoints(false, false, false),
                              engine_);
}

// ---- the detector ----

AlgNexaGestureDetect::AlgNexaGestureDetect(
    AlgEngine* engine,
    std::shared_ptr<NexaHandLibrary> library)
    : AlgPointDetectBase(engine),
      library_(library ? std::move(library)
                       : std::make_shared<NexaHandLibrary>()),
      image_(std::make_unique<nexa_image>()) {
  // InitNexaModel prefixes the model file names with this name, so it has to be set before the
  // first run.
  SetName(kModelName);
  MARLO_LOG(4, "AlgNexaGestureDetect::AlgNexaGestureDetect End");
}

AlgNexaGestureDetect::~AlgNexaGestureDetect() {
  // Either handle can be missing, for example when no run ever took place, so each is checked
  // separately.
  if (info_)
    library_->DestroyInfo(&info_);
  if (context_)
    library_->DestroyDetectorContext(&context_);
  MARLO_LOG(4, "AlgNexaGestureDetect::~AlgNexaGestureDetect End");
}

// Zero is accepted as well as any mask containing the GestureDetect bit.
bool AlgNexaGestureDetect::IsSupported(int32_t type) {
  return type == 0 || (type & GestureDetect) != 0;
}

void AlgNexaGestureDetect::InitNexaModel() {
  // An existing context is kept, so settings are read only when one is created. If creation fails,
  // context_ stays null and the next run tries again.
  if (context_)
    return;
  MARLO_LOG(4, "AlgNexaGestureDetect::InitNexaModel Begin");
  AlgEngine* alg = GetEngine();
  Engine* engine = alg ? dynamic_cast<Engine*>(alg->GetContext()) : nullptr;
  auto full = [&](const char* file) {
    const std::string n = GetName() + file;
    // Without an engine or file helper the relative name is used unchanged.
    return engine && engine->GetFileUtil()
               ? engine->GetFileUtil()->GetFullPath(n)
               : n;
  };
  hand_model_path_ = full("/hand.model");
  keypoint_model_path_ = full("/hand_keypoint_fast.model");
  metal_library_path_ = full("/nexa.metallib");
  nexa_hand_config config = {};
  config.mode = 0;
  config.input_size_index = 1;
  config.score_threshold = 0.5f;
  // Read once: the context keeps the interval it was made with.
  config.detect_interval = alg && alg->power_saving ? 30 : 5;
  config.reserved = 8;
  config.min_hand_size = 20;
  config.hand_threshold = 0.5f;
  config.swap_orientation = 0;
  config.smoothing = 0.3f;
  config.smooth_scores = 0;
  config.score_blend = 0.5f;
  config.tracker_min_hits = 1.0f;
  config.tracker_max_age = 5.0f;
  config.motion_analysis = 1;
  config.field_of_view = 60.0f;
  config.keypoint_variant = 0;
  // The config holds raw pointers into the member strings, so these must not be modified before
  // the create call has returned.
  config.detector_model_path = hand_model_path_.c_str();
  config.keypoint_model_path = keypoint_model_path_.c_str();
  config.metal_library_path = metal_library_path_.c_str();
  context_ = library_->CreateDetectorContext(&config);
  if (!context_) {
    MARLO_LOG(5, "Assert failed: %s",
              "nexa_hand_create_detector_context create failed!!!");
  }
  // Guarded on its own because a retry after a failed context creation gets here again and must
  // not replace, and so leak, the existing buffer.
  if (!info_)
    info_ = library_->CreateInfo(kHandCapacity);
  MARLO_LOG(4, "AlgNexaGestureDetect::InitNexaModel End");
}

// Compacts the buffer in place, keeping the order of the remaining hands. With three hands and the
// second one bad, entry 2 moves to slot 1 and count becomes 2. Indices may therefore differ from
// those the library produced.
void AlgNexaGestureDetect::CheckHands() {
  if (!info_)
    return;
  const int count = ClampedCount(info_);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const nexa_hand_entry& h = info_->entries[i];
    if (!KeyPointsFinite(h)) {
      MARLO_LOG(5, "AlgNexaGestureDetect::DoRun hand %d dropped: not finite",
                i);
      continue;
    }
    if (kept != i)
      info_->entries[kept] = h;
    ++kept;
  }
  // Also brings a count outside the range 0 to capacity back into it.
  info_->count = kept;
}

void AlgNexaGestureDetect::DoRun(const SharedRef<AlgInputData>& input,
                                 bool flag) {
  InitNexaModel();
  AdaptHandInput(input, image_.get(), "");
  profiler_.Begin();
  MARLO_LOG(4, "AlgNexaGestureDetect::DoRun Begin");
  // Without a result buffer the run is skipped and counted as failed.
  const int ret =
      info_ ? library_->DetectRun(info_, image_.get(), context_) : 1;
  MARLO_LOG(4, "AlgNexaGestureDetect::DoRun End");
  profiler_.End();
  if (profiler_.SampleCount() >= 30)
    profiler_.Report(true, 0);
  // The buffer is reused, so a failed run must clear the count or the previous frame's hands would
  // be reported again.
  if (info_ && ret != 0)
    info_->count = 0;
  // Filtering comes before the transform so that non-finite coordinates never enter the later
  // arithmetic, the drawing or the callbacks.
  CheckHands();
  TransformResults(input);
  AlgEngine* engine = GetEngine();
  if (engine && engine->show_hand_detect_points) {
    ShowDebugPoints(kPointNodeName, kPointSize, kPointColor);
    ShowDebugLines(kLineNodeName, 0, kLineColor);
  } else {
    ClearResult();
  }
  if (engine) {
    SharedRef<NEXAGestureData> data =
        CreateRef<NEXAGestureData>(engine->GetContext(), info_, engine);
    const SharedRef<GestureData> result(data.get());
    ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
      // The cast below is unchecked and relies on this test: a function reporting GestureDetect
      // has to be an AlgNexaGestureDetectFunc.
      if (func->GetFuncType() == GestureDetect) {
        static_cast<const AlgNexaGestureDetectFunc*>(func.get())->Call(result);
      }
    });
  }
  MARLO_LOG(4, "AlgNexaGestureDetect::DoRun hand: [%d / %d]",
            ClampedCount(info_), info_ ? info_->capacity : 0);
}

void AlgNexaGestureDetect::TransformResults(
    const SharedRef<AlgInputData>& input) {
  const int count = GetObjectCount();
  for (int i = 0; i < count; ++i) {
    const nexa_hand_entry& h = info_->entries[i];
    MARLO_LOG(4,
              "AlgNexaGestureDetect::ConvertFaceInfo [gesture: %d, handType: "
              "%d, distance: %f]",
              h.gesture, h.hand_type, static_cast<double>(h.distance));
  }
  AlgPointDetectBase::TransformResults(input);
}

// Yields x, y pairs divided by the output size without subtracting its origin; with a width of
// 100, x = 60 gives 0.6.
std::vector<float> AlgNexaGestureDetect::GetDebugPoints(bool to_ndc) {
  NEXAGestureData view(info_, GetEngine());
  const std::vector<Vec2> points = view.GetKeyPoints(false, true, to_ndc);
  std::vector<float> out;
  out.reserve(points.size() * 2);
  for (const Vec2& p : points) {
    out.push_back(p.x);
    out.push_back(p.y);
  }
  return out;
}

std::vector<std::vector<float>> AlgNexaGestureDetect::GetDebugLines(
    bool to_ndc) {
  NEXAGestureData view(info_, GetEngine());
  const std::vector<Vec2> points = view.GetKeyPoints(false, true, to_ndc);
  std::vector<std::vector<float>> lines;
  // An empty point list gives zero hands here, and so no lines.
  const size_t hands = points.size() / kHandKeyPointCount;
  for (size_t h = 0; h < hands; ++h) {
    std::vector<float> line;
    line.reserve(2 * kHandPolylineLength);
    for (int k : kHandPolyline) {
      const Vec2& p = points[h * kHandKeyPointCount + k];
      line.push_back(p.x);
      line.push_back(p.y);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int AlgNexaGestureDetect::GetObjectCount() {
  return ClampedCount(info_);
}

// Rotates about centre first and adds offset afterwards, writing back to the buffer. Only group 0
// exists; other groups and out-of-range indices are ignored. The hand index is not checked, so it
// must be below GetObjectCount().
void AlgNexaGestureDetect::RotatePoint(int hand,
                                       int group,
                                       int index,
                                       const Vec2& centre,
                                       const Vec2& offset,
                                       float angle) {
  if (group != 0 || index < 0 || index >= kHandKeyPointCount)
    return;
  float* xy = info_->entries[hand].keypoints[index];
  Vec2 p{xy[0], xy[1]};
  p.Rotate(angle, centre);
  xy[0] = p.x + offset.x;
  xy[1] = p.y + offset.y;
}

void AlgNexaGestureDetect::MapPoint(int hand,
                                    int group,
                                    int index,
                                    bool flip,
                                    const AlgRenderInfo& m,
                                    const AlgSize& result_size) {
  if (group != 0 || index < 0 || index >= kHandKeyPointCount)
    return;
  float* xy = info_->entries[hand].keypoints[index];
  const float h = static_cast<float>(result_size.height);
  xy[0] = xy[0] * m.x_scale - m.x_offset;
  // The flip acts on the scaled value and the offset comes off last. With height 720, y = 100,
  // scale 2 and offset 10, the result is 510 flipped and 190 otherwise.
  xy[1] = (flip ? h - xy[1] * m.y_scale : xy[1] * m.y_scale) - m.y_offset;
}

}  // namespace algorithm
}  // namespace marlo
